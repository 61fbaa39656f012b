#include "http/http_download.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "common/text.h"
#include "env/file_helpers.h"
#include "net/socks_packet.h"

namespace upd {
namespace {

// FILETIME counts 100 ns steps from 1601; the HTTP times count seconds from 1970.
constexpr std::int64_t kEpochDifference = 11644473600LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

std::int64_t SecondsOf(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<std::int64_t>(v.QuadPart / kTicksPerSecond) - kEpochDifference;
}

FILETIME FileTimeOf(std::int64_t seconds) {
  ULARGE_INTEGER v;
  v.QuadPart = static_cast<ULONGLONG>(std::max<std::int64_t>(seconds + kEpochDifference, 0)) *
               kTicksPerSecond;
  FILETIME t;
  t.dwLowDateTime = v.LowPart;
  t.dwHighDateTime = v.HighPart;
  return t;
}

std::int64_t NowSeconds() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return SecondsOf(now);
}

bool FileInfo(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& info) {
  return ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Size of a file, low 32 bits, as the client counts; none when it does not exist.
std::optional<std::uint32_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!FileInfo(path, info)) return std::nullopt;
  return info.nFileSizeLow;
}

// Sets only the modification time; failures are ignored, the file is in place anyway.
void SetModificationTime(const std::string& path, std::int64_t seconds) {
  UniqueHandle file(::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return;
  FILETIME modified = FileTimeOf(seconds);
  ::SetFileTime(file.Get(), nullptr, nullptr, &modified);
}

}  // namespace

// The stop event exists from the start: Stop may come from another thread at any time.
CHttpDownload::CHttpDownload() : stopEvent_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CHttpDownload::~CHttpDownload() {
  file_.Reset();
  socket_.Close();
  socket_.SetCancelEvent(nullptr);
}

void CHttpDownload::Stop() {
  stopFlag_.store(1);
  if (stopEvent_.IsValid()) ::SetEvent(stopEvent_.Get());
}

bool CHttpDownload::IsStopped() const {
  return stopEvent_.IsValid() && ::WaitForSingleObject(stopEvent_.Get(), 0) == WAIT_OBJECT_0;
}

void CHttpDownload::SetNotifyWindow(HWND window, UINT message, bool enable) {
  notify_.Set(window, message, enable);
}

void CHttpDownload::SetTimeouts(DWORD send, DWORD receive, DWORD connect) {
  if (send != 0) sendTimeout_ = send;
  if (receive != 0) receiveTimeout_ = receive;
  if (connect != 0) connectTimeout_ = connect;
}

void CHttpDownload::SetCredentials(bool on, const char* user, const char* password) {
  credentials_ = on;
  user_ = on && user ? user : "";
  password_ = on && password ? password : "";
}

void CHttpDownload::SetRetryPolicy(int mode, int maxRetries, DWORD delay) {
  retry_.mode = mode;
  retry_.maxRetries = maxRetries;
  retry_.delay = delay;
}

bool CHttpDownload::CreateSocket() {
  socket_.Close();
  return socket_.Create(AF_INET, SOCK_STREAM, 0, kTransferRingSize);
}

