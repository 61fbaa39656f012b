/*
 * Counts bytes in a one-second window that AddBytes opens and restarts; the readers never change
 * it and take an expired window as rate 0.
 */
#include "http/speed_meter.h"

namespace upd {

void SpeedMeter::AddBytes(std::uint32_t count, std::uint32_t tick) {
  if (tick - windowStart_.load(std::memory_order_relaxed) >= 1000) {
    windowStart_.store(tick, std::memory_order_relaxed);
    windowBytes_.store(count, std::memory_order_relaxed);
  } else {
    windowBytes_.fetch_add(count, std::memory_order_relaxed);
  }
}

std::uint32_t SpeedMeter::CurrentRate(std::uint32_t tick) const {
  std::uint32_t start = windowStart_.load(std::memory_order_relaxed);
  return tick - start < 1000 ? windowBytes_.load(std::memory_order_relaxed) : 0;
}

std::uint32_t SpeedMeter::Allowance(std::uint32_t tick) const {
  std::uint32_t rate = CurrentRate(tick);
  std::uint32_t limit = Limit();
  // The window may already exceed the limit, where the unsigned difference would wrap.
  return rate < limit ? limit - rate : 0;
}

}  // namespace upd
