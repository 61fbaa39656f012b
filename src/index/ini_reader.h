// An INI text read once and answered from memory with the results of the system's profile
// functions (GetPrivateProfileSectionNamesA, GetPrivateProfileStringA, GetPrivateProfileIntA)
// under code page 936. Those functions reread and rescan the file on every call, which makes
// reading a large index take minutes.
//
// What they do, and so what this reader does:
// - The text is converted to UTF-16 and back: a lead byte before a byte that cannot follow
//   it, or at the end, becomes "?" and takes that byte with it (a line end too); a lead byte
//   before a zero byte becomes "?" alone. Truncation counts these characters, not bytes.
// - Lines end at any run of CR and LF. Blanks (tab, LF, VT, FF, CR, space, ^Z) are trimmed
//   around each line, around key names and before values.
// - "[" starts a section whose name (trimmed) runs up to the last "]" of the line; a line
//   without "]" is a key line. Keys before the first section belong to a section named "".
// - A key line is a name, "=" and a value; a line without "=" is a key without a value (so
//   comment lines are keys too). Names and values end at a zero byte.
// - Look-ups trim blanks from the names asked for (a lead byte at their end is dropped) and
//   compare ASCII letters without case, no other letters. Only the first section of a name
//   is searched, and in it the first key of a name.
// - A value (or fallback) in matching quotes, ' or ", loses the opening one; the rest is cut
//   to size - 1 characters and then loses its last one whenever size is at least its length
//   (so a value that just misses fitting loses the character before the closing quote). The
//   fallback loses its trailing spaces first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/index_pack.h"
#include "index/profile_reader.h"

namespace upd {

class IniReader {
 public:
  // A reader without a file: every look-up gives its fallback, as for a missing file.
  IniReader() = default;
  // Moves keep the text's storage, which the look-up tables point into; copies would not.
  IniReader(IniReader&&) = default;
  IniReader& operator=(IniReader&&) = default;
  IniReader(const IniReader&) = delete;
  IniReader& operator=(const IniReader&) = delete;

  // Takes the bytes of a text in the ANSI code page. A text that starts with a UTF-8 or
  // UTF-16 signature is decoded differently by the system: false, and the reader stays empty.
  bool Parse(std::string_view bytes);

  // GetPrivateProfileSectionNamesA: the names, each ending with a zero byte, then a zero
  // byte; size - 2 when they do not all fit.
  std::uint32_t SectionNames(char* buffer, std::uint32_t size) const;
  // Every section name in file order, duplicates included; empty names are left out.
  std::vector<std::string> SectionNameList() const;

  // GetPrivateProfileStringA. A value that does not fit returns size - 1. The cut counts
  // characters: when those that fit need more bytes than the buffer has, only the whole
  // characters that fit in bytes are written, and a byte left over before the terminator
  // keeps what the caller had there.
  std::uint32_t String(const char* section, const char* key, const char* fallback, char* buffer,
                       std::uint32_t size) const;

  // GetPrivateProfileIntA: the first 29 characters of the value with the rules of
  // RtlUnicodeStringToInteger (leading blanks, a sign, "0x", "0o" or "0b", digits, wrapping
  // in 32 bits); the fallback for a missing or empty value.
  std::uint32_t Int(const char* section, const char* key, int fallback) const;

 private:
  struct Section {
    std::uint32_t name = 0;  // offset and length of the name in text_
    std::uint32_t nameLength = 0;
    std::uint32_t firstKey = 0;  // its keys in keys_
    std::uint32_t keyCount = 0;
  };
  struct Key {
    std::uint32_t name = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t value = 0;
    std::uint32_t valueLength = 0;
    bool hasValue = false;
  };
  struct KeyRef {
    std::uint32_t section;
    std::string_view name;  // case-folded
    bool operator==(const KeyRef& other) const {
      return section == other.section && name == other.name;
    }
  };
  struct KeyRefHash {
    std::size_t operator()(const KeyRef& ref) const;
  };

  void AddSection(std::uint32_t name, std::uint32_t length);
  // Fills the look-up tables once every section and key is known.
  void BuildTables();
  // The value of `key` in the first section named `section` (names as the caller gives
  // them), or null when there is none or it has no "=".
  const Key* Find(const char* section, const char* key) const;
  // What GetPrivateProfileStringW leaves: the value in its quotes, or the fallback, cut to
  // `units` - 1 characters.
  std::string_view WideResult(const char* section, const char* key, std::string_view fallback,
                              std::uint32_t units) const;

  std::vector<char> text_;    // the text as the system sees it after its conversion
  std::vector<char> folded_;  // the same with ASCII letters in lower case, for name look-ups
  std::vector<Section> sections_;
  std::vector<Key> keys_;
  // The first section of each name, and the first key of each name in such a section.
  std::unordered_map<std::string_view, std::uint32_t> sectionByName_;
  std::unordered_map<KeyRef, std::uint32_t, KeyRefHash> keyByName_;
};

enum class IniLoad {
  kOk,
  kMissing,     // no such file: the reader is empty, as the system functions see it
  kUnreadable,  // it exists but could not be read whole, or is larger than kMaxIniFileSize
  kUnicode,     // a UTF-8 or UTF-16 text (see IniReader::Parse)
};

// The largest file the reader loads: as large as an index may be.
constexpr std::size_t kMaxIniFileSize = kMaxIndexFileSize;

IniLoad LoadIniFile(const char* path, IniReader* reader);

// The ProfileReader seam over a loaded file, with the buffers the system reader uses.
class IniProfileReader : public ProfileReader {
 public:
  explicit IniProfileReader(IniReader reader) : reader_(std::move(reader)) {}
  std::vector<std::string> SectionNames() override;
  std::string String(const std::string& section, const char* key, const char* fallback,
                     std::size_t capacity) override;
  int Int(const std::string& section, const char* key, int fallback) override;

 private:
  IniReader reader_;
};

}  // namespace upd
