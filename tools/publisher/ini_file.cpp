#include "ini_file.h"

#include <cstdint>
#include <limits>

#include "common/text.h"

namespace upd::publisher {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The reader drops one pair of quotes around a value.
std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 &&
      ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    s = s.substr(1, s.size() - 2);
  }
  return s;
}

// A lead byte at the end would join the "]" or the line break after it into one character.
bool EndsInHalfCharacter(std::string_view s) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); i += GbkCharLength(s, i)) last = i;
  return !s.empty() && last + 1 == s.size() && IsGbkLeadByte(static_cast<unsigned char>(s[last]));
}

}  // namespace

std::string ValueProblem(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return "holds a line break or NUL";
  }
  if (EndsInHalfCharacter(value)) return "ends in half a double-byte character";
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
  for (const std::string& used : sections_) {
    if (EqualsNoCase(used, name)) return false;
  }
  sections_.emplace_back(name);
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

std::vector<IniSection> ParseIni(std::string_view text) {
  std::vector<IniSection> sections;
  // Bounded by the text: every turn consumes one line.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = FindCharGbk(line, ']');
      if (close == std::string_view::npos) close = line.size();
      sections.push_back({std::string(Trim(line.substr(1, close - 1))), {}});
      continue;
    }
    std::size_t eq = FindCharGbk(line, '=');
    if (sections.empty() || eq == std::string_view::npos) continue;
    sections.back().keys.emplace_back(std::string(Trim(line.substr(0, eq))),
                                      std::string(Unquote(Trim(line.substr(eq + 1)))));
  }
  return sections;
}

std::vector<std::string> IniProfileReader::SectionNames() {
  std::vector<std::string> names;
  for (const IniSection& s : sections_) names.push_back(s.name);
  return names;
}

bool IniProfileReader::HasSection(std::string_view section) const {
  for (const IniSection& s : sections_) {
    if (EqualsNoCase(s.name, section)) return true;
  }
  return false;
}

bool IniProfileReader::Find(std::string_view section, std::string_view key,
                            std::string* value) const {
  for (const IniSection& s : sections_) {
    if (!EqualsNoCase(s.name, section)) continue;
    for (const auto& [k, v] : s.keys) {
      if (EqualsNoCase(k, key)) {
        *value = v;
        return true;
      }
    }
    return false;
  }
  return false;
}

std::string IniProfileReader::String(const std::string& section, const char* key,
                                     const char* fallback, std::size_t capacity) {
  std::string value;
  if (!Find(section, key, &value)) value = fallback;
  if (capacity == 0) return {};
  return std::string(CutToChars(value, capacity - 1));
}

int IniProfileReader::Int(const std::string& section, const char* key, int fallback) {
  std::string value;
  if (!Find(section, key, &value) || value.empty()) return fallback;
  std::size_t i = 0;
  bool negative = value[0] == '-';
  if (value[0] == '-' || value[0] == '+') i = 1;
  std::int64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > std::numeric_limits<std::uint32_t>::max())
      n = std::numeric_limits<std::uint32_t>::max();
  }
  // The system's function returns an unsigned value; the callers take it as int.
  return static_cast<int>(static_cast<std::uint32_t>(negative ? -n : n));
}

}  // namespace upd::publisher
