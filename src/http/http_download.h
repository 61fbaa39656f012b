// The HTTP/1.1 client: downloads one http:// or https:// URL into one local file, directly or
// through an HTTP or SOCKS proxy, resuming from its temporary file with a Range request,
// following redirects, holding a bytes-per-second limit and posting progress records to a
// window.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "env/folder_listing.h"
#include "common/win_handles.h"
#include "net/progress_record.h"
#include "http/chunked_decoder.h"
#include "http/http_message.h"
#include "http/timer_resolution.h"
#include "net/connection.h"
#include "net/name_form_memory.h"
#include "net/proxy_settings.h"
#include "net/transfer_failure.h"
#include "net/transfer_guard.h"
#include "net/transfer_pace.h"
#include "net/transfer_result.h"

namespace upd {

// SendRequest and OpenConnection share 0, 2 and 3 with Download (a TransferResult); their 1
// is this.
constexpr int kHttpNetworkFailure = kTunnelNetworkFailure;

// Bounds on what one Download may repeat.
constexpr int kMaxHttpRedirects = 20;
constexpr int kMaxSendTimeouts = 5;
// A connection kept for the next file that has been idle longer than this is not reused.
constexpr DWORD kMaxIdleConnectionMs = 15000;
// Beside a temporary file: the validator of the response it started with (for If-Range).
constexpr char kValidatorSuffix[] = ".validator";
constexpr DWORD kDefaultHttpTimeout = 60000;

struct RetryPolicy {
  int mode = 0;  // 0 none, 1 limited, 2 unlimited
  int retriesMade = 0;
  DWORD delay = 0;  // ms
  int maxRetries = 0;
};

// The download task sets the proxy of both clients through ApplyProxy (ProxyClient).
class CHttpDownload : public ProxyClient {
 public:
  CHttpDownload();
  virtual ~CHttpDownload();
  CHttpDownload(const CHttpDownload&) = delete;
  CHttpDownload& operator=(const CHttpDownload&) = delete;

  // A TransferResult: done is the file in place (without saving: the headers were received);
  // on a redirect to ftp:// the URL is copied into `redirect`, cut to `redirectSize`, when one
  // is given.
  int Download(const char* url, const char* localPath, bool forceFresh, bool saveToFile = true,
               int methodIndex = kHttpGet, const char* body = nullptr, char* redirect = nullptr,
               std::size_t redirectSize = 0);

  // From any thread.
  void Stop();
  bool IsStopped() const;
  // From now on a stop stays until ClearStop(), also one that comes before a Download starts.
  void LeaveStopToOwner() { stop_.LeaveClearingToOwner(); }
  void ClearStop() { stop_.Clear(); }
  // Takes effect for the next read, also one waiting for the limit.
  void SetSpeedLimit(std::uint32_t bytesPerSecond) { pace_->SetLimit(bytesPerSecond); }
  // Bytes received over the last second, sliding (of every client on a shared pace).
  std::uint32_t GetCurrentSpeed() const { return pace_->CurrentRate(); }
  // Reads draw from `shared` (not owned, outliving the downloads) instead of this client's
  // own pace: several clients hold one limit together. nullptr: the own pace again.
  void UsePace(TransferPace* shared) { pace_ = shared ? shared : &ownPace_; }
  // The name form learnt by any client sharing `shared` serves them all (nullptr: own).
  void UseNameForm(NameFormMemory* shared) { nameForm_ = shared ? shared : &ownNameForm_; }
  // Progress records carry `slot`.
  void SetSlotTag(std::uint32_t slot) { notify_.SetSlot(slot); }

  void SetNotifyWindow(HWND window, UINT message, bool enable);
  // Zero leaves a time-out as it is.
  void SetTimeouts(DWORD send, DWORD receive, DWORD connect);
  // Kind in the launcher's numbering, which the HTTP client shares (net/proxy_rules.h).
  void SetProxy(const char* host, int port, bool on, bool credentials, const char* user,
                const char* password, int kind) override;
  void SetCredentials(bool on, const char* user, const char* password);
  void SetRetryPolicy(int mode, int maxRetries, DWORD delay);
  void SetUserAgent(const char* agent) { userAgent_ = agent ? agent : ""; }
  // The size the file may have; a response that announces more, or a body that grows past
  // it, fails the download and discards the temporary file. kNoSizeLimit by default.
  void SetSizeLimit(std::uint32_t bytes) { sizeLimit_ = bytes; }
  // The download folders' listing of the run (nullptr: none); it must outlive the downloads.
  void SetFolderListing(FolderListing* listing) { listing_ = listing; }
  void SetLowSpeedRule(const LowSpeedRule& rule) { lowSpeed_ = rule; }
  // Which https:// servers are accepted (TlsTrust::BuiltIn() unless set); not owned.
  void SetTlsTrust(const TlsTrust& trust) { trust_ = &trust; }

  // Ends the kept connection (the end of a run, a stop).
  void CloseSocket() { connection_.Close(); }