int CHttpDownload::Download(const char* url, const char* localPath, bool forceFresh,
                            bool saveToFile, int methodIndex, const char* body, char* redirect,
                            std::size_t redirectSize) {
  stopFlag_.store(0);
  retry_.retriesMade = 0;
  forceFresh_ = forceFresh;
  saveToFile_ = saveToFile;
  methodIndex_ = methodIndex;
  tempPath_.clear();
  body_ = body ? body : "";
  if (redirect != nullptr && redirectSize > 0) redirect[0] = '\0';

  std::string_view given = TrimSpace(url ? url : "");
  if (given.empty()) return kHttpFailed;
  if (!target_.SetFromNames(given) && !target_.SetFromNames("http://" + std::string(given))) {
    return kHttpFailed;
  }

  localPath_ = std::string(TrimSpace(localPath ? localPath : ""));
  if (localPath_.empty()) localPath_ = "C:\\";
  if (!EndsWithBackslash(localPath_)) tempPath_ = localPath_ + ".tmp";

  if (!stopEvent_.IsValid()) return kHttpFailed;
  socket_.SetCancelEvent(stopEvent_.Get());
  ::ResetEvent(stopEvent_.Get());
  bodyBytes_ = bytesSoFar_ = totalSize_ = bodyLength_ = 0;

  ScopedTimerResolution fineSleeps(timer_);
  bool opened = false;
  // Body passes resume one another without limit while the file grows; passes that add
  // nothing (a server that cuts at the same point every time) are counted.
  std::optional<std::uint32_t> largest;
  int stalled = 0;
  for (;;) {
    std::string ftpTarget;
    int sent = SendRequest(methodIndex_, ftpTarget);
    if (Stopping()) return kHttpStopped;
    if (sent == kHttpNetworkFailure) {
      if (retry_.mode == 1) {
        if (retry_.retriesMade > retry_.maxRetries) return kHttpFailed;
        ++retry_.retriesMade;
      } else if (retry_.mode != 2) {
        return kHttpFailed;
      }
      if (retry_.delay > 0 &&
          ::WaitForSingleObject(stopEvent_.Get(), retry_.delay) == WAIT_OBJECT_0) {
        return kHttpStopped;
      }
      continue;
    }
    if (sent == kHttpFtpRedirect && redirect != nullptr && redirectSize > 0) {
      CopyText(redirect, redirectSize, ftpTarget);
    }
    if (sent != kHttpDone) return sent;
    if (!saveToFile_) {
      CloseSocket();
      return kHttpDone;
    }
    if (EndsWithBackslash(localPath_)) localPath_ += fileName_;

    if (!forceFresh_) {
      WIN32_FILE_ATTRIBUTE_DATA info;
      if (FileInfo(localPath_, info)) {
        std::int64_t apart = SecondsOf(info.ftLastWriteTime) - lastModified_;
        if (apart >= -2 && apart <= 2 && info.nFileSizeLow == totalSize_) {
          CloseSocket();
          return kHttpCurrent;
        }
      }
    }

    // The temporary file's name is known once the first request went out.
    if (!largest) largest = FileSize(tempPath_).value_or(0);
    int pass = ReceiveBody(opened);
    if (pass != -1) {
      if (pass != kHttpDone) return pass;
      return Finish();
    }
    std::uint32_t size = FileSize(tempPath_).value_or(0);
    if (size > *largest) {
      largest = size;
      stalled = 0;
    } else if (++stalled >= kMaxStalledPasses) {
      CloseSocket();
      return kHttpFailed;
    }
  }
}

