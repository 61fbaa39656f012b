#include "net/transfer_guard.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace upd {
namespace {

using Verdict = TransferGuard::Verdict;

// A transfer of `rate` bytes per second in blocks every `everyMs` from tick `start` until
// `untilMs` later, or until the guard objects; what it said and when.
struct Outcome {
  // Left as it is, this means the transfer ran to its end without an objection.
  Verdict verdict = Verdict::kGo;
  std::uint32_t atMs = 0;
};
Outcome Transfer(TransferGuard& guard, std::uint32_t start, std::uint32_t rate,
                 std::uint32_t everyMs, std::uint32_t untilMs) {
  guard.Start(start);
  std::uint64_t held = 0;
  for (std::uint32_t t = everyMs; t <= untilMs; t += everyMs) {
    // The product is formed in 64 bits so it cannot overflow. At 1024 bytes per second and a block
    // every 500 ms this gives 512 bytes.
    std::uint32_t got = static_cast<std::uint32_t>(std::uint64_t{rate} * everyMs / 1000);
    held += got;
    Verdict v = guard.Note(held, got, start + t);
    if (v != Verdict::kGo) return {v, t};
  }
  return {};
}

// The floor is judged when a window of 60000 ms ends, so even a byte a second is stopped no
// earlier than that. With a throttle of 1200 a rate of 600 passes and 100 does not.
TEST(TransferGuard, LowSpeedFloorOverAWindow) {
  struct Case {
    std::uint32_t rate, everyMs, throttle;
    Verdict verdict;
    std::uint32_t atMs;
    const char* why;
  } cases[] = {
      {3 * 1024, 1000, 0, Verdict::kGo, 0, "a slow but live link of 3 KiB/s"},
      {1024, 500, 0, Verdict::kGo, 0, "right at the floor"},
      {1, 1000, 0, Verdict::kTooSlow, 60000, "a byte a second, for 83 hours otherwise"},
      {500, 20000, 0, Verdict::kTooSlow, 60000, "blocks just inside the receive time-out"},
      {600, 1000, 1200, Verdict::kGo, 0, "a user's limit of 1200 B/s lowers the floor"},
      {100, 1000, 1200, Verdict::kTooSlow, 60000, "but not to nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Ticks wrap like GetTickCount's.
    for (std::uint32_t start : {0u, 0xFFFFF000u}) {
      TransferGuard guard;
      if (c.throttle) guard.KeepBelowThrottle(c.throttle);
      Outcome o = Transfer(guard, start, c.rate, c.everyMs, 10 * 60 * 1000);
      EXPECT_EQ(o.verdict, c.verdict);
      EXPECT_EQ(o.atMs, c.atMs);
    }
  }
}

TEST(TransferGuard, TheFloorJudgesEachWindowAfresh) {
  TransferGuard guard;
  guard.Start(0);
  EXPECT_EQ(guard.Note(100000, 100000, 1000), Verdict::kGo) << "a fast first second";
  EXPECT_EQ(guard.Note(100000, 0, 60000), Verdict::kGo) << "carries the first window";
  EXPECT_EQ(guard.Note(100010, 10, 119000), Verdict::kGo) << "the second is not over";
  // The second window holds only 10 + 10 bytes, and the 100000 of the first do not count towards
  // it.
  EXPECT_EQ(guard.Note(100020, 10, 120000), Verdict::kTooSlow) << "and stays slow throughout";
}

TEST(TransferGuard, SizeLimit) {
  TransferGuard guard(300000);
  EXPECT_TRUE(guard.Fits(300000));
  EXPECT_FALSE(guard.Fits(300001));
  guard.Start(0);
  EXPECT_EQ(guard.Note(300000, 300000, 10), Verdict::kGo) << "exactly the size";
  EXPECT_EQ(guard.Note(300001, 1, 20), Verdict::kTooLarge) << "one byte more";
  TransferGuard none;
  EXPECT_TRUE(none.Fits(0xFFFFFFFFu));
  EXPECT_FALSE(none.Fits(0x100000000ull)) << "nothing beyond the 32-bit counters";
}

TEST(SlowServers, SparedForOneWindowAcrossTheTickWrap) {
  for (std::uint32_t mark : {1000u, 0xFFFFFC00u}) {
    SCOPED_TRACE(mark);
    SlowServers slow(60000);
    EXPECT_FALSE(slow.IsSlow("http://a", mark));
    slow.Mark("http://a", mark);
    EXPECT_TRUE(slow.IsSlow("http://a", mark));
    EXPECT_TRUE(slow.IsSlow("http://a", mark + 59999));
    EXPECT_FALSE(slow.IsSlow("http://a", mark + 60000)) << "asked again after the window";
    EXPECT_FALSE(slow.IsSlow("http://b", mark)) << "another server";
    slow.Forget();
    EXPECT_FALSE(slow.IsSlow("http://a", mark + 1)) << "a new run";
  }
}

TEST(Deadline, SharedByEveryWait) {
  // The second start is 16 ticks before the wrap, so the deadline itself falls beyond zero. Once
  // it has passed, the time left stays 0 instead of becoming a huge unsigned number.
  for (std::uint32_t start : {5u, 0xFFFFFFF0u}) {
    Deadline d(start, 24000);
    EXPECT_EQ(d.Left(start), 24000u);
    EXPECT_EQ(d.Left(start + 23999), 1u);
    EXPECT_EQ(d.Left(start + 24000), 0u);
    EXPECT_EQ(d.Left(start + 100000), 0u);
  }
}

}  // namespace
}  // namespace upd
