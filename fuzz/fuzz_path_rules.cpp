// Names and LocalPath values straight from a downloaded index.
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
