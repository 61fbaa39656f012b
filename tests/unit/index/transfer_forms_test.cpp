/*
 * Checks the short texts that describe other ways to fetch a file: as a patch against an older
 * copy or as a compressed file. The first tests parse values alone and write them back, and one
 * fixes the server file names. The last goes through ReadFileSection, which must take in these
 * values without letting a bad or unknown one spoil the section.
 */
#include "index/transfer_forms.h"

#include <gtest/gtest.h>

#include <string>

#include "index/file_section.h"
#include "index/ini_reader.h"

namespace upd {
namespace {

const std::string kSha(64, 'a');
// Capital digits on purpose: the digest must be accepted and come back exactly as written.
const std::string kOtherSha(64, 'B');

TEST(TransferForms, PatchValues) {
  struct Case {
    std::string value;
    bool reads;
    const char* why;
  } cases[] = {
      {"100,7,20,9", true, "unsigned form"},
      {"100,7,20,9," + kSha + "," + kOtherSha, true, "signed form: both digests"},
      {"4294967295,4294967295,1,0", true, "32-bit limits"},
      {"4294967296,7,20,9", false, "size beyond 32 bits"},
      {"0,7,20,9", false, "a base of no bytes"},
      {"100,7,0,9", false, "a patch of no bytes"},
      {"100,7,20", false, "a field missing"},
      {"100,7,20,9," + kSha, false, "one digest alone"},
      {"100,7,20,9," + kSha + "," + kSha + ",1", false, "a field too many"},
      {"100,7,20,9," + kSha + "," + kSha.substr(1), false, "a digest one digit short"},
      {"100,-7,20,9", false, "a sign"},
      {"100, 7,20,9", false, "a blank inside"},
      {"0100,7,20,9", true, "leading zero is still decimal"},
      {"", false, "empty"},
      {",,,", false, "empty fields"},
      {std::string(1000, ','), false, "many fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The comparison further down is between patches, not texts: 0100 reads as 100 and is written
    // without the zero, yet gives the same patch.
    std::optional<FilePatch> patch = ParsePatchValue(c.value);
    ASSERT_EQ(patch.has_value(), c.reads);
    if (!patch) continue;
    // What the publisher writes reads back as the same patch.
    EXPECT_EQ(ParsePatchValue(FormatPatchValue(*patch)), patch);
  }
  // The order is base size and CRC, patch size and CRC, then the base digest and the patch digest.
  const FilePatch read = *ParsePatchValue("100,7,20,9," + kSha + "," + kOtherSha);
  EXPECT_EQ(read.base.size, 100u);
  EXPECT_EQ(read.base.crc, 7u);
  EXPECT_EQ(read.base.sha256, kSha);
  EXPECT_EQ(read.patch.size, 20u);
  EXPECT_EQ(read.patch.crc, 9u);
  EXPECT_EQ(read.patch.sha256, kOtherSha);
}

TEST(TransferForms, CompressedValues) {
  EXPECT_EQ(ParseCompressedValue("50,3")->size, 50u);
  EXPECT_EQ(ParseCompressedValue("50,3," + kSha)->sha256, kSha);
  EXPECT_FALSE(ParseCompressedValue("50"));
  EXPECT_FALSE(ParseCompressedValue("0,3"));
  // A third field that is no digest fails the whole value; it is not dropped to leave an unsigned
  // form.
  EXPECT_FALSE(ParseCompressedValue("50,3,xyz"));
  EXPECT_FALSE(ParseCompressedValue("50,3," + kSha + ",1"));
  const ServedBytes served = *ParseCompressedValue("50,3," + kSha);
  EXPECT_EQ(ParseCompressedValue(FormatCompressedValue(served)), served);
}

TEST(TransferForms, ServerNames) {
  // The CRC is padded to eight capital hex digits, so 0xAB12 becomes 0000AB12.
  EXPECT_EQ(PatchFileName("game.exe", 0xAB12), "game.exe.0000AB12.patch");
  EXPECT_EQ(CompressedFileName("data.pak"), "data.pak.zst");
}

// Puts the extra keys after a complete section and expects no fault, so each caller also proves
// that its keys leave the section readable.
FileSection ReadSection(const std::string& extraKeys) {
  IniReader parsed;
  EXPECT_TRUE(
      parsed.Parse("[S]\r\nUpdateFileFlag=TRUE\r\nFileName=a.dat\r\nFileSize=4\r\n"
                   "Version=1\r\nCRC=123\r\nReboot=FALSE\r\n" +
                   extraKeys));
  IniProfileReader ini(std::move(parsed));
  FileSectionRead read = ReadFileSection(ini, "S", "v5/");
  EXPECT_EQ(read.fault, SectionFault::kNone);
  return read.values;
}

TEST(TransferForms, TheFileSectionReadsThemAndIgnoresOtherKeys) {
  // Keys this updater does not know (a later one's) leave the section as it was.
  FileSection plain = ReadSection("FutureKey=1,2,3\r\nPatchMode=fancy\r\n");
  EXPECT_TRUE(plain.forms.Empty());
  EXPECT_EQ(plain.fileName, "a.dat");

  // Patch2 is present but unreadable, so it is skipped and Patch3 still counts; Patch4 is missing,
  // so Patch5 is never reached. Bases of 10 and 30 bytes remain.
  FileSection s = ReadSection(
      "Patch1=10,1,2,3\r\nPatch2=bad\r\nPatch3=30,3,4,5\r\nPatch5=50,5,6,7\r\n"
      "Compressed=3,9\r\n");
  // A value that does not read is skipped; the numbering ends at the first missing key.
  ASSERT_EQ(s.forms.patches.size(), 2u);
  EXPECT_EQ(s.forms.patches[0].base.size, 10u);
  EXPECT_EQ(s.forms.patches[1].base.size, 30u);
  ASSERT_TRUE(s.forms.compressed);
  EXPECT_EQ(s.forms.compressed->size, 3u);
  // A bad Compressed value only removes that form; the file can still be fetched whole.
  EXPECT_FALSE(ReadSection("Compressed=x\r\n").forms.compressed);
}

}  // namespace
}  // namespace upd
