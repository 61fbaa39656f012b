// What both transfer clients do with the files of a download: the temporary file a pass
// writes, the test that the local file is already current, the commit that puts the
// download in place, the bound on passes that make no progress, and the time conversions.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/win_handles.h"
#include "env/folder_listing.h"

namespace upd {

// A local file whose time is this close to the server's (either way) and whose size matches
// counts as current.
constexpr std::int64_t kCurrentSlackSeconds = 2;
// Passes in a row that end early without the temporary file growing beyond its largest size
// so far; then the download fails instead of looping for ever.
constexpr int kMaxPassesWithoutProgress = 5;

// FILETIME (100 ns steps since 1601) <-> seconds since 1970 UTC.
std::int64_t UnixFromFileTime(const FILETIME& time);
FILETIME FileTimeFromUnix(std::int64_t seconds);
std::int64_t NowUnixSeconds();

struct LocalFileInfo {
  std::uint32_t size = 0;  // low 32 bits, as the clients count
  std::int64_t modified = 0;
};
// The clients take an optional listing of the download folder (nullptr: none): a name it
// knows absent is not looked up, and a name they create is touched in it first.
bool MayExist(FolderListing* listing, const std::string& path);

// None for a folder or a missing path.
std::optional<LocalFileInfo> StatFile(const std::string& path, FolderListing* listing = nullptr);

bool IsAlreadyCurrent(const std::string& path, std::int64_t remoteTime, std::uint32_t remoteSize,
                      FolderListing* listing = nullptr);

// The temporary file opened for writing, created when missing, other writers denied: at its
// end when `resume`, emptied otherwise. Invalid when it cannot be opened or positioned.
UniqueHandle OpenTempFile(const std::string& path, bool resume, FolderListing* listing = nullptr);

// Gives the temporary file of a complete download its modification time, flushes and closes
// it, so the rename that publishes it never publishes bytes a power cut could still take back.
// False when the flush fails.
bool CloseCompleteTempFile(UniqueHandle& file, std::int64_t modified);

// One rename that replaces the old file, so there is no moment without either file. False when
// the rename is refused: the temporary file stays for the next attempt.
bool CommitDownload(const std::string& tempPath, const std::string& localPath,
                    FolderListing* listing = nullptr);

// Counts passes that end early without making the file grow.
class StallCounter {
 public:
  // The size the first pass starts from; later calls change nothing.
  void Begin(std::uint32_t size) {
    if (begun_) return;
    begun_ = true;
    largest_ = size;
  }
  // After a pass that ended early with the file at `size`: true when too many in a row added
  // nothing.
  bool Stalled(std::uint32_t size) {
    if (size > largest_) {
      largest_ = size;
      count_ = 0;
      return false;
    }
    return ++count_ >= kMaxPassesWithoutProgress;
  }

 private:
  bool begun_ = false;
  std::uint32_t largest_ = 0;
  int count_ = 0;
};

}  // namespace upd
