#include <windows.h>

#include <new>

#include "index/index_pack.h"
#include "index/ini_reader.h"
#include "index/profile_reader.h"

namespace upd {

std::vector<std::string> SystemProfileReader::SectionNames() {
  // The function reports a full buffer as size - 2; grow until the list fits. No list of
  // names can be longer than the largest file the updater reads.
  std::vector<char> buffer(10240);
  DWORD got = 0;
  for (;;) {
    got = ::GetPrivateProfileSectionNamesA(buffer.data(), static_cast<DWORD>(buffer.size()),
                                           path_.c_str());
    if (got + 2 < buffer.size() || buffer.size() >= kMaxIndexFileSize) break;
    buffer.resize(buffer.size() * 2);
  }
  std::vector<std::string> names;
  for (std::size_t pos = 0; pos < got && buffer[pos] != '\0';) {
    std::string name(buffer.data() + pos);
    pos += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

std::string SystemProfileReader::String(const std::string& section, const char* key,
                                        const char* fallback, std::size_t capacity) {
  std::vector<char> buffer(capacity + 1, '\0');
  DWORD got = ::GetPrivateProfileStringA(section.c_str(), key, fallback, buffer.data(),
                                         static_cast<DWORD>(capacity), path_.c_str());
  return std::string(buffer.data(), got);
}

int SystemProfileReader::Int(const std::string& section, const char* key, int fallback) {
  return static_cast<int>(::GetPrivateProfileIntA(section.c_str(), key, fallback, path_.c_str()));
}

std::unique_ptr<ProfileReader> OpenProfileReader(const char* path) {
  // The reader holds about three times the file's size; where that is more than the process
  // can get, the system functions still read the file.
  try {
    IniReader reader;
    if (LoadIniFile(path, &reader) == IniLoad::kOk) {
      return std::make_unique<IniProfileReader>(std::move(reader));
    }
  } catch (const std::bad_alloc&) {
  }
  return std::make_unique<SystemProfileReader>(path);
}

}  // namespace upd
