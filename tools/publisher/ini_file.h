// The INI files of a server tree: a writer that emits exactly what the updater's profile
// reader gives back (CR LF line ends, bytes of the ANSI code page passed through), and the
// updater's own reader over a text, so the tool checks trees the same way on any platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/ini_reader.h"
#include "index/profile_reader.h"

namespace upd::publisher {

// Why a text cannot be stored as it stands; empty when it can.
// Values: no line break or NUL, no blank at either end, not wrapped in quotes (the reader
// trims both), only whole GBK characters (the reader converts the text to UTF-16 and back).
// Section names: the same, non-empty and without "]".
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
  std::unordered_set<std::string> sections_;  // the names used, folded by LowerCaseGbk
  bool inSection_ = false;
};

// A text read with the updater's own reader, which answers as the system's profile
// functions do: the tool checks what it wrote, and what it finds in a tree, the way the
// updater will read it.
class IniText {
 public:
  explicit IniText(std::string_view text);
  // False for a text with a UTF-8 or UTF-16 signature: the system reads none of it.
  bool Parsed() const { return parsed_; }
  std::vector<std::string> SectionNames() { return reader_.SectionNames(); }
  bool HasSection(std::string_view name);
  // The key's value, cut to `capacity` - 1 bytes; false when the section lacks the key.
  bool Find(const std::string& section, const char* key, std::string* value,
            std::size_t capacity = kLongValue);
  std::string String(const std::string& section, const char* key, const char* fallback,
                     std::size_t capacity) {
    return reader_.String(section, key, fallback, capacity);
  }
  int Int(const std::string& section, const char* key, int fallback) {
    return reader_.Int(section, key, fallback);
  }
  ProfileReader& Reader() { return reader_; }

  // Room for the longest value any reader of the updater takes ("Belong").
  static constexpr std::size_t kLongValue = 10241;

 private:
  bool parsed_ = false;
  IniProfileReader reader_;
};

}  // namespace upd::publisher
