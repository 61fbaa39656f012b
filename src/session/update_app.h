// The update session behind the exports: Init/UnInit, cancel and speed, and the update run
// (descriptor phase, file phase, check, installation or package step). Everything but
// Cancel, SetSpeedLimit and GetCurrentSpeed runs on the launcher's thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include "download/transfer_pool.h"
#include "env/local_folders.h"
#include "index/release_check.h"
#include "net/stop_signal.h"
#include "session/download_hashes.h"
#include "session/install_files.h"
#include "session/install_semaphore.h"
#include "session/msg_wnd.h"
#include "session/notify.h"
#include "session/process_index.h"
#include "session/run_machine.h"
#include "session/run_settings.h"
#include "update_api.h"

namespace upd {

// Posted to the launcher's thread while Update_Start waits: cancels the run (result 20).
constexpr UINT kCancelThreadMessage = 2024;
// The descriptors come one at a time, in the first transfer slot.
constexpr std::size_t kDescriptorSlot = 0;
// The time-outs (send, receive, connect) of every descriptor download.
constexpr DWORD kDescriptorSendTimeout = 10000;
constexpr DWORD kDescriptorReceiveTimeout = 24000;
constexpr DWORD kDescriptorConnectTimeout = 24000;

class CUpdateDLLApp : public CDownNotify {
 public:
  CUpdateDLLApp(UpdateRunSettings& settings, LocalFolders& folders);
  ~CUpdateDLLApp() override;
  CUpdateDLLApp(const CUpdateDLLApp&) = delete;
  CUpdateDLLApp& operator=(const CUpdateDLLApp&) = delete;

  int Init(const UpdateInitParams& params);
  int UnInit();
  // Any thread: stops every transfer, ends the waiting phase and the SHA-256 check of the
  // downloads. Returns 0.
  int Cancel();
  // Any thread: 1 with the limit set on the HTTP client; 0 cancels the run and returns 0.
  int SetSpeedLimit(int bytesPerSecond);
  int GetCurrentSpeed() const { return static_cast<int>(pool_.GetCurrentSpeed()); }
  // One update run; its result code.
  int Start();

  int OnProgress(const ProgressRecord* record) override;
  int OnDownloadComplete(std::size_t slot, int result) override;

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
  // The rules of this run's machine.
  RunRules Rules() const;
  // Hands `e` to the machine and performs the actions it returns, in order; an action's
  // answer goes back to the machine before the rest.
  void Drive(const RunEvent& e);
  // One action; the event that answers it, when it asks.
  std::optional<RunEvent> Perform(const RunAction& a);
  // Starts the download of a descriptor step; false when it cannot be made.
  bool StartDescriptor(RunStep step, DWORD delay);
  // Starts `r`'s download (its patch or compressed form, or whole) in `slot` from `server`;
  // false when the pool refused it.
  bool StartFile(std::size_t slot, FileRecord& r, const char* server, DWORD delay);
  // Transfers at once in the file phase: the pool's default, lowered by the list's cap.
  std::size_t TransferSlots() const;
  // Waits for the phase's end; a cancel (Update_Cancel, or message 2024: result 20) goes
  // to the machine.
  void WaitPhase();
  // Pumps the thread's messages until the run event is set, hashing a block of an arrived
  // file per turn; true when message 2024 came.
  bool Wait();
  void Finish();
  // Handles the records the worker posted and the phase did not take any more.
  void DrainNotifyMessages();
  // Patches and compressed forms (form_steps.cpp). The form of the file this run fetches,
  // once, before its first download.
  void ChooseRoute(FileRecord& r) const;
  // Starts the download of the file's patch or compressed form in `slot`; empty when it comes
  // whole, else whether the pool took it. `server` is the address prefix the file comes from,
  // `delay` its wait before the request.
  std::optional<bool> StartFormDownload(std::size_t slot, FileRecord& r, const char* server,
                                        DWORD delay);
  int FilePhase();
  // The CRC check of the downloaded files and the failed-record rule; the run's code.
  int CheckFiles(int r);
  // Update mode's end after the package downloads: logged, nothing installed.
  int PackageStep();
  // Base mode: the chain's step after the downloads, planned into `install`'s switch. False
  // with the run's result in `r` (logged) when it failed.
  bool PlanPackageInstall(InstallWork& install, PackageInstallPlan& plan, int& r);
  int Installation();
  // Signed releases (release_steps.cpp). The descriptor steps name the descriptor.
  std::string SignedName(RunStep step) const;
  std::string SignaturePath(RunStep step) const;
  void BeginReleaseCheck();
  bool StartSignatureDownload(RunStep step);
  // False (logged with the descriptor's name) when the signature is refused.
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
  // The run's state and its rules of attempts, servers and forms.
  RunMachine machine_;
  // Events that came while one was being handled, and whether one is.
  std::deque<RunEvent> pending_;
  bool driving_ = false;
  // A phase's end (Finish, or a cancel from any thread): its flag is what the wait loop
  // reads each turn, its event what it sleeps on.
  StopSignal runEnd_;
  int networkStarted_ = 0;
  int active_ = 0;
  // The transfers: the descriptors in slot 0, the files in every slot.
  CTransferPool pool_;
  CProcessIndex index_;
  // The work of the run's index, once processed.
  IndexOutcome work_;
  char descriptorPath_[kMaxPath] = {};
  char incrementPath_[kMaxPath] = {};
  InstallSemaphore installSemaphore_;
  int initialised_ = 0;
  char subfolder_[kMaxPath] = {};
  // The size the list gives for the descriptor downloading; 0 when it gives none.
  std::uint32_t listedSize_ = 0;
  ReleaseVerifier verifier_;
  // Every descriptor of this run passed its signature check: the run's files must match
  // their "SHA256" too.
  bool releaseVerified_ = false;
  // The highest release recorded before this run, and the release of the run's verified list.
  std::uint32_t acceptedRelease_ = 0;
  std::uint32_t listRelease_ = 0;
  DownloadHashes hashes_;
  std::atomic<bool> cancelled_{false};
};

// The library's one session, bound to RunSettings() and Folders().
CUpdateDLLApp& App();

}  // namespace upd
