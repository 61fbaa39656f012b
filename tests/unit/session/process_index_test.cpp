#include "session/process_index.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/text.h"
#include "index/crc32.h"
#include "index/index_pack.h"
#include "package/tak_package.h"
#include "test_env.h"

namespace upd {
namespace {

using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// Keeps a missing key apart from an empty one, since the two differ: a missing LocalPath means the
// program folder, while an empty LocalPath gets the section refused.
constexpr const char* kOmit = "<omit>";

// The checksum as decimal text, the form in which the index, increment.txt and update2.ini carry
// it.
std::string CrcText(std::string_view bytes) {
  return std::to_string(Crc32(0, bytes.data(), bytes.size()));
}

// A file section of "index.txt" whose file "<name>.dat" holds "data" and is selected for
// installed version 0; `changes` replaces values, kOmit drops a key.
std::string FileSection(const std::string& name,
                        const std::map<std::string, std::string>& changes = {}) {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"UpdateFileFlag", "TRUE"}, {"FileName", name + ".dat"}, {"FileSize", "4"}, {"Version", "1"},
      {"CRC", CrcText("data")},   {"Reboot", "FALSE"},         {"Belong", "1"},
  };
  // A key that is not among the defaults is appended, so `changes` can also add keys such as
  // RemotePath or UpdateRelative.
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& kv : keys) {
      if (kv.first == key) kv.second = value, found = true;
    }
    if (!found) keys.emplace_back(key, value);
  }
  std::string text = "[" + name + "]\r\n";
  for (const auto& [key, value] : keys) {
    // Only the exact kOmit text drops the line; an empty value is still written as "key=".
    if (value != kOmit) text += key + "=" + value + "\r\n";
  }
  return text;
}

// A client folder (also the executable's folder, home of version.cfg), a download folder
// and a temporary folder; the server list names base folder "base100/" for protocol 3.
class ProcessIndexTest : public ::testing::Test {
 protected:
  ProcessIndexTest() : log(folders.programFolder), settings(log) {}

  void SetUp() override {
    // The folder strings end in a backslash because Game and Down append the file name directly.
    CopyText(folders.programFolder, dir / "game\\");
    CopyText(folders.exeFolder, folders.programFolder);
    CopyText(folders.downloadFolder, dir / "down\\");
    CopyText(folders.tempFolder, dir / "tmp\\");
    for (const char* sub : {"game\\log", "down", "tmp"}) test::MakeFolders(dir / sub);
    CopyText(settings.versionSection, "Client");
    // Runs with -1 are accepted without naming a protocol; the protocol test sets 9 and 3 itself.
    settings.clientProtocol = -1;
    WriteFileBytes(Down("update2.ini"),
                   "[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n");
    WriteFileBytes(Down("increment.txt"), "");
    // Created after the folders and settings are filled and both descriptors written, then given
    // update2.ini before any ProcessIndex call: the base folder it returns becomes the front of
    // every record's remotePath.
    index = std::make_unique<CProcessIndex>(settings, folders);
    char baseFolder[kMaxPath];
    ASSERT_EQ(index->ReadServerDescription(Down("update2.ini").c_str(), baseFolder), 1);
    ASSERT_STREQ(baseFolder, "base100/");
  }

  std::string Game(const std::string& name) const { return folders.programFolder + name; }
  std::string Down(const std::string& name) const { return folders.downloadFolder + name; }
  std::string Log() const { return ReadFileBytes(Game("log\\update.log")); }

  void SetInstalledVersion(int v) {
    ::WritePrivateProfileStringA("Client", "CurVersion", std::to_string(v).c_str(),
                                 Game("version.cfg").c_str());
  }

  // Processes the descriptors in the download folder; `work` is what ProcessIndex handed.
  int ProcessFiles() {
    // Replaces the previous outcome and with it the record list, so a reference taken from First()
    // does not outlive the next run.
    work = index->ProcessIndex(Down("index.dat").c_str(), Down("increment.txt").c_str(),
                               releaseVerified);
    return work.verdict;
  }
  int Process(const std::string& indexText) {
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. Tests
    // that need index.dat missing, damaged or byte for byte known call ProcessFiles instead.
    EXPECT_TRUE(WriteFileBytes(Down("index.dat"), PackIndexFile(indexText)));
    return ProcessFiles();
  }

