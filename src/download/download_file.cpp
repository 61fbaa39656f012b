#include "download/download_file.h"

#include "env/update_log.h"
#include "net/proxy_settings.h"
#include "net/url_scheme.h"

namespace upd {

CDownloadFile::CDownloadFile()
    : startEvent_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      busy_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  // A stop may come between the hand-over and the transfer's start: it must not be forgotten.
  ftp_.LeaveStopToOwner();
  http_.LeaveStopToOwner();
  JoinShare(ownShare_, 0);
}

void CDownloadFile::JoinShare(TransferShare& share, std::uint32_t slot) {
  share_ = &share;
  slot_ = slot;
  ftp_.SetFolderListing(&share.listing);
  http_.SetFolderListing(&share.listing);
  http_.UsePace(&share.pace);
  http_.UseNameForm(&share.nameForm);
  ftp_.UseLearntForms(&share.ftpNameForms);
  ftp_.SetSlotTag(slot);
  http_.SetSlotTag(slot);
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
  // The qualifier is needed: an unqualified name would find this member function instead of the
  // free one.
  upd::ApplyProxy(launcherKind, host, port, user, password, ftp_, http_);
}

bool CDownloadFile::SelectProxy(const ProxySettings& preference, const char* url) {
  return upd::SelectProxy(preference, SchemeOf(url), ftp_, http_);
}

int CDownloadFile::Run() {
  // The stop event first: with both set, the worker ends.
  const HANDLE wakes[] = {StopEvent(), startEvent_.Get()};
  while (::WaitForMultipleObjects(2, wakes, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) DownloadOnce();
  return 0;
}

bool CDownloadFile::PauseUnlessStopped(DWORD ms) {
  return ms == 0 ? !StopRequested() : ::WaitForSingleObject(StopEvent(), ms) == WAIT_TIMEOUT;
}

void CDownloadFile::SetLowSpeedRule(const LowSpeedRule& rule) {
  http_.SetLowSpeedRule(rule);
  ftp_.SetLowSpeedRule(rule);
  lowSpeed_ = rule;
  share_->slowServers.SetWindow(rule.windowMs);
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
      if (r == kTransferDone) writtenCrc_ = http_.WrittenCrc();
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
  share_->BeginRun();
  ftp_.EndSession();
}

void CDownloadFile::EndRun() {
  ftp_.EndSession();
  http_.CloseSocket();
}

void CDownloadFile::DownloadOnce() {
  lastResult_ = -1;
  lastVerdict_ = TransferGuard::Verdict::kGo;
  failure_.Clear();
  writtenCrc_.reset();
  if (PauseUnlessStopped(startDelay_)) {
    const std::string server = ServerOf(url_.c_str());
    if (share_->slowServers.IsSlow(server, ::GetTickCount())) {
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
        share_->slowServers.Mark(server, ::GetTickCount());
      }
    }
  }
  if (decode_ && FileArrived(lastResult_)) {
    // The CRC was of the form; the file decoded from it is another.
    writtenCrc_.reset();
    lastResult_ = DecodeArrivedForm();
  }
  const int result = lastResult_;
  // Free before the result goes out: its handler may hand this worker the next download.
  ::ResetEvent(busy_.Get());
  // A transfer that ended as the stop came is not reported: a stop reports nothing.
  if (result != -1 && !StopRequested()) {
    ::SendMessageA(window_, message_, kNotifyDownloadDone + slot_, static_cast<LPARAM>(result));
  }
}

int CDownloadFile::DecodeArrivedForm() {
  const DecodeOutcome outcome = DecodeForm(*decode_, [this] { return StopRequested(); });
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
  std::lock_guard<std::mutex> lock(workerLock_);
  if (stopping_ || IsBusy()) return 0;
  decode_ = std::move(decode);
  return StartLocked(url, resumeAllowed, decode_->input.c_str(), startDelay, decode_->listed.size);
}

int CDownloadFile::StartDownload(const char* url, int resumeAllowed, const char* localPath,
                                 DWORD startDelay, std::uint32_t sizeLimit) {
  std::lock_guard<std::mutex> lock(workerLock_);
  if (stopping_ || IsBusy()) return 0;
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
  http_.ClearStop();
  ftp_.ClearStop();
  if (!startEvent_.IsValid() || !busy_.IsValid()) return 0;
  if (!IsRunning() && !Start()) return 0;
  ::SetEvent(busy_.Get());
  ::SetEvent(startEvent_.Get());
  return 1;
}

void CDownloadFile::RequestStopDownload() {
  std::lock_guard<std::mutex> lock(workerLock_);
  stopping_ = true;
  RequestStop();
  // Both: the stop stays with each client until the next hand-over clears it.
  http_.Stop();
  ftp_.Stop();
}

int CDownloadFile::StopDownload() {
  std::lock_guard<std::recursive_mutex> stop(stopLock_);
  RequestStopDownload();
  // A stop from a result handler that the waiting stop delivered: that one ends the worker.
  if (stopDepth_ > 0) return 1;
  ++stopDepth_;
  const int ended = Stop();
  --stopDepth_;
  std::lock_guard<std::mutex> lock(workerLock_);
  if (ended) {
    // The worker is gone, with whatever it was handed.
    ::ResetEvent(startEvent_.Get());
    ::ResetEvent(busy_.Get());
    // The connection kept between the files of the phase ends here.
    http_.CloseSocket();
  }
  stopping_ = false;
  return ended;
}

}  // namespace upd
