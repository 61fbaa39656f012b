/*
 * Streams a file through one buffer and folds its blocks into a CRC-32 and a byte count. The
 * reader's constructor opens the file and fixes how many bytes to expect, and Next lowers that
 * count block by block. The public functions differ in how they turn the final outcome into a
 * result.
 */
#include "index/file_crc.h"

#include <cstdio>
#include <new>

#include "env/file_io.h"
#include "index/crc32.h"

namespace upd {

FileBlockReader::FileBlockReader(const char* path) : file_(OpenFile(path, "rb")) {
  if (!file_.IsValid()) {
    outcome_ = FileBlocks::kNotOpened;
    return;
  }
  if (!FileLength(file_.Get(), left_) || !SeekTo(file_.Get(), 0)) {
    outcome_ = FileBlocks::kFailed;
    return;
  }
  if (left_ == 0) {
    outcome_ = FileBlocks::kEmpty;
    return;
  }
  static_assert(kCrcBlockSize == kCopyBlockSize, "one block size for every pass over a file");
  try {
    // Reserving here turns a lack of memory into kFailed before any block is read.
    storage_.Reserve(left_);
  } catch (const std::bad_alloc&) {
    outcome_ = FileBlocks::kFailed;
  }
}

void FileBlockReader::Next(const BlockSink& sink) {
  if (Over()) return;
  const std::uint64_t block = left_ < storage_.size() ? left_ : storage_.size();
  auto read = [&](char* data, std::size_t want, std::size_t* got) {
    *got = std::fread(data, 1, want, file_.Get());
    // A read error needs no report of its own: fread then delivers fewer bytes, and ForEachBlock
    // gives up once a call delivers none.
    return true;
  };
  if (!ForEachBlock(block, storage_.Reserve(block), storage_.size(), read, sink)) {
    outcome_ = FileBlocks::kFailed;
    return;
  }
  // Lowered only after the whole block reached the sink; at 0 the pass is over with the outcome
  // still kRead.
  left_ -= block;
}

FileBlocks ReadFileBlocks(const char* path, const BlockSink& sink) {
  FileBlockReader reader(path);
  while (!reader.Over()) reader.Next(sink);
  return reader.Outcome();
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
  // After a failure part-way, *crc holds the CRC of the blocks seen so far, which must not pass
  // for the file's.
  if (read != FileBlocks::kRead) *crc = 0;
  return read != FileBlocks::kFailed;
}

bool FileSizeAndCrc(const char* path, std::uint64_t* size, std::uint32_t* crc) {
  FileBlocks read = CrcOfFile(path, size, crc);
  // An empty file succeeds with size 0 and CRC 0; kNotOpened, which TryFileCrc lets through, is
  // refused here.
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
