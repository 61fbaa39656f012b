// CDownloadFile against nginx on loopback: results arrive as the synchronous message 1000 on
// a window of this thread, a stopped download reports nothing, and the task restarts.
#include "download/download_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_test_support.h"
#include "common/win_handles.h"
#include "net/progress_record.h"

namespace upd {
namespace {

using test::Pattern;
using test::ReadFileBytes;
using test::ServerPort;
using test::TempFolder;
using test::WriteFileBytes;

// Registered while globals are initialised, before the tests run; GoogleTest takes ownership of
// the environment and deletes it.
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new test::WinsockEnvironment);

constexpr UINT kMessage = 1044;
constexpr std::size_t kBigSize = 400000;

// Both lists grow together, so one index names a result and the thread that received it. They are
// global because a window procedure is a plain function without access to the fixture.
std::vector<int> g_results;
std::vector<DWORD> g_resultThreads;

// Windows runs this on the thread that created the window, even for a message sent by the worker,
// so the lists need no lock.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMessage) {
    if (wParam == kNotifyDownloadDone) {
      g_results.push_back(static_cast<int>(lParam));
      g_resultThreads.push_back(::GetCurrentThreadId());
    } else {
      // Progress records posted by the clients belong to the receiver.
      TakeProgress(lParam);
    }
    return 0;
  }
  return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

// The server stores a Linux path. Under Wine "/srv/www" becomes "Z:\srv\www\", ready for a file
// name to be appended.
std::string Docroot() {
  return test::ToNativePath(test::ServerStateFile("download_nginx", "docroot")) + "\\";
}

std::string Url(const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(ServerPort("download_nginx")) + "/" + name;
}

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = test::MakeMessageWindow(RecordingProc, "DownloadFileTestWindow");
    ASSERT_TRUE(window.IsValid());
    g_results.clear();
    g_resultThreads.clear();
    task.SetNotifyWindow(window.Get(), kMessage);
    task.SetTimeouts(10000, 24000, 24000);
  }
  void TearDown() override { task.StopDownload(); }

  // Pumps this thread's messages until `count` results arrived or `ms` passed.
  bool WaitForResults(std::size_t count, DWORD ms = 20000) {
    DWORD begin = ::GetTickCount();
    // The worker's synchronous message is delivered only while this thread handles messages;
    // sleeping alone would leave the sender waiting. The unsigned subtraction stays right when the
    // tick count wraps to zero.
    while (g_results.size() < count && ::GetTickCount() - begin < ms) {
      MSG msg;
      while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&msg);
      ::Sleep(1);
    }
    return g_results.size() >= count;
  }

  // Members are destroyed in reverse order, so the task goes first, then the window, and the
  // folder last.
  TempFolder temp;
  UniqueWindow window;
  CDownloadFile task;
};

TEST_F(DownloadFileTest, HttpDownloadReportsItsResultOnTheWindowThread) {
  const std::string body = Pattern(70000);
  ASSERT_TRUE(WriteFileBytes(Docroot() + "task_small.bin", body));
  ASSERT_EQ(task.StartDownload(Url("task_small.bin").c_str(), 0, (temp / "small.bin").c_str()), 1);
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(g_results[0], 0);
  EXPECT_EQ(g_resultThreads[0], ::GetCurrentThreadId()) << "sent to the window's thread";
  EXPECT_EQ(ReadFileBytes(temp / "small.bin"), body);
  EXPECT_FALSE(task.IsBusy());

  // The same worker takes the next download; a missing file fails with 3.
  ASSERT_EQ(task.StartDownload(Url("no_such_file.bin").c_str(), 0, (temp / "x.bin").c_str()), 1);
  // Results accumulate within a test, so the second download is awaited as a count of 2.
  ASSERT_TRUE(WaitForResults(2));
  EXPECT_EQ(g_results[1], 3);
}

TEST_F(DownloadFileTest, UnservedSchemesFailAtOnce) {
  struct Case {
    const char* url;
    const char* why;
  } cases[] = {
      {"file:///c:/windows/win.ini", "no client serves file://"},
      {"gopher://127.0.0.1/x", "unknown scheme"},
      {"", "empty address"},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starting succeeds even for an address that cannot be served; the failure arrives later
    // through the window like any other result.
    ASSERT_EQ(task.StartDownload(c.url, 1, (temp / "f.bin").c_str()), 1);
    ASSERT_TRUE(WaitForResults(++n));
    EXPECT_EQ(g_results.back(), kUnservedSchemeResult);
  }
}

