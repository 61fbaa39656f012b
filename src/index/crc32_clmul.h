// The carry-less-multiply path of Crc32 (x86 with PCLMULQDQ and SSE4.1). Internal to crc32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd {

// True when this build carries the path at all (x86 compilers that accept the intrinsics).
bool Crc32ClmulBuilt();

// Folds `length` bytes (at least 64, a multiple of 16) into the CRC register `reg` (the
// complemented CRC) and returns the new register. Only call when the CPU has the instructions.
std::uint32_t Crc32ClmulFold(std::uint32_t reg, const unsigned char* data, std::size_t length);

}  // namespace upd
