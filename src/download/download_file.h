// One download worker: a thread that runs one transfer at a time with the HTTP or FTP client
// picked by the address's scheme, and sends each result (a TransferResult, wParam 1000 + its
// slot) synchronously to the notify window. Alone it is the session's task (slot 0); in a
// transfer pool several share one TransferShare.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "net/proxy_rules.h"
#include "download/busy_thread.h"
#include "download/transfer_share.h"
#include "env/folder_listing.h"
#include "net/url_scheme.h"
#include "ftp/ftp_download.h"
#include "net/transfer_failure.h"
#include "net/transfer_guard.h"
#include "net/transfer_result.h"
#include "http/http_download.h"
#include "download/form_decode.h"

namespace upd {

// What a download of an address no client serves ("file://", unknown schemes) reports:
// a failure, at once, so a run never waits for a result that cannot come.
constexpr TransferResult kUnservedSchemeResult = kTransferFailed;

class CDownloadFile : public CBusyThread {
 public:
  CDownloadFile();
  // Does not stop a running worker (the session's StopDownload does).
  ~CDownloadFile() override;

  // Both clients report progress to `window` with `message` from the next download on.
  void SetNotifyWindow(HWND window, UINT message);
  // Milliseconds; 0 leaves a client's value as it is.
  void SetTimeouts(DWORD send, DWORD receive, DWORD connect);
  // Launcher proxy kind 0 to 6, mapped for each client.
  void ApplyProxy(int launcherKind, const char* host, int port, const char* user,
                  const char* password);
  // The proxy preference applied to both clients for downloads from `url`.
  bool SelectProxy(const ProxySettings& preference, const char* url);
  // HTTP only, for every worker of the share; callable from any thread.
  void SetSpeedLimit(std::uint32_t bytesPerSecond) { share_->pace.SetLimit(bytesPerSecond); }
  std::uint32_t GetCurrentSpeed() const { return share_->pace.CurrentRate(); }
  // From now on the transfers use `share` (which outlives them) instead of this worker's own,
  // and report as `slot`. Only while no download runs.
  void JoinShare(TransferShare& share, std::uint32_t slot);
  void SetDefaultFolder(const char* folder) { defaultFolder_ = folder ? folder : ""; }
  // The rate floor of both clients, and how long a server that fell below it is spared.
  void SetLowSpeedRule(const LowSpeedRule& rule);
  // Why the guard ended the last transfer (too large, too slow), or kGo. Read it in the
  // result's handler, before the next download starts.
  TransferGuard::Verdict LastVerdict() const { return lastVerdict_; }

  // Hands one download to the worker (creating it when none runs). `startDelay` ms pass
  // (stop-aware) before the transfer begins: the session paces endless retries with it. `sizeLimit`
  // is the size the file may have (the index's size of a file, a descriptor's cap). 1 handed over;
  // 0 while a download is still running or being stopped (a caller's fault: it never waits), or
  // when no worker could start.
  int StartDownload(const char* url, int resumeAllowed, const char* localPath, DWORD startDelay = 0,
                    std::uint32_t sizeLimit = kNoSizeLimit);
  // The same for a patch or compressed form, downloaded to `decode.input` and no larger than
  // the index lists it: once it is in place (downloaded or already current) the worker
  // rebuilds the file by `decode` and reports that instead: done, stopped, or
  // kTransferDecodeFailed with DecodeFault() saying why.
  int StartFormDownload(const char* url, int resumeAllowed, DWORD startDelay, DecodeJob decode);
  // Read from the result's handler.
  const std::string& DecodeFault() const { return decodeFault_; }
  // Stops the running transfer and ends the worker; callable from any thread. Returns 1, or 0
  // when the wait for the worker failed.
  int StopDownload();
  // The first half of StopDownload: the transfer is told to stop, the worker to end, and no
  // download starts until StopDownload has waited for it (a pool tells every worker first).
  void RequestStopDownload();

  // A run begins: names are asked for in UTF-8 again, and every server gets its chance again
  // (only while no download runs). It ends: the FTP session and the kept HTTP connection
  // close.
  void BeginRun();
  void EndRun();
  // Files may have come and gone in the download folders since the run began (the index
  // step's work): they are listed again when next asked about.
  void ForgetFolders() { share_->listing.Clear(); }
  // The run's listing, for the index step's look for kept downloads.
  FolderListing& Listing() { return share_->listing; }

  // Why the last download failed on the network side, for the log line of a failed file;
  // not set after a success or a stop. Read it in the result handler (the worker waits).
  const TransferFailure& LastFailure() const { return failure_; }
  // The CRC-32 of the file the last download wrote whole (HTTP, not decoded), for the check
  // after the downloads; none when the file must be read for it. Read it in the result handler.
  std::optional<std::uint32_t> WrittenCrc() const { return writtenCrc_; }

  bool IsBusy() const { return ::WaitForSingleObject(busy_.Get(), 0) == WAIT_OBJECT_0; }
  int Scheme() const { return scheme_; }

 protected:
  int Run() override;

 private:
  void DownloadOnce();
  // The transfer by the address's client; its result, or -1 when it was stopped.
  int Transfer();
  // The worker's part of StartFormDownload: the form at the local path decoded.
  int DecodeArrivedForm();
  // StartDownload with the worker lock held.
  int StartLocked(const char* url, int resumeAllowed, const char* localPath, DWORD startDelay,
                  std::uint32_t sizeLimit);
  // Waits `ms`; false when a stop came first.
  bool PauseUnlessStopped(DWORD ms);

  HWND window_ = nullptr;
  UINT message_ = 0;
  int lastResult_ = -1;
  TransferGuard::Verdict lastVerdict_ = TransferGuard::Verdict::kGo;
  LowSpeedRule lowSpeed_;
  TransferFailure failure_;
  std::optional<std::uint32_t> writtenCrc_;
  // Before the clients, which keep the addresses of its parts.
  TransferShare ownShare_;
  TransferShare* share_ = &ownShare_;
  std::uint32_t slot_ = 0;
  CFtpDownload ftp_;
  CHttpDownload http_;
  std::string defaultFolder_;
  int forceFresh_ = 0;
  std::string url_;
  std::string localPath_;
  int scheme_ = kSchemeNone;
  DWORD startDelay_ = 0;
  std::uint32_t sizeLimit_ = kNoSizeLimit;
  std::optional<DecodeJob> decode_;
  std::string decodeFault_;
  UniqueHandle startEvent_;  // auto-reset: one download handed over
  UniqueHandle busy_;        // set from the hand-over until the result is known
  // StopDownload may come from a launcher thread while the session's thread starts the next
  // download from its result handler: a start is refused from the stop's first step on.
  std::mutex workerLock_;
  bool stopping_ = false;  // under workerLock_
  // Two stops from two threads end the worker once; recursive, for a stop from a result
  // handler that runs while a stop waits.
  std::recursive_mutex stopLock_;
  int stopDepth_ = 0;  // under stopLock_
};

}  // namespace upd