  // Names in list order, which is the reverse of the index: sections A then B come out as B, A,
  // since each new record is put in front.
  std::vector<std::string> Listed() const {
    std::vector<std::string> names;
    for (const FileRecord* r = work.files.get(); r; r = r->next.get()) {
      names.push_back(r->section);
    }
    return names;
  }
  // Valid only while the list has at least one record.
  const FileRecord& First() const { return *work.files; }

  TempFolder dir;
  LocalFolders folders;
  UpdateLog log;
  UpdateRunSettings settings;
  std::unique_ptr<CProcessIndex> index;
  bool releaseVerified = false;
  IndexOutcome work;
};

TEST_F(ProcessIndexTest, VersionSectionVerdicts) {
  struct Case {
    int needVersion, indexVersion, installed, verdict;
    const char* why;
  } cases[] = {
      {5, 9, 4, kIndexClientTooOld, "older than NeedVersion"},
      {5, 9, 5, kIndexOk, "at NeedVersion"},
      {0, 7, 8, kIndexClientTooNew, "newer than the index"},
      {0, 7, 7, kIndexOk, "at the index version"},
      {-1, 7, 0, kIndexOk, "NeedVersion below 1 is no limit"},
  };
  // Both limits are inclusive: with NeedVersion 5, version 4 is too old and 5 passes; with index
  // version 7, version 8 is too new and 7 passes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetInstalledVersion(c.installed);
    std::string text = "[Version]\r\nVersion=" + std::to_string(c.indexVersion) +
                       "\r\nNeedVersion=" + std::to_string(c.needVersion) +
                       "\r\nMajorVersion=3\r\nWebDown=http://example.invalid/full\r\n" +
                       FileSection("A");
    EXPECT_EQ(Process(text), c.verdict);
    // Checked for the refused cases too: the versions and the web address must be filled in even
    // when the verdict stops the run.
    EXPECT_EQ(work.versions.installed, c.installed);
    EXPECT_EQ(work.versions.major, 3);
    EXPECT_EQ(work.webDown, "http://example.invalid/full");
  }
}

TEST_F(ProcessIndexTest, BrokenIndexFailsWithItsMessage) {
  ::DeleteFileA(Down("index.dat").c_str());
  EXPECT_EQ(ProcessFiles(), kIndexFailed);
  EXPECT_NE(Log().find(msg::kDownloadedIndexCorrupt), std::string::npos);
  // This text is packed properly, so the container opens and the failure comes from the lack of
  // sections.
  EXPECT_EQ(Process("; no sections\r\n"), kIndexFailed) << "an index without sections";
  // Source mode reports the same failure with another message, because the index then was not
  // downloaded.
  settings.sourceMode = 1;
  // Written raw, without PackIndexFile, so that the container itself is what cannot be read.
  WriteFileBytes(Down("index.dat"), "not a container");
  EXPECT_EQ(ProcessFiles(), kIndexFailed);
  EXPECT_NE(Log().find(msg::kLocalIndexCorrupt), std::string::npos);
}

TEST_F(ProcessIndexTest, ProtocolSelectsTheRequestedVersion) {
  // The server list offers only protocol 3, so 9 finds no entry. With 3 the entry's Version=100
  // becomes the requested version.
  settings.clientProtocol = 9;
  EXPECT_EQ(Process(FileSection("A")), kIndexUnknownProtocol);
  settings.clientProtocol = 3;
  EXPECT_EQ(Process(FileSection("A")), kIndexOk);
  EXPECT_EQ(work.versions.requested, 100);
}

