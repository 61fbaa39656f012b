// The servers the files of a run come from: the launcher's server first, then the mirrors the
// server list names. Platform-free bookkeeping on a millisecond tick (wrapping, as
// GetTickCount's): which server takes the next file, and for how long one that failed is left
// out, so a dead server costs the run one failure, not one per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/limits.h"

namespace upd {

// A Retry-After longer than this is cut to it: a mirror may not hold a run for an hour.
constexpr std::uint32_t kMaxRetryAfterMs = 30000;

// Whether a failed transfer puts the server rather than the file at fault: no answer at all
// (refused, reset, timed out: `status` 0), an HTTP 5xx or 429, an FTP 4xx (a transient
// refusal) or 530 (the login refused), or a rate below the floor. A 404 or an FTP 550 is the
// file's own failure.
bool IsServerFault(bool ftp, int status, bool tooSlow, bool tooLarge);

class MirrorSet {
 public:
  // `servers`: address prefixes, the primary first. `guardMs`: how long a failed server is
  // left out when it gave no Retry-After.
  explicit MirrorSet(std::vector<std::string> servers = {},
                     std::uint32_t guardMs = kLowSpeedWindowMs);

  std::size_t Size() const { return servers_.size(); }
  const std::string& Server(std::size_t i) const { return servers_[i].address; }
  std::uint32_t FilesServed(std::size_t i) const { return servers_[i].served; }

  struct Pick {
    std::size_t server = 0;
    std::uint32_t waitMs = 0;  // until that server may be asked again
  };
  // The server for the next file at `now`: the one that served the last file while it is not
  // left out, else the first in order that is not; when every one is, the one free soonest.
  Pick Choose(std::uint32_t now);

  // Server `i` failed at `now`: no file goes to it for `holdMs` (0: the guard period; more
  // than kMaxRetryAfterMs is cut). A single server is never left out: its run retries as
  // it always did. True when another server may take the file at once.
  bool Fail(std::size_t i, std::uint32_t now, std::uint32_t holdMs = 0);
  void Served(std::size_t i) { ++servers_[i].served; }

 private:
  struct Entry {
    std::string address;
    bool out = false;
    std::uint32_t since = 0;  // when it was left out
    std::uint32_t holdMs = 0;
    std::uint32_t served = 0;
  };
  // Milliseconds until server `i` may be asked again; 0 when it may now.
  std::uint32_t Left(std::size_t i, std::uint32_t now) const;

  std::vector<Entry> servers_;
  std::uint32_t guardMs_;
  std::size_t current_ = 0;
};

}  // namespace upd
