/*
 * Checks the CRC helpers on real files in a temporary folder: whole-file values against Crc32 over
 * the same bytes, comparison with an expected value, and size together with CRC. A missing and an
 * empty file both give CRC 0, so the cases pin which helpers tell the two apart. A second test
 * reads a file that another handle holds open.
 */
#include "index/file_crc.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/win_handles.h"
#include "index/crc32.h"
#include "test_env.h"

namespace upd {
namespace {

using test::TempFolder;
using test::WriteFileBytes;

TEST(FileCrc, WholeFilesEmptyAndMissing) {
  TempFolder dir;
  std::string big;
  // Three whole blocks and 5 bytes more, so a block-wise read has to carry the CRC from block to
  // block and take a short last one.
  for (std::size_t i = 0; i < 3 * kCrcBlockSize + 5; ++i) big.push_back(static_cast<char>(i % 253));
  WriteFileBytes(dir / "big.bin", big);
  WriteFileBytes(dir / "nine.txt", "123456789");
  WriteFileBytes(dir / "empty.txt", "");
  std::uint32_t bigCrc = Crc32(0, big.data(), big.size());

  EXPECT_EQ(FileCrc((dir / "big.bin").c_str()), bigCrc);
  EXPECT_EQ(FileCrc((dir / "nine.txt").c_str()), 0xCBF43926u);
  EXPECT_EQ(FileCrc((dir / "empty.txt").c_str()), 0u);
  EXPECT_EQ(FileCrc((dir / "missing.txt").c_str()), 0u);

  // The text is decimal: 3421780262 is 0xCBF43926, which is above the signed 32-bit range.
  EXPECT_TRUE(FileMatchesCrc(ParseCrcText("3421780262"), (dir / "nine.txt").c_str()));
  EXPECT_FALSE(FileMatchesCrc(0xCBF43927u, (dir / "nine.txt").c_str()));
  EXPECT_TRUE(FileMatchesCrc(0, (dir / "missing.txt").c_str())) << "a missing file has CRC 0";
  EXPECT_FALSE(ExistingFileMatchesCrc(0, (dir / "missing.txt").c_str()));
  EXPECT_TRUE(ExistingFileMatchesCrc(0, (dir / "empty.txt").c_str()));

  // Size and CRC, as the publisher and the descriptor checks ask: a missing file has none.
  std::uint64_t size = 1;
  // Both start at 1, so the zeros expected for the empty file must come from the call.
  std::uint32_t crc = 1;
  EXPECT_FALSE(FileSizeAndCrc((dir / "missing.txt").c_str(), &size, &crc));
  ASSERT_TRUE(FileSizeAndCrc((dir / "empty.txt").c_str(), &size, &crc));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(crc, 0u);
  ASSERT_TRUE(FileSizeAndCrc((dir / "big.bin").c_str(), &size, &crc));
  EXPECT_EQ(size, big.size());
  EXPECT_EQ(crc, bigCrc);
}

TEST(FileCrc, FileOpenForWritingElsewhereIsStillRead) {
  TempFolder dir;
  WriteFileBytes(dir / "nine.txt", "123456789");
  // This handle has write access, so a second open succeeds only if it shares writing itself.
  // Without that the open fails with a sharing violation and no CRC can be read.
  UniqueHandle writer(::CreateFileA((dir / "nine.txt").c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.IsValid());
  EXPECT_EQ(FileCrc((dir / "nine.txt").c_str()), 0xCBF43926u);
}

}  // namespace
}  // namespace upd
