// The staged switch over a client of many small files (stage, check every target, journal,
// move each old file aside and the new one in, "version.cfg", remove the old files) beside
// the bare minimum in the same run: one rename of each download over its target.
//   bench_switch [folder] [files]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/text.h"
#include "env/update_log.h"
#include "index/crc32.h"
#include "install/staged_install.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Write(const std::string& path, const std::string& bytes) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
}

// Builds one run's tree in its constructor, old files in "game" and new ones in "down", and clears
// it again in its destructor. Names are appended straight to the root, so `folder` must end in a
// backslash.
struct Client {
  std::string root;
  std::vector<upd::InstallItem> items;

  Client(const std::string& folder, int files) : root(folder) {
    ::CreateDirectoryA(root.c_str(), nullptr);
    ::CreateDirectoryA((root + "game").c_str(), nullptr);
    ::CreateDirectoryA((root + "game\\log").c_str(), nullptr);
    ::CreateDirectoryA((root + "down").c_str(), nullptr);
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".dat";
      // Size and content vary with the index: file 527 gets 2027 bytes of 'h' (527 % 500 = 27, 527
      // % 26 = 7).
      const std::string fresh(2000 + i % 500, static_cast<char>('a' + i % 26));
      Write(root + "game\\" + name, "old " + name);
      Write(root + "down\\" + name, fresh);
      upd::InstallItem item;
      item.download = root + "down\\" + name;
      item.target = root + "game\\" + name;
      // Computed from the bytes in memory, so the download is not read back before the timed part.
      item.crc = upd::Crc32(0, fresh.data(), fresh.size());
      item.downloadChecked = true;
      items.push_back(item);
    }
  }
  // A download that was moved away is no longer in "down"; deleting it there fails and is ignored.
  // Folders go last and innermost first, because RemoveDirectoryA takes only empty ones.
  ~Client() {
    for (const upd::InstallItem& item : items) {
      ::DeleteFileA(item.download.c_str());
      ::DeleteFileA(item.target.c_str());
    }
    ::DeleteFileA((root + "game\\version.cfg").c_str());
    ::DeleteFileA((root + "game\\log\\update.log").c_str());
    ::RemoveDirectoryA((root + "game\\log").c_str());
    ::RemoveDirectoryA((root + "game").c_str());
    ::RemoveDirectoryA((root + "down").c_str());
    ::RemoveDirectoryA(root.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  char temp[upd::kMaxPath];
  ::GetTempPathA(sizeof temp, temp);
  std::string folder = argc > 1 ? argv[1] : temp;
  // GetTempPathA already ends its path in a backslash; a folder from the command line may not.
  if (folder.back() != '\\') folder += '\\';
  const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  constexpr int kRuns = 3;
  // Start values far above a real run, so the first std::min replaces them.
  double staged = 1e9, bare = 1e9, staging = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    {
      // A run uses up its downloads, so each variant builds its own tree, before the clock starts.
      // At the closing brace `install` and `log` are destroyed before `c` deletes the files.
      Client c(folder + "switch_bench_staged\\", files);
      char logFolder[upd::kMaxPath] = {};
      upd::CopyText(logFolder, c.root + "game\\");
      upd::UpdateLog log(logFolder);
      auto start = Clock::now();
      upd::StagedInstall install(upd::InstallFs::Real(), log, c.root + "game\\");
      std::size_t failed = 0;
      bool ok = install.Stage(c.items, {"Client", 1, 2}, failed) == upd::StageOutcome::kStaged;
      // Taken from the same start as `staged`, which therefore includes it. The two minima are
      // kept separately and may come from different runs.
      staging = std::min(staging, Seconds(start));
      ok = ok && install.Switch();
      staged = std::min(staged, Seconds(start));
      if (!ok) std::printf("staged switch failed\n");
    }
    {
      Client c(folder + "switch_bench_bare\\", files);
      auto start = Clock::now();
      // The targets exist, hence the replace flag; write-through makes each call wait until the
      // move is on disk.
      for (const upd::InstallItem& item : c.items) {
        ::MoveFileExA(item.download.c_str(), item.target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      }
      bare = std::min(bare, Seconds(start));
    }
  }
  std::printf(
      "%d files, best of %d: staged switch %.3f s (%.1f us a file; staging %.3f s), "
      "bare renames %.3f s (%.1f us a file), ratio %.2f\n",
      files, kRuns, staged, staged * 1e6 / files, staging, bare, bare * 1e6 / files, staged / bare);
  return 0;
}
