// The rate a transfer runs at, as the bytes received during the last second, sliding: a ring
// of short slots, the oldest counted for the part of it still inside the second. Pure
// arithmetic on a microsecond clock the caller passes; the lock lets the receiving thread
// count while another reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace upd {

constexpr std::uint64_t kMeterSecondUs = 1000000;
constexpr std::uint64_t kMeterSlotUs = 50000;

class RateMeter {
 public:
  void Add(std::uint32_t bytes, std::uint64_t nowUs);
  // Bytes per second over the second before `nowUs`; 0 once nothing came for a whole second.
  std::uint32_t Rate(std::uint64_t nowUs) const;

 private:
  // The second's slots and the one it began in.
  static constexpr std::size_t kSlots = kMeterSecondUs / kMeterSlotUs + 1;
  struct Slot {
    std::uint64_t number = 0;  // nowUs / kMeterSlotUs of the bytes it holds
    std::uint64_t bytes = 0;
  };

  mutable std::mutex lock_;
  std::array<Slot, kSlots> slots_{};
  bool any_ = false;
  std::uint64_t lastUs_ = 0;  // when the last bytes came
};

}  // namespace upd
