#include "http/http_download.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "common/text.h"
#include "index/crc32.h"
#include "env/file_helpers.h"
#include "env/update_log.h"
#include "net/transfer_file.h"

namespace upd {
namespace {

std::uint32_t TempFileSize(const std::string& path, FolderListing* listing) {
  std::optional<LocalFileInfo> held = StatFile(path, listing);
  return held ? held->size : 0;
}

// The status code and reason of a header block ("404 Not Found"), for the log.
std::string StatusLine(std::string_view block) {
  std::string_view line = TrimSpace(block.substr(0, block.find("\r\n")));
  std::size_t space = line.find(' ');
  return std::string(space == std::string_view::npos ? line : TrimSpace(line.substr(space + 1)));
}

std::string ReadValidator(const std::string& tempPath) {
  UniqueHandle file(::CreateFileA((tempPath + kValidatorSuffix).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  char text[kMaxValidator + 1];
  DWORD got = 0;
  if (!file.IsValid() || !::ReadFile(file.Get(), text, sizeof text, &got, nullptr)) return {};
  std::string validator(text, got);
  // Only what a response header could hold; anything else is not ours.
  for (char c : validator) {
    if (static_cast<unsigned char>(c) < 0x20) return {};
  }
  return got <= kMaxValidator ? validator : std::string();
}

// A file started without a validator resumes with a plain Range, as before validators.
void KeepValidator(const std::string& tempPath, const std::string& validator,
                   FolderListing* listing) {
  const std::string path = tempPath + kValidatorSuffix;
  if (validator.empty()) {
    if (MayExist(listing, path)) ::DeleteFileA(path.c_str());
    return;
  }
  if (listing) listing->Touch(path);
  UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!file.IsValid() ||
      !::WriteFile(file.Get(), validator.data(), static_cast<DWORD>(validator.size()), &written,
                   nullptr) ||
      written != validator.size()) {
    file.Reset();
    ::DeleteFileA(path.c_str());
  }
}

// A user's limit may hold the rate below the trickle floor; without a limit the floor stays.
void KeepFloorBelowLimit(TransferGuard& guard, std::uint32_t limit) {
  if (limit != kUnlimitedSpeed) guard.KeepBelowThrottle(limit);
}

}  // namespace

CHttpDownload::CHttpDownload() = default;

CHttpDownload::~CHttpDownload() {
  file_.Reset();
  connection_.Close();
}

void CHttpDownload::Stop() { stop_.Set(); }

bool CHttpDownload::IsStopped() const { return stop_.IsSet(); }

void CHttpDownload::SetNotifyWindow(HWND window, UINT message, bool enable) {
  notify_.Set(window, message, enable);
}

void CHttpDownload::SetTimeouts(DWORD send, DWORD receive, DWORD connect) {
  timeouts_.Update(send, receive, connect);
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

void CHttpDownload::NoteRefusal(const std::string& reason) {
  refusal_ = reason;
  WriteLogLine("HTTP: " + target_.url + ": " + reason);
}

void CHttpDownload::NoteFailure(std::string reason) {
  failure_.address = target_.url.empty() ? namesUrl_ : target_.url;
  failure_.reason = std::move(reason);
}

bool CHttpDownload::TryOtherNameForm(int status) {
  if ((status != 404 && status != 400) || !namesTarget_ || triedOtherForm_) return false;
  HttpTarget other;
  const NameForm form = OtherForm(askedForm_);
  // ASCII names, and names without a UTF-8 form, read the same in both forms.
  if (!other.SetFromNames(namesUrl_, form) || other.path == target_.path) return false;
  other.referer = target_.referer;
  target_ = std::move(other);
  askedForm_ = form;
  triedOtherForm_ = true;
  return true;
}

int CHttpDownload::Download(const char* url, const char* localPath, bool forceFresh,
                            bool saveToFile, int methodIndex, const char* body, char* redirect,
                            std::size_t redirectSize) {
  keepConnection_ = false;
  int result =
      Transfer(url, localPath, forceFresh, saveToFile, methodIndex, body, redirect, redirectSize);
  // Only a connection whose last response was read to its end serves the next file.
  if (result == kTransferDone && keepConnection_ && connection_.IsOpen()) {
    idleSince_ = ::GetTickCount();
  } else {
    CloseSocket();
  }
  return result;
}

int CHttpDownload::Transfer(const char* url, const char* localPath, bool forceFresh,
                            bool saveToFile, int methodIndex, const char* body, char* redirect,
                            std::size_t redirectSize) {
  stop_.ClearForTransfer();
  refusal_.clear();
  guardVerdict_ = TransferGuard::Verdict::kGo;
  failure_.Clear();
  retry_.retriesMade = 0;
  forceFresh_ = forceFresh;
  saveToFile_ = saveToFile;
  methodIndex_ = methodIndex;
  tempPath_.clear();
  validatorToKeep_.clear();
  body_ = body ? body : "";
  if (redirect != nullptr && redirectSize > 0) redirect[0] = '\0';

  std::string_view given = TrimSpace(url ? url : "");
  namesUrl_.assign(given);
  if (given.empty()) return kTransferFailed;
  // Read once: a client sharing the memory may learn the other form meanwhile.
  askedForm_ = nameForm_->Get();
  if (!target_.SetFromNames(namesUrl_, askedForm_)) {
    namesUrl_ = "http://" + std::string(given);
    if (!target_.SetFromNames(namesUrl_, askedForm_)) {
      failure_.address.assign(given);
      failure_.reason = "not an http:// or https:// address";
      return kTransferFailed;
    }
  }
  namesTarget_ = true;
  triedOtherForm_ = false;
  {
    // Progress and a folder download carry the name as the index gives it, not its request form.
    std::string host, names;
    int port = 0;
    ParseUrl(namesUrl_, host, names, port);
    fileName_ = FileNameFromPath(names);
  }

  localPath_ = std::string(TrimSpace(localPath ? localPath : ""));
  if (localPath_.empty()) localPath_ = "C:\\";
  if (!EndsWithBackslash(localPath_)) tempPath_ = localPath_ + ".tmp";

  if (!stop_.IsValid()) return kTransferFailed;
  connection_.SetCancelEvent(stop_.Event());
  bodyBytes_ = bytesSoFar_ = totalSize_ = bodyLength_ = 0;
  writtenCrc_.reset();
  crcKnown_ = false;

  ScopedTimerResolution fineSleeps(timer_);
  bool opened = false;
  // Body passes resume one another without limit while the file grows; passes that add
  // nothing (a server that cuts at the same point every time) are counted.
  StallCounter stalls;
  for (;;) {
    std::string ftpTarget;
    int sent = SendRequest(methodIndex_, ftpTarget);
    if (Stopping()) return kTransferStopped;
    if (sent == kHttpNetworkFailure) {
      if (retry_.mode == 1) {
        if (retry_.retriesMade > retry_.maxRetries) return kTransferFailed;
        ++retry_.retriesMade;
      } else if (retry_.mode != 2) {
        return kTransferFailed;
      }
      if (retry_.delay > 0 && stop_.WaitFor(retry_.delay)) return kTransferStopped;
      continue;
    }
    if (sent == kTransferFtpRedirect && redirect != nullptr && redirectSize > 0) {
      CopyText(redirect, redirectSize, ftpTarget);
    }
    if (sent != kTransferDone) return sent;
    if (!saveToFile_) {
      CloseSocket();
      return kTransferDone;
    }
    if (EndsWithBackslash(localPath_)) localPath_ += fileName_;

    if (!forceFresh_ && IsAlreadyCurrent(localPath_, lastModified_, totalSize_, listing_)) {
      CloseSocket();
      return kTransferCurrent;
    }

    // The temporary file's name is known once the first request went out.
    stalls.Begin(TempFileSize(tempPath_, listing_));
    int pass = ReceiveBody(opened);
    if (pass != -1) {
      if (pass != kTransferDone) return pass;
      return Finish();
    }
    // The next pass resumes on a connection of its own.
    CloseSocket();
    if (stalls.Stalled(TempFileSize(tempPath_, listing_))) {
      NoteFailure(SocketReason("the body ended early, " + std::to_string(bytesSoFar_) + " of " +
                                   std::to_string(totalSize_) + " bytes, again and again",
                               connection_.GetError()));
      CloseSocket();
      return kTransferFailed;
    }
  }
}

int CHttpDownload::ReceiveBody(bool& opened) {
  file_ = OpenTempFile(tempPath_, resumed_, listing_);
  if (!file_.IsValid()) return kTransferFailed;
  // A fresh body starts the CRC again; a resumed one keeps it only over bytes this Download
  // wrote itself.
  if (!resumed_) {
    crcKnown_ = true;
    crc_ = 0;
    crcLength_ = 0;
  } else if (crcLength_ != bytesSoFar_) {
    crcKnown_ = false;
  }
  if (!opened) {
    opened = true;
    if (notify_.IsOn()) {
      for (std::int32_t kind : {kProgressStarted, kProgressOpened, kProgressBytes}) {
        if (PostRecord(kind) == kTransferStopped) return kTransferStopped;
      }
    }
  }
  bodyBytes_ = 0;
  DWORD lastProgress = ::GetTickCount();
  // Without a length the body runs until the server closes; a stated 0 is an empty body.
  if (bodyLength_ == 0 && !bodyLengthKnown_) bodyLength_ = 0xFFFFFFFFu;
  const bool lengthKnown = bodyLength_ != 0xFFFFFFFFu;
  TransferGuard guard(sizeLimit_, lowSpeed_);
  KeepFloorBelowLimit(guard, pace_->Limit());
  guard.Start(::GetTickCount());
  ChunkedDecoder chunks;
  std::string decoded;
  bool failed = false;
  std::unique_ptr<char[]> buffer(new char[kBodyReadSize]);
  while (bodyBytes_ < bodyLength_) {
    if (Stopping()) {
      file_.Reset();
      return kTransferStopped;
    }
    // Never more than the response still owes: extra bytes would land in the file.
    std::uint32_t ask = kBodyReadSize;
    if (lengthKnown) ask = std::min(ask, bodyLength_ - bodyBytes_);
    // The read is sized to what the limit lets through now.
    std::uint32_t granted = pace_->Acquire(ask, stop_.Event());
    if (Stopping()) {
      file_.Reset();
      return kTransferStopped;
    }
    if (granted == 0) {
      failed = true;
      break;
    }
    int got = connection_.Read(buffer.get(), static_cast<int>(granted), timeouts_.receive);
    pace_->Received(granted, got);
    if (Stopping()) {
      file_.Reset();
      return kTransferStopped;
    }
    if (got <= 0) {
      // A chunked body ends with its last chunk, never with the connection.
      failed = lengthKnown || chunked_;
      break;
    }
    std::string_view data(buffer.get(), static_cast<std::size_t>(got));
    if (chunked_) {
      decoded.clear();
      if (chunks.Feed(data, decoded) == ChunkedDecoder::Status::kBad) {
        file_.Reset();
        return kTransferFailed;
      }
      data = decoded;
    }
    KeepFloorBelowLimit(guard, pace_->Limit());
    TransferGuard::Verdict verdict =
        guard.Note(std::uint64_t{bytesSoFar_} + data.size(),
                   static_cast<std::uint32_t>(data.size()), ::GetTickCount());
    if (verdict != TransferGuard::Verdict::kGo) {
      guardVerdict_ = verdict;
      file_.Reset();
      // Bytes past the size the file may have belong to no version of it.
      if (verdict == TransferGuard::Verdict::kTooLarge) DiscardTemporaryFile();
      NoteFailure(verdict == TransferGuard::Verdict::kTooLarge
                      ? "the body grows past " + std::to_string(sizeLimit_) + " bytes"
                      : std::string("the body arrives too slowly"));
      return kTransferFailed;
    }
    // A body that the first write completes never lies partial in the temporary file, so it
    // needs no validator to resume from: one file fewer to create and delete.
    if (!validatorToKeep_.empty() &&
        !(lengthKnown && !chunked_ &&
          bodyBytes_ + static_cast<std::uint32_t>(got) >= bodyLength_)) {
      KeepValidator(tempPath_, validatorToKeep_, listing_);
      validatorToKeep_.clear();
    }
    const std::uint64_t after = std::uint64_t{bytesSoFar_} + data.size();
    const WriteOutcome write =
        WriteTempFile(file_, tempPath_, data.data(), static_cast<std::uint32_t>(data.size()),
                      totalSize_ > after ? totalSize_ - after : 0);
    if (write == WriteOutcome::kDiskFull) {
      file_.Reset();
      return kTransferDiskFull;
    }
    if (write == WriteOutcome::kFailed) {
      crcKnown_ = false;
      failed = true;
      break;
    }
    if (crcKnown_) {
      crc_ = Crc32(crc_, data.data(), data.size());
      crcLength_ += static_cast<std::uint32_t>(data.size());
    }
    bodyBytes_ += static_cast<std::uint32_t>(got);
    bytesSoFar_ += static_cast<std::uint32_t>(data.size());
    if (notify_.IsOn()) {
      DWORD now = ::GetTickCount();
      if (now - lastProgress >= 1000 || bytesSoFar_ >= totalSize_) {
        lastProgress = now;
        if (PostRecord(kProgressBytes) == kTransferStopped) return kTransferStopped;
      }
    }
    if (chunks.status() == ChunkedDecoder::Status::kDone) break;
  }
  if (failed || !CloseCompleteTempFile(file_, lastModified_)) {
    file_.Reset();
    return -1;
  }
  return kTransferDone;
}

void CHttpDownload::DiscardTemporaryFile() {
  if (tempPath_.empty()) return;
  ::DeleteFileA(tempPath_.c_str());
  ::DeleteFileA((tempPath_ + kValidatorSuffix).c_str());
}

int CHttpDownload::TakeResponse(const HttpResponse& response, std::uint32_t resumeFrom) {
  RangeAnswer range = CheckRangeAnswer(resumeFrom, response);
  if (range == RangeAnswer::kWrongRange) {
    // Appending another range would corrupt the file: start it again from its first byte.
    if (resumeFrom == 0) {
      NoteFailure("HTTP " + std::to_string(response.status) + ": a range nobody asked for");
      return kTransferFailed;
    }
    DiscardTemporaryFile();
    return -1;
  }
  bodyLength_ = response.contentLength;
  bodyLengthKnown_ = response.hasContentLength;
  chunked_ = response.chunked;
  lastModified_ = response.lastModified;
  if (range == RangeAnswer::kResumed) {
    totalSize_ = response.contentLength ? bytesSoFar_ + response.contentLength : 0;
    resumed_ = true;
  } else {
    // No range was asked, or the server ignored it and sends the whole file again.
    bytesSoFar_ = 0;
    totalSize_ = response.contentLength;
    resumed_ = false;
  }
  validatorToKeep_.clear();
  if (!resumed_) {
    // Another response's validator goes now; this one's is written once part of the body
    // lies in the temporary file (ReceiveBody).
    KeepValidator(tempPath_, {}, listing_);
    validatorToKeep_ = response.validator;
  }
  if (!TransferGuard(sizeLimit_).Fits(totalSize_)) {
    guardVerdict_ = TransferGuard::Verdict::kTooLarge;
    DiscardTemporaryFile();
    NoteFailure("the server announces " + std::to_string(totalSize_) + " bytes, more than " +
                std::to_string(sizeLimit_));
    return kTransferFailed;
  }
  return kTransferDone;
}

int CHttpDownload::PostRecord(std::int32_t kind) {
  std::unique_ptr<ProgressRecord> record(new (std::nothrow) ProgressRecord);
  if (!record) return kTransferDone;
  if (IsStopped()) {
    file_.Reset();
    return kTransferStopped;
  }
  record->kind = kind;
  record->totalSize = totalSize_;
  record->received = bytesSoFar_;
  record->fileName = fileName_;
  notify_.Post(kNotifyHttpRecord, std::move(record));
  return kTransferDone;
}

int CHttpDownload::Finish() {
  if (!CommitDownload(tempPath_, localPath_, listing_)) return kTransferFailed;
  if (crcKnown_ && crcLength_ == bytesSoFar_) writtenCrc_ = crc_;
  const std::string validator = tempPath_ + kValidatorSuffix;
  if (MayExist(listing_, validator)) ::DeleteFileA(validator.c_str());
  return kTransferDone;
}

int CHttpDownload::SendRequest(int methodIndex, std::string& ftpTarget) {
  if (methodIndex < 0 || methodIndex >= kHttpMethodCount) return kTransferFailed;
  methodIndex_ = methodIndex;
  int redirects = 0;
  int sendTimeouts = 0;
  int rangeRestarts = 0;
  for (;;) {
    bytesSoFar_ = 0;
    bodyLength_ = 0;
    bodyLengthKnown_ = false;
    keepConnection_ = false;
    headerBlock_.clear();
    if (Stopping()) return kTransferStopped;
    bool reused = false;
    int opened = OpenConnection(reused);
    if (opened != 0) return opened;
    if (Stopping()) return kTransferStopped;

    std::uint32_t resumeFrom = 0;
    std::string validator;
    if (saveToFile_) {
      if (EndsWithBackslash(localPath_)) tempPath_ = localPath_ + fileName_ + ".tmp";
      if (!forceFresh_) {
        std::optional<LocalFileInfo> held = StatFile(tempPath_, listing_);
        // A temporary file longer than the file may be is no beginning of it.
        if (held && held->size <= sizeLimit_) {
          bytesSoFar_ = held->size;
          resumeFrom = held->size;
          if (resumeFrom > 0) validator = ReadValidator(tempPath_);
        }
      }
    }
    HttpRequestSettings settings;
    settings.url = target_.url;
    settings.host = target_.host;
    settings.path = target_.path;
    // Through a CONNECT tunnel the request is the server's own.
    settings.viaHttpProxy = proxy_.useProxy && proxy_.kind == kProxyHttp && !target_.secure;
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
    settings.ifRange = validator;
    std::string request = BuildRequest(methodIndex_, settings, resumeFrom, body_);
    int length = static_cast<int>(request.size());
    if (connection_.SendAll(request.data(), length, timeouts_.send) < length) {
      CloseSocket();
      // A kept connection the server has closed meanwhile: once more on a fresh one.
      if (reused) continue;
      // A send that timed out is tried again on a new connection, a few times.
      if (connection_.GetError() == WSAETIMEDOUT && ++sendTimeouts < kMaxSendTimeouts) continue;
      NoteFailure(SocketReason("sending the request", connection_.GetError()));
      return kHttpNetworkFailure;
    }

    HttpResponse response;
    int outcome = kHttpUsable;
    // Interim (1xx) blocks come before the real one.
    HeaderBlockBuilder block;
    bool answered = false;
    const Deadline headerDeadline(::GetTickCount(), timeouts_.receive);
    int interim = 0;
    for (;;) {
      int read = ReadHeaderBlock(block, answered, headerDeadline);
      if (read == kHttpNetworkFailure && reused && !answered) break;
      if (read == kHttpNetworkFailure) {
        NoteFailure(SocketReason("reading the response headers", connection_.GetError()));
      } else if (read == kTransferFailed) {
        NoteFailure("response headers beyond " + std::to_string(kMaxHeaderBlock) + " bytes");
      }
      if (read != kTransferDone) return read;
      headerBlock_ = block.text();
      outcome = ParseResponseHeaders(headerBlock_, NowUnixSeconds(), target_, response);
      if (outcome != kHttpUsable || response.status >= 200) break;
      if (++interim > kMaxInterimResponses) {
        NoteRefusal("more than " + std::to_string(kMaxInterimResponses) +
                    " interim (1xx) answers before the response");
        return kTransferFailed;
      }
    }
    if (reused && !answered) {
      // Not a byte of an answer on the kept connection: once more on a fresh one.
      CloseSocket();
      continue;
    }
    switch (outcome) {
      case kHttpUsable: {
        // The form that served the name serves the rest of the run.
        if (namesTarget_) nameForm_->Keep(askedForm_);
        // A body with a stated length, read to its end, leaves the connection usable.
        keepConnection_ = response.keepAlive && response.hasContentLength;
        if (!saveToFile_) return kTransferDone;
        int taken = TakeResponse(response, resumeFrom);
        if (taken != -1) return taken;
        CloseSocket();
        if (++rangeRestarts > 1) {
          NoteFailure("HTTP " + std::to_string(response.status) + ": another range than asked");
          return kTransferFailed;
        }
        continue;
      }
      case kHttpRedirected:
        methodIndex_ = kHttpGet;
        namesTarget_ = false;
        if (++redirects > kMaxHttpRedirects) {
          NoteFailure("more than " + std::to_string(kMaxHttpRedirects) + " redirects");
          return kTransferFailed;
        }
        // The redirect's own body is not read; the next request gets a connection of its own.
        CloseSocket();
        continue;
      case kHttpToFtp:
        ftpTarget = response.ftpTarget;
        return kTransferFtpRedirect;
      case kHttpDowngrade:
        NoteRefusal("redirect from https:// to a plain address refused");
        NoteFailure(refusal_);
        return kTransferFailed;
      default:
        if (TryOtherNameForm(response.status)) {
          // The answer's body is not read; the next request gets a connection of its own.
          CloseSocket();
          continue;
        }
        if (response.status == 416) DiscardTemporaryFile();
        NoteFailure(response.status >= 400 ? "HTTP " + StatusLine(headerBlock_)
                                           : "unusable response: HTTP " + StatusLine(headerBlock_));
        failure_.status = response.status;
        if (response.retryAfter) {
          failure_.retryAfterMs = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(*response.retryAfter * 1000ull, UINT32_MAX));
          failure_.reason += " (Retry-After " + std::to_string(*response.retryAfter) + " s)";
        }
        return kTransferFailed;
    }
  }
}

// Reads header lines into `block` up to the empty line that ends it; `answered` is set once
// any line came.
int CHttpDownload::ReadHeaderBlock(HeaderBlockBuilder& block, bool& answered,
                                   const Deadline& deadline) {
  block.NextBlock();
  char line[1025];
  for (;;) {
    if (Stopping()) return kTransferStopped;
    std::memset(line, 0, sizeof line);
    // A header trickled a byte at a time must not keep the exchange open for ever.
    DWORD left = deadline.Left(::GetTickCount());
    if (left == 0) return kHttpNetworkFailure;
    int read = connection_.ReadLine(line, 1024, left);
    if (Stopping()) return kTransferStopped;
    if (read == -1) return kHttpNetworkFailure;
    answered = true;
    HeaderBlockBuilder::Step step = block.Add(TextOf(line), read == 0);
    if (step == HeaderBlockBuilder::kEnd) return kTransferDone;
    if (step == HeaderBlockBuilder::kTooLarge) return kTransferFailed;
  }
}

int CHttpDownload::OpenConnection(bool& reused) {
  Route route;
  SocksVersion version = SocksVersion::k5;
  switch (proxy_.useProxy ? proxy_.kind : kProxyNone) {
    case kProxyNone:
      route.kind = RouteKind::kDirect;
      break;
    case kProxyHttp:
      route.kind = RouteKind::kHttpProxy;
      break;
    case kProxySocks4:
    case kProxySocks4a:
    case kProxySocks5:
      route.kind = RouteKind::kSocks;
      version = proxy_.kind == kProxySocks4    ? SocksVersion::k4
                : proxy_.kind == kProxySocks4a ? SocksVersion::k4a
                                               : SocksVersion::k5;
      break;
    default:  // kind 2 and anything unknown
      NoteFailure("proxy kind " + std::to_string(proxy_.kind) + " does not serve HTTP");
      return kTransferFailed;
  }
  route.proxy = SocksProxyOf(proxy_, version);
  Endpoint server{target_.host, static_cast<unsigned short>(target_.port), target_.secure};
  // The same server along the same way, not idle for too long: the kept connection serves.
  std::string key = (server.tls ? "https://" : "http://") + server.host + ":" +
                    std::to_string(server.port) + " via " +
                    std::to_string(static_cast<int>(route.kind)) + ":" + route.proxy.host + ":" +
                    std::to_string(route.proxy.port) + ":" + route.proxy.user;
  reused = connection_.IsOpen() && key == connectionKey_ &&
           ::GetTickCount() - idleSince_ < kMaxIdleConnectionMs;
  // Bytes nobody asked for (a second response to the last request, say) would be read as
  // the answer to the next one: such a connection is closed, not reused.
  const CBufSocket::Idle idle = reused ? connection_.IdleInput() : CBufSocket::Idle::kQuiet;
  if (idle == CBufSocket::Idle::kBytes) {
    WriteLogLine("HTTP: " + target_.url +
                 ": the kept connection received data while idle; a new one is opened");
  }
  reused = reused && idle == CBufSocket::Idle::kQuiet;
  if (reused) return 0;
  connectionKey_ = key;
  int opened = connection_.Open(server, route, timeouts_, stop_, *trust_, userAgent_);
  // A refused server is never asked again in the clear; the download ends here.
  if (opened == kTunnelRefused && !connection_.Refusal().empty()) {
    NoteRefusal(connection_.Refusal());
  }
  if (opened == kTunnelRefused) {
    NoteFailure(refusal_.empty() ? std::string("refused by the proxy") : refusal_);
  } else if (opened == kTunnelNetworkFailure) {
    std::string where =
        route.kind == RouteKind::kDirect
            ? server.host + ":" + std::to_string(server.port)
            : std::string("the proxy ") + route.proxy.host + ":" + std::to_string(route.proxy.port);
    NoteFailure(SocketReason("connecting to " + where, connection_.GetError()));
  }
  return opened;
}

void CHttpDownload::SetProxy(const char* host, int port, bool on, bool credentials,
                             const char* user, const char* password, int kind) {
  SetHttpProxy(proxy_, host, port, on, credentials, user, password, kind);
}

}  // namespace upd
