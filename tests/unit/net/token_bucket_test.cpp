#include "net/token_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace upd {
namespace {

struct Arrival {
  std::uint64_t us;
  std::uint32_t bytes;
};
struct LimitChange {
  std::uint64_t atUs;
  std::uint32_t limit;
};

// The HTTP body loop on a fake clock: it asks for reads of up to 64 KiB, each read and write
// takes 50 us, a wait lasts whole milliseconds plus a wake-up up to `maxLateUs` late, a limit
// change wakes a waiting read, and the reader may stall once (a slow disk).
struct Reader {
  std::uint64_t maxLateUs = 0;
  std::uint64_t stallAtUs = 0;
  std::uint64_t stallUs = 0;
  std::vector<LimitChange> changes;

  std::vector<Arrival> Run(TokenBucket& bucket, std::uint64_t untilUs) const {
    constexpr std::uint32_t kReadSize = 64 * 1024;
    constexpr std::uint64_t kReadUs = 50;
    std::vector<Arrival> arrivals;
    std::uint64_t t = 0;
    std::size_t next = 0;
    std::uint32_t waits = 0;
    bool stalled = stallUs == 0;
    while (t < untilUs) {
      for (; next < changes.size() && changes[next].atUs <= t; ++next) {
        bucket.SetLimit(changes[next].limit, t);
      }
      if (!stalled && t >= stallAtUs) {
        stalled = true;
        t += stallUs;
        continue;
      }
      TokenBucket::Grant grant = bucket.Take(kReadSize, t);
      if (grant.bytes != 0) {
        EXPECT_LE(grant.bytes, kReadSize);
        t += kReadUs;
        arrivals.push_back({t, grant.bytes});
        continue;
      }
      EXPECT_GT(grant.waitUs, 0u);
      // A fixed scatter of late wake-ups, the same in every run.
      std::uint64_t late = maxLateUs == 0 ? 0 : (++waits * 2654435761u) % (maxLateUs + 1);
      std::uint64_t wake = t + (grant.waitUs + 999) / 1000 * 1000 + late;
      if (next < changes.size()) wake = std::min(wake, changes[next].atUs);
      t = wake;
    }
    return arrivals;
  }
};

// The fewest and most bytes of the windows [s, s + widthUs) that start at an arrival in
// [fromUs, toUs - widthUs].
struct Extremes {
  std::uint64_t fewest = UINT64_MAX;
  std::uint64_t most = 0;
};
Extremes Windows(const std::vector<Arrival>& arrivals, std::uint64_t fromUs, std::uint64_t toUs,
                 std::uint64_t widthUs) {
  Extremes e;
  std::uint64_t inside = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    std::uint64_t start = arrivals[i].us;
    if (end < i) end = i, inside = 0;
    for (; end < arrivals.size() && arrivals[end].us < start + widthUs; ++end) {
      inside += arrivals[end].bytes;
    }
    if (start >= fromUs && start + widthUs <= toUs) {
      e.fewest = std::min(e.fewest, inside);
      e.most = std::max(e.most, inside);
    }
    inside -= arrivals[i].bytes;
  }
  return e;
}

std::uint64_t BytesBetween(const std::vector<Arrival>& arrivals, std::uint64_t fromUs,
                           std::uint64_t toUs) {
  std::uint64_t sum = 0;
  for (const Arrival& a : arrivals) {
    if (a.us >= fromUs && a.us < toUs) sum += a.bytes;
  }
  return sum;
}

// Bytes over the limit's share of `us`.
double Ratio(std::uint64_t bytes, std::uint32_t limit, std::uint64_t us) {
  return static_cast<double>(bytes) * 1e6 / (static_cast<double>(limit) * us);
}

constexpr std::uint64_t k100Ms = 100000;
constexpr std::uint64_t kSecond = 1000000;

