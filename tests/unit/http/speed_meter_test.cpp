/*
 * Drives the rate meter with made-up tick values instead of a clock, checking that the allowance
 * is the limit less the bytes of the current 1000-tick window.
 */
#include "http/speed_meter.h"

#include <gtest/gtest.h>

namespace upd {
namespace {

TEST(SpeedMeter, OneSecondWindowHoldsTheLimit) {
  SpeedMeter m;
  m.SetLimit(500);
  // Tick t0 + 256 wraps to 0, so t0 + 999 is 743.
  const std::uint32_t t0 = 0xFFFFFF00u;  // the window crosses the tick counter's wrap
  EXPECT_EQ(m.Allowance(t0), 500u) << "nothing counted yet";
  m.AddBytes(300, t0);
  EXPECT_EQ(m.CurrentRate(t0 + 10), 300u);
  EXPECT_EQ(m.Allowance(t0 + 10), 200u);
  m.AddBytes(200, t0 + 999);
  EXPECT_EQ(m.Allowance(t0 + 999), 0u) << "the window's 500 bytes are used up";
  EXPECT_EQ(m.CurrentRate(t0 + 1000), 0u) << "the window is over";
  EXPECT_EQ(m.Allowance(t0 + 1000), 500u);
  m.AddBytes(100, t0 + 1000);
  EXPECT_EQ(m.CurrentRate(t0 + 1001), 100u) << "a new window started with these bytes";
}

TEST(SpeedMeter, RateAboveALoweredLimitAllowsNothing) {
  SpeedMeter m;
  EXPECT_EQ(m.Limit(), 10485760u);
  m.AddBytes(10240, 5000);
  m.SetLimit(4096);
  // 4096 less 10240 must give 0, not a wrapped unsigned value.
  EXPECT_EQ(m.Allowance(5001), 0u);
}

}  // namespace
}  // namespace upd
