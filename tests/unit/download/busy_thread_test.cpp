#include "download/busy_thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace upd {
namespace {

// Polls its stop event like the download worker does, or ignores it when `wedged`.
class PollingWorker : public CBusyThread {
 public:
  std::atomic<int> runs{0};
  std::atomic<bool> ended{false};
  bool wedged = false;
  int startResult = 1;

 protected:
  int OnThreadStart() override { return startResult; }
  void OnThreadEnd() override { ended = true; }
  int Run() override {
    ++runs;
    while (wedged || !StopRequested()) ::Sleep(1);
    return 7;
  }
};

TEST(CBusyThread, StopEndsAPollingWorkerAndAllowsARestart) {
  PollingWorker w;
  EXPECT_EQ(w.Stop(), 1) << "no worker: nothing to do";
  ASSERT_EQ(w.Start(), 1);
  EXPECT_EQ(w.Start(), 0) << "one worker at a time";
  while (w.runs == 0) ::Sleep(1);
  EXPECT_EQ(w.Stop(), 1);
  EXPECT_TRUE(w.ended) << "ended by its stop event, not terminated after the grace period";
  EXPECT_FALSE(w.IsRunning());
  ASSERT_EQ(w.Start(), 1) << "a new worker with a new stop event";
  while (w.runs < 2) ::Sleep(1);
  EXPECT_EQ(w.Stop(), 1);
}

TEST(CBusyThread, WedgedWorkerIsTerminatedAfter100Ms) {
  PollingWorker w;
  w.wedged = true;
  ASSERT_EQ(w.Start(), 1);
  while (w.runs == 0) ::Sleep(1);
  DWORD before = ::GetTickCount();
  EXPECT_EQ(w.Stop(), 1);
  // A wedged worker that is not terminated would hold Stop forever (the test's time-out).
  EXPECT_GE(::GetTickCount() - before, 90u);
  EXPECT_FALSE(w.ended) << "terminated, not ended";
}

TEST(CBusyThread, RefusedStartEndsTheThreadAtOnce) {
  PollingWorker w;
  w.startResult = 0;
  ASSERT_EQ(w.Start(), 1);
  EXPECT_EQ(w.Stop(), 1);
  EXPECT_EQ(w.runs, 0);
}

}  // namespace
}  // namespace upd
