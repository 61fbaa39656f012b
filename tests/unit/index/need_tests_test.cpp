/*
 * Checks the rules that decide whether a client file must be updated: the version mask, the
 * version date, the CRC and whether the file is there at all. The two pure functions, MaskSelects
 * and ParseVersionDate, run through tables of inputs. The fixture tests describe a.dat in a
 * temporary folder with a FileRecord, write or leave out the file, and call NeedsUpdate. That call
 * stores its answer in needUpdate and can rewrite belong, so the record carries state from one
 * call to the next and the tests set belong again in between.
 */
#include "index/need_tests.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "index/crc32.h"
#include "test_env.h"

namespace upd {
namespace {

using test::TempFolder;
using test::WriteFileBytes;

// The record holds its CRC as decimal text, so the number is written out in that form.
std::string CrcText(std::string_view bytes) {
  return std::to_string(Crc32(0, bytes.data(), bytes.size()));
}

// Sets the file's modification time to noon of a local date.
void SetLocalDate(const std::string& path, WORD year, WORD month, WORD day) {
  SYSTEMTIME local = {};
  local.wYear = year;
  local.wMonth = month;
  local.wDay = day;
  // Noon leaves hours of room on both sides, so a daylight-saving shift of an hour cannot move the
  // file to a neighbouring day when its time is turned back into a local date.
  local.wHour = 12;
  SYSTEMTIME utc;
  FILETIME time;
  // ASSERT_TRUE needs a function that returns void. A failure leaves only this helper; the calling
  // test goes on.
  ASSERT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  ASSERT_TRUE(::SystemTimeToFileTime(&utc, &time));
  HANDLE h =
      ::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The two null arguments leave the creation and last access times as they are.
  EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &time));
  ::CloseHandle(h);
}

// Version v is judged by the character at index length - 1 - v: for 0110 and version 1 that is 4 -
// 1 - 1 = 2, a 1. With the mask 1 and INT32_MIN the same difference is 2147483648, one more than a
// signed 32-bit number holds.
TEST(MaskSelects, ReadsTheMaskFromItsRightEnd) {
  struct Case {
    const char* mask;
    int installed;
    bool selected;
    const char* why;
  } cases[] = {
      {"0110", 0, false, "last character stands for version 0"},
      {"0110", 1, true, "second from the right"},
      {"0110", 2, true, "third from the right"},
      {"0110", 3, false, "first character is 0"},
      {"0110", 4, false, "position falls before the text"},
      {"1", 0, true, "single 1 selects version 0"},
      {"1", 1, false, "and nothing else"},
      {"", 0, false, "an empty mask selects nothing"},
      {"1x", 0, false, "any character but 1 does not select"},
      {"1", -1, false, "a negative installed version points past the end"},
      {"1", INT32_MIN, false, "no overflow on extreme versions"},
      {"1", INT32_MAX, false, "no overflow on extreme versions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(MaskSelects(c.mask, c.installed), c.selected) << c.mask << " @" << c.installed;
  }
}

// The parts are read independently: x gives 0 without spoiling the 5 behind it, 20b ends at the
// letter and gives 20, and a year of eleven digits stays at INT32_MAX instead of wrapping.
TEST(ParseVersionDate, MissingPartsCountAsZero) {
  struct Case {
    const char* text;
    int year, month, day;
  } cases[] = {
      {"2006.5.20", 2006, 5, 20},
      {"2006.12.1", 2006, 12, 1},
      {"2006.5", 2006, 5, 0},
      {"2006", 2006, 0, 0},
      {"", 0, 0, 0},
      {"x.5.y", 0, 5, 0},
      {"2006.05.20b", 2006, 5, 20},
      {"99999999999.1.1", INT32_MAX, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VersionDate d = ParseVersionDate(c.text);
    EXPECT_EQ(d.year, c.year);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
  }
}

// The record asks for a.dat with the CRC of the text good and the version date 20 May 2006. SetUp
// writes no file, so a.dat exists only once a test creates it.
class NeedsUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyText(record.localPath, dir.Path());
    CopyText(record.fileName, "a.dat");
    CopyText(record.crc, CrcText("good"));
    CopyText(record.version, "2006.5.20");
  }
  std::string Target() const { return dir / "a.dat"; }

  TempFolder dir;
  FileRecord record;
};

