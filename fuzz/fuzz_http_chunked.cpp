// A downloaded chunked body: arbitrary bytes fed whole and in pieces must decode to the same
// body and status, and never produce more body than input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/chunked_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  upd::ChunkedDecoder whole;
  std::string wholeBody;
  upd::ChunkedDecoder::Status wholeStatus = whole.Feed(input, wholeBody);
  if (wholeBody.size() > size) __builtin_trap();

  // The first byte picks the piece size, so splits at every boundary get tried.
  std::size_t step = size > 0 ? data[0] % 17 + 1 : 1;
  upd::ChunkedDecoder pieces;
  std::string piecesBody;
  upd::ChunkedDecoder::Status status = upd::ChunkedDecoder::Status::kMore;
  for (std::size_t at = 0; at < size && status == upd::ChunkedDecoder::Status::kMore; at += step) {
    status = pieces.Feed(input.substr(at, step), piecesBody);
  }
  if (status != wholeStatus || piecesBody != wholeBody) __builtin_trap();
  return 0;
}
