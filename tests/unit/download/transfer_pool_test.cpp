// CTransferPool against nginx and vsftpd on loopback: several slots transfer at once, each on
// its own connection or FTP session, within one shared speed limit; results and progress come
// tagged with their slot; a stop ends every worker and leaves resumable files.
#include "download/transfer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new test::WinsockEnvironment);

constexpr UINT kMessage = 1044;
constexpr std::size_t kSlots = 4;

struct Result {
  std::size_t slot;
  int result;
};
std::vector<Result> g_results;
// Stopped from the first result's handler, when set.
CTransferPool* g_stopOnResult = nullptr;
int g_stopInHandler = -1;
// Per slot: the most any byte record said had arrived.
std::map<std::uint32_t, std::uint32_t> g_progress;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kMessage) return ::DefWindowProcA(hwnd, message, wParam, lParam);
  if (wParam >= kNotifyDownloadDone && wParam < kNotifyDownloadDone + kMaxTransfers) {
    g_results.push_back(
        {static_cast<std::size_t>(wParam - kNotifyDownloadDone), static_cast<int>(lParam)});
    if (g_stopOnResult) {
      // The sender waits for this handler, and the stop for every worker, the sender's too.
      g_stopInHandler = std::exchange(g_stopOnResult, nullptr)->StopDownload();
    }
  } else {
    std::unique_ptr<ProgressRecord> record = TakeProgress(lParam);
    if (record->kind == kProgressBytes) {
      std::uint32_t& most = g_progress[record->slot];
      most = std::max(most, record->received);
    }
  }
  return 0;
}

std::string Docroot() {
  return test::ToNativePath(test::ServerStateFile("pool_nginx", "docroot")) + "\\";
}

std::string HttpUrl(const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(ServerPort("pool_nginx")) + "/" + name;
}

// One line of nginx's timing log: connection number, end time and duration (seconds),
// status and request line.
struct Logged {
  long long connection = 0;
  double end = 0;
  double seconds = 0;
  int status = 0;
  std::string request;
};

// Where the servers' logs stood when the test began: a test run again against the same
// servers sees only its own requests.
std::size_t g_timingMark = 0;
std::size_t g_ftpLogMark = 0;

std::string TimingLogText() { return test::ServerStateFile("pool_nginx", "timing.log"); }
std::string FtpLogText() { return test::ServerStateFile("pool_vsftpd", "vsftpd.log"); }

// The lines the current test caused.
std::vector<Logged> TimingLog() {
  std::vector<Logged> lines;
  std::istringstream in(TimingLogText().substr(g_timingMark));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Logged l;
    fields >> l.connection >> l.end >> l.seconds >> l.status;
    std::getline(fields, l.request);
    lines.push_back(l);
  }
  return lines;
}

std::vector<Logged> LoggedFor(const std::string& name) {
  std::vector<Logged> found;
  for (const Logged& l : TimingLog()) {
    if (l.request.find("/" + name + " ") != std::string::npos) found.push_back(l);
  }
  return found;
}

class TransferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = test::MakeMessageWindow(RecordingProc, "TransferPoolTestWindow");
    ASSERT_TRUE(window.IsValid());
    g_results.clear();
    g_progress.clear();
    g_timingMark = TimingLogText().size();
    g_ftpLogMark = FtpLogText().size();
    pool.SetNotifyWindow(window.Get(), kMessage);
    pool.SetTimeouts(10000, 24000, 24000);
    ASSERT_TRUE(pool.SetSlotCount(kSlots));
    pool.BeginRun();
  }
  void TearDown() override {
    pool.StopDownload();
    pool.EndRun();
  }

  // Delivers this thread's messages until `done` holds or `ms` passed; `each` runs after
  // every wake-up. The bound only ends a broken test.
  template <typename Done, typename Each>
  bool PumpUntil(Done done, Each each, DWORD ms = 60000) {
    const DWORD begin = ::GetTickCount();
    while (!done()) {
      const DWORD spent = ::GetTickCount() - begin;
      if (spent >= ms) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(ms - spent, 50), QS_ALLINPUT);
      MSG msg;
      while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&msg);
      each();
    }
    return true;
  }
  bool WaitForResults(std::size_t count, DWORD ms = 60000) {
    return PumpUntil([count] { return g_results.size() >= count; }, [] {}, ms);
  }
  // Each slot's result, which must have come once.
  std::map<std::size_t, int> ResultsBySlot() {
    std::map<std::size_t, int> by;
    for (const Result& r : g_results) {
      EXPECT_TRUE(by.emplace(r.slot, r.result).second) << "slot " << r.slot << " reported twice";
    }
    return by;
  }

  TempFolder temp;
  UniqueWindow window;
  CTransferPool pool;
};

