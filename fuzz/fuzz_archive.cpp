// Merges an arbitrary archive update file into an arbitrary archive. The first two bytes
// give the length of the archive part; the rest is the update file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "env/file_io.h"
#include "package/archive.h"

namespace {

bool Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  upd::UniqueStdFile f = upd::OpenFile(path, "wb");
  return f.IsValid() && upd::WriteExact(f.Get(), data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t split = data[0] | std::size_t{data[1]} << 8;
  data += 2;
  size -= 2;
  if (split > size) split = size;
  static const std::string base = "/tmp/fuzz_archive." + std::to_string(getpid());
  const std::string archive = base + ".a";
  const std::string update = base + ".u";
  if (Put(archive, data, split) && Put(update, data + split, size - split)) {
    upd::MergeArchive(archive, update);
  }
  std::remove(archive.c_str());
  std::remove(update.c_str());
  return 0;
}