TEST_F(ProcessIndexTest, DroppedSectionsLeaveTheRestOfTheIndex) {
  struct Case {
    std::string section;
    // False for sections that are passed over as not meant for this client, true for those refused
    // because a value is missing or bad.
    bool logged;
    const char* why;
  } cases[] = {
      {FileSection("X", {{"UpdateFileFlag", kOmit}}), false, "not a file section"},
      {FileSection("X", {{"UpdateFileFlag", "yes"}}), false, "flag is TRUE or 1 only"},
      {FileSection("X", {{"FileName", kOmit}}), true, "FileName required"},
      {FileSection("X", {{"FileSize", "0"}}), true, "FileSize 0"},
      {FileSection("X", {{"Version", kOmit}}), true, "Version required"},
      {FileSection("X", {{"CRC", kOmit}}), true, "CRC required"},
      {FileSection("X", {{"Reboot", kOmit}}), true, "Reboot required"},
      {FileSection("X", {{"Belong", kOmit}}), false, "no Belong selects no version"},
      {FileSection("X", {{"LocalPath", ""}}), true, "present but empty LocalPath"},
      {FileSection("X", {{"FileName", "..\\evil.dll"}}), true, "FileName climbs out"},
      {FileSection("X", {{"FileName", "C:\\evil.dll"}}), true, "absolute FileName"},
      {FileSection("X", {{"FileName", "con.dat"}}), true, "device name"},
      {FileSection("X", {{"LocalPath", "C:\\Windows\\"}}), true, "absolute LocalPath"},
      {FileSection("X", {{"LocalPath", "%SYSTEMDIR%"}}), true, "system folder, release unsigned"},
      {FileSection("X", {{"LocalPath", "%windir%"}}), true, "Windows folder, release unsigned"},
      {FileSection("X", {{"LocalPath", "%PROGRAMDIR\\..\\x"}}), true, "subfolder climbs out"},
      {FileSection("X", {{"Version", std::string(20, '1')}}), true, "Version over 19"},
      {FileSection("X", {{"CRC", std::string(20, '1')}}), true, "CRC over 19"},
      {FileSection("X", {{"UpdateFileMethod", "Package(x.pak;Copy"}}), true,
       "package name without )"},
      {FileSection("X", {{"UpdateFileMethod", "Copy;Package(..\\x.pak)"}}), true,
       "package name climbs out"},
      {FileSection("X", {{"UpdateFileMethod", "Package()"}}), true, "empty package name"},
      {FileSection(std::string(100, 'S')), true, "section name over 99"},
      {FileSection("X", {{"Belong", std::string(10240, '1')}}), true, "mask over 10239"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ::DeleteFileA(Game("log\\update.log").c_str());
    // The bad section stands between two good ones, so B in the list shows that reading went on
    // after the refusal, and A that earlier records were kept. The verdict stays kIndexOk.
    ASSERT_EQ(Process(FileSection("A") + c.section + FileSection("B")), kIndexOk);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(work.recordCount, 2);
    EXPECT_EQ(Log().empty(), !c.logged) << Log();
  }
}

// The log names the key a section is refused for; where a section fails both, the checks
// of where the file goes come before UpdateFileMethod.
TEST_F(ProcessIndexTest, TheLogNamesTheRefusedKey) {
  // An empty package name is refused by itself, so pairing it with a bad path shows which of the
  // two checks runs first.
  const std::string badMethod = "Package()";
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    const char* key;
  } cases[] = {
      {"X", {{"Version", std::string(20, '1')}}, "Version"},
      {"X",
       {{"LocalPath", "%SYSTEMDIR%"}, {"UpdateFileMethod", badMethod}},
       "LocalPath (a system folder, and the release is not signed)"},
      {"X", {{"LocalPath", "%PROGRAMDIR\\..\\x"}, {"UpdateFileMethod", badMethod}}, "LocalPath"},
      {"X", {{"RemotePath", "../"}, {"UpdateFileMethod", badMethod}}, "RemotePath"},
      {"X", {{"UpdateFileMethod", badMethod}}, "UpdateFileMethod"},
      {std::string(100, 'S'), {}, "[section]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ::DeleteFileA(Game("log\\update.log").c_str());
    // Even an index whose only section is refused gives kIndexOk; the refusal shows in the log
    // alone.
    ASSERT_EQ(Process(FileSection(c.name, c.changes)), kIndexOk);
    char line[kMaxPath * 2];
    // The log cuts the section name to 99 characters, so the section of 100 S is expected with 99.
    std::snprintf(line, sizeof line, msg::kIndexSectionRefused, c.name.substr(0, 99).c_str(),
                  c.key);
    // The line end belongs to the match: without it the plain "LocalPath" would also be found in
    // the longer message about a system folder.
    EXPECT_NE(Log().find(std::string(line) + "\r\n"), std::string::npos) << Log();
  }
}

TEST_F(ProcessIndexTest, DescriptorsAreCheckedAgainstTheBaseRecord) {
  // Packed once and written unchanged in each pass, because the digests cover the bytes of
  // index.dat and not the text inside it.
  const std::string container = PackIndexFile(FileSection("A"));
  const std::string increment = "; no update packages\r\n";
  // Builds the size and CRC lines for one descriptor. A delta of 0 gives the true value and 1 a
  // value just off it, so ("Index", container, 0, 1) yields a right IndexSize and a wrong
  // IndexCRC.
  auto keys = [](const char* name, const std::string& bytes, std::uint32_t sizeDelta,
                 std::uint32_t crcDelta) {
    return std::string(name) + "Size=" + std::to_string(bytes.size() + sizeDelta) + "\r\n" + name +
           "CRC=" + std::to_string(Crc32(0, bytes.data(), bytes.size()) + crcDelta) + "\r\n";
  };
  struct Case {
    std::string keys;
    int verdict;
    const char* why;
  } cases[] = {
      {"", kIndexOk, "a list of an older publisher names no digests"},
      {keys("Index", container, 0, 0) + keys("Increment", increment, 0, 0), kIndexOk,
       "both descriptors match"},
      {keys("Index", container, 0, 1), kIndexFailed, "index.dat has another CRC"},
      {keys("Index", container, 1, 0), kIndexFailed, "index.dat has another size"},
      {keys("Increment", increment, 0, 1), kIndexFailed, "increment.txt has another CRC"},
      {"IndexSize=12x\r\nIndexCRC=1\r\n", kIndexFailed, "a damaged key matches nothing"},
  };
  // Absent digests are accepted, but one that is present has to match: "12x" is not taken as 12 or
  // as absent, and the run fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ::DeleteFileA(Game("log\\update.log").c_str());
    WriteFileBytes(Down("update2.ini"),
                   "[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n" + c.keys);
    char baseFolder[kMaxPath];
    // Read again in each pass, since the digests are taken from the base record at this call and
    // not by ProcessIndex.
    ASSERT_EQ(index->ReadServerDescription(Down("update2.ini").c_str(), baseFolder), 1);
    WriteFileBytes(Down("index.dat"), container);
    WriteFileBytes(Down("increment.txt"), increment);
    EXPECT_EQ(ProcessFiles(), c.verdict);
    // The message must appear exactly when the verdict is a failure, so a failure for some other
    // reason would not pass here.
    EXPECT_EQ(Log().find("differ from update2.ini") != std::string::npos, c.verdict == kIndexFailed)
        << Log();
  }
}

