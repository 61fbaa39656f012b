#include "env/folder_listing.h"

#include <algorithm>

#include <windows.h>

#include "common/text.h"
#include "common/win_handles.h"
#include "env/wide_text.h"

namespace upd {
namespace {

// The folder part (up to and with its last separator) and the name of a path; false when the
// path has no folder part or no name.
bool SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t back = FindLastCharGbk(path, '\\');
  const std::size_t slash = path.rfind('/');  // never a trail byte in GBK
  std::size_t cut = back == std::string::npos    ? slash
                    : slash == std::string::npos ? back
                                                 : std::max(back, slash);
  if (cut == std::string::npos || cut + 1 >= path.size()) return false;
  folder = path.substr(0, cut + 1);
  name = path.substr(cut + 1);
  return true;
}

// Windows matches names without regard to case, by the same table for every script.
std::wstring Upper(std::wstring text) {
  if (!text.empty()) {
    ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), static_cast<int>(text.size()),
                   &text[0], static_cast<int>(text.size()));
  }
  return text;
}

bool ReachableOtherwise(const std::string& name) {
  const char last = name.back();
  return name.find_first_of("~*?") != std::string::npos || last == '.' || last == ' ';
}

}  // namespace

const FolderListing::Folder& FolderListing::FolderOf(const std::wstring& folder) {
  auto [entry, fresh] = folders_.try_emplace(Upper(folder));
  Folder& f = entry->second;
  if (!fresh) return f;
  WIN32_FIND_DATAW data;
  UniqueFind find(::FindFirstFileW((folder + L"*").c_str(), &data));
  // A folder that cannot be listed (missing, refused) tells nothing about its names: they
  // are looked up.
  if (!find.IsValid()) return f;
  do {
    f.names.insert(Upper(data.cFileName));
  } while (::FindNextFileW(find.Get(), &data));
  f.listed = true;
  return f;
}

bool FolderListing::KnownAbsent(const std::string& path) {
  std::string folder, name;
  if (!SplitPath(path, folder, name) || ReachableOtherwise(name)) return false;
  const std::wstring wideFolder = WideFromAnsi(folder), wideName = WideFromAnsi(name);
  if (wideFolder.empty() || wideName.empty()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  const Folder& f = FolderOf(wideFolder);
  return f.listed && f.names.count(Upper(wideName)) == 0;
}

void FolderListing::Touch(const std::string& path) {
  std::string folder, name;
  if (!SplitPath(path, folder, name)) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto f = folders_.find(Upper(WideFromAnsi(folder)));
  if (f != folders_.end()) f->second.names.insert(Upper(WideFromAnsi(name)));
}

void FolderListing::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  folders_.clear();
}

}  // namespace upd
