// The update run: descriptor phase, file phase, check, installation or package step.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/messages.h"
#include "common/text.h"
#include "env/file_helpers.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "net/transfer_result.h"
#include "net/url_scheme.h"
#include "session/install_files.h"
#include "session/update_app.h"

namespace upd {
namespace {

// The machine deals in the contract's numbers without its header.
static_assert(kRunHeld == UPDATE_RESULT_HELD &&
              kRunDescriptorFailed == UPDATE_RESULT_DESCRIPTOR_FAILED &&
              kRunIndexFailed == UPDATE_RESULT_INDEX_FAILED &&
              kRunDownloadFailed == UPDATE_RESULT_DOWNLOAD_FAILED &&
              kRunStoppedByHost == UPDATE_RESULT_STOPPED_BY_HOST);
static_assert(kRunMessageIndex == UPDATE_MSG_INDEX && kRunMessageDownload == UPDATE_MSG_DOWNLOAD);

// What the list says of the descriptor of `step` in its newest base folder; null for the
// list itself, or when the list has no base record.
const DescriptorDigest* ListedDigest(const ServerBaseVersion* base, RunStep step) {
  if (!base) return nullptr;
  if (step == kStepIndex) return &base->index;
  if (step == kStepIncrement) return &base->increment;
  return nullptr;
}

// The callback takes an int, so a text travels as its address, which fits whole where pointers are
// 32 bits wide. The strings passed here belong to work_ and outlive the call.
int PointerParam(const void* p) { return static_cast<int>(reinterpret_cast<std::intptr_t>(p)); }

// The transfers' run: names start in UTF-8 again, and each slot's kept FTP session and HTTP
// connection end with the run.
class TransfersRun {
 public:
  explicit TransfersRun(CTransferPool& pool) : pool_(pool) { pool_.BeginRun(); }
  ~TransfersRun() { pool_.EndRun(); }
  TransfersRun(const TransfersRun&) = delete;
  TransfersRun& operator=(const TransfersRun&) = delete;

