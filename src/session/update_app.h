// The update session behind the exports: Init/UnInit, cancel and speed, and the update run
// (descriptor phase, file phase, check, installation or package step). Everything but
// Cancel, SetSpeedLimit and GetCurrentSpeed runs on the launcher's thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "download/download_file.h"
#include "env/local_folders.h"
#include "index/release_check.h"
#include "net/mirror_set.h"
#include "net/stop_signal.h"
#include "session/download_hashes.h"
#include "session/install_files.h"
#include "session/install_semaphore.h"
#include "session/msg_wnd.h"
#include "session/notify.h"
#include "session/process_index.h"
#include "session/run_settings.h"
#include "update_api.h"

namespace upd {

// Posted to the launcher's thread while Update_Start waits: cancels the run (result 20).
constexpr UINT kCancelThreadMessage = 2024;
// States of a run besides the result codes of update_api.h.
constexpr int kStateReady = 14;
constexpr int kStateDescriptorArrived = 3;
constexpr int kStateFilesPending = 5;
constexpr int kStateFilesArrived = 8;
// With retryForever, an attempt that failed sooner than this after its start waits out the
// rest before the next one, so a failure that comes back at once does not spin.
constexpr DWORD kRetryForeverPause = 1000;
// The time-outs (send, receive, connect) of every descriptor download.
constexpr DWORD kDescriptorSendTimeout = 10000;
constexpr DWORD kDescriptorReceiveTimeout = 24000;
constexpr DWORD kDescriptorConnectTimeout = 24000;

// The step a run is in: the three descriptor downloads, then the index processing and the
// file downloads. kStepNone while queued records are drained after the descriptors.
enum RunStep : int {
  kStepNone = 0,
  kStepServerList = 1,  // update2.ini
  kStepIndex = 2,       // <base>/index.dat
  kStepIncrement = 3,   // <base>/increment.txt
  kStepFiles = 4,
};

class CUpdateDLLApp : public CDownNotify {
 public:
  CUpdateDLLApp(UpdateRunSettings& settings, LocalFolders& folders);
  ~CUpdateDLLApp() override;
  CUpdateDLLApp(const CUpdateDLLApp&) = delete;
  CUpdateDLLApp& operator=(const CUpdateDLLApp&) = delete;

  int Init(const UpdateInitParams& params);
  int UnInit();
  // Any thread: stops the download task, ends the waiting phase and the SHA-256 check of the
  // downloads. Returns 0.
  int Cancel();
  // Any thread: 1 with the limit set on the HTTP client; 0 cancels the run and returns 0.
  int SetSpeedLimit(int bytesPerSecond);
  int GetCurrentSpeed() const { return static_cast<int>(task_.GetCurrentSpeed()); }
  // One update run; its result code.
  int Start();

  int OnProgress(const ProgressRecord* record) override;
  int OnDownloadComplete(int result) override;