// Four files at once, each paced by the one limit: nginx (which paces them too, so each takes
// it seconds) served them on four connections at the same time, and the pool's meter (the sum
// of them) never read much above the limit.
TEST_F(TransferPoolTest, SlotsTransferAtOnceOnTheirOwnConnectionsWithinOneLimit) {
  constexpr std::uint32_t kLimit = 400000;
  constexpr std::size_t kSize = 300000;  // each alone takes 0.75 s at the whole limit
  pool.SetSpeedLimit(kLimit);
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kSlots; ++i) {
    bodies.push_back(Pattern(kSize, i));
    ASSERT_TRUE(WriteFileBytes(Docroot() + "pool_at_once" + std::to_string(i), bodies[i]));
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    const std::string name = "pool_at_once" + std::to_string(i);
    ASSERT_EQ(pool.StartDownload(i, HttpUrl(name).c_str(), 0, (temp / name).c_str()), 1);
  }
  std::uint32_t fastest = 0;
  ASSERT_TRUE(PumpUntil([] { return g_results.size() >= kSlots; },
                        [&] { fastest = std::max(fastest, pool.GetCurrentSpeed()); }));
  std::map<std::size_t, int> by = ResultsBySlot();
  std::set<long long> connections;
  double lastStart = 0;
  double firstEnd = 1e300;
  for (std::size_t i = 0; i < kSlots; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    const std::string name = "pool_at_once" + std::to_string(i);
    EXPECT_EQ(by[i], kTransferDone);
    EXPECT_EQ(ReadFileBytes(temp / name), bodies[i]);
    EXPECT_EQ(g_progress[static_cast<std::uint32_t>(i)], kSize) << "progress carries the slot";
    std::vector<Logged> logged = LoggedFor(name);
    ASSERT_EQ(logged.size(), 1u);
    connections.insert(logged[0].connection);
    lastStart = std::max(lastStart, logged[0].end - logged[0].seconds);
    firstEnd = std::min(firstEnd, logged[0].end);
  }
  EXPECT_EQ(connections.size(), kSlots) << "one connection per slot";
  EXPECT_LT(lastStart, firstEnd) << "every request was in flight at one moment";
  // The meter's second over four paced transfers: the bucket's small burst above the limit at
  // most, where four paces of their own would read near four times the limit.
  EXPECT_GT(fastest, 0u);
  EXPECT_LE(fastest, kLimit + kLimit / 4);
}

TEST_F(TransferPoolTest, AFailingSlotLeavesTheOthersAloneAndResultsNameTheirSlot) {
  const std::string body = Pattern(50000, 7);
  ASSERT_TRUE(WriteFileBytes(Docroot() + "pool_good", body));
  struct Case {
    std::string url;
    int result;
  } cases[kSlots] = {
      {HttpUrl("pool_good"), kTransferDone},
      {HttpUrl("pool_missing"), kTransferFailed},
      {"gopher://127.0.0.1/x", kUnservedSchemeResult},
      {HttpUrl("pool_good"), kTransferDone},
  };
  for (std::size_t i = 0; i < kSlots; ++i) {
    const std::string local = (temp / ("good" + std::to_string(i))).c_str();
    ASSERT_EQ(pool.StartDownload(i, cases[i].url.c_str(), 0, local.c_str()), 1);
  }
  ASSERT_TRUE(WaitForResults(kSlots));
  std::map<std::size_t, int> by = ResultsBySlot();
  for (std::size_t i = 0; i < kSlots; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    EXPECT_EQ(by[i], cases[i].result);
    if (cases[i].result == kTransferDone) {
      EXPECT_EQ(ReadFileBytes(temp / ("good" + std::to_string(i))), body);
      EXPECT_FALSE(pool.LastFailure(i).IsSet());
    }
  }
  EXPECT_EQ(pool.LastFailure(1).status, 404);
  EXPECT_EQ(pool.Scheme(2), kSchemeNone);
}

