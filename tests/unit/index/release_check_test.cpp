#include "index/release_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "index/crc32.h"
#include "test_env.h"

namespace upd {
namespace {

using test::TempFolder;
using test::WriteFileBytes;

constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FileSha256, KnownDigestsAcrossBlocksAndTheCombinedCheck) {
  TempFolder dir;
  WriteFileBytes(dir / "abc.txt", "abc");
  WriteFileBytes(dir / "empty.txt", "");
  std::string big(2 * kCrcBlockSize + 3, 'a');
  WriteFileBytes(dir / "big.bin", big);
  Sha256Digest digest;

  ASSERT_TRUE(FileSha256((dir / "abc.txt").c_str(), {}, &digest));
  EXPECT_EQ(HexText(digest), kAbc);
  ASSERT_TRUE(FileSha256((dir / "empty.txt").c_str(), "abc", &digest));
  EXPECT_EQ(HexText(digest), kAbc) << "the prefix comes first, an empty file adds nothing";
  EXPECT_FALSE(FileSha256((dir / "missing.txt").c_str(), {}, &digest));

  Sha256Digest whole, split;
  ASSERT_TRUE(FileSha256((dir / "big.bin").c_str(), {}, &whole));
  WriteFileBytes(dir / "tail.bin", big.substr(5));
  ASSERT_TRUE(FileSha256((dir / "tail.bin").c_str(), big.substr(0, 5), &split));
  EXPECT_EQ(whole, split);

  const std::uint32_t crc = Crc32(0, "abc", 3);
  std::string upper = kAbc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::uint32_t crc;
    std::string sha;
    const char* file;
    bool want;
    const char* why;
  } cases[] = {
      {crc, kAbc, "abc.txt", true, "both match"},
      {crc, upper, "abc.txt", true, "upper-case digits"},
      {crc ^ 1, kAbc, "abc.txt", false, "CRC differs"},
      {crc, kEmpty, "abc.txt", false, "SHA-256 differs"},
      {crc, "", "abc.txt", false, "no SHA256 in the index"},
      {crc, std::string(kAbc).substr(1), "abc.txt", false, "malformed SHA256"},
      {0, kEmpty, "missing.txt", false, "missing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FileMatchesCrcAndSha256(c.crc, c.sha, (dir / c.file).c_str()), c.want);
    if (c.crc == crc) {
      EXPECT_EQ(FileMatchesSha256(c.sha, (dir / c.file).c_str()), c.want);
    }
  }
}

TEST(AcceptedRelease, KeptPerVersionSection) {
  TempFolder dir;
  std::string folder = dir.Path() + "\\";
  EXPECT_EQ(ReadAcceptedRelease(folder.c_str(), "Client"), 0u);
  ASSERT_TRUE(WriteAcceptedRelease(folder.c_str(), "Client", 4000000000u));
  EXPECT_EQ(ReadAcceptedRelease(folder.c_str(), "Client"), 4000000000u);
  EXPECT_EQ(ReadAcceptedRelease(folder.c_str(), "Other"), 0u);
}

}  // namespace
}  // namespace upd
