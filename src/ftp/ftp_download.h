// The FTP client: one control session per run and server (direct or through SOCKS), kept
// from file to file with a passive or active data connection per file, resumed transfers
// into a temporary file, progress records to the notify window. Download runs on the
// download task's worker thread; Stop comes from any thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "env/folder_listing.h"
#include "common/gbk_unicode.h"
#include "net/progress_record.h"
#include "net/buf_socket.h"
#include "net/name_form_memory.h"
#include "net/proxy_settings.h"
#include "net/socks_tunnel.h"
#include "net/transfer_failure.h"
#include "net/transfer_guard.h"
#include "net/transfer_result.h"

namespace upd {

// The login of an address without "user:password@"; servers only look for an e-mail-style
// password.
constexpr char kAnonymousUser[] = "anonymous";
constexpr char kDefaultFtpPassword[] = "updater@example.com";
constexpr DWORD kFtpDefaultTimeout = 120000;

// Results of one session step (OpenTransfer, ConnectVia); the numbers of the SOCKS tunnel.
enum FtpStepResult : int {
  kFtpOk = kTunnelOk,
  kFtpNetworkFailure = kTunnelNetworkFailure,
  kFtpStepStopped = kTunnelStopped,
  kFtpRefused = kTunnelRefused,
};

// The download task sets the proxy of both clients through ApplyProxy (ProxyClient).
class CFtpDownload : public ProxyClient {
 public:
  CFtpDownload();
  virtual ~CFtpDownload();
  CFtpDownload(const CFtpDownload&) = delete;
  CFtpDownload& operator=(const CFtpDownload&) = delete;

  // Notifications go to `window` only when enabled and the window exists.
  void SetNotifyWindow(HWND window, UINT message, bool enable);
  // A value of 0 keeps the current one.
  void SetTimeouts(DWORD send, DWORD receive, DWORD connect);
  // Kind in the client's own numbering (kFtpProxy*, net/proxy_rules.h); kFtpProxySystem
  // reads the system's socks= entry at once.
  void SetProxy(const char* host, int port, bool on, bool credentials, const char* user,
                const char* password, int kind) override;
  // The anonymous login's password (kDefaultFtpPassword until set); an address with
  // "user:password@" logs in with those instead.
  void SetLoginPassword(std::string_view password) { anonymousPassword_.assign(password); }
  // The size the file may have: a larger announced size, or data past it, fails the
  // download and discards the temporary file. kNoSizeLimit by default.
  void SetSizeLimit(std::uint32_t bytes) { sizeLimit_ = bytes; }
  // The download folders' listing of the run (nullptr: none); it must outlive the downloads.
  void SetFolderListing(FolderListing* listing) { listing_ = listing; }
  void SetLowSpeedRule(const LowSpeedRule& rule) { lowSpeed_ = rule; }

  void Stop();
  bool IsStopped() const;
  // From now on a stop stays until ClearStop(), also one that comes before a Download starts.
  void LeaveStopToOwner() { stop_.LeaveClearingToOwner(); }
  void ClearStop() { stop_.Clear(); }
  // Progress records carry `slot`.
  void SetSlotTag(std::uint32_t slot) { notify_.SetSlot(slot); }
  // What a session of any client sharing `shared` learnt about a server's names serves this
  // one's sessions too (nullptr: its own; not owned, outliving the downloads).
  void UseLearntForms(LearntNameForms* shared) { learnt_ = shared ? shared : &ownLearnt_; }

  // A TransferResult (never the redirect). The session logged in for an earlier file of the
  // same server (and login and proxy) serves this one too.
  int Download(const char* url, const char* localPath, bool fresh);
  // Says goodbye to the server and closes the kept session (the end of a run).
  void EndSession();

  // What the last Download learned; for the task's report and for tests.
  bool PassiveMode() const { return passive_; }
  bool ResumeSupported() const { return resumeSupported_; }
  std::uint32_t TotalSize() const { return totalSize_; }
  std::uint32_t BytesSoFar() const { return bytesSoFar_; }
  std::int64_t RemoteTime() const { return remoteTime_; }
  // The guard's verdict when it ended the last Download (too large, too slow); kGo otherwise.
  TransferGuard::Verdict GuardVerdict() const { return guardVerdict_; }
  const std::string& LocalPath() const { return localPath_; }
  const std::string& TempPath() const { return tempPath_; }
  // The last reply of the control connection, for the log.
  const std::string& LastReply() const { return lastReply_; }
  // Why the last Download failed on the network side; not set when it did not.
  const TransferFailure& Failure() const { return failure_; }
  // Control sessions opened (logins) since construction.
  int SessionsOpened() const { return sessionsOpened_; }
  // The form the current session names files in (UTF-8 when the server's FEAT lists UTF8).
  NameForm PathForm() const { return pathForm_; }

