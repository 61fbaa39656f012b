#include "index/ini_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/text.h"
#include "env/file_io.h"

namespace upd {
namespace {

// isspace's blanks, and ^Z, an old end-of-file mark the profile functions skip as well.
constexpr bool IsProfileBlank(char c) { return (c >= 0x09 && c <= 0x0D) || c == ' ' || c == 0x1A; }

constexpr bool IsGbkTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Appends `text` as code page 936's conversion to UTF-16 and back leaves it. Afterwards
// every lead byte is followed by a trail byte, so GbkCharLength finds the characters the
// system counts, and no trail byte is a blank, a quote, "=" or a line end.
template <typename Out>
void AppendConverted(std::string_view text, Out& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!IsGbkLeadByte(static_cast<unsigned char>(c))) {
      out.push_back(c);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] != '\0') {
      ++i;
      if (IsGbkTrailByte(static_cast<unsigned char>(text[i]))) {
        out.push_back(c);
        out.push_back(text[i]);
        continue;
      }
    }
    out.push_back('?');
  }
}

// A name as a look-up sees it: converted, blanks trimmed, letters folded. The conversion of
// the caller's names drops a lead byte at the end instead of making it "?".
std::string LookupName(const char* name) {
  std::string_view raw(name);
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return (c & 0x80) == 0; })) {
    while (!raw.empty() && IsProfileBlank(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && IsProfileBlank(raw.back())) raw.remove_suffix(1);
    std::string folded(raw);
    for (char& c : folded) c = LowerAscii(c);
    return folded;
  }
  std::string converted;
  AppendConverted(raw, converted);
  std::size_t last = 0;
  for (std::size_t i = 0; i < raw.size(); i += GbkCharLength(raw, i)) last = i;
  if (last + 1 == raw.size() && IsGbkLeadByte(static_cast<unsigned char>(raw[last]))) {
    converted.pop_back();
  }
  std::string_view trimmed = converted;
  while (!trimmed.empty() && IsProfileBlank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsProfileBlank(trimmed.back())) trimmed.remove_suffix(1);
  std::string folded;
  folded.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len = GbkCharLength(trimmed, i);
    folded.push_back(len == 1 ? LowerAscii(trimmed[i]) : trimmed[i]);
    if (len == 2) folded.push_back(trimmed[i + 1]);
    i += len;
  }
  return folded;
}

// The first `units` characters of a converted text.
std::string_view FirstChars(std::string_view text, std::size_t units) {
  std::size_t end = 0;
  for (; end < text.size() && units > 0; --units) end += GbkCharLength(text, end);
  return text.substr(0, end);
}

std::size_t CountChars(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); i += GbkCharLength(text, i)) ++units;
  return units;
}

// WideCharToMultiByte into dst[0, dstlen): whole characters only; 0 when they do not all
// fit, with the ones that did written.
std::uint32_t ToAnsi(std::string_view units, char* dst, std::uint32_t dstlen) {
  if (dstlen == 0) return static_cast<std::uint32_t>(units.size());
  std::uint32_t written = 0;
  for (std::size_t pos = 0; pos < units.size();) {
    std::size_t len = GbkCharLength(units, pos);
    if (dstlen - written < len) return 0;
    std::memcpy(dst + written, units.data() + pos, len);
    written += static_cast<std::uint32_t>(len);
    pos += len;
  }
  return written;
}

bool HasUnicodeSignature(std::string_view bytes) {
  return bytes.substr(0, 3) == "\xEF\xBB\xBF" || bytes.substr(0, 2) == "\xFF\xFE" ||
         bytes.substr(0, 2) == "\xFE\xFF";
}

// A name or value ends at its first zero byte.
std::uint32_t CutAtZero(const std::vector<char>& text, std::uint32_t from, std::uint32_t length) {
  const void* zero = std::memchr(text.data() + from, '\0', length);
  return zero ? static_cast<std::uint32_t>(static_cast<const char*>(zero) - (text.data() + from))
              : length;
}

}  // namespace

std::size_t IniReader::KeyRefHash::operator()(const KeyRef& ref) const {
  return std::hash<std::string_view>()(ref.name) ^ (ref.section * 0x9E3779B9u);
}

