#include "session/install_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/text.h"
#include "index/crc32.h"
#include "index/index_pack.h"
#include "package/archive.h"
#include "session/process_index.h"
#include "test_env.h"

namespace upd {
namespace {

using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// The CRC as decimal text, the form in which records and the index hold it.
std::string CrcText(std::string_view bytes) {
  return std::to_string(Crc32(0, bytes.data(), bytes.size()));
}

// A client folder (also the executable's folder) and a download folder holding the files
// of hand-built records.
class InstallTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, and log takes folders as settings takes
  // log. That order must stay as it is below.
  InstallTest() : log(folders.programFolder), settings(log) {}

  void SetUp() override {
    // The folders end in a backslash, because file names are appended to them directly.
    CopyText(folders.programFolder, dir / "game\\");
    CopyText(folders.exeFolder, folders.programFolder);
    CopyText(folders.downloadFolder, dir / "down\\");
    test::MakeFolders(dir / "game\\log");
    test::MakeFolders(dir / "down");
    CopyText(settings.versionSection, "Client");
    work.version = 7;
    work.majorVersion = 2;
  }

  // Adds a downloaded file and its record at the front of the list.
  FileRecord& Add(const char* name, const char* method, std::string_view content = "data") {
    auto r = std::make_unique<FileRecord>();
    CopyText(r->fileName, name);
    CopyText(r->localPath, folders.programFolder);
    std::string download = std::string(folders.downloadFolder) + name;
    CopyText(r->downloadPath, download);
    // The CRC is that of the content, so a record is good as it comes. A test that wants a failure
    // spoils a field afterwards through the returned reference.
    CopyText(r->crc, CrcText(content));
    CopyText(r->updateFileMethod, method);
    r->downloadState = kDownloadDone;
    r->needUpdate = 1;
    WriteFileBytes(download, content);
    // The old head becomes the new record's successor before the new record becomes the head. The
    // records themselves do not move, so references from earlier calls stay valid until the list
    // is reset.
    r->next = std::move(files);
    files = std::move(r);
    return *files;
  }

  std::string Game(const char* name) const { return std::string(folders.programFolder) + name; }
  std::string Down(const char* name) const { return std::string(folders.downloadFolder) + name; }
  std::string Log() const { return ReadFileBytes(Game("log\\update.log")); }
  // The order in which the files appear in the log's success lines.
  std::vector<std::string> InstalledOrder(std::vector<std::string> names) const {
    // Sorts by the place of the first mention in the log. The spaces around a name keep it from
    // matching as part of a path, and a name that is not logged sorts to the end.
    std::string log = Log();
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return log.find(" " + a + " ") < log.find(" " + b + " ");
    });
    return names;
  }
  int VersionCfg(const char* key) const {
    std::string path = Game("version.cfg");
    // The default of -1 marks a missing file or key, which is how tests see that no version was
    // written.
    return static_cast<int>(::GetPrivateProfileIntA("Client", key, -1, path.c_str()));
  }

  TempFolder dir;
  LocalFolders folders;
  UpdateLog log;
  UpdateRunSettings settings;
  std::unique_ptr<FileRecord> files;
  InstallWork work;
  InstallOutcome outcome;

  // The work gets a plain pointer and the fixture keeps the records, so a test can still look at
  // them after the run.
  int Install() {
    work.files = files.get();
    outcome = FileInstaller(work, settings, folders).InstallFiles();
    return outcome.result;
  }
};

TEST_F(InstallTest, CopiesInListOrderAndWritesVersion) {
  Add("A.dat", "Copy", "a");
  Add("B.dat", "Copy", "b");
  Add("C.dat", "Copy", "c");
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(ReadFileBytes(Game("B.dat")), "b");
  EXPECT_FALSE(test::PathExists(Down("B.dat"))) << "installed downloads are deleted";
  // Added as A, B, C and installed as C, B, A, from the front of the list.
  EXPECT_EQ(InstalledOrder({"A.dat", "B.dat", "C.dat"}),
            (std::vector<std::string>{"C.dat", "B.dat", "A.dat"}));
  EXPECT_EQ(VersionCfg("Version"), 7);
  EXPECT_EQ(VersionCfg("MajorVersion"), 2);
  EXPECT_FALSE(outcome.restartNeeded);
}

// The list runs C, L1, B, L2, A. L1 is the first record marked, so it is put off to the end, while
// L2 keeps its turn between B and A. The lower-case mark on L1 shows that letter case does not
// count.
TEST_F(InstallTest, LastRuleInstallsTheFirstMarkedRecordAfterAllOthers) {
  Add("A.dat", "Copy");
  Add("L2.dat", "Last;Copy");
  Add("B.dat", "Copy");
  Add("L1.dat", "last;Copy");
  Add("C.dat", "Copy");
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(InstalledOrder({"A.dat", "B.dat", "C.dat", "L1.dat", "L2.dat"}),
            (std::vector<std::string>{"C.dat", "B.dat", "L2.dat", "A.dat", "L1.dat"}))
      << "the second \"Last;\" is an item that does nothing and installs in its turn";
  EXPECT_TRUE(test::PathExists(Game("L2.dat")));
}