TEST_F(TransferPoolTest, StartingABusySlotOrOneBeyondTheCountIsRefusedAtOnce) {
  ASSERT_TRUE(WriteFileBytes(Docroot() + "pool_busy", Pattern(400000, 3)));
  pool.SetSpeedLimit(10000);  // forty seconds: busy for the whole test
  const std::string url = HttpUrl("pool_busy");
  ASSERT_EQ(pool.StartDownload(0, url.c_str(), 0, (temp / "busy").c_str()), 1);
  EXPECT_EQ(pool.StartDownload(0, url.c_str(), 0, (temp / "other").c_str()), 0);
  EXPECT_EQ(pool.StartDownload(kSlots, url.c_str(), 0, (temp / "other").c_str()), 0);
  EXPECT_FALSE(pool.SetSlotCount(2)) << "not while a slot runs";
  EXPECT_EQ(pool.SlotCount(), kSlots);
  EXPECT_EQ(pool.StopDownload(), 1);
  EXPECT_TRUE(pool.SetSlotCount(kMaxTransfers));
  EXPECT_FALSE(pool.SetSlotCount(kMaxTransfers + 1));
  EXPECT_FALSE(pool.SetSlotCount(0));
}

// A stop while every slot receives: each worker ends (none is terminated: it deletes nothing
// and reports nothing), each leaves its temporary file, and the next start resumes them.
TEST_F(TransferPoolTest, StopDuringParallelTransfersEndsEveryWorkerAndTheFilesResume) {
  constexpr std::size_t kSize = 300000;
  pool.SetSpeedLimit(60000);  // twenty seconds for all four
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kSlots; ++i) {
    bodies.push_back(Pattern(kSize, 20 + i));
    ASSERT_TRUE(WriteFileBytes(Docroot() + "pool_stop" + std::to_string(i), bodies[i]));
  }
  auto start = [&](int resume) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      const std::string name = "pool_stop" + std::to_string(i);
      ASSERT_EQ(pool.StartDownload(i, HttpUrl(name).c_str(), resume, (temp / name).c_str()), 1);
    }
  };
  start(0);
  // Every slot has written part of its file (a byte record says so) before the stop.
  ASSERT_TRUE(PumpUntil(
      [] {
        for (std::uint32_t i = 0; i < kSlots; ++i) {
          if (g_progress[i] == 0) return false;
        }
        return true;
      },
      [] {}));
  EXPECT_EQ(pool.StopDownload(), 1);
  for (std::size_t i = 0; i < kSlots; ++i) EXPECT_FALSE(pool.IsBusy(i)) << "slot " << i;
  EXPECT_FALSE(WaitForResults(1, 300)) << "a stopped transfer reports nothing";
  for (std::size_t i = 0; i < kSlots; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    const std::string name = "pool_stop" + std::to_string(i);
    EXPECT_FALSE(test::PathExists(temp / name));
    const std::string part = ReadFileBytes(temp / (name + ".tmp"));
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), kSize);
    EXPECT_EQ(part, bodies[i].substr(0, part.size()));
  }

  pool.SetSpeedLimit(100000000);
  start(1);
  ASSERT_TRUE(WaitForResults(kSlots));
  std::map<std::size_t, int> by = ResultsBySlot();
  for (std::size_t i = 0; i < kSlots; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    const std::string name = "pool_stop" + std::to_string(i);
    EXPECT_EQ(by[i], kTransferDone);
    EXPECT_EQ(ReadFileBytes(temp / name), bodies[i]);
    std::vector<Logged> logged = LoggedFor(name);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].status, 206) << "resumed from its temporary file";
  }
}