int CHttpDownload::ReceiveBody(bool& opened) {
  file_.Reset(::CreateFileA(tempPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.IsValid()) return kHttpFailed;
  bool positioned =
      resumed_ ? ::SetFilePointer(file_.Get(), 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER
               : ::SetFilePointer(file_.Get(), 0, nullptr, FILE_BEGIN) == 0 &&
                     ::SetEndOfFile(file_.Get());
  if (!positioned) {
    file_.Reset();
    return kHttpFailed;
  }
  if (!opened) {
    opened = true;
    if (notify_.IsOn()) {
      for (std::int32_t kind : {kProgressStarted, kProgressOpened, kProgressBytes}) {
        if (PostRecord(kind) == kHttpStopped) return kHttpStopped;
      }
    }
  }
  bodyBytes_ = 0;
  DWORD lastProgress = ::GetTickCount();
  if (bodyLength_ == 0) bodyLength_ = 0xFFFFFFFFu;
  const bool lengthKnown = bodyLength_ != 0xFFFFFFFFu;
  bool failed = false;
  char buffer[kHttpBlockSize + 1] = {};
  while (bodyBytes_ < bodyLength_) {
    if (Stopping()) {
      file_.Reset();
      return kHttpStopped;
    }
    std::uint32_t allowance = meter_.Allowance(::GetTickCount());
    if (allowance == 0) {
      // The window's share is used up; the meter opens the next window within a second.
      ::Sleep(1);
      continue;
    }
    // Never more than the response still owes: extra bytes would land in the file.
    std::uint32_t ask = std::min<std::uint32_t>(allowance, kHttpBlockSize);
    if (lengthKnown) ask = std::min(ask, bodyLength_ - bodyBytes_);
    int got = socket_.Read(buffer, static_cast<int>(ask), receiveTimeout_);
    if (Stopping()) {
      file_.Reset();
      return kHttpStopped;
    }
    if (got <= 0) {
      failed = lengthKnown;
      break;
    }
    meter_.AddBytes(static_cast<std::uint32_t>(got), ::GetTickCount());
    DWORD written = 0;
    if (!::WriteFile(file_.Get(), buffer, static_cast<DWORD>(got), &written, nullptr) ||
        written != static_cast<DWORD>(got)) {
      failed = true;
      break;
    }
    bodyBytes_ += static_cast<std::uint32_t>(got);
    bytesSoFar_ += static_cast<std::uint32_t>(got);
    if (notify_.IsOn()) {
      DWORD now = ::GetTickCount();
      if (now - lastProgress >= 1000 || bytesSoFar_ >= totalSize_) {
        lastProgress = now;
        if (PostRecord(kProgressBytes) == kHttpStopped) return kHttpStopped;
      }
    }
  }
  file_.Reset();
  return failed ? -1 : kHttpDone;
}

int CHttpDownload::PostRecord(std::int32_t kind) {
  std::unique_ptr<ProgressRecord> record(new (std::nothrow) ProgressRecord);
  if (!record) return kHttpDone;
  if (IsStopped()) {
    file_.Reset();
    return kHttpStopped;
  }
  record->kind = kind;
  record->totalSize = totalSize_;
  record->received = bytesSoFar_;
  record->fileName = fileName_;
  notify_.Post(2, std::move(record));
  return kHttpDone;
}

int CHttpDownload::Finish() {
  CloseSocket();
  // One rename that replaces the old file: there is no moment without either file. A
  // refused rename is a failure; the temporary file stays for the next attempt.
  if (!::MoveFileExA(tempPath_.c_str(), localPath_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return kHttpFailed;
  }
  SetModificationTime(localPath_, lastModified_);
  return kHttpDone;
}

int CHttpDownload::SendRequest(int methodIndex, std::string& ftpTarget) {
  if (methodIndex < 0 || methodIndex >= kHttpMethodCount) return kHttpFailed;
  methodIndex_ = methodIndex;
  int redirects = 0;
  int sendTimeouts = 0;
  for (;;) {
    bytesSoFar_ = 0;
    bodyLength_ = 0;
    headerBlock_.clear();
    if (!CreateSocket()) return kHttpFailed;
    if (Stopping()) return kHttpStopped;
    int opened = OpenConnection(socket_, target_.host, target_.port);
    if (opened != 0) return opened;
    if (Stopping()) return kHttpStopped;

    std::uint32_t resumeFrom = 0;
    if (saveToFile_) {
      fileName_ = FileNameFromPath(target_.path);
      if (EndsWithBackslash(localPath_)) tempPath_ = localPath_ + fileName_ + ".tmp";
      if (!forceFresh_) {
        if (std::optional<std::uint32_t> size = FileSize(tempPath_)) {
          bytesSoFar_ = *size;
          resumeFrom = *size;
        }
      }
    }
    HttpRequestSettings settings;
    settings.url = target_.url;
    settings.host = target_.host;
    settings.path = target_.path;
    settings.viaHttpProxy = proxy_.useProxy && proxy_.kind == kProxyHttp;
    settings.proxyCredentials = proxy_.useCredentials;
    settings.proxyUser = proxy_.user;
    settings.proxyPassword = proxy_.password;
    settings.serverCredentials = credentials_;
    settings.user = user_;
    settings.password = password_;
    settings.userAgent = userAgent_;
    settings.referer = target_.referer;
    settings.cookie = cookie_;
    settings.cookieStore = cookieStore_;
    std::string request = BuildRequest(methodIndex_, settings, resumeFrom, body_);
    int length = static_cast<int>(request.size());
    if (socket_.SendAll(request.data(), length, sendTimeout_) < length) {
      // A send that timed out is tried again on a new connection, a few times.
      if (socket_.GetError() == WSAETIMEDOUT && ++sendTimeouts < kMaxSendTimeouts) continue;
      return kHttpNetworkFailure;
    }

    HttpResponse response;
    int outcome = kHttpUsable;
    // Interim (1xx) blocks come before the real one.
    HeaderBlockBuilder block;
    for (;;) {
      int read = ReadHeaderBlock(block);
      if (read != kHttpDone) return read;
      headerBlock_ = block.text();
      outcome = ParseResponseHeaders(headerBlock_, NowSeconds(), target_, response);
      if (outcome != kHttpUsable || response.status >= 200) break;
    }
    switch (outcome) {
      case kHttpUsable:
        if (saveToFile_) {
          bodyLength_ = response.contentLength;
          lastModified_ = response.lastModified;
          if (resumeFrom == 0) {
            totalSize_ = response.contentLength;
            resumed_ = false;
          } else if (response.status == 206) {
            totalSize_ = response.contentLength ? bytesSoFar_ + response.contentLength : 0;
            resumed_ = true;
          } else {
            // The server ignored the range and sends the whole file again.
            bytesSoFar_ = 0;
            totalSize_ = response.contentLength;
            resumed_ = false;
          }
        }
        return kHttpDone;
      case kHttpRedirected:
        methodIndex_ = kHttpGet;
        if (++redirects > kMaxHttpRedirects) return kHttpFailed;
        continue;
      case kHttpToFtp:
        ftpTarget = response.ftpTarget;
        return kHttpFtpRedirect;
      default:
        if (response.status == 416 && !tempPath_.empty()) ::DeleteFileA(tempPath_.c_str());
        return kHttpFailed;
    }
  }
}

// Reads header lines into `block` up to the empty line that ends it.
int CHttpDownload::ReadHeaderBlock(HeaderBlockBuilder& block) {
  block.NextBlock();
  char line[1025];
  for (;;) {
    if (Stopping()) return kHttpStopped;
    std::memset(line, 0, sizeof line);
    int read = socket_.ReadLine(line, 1024, receiveTimeout_);
    if (Stopping()) return kHttpStopped;
    if (read == -1) return kHttpNetworkFailure;
    HeaderBlockBuilder::Step step = block.Add(TextOf(line), read == 0);
    if (step == HeaderBlockBuilder::kEnd) return kHttpDone;
    if (step == HeaderBlockBuilder::kTooLarge) return kHttpFailed;
  }
}

int CHttpDownload::OpenConnection(CBufSocket& s, const std::string& host, int port) {
  switch (proxy_.useProxy ? proxy_.kind : kProxyNone) {
    case kProxyNone:
      if (Stopping()) return kHttpStopped;
      return s.ConnectHost(host.c_str(), static_cast<unsigned short>(port), connectTimeout_)
                 ? 0
                 : kHttpNetworkFailure;
    case kProxyHttp:
      // The request then names the whole URL.
      return ConnectToProxy(s);
    case kProxySocks4:
      return OpenSocks4(s, host, port, false);
    case kProxySocks4a:
      return OpenSocks4(s, host, port, true);
    case kProxySocks5:
      return OpenSocks5(s, host, port);
    default:  // kind 2 and anything unknown
      return kHttpFailed;
  }
}

int CHttpDownload::ConnectToProxy(CBufSocket& s) {
  if (Stopping()) return kHttpStopped;
  return s.ConnectHost(proxy_.host, static_cast<unsigned short>(proxy_.port), connectTimeout_)
             ? 0
             : kHttpNetworkFailure;
}

// SOCKS4 needs the address here; SOCKS4a hands a name this side cannot resolve to the proxy.
int CHttpDownload::OpenSocks4(CBufSocket& s, const std::string& host, int port, bool allowName) {
  unsigned long address = CBufSocket::Resolve(host.c_str());
  if (address == INADDR_NONE && !allowName) return kHttpNetworkFailure;
  int connected = ConnectToProxy(s);
  if (connected != 0) return connected;
  if (Stopping()) return kHttpStopped;
  CSocksPacket packet(s);
  const std::uint16_t target = static_cast<std::uint16_t>(port);
  bool sent =
      address != INADDR_NONE
          ? packet.SendSocks4Request(kSocksConnect, target, address, proxy_.user, sendTimeout_)
          : packet.SendSocks4aRequest(kSocksConnect, target, host.c_str(), proxy_.user,
                                      sendTimeout_);
  if (!sent) return kHttpNetworkFailure;
  if (Stopping()) return kHttpStopped;
  int kind = address != INADDR_NONE ? kSocks4Reply : kSocks4aReply;
  if (!packet.ReadReply(kind, receiveTimeout_)) return kHttpNetworkFailure;
  return packet.ReplyOk() ? 0 : kHttpFailed;
}

int CHttpDownload::OpenSocks5(CBufSocket& s, const std::string& host, int port) {
  int connected = ConnectToProxy(s);
  if (connected != 0) return connected;
  const std::uint8_t methods[] = {kSocks5NoAuth, kSocks5UserPassword};
  std::uint8_t methodCount = proxy_.useCredentials ? 2 : 1;
  if (Stopping()) return kHttpStopped;
  CSocksPacket packet(s);
  if (!packet.SendSocks5Greeting(methodCount, methods, sendTimeout_)) return kHttpNetworkFailure;
  SocksReply choice;
  if (!packet.ReadReplyInto(choice, kSocks5MethodReply, receiveTimeout_)) {
    return kHttpNetworkFailure;
  }
  if (!CSocksPacket::CheckReply(choice, kSocks5MethodReply)) return kHttpFailed;
  if (choice.status == kSocks5UserPassword && proxy_.useCredentials) {
    if (Stopping()) return kHttpStopped;
    if (!packet.SendSocks5Credentials(proxy_.user, proxy_.password, sendTimeout_)) {
      return kHttpNetworkFailure;
    }
    if (Stopping()) return kHttpStopped;
    if (!packet.ReadReply(kSocks5AuthReply, receiveTimeout_)) return kHttpNetworkFailure;
    if (!packet.ReplyOk()) return kHttpFailed;
  } else if (choice.status != kSocks5NoAuth) {
    return kHttpFailed;
  }
  unsigned long address = CBufSocket::Resolve(host.c_str());
  std::uint8_t type = address != INADDR_NONE ? kSocks5IPv4 : kSocks5DomainName;
  std::string_view target = address != INADDR_NONE
                                ? std::string_view(reinterpret_cast<const char*>(&address), 4)
                                : std::string_view(host);
  if (Stopping()) return kHttpStopped;
  if (!packet.SendSocks5Request(kSocksConnect, type, target, static_cast<std::uint16_t>(port),
                                sendTimeout_)) {
    return kHttpNetworkFailure;
  }
  if (Stopping()) return kHttpStopped;
  if (!packet.ReadReply(kSocks5Reply, receiveTimeout_)) return kHttpNetworkFailure;
  return packet.ReplyOk() ? 0 : kHttpFailed;
}

void CHttpDownload::SetProxy(const char* host, int port, bool on, bool credentials,
                             const char* user, const char* password, int kind) {
  SetHttpProxy(proxy_, host, port, on, credentials, user, password, kind);
}

}  // namespace upd
