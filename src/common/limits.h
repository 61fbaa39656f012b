// Fixed sizes and caps shared across subsystems, in one place so tests can see them.
#pragma once

#include <cstddef>

namespace upd {

// Path and text arrays of the contract: 259 characters plus the terminator.
constexpr std::size_t kMaxPath = 260;

// The update log rolls over once it is larger than this.
constexpr long kLogRollOverSize = 1048576;

}  // namespace upd
