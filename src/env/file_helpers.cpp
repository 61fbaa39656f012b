#include "env/file_helpers.h"

#include <windows.h>

#include <string>

#include "common/text.h"
#include "common/win_handles.h"
#include "env/path_rules.h"

namespace upd {

bool FileExists(const char* path) {
  // The attributes, not a find: no wildcard matching, and under Wine a find costs a folder
  // scan (27 times slower per file in a folder of 3,000 files).
  DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int CreateFolderPath(const char* path) {
  std::string_view whole(path);
  for (std::size_t i = 0; i < whole.size(); i += GbkCharLength(whole, i)) {
    // Names from the index may use "/" as well; Windows takes both as separators.
    if (whole[i] != '\\' && whole[i] != '/') continue;
    std::string prefix(whole.substr(0, i));
    if (!prefix.empty() && prefix.back() != ':') ::CreateDirectoryA(prefix.c_str(), nullptr);
  }
  return ::CreateDirectoryA(path, nullptr) ? 0 : -1;
}

int DeleteFilesInFolder(const char* folder) {
  std::string pattern = std::string(folder) + "*.*";
  WIN32_FIND_DATAA data;
  UniqueFind find(::FindFirstFileA(pattern.c_str(), &data));
  if (!find.IsValid()) return 1;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string file = std::string(folder) + data.cFileName;
    if (!::DeleteFileA(file.c_str())) return 0;
  } while (::FindNextFileA(find.Get(), &data));
  return 1;
}

bool ReplaceFileSafely(const char* source, const char* target) {
  const std::string staged = std::string(target) + kStagedSuffix;
  bool ok = ::CopyFileA(source, staged.c_str(), FALSE) != 0;
  if (ok) {
    UniqueHandle file(::CreateFileA(staged.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ok = file.IsValid() && ::FlushFileBuffers(file.Get()) != 0;
  }
  // A read-only target would refuse the rename.
  DWORD attributes = ::GetFileAttributesA(target);
  if (ok && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    ::SetFileAttributesA(target, attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  ok = ok && ::MoveFileExA(staged.c_str(), target,
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) ::DeleteFileA(staged.c_str());
  return ok;
}

void RemoveEmptyFoldersBelow(const char* root, const char* path) {
  std::string_view base(root), whole(path);
  if (base.empty()) return;
  const std::size_t keep = base.back() == '\\' ? base.size() - 1 : base.size();
  if (whole.size() <= keep + 1 || whole.substr(0, keep) != base.substr(0, keep) ||
      whole[keep] != '\\') {
    return;
  }
  std::string folder(whole);
  // RemoveDirectoryA refuses a folder that still holds anything, which ends the walk.
  for (std::size_t cut = FindLastCharGbk(folder, '\\'); cut != std::string::npos && cut > keep;
       cut = FindLastCharGbk(folder, '\\')) {
    folder.resize(cut);
    if (!::RemoveDirectoryA(folder.c_str())) return;
  }
}

int ReadIniFlag(const char* iniPath, const char* section) {
  char value[10] = {};
  ::GetPrivateProfileStringA(section, "UpdateFileFlag", "", value, sizeof value, iniPath);
  std::string_view text = TextOf(value);
  return (EqualsNoCase(text, "TRUE") || text == "1") ? 1 : 0;
}

}  // namespace upd
