#include "net/mirror_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace upd {
namespace {

constexpr std::uint32_t kGuard = 60000;

// A script of events against three servers: "pick" expects Choose to give `server` with
// `wait`; "fail" leaves `server` out for `hold` ms and expects Fail's answer in `wait`
// (1: another server may take the file now).
struct Step {
  enum Kind { kPick, kFail } kind;
  std::uint32_t now;
  std::size_t server;
  std::uint32_t hold_or_wait;
  std::uint32_t wait = 0;
};

TEST(MirrorSet, WhoTakesTheNextFile) {
  struct Case {
    const char* why;
    std::vector<Step> steps;
  } cases[] = {
      {"the primary serves while it is well", {{Step::kPick, 0, 0, 0}, {Step::kPick, 5000, 0, 0}}},
      {"a failed primary hands the rest to the first mirror, which keeps them after the guard",
       {{Step::kFail, 100, 0, 0, 1},
        {Step::kPick, 101, 1, 0},
        {Step::kPick, 100 + kGuard + 1, 1, 0}}},
      {"a mirror that fails next hands on to the second, not back to the primary still out",
       {{Step::kFail, 0, 0, 0, 1}, {Step::kFail, 10, 1, 0, 1}, {Step::kPick, 20, 2, 0}}},
      {"every server out: the one free soonest, with the wait until then",
       {{Step::kFail, 0, 0, 0, 1},
        {Step::kFail, 1000, 1, 0, 1},
        {Step::kFail, 2000, 2, 0, 0},
        {Step::kPick, 3000, 0, kGuard - 3000}}},
      {"a Retry-After shorter than the guard frees the server sooner",
       {{Step::kFail, 0, 0, 0, 1},
        {Step::kFail, 0, 1, 2000, 1},
        {Step::kFail, 0, 2, 0, 0},
        {Step::kPick, 500, 1, 1500}}},
      {"a Retry-After of an hour is cut to the bound",
       {{Step::kFail, 0, 1, 3600000, 1},
        {Step::kFail, 0, 0, 0, 1},
        {Step::kFail, 0, 2, 0, 0},
        {Step::kPick, 0, 1, kMaxRetryAfterMs}}},
      {"the tick wraps while a server is out",
       {{Step::kFail, 0xFFFFFF00u, 0, 0, 1},
        {Step::kPick, 0x100, 1, 0},
        {Step::kFail, 0x200, 1, 0, 1},
        {Step::kPick, 0xFFFFFF00u + kGuard, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MirrorSet set({"http://a/", "http://b/", "ftp://c/"}, kGuard);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.now);
      if (s.kind == Step::kFail) {
        EXPECT_EQ(set.Fail(s.server, s.now, s.hold_or_wait), s.wait != 0);
      } else {
        MirrorSet::Pick pick = set.Choose(s.now);
        EXPECT_EQ(pick.server, s.server);
        EXPECT_EQ(pick.waitMs, s.hold_or_wait);
      }
    }
  }
}

TEST(MirrorSet, ASingleServerIsNeverLeftOut) {
  MirrorSet set({"http://a/"}, kGuard);
  EXPECT_FALSE(set.Fail(0, 0));
  MirrorSet::Pick pick = set.Choose(1);
  EXPECT_EQ(pick.server, 0u);
  EXPECT_EQ(pick.waitMs, 0u);
}

TEST(MirrorSet, WhichFailuresAreTheServers) {
  struct Case {
    bool ftp;
    int status;
    bool tooSlow, tooLarge, fault;
    const char* why;
  } cases[] = {
      {false, 0, false, false, true, "refused, reset or timed out: no answer"},
      {false, 503, false, false, true, "HTTP 5xx"},
      {false, 429, false, false, true, "too many requests"},
      {false, 404, false, false, false, "the file is missing there"},
      {false, 200, true, false, true, "below the rate floor"},
      {false, 0, false, true, false, "larger than the index says: the file's fault"},
      {true, 421, false, false, true, "FTP: service not available"},
      {true, 550, false, false, false, "FTP: no such file"},
      {true, 530, false, false, true, "FTP: the login is refused, for every file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsServerFault(c.ftp, c.status, c.tooSlow, c.tooLarge), c.fault);
  }
}

}  // namespace
}  // namespace upd
