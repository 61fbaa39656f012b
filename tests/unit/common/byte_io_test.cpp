/*
 * Checks the writer and reader against each other and against fixed bytes, then the reader's
 * bounds and the writer's cutting of fixed fields.
 */
#include "common/byte_io.h"

#include <gtest/gtest.h>

namespace upd {
namespace {

TEST(ByteIo, RoundTripLittleEndian) {
  ByteWriter w;
  w.U8(0x01);
  w.U16(0x0302);
  w.U32(0x07060504);
  w.FixedText("ab", 4);
  w.U32(0);
  // Offset 11 is the zero placeholder just written: 1 + 2 + 4 + 4 bytes stand before it.
  w.PatchU32(11, 0xAABBCCDD);
  // The literal is split before "ab" because both are hex digits and would extend the escape; the
  // length 15 keeps the embedded zeros.
  EXPECT_EQ(w.bytes(), std::string("\x01\x02\x03\x04\x05\x06\x07"
                                   "ab\0\0\xDD\xCC\xBB\xAA",
                                   15));
  ByteReader r(w.bytes());
  EXPECT_EQ(r.U8(), 0x01);
  EXPECT_EQ(r.U16(), 0x0302);
  EXPECT_EQ(r.U32(), 0x07060504u);
  EXPECT_EQ(r.FixedText(4), "ab");
  EXPECT_EQ(r.U32(), 0xAABBCCDDu);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteIo, ReadPastTheEndPoisonsTheReader) {
  const char data[3] = {1, 2, 3};
  ByteReader r(data, sizeof data);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U8(), 0) << "later reads fail too";
  ByteReader s(data, sizeof data);
  EXPECT_FALSE(s.Seek(4));
  ByteReader t(data, sizeof data);
  EXPECT_TRUE(t.Seek(3));
  EXPECT_TRUE(t.Bytes(0).empty());
  EXPECT_TRUE(t.ok());
  // From position 3, adding the largest size_t would wrap to 2 and seem to lie within the data.
  EXPECT_TRUE(t.Bytes(static_cast<std::size_t>(-1)).empty()) << "huge counts do not wrap";
  EXPECT_FALSE(t.ok());
}

TEST(ByteIo, FixedTextCutsWithinTheFieldAndKeepsCharactersWhole) {
  ByteWriter w;
  w.FixedText("abc\xCA\xFD", 5);  // the double-byte character does not fit before the zero
  EXPECT_EQ(w.bytes(), std::string("abc\0\0", 5));
}

}  // namespace
}  // namespace upd