// The run's end decided in a result's handler: the stop there ends the other slots' workers
// and the one whose result is being handled.
TEST_F(TransferPoolTest, AStopFromAResultHandlerEndsEveryWorker) {
  ASSERT_TRUE(WriteFileBytes(Docroot() + "pool_first", Pattern(1000, 1)));
  ASSERT_TRUE(WriteFileBytes(Docroot() + "pool_long", Pattern(400000, 2)));
  pool.SetSpeedLimit(20000);  // the long ones take a minute
  g_stopOnResult = &pool;
  g_stopInHandler = -1;
  for (std::size_t i = 1; i < kSlots; ++i) {
    const std::string local = (temp / ("long" + std::to_string(i))).c_str();
    ASSERT_EQ(pool.StartDownload(i, HttpUrl("pool_long").c_str(), 0, local.c_str()), 1);
  }
  ASSERT_EQ(pool.StartDownload(0, HttpUrl("pool_first").c_str(), 0, (temp / "first").c_str()), 1);
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(g_stopInHandler, 1);
  EXPECT_EQ(g_results[0].slot, 0u);
  EXPECT_EQ(g_results[0].result, kTransferDone);
  for (std::size_t i = 0; i < kSlots; ++i) EXPECT_FALSE(pool.IsBusy(i)) << "slot " << i;
  EXPECT_FALSE(WaitForResults(2, 300)) << "the stopped slots report nothing";
  ASSERT_EQ(pool.StartDownload(0, HttpUrl("pool_first").c_str(), 0, (temp / "again").c_str()), 1)
      << "the pool starts again after the stop";
  ASSERT_TRUE(WaitForResults(2));
  EXPECT_EQ(ReadFileBytes(temp / "again"), Pattern(1000, 1));
}

// A tree stored under code page names: the first slot's miss in UTF-8 teaches every slot the
// form, so the run costs nginx one 404, not one per slot.
TEST_F(TransferPoolTest, TheNameFormOneSlotLearntServesTheOthers) {
  // nginx rewrites the code page bytes of "\xD6\xD0" + n + ".bin" to pool_zh + n.
  const std::string zh = "\xD6\xD0";
  for (std::size_t i = 0; i < kSlots; ++i) {
    ASSERT_TRUE(WriteFileBytes(Docroot() + "pool_zh" + std::to_string(i), Pattern(1000, i)));
  }
  auto url = [&](std::size_t i) { return HttpUrl("gbk/" + zh + std::to_string(i) + ".bin"); };
  auto misses = [] {
    std::size_t n = 0;
    for (const Logged& l : TimingLog())
      n += l.status == 404 && l.request.find("/gbk/") != std::string::npos;
    return n;
  };
  const std::size_t before = misses();
  ASSERT_EQ(pool.StartDownload(0, url(0).c_str(), 0, (temp / "zh0").c_str()), 1);
  ASSERT_TRUE(WaitForResults(1));
  for (std::size_t i = 1; i < kSlots; ++i) {
    ASSERT_EQ(pool.StartDownload(i, url(i).c_str(), 0, (temp / ("zh" + std::to_string(i))).c_str()),
              1);
  }
  ASSERT_TRUE(WaitForResults(kSlots));
  for (const Result& r : g_results) EXPECT_EQ(r.result, kTransferDone) << "slot " << r.slot;
  for (std::size_t i = 0; i < kSlots; ++i) {
    EXPECT_EQ(ReadFileBytes(temp / ("zh" + std::to_string(i))), Pattern(1000, i));
  }
  EXPECT_EQ(misses() - before, 1u);
}

