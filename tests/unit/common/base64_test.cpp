/*
 * Checks that encoding and decoding are inverse on known pairs, and that the decoder refuses each
 * altered spelling in a table.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace upd {
namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
  const char* cases[][2] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"},
                            {":", "Og=="},
                            {"\xFF\xFE", "//4="}};
  for (auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c[0]), c[1]) << c[0];
    EXPECT_EQ(DecodeBase64(c[1]), std::string(c[0])) << c[1];
  }
}

// "Zh==" carries one byte. "h" is 33, binary 100001, and its last four bits lie beyond that byte,
// so they must be zero as in "g", 32. In "Zm9=" the last two bits of "9", 61, are left over in the
// same way.
TEST(Base64, DecodeRefusesEverythingButTheCanonicalText) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"Zg=", "length not a multiple of four"},
      {"Zg", "padding missing"},
      {"Zh==", "padded bits not zero"},
      {"Zm9=", "padded bits not zero, one pad"},
      {"Z===", "three pad characters"},
      {"Zg==Zg==", "padding inside the text"},
      {"Zm9v\n", "line break"},
      {"Zm 9", "blank"},
      {"Zm-_", "URL alphabet"},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeBase64(c.text)) << c.why;
}

}  // namespace
}  // namespace upd
