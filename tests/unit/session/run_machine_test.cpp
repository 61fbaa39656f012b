#include "session/run_machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/text.h"
#include "session/index_verdict.h"

namespace upd {
namespace {

const char* const kStepNames[] = {"none", "list", "index", "increment", "files"};

// Plays the session's part: performs each action as a line of the trace and answers the
// actions that ask, as the scripted launcher, verifier and index would.
class Session {
 public:
  std::string stopAt;  // the message ("m4/50") the launcher answers nonzero to
  bool signatureOk = true;
  int verdict = kIndexOk;
  RunStep refuse = kStepNone;  // a descriptor step whose start cannot be made
  std::vector<std::string> trace;
  RunMachine machine;

  void Drive(const RunEvent& e) {
    std::vector<RunAction> first = machine.Handle(e);
    std::deque<RunAction> todo(first.begin(), first.end());
    for (int bound = 0; !todo.empty(); ++bound) {
      ASSERT_LT(bound, 10000) << "the machine keeps asking";
      RunAction a = todo.front();
      todo.pop_front();
      if (std::optional<RunEvent> answer = Perform(a)) {
        answer->now = e.now;
        std::vector<RunAction> more = machine.Handle(*answer);
        todo.insert(todo.begin(), more.begin(), more.end());
      }
    }
  }

  // The lines of the trace since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> t;
    t.swap(trace);
    return t;
  }

