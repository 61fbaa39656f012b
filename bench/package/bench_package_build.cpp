// BuildFromFiles of a package from FILES installed files of FILE_MIB each (default 2,000 x
// 1 MiB, about 2 GB), then MergePackages of it; peak memory must stay far below the package.
// Usage: bench_package_build FOLDER [FILES] [FILE_MIB]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "common/text.h"
#include "package/tak_package.h"

// Writes the input files, builds "base.tak" from them, reopens it and merges it alone into
// "merged.tak", timing the build and the merge separately.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: %s FOLDER [FILES] [FILE_MIB]\n", argv[0]);
    return 2;
  }
  std::string folder = std::string(argv[1]) + "/";
  int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  // The shift turns MiB into bytes and covers the default too: 1 becomes 1048576.
  std::uint64_t fileBytes = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1) << 20;
  double totalGiB = static_cast<double>(fileBytes) * files / 1073741824.0;
  double free = bench::FreeDiskGiB(folder);
  // Room for three copies of the data, the input files, "base.tak" and "merged.tak", plus 0.2 GiB
  // to spare. The defaults make 1.95 GiB, so about 6.1 GiB must be free.
  if (free < 3 * totalGiB + 0.2) {
    std::printf("needs %.1f GiB free in %s, has %.1f\n", 3 * totalGiB + 0.2, folder.c_str(), free);
    return 1;
  }
  std::vector<upd::PackageFileRecord> records(files);
  for (int i = 0; i < files; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    upd::CopyText(records[i].name, name);
    upd::CopyText(records[i].directory, folder);
    upd::CopyText(records[i].crc, "0");
    records[i].fileType = 1;
    if (!bench::WritePattern(folder + name, fileBytes, name)) return 1;
  }
  // A peak never falls, so the three readings must be taken in this order; a phase shows only by
  // what it adds to the one before.
  double before = bench::PeakMiB();
  double t0 = bench::Seconds();
  upd::CTakPackage package;
  bool built = package.BuildFromFiles(folder + "base.tak", 1, records);
  double buildSeconds = bench::Seconds() - t0;
  double afterBuild = bench::PeakMiB();

  upd::CTakPackage base;
  bool opened = base.Open(folder + "base.tak", true);
  // Started after Open, so the merge time leaves out opening the base. If Open failed, the merge
  // is skipped and reported as FAILED.
  double m0 = bench::Seconds();
  upd::CTakPackage merged;
  bool ok = opened && merged.MergePackages(folder + "merged.tak", 2, {&base}, folder, nullptr);
  double mergeSeconds = bench::Seconds() - m0;
  std::printf("%d files, %.2f GiB: build %s %.2f s (%.0f MiB/s), merge %s %.2f s\n", files,
              totalGiB, built ? "ok" : "FAILED", buildSeconds, totalGiB * 1024 / buildSeconds,
              ok ? "ok" : "FAILED", mergeSeconds);
  std::printf("peak memory: %.1f MiB before, %.1f MiB after build, %.1f MiB after merge\n", before,
              afterBuild, bench::PeakMiB());
  for (int i = 0; i < files; ++i) std::remove((folder + "f" + std::to_string(i) + ".bin").c_str());
  // `base` was opened on "base.tak", so it is reset before that file is removed.
  base.Reset();
  std::remove((folder + "base.tak").c_str());
  std::remove((folder + "merged.tak").c_str());
  return 0;
}
