#include "index/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace upd {
namespace {

TEST(Crc32, CheckValueChainingAndNull) {
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(Crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, nullptr, 5), 0u);
  EXPECT_EQ(Crc32(0, "", 0), 0u);
}

TEST(Crc32, WideLoopMatchesBytewiseAtEveryLengthAndOffset) {
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len = 0; off + len <= data.size(); len += 3) {
      std::uint32_t bytewise = 0;
      for (std::size_t i = 0; i < len; ++i) bytewise = Crc32(bytewise, &data[off + i], 1);
      ASSERT_EQ(Crc32(0, data.data() + off, len), bytewise) << off << "+" << len;
    }
  }
}

}  // namespace
}  // namespace upd
