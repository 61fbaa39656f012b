// Crc32 throughput on a 256 MiB buffer beside zlib's crc32 in the same run, and (Win32)
// FileCrc on a 1 GiB file in the page cache beside plain 1 MiB reads of the same file.
//   bench_crc32 [file-folder]
// Under Wine zlib comes from zlib1.dll on the DLL search path, for example
//   WINEPATH='Z:\usr\i686-w64-mingw32\lib' wine bench_crc32.exe
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "index/crc32.h"

#ifdef _WIN32
#include <windows.h>

#include "common/win_handles.h"
#include "index/file_crc.h"
#elif defined(UPDATER_BENCH_ZLIB)
#include <zlib.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using ZlibCrc = unsigned long (*)(unsigned long, const unsigned char*, unsigned);

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The fastest of the runs counts, because other load on the machine can only add time to a run.
// With runs at 0 the starting value of 1e9 seconds comes back.
template <typename F>
double BestOf(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, Seconds(start));
  }
  return best;
}

// Null means there is no zlib to compare with, and main then prints "not found" and goes on. A
// library without the crc32 export gives null as well.
ZlibCrc FindZlib() {
#ifdef _WIN32
  HMODULE zlib = ::LoadLibraryA("zlib1.dll");  // kept loaded for the run
  return zlib ? reinterpret_cast<ZlibCrc>(reinterpret_cast<void*>(::GetProcAddress(zlib, "crc32")))
              : nullptr;
#elif defined(UPDATER_BENCH_ZLIB)
  return [](unsigned long c, const unsigned char* p, unsigned n) { return crc32(c, p, n); };
#else
  return nullptr;
#endif
}

#ifdef _WIN32
// The folder is put before the file name as it stands, so it must end in a separator; an empty one
// means the current directory.
void FileBench(const std::string& folder) {
  std::string path = folder + "crc_bench.bin";
  const std::size_t kSize = std::size_t{1} << 30;
  {
    // The inner scope closes this handle before the reads. It shares nothing, so opening the file
    // again while it is held would fail.
    upd::UniqueHandle f(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    std::vector<char> block(upd::kCrcBlockSize);
    // The i / 7 term keeps the block from repeating every 256 bytes: i = 0 gives 0, while i = 256
    // gives 36.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 7);
    DWORD written = 0;
    for (std::size_t done = 0; done < kSize; done += block.size()) {
      ::WriteFile(f.Get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    }
  }
  auto plainRead = [&] {
    upd::UniqueHandle f(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    std::vector<char> storage(upd::kCrcBlockSize + 4096);
    // Moves the start up to a 4096-byte boundary. An address 16 past a boundary moves on by 4080,
    // an aligned one by a full 4096, and the extra 4096 bytes of storage cover both.
    char* buffer =
        storage.data() + (4096 - reinterpret_cast<std::uintptr_t>(storage.data()) % 4096);
    DWORD got = 0;
    while (::ReadFile(f.Get(), buffer, static_cast<DWORD>(upd::kCrcBlockSize), &got, nullptr) &&
           got > 0) {
    }
  };
  plainRead();  // into the page cache
  std::uint32_t crc = 0;
  double read = BestOf(3, plainRead);
  double hashed = BestOf(3, [&] { crc = upd::FileCrc(path.c_str()); });
  double mib = kSize / 1048576.0;
  // The share is a ratio of times: 0.10 s to read against 0.125 s to hash prints 80%.
  std::printf("file 1 GiB: read %.0f MiB/s, FileCrc %.0f MiB/s = %.0f%% of the read (crc %08x)\n",
              mib / read, mib / hashed, 100.0 * read / hashed, static_cast<unsigned>(crc));
  ::DeleteFileA(path.c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::size_t kSize = std::size_t{256} << 20;
  std::vector<unsigned char> data(kSize);
  for (std::size_t i = 0; i < kSize; ++i)
    data[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  double mib = kSize / 1048576.0;

  std::uint32_t ours = 0;
  double t = BestOf(3, [&] { ours = upd::Crc32(0, data.data(), data.size()); });
  std::printf("Crc32: %.0f MiB/s (crc %08x)\n", mib / t, static_cast<unsigned>(ours));
  if (ZlibCrc zlib = FindZlib()) {
    unsigned long theirs = 0;
    double z = BestOf(3, [&] {
      theirs = 0;
      // zlib takes its length as an unsigned, so larger buffers go in pieces of 1 GiB, each
      // continuing from the CRC so far. At 256 MiB one pass is enough.
      for (std::size_t pos = 0; pos < kSize; pos += 1u << 30) {
        theirs = zlib(theirs, data.data() + pos,
                      static_cast<unsigned>(std::min<std::size_t>(kSize - pos, 1u << 30)));
      }
    });
    std::printf("zlib:  %.0f MiB/s (crc %08lx) -> Crc32 is %.2fx zlib%s\n", mib / z, theirs, z / t,
                theirs == ours ? "" : "  VALUES DIFFER");
  } else {
    std::printf("zlib:  not found\n");
  }
#ifdef _WIN32
  FileBench(argc > 1 ? argv[1] : "");
#else
  (void)argc;
  (void)argv;
#endif
  return 0;
}
