// Bounds every transfer besides the receive time-out: a size it may not pass, a floor its
// average rate may not stay below for a whole window, and a deadline for a block (a header
// block or a reply) that arrives piece by piece. Pure arithmetic on a millisecond tick
// (wrapping, as GetTickCount's), so the body loops of both clients consult the same rules.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/limits.h"

namespace upd {

// No size bound: a client's counters are 32-bit anyway.
constexpr std::uint32_t kNoSizeLimit = 0xFFFFFFFFu;

// The rate floor of a transfer: `floor` bytes per second over each window of `windowMs`.
struct LowSpeedRule {
  std::uint32_t floor = kLowSpeedFloor;
  std::uint32_t windowMs = kLowSpeedWindowMs;
};

class TransferGuard {
 public:
  enum class Verdict { kGo, kTooLarge, kTooSlow };

  // `limit`: the bytes the whole file may have. `floor` bytes per second over each window of
  // `windowMs`; a floor of 0 never fails.
  explicit TransferGuard(std::uint32_t limit = kNoSizeLimit, std::uint32_t floor = kLowSpeedFloor,
                         std::uint32_t windowMs = kLowSpeedWindowMs)
      : limit_(limit), floor_(floor), windowMs_(windowMs) {}
  TransferGuard(std::uint32_t limit, const LowSpeedRule& rule)
      : TransferGuard(limit, rule.floor, rule.windowMs) {}

  // A throttled transfer may run slower than the floor: the floor is kept below half of a
  // bytes-per-second limit the user set.
  void KeepBelowThrottle(std::uint32_t bytesPerSecond);

  // Whether a file of `total` bytes fits the limit.
  bool Fits(std::uint64_t total) const { return total <= limit_; }

  // The transfer (or a new pass of it) begins at `now`.
  void Start(std::uint32_t now);
  // After a read: `held` is the size of the file now, `got` the bytes just received.
  Verdict Note(std::uint64_t held, std::uint32_t got, std::uint32_t now);

 private:
  std::uint32_t limit_;
  std::uint32_t floor_;
  std::uint32_t windowMs_;
  std::uint32_t windowStart_ = 0;
  std::uint64_t windowBytes_ = 0;
};

// The servers a run found below the rate floor. A transfer from one of them within a window
// of that fails at once: a trickling server costs the run one window, not one per file and
// attempt. After the window it is asked again, so an endless retry can still recover. The
// transfers of several workers share one.
class SlowServers {
 public:
  explicit SlowServers(std::uint32_t windowMs = kLowSpeedWindowMs) : windowMs_(windowMs) {}

  // Forgets every server, like a new run.
  void SetWindow(std::uint32_t windowMs);
  void Forget();
  void Mark(const std::string& server, std::uint32_t now);
  bool IsSlow(const std::string& server, std::uint32_t now) const;

 private:
  mutable std::mutex lock_;
  std::uint32_t windowMs_;
  std::map<std::string, std::uint32_t> marks_;  // when each fell below the floor
};

// A time budget that several waits share: each gets what is left of it.
class Deadline {
 public:
  Deadline(std::uint32_t start, std::uint32_t budgetMs) : start_(start), budget_(budgetMs) {}
  // Milliseconds left at `now`; 0 once the budget is spent.
  std::uint32_t Left(std::uint32_t now) const {
    std::uint32_t spent = now - start_;
    return spent >= budget_ ? 0 : budget_ - spent;
  }

 private:
  std::uint32_t start_;
  std::uint32_t budget_;
};

}  // namespace upd