TEST_F(ProcessIndexTest, SystemFoldersOnlyForAVerifiedRelease) {
  // ProcessFiles hands this flag to ProcessIndex. The same two LocalPath values are refused in the
  // dropped sections test, where it stays false.
  releaseVerified = true;
  ASSERT_EQ(Process(FileSection("A", {{"LocalPath", "%SYSTEMDIR%"}}) +
                    FileSection("B", {{"LocalPath", "%WINDIR%"}})),
            kIndexOk);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(Log().empty()) << Log();
}

TEST_F(ProcessIndexTest, RecordFieldsAndListOrder) {
  // Has the size and CRC that FileSection("current") names, so there is nothing to update and the
  // section gives no record.
  WriteFileBytes(Game("current.dat"), "data");
  ASSERT_EQ(
      Process("[Install]\r\nRunBefore=before.exe\r\nRunAfter=after.exe\r\n" +
              FileSection("A", {{"RemotePath", "."}, {"Reboot", "no"}}) + FileSection("current") +
              FileSection("B", {{"RemotePath", "./x"}, {"LocalPath", "%PROGRAMDIR\\data"}}) +
              FileSection("C", {{"RemotePath", "sub/"}, {"Description", "text"}})),
      kIndexOk);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"C", "B", "A"}))
      << "the file already present with its CRC is not listed";
  EXPECT_EQ(work.recordCount, 3);
  EXPECT_EQ(work.runBefore, "before.exe");
  EXPECT_EQ(work.runAfter, "after.exe");
  const FileRecord& c = First();
  // The base folder read from update2.ini followed by the section's own RemotePath: "base100/" and
  // "sub/".
  EXPECT_STREQ(c.remotePath, "base100/sub/");
  EXPECT_STREQ(c.localPath, folders.programFolder) << "LocalPath missing";
  // The remote folder is repeated below the download folder with a backslash, so files of the same
  // name from different folders do not overwrite each other.
  EXPECT_EQ(std::string(c.downloadPath), Down("sub\\C.dat")) << "the server's folder is kept";
  EXPECT_STREQ(c.updateFileMethod, "Copy");
  EXPECT_STREQ(c.description, "text");
  EXPECT_EQ(c.reboot, 0);
  EXPECT_EQ(c.needUpdate, 1);
  EXPECT_EQ(c.needDownload, 1);
  EXPECT_EQ(c.downloadState, kDownloadWaiting);
  const FileRecord& b = *c.next;
  EXPECT_STREQ(b.remotePath, "base100/") << "./x counts as empty";
  // The value has no closing percent sign and no final backslash; the program folder is put in and
  // the backslash added.
  EXPECT_EQ(std::string(b.localPath), Game("data\\"));
  const FileRecord& a = *b.next;
  EXPECT_STREQ(a.remotePath, "base100/") << ". counts as empty";
  EXPECT_EQ(a.reboot, 1) << "Reboot other than FALSE or 0";
  EXPECT_EQ(a.belong, 0) << "the installed version the mask selected";
}

