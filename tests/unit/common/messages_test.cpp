/*
 * Compares message texts with escaped bytes, so the expectation does not depend on the encoding
 * this source is saved or compiled in.
 */
#include "common/messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace upd {
namespace {

TEST(Messages, AreGbkBytes) {
  struct Case {
    const char* text;
    const char* gbk;
  } cases[] = {
      {msg::kDownloadFileOk, "\xCF\xC2\xD4\xD8\xCE\xC4\xBC\xFE %s \xB5\xBD %s \xB3\xC9\xB9\xA6"},
      {msg::kUpdateSucceeded,
       "\xB8\xFC\xD0\xC2\xCE\xC4\xBC\xFE\xB3\xC9\xB9\xA6\xA3\xAC\xB9\xA7\xCF\xB2\xB9\xA7\xCF\xB2"
       "\xA3\xA1"},
      {msg::kFileMissingOrCorrupt,
       "\xCE\xC4\xBC\xFE %s \xB2\xBB\xB4\xE6\xD4\xDA\xBB\xF2\xB1\xBB\xC6\xC6\xBB\xB5\xA3\xA1"},
  };
  // Both sides become std::string so that contents are compared, not pointers.
  for (const Case& c : cases) EXPECT_EQ(std::string(c.text), std::string(c.gbk));
}

TEST(Messages, KeepTheirAsciiPartsAndLineBreak) {
  EXPECT_NE(std::strstr(msg::kLocalIndexCorrupt, "index.dat"), nullptr);
  // Points at the last two bytes before the terminator; the message must be at least two bytes
  // long.
  const char* blank = msg::kDownloadedIndexCorrupt + std::strlen(msg::kDownloadedIndexCorrupt) - 2;
  EXPECT_STREQ(blank, ". ") << "the text ends with its blank";
}

}  // namespace
}  // namespace upd
