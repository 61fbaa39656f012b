// Unpack speed of the index container (MB/s of text), and the packer's ratio and speed, on a
// generated index shaped like a server's: a Version section and file sections of 16 keys.
//   bench_index_pack [sections]   (default 58000, about 20 MB of text)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "index/crc32.h"
#include "index/index_pack.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The generator has a fixed seed, so the same section count gives the same text and results can be
// compared between runs.
std::string MakeIndex(int sections) {
  static const char* const kFolders[] = {"data\\",         "data\\maps\\",      "pak\\",
                                         "resource\\ui\\", "resource\\sound\\", "bin\\",
                                         "script\\"};
  static const char* const kTypes[] = {".pak", ".dll", ".exe", ".ini", ".dat", ".lua"};
  std::mt19937 rng(2026);
  std::string t =
      "[Version]\r\nMajorVersion=3\r\nVersion=41027\r\nNeedVersion=40000\r\n"
      "WebDown=http://www.example.com/download/\r\n\r\n[Install]\r\nRunBefore=\r\n"
      "RunAfter=\r\n\r\n";
  // One value per statement: the order of the random draws must not depend on the compiler.
  auto num = [&](std::uint32_t range, std::uint32_t base = 0) {
    // The result runs from base to base + range - 1, so num(12, 1) gives a month from 1 to 12.
    return std::to_string(base + rng() % range);
  };
  for (int s = 0; s < sections; ++s) {
    std::string folder = kFolders[rng() % 7];
    // The running number s keeps section names unique even where the random parts repeat.
    std::string name = "f" + std::to_string(s) + "_" + num(1000);
    name += kTypes[rng() % 6];
    t += "[" + folder + name + "]\r\nUpdateFileFlag=TRUE\r\nFileName=" + name;
    t += "\r\nFileSize=" + num(80000000, 1);
    t += "\r\nCheckVersionMethod=" + num(6);
    t += "\r\nVersion=2026." + num(12, 1);
    t += "." + num(28, 1);
    t += "\r\nCRC=" + std::to_string(rng());
    // Only a remainder of 0 gives TRUE, so about one section in ten asks for a reboot.
    t += rng() % 10 ? "\r\nReboot=FALSE" : "\r\nReboot=TRUE";
    t += "\r\nUpdateRelative=0\r\nFileType=" + num(4);
    t += "\r\nFileRelate=" + num(2);
    // About two sections in three get -1, the rest a number from 40000 to 41026.
    t += "\r\nBelong=" + (rng() % 3 ? std::string("-1") : num(1027, 40000));
    t += "\r\nSharedNeedReboot=0\r\nRemotePath=" + folder + "\r\nLocalPath=%PROGRAMDIR%" + folder +
         "\r\nDescription=\r\nNeedDownload=1\r\nUpdateFileMethod=Copy\r\n\r\n";
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int sections = argc > 1 ? std::atoi(argv[1]) : 58000;
  std::string text = MakeIndex(sections);
  double mb = text.size() / 1e6;
  std::printf("index text: %d sections, %.1f MB\n", sections, mb);

  auto start = Clock::now();
  std::string container = upd::PackIndexFile(text);
  double packSeconds = Seconds(start);
  // The ratio is packed size over text size, so smaller is better: 20 MB packed into 2 MB prints
  // 10.00% (10.0:1).
  std::printf("pack:   %zu -> %zu bytes, ratio %.2f%% (%.1f:1), %.1f MB/s\n", text.size(),
              container.size(), 100.0 * container.size() / text.size(),
              static_cast<double>(text.size()) / container.size(), mb / packSeconds);

  double best = 1e9;
  std::string back;
  for (int run = 0; run < 5; ++run) {
    start = Clock::now();
    // The comparison with the original text runs before the clock is read, so its time is part of
    // the unpack figure. One failed or differing run ends the benchmark with exit code 1.
    if (upd::DecodeIndexContainer(container, &back) != upd::ContainerStatus::kOk || back != text) {
      std::printf("unpack: FAILED\n");
      return 1;
    }
    best = std::min(best, Seconds(start));
  }
  std::printf("unpack: %.1f MB/s of text (best of 5, %.1f ms)\n", mb / best, best * 1e3);

  best = 1e9;
  std::uint32_t crc = 0;
  for (int run = 0; run < 5; ++run) {
    start = Clock::now();
    // The XOR makes use of each result. Five equal values leave the CRC itself, whereas an even
    // number of runs would cancel to 0.
    crc ^= upd::Crc32(0, text.data(), text.size());
    best = std::min(best, Seconds(start));
  }
  std::printf("crc32:  %.1f MB/s (best of 5, value %08x)\n", mb / best, static_cast<unsigned>(crc));
  return 0;
}