TEST(TokenBucket, ShortWindowsAndTheAverageHoldTheLimit) {
  struct Case {
    std::uint32_t limit;
    std::uint64_t maxLateUs, stallAtUs, stallUs;
    const char* why;
  } cases[] = {
      {2000000, 0, 0, 0, "the benchmark's limit, prompt wake-ups"},
      {2000000, 4000, 0, 0, "wake-ups up to 4 ms late"},
      {2000000, 0, 10 * kSecond, 300000, "a reader that stalls 300 ms catches up by one burst"},
      {kDefaultSpeedLimit, 2000, 0, 0, "the default 10 MiB/s: several reads per step"},
      {500, 2000, 0, 0, "a limit of a few bytes per step"},
      {100000, 15600, 0, 0, "wake-ups at the default Windows tick"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Reader reader;
    reader.maxLateUs = c.maxLateUs;
    reader.stallAtUs = c.stallAtUs;
    reader.stallUs = c.stallUs;
    TokenBucket bucket(c.limit);
    const std::uint64_t until = 30 * kSecond;
    std::vector<Arrival> arrivals = reader.Run(bucket, until);
    Extremes tenth = Windows(arrivals, 0, until, k100Ms);
    Extremes second = Windows(arrivals, 0, until, kSecond);
    double average = Ratio(BytesBetween(arrivals, 0, until), c.limit, until);
    EXPECT_LE(Ratio(tenth.most, c.limit, k100Ms), 1.5);
    EXPECT_LE(Ratio(second.most, c.limit, kSecond), 1.05);
    // What a stalled reader loses is no fault of the bucket's: only its catching up counts.
    if (c.stallUs == 0) {
      EXPECT_NEAR(average, 1.0, 0.01);
      EXPECT_GE(Ratio(tenth.fewest, c.limit, k100Ms), 0.5) << "no window goes quiet";
      EXPECT_GE(Ratio(second.fewest, c.limit, kSecond), 0.95);
    }
  }
}

TEST(TokenBucket, ALimitChangeTakesEffectAtOnce) {
  Reader reader;
  reader.maxLateUs = 2000;
  reader.changes = {{5 * kSecond, 200000}, {10 * kSecond, 4000000}, {15 * kSecond, 300}};
  TokenBucket bucket(2000000);
  std::vector<Arrival> arrivals = reader.Run(bucket, 20 * kSecond);
  std::vector<LimitChange> ends = reader.changes;
  ends.push_back({20 * kSecond, 0});
  std::uint64_t from = 0;
  std::uint32_t limit = 2000000;
  for (const LimitChange& change : ends) {
    SCOPED_TRACE(limit);
    // The read granted just before a change may land after it: 1 ms later the new limit rules.
    Extremes tenth = Windows(arrivals, from + 1000, change.atUs, k100Ms);
    EXPECT_LE(Ratio(tenth.most, limit, k100Ms), 1.5);
    EXPECT_GE(Ratio(tenth.fewest, limit, k100Ms), 0.5);
    EXPECT_NEAR(Ratio(BytesBetween(arrivals, from, change.atUs), limit, change.atUs - from), 1.0,
                0.02);
    from = change.atUs;
    limit = change.limit;
  }
}

TEST(TokenBucket, GrantsAreSizedToTheTokens) {
  TokenBucket bucket(2000000);
  // Full at the start: the burst's tokens, 25 ms at 2,000,000 B/s.
  TokenBucket::Grant first = bucket.Take(1 << 20, 0);
  EXPECT_EQ(first.bytes, 50000u);
  EXPECT_EQ(bucket.Take(1 << 20, 0).waitUs, 5000u) << "then a step's tokens, 5 ms";
  EXPECT_EQ(bucket.Take(100, 0).waitUs, 50u) << "a small read waits only for its own bytes";
  bucket.Return(30000);
  EXPECT_EQ(bucket.Take(1 << 20, 0).bytes, 30000u) << "what a read left over is kept";
  EXPECT_EQ(bucket.Take(1 << 20, 1000000000000u).bytes, 50000u)
      << "a long idle time fills the bucket, no more";
  EXPECT_EQ(bucket.Take(0, 1000000000000u).waitUs, 1u) << "asking for 0 waits for one byte";

  bucket.SetLimit(kUnlimitedSpeed, 1000000000000u);
  EXPECT_EQ(bucket.Take(1 << 20, 1000000000000u).bytes, 1u << 20) << "no limit: no wait";
  bucket.SetLimit(1, 1000000000000u);
  TokenBucket::Grant slow = bucket.Take(1 << 20, 1000000000000u);
  EXPECT_EQ(slow.bytes, 0u);
  EXPECT_EQ(slow.waitUs, 1000000u) << "1 B/s: a byte a second";
  bucket.SetLimit(0xFFFFFFFFu, 1000000000000u);
  EXPECT_EQ(bucket.Take(1 << 20, 1000000000000u + 1000).bytes, 1u << 20)
      << "the highest limit: its arithmetic stays in range";
}

}  // namespace
}  // namespace upd
