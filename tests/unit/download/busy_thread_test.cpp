#include "download/busy_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "download_test_support.h"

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

// Sends one message to `window` (a window of the thread that stops it), then waits for its
// stop like the download worker: the wait for the worker must deliver what it sends.
class SendingWorker : public CBusyThread {
 public:
  HWND window = nullptr;
  std::atomic<bool> sent{false};

 protected:
  int Run() override {
    ::SendMessageA(window, WM_USER, 0, 0);
    sent = true;
    ::WaitForSingleObject(StopEvent(), INFINITE);
    return 0;
  }
};

SendingWorker* g_stopFromHandler = nullptr;
int g_delivered = 0;

LRESULT CALLBACK StopWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_USER) return ::DefWindowProcA(hwnd, message, wParam, lParam);
  ++g_delivered;
  // The sender waits for this handler while the handler waits for the sender to end.
  if (g_stopFromHandler) {
    EXPECT_EQ(g_stopFromHandler->Stop(), 1);
  }
  return 0;
}

TEST(CBusyThread, StopDeliversWhatTheWorkerSendsToTheStoppingThread) {
  UniqueWindow window = test::MakeMessageWindow(StopWindowProc, "BusyThreadStopWindow");
  ASSERT_TRUE(window.IsValid());
  for (bool fromHandler : {false, true}) {
    SCOPED_TRACE(fromHandler ? "stopped from the sent message's handler" : "stopped outside");
    SendingWorker w;
    w.window = window.Get();
    g_delivered = 0;
    g_stopFromHandler = fromHandler ? &w : nullptr;
    ASSERT_EQ(w.Start(), 1);
    if (fromHandler) {
      // The handler runs as this thread waits for sent messages.
      while (g_delivered == 0) {
        MSG msg;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
        ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
      }
    }
    EXPECT_EQ(w.Stop(), 1);
    EXPECT_FALSE(w.IsRunning());
    EXPECT_EQ(g_delivered, 1);
    EXPECT_TRUE(w.sent) << "the worker ran to its end, not terminated";
  }
  g_stopFromHandler = nullptr;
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
