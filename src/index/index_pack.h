// The index container "index.dat": a 72-byte header naming where the compressed stream starts
// and how long the text it unpacks to is, then the stream (an LZ bit stream of literals,
// matches with a remembered offset, short matches and single-byte copies).
//
// Decoding is pure code over bytes that checks every back-reference and every read, since the
// container is downloaded. Packing is the producer side used by tools and test fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/limits.h"  // kMaxIndexFileSize: neither the container nor the text is larger

namespace upd {

// Header layout: only these two fields are read; every other header byte is ignored.
constexpr std::size_t kIndexHeaderSize = 72;
constexpr std::size_t kIndexStreamOffsetField = 0x30;
constexpr std::size_t kIndexUnpackedSizeField = 0x44;

enum class DepackStatus {
  kOk,
  kInputExhausted,      // the stream ran out before its end code (a truncated download)
  kOutputFull,          // the stream needs more bytes than the output holds
  kBadOffset,           // a copy from before the output start, or a long match of offset 0
  kRepeatWithoutOffset  // a repeat match before any match set an offset
};

struct DepackResult {
  DepackStatus status = DepackStatus::kOk;
  std::size_t produced = 0;  // bytes written, also when the stream failed part-way
};

// Decodes one stream into `output` (replaced), which grows with what the stream produces
// and never beyond `limit` bytes. Bytes after the end code are ignored.
DepackResult DepackStream(std::string_view input, std::string& output, std::size_t limit);

enum class ContainerStatus {
  kOk,
  kTooShort,         // fewer than the 72 header bytes (also an empty file)
  kBadStreamOffset,  // the stream would start at or past the end of the file
  kBadUnpackedSize,  // 0, or beyond kMaxIndexFileSize
  kBadStream,        // the stream broke a limit (see DepackStatus)
  kShortStream       // the stream ended before the unpacked size
};

// Unpacks a whole container into `text`, which gets exactly the header's unpacked size; the
// stream must produce exactly that many bytes. Memory follows the stream's real output, not
// the header's claim. On failure `text` is empty.
ContainerStatus DecodeIndexContainer(std::string_view container, std::string* text);

// Compresses `data` into one stream that DepackStream reads back byte for byte. Every stream
// starts with a literal, so empty data gives an empty result (no stream can hold it).
std::string PackStream(std::string_view data);

// The complete "index.dat" bytes for `indexText`: header with the stream at offset 72, then
// the stream. Empty text gives an empty result: no container can hold it.
std::string PackIndexFile(std::string_view indexText);

#ifdef _WIN32
// Reads the container at `containerPath` and writes its text to `textPath` ("index.txt"),
// replacing any file there. 1 when the text was written completely; 0 otherwise, and then no
// file is left at `textPath` (neither a partial one nor one from an earlier run).
int UnpackIndexFile(const char* containerPath, const char* textPath);
#endif

}  // namespace upd
