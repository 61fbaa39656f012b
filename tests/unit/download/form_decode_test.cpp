// The download worker's rebuilding of a file from a patch or compressed form: what each
// refused input leaves (the old download, no temporary file), and a stop between blocks.
#include "download/form_decode.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "index/crc32.h"
#include "test_env.h"

namespace upd {
namespace {

using test::NoiseBytes;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Compresses `data` into one zstd frame. With a `reference` the frame may point back into those
// bytes and needs them again to decode, which makes it a patch; with an empty one it stands alone.
std::string Frame(const std::string& data, const std::string& reference) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  // Matches reach back no further than the window, here 2^24 bytes (16 MiB), so the old and new
  // contents should fit in it together for the patch to stay small.
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 24);
  // zstd keeps only a pointer to the prefix and uses it for the next frame alone, so `reference`
  // must stay alive and unchanged until the compression below is done.
  if (!reference.empty()) ZSTD_CCtx_refPrefix(c, reference.data(), reference.size());
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size()));
  ZSTD_freeCCtx(c);
  return out;
}

// The size and CRC of `bytes`, in the form that DecodeForm compares with the downloaded file and
// with the patch's base.
ServedBytes Served(const std::string& bytes) {
  return {static_cast<std::uint32_t>(bytes.size()), Crc32(0, bytes.data(), bytes.size()), ""};
}

class FormDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Noise does not compress, so a small patch has to draw on the base. The odd 77 bytes make the
    // last block a partial one.
    old = NoiseBytes(3 * kDecodeReadBlock + 77, 1);
    now = old;
    // Nine bytes replace nine, so old and new have the same size and only the content, hence the
    // CRC, tells them apart.
    now.replace(kDecodeReadBlock + 5, 9, "new bytes");
    patch = Frame(now, old);
    WriteFileBytes(dir / "base.dat", old);
    WriteFileBytes(dir / "a.patch", patch);
    job.input = dir / "a.patch";
    // `listed` describes the patch as downloaded, `base` the file it applies to, and `size` and
    // `crc` the rebuilt result; the failure cases below upset them one at a time.
    job.listed = Served(patch);
    job.reference = dir / "base.dat";
    job.base = Served(old);
    job.output = dir / "a.dat";
    job.size = static_cast<std::uint32_t>(now.size());
    job.crc = Crc32(0, now.data(), now.size());
  }

  test::TempFolder dir;
  std::string old, now, patch;
  DecodeJob job;
};

TEST_F(FormDecode, RebuildsTheFileOrLeavesTheOldDownload) {
  ASSERT_EQ(DecodeForm(job, [] { return false; }).result, DecodeResult::kDone);
  // Compared inside EXPECT_TRUE so that a mismatch does not print whole blocks of binary data.
  EXPECT_TRUE(ReadFileBytes(job.output) == now);

  std::string bigger = patch;
  bigger.back() ^= 1;
  const std::string compressed = Frame(now, {});
  struct Case {
    const char* why;
    // A plain function pointer takes no capturing lambda, so the folder is passed in as an
    // argument.
    void (*change)(DecodeJob&, const std::string& dir);
    const char* reason;
  } cases[] = {
      {"the base has another size", [](DecodeJob& j, const std::string&) { ++j.base.size; },
       "not the patch's base"},
      {"the base has another CRC", [](DecodeJob& j, const std::string&) { ++j.base.crc; },
       "not the patch's base"},
      {"the base is missing",
       [](DecodeJob& j, const std::string& d) { j.reference = d + "\\none.dat"; }, "opened"},
      {"the download has another CRC", [](DecodeJob& j, const std::string&) { ++j.listed.crc; },
       "CRC differs"},
      {"the download has another size", [](DecodeJob& j, const std::string&) { ++j.listed.size; },
       "size differs"},
      {"the result has another CRC", [](DecodeJob& j, const std::string&) { ++j.crc; },
       "rebuilt file's CRC"},
      {"the result has another size", [](DecodeJob& j, const std::string&) { --j.size; }, "zstd"},
      {"a patch taken for a compressed form",
       [](DecodeJob& j, const std::string&) { j.reference.clear(); }, "zstd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteFileBytes(job.output, "the earlier download");
    // Each case alters a copy, so its change does not carry over into the next case or the decode
    // after the loop.
    DecodeJob changed = job;
    c.change(changed, dir.Path());
    const DecodeOutcome outcome = DecodeForm(changed, [] { return false; });
    EXPECT_EQ(outcome.result, DecodeResult::kFailed);
    EXPECT_NE(outcome.why.find(c.reason), std::string::npos) << outcome.why;
    EXPECT_EQ(ReadFileBytes(job.output), "the earlier download");
    EXPECT_FALSE(test::PathExists(job.output + ".part"));
  }

  // A compressed form decodes without a base.
  WriteFileBytes(dir / "a.zst", compressed);
  DecodeJob plain = job;
  plain.input = dir / "a.zst";
  plain.listed = Served(compressed);
  plain.reference.clear();
  ::DeleteFileA(job.output.c_str());
  // The earlier download was deleted just above, so what is read back can only come from this
  // decode.
  ASSERT_EQ(DecodeForm(plain, [] { return false; }).result, DecodeResult::kDone);
  EXPECT_TRUE(ReadFileBytes(job.output) == now);
}

TEST_F(FormDecode, AStopBetweenBlocksKeepsTheDownloadedForm) {
  // A patch of several blocks: the result of noise against another base.
  now = NoiseBytes(3 * kDecodeReadBlock, 2);
  // Noise of another seed shares nothing useful with the base, so the patch stays about as large
  // as the result and takes several reads.
  patch = Frame(now, old);
  WriteFileBytes(job.input, patch);
  job.listed = Served(patch);
  job.size = static_cast<std::uint32_t>(now.size());
  job.crc = Crc32(0, now.data(), now.size());
  int asked = 0;
  // The first question is answered no and the second yes, so the decode is already under way when
  // it is told to stop.
  const DecodeOutcome outcome = DecodeForm(job, [&] { return ++asked == 2; });
  EXPECT_EQ(outcome.result, DecodeResult::kStopped);
  EXPECT_FALSE(test::PathExists(job.output));
  EXPECT_FALSE(test::PathExists(job.output + ".part"));
  EXPECT_TRUE(ReadFileBytes(job.input) == patch) << "kept for the next run";
  // The same job, unchanged, runs to its end after the stop, as nothing left behind stands in its
  // way.
  EXPECT_EQ(DecodeForm(job, [] { return false; }).result, DecodeResult::kDone);
  EXPECT_TRUE(ReadFileBytes(job.output) == now);
}

}  // namespace
}  // namespace upd
