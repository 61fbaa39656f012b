/*
 * Checks the digests and CRCs that tie a file to its index entry, and the stored number of the
 * last accepted release. Known SHA-256 values anchor FileSha256; the combined and the stepwise
 * checks are then held against it and against FileMatchesSha256. Sizes are built from
 * kCrcBlockSize, so that reads end inside a block and run across several. Files live in a
 * temporary folder that each test makes for itself.
 */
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
  // Two full blocks and 3 bytes, so the file cannot be read in a single block.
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
  // The first five bytes now come in as the prefix and the rest from the file. This moves every
  // block boundary by five bytes, yet the digest must stay the same.
  WriteFileBytes(dir / "tail.bin", big.substr(5));
  ASSERT_TRUE(FileSha256((dir / "tail.bin").c_str(), big.substr(0, 5), &split));
  EXPECT_EQ(whole, split);

  const std::uint32_t crc = Crc32(0, "abc", 3);
  std::string upper = kAbc;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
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
    // Where the CRC is right, the digest alone decides, so the check without a CRC must agree.
    // Rows with another CRC are left out, as their refusal may come from the CRC.
    if (c.crc == crc) {
      EXPECT_EQ(FileMatchesSha256(c.sha, (dir / c.file).c_str()), c.want);
    }
  }
}

// A pass a block per Step: as many steps as blocks, and at the end FileMatchesSha256's
// verdict, also for a file that shrinks while the pass holds it open.
TEST(FileSha256Check, OneBlockPerStepAndTheWholeFileVerdict) {
  TempFolder dir;
  std::string bytes;
  for (std::size_t i = 0; i < 3 * kCrcBlockSize + 5; ++i) {
    // i * 13 alone would repeat every 256 bytes; i / 5003 adds a slow drift to the pattern.
    bytes.push_back(static_cast<char>(i * 13 + i / 5003));
  }
  WriteFileBytes(dir / "whole.bin", bytes);
  Sha256Digest digest;
  ASSERT_TRUE(FileSha256((dir / "whole.bin").c_str(), {}, &digest));
  const std::string text = HexText(digest);
  std::string changed = bytes;
  changed[kCrcBlockSize + 1] ^= 1;
  WriteFileBytes(dir / "changed.bin", changed);
  WriteFileBytes(dir / "short.bin", bytes.substr(0, 2 * kCrcBlockSize + 7));
  WriteFileBytes(dir / "shrinks.bin", bytes);

  struct Case {
    const char* file;
    std::string text;
    int calls;  // Step calls up to the one that returns false
    bool want;
    const char* why;
  } cases[] = {
      {"whole.bin", text, 4, true, "three blocks and a tail"},
      {"changed.bin", text, 4, false, "one byte differs in the second block"},
      {"short.bin", text, 3, false, "truncated"},
      {"shrinks.bin", text, 2, false, "cut to a block and a bit after the first step"},
      {"missing.bin", text, 1, false, "missing"},
      {"whole.bin", text.substr(1), 1, false, "malformed digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = dir / c.file;
    FileSha256Check check(c.text, path.c_str());
    // Starts at 1 to count the final call, the one that returns false: three blocks and a tail
    // give true three times, then false, so 4.
    int calls = 1;
    while (check.Step()) {
      // The old value of calls is 1 only after the first Step, so the file is cut once, to one
      // block and 10 bytes. The second Step meets the early end and finishes the pass. The check
      // must share the file for writing, or this write would fail.
      if (calls++ == 1 && std::string(c.file) == "shrinks.bin") {
        WriteFileBytes(path, bytes.substr(0, kCrcBlockSize + 10));
      }
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(check.Matches(), c.want);
    EXPECT_EQ(FileMatchesSha256(c.text, path.c_str()), c.want);
  }
}

TEST(AcceptedRelease, KeptPerVersionSection) {
  TempFolder dir;
  std::string folder = dir.Path() + "\\";
  EXPECT_EQ(ReadAcceptedRelease(folder.c_str(), "Client"), 0u);
  // The number lies above 2147483647, so a signed 32-bit value on the way to the file or back
  // would not hold it.
  ASSERT_TRUE(WriteAcceptedRelease(folder.c_str(), "Client", 4000000000u));
  EXPECT_EQ(ReadAcceptedRelease(folder.c_str(), "Client"), 4000000000u);
  // The write above went to the Client section; another section still reads as 0, the answer for
  // nothing stored.
  EXPECT_EQ(ReadAcceptedRelease(folder.c_str(), "Other"), 0u);
}

}  // namespace
}  // namespace upd
