#include "net/transfer_guard.h"

namespace upd {

void TransferGuard::KeepBelowThrottle(std::uint32_t bytesPerSecond) {
  if (floor_ > bytesPerSecond / 2) floor_ = bytesPerSecond / 2;
}

void TransferGuard::Start(std::uint32_t now) {
  windowStart_ = now;
  windowBytes_ = 0;
}

void SlowServers::SetWindow(std::uint32_t windowMs) {
  std::lock_guard<std::mutex> hold(lock_);
  windowMs_ = windowMs;
  marks_.clear();
}

void SlowServers::Forget() {
  std::lock_guard<std::mutex> hold(lock_);
  marks_.clear();
}

void SlowServers::Mark(const std::string& server, std::uint32_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  marks_[server] = now;
}

bool SlowServers::IsSlow(const std::string& server, std::uint32_t now) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto mark = marks_.find(server);
  return mark != marks_.end() && now - mark->second < windowMs_;
}

TransferGuard::Verdict TransferGuard::Note(std::uint64_t held, std::uint32_t got,
                                           std::uint32_t now) {
  if (held > limit_) return Verdict::kTooLarge;
  windowBytes_ += got;
  std::uint32_t spent = now - windowStart_;
  if (spent < windowMs_) return Verdict::kGo;
  // The window is over: its average rate decides, then the next window begins.
  if (windowBytes_ * 1000 < static_cast<std::uint64_t>(floor_) * spent) return Verdict::kTooSlow;
  Start(now);
  return Verdict::kGo;
}

}  // namespace upd