TEST_F(ProcessIndexTest, SharedFilesBecomePackageRecords) {
  WriteFileBytes(Game("present.dat"), "data");
  ASSERT_EQ(Process(FileSection("A", {{"Belong", "-1"},
                                      {"FileType", "2"},
                                      {"FileRelate", "5"},
                                      {"UpdateFileMethod", "Package(res.pak);Copy"}}) +
                    FileSection("present", {{"Belong", "-1"}})),
            kIndexOk);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(First().belong, -1);
  // These records keep the order of the index, A before present, unlike the file list, which is
  // reversed. The size is asserted because the lines below index into the vector.
  ASSERT_EQ(work.package.files.size(), 2u) << "every -1 section, needed or not";
  const PackageFileRecord& p = work.package.files[0];
  // The name inside Package(...) takes the place of FileName; present.dat further down has no such
  // method and keeps its own name.
  EXPECT_STREQ(p.name, "res.pak");
  EXPECT_STREQ(p.directory, folders.programFolder);
  EXPECT_EQ(std::string(p.crc), CrcText("data"));
  EXPECT_EQ(p.fileType, 2);
  EXPECT_EQ(p.fileRelate, 5);
  EXPECT_STREQ(work.package.files[1].name, "present.dat");
}

TEST_F(ProcessIndexTest, MaskFollowsTheInstalledVersion) {
  SetInstalledVersion(2);
  // The mask is read from its right end, starting at version 0. For version 2 the third character
  // from the right counts: 1 in 0110 and 0 in 1011, so only A is selected. Read from the left,
  // both would be.
  ASSERT_EQ(Process("[Version]\r\nVersion=9\r\n" + FileSection("A", {{"Belong", "0110"}}) +
                    FileSection("B", {{"Belong", "1011"}})),
            kIndexOk);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(First().belong, 2);
}

TEST_F(ProcessIndexTest, PackageModeThreeKeepsRelatedFiles) {
  settings.packageMode = 3;
  test::MakeFolders(Game("updatepak"));
  WriteFileBytes(Game("updatepak\\base_5.tak"), "x");
  // A stays although it is not an updater file and C sets the self-update flag; in other modes
  // that flag would drop A. B goes because it has no FileRelate.
  ASSERT_EQ(Process(FileSection("A", {{"FileRelate", "1"}}) + FileSection("B") +
                    FileSection("C", {{"FileRelate", "1"}, {"UpdateRelative", "TRUE"}})),
            kIndexOk);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(work.recordCount, 2);
  EXPECT_TRUE(work.selfUpdate) << "still set; the list is filtered by FileRelate";
  EXPECT_FALSE(test::PathExists(Game("updatepak\\base_5.tak")));
}

TEST_F(ProcessIndexTest, SelfUpdateKeepsOnlyTheUpdatersFiles) {
  // The flag is taken as "1" and as "true" in lower case, so the comparison ignores case.
  ASSERT_EQ(Process(FileSection("A") + FileSection("U", {{"UpdateRelative", "1"}}) +
                    FileSection("B") + FileSection("V", {{"UpdateRelative", "true"}})),
            kIndexOk);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"V", "U"}));
  EXPECT_EQ(work.recordCount, 2);
  EXPECT_TRUE(work.selfUpdate);
  // Runs on the same CProcessIndex object, so a flag left over from the first load would show
  // here.
  EXPECT_EQ(Process(FileSection("A")), kIndexOk);
  EXPECT_FALSE(work.selfUpdate) << "reset by the next load";
}

