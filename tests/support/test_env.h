// What a test needs from its surroundings: scratch folders and the servers CTest started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace upd::test {

// The separator of the build's platform: "\" under Wine, "/" on the host.
extern const char kSep;

// A fresh, empty folder below UPDATER_TEST_TMP (or the system's temporary folder), removed
// with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder with a final separator; under Wine a "Z:\..." path of the Linux side.
  const std::string& Path() const { return path_; }
  // Path() + name; `name` may hold subfolders written with either separator.
  std::string operator/(std::string_view name) const;
  // The same folder as a Linux path, to hand to servers and scripts.
  std::string LinuxPath() const;

 private:
  std::string path_;
};

// Whole-file helpers (ANSI names, so GBK names work under Wine).
bool WriteFileBytes(const std::string& path, std::string_view bytes);
std::string ReadFileBytes(const std::string& path);
// `size` bytes that do not compress, the same for the same seed.
std::string NoiseBytes(std::size_t size, unsigned seed);
bool PathExists(const std::string& path);
void MakeFolders(const std::string& path);
// The names of the files (not folders) in a folder, sorted.
std::vector<std::string> ListFiles(const std::string& folder);

// The loopback port of a server started by a CTest fixture (tests/servers), 0 when unknown.
int ServerPort(const std::string& name);
// A file the server's launcher left in its state folder ("docroot", "access.log", ...).
std::string ServerStateFile(const std::string& name, const std::string& file);

// Windows "Z:\a\b" <-> Linux "/a/b" (on the host both are the Linux path).
std::string ToLinuxPath(std::string_view windowsPath);
std::string ToNativePath(std::string_view linuxPath);

}  // namespace upd::test
