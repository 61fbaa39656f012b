#include "ini_file.h"

#include "common/text.h"

namespace upd::publisher {
namespace {

// What the reader trims around lines, names and values.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x1A;
}

// The reader converts the text to UTF-16 first: a byte sequence code page 936 has no
// character for would come back as "?".
bool IsWellFormedGbk(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x80 || c == 0xFF) return false;
    if (!IsGbkLeadByte(c)) continue;
    if (i + 1 >= s.size()) return false;
    unsigned char t = static_cast<unsigned char>(s[++i]);
    if (t < 0x40 || t == 0x7F || t == 0xFF) return false;
  }
  return true;
}

// The reader drops one pair of quotes around a value.
std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 &&
      ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    s = s.substr(1, s.size() - 2);
  }
  return s;
}

}  // namespace

std::string ValueProblem(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return "holds a line break or NUL";
  }
  if (!IsWellFormedGbk(value)) return "holds a byte sequence that is no GBK character";
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) {
    return "begins or ends with a blank";
  }
  if (Unquote(value).size() != value.size()) return "is wrapped in quotes";
  return {};
}

std::string SectionNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (FindCharGbk(name, ']') != std::string_view::npos) return "holds \"]\"";
  return ValueProblem(name);
}

bool IniWriter::Section(std::string_view name) {
  if (!SectionNameProblem(name).empty()) return false;
  // Folded as the reader compares names, so a lookup replaces a scan of every name.
  if (!sections_.insert(LowerCaseGbk(name)).second) return false;
  if (!text_.empty()) text_ += "\r\n";
  text_ += "[";
  text_ += name;
  text_ += "]\r\n";
  inSection_ = true;
  return true;
}

bool IniWriter::Key(std::string_view key, std::string_view value) {
  if (!inSection_ || !ValueProblem(value).empty()) return false;
  text_ += key;
  text_ += "=";
  text_ += value;
  text_ += "\r\n";
  return true;
}

void IniWriter::Comment(std::string_view text) {
  text_ += "; ";
  text_ += text;
  text_ += "\r\n";
}

namespace {

upd::IniReader ParsedReader(std::string_view text, bool* parsed) {
  upd::IniReader reader;
  *parsed = reader.Parse(text);
  return reader;
}

// A fallback no stored value can equal: values hold no control characters the writer
// would let through, and a found key never reads back as this.
constexpr const char* kAbsent =
    "\x01\x02"
    "absent"
    "\x02\x01";

}  // namespace

IniText::IniText(std::string_view text) : reader_(ParsedReader(text, &parsed_)) {}

bool IniText::HasSection(std::string_view name) {
  for (const std::string& s : reader_.SectionNames()) {
    if (EqualsNoCase(s, name)) return true;
  }
  return false;
}

bool IniText::Find(const std::string& section, const char* key, std::string* value,
                   std::size_t capacity) {
  std::string got = reader_.String(section, key, kAbsent, capacity);
  if (got == std::string_view(kAbsent).substr(0, capacity ? capacity - 1 : 0)) return false;
  *value = std::move(got);
  return true;
}

}  // namespace upd::publisher
