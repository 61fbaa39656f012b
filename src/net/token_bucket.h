// The speed limit as a token bucket: tokens accrue continuously at the limit's rate and each
// read takes them before it is made, so every short window carries about the limit's share
// instead of a whole second's allowance in one burst. Pure arithmetic on a microsecond clock
// the caller passes; the lock lets several transfers draw from one bucket.
#pragma once

#include <cstdint>
#include <mutex>

namespace upd {

// The limit until one is set: 10 MiB/s.
constexpr std::uint32_t kDefaultSpeedLimit = 0xA00000;
// A limit of 0 lets every read through at once. The launcher never sets it: its 0 cancels the
// run or keeps the default.
constexpr std::uint32_t kUnlimitedSpeed = 0;

// A read that finds too few tokens waits for the tokens of this long, so reads come in small
// steps a few milliseconds apart (at least a byte at very low limits).
constexpr std::uint64_t kPaceStepUs = 5000;
// What the bucket keeps for a reader that fell behind (a late wake-up, a slow disk write):
// enough to make up for it, so the average holds, and small beside a 100 ms window.
constexpr std::uint64_t kPaceBurstUs = 25000;

class TokenBucket {
 public:
  struct Grant {
    std::uint32_t bytes = 0;   // what the next read may take; 0: wait first
    std::uint64_t waitUs = 0;  // with no bytes: until the next step's tokens are there
  };

  // The bucket starts full.
  explicit TokenBucket(std::uint32_t bytesPerSecond = kDefaultSpeedLimit);

  // Takes effect for the next grant; the tokens kept are cut to the new bucket's size.
  void SetLimit(std::uint32_t bytesPerSecond, std::uint64_t nowUs);
  std::uint32_t Limit() const;

  // Up to `wanted` bytes (a 0 counts as 1) for the next read, or how long to wait for them.
  Grant Take(std::uint32_t wanted, std::uint64_t nowUs);
  // The part of a grant the read did not use.
  void Return(std::uint32_t bytes);

 private:
  // Tokens are kept in millionths of a byte, so that any elapsed microsecond adds its share.
  static constexpr std::uint64_t kScale = 1000000;

  void Refill(std::uint64_t nowUs);
  std::uint64_t StepCredit() const;
  std::uint64_t Capacity() const;

  mutable std::mutex lock_;
  std::uint32_t limit_;
  std::uint64_t credit_;
  std::uint64_t lastUs_ = 0;
  bool clockSeen_ = false;
};

}  // namespace upd