TEST_F(DownloadFileTest, StopDuringASlowDownloadReportsNothingAndTheTaskRestarts) {
  const std::string body = Pattern(kBigSize);
  ASSERT_TRUE(WriteFileBytes(Docroot() + "task_big.bin", body));
  task.SetSpeedLimit(10000);  // forty seconds for the whole file
  ASSERT_EQ(task.StartDownload(Url("task_big.bin").c_str(), 0, (temp / "big.bin").c_str()), 1);
  DWORD begin = ::GetTickCount();
  while (!task.IsBusy() && ::GetTickCount() - begin < 30000) ::Sleep(1);
  ::Sleep(300);
  // Confirms that the transfer is still under way, or the stop below would prove nothing.
  ASSERT_TRUE(task.IsBusy());
  EXPECT_EQ(task.StopDownload(), 1);
  EXPECT_FALSE(test::PathExists(temp / "big.bin")) << "the transfer obeyed its stop";
  EXPECT_FALSE(task.IsRunning());
  // Handles messages for another half second so that a late result would be seen. The list must
  // stay empty, since g_results[0] below has to belong to the restarted download.
  EXPECT_FALSE(WaitForResults(1, 500)) << "a stopped download reports nothing";
  EXPECT_EQ(task.StopDownload(), 1) << "again, with no worker";

  // At this limit the 400000 bytes take about 4 ms, well within the default wait of 20 seconds.
  task.SetSpeedLimit(100000000);
  ASSERT_EQ(task.StartDownload(Url("task_big.bin").c_str(), 0, (temp / "big.bin").c_str()), 1);
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(g_results[0], 0);
  EXPECT_EQ(ReadFileBytes(temp / "big.bin"), body);
}

// A server below the rate floor costs the run one window: later downloads from it fail at
// once (the server never sees them) until the window has passed or a new run begins; other
// servers are not concerned.
TEST_F(DownloadFileTest, AServerBelowTheRateFloorIsSparedForTheRestOfTheWindow) {
  task.SetLowSpeedRule({1024, 1500});
  const std::string slow =
      "http://127.0.0.1:" + std::to_string(ServerPort("http_fault")) + "/m/tricklebody/4000/";
  ASSERT_TRUE(WriteFileBytes(Docroot() + "task_fast.bin", Pattern(5000)));
  struct Step {
    std::string url;
    bool newRun;
    int result;
    TransferGuard::Verdict verdict;
    const char* why;
  } steps[] = {
      {slow + "spare1", false, 3, TransferGuard::Verdict::kTooSlow, "a byte a second"},
      {slow + "spare2", false, 3, TransferGuard::Verdict::kTooSlow, "not asked again"},
      {Url("task_fast.bin"), false, 0, TransferGuard::Verdict::kGo, "another server"},
      {slow + "spare3", true, 3, TransferGuard::Verdict::kTooSlow, "a new run asks again"},
  };
  std::size_t n = 0;
  for (const Step& k : steps) {
    SCOPED_TRACE(k.why);
    if (k.newRun) task.BeginRun();
    ASSERT_EQ(task.StartDownload(k.url.c_str(), 0, (temp / "spare.bin").c_str()), 1);
    ASSERT_TRUE(WaitForResults(++n));
    EXPECT_EQ(g_results.back(), k.result);
    EXPECT_EQ(task.LastVerdict(), k.verdict);
  }
  const std::string log = test::ServerStateFile("http_fault", "requests.log");
  EXPECT_NE(log.find("/spare1 "), std::string::npos);
  EXPECT_EQ(log.find("/spare2 "), std::string::npos) << "failed without a request";
  EXPECT_NE(log.find("/spare3 "), std::string::npos);
}

// A stop that waited out the delay (some 24 days) would hold the test until its time-out.
TEST_F(DownloadFileTest, AStartDelayIsCutShortByStop) {
  // This address fails as soon as it is tried, so a result would show that the delay had been
  // skipped.
  ASSERT_EQ(task.StartDownload("file:///x", 1, (temp / "f.bin").c_str(), 0x7FFFFFFF), 1);
  ::Sleep(50);
  // A task waiting out its delay already counts as busy.
  EXPECT_TRUE(task.IsBusy());
  EXPECT_EQ(task.StopDownload(), 1);
  EXPECT_FALSE(WaitForResults(1, 200));
}

}  // namespace
}  // namespace upd