 private:
  std::optional<RunEvent> Perform(const RunAction& a) {
    RunEvent answer;
    std::string line;
    switch (a.kind) {
      case RunAction::kStartDescriptor:
        line = std::string("get ") + kStepNames[a.step] + (a.signature ? ".sig" : "");
        if (a.delayMs) line += " +" + std::to_string(a.delayMs);
        trace.push_back(line);
        if (a.step != refuse) return std::nullopt;
        answer.kind = RunEvent::kStartRefused;
        return answer;
      case RunAction::kCheckSignature:
        trace.push_back(std::string("check ") + kStepNames[a.step]);
        answer.kind = RunEvent::kSignatureChecked;
        answer.ok = signatureOk;
        return answer;
      case RunAction::kProcessIndex:
        trace.push_back("process");
        answer.kind = RunEvent::kIndexProcessed;
        answer.verdict = verdict;
        return answer;
      case RunAction::kNotify:
        line = "m" + std::to_string(a.message) + "/" + std::to_string(a.param);
        trace.push_back(line);
        answer.kind = RunEvent::kLauncherAnswer;
        answer.stop = line == stopAt;
        return answer;
      case RunAction::kSelectProxy:
        trace.push_back("proxy " + (a.slot == kEverySlot ? "*" : std::to_string(a.slot)) + " " +
                        a.text);
        return std::nullopt;
      case RunAction::kStartFile:
        line = "start " + std::to_string(a.slot) + " " + a.record->fileName + " " + a.text;
        if (a.delayMs) line += " +" + std::to_string(a.delayMs);
        trace.push_back(line);
        return std::nullopt;
      case RunAction::kRemoveFile:
        trace.push_back("rm " + a.text);
        return std::nullopt;
      case RunAction::kHashArrived:
        trace.push_back(std::string("hash ") + a.record->fileName);
        return std::nullopt;
      case RunAction::kLog:
        trace.push_back("log " + a.text);
        return std::nullopt;
      case RunAction::kStopTransfers:
        trace.push_back("stop");
        return std::nullopt;
      case RunAction::kFinish:
        trace.push_back("finish");
        return std::nullopt;
      default:
        trace.push_back("?");
        return std::nullopt;
    }
  }
};

using Trace = std::vector<std::string>;

RunEvent Descriptors(RunRules rules, std::uint32_t now = 0) {
  RunEvent e;
  e.kind = RunEvent::kDescriptorsBegin;
  e.rules = rules;
  e.now = now;
  return e;
}

RunEvent Descriptor(int result, std::uint32_t now = 0, std::string reason = {}) {
  RunEvent e;
  e.kind = RunEvent::kDescriptorEnded;
  e.report.result = result;
  e.report.failure.reason = std::move(reason);
  e.name = "base/index.dat";
  e.now = now;
  return e;
}

RunEvent Ended(std::size_t slot, int result, std::uint32_t now = 0, int status = 0,
               std::string reason = {}) {
  RunEvent e;
  e.kind = RunEvent::kFileEnded;
  e.slot = slot;
  e.report.result = result;
  e.report.failure.status = status;
  e.report.failure.reason = std::move(reason);
  e.now = now;
  return e;
}

RunEvent Cancel(bool byMessage, std::uint32_t now = 0) {
  RunEvent e;
  e.kind = RunEvent::kCancel;
  e.stop = byMessage;
  e.now = now;
  return e;
}

std::string FileOk(const FileRecord& r) {
  char line[kMaxPath * 3];
  std::snprintf(line, sizeof line, msg::kDownloadFileOk, r.fileName, r.downloadPath);
  return "log " + std::string(line);
}

std::string FileFailed(const FileRecord& r, const std::string& why) {
  char line[kMaxPath * 3];
  std::snprintf(line, sizeof line, msg::kDownloadFileFailed, r.fileName, r.downloadPath);
  return "log " + std::string(line) + ": " + why;
}

TEST(RunMachineDescriptors, EachStepLeadsToTheNextAndItsOutcome) {
  // The list, the index and the increment each arrive; then message 3 and the processing.
  struct Case {
    const char* why;
    bool signedRun;
    bool signatureOk;
    int verdict;
    const char* stopAt;
    RunStep refuse;
    Trace trace;
    int state;
  } cases[] = {
      {"an unsigned run reaches the file phase",
       false,
       true,
       kIndexOk,
       "",
       kStepNone,
       {"get list", "get index", "get increment", "m3/0", "process", "finish"},
       kStateFilesPending},
      {"a signed run fetches and checks each signature before the next step",
       true,
       true,
       kIndexOk,
       "",
       kStepNone,
       {"get list", "get list.sig", "check list", "get index", "get index.sig", "check index",
        "get increment", "get increment.sig", "check increment", "m3/0", "process", "finish"},
       kStateFilesPending},
      {"a refused signature ends the phase with 4",
       true,
       false,
       kIndexOk,
       "",
       kStepNone,
       {"get list", "get list.sig", "check list", "finish"},
       kRunIndexFailed},
      {"a list without a usable index folder ends with 4",
       false,
       true,
       kIndexOk,
       "",
       kStepIndex,
       {"get list", "get index", "finish"},
       kRunIndexFailed},
      {"the launcher stops the run at message 3",
       false,
       true,
       kIndexOk,
       "m3/0",
       kStepNone,
       {"get list", "get index", "get increment", "m3/0", "finish"},
       kRunStoppedByHost},
      {"a failed processing is 4",
       false,
       true,
       kIndexFailed,
       "",
       kStepNone,
       {"get list", "get index", "get increment", "m3/0", "process", "finish"},
       kRunIndexFailed},
      {"a client too old keeps the verdict",
       false,
       true,
       kIndexClientTooOld,
       "",
       kStepNone,
       {"get list", "get index", "get increment", "m3/0", "process", "finish"},
       kIndexClientTooOld},
      {"packages current keeps the verdict",
       false,
       true,
       kIndexPackagesCurrent,
       "",
       kStepNone,
       {"get list", "get index", "get increment", "m3/0", "process", "finish"},
       kIndexPackagesCurrent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Session s;
    s.signatureOk = c.signatureOk;
    s.verdict = c.verdict;
    s.stopAt = c.stopAt;
    s.refuse = c.refuse;
    RunRules rules;
    rules.signedDescriptors = c.signedRun;
    s.Drive(Descriptors(rules));
    EXPECT_EQ(s.machine.State(), kRunDescriptorFailed);
    for (int i = 0; i < 6 && !s.machine.Ended(); ++i) s.Drive(Descriptor(kTransferDone));
    EXPECT_EQ(s.Take(), c.trace);
    EXPECT_EQ(s.machine.State(), c.state);
    EXPECT_TRUE(s.machine.Ended());
  }
}

TEST(RunMachineDescriptors, FailuresEndThePhaseOrRetryForeverPaced) {
  Session s;
  s.Drive(Descriptors({}));
  s.Drive(Descriptor(kTransferDone));
  s.Take();
  s.Drive(Descriptor(kTransferFailed, 0, "HTTP 404 Not Found"));
  EXPECT_EQ(s.Take(), (Trace{"log HTTP 404 Not Found", "log base/index.dat could not be downloaded",
                             "finish"}));
  EXPECT_EQ(s.machine.State(), kRunDescriptorFailed);

  // Endless retries: the same step again, after what is left of the pause since its start,
  // through the launcher's server's proxy again.
  RunRules forever;
  forever.retryForever = true;
  s.Drive(Descriptors(forever, 1000));
  s.Take();
  s.Drive(Descriptor(kTransferFailed, 1300));
  EXPECT_EQ(s.Take(), (Trace{"proxy * ", "get list +700"}));
  s.Drive(Descriptor(kTransferFailed, 1300 + 700 + 5000));
  EXPECT_EQ(s.Take(), (Trace{"proxy * ", "get list"})) << "a slow failure waits no more";
  EXPECT_FALSE(s.machine.Ended());
  s.Drive(Descriptor(kTransferDone, 0xFFFFFFF0u));
  EXPECT_EQ(s.machine.State(), kStateDescriptorArrived);
}

TEST(RunMachineDescriptors, AnOversizedDownloadIsRefusedWhereItsSizeIsKnown) {
  struct Case {
    const char* why;
    bool signaturePending;
    std::uint32_t listed;
    std::string line;
    int state;
  } cases[] = {
      {"a signature past its bound", true, 0,
       "log base/index.dat.sig refused: larger than a signature file may be (" +
           std::to_string(kMaxSignatureFileSize) + " bytes)",
       kRunIndexFailed},
      {"a descriptor larger than the list gives", false, 500,
       "log base/index.dat refused: larger than the 500 bytes update2.ini gives for it",
       kRunIndexFailed},
      {"a descriptor past its cap only failed", false, 0,
       "log base/index.dat could not be downloaded", kRunDescriptorFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Session s;
    RunRules rules;
    rules.signedDescriptors = c.signaturePending;
    s.Drive(Descriptors(rules));
    if (c.signaturePending) s.Drive(Descriptor(kTransferDone));
    s.Take();
    RunEvent e = Descriptor(kTransferFailed);
    e.report.verdict = TransferGuard::Verdict::kTooLarge;
    e.listedSize = c.listed;
    s.Drive(e);
    Trace t = s.Take();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], c.line);
    EXPECT_EQ(t.back(), "finish");
    EXPECT_EQ(s.machine.State(), c.state);
  }
}

// A list of files as the index builds it, the first given first.
class FilePhase : public ::testing::Test {
 protected:
  FileRecord& Add(const char* name, std::uint32_t size = 100) {
    auto r = std::make_unique<FileRecord>();
    CopyText(r->fileName, name);
    CopyText(r->downloadPath, (std::string("D:\\down\\") + name).c_str());
    r->fileSize = size;
    FileRecord* raw = r.get();
    *tail = std::move(r);
    tail = &raw->next;
    return *raw;
  }

