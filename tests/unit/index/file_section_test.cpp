/*
 * Builds the text of one INI section, parses it with IniReader and checks what ReadFileSection
 * makes of it. Read starts from six keys that are accepted and applies the changes of a case, so a
 * case names only what it is about. One test pairs changed sections with the expected fault, often
 * right at a length limit. The other checks the values read, the defaults for keys left out and
 * the copy into a FileRecord.
 */
#include "index/file_section.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "index/ini_reader.h"

namespace upd {
namespace {

// Read leaves out a key with this value, which is not the same as an empty one: without LocalPath
// the default applies, while an empty LocalPath is a fault.
constexpr const char* kOmit = "<omit>";
// These 3 characters go in front of RemotePath and count towards its length limit.
constexpr const char* kBase = "v5/";

// A section the reader accepts, with `changes` applied (kOmit drops a key), read by the
// updater's own INI reader.
FileSectionRead Read(const std::map<std::string, std::string>& changes,
                     const std::string& section = "S") {
  // A vector keeps the keys in this order: a changed value stays in its place and a new key goes
  // to the end.
  std::vector<std::pair<std::string, std::string>> keys = {
      {"UpdateFileFlag", "TRUE"}, {"FileName", "a.dat"}, {"FileSize", "4"},
      {"Version", "1"},           {"CRC", "123"},        {"Reboot", "FALSE"},
  };
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& kv : keys) {
      // The comma puts both assignments under the if, so found is set only on a match.
      if (kv.first == key) kv.second = value, found = true;
    }
    if (!found) keys.emplace_back(key, value);
  }
  std::string text = "[" + section + "]\r\n";
  for (const auto& [key, value] : keys) {
    if (value != kOmit) text += key + "=" + value + "\r\n";
  }
  IniReader parsed;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function has
  // to return one.
  EXPECT_TRUE(parsed.Parse(text));
  IniProfileReader ini(std::move(parsed));
  return ReadFileSection(ini, section, kBase);
}

