// Reading a server list as large as the updater accepts ("update2.ini", kMaxServerListSize)
// made of the smallest records, the shape that cost a hostile 250 MB list 20 minutes and
// 1.9 GB: time to parse and read it into a ServerVersionList, and the peak resident size.
//   bench_server_list [MiB]   (default: the cap)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/limits.h"
#include "index/ini_reader.h"
#include "index/server_version_list.h"

namespace {

// Peak resident set in MiB where the system tells it (Linux), else -1.
double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = argc > 1 ? static_cast<std::size_t>(std::atof(argv[1]) * 1024 * 1024)
                               : upd::kMaxServerListSize;
  std::string text;
  text.reserve(bytes + 64);
  for (int n = 0; text.size() < bytes - 64; ++n) {
    text += "[s" + std::to_string(n) + "]\r\nVersion=" + std::to_string(n) +
            "\r\nProtocol=" + std::to_string(n % 7) + "\r\n";
  }
  auto start = std::chrono::steady_clock::now();
  upd::IniReader reader;
  if (!reader.Parse(text)) {
    std::printf("parse failed\n");
    return 1;
  }
  upd::IniProfileReader ini(std::move(reader));
  upd::ServerVersionList list;
  list.ReadList(ini);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("list of %.1f MiB, %zu records: read in %.2f s, peak resident %.0f MiB\n",
              text.size() / 1048576.0, list.updateRecords.size(), seconds, PeakResidentMiB());
  return 0;
}