TEST_F(ProcessIndexTest, SourceModeChecksTheFilesFound) {
  settings.sourceMode = 1;
  WriteFileBytes(Down("A.dat"), "data");
  WriteFileBytes(Down("B.dat"), "damaged");
  // A matches its CRC, B is there with other content and C is absent. B and C both end as failed,
  // and all three stay in the list.
  ASSERT_EQ(Process(FileSection("A") + FileSection("B") + FileSection("C")), kIndexOk);
  // In source mode the unpacked index goes to the temporary folder, so the source folder is not
  // written to.
  EXPECT_TRUE(test::PathExists(folders.tempFolder + std::string("index.txt")));
  std::map<std::string, int> states;
  for (const FileRecord* r = work.files.get(); r; r = r->next.get()) {
    states[r->section] = r->downloadState;
  }
  EXPECT_EQ(states, (std::map<std::string, int>{
                        {"A", kDownloadDone}, {"B", kDownloadFailed}, {"C", kDownloadFailed}}));
  char line[600];
  std::snprintf(line, sizeof line, msg::kFileMissingOrCorrupt, Down("B.dat").c_str());
  EXPECT_NE(Log().find(line), std::string::npos);
}

TEST_F(ProcessIndexTest, SourceModeFindsFilesAtTheirPathThenUnderTheirBareName) {
  settings.sourceMode = 1;
  test::MakeFolders(Down("new\\sub"));
  WriteFileBytes(Down("new\\sub\\A.dat"), "data");
  // If the bare name were tried first, this content would fail the CRC check and A would not end
  // as done.
  WriteFileBytes(Down("A.dat"), "stale");  // a folder of earlier versions: the path wins
  WriteFileBytes(Down("B.dat"), "data");   // only under its bare name
  ASSERT_EQ(Process(FileSection("A", {{"RemotePath", "new/sub/"}}) +
                    FileSection("B", {{"RemotePath", "old/"}})),
            kIndexOk);
  std::map<std::string, std::pair<std::string, int>> found;
  for (const FileRecord* r = work.files.get(); r; r = r->next.get()) {
    found[r->section] = {r->downloadPath, r->downloadState};
  }
  // The state is converted to int so that the pair has the same type as the one in the map.
  EXPECT_EQ(found["A"], std::make_pair(Down("new\\sub\\A.dat"), int{kDownloadDone}));
  // downloadPath is changed to the place where the file was found, not left at old\B.dat.
  EXPECT_EQ(found["B"], std::make_pair(Down("B.dat"), int{kDownloadDone}));
}

