// Raises the system timer to 1 ms while a transfer runs, so that the few milliseconds a
// throttled read waits last that long and not a whole default tick of 15.6 ms. winmm.dll is
// not among the DLLs the product may import, so it is loaded at run time (once per owner,
// kept while the owner lives).
#pragma once

#include <windows.h>

#include "common/win_handles.h"

namespace upd {

class TimerResolution {
 public:
  TimerResolution() = default;
  ~TimerResolution() { Restore(); }
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

  // True when the resolution is 1 ms until Restore. Without winmm the sleeps just last longer.
  bool Raise();
  void Restore();
  bool IsRaised() const { return raised_; }

 private:
  using PeriodFn = UINT(WINAPI*)(UINT);
  UniqueModule winmm_;
  PeriodFn begin_ = nullptr;
  PeriodFn end_ = nullptr;
  bool loaded_ = false;
  bool raised_ = false;
};

// Raise for one scope.
class ScopedTimerResolution {
 public:
  explicit ScopedTimerResolution(TimerResolution& timer) : timer_(timer) { timer_.Raise(); }
  ~ScopedTimerResolution() { timer_.Restore(); }
  ScopedTimerResolution(const ScopedTimerResolution&) = delete;
  ScopedTimerResolution& operator=(const ScopedTimerResolution&) = delete;

 private:
  TimerResolution& timer_;
};

}  // namespace upd
