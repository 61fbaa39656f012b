/*
 * Checks the reads of TextCursor, which take text from the front and move the position on, and
 * LeadingDecimal, which skips white space before its number. The two number reads treat overflow
 * differently: TakeUnsigned refuses, while TakeSaturatingInt64 clamps and gives 0 when there are
 * no digits.
 */
#include "common/text_cursor.h"

#include <gtest/gtest.h>

namespace upd {
namespace {

TEST(TextCursor, ChainedReads) {
  TextCursor c("HTTP/1.1 206 Partial\r\nnext");
  EXPECT_TRUE(c.ConsumeNoCase("http/"));
  EXPECT_EQ(c.TakeWord(), "1.1");
  c.SkipBlanks();
  std::uint64_t code = 0;
  EXPECT_TRUE(c.TakeUnsigned(code, 999, 3));
  EXPECT_EQ(code, 206u);
  c.SkipBlanks();
  EXPECT_EQ(c.TakeLine(), "Partial");
  EXPECT_EQ(c.Rest(), "next");
}

TEST(TextCursor, UnsignedFailsWithoutDigitsOrOverMax) {
  std::uint64_t v = 7;
  TextCursor none("x1");
  EXPECT_FALSE(none.TakeUnsigned(v));
  EXPECT_EQ(none.position(), 0u);
  TextCursor big("256");
  EXPECT_FALSE(big.TakeUnsigned(v, 255));
  EXPECT_EQ(v, 7u) << "untouched on failure";
  TextCursor huge("99999999999999999999999");
  EXPECT_FALSE(huge.TakeUnsigned(v));
  // The first digit is already over the maximum. A check written as value > (max - digit) / 10
  // would wrap at 8 - 9 in unsigned arithmetic and let it through.
  TextCursor digitOverSmallMax("9");
  EXPECT_FALSE(digitOverSmallMax.TakeUnsigned(v, 8));
}

// The negative limit is one further from zero than the positive one, so 9223372036854775808 is
// clamped but its negative fits exactly.
TEST(TextCursor, SaturatingInt64) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {{"123x", 123},
               {"-1", -1},
               {"+42", 42},
               {"", 0},
               {"-", 0},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", INT64_MAX},
               {"-9223372036854775808", INT64_MIN},
               {"-99999999999999999999", INT64_MIN}};
  for (const Case& c : cases) {
    TextCursor cur(c.text);
    EXPECT_EQ(cur.TakeSaturatingInt64(), c.want) << c.text;
  }
}

// As atoi reads: the C library's white space first, then the saturating number.
TEST(LeadingDecimal, SkipsWhiteSpaceThenReadsTheNumber) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {{" \t\r\n\v\f-17 ", -17},
               {"  8080x", 8080},
               {"x1", 0},
               {"   ", 0},
               {" +99999999999999999999", INT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(LeadingDecimal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace upd
