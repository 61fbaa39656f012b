#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ini_file.h"
#include "rules.h"

namespace upd::publisher {
namespace {

TEST(IniWriterTest, WritesCrLfAndTheUpdatersReaderGivesItBack) {
  IniWriter w;
  // "\x81\x5D" is one GBK character whose second byte is "]"; "\xD6\xD0" is a plain one.
  ASSERT_TRUE(w.Section("Version"));
  ASSERT_TRUE(w.Key("Version", 7));
  ASSERT_TRUE(w.Section("data/\x81\x5D\xD6\xD0.txt"));
  ASSERT_TRUE(w.Key("FileName", "\x81\x5D\xD6\xD0.txt"));
  ASSERT_TRUE(w.Key("RemotePath", ""));
  // An empty value still gets its own line, which lets the reader tell it from an absent key.
  EXPECT_EQ(w.Text(),
            "[Version]\r\nVersion=7\r\n\r\n[data/\x81\x5D\xD6\xD0.txt]\r\n"
            "FileName=\x81\x5D\xD6\xD0.txt\r\nRemotePath=\r\n");

  IniText r(w.Text());
  EXPECT_EQ(r.SectionNames(), (std::vector<std::string>{"Version", "data/\x81\x5D\xD6\xD0.txt"}));
  // Section and key are found whatever their case, which is why the writer must also treat names
  // differing only in case as duplicates.
  EXPECT_EQ(r.Int("version", "VERSION", 0), 7);
  EXPECT_EQ(r.String("data/\x81\x5D\xD6\xD0.txt", "filename", "", 260), "\x81\x5D\xD6\xD0.txt");
  EXPECT_EQ(r.String("data/\x81\x5D\xD6\xD0.txt", "RemotePath", "x", 260), "");
  // The length limit counts the terminator and applies to the default too: 5 leaves room for the 4
  // characters "fall".
  EXPECT_EQ(r.String("Version", "Missing", "fallback", 5), "fall");
  // The preset text proves that Find overwrites the value even when the key is empty.
  std::string value = "unchanged";
  EXPECT_TRUE(r.Find("data/\x81\x5D\xD6\xD0.txt", "RemotePath", &value));
  EXPECT_EQ(value, "") << "present and empty";
  EXPECT_FALSE(r.Find("Version", "WebDown", &value)) << "absent";
}

TEST(IniWriterTest, RefusesTextsTheReaderWouldChange) {
  struct Case {
    const char* value;
    const char* why;
  } values[] = {{"a\r\nb=c", "line break"},
                {" lead", "leading blank"},
                {"trail\t", "trailing tab"},
                {"\"quoted\"", "quotes the reader strips"},
                {"half\xD6", "a lead byte that would take the line break"},
                {"a\x81 b", "a lead byte before a byte that cannot follow it"},
                {"a\x0B", "a trailing vertical tab the reader trims"}};
  for (const Case& c : values) {
    SCOPED_TRACE(c.why);
    IniWriter w;
    ASSERT_TRUE(w.Section("S"));
    EXPECT_FALSE(w.Key("K", c.value));
    EXPECT_FALSE(ValueProblem(c.value).empty());
  }
  IniWriter w;
  EXPECT_FALSE(w.Key("K", "no section yet"));
  EXPECT_FALSE(w.Section("a]b"));
  EXPECT_FALSE(w.Section("a\xC9")) << "the lead byte would join the closing \"]\"";
  EXPECT_FALSE(w.Section(""));
  EXPECT_TRUE(w.Section("Same"));
  EXPECT_FALSE(w.Section("SAME")) << "the reader would see only the first";
  EXPECT_TRUE(w.Section("\xC4\x41"));
  EXPECT_TRUE(w.Section("\xC4\x61")) << "trail bytes are no letters: another character";
  EXPECT_FALSE(w.Section("\xC4\x61"));
}

TEST(GlobTest, MatchesPathsAndNames) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  } cases[] = {
      {"*.dll", "bin/a.dll", true},
      {"*.dll", "a.DLL", true},
      {"bin/*.dll", "bin/a.dll", true},
      {"bin/*.dll", "bin/x/a.dll", false},
      {"bin/**", "bin/x/y/a.dll", true},
      {"**/a.dll", "a.dll", true},
      {"**/a.dll", "x/y/a.dll", true},
      {"bin/**/*.pak", "bin/p/q/z.pak", true},
      {"bin/**/*.pak", "bin/z.pak", true},
      {"bin/**/*.pak", "other/z.pak", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"data/?", "data/\xD6\xD0", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"launcher.exe", "sub/launcher.exe", true},
      {"sub/*", "sub/x/y", false},
      {"*", "anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.path);
    EXPECT_EQ(GlobMatches(c.glob, c.path), c.match);
  }
}

TEST(RulesTest, ParsesOptionsLaterRulesWin) {
  std::vector<Rule> rules;
  std::vector<RulesError> errors;
  ASSERT_TRUE(
      ParseRules("# options\r\n"
                 "reboot   *.dll\r\n"
                 "self updater/**\n"
                 "archive=data.pak pak/*.upd\n"
                 "last launcher.exe\n"
                 "belong=-1 pak/**\n"
                 "versions=2-4 pak/old.upd\n"
                 "check=4 config/*.ini\n"
                 "type=2 pak/*.upd\n"
                 "relate=1 pak/*.upd\n"
                 "exclude *.log\n"
                 "\n",
                 &rules, &errors));
  EXPECT_TRUE(errors.empty());
  // Several rules match this path. Different options add up, while the two that set belong
  // compete, and the later versions=2-4 replaces belong=-1.
  FileOptions pak = OptionsFor(rules, "pak/old.upd");
  EXPECT_EQ(pak.archive, "data.pak");
  EXPECT_EQ(pak.belong, std::optional<std::string>("11100")) << "versions 2 to 4, 0 at the right";
  EXPECT_EQ(pak.fileType, 2);
  EXPECT_EQ(pak.fileRelate, 1);
  EXPECT_FALSE(pak.reboot);
  EXPECT_EQ(OptionsFor(rules, "pak/new.upd").belong, std::optional<std::string>("-1"));
  FileOptions self = OptionsFor(rules, "updater/bin/u.dll");
  EXPECT_TRUE(self.self && self.reboot && !self.last);
  EXPECT_TRUE(OptionsFor(rules, "launcher.exe").last);
  EXPECT_EQ(OptionsFor(rules, "config/a.ini").checkMethod, 4);
  EXPECT_TRUE(OptionsFor(rules, "x/y.log").exclude);
  FileOptions plain = OptionsFor(rules, "readme.txt");
  EXPECT_FALSE(plain.belong || plain.checkMethod || plain.exclude || plain.reboot);
}

TEST(RulesTest, RefusesUnsafeGlobsAndBadValues) {
  const char* bad[] = {
      "reboot /etc/*",
      "reboot C:/game/*",
      "reboot ../outside/*",
      "reboot a/../b",
      "reboot ./a",
      "reboot a\\b",
      "reboot a//b",
      "reboot \"quoted\"",
      "reboot a\x01z",
      "archive=../x.pak *.upd",
      "archive=a;b.pak *.upd",
      "archive=CON *.upd",
      "archive= *.upd",
      "belong=12 x",
      "versions=5-2 x",
      "versions=0-20000 x",
      "check=7 x",
      "type=x y",
      "frobnicate x",
      "reboot",
      "reboot=1 x",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    std::vector<Rule> rules;
    std::vector<RulesError> errors;
    EXPECT_FALSE(ParseRules(std::string("# first\n") + line + "\n", &rules, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 2);
  }
}

// The mask has one digit for each version from the upper bound down to 0, with zeros below the
// lower bound: 1 to 2 gives "110". A reversed range gives an empty text.
TEST(RulesTest, VersionMaskReadsFromTheRight) {
  EXPECT_EQ(VersionMask(0, 0), "1");
  EXPECT_EQ(VersionMask(0, 3), "1111");
  EXPECT_EQ(VersionMask(1, 2), "110");
  EXPECT_EQ(VersionMask(3, 2), "");
  EXPECT_EQ(VersionMask(0, 10239), "") << "no room for the terminator of the reader's field";
  // Versions 0 to 10238 need 10239 digits, the longest mask accepted.
  EXPECT_EQ(VersionMask(0, 10238).size(), 10239u);
}

}  // namespace
}  // namespace upd::publisher
