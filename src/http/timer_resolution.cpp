#include "http/timer_resolution.h"

namespace upd {

bool TimerResolution::Raise() {
  if (raised_) return true;
  if (!loaded_) {
    loaded_ = true;
    winmm_.Reset(::LoadLibraryA("winmm.dll"));
    if (winmm_.IsValid()) {
      // Through void(*)() so that the cast between function types stays warning-free.
      begin_ = reinterpret_cast<PeriodFn>(
          reinterpret_cast<void (*)()>(::GetProcAddress(winmm_.Get(), "timeBeginPeriod")));
      end_ = reinterpret_cast<PeriodFn>(
          reinterpret_cast<void (*)()>(::GetProcAddress(winmm_.Get(), "timeEndPeriod")));
    }
  }
  // TIMERR_NOERROR is 0.
  raised_ = begin_ != nullptr && end_ != nullptr && begin_(1) == 0;
  return raised_;
}

void TimerResolution::Restore() {
  if (!raised_) return;
  end_(1);
  raised_ = false;
}

}  // namespace upd
