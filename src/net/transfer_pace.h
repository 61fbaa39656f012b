// A transfer's speed limit and its meter on the system's clock: the body loop asks for the
// bytes of its next read (waiting, without polling, until the limit lets them through) and
// counts what came. Several transfers may draw from one pace (their sum holds the limit). Any
// thread may change the limit or read the rate; a change wakes every waiting read at once.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "common/win_handles.h"
#include "net/rate_meter.h"
#include "net/token_bucket.h"

namespace upd {

class TransferPace {
 public:
  TransferPace();

  void SetLimit(std::uint32_t bytesPerSecond);
  std::uint32_t Limit() const { return bucket_.Limit(); }
  // Bytes per second over the last second.
  std::uint32_t CurrentRate() const;

  // The bytes (1 to `wanted`) the next read may ask for; 0 when `stop` was signalled first (or
  // the wait failed).
  std::uint32_t Acquire(std::uint32_t wanted, HANDLE stop);
  // After a read that was granted `granted` bytes and returned `got` (0 or less: none).
  void Received(std::uint32_t granted, int got);

 private:
  TokenBucket bucket_;
  RateMeter meter_;
  // Released once per waiting read when the limit changes. A read that stopped waiting just
  // before leaves a release behind: the next wait wakes once for nothing and waits again.
  UniqueHandle limitChanged_;
  std::atomic<LONG> waiting_{0};
};

}  // namespace upd
