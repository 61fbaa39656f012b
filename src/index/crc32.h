// CRC-32 of IEEE 802.3 (zlib, PNG): reflected polynomial 0xEDB88320, preset and result
// complemented. Every checksum of the system is this one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd {

// Chainable: start with 0 and pass each result into the next call. Null data gives 0.
std::uint32_t Crc32(std::uint32_t previous, const void* data, std::size_t length);

}  // namespace upd
