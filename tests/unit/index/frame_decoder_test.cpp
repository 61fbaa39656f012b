/*
 * Checks the decoding of zstd frames, with and without a reference, against frames made here with
 * the real zstd encoder. Frame builds the input, and Decode feeds it in pieces to a FrameDecoder
 * that writes straight into a buffer of the expected size. The verdict comes from Finish, after
 * the last piece. One test rebuilds files with pieces of several sizes; the other damages the
 * frame, the reference or the size and expects the matching status.
 */
#include "index/frame_decoder.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "test_env.h"

namespace upd {
namespace {

// A frame of `data`, made against `reference` the way the publisher makes patches.
std::string Frame(const std::string& data, const std::string& reference = {}) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  // A window of 2^22 bytes, 4 MiB, spans the 1 MiB reference plus a result of about the same size,
  // so matches near the end still reach back into the reference.
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 22);
  // The prefix is referenced, not copied, and holds for the next frame only, so it is set right
  // before compressing.
  if (!reference.empty()) ZSTD_CCtx_refPrefix(c, reference.data(), reference.size());
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size()));
  ZSTD_freeCCtx(c);
  return out;
}

struct Decoded {
  FrameStatus status;
  std::string bytes;
};

// Feeds `frame` in pieces of `piece` bytes into a buffer of `size` bytes.
Decoded Decode(const std::string& frame, const std::string& reference, std::size_t size,
               std::size_t piece) {
  Decoded d{FrameStatus::kMore, std::string(size, '\0')};
  FrameDecoder decoder(reference.data(), reference.size(), d.bytes.data(), d.bytes.size());
  for (std::size_t at = 0; at < frame.size(); at += piece) {
    // Nothing is checked between pieces, so a fault met in an early piece must still be reported
    // by Finish.
    decoder.Feed(frame.data() + at, std::min(piece, frame.size() - at));
  }
  d.status = decoder.Finish();
  // Why() must be empty for a finished file and say something for each other status.
  EXPECT_EQ(d.status == FrameStatus::kDone, decoder.Why().empty());
  return d;
}

TEST(FrameDecoder, RebuildsAFileFromItsReferenceInPiecesOfAnySize) {
  const std::string old = test::NoiseBytes(1 << 20, 1);
  std::string now = old;
  now.replace(1000, 5, "EDITS");
  // The insertion moves the second half by 3000 bytes, so its matches lie at another distance in
  // the reference than those of the first half.
  now.insert(now.size() / 2, test::NoiseBytes(3000, 2));
  const std::string patch = Frame(now, old);
  // Noise hardly compresses, so a patch this small for over 1 MiB is possible only with the
  // reference; about 3000 of its bytes are the inserted noise.
  ASSERT_LT(patch.size(), 8000u);  // the matches reach into the reference
  for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, patch.size()}) {
    SCOPED_TRACE(piece);
    Decoded d = Decode(patch, old, now.size(), piece);
    EXPECT_EQ(d.status, FrameStatus::kDone);
    EXPECT_TRUE(d.bytes == now);
  }
  // A compressed file is a frame without a reference.
  Decoded plain = Decode(Frame(now), {}, now.size(), 65536);
  EXPECT_EQ(plain.status, FrameStatus::kDone);
  EXPECT_TRUE(plain.bytes == now);
}

TEST(FrameDecoder, RefusesWhatDoesNotGiveTheExpectedFile) {
  const std::string old = test::NoiseBytes(200000, 3);
  std::string now = old;
  // One flipped bit keeps the size, so the wrong-size rows differ from the good case in the buffer
  // alone.
  now[5] ^= 1;
  const std::string patch = Frame(now, old);
  struct Case {
    std::string frame;
    std::string reference;
    std::size_t size;
    FrameStatus status;
    const char* why;
  } cases[] = {
      {patch, old, now.size() - 1, FrameStatus::kWrongSize, "the result is larger"},
      {patch, old, now.size() + 1, FrameStatus::kWrongSize, "the result is smaller"},
      {patch.substr(0, patch.size() - 1), old, now.size(), FrameStatus::kCorrupt, "cut short"},
      {patch + "x", old, now.size(), FrameStatus::kCorrupt, "a byte after the frame"},
      {patch + patch, old, now.size(), FrameStatus::kCorrupt, "a second frame"},
      {patch, {}, now.size(), FrameStatus::kCorrupt, "its reference is missing"},
      {test::NoiseBytes(5000, 4), old, now.size(), FrameStatus::kCorrupt, "no zstd frame"},
      {{}, old, now.size(), FrameStatus::kCorrupt, "nothing at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Decode(c.frame, c.reference, c.size, 777).status, c.status);
  }
}

}  // namespace
}  // namespace upd
