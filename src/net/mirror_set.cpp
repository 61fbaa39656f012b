#include "net/mirror_set.h"

#include <algorithm>

namespace upd {
namespace {

// "530 Not logged in": the server turns the run's login away, whatever file is asked.
constexpr int kFtpLoginRefused = 530;

}  // namespace

bool IsServerFault(bool ftp, int status, bool tooSlow, bool tooLarge) {
  if (tooSlow) return true;
  if (tooLarge) return false;
  if (status == 0) return true;
  if (ftp) return (status >= 400 && status < 500) || status == kFtpLoginRefused;
  return status >= 500 || status == 429;
}

MirrorSet::MirrorSet(std::vector<std::string> servers, std::uint32_t guardMs) : guardMs_(guardMs) {
  for (std::string& address : servers) servers_.push_back({std::move(address)});
}

std::uint32_t MirrorSet::Left(std::size_t i, std::uint32_t now) const {
  const Entry& e = servers_[i];
  if (!e.out) return 0;
  std::uint32_t spent = now - e.since;
  return spent >= e.holdMs ? 0 : e.holdMs - spent;
}

MirrorSet::Pick MirrorSet::Choose(std::uint32_t now) {
  if (servers_.empty()) return {};
  for (Entry& e : servers_) {
    if (e.out && Left(static_cast<std::size_t>(&e - servers_.data()), now) == 0) e.out = false;
  }
  if (!servers_[current_].out) return {current_, 0};
  Pick soonest{0, UINT32_MAX};
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    std::uint32_t left = Left(i, now);
    if (left < soonest.waitMs) soonest = {i, left};
  }
  current_ = soonest.server;
  return soonest;
}

bool MirrorSet::Fail(std::size_t i, std::uint32_t now, std::uint32_t holdMs) {
  if (servers_.size() < 2) return false;
  Entry& e = servers_[i];
  e.out = true;
  e.since = now;
  e.holdMs = holdMs == 0 ? guardMs_ : std::min(holdMs, kMaxRetryAfterMs);
  for (std::size_t j = 0; j < servers_.size(); ++j) {
    if (j != i && Left(j, now) == 0) return true;
  }
  return false;
}

}  // namespace upd
