/*
 * Handles GBK byte strings one whole character at a time, and copies them into fixed arrays
 * without overrunning. GbkCharLength is the step that the searches, cutting, lowering and
 * comparing share, so the second byte of a character is not mistaken for a separator or a letter.
 * That only works when a scan begins on a character boundary, so these functions start at the
 * front of the view. CopyText cuts a text that is too long, while AppendText refuses it.
 */
#include "common/text.h"

#include <cstring>

namespace upd {

// Needs i < s.size() and i at the start of a character. The second byte is not checked, so any
// byte after a lead byte counts as its partner.
std::size_t GbkCharLength(std::string_view s, std::size_t i) {
  return (IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) ? 2 : 1;
}

std::string LowerCaseGbk(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size();) {
    std::size_t length = GbkCharLength(out, i);
    if (length == 1 && out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
    i += length;
  }
  return out;
}

std::size_t FindCharGbk(std::string_view s, char ch) {
  for (std::size_t i = 0; i < s.size(); i += GbkCharLength(s, i)) {
    if (s[i] == ch) return i;
  }
  return std::string_view::npos;
}

// Scans forward because a byte seen from the back does not tell whether it is a character of its
// own. For the bytes 81 5C the search for "\" gives npos, as 5C belongs to the character begun by
// 81.
std::size_t FindLastCharGbk(std::string_view s, char ch) {
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); i += GbkCharLength(s, i)) {
    if (s[i] == ch) found = i;
  }
  return found;
}

bool EndsWithBackslash(std::string_view s) {
  // The empty test matters: size() - 1 would wrap to npos, which equals the "not found" result.
  return !s.empty() && FindLastCharGbk(s, '\\') == s.size() - 1;
}

std::string_view CutToChars(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t end = 0;
  // With "a" and two double-byte characters (5 bytes) and maxBytes 4, end goes 1, 3; the next step
  // would reach 5, so 3 bytes are kept.
  while (end < s.size()) {
    std::size_t next = end + GbkCharLength(s, end);
    if (next > maxBytes) break;
    end = next;
  }
  return s.substr(0, end);
}

std::string_view TextOf(const char* buffer, std::size_t capacity) {
  const void* nul = std::memchr(buffer, 0, capacity);
  return {buffer,
          nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : capacity};
}

bool CopyText(char* dst, std::size_t capacity, std::string_view src) {
  if (capacity == 0) return src.empty();
  std::string_view kept = CutToChars(src, capacity - 1);
  // memmove: callers may copy a text onto itself or a part of it.
  if (!kept.empty()) std::memmove(dst, kept.data(), kept.size());
  dst[kept.size()] = '\0';
  return kept.size() == src.size();
}

bool AppendText(char* dst, std::size_t capacity, std::string_view src) {
  std::size_t used = TextOf(dst, capacity).size();
  // An array without terminator gives used == capacity; testing that first keeps capacity - 1 -
  // used from wrapping. With capacity 8 and 5 bytes used, 2 more bytes fit.
  if (used >= capacity || src.size() > capacity - 1 - used) return false;
  if (!src.empty()) std::memmove(dst + used, src.data(), src.size());
  dst[used + src.size()] = '\0';
  return true;
}

static unsigned char UpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size();) {
    std::size_t len = GbkCharLength(a, i);
    if (len == 2) {
      // Trail bytes may look like ASCII letters; double-byte characters compare exactly.
      if (a.compare(i, 2, b.substr(i, 2)) != 0) return false;
    } else if (UpperAscii(static_cast<unsigned char>(a[i])) !=
               UpperAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
    i += len;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

int MonthOfName(std::string_view name) {
  static constexpr std::string_view kMonths = "jan,feb,mar,apr,may,jun,jul,aug,sep,oct,nov,dec";
  // Names start every 4 bytes, comma included: "mar" is at 8, and 8 / 4 + 1 gives 3.
  for (std::size_t i = 0; name.size() == 3 && i < kMonths.size(); i += 4) {
    if (EqualsNoCase(kMonths.substr(i, 3), name)) return static_cast<int>(i / 4 + 1);
  }
  return 0;
}

}  // namespace upd
