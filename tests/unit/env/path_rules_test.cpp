/*
 * Checks how names and path macros turn into local paths. Where a path is written into a buffer, a
 * refusal must show both as a false or 0 result and as an empty buffer. GBK strings recur in the
 * tables because the second byte of a character can equal a backslash or a bar, so a bytewise
 * search would split the character. ExpandPathMacro gets its folders from a fixture, not from the
 * machine.
 */
#include "env/path_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace upd {
namespace {

TEST(IsSafeRelativeName, Table) {
  // Some literals are split in two because a hex escape swallows the hex digits after it: in \x5C
  // followed by a.txt, the a would be read as a third digit.
  struct Case {
    std::string name;
    bool safe;
    const char* why;
  } cases[] = {
      {"game.exe", true, "plain file name"},
      {"data\\a.pak", true, "subfolder"},
      {"data/sub/a.pak", true, "forward slashes"},
      {"\xCA\xFD\xBE\xDD\\\xB1\xED.txt", true, "GBK folder and file"},
      {"\x95\x5C"
       "a.txt",
       true, "GBK character whose trail byte is a backslash"},
      {"a\x95|b.txt", true, "GBK character whose trail byte is a bar"},
      {"", false, "empty"},
      {"\\windows\\x.dll", false, "absolute"},
      {"/etc/passwd", false, "absolute with slash"},
      {"C:\\x.dll", false, "drive letter"},
      {"C:x.dll", false, "drive-relative"},
      {"\\\\server\\share\\x", false, "UNC"},
      {"\\\\?\\C:\\x", false, "long-path prefix"},
      {"..\\x.dll", false, "climbs out"},
      {"data\\..\\..\\x.dll", false, "climbs out from a subfolder"},
      {"data/../x", false, "climbs out with slash"},
      {".\\x", false, "dot component"},
      {"data\\\\x", false, "empty component"},
      {"data\\", false, "trailing separator leaves an empty file name"},
      {"a.txt:stream", false, "alternate data stream"},
      {"a.txt.", false, "ends with a dot"},
      {"a.txt ", false, "ends with a blank"},
      {"dir.\\a", false, "folder ends with a dot"},
      {"CON", false, "device"},
      {"nul.txt", false, "device with extension"},
      {"data\\com1", false, "device in a subfolder"},
      {"LPT9.log", false, "printer device"},
      {"COM0", true, "COM0 is an ordinary name"},
      {"console.txt", true, "CON as a prefix is fine"},
      {"a\tb", false, "control character"},
      {"a*b", false, "wildcard"},
      {"a?b", false, "wildcard"},
      {"a<b", false, "reserved character"},
      {"a\x81", false, "lead byte without trail"},
      {"a\x81\x20", false, "invalid trail byte"},
      {"a\x80"
       "b",
       false, "0x80 is no GBK character"},
      {std::string(259, 'a'), true, "259 bytes fit 260"},
      {std::string(260, 'a'), false, "260 bytes do not fit 260"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsSafeRelativeName(c.name), c.safe) << c.name;
  }
  // The second argument is a buffer size: abcd needs 5 bytes with its terminator and misses by
  // one, abc fills the 4 exactly. The table rows rely on the default, where the limit lies between
  // 259 and 260 characters.
  EXPECT_FALSE(IsSafeRelativeName("abcd", 4)) << "capacity counts the terminator";
  EXPECT_TRUE(IsSafeRelativeName("abc", 4));
}

TEST(DownloadPathOf, KeepsTheServersFolders) {
  struct Case {
    std::string remote, name;
    const char* path;  // empty: refused
    const char* why;
  } cases[] = {
      {"", "game.exe", "C:\\dl\\game.exe", "root file"},
      {"Data/Themes/Art/", "theme.cfg", "C:\\dl\\Data\\Themes\\Art\\theme.cfg", "nested folder"},
      {"Data/Themes/Island/", "theme.cfg", "C:\\dl\\Data\\Themes\\Island\\theme.cfg",
       "same name, other folder, other path"},
      {"mods/a b#1%/", "x&y.json", "C:\\dl\\mods\\a b#1%\\x&y.json",
       "characters an address escapes"},
      {"\xCA\xFD/", "\x95\x5C.txt", "C:\\dl\\\xCA\xFD\\\x95\x5C.txt", "GBK, trail byte 0x5C kept"},
      {"../", "x.dll", "", "climbs out of the download folder"},
      {"a//", "x.dll", "", "empty folder"},
      {"C:/", "x.dll", "", "drive in the remote folder"},
      {"con/", "x.dll", "", "device name"},
      {std::string(250, 'a') + "/", "x.dll", "", "longer than a path may be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The buffer starts with text in it to show that a refusal clears it, so a caller cannot go on
    // with an older path.
    char path[kMaxPath] = "left over";
    EXPECT_EQ(DownloadPathOf("C:\\dl\\", c.remote, c.name, path), *c.path != '\0');
    EXPECT_STREQ(path, c.path);
  }
}

TEST(EnsureTrailingBackslash, AppendsOnlyWhenMissingAndFits) {
  char a[8] = "";
  EXPECT_TRUE(EnsureTrailingBackslash(a));
  EXPECT_STREQ(a, "\\");
  char b[8] = "C:\\x\\";
  EXPECT_TRUE(EnsureTrailingBackslash(b));
  EXPECT_STREQ(b, "C:\\x\\");
  char c[8] = "C:\\x\x95\x5C";  // ends in a character, not in a separator
  // The final 0x5C is the second half of a character, so a separator is still due. 6 bytes plus
  // the backslash and the terminator make 8, which is the whole buffer.
  EXPECT_TRUE(EnsureTrailingBackslash(c));
  EXPECT_STREQ(c, "C:\\x\x95\x5C\\");
  char full[4] = "abc";
  // Three characters and the terminator fill the 4 bytes, so the call fails and must leave the
  // text as it was.
  EXPECT_FALSE(EnsureTrailingBackslash(full));
  EXPECT_STREQ(full, "abc");
}

class ExpandPathMacroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyText(f.programFolder, "D:\\Game\\");
    CopyText(f.tempFolder, "C:\\Temp\\");
    CopyText(f.systemFolder, "C:\\Windows\\system32\\");
    CopyText(f.windowsFolder, "C:\\Windows\\");
  }
  LocalFolders f;
};

