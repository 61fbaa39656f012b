// The names a folder held when a run first asked about it, so that a name it did not hold
// needs no look-up on the system: under Wine, opening a name that does not exist scans the
// whole folder, which in a folder of thousands of downloads costs more than the download.
// Whoever creates a name in a listed folder touches it first; from then on it is looked up.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace upd {

class FolderListing {
 public:
  // True only when `path`'s folder was listed (at the first question about it) without this
  // name, and nobody touched the name since. Names Windows may also reach another way (a
  // short-name "~", a trailing dot or space, wildcards) are never known absent.
  bool KnownAbsent(const std::string& path);
  // The name may exist from now on.
  void Touch(const std::string& path);
  // Forgets every folder: the next run lists them again.
  void Clear();

 private:
  struct Folder {
    bool listed = false;
    std::set<std::wstring> names;  // upper case
  };
  // Lists the folder when it is asked about for the first time.
  const Folder& FolderOf(const std::wstring& folder);

  std::mutex lock_;
  std::map<std::wstring, Folder> folders_;  // keyed by the folder as asked, upper case
};

}  // namespace upd
