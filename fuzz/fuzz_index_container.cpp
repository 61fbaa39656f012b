// A downloaded "index.dat": arbitrary bytes as a whole container, and as a bare stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/byte_io.h"
#include "index/index_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string out;
  upd::DepackResult r = upd::DepackStream(input, out, 4096);
  if (r.produced > 4096 || out.size() != r.produced) __builtin_trap();

  // Containers that ask for more than a few MiB only cost time: the limit itself is tested.
  upd::ByteReader header(input);
  header.Seek(upd::kIndexUnpackedSizeField);
  std::uint32_t unpackedSize = header.U32();
  if (unpackedSize > (4u << 20)) return 0;
  std::string text;
  if (upd::DecodeIndexContainer(input, &text) == upd::ContainerStatus::kOk) {
    if (text.size() != unpackedSize) __builtin_trap();
    // Whatever a stream can produce, the packer must carry back unchanged.
    if (text.size() <= 65536) {
      std::string again;
      if (upd::DecodeIndexContainer(upd::PackIndexFile(text), &again) !=
              upd::ContainerStatus::kOk ||
          again != text) {
        __builtin_trap();
      }
    }
  } else if (!text.empty()) {
    __builtin_trap();
  }
  return 0;
}
