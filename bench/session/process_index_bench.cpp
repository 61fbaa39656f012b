// Processing time of an index of many file sections whose local files all exist and match,
// split into the index work and the CRC work, beside plain reads of the same files.
// Usage: process_index_bench [folder] [sections] [file KiB]   (run by hand under Wine)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "env/file_helpers.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "index/index_pack.h"
#include "session/process_index.h"
#include "session/run_settings.h"

namespace {

// The counter has no meaningful zero point, so only the difference of two calls is a time.
double Seconds() {
  LARGE_INTEGER f, t;
  ::QueryPerformanceFrequency(&f);
  ::QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// The file is closed even after a short write, since fclose stands first in the condition. Its
// result counts too, because buffered bytes may reach the disk only at the close.
bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Reads the file in 1 MiB blocks into a page-aligned buffer, as FileCrc does, without a CRC.
std::uint64_t ReadOnly(const std::string& path, char* buffer) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  std::uint64_t total = 0;
  DWORD got = 0;
  // Ends at the first read that fails or delivers zero bytes, which is how ReadFile reports the
  // end of a file.
  while (::ReadFile(h, buffer, static_cast<DWORD>(upd::kCrcBlockSize), &got, nullptr) && got) {
    total += got;
  }
  ::CloseHandle(h);
  return total;
}

}  // namespace