 private:
  CTransferPool& pool_;
};

}  // namespace

int CUpdateDLLApp::Start() {
  // A run writes a line or two per file: the log stays open until it ends.
  LogHold logOpen(*settings_.log);
  const int r = Run();
  // The store is the launcher's between runs: no package of it stays open.
  index_.ReleasePackages();
  return r;
}

int CUpdateDLLApp::Run() {
  // Before Init no folder, and so no log file, is known. A password in the address stays out.
  if (Active()) WriteLogLine(WithoutPassword(TextOf(settings_.serverUrl)));
  TransfersRun run(pool_);
  if (Notify(UPDATE_MSG_START, UPDATE_PHASE_BEGIN)) return UPDATE_RESULT_STOPPED_BY_HOST;
  if (!Active()) return UPDATE_RESULT_NOT_INITIALISED;
  RunEvent begin;
  begin.kind = RunEvent::kRunBegins;
  begin.hold = settings_.holdRun != 0;
  Drive(begin);
  if (machine_.State() != kStateReady) return machine_.State();
  Notify(UPDATE_MSG_START, UPDATE_PHASE_END);
  if (Notify(UPDATE_MSG_INDEX, UPDATE_PHASE_BEGIN)) return UPDATE_RESULT_STOPPED_BY_HOST;

  int r = DescriptorPhase();
  if (r == kIndexClientTooOld) {
    Notify(UPDATE_MSG_FULL_CLIENT_NEEDED, PointerParam(work_.webDown.c_str()));
    return r;
  }
  if (r == kIndexClientTooNew) {
    Notify(UPDATE_MSG_CLIENT_NEWER, 0);
    return r;
  }
  if (IsIndexVerdictKeptAsIs(r)) return r;
  if (r != kStateFilesPending) {
    WriteLogLine("Process Index.dat Failed!");
    Notify(UPDATE_MSG_INDEX, UPDATE_PHASE_BEGIN);
    return r;
  }
  WriteLogLine("Process Index.dat OK!");
  Notify(UPDATE_MSG_INDEX, UPDATE_PHASE_END);
  Notify(UPDATE_MSG_RECORD_COUNT, work_.recordCount);
  if (!work_.runBefore.empty() &&
      Notify(UPDATE_MSG_RUN_BEFORE, PointerParam(work_.runBefore.c_str()))) {
    return UPDATE_RESULT_STOPPED_BY_HOST;
  }
  const bool haveFiles = work_.files != nullptr;
  if (haveFiles && Notify(UPDATE_MSG_DOWNLOAD, UPDATE_PHASE_BEGIN)) {
    return UPDATE_RESULT_STOPPED_BY_HOST;
  }

  r = CheckFiles(FilePhase());
  if (r != kStateFilesArrived) {
    WriteLogLine("Download Failed!");
    return r;
  }
  WriteLogLine("Download OK!");
  if (haveFiles) Notify(UPDATE_MSG_DOWNLOAD, UPDATE_PHASE_END);
  if (Notify(UPDATE_MSG_INSTALL, UPDATE_PHASE_BEGIN)) return UPDATE_RESULT_STOPPED_BY_HOST;
  if (work_.PackageStep() && settings_.packageMode != kPackageModeBase) return PackageStep();

  if (!installSemaphore_.IsInstallAllowed() || !installSemaphore_.Acquire()) {
    WriteLogLine("Installation refused: the game client is running, or another updater installs");
    return UPDATE_RESULT_INSTALL_REFUSED;
  }
  r = Installation();
  installSemaphore_.Release();
  Notify(UPDATE_MSG_INSTALL, UPDATE_PHASE_END);
  if (r == UPDATE_RESULT_DONE && !work_.runAfter.empty() &&
      Notify(UPDATE_MSG_RUN_AFTER, PointerParam(work_.runAfter.c_str()))) {
    r = UPDATE_RESULT_STOPPED_BY_HOST;
  }
  return r;
}

int CUpdateDLLApp::CheckFiles(int r) {
  if (CheckFileHashes(r == UPDATE_RESULT_STOPPED_BY_HOST) != kStateFilesArrived) {
    return UPDATE_RESULT_DOWNLOAD_FAILED;
  }
  if (!settings_.SourceRun()) {
    for (FileRecord* f = work_.files.get(); f; f = f->next.get()) {
      if (!f->needUpdate) continue;
      const std::uint32_t listed = ParseCrcText(TextOf(f->crc));
      if (f->writtenCrc ? *f->writtenCrc != listed : !FileMatchesCrc(listed, f->downloadPath)) {
        ::DeleteFileA(f->downloadPath);
        return UPDATE_RESULT_DOWNLOAD_FAILED;
      }
    }
  }
  // A listed file that never arrived (or is missing from a source folder) must not let the
  // run install the rest and claim the new version.
  if (r == kStateFilesArrived) {
    for (const FileRecord* f = work_.files.get(); f; f = f->next.get()) {
      if (f->downloadState == kDownloadFailed) return UPDATE_RESULT_DOWNLOAD_FAILED;
    }
  }
  return r;
}

RunRules CUpdateDLLApp::Rules() const {
  RunRules rules;
  rules.maxAttempts = settings_.maxAttempts;
  rules.retryForever = settings_.retryForever != 0;
  rules.signedDescriptors = verifier_.Enabled();
  rules.sourceRun = settings_.SourceRun();
  return rules;
}

void CUpdateDLLApp::Drive(const RunEvent& e) {
  // A launcher whose callback pumps messages lets another slot's result in while an event
  // is handled: it waits its turn, so the machine takes one event at a time.
  pending_.push_back(e);
  if (driving_) return;
  driving_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{driving_};
  while (!pending_.empty()) {
    const RunEvent next = std::move(pending_.front());
    pending_.pop_front();
    std::vector<RunAction> first = machine_.Handle(next);
    std::deque<RunAction> todo(first.begin(), first.end());
    while (!todo.empty()) {
      const RunAction a = std::move(todo.front());
      todo.pop_front();
      std::optional<RunEvent> answer = Perform(a);
      if (!answer) continue;
      answer->now = ::GetTickCount();
      std::vector<RunAction> more = machine_.Handle(*answer);
      todo.insert(todo.begin(), more.begin(), more.end());
    }
  }
}

std::optional<RunEvent> CUpdateDLLApp::Perform(const RunAction& a) {
  RunEvent answer;
  switch (a.kind) {
    case RunAction::kStartDescriptor: {
      const bool started =
          a.signature ? StartSignatureDownload(a.step) : StartDescriptor(a.step, a.delayMs);
      if (started) return std::nullopt;
      answer.kind = RunEvent::kStartRefused;
      return answer;
    }
    case RunAction::kCheckSignature:
      answer.kind = RunEvent::kSignatureChecked;
      answer.ok = CheckDescriptorSignature(a.step);
      return answer;
    case RunAction::kProcessIndex:
      work_ = index_.ProcessIndex(descriptorPath_, incrementPath_, releaseVerified_);
      answer.kind = RunEvent::kIndexProcessed;
      answer.verdict = work_.verdict;
      return answer;
    case RunAction::kNotify:
      answer.kind = RunEvent::kLauncherAnswer;
      answer.stop = Notify(a.message, a.param) != 0;
      return answer;
    case RunAction::kSelectProxy: {
      const char* server = a.text.empty() ? settings_.serverUrl : a.text.c_str();
      if (a.slot == kEverySlot) {
        pool_.SelectProxy(settings_.proxy, server);
      } else {
        pool_.SelectProxy(a.slot, settings_.proxy, server);
      }
      break;
    }
    case RunAction::kStartFile:
      if (StartFile(a.slot, *a.record, a.text.c_str(), a.delayMs) || cancelled_.load()) break;
      // No result would come: the phase ends here rather than wait for it, and the check
      // after it finds the file missing.
      WriteLogLine(std::string(TextOf(a.record->fileName)) + ": transfer slot " +
                   std::to_string(a.slot) + " did not take the download");
      answer.kind = RunEvent::kCancel;
      Finish();
      return answer;
    case RunAction::kRemoveFile:
      ::DeleteFileA(a.text.c_str());
      break;
    case RunAction::kHashArrived:
      QueueArrivedFile(*a.record);
      break;
    case RunAction::kLog:
      WriteLogLine(a.text);
      break;
    case RunAction::kStopTransfers:
      pool_.StopDownload();
      break;
    case RunAction::kFinish:
      Finish();
      break;
    case RunAction::kSetSpeedLimit:
      pool_.SetSpeedLimit(static_cast<std::uint32_t>(a.param));
      break;
    case RunAction::kCancelRun:
      Cancel();
      break;
  }
  return std::nullopt;
}

int CUpdateDLLApp::DescriptorPhase() {
  if (!Active()) return UPDATE_RESULT_NOT_INITIALISED;
  BeginReleaseCheck();
  // A cancel from before this run is not this run's.
  cancelled_.store(false);
  runEnd_.Clear();
  pool_.SetNotifyWindow(window_.Get(), kNotifyMessage);
  pool_.SelectProxy(settings_.proxy, settings_.serverUrl);
  RunEvent begin;
  begin.kind = RunEvent::kDescriptorsBegin;
  begin.rules = Rules();
  begin.now = ::GetTickCount();
  Drive(begin);
  WaitPhase();
  pool_.StopDownload();
  // Progress of the descriptors still queued is not the launcher's business: no slot holds
  // a file.
  DrainNotifyMessages();
  return machine_.State();
}

void CUpdateDLLApp::WaitPhase() {
  const bool byMessage = !machine_.Ended() && Wait();
  if (byMessage || cancelled_.load()) {
    RunEvent cancel;
    cancel.kind = RunEvent::kCancel;
    cancel.stop = byMessage;
    cancel.now = ::GetTickCount();
    Drive(cancel);
  }
}

// The filter names this window and kNotifyMessage, so a thread message 2024 stays queued.
void CUpdateDLLApp::DrainNotifyMessages() {
  // The worker has ended, so the queue holds a finite number of its records.
  MSG msg;
  while (::PeekMessageA(&msg, window_.Get(), kNotifyMessage, kNotifyMessage, PM_REMOVE)) {
    ::DispatchMessageA(&msg);
  }
}

bool CUpdateDLLApp::StartDescriptor(RunStep step, DWORD delay) {
  char url[kMaxPath];
  char* target = descriptorPath_;
  std::uint32_t cap = kMaxServerListSize;
  switch (step) {
    case kStepServerList:
      CreateFolderPath(folders_.downloadFolder);
      JoinAddress(descriptorPath_, {folders_.downloadFolder, kServerDescriptionName});
      JoinAddress(url, {settings_.serverUrl, kServerDescriptionName});
      break;
    case kStepIndex:
      if (!index_.ReadServerDescription(descriptorPath_, subfolder_)) return false;
      JoinAddress(descriptorPath_, {folders_.downloadFolder, kIndexName});
      JoinAddress(url, {settings_.serverUrl, subfolder_, kIndexName});
      cap = kMaxIndexFileSize;
      break;
    default:
      target = incrementPath_;
      JoinAddress(incrementPath_, {folders_.downloadFolder, kIncrementName});
      JoinAddress(url, {settings_.serverUrl, subfolder_, kIncrementName});
      break;
  }
  // The list gives the sizes of its base folder's descriptors: nothing larger is one of them.
  const DescriptorDigest* listed = ListedDigest(index_.LatestBase(), step);
  listedSize_ = listed && listed->Bounds(cap) ? listed->size : 0;
  if (listedSize_ != 0) cap = listedSize_;
  pool_.SetTimeouts(kDescriptorSendTimeout, kDescriptorReceiveTimeout, kDescriptorConnectTimeout);
  return pool_.StartDownload(kDescriptorSlot, url, 0, target, delay, cap) != 0;
}

bool CUpdateDLLApp::Wait() {
  for (;;) {
    if (runEnd_.IsSet()) return false;
    MSG msg;
    const bool taken = ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != 0;
    if (taken) {
      if (msg.message == kCancelThreadMessage) {
        Cancel();
        return true;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
    // Progress records keep the queue busy: one block of an arrival per turn whatever came.
    // With nothing to hash and nothing taken, the thread sleeps until a message comes or the
    // run ends.
    if (!hashes_.Advance() && !taken) {
      const HANDLE run = runEnd_.Event();
      ::MsgWaitForMultipleObjects(1, &run, FALSE, INFINITE, QS_ALLINPUT);
    }
  }
}

void CUpdateDLLApp::Finish() {
  ::PostQuitMessage(0);
  runEnd_.Set();
}

int CUpdateDLLApp::OnDownloadComplete(std::size_t slot, int result) {
  // A cancel from another thread came first: what the transfer reports starts nothing.
  if (cancelled_.load()) {
    RunEvent cancel;
    cancel.kind = RunEvent::kCancel;
    Drive(cancel);
  }
  RunEvent e;
  e.now = ::GetTickCount();
  e.report.result = result;
  e.report.failure = pool_.LastFailure(slot);
  e.report.verdict = pool_.LastVerdict(slot);
  e.report.ftp = pool_.Scheme(slot) == kSchemeFtp;
  e.report.decodeFault = pool_.DecodeFault(slot);
  e.report.writtenCrc = pool_.WrittenCrc(slot);
  if (machine_.InDescriptors()) {
    e.kind = RunEvent::kDescriptorEnded;
    e.name = SignedName(machine_.Step());
    e.listedSize = listedSize_;
  } else {
    e.kind = RunEvent::kFileEnded;
    e.slot = slot;
  }
  Drive(e);
  return 0;
}

bool CUpdateDLLApp::StartFile(std::size_t slot, FileRecord& r, const char* server, DWORD delay) {
  if (const std::optional<bool> form = StartFormDownload(slot, r, server, delay)) return *form;
  char url[kMaxPath];
  // An address that does not fit stays empty: its slot reports it failed at once.
  JoinAddress(url, {server, r.remotePath, r.fileName});
  // A file (or package) may not grow past the size the index gives for it.
  return pool_.StartDownload(slot, url, settings_.resumeFiles, r.downloadPath, delay,
                             static_cast<std::uint32_t>(r.fileSize)) != 0;
}

std::size_t CUpdateDLLApp::TransferSlots() const {
  const int listed = index_.ListedConnections();
  if (listed > 0) return std::min(kDefaultTransfers, static_cast<std::size_t>(listed));
  return kDefaultTransfers;
}

int CUpdateDLLApp::FilePhase() {
  if (!Active()) return UPDATE_RESULT_NOT_INITIALISED;
  cancelled_.store(false);
  runEnd_.Clear();
  // Nothing runs between the phases, so the count may change.
  pool_.SetSlotCount(TransferSlots());
  pool_.SetNotifyWindow(window_.Get(), kNotifyMessage);
  pool_.SetDefaultFolder(folders_.downloadFolder);
  pool_.ForgetFolders();
  pool_.SelectProxy(settings_.proxy, settings_.serverUrl);
  RunEvent begin;
  begin.kind = RunEvent::kFilesBegin;
  begin.now = ::GetTickCount();
  begin.files = work_.files.get();
  // The launcher's server, then the list's mirrors.
  begin.servers.push_back(settings_.serverUrl);
  for (const std::string& mirror : index_.Mirrors()) begin.servers.push_back(mirror);
  begin.folder = TextOf(folders_.downloadFolder);
  begin.slots = pool_.SlotCount();
  Drive(begin);
  WaitPhase();
  pool_.StopDownload();
  const std::string summary = machine_.ServerSummary();
  if (!summary.empty()) WriteLogLine(summary);
  // The last file's queued progress reaches the launcher before the phase's end.
  DrainNotifyMessages();
  return machine_.State();
}

int CUpdateDLLApp::PackageStep() {
  // Update mode only fetches the packages; a base-mode run installs them later.
  char line[kMaxPath * 2];
  std::snprintf(line, sizeof line,
                "Package mode 2: %zu update packages downloaded to %s, not installed",
                work_.package.downloads.size(), folders_.downloadFolder);
  WriteLogLine(line);
  return UPDATE_RESULT_DONE;
}

bool CUpdateDLLApp::PlanPackageInstall(InstallWork& install, PackageInstallPlan& plan, int& r) {
  const int code = index_.AfterPackageDownloads(work_.package);
  if (code == kChainCurrent) return true;
  if (code != kChainInstallPlanned) {
    WriteLogLine("Package step failed: " + index_.PackageFailure());
    r = ResultForPackageStep(code);
    return false;
  }
  plan = index_.TakePackagePlan();
  for (const PackagePlacement& p : plan.placements) {
    InstallItem item;
    item.download = p.staged;
    item.target = p.target;
    item.crc = p.crc;
    item.merge = p.merge;
    install.packageItems.push_back(std::move(item));
  }
  install.removals = plan.removals;
  install.hasCurVersion = true;
  install.curVersion = plan.version;
  return true;
}

int CUpdateDLLApp::Installation() {
  if (!Active()) return UPDATE_RESULT_NOT_INITIALISED;
  InstallWork install;
  install.files = work_.files.get();
  install.releaseVerified = releaseVerified_;
  install.selfUpdate = work_.selfUpdate;
  // CheckFiles verified every download unless they came from a source folder.
  install.downloadsChecked = !settings_.SourceRun();
  install.keepDownloads = settings_.SourceRun();
  install.majorVersion = work_.versions.major;
  install.version = work_.versions.index;
  // Base mode: the package install the chain planned goes into the same switch.
  std::optional<PackageInstallPlan> plan;
  const bool fileUpdateWithPackages =
      !work_.PackageStep() && !work_.selfUpdate && settings_.packageMode != kPackageModeNone;
  if (work_.PackageStep()) {
    int refused = 0;
    plan.emplace();
    if (!PlanPackageInstall(install, *plan, refused)) return refused;
    if (!install.hasCurVersion) plan.reset();
  } else if (fileUpdateWithPackages) {
    // The files bring the index's version, so the packages built of them are at it too.
    install.hasCurVersion = true;
    install.curVersion = work_.versions.index;
  }
  const InstallOutcome installed = FileInstaller(install, settings_, folders_).InstallFiles();
  int v = installed.result;
  if (v != 0 && plan) {
    char line[kMaxPath];
    std::snprintf(line, sizeof line, "Package version %d installed: %zu package files switched in",
                  plan->version, plan->placements.size());
    WriteLogLine(line);
    v = ResultForPackageStep(index_.FinishPackageInstall(*plan));
  } else if (v != 0 && fileUpdateWithPackages) {
    // The chain's step after a file update: a base of the shared files.
    v = ResultForPackageStep(index_.AfterFileUpdate(work_));
  }
  if (v == UPDATE_RESULT_INSTALL_REFUSED || v == UPDATE_RESULT_PACKAGE_OTHER) {
    WriteLogLine("Package step failed: " + index_.PackageFailure());
  }
  if (v == 0) {
    WriteLogLine(msg::kInstallFilesFailed);
    return UPDATE_RESULT_INSTALL_FAILED;
  }
  WriteLogLine(msg::kUpdateSucceeded);
  if (installed.restartNeeded) {
    WriteLogLine(msg::kRestartComputer);
    return UPDATE_RESULT_DONE_AFTER_REBOOT;
  }
  if (work_.selfUpdate || installed.restartScript) return UPDATE_RESULT_DONE_BY_SCRIPT;
  if (settings_.packageMode == kPackageModeNone) {
    WriteLogLine(
        "Package mode 3: the package-managed files are left to the launcher; only the files "
        "outside the packages were updated");
  }
  // The package step: a restart script to run, or a failed package install, is the
  // launcher's to know.
  if (v == UPDATE_RESULT_DONE_BY_SCRIPT || v == UPDATE_RESULT_INSTALL_REFUSED ||
      v == UPDATE_RESULT_PACKAGE_OTHER) {
    return v;
  }
  return UPDATE_RESULT_DONE;
}

}  // namespace upd