// The good ok.dat stands before bad.dat in the list, so it is handled first and still must not
// replace the old file. Replacing has to wait until all the files have passed their checks.
TEST_F(InstallTest, AFailedFileLeavesTheClientAsItWas) {
  WriteFileBytes(Game("ok.dat"), "old");
  Add("L.dat", "Last;Copy");
  FileRecord& bad = Add("bad.dat", "Copy");
  // The download itself is intact; the record now states a CRC that it does not have.
  CopyText(bad.crc, "1");
  Add("ok.dat", "Copy", "new");
  EXPECT_EQ(Install(), 0);
  EXPECT_EQ(ReadFileBytes(Game("ok.dat")), "old") << "nothing is replaced";
  EXPECT_FALSE(test::PathExists(Game("L.dat")));
  EXPECT_EQ(test::ListFiles(folders.programFolder), (std::vector<std::string>{"ok.dat"}))
      << "no staged file stays behind";
  for (const char* name : {"bad.dat", "ok.dat", "L.dat"}) {
    EXPECT_TRUE(test::PathExists(Down(name))) << name << ": downloads stay for a later run";
  }
  EXPECT_EQ(VersionCfg("Version"), -1) << "version.cfg is not written";
  EXPECT_NE(Log().find(std::string("bad.dat")), std::string::npos);
}

