// The publisher's rules file and INI texts: whatever the writer accepts, the updater's reader
// must give back unchanged; the rules parser and the glob matcher take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ini_file.h"
#include "rules.h"

using namespace upd::publisher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Rule> rules;
  std::vector<RulesError> errors;
  ParseRules(input, &rules, &errors);
  for (const char* path : {"a/b/c.txt", "pak/x.pak", "launcher.exe"}) OptionsFor(rules, path);

  // "glob NUL path NUL section NUL value": the matcher, then the writer's round trip.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; parts.size() < 4;) {
    std::size_t end = input.find('\0', start);
    parts.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  parts.resize(4);
  GlobMatches(parts[0], parts[1]);
  IniWriter writer;
  if (writer.Section("First") && writer.Key("Key", "x") && writer.Section(parts[2]) &&
      writer.Key("Key", parts[3])) {
    IniText reader(writer.Text());
    std::string section(parts[2]);
    if (reader.SectionNames().size() != 2) __builtin_trap();
    if (reader.String(section, "Key", "<none>", parts[3].size() + 2) != parts[3]) {
      __builtin_trap();
    }
  }
  return 0;
}
