#include "net/transfer_pace.h"

namespace upd {
namespace {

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

TransferPace::TransferPace() : limitChanged_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

void TransferPace::SetLimit(std::uint32_t bytesPerSecond) {
  bucket_.SetLimit(bytesPerSecond, NowMicroseconds());
  if (limitChanged_.IsValid()) ::SetEvent(limitChanged_.Get());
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
    const DWORD woke = ::WaitForMultipleObjects(count, events, FALSE, ms);
    if (woke != WAIT_TIMEOUT && woke != WAIT_OBJECT_0 + 1) return 0;
  }
}

void TransferPace::Received(std::uint32_t granted, int got) {
  const auto used = got > 0 ? static_cast<std::uint32_t>(got) : 0u;
  if (used < granted) bucket_.Return(granted - used);
  if (used != 0) meter_.Add(used, NowMicroseconds());
}

}  // namespace upd