// Builds a client folder and two indexes, then times plain reads, the bare file tests and
// ProcessIndex on both indexes. CRC work is not timed inside ProcessIndex: it is the full run
// minus the run that selects no file. The exit code is 0 only when the full run's verdict is 1.
int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "C:\\pi_bench";
  int sections = argc > 2 ? std::atoi(argv[2]) : 20000;
  int kib = argc > 3 ? std::atoi(argv[3]) : 16;
  if (root.back() != '\\') root += '\\';
  std::string game = root + "game\\";
  std::string down = root + "down\\";
  upd::CreateFolderPath((game + "data\\").c_str());
  upd::CreateFolderPath(down.c_str());

  std::vector<std::string> files;
  std::vector<std::uint32_t> crcs;
  std::string index = "[Version]\r\nVersion=1\r\nMajorVersion=1\r\n";
  std::string content(static_cast<std::size_t>(kib) * 1024, '\0');
  for (int i = 0; i < sections; ++i) {
    // Only the low 8 bits are kept, so file 2 starts with 62, 63, 64 and file 256 has the same
    // content as file 0.
    for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>(i * 31 + j);
    std::string name = "f" + std::to_string(i) + ".dat";
    std::string path = game + "data\\" + name;
    // Files left by an earlier run are reused, while the CRC and size in the index come from the
    // content in memory. A run with another file size therefore needs a fresh folder, or the old
    // files no longer match.
    if (!upd::FileExists(path.c_str()) && !WriteWhole(path, content)) return 1;
    files.push_back(path);
    crcs.push_back(upd::Crc32(0, content.data(), content.size()));
    index += "[file" + std::to_string(i) + "]\r\nUpdateFileFlag=TRUE\r\nFileName=" + name +
             "\r\nFileSize=" + std::to_string(content.size()) +
             "\r\nCheckVersionMethod=3\r\nVersion=2006.5.20\r\nCRC=" + std::to_string(crcs.back()) +
             "\r\nReboot=FALSE\r\nUpdateRelative=FALSE\r\nFileType=1\r\nFileRelate=0\r\n"
             "Belong=1\r\nSharedNeedReboot=0\r\nRemotePath=data/\r\n"
             "LocalPath=%PROGRAMDIR\\data\\\r\nDescription=file\r\nNeedDownload=1\r\n"
             "UpdateFileMethod=Copy\r\n";
  }
  WriteWhole(down + "index.dat", upd::PackIndexFile(index));
  // The same index with masks that select no file: every key is read and checked, no file
  // is looked at. Its time is the index work alone.
  std::string unselected = index;
  // The digit stands 7 characters after the start of "Belong=1". Overwriting it keeps the index
  // the same length and also moves the search on, because the text at this position no longer
  // matches.
  for (std::size_t at = 0; (at = unselected.find("Belong=1", at)) != std::string::npos;) {
    unselected[at + 7] = '0';
  }
  WriteWhole(down + "index_nofiles.dat", upd::PackIndexFile(unselected));
  WriteWhole(down + "update2.ini", "[base1]\r\nIsBaseVersion=1\r\nVersion=1\r\n");
  WriteWhole(down + "increment.txt", "");

  upd::LocalFolders& folders = upd::Folders();
  upd::CopyText(folders.programFolder, game);
  upd::CopyText(folders.exeFolder, game);
  upd::CopyText(folders.downloadFolder, down);
  upd::CopyText(folders.tempFolder, root);
  upd::UpdateRunSettings& settings = upd::RunSettings();
  // Keeps log writing out of the measured times.
  settings.log->SetEnabled(false);
  settings.clientProtocol = -1;
  upd::CopyText(settings.versionSection, "Bench");

  void* raw = ::VirtualAlloc(nullptr, upd::kCrcBlockSize, MEM_COMMIT, PAGE_READWRITE);
  char* buffer = static_cast<char*>(raw);
  // Without this pass the first timed loop would pay for the disk, and the later ones would find
  // the files already cached.
  for (const std::string& f : files) ReadOnly(f, buffer);  // into the page cache

  double t0 = Seconds();
  std::uint64_t bytes = 0;
  for (const std::string& f : files) bytes += ReadOnly(f, buffer);
  double readTime = Seconds() - t0;

  t0 = Seconds();
  int matched = 0;
  // The CRC is computed only for a file that exists. When every file matches, the count equals the
  // number of sections.
  for (std::size_t i = 0; i < files.size(); ++i) {  // the file tests NeedsUpdate makes, alone
    matched += upd::FileExists(files[i].c_str()) && upd::FileMatchesCrc(crcs[i], files[i].c_str());
  }
  double crcTime = Seconds() - t0;

  t0 = Seconds();
  // Leaves the count unchanged as long as every file exists; each missing one lowers it by one.
  for (const std::string& f : files) matched -= upd::FileExists(f.c_str()) ? 0 : 1;
  double existsTime = Seconds() - t0;

  upd::CProcessIndex processor(settings, folders);
  char baseFolder[upd::kMaxPath];
  // Stays outside the timed span, so the total covers ProcessIndex alone.
  processor.ReadServerDescription((down + "update2.ini").c_str(), baseFolder);
  t0 = Seconds();
  upd::IndexOutcome work =
      processor.ProcessIndex((down + "index.dat").c_str(), (down + "increment.txt").c_str(), false);
  double total = Seconds() - t0;

  // The same processor runs again, now on the index whose masks were cleared; only the time is
  // kept, not the outcome.
  t0 = Seconds();
  processor.ProcessIndex((down + "index_nofiles.dat").c_str(), (down + "increment.txt").c_str(),
                         false);
  double indexOnly = Seconds() - t0;

  double mb = static_cast<double>(bytes) / 1048576.0;
  std::printf("sections %d, files %d x %d KiB (%.0f MiB), verdict %d, listed %d, matched %d\n",
              sections, static_cast<int>(files.size()), kib, mb, work.verdict, work.recordCount,
              matched);
  std::printf("ProcessIndex total   %8.3f s\n", total);
  std::printf("  index work         %8.3f s  (the same index selecting no file)\n", indexOnly);
  // The difference also holds the existence tests of the selected files. With the default 20000
  // files of 16 KiB (312.5 MiB), a total of 0.5 s and index work of 0.2 s leave 0.3 s, or about
  // 1042 MiB/s.
  std::printf("  CRC work           %8.3f s  %8.1f MiB/s\n", total - indexOnly,
              mb / (total - indexOnly));
  std::printf("file tests alone     %8.3f s  (FileExists %.3f s)\n", crcTime, existsTime);
  // The percentage is plain read time over CRC work: 0.15 s of reads against 0.3 s gives 50%.
  std::printf("plain reads          %8.3f s  %8.1f MiB/s  (CRC at %.0f%% of read bandwidth)\n",
              readTime, mb / readTime, 100.0 * readTime / (total - indexOnly));
  ::VirtualFree(raw, 0, MEM_RELEASE);
  return work.verdict == 1 ? 0 : 1;
}