TEST_F(ProcessIndexTest, RemotePathsAndSizesTheDownloadFolderCanHold) {
  struct Case {
    std::map<std::string, std::string> keys;
    bool listed;
    std::uint32_t size;
    const char* why;
  } cases[] = {
      {{{"RemotePath", "../../"}}, false, 0, "a remote folder that climbs out"},
      {{{"RemotePath", "a/CON/"}}, false, 0, "a device name in the remote folder"},
      {{{"RemotePath", "x/"}, {"FileSize", "2147483648"}}, true, 0x80000000u, "2 GiB"},
      {{{"FileSize", "4294967295"}}, true, 0xFFFFFFFFu, "4 GiB - 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(Process(FileSection("A", c.keys) + FileSection("B")), kIndexOk);
    EXPECT_EQ(work.recordCount, c.listed ? 2 : 1);
    if (c.listed) {
      // B comes after A in the index and so heads the list; A is the next record.
      EXPECT_EQ(work.files->next->fileSize, c.size);
    }
  }
}

TEST_F(ProcessIndexTest, PackageDownloadsRefuseHostileNames) {
  WriteFileBytes(
      Down("increment.txt"),
      "[up110]\r\nVersion=110\r\nFileName=update110.tak\r\nFileSize=4\r\nCRC=" + CrcText("data") +
          "\r\n[up120]\r\nVersion=120\r\nFileName=..\\evil.tak\r\nFileSize=4\r\n"
          "[up130]\r\nVersion=130\r\nFileName=update130.tak\r\nFileSize=0\r\n");
  // PackageDownload looks names up in the increment list, so the descriptors have to be processed
  // first.
  ASSERT_EQ(Process(FileSection("A")), kIndexOk);
  auto download = [&](const char* name) {
    return index->PackageDownload(name, 0, folders.downloadFolder);
  };
  std::unique_ptr<FileRecord> r = download("update110.tak");
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->section, "up110");
  // A package lies in the folder named after its own section, not below the base folder.
  EXPECT_STREQ(r->remotePath, "up110/");
  EXPECT_STREQ(r->localPath, folders.programFolder);
  EXPECT_EQ(std::string(r->downloadPath), Down("update110.tak"));
  EXPECT_EQ(r->belong, -1);
  EXPECT_EQ(r->checkVersionMethod, 3);
  ::DeleteFileA(Game("log\\update.log").c_str());
  EXPECT_FALSE(download("..\\evil.tak"));
  EXPECT_NE(Log().find("FileName"), std::string::npos) << "the refused name is logged";
  EXPECT_FALSE(download("update130.tak")) << "size 0";
  EXPECT_FALSE(download("unknown.tak"));
  // Four bytes with the listed CRC: the name that gave a record above now gives null, because the
  // file is already there.
  WriteFileBytes(Down("update110.tak"), "data");
  EXPECT_FALSE(download("update110.tak")) << "a package already downloaded is not listed again";
}

TEST_F(ProcessIndexTest, APackageDecisionHandsOverItsDownloads) {
  settings.packageMode = kPackageModeUpdate;
  WriteFileBytes(Down("increment.txt"),
                 "[up110]\r\nVersion=110\r\nFileName=update110.tak\r\nFileSize=4\r\n"
                 "[up120]\r\nVersion=120\r\nMergeUpdate=110\r\nFileName=update120.tak\r\n"
                 "FileSize=4\r\n");
  ASSERT_EQ(Process(FileSection("A")), kIndexOk);
  EXPECT_TRUE(work.PackageStep());
  EXPECT_EQ(work.package.decision, kChainDownloadUpdates);
  // Update 120 builds on 110 through MergeUpdate, so both are wanted, the newest first. The record
  // list is built by putting each one in front, which turns the order round: up110, then up120.
  EXPECT_EQ(work.package.downloads, (std::vector<std::string>{"update120.tak", "update110.tak"}));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"up110", "up120"}))
      << "the packages are the work, not the index's files";
  EXPECT_EQ(work.recordCount, 2);
}

// Base mode with a base in the chain's store (the launcher's folder, game\), while the run
// keeps its index text and package downloads elsewhere: the download folder down\ is not
// game\update2\, and a source folder run unpacks the index into tmp\.
class PackageFoldersTest : public ProcessIndexTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because it fills the folders that are copied into the
    // process-wide ones below.
    ProcessIndexTest::SetUp();
    // The package installer works in the process-wide folders, as a run's do.
    saved_ = Folders();
    Folders() = folders;
    settings.packageMode = kPackageModeBase;
    // The same version as the base package written below.
    SetInstalledVersion(100);
    test::MakeFolders(Game("updatepak"));
    ASSERT_TRUE(WriteTak(Game("updatepak\\base_100.tak"), 100, {{"A", "data"}}));
  }
  // Also runs when an ASSERT in SetUp has failed. saved_ is set before the asserts of this class,
  // so the process-wide folders are put back and later tests do not see deleted ones.
  void TearDown() override { Folders() = saved_; }

  // Writes a package whose entries get size and CRC from their own data, so a mismatch in a test
  // comes from the index and not from the package. An empty list gives a package with a version
  // only.
  static bool WriteTak(const std::string& path, std::uint32_t version,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    CTakPackage p;
    p.SetVersion(version);
    for (const auto& [name, data] : files) {
      TakEntry e;
      e.name = name;
      e.size = static_cast<std::uint32_t>(data.size());
      e.crc = Crc32(0, data.data(), data.size());
      e.loaded = true;
      e.data = data;
      p.Insert(e);
    }
    return p.Write(path);
  }

  LocalFolders saved_;
};

