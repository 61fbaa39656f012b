#include "index/file_crc.h"

#include <cstdio>
#include <new>

#include "env/file_io.h"
#include "index/crc32.h"

namespace upd {

FileBlocks ReadFileBlocks(const char* path,
                          const std::function<void(const char*, std::size_t)>& sink) {
  UniqueStdFile file = OpenFile(path, "rb");
  if (!file.IsValid()) return FileBlocks::kNotOpened;
  std::uint64_t length = 0;
  if (!FileLength(file.Get(), length) || !SeekTo(file.Get(), 0)) return FileBlocks::kFailed;
  if (length == 0) return FileBlocks::kEmpty;
  static_assert(kCrcBlockSize == kCopyBlockSize, "one block size for every pass over a file");
  BlockBuffer storage;
  char* buffer = nullptr;
  try {
    buffer = storage.Reserve(length);
  } catch (const std::bad_alloc&) {
    return FileBlocks::kFailed;
  }
  auto read = [&](char* block, std::size_t want, std::size_t* got) {
    *got = std::fread(block, 1, want, file.Get());
    return true;
  };
  return ForEachBlock(length, buffer, storage.size(), read, sink) ? FileBlocks::kRead
                                                                  : FileBlocks::kFailed;
}

namespace {

// The file's blocks folded into a CRC and a byte count.
FileBlocks CrcOfFile(const char* path, std::uint64_t* size, std::uint32_t* crc) {
  std::uint64_t n = 0;
  std::uint32_t c = 0;
  FileBlocks read = ReadFileBlocks(path, [&](const char* data, std::size_t count) {
    c = Crc32(c, data, count);
    n += count;
  });
  *size = n;
  *crc = c;
  return read;
}

}  // namespace

bool TryFileCrc(const char* path, std::uint32_t* crc) {
  std::uint64_t size = 0;
  FileBlocks read = CrcOfFile(path, &size, crc);
  if (read != FileBlocks::kRead) *crc = 0;
  return read != FileBlocks::kFailed;
}

bool FileSizeAndCrc(const char* path, std::uint64_t* size, std::uint32_t* crc) {
  FileBlocks read = CrcOfFile(path, size, crc);
  return read == FileBlocks::kRead || read == FileBlocks::kEmpty;
}

std::uint32_t FileCrc(const char* path) {
  std::uint32_t crc = 0;
  TryFileCrc(path, &crc);
  return crc;
}

bool FileMatchesCrc(std::uint32_t value, const char* path) {
  std::uint32_t crc = 0;
  return TryFileCrc(path, &crc) && crc == value;
}

bool ExistingFileMatchesCrc(std::uint32_t value, const char* path) {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  return FileSizeAndCrc(path, &size, &crc) && crc == value;
}

}  // namespace upd