TEST(FileSection, RefusesASectionForTheFirstKeyThatFails) {
  const std::string longest(kMaxPath - 1, 'a');  // the longest text a path field holds
  // The limits are tried from both sides. With 259 as the longest path, "v5/" and 257 characters
  // make 260 and are refused, while 256 characters make 259 and pass. In the same way "Copy;" and
  // 255 characters make a method list of 260, one too many.
  struct Case {
    std::map<std::string, std::string> changes;
    SectionFault fault;
    const char* why;
  } cases[] = {
      {{}, SectionFault::kNone, "the base section"},
      {{{"FileName", kOmit}}, SectionFault::kFileName, "FileName required"},
      {{{"FileName", "..\\evil.dll"}}, SectionFault::kFileName, "the validator refuses it"},
      {{{"FileName", longest + "a"}}, SectionFault::kFileName, "too long for the field"},
      {{{"FileSize", kOmit}}, SectionFault::kFileSize, "FileSize required"},
      {{{"FileSize", "0"}, {"Version", kOmit}}, SectionFault::kFileSize, "the first fault counts"},
      {{{"Version", kOmit}}, SectionFault::kVersion, "Version required"},
      {{{"Version", std::string(20, '1')}}, SectionFault::kVersion, "Version over 19 bytes"},
      {{{"Version", std::string(19, '1')}}, SectionFault::kNone, "Version of 19 bytes"},
      {{{"CRC", ""}}, SectionFault::kCrc, "CRC empty"},
      {{{"CRC", std::string(20, '1')}}, SectionFault::kCrc, "CRC over 19 bytes"},
      {{{"Reboot", kOmit}}, SectionFault::kReboot, "Reboot required"},
      {{{"Belong", std::string(10240, '1')}}, SectionFault::kBelong, "mask over 10239 bytes"},
      {{{"Belong", std::string(10239, '1')}}, SectionFault::kNone, "mask of 10239 bytes"},
      {{{"RemotePath", longest + "/"}}, SectionFault::kRemotePath, "RemotePath over 259"},
      {{{"RemotePath", std::string(kMaxPath - 3, 'r')}},
       SectionFault::kRemotePath,
       "the base folder and RemotePath over 259"},
      {{{"RemotePath", std::string(kMaxPath - 4, 'r')}},
       SectionFault::kNone,
       "the base folder and RemotePath of 259"},
      {{{"LocalPath", ""}}, SectionFault::kLocalPath, "present but empty LocalPath"},
      {{{"LocalPath", longest + "a"}}, SectionFault::kLocalPath, "LocalPath over 259"},
      {{{"UpdateFileMethod", "Package(x.pak;Copy"}},
       SectionFault::kUpdateFileMethod,
       "package name without )"},
      {{{"UpdateFileMethod", "Copy;Package(..\\x.pak)"}},
       SectionFault::kUpdateFileMethod,
       "package name climbs out"},
      {{{"UpdateFileMethod", "Copy;" + std::string(kMaxPath - 5, 'x')}},
       SectionFault::kUpdateFileMethod,
       "method list over 259"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FileSectionRead read = Read(c.changes);
    // A refused section still counts as a file section: the flag alone decides isFile, and the
    // fault tells what is wrong with the rest.
    EXPECT_TRUE(read.isFile);
    // Comparing the key texts makes a failure print the key's name. The std::string on one side
    // makes it a comparison of contents and not of pointers.
    EXPECT_EQ(SectionFaultKey(read.fault), std::string(SectionFaultKey(c.fault)));
  }
  // The name has as many characters as its field has bytes, which leaves no room for the
  // terminator.
  EXPECT_EQ(Read({}, std::string(kSectionNameSize, 'S')).fault, SectionFault::kSectionName);
  EXPECT_STREQ(SectionFaultKey(SectionFault::kSectionName), "[section]");
  EXPECT_FALSE(Read({{"UpdateFileFlag", kOmit}}).isFile);
  EXPECT_FALSE(Read({{"UpdateFileFlag", "yes"}}).isFile) << "TRUE or 1 only";
  EXPECT_TRUE(Read({{"UpdateFileFlag", "1"}}).isFile);
}

TEST(FileSection, ReadsEveryValueOfASection) {
  FileSectionRead read = Read({{"FileSize", "4294967295"},
                               {"CheckVersionMethod", "5"},
                               {"Version", "2026.12.18"},
                               {"Reboot", "TRUE"},
                               {"UpdateRelative", "1"},
                               {"FileType", "3"},
                               {"FileRelate", "1"},
                               {"Belong", "-1"},
                               {"SharedNeedReboot", "true"},
                               {"RemotePath", "data/maps/"},
                               {"LocalPath", "%PROGRAMDIR\\data\\maps\\"},
                               {"Description", std::string(250, 'd')},
                               {"NeedDownload", "0"},
                               {"UpdateFileMethod", "Last;Package(p.pak)"},
                               {"SHA256", std::string(64, 'f')}});
  ASSERT_EQ(read.fault, SectionFault::kNone);
  // This refers into read, so it shows the second section's values once read is assigned again
  // below. The later checks therefore name read.values.
  const FileSection& v = read.values;
  EXPECT_EQ(v.fileName, "a.dat");
  // 4294967295 is the largest 32-bit size and must not be cut to the signed range.
  EXPECT_EQ(v.fileSize, 0xFFFFFFFFu);
  EXPECT_EQ(v.checkVersionMethod, 5);
  EXPECT_EQ(v.version, "2026.12.18");
  EXPECT_EQ(v.crc, "123");
  EXPECT_EQ(v.reboot, 1);
  EXPECT_EQ(v.updateRelative, 1);
  EXPECT_EQ(v.fileType, 3);
  EXPECT_EQ(v.fileRelate, 1);
  EXPECT_EQ(v.belong, "-1");
  EXPECT_EQ(v.sharedNeedReboot, 1);
  EXPECT_EQ(v.remoteFolder, "data/maps/");
  // remoteFolder keeps the folder as the section gives it, while remotePath has the base folder in
  // front.
  EXPECT_EQ(v.remotePath, "v5/data/maps/");
  EXPECT_EQ(v.localPath, "%PROGRAMDIR\\data\\maps\\");
  EXPECT_EQ(v.description, std::string(kDescriptionMaxChars, 'd')) << "cut to its field";
  EXPECT_EQ(v.needDownload, 0);
  EXPECT_EQ(v.updateFileMethod, "Last;Package(p.pak)");
  EXPECT_EQ(v.sha256, std::string(64, 'f'));

  FileRecord record;
  // The section keeps belong as text and the record holds a number, so "-1" becomes -1 here.
  CopySectionValues(v, record);
  EXPECT_EQ(record.belong, -1);
  EXPECT_STREQ(record.remotePath, "v5/data/maps/");
  EXPECT_STREQ(record.version, "2026.12.18");
  EXPECT_EQ(record.fileSize, 0xFFFFFFFFu);

  // What a section leaves out.
  read = Read({{"RemotePath", "./old"}, {"SHA256", std::string(65, 'f')}});
  ASSERT_EQ(read.fault, SectionFault::kNone);
  EXPECT_EQ(read.values.remoteFolder, "") << "\"./\" counts as no folder";
  EXPECT_EQ(read.values.remotePath, kBase);
  EXPECT_EQ(read.values.localPath, "%PROGRAMDIR%");
  EXPECT_EQ(read.values.updateFileMethod, "Copy");
  EXPECT_EQ(read.values.needDownload, 1);
  EXPECT_EQ(read.values.sharedNeedReboot, 0);
  EXPECT_EQ(read.values.reboot, 0);
  EXPECT_EQ(read.values.belong, "");
  EXPECT_EQ(read.values.sha256, "") << "too long to be a SHA-256";
  // The record still holds -1 from the first copy, so an empty belong has to be written as 0 and
  // not just skipped.
  CopySectionValues(read.values, record);
  EXPECT_EQ(record.belong, 0);
}

}  // namespace
}  // namespace upd