  void Begin(RunRules rules, std::vector<std::string> servers = {"http://a/"},
             std::uint32_t now = 0, std::size_t slots = 1) {
    s.Drive(Descriptors(rules));
    RunEvent e;
    e.kind = RunEvent::kFilesBegin;
    e.files = files.get();
    e.servers = std::move(servers);
    e.folder = "D:\\down\\";
    e.now = now;
    e.slots = slots;
    s.Drive(e);
  }

  std::unique_ptr<FileRecord> files;
  std::unique_ptr<FileRecord>* tail = &files;
  Session s;
};

TEST_F(FilePhase, OneSlotTakesTheFilesInOrder) {
  FileRecord& a = Add("a.dat");
  FileRecord& b = Add("b.dat");
  FileRecord& c = Add("c.dat");
  Begin({});
  EXPECT_EQ(s.Take(), (Trace{"get list", "m4/25", "start 0 a.dat http://a/"}));
  EXPECT_EQ(s.machine.SlotFile(0), &a);
  s.Drive(Ended(0, kTransferDone));
  EXPECT_EQ(s.Take(), (Trace{FileOk(a), "hash a.dat", "m4/50", "start 0 b.dat http://a/"}));
  s.Drive(Ended(0, kTransferCurrent));
  s.Drive(Ended(0, kTransferDone));
  EXPECT_EQ(s.Take(), (Trace{FileOk(b), "hash b.dat", "m4/75", "start 0 c.dat http://a/", FileOk(c),
                             "hash c.dat", "finish"}));
  EXPECT_EQ(s.machine.State(), kStateFilesArrived);
  EXPECT_TRUE(s.machine.Ended());
  EXPECT_EQ(s.machine.SlotFile(0), &c) << "its late progress still names it";
  s.Drive(Ended(0, kTransferDone));
  EXPECT_EQ(s.Take(), Trace{}) << "nothing after the end";
}

TEST_F(FilePhase, NothingToDownloadEndsAtOnce) {
  Add("a.dat").downloadState = kDownloadDone;
  Begin({});
  EXPECT_EQ(s.Take(), Trace{"get list"});
  EXPECT_TRUE(s.machine.Ended());
  EXPECT_EQ(s.machine.State(), kStateFilesArrived);
}

TEST_F(FilePhase, AFailingFileUsesItsAttemptsAndTheNextOneFollows) {
  FileRecord& gone = Add("gone.dat");
  FileRecord& good = Add("good.dat");
  RunRules rules;
  rules.maxAttempts = 3;
  Begin(rules);
  s.Take();
  for (int i = 0; i < 3; ++i) s.Drive(Ended(0, kTransferFailed, 0, 404, "HTTP 404 Not Found"));
  const std::string failed = FileFailed(gone, "HTTP 404 Not Found");
  EXPECT_EQ(s.Take(),
            (Trace{failed, "m4/33", "start 0 gone.dat http://a/", failed, "m4/33",
                   "start 0 gone.dat http://a/", failed, "m4/66", "start 0 good.dat http://a/"}));
  EXPECT_EQ(gone.downloadState, kDownloadFailed);
  EXPECT_EQ(gone.attempts, 3);
  s.Drive(Ended(0, kTransferDone));
  EXPECT_EQ(good.downloadState, kDownloadDone);
  // The last file arrived; the check after the phase finds the failed one.
  EXPECT_EQ(s.machine.State(), kStateFilesArrived);
  EXPECT_TRUE(s.machine.Ended());
}

TEST_F(FilePhase, RetryForeverPacesTheSameFileAndNeverGivesUp) {
  FileRecord& a = Add("a.dat");
  RunRules rules;
  rules.retryForever = true;
  Begin(rules, {"http://a/"}, 100);
  s.Take();
  s.Drive(Ended(0, kTransferFailed, 400));
  EXPECT_EQ(s.Take(), (Trace{"m4/50", "start 0 a.dat http://a/ +700"}));
  EXPECT_EQ(a.attempts, 1) << "attempts start over";
  s.Drive(Ended(0, kTransferDiskFull, 400 + 700 + 2000));
  EXPECT_EQ(s.Take(), (Trace{"m4/50", "start 0 a.dat http://a/"})) << "a full disk too";
  EXPECT_FALSE(s.machine.Ended());
}

TEST_F(FilePhase, SeveralSlotsRunAtOnceAndAFailureAmongThemStopsNoOther) {
  FileRecord& a = Add("a.dat");
  FileRecord& b = Add("b.dat");
  FileRecord& c = Add("c.dat");
  FileRecord& d = Add("d.dat");
  Begin({}, {"http://a/"}, 0, 3);
  EXPECT_EQ(s.Take(), (Trace{"get list", "m4/20", "start 0 a.dat http://a/", "m4/20",
                             "start 1 b.dat http://a/", "m4/20", "start 2 c.dat http://a/"}));
  // b fails for good while a and c run on; its slot takes d.
  s.Drive(Ended(1, kTransferFailed, 0, 404, "HTTP 404"));
  EXPECT_EQ(s.Take(), (Trace{FileFailed(b, "HTTP 404"), "m4/40", "start 1 d.dat http://a/"}));
  EXPECT_EQ(s.machine.SlotFile(1), &d);
  s.Drive(Ended(2, kTransferDone));
  s.Drive(Ended(0, kTransferDone));
  EXPECT_FALSE(s.machine.Ended()) << "d is still in flight";
  EXPECT_EQ(s.Take(), (Trace{FileOk(c), "hash c.dat", FileOk(a), "hash a.dat"}));
  s.Drive(Ended(1, kTransferDone));
  EXPECT_EQ(s.Take(), (Trace{FileOk(d), "hash d.dat", "finish"}));
  EXPECT_EQ(b.downloadState, kDownloadFailed);
  EXPECT_EQ(a.downloadState, kDownloadDone);
  EXPECT_EQ(c.downloadState, kDownloadDone);
}

TEST_F(FilePhase, ALoneServerThatRefusesMoreTransfersKeepsTheRunToThoseItTakes) {
  FileRecord& a = Add("a.dat");
  FileRecord& b = Add("b.dat");
  FileRecord& c = Add("c.dat");
  FileRecord& d = Add("d.dat");
  Begin({}, {"ftp://a/"}, 0, 3);
  s.Take();
  // Its cap is two: the third transfer's login is refused. c waits, at no cost of an attempt.
  RunEvent refused = Ended(2, kTransferFailed, 0, 421, "FTP 421 too many connections");
  refused.report.ftp = true;
  s.Drive(refused);
  EXPECT_EQ(s.Take(), (Trace{"log ftp://a/ refused a further transfer (FTP 421 too many "
                             "connections): 2 at once from now on"}));
  EXPECT_EQ(c.downloadState, kDownloadWaiting);
  s.Drive(Ended(0, kTransferDone));
  EXPECT_EQ(s.Take(), (Trace{FileOk(a), "hash a.dat", "m4/40", "start 0 d.dat ftp://a/"}));
  s.Drive(Ended(1, kTransferDone));
  EXPECT_EQ(s.Take(), (Trace{FileOk(b), "hash b.dat", "m4/60", "start 1 c.dat ftp://a/"}))
      << "the file put back is taken up again";
  // A server that dies fails every transfer: the last one counts as a failure of its own.
  s.Drive(Ended(0, kTransferFailed, 0, 0, "connection reset"));
  EXPECT_EQ(s.Take(), (Trace{"log ftp://a/ refused a further transfer (connection reset): 1 at "
                             "once from now on"}));
  s.Drive(Ended(1, kTransferFailed, 0, 0, "connection reset"));
  EXPECT_EQ(s.Take(), (Trace{FileFailed(c, "connection reset"), "m4/80", "start 1 d.dat ftp://a/"}))
      << "the slot that came free takes the next file";
  s.Drive(Ended(1, kTransferDone));
  EXPECT_EQ(s.Take(), (Trace{FileOk(d), "hash d.dat", "finish"}));
  EXPECT_EQ(c.downloadState, kDownloadFailed);
  EXPECT_EQ(d.downloadState, kDownloadDone);
}

TEST_F(FilePhase, AFullDiskStopsEverySlotAndEndsThePhase) {
  Add("a.dat", 1000);
  FileRecord& b = Add("b.dat", 2000);
  Add("c.dat", 4000);
  Add("d.dat", 8000);
  RunRules rules;
  rules.maxAttempts = 5;
  Begin(rules, {"http://a/"}, 0, 2);
  s.Drive(Ended(0, kTransferDone));
  s.Take();
  s.Drive(Ended(1, kTransferDiskFull, 0, 0, "write: disk full"));
  EXPECT_EQ(s.Take(),
            (Trace{FileFailed(b, "write: disk full"),
                   "log disk full: the files not yet downloaded need 14000 bytes in D:\\down\\; "
                   "free that much and try again",
                   "stop", "finish"}));
  EXPECT_EQ(s.machine.State(), kRunDownloadFailed);
  s.Drive(Ended(0, kTransferDone));
  EXPECT_EQ(s.Take(), Trace{}) << "a result after the end is not taken";
}

TEST_F(FilePhase, TheLauncherStopsTheRunAtMessage4) {
  Add("a.dat");
  Add("b.dat");
  Add("c.dat");
  s.stopAt = "m4/50";
  Begin({}, {"http://a/"}, 0, 2);
  EXPECT_EQ(s.Take(), (Trace{"get list", "m4/25", "start 0 a.dat http://a/", "m4/25",
                             "start 1 b.dat http://a/"}));
  s.Drive(Ended(0, kTransferDone));
  Trace t = s.Take();
  EXPECT_EQ(Trace(t.end() - 3, t.end()), (Trace{"m4/50", "stop", "finish"}))
      << "c never starts, b stops";
  EXPECT_EQ(s.machine.State(), kRunStoppedByHost);
}

TEST_F(FilePhase, ACancelInEveryStateStartsNothingMore) {
  enum Where { kListPending, kSignaturePending, kFilesInFlight, kAfterTheEnd };
  for (Where where : {kListPending, kSignaturePending, kFilesInFlight, kAfterTheEnd}) {
    for (bool byMessage : {false, true}) {
      SCOPED_TRACE(testing::Message() << "state " << where << ", by message " << byMessage);
      Session fresh;
      FileRecord a;
      CopyText(a.fileName, "a.dat");
      RunRules rules;
      rules.signedDescriptors = where == kSignaturePending;
      fresh.Drive(Descriptors(rules));
      if (where == kSignaturePending) fresh.Drive(Descriptor(kTransferDone));
      if (where >= kFilesInFlight) {
        RunEvent e;
        e.kind = RunEvent::kFilesBegin;
        e.files = &a;
        e.servers = {"http://a/"};
        fresh.Drive(e);
      }
      if (where == kAfterTheEnd) fresh.Drive(Ended(0, kTransferDone));
      const int before = fresh.machine.State();
      fresh.Take();
      fresh.Drive(Cancel(byMessage));
      EXPECT_EQ(fresh.Take(), where == kAfterTheEnd ? Trace{} : Trace{"stop"});
      EXPECT_TRUE(fresh.machine.Ended());
      EXPECT_EQ(fresh.machine.State(), byMessage ? kRunStoppedByHost : before)
          << "a cancel keeps the state as it stands";
      fresh.Drive(Descriptor(kTransferDone));
      fresh.Drive(Ended(0, kTransferFailed));
      EXPECT_EQ(fresh.Take(), Trace{}) << "late results start nothing";
    }
  }
}

TEST_F(FilePhase, AFailedFormFallsBackToTheWholeFileInTheSameAttempt) {
  struct Case {
    const char* why;
    TransferRoute route;
    int result;
    std::string form;
    std::string reason;
  } cases[] = {
      {"a patch that did not rebuild", TransferRoute::kPatch, kTransferDecodeFailed,
       "a.dat.0000ABCD.patch", "result differs"},
      {"a compressed form whose download failed", TransferRoute::kCompressed, kTransferFailed,
       "a.dat.zst", "its download failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Session fresh;
    FileRecord a;
    CopyText(a.fileName, "a.dat");
    CopyText(a.downloadPath, "D:\\a.dat");
    a.forms.patches.push_back({{10, 0xabcd, ""}, {5, 1, ""}});
    a.route = c.route;
    RunRules rules;
    rules.maxAttempts = 1;
    fresh.Drive(Descriptors(rules));
    RunEvent begin;
    begin.kind = RunEvent::kFilesBegin;
    begin.files = &a;
    begin.servers = {"http://a/"};
    fresh.Drive(begin);
    fresh.Take();
    RunEvent e = Ended(0, c.result);
    e.report.decodeFault = "result differs";
    fresh.Drive(e);
    const std::string kind = c.route == TransferRoute::kPatch ? "patch" : "compressed form";
    EXPECT_EQ(fresh.Take(),
              (Trace{"rm D:\\" + c.form,
                     "log a.dat: the " + kind + " " + c.form + " did not give the file (" +
                         c.reason + "); downloading the whole file",
                     "m4/50", "start 0 a.dat http://a/"}));
    EXPECT_EQ(a.route, TransferRoute::kWhole);
    EXPECT_EQ(a.attempts, 1) << "the fall back costs no attempt";
    // A form that gave the file is removed too, and the file arrived.
    a.route = c.route;
    fresh.Drive(Ended(0, kTransferDone));
    Trace t = fresh.Take();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "rm D:\\" + c.form);
    EXPECT_EQ(a.downloadState, kDownloadDone);
  }
}

TEST_F(FilePhase, AServerAtFaultHandsItsFilesToTheNextWithoutCostingAttempts) {
  FileRecord& a = Add("a.dat");
  FileRecord& b = Add("b.dat");
  RunRules rules;
  rules.maxAttempts = 1;
  Begin(rules, {"http://a/", "http://b/", "ftp://c/"});
  EXPECT_EQ(s.Take(), (Trace{"get list", "log Files from http://a/ (2 mirrors besides)", "m4/33",
                             "start 0 a.dat http://a/"}));
  // A 503 is the server's fault: b takes the file, and its slot goes through b's proxy.
  s.Drive(Ended(0, kTransferFailed, 10, 503, "HTTP 503 Busy"));
  EXPECT_EQ(s.Take(),
            (Trace{"log Files from http://b/ from a.dat on; http://a/ left: HTTP 503 Busy",
                   "proxy 0 http://b/", "m4/33", "start 0 a.dat http://b/"}));
  EXPECT_EQ(a.attempts, 1);
  // A trickle below the floor is too; a 404 is the file's own failure.
  RunEvent slow = Ended(0, kTransferFailed, 20, 0, "below the rate floor");
  slow.report.verdict = TransferGuard::Verdict::kTooSlow;
  s.Drive(slow);
  EXPECT_EQ(s.Take(),
            (Trace{"log Files from ftp://c/ from a.dat on; http://b/ left: below the rate floor",
                   "proxy 0 ftp://c/", "m4/33", "start 0 a.dat ftp://c/"}));
  RunEvent missing = Ended(0, kTransferFailed, 30, 550, "FTP 550 No such file");
  missing.report.ftp = true;
  s.Drive(missing);
  EXPECT_EQ(a.downloadState, kDownloadFailed) << "its one attempt used";
  EXPECT_EQ(s.Take(),
            (Trace{FileFailed(a, "FTP 550 No such file"), "m4/66", "start 0 b.dat ftp://c/"}));
  s.Drive(Ended(0, kTransferDone));
  EXPECT_EQ(s.machine.ServerSummary(), "Files by server: http://a/ 0, http://b/ 0, ftp://c/ 1");
  (void)b;
}

TEST_F(FilePhase, EachSlotTakesTheProxyOfItsOwnServer) {
  Add("a.dat");
  Add("b.dat");
  Add("c.dat");
  Begin({}, {"http://a/", "http://b/"}, 0, 2);
  s.Take();
  // Slot 0's server fails: its file and the next files go to b, and slot 1, still set up for
  // a, gets b's proxy too when it takes its next file there.
  s.Drive(Ended(0, kTransferFailed, 10, 503, "HTTP 503"));
  EXPECT_EQ(s.Take(), (Trace{"log Files from http://b/ from a.dat on; http://a/ left: HTTP 503",
                             "proxy 0 http://b/", "m4/25", "start 0 a.dat http://b/"}));
  s.Drive(Ended(1, kTransferDone));
  Trace t = s.Take();
  EXPECT_EQ(Trace(t.end() - 3, t.end()),
            (Trace{"proxy 1 http://b/", "m4/50", "start 1 c.dat http://b/"}));
}

TEST_F(FilePhase, AKeptDownloadCountsAsCompleted) {
  Add("a.dat");
  Add("kept.dat").downloadState = kDownloadDone;
  Begin({});
  EXPECT_EQ(s.Take(), (Trace{"get list", "m4/66", "start 0 a.dat http://a/"}));
}

TEST_F(FilePhase, ServersFailingInTurnStillUseUpTheFilesAttempts) {
  FileRecord& a = Add("a.dat");
  RunRules rules;
  rules.maxAttempts = 2;
  Begin(rules, {"http://a/", "http://b/"});
  int starts = 0;
  for (int i = 0; i < 20 && !s.machine.Ended(); ++i) {
    s.Drive(Ended(0, kTransferFailed, 100 * i, 0, "connect: refused"));
  }
  for (const std::string& line : s.Take()) starts += line.rfind("start ", 0) == 0;
  EXPECT_TRUE(s.machine.Ended());
  EXPECT_EQ(a.downloadState, kDownloadFailed);
  // One free hand-over to b, then the file's two attempts, the last on the server free soonest.
  EXPECT_EQ(starts, 3);
}

TEST(RunMachine, ASpeedChangeSetsTheLimitAndZeroCancels) {
  EXPECT_EQ(RunMachine::SpeedChange(0).kind, RunAction::kCancelRun);
  const RunAction a = RunMachine::SpeedChange(2000000);
  EXPECT_EQ(a.kind, RunAction::kSetSpeedLimit);
  EXPECT_EQ(a.param, 2000000);
}

}  // namespace
}  // namespace upd
