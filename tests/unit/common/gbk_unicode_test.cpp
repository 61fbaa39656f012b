/*
 * Checks the conversions between GBK, UTF-8 and UTF-16, first on byte sequences written out by
 * hand and then over the whole double-byte range. One table holds pairs that must convert in both
 * directions, another holds texts that must be refused outright. The sweeps pair each lead byte
 * with each trail byte and pass over the codes that Utf16FromGbk refuses, so the final count is
 * what notices a table with gaps. On Windows the same sweep is compared with the system's own
 * conversion.
 */
#include "common/gbk_unicode.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace upd {
namespace {

// 数据/说明.txt: GBK CA FD BE DD / CB B5 C3 F7, UTF-8 E6 95 B0 E6 8D AE / E8 AF B4 E6 98 8E.
const std::string kGbkPath = "\xCA\xFD\xBE\xDD/\xCB\xB5\xC3\xF7.txt";
const std::string kUtf8Path = "\xE6\x95\xB0\xE6\x8D\xAE/\xE8\xAF\xB4\xE6\x98\x8E.txt";

// The pair 95 5C is one character, U+661E, although 5C alone is a backslash; a converter that
// looked at single bytes would see a path separator there.
TEST(GbkUnicode, ConvertsNamesBothWays) {
  struct Case {
    std::string gbk;
    std::string utf8;
    const char* why;
  } cases[] = {
      {kGbkPath, kUtf8Path, "folder and file with Chinese names"},
      {"a&b!c.dll", "a&b!c.dll", "ASCII is the same in both"},
      {"", "", "empty"},
      {"\x95\x5C.dat", "\xE6\x98\x9E.dat", "a trail byte that is a backslash stays with its lead"},
      {"\x80", "\xE2\x82\xAC", "the code page's euro sign"},
      {"\xA3\xA1", "\xEF\xBC\x81", "full-width exclamation mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Utf8FromGbk(c.gbk), c.utf8);
    EXPECT_EQ(GbkFromUtf8(c.utf8), c.gbk);
  }
}

TEST(GbkUnicode, RefusesWhatHasNoFormOnTheOtherSide) {
  struct Case {
    std::string text;
    const char* why;
  } gbk[] = {
      {"abc\xCA", "a lead byte at the end"},
      {"\x81\x20x", "a lead byte before a byte no trail can be"},
      {"\x81\x7F", "0x7F is no trail byte"},
      {"\xFF", "0xFF is no character"},
      {"\xA2\xA0", "a code the code page leaves unassigned"},
  };
  for (const Case& c : gbk) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Utf8FromGbk(c.text));
    EXPECT_FALSE(Utf16FromGbk(c.text));
  }
  // Only the first two are well-formed UTF-8. C0 AF would give 2F, a slash, and ED A0 80 would
  // give D800 if the decoder merely joined the payload bits.
  Case utf8[] = {
      {"\xE0\xB8\x81", "Thai, which the code page lacks"},
      {"\xF0\x9F\x98\x80", "beyond the Basic Multilingual Plane"},
      {"\xC0\xAF", "an overlong slash"},
      {"\xED\xA0\x80", "a surrogate written as UTF-8"},
      {"\xE6\x95", "a sequence cut short"},
      {"\xE6\x95\x30", "a continuation byte that is not one"},
      {"\xB0", "a lone continuation byte"},
  };
  for (const Case& c : utf8) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(GbkFromUtf8(c.text));
  }
  EXPECT_FALSE(GbkFromUtf16(std::u16string(1, u'\xD800'))) << "a lone surrogate";
}

// Every double-byte code the table assigns comes back as itself: the reverse lookup is whole.
TEST(GbkUnicode, EveryAssignedCodeRoundTrips) {
  // The loops try 126 leads with 191 trails, 24066 pairs. Without this count a table that refused
  // them all would pass, since refused codes are skipped.
  int assigned = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      std::string code{static_cast<char>(lead), static_cast<char>(trail)};
      std::optional<std::u16string> wide = Utf16FromGbk(code);
      if (!wide) continue;
      ++assigned;
      ASSERT_EQ(wide->size(), 1u) << lead << " " << trail;
      ASSERT_EQ(GbkFromUtf16(*wide), code) << lead << " " << trail;
    }
  }
  // GBK assigns 21791 double-byte codes.
  EXPECT_EQ(assigned, 21791);
}

#ifdef _WIN32
// The table agrees with the system's code page 936 wherever it assigns a character.
TEST(GbkUnicode, AgreesWithTheSystemCodePage) {
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      const char code[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      std::optional<std::u16string> ours = Utf16FromGbk(std::string(code, 2));
      if (!ours) continue;
      // Two units of room, so that a code the system turned into two would show as n == 2 and not
      // as a failure for lack of space.
      wchar_t system[2] = {};
      // With MB_ERR_INVALID_CHARS an invalid code returns 0; without it a substitute character
      // could come back and look like a real answer.
      int n = ::MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, code, 2, system, 2);
      ASSERT_EQ(n, 1) << lead << " " << trail;
      ASSERT_EQ(static_cast<char16_t>(system[0]), (*ours)[0]) << lead << " " << trail;
    }
  }
}
#endif

}  // namespace
}  // namespace upd
