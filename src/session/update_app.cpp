#include "session/update_app.h"

#include <winsock2.h>

#include "common/text.h"
#include "env/file_helpers.h"
#include "env/update_log.h"
#include "install/staged_install.h"
#include "session/trusted_keys.h"
#include "updater_version.h"

namespace upd {

CUpdateDLLApp::CUpdateDLLApp(UpdateRunSettings& settings, LocalFolders& folders)
    : settings_(settings), folders_(folders), index_(settings, folders), hashes_(*settings.log) {
  index_.SetFolderListing(&pool_.Listing());
}

CUpdateDLLApp::~CUpdateDLLApp() {
  window_.Destroy();
  installSemaphore_.Release();
}

int CUpdateDLLApp::Notify(unsigned int message, int param) {
  return callback_ ? callback_(message, param) : 0;
}

int CUpdateDLLApp::Init(const UpdateInitParams& params) {
  if (initialised_) return 0;
  initialised_ = 1;
  if (!window_.CreateNotifyWindow(this)) return 0;
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  networkStarted_ = 1;
  callback_ = params.notify;
  Notify(UPDATE_MSG_INIT, UPDATE_PHASE_BEGIN);
  if (!DetermineFolders(folders_)) return 0;
  settings_.Reset();
  settings_.CopyFrom(params, folders_);
  // Which build wrote a log is the first thing support asks.
  WriteLogLine("UpdateDLL " UPDATER_VERSION);
  if (!LauncherValuesUsable()) return 0;
  if (params.speedLimit != 0) pool_.SetSpeedLimit(static_cast<std::uint32_t>(params.speedLimit));
  notifyMessage = static_cast<int>(kNotifyMessage);
  runEnd_.Clear();
  FinishInterruptedInstall();
  active_ = 1;
  machine_ = RunMachine();
  verifier_ = ReleaseVerifier(BuiltInTrustedKeys());
  Notify(UPDATE_MSG_INIT, UPDATE_PHASE_END);
  return machine_.State();
}

bool CUpdateDLLApp::LauncherValuesUsable() {
  const std::vector<ValueMistake> mistakes = CheckLauncherValues(settings_.Values());
  for (const ValueMistake& m : mistakes) WriteLogLine("Update_Init refused: " + DescribeMistake(m));
  // An address the runs cannot use fails each of them with 2; the log says why up front.
  const std::string url(TextOf(settings_.serverUrl));
  for (const std::string& problem : ServerAddressProblems(url)) {
    WriteLogLine("serverUrl " + url + ": " + problem);
  }
  return mistakes.empty();
}

void CUpdateDLLApp::FinishInterruptedInstall() {
  const std::string folder(TextOf(folders_.exeFolder));
  const std::string journal = folder + kInstallJournalName;
  // Without a journal the semaphore is not touched: another updater may be installing. A
  // journal killed while it was written (its ".new" never renamed) is recovery's to remove.
  if (!FileExists(journal.c_str()) && !FileExists((journal + ".new").c_str())) {
    // What a run killed before its switch staged of a package install; not while another
    // updater may be installing.
    if (installSemaphore_.IsInstallAllowed()) ClearPackageStaging(folders_);
    return;
  }
  // Files in use by a running client or another updater are left for a later session.
  if (!installSemaphore_.IsInstallAllowed() || !installSemaphore_.Acquire()) return;
  RecoverInstall(InstallFs::Real(), *settings_.log, folder);
  // A package install's staged files, once the switch was finished or undone.
  ClearPackageStaging(folders_);
  installSemaphore_.Release();
}

int CUpdateDLLApp::UnInit() {
  window_.Destroy();
  // The launcher may unload the callback's code after UnInit: no later call may reach it.
  callback_ = nullptr;
  notifyMessage = 0;
  if (networkStarted_) ::WSACleanup();
  networkStarted_ = 0;
  initialised_ = 0;
  active_ = 0;
  return 1;
}

int CUpdateDLLApp::Cancel() {
  if (Cancellable()) {
    cancelled_.store(true);
    pool_.StopDownload();
    runEnd_.Set();
  }
  return 0;
}

int CUpdateDLLApp::SetSpeedLimit(int bytesPerSecond) {
  const RunAction change = RunMachine::SpeedChange(bytesPerSecond);
  if (change.kind == RunAction::kCancelRun) return Cancel();
  pool_.SetSpeedLimit(static_cast<std::uint32_t>(change.param));
  return 1;
}

int CUpdateDLLApp::OnProgress(const ProgressRecord* record) {
  // Only a file's progress counts: the descriptors' records may still be queued when the
  // file phase begins.
  const FileRecord* file = record ? machine_.SlotFile(record->slot) : nullptr;
  if (!file || !callback_) return 0;
  DownloadProgressInfo info = {};
  FillProgressInfo(*record, info);
  // A patch or compressed form travels under a name of its own; the launcher shows the file's.
  CopyText(info.fileName, TextOf(file->fileName));
  callback_(UPDATE_MSG_TRANSFER_PROGRESS, static_cast<int>(reinterpret_cast<std::intptr_t>(&info)));
  return 0;
}

CUpdateDLLApp& App() {
  static CUpdateDLLApp app(RunSettings(), Folders());
  return app;
}

}  // namespace upd
