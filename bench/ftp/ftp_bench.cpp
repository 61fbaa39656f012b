// ftp_bench URL FOLDER: downloads URL into FOLDER once and prints wall time, throughput and
// the process's CPU seconds per 100 MB; then starts the download 20 times, stops each once
// 1 MB has arrived and prints the median and worst time from Stop to Download's return.
// ftp_bench many BASE COUNT FOLDER: downloads BASE f0.bin .. f<COUNT-1>.bin into FOLDER twice
// in the same run: with one client whose session serves every file, and with a new client
// (a new login) per file, as the updater once did; prints both wall times and the logins.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ftp/ftp_download.h"

namespace {

double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& ft) {
    return (static_cast<double>(ft.dwHighDateTime) * 4294967296.0 + ft.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

std::uint32_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
}

// Downloads the files; a new client per file when `perFile`. Returns the seconds, or -1.
double DownloadMany(const std::string& base, int count, const std::string& folder, bool perFile,
                    int& logins) {
  logins = 0;
  upd::CFtpDownload shared;
  shared.SetTimeouts(10000, 24000, 24000);
  DWORD start = ::GetTickCount();
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    upd::CFtpDownload own;
    own.SetTimeouts(10000, 24000, 24000);
    upd::CFtpDownload& ftp = perFile ? own : shared;
    if (ftp.Download((base + name).c_str(), (folder + name).c_str(), true) != upd::kTransferDone) {
      std::printf("%s: failed: %s\n", name.c_str(), ftp.Failure().Text().c_str());
      return -1;
    }
    if (perFile) logins += own.SessionsOpened();
  }
  double seconds = (::GetTickCount() - start) / 1000.0;
  if (!perFile) logins = shared.SessionsOpened();
  shared.EndSession();
  return seconds;
}

int Many(const std::string& base, int count, const std::string& folder) {
  int logins = 0;
  // The per-file run goes first, so the kept session cannot gain from a warmed-up server.
  double each = DownloadMany(base, count, folder, true, logins);
  std::printf("login per file: %d files in %.2f s (%d logins)\n", count, each, logins);
  double one = DownloadMany(base, count, folder, false, logins);
  std::printf("one session:    %d files in %.2f s (%d logins)\n", count, one, logins);
  if (each > 0 && one > 0) std::printf("one session takes %.0f %% of the time\n", one * 100 / each);
  return each > 0 && one > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "many") {
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    int r = Many(argv[2], std::atoi(argv[3]), argv[4]);
    ::WSACleanup();
    return r;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: ftp_bench URL FOLDER\\\n");
    return 2;
  }
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const std::string url = argv[1];
  const std::string folder = argv[2];
  const std::string name = url.substr(url.rfind('/') + 1);

  upd::CFtpDownload ftp;
  ftp.SetTimeouts(10000, 24000, 24000);
  double cpu = CpuSeconds();
  DWORD start = ::GetTickCount();
  int result = ftp.Download(url.c_str(), folder.c_str(), true);
  double wall = (::GetTickCount() - start) / 1000.0;
  cpu = CpuSeconds() - cpu;
  double mb = ftp.BytesSoFar() / 1e6;
  std::printf("download: result %d, %.1f MB in %.2f s = %.1f MB/s, CPU %.2f s per 100 MB\n", result,
              mb, wall, mb / wall, cpu * 100.0 / mb);

  const std::string temp = folder + name + ".tmp";
  std::vector<DWORD> latencies;
  for (int i = 0; i < 20; ++i) {
    ::DeleteFileA(temp.c_str());  // the wait below must see this run's bytes
    int stopped = -1;
    std::thread worker([&] { stopped = ftp.Download(url.c_str(), folder.c_str(), true); });
    // Wait for the transfer to be under way (bounded: 10 s).
    for (int t = 0; t < 10000 && FileSize(temp) < 1000000; ++t) ::Sleep(1);
    DWORD stopAt = ::GetTickCount();
    ftp.Stop();
    worker.join();
    latencies.push_back(::GetTickCount() - stopAt);
    if (stopped != upd::kTransferStopped)
      std::printf("run %d: result %d, not stopped\n", i, stopped);
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("stop latency over %zu runs: median %lu ms, worst %lu ms\n", latencies.size(),
              static_cast<unsigned long>(latencies[latencies.size() / 2]),
              static_cast<unsigned long>(latencies.back()));
  ::WSACleanup();
  return result == upd::kTransferDone ? 0 : 1;
}