// Against vsftpd each slot logs in for itself: four files come over four sessions.
TEST_F(TransferPoolTest, FtpSlotsUseSessionsOfTheirOwn) {
  const std::string root = test::ToNativePath(test::ServerStateFile("pool_vsftpd", "docroot"));
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kSlots; ++i) {
    bodies.push_back(Pattern(200000, 40 + i));
    ASSERT_TRUE(WriteFileBytes(root + "\\pool_ftp" + std::to_string(i), bodies[i]));
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    const std::string name = "pool_ftp" + std::to_string(i);
    const std::string url =
        "ftp://127.0.0.1:" + std::to_string(ServerPort("pool_vsftpd")) + "/" + name;
    ASSERT_EQ(pool.StartDownload(i, url.c_str(), 0, (temp / name).c_str()), 1);
  }
  ASSERT_TRUE(WaitForResults(kSlots));
  std::map<std::size_t, int> by = ResultsBySlot();
  for (std::size_t i = 0; i < kSlots; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    EXPECT_EQ(by[i], kTransferDone);
    EXPECT_EQ(ReadFileBytes(temp / ("pool_ftp" + std::to_string(i))), bodies[i]);
  }
  // vsftpd serves each session from a process of its own: "[pid N] ... OK DOWNLOAD ... name".
  std::set<std::string> sessions;
  std::istringstream log(FtpLogText().substr(g_ftpLogMark));
  std::string line;
  while (std::getline(log, line)) {
    if (line.find("OK DOWNLOAD") == std::string::npos ||
        line.find("/pool_ftp") == std::string::npos) {
      continue;
    }
    const std::size_t pid = line.find("[pid ");
    if (pid != std::string::npos) sessions.insert(line.substr(pid, line.find(']', pid) - pid));
  }
  EXPECT_EQ(sessions.size(), kSlots);
}

// vsftpd without UTF8 in its features is asked in the code page's bytes first, but Wine stored
// these names in UTF-8: the first slot's session learns that by one miss, and the other slots'
// sessions ask in UTF-8 at once.
TEST_F(TransferPoolTest, FtpSessionsShareTheNameFormOneOfThemLearnt) {
  const std::string root = test::ToNativePath(test::ServerStateFile("pool_vsftpd", "docroot"));
  const std::string zh = "\xD6\xD0";
  ::CreateDirectoryA((root + "\\pool_zhftp").c_str(), nullptr);
  for (std::size_t i = 0; i < kSlots; ++i) {
    ASSERT_TRUE(WriteFileBytes(root + "\\pool_zhftp\\" + zh + std::to_string(i), Pattern(900, i)));
  }
  auto start = [&](std::size_t i) {
    const std::string url = "ftp://127.0.0.1:" + std::to_string(ServerPort("pool_vsftpd")) +
                            "/pool_zhftp/" + zh + std::to_string(i);
    return pool.StartDownload(i, url.c_str(), 0, (temp / ("zhftp" + std::to_string(i))).c_str());
  };
  ASSERT_EQ(start(0), 1);
  ASSERT_TRUE(WaitForResults(1));
  for (std::size_t i = 1; i < kSlots; ++i) ASSERT_EQ(start(i), 1);
  ASSERT_TRUE(WaitForResults(kSlots));
  for (const Result& r : g_results) EXPECT_EQ(r.result, kTransferDone) << "slot " << r.slot;
  for (std::size_t i = 0; i < kSlots; ++i) {
    EXPECT_EQ(ReadFileBytes(temp / ("zhftp" + std::to_string(i))), Pattern(900, i));
  }
  std::size_t asked = 0;
  std::istringstream log(FtpLogText().substr(g_ftpLogMark));
  std::string line;
  while (std::getline(log, line)) {
    asked += line.find("\"RETR /pool_zhftp/") != std::string::npos;
  }
  EXPECT_EQ(asked, kSlots + 1) << "one miss in the run, not one per session";
}

}  // namespace
}  // namespace upd
