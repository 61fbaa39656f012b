// Copies a client folder the way a studio keeps the previous version beside the new one.
#pragma once

#include <filesystem>
#include <string>

namespace upd::test {

// Every file below `from` to the same place below `to` (std::filesystem's recursive copy
// refuses folders that exist on the Windows build).
inline void CopyFolder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(from).parent_path();
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(source)) {
    fs::path target = fs::path(to) / e.path().lexically_relative(source);
    if (e.is_directory()) {
      fs::create_directories(target);
    } else {
      fs::create_directories(target.parent_path());
      fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace upd::test
