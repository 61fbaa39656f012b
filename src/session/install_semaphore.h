// The named semaphores through which the updater and the game client see each other: the
// client holds CLIENT{...} while it runs, an installing updater holds UPDATE{...}.
#pragma once

#include "common/win_handles.h"

namespace upd {

extern const char kUpdaterSemaphore[];  // "UPDATE{566818A6-DC54-4068-AD2B-3F0E0D9776EF}"
extern const char kClientSemaphore[];   // "CLIENT{35244801-0821-424f-ABCE-0936120869F5}"

// True when a semaphore "Global\<name>" exists (opened and closed again at once).
bool SemaphoreExists(const char* name);

class InstallSemaphore {
 public:
  // Tests name semaphores of their own: the real ones are seen by every program of a Wine
  // prefix, and so by the tests that run beside them.
  explicit InstallSemaphore(const char* name = kUpdaterSemaphore,
                            const char* clientName = kClientSemaphore);

  // Neither the game client nor an installing updater holds its semaphore.
  bool IsInstallAllowed() const;
  // Creates and holds the semaphore; fails when this object holds it already or when it
  // exists (another updater is installing).
  bool Acquire();
  void Release() { held_.Reset(); }
  bool IsHeld() const { return held_.IsValid(); }

 private:
  char name_[128];
  char clientName_[128];
  UniqueHandle held_;
};

}  // namespace upd
