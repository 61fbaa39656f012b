#include "session/download_hashes.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "index/crc32.h"
#include "test_env.h"

namespace upd {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

constexpr int kBlocks = 4;  // three whole blocks and a tail

// Downloads of a verified run, listed in the order they were added; "bad" files differ in
// their last block from the SHA-256 their record holds.
class DownloadHashesTest : public ::testing::Test {
 protected:
  DownloadHashesTest() : log(dir.Path().c_str()), hashes(log) {
    for (std::size_t i = 0; i < 3 * kCrcBlockSize + 5; ++i) {
      bytes.push_back(static_cast<char>(i * 7 + i / 4099));
    }
    WriteFileBytes(dir / "digest.bin", bytes);
    Sha256Digest digest;
    FileSha256((dir / "digest.bin").c_str(), {}, &digest);
    sha = HexText(digest);
  }

  FileRecord& Add(const char* name, bool good) {
    auto r = std::make_unique<FileRecord>();
    std::string path = dir / name;
    CopyText(r->downloadPath, path);
    CopyText(r->sha256, sha);
    r->needUpdate = 1;
    r->downloadState = kDownloadDone;
    std::string content = bytes;
    if (!good) content.back() ^= 1;
    WriteFileBytes(path, content);
    FileRecord& added = *r;
    *tail = std::move(r);
    tail = &added.next;
    return added;
  }

  // The times the log names the file as refused.
  int Refusals(const FileRecord& f) const {
    const std::string text = ReadFileBytes(dir / "log\\update.log");
    const std::string line = std::string(f.downloadPath) + " differs";
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++n;
    }
    return n;
  }

  TempFolder dir;
  UpdateLog log;
  DownloadHashes hashes;
  std::string bytes;
  std::string sha;
  std::unique_ptr<FileRecord> files;
  std::unique_ptr<FileRecord>* tail = &files;
};

TEST_F(DownloadHashesTest, TheWaitLoopHashesOneBlockPerTurn) {
  FileRecord& good = Add("good.bin", true);
  FileRecord& bad = Add("bad.bin", false);
  hashes.Queue(good);
  hashes.Queue(bad);
  int turns = 0;
  while (PathExists(bad.downloadPath) && turns < 2 * kBlocks) {
    ASSERT_TRUE(hashes.Advance());
    ++turns;
  }
  EXPECT_EQ(turns, kBlocks) << "the latest arrival first, judged after its last block";
  EXPECT_EQ(Refusals(bad), 1);
  EXPECT_FALSE(good.sha256Checked);
  turns = 0;
  while (!good.sha256Checked && turns < 2 * kBlocks) {
    ASSERT_TRUE(hashes.Advance());
    ++turns;
  }
  EXPECT_EQ(turns, kBlocks);
  EXPECT_FALSE(bad.sha256Checked);
  EXPECT_FALSE(hashes.Advance()) << "nothing left to hash";
}

// A cancel waiting (or coming a few blocks in) ends the check before the file in hand is
// complete: no verdict on it or on the files after it, and nothing is left open.
TEST_F(DownloadHashesTest, AStopBetweenBlocksLeavesTheRestUnjudged) {
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    files.reset();
    tail = &files;
    hashes.Clear();
    FileRecord& bad = Add("bad.bin", false);
    FileRecord& good = Add("good.bin", true);
    hashes.Queue(bad);
    ASSERT_TRUE(hashes.Advance());
    int asked = 0;
    EXPECT_EQ(hashes.CheckRest(files.get(), true, [&] { return asked++ >= allowed; }),
              HashVerdict::kStopped);
    // One block in the wait loop, `allowed` in the check: fewer than the file has.
    EXPECT_EQ(asked, allowed + 1) << "asked before each block";
    EXPECT_TRUE(PathExists(bad.downloadPath)) << "a completed pass would have deleted it";
    EXPECT_EQ(Refusals(bad), 0);
    EXPECT_FALSE(good.sha256Checked);
    EXPECT_FALSE(hashes.Advance());
    EXPECT_TRUE(::DeleteFileA(bad.downloadPath)) << "the file in hand was closed";
  }
}

TEST_F(DownloadHashesTest, TheCheckAfterTheDownloadsJudgesWhatIsLeft) {
  auto never = [] { return false; };
  FileRecord& checked = Add("checked.bin", false);
  checked.sha256Checked = 1;
  FileRecord& failed = Add("failed.bin", false);
  failed.downloadState = kDownloadFailed;
  FileRecord& kept = Add("kept.bin", false);
  kept.needUpdate = 0;
  FileRecord& good = Add("good.bin", true);
  EXPECT_EQ(hashes.CheckRest(files.get(), true, never), HashVerdict::kMatch);
  EXPECT_TRUE(good.sha256Checked) << "the others are not the check's";

  FileRecord& bad = Add("bad.bin", false);
  FileRecord& later = Add("later.bin", false);
  for (bool deleteRefused : {false, true}) {
    SCOPED_TRACE(deleteRefused);
    EXPECT_EQ(hashes.CheckRest(files.get(), deleteRefused, never), HashVerdict::kRefused);
    EXPECT_EQ(PathExists(bad.downloadPath), !deleteRefused);
    EXPECT_EQ(Refusals(later), 0) << "the first refusal ends the check";
  }
  EXPECT_EQ(Refusals(bad), 2);
  EXPECT_EQ(Refusals(checked) + Refusals(failed) + Refusals(kept), 0);

  // An arrival the wait loop began is completed first, judged as an arrival (deleted); the
  // list then fails the run on the missing file.
  files.reset();
  tail = &files;
  FileRecord& arrival = Add("arrival.bin", false);
  hashes.Queue(arrival);
  ASSERT_TRUE(hashes.Advance());
  EXPECT_EQ(hashes.CheckRest(files.get(), false, never), HashVerdict::kRefused);
  EXPECT_FALSE(PathExists(arrival.downloadPath));
  EXPECT_EQ(Refusals(arrival), 2);
}

// A signed index that gives a file no usable digest: the file is refused, and the log says
// what was wrong with the record rather than that its bytes differ.
TEST_F(DownloadHashesTest, ARecordWithoutADigestIsRefusedForThat) {
  struct Case {
    const char* sha256;
    const char* logged;
  } cases[] = {
      {"", ": the signed index gives it no SHA256 key"},
      {"12ab", ": its SHA256 in the signed index is no SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    files.reset();
    tail = &files;
    FileRecord& f = Add("nodigest.bin", true);
    CopyText(f.sha256, c.sha256);
    EXPECT_EQ(hashes.CheckRest(files.get(), true, [] { return false; }), HashVerdict::kRefused);
    const std::string text = ReadFileBytes(dir / "log\\update.log");
    EXPECT_NE(text.find(std::string(f.downloadPath) + c.logged), std::string::npos) << text;
    EXPECT_EQ(Refusals(f), 0) << "no mismatch was found";
  }
}

}  // namespace
}  // namespace upd
