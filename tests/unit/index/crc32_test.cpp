#include "index/crc32.h"
#include "index/file_crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace upd {
namespace {

TEST(Crc32, CheckValueChainingAndNull) {
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(Crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, nullptr, 5), 0u);
  EXPECT_EQ(Crc32(0, "", 0), 0u);
}

// Byte-at-a-time calls take the plain table path; longer calls take the eight-byte loop and,
// from 64 bytes on CPUs that have it, the carry-less-multiply fold with a table tail.
TEST(Crc32, FastPathsMatchBytewiseAtEveryLengthAndOffset) {
  std::string data;
  for (int i = 0; i < 1200; ++i) data.push_back(static_cast<char>(i * 37 + 11 + i / 256));
  for (std::size_t off = 0; off < 16; off += 3) {
    std::uint32_t bytewise = 0;
    for (std::size_t len = 0; off + len <= data.size(); ++len) {
      if (len % 7 == 0 || len % 16 == 0 || len % 64 < 2) {
        ASSERT_EQ(Crc32(0, data.data() + off, len), bytewise) << off << "+" << len;
      }
      if (off + len < data.size()) bytewise = Crc32(bytewise, &data[off + len], 1);
    }
  }
  // Chaining across calls of odd sizes gives the one-pass value.
  std::uint32_t chained = 0;
  for (std::size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 251 + 1) {
    chained = Crc32(chained, data.data() + pos, std::min(step, data.size() - pos));
  }
  EXPECT_EQ(chained, Crc32(0, data.data(), data.size()));
}

TEST(ParseCrcText, SignsSpacesAndSaturation) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"3421780262", 3421780262u},
      {"4294967295", 0xFFFFFFFFu},
      {"-1", 0xFFFFFFFFu},
      {"4294967296", 0},  // low 32 bits of a 64-bit value
      {" \t\r\n+17xyz", 17},
      {"99999999999999999999999", 0xFFFFFFFFu},  // INT64_MAX
      {"-99999999999999999999999", 0},           // INT64_MIN
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCrcText(c.text), c.value);
  }
}

// A file of 3 MiB + 5 bytes read through a fake that can fail on a chosen call.
struct FakeFile {
  std::string bytes;
  std::size_t pos = 0;
  int calls = 0;
  int failAt = -1;   // this call reports an error
  int emptyAt = -1;  // this call delivers nothing (the file shrank)
  bool operator()(char* buffer, std::size_t count, std::size_t* got) {
    int call = calls++;
    *got = 0;
    if (call == failAt) return false;
    if (call == emptyAt) return true;
    *got = std::min(count, bytes.size() - pos);
    bytes.copy(buffer, *got, pos);
    pos += *got;
    return true;
  }
};

TEST(ForEachBlock, WholeFileInBlocksOrNoCrc) {
  FakeFile file;
  for (std::size_t i = 0; i < 3 * kCrcBlockSize + 5; ++i)
    file.bytes.push_back(static_cast<char>(i * 7 + i / 4099));
  std::uint32_t onePass = Crc32(0, file.bytes.data(), file.bytes.size());
  std::vector<char> buffer(kCrcBlockSize);
  struct Case {
    const char* why;
    int failAt, emptyAt;
    bool ok;
  };
  const Case cases[] = {
      {"four blocks, same CRC as one pass", -1, -1, true},
      {"a read error in mid-file", 2, -1, false},
      {"a read error on the last short block", 3, -1, false},
      {"a read that delivers nothing before the end", -1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeFile f = file;
    f.failAt = c.failAt;
    f.emptyAt = c.emptyAt;
    std::uint32_t crc = 0;
    auto fold = [&](const char* data, std::size_t n) { crc = Crc32(crc, data, n); };
    EXPECT_EQ(ForEachBlock(f.bytes.size(), buffer.data(), buffer.size(), f, fold), c.ok);
    if (c.ok) {
      EXPECT_EQ(crc, onePass);
      EXPECT_EQ(f.calls, 4);
    }
  }
}

}  // namespace
}  // namespace upd
