// Reading every key of every section of an index: IniReader (one load, then memory) beside
// the system's profile functions (a rescan of the file per call, Win32 only).
// Usage: ini_reader_bench [folder] [reader sections] [system sections]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "index/ini_reader.h"
#include "index/profile_reader.h"

namespace {

// The keys of a file section; the numeric ones are read as integers.
struct KeyUse {
  const char* name;
  // Chooses the call in ReadAll: Int when true, String when false.
  bool number;
};
// IndexText writes these same sixteen keys into each file section. Its [Version] section holds
// only one of them, so the other lookups there take the default.
constexpr KeyUse kKeys[] = {{"UpdateFileFlag", false}, {"FileName", false},
                            {"FileSize", true},        {"CheckVersionMethod", true},
                            {"Version", false},        {"CRC", false},
                            {"Reboot", false},         {"UpdateRelative", false},
                            {"FileType", true},        {"FileRelate", true},
                            {"Belong", false},         {"SharedNeedReboot", false},
                            {"RemotePath", false},     {"LocalPath", false},
                            {"Description", false},    {"UpdateFileMethod", false}};

std::string IndexText(int sections) {
  std::string text = "[Version]\r\nVersion=1\r\nMajorVersion=1\r\n";
  for (int i = 0; i < sections; ++i) {
    // The CRC value falls by one per section, so neighbouring sections don't carry identical text.
    text += "[file" + std::to_string(i) + "]\r\nUpdateFileFlag=TRUE\r\nFileName=f" +
            std::to_string(i) +
            ".dat\r\nFileSize=16384\r\nCheckVersionMethod=3\r\n"
            "Version=2006.5.20\r\nCRC=" +
            std::to_string(3421780262u - i) +
            "\r\nReboot=FALSE\r\nUpdateRelative=FALSE\r\nFileType=1\r\nFileRelate=0\r\n"
            "Belong=1\r\nSharedNeedReboot=0\r\nRemotePath=data/\r\n"
            "LocalPath=%PROGRAMDIR%\\data\\\r\nDescription=file\r\nUpdateFileMethod=Copy\r\n";
  }
  return text;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The file is closed even after a short write, and a failed close counts as failure too, since
  // buffered bytes may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

// Every key of every section, as the index processing asks for them; a checksum of the
// answers so that no read is skipped.
std::size_t ReadAll(upd::ProfileReader& ini, std::size_t* reads) {
  std::size_t sum = 0;
  for (const std::string& section : ini.SectionNames()) {
    for (const KeyUse& key : kKeys) {
      // Numbers add their value and strings their length. The sum is printed, which ties the reads
      // to visible output.
      sum += key.number ? static_cast<std::size_t>(ini.Int(section, key.name, 0))
                        : ini.String(section, key.name, "", 261).size();
      ++*reads;
    }
  }
  return sum;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time per read is the whole time spread over the reads, so for the reader it includes a share
// of the load. 20000 file sections and [Version] make 20001 * 16 = 320016 reads.
void Report(const char* who, int sections, double seconds, std::size_t reads, std::size_t sum) {
  std::printf("%-8s %6d sections %8zu reads %9.3f s %9.2f us/read (checksum %zu)\n", who, sections,
              reads, seconds, seconds * 1e6 / static_cast<double>(reads), sum);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : ".";
  int readerSections = argc > 2 ? std::atoi(argv[2]) : 20000;
  // The system functions get a far smaller file because each call rescans it: twenty times the
  // sections means twenty times the reads, each over a file twenty times as long. Compare the time
  // per read, and remember that the system's figure grows with the file.
  int systemSections = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (folder.back() != '\\' && folder.back() != '/') folder += '/';

  std::string big = folder + "ini_bench_big.txt";
  if (!WriteWhole(big, IndexText(readerSections))) return 1;
  auto start = std::chrono::steady_clock::now();
  upd::IniReader reader;
  if (upd::LoadIniFile(big.c_str(), &reader) != upd::IniLoad::kOk) return 1;
  upd::IniProfileReader ini(std::move(reader));
  double loaded = Since(start);
  std::size_t reads = 0;
  std::size_t sum = ReadAll(ini, &reads);
  // The clock has run since before the load, so this total covers loading and reading together.
  double total = Since(start);
  std::printf("reader load %.3f s\n", loaded);
  Report("reader", readerSections, total, reads, sum);
  std::remove(big.c_str());

#ifdef _WIN32
  std::string small = folder + "ini_bench_small.txt";
  if (!WriteWhole(small, IndexText(systemSections))) return 1;
  // Restarted after the file is written, so that only the reading is timed.
  start = std::chrono::steady_clock::now();
  upd::SystemProfileReader system(small.c_str());
  reads = 0;
  sum = ReadAll(system, &reads);
  Report("system", systemSections, Since(start), reads, sum);
  std::remove(small.c_str());
#else
  (void)systemSections;
#endif
  return 0;
}
