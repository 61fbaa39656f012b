/*
 * Feeds the decoder packed streams assembled token by token and checks the text, the status and
 * the memory used. The builder turns tokens into bytes, which go either straight to DepackStream
 * with a chosen capacity or behind a header to DecodeIndexContainer. Broken input comes from the
 * same builder, by leaving out the end code or asking for offsets and lengths the output cannot
 * satisfy. The replaced operator new records the largest request of the whole process; the last
 * test resets that record before each decode and reads it afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/byte_io.h"
#include "index/index_pack.h"

// The largest single allocation of the program, so a test sees what a container's header
// made the decoder reserve.
static std::atomic<std::size_t> g_largestAllocation{0};

void* operator new(std::size_t n) {
  // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  std::size_t seen = g_largestAllocation.load();
  while (n > seen && !g_largestAllocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would look like a failure here, while operator new must
  // return a real pointer even for size 0.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC takes free() in a replaced delete for a mismatch with the replaced new; it is not one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace upd {
namespace {

// Writes tokens the way the decoder reads them: a tag byte is reserved at the first bit that
// needs one, bytes go where the stream stands. Kept apart from the packer on purpose.
class Stream {
 public:
  // The first byte of a stream is a bare literal with no tag bit. Since left_ starts at 0, the
  // first call of Bits reserves a tag byte right behind it.
  explicit Stream(char first) { bytes_.push_back(first); }

  // Bits fill a tag byte from the top down. Stream('A').End() writes 110 into a new tag byte,
  // giving 0xC0, and then the byte 0: the same three bytes as the first handwritten case.
  Stream& Bits(std::string_view bits) {
    for (char b : bits) {
      if (left_ == 0) {
        // The tag's position is kept as an index because later push_back calls can move the buffer
        // while the tag still has free bits.
        tagAt_ = bytes_.size();
        bytes_.push_back(0);
        left_ = 8;
      }
      --left_;
      if (b == '1') bytes_[tagAt_] = static_cast<char>(bytes_[tagAt_] | (1 << left_));
    }
    return *this;
  }
  Stream& Byte(unsigned v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  // The top one bit is implied. Each lower bit is followed by a flag, 1 if more bits come and 0 at
  // the end: 2 becomes 00 and 5 becomes 01 10. n must be at least 2, since 1 would write nothing
  // and 0 has no top bit to find.
  Stream& Gamma(std::uint32_t n) {
    int top = 31;
    while (!(n >> top)) --top;
    for (int i = top - 1; i >= 0; --i) Bits((n >> i) & 1 ? "1" : "0").Bits(i > 0 ? "1" : "0");
    return *this;
  }
  Stream& Literal(char c) { return Bits("0").Byte(static_cast<unsigned char>(c)); }
  // The 3 added to the high part keeps the gamma value 2 free to mark a repeat. Offset 500 is
  // written as gamma 4 and low byte 0xF4. The length goes out as given, though the decoder may
  // copy more, depending on the offset.
  Stream& Long(std::uint32_t offset, std::uint32_t gammaLength) {
    return Bits("10").Gamma((offset >> 8) + 3).Byte(offset & 0xFF).Gamma(gammaLength);
  }
  Stream& Repeat(std::uint32_t length) { return Bits("10").Gamma(2).Gamma(length); }
  // Seven bits of offset and one of length share a byte; the match copies 2 or 3 bytes. Offset 1
  // with length bit 1 gives 0x03. Offset 0 is taken by the end code.
  Stream& Short(unsigned offset, unsigned lengthBit) {
    return Bits("110").Byte(offset << 1 | lengthBit);
  }
  // The offset has four bits, so it must lie between 0 and 15.
  Stream& Single(unsigned offset) {
    Bits("111");
    for (int i = 3; i >= 0; --i) Bits((offset >> i) & 1 ? "1" : "0");
    return *this;
  }
  Stream& End() { return Short(0, 0); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t tagAt_ = 0;
  int left_ = 0;
};

DepackResult Depack(std::string_view stream, std::string* out, std::size_t capacity = 1 << 20) {
  // The junk put in first must be gone afterwards: the size check fails if the decoder appends to
  // old content.
  out->assign(7, '\x7F');
  DepackResult r = DepackStream(stream, *out, capacity);
  EXPECT_EQ(out->size(), r.produced);
  return r;
}

TEST(DepackStream, HandWrittenStreamsAndTagTiming) {
  struct Case {
    const char* why;
    std::string stream;
    std::string text;
  };
  // These bytes are written by hand so that the tests do not rest on the builder alone. In the
  // second case 0xD8 is 110 110 00: the first 110 takes 0x03, offset 1 and length 3, and the
  // second takes 0x00 and ends the stream.
  const Case cases[] = {
      {"one literal, then the end code", std::string("A\xC0\x00", 3), "A"},
      {"short match offset 1 with the length bit repeats the literal",
       std::string("X\xD8\x03\x00", 4), "XXXX"},
      // Tag bits 0 110 10 00 | 00 110: the second tag byte is fetched only when the first is
      // used up, after the short match's byte and inside the repeat's first gamma number.
      {"tag byte read exactly when the previous one is used up",
       std::string("a\x68"
                   "b\x04\x30\x00",
                   6),
       "ababab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    DepackResult r = Depack(c.stream, &out);
    EXPECT_EQ(r.status, DepackStatus::kOk);
    EXPECT_EQ(out, c.text);
  }
}

TEST(DepackStream, TokenKindsAndTheRepeatRule) {
  struct Case {
    const char* why;
    Stream stream;
    std::string text;
  };
  // In the third case the short match turns abc into abcbc, and the single byte from 5 back adds
  // a. The repeat then copies ca from 2 back; had the single byte set the offset, it would copy
  // bc. Repeat lengths are used as given, without the extra that long matches get.
  const Case cases[] = {
      {"repeat right after a short match reuses its offset",
       Stream('a').Literal('b').Literal('c').Short(3, 0).Repeat(3).End(), "abcabcab"},
      {"repeat after literals still takes the last match's offset",
       Stream('a').Literal('b').Short(2, 0).Literal('x').Literal('y').Repeat(2).End(), "ababxyxy"},
      {"repeat after a single-byte token too (it sets no offset)",
       Stream('a').Literal('b').Literal('c').Short(2, 0).Single(5).Repeat(2).End(), "abcbcaca"},
      {"a long match sets the offset a repeat uses",
       Stream('p').Literal('q').Literal('r').Long(3, 2).Literal('z').Repeat(3).End(),
       "pqrpqrpzrpz"},
      {"an offset below the length repeats forward", Stream('a').Literal('b').Long(2, 5).End(),
       "ababababa"},
      {"single byte offset 0 writes a zero byte", Stream('a').Single(0).End(),
       std::string("a\0", 2)},
      {"single byte offset 15 copies from 15 back",
       Stream('0')
           .Literal('1')
           .Literal('2')
           .Literal('3')
           .Literal('4')
           .Literal('5')
           .Literal('6')
           .Literal('7')
           .Literal('8')
           .Literal('9')
           .Literal('a')
           .Literal('b')
           .Literal('c')
           .Literal('d')
           .Literal('e')
           .Single(15)
           .End(),
       "0123456789abcde0"},
      {"bytes after the end code are ignored", Stream('a').End().Byte(0xFF).Byte(0x12), "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    DepackResult r = Depack(c.stream.bytes(), &out);
    EXPECT_EQ(r.status, DepackStatus::kOk);
    EXPECT_EQ(out, c.text);
  }
}

TEST(DepackStream, LongMatchLengthDependsOnTheOffset) {
  struct Case {
    std::uint32_t offset;
    std::size_t copied;  // for a gamma length of 2
  };
  // The offsets sit on both sides of each step: below 128 the copy is 2 longer than the gamma
  // length, from 128 as given, from 1280 one longer, and from 32000 two longer.
  const Case cases[] = {{1, 4},    {100, 4},  {127, 4},  {128, 2},   {500, 2},
                        {1279, 2}, {1280, 3}, {1300, 3}, {31999, 3}, {32000, 4}};
  std::string prefix;
  Stream base('\x01');
  prefix.push_back('\x01');
  // With the first byte this makes exactly 32000 bytes, so the largest offset reaches back to the
  // very first one. Neighbouring bytes differ, so an offset wrong by one copies the wrong text.
  for (int i = 1; i < 32000; ++i) {
    char c = static_cast<char>((i * 131) % 251);
    base.Literal(c);
    prefix.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // The copy takes over the partly filled tag byte too, so the new tokens continue in it.
    Stream s = base;
    s.Long(c.offset, 2).End();
    std::string expected = prefix;
    // Bytes are added one at a time because the source may overlap the output: with offset 1 each
    // copied byte is the source of the next.
    for (std::size_t i = 0; i < c.copied; ++i)
      expected.push_back(expected[expected.size() - c.offset]);
    std::string out;
    EXPECT_EQ(Depack(s.bytes(), &out).status, DepackStatus::kOk);
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
  }
}

TEST(DepackStream, LimitViolationsFailCleanly) {
  struct Case {
    const char* why;
    std::string stream;
    std::size_t capacity;
    DepackStatus status;
  };
  // Every gamma flag here says that more bits follow, and then the input ends.
  Stream endless('a');
  endless.Bits("10");
  for (int i = 0; i < 20; ++i) endless.Bits("1");
  Stream wide('a');
  wide.Bits("10");
  // The implied one and 31 more bits already fill 32, and the last flag still asks for another.
  for (int i = 0; i < 31; ++i) wide.Bits("11");  // a gamma number of more than 32 bits
  wide.Byte(0).Gamma(2).End();
  // In the last case 3 bytes are out when the repeat asks for 0xFFFFFFFF more. Added in 32 bits
  // that would wrap to 2 and seem to fit, so the room check must not wrap.
  const Case cases[] = {
      {"empty input", "", 16, DepackStatus::kInputExhausted},
      {"no end code", "A", 16, DepackStatus::kInputExhausted},
      {"truncated inside a literal", Stream('a').Bits("0").bytes(), 16,
       DepackStatus::kInputExhausted},
      {"truncated before the end code's byte", Stream('a').Bits("110").bytes(), 16,
       DepackStatus::kInputExhausted},
      {"a gamma number longer than the input", endless.bytes(), 16, DepackStatus::kInputExhausted},
      {"an offset beyond 32 bits", wide.bytes(), 16, DepackStatus::kBadOffset},
      {"no room for the first literal", Stream('a').End().bytes(), 0, DepackStatus::kOutputFull},
      {"a literal past the end of the output", Stream('a').Literal('b').End().bytes(), 1,
       DepackStatus::kOutputFull},
      {"a match past the end of the output", Stream('X').Short(1, 1).End().bytes(), 3,
       DepackStatus::kOutputFull},
      {"a single byte past the end of the output", Stream('X').Single(0).End().bytes(), 1,
       DepackStatus::kOutputFull},
      {"a short match from before the start", Stream('a').Short(2, 0).End().bytes(), 16,
       DepackStatus::kBadOffset},
      {"a long match from before the start", Stream('a').Literal('b').Long(3, 2).End().bytes(), 16,
       DepackStatus::kBadOffset},
      {"a long match of offset 0", Stream('a').Long(0, 2).End().bytes(), 16,
       DepackStatus::kBadOffset},
      {"a single byte from before the start", Stream('a').Single(2).End().bytes(), 16,
       DepackStatus::kBadOffset},
      {"a repeat before any offset", Stream('a').Literal('b').Single(1).Repeat(2).End().bytes(), 16,
       DepackStatus::kRepeatWithoutOffset},
      {"a huge length reaches past the output",
       Stream('a').Short(1, 0).Repeat(0xFFFFFFFFu).End().bytes(), 1 << 20,
       DepackStatus::kOutputFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    EXPECT_EQ(Depack(c.stream, &out, c.capacity).status, c.status);
    // Holds for failed streams as well: whatever was produced stays within the capacity.
    EXPECT_LE(out.size(), c.capacity);
  }
  std::string out;
  EXPECT_EQ(Depack(Stream('X').Short(1, 1).End().bytes(), &out, 4).status, DepackStatus::kOk)
      << "a stream that fills the output exactly is fine";
}

std::string Container(std::string_view stream, std::uint32_t unpackedSize,
                      std::uint32_t streamOffset = kIndexHeaderSize) {
  ByteWriter w;
  // Each gap gets its own filler value, so a field read from the wrong place gives a wrong number
  // instead of a harmless zero.
  for (std::size_t i = 0; i < kIndexStreamOffsetField; ++i) w.U8(0xA5);  // ignored bytes
  w.U32(streamOffset);
  for (std::size_t i = w.size(); i < kIndexUnpackedSizeField; ++i) w.U8(0x5A);
  w.U32(unpackedSize);
  while (w.size() < streamOffset) w.U8(0xEE);
  w.Bytes(stream);
  return w.Take();
}

// Changes a finished container, low byte first. Passing an offset such as 0xFFFFFFF0 to Container
// would instead make it pad the file to almost 4 GiB.
std::string WithField(std::string container, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) container[at + i] = static_cast<char>(value >> (8 * i));
  return container;
}

TEST(DecodeIndexContainer, HeaderFieldsAndSizes) {
  std::string abab = Stream('a').Literal('b').Short(2, 0).End().bytes();
  struct Case {
    const char* why;
    std::string container;
    ContainerStatus status;
    std::string text;
  };
  // The stream yields 4 bytes, so a claim of 7 is short and a claim of 3 is overrun. The truncated
  // case loses only the zero byte that completes the end code.
  const Case cases[] = {
      {"stream right after the header", Container(abab, 4), ContainerStatus::kOk, "abab"},
      {"stream further in", Container(abab, 4, 200), ContainerStatus::kOk, "abab"},
      {"a stream shorter than the unpacked size", Container(abab, 7), ContainerStatus::kShortStream,
       ""},
      {"a stream longer than the unpacked size", Container(abab, 3), ContainerStatus::kBadStream,
       ""},
      {"empty file", "", ContainerStatus::kTooShort, ""},
      {"one byte short of the header", Container("", 4).substr(0, kIndexHeaderSize - 1),
       ContainerStatus::kTooShort, ""},
      {"header only: the stream starts at the end", Container("", 4),
       ContainerStatus::kBadStreamOffset, ""},
      {"stream offset beyond the file",
       WithField(Container(abab, 4), kIndexStreamOffsetField, 0xFFFFFFF0u),
       ContainerStatus::kBadStreamOffset, ""},
      {"unpacked size 0", Container(abab, 0), ContainerStatus::kBadUnpackedSize, ""},
      {"unpacked size beyond the cap",
       Container(abab, static_cast<std::uint32_t>(kMaxIndexFileSize + 1)),
       ContainerStatus::kBadUnpackedSize, ""},
      {"truncated download", Container(abab, 4).substr(0, kIndexHeaderSize + abab.size() - 1),
       ContainerStatus::kBadStream, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Failing cases expect an empty text, so the decoder has to clear what the caller passed in.
    std::string text = "stale";
    EXPECT_EQ(DecodeIndexContainer(c.container, &text), c.status);
    EXPECT_EQ(text, c.text);
  }
}

// A few bytes may claim the whole cap: memory follows what the stream produces.
TEST(DecodeIndexContainer, MemoryFollowsTheOutputNotTheClaim) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string abab = Stream('a').Literal('b').Short(2, 0).End().bytes();
  // 'a', 'aa' and a repeat of offset 1: `n` bytes in all.
  auto runOf = [](std::uint32_t n) { return Stream('a').Short(1, 0).Repeat(n - 3).End().bytes(); };
  // The limits leave room for a buffer that doubles as it grows: 3 MiB of text may take a 6 MiB
  // block, while a short stream with a huge claim must stay within 64 KiB.
  struct Case {
    const char* why;
    std::string container;
    ContainerStatus status;
    std::size_t text;
    std::size_t mostAllocated;
  } cases[] = {
      {"352 bytes claiming 0x0FFFFFFF", Container(abab + std::string(276, '\0'), 0x0FFFFFFFu),
       ContainerStatus::kShortStream, 0, 64 * 1024},
      {"the cap itself, claimed by a short stream",
       Container(abab, static_cast<std::uint32_t>(kMaxIndexFileSize)),
       ContainerStatus::kShortStream, 0, 64 * 1024},
      {"a stream that would run past its claim", Container(runOf(8 * kMiB), 2 * kMiB),
       ContainerStatus::kBadStream, 0, 4 * kMiB},
      {"a real 3 MiB text", Container(runOf(3 * kMiB), 3 * kMiB), ContainerStatus::kOk, 3 * kMiB,
       6 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text;
    // Reset only after the containers are built, so that their own allocations do not count.
    g_largestAllocation = 0;
    EXPECT_EQ(DecodeIndexContainer(c.container, &text), c.status);
    EXPECT_EQ(text.size(), c.text);
    EXPECT_LE(g_largestAllocation.load(), c.mostAllocated);
  }
}

}  // namespace
}  // namespace upd
