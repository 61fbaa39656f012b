// The update run: descriptor phase, file phase, check, installation or package step.
#include <algorithm>
#include <cstdio>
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

bool IsIndexVerdictKeptAsIs(int v) {
  return v == kIndexPackagesCurrent || v == kIndexRestartScript || v == kIndexPackageFailed ||
         v == kIndexPackageOther || v == kIndexUnknownProtocol;
}

// What the list says of the descriptor of `step` in its newest base folder; null for the
// list itself, or when the list has no base record.
const DescriptorDigest* ListedDigest(const ServerBaseVersion* base, RunStep step) {
  if (!base) return nullptr;
  if (step == kStepIndex) return &base->index;
  if (step == kStepIncrement) return &base->increment;
  return nullptr;
}

int PointerParam(const void* p) { return static_cast<int>(reinterpret_cast<std::intptr_t>(p)); }

// `why`, when given, follows the message: the address and the server's or the connection's
// reason.
void LogFileLine(const char* format, const FileRecord& r, const std::string& why = {}) {
  char line[kMaxPath * 3];
  std::snprintf(line, sizeof line, format, r.fileName, r.downloadPath);
  WriteLogLine(why.empty() ? std::string(line) : std::string(line) + ": " + why);
}

// The download task's run: names start in UTF-8 again, and the kept FTP session and HTTP
// connection end with the run.
class TaskRun {
 public:
  explicit TaskRun(CDownloadFile& task) : task_(task) { task_.BeginRun(); }
  ~TaskRun() { task_.EndRun(); }
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

