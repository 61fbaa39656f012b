/*
 * Unpacks index containers from disk into text files and checks what is left behind on success and
 * on failure. Container builds small containers by hand around a fixed stream, which makes wrong
 * sizes and cut streams easy to produce. One test instead takes the whole way: PackIndexFile,
 * UnpackIndexFile, then the profile functions on the resulting text.
 */
#include <gtest/gtest.h>

#include <string>

#include "index/index_pack.h"
#include "index/profile_reader.h"
#include "test_env.h"

namespace upd {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// "abab": literal, literal, short match offset 2, end code.
const std::string kStream(
    "a\x6C"
    "b\x04\x00",
    5);

std::string Container(std::uint32_t unpackedSize, std::string_view stream = kStream) {
  std::string c(kIndexHeaderSize, '\0');
  c[kIndexStreamOffsetField] = static_cast<char>(kIndexHeaderSize);
  for (int i = 0; i < 4; ++i)
    c[kIndexUnpackedSizeField + i] = static_cast<char>(unpackedSize >> (8 * i));
  return c.append(stream);
}

TEST(UnpackIndexFile, ReplacesAnOlderTextEntirely) {
  TempFolder dir;
  WriteFileBytes(dir / "index.dat", Container(4));
  WriteFileBytes(dir / "index.txt", std::string(5000, 'o'));
  EXPECT_EQ(UnpackIndexFile((dir / "index.dat").c_str(), (dir / "index.txt").c_str()), 1);
  // After the plain a, the tag byte 6C holds the bits 0 110 110 0: a literal b, a short match
  // whose byte 04 copies two bytes from two back, and the end code with its zero byte.
  EXPECT_EQ(ReadFileBytes(dir / "index.txt"), "abab");
}

TEST(UnpackIndexFile, PackedIndexReadsBackThroughTheProfileFunctions) {
  std::string text = "[Version]\r\nMajorVersion=3\r\nVersion=120\r\n";
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    text += "[file" + n + ".pak]\r\nUpdateFileFlag=TRUE\r\nFileName=file" + n +
            ".pak\r\nFileSize=" + n + "00\r\nCRC=" + n + n + "\r\n";
  }
  TempFolder dir;
  WriteFileBytes(dir / "index.dat", PackIndexFile(text));
  ASSERT_EQ(UnpackIndexFile((dir / "index.dat").c_str(), (dir / "index.txt").c_str()), 1);
  EXPECT_EQ(ReadFileBytes(dir / "index.txt"), text);
  SystemProfileReader ini((dir / "index.txt").c_str());
  // 200 file sections and Version.
  EXPECT_EQ(ini.SectionNames().size(), 201u);
  EXPECT_EQ(ini.Int("Version", "Version", 0), 120);
  EXPECT_EQ(ini.String("file199.pak", "CRC", "", 20), "199199");
}

TEST(UnpackIndexFile, EveryFailureLeavesNoText) {
  struct Case {
    const char* why;
    const char* container;  // nullptr: no container file
    // A std::string, because the containers hold zero bytes that would end a C string early.
    std::string bytes;
  };
  const Case cases[] = {
      {"missing container", nullptr, ""},
      {"empty container", "index.dat", ""},
      {"truncated download", "index.dat", Container(4).substr(0, kIndexHeaderSize + 3)},
      {"stream needs more than the unpacked size", "index.dat", Container(3)},
      {"unpacked size 0", "index.dat", Container(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case runs with and without an older index.txt. An old text left in place would pass for
    // the result of this unpacking, so a failure has to remove it.
    for (bool stale : {false, true}) {
      TempFolder dir;
      if (c.container) WriteFileBytes(dir / c.container, c.bytes);
      if (stale) WriteFileBytes(dir / "index.txt", "[Version]\r\nVersion=1\r\n");
      EXPECT_EQ(UnpackIndexFile((dir / "index.dat").c_str(), (dir / "index.txt").c_str()), 0);
      EXPECT_FALSE(PathExists(dir / "index.txt")) << (stale ? "an old text was left" : "");
    }
  }
}

TEST(UnpackIndexFile, TextThatCannotBeCreatedFails) {
  TempFolder dir;
  WriteFileBytes(dir / "index.dat", Container(4));
  // The container is good, but the folder missing does not exist, so the failure comes from
  // creating the text.
  EXPECT_EQ(UnpackIndexFile((dir / "index.dat").c_str(), (dir / "missing\\index.txt").c_str()), 0);
}

}  // namespace
}  // namespace upd
