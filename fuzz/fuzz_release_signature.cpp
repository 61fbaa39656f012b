// A downloaded signature file (and, on the same bytes, the key and hash texts): whatever
// parses writes back byte for byte, and its signed header is the file's first five lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "index/release_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  upd::ReleaseSignature signature;
  if (upd::ParseReleaseSignature(bytes, &signature) == upd::SignatureStatus::kOk) {
    std::string again = upd::FormatReleaseSignature(signature);
    if (again != bytes) __builtin_trap();
    std::string header = upd::FormatSignedHeader(signature.header);
    if (header.empty() || bytes.substr(0, header.size()) != header) __builtin_trap();
    upd::CheckSignedHeader(signature.header, bytes, 0, signature.header.release);
  }
  if (auto key = upd::ParsePublicKeyText(bytes)) {
    if (upd::FormatPublicKeyText(*key) != bytes) __builtin_trap();
  }
  if (auto day = upd::ParseDateText(bytes)) {
    if (upd::FormatDateText(*day) != bytes) __builtin_trap();
  }
  upd::ParseSha256Text(bytes);
  return 0;
}