  // What the last Download saw, for the download task and the tests.
  std::uint32_t TotalSize() const { return totalSize_; }
  std::uint32_t BytesSoFar() const { return bytesSoFar_; }
  bool Resumed() const { return resumed_; }
  std::int64_t LastModified() const { return lastModified_; }
  // The CRC-32 of the file the last Download put in place, when every byte of it was written
  // by that Download: the check after the downloads then needs no second read of the file.
  std::optional<std::uint32_t> WrittenCrc() const { return writtenCrc_; }
  const std::string& HeaderBlock() const { return headerBlock_; }
  const HttpTarget& Target() const { return target_; }
  const std::string& LocalPath() const { return localPath_; }
  const std::string& TempPath() const { return tempPath_; }
  // Why the last Download was refused (a certificate, a downgrade, a proxy), for the log;
  // empty when nothing was refused.
  const std::string& Refusal() const { return refusal_; }
  // The guard's verdict when it ended the last Download (too large, too slow); kGo otherwise.
  TransferGuard::Verdict GuardVerdict() const { return guardVerdict_; }
  // Why the last Download failed on the network side (address, status, socket or TLS
  // reason); not set when it did not fail that way.
  const TransferFailure& Failure() const { return failure_; }
  // The form names are asked for in: UTF-8 until a server serves a name only in the code
  // page's bytes; then that form for the rest of the run.
  NameForm NameFormInUse() const { return nameForm_->Get(); }
  // A new run starts from UTF-8 again.
  void ResetNameForm() { nameForm_->Reset(); }

 private:
  // 0 response ready, 1 network failure, 2 stopped, 3 failed, 4 redirect to ftp://.
  int SendRequest(int methodIndex, std::string& ftpTarget);
  // Download without deciding about the connection; Download keeps it or closes it.
  int Transfer(const char* url, const char* localPath, bool forceFresh, bool saveToFile,
               int methodIndex, const char* body, char* redirect, std::size_t redirectSize);
  // 0 connected (`reused`: the kept connection), 1 network failure, 2 stopped, 3 failed.
  int OpenConnection(bool& reused);
  // Every block of one response shares the receive time-out as its deadline.
  int ReadHeaderBlock(HeaderBlockBuilder& block, bool& answered, const Deadline& deadline);
  // The usable response's framing and range, checked against what was asked: 0, 3, or -1
  // when the temporary file was discarded and the request goes out again without a range.
  int TakeResponse(const HttpResponse& response, std::uint32_t resumeFrom);
  void DiscardTemporaryFile();
  // Keeps the reason and writes it to the update log.
  void NoteRefusal(const std::string& reason);
  // One pass over the body into the temporary file: 0 complete, 2 stopped, 3 the file could
  // not be opened, -1 the pass failed and another may resume it.
  int ReceiveBody(bool& opened);
  int PostRecord(std::int32_t kind);
  int Finish();
  bool Stopping() const { return stop_.IsSet(); }
  // Records why the download fails, with the address asked for.
  void NoteFailure(std::string reason);
  // After a 404 or 400 for the names of the download: asks once more in the other form
  // (target_ changed, true) when that names the file differently.
  bool TryOtherNameForm(int status);

  StopSignal stop_;  // its event is also the connection's cancel event
  std::string localPath_;
  std::string tempPath_;
  bool saveToFile_ = true;
  TransferPace ownPace_;
  TransferPace* pace_ = &ownPace_;
  bool forceFresh_ = false;
  bool resumed_ = false;
  std::uint32_t totalSize_ = 0;
  std::uint32_t bytesSoFar_ = 0;
  std::uint32_t bodyLength_ = 0;
  bool bodyLengthKnown_ = false;  // stated by the response, possibly 0
  std::uint32_t bodyBytes_ = 0;
  bool chunked_ = false;  // the body comes in the chunked transfer coding
  std::uint32_t sizeLimit_ = kNoSizeLimit;
  FolderListing* listing_ = nullptr;
  // The validator of a fresh body, not yet beside its temporary file.
  std::string validatorToKeep_;
  TransferGuard::Verdict guardVerdict_ = TransferGuard::Verdict::kGo;
  LowSpeedRule lowSpeed_;
  std::string headerBlock_;
  std::int64_t lastModified_ = 0;
  std::string userAgent_{kDefaultUserAgent};
  TunnelTimeouts timeouts_{kDefaultHttpTimeout, kDefaultHttpTimeout, kDefaultHttpTimeout};
  RetryPolicy retry_;
  ProgressNotifier notify_;
  bool credentials_ = false;
  std::string user_;
  std::string password_;
  ClientProxySettings proxy_;
  HttpTarget target_;  // URL, host, path, port and referer
  std::string fileName_;
  int methodIndex_ = kHttpGet;
  std::string body_;
  std::string cookie_;
  bool cookieStore_ = false;
  const TlsTrust* trust_ = &TlsTrust::BuiltIn();
  std::string refusal_;
  TransferFailure failure_;
  NameFormMemory ownNameForm_;
  NameFormMemory* nameForm_ = &ownNameForm_;  // kept from download to download within a run
  std::string namesUrl_;                      // the URL as names (code page 936), unencoded
  NameForm askedForm_ = NameForm::kUtf8;      // the form target_ names the file in
  bool namesTarget_ = false;                  // target_ is namesUrl_ (no redirect since)
  bool triedOtherForm_ = false;
  Connection connection_;
  std::string connectionKey_;    // where connection_ leads: server, scheme and proxy
  bool keepConnection_ = false;  // the last response lets the connection serve again
  DWORD idleSince_ = 0;
  UniqueHandle file_;  // the temporary file while a body pass writes it
  // The CRC of the temporary file's bytes as they are written, while this Download wrote
  // all of them (`crcLength_` bytes so far).
  bool crcKnown_ = false;
  std::uint32_t crc_ = 0;
  std::uint32_t crcLength_ = 0;
  std::optional<std::uint32_t> writtenCrc_;
  TimerResolution timer_;
};

}  // namespace upd
