#include "net/token_bucket.h"

#include <algorithm>

namespace upd {

TokenBucket::TokenBucket(std::uint32_t bytesPerSecond) : limit_(bytesPerSecond), credit_(0) {
  credit_ = Capacity();
}

std::uint64_t TokenBucket::StepCredit() const {
  return std::max<std::uint64_t>(std::uint64_t{limit_} * kPaceStepUs, kScale);
}

std::uint64_t TokenBucket::Capacity() const {
  return std::max<std::uint64_t>(std::uint64_t{limit_} * kPaceBurstUs, StepCredit());
}

void TokenBucket::Refill(std::uint64_t nowUs) {
  if (!clockSeen_) {
    clockSeen_ = true;
    lastUs_ = nowUs;
    return;
  }
  if (nowUs <= lastUs_) return;
  std::uint64_t elapsed = nowUs - lastUs_;
  lastUs_ = nowUs;
  std::uint64_t room = Capacity() - std::min(credit_, Capacity());
  // Compared before multiplying: a long idle time times the rate could overflow.
  credit_ =
      elapsed >= room / limit_ + 1 ? Capacity() : std::min(Capacity(), credit_ + elapsed * limit_);
}

void TokenBucket::SetLimit(std::uint32_t bytesPerSecond, std::uint64_t nowUs) {
  std::lock_guard<std::mutex> hold(lock_);
  if (limit_ != kUnlimitedSpeed) Refill(nowUs);
  limit_ = bytesPerSecond;
  clockSeen_ = true;
  lastUs_ = nowUs;
  if (limit_ != kUnlimitedSpeed) credit_ = std::min(credit_, Capacity());
}

std::uint32_t TokenBucket::Limit() const {
  std::lock_guard<std::mutex> hold(lock_);
  return limit_;
}

TokenBucket::Grant TokenBucket::Take(std::uint32_t wanted, std::uint64_t nowUs) {
  std::lock_guard<std::mutex> hold(lock_);
  // Asking for nothing would get nothing and no wait, for ever.
  wanted = std::max<std::uint32_t>(wanted, 1);
  if (limit_ == kUnlimitedSpeed) return {wanted, 0};
  Refill(nowUs);
  std::uint64_t need = std::min(std::uint64_t{wanted} * kScale, StepCredit());
  if (credit_ < need) {
    // Rounded up: an early wake-up would only find the step's tokens short again.
    return {0, (need - credit_ + limit_ - 1) / limit_};
  }
  auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, credit_ / kScale));
  credit_ -= std::uint64_t{bytes} * kScale;
  return {bytes, 0};
}

void TokenBucket::Return(std::uint32_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (limit_ == kUnlimitedSpeed) return;
  credit_ = std::min(Capacity(), credit_ + std::uint64_t{bytes} * kScale);
}

}  // namespace upd
