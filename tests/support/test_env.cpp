#include "test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define UPD_GETPID _getpid
#else
#include <unistd.h>
#define UPD_GETPID getpid
#endif

namespace upd::test {

#ifdef _WIN32
const char kSep = '\\';
#else
const char kSep = '/';
#endif

namespace {

std::string WithSep(std::string p) {
  // Either separator counts as final, so "C:/tmp/" stays as it is, while an empty text becomes a
  // lone separator.
  if (p.empty() || (p.back() != '\\' && p.back() != '/')) p += kSep;
  return p;
}

std::string Native(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = kSep;
  }
  return out;
}

}  // namespace

TempFolder::TempFolder() {
  // The process id keeps parallel test programs apart and the counter keeps folders of one process
  // apart, giving for example "/tmp/Suite.Name-4711-0/".
  static std::atomic<int> counter{0};
  const char* root = std::getenv("UPDATER_TEST_TMP");
  std::string base =
      root ? WithSep(root) : WithSep(std::filesystem::temp_directory_path().string());
  std::string test = "t";
  // The info is null when no test is running, and the folder then keeps the plain "t".
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : test) {
      // Names of parameterised tests hold "/", which would add a folder level: "Reads/0" becomes
      // "Reads_0".
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    }
  }
  path_ =
      WithSep(base + test + "-" + std::to_string(UPD_GETPID()) + "-" + std::to_string(counter++));
  std::error_code ec;
  // Process ids are reused, so a leftover folder of the same name is emptied first.
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_, ec);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::operator/(std::string_view name) const { return path_ + Native(name); }

std::string TempFolder::LinuxPath() const { return ToLinuxPath(path_); }

bool WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close comes first so that a short write still closes the file; a failed final flush also
  // counts as failure.
  return std::fclose(f) == 0 && ok;
}

std::string ReadFileBytes(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

bool PathExists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  std::error_code ec;
  // The second check finds folders and files that exist but cannot be opened.
  return f != nullptr || std::filesystem::exists(path, ec);
}

std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void MakeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(Native(path), ec);
}

std::string ServerStateFile(const std::string& name, const std::string& file) {
  const char* dir = std::getenv("UPDATER_SERVERS");
  if (!dir) return {};
  return ReadFileBytes(WithSep(dir) + name + kSep + file);
}

int ServerPort(const std::string& name) { return std::atoi(ServerStateFile(name, "port").c_str()); }

std::string ToNativePath(std::string_view linuxPath) {
#ifdef _WIN32
  return "Z:" + Native(linuxPath);
#else
  return std::string(linuxPath);
#endif
}

std::string ToLinuxPath(std::string_view windowsPath) {
  std::string out(windowsPath);
  // Just the Z: drive maps to the Linux root; "C:\x" keeps its drive and becomes "C:/x".
  if (out.size() >= 2 && (out[0] == 'Z' || out[0] == 'z') && out[1] == ':') out.erase(0, 2);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string NoiseBytes(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return s;
}

}  // namespace upd::test
