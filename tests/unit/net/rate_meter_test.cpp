#include "net/rate_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace upd {
namespace {

constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kSecond = 1000000;

// Reads of `bytes` every `everyUs` from `fromUs` until `toUs`.
struct Phase {
  std::uint64_t fromUs, toUs, everyUs;
  std::uint32_t bytes;
};

struct Arrival {
  std::uint64_t us;
  std::uint32_t bytes;
};

std::vector<Arrival> Arrivals(const std::vector<Phase>& phases) {
  std::vector<Arrival> all;
  for (const Phase& p : phases) {
    for (std::uint64_t t = p.fromUs; t < p.toUs; t += p.everyUs) all.push_back({t, p.bytes});
  }
  return all;
}

// What the meter should say: the bytes of (nowUs - 1 s, nowUs].
std::uint64_t TrueRate(const std::vector<Arrival>& arrivals, std::uint64_t nowUs) {
  std::uint64_t sum = 0;
  for (const Arrival& a : arrivals) {
    if (a.us <= nowUs && a.us + kSecond > nowUs) sum += a.bytes;
  }
  return sum;
}

TEST(RateMeter, FollowsTheLastSecondAtAnyMoment) {
  struct Case {
    std::vector<Phase> phases;
    std::uint64_t untilUs;
    const char* why;
  } cases[] = {
      {{{0, 6 * kSecond, 5 * kMs, 10000}}, 6 * kSecond, "the paced 2,000,000 B/s"},
      {{{0, 3 * kSecond, 5 * kMs, 10000}, {3 * kSecond, 6 * kSecond, 20 * kMs, 10000}},
       6 * kSecond,
       "a lower limit from 3 s on"},
      {{{0, 2 * kSecond, 20 * kMs, 2000}, {2 * kSecond, 5 * kSecond, 1 * kMs, 4096}},
       5 * kSecond,
       "a higher limit from 2 s on"},
      {{{0, 1 * kSecond, 5 * kMs, 10000}, {4 * kSecond, 6 * kSecond, 5 * kMs, 10000}},
       6 * kSecond,
       "a pause of 3 s: the old slots count for nothing"},
      {{{kSecond / 3, 5 * kSecond, 200 * kMs, 1}}, 5 * kSecond, "5 B/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Arrival> arrivals = Arrivals(c.phases);
    RateMeter meter;
    std::size_t next = 0;
    double worst = 0;
    // Readings at times that never line up with the slots or the reads.
    for (std::uint64_t now = 0; now < c.untilUs; now += 7 * kMs + 311) {
      for (; next < arrivals.size() && arrivals[next].us <= now; ++next) {
        meter.Add(arrivals[next].bytes, arrivals[next].us);
      }
      std::uint64_t truth = TrueRate(arrivals, now);
      std::uint32_t reading = meter.Rate(now);
      if (truth == 0) {
        EXPECT_EQ(reading, 0u) << "at " << now;
        continue;
      }
      // A reading may miss by the one read that straddles the second's start.
      double error = std::fabs(double(reading) - double(truth)) / double(truth);
      if (truth >= 20 * arrivals[next - 1].bytes) worst = std::max(worst, error);
    }
    EXPECT_LE(worst, 0.10);
  }
}

TEST(RateMeter, FallsToZeroOneSecondAfterTheLastBytes) {
  // 2,000,000 B/s until 3 s, then nothing.
  std::vector<Arrival> arrivals = Arrivals({{0, 3 * kSecond, 5 * kMs, 10000}});
  RateMeter meter;
  for (const Arrival& a : arrivals) meter.Add(a.bytes, a.us);
  const std::uint64_t last = arrivals.back().us;
  for (std::uint64_t now = last; now < last + kSecond; now += 3 * kMs + 17) {
    double off = std::fabs(double(meter.Rate(now)) - double(TrueRate(arrivals, now)));
    EXPECT_LE(off, 0.10 * 2000000) << now - last << " us after the stop";
  }
  EXPECT_EQ(meter.Rate(last + kSecond), 0u);
  EXPECT_EQ(meter.Rate(last + 5 * kSecond), 0u);
  EXPECT_EQ(RateMeter().Rate(12345), 0u) << "nothing counted yet";
}

}  // namespace
}  // namespace upd
