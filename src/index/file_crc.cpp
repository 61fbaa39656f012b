#include "index/file_crc.h"

#include <windows.h>

#include <cstdint>
#include <new>
#include <vector>

#include "common/win_handles.h"
#include "env/file_helpers.h"
#include "index/crc32.h"

namespace upd {

bool TryFileCrc(const char* path, std::uint32_t* crc) {
  *crc = 0;
  UniqueHandle file(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.IsValid()) return true;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.Get(), &size)) return false;
  if (size.QuadPart <= 0) return true;
  auto length = static_cast<std::uint64_t>(size.QuadPart);
  std::size_t block = length < kCrcBlockSize ? static_cast<std::size_t>(length) : kCrcBlockSize;
  // Reads into a buffer a few bytes past a page boundary are several times slower: align it.
  constexpr std::size_t kPage = 4096;
  std::vector<char> storage;
  try {
    storage.resize(block + kPage);
  } catch (const std::bad_alloc&) {
    return false;
  }
  char* buffer =
      storage.data() + (kPage - reinterpret_cast<std::uintptr_t>(storage.data()) % kPage) % kPage;
  auto read = [&](char* into, std::size_t count, std::size_t* got) {
    DWORD n = 0;
    BOOL ok = ::ReadFile(file.Get(), into, static_cast<DWORD>(count), &n, nullptr);
    *got = n;
    return ok != FALSE;
  };
  return Crc32OfBlocks(length, buffer, block, read, crc);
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
