// The transfer's one-second rate window and the speed limit. The download thread counts
// bytes; other threads set the limit and read the rate, so every field is atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace upd {

class SpeedMeter {
 public:
  static constexpr std::uint32_t kDefaultLimit = 0xA00000;  // 10 MiB/s

  void SetLimit(std::uint32_t bytesPerSecond) { limit_.store(bytesPerSecond); }
  std::uint32_t Limit() const { return limit_.load(); }

  // Ticks are milliseconds in unsigned arithmetic, so the counter's wrap does no harm.
  void AddBytes(std::uint32_t count, std::uint32_t tick);
  // Bytes of the window when it started less than a second before `tick`, else 0.
  std::uint32_t CurrentRate(std::uint32_t tick) const;
  // What the current window still lets through.
  std::uint32_t Allowance(std::uint32_t tick) const;

 private:
  std::atomic<std::uint32_t> limit_{kDefaultLimit};
  std::atomic<std::uint32_t> windowBytes_{0};
  std::atomic<std::uint32_t> windowStart_{0};
};

}  // namespace upd
