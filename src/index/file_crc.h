// CRC-32 of whole files through the portable file primitives: the updater, the package
// formats and the publisher get one answer for every file, on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "env/file_io.h"

namespace upd {

enum class FileBlocks { kRead, kEmpty, kNotOpened, kFailed };

// Fetches `length` bytes by `read(buffer, count, &got)` in blocks of at most `bufferSize`
// into `buffer` and hands each block to `sink`. False when a read fails or delivers nothing
// before `length` bytes came: a digest over part of a file is never the file's.
template <typename Read, typename Sink>
bool ForEachBlock(std::uint64_t length, char* buffer, std::size_t bufferSize, Read&& read,
                  Sink&& sink) {
  while (length > 0) {
    std::size_t want = length < bufferSize ? static_cast<std::size_t>(length) : bufferSize;
    std::size_t got = 0;
    if (!read(buffer, want, &got) || got == 0 || got > want) return false;
    sink(static_cast<const char*>(buffer), got);
    length -= got;
  }
  return true;
}

using BlockSink = std::function<void(const char*, std::size_t)>;

// One pass over a whole file in blocks of at most kCrcBlockSize through one buffer, a block
// per Next: a caller that must stay responsive looks at its other work between blocks. The
// file stays open until the reader goes.
class FileBlockReader {
 public:
  explicit FileBlockReader(const char* path);

  // Hands the next block to `sink`; nothing once the pass is over.
  void Next(const BlockSink& sink);
  // True once every byte was handed on or the file could not be read.
  bool Over() const { return left_ == 0 || outcome_ != FileBlocks::kRead; }
  // ReadFileBlocks's answer, once the pass is over.
  FileBlocks Outcome() const { return outcome_; }

 private:
  UniqueStdFile file_;
  BlockBuffer storage_;
  std::uint64_t left_ = 0;
  FileBlocks outcome_ = FileBlocks::kRead;
};

// Hands the whole file to `sink` in blocks of at most kCrcBlockSize through one buffer.
// kFailed when a read failed or the file ended early (the sink then saw part of it).
FileBlocks ReadFileBlocks(const char* path, const BlockSink& sink);

// The CRC of the whole file, read in blocks of kCrcBlockSize. False when a read failed or
// the file ended early: no CRC is known then and *crc is 0. A file that cannot be opened, or
// is empty, has CRC 0 (true).
bool TryFileCrc(const char* path, std::uint32_t* crc);

// Size and CRC of an existing file read to its end; false when it cannot be opened or read.
bool FileSizeAndCrc(const char* path, std::uint64_t* size, std::uint32_t* crc);

// TryFileCrc's value: 0 also for a file that could not be read to its end.
std::uint32_t FileCrc(const char* path);

// True when the file's CRC is `value` (usually ParseCrcText of an index or list entry). A
// file that cannot be opened has CRC 0; a file whose read fails part-way matches nothing.
bool FileMatchesCrc(std::uint32_t value, const char* path);

// FileMatchesCrc for a file that must be there: one that cannot be opened is never
// current, whatever the value (an empty file has CRC 0 too).
bool ExistingFileMatchesCrc(std::uint32_t value, const char* path);

}  // namespace upd
