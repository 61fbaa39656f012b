/*
 * Computes a file's CRC-32 by feeding Crc32OfBlocks from the open stream through a read callback.
 */
#include "index/stream_file_crc.h"

#include <cstdio>

#include "env/file_io.h"
#include "index/crc32.h"

namespace upd {

bool ComputeFileCrc(const std::string& path, std::uint32_t& crc) {
  UniqueStdFile in = OpenFile(path, "rb");
  std::uint64_t length = 0;
  if (!in.IsValid() || !FileLength(in.Get(), length) || !SeekTo(in.Get(), 0)) return false;
  BlockBuffer buffer;
  char* data = buffer.Reserve(length);
  crc = 0;
  // The callback returns true even after a read error, which shows only as a short count in `got`.
  return Crc32OfBlocks(
      length, data, buffer.size(),
      [&](char* block, std::size_t want, std::size_t* got) {
        *got = std::fread(block, 1, want, in.Get());
        return true;
      },
      &crc);
}

}  // namespace upd
