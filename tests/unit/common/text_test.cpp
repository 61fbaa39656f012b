/*
 * Checks bounded copying and appending, scanning, case folding and month names on GBK text. The
 * shared rule is that a double-byte character is one unit: it is not cut in half, and its second
 * byte is neither searched nor folded as ASCII. Copy and append tests also check the last usable
 * byte, where the terminator must still fit.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace upd {
namespace {

// "数据" in GBK is CA FD BE DD; "表" is B1 ED; "\x95\x5C" is a character whose trail byte is "\".
const char kShu[] = "\xCA\xFD";
// The second byte, 0x5C, is also the code of the backslash, so a scan byte by byte would see a
// separator here.
const char kTrailBackslash[] = "\x95\x5C";

TEST(CopyText, CutsWithinCapacityAndNeverSplitsACharacter) {
  struct Case {
    std::string src;
    std::size_t capacity;
    std::string want;
    bool whole;
    const char* why;
  } cases[] = {
      {"abc", 4, "abc", true, "fits exactly with its terminator"},
      {"abcd", 4, "abc", false, "one byte too long is cut"},
      {"ab" + std::string(kShu), 4, "ab", false, "a double-byte character is dropped whole"},
      {std::string(kShu) + "a", 4, std::string(kShu) + "a", true, "double-byte then ASCII"},
      {"", 1, "", true, "empty text into the smallest buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // No case has a capacity above 4, so the byte just behind it lies inside the buffer and still
    // holds "X" unless CopyText overran.
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    // With capacity 4, three bytes are left for text. "ab" and a double-byte character need four,
    // so the copy stops at "ab" rather than keep a lone lead byte.
    EXPECT_EQ(CopyText(buf, c.capacity, c.src), c.whole);
    EXPECT_EQ(std::string(buf), c.want);
    EXPECT_EQ(buf[c.capacity], 'X') << "wrote past the capacity";
  }
}

TEST(CopyText, TextOfStopsAtTheArrayEndWithoutTerminator) {
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(TextOf(unterminated), "abcd");
  char dst[4];
  // Four characters and a terminator need five bytes, so the last character goes and the result is
  // false.
  EXPECT_FALSE(CopyText(dst, TextOf(unterminated)));
  EXPECT_STREQ(dst, "abc");
}

TEST(AppendText, RefusesWhatDoesNotFitAndKeepsTheText) {
  char buf[6] = "ab";
  EXPECT_TRUE(AppendText(buf, "cd"));
  EXPECT_STREQ(buf, "abcd");
  // Five characters and the terminator fill the six bytes exactly; one more is refused and leaves
  // the text unchanged.
  EXPECT_TRUE(AppendText(buf, "e"));
  EXPECT_FALSE(AppendText(buf, "f"));
  EXPECT_STREQ(buf, "abcde");
}

TEST(GbkScan, TrailBackslashIsNoSeparator) {
  std::string s = std::string("a") + kTrailBackslash;
  EXPECT_FALSE(EndsWithBackslash(s));
  EXPECT_EQ(FindCharGbk(s, '\\'), std::string_view::npos);
  EXPECT_TRUE(EndsWithBackslash(s + "\\"));
  EXPECT_EQ(FindLastCharGbk("a\\b\\c", '\\'), 3u);
  EXPECT_FALSE(EndsWithBackslash(""));
}

TEST(EqualsNoCase, FoldsAsciiOnly) {
  EXPECT_TRUE(EqualsNoCase("%programdir%", "%PROGRAMDIR%"));
  EXPECT_FALSE(EqualsNoCase("%PROGRAMDIR", "%PROGRAMDIR%"));
  // "\x81\x61" and "\x81\x41" are different characters although a/A differ only in case.
  EXPECT_FALSE(EqualsNoCase("\x81\x61", "\x81\x41"));
  EXPECT_TRUE(EqualsNoCase("\x81\x61", "\x81\x61"));
  EXPECT_TRUE(StartsWithNoCase("last;Copy", "Last;"));
  EXPECT_FALSE(StartsWithNoCase("Las", "Last;")) << "shorter than the prefix";
  EXPECT_FALSE(StartsWithNoCase("\x81\x61x", "\x81\x41"));
}

TEST(LowerCaseGbk, LeavesDoubleByteCharactersAlone) {
  // 0x81 0x41 is one GBK character whose second byte is the code of "A".
  EXPECT_EQ(LowerCaseGbk("HTTP://\x81\x41Z/\xD6\xD0"), "http://\x81\x41z/\xD6\xD0");
  // With no second byte to pair with, the lead byte must be kept and nothing behind it taken as
  // its partner.
  EXPECT_EQ(LowerCaseGbk("A\x81"), "a\x81") << "a lead byte at the very end";
}

TEST(MonthOfName, ThreeLettersInAnyCase) {
  struct Case {
    const char* name;
    int month;
  } cases[] = {{"jan", 1},  {"Feb", 2}, {"DEC", 12}, {"sep", 9}, {"n,f", 0},
               {"janu", 0}, {"ja", 0},  {"", 0},     {"xyz", 0}};
  // 0 means no month. "n,f" has the right length but would be found by a plain search in a list
  // such as "jan,feb".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MonthOfName(c.name), c.month);
  }
}

}  // namespace
}  // namespace upd
