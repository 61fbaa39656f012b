// CRC-32 of IEEE 802.3 (zlib, PNG): reflected polynomial 0xEDB88320, preset and result
// complemented. Every checksum of the system is this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace upd {

// Chainable: start with 0 and pass each result into the next call. Null data gives 0.
std::uint32_t Crc32(std::uint32_t previous, const void* data, std::size_t length);

// A CRC text of the index or a server list: optional white space and sign, decimal digits
// read as a signed 64-bit number that saturates, then its low 32 bits ("-1" and
// "4294967295" both give 0xFFFFFFFF). No digits give 0.
std::uint32_t ParseCrcText(std::string_view text);

// Files are hashed in blocks of this size with one buffer, whatever their size.
constexpr std::size_t kCrcBlockSize = 1048576;

}  // namespace upd
