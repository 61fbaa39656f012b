// Look-ups in one INI file with the results of the system's profile-string functions. Logic
// that reads INI files takes this seam, so it runs on the host against a fake.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace upd {

class ProfileReader {
 public:
  virtual ~ProfileReader() = default;
  // Every section name, in file order; none are dropped however many there are.
  virtual std::vector<std::string> SectionNames() = 0;
  // The key's value or `fallback`, cut to `capacity` - 1 bytes (the caller's buffer size).
  virtual std::string String(const std::string& section, const char* key, const char* fallback,
                             std::size_t capacity) = 0;
  virtual int Int(const std::string& section, const char* key, int fallback) = 0;
};

#ifdef _WIN32
// The system's own functions (GetPrivateProfile*A) on the file at `path`.
class SystemProfileReader : public ProfileReader {
 public:
  explicit SystemProfileReader(const char* path) : path_(path) {}
  std::vector<std::string> SectionNames() override;
  std::string String(const std::string& section, const char* key, const char* fallback,
                     std::size_t capacity) override;
  int Int(const std::string& section, const char* key, int fallback) override;

 private:
  std::string path_;
};

// The file at `path` read once and answered from memory (IniProfileReader); the system's own
// functions for a file that reader leaves to them: one that is missing or cannot be read
// whole, is beyond its size cap, or is a Unicode text.
std::unique_ptr<ProfileReader> OpenProfileReader(const char* path);
#endif

}  // namespace upd
