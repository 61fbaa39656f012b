#include "ftp/ftp_download.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "common/text.h"
#include "common/text_cursor.h"
#include "env/path_rules.h"
#include "ftp/ftp_parse.h"
#include "net/transfer_file.h"
#include "net/url_scheme.h"

namespace upd {
namespace {

constexpr DWORD kProgressIntervalMs = 1000;
// Replaces a remaining_ of 0 in ReceiveFile, because 0 would cut the first block to nothing and
// end the pass as complete.
constexpr std::uint32_t kUnknownRemaining = 0xFFFFFFFF;

// Pairs the current time with the local year, since ParseListDate reads listing dates as local
// time and takes their year from here.
ListClock ClockNow() {
  SYSTEMTIME local;
  ::GetLocalTime(&local);
  return ListClock{static_cast<std::int64_t>(std::time(nullptr)), local.wYear};
}

bool HasLineBreak(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

bool IsSocksKind(int kind) { return kind >= kFtpProxySocks4 && kind <= kFtpProxySocks5; }

// What ReceiveFile ended with besides the Download results.
constexpr int kPassComplete = -1;
// Both values travel in the same int as the Download results, so they must differ from all of
// those: Download returns whatever is neither of the two to its caller.
constexpr int kPassEndedEarly = -2;

}  // namespace

CFtpDownload::CFtpDownload() = default;

CFtpDownload::~CFtpDownload() { CloseConnections(); }

void CFtpDownload::SetNotifyWindow(HWND window, UINT message, bool enable) {
  notify_.Set(window, message, enable);
}

void CFtpDownload::SetTimeouts(DWORD send, DWORD receive, DWORD connect) {
  timeouts_.Update(send, receive, connect);
}

void CFtpDownload::SetProxy(const char* host, int port, bool on, bool credentials, const char* user,
                            const char* password, int kind) {
  SetFtpProxy(proxy_, host, port, on, credentials, user, password, kind);
}

void CFtpDownload::Stop() { stop_.Set(); }

bool CFtpDownload::IsStopped() const { return stop_.IsSet(); }

// An empty argument adds no blank, so PASV goes out bare. "USER" with "anonymous" becomes 16
// bytes, CR LF included, and a shorter send counts as failure.
bool CFtpDownload::SendCommand(std::string_view command, std::string_view argument) {
  // A line break inside would let the text start a command of its own.
  if (HasLineBreak(command) || HasLineBreak(argument)) return false;
  std::string line(command);
  if (!argument.empty()) {
    line += ' ';
    line += argument;
  }
  line += "\r\n";
  int length = static_cast<int>(line.size());
  return control_.SendAll(line.data(), length, timeouts_.send) == length;
}

bool CFtpDownload::ReadControlReply(std::string& text, int& code) {
  text.clear();
  code = 0;
  FtpReplyAssembler reply;
  // Bounded: the assembler refuses a reply beyond kMaxFtpReplyText, and the whole reply
  // shares one receive time-out however slowly its lines come.
  const Deadline deadline(::GetTickCount(), timeouts_.receive);
  for (;;) {
    // One byte longer than the offer and zeroed, so that TextOf finds a terminator even after a
    // line of full length.
    char line[kFtpLineOffer + 1] = {};
    DWORD left = deadline.Left(::GetTickCount());
    if (left == 0 || control_.ReadLine(line, static_cast<int>(kFtpLineOffer), left) != 0) {
      return false;
    }
    FtpReplyAssembler::Step step = reply.Add(TextOf(line));
    if (step == FtpReplyAssembler::Step::kFailed) return false;
    if (step == FtpReplyAssembler::Step::kDone) break;
  }
  text = reply.text();
  code = reply.code();
  // Replaced only by a complete reply. OpenPassiveData and the SIZE step parse it right after
  // their Exchange, so no other command may come between.
  lastReply_ = text;
  return true;
}

// The -1 cannot be mistaken for a reply: parsed codes run from 0 to 999, and a reply without three
// leading digits gives 0, which callers treat as an unexpected answer rather than a lost
// connection.
int CFtpDownload::Exchange(std::string_view command, std::string_view argument) {
  std::string text;
  int code = 0;
  if (!SendCommand(command, argument) || !ReadControlReply(text, code)) return -1;
  return code;
}

bool CFtpDownload::ReadDataLine(std::string& text) {
  char line[kFtpLineOffer + 1] = {};
  if (data_.ReadLine(line, static_cast<int>(kFtpLineOffer), timeouts_.receive) != 0) return false;
  text.assign(TextOf(line));
  return true;
}

// Closing first lets one member serve several connections in turn, as data_ does for the listing
// and then for the file.
bool CFtpDownload::RecreateSocket(CBufSocket& socket, int ringSize) {
  socket.Close();
  return socket.Create(AF_INET, SOCK_STREAM, 0, ringSize);
}

void CFtpDownload::CloseConnections() {
  control_.Close();
  data_.Close();
  listener_.Close();
}

// Every kind other than 4 and 4a comes out as version 5, so callers rule out the non-SOCKS kinds
// first.
SocksProxy CFtpDownload::Socks() const {
  return SocksProxyOf(proxy_, proxy_.kind == kFtpProxySocks4    ? SocksVersion::k4
                              : proxy_.kind == kFtpProxySocks4a ? SocksVersion::k4a
                                                                : SocksVersion::k5);
}

int CFtpDownload::ConnectVia(CBufSocket& socket, const std::string& host, unsigned short port,
                             SocksBound* bound) {
  int kind = proxy_.useProxy ? proxy_.kind : kFtpProxyNone;
  // A kind outside the known range is refused rather than connected directly, which would silently
  // bypass the configured proxy.
  if (kind > kFtpProxySocks5 || kind < kFtpProxyNone) return kFtpRefused;
  if (Stopped()) return kFtpStepStopped;
  if (kind == kFtpProxyNone) {
    return socket.ConnectHost(host.c_str(), port, timeouts_.connect) ? kFtpOk : kFtpNetworkFailure;
  }
  return OpenSocksTunnel(socket, Socks(), host, port, timeouts_, stop_, bound);
}

int CFtpDownload::Login() {
  int code = Exchange("USER", loginUser_);
  if (code < 0) return Lost("USER");
  if (Stopped()) return kFtpStepStopped;
  if (code == 230) return kFtpOk;
  if (code != 331) return Refused("USER " + loginUser_);
  code = Exchange("PASS", loginPassword_);
  if (code < 0) return Lost("PASS");
  if (Stopped()) return kFtpStepStopped;
  // The reply is logged, never the password.
  return code == 230 ? kFtpOk : Refused("PASS");
}

// Two failures share kFtpRefused here: only an unusable reply sets refusedPasv, which lets
// OpenTransfer fall back to active mode for the listing, while a socket that cannot be created
// ends the session.
int CFtpDownload::OpenPassiveData(bool& refusedPasv) {
  refusedPasv = false;
  int code = Exchange("PASV", "");
  if (code < 0) return kFtpNetworkFailure;
  if (Stopped()) return kFtpStepStopped;
  std::string pasvHost;
  unsigned short pasvPort = 0;
  if (code != 227 || !ParsePasvReply(lastReply_, pasvHost, pasvPort)) {
    refusedPasv = true;
    return kFtpRefused;
  }
  if (!RecreateSocket(data_, kTransferRingSize)) return kFtpRefused;
  // The data connection goes to the server already in use, whatever address the reply
  // names: a reply must not steer the client to another host.
  return ConnectVia(data_, host_, pasvPort, nullptr);
}

// Prepares the receiving end before PORT announces it, because the server may connect as soon as
// the following LIST or RETR reaches it. Through a proxy the announced address is the one the
// proxy listens on, and data_ stays connected to the proxy for the second reply.
int CFtpDownload::OpenActiveData() {
  std::string argument;
  if (proxy_.useProxy && IsSocksKind(proxy_.kind)) {
    if (!RecreateSocket(data_, kTransferRingSize)) return kFtpRefused;
    SocksBound bound;
    int result = ConnectVia(data_, host_, port_, &bound);
    if (result != kFtpOk) return result;
    argument = FormatPortArgument(DottedAddress(bound.address), bound.port);
  } else {
    listener_.Close();
    if (!listener_.Create(AF_INET, SOCK_STREAM, 0, kListenerRingSize)) return kFtpRefused;
    char local[128] = {};
    unsigned short controlPort = 0;
    if (!control_.GetLocalAddress(local, sizeof local, &controlPort)) return kFtpNetworkFailure;
    // Listen on the control connection's own address only, not on every interface.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::inet_addr(local);
    // Port 0 lets the system choose a free port; GetLocalAddress reads the choice after Bind, and
    // PORT then announces it.
    address.sin_port = 0;
    char unused[128] = {};
    unsigned short listenPort = 0;
    if (!listener_.Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address) ||
        !listener_.Listen(1) || !listener_.GetLocalAddress(unused, sizeof unused, &listenPort)) {
      return kFtpNetworkFailure;
    }
    argument = FormatPortArgument(TextOf(local), listenPort);
  }
  if (Stopped()) return kFtpStepStopped;
  int code = Exchange("PORT", argument);
  if (code < 0) return kFtpNetworkFailure;
  if (Stopped()) return kFtpStepStopped;
  return code == 200 ? kFtpOk : kFtpRefused;
}

// Must follow a LIST or RETR that the server has accepted, since the server opens its connection
// only then. Either way data_ ends up as the connection to read from.
int CFtpDownload::CompleteActiveData() {
  if (proxy_.useProxy && IsSocksKind(proxy_.kind)) {
    return ReadSocksBindReply(data_, Socks().version, timeouts_.receive, stop_);
  }
  // A server that never connects must not hang the download: the wait is bounded by the
  // receive time-out as well as cut short by Stop.
  UniqueSocket accepted = listener_.Accept(nullptr, nullptr, stop_.Event(), timeouts_.receive);
  listener_.Close();
  if (!accepted.IsValid()) return Stopped() ? kFtpStepStopped : kFtpNetworkFailure;
  data_.Close();
  // The accepted socket moves into data_, so the reading code is the same for active and passive
  // mode.
  if (!data_.Create(AF_INET, SOCK_STREAM, 0, kTransferRingSize, std::move(accepted))) {
    return kFtpRefused;
  }
  return Stopped() ? kFtpStepStopped : kFtpOk;
}

int CFtpDownload::ReadListing(bool passive, std::uint32_t& size) {
  if (!passive) {
    int result = OpenActiveData();
    if (result != kFtpOk) return result;
  }
  int code = Exchange("LIST", remoteName_);
  if (code < 0) return kFtpNetworkFailure;
  if (Stopped()) return kFtpStepStopped;
  if (code != 125 && code != 150) {
    data_.Close();
    listener_.Close();
    return kFtpOk;
  }
  if (!passive) {
    int result = CompleteActiveData();
    if (result != kFtpOk) return result;
  }
  std::string line;
  // A line about another file (a link, a folder's listing) says nothing about this one.
  if (ReadDataLine(line) && ListLineNames(line, RemoteFileName(remoteName_))) {
    ParseListLine(line, ClockNow(), size, remoteTime_);
  }
  data_.Close();
  if (Stopped()) return kFtpStepStopped;
  std::string text;
  if (!ReadControlReply(text, code) || (code != 250 && code != 226)) return kFtpNetworkFailure;
  return Stopped() ? kFtpStepStopped : kFtpOk;
}

int CFtpDownload::Lost(std::string_view step) {
  if (!failure_.IsSet()) failure_.reason = SocketReason(step, control_.GetError());
  return kFtpNetworkFailure;
}

int CFtpDownload::Refused(std::string_view command) {
  std::string_view reply = lastReply_;
  reply = TrimSpace(reply.substr(0, reply.find('\n')));
  failure_.reason = "FTP " + std::string(command) + ": " + std::string(reply);
  std::uint64_t code = 0;
  if (TextCursor(reply).TakeUnsigned(code, 999, 3)) failure_.status = static_cast<int>(code);
  return kFtpRefused;
}

std::string CFtpDownload::SessionKeyOf() const {
  return host_ + ":" + std::to_string(port_) + " " + loginUser_ + ":" + loginPassword_ + " via " +
         (proxy_.useProxy ? std::to_string(proxy_.kind) + ":" + proxy_.host + ":" +
                                std::to_string(proxy_.port) + ":" + proxy_.user
                          : std::string("direct"));
}

bool CFtpDownload::ChooseNameForm() {
  pathForm_ = NameForm::kCodePage;
  std::string features;
  int code = 0;
  if (!SendCommand("FEAT", "") || !ReadControlReply(features, code)) return false;
  if (code != 211 || !FeatListsUtf8(features)) return true;
  // A server that lists UTF8 takes UTF-8 paths (RFC 2640); some switch to it only on OPTS
  // UTF8 ON, others are always in UTF-8 and refuse the command, which changes nothing.
  if (Exchange("OPTS", "UTF8 ON") < 0) return false;
  pathForm_ = NameForm::kUtf8;
  return true;
}

int CFtpDownload::OpenSession() {
  CloseConnections();
  if (!RecreateSocket(control_, kTransferRingSize)) return kFtpRefused;
  int result = ConnectVia(control_, host_, port_, nullptr);
  if (result == kFtpNetworkFailure) {
    return Lost("connecting to " + host_ + ":" + std::to_string(port_));
  }
  if (result == kFtpRefused) {
    failure_.reason = "refused by the proxy";
    return result;
  }
  if (result != kFtpOk) return result;
  if (Stopped()) return kFtpStepStopped;
  std::string greeting;
  int code = 0;
  if (!ReadControlReply(greeting, code)) return Lost("reading the greeting");
  if (Stopped()) return kFtpStepStopped;
  // A server that turns the client away (421, too many users) says so in its greeting.
  if (code >= 400) return Refused("greeting");
  ++sessionsOpened_;
  result = Login();
  if (result != kFtpOk) return result;

  code = Exchange("REST", "10");
  if (code < 0) return Lost("REST");
  resumeSupported_ = code == 350;
  if (Stopped()) return kFtpStepStopped;
  if (!ChooseNameForm()) return Lost("FEAT");
  if (Stopped()) return kFtpStepStopped;
  sessionKey_ = SessionKeyOf();
  return kFtpOk;
}

std::string CFtpDownload::ServerKey() const { return host_ + ":" + std::to_string(port_); }

void CFtpDownload::TakeLearntForm() {
  // Another session (of this client or one sharing the memory) may have learnt it meanwhile.
  if (std::optional<NameForm> learnt = learnt_->For(ServerKey())) pathForm_ = *learnt;
}

int CFtpDownload::OpenTransfer(bool passive) {
  alreadyCurrent_ = false;
  const bool kept = control_.IsOpen() && sessionKey_ == SessionKeyOf();
  if (!kept) {
    int result = OpenSession();
    if (result != kFtpOk) return result;
  }
  TakeLearntForm();
  int result = PrepareTransfer(passive);
  if (kept && result == kFtpNetworkFailure && !Stopped()) {
    // The kept session has dropped (an idle time-out of the server): once more, on a new one.
    failure_.reason.clear();
    result = OpenSession();
    if (result != kFtpOk) return result;
    TakeLearntForm();
    result = PrepareTransfer(passive);
  }
  if (result == kFtpRefused && retrNotFound_ && !Stopped() &&
      NameInForm(remotePath_, OtherForm(pathForm_)) != remoteName_) {
    // Servers that pass names through as bytes (vsftpd without utf8_filesystem) do not say
    // which form their disk holds: a name not found is asked once in the other form, which
    // then serves the rest of the session.
    const std::string refusal = failure_.reason;
    pathForm_ = OtherForm(pathForm_);
    failure_.reason.clear();
    result = PrepareTransfer(passive);
    if (result == kFtpRefused && retrNotFound_) {
      pathForm_ = OtherForm(pathForm_);
      failure_.reason = refusal;
    } else if (result == kFtpOk) {
      learnt_->Learn(ServerKey(), pathForm_);
    }
  }
  return result;
}

int CFtpDownload::PrepareTransfer(bool passive) {
  retrNotFound_ = false;
  remoteName_ = NameInForm(remotePath_, pathForm_);
  int code = Exchange("TYPE", "A");
  // 421: the server is closing the session (its idle time-out came first).
  if (code < 0 || code == 421) return Lost("TYPE A");
  if (code != 200) return Refused("TYPE A");
  if (Stopped()) return kFtpStepStopped;

  int result = kFtpOk;
  bool listPassive = false;
  if (passive) {
    bool refusedPasv = false;
    result = OpenPassiveData(refusedPasv);
    if (refusedPasv) {
      passive_ = false;  // for every later session of this object as well
    } else if (result != kFtpOk) {
      return result == kFtpNetworkFailure ? Lost("the passive data connection") : result;
    } else {
      listPassive = true;
    }
    if (Stopped()) return kFtpStepStopped;
  }

  remoteTime_ = ClockNow().now;
  std::uint32_t sizeFound = 0;
  result = ReadListing(listPassive, sizeFound);
  if (result == kFtpNetworkFailure) return Lost("LIST");
  if (result != kFtpOk) return result;

  if (Exchange("TYPE", "I") < 0) return Lost("TYPE I");
  if (Stopped()) return kFtpStepStopped;

  bool transferPassive = passive && passive_;
  if (transferPassive) {
    bool refusedPasv = false;
    result = OpenPassiveData(refusedPasv);
    if (refusedPasv) {
      Refused("PASV");
      return kFtpNetworkFailure;
    }
  } else {
    result = OpenActiveData();
  }
  if (result == kFtpNetworkFailure) return Lost("the data connection");
  if (result != kFtpOk) return result;
  if (Stopped()) return kFtpStepStopped;

  // SIZE names the file exactly; it wins over the listing whenever the server answers it.
  code = Exchange("SIZE", remoteName_);
  if (code < 0) return Lost("SIZE");
  std::uint32_t sized = 0;
  if (code == 213 && ParseSizeReply(lastReply_, sized)) sizeFound = sized;
  if (Stopped()) return kFtpStepStopped;
  if (!TransferGuard(sizeLimit_).Fits(sizeFound)) {
    guardVerdict_ = TransferGuard::Verdict::kTooLarge;
    failure_.reason = "the server announces " + std::to_string(sizeFound) + " bytes, more than " +
                      std::to_string(sizeLimit_);
    return kFtpRefused;
  }

  fileName_.assign(RemoteFileName(remotePath_));
  if (EndsWithBackslash(localPath_)) {
    // The name comes from the server's description and becomes a path.
    if (!IsSafeRelativeName(fileName_)) {
      failure_.reason = "not a name a file may have: " + fileName_;
      return kFtpRefused;
    }
    tempPath_ = localPath_ + fileName_ + ".tmp";
  }
  // Asked before RETR, so a current file leaves the session with nothing in flight.
  const std::string target = EndsWithBackslash(localPath_) ? localPath_ + fileName_ : localPath_;
  if (!fresh_ && IsAlreadyCurrent(target, remoteTime_, sizeFound, listing_)) {
    totalSize_ = sizeFound;
    data_.Close();
    listener_.Close();
    alreadyCurrent_ = true;
    return kFtpOk;
  }

  bytesSoFar_ = 0;
  if (resumeSupported_) {
    if (!fresh_) {
      if (std::optional<LocalFileInfo> held = StatFile(tempPath_, listing_))
        bytesSoFar_ = held->size;
    }
    // A temporary file longer than the remote file (or than the file may be) cannot be its
    // beginning: start over.
    if ((sizeFound != 0 && bytesSoFar_ > sizeFound) || bytesSoFar_ > sizeLimit_) bytesSoFar_ = 0;
    code = Exchange("REST", std::to_string(bytesSoFar_));
    if (code < 0) return Lost("REST");
    if (code != 350) {
      Refused("REST " + std::to_string(bytesSoFar_));
      return kFtpNetworkFailure;
    }
    if (Stopped()) return kFtpStepStopped;
  }
  totalSize_ = sizeFound;
  // Without a known size the rest is read until the server closes.
  remaining_ = totalSize_ > bytesSoFar_ ? totalSize_ - bytesSoFar_ : 0;

  code = Exchange("RETR", remoteName_);
  if (code < 0) return Lost("RETR");
  retrNotFound_ = code == 550;
  if (code != 110 && code != 125 && code != 150) return Refused("RETR");
  if (Stopped()) return kFtpStepStopped;
  if (!transferPassive) {
    result = CompleteActiveData();
    return result == kFtpNetworkFailure ? Lost("the server's data connection") : result;
  }
  return kFtpOk;
}

void CFtpDownload::EndTransfer() {
  data_.Close();
  std::string text;
  int code = 0;
  // Without the transfer's final reply read, the next command's reply would be taken for it.
  if (!ReadControlReply(text, code) || (code != 226 && code != 250)) CloseConnections();
}

void CFtpDownload::EndSession() {
  if (control_.IsOpen()) SendCommand("QUIT", "");
  CloseConnections();
}

// The record holds the counters as they stand now, and its ownership passes to the notifier.
void CFtpDownload::PostRecord(int kind) {
  if (!notify_.IsOn() || IsStopped()) return;
  auto record = std::make_unique<ProgressRecord>();
  record->kind = kind;
  record->totalSize = totalSize_;
  record->received = bytesSoFar_;
  record->fileName = fileName_;
  notify_.Post(kNotifyFtpRecord, std::move(record));
}

int CFtpDownload::ReceiveFile() {
  UniqueHandle file = OpenTempFile(tempPath_, bytesSoFar_ != 0, listing_);
  if (!file.IsValid()) return kTransferFailed;
  if (startPending_) {
    PostRecord(kProgressStarted);
    PostRecord(kProgressOpened);
    PostRecord(kProgressBytes);
    startPending_ = false;
  }
  DWORD windowStart = ::GetTickCount();
  bytesThisPass_ = 0;
  if (remaining_ == 0) remaining_ = kUnknownRemaining;
  std::unique_ptr<char[]> buffer(new char[kBodyReadSize]);
  TransferGuard guard(sizeLimit_, lowSpeed_);
  guard.Start(::GetTickCount());
  // Each turn takes at least one byte of at most remaining_ (below 4 GiB), or ends.
  for (;;) {
    if (Stopped()) return kTransferStopped;
    int received = data_.Read(buffer.get(), kBodyReadSize, timeouts_.receive);
    if (Stopped()) return kTransferStopped;
    if (received <= 0) {
      if (remaining_ != kUnknownRemaining) return kPassEndedEarly;
      return CloseCompleteTempFile(file, remoteTime_) ? kPassComplete : kPassEndedEarly;
    }
    // Bytes beyond the announced size are not part of the file.
    DWORD take = static_cast<DWORD>(received);
    if (take > remaining_ - bytesThisPass_) take = remaining_ - bytesThisPass_;
    TransferGuard::Verdict verdict =
        guard.Note(std::uint64_t{bytesSoFar_} + take, take, ::GetTickCount());
    if (verdict != TransferGuard::Verdict::kGo) {
      guardVerdict_ = verdict;
      file.Reset();
      // Data past the size the file may have (a RETR without a known size) is no version
      // of it.
      if (verdict == TransferGuard::Verdict::kTooLarge) ::DeleteFileA(tempPath_.c_str());
      return kTransferFailed;
    }
    const std::uint64_t after = std::uint64_t{bytesSoFar_} + take;
    const WriteOutcome write = WriteTempFile(file, tempPath_, buffer.get(), take,
                                             totalSize_ > after ? totalSize_ - after : 0);
    if (write == WriteOutcome::kDiskFull) return kTransferDiskFull;
    if (write == WriteOutcome::kFailed) return kPassEndedEarly;
    bytesThisPass_ += take;
    bytesSoFar_ += take;
    DWORD now = ::GetTickCount();
    if (now - windowStart >= kProgressIntervalMs || bytesSoFar_ >= totalSize_) {
      PostRecord(kProgressBytes);
      windowStart = now;
    }
    if (bytesThisPass_ >= remaining_) {
      return CloseCompleteTempFile(file, remoteTime_) ? kPassComplete : kPassEndedEarly;
    }
  }
}

int CFtpDownload::Finish() {
  EndTransfer();
  return CommitDownload(tempPath_, localPath_, listing_) ? kTransferDone : kTransferFailed;
}

int CFtpDownload::Download(const char* url, const char* localPath, bool fresh) {
  fresh_ = fresh;
  stop_.ClearForTransfer();
  guardVerdict_ = TransferGuard::Verdict::kGo;
  failure_.Clear();
  tempPath_.clear();
  url_.assign(TrimSpace(url != nullptr ? url : ""));
  failure_.address = WithoutPassword(url_);
  if (url_.empty()) return kTransferFailed;
  FtpUrl parsed;
  if (!ParseFtpUrl(url_, parsed) && !ParseFtpUrl("ftp://" + url_, parsed)) {
    failure_.reason = "not an ftp:// address";
    return kTransferFailed;
  }
  host_ = parsed.host;
  remotePath_ = parsed.path;
  port_ = parsed.port;
  loginUser_ = parsed.hasLogin ? parsed.user : kAnonymousUser;
  loginPassword_ = parsed.hasLogin ? parsed.password : anonymousPassword_;
  localPath_.assign(TrimSpace(localPath != nullptr ? localPath : ""));
  if (localPath_.empty()) localPath_ = "C:\\";
  if (!EndsWithBackslash(localPath_)) tempPath_ = localPath_ + ".tmp";

  if (!stop_.IsValid()) return kTransferFailed;
  control_.SetCancelEvent(stop_.Event());
  data_.SetCancelEvent(stop_.Event());
  totalSize_ = bytesSoFar_ = remaining_ = bytesThisPass_ = 0;
  startPending_ = true;

  // Sessions that make the temporary file grow are bounded by the file's size; the others
  // by the stall counter.
  StallCounter stalls;
  for (;;) {
    int result = OpenTransfer(passive_);
    if (Stopped()) {
      CloseConnections();
      return kTransferStopped;
    }
    if (result != kFtpOk) {
      CloseConnections();
      return result == kFtpStepStopped ? kTransferStopped : kTransferFailed;
    }
    stalls.Begin(bytesSoFar_);
    if (EndsWithBackslash(localPath_)) localPath_ += fileName_;
    if (alreadyCurrent_) return kTransferCurrent;
    int pass = ReceiveFile();
    if (pass == kPassComplete) return Finish();
    // A pass that ended early leaves the session out of step: the next one is new.
    CloseConnections();
    if (pass != kPassEndedEarly) return pass;
    if (stalls.Stalled(bytesSoFar_)) {
      failure_.reason =
          SocketReason("the data connection ended early, " + std::to_string(bytesSoFar_) + " of " +
                           std::to_string(totalSize_) + " bytes, again and again",
                       data_.GetError());
      return kTransferFailed;
    }
  }
}

}  // namespace upd