 private:
  bool Stopped() const { return stop_.IsSet(); }

  bool SendCommand(std::string_view command, std::string_view argument);
  bool ReadControlReply(std::string& text, int& code);
  // SendCommand and ReadControlReply; the reply's code, or -1 when either failed.
  int Exchange(std::string_view command, std::string_view argument);
  bool ReadDataLine(std::string& text);

  // Connects `socket` (already created) to host:port, directly or through the proxy. With
  // `bind` set (SOCKS only) it asks the proxy to listen instead and gives the address the
  // proxy listens on, in host order.
  int ConnectVia(CBufSocket& socket, const std::string& host, unsigned short port,
                 SocksBound* bound);
  SocksProxy Socks() const;

  // The kept session when it still serves this server, else a new one; then the steps of one
  // file up to its RETR. A kept session that has dropped is opened again, once; a non-ASCII
  // name the server does not find is asked once in the other form.
  int OpenTransfer(bool passive);
  // Connect, greeting, login, REST probe, FEAT (and OPTS UTF8 ON).
  int OpenSession();
  int Login();
  // False when the exchange itself failed; a server without FEAT or UTF8 keeps the code page.
  bool ChooseNameForm();
  // The steps of one file on an open session: listing, size, REST and RETR; `current` when
  // the local file already matches (nothing asked for).
  int PrepareTransfer(bool passive);
  // After a complete file: the server's reply to the transfer, so the session stays in step.
  void EndTransfer();
  // Record the failure for the log and return the result.
  int Lost(std::string_view step);
  int Refused(std::string_view command);
  std::string SessionKeyOf() const;
  std::string ServerKey() const;  // host and port
  // The form a session of this server learnt by a miss, when there is one.
  void TakeLearntForm();
  // PASV and the data connection to the port it names. kFtpOk, or kFtpRefused when the
  // reply is not a usable 227 (`refusedPasv` set), or the connection's failure.
  int OpenPassiveData(bool& refusedPasv);
  // The listener (or the proxy's BIND) and the PORT command; PORT must be answered 200.
  int OpenActiveData();
  // The server's connection to the listener, or the proxy's second BIND reply.
  int CompleteActiveData();
  // LIST and the first line of its answer: the size found and the remote time.
  int ReadListing(bool passive, std::uint32_t& size);

  int ReceiveFile();
  int Finish();
  void PostRecord(int kind);
  bool RecreateSocket(CBufSocket& socket, int ringSize);
  void CloseConnections();

  StopSignal stop_;  // its event is also both connections' cancel event
  std::string url_;
  std::string localPath_;
  std::string tempPath_;
  bool fresh_ = false;
  std::int64_t remoteTime_ = 0;
  bool resumeSupported_ = false;
  bool passive_ = true;
  std::uint32_t totalSize_ = 0;
  std::uint32_t bytesSoFar_ = 0;
  std::uint32_t remaining_ = 0;
  std::uint32_t bytesThisPass_ = 0;
  std::uint32_t sizeLimit_ = kNoSizeLimit;
  FolderListing* listing_ = nullptr;
  TransferGuard::Verdict guardVerdict_ = TransferGuard::Verdict::kGo;
  LowSpeedRule lowSpeed_;
  TunnelTimeouts timeouts_{kFtpDefaultTimeout, kFtpDefaultTimeout, kFtpDefaultTimeout};
  ProgressNotifier notify_;
  ClientProxySettings proxy_;
  std::string anonymousPassword_ = kDefaultFtpPassword;
  std::string loginUser_ = kAnonymousUser;
  std::string loginPassword_ = kDefaultFtpPassword;
  std::string host_;
  std::string remotePath_;
  std::string fileName_;
  unsigned short port_ = 21;
  CBufSocket control_;
  CBufSocket data_;
  CBufSocket listener_;  // the active mode's listener, when not through a proxy
  bool startPending_ = false;
  std::string lastReply_;
  TransferFailure failure_;
  std::string sessionKey_;  // server, login and proxy of the open control session
  int sessionsOpened_ = 0;
  NameForm pathForm_ = NameForm::kCodePage;
  LearntNameForms ownLearnt_;
  LearntNameForms* learnt_ = &ownLearnt_;
  std::string remoteName_;  // remotePath_ in pathForm_: what the commands name
  bool alreadyCurrent_ = false;
  bool retrNotFound_ = false;  // the last RETR was answered 550
};

}  // namespace upd
