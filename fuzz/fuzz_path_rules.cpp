// Names, RemotePath and LocalPath values straight from a downloaded index.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "env/path_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool safe = upd::IsSafeRelativeName(input);
  if (safe && input.find("..") != std::string_view::npos) {
    // ".." may appear inside a component ("a..b") but never as one.
    for (std::size_t p = 0; (p = input.find("..", p)) != std::string_view::npos; ++p) {
      bool startsComponent = p == 0 || input[p - 1] == '\\' || input[p - 1] == '/';
      bool endsComponent = p + 2 == input.size() || input[p + 2] == '\\' || input[p + 2] == '/';
      if (startsComponent && endsComponent) __builtin_trap();
    }
  }
  // A RemotePath and FileName pair, split at the first NUL: the download path stays below
  // the download folder.
  std::string_view remote = input.substr(0, input.find('\0'));
  std::string_view name = remote.size() < input.size() ? input.substr(remote.size() + 1) : "";
  char download[upd::kMaxPath];
  if (upd::DownloadPathOf("D:\\down\\", remote, name, download)) {
    std::string_view below = upd::TextOf(download).substr(8);
    if (upd::TextOf(download).substr(0, 8) != "D:\\down\\" || !upd::IsSafeRelativeName(below) ||
        below.find('/') != std::string_view::npos) {
      __builtin_trap();
    }
  } else if (download[0] != '\0') {
    __builtin_trap();
  }
  upd::LocalFolders folders;
  upd::CopyText(folders.programFolder, "D:\\Game\\");
  char path[upd::kMaxPath];
  upd::CopyText(path, input);
  if (upd::ExpandPathMacro(path, "D:\\Game\\", folders) == 1) {
    std::string_view out = upd::TextOf(path);
    if (!upd::EndsWithBackslash(out)) __builtin_trap();
  }
  return 0;
}