TEST_F(NeedsUpdateTest, MethodsPresenceAndCrc) {
  struct Case {
    int method;
    const char* content;  // null: no file
    int need;
    const char* why;
  } cases[] = {
      {0, "good", 0, "present with the right CRC"},
      {0, "bad", 1, "CRC differs"},
      {0, nullptr, 1, "missing"},
      {3, "bad", 1, "method 3 is the CRC test too"},
      {4, "good", 1, "method 4 always updates"},
      {4, nullptr, 1, "method 4 needs no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ::DeleteFileA(Target().c_str());
    if (c.content) WriteFileBytes(Target(), c.content);
    record.checkVersionMethod = c.method;
    // With -1 the mask is left out and the method decides. The same empty mask with belong 0 gives
    // 0 in the next test.
    record.belong = -1;
    EXPECT_EQ(NeedsUpdate(record, "", 0), c.need);
    EXPECT_EQ(record.needUpdate, c.need);
    EXPECT_EQ(record.belong, -1);
  }
}

// Method 4 asks for an update even without a file, so a 0 here can only come from the mask. In
// 0110, version 2 sits at index 1 and is selected; version 3 sits at index 0 and is not.
TEST_F(NeedsUpdateTest, MaskDecidesBeforeAnyFileTest) {
  record.checkVersionMethod = 4;
  record.belong = 0;
  EXPECT_EQ(NeedsUpdate(record, "0110", 2), 1);
  EXPECT_EQ(record.belong, 2) << "the selected version is kept";
  record.belong = 0;
  EXPECT_EQ(NeedsUpdate(record, "0110", 3), 0);
  EXPECT_EQ(record.belong, -1);
  // The refusal above left -1 in belong. Without this reset the mask would be passed over and
  // method 4 would answer 1.
  record.belong = 0;
  EXPECT_EQ(NeedsUpdate(record, "", 0), 0) << "empty mask: never updated";
}

// Year, month and day count in that order: 2006.11.30 is older than 2006.12.1 although its day is
// larger. An older file is updated even when its CRC is right.
TEST_F(NeedsUpdateTest, DateMethodComparesLocalDates) {
  struct Case {
    const char* version;
    WORD year, month, day;
    const char* content;
    int need;
    const char* why;
  } cases[] = {
      {"2006.5.20", 2006, 5, 19, "good", 1, "file a day older than the version"},
      {"2006.5.20", 2006, 5, 20, "good", 0, "same day: the CRC decides (right)"},
      {"2006.5.20", 2006, 5, 20, "bad", 1, "same day: the CRC decides (wrong)"},
      {"2006.12.1", 2006, 11, 30, "good", 1, "month boundary"},
      {"2006.5.20", 2007, 1, 1, "good", 0, "newer file, right CRC"},
      {"2006", 2006, 1, 1, "good", 0, "missing month and day count as 0"},
      {"2007", 2006, 12, 31, "good", 1, "year alone still compares"},
  };
  record.checkVersionMethod = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteFileBytes(Target(), c.content);
    // The date is set after the write, because writing moves the modification time to now.
    SetLocalDate(Target(), c.year, c.month, c.day);
    CopyText(record.version, c.version);
    record.belong = -1;
    EXPECT_EQ(NeedsUpdate(record, "", 0), c.need);
  }
}

TEST_F(NeedsUpdateTest, UnreadableStatusCountsAsOlder) {
  // No file can carry a date before 1.1.1, so the answer 1 comes from the failed look-up alone.
  EXPECT_EQ(FileOlderThanVersion((dir / "missing.dat").c_str(), "1.1.1"), 1);
}

TEST_F(NeedsUpdateTest, PackageLooksAtItsDownloadPath) {
  record.belong = -1;
  ::CreateDirectoryA((dir / "down").c_str(), nullptr);
  CopyText(record.downloadPath, dir / "down\\a.dat");
  EXPECT_EQ(PackageNeedsUpdate(record), 1) << "nothing downloaded yet";
  // This copy and the one in update2 have the right CRC, so a look at either place would turn the
  // answer to 0.
  WriteFileBytes(Target(), "good");
  ::CreateDirectoryA((dir / "update2").c_str(), nullptr);
  WriteFileBytes(dir / "update2\\a.dat", "good");
  EXPECT_EQ(PackageNeedsUpdate(record), 1) << "the client folder and its update2 do not count";
  WriteFileBytes(dir / "down\\a.dat", "bad");
  EXPECT_EQ(PackageNeedsUpdate(record), 1);
  WriteFileBytes(dir / "down\\a.dat", "good");
  EXPECT_EQ(PackageNeedsUpdate(record), 0);
}

}  // namespace
}  // namespace upd
