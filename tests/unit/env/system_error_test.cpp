#include "env/system_error.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace upd {
namespace {

TEST(SystemErrorText, NamesTheCodeAndTheSystemsTextWithoutALineBreak) {
  std::string text = SystemErrorText(ERROR_DISK_FULL);
  EXPECT_EQ(text.rfind("error 112: ", 0), 0u) << text;
  EXPECT_GT(text.size(), 11u) << "the system has a text for a full disk";
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

TEST(SystemErrorText, ACodeWithoutTextIsTheNumberAlone) {
  EXPECT_EQ(SystemErrorText(0x2FFFFFFFu), "error 805306367");
}

TEST(LastSystemErrorText, ReadsTheThreadsLastError) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(LastSystemErrorText().rfind("error 5: ", 0), 0u);
}

}  // namespace
}  // namespace upd