 private:
  // The launcher's answer to a message; 0 without a callback.
  int Notify(unsigned int message, int param);
  // False, with a log line for each, when a value of the launcher's block is out of range;
  // also logs what is wrong with serverUrl (which the runs then fail on).
  bool LauncherValuesUsable();
  // The update run behind Start.
  int Run();
  // Finishes or undoes an installation a crash interrupted (its journal), as Init begins.
  void FinishInterruptedInstall();
  int DescriptorPhase();
  // Starts the download of a descriptor step or processes the index (kStepFiles). False when
  // nothing was started; `verdict` gets 100 or 102 of the index. A retry under retryForever
  // is paced (kRetryForeverPause).
  bool StartStep(RunStep step, int& verdict, bool retry = false);
  // Pumps the thread's messages until the run event is set, hashing a block of an arrived
  // file per turn; true when message 2024 came.
  bool Wait();
  void Finish();
  // Handles the records the worker posted and the phase did not take any more.
  void DrainNotifyMessages();
  bool StartNextFile(bool retry);
  // After a full disk: the bytes the files not yet downloaded need, for the log.
  void LogSpaceStillNeeded() const;
  // The server for the next file, logged when it is another than the last one's.
  MirrorSet::Pick ChooseServer(const FileRecord& record);
  // After a failed file: true when the failure was its server's and another server takes
  // the file at once (the attempt then does not count against the file).
  bool HandOver(int result);
  void LogServerSummary() const;
  // Patches and compressed forms (form_steps.cpp). The form of the file this run fetches,
  // once, before its first download.
  void ChooseRoute(FileRecord& r) const;
  // Starts the download of the file's patch or compressed form; false when it comes whole.
  // `server` is the address prefix the file comes from, `delay` its wait before the request.
  bool StartFormDownload(FileRecord& r, const char* server, DWORD delay);
  // After a form's result: removes its download; when it did not give the file, logs why and
  // turns the file to the whole download (true).
  bool LeaveForm(FileRecord& r, int result);
  int FilePhase();
  // The CRC check of the downloaded files and the failed-record rule; the run's code.
  int CheckFiles(int r);
  // Update mode's end after the package downloads: logged, nothing installed.
  int PackageStep();
  // Base mode: the chain's step after the downloads, planned into `install`'s switch. False
  // with the run's result in `r` (logged) when it failed.
  bool PlanPackageInstall(InstallWork& install, PackageInstallPlan& plan, int& r);
  int Installation();
  // The start delay of a retry under retryForever.
  DWORD RetryDelay() const;
  // A descriptor or signature download the size guard ended: true (logged) when that refuses
  // the run (a signature file, a descriptor larger than the list gives), false when it
  // counts as a failed download (a descriptor past its cap).
  bool RefuseOversized(RunStep step);
  // Signed releases (release_steps.cpp). The descriptor steps name the descriptor.
  std::string SignedName(RunStep step) const;
  std::string SignaturePath(RunStep step) const;
  void BeginReleaseCheck();
  bool StartSignatureDownload(RunStep step);
  // False (logged with the descriptor's name) when the signature is missing or refused.
  bool CheckDescriptorSignature(RunStep step);
  // kStateFilesArrived, or 7 when a file of a verified release differs from its "SHA256" or
  // the launcher stopped the run (`stopped`, or a cancel between the blocks) first.
  int CheckFileHashes(bool stopped);
  // A download of a verified release is hashed from the wait loop, while the worker fetches
  // the next one; a mismatch deletes it (CheckFileHashes then fails the run).
  void QueueArrivedFile(FileRecord& record);
  // True once Cancel came in this file phase; a thread message 2024 waiting in the queue is
  // taken as one.
  bool CancelRequested();
  bool Active() const { return active_ != 0; }
  // A source folder's files are not downloaded: there is nothing to cancel.
  bool Cancellable() const { return Active() && !settings_.SourceRun(); }

  UpdateRunSettings& settings_;
  LocalFolders& folders_;
  UpdateNotifyCallback callback_ = nullptr;
  CMsgWnd window_;
  int state_ = 0;
  // A phase's end (Finish, or a cancel from any thread): its flag is what the wait loop
  // reads each turn, its event what it sleeps on.
  StopSignal runEnd_;
  int networkStarted_ = 0;
  int active_ = 0;
  RunStep step_ = kStepIndex;
  CDownloadFile task_;
  CProcessIndex index_;
  // The work of the run's index, once processed.
  IndexOutcome work_;
  FileRecord* current_ = nullptr;
  // The launcher's server, then the list's mirrors; the file phase's files come from them.
  MirrorSet servers_;
  std::size_t fileServer_ = 0;  // the server of the current file's attempt
  bool serverNamed_ = false;    // the phase's first server was logged
  std::string handoverReason_;  // why the last server was left
  // Hand-overs of the current file that cost it no attempt; bounded by the servers, so
  // servers that keep failing in turn still use up the file's attempts.
  std::size_t freeHandovers_ = 0;
  int resumeFiles_ = 1;
  char descriptorPath_[kMaxPath] = {};
  char incrementPath_[kMaxPath] = {};
  InstallSemaphore installSemaphore_;
  int initialised_ = 0;
  char subfolder_[kMaxPath] = {};
  DWORD attemptStart_ = 0;
  // The size the descriptor downloading may reach, and whether the list gave it.
  std::uint32_t descriptorCap_ = 0;
  bool listBound_ = false;
  ReleaseVerifier verifier_;
  // Every descriptor of this run passed its signature check: the run's files must match
  // their "SHA256" too.
  bool releaseVerified_ = false;
  bool signaturePending_ = false;
  // The highest release recorded before this run, and the release of the run's verified list.
  std::uint32_t acceptedRelease_ = 0;
  std::uint32_t listRelease_ = 0;
  DownloadHashes hashes_;
  std::atomic<bool> cancelled_{false};
};

// The library's one session, bound to RunSettings() and Folders().
CUpdateDLLApp& App();

}  // namespace upd