TEST_F(ExpandPathMacroTest, Table) {
  struct Case {
    std::string value;
    std::string want;  // empty: refused
    const char* why;
  } cases[] = {
      {"", "E:\\default\\", "empty takes the default as it is, plus the backslash"},
      {"%PROGRAMDIR%", "D:\\Game\\", "program folder"},
      {"%programdir%", "D:\\Game\\", "macro letter case does not matter"},
      {"%TempDir%", "C:\\Temp\\", "temp folder"},
      {"%SYSTEMDIR%", "C:\\Windows\\system32\\", "system folder"},
      {"%windir%", "C:\\Windows\\", "windows folder"},
      {"%PROGRAMDIR\\Data\\", "D:\\Game\\Data\\", "usual subfolder form keeps the letter case"},
      {"%PROGRAMDIR\\data", "D:\\Game\\data\\", "no final backslash: nothing is cut"},
      {"%PROGRAMDIR\\a\\b\\", "D:\\Game\\a\\b\\", "nested subfolders"},
      {"%PROGRAMDIR\\", "D:\\Game\\", "no subfolder"},
      {"%PROGRAMDIR\\\xCA\xFD\xBE\xDD\\", "D:\\Game\\\xCA\xFD\xBE\xDD\\", "GBK subfolder"},
      {"%PROGRAMDIR\\..\\..\\x\\", "", "climbing out is refused"},
      {"%PROGRAMDIR\\C:\\x\\", "", "a drive inside is refused"},
      {"%PROGRAMDIR\\a\\\\", "", "an empty component is refused"},
      {"%programdir\\Data\\", "", "the subfolder form is case-sensitive"},
      {"C:\\Windows\\", "", "absolute path is refused"},
      {"Data\\", "", "a bare relative path is no macro"},
      {"%PROGRAMDIR%\\Data", "", "macro with a suffix is no whole-value match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    char path[kMaxPath];
    // The buffer is input and output at once: it holds the macro before the call and the expanded
    // folder, or nothing, after it.
    CopyText(path, c.value);
    EXPECT_EQ(ExpandPathMacro(path, "E:\\default", f), c.want.empty() ? 0 : 1);
    EXPECT_EQ(std::string(path), c.want);
  }
}

TEST_F(ExpandPathMacroTest, ResultThatWouldOverflowIsRefused) {
  // 250 letters and a backslash make 251 bytes, which leaves room for 8 more before the
  // terminator: abcdefg and its backslash.
  CopyText(f.programFolder, std::string(250, 'p') + "\\");
  char path[kMaxPath];
  CopyText(path, "%PROGRAMDIR\\abcdefghij\\");
  EXPECT_EQ(ExpandPathMacro(path, "", f), 0);
  EXPECT_STREQ(path, "");
  CopyText(path, "%PROGRAMDIR\\abcdefgh\\");  // 251 + 8 + 1 = 260 bytes: one too many
  EXPECT_EQ(ExpandPathMacro(path, "", f), 0);
  CopyText(path, "%PROGRAMDIR\\abcdefg\\");
  EXPECT_EQ(ExpandPathMacro(path, "", f), 1);
  EXPECT_EQ(std::string(path).size(), 259u);
}

}  // namespace
}  // namespace upd
