// The transfer helpers both clients share: time conversions, the already-current test, the
// temporary file's positioning, the commit and the stall counter.
#include "net/transfer_file.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace upd {
namespace {

using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// A download's temporary file as the clients complete it: written, given its time, closed.
bool WriteCompleteFile(const std::string& path, const std::string& bytes, std::int64_t modified) {
  UniqueHandle file = OpenTempFile(path, false);
  DWORD written = 0;
  return file.IsValid() &&
         ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         CloseCompleteTempFile(file, modified);
}

// The values cover the start of Unix time, an ordinary date and one beyond the range of a signed
// 32-bit count of seconds.
TEST(TransferFile, TimesRoundTripThroughFileTime) {
  for (std::int64_t seconds : {0LL, 1577934245LL, 4102444800LL}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(UnixFromFileTime(FileTimeFromUnix(seconds)), seconds);
  }
  // FILETIME counts from 1601, which is 11644473600 seconds before 1970, so this time lies before
  // its zero point. The two halves joined by OR are zero only if both are.
  FILETIME before1601 = FileTimeFromUnix(-20000000000LL);
  EXPECT_EQ(before1601.dwLowDateTime | before1601.dwHighDateTime, 0u) << "clamped, not wrapped";
}

TEST(TransferFile, AlreadyCurrentWithinTwoSecondsAndTheSameSize) {
  TempFolder dir;
  std::string path = dir / "local.bin";
  const std::int64_t t = 1577934245;
  ASSERT_TRUE(WriteCompleteFile(path, "12345", t));  // the time it is tested against
  struct Case {
    std::int64_t remote;
    std::uint32_t size;
    bool current;
  } cases[] = {{t, 5, true},      {t + 2, 5, true},  {t - 2, 5, true},
               {t + 3, 5, false}, {t - 3, 5, false}, {t, 6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote - t);
    EXPECT_EQ(IsAlreadyCurrent(path, c.remote, c.size), c.current);
  }
  EXPECT_FALSE(IsAlreadyCurrent(dir / "missing.bin", t, 0));
  EXPECT_FALSE(IsAlreadyCurrent(dir.Path(), t, 0)) << "a folder is no file";
}

TEST(TransferFile, TemporaryFileResumesAtItsEndOrStartsEmpty) {
  TempFolder dir;
  std::string path = dir / "part.tmp";
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume);
    ASSERT_TRUE(WriteFileBytes(path, "abc"));
    {
      // The inner block closes the handle before the file is read back. Writing "de" after "abc"
      // shows where the position was: at the end when resuming, at the start of an emptied file
      // otherwise.
      UniqueHandle file = OpenTempFile(path, resume);
      ASSERT_TRUE(file.IsValid());
      DWORD written = 0;
      ASSERT_TRUE(::WriteFile(file.Get(), "de", 2, &written, nullptr));
    }
    EXPECT_EQ(ReadFileBytes(path), resume ? "abcde" : "de");
  }
}

TEST(TransferFile, CommitReplacesTheOldFileOrKeepsTheTemporaryOne) {
  TempFolder dir;
  ASSERT_TRUE(WriteCompleteFile(dir / "a.tmp", "new", 1577934245));
  ASSERT_TRUE(WriteFileBytes(dir / "a.bin", "old"));
  EXPECT_TRUE(CommitDownload(dir / "a.tmp", dir / "a.bin"));
  EXPECT_EQ(ReadFileBytes(dir / "a.bin"), "new");
  EXPECT_EQ(StatFile(dir / "a.bin")->modified, 1577934245) << "the time set at the close stays";
  test::MakeFolders(dir / "taken");
  ASSERT_TRUE(WriteFileBytes(dir / "b.tmp", "data"));
  EXPECT_FALSE(CommitDownload(dir / "b.tmp", dir / "taken")) << "a folder is in the way";
  EXPECT_EQ(ReadFileBytes(dir / "b.tmp"), "data");
}

TEST(TransferFile, StallCounterCountsPassesWithoutGrowth) {
  StallCounter stalls;
  stalls.Begin(100);
  stalls.Begin(0);  // only the first size counts
  // The loop stops one pass short of the limit, so every call in it must still return false.
  for (int i = 1; i < kMaxPassesWithoutProgress; ++i) EXPECT_FALSE(stalls.Stalled(100)) << i;
  EXPECT_FALSE(stalls.Stalled(101)) << "growth starts the count again";
  for (int i = 1; i < kMaxPassesWithoutProgress; ++i) EXPECT_FALSE(stalls.Stalled(50)) << i;
  // The record is 101 since the growth above, and the passes at 50 did not lower it. Returning to
  // 101 is therefore no progress and completes the count.
  EXPECT_TRUE(stalls.Stalled(101)) << "not beyond the largest size so far";
}

}  // namespace
}  // namespace upd
