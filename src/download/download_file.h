// The session's download task: one worker thread that runs one transfer at a time with the
// HTTP or FTP client picked by the address's scheme, and sends each result (a TransferResult,
// wParam 1000) synchronously to the notify window.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "net/proxy_rules.h"
#include "download/busy_thread.h"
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
  // HTTP only; callable from any thread.
  void SetSpeedLimit(std::uint32_t bytesPerSecond) { http_.SetSpeedLimit(bytesPerSecond); }
  std::uint32_t GetCurrentSpeed() const { return http_.GetCurrentSpeed(); }
  void SetDefaultFolder(const char* folder) { defaultFolder_ = folder ? folder : ""; }
  // The rate floor of both clients, and how long a server that fell below it is spared.
  void SetLowSpeedRule(const LowSpeedRule& rule);
  // Why the guard ended the last transfer (too large, too slow), or kGo. Read it in the
  // result's handler, before the next download starts.
  TransferGuard::Verdict LastVerdict() const { return lastVerdict_; }

  // Hands one download to the worker (creating it when none runs); waits while a download
  // is still running. `startDelay` ms pass (stop-aware) before the transfer begins: the
  // session paces endless retries with it. `sizeLimit` is the size the file may have (the
  // index's size of a file, a descriptor's cap). 1 handed over, 0 no worker.
  int StartDownload(const char* url, int resumeAllowed, const char* localPath, DWORD startDelay = 0,
                    std::uint32_t sizeLimit = kNoSizeLimit);
  // The same for a patch or compressed form, downloaded to `decode.input` and no larger than
  // the index lists it: once it is in place (downloaded or already current) the worker
  // rebuilds the file by `decode` and reports that instead: done, stopped, or
  // kTransferDecodeFailed with DecodeFault() saying why.
  int StartFormDownload(const char* url, int resumeAllowed, DWORD startDelay, DecodeJob decode);
  // Read from the result's handler.
  const std::string& DecodeFault() const { return decodeFault_; }
  // Stops the running transfer and ends the worker; callable from any thread. Returns 1.
  int StopDownload();

  // A run begins: names are asked for in UTF-8 again, and every server gets its chance again
  // (only while no download runs). It ends: the FTP session and the kept HTTP connection
  // close.
  void BeginRun();
  void EndRun();
  // Files may have come and gone in the download folders since the run began (the index
  // step's work): they are listed again when next asked about.
  void ForgetFolders() { listing_.Clear(); }
  // The run's listing, for the index step's look for kept downloads.
  FolderListing& Listing() { return listing_; }

  // Why the last download failed on the network side, for the log line of a failed file;
  // not set after a success or a stop. Read it in the result handler (the worker waits).
  const TransferFailure& LastFailure() const { return failure_; }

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
  // Sleeps `ms` in 1 ms steps; false when a stop came first.
  bool PauseUnlessStopped(DWORD ms);

  HWND window_ = nullptr;
  UINT message_ = 0;
  int lastResult_ = -1;
  TransferGuard::Verdict lastVerdict_ = TransferGuard::Verdict::kGo;
  LowSpeedRule lowSpeed_;
  SlowServers slowServers_;
  TransferFailure failure_;
  // Names the clients need not look up; before the clients, which keep its address.
  FolderListing listing_;
  CFtpDownload ftp_;
  CHttpDownload http_;
  std::string defaultFolder_;
  int forceFresh_ = 0;
  std::string url_;
  std::string localPath_;
  int scheme_ = kSchemeNone;
  DWORD startDelay_ = 0;
  std::uint32_t sizeLimit_ = kNoSizeLimit;
  std::atomic<bool> stopping_{false};  // ends a start delay (and a decoding) early
  std::optional<DecodeJob> decode_;
  std::string decodeFault_;
  UniqueHandle startEvent_;
  UniqueHandle busy_;
  // StopDownload may come from a launcher thread while the session's thread starts the next
  // download from its result handler: both change the worker and its start event.
  std::mutex workerLock_;
};

}  // namespace upd
