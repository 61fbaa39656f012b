// The patch and compressed-form keys of an index section, and the frames they name, as a
// hostile server may send them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/frame_decoder.h"
#include "index/transfer_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // What was accepted formats to a value that reads back the same.
  if (auto patch = upd::ParsePatchValue(input)) {
    if (!(upd::ParsePatchValue(upd::FormatPatchValue(*patch)) == patch)) __builtin_trap();
  }
  if (auto compressed = upd::ParseCompressedValue(input)) {
    if (!(upd::ParseCompressedValue(upd::FormatCompressedValue(*compressed)) == compressed)) {
      __builtin_trap();
    }
  }
  // The same bytes as a frame against a small reference, into a result whose size the first
  // byte picks: any outcome but a read or write outside the buffers is fine.
  if (size > 0) {
    static const std::string reference(4096, 'r');
    std::vector<char> out(static_cast<std::size_t>(data[0]) * 64 + 1);
    upd::FrameDecoder decoder(reference.data(), reference.size(), out.data(), out.size());
    decoder.Feed(data + 1, (size - 1) / 2);
    decoder.Feed(data + 1 + (size - 1) / 2, size - 1 - (size - 1) / 2);
    decoder.Finish();
  }
  return 0;
}
