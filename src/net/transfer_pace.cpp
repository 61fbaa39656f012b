#include "net/transfer_pace.h"

namespace upd {
namespace {

// Far more than the readers of one pace: releases left behind never reach it.
constexpr LONG kMaxPaceWakes = 0x10000;

std::uint64_t NowMicroseconds() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER count;
  ::QueryPerformanceCounter(&count);
  // In two parts, so that a counter of many days times a million does not overflow.
  const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
  const auto hz = static_cast<std::uint64_t>(frequency);
  return ticks / hz * kMeterSecondUs + ticks % hz * kMeterSecondUs / hz;
}

}  // namespace

TransferPace::TransferPace()
    : limitChanged_(::CreateSemaphoreA(nullptr, 0, kMaxPaceWakes, nullptr)) {}

void TransferPace::SetLimit(std::uint32_t bytesPerSecond) {
  bucket_.SetLimit(bytesPerSecond, NowMicroseconds());
  const LONG waiting = waiting_.load();
  if (limitChanged_.IsValid() && waiting > 0) {
    ::ReleaseSemaphore(limitChanged_.Get(), waiting, nullptr);
  }
}

std::uint32_t TransferPace::CurrentRate() const { return meter_.Rate(NowMicroseconds()); }

std::uint32_t TransferPace::Acquire(std::uint32_t wanted, HANDLE stop) {
  const HANDLE events[] = {stop, limitChanged_.Get()};
  const DWORD count = limitChanged_.IsValid() ? 2 : 1;
  for (;;) {
    TokenBucket::Grant grant = bucket_.Take(wanted, NowMicroseconds());
    if (grant.bytes != 0) return grant.bytes;
    // Whole milliseconds, rounded up: a wake-up before the tokens are there only waits again.
    const auto ms = static_cast<DWORD>((grant.waitUs + 999) / 1000);
    ++waiting_;
    const DWORD woke = ::WaitForMultipleObjects(count, events, FALSE, ms);
    --waiting_;
    if (woke != WAIT_TIMEOUT && woke != WAIT_OBJECT_0 + 1) return 0;
  }
}

void TransferPace::Received(std::uint32_t granted, int got) {
  const auto used = got > 0 ? static_cast<std::uint32_t>(got) : 0u;
  if (used < granted) bucket_.Return(granted - used);
  if (used != 0) meter_.Add(used, NowMicroseconds());
}

}  // namespace upd