bool IniReader::Parse(std::string_view bytes) {
  *this = IniReader();
  if (HasUnicodeSignature(bytes)) return false;
  text_.reserve(bytes.size());
  AppendConverted(bytes, text_);
  folded_ = text_;
  for (std::size_t i = 0; i < folded_.size();) {
    std::size_t len = GbkCharLength(std::string_view(folded_.data(), folded_.size()), i);
    if (len == 1) folded_[i] = LowerAscii(folded_[i]);
    i += len;
  }
  const std::string_view text(text_.data(), text_.size());
  AddSection(0, 0);
  // True while the last key of the section has an empty name: a second key line without a
  // name is then dropped.
  bool lastKeyUnnamed = false;
  for (std::size_t next = 0; next < text.size();) {
    std::size_t start = next;
    while (next < text.size() && text[next] != '\r' && text[next] != '\n') ++next;
    std::size_t end = next;
    while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
    while (start < end && IsProfileBlank(text[start])) ++start;
    while (end > start && IsProfileBlank(text[end - 1])) --end;
    if (start == end) continue;
    const std::string_view line = text.substr(start, end - start);
    if (line[0] == '[') {
      std::size_t close = FindLastCharGbk(line, ']');
      if (close != std::string_view::npos) {
        std::size_t from = 1;
        while (from < close && IsProfileBlank(line[from])) ++from;
        while (close > from && IsProfileBlank(line[close - 1])) --close;
        auto name = static_cast<std::uint32_t>(start + from);
        AddSection(name, CutAtZero(text_, name, static_cast<std::uint32_t>(close - from)));
        lastKeyUnnamed = false;
        continue;
      }
    }
    Key key;
    key.name = static_cast<std::uint32_t>(start);
    std::size_t nameLength = line.size();
    std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      nameLength = equals;
      while (nameLength > 0 && IsProfileBlank(line[nameLength - 1])) --nameLength;
      std::size_t value = equals + 1;
      while (value < line.size() && IsProfileBlank(line[value])) ++value;
      key.hasValue = true;
      key.value = static_cast<std::uint32_t>(start + value);
      key.valueLength =
          CutAtZero(text_, key.value, static_cast<std::uint32_t>(line.size() - value));
    }
    if (nameLength == 0 && lastKeyUnnamed) continue;
    key.nameLength = CutAtZero(text_, key.name, static_cast<std::uint32_t>(nameLength));
    lastKeyUnnamed = key.nameLength == 0;
    keys_.push_back(key);
    ++sections_.back().keyCount;
  }
  BuildTables();
  return true;
}

void IniReader::AddSection(std::uint32_t name, std::uint32_t length) {
  Section section;
  section.name = name;
  section.nameLength = length;
  section.firstKey = static_cast<std::uint32_t>(keys_.size());
  sections_.push_back(section);
}

void IniReader::BuildTables() {
  sectionByName_.reserve(sections_.size());
  keyByName_.reserve(keys_.size());
  for (std::uint32_t s = 0; s < sections_.size(); ++s) {
    const Section& section = sections_[s];
    // Later sections of the same name are never searched; in a section the first key of a
    // name is the one found.
    if (!sectionByName_
             .emplace(std::string_view(folded_.data() + section.name, section.nameLength), s)
             .second) {
      continue;
    }
    for (std::uint32_t k = section.firstKey; k < section.firstKey + section.keyCount; ++k) {
      keyByName_.emplace(
          KeyRef{s, std::string_view(folded_.data() + keys_[k].name, keys_[k].nameLength)}, k);
    }
  }
}

const IniReader::Key* IniReader::Find(const char* section, const char* key) const {
  auto s = sectionByName_.find(LookupName(section));
  if (s == sectionByName_.end()) return nullptr;
  std::string name = LookupName(key);
  auto k = keyByName_.find(KeyRef{s->second, name});
  if (k == keyByName_.end() || !keys_[k->second].hasValue) return nullptr;
  return &keys_[k->second];
}

std::string_view IniReader::WideResult(const char* section, const char* key,
                                       std::string_view fallback, std::uint32_t units) const {
  const Key* found = Find(section, key);
  std::string_view value =
      found ? std::string_view(text_.data() + found->value, found->valueLength) : fallback;
  // No trail byte is a quote, so the last byte being one means the last character is.
  if (value.size() < 2 || (value[0] != '\'' && value[0] != '"') || value.back() != value[0]) {
    return FirstChars(value, units - 1);
  }
  // The text after the opening quote is cut to the buffer, and then loses its last
  // character whenever the buffer could hold the whole text: the closing quote, or the
  // character before it when the quote itself did not fit.
  value.remove_prefix(1);
  std::size_t length = CountChars(value);
  std::size_t keep = std::min<std::size_t>(units - 1, length);
  if (units >= length && keep > 0) --keep;
  return FirstChars(value, keep);
}

