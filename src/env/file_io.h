// Platform-free file primitives for the archive and package formats: 64-bit positions,
// exact reads and writes, bounded block copies. Paths are ANSI texts; on a non-Windows
// build a "\" inside a name joined by JoinPath becomes "/", so the formats run natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/std_file.h"

namespace upd {

// Block size of every copy and checksum pass over file data.
constexpr std::size_t kCopyBlockSize = 1048576;

// The one block buffer of a copy or checksum pass: allocated on first use with the size of
// the first block (at most kCopyBlockSize) and aligned to a page, since transfers into a
// buffer that starts a few bytes past a page boundary run at half the speed or less.
class BlockBuffer {
 public:
  char* Reserve(std::uint64_t firstBlock);
  std::size_t size() const { return size_; }

 private:
  std::vector<char> raw_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Opens unbuffered: every transfer is a whole block or a whole record, so the stream's own
// buffer would only add a copy.
UniqueStdFile OpenFile(const std::string& path, const char* mode);

bool FileLength(std::FILE* file, std::uint64_t& length);
bool SeekTo(std::FILE* file, std::uint64_t offset);
bool ReadExact(std::FILE* file, void* data, std::size_t size);
bool WriteExact(std::FILE* file, const void* data, std::size_t size);

// Copies `count` bytes from the current position of `in` to the current position of `out`
// in blocks of at most kCopyBlockSize through `buffer`. A read or write that moves fewer
// bytes than asked fails the copy, so a short source never loops.
bool CopyBytes(std::FILE* in, std::FILE* out, std::uint64_t count, BlockBuffer& buffer);

// Flushes the stream and asks the system to put its bytes on disk.
bool FlushToDisk(std::FILE* file);

bool IsReadableFile(const std::string& path);
bool RemoveFile(const std::string& path);
// Copies a whole file over `target` (replacing it); a failed copy leaves no target behind.
bool CopyWholeFile(const std::string& source, const std::string& target);

// folder (ending with a separator) + relative name, the name's separators made native.
std::string JoinPath(std::string_view folder, std::string_view name);
// Creates the folders of `path` below its first `keep` bytes (which must exist already).
void CreateParentFolders(const std::string& path, std::size_t keep);

}  // namespace upd
