/*
 * Walks a chunked body as a state machine: size line, data, line end, and round again until a zero
 * size leads to the trailer. Input may be cut anywhere, because the unfinished line, the remaining
 * count and the current part persist between Feed calls.
 */
#include "http/chunked_decoder.h"

#include <algorithm>

namespace upd {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ChunkedDecoder::TakeSizeLine() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size() && HexValue(line[digits]) >= 0; ++digits) {
    size = size * 16 + static_cast<std::uint64_t>(HexValue(line[digits]));
    // Checked per digit, so the 64-bit sum cannot wrap however long the line is; leading zeros do
    // no harm.
    if (size > UINT32_MAX) return false;
  }
  if (digits == 0) return false;
  // Only blanks and chunk extensions may follow the size.
  std::string_view rest = line.substr(digits);
  std::size_t nonBlank = rest.find_first_not_of(" \t");
  // "1A;x=1" gives 26, while "1A x" is refused.
  if (nonBlank != std::string_view::npos && rest[nonBlank] != ';') return false;
  remaining_ = static_cast<std::uint32_t>(size);
  lastChunk_ = size == 0;
  return true;
}

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view input, std::string& body) {
  // Each turn consumes at least one byte of the input, or ends.
  while (!input.empty() && status_ == Status::kMore) {
    switch (part_) {
      case Part::kSizeLine:
      case Part::kTrailer: {
        std::size_t eol = input.find('\n');
        std::string_view piece = input.substr(0, eol);
        std::size_t cap = part_ == Part::kSizeLine ? kMaxChunkSizeLine : kMaxChunkTrailer;
        std::size_t spent = part_ == Part::kSizeLine ? line_.size() : trailerBytes_;
        // trailerBytes_ also counts one per piece for the newline and can pass the cap; the min
        // keeps the unsigned subtraction from wrapping.
        if (piece.size() > cap - std::min(cap, spent)) return Fail();
        line_.append(piece);
        trailerBytes_ += part_ == Part::kTrailer ? piece.size() + 1 : 0;
        // The partial line stays in line_, and the next call appends to it.
        if (eol == std::string_view::npos) return status_;
        input.remove_prefix(eol + 1);
        if (part_ == Part::kSizeLine) {
          if (!TakeSizeLine()) return Fail();
          part_ = lastChunk_ ? Part::kTrailer : Part::kData;
        } else if (line_.empty() || line_ == "\r") {
          return status_ = Status::kDone;  // the empty line that ends the trailer
        }
        line_.clear();
        break;
      }
      case Part::kData: {
        // remaining_ is above zero here, since a zero size goes to the trailer, so each turn takes
        // at least one byte.
        std::size_t take = std::min<std::size_t>(remaining_, input.size());
        body.append(input.substr(0, take));
        input.remove_prefix(take);
        remaining_ -= static_cast<std::uint32_t>(take);
        if (remaining_ == 0) {
          part_ = Part::kDataEnd;
          sawCr_ = false;
        }
        break;
      }
      case Part::kDataEnd: {
        char c = input.front();
        input.remove_prefix(1);
        // One CR may precede the LF; a second CR fails, and a bare LF is accepted.
        if (c == '\r' && !sawCr_) {
          sawCr_ = true;
        } else if (c == '\n') {
          part_ = Part::kSizeLine;
        } else {
          return Fail();
        }
        break;
      }
    }
  }
  return status_;
}

}  // namespace upd
