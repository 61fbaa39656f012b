#include "env/update_log.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "common/limits.h"
#include "common/text.h"
#include "test_env.h"

namespace upd {
namespace {

using test::ReadFileBytes;
using test::TempFolder;
using ::testing::MatchesRegex;

class UpdateLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyText(programFolder, dir.Path());
    ::CreateDirectoryA((dir / "log").c_str(), nullptr);
  }
  std::string LogText() { return ReadFileBytes(dir / "log\\update.log"); }

  TempFolder dir;
  char programFolder[kMaxPath] = {};
  // The log is built while programFolder is still empty, and SetUp fills that buffer later, so
  // these tests need a log that looks at the buffer when it writes. The buffer is declared first
  // and therefore outlives the log.
  UpdateLog log{programFolder};
};

TEST_F(UpdateLogTest, StampedLinesAppendWithCrLf) {
  EXPECT_EQ(log.WriteLogLine("http://127.0.0.1/update/", true), 1);
  EXPECT_EQ(log.WriteLogLine("second", true), 1);
  EXPECT_EQ(log.WriteLogLine("plain", false), 1);
  // GoogleTest's regex on Windows knows \\d but no character classes.
  EXPECT_THAT(LogText(), MatchesRegex("\\d\\d:\\d\\d:\\d\\d http://127\\.0\\.0\\.1/update/\r\n"
                                      "\\d\\d:\\d\\d:\\d\\d second\r\nplain\r\n"));
}

TEST_F(UpdateLogTest, TextIsNoFormat) {
  log.WriteLogLine("100%s done %d %n", false);
  EXPECT_EQ(LogText(), "100%s done %d %n\r\n");
}

TEST_F(UpdateLogTest, GbkBytesAreWrittenAsTheyAre) {
  log.WriteLogLine("\xB8\xFC\xD0\xC2", false);
  EXPECT_EQ(LogText(), "\xB8\xFC\xD0\xC2\r\n");
}

TEST_F(UpdateLogTest, SwitchedOffWritesNothingAndSucceeds) {
  log.SetEnabled(false);
  EXPECT_EQ(log.WriteLogLine("x", true), 1);
  EXPECT_FALSE(test::PathExists(dir / "log\\update.log"));
}

TEST_F(UpdateLogTest, AMissingLogFolderIsCreated) {
  ::RemoveDirectoryA((dir / "log").c_str());
  EXPECT_EQ(log.WriteLogLine("x", false), 1);
  EXPECT_EQ(LogText(), "x\r\n");
}

TEST_F(UpdateLogTest, RollsOverOnlyWhenLargerThanOneMegabyte) {
  std::string exact(static_cast<std::size_t>(kLogRollOverSize), 'a');
  ASSERT_TRUE(test::WriteFileBytes(dir / "log\\update.log", exact));
  log.WriteLogLine("kept", false);
  // The size is checked before the new line is added: 1048576 bytes are not over the limit, so the
  // text and its CR LF go on top as 6 more.
  EXPECT_EQ(LogText().size(), exact.size() + 6) << "a log of exactly 1048576 bytes is kept";
  EXPECT_FALSE(test::PathExists(dir / "log\\update.log.old"));

  std::string over(static_cast<std::size_t>(kLogRollOverSize) + 1, 'b');
  ASSERT_TRUE(test::WriteFileBytes(dir / "log\\update.log", over));
  test::WriteFileBytes(dir / "log\\update.log.old", "older copy");
  log.WriteLogLine("fresh", false);
  EXPECT_EQ(LogText(), "fresh\r\n");
  EXPECT_EQ(ReadFileBytes(dir / "log\\update.log.old"), over) << "the .old copy is replaced";
}

}  // namespace
}  // namespace upd
