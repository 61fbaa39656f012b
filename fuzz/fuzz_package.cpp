// Opens arbitrary bytes as an update package (lazily) and extracts every entry: every count,
// offset and name must be checked before use.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "env/file_io.h"
#include "package/tak_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = "/tmp/fuzz_package." + std::to_string(getpid());
  const std::string input = base + ".tak";
  const std::string output = base + ".out";
  {
    upd::UniqueStdFile f = upd::OpenFile(input, "wb");
    if (!f.IsValid() || !upd::WriteExact(f.Get(), data, size)) return 0;
  }
  upd::CTakPackage package;
  if (package.Open(input, true)) {
    for (const auto& [name, entry] : package.Entries()) {
      if (package.Extract(output, entry)) std::remove(output.c_str());
    }
    upd::CTakPackage eager;
    eager.Open(input, false);
  }
  std::remove(input.c_str());
  return 0;
}
