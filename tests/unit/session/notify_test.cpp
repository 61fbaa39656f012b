#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/msg_wnd.h"
#include "session/notify.h"

namespace upd {
namespace {

// Records every handler call, and counts the records that reach a handler alive.
struct RecordingNotify : CDownNotify {
  std::vector<std::string> calls;
  int OnFileOpened(const ProgressRecord* r) override { return Log("kind1", r); }
  int OnTransferStarted(const ProgressRecord* r) override { return Log("kind2", r); }
  int OnProgress(const ProgressRecord* r) override { return Log("progress", r) + 40; }
  int OnDownloadComplete(std::size_t slot, int code) override {
    calls.push_back("done " + std::to_string(slot) + " " + std::to_string(code));
    return code + 1;
  }
  int Log(const char* what, const ProgressRecord* r) {
    calls.push_back(std::string(what) + " " + r->fileName + " " + std::to_string(r->received) +
                    "/" + std::to_string(r->totalSize));
    return 0;
  }
};

std::unique_ptr<ProgressRecord> Record(std::int32_t kind, std::uint32_t got) {
  auto r = std::make_unique<ProgressRecord>();
  r->kind = kind;
  r->totalSize = 100;
  r->received = got;
  r->fileName = "a.pak";
  return r;
}

void PumpPending() {
  // PeekMessage returns when the queue is empty, where GetMessage would block the test.
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&msg);
}

class NotifyWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notify.notifyMessage = kNotifyMessage;
    ASSERT_TRUE(wnd.CreateNotifyWindow(&notify));
  }
  // Declared before wnd and so destroyed after it: the handler outlives the window object that was
  // given its address.
  RecordingNotify notify;
  CMsgWnd wnd;
};

TEST_F(NotifyWindowTest, WindowIsHiddenWithItsTitle) {
  char title[64] = {};
  ::GetWindowTextA(wnd.Get(), title, sizeof title);
  EXPECT_STREQ(title, "Ostrel Update Notify Window");
  EXPECT_FALSE(::IsWindowVisible(wnd.Get()));
}

TEST_F(NotifyWindowTest, PostedRecordsDispatchByKindInOrder) {
  ASSERT_TRUE(PostProgress(wnd.Get(), kNotifyMessage, kNotifyHttpRecord, Record(2, 0)));
  ASSERT_TRUE(PostProgress(wnd.Get(), kNotifyMessage, kNotifyHttpRecord, Record(1, 0)));
  ASSERT_TRUE(PostProgress(wnd.Get(), kNotifyMessage, kNotifyFtpRecord, Record(3, 50)));
  // Kind 9 has no handler, so four posts leave three calls.
  ASSERT_TRUE(PostProgress(wnd.Get(), kNotifyMessage, kNotifyHttpRecord, Record(9, 0)));
  PumpPending();
  EXPECT_EQ(notify.calls, (std::vector<std::string>{"kind2 a.pak 0/100", "kind1 a.pak 0/100",
                                                    "progress a.pak 50/100"}));
}

TEST_F(NotifyWindowTest, SentResultAndOtherWParams) {
  EXPECT_EQ(::SendMessageA(wnd.Get(), kNotifyMessage, kNotifyDownloadDone, 3), 4);
  // Each transfer slot's result comes on its own wParam; past the last slot is no result.
  EXPECT_EQ(::SendMessageA(wnd.Get(), kNotifyMessage, kNotifyDownloadDone + kMaxTransfers - 1, 0),
            1);
  EXPECT_EQ(::SendMessageA(wnd.Get(), kNotifyMessage, kNotifyDownloadDone + kMaxTransfers, 0), 0);
  EXPECT_EQ(::SendMessageA(wnd.Get(), kNotifyMessage, 7, 0), 0) << "handled, nothing changes";
  EXPECT_EQ(notify.calls, (std::vector<std::string>{
                              "done 0 3", "done " + std::to_string(kMaxTransfers - 1) + " 0"}));
}

TEST_F(NotifyWindowTest, UnsetNotifyNumberHandlesNothing) {
  notify.notifyMessage = -1;
  EXPECT_EQ(::SendMessageA(wnd.Get(), kNotifyMessage, kNotifyDownloadDone, 3), 0);
  LRESULT result = 5;
  EXPECT_FALSE(notify.IsNotifyMessage({kNotifyMessage, kNotifyDownloadDone, 3}, &result));
  // An unhandled message must leave the caller's result alone, here 5.
  EXPECT_EQ(result, 5);
  EXPECT_TRUE(notify.calls.empty());
}

TEST_F(NotifyWindowTest, PostToADestroyedWindowFreesTheRecordHere) {
  // Saved first, because the handle is needed after Destroy.
  HWND gone = wnd.Get();
  wnd.Destroy();
  EXPECT_FALSE(::IsWindow(gone));
  EXPECT_FALSE(PostProgress(gone, kNotifyMessage, kNotifyHttpRecord, Record(3, 1)));
}

TEST(FillProgressInfo, CutsTheNameToTheField) {
  ProgressRecord r;
  r.fileName = std::string(300, 'n');
  r.totalSize = 7;
  r.received = 3;
  DownloadProgressInfo info;
  FillProgressInfo(r, info);
  // The comparison reads up to the terminator, so 259 also shows that the cut name is terminated.
  EXPECT_EQ(std::string(info.fileName), std::string(259, 'n'));
  EXPECT_EQ(info.totalSize, 7u);
  EXPECT_EQ(info.received, 3u);
}

}  // namespace
}  // namespace upd