TEST_F(PackageFoldersTest, TheBaseTheIndexConfirmsStays) {
  for (int sourceMode : {0, 1}) {
    SCOPED_TRACE(sourceMode);
    settings.sourceMode = sourceMode;
    // "A" of the index has the CRC of "data", the base's entry "A", which the client lacks.
    EXPECT_EQ(Process("[Version]\r\nVersion=100\r\n" + FileSection("A")), kIndexOk);
    EXPECT_EQ(work.package.decision, kChainInstallPlanned) << "the base's install is planned";
    EXPECT_TRUE(test::PathExists(Game("updatepak\\base_100.tak")));
    EXPECT_FALSE(test::PathExists(Game("pak\\A"))) << "left to the run's switch";
  }
  EXPECT_EQ(Process("[Version]\r\nVersion=100\r\n" + FileSection("A", {{"CRC", CrcText("other")}})),
            kIndexOk)
      << "a base the index does not confirm leaves the run to the file update";
  EXPECT_FALSE(test::PathExists(Game("updatepak\\base_100.tak")));
}

// The launcher asks for 110, an update package on base 100: one already in the download (or
// source) folder with the list's CRC is not fetched again; one of an older version is removed
// from the run's own download folder, never from a source folder.
TEST_F(PackageFoldersTest, ADownloadedUpdatePackageIsFoundWhereTheRunPutIt) {
  // Base 100 is in the store and 110 is asked for, so the chain needs update110 on top of it.
  settings.requestedVersion = 110;
  WriteFileBytes(Down("increment.txt"),
                 "[up110]\r\nVersion=110\r\nFileName=update110.tak\r\nFileSize=4\r\nCRC=" +
                     CrcText("data") + "\r\n");
  for (int sourceMode : {0, 1}) {
    for (bool downloaded : {false, true}) {
      SCOPED_TRACE(std::to_string(sourceMode) + (downloaded ? " downloaded" : " not downloaded"));
      settings.sourceMode = sourceMode;
      ::DeleteFileA(Down("update110.tak").c_str());
      if (downloaded) WriteFileBytes(Down("update110.tak"), "data");
      // Written anew in each pass, because a pass outside source mode removes it.
      ASSERT_TRUE(WriteTak(Down("update90.tak"), 90, {}));
      ASSERT_EQ(Process("[Version]\r\nVersion=110\r\n" + FileSection("A")), kIndexOk);
      EXPECT_EQ(work.package.decision, kChainDownloadUpdates);
      EXPECT_EQ(work.package.downloads, std::vector<std::string>{"update110.tak"});
      // The decision and the wanted names are the same in all four passes; only the records
      // differ. With the package present the list is empty, so nothing is fetched, though the step
      // still has to be carried out.
      EXPECT_EQ(Listed(),
                downloaded ? std::vector<std::string>{} : std::vector<std::string>{"up110"});
      EXPECT_EQ(test::PathExists(Down("update90.tak")), sourceMode == 1) << "older than the base";
      EXPECT_TRUE(test::PathExists(Game("updatepak\\base_100.tak")));
    }
  }
}

TEST_F(ProcessIndexTest, UnloadRemovesTheIndexTexts) {
  ASSERT_EQ(Process(FileSection("A")), kIndexOk);
  ASSERT_TRUE(test::PathExists(Down("index.txt")));
  // Destroying the object is what removes both texts, so they must not be needed once it is gone.
  index.reset();
  EXPECT_FALSE(test::PathExists(Down("index.txt")));
  EXPECT_FALSE(test::PathExists(Down("increment.txt")));
}

TEST(ResultForPackageStep, MapsChainCodesToRunResults) {
  struct Case {
    int code;
    int result;
  } cases[] = {{0, 25}, {7, 25}, {5, 21}, {4, 10}, {2, 26}, {12, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ResultForPackageStep(c.code), c.result);
  }
}

TEST(VerdictForChainDecision, MapsPackageDecisions) {
  struct Case {
    int decision, verdict;
  } cases[] = {{4, 10}, {9, 10}, {5, 21}, {6, 26}, {7, 25},
               {0, 25}, {10, 1}, {11, 1}, {12, 1}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    EXPECT_EQ(VerdictForChainDecision(c.decision), c.verdict);
  }
}

}  // namespace
}  // namespace upd
