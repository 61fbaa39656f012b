/*
 * Checks that a scope raises the timer resolution and restores it on leaving, even after a second
 * Raise, and that it can be raised again.
 */
#include "http/timer_resolution.h"

#include <gtest/gtest.h>

namespace upd {
namespace {

TEST(TimerResolution, RaisedOnceAndRestored) {
  TimerResolution timer;
  {
    ScopedTimerResolution scope(timer);
    EXPECT_TRUE(timer.IsRaised()) << "winmm.dll loads at run time";
    EXPECT_TRUE(timer.Raise()) << "a second Raise adds no second period";
  }
  EXPECT_FALSE(timer.IsRaised());
  EXPECT_TRUE(timer.Raise()) << "the module stays loaded for the next download";
  timer.Restore();
}

}  // namespace
}  // namespace upd
