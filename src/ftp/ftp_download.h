// The FTP client: one control session per attempt (direct or through SOCKS, passive or
// active data connection), resumed transfers into a temporary file, progress records to the
// notify window. Download runs on the download task's worker thread; Stop comes from any
// thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/progress_record.h"
#include "net/buf_socket.h"
#include "net/proxy_settings.h"
#include "net/socks_tunnel.h"
#include "net/transfer_guard.h"
#include "net/transfer_result.h"

namespace upd {

// The anonymous login's password; servers only look for an e-mail-style text.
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
  // The anonymous login's password (kDefaultFtpPassword until set).
  void SetLoginPassword(std::string_view password) { loginPassword_.assign(password); }
  // The size the file may have: a larger announced size, or data past it, fails the
  // download and discards the temporary file. kNoSizeLimit by default.
  void SetSizeLimit(std::uint32_t bytes) { sizeLimit_ = bytes; }
  void SetLowSpeedRule(const LowSpeedRule& rule) { lowSpeed_ = rule; }

  void Stop();
  bool IsStopped() const;

  // A TransferResult (never the redirect).
  int Download(const char* url, const char* localPath, bool fresh);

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

  int OpenTransfer(bool passive);
  int Login();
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
  TransferGuard::Verdict guardVerdict_ = TransferGuard::Verdict::kGo;
  LowSpeedRule lowSpeed_;
  TunnelTimeouts timeouts_{kFtpDefaultTimeout, kFtpDefaultTimeout, kFtpDefaultTimeout};
  ProgressNotifier notify_;
  ClientProxySettings proxy_;
  std::string loginUser_ = "anonymous";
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
};

}  // namespace upd
