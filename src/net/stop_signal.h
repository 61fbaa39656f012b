// A stop (a transfer client's, a run phase's end): a flag polled between the steps and a
// manual-reset event that wakes a waiting receive (the socket's cancel event), a retry delay
// or a message wait. Set from any thread.
#pragma once

#include <windows.h>

#include <atomic>

#include "common/win_handles.h"

namespace upd {

class StopSignal {
 public:
  // The event exists from the start: a stop may come from another thread at any time.
  StopSignal() : event_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

  void Set() {
    flag_.store(true);
    if (event_.IsValid()) ::SetEvent(event_.Get());
  }
  void Clear() {
    flag_.store(false);
    if (event_.IsValid()) ::ResetEvent(event_.Get());
  }
  // A new transfer starts: a stop that came before it is forgotten, unless the owner clears
  // it itself (a task whose stop may come between handing a transfer over and its start).
  void ClearForTransfer() {
    if (!ownerClears_) Clear();
  }
  void LeaveClearingToOwner() { ownerClears_ = true; }
  bool IsSet() const { return flag_.load(); }
  // Waits up to `ms`; true when the stop came first.
  bool WaitFor(DWORD ms) const {
    return event_.IsValid() && ::WaitForSingleObject(event_.Get(), ms) == WAIT_OBJECT_0;
  }
  bool IsValid() const { return event_.IsValid(); }
  HANDLE Event() const { return event_.Get(); }

 private:
  std::atomic<bool> flag_{false};
  bool ownerClears_ = false;
  UniqueHandle event_;
};

}  // namespace upd
