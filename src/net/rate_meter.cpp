#include "net/rate_meter.h"

#include <algorithm>

namespace upd {

void RateMeter::Add(std::uint32_t bytes, std::uint64_t nowUs) {
  std::lock_guard<std::mutex> hold(lock_);
  std::uint64_t number = nowUs / kMeterSlotUs;
  Slot& slot = slots_[number % kSlots];
  if (slot.number != number) slot = Slot{number, 0};
  slot.bytes += bytes;
  any_ = true;
  lastUs_ = std::max(lastUs_, nowUs);
}

std::uint32_t RateMeter::Rate(std::uint64_t nowUs) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!any_ || nowUs - std::min(nowUs, lastUs_) >= kMeterSecondUs) return 0;
  const std::uint64_t current = nowUs / kMeterSlotUs;
  std::uint64_t sum = 0;
  for (std::uint64_t back = 0; back + 1 < kSlots && back <= current; ++back) {
    const Slot& slot = slots_[(current - back) % kSlots];
    if (slot.number == current - back) sum += slot.bytes;
  }
  // The second began inside the oldest slot: its bytes count for the part that lies in it.
  if (current >= kSlots - 1) {
    const std::uint64_t oldest = current - (kSlots - 1);
    const Slot& slot = slots_[oldest % kSlots];
    if (slot.number == oldest) {
      sum += slot.bytes * (kMeterSlotUs - nowUs % kMeterSlotUs) / kMeterSlotUs;
    }
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
}

}  // namespace upd
