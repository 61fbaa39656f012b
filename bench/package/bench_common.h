// Small helpers of the package benchmarks: wall clock, peak memory, free disk, file making.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/statvfs.h>
#endif

namespace bench {

// The clock's starting point is arbitrary, so only the difference of two calls means anything.
inline double Seconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Peak resident memory of this process in MiB.
inline double PeakMiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS c{};
  // The size field must be set before the call, which uses it to tell the structure's version.
  c.cb = sizeof c;
  K32GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
  return static_cast<double>(c.PeakWorkingSetSize) / 1048576.0;
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports this value in KiB, so one division by 1024 gives MiB.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
#endif
}

// Counts the space open to the calling user, not all free blocks. A failed query gives 0, which a
// caller checking for room takes as a full disk.
inline double FreeDiskGiB(const std::string& folder) {
#ifdef _WIN32
  ULARGE_INTEGER avail{};
  GetDiskFreeSpaceExA(folder.c_str(), &avail, nullptr, nullptr);
  return static_cast<double>(avail.QuadPart) / 1073741824.0;
#else
  struct statvfs s {};
  if (statvfs(folder.c_str(), &s) != 0) return 0;
  return static_cast<double>(s.f_bavail) * s.f_frsize / 1073741824.0;
#endif
}

// Writes `size` bytes of a repeating pattern, in 1 MiB blocks.
inline bool WritePattern(const std::string& path, std::uint64_t size, const std::string& head) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  // The last block may be short: 2.5 MiB go out as 1, 1 and 0.5 MiB. A failed write ends the loop,
  // and the file is still closed below.
  for (std::uint64_t left = size; ok && left > 0;) {
    std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    ok = std::fwrite(block.data(), 1, n, f) == n;
    left -= n;
  }
  return std::fclose(f) == 0 && ok;
}

}  // namespace bench
