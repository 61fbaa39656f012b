// The INI files of a server tree: a writer that emits exactly what the updater's profile
// reader gives back (CR LF line ends, bytes of the ANSI code page passed through), and a
// reader with the same rules, so the tool can check trees on any platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/profile_reader.h"

namespace upd::publisher {

// Why a text cannot be stored as it stands; empty when it can.
// Values: no line break or NUL, no blank or tab at either end, not wrapped in quotes (the
// reader trims both), no lone GBK lead byte at the end. Section names: the same, non-empty
// and without "]".
std::string ValueProblem(std::string_view value);
std::string SectionNameProblem(std::string_view name);

class IniWriter {
 public:
  // Starts a section; false (nothing added) when the name cannot be stored or is used
  // already (names compare without case, as the reader does).
  bool Section(std::string_view name);
  // Adds a key to the current section; false when there is none or the value cannot be
  // stored.
  bool Key(std::string_view key, std::string_view value);
  bool Key(std::string_view key, long long value) { return Key(key, std::to_string(value)); }
  void Comment(std::string_view text);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> sections_;
  bool inSection_ = false;
};

// One parsed INI text: sections in file order, keys in their order.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // value trimmed and unquoted
};

std::vector<IniSection> ParseIni(std::string_view text);

// ProfileReader over a parsed text with the profile functions' rules: names compare without
// case, the first of two equal sections or keys wins, values are cut to `capacity` - 1
// bytes, integers are the leading decimal digits (with an optional sign).
class IniProfileReader : public ProfileReader {
 public:
  explicit IniProfileReader(std::string_view text) : sections_(ParseIni(text)) {}
  std::vector<std::string> SectionNames() override;
  std::string String(const std::string& section, const char* key, const char* fallback,
                     std::size_t capacity) override;
  int Int(const std::string& section, const char* key, int fallback) override;
  // The key's value; false when the section or key is absent.
  bool Find(std::string_view section, std::string_view key, std::string* value) const;
  bool HasSection(std::string_view section) const;

 private:
  std::vector<IniSection> sections_;
};

}  // namespace upd::publisher