 private:
  CDownloadFile& task_;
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
  TaskRun run(task_);
  if (Notify(UPDATE_MSG_START, UPDATE_PHASE_BEGIN)) return UPDATE_RESULT_STOPPED_BY_HOST;
  if (!Active()) return UPDATE_RESULT_NOT_INITIALISED;
  if (settings_.holdRun == 0) state_ = kStateReady;
  if (state_ != kStateReady) return state_;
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
      if (!FileMatchesCrc(ParseCrcText(TextOf(f->crc)), f->downloadPath)) {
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

int CUpdateDLLApp::DescriptorPhase() {
  if (!Active()) return UPDATE_RESULT_NOT_INITIALISED;
  state_ = UPDATE_RESULT_DESCRIPTOR_FAILED;
  BeginReleaseCheck();
  runEnd_.Clear();
  task_.SetNotifyWindow(window_.Get(), kNotifyMessage);
  task_.SelectProxy(settings_.proxy, settings_.serverUrl);
  int verdict = 0;
  bool cancelled = false;
  if (StartStep(kStepServerList, verdict)) {
    cancelled = Wait();
  } else {
    state_ = UPDATE_RESULT_DESCRIPTOR_FAILED;
  }
  task_.StopDownload();
  // Progress of the descriptors still queued is not the launcher's business.
  const RunStep step = step_;
  step_ = kStepNone;
  DrainNotifyMessages();
  step_ = step;
  return cancelled ? UPDATE_RESULT_STOPPED_BY_HOST : state_;
}

void CUpdateDLLApp::DrainNotifyMessages() {
  // The worker has ended, so the queue holds a finite number of its records.
  MSG msg;
  while (::PeekMessageA(&msg, window_.Get(), kNotifyMessage, kNotifyMessage, PM_REMOVE)) {
    ::DispatchMessageA(&msg);
  }
}

bool CUpdateDLLApp::StartStep(RunStep step, int& verdict, bool retry) {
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
      if (!index_.ReadServerDescription(descriptorPath_, subfolder_)) {
        state_ = UPDATE_RESULT_INDEX_FAILED;
        return false;
      }
      JoinAddress(descriptorPath_, {folders_.downloadFolder, kIndexName});
      JoinAddress(url, {settings_.serverUrl, subfolder_, kIndexName});
      cap = kMaxIndexFileSize;
      break;
    case kStepIncrement:
      target = incrementPath_;
      JoinAddress(incrementPath_, {folders_.downloadFolder, kIncrementName});
      JoinAddress(url, {settings_.serverUrl, subfolder_, kIncrementName});
      break;
    default: {
      if (Notify(UPDATE_MSG_INDEX, UPDATE_PHASE_BEGIN)) {
        state_ = UPDATE_RESULT_STOPPED_BY_HOST;
        return false;
      }
      current_ = nullptr;
      work_ = index_.ProcessIndex(descriptorPath_, incrementPath_, releaseVerified_);
      const int v = work_.verdict;
      if (v == kIndexFailed) {
        state_ = UPDATE_RESULT_INDEX_FAILED;
        return false;
      }
      if (v == kIndexClientTooOld || v == kIndexClientTooNew) {
        verdict = v;
        return false;
      }
      if (IsIndexVerdictKeptAsIs(v)) {
        state_ = v;
        return false;
      }
      state_ = kStateFilesPending;
      step_ = kStepFiles;
      return true;
    }
  }
  // The list gives the sizes of its base folder's descriptors: nothing larger is one of them.
  const DescriptorDigest* listed = ListedDigest(index_.LatestBase(), step);
  listBound_ = listed && listed->Bounds(cap);
  if (listBound_) cap = listed->size;
  descriptorCap_ = cap;
  task_.SetTimeouts(kDescriptorSendTimeout, kDescriptorReceiveTimeout, kDescriptorConnectTimeout);
  DWORD delay = retry ? RetryDelay() : 0;
  attemptStart_ = ::GetTickCount() + delay;
  task_.StartDownload(url, 0, target, delay, cap);
  step_ = step;
  return true;
}

bool CUpdateDLLApp::RefuseOversized(RunStep step) {
  std::string name = SignedName(step);
  if (signaturePending_) {
    signaturePending_ = false;
    WriteLogLine(name + std::string(kSignatureSuffix) +
                 " refused: larger than a signature file may be (" +
                 std::to_string(kMaxSignatureFileSize) + " bytes)");
    return true;
  }
  if (listBound_) {
    WriteLogLine(name + " refused: larger than the " + std::to_string(descriptorCap_) + " bytes " +
                 kServerDescriptionName + " gives for it");
    return true;
  }
  // Past its cap: a failed download, whose reason the failure's log line gives.
  return false;
}

DWORD CUpdateDLLApp::RetryDelay() const {
  DWORD spent = ::GetTickCount() - attemptStart_;
  return spent < kRetryForeverPause ? kRetryForeverPause - spent : 0;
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

int CUpdateDLLApp::OnDownloadComplete(int result) {
  if (step_ >= kStepServerList && step_ <= kStepIncrement) {
    const RunStep step = step_;
    // With built-in keys each descriptor is followed by its signature, checked before the
    // next step reads the descriptor.
    const bool done = result == kTransferDone;
    if (done && verifier_.Enabled() && !signaturePending_) {
      if (!StartSignatureDownload(step)) {
        WriteLogLine(SignedName(step) + std::string(kSignatureSuffix) + ": address too long");
        state_ = UPDATE_RESULT_DESCRIPTOR_FAILED;
        Finish();
      }
      return 0;
    }
    if (done && signaturePending_ && !CheckDescriptorSignature(step)) {
      state_ = UPDATE_RESULT_INDEX_FAILED;
      Finish();
      return 0;
    }
    if (!done && task_.LastVerdict() == TransferGuard::Verdict::kTooLarge &&
        RefuseOversized(step)) {
      state_ = UPDATE_RESULT_INDEX_FAILED;
      Finish();
      return 0;
    }
    if (!done && signaturePending_) {
      signaturePending_ = false;
      WriteLogLine(SignedName(step) + std::string(kSignatureSuffix) + " could not be downloaded");
    }
    if (done) {
      state_ = kStateDescriptorArrived;
      int verdict = 0;
      bool started = StartStep(static_cast<RunStep>(step + 1), verdict);
      if (verdict != 0) state_ = verdict;
      if (step == kStepIncrement || !started) Finish();
    } else {
      state_ = UPDATE_RESULT_DESCRIPTOR_FAILED;
      if (task_.LastFailure().IsSet()) WriteLogLine(task_.LastFailure().Text());
      if (settings_.retryForever == 0) {
        // "Process Index.dat Failed!" follows for every descriptor: this line names it.
        WriteLogLine(SignedName(step) + " could not be downloaded");
        Finish();
      } else {
        task_.SelectProxy(settings_.proxy, settings_.serverUrl);
        int verdict = 0;
        if (!StartStep(step, verdict, true)) Finish();
      }
    }
    return 0;
  }

  resumeFiles_ = settings_.resumeFiles;
  // A patch or compressed form that failed is followed at once by the whole file, in the
  // same attempt.
  if (current_ && LeaveForm(*current_, result)) {
    --current_->attempts;
    if (!StartNextFile(true)) Finish();
    return 0;
  }
  bool retry = false;
  if (current_) {
    if (FileArrived(result)) {
      servers_.Served(fileServer_);
      current_->downloadState = kDownloadDone;
      state_ = kStateFilesArrived;
      LogFileLine(msg::kDownloadFileOk, *current_);
      QueueArrivedFile(*current_);
    } else if (result == kTransferDiskFull && !settings_.retryForever) {
      // Neither another attempt nor the next file finds room: the phase ends here, and the
      // downloads that arrived stay for the next run.
      state_ = UPDATE_RESULT_DOWNLOAD_FAILED;
      current_->downloadState = kDownloadFailed;
      LogFileLine(msg::kDownloadFileFailed, *current_, task_.LastFailure().Text());
      LogSpaceStillNeeded();
      Finish();
      return 0;
    } else if (HandOver(result)) {
      --current_->attempts;
      retry = true;
    } else {
      // Every other result (failed, but also an HTTP redirect to an FTP address) counts as a
      // failed attempt, so a file that keeps ending that way is retried a bounded number of
      // times instead of being picked again forever.
      if (current_->attempts < settings_.maxAttempts) retry = true;
      if (settings_.retryForever) {
        current_->attempts = 0;
        current_->downloadState = kDownloadWaiting;
        retry = true;
      } else {
        state_ = UPDATE_RESULT_DOWNLOAD_FAILED;
        current_->downloadState = kDownloadFailed;
        LogFileLine(msg::kDownloadFileFailed, *current_, task_.LastFailure().Text());
      }
    }
  }
  bool started = StartNextFile(retry);
  if (!started && !retry) {
    Finish();
  } else if (state_ == UPDATE_RESULT_STOPPED_BY_HOST) {
    Finish();
  }
  return 0;
}

void CUpdateDLLApp::LogSpaceStillNeeded() const {
  std::uint64_t bytes = 0;
  for (const FileRecord* f = work_.files.get(); f; f = f->next.get()) {
    if (f->downloadState != kDownloadDone) bytes += f->fileSize;
  }
  WriteLogLine("disk full: the files not yet downloaded need " + std::to_string(bytes) +
               " bytes in " + std::string(TextOf(folders_.downloadFolder)) +
               "; free that much and try again");
}

bool CUpdateDLLApp::StartNextFile(bool retry) {
  FileRecord* first = work_.files.get();
  FileRecord* r = nullptr;
  if (retry) {
    if (!current_) return false;
    r = current_;
  } else {
    r = current_ ? current_->next.get() : first;
    if (!r) r = first;
    if (!r) return false;
    while (r && (r->downloadState == kDownloadFailed || r->downloadState == kDownloadDone)) {
      r = r->next.get();
    }
    if (!r) return false;
  }
  if (!retry) freeHandovers_ = 0;
  const bool paced = retry && settings_.retryForever && r == current_;
  if (r->downloadState == kDownloadWaiting) r->attempts = 0;
  current_ = r;
  ++r->attempts;
  const MirrorSet::Pick server = ChooseServer(*r);
  char url[kMaxPath];
  // An address that does not fit stays empty: the task reports it failed at once.
  JoinAddress(url, {servers_.Server(server.server).c_str(), r->remotePath, r->fileName});
  r->downloadState = kDownloading;
  if (callback_) {
    int position = 0;
    int count = 0;
    for (const FileRecord* f = first; f; f = f->next.get()) {
      ++count;
      if (f == r) position = count;
    }
    if (Notify(UPDATE_MSG_DOWNLOAD, position * 100 / (count + 1))) {
      state_ = UPDATE_RESULT_STOPPED_BY_HOST;
      return false;
    }
  }
  // Every server is left out for a while: the file waits for the one free soonest.
  DWORD delay = std::max<DWORD>(paced ? RetryDelay() : 0, server.waitMs);
  attemptStart_ = ::GetTickCount() + delay;
  if (StartFormDownload(*r, servers_.Server(server.server).c_str(), delay)) return true;
  // A file (or package) may not grow past the size the index gives for it.
  task_.StartDownload(url, resumeFiles_, r->downloadPath, delay,
                      static_cast<std::uint32_t>(r->fileSize));
  return true;
}

MirrorSet::Pick CUpdateDLLApp::ChooseServer(const FileRecord& record) {
  const MirrorSet::Pick pick = servers_.Choose(::GetTickCount());
  if (servers_.Size() < 2) return pick;
  const std::string name = WithoutPassword(servers_.Server(pick.server));
  if (!serverNamed_) {
    WriteLogLine("Files from " + name + " (" + std::to_string(servers_.Size() - 1) +
                 " mirrors besides)");
  } else if (pick.server != fileServer_) {
    WriteLogLine("Files from " + name + " from " + std::string(TextOf(record.fileName)) + " on; " +
                 WithoutPassword(servers_.Server(fileServer_)) + " left: " + handoverReason_);
    // Each server may want another proxy, as the launcher's server got its own.
    task_.SelectProxy(settings_.proxy, servers_.Server(pick.server).c_str());
  }
  serverNamed_ = true;
  fileServer_ = pick.server;
  return pick;
}

bool CUpdateDLLApp::HandOver(int result) {
  if (result != kTransferFailed) return false;
  const TransferFailure& failure = task_.LastFailure();
  const TransferGuard::Verdict verdict = task_.LastVerdict();
  if (!IsServerFault(task_.Scheme() == kSchemeFtp, failure.status,
                     verdict == TransferGuard::Verdict::kTooSlow,
                     verdict == TransferGuard::Verdict::kTooLarge)) {
    return false;
  }
  handoverReason_ = failure.IsSet() ? failure.reason : std::string("no answer");
  const bool handed = servers_.Fail(fileServer_, ::GetTickCount(), failure.retryAfterMs);
  if (!handed || freeHandovers_ >= servers_.Size()) return false;
  ++freeHandovers_;
  return true;
}

void CUpdateDLLApp::LogServerSummary() const {
  if (servers_.Size() < 2) return;
  std::string line = "Files by server:";
  for (std::size_t i = 0; i < servers_.Size(); ++i) {
    line += (i == 0 ? " " : ", ") + WithoutPassword(servers_.Server(i)) + " " +
            std::to_string(servers_.FilesServed(i));
  }
  WriteLogLine(line);
}

int CUpdateDLLApp::FilePhase() {
  if (!Active()) return UPDATE_RESULT_NOT_INITIALISED;
  if (settings_.SourceRun()) state_ = kStateFilesArrived;
  bool allDone = true;
  for (const FileRecord* f = work_.files.get(); f; f = f->next.get()) {
    if (f->downloadState != kDownloadDone) allDone = false;
  }
  if (allDone) state_ = kStateFilesArrived;
  cancelled_.store(false);
  runEnd_.Clear();
  task_.SetNotifyWindow(window_.Get(), kNotifyMessage);
  task_.SetDefaultFolder(folders_.downloadFolder);
  task_.ForgetFolders();
  task_.SelectProxy(settings_.proxy, settings_.serverUrl);
  resumeFiles_ = settings_.resumeFiles;
  std::vector<std::string> servers{settings_.serverUrl};
  for (const std::string& mirror : index_.Mirrors()) servers.push_back(mirror);
  servers_ = MirrorSet(std::move(servers));
  fileServer_ = 0;
  serverNamed_ = false;
  handoverReason_.clear();
  bool cancelled = false;
  if (StartNextFile(false)) cancelled = Wait();
  task_.StopDownload();
  LogServerSummary();
  // The last file's queued progress reaches the launcher before the phase's end.
  DrainNotifyMessages();
  return cancelled ? UPDATE_RESULT_STOPPED_BY_HOST : state_;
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
