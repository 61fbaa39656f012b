// The answers of IniReader pinned for the cases where the profile functions surprise; the
// oracle test compares it with the functions themselves under Wine.
#include "index/ini_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_env.h"

namespace upd {
namespace {

IniReader Read(const std::string& text) {
  IniReader reader;
  EXPECT_TRUE(reader.Parse(text));
  return reader;
}

// The bytes the caller's buffer holds after a look-up, '#' where it was not written.
std::string Get(const IniReader& ini, const char* section, const char* key, std::uint32_t size,
                std::uint32_t* got, const char* fallback = "") {
  // The extra byte keeps &buffer[0] a real byte for size 0. It is not part of the result.
  std::string buffer(size + 1, '#');
  *got = ini.String(section, key, fallback, &buffer[0], size);
  return buffer.substr(0, size);
}

TEST(IniReader, Lookups) {
  const std::string nul(1, '\0');
  // In GBK \xB0 takes the following ] as its second byte, so "[\xB0]" has no closing bracket and
  // k=1 still belongs to [b]. In "[ \xB0]]" the second ] closes the name.
  IniReader ini = Read(
      "k=before\r\n; note\r\n  [ Sec ]  \r\n \tKey\t = \t v  x \t\n[sec]\nKey=dup\n"
      "[q]\na=\"x\"\nb='y\nc=\"\"\nbare\nz=a" +
      nul + "b\n[b]k\n[\xB0]\nk=1\n[ \xB0]]\nk=2");
  struct Row {
    const char* why;
    const char* section;
    const char* key;
    std::string want;
  } rows[] = {
      {"names without case, trimmed", " sec\t", "KEY", "v  x"},
      {"the first of two sections is the one searched", "Sec", "Key", "v  x"},
      {"keys before any section", "", "k", "before"},
      {"comment lines are keys", "", "; note", "<fallback>"},
      {"matching quotes go", "q", "a", "x"},
      {"a lone quote stays", "q", "b", "'y"},
      {"empty quotes", "q", "c", ""},
      {"a key without =", "q", "bare", "<fallback>"},
      {"a value ends at a zero byte", "q", "z", "a"},
      {"text after ] is ignored, and [\xB0] (a trail byte 0x5D) opens no section", "b", "k", "1"},
      {"the last ] ends the name", "\xB0]", "k", "2"},
      {"a name ending in a lead byte looks that byte up without it", "q\x81", "a", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::uint32_t got = 0;
    // 64 bytes hold each value whole, so nothing is cut here. The odd fallback tells a key that
    // was not found from one with an empty value, such as c.
    std::string value = Get(ini, row.section, row.key, 64, &got, "<fallback>");
    EXPECT_EQ(value.substr(0, got), row.want);
    EXPECT_EQ(value[got], '\0');
  }
  // The list keeps file order, spelling and duplicates: "sec" is there although look-ups stop at
  // "Sec". Keys before any section add no entry.
  EXPECT_EQ(ini.SectionNameList(), (std::vector<std::string>{"Sec", "sec", "q", "b", "\xB0]"}));
}

TEST(IniReader, TruncationCountsCharactersAndLeavesSplitBytes) {
  IniReader ini = Read("[s]\r\nk=\xD6\xD0\xCE\xC4\r\nq=\"abc\"\r\nd=abcdef\r\n");
  struct Row {
    const char* why;
    const char* key;
    std::uint32_t size;
    std::string want;  // the buffer, '#' where the reader left it
    // The returned count includes bytes that were skipped. With size 4 there is room for 3 bytes
    // of text: the first character takes 2, the second does not fit and its byte stays '#', the
    // terminator goes last, and the result is 3.
    std::uint32_t got;
  } rows[] = {
      {"no room", "k", 0, "", 0},
      {"room for the terminator only", "k", 1, std::string(1, '\0'), 0},
      {"one character that needs two bytes: size - 1 with the byte unwritten", "k", 2,
       std::string("#\0", 2), 1},
      {"one character fits", "k", 3, std::string("\xD6\xD0\0", 3), 2},
      {"the second does not", "k", 4, std::string("\xD6\xD0#\0", 4), 3},
      {"all fits", "k", 5, std::string("\xD6\xD0\xCE\xC4\0", 5), 4},
      {"plain cut", "d", 4, std::string("abc\0", 4), 3},
      {"quoted value, closing quote does not fit: one character less", "q", 4,
       std::string("ab\0#", 4), 2},
      {"quoted value cut short of its quote", "q", 3, std::string("ab\0", 3), 2},
      {"quoted value that fits", "q", 5, std::string("abc\0#", 5), 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::uint32_t got = 99;
    EXPECT_EQ(Get(ini, "s", row.key, row.size, &got), row.want);
    EXPECT_EQ(got, row.got);
  }
}

TEST(IniReader, FallbackLosesTrailingSpacesAndQuotes) {
  // Trailing blanks go first, but one stays if there is nothing else. The quotes follow, which is
  // why "q" with a blank behind it still loses them. A null fallback reads as empty.
  IniReader ini = Read("[s]\r\nk=1\r\n");
  struct Row {
    const char* fallback;
    std::string want;
  } rows[] = {{"dflt  ", "dflt"}, {"  ", " "}, {"\"q\" ", "q"}, {nullptr, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    std::uint32_t got = 0;
    std::string value = Get(ini, "s", "missing", 16, &got, row.fallback);
    EXPECT_EQ(value.substr(0, got), row.want);
  }
}

TEST(IniReader, SectionNamesCutToTheBuffer) {
  // The section with the empty name is not listed. The full list takes 9 bytes: 4, a zero, "ab", a
  // zero and the closing zero. The result 7 leaves out the last two, and from size 2 on each
  // shorter buffer gives size - 2 as well.
  IniReader ini = Read("[\xD6\xD0\xCE\xC4]\r\n[ab]\r\n[]\r\n");
  struct Row {
    std::uint32_t size;
    std::string want;
    std::uint32_t got;
  } rows[] = {
      {1, std::string("\0", 1), 0},
      {2, std::string("\0#", 2), 0},
      {3, std::string("\xD6\xD0\0", 3), 1},
      {4, std::string("\xD6\xD0#\0", 4), 2},
      {6, std::string("\xD6\xD0\xCE\xC4\0\0", 6), 4},
      {7,
       std::string("\xD6\xD0\xCE\xC4\0"
                   "a\0",
                   7),
       5},
      {9,
       std::string("\xD6\xD0\xCE\xC4\0"
                   "ab\0\0",
                   9),
       7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    // Filled with '#', so a byte of a split character that the reader skips can be told from a
    // zero it wrote.
    std::string buffer(row.size, '#');
    EXPECT_EQ(ini.SectionNames(&buffer[0], row.size), row.got);
    EXPECT_EQ(buffer, row.want);
  }
}

TEST(IniReader, Integers) {
  IniReader ini = Read(
      "[i]\na=-5\nb=+7\nc=0x1F\nd=0X1F\ne=0b101\nf=0o17\ng=017\nh=4294967298\ni=12abc\nj=abc\n"
      "k=\" 42\"\nl=" +
      std::string(28, '0') + "19\nm=\nn=\xD6\xD0\n");
  // Only the lower-case prefixes 0x, 0b and 0o change the base, so "0X1F" stops at the X and gives
  // 0, and "017" is plain 17. 4294967298 is 2 more than 32 bits hold and wraps to 2. Text without
  // digits gives 0, while an empty value gives the fallback, as a missing key does.
  struct Row {
    const char* key;
    int want;
  } rows[] = {{"a", -5}, {"b", 7},  {"c", 31}, {"d", 0},  {"e", 5},
              {"f", 15}, {"g", 17}, {"h", 2},  {"i", 12}, {"j", 0},
              {"k", 42}, {"l", 1},  {"m", -1}, {"n", 0},  {"missing", -1}};
  // "l": only the first 29 characters are read.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // The result is unsigned, so -5 comes back as 4294967291; the cast makes it -5 again.
    EXPECT_EQ(static_cast<int>(ini.Int("i", row.key, -1)), row.want);
  }
}

TEST(IniReader, ConvertsBrokenDoubleByteCharacters) {
  // The literal below is split after \x81 because a hex escape takes in each hex digit that
  // follows, the "0" included.
  const std::string nul(1, '\0');
  // A lead byte takes the next byte with it, a line end too; before a zero byte it stands
  // alone. Either way it reads as "?".
  IniReader ini = Read(
      "[s]\nk=\x81\nj=2\na=\x81"
      "0x\nb=x\x81" +
      nul + "y\n[t\x81\x30]\nk=3\n");
  // The \x81 after "k=" swallows the line end, so the next line becomes part of the value and j is
  // no key of its own. In b the zero byte is not swallowed and ends the value, so "y" is lost.
  struct Row {
    const char* section;
    const char* key;
    std::string want;
  } rows[] = {
      {"s", "k", "?j=2"}, {"s", "j", ""}, {"s", "a", "?x"}, {"s", "b", "x?"}, {"t?", "k", "3"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    std::uint32_t got = 0;
    std::string value = Get(ini, row.section, row.key, 16, &got);
    EXPECT_EQ(value.substr(0, got), row.want);
  }
}

TEST(IniReader, UnicodeTextsAndFilesLeftToTheSystem) {
  IniReader reader;
  for (const char* signature : {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"}) {
    SCOPED_TRACE(signature);
    EXPECT_FALSE(reader.Parse(std::string(signature) + "[s]\r\nk=1\r\n"));
    // A refused text leaves no sections behind. The same reader is used again further down and
    // must then load a plain file.
    EXPECT_TRUE(reader.SectionNameList().empty());
  }
  test::TempFolder dir;
  EXPECT_EQ(LoadIniFile((dir / "missing.ini").c_str(), &reader), IniLoad::kUnreadable);
  // The explicit length is needed because the bytes contain zeros: 2 for the signature and 2 for
  // each of three characters.
  ASSERT_TRUE(test::WriteFileBytes(dir / "u.ini", std::string("\xFF\xFE[\0s\0]\0", 8)));
  EXPECT_EQ(LoadIniFile((dir / "u.ini").c_str(), &reader), IniLoad::kUnicode);
  ASSERT_TRUE(test::WriteFileBytes(dir / "a.ini", "[s]\r\nk=v\r\n"));
  ASSERT_EQ(LoadIniFile((dir / "a.ini").c_str(), &reader), IniLoad::kOk);
  IniProfileReader seam(std::move(reader));
  EXPECT_EQ(seam.SectionNames(), std::vector<std::string>{"s"});
  EXPECT_EQ(seam.String("s", "k", "", 10), "v");
}

// Nothing is dropped however many sections there are.
TEST(IniReader, ListsEverySection) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "[section" + std::to_string(i) + "]\r\nk=" + std::to_string(i) + "\r\n";
  IniReader ini = Read(text);
  std::vector<std::string> names = ini.SectionNameList();
  ASSERT_EQ(names.size(), 5000u);
  EXPECT_EQ(names.back(), "section4999");
  // The last section is found by a name in other letter case, so look-ups reach as far as the list
  // does.
  EXPECT_EQ(ini.Int("SECTION4999", "k", -1), 4999u);
}

}  // namespace
}  // namespace upd
