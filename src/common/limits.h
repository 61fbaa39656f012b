// Fixed sizes and caps shared across subsystems, in one place so tests can see them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd {

// Path and text arrays of the contract: 259 characters plus the terminator.
constexpr std::size_t kMaxPath = 260;

// The update log rolls over once it is larger than this.
constexpr long kLogRollOverSize = 1048576;

// Descriptors are downloaded whole and held in memory, so each has a cap. "index.dat" and
// the text it unpacks to: a 20,000-file index with 16 keys a section makes about 20 MB, and
// the cap stays below what a 32-bit process can allocate.
constexpr std::size_t kMaxIndexFileSize = 256u * 1024 * 1024;
// "update2.ini" and "increment.txt": a record per release (about 200 bytes), so even 2,000
// releases with their update packages stay below 1 MB.
constexpr std::size_t kMaxServerListSize = 8u * 1024 * 1024;

// A transfer whose average rate stays below this floor for a whole window fails, however
// often single bytes keep the receive time-out from passing.
constexpr std::uint32_t kLowSpeedFloor = 1024;  // bytes per second
constexpr std::uint32_t kLowSpeedWindowMs = 60000;

}  // namespace upd
