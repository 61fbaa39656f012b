#include "download/download_file.h"

#include "env/update_log.h"
#include "net/proxy_settings.h"
#include "net/url_scheme.h"

namespace upd {

CDownloadFile::CDownloadFile() : busy_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  ftp_.SetFolderListing(&listing_);
  http_.SetFolderListing(&listing_);
}

CDownloadFile::~CDownloadFile() = default;

void CDownloadFile::SetNotifyWindow(HWND window, UINT message) {
  window_ = window;
  message_ = message;
  ftp_.SetNotifyWindow(window, message, true);
  http_.SetNotifyWindow(window, message, true);
}

void CDownloadFile::SetTimeouts(DWORD send, DWORD receive, DWORD connect) {
  ftp_.SetTimeouts(send, receive, connect);
  http_.SetTimeouts(send, receive, connect);
}

void CDownloadFile::ApplyProxy(int launcherKind, const char* host, int port, const char* user,
                               const char* password) {
  upd::ApplyProxy(launcherKind, host, port, user, password, ftp_, http_);
}

bool CDownloadFile::SelectProxy(const ProxySettings& preference, const char* url) {
  return upd::SelectProxy(preference, SchemeOf(url), ftp_, http_);
}

int CDownloadFile::Run() {
  // The stop event first: with both set, the worker ends.
  const HANDLE wakes[] = {StopEvent(), startEvent_.Get()};
  while (::WaitForMultipleObjects(2, wakes, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    std::unique_lock<std::mutex> lock(workerLock_, std::try_to_lock);
    // StopDownload holds the lock while it ends the worker: the stop event wakes it next.
    if (!lock.owns_lock()) continue;
    if (::WaitForSingleObject(startEvent_.Get(), 0) != WAIT_OBJECT_0) continue;
    ::ResetEvent(startEvent_.Get());
    // Busy is set before the lock goes, so a StopDownload that takes it next waits for the
    // transfer to end.
    ::SetEvent(busy_.Get());
    lock.unlock();
    DownloadOnce();
  }
  return 0;
}

bool CDownloadFile::PauseUnlessStopped(DWORD ms) {
  DWORD begin = ::GetTickCount();
  while (::GetTickCount() - begin < ms) {
    if (stopping_.load() || StopRequested()) return false;
    ::Sleep(1);
  }
  return true;
}

void CDownloadFile::SetLowSpeedRule(const LowSpeedRule& rule) {
  http_.SetLowSpeedRule(rule);
  ftp_.SetLowSpeedRule(rule);
  lowSpeed_ = rule;
  slowServers_ = SlowServers(rule.windowMs);
}

int CDownloadFile::Transfer() {
  http_.SetSizeLimit(sizeLimit_);
  ftp_.SetSizeLimit(sizeLimit_);
  switch (scheme_) {
    case kSchemeHttp:
    case kSchemeHttps: {
      int r = http_.Download(url_.c_str(), localPath_.c_str(), forceFresh_ != 0, true, kHttpGet,
                             nullptr, nullptr, 0);
      lastVerdict_ = http_.GuardVerdict();
      if (r == kTransferFailed) failure_ = http_.Failure();
      return http_.IsStopped() ? -1 : r;
    }
    case kSchemeFtp: {
      int r = ftp_.Download(url_.c_str(), localPath_.c_str(), forceFresh_ != 0);
      lastVerdict_ = ftp_.GuardVerdict();
      if (r == kTransferFailed) failure_ = ftp_.Failure();
      return ftp_.IsStopped() ? -1 : r;
    }
    default:
      failure_.address = url_;
      failure_.reason = "no client serves this address's scheme";
      return kUnservedSchemeResult;
  }
}

void CDownloadFile::BeginRun() {
  listing_.Clear();
  http_.ResetNameForm();
  ftp_.EndSession();
  slowServers_.Forget();
}

void CDownloadFile::EndRun() {
  ftp_.EndSession();
  http_.CloseSocket();
}

void CDownloadFile::DownloadOnce() {
  lastResult_ = -1;
  lastVerdict_ = TransferGuard::Verdict::kGo;
  failure_.Clear();
  if (PauseUnlessStopped(startDelay_)) {
    const std::string server = ServerOf(url_.c_str());
    if (slowServers_.IsSlow(server, ::GetTickCount())) {
      failure_.address = url_;
      failure_.reason = "not asked: " + server + " was below the rate floor earlier in this run";
      lastVerdict_ = TransferGuard::Verdict::kTooSlow;
      lastResult_ = kTransferFailed;
    } else {
      lastResult_ = Transfer();
      if (lastVerdict_ == TransferGuard::Verdict::kTooSlow) {
        WriteLogLine(url_ + ": below " + std::to_string(lowSpeed_.floor) + " bytes/s for " +
                     std::to_string(lowSpeed_.windowMs / 1000) + " s; " + server +
                     " is not asked again for as long in this run");
        slowServers_.Mark(server, ::GetTickCount());
      }
    }
  }
  if (decode_ && FileArrived(lastResult_)) lastResult_ = DecodeArrivedForm();
  ::ResetEvent(busy_.Get());
  if (lastResult_ != -1) {
    ::SendMessageA(window_, message_, kNotifyDownloadDone, static_cast<LPARAM>(lastResult_));
  }
}

int CDownloadFile::DecodeArrivedForm() {
  const DecodeOutcome outcome =
      DecodeForm(*decode_, [this] { return stopping_.load() || StopRequested(); });
  decodeFault_ = outcome.why;
  switch (outcome.result) {
    case DecodeResult::kDone:
      return kTransferDone;
    case DecodeResult::kStopped:
      return -1;  // as a stopped transfer: nothing is reported
    case DecodeResult::kFailed:
      break;
  }
  return kTransferDecodeFailed;
}

int CDownloadFile::StartFormDownload(const char* url, int resumeAllowed, DWORD startDelay,
                                     DecodeJob decode) {
  while (IsBusy()) ::Sleep(1);
  std::lock_guard<std::mutex> lock(workerLock_);
  decode_ = std::move(decode);
  return StartLocked(url, resumeAllowed, decode_->input.c_str(), startDelay, decode_->listed.size);
}

int CDownloadFile::StartDownload(const char* url, int resumeAllowed, const char* localPath,
                                 DWORD startDelay, std::uint32_t sizeLimit) {
  while (IsBusy()) ::Sleep(1);
  std::lock_guard<std::mutex> lock(workerLock_);
  decode_.reset();
  return StartLocked(url, resumeAllowed, localPath, startDelay, sizeLimit);
}

int CDownloadFile::StartLocked(const char* url, int resumeAllowed, const char* localPath,
                               DWORD startDelay, std::uint32_t sizeLimit) {
  forceFresh_ = resumeAllowed == 0 ? 1 : 0;
  url_ = url ? url : "";
  localPath_ = localPath ? localPath : defaultFolder_;
  scheme_ = SchemeOf(url_.c_str());
  startDelay_ = startDelay;
  sizeLimit_ = sizeLimit;
  stopping_.store(false);
  if (!IsRunning()) {
    startEvent_.Reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!startEvent_.IsValid()) return 0;
    if (!Start()) return 0;
  }
  ::SetEvent(startEvent_.Get());
  return 1;
}

int CDownloadFile::StopDownload() {
  stopping_.store(true);
  std::lock_guard<std::mutex> lock(workerLock_);
  if (startEvent_.IsValid()) {
    if (scheme_ == kSchemeHttp || scheme_ == kSchemeHttps) http_.Stop();
    if (scheme_ == kSchemeFtp) ftp_.Stop();
    while (IsBusy()) ::Sleep(1);
  }
  // The worker waits on the start event: it ends before the event goes.
  Stop();
  startEvent_.Reset();
  // The worker is gone: the connection kept between the files of the phase ends here.
  http_.CloseSocket();
  return 1;
}

}  // namespace upd
