#include "index/file_crc.h"

#include <windows.h>

#include <cstdint>
#include <new>
#include <vector>

#include "common/win_handles.h"
#include "index/crc32.h"

namespace upd {

namespace {

UniqueHandle OpenForCrc(const char* path) {
  return UniqueHandle(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool CrcOfOpenFile(const UniqueHandle& file, std::uint64_t length, std::uint32_t* crc) {
  *crc = 0;
  if (length == 0) return true;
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

}  // namespace

bool TryFileCrc(const char* path, std::uint32_t* crc) {
  *crc = 0;
  UniqueHandle file = OpenForCrc(path);
  if (!file.IsValid()) return true;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.Get(), &size)) return false;
  if (size.QuadPart <= 0) return true;
  return CrcOfOpenFile(file, static_cast<std::uint64_t>(size.QuadPart), crc);
}

bool FileSizeAndCrc(const char* path, std::uint64_t* size, std::uint32_t* crc) {
  *size = 0;
  *crc = 0;
  UniqueHandle file = OpenForCrc(path);
  LARGE_INTEGER length;
  if (!file.IsValid() || !::GetFileSizeEx(file.Get(), &length) || length.QuadPart < 0) {
    return false;
  }
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return CrcOfOpenFile(file, *size, crc);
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

}  // namespace upd
