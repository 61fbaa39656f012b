// The "chunked" transfer coding of an HTTP/1.1 body, decoded as the bytes arrive: raw bytes
// in, body bytes out. Pure code over bytes; no socket, no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace upd {

// A chunk-size line (hex size and any extensions) longer than this is refused.
constexpr std::size_t kMaxChunkSizeLine = 1024;
// The trailer fields after the last chunk are skipped, up to this many bytes.
constexpr std::size_t kMaxChunkTrailer = 64 * 1024;

class ChunkedDecoder {
 public:
  enum class Status {
    kMore,  // every byte given was used; the body goes on
    kDone,  // the last chunk and the trailer have ended; bytes after that are not the body's
    kBad,   // not a chunked body (a size that is no hex number, over 32 bits, a missing CRLF,
            // a size line or trailer over its cap); the decoder stays in this state
  };

  // Decodes `input`, appending the body bytes it holds to `body`.
  Status Feed(std::string_view input, std::string& body);
  Status status() const { return status_; }

 private:
  enum class Part { kSizeLine, kData, kDataEnd, kTrailer };
  Status Fail() { return status_ = Status::kBad; }
  // The chunk-size line just completed (without its line end).
  bool TakeSizeLine();

  Part part_ = Part::kSizeLine;
  Status status_ = Status::kMore;
  std::string line_;             // the size line or trailer line read so far
  std::uint32_t remaining_ = 0;  // data bytes left in the current chunk
  bool lastChunk_ = false;
  bool sawCr_ = false;  // kDataEnd: the CR after the data arrived
  std::size_t trailerBytes_ = 0;
};

}  // namespace upd