std::uint32_t IniReader::String(const char* section, const char* key, const char* fallback,
                                char* buffer, std::uint32_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  std::string fallbackText;
  AppendConverted(std::string_view(fallback ? fallback : ""), fallbackText);
  // Trailing spaces go, but never the first character.
  while (fallbackText.size() > 1 && fallbackText.back() == ' ') fallbackText.pop_back();
  std::string_view wide = WideResult(section, key, fallbackText, size);
  std::uint32_t got = 0;
  if (!wide.empty()) {
    got = ToAnsi(wide, buffer, size - 1);
    if (got == 0) got = size - 1;
  }
  buffer[got] = '\0';
  return got;
}

std::uint32_t IniReader::SectionNames(char* buffer, std::uint32_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  // The UTF-16 list first: names cut in characters, each with its terminator.
  std::string wide;
  std::uint32_t room = size - 1;
  std::uint32_t wideLength = 0;
  bool cut = false;
  for (const Section& section : sections_) {
    std::string_view name(text_.data() + section.name, section.nameLength);
    if (name.empty()) continue;
    auto units = static_cast<std::uint32_t>(CountChars(name)) + 1;
    if (units >= room) {
      wide += FirstChars(name, room - 1);
      wide += '\0';
      wide += '\0';
      wideLength = size - 2;
      cut = true;
      break;
    }
    wide += name;
    wide += '\0';
    room -= units;
    wideLength += units;
  }
  if (!cut) wide += '\0';
  if (wideLength == 0) {
    buffer[0] = '\0';
    return 0;
  }
  std::uint32_t got = ToAnsi(FirstChars(wide, wideLength + 1), buffer, size - 1);
  if (got == 0) {
    buffer[size - 1] = '\0';
    return size - 2;
  }
  return got - 1;
}

std::vector<std::string> IniReader::SectionNameList() const {
  std::vector<std::string> names;
  for (const Section& section : sections_) {
    if (section.nameLength > 0) names.emplace_back(text_.data() + section.name, section.nameLength);
  }
  return names;
}

std::uint32_t IniReader::Int(const char* section, const char* key, int fallback) const {
  // The value as read into a buffer of 30 characters.
  std::string_view value = WideResult(section, key, std::string_view(), 30);
  if (value.empty()) return static_cast<std::uint32_t>(fallback);
  std::size_t pos = 0;
  while (pos < value.size() && static_cast<unsigned char>(value[pos]) <= ' ') ++pos;
  bool minus = false;
  if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) minus = value[pos++] == '-';
  std::uint32_t base = 10;
  if (value.size() - pos >= 2 && value[pos] == '0') {
    switch (value[pos + 1]) {
      case 'b':
        base = 2;
        break;
      case 'o':
        base = 8;
        break;
      case 'x':
        base = 16;
        break;
      default:
        break;
    }
    if (base != 10) pos += 2;
  }
  std::uint32_t total = 0;
  for (; pos < value.size(); ++pos) {
    const char c = value[pos];
    std::uint32_t digit = 99;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    }
    if (digit >= base) break;
    total = total * base + digit;
  }
  return minus ? 0u - total : total;
}

IniLoad LoadIniFile(const char* path, IniReader* reader) {
  UniqueStdFile file = OpenFile(path, "rb");
  std::uint64_t length = 0;
  if (!file.IsValid() || !FileLength(file.Get(), length) || length > kMaxIniFileSize ||
      !SeekTo(file.Get(), 0)) {
    return IniLoad::kUnreadable;
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (!ReadExact(file.Get(), bytes.data(), bytes.size())) return IniLoad::kUnreadable;
  return reader->Parse(bytes) ? IniLoad::kOk : IniLoad::kUnicode;
}

std::vector<std::string> IniProfileReader::SectionNames() { return reader_.SectionNameList(); }

std::string IniProfileReader::String(const std::string& section, const char* key,
                                     const char* fallback, std::size_t capacity) {
  std::vector<char> buffer(capacity + 1, '\0');
  std::uint32_t got = reader_.String(section.c_str(), key, fallback, buffer.data(),
                                     static_cast<std::uint32_t>(capacity));
  return std::string(buffer.data(), got);
}

int IniProfileReader::Int(const std::string& section, const char* key, int fallback) {
  return static_cast<int>(reader_.Int(section.c_str(), key, fallback));
}

}  // namespace upd
