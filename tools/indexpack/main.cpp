// indexpack: turns an "index.txt" into the "index.dat" container the updater downloads, or
// (-d) unpacks a container back into its text.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "index/index_pack.h"

namespace {

// Binary mode keeps line ends and 0x1A bytes as they are, which matters for a container and for
// the reported sizes. An empty file counts as read and gives an empty string.
bool ReadAll(const char* path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Closing before the check flushes the buffer, so a full disk shows up in fail(). A file that
// could not be opened ends there too, since the stream is then already in the failed state.
bool WriteAll(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

int Usage() {
  std::fprintf(stderr,
               "usage: indexpack INDEX.TXT INDEX.DAT   pack a text into a container\n"
               "       indexpack -d INDEX.DAT INDEX.TXT  unpack a container\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The leading -d shifts both paths by one place: "-d a b" reads argv[2] and writes argv[3], "a
  // b" reads argv[1] and writes argv[2].
  bool unpack = argc == 4 && std::strcmp(argv[1], "-d") == 0;
  if (argc != (unpack ? 4 : 3)) return Usage();
  const char* from = argv[unpack ? 2 : 1];
  const char* to = argv[unpack ? 3 : 2];
  std::string input;
  if (!ReadAll(from, &input)) {
    std::fprintf(stderr, "indexpack: cannot read %s\n", from);
    return 1;
  }
  std::string output;
  if (unpack) {
    if (upd::DecodeIndexContainer(input, &output) != upd::ContainerStatus::kOk) {
      std::fprintf(stderr, "indexpack: %s is no valid index container\n", from);
      return 1;
    }
  } else {
    output = upd::PackIndexFile(input);
    // An empty result is how packing reports a refusal, for an empty text as well as for one above
    // the limit.
    if (output.empty()) {
      std::fprintf(stderr, "indexpack: %s is empty or larger than %zu bytes\n", from,
                   upd::kMaxIndexFileSize);
      return 1;
    }
  }
  // The target is opened only after the conversion succeeded, so bad input leaves an existing file
  // untouched.
  if (!WriteAll(to, output)) {
    std::fprintf(stderr, "indexpack: cannot write %s\n", to);
    return 1;
  }
  std::printf("%s: %zu -> %zu bytes\n", to, input.size(), output.size());
  return 0;
}
