// A downloaded INI text ("update2.ini", "increment.txt", "index.txt"): arbitrary bytes, looked
// up with the names it holds and the keys the updater reads, at small buffer sizes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "index/ini_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  upd::IniReader ini;
  if (!ini.Parse(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  std::vector<std::string> sections = ini.SectionNameList();
  if (sections.size() > 16) sections.resize(16);
  sections.push_back("");
  static const char* const kKeys[] = {"Version", "FileName", "CRC", "UpdateFileFlag", "k", ""};
  char buffer[80];
  for (std::uint32_t room : {0u, 1u, 2u, 3u, 7u, 80u}) {
    std::uint32_t got = ini.SectionNames(buffer, room);
    // The list and its closing zero byte always fit.
    if (got > (room >= 2 ? room - 2 : 0)) __builtin_trap();
    for (const std::string& section : sections) {
      for (const char* key : kKeys) {
        std::memset(buffer, '#', sizeof buffer);
        got = ini.String(section.c_str(), key, "\"dflt\"", buffer, room);
        if (room == 0 ? got != 0 : (got >= room || buffer[got] != '\0')) __builtin_trap();
        ini.Int(section.c_str(), key, -1);
      }
    }
  }
  return 0;
}
