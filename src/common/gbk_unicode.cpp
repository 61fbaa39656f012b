/*
 * Converts text between code page 936, UTF-16 and UTF-8, giving no value as soon as one character
 * has no counterpart. A single table indexed by lead and trail byte serves the GBK-to-Unicode
 * direction; the opposite direction searches a sorted list derived from that table on first use.
 * The UTF-8 conversions go through UTF-16, so the table rules live in one pair of functions. ASCII
 * and the euro byte bypass the table both ways.
 */
#include "common/gbk_unicode.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace upd {
namespace {

constexpr unsigned kFirstLead = 0x81;
constexpr unsigned kLastLead = 0xFE;
constexpr unsigned kFirstTrail = 0x40;
constexpr unsigned kLastTrail = 0xFE;
constexpr unsigned kTrailCount = kLastTrail - kFirstTrail + 1;
// Code page 936 adds the euro sign as a single byte; GBK has no character there.
constexpr unsigned char kEuroByte = 0x80;
constexpr char16_t kEuroSign = 0x20AC;

// One row of kTrailCount units per lead byte.
constexpr std::uint16_t kGbkTable[(kLastLead - kFirstLead + 1) * kTrailCount] = {
#include "gbk_table.inc"
};

// Does no range check: both bytes must already lie within the first and last constants. Lead 0x82
// with trail 0x41 gives index 1 * 191 + 1 = 192. A zero unit marks an unassigned code.
char16_t UnitOf(unsigned lead, unsigned trail) {
  return kGbkTable[(lead - kFirstLead) * kTrailCount + (trail - kFirstTrail)];
}

bool IsLead(unsigned char b) { return b >= kFirstLead && b <= kLastLead; }

// Unicode to code page 936, sorted by the Unicode unit; built once from the table.
using Pair = std::pair<char16_t, std::uint16_t>;
const std::vector<Pair>& ReverseTable() {
  static const std::vector<Pair> table = [] {
    std::vector<Pair> pairs;
    pairs.reserve(22000);
    for (unsigned lead = kFirstLead; lead <= kLastLead; ++lead) {
      for (unsigned trail = kFirstTrail; trail <= kLastTrail; ++trail) {
        char16_t unit = UnitOf(lead, trail);
        if (unit != 0) pairs.emplace_back(unit, static_cast<std::uint16_t>(lead << 8 | trail));
      }
    }
    // Pairs order by unit, then by code, so a unit reachable through several codes has its lowest
    // code first.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }();
  return table;
}

// Has no four-byte branch, so `c` must not exceed 0xFFFF. For example, 0x4E2D becomes E4 B8 AD.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The next character of UTF-8 text at `at`; none for a malformed sequence.
std::optional<char32_t> NextUtf8(std::string_view text, std::size_t& at) {
  unsigned char b = static_cast<unsigned char>(text[at++]);
  if (b < 0x80) return b;
  int more = 0;
  char32_t c = 0;
  char32_t least = 0;
  if ((b & 0xE0) == 0xC0) {
    more = 1, c = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    more = 2, c = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    more = 3, c = b & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  // Cannot wrap around, since `at` has moved past the lead byte and is at most the size.
  if (text.size() - at < static_cast<std::size_t>(more)) return std::nullopt;
  for (int i = 0; i < more; ++i) {
    unsigned char t = static_cast<unsigned char>(text[at++]);
    if ((t & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (t & 0x3F);
  }
  // `least` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte sequence
  // must reach.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

}  // namespace

bool IsUtf8Text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!NextUtf8(text, at)) return false;
  }
  return true;
}

bool IsAsciiText(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
  // ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string NameInForm(std::string_view gbk, NameForm form) {
  if (form == NameForm::kUtf8) {
    if (std::optional<std::string> utf8 = Utf8FromGbk(gbk)) return *std::move(utf8);
  }
  return std::string(gbk);
}

std::optional<std::u16string> Utf16FromGbk(std::string_view gbk) {
  std::u16string out;
  out.reserve(gbk.size());
  for (std::size_t i = 0; i < gbk.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
    } else if (b == kEuroByte) {
      // A lead byte at the very end fails this test and is refused below, as is 0xFF.
      out += kEuroSign;
    } else if (IsLead(b) && i + 1 < gbk.size()) {
      unsigned char t = static_cast<unsigned char>(gbk[++i]);
      if (t < kFirstTrail || t > kLastTrail) return std::nullopt;
      char16_t unit = UnitOf(b, t);
      if (unit == 0) return std::nullopt;
      out += unit;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> GbkFromUtf16(std::u16string_view utf16) {
  const std::vector<Pair>& table = ReverseTable();
  std::string out;
  out.reserve(utf16.size() * 2);
  for (char16_t unit : utf16) {
    if (unit < 0x80) {
      out += static_cast<char>(unit);
      continue;
    }
    if (unit == kEuroSign) {
      out += static_cast<char>(kEuroByte);
      continue;
    }
    // Code 0 sorts before any stored code, so the search lands on the unit's first pair, or on a
    // larger unit when it is absent.
    auto it = std::lower_bound(table.begin(), table.end(), Pair{unit, 0});
    if (it == table.end() || it->first != unit) return std::nullopt;
    out += static_cast<char>(it->second >> 8);
    out += static_cast<char>(it->second & 0xFF);
  }
  return out;
}

std::optional<std::string> Utf8FromGbk(std::string_view gbk) {
  std::optional<std::u16string> wide = Utf16FromGbk(gbk);
  if (!wide) return std::nullopt;
  std::string out;
  out.reserve(wide->size() * 3);
  // Every unit of the code page lies in the Basic Multilingual Plane and none is a surrogate.
  for (char16_t unit : *wide) AppendUtf8(out, unit);
  return out;
}

std::optional<std::string> GbkFromUtf8(std::string_view utf8) {
  std::u16string wide;
  wide.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    std::optional<char32_t> c = NextUtf8(utf8, at);
    // The cast below would cut a larger value to 16 bits, turning 0x1F600 into the unrelated
    // 0xF600.
    if (!c || *c > 0xFFFF) return std::nullopt;
    wide += static_cast<char16_t>(*c);
  }
  return GbkFromUtf16(wide);
}

}  // namespace upd
