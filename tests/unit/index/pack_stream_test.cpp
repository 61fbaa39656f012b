/*
 * Packs texts with PackIndexFile and decodes them again to show that nothing is lost, that index
 * texts shrink well and that a cut container is refused. The texts come from seeded generators, so
 * a failing round can be repeated. CountTokens walks a bare stream from PackStream, without the
 * container header, to see which token kinds the packer chose. Most tests go through RoundTrip,
 * which checks the decoder's status and hands back the text for the caller to compare.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "index/index_pack.h"

namespace upd {
namespace {

// Counts the token kinds of a stream by decoding it the way the decoder does (tag bits only;
// bytes are skipped), to show that the packer really uses each of them.
struct TokenCounts {
  int literal = 0, single = 0, shortMatch = 0, repeat = 0, longMatch = 0;
};

// Tag bits and whole bytes share one cursor. The prefix 0 is a literal, 10 a repeat or long match,
// 110 a short match or the end, and 111 a single with four more bits. Bits must be taken in the
// stream's order, because a fresh tag byte is fetched from wherever the cursor stands when the
// last one runs out.
TokenCounts CountTokens(std::string_view s) {
  TokenCounts t;
  // The first byte of the stream stands there as it is, without a tag bit, and is not counted.
  std::size_t pos = 1;
  unsigned tag = 0;
  int left = 0;
  auto bit = [&] {
    if (left == 0) {
      tag = static_cast<unsigned char>(s[pos++]);
      left = 8;
    }
    // Bits leave the tag byte from the top: the first call after a fetch shifts by 7, the eighth
    // by 0.
    return (tag >> --left) & 1u;
  };
  // Reads a number of at least 2 as pairs of a value bit and a go-on bit. The bits 0 1 1 0 give 2,
  // go on, then 2 * 2 + 1 = 5 and stop.
  auto gamma = [&] {
    std::uint32_t v = 1;
    do v = v * 2 + bit();
    while (bit());
    return v;
  };
  while (pos < s.size()) {
    if (!bit()) {
      ++t.literal, ++pos;
    } else if (!bit()) {
      // The value 2 is taken as a repeat, which has no offset byte; larger values are followed by
      // one. Both then carry a length, read below only to move past it.
      if (gamma() == 2) {
        ++t.repeat;
      } else {
        ++t.longMatch, ++pos;
      }
      gamma();
    } else if (!bit()) {
      // A zero byte after the prefix 110 ends the stream and is not a match.
      if (s[pos++] == 0) break;
      ++t.shortMatch;
    } else {
      ++t.single;
      for (int i = 0; i < 4; ++i) bit();
    }
  }
  return t;
}

std::string RoundTrip(std::string_view text) {
  std::string container = PackIndexFile(text);
  std::string back;
  // EXPECT_EQ lets the function return after a failure too, so the caller's comparison still runs
  // under its own trace.
  EXPECT_EQ(DecodeIndexContainer(container, &back), ContainerStatus::kOk);
  return back;
}

// An index much like the server's: a Version section, then file sections with the usual keys.
std::string IndexLikeText(std::mt19937& rng, int sections) {
  static const char* const kDirs[] = {"data\\", "pak\\", "resource\\ui\\", "bin\\", "sound\\"};
  static const char* const kExts[] = {".pak", ".dll", ".exe", ".ini", ".ogg"};
  std::string t =
      "[Version]\r\nMajorVersion=3\r\nVersion=" + std::to_string(rng() % 100000) + "\r\n\r\n";
  for (int s = 0; s < sections; ++s) {
    std::string name = "file" + std::to_string(rng() % 100000) + kExts[rng() % 5];
    t += "[" + name + "]\r\nUpdateFileFlag=TRUE\r\nFileName=" + name +
         "\r\nFileSize=" + std::to_string(rng() % 50000000) +
         "\r\nCheckVersionMethod=" + std::to_string(rng() % 6) + "\r\nVersion=2026." +
         std::to_string(rng() % 12 + 1) + "." + std::to_string(rng() % 28 + 1) +
         "\r\nCRC=" + std::to_string(rng()) +
         "\r\nReboot=FALSE\r\nBelong=-1\r\nRemotePath=" + kDirs[rng() % 5] +
         "\r\nLocalPath=%PROGRAMDIR%" + kDirs[rng() % 5] + "\r\n\r\n";
  }
  return t;
}

TEST(PackIndexFile, RoundTripsRealLookingIndexesAndCompresses) {
  std::mt19937 rng(7);
  for (int sections : {1, 3, 40, 400}) {
    SCOPED_TRACE(sections);
    std::string text = IndexLikeText(rng, sections);
    std::string container = PackIndexFile(text);
    EXPECT_EQ(RoundTrip(text), text);
    // One or three sections repeat too little to promise a ratio, so the size is checked only from
    // 40 on.
    if (sections >= 40) {
      EXPECT_LT(container.size(), text.size() / 3) << "an index compresses well";
    }
  }
}

TEST(PackIndexFile, RoundTripsRandomTexts) {
  std::mt19937 rng(11);
  // Alphabets from all bytes down to two, so matches of every length and offset occur.
  for (int round = 0; round < 300; ++round) {
    // Every third round draws from 1 to 256 byte values, the others from 1 to 4; every tenth text
    // may reach 70000 bytes, the others 600.
    unsigned alphabet = 1u + rng() % (round % 3 == 0 ? 256 : 4);
    std::size_t size = 1 + rng() % (round % 10 == 0 ? 70000 : 600);
    std::string text;
    while (text.size() < size) {
      if (!text.empty() && rng() % 4 == 0) {  // copy an earlier run, near or far
        std::size_t from = rng() % text.size();
        std::size_t len = 1 + rng() % 300;
        // The run is read from the text while it grows, so it may overlap its own end: from the
        // last byte, a length of 5 writes that byte five more times.
        for (std::size_t k = 0; k < len && text.size() < size; ++k) text.push_back(text[from + k]);
      } else {
        text.push_back(static_cast<char>(rng() % alphabet));
      }
    }
    SCOPED_TRACE(round);
    // Comparing inside ASSERT_TRUE keeps a failure from printing the whole text, which can be
    // 70000 bytes long.
    ASSERT_TRUE(RoundTrip(text) == text) << "size " << size << ", alphabet " << alphabet;
  }
}

TEST(PackIndexFile, EdgeTextsAndEveryTokenKind) {
  const std::string cases[] = {"A", std::string(1, '\0'), std::string(100000, ' '), "ab",
                               std::string(3, '\0') + "xyz"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    EXPECT_TRUE(RoundTrip(text) == text);
  }
  EXPECT_EQ(PackIndexFile(""), "") << "no container holds an empty text";

  std::mt19937 rng(3);
  std::string text = IndexLikeText(rng, 300);
  // The index text has no zero bytes, so 50 are added here, each followed by an x and a number.
  for (int i = 0; i < 50; ++i) text += std::string(1, '\0') + "x" + std::to_string(i);
  TokenCounts t = CountTokens(PackStream(text));
  EXPECT_GT(t.literal, 0);
  EXPECT_GT(t.single, 0);
  EXPECT_GT(t.shortMatch, 0);
  EXPECT_GT(t.repeat, 0);
  EXPECT_GT(t.longMatch, 0);
}

TEST(PackIndexFile, HeaderFields) {
  std::string c = PackIndexFile("[Version]\r\n");
  ASSERT_GT(c.size(), kIndexHeaderSize);
  EXPECT_EQ(static_cast<unsigned char>(c[kIndexStreamOffsetField]), kIndexHeaderSize);
  // The text has 9 characters and a CR LF, so 11 fits in the lowest byte of the field, the only
  // one looked at.
  EXPECT_EQ(static_cast<unsigned char>(c[kIndexUnpackedSizeField]), 11);
  EXPECT_EQ(c.substr(kIndexHeaderSize), PackStream("[Version]\r\n"));
}

// Cuts at every length from 0 up to one byte short of the whole. Besides the failing status, the
// output must stay empty, so a caller never sees half an index.
TEST(PackIndexFile, EveryTruncationFailsCleanly) {
  std::mt19937 rng(5);
  std::string container = PackIndexFile(IndexLikeText(rng, 5));
  for (std::size_t cut = 0; cut < container.size(); ++cut) {
    std::string text;
    ASSERT_NE(DecodeIndexContainer(std::string_view(container).substr(0, cut), &text),
              ContainerStatus::kOk)
        << cut;
    ASSERT_TRUE(text.empty());
  }
}

}  // namespace
}  // namespace upd
