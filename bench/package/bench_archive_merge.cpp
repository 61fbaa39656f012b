// MergeArchive: index work for 2,000,000 + 4,800 and 1,800,000 + 200,000 entries, and the
// data copy beside "cp" of the same bytes (the cp comparison needs a POSIX shell: run the
// host build; under Wine only the index figures mean something).
// Usage: bench_archive_merge FOLDER [DATA_MIB]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "package/archive.h"

namespace {

using upd::ArchiveIndexEntry;

std::vector<ArchiveIndexEntry> Table(std::uint32_t count, std::uint32_t step, std::uint32_t first,
                                     std::uint32_t offset) {
  std::vector<ArchiveIndexEntry> t(count);
  for (std::uint32_t i = 0; i < count; ++i) t[i] = {first + i * step, offset, i, ~i};
  return t;
}

// Header + `dataBytes` of data + the table; every item at offset 32.
bool WriteArchiveFile(const std::string& path, const std::vector<ArchiveIndexEntry>& table,
                      std::uint64_t dataBytes) {
  upd::ArchiveHeader h;
  h.entryCount = static_cast<std::uint32_t>(table.size());
  h.dataOffset = 32;
  h.indexOffset = static_cast<std::uint32_t>(32 + dataBytes);
  if (!bench::WritePattern(path, dataBytes, upd::EncodeArchiveHeader(h))) return false;
  std::FILE* f = std::fopen(path.c_str(), "ab");
  std::string bytes = upd::EncodeArchiveIndex(table);
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return f && std::fclose(f) == 0 && ok;
}

double TimedMerge(const std::string& archive, const std::string& update,
                  const std::vector<ArchiveIndexEntry>& a, bool& ok) {
  WriteArchiveFile(archive, a, 0);
  double t0 = bench::Seconds();
  ok = upd::MergeArchive(archive, update);
  return bench::Seconds() - t0;
}

// The index work: both tables read, merged, written, with no data to copy.
void IndexWork(const std::string& folder, std::uint32_t archiveCount, std::uint32_t updateCount) {
  // Update keys interleave with the archive's and some replace a key.
  auto a = Table(archiveCount, 3, 0, 32);
  auto u = Table(updateCount, 7, 1, 32);
  std::string archive = folder + "/bench_a.pak", update = folder + "/bench_u.pak";
  if (!WriteArchiveFile(update, u, 0)) return;
  bool ok = false;
  double seconds = TimedMerge(archive, update, a, ok);
  double t0 = bench::Seconds();
  std::size_t merged = upd::MergeIndexTables(a, u, 0).size();
  double inMemory = bench::Seconds() - t0;
  std::printf("%u + %u entries -> %zu: MergeArchive %s %.3f s (table merge alone %.3f s)\n",
              archiveCount, updateCount, merged, ok ? "ok" : "FAILED", seconds, inMemory);
  std::remove(archive.c_str());
  std::remove(update.c_str());
}

// The data copy: one small table and `dataBytes` of items, beside "cp" of the same file,
// alternating three times; the best run of each counts.
void DataCopy(const std::string& folder, std::uint64_t dataBytes) {
  auto a = Table(1, 1, 0, 32);
  auto u = Table(1, 1, 5, 32);
  std::string archive = folder + "/bench_a.pak", update = folder + "/bench_u.pak";
  std::string copy = folder + "/bench_cp.bin";
  if (!WriteArchiveFile(update, u, dataBytes)) return;
  std::system(("cat " + update + " > /dev/null").c_str());
  double bestCp = 1e9, bestCpSync = 1e9, bestMerge = 1e9;
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    std::remove(copy.c_str());
    double c0 = bench::Seconds();
    std::system(("cp " + update + " " + copy).c_str());
    bestCp = std::min(bestCp, bench::Seconds() - c0);
    // The merge puts its bytes on disk before the header names them; so does "sync FILE".
    std::remove(copy.c_str());
    c0 = bench::Seconds();
    std::system(("cp " + update + " " + copy + " && sync " + copy).c_str());
    bestCpSync = std::min(bestCpSync, bench::Seconds() - c0);
    bool merged = false;
    bestMerge = std::min(bestMerge, TimedMerge(archive, update, a, merged));
    ok = ok && merged;
  }
  double mib = static_cast<double>(dataBytes) / 1048576.0;
  std::printf(
      "data %.0f MiB: MergeArchive %s %.0f MiB/s; cp %.0f MiB/s (%.0f%%); cp + sync %.0f MiB/s "
      "(%.0f%%)\n",
      mib, ok ? "ok" : "FAILED", mib / bestMerge, mib / bestCp, 100.0 * bestCp / bestMerge,
      mib / bestCpSync, 100.0 * bestCpSync / bestMerge);
  std::remove(archive.c_str());
  std::remove(update.c_str());
  std::remove(copy.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: %s FOLDER [DATA_MIB]\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  std::uint64_t dataMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  double free = bench::FreeDiskGiB(folder);
  double need = 3.0 * static_cast<double>(dataMiB) / 1024.0 + 0.2;
  if (free < need) {
    std::printf("needs %.1f GiB free in %s, has %.1f\n", need, folder.c_str(), free);
    return 1;
  }
  IndexWork(folder, 2000000, 4800);
  IndexWork(folder, 1800000, 200000);
  DataCopy(folder, dataMiB << 20);
  std::printf("peak memory %.0f MiB\n", bench::PeakMiB());
  return 0;
}
