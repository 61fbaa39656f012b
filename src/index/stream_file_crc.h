// CRC-32 of a whole file through the portable file primitives, for the archive and package
// formats and the publisher, which also run natively.
#pragma once

#include <cstdint>
#include <string>

namespace upd {

// False when the file cannot be opened or read to its end.
bool ComputeFileCrc(const std::string& path, std::uint32_t& crc);

}  // namespace upd