TEST_F(InstallTest, MethodLists) {
  struct Case {
    const char* method;
    int result;
    const char* why;
  } cases[] = {
      {"Copy;;Package", 1, "an empty item ends the list"},
      {"Copy;", 1, "a final ; ends the list"},
      {"Copy;Package", 0, "the copy takes the download, the package item finds no source"},
      {"Something;Copy", 1, "unknown items do nothing"},
      {"", 1, "an empty list installs nothing and succeeds"},
      {"Package(x.pak", 0, "a name without \")\" is refused"},
      {"Package(..\\x.pak)", 0, "a name that climbs out is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    files.reset();
    Add("m.dat", c.method);
    // Compares only zero with non-zero. In the first row a Package item stands after the empty one
    // and would fail as in the row for Copy;Package, so success shows that it is not reached.
    EXPECT_EQ(Install() != 0, c.result == 1);
  }
  // Where the climbing name would have landed: one folder above the game folder.
  EXPECT_FALSE(test::PathExists(dir / "x.pak"));
}

// The name in brackets is a path below the program folder and replaces the record's file name,
// which the log then shows too. The data folder does not exist beforehand and has to be created.
TEST_F(InstallTest, PackageNameBecomesTheTarget) {
  FileRecord& r = Add("upd.dat", "Package(data\\res.pak)");
  EXPECT_EQ(Install(), 1) << "no archive yet: copied as the archive";
  EXPECT_EQ(ReadFileBytes(Game("data\\res.pak")), "data");
  EXPECT_STREQ(r.fileName, "data\\res.pak");
  EXPECT_NE(Log().find("data\\res.pak"), std::string::npos);
}

TEST_F(InstallTest, PackageItemsMergeIntoTheInstalledArchive) {
  ASSERT_TRUE(WriteArchive(Game("res.pak"), 0, {{1, 0, 0, "one"}}));
  FileRecord& good = Add("res.pak", "Package");
  ASSERT_TRUE(WriteArchive(good.downloadPath, 0, {{2, 0, 0, "two"}}));
  // The archive was written over the bytes that Add had stored, so the record needs the CRC of the
  // new content.
  CopyText(good.crc, CrcText(ReadFileBytes(good.downloadPath)));
  EXPECT_EQ(Install(), 1);
  ArchiveHeader header;
  ASSERT_TRUE(
      DecodeArchiveHeader(ReadFileBytes(Game("res.pak")).substr(0, kArchiveHeaderSize), header));
  // One entry was installed and one came with the update, under different first numbers, so both
  // must be there after the merge.
  EXPECT_EQ(header.entryCount, 2u);
  EXPECT_FALSE(test::PathExists(Down("res.pak")));
  char line[600];
  std::snprintf(line, sizeof line, msg::kInstallFileOk, Down("res.pak").c_str(),
                Game("res.pak").c_str());
  EXPECT_NE(Log().find(line), std::string::npos) << "download path and archive path";

  files.reset();
  WriteFileBytes(Game("a.dat"), "old");
  Add("a.dat", "Copy", "new");
  const std::string archive = ReadFileBytes(Game("res.pak"));
  // The CRC fits these bytes, so the refusal has to come from reading them as an archive. The
  // installed archive and the plain file beside it must both stay as they were.
  Add("res.pak", "Package", "not an archive update");
  EXPECT_EQ(Install(), 0);
  EXPECT_EQ(ReadFileBytes(Game("a.dat")), "old") << "refused before anything was replaced";
  EXPECT_EQ(ReadFileBytes(Game("res.pak")), archive);
  EXPECT_TRUE(test::PathExists(Down("res.pak")));
}

TEST_F(InstallTest, CleanUpRemovesTheEmptiedServerFoldersOnly) {
  // Downloads lie below the download folder in the server's folders; what else lies there
  // (a partial download, a folder the updater did not fill) stays.
  for (const char* sub : {"a\\b", "a\\c", "d", "keep"}) test::MakeFolders(Down(sub));
  WriteFileBytes(Down("a\\c\\other.dat.tmp"), "partial");
  // Moves a download from the root of the download folder into a subfolder and points the record
  // there. The file name and local path stay, so x.dat still installs directly into the game
  // folder.
  auto moveTo = [&](FileRecord& r, const char* path) {
    ::MoveFileA(r.downloadPath, Down(path).c_str());
    CopyText(r.downloadPath, Down(path));
  };
  moveTo(Add("x.dat", "Copy"), "a\\b\\x.dat");
  moveTo(Add("y.dat", "Copy"), "a\\c\\y.dat");
  moveTo(Add("z.dat", "Copy"), "d\\z.dat");
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(ReadFileBytes(Game("x.dat")), "data");
  EXPECT_FALSE(test::PathExists(Down("a\\b"))) << "emptied";
  EXPECT_FALSE(test::PathExists(Down("d")));
  EXPECT_TRUE(test::PathExists(Down("a\\c\\other.dat.tmp")));
  EXPECT_TRUE(test::PathExists(Down("keep"))) << "not on any download's way";
  EXPECT_TRUE(test::PathExists(folders.downloadFolder)) << "the download folder itself stays";
}

TEST_F(InstallTest, RebootSetsTheRestartFlagAndText) {
  Add("r.dat", "Copy").reboot = 1;
  EXPECT_EQ(Install(), 1);
  EXPECT_TRUE(outcome.restartNeeded);
  char line[600];
  // With a restart pending the line names the file and the program folder, where the plain success
  // line has two full paths.
  std::snprintf(line, sizeof line, msg::kInstallFileOkRestart, "r.dat", folders.programFolder);
  EXPECT_NE(Log().find(line), std::string::npos);
}

// A read-only file must be replaced and then be writable, while hidden and system carry over to
// the new file. In the second row hidden stays and read-only goes.
TEST_F(InstallTest, ReplacedFilesKeepHiddenAndSystemButNotReadOnly) {
  struct Case {
    DWORD before;
    DWORD after;
  } cases[] = {
      {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN},
      {FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN,
       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    files.reset();
    WriteFileBytes(Game("a.dat"), "old");
    ASSERT_TRUE(::SetFileAttributesA(Game("a.dat").c_str(), c.before));
    Add("a.dat", "Copy", "new");
    EXPECT_EQ(Install(), 1);
    EXPECT_EQ(ReadFileBytes(Game("a.dat")), "new");
    // Limits the comparison to the three attributes in question, as Windows may set others such as
    // archive. The normal attribute falls outside the mask and so counts as none of them.
    DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    DWORD now = ::GetFileAttributesA(Game("a.dat").c_str());
    EXPECT_EQ(now & kept, c.after & kept);
    ::SetFileAttributesA(Game("a.dat").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// Each record misses one condition: the first two are not downloaded, the third is not needed.
// Passing over them is no failure, so the run succeeds and writes the version.
TEST_F(InstallTest, OnlyDoneAndNeededRecordsAreInstalled) {
  Add("wait.dat", "Copy").downloadState = kDownloadWaiting;
  Add("failed.dat", "Copy").downloadState = kDownloadFailed;
  Add("current.dat", "Copy").needUpdate = 0;
  EXPECT_EQ(Install(), 1);
  EXPECT_FALSE(test::PathExists(Game("wait.dat")));
  EXPECT_FALSE(test::PathExists(Game("failed.dat")));
  EXPECT_FALSE(test::PathExists(Game("current.dat")));
  EXPECT_EQ(VersionCfg("Version"), 7);
}

TEST_F(InstallTest, EmptyListStillWritesVersionAndRunsThePackageStep) {
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(VersionCfg("Version"), 7);
  EXPECT_EQ(VersionCfg("MajorVersion"), 2);
  // In a package mode the run goes on with the chain's step after the file update.
  CProcessIndex index(settings, folders);
  IndexOutcome updated;
  updated.versions.index = 7;
  EXPECT_EQ(ResultForPackageStep(index.AfterFileUpdate(updated)), UPDATE_RESULT_DONE)
      << "an empty base built";
}

TEST_F(InstallTest, ASignedReleaseHoldsEveryFileToItsSha256) {
  // The SHA-256 of the text data, the content that Add writes by default. The CRC is right in all
  // the rows, so only the verified flag and this hash decide.
  const std::string ofData = "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7";
  struct Case {
    bool verified;
    std::string sha256;
    int result;
    const char* why;
  } cases[] = {
      {false, std::string(64, '0'), 1, "an unsigned release has only the CRC"},
      {true, std::string(64, '0'), 0, "signed: a SHA-256 the file does not have"},
      {true, ofData, 1, "signed: the file's SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    files.reset();
    CopyText(Add("a.dat", "Copy").sha256, c.sha256);
    work.releaseVerified = c.verified;
    EXPECT_EQ(Install(), c.result);
  }
}

TEST_F(InstallTest, SelfUpdateWritesTheScriptAndInstallsNothingElse) {
  // The script goes to the session's folders.
  LocalFolders saved = Folders();
  // The shared folders are replaced for the one call and put back before the checks on the script.
  // The EXPECT in between does not end the test, so they are restored even when it fails.
  Folders() = folders;
  Add("UpdateDLL.dll", "Copy");
  work.selfUpdate = true;
  EXPECT_EQ(Install(), 1);
  Folders() = saved;
  std::string script = ReadFileBytes(Down("updateself.bat"));
  // The script copies to a second name beside the target and moves it over the target only if the
  // copy succeeded, so an interrupted copy cannot leave half a file in its place.
  EXPECT_NE(script.find("COPY \"" + Down("UpdateDLL.dll") + "\" \"" + Game("UpdateDLL.dll.updnew") +
                        "\" && MOVE /Y \"" + Game("UpdateDLL.dll.updnew") + "\" \"" +
                        Game("UpdateDLL.dll") + "\""),
            std::string::npos)
      << script;
  EXPECT_FALSE(test::PathExists(Game("UpdateDLL.dll")));
  EXPECT_TRUE(test::PathExists(Down("UpdateDLL.dll"))) << "left for the script to copy";
  // The new file is not in place yet when the run ends, so the version must not be recorded.
  EXPECT_EQ(VersionCfg("Version"), -1);
}

// Takes the record through the real path: server list, index, download, install. The index states
// no UpdateFileMethod, and the file is still expected to be copied into place.
TEST_F(InstallTest, InstallsWhatTheIndexListed) {
  WriteFileBytes(Down("update2.ini"), "[base7]\r\nIsBaseVersion=1\r\nVersion=7\r\n");
  WriteFileBytes(Down("increment.txt"), "");
  WriteFileBytes(Down("index.dat"),
                 PackIndexFile("[Version]\r\nVersion=8\r\nMajorVersion=1\r\n[f]\r\n"
                               "UpdateFileFlag=1\r\nFileName=f.dat\r\nFileSize=3\r\n"
                               "Version=1\r\nCRC=" +
                               CrcText("new") +
                               "\r\nReboot=0\r\nBelong=1\r\n"
                               "LocalPath=%PROGRAMDIR\\data\r\n"));
  settings.clientProtocol = -1;
  CProcessIndex index(settings, folders);
  char baseFolder[kMaxPath];
  index.ReadServerDescription(Down("update2.ini").c_str(), baseFolder);
  IndexOutcome listed =
      index.ProcessIndex(Down("index.dat").c_str(), Down("increment.txt").c_str(), false);
  ASSERT_EQ(listed.verdict, kIndexOk);
  ASSERT_TRUE(listed.files);
  FileRecord& r = *listed.files;
  // The folder is the section name of the base version in update2.ini, with a slash added.
  EXPECT_STREQ(r.remotePath, "base7/");
  WriteFileBytes(r.downloadPath, "new");  // what the file phase does
  r.downloadState = kDownloadDone;
  // Moving the list passes on the ownership but leaves the record where it is, so r stays valid.
  files = std::move(listed.files);
  work.majorVersion = listed.versions.major;
  // The index says version 8 and the server list 7. Version.cfg must get the number from the
  // index, in place of the 7 that the fixture had set.
  work.version = listed.versions.index;
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(ReadFileBytes(Game("data\\f.dat")), "new");
  EXPECT_EQ(VersionCfg("Version"), 8);
  EXPECT_EQ(VersionCfg("MajorVersion"), 1);
}

}  // namespace
}  // namespace upd
