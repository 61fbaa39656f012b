#include "index/file_crc.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <new>

#include "common/win_handles.h"
#include "env/file_helpers.h"
#include "env/file_io.h"
#include "index/crc32.h"

namespace upd {

FileBlocks ReadFileBlocks(const char* path,
                          const std::function<void(const char*, std::size_t)>& sink) {
  UniqueHandle file(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.IsValid()) return FileBlocks::kNotOpened;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.Get(), &size)) return FileBlocks::kFailed;
  if (size.QuadPart <= 0) return FileBlocks::kEmpty;
  auto length = static_cast<std::uint64_t>(size.QuadPart);
  static_assert(kCrcBlockSize == kCopyBlockSize, "one block size for every pass over a file");
  BlockBuffer storage;
  char* buffer = nullptr;
  try {
    buffer = storage.Reserve(length);
  } catch (const std::bad_alloc&) {
    return FileBlocks::kFailed;
  }
  const std::size_t block = storage.size();
  // A read that fails or delivers nothing before the end: a digest over part of a file is
  // never the file's.
  while (length > 0) {
    DWORD want = static_cast<DWORD>(length < block ? length : block);
    DWORD got = 0;
    if (!::ReadFile(file.Get(), buffer, want, &got, nullptr) || got == 0 || got > want) {
      return FileBlocks::kFailed;
    }
    sink(buffer, got);
    length -= got;
  }
  return FileBlocks::kRead;
}

bool TryFileCrc(const char* path, std::uint32_t* crc) {
  *crc = 0;
  std::uint32_t c = 0;
  FileBlocks read =
      ReadFileBlocks(path, [&](const char* data, std::size_t n) { c = Crc32(c, data, n); });
  if (read == FileBlocks::kRead) *crc = c;
  return read != FileBlocks::kFailed;
}

bool FileSizeAndCrc(const char* path, std::uint64_t* size, std::uint32_t* crc) {
  std::uint64_t n = 0;
  std::uint32_t c = 0;
  FileBlocks read = ReadFileBlocks(path, [&](const char* data, std::size_t count) {
    c = Crc32(c, data, count);
    n += count;
  });
  *size = n;
  *crc = c;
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
  return FileExists(path) && FileMatchesCrc(value, path);
}

}  // namespace upd
