/*
 * Runs the file and folder helpers on real files, in a scratch folder where one is needed. Each
 * test sets up a state, calls a helper and then looks at the disk as well as the return value,
 * because some results say less than they seem to. The folder tests use the real system queries,
 * with single ones replaced to force a failure.
 */
#include "env/file_helpers.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "env/local_folders.h"
#include "env/system_queries.h"
#include "test_env.h"

namespace upd {
namespace {

using test::TempFolder;
using test::WriteFileBytes;

TEST(FileExists, FilesYesFoldersAndMissingNo) {
  TempFolder dir;
  WriteFileBytes(dir / "a.txt", "x");
  EXPECT_TRUE(FileExists((dir / "a.txt").c_str()));
  EXPECT_FALSE(FileExists((dir / "missing.txt").c_str()));
  ::CreateDirectoryA((dir / "sub").c_str(), nullptr);
  // A folder has attributes too, so existence on disk alone must not be enough for a yes.
  EXPECT_FALSE(FileExists((dir / "sub").c_str()));
}

TEST(CreateFolderPath, CreatesEveryLevelAndReportsTheLast) {
  TempFolder dir;
  std::string deep = dir / "a\\b\\c";
  EXPECT_EQ(CreateFolderPath(deep.c_str()), 0);
  EXPECT_NE(::GetFileAttributesA((dir / "a\\b\\c").c_str()), INVALID_FILE_ATTRIBUTES);
  // The result speaks for the last level only, so -1 does not mean that the path is missing.
  EXPECT_EQ(CreateFolderPath(deep.c_str()), -1) << "an existing last folder gives -1";
  EXPECT_EQ(CreateFolderPath((dir / "x\\y\\").c_str()), -1)
      << "a final backslash ends on a made folder";
  EXPECT_NE(::GetFileAttributesA((dir / "x\\y").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(CreateFolderPath, ForwardSlashesSeparateToo) {
  TempFolder dir;
  // The path is joined by hand because the "/" operator of TempFolder would turn the forward
  // slashes into backslashes before the call.
  EXPECT_EQ(CreateFolderPath((dir.Path() + "m/n/o").c_str()), 0);
  EXPECT_NE(::GetFileAttributesA((dir / "m\\n\\o").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(CreateFolderPath, GbkTrailBackslashIsPartOfTheName) {
  TempFolder dir;
  // "\x95\x5C" is one character; the folder is "a\x95\x5C" + "b", not "a\x95" and "b".
  std::string path = dir /
                     "a\x95\x5C"
                     "b";
  EXPECT_EQ(CreateFolderPath(path.c_str()), 0);
  // Taking the byte 0x5C for a separator would have created this shorter folder on the way.
  EXPECT_EQ(::GetFileAttributesA((dir / "a\x95").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(DeleteFilesInFolder, DeletesFilesKeepsFolders) {
  TempFolder dir;
  WriteFileBytes(dir / "1.bin", "1");
  WriteFileBytes(dir / "2.bin", "2");
  ::CreateDirectoryA((dir / "keep").c_str(), nullptr);
  WriteFileBytes(dir / "keep\\inner.bin", "3");
  // The result is 1 although the subfolder and its file remain; only files directly in the folder
  // count.
  EXPECT_EQ(DeleteFilesInFolder(dir.Path().c_str()), 1);
  EXPECT_FALSE(FileExists((dir / "1.bin").c_str()));
  EXPECT_FALSE(FileExists((dir / "2.bin").c_str()));
  EXPECT_TRUE(FileExists((dir / "keep\\inner.bin").c_str()));
}

TEST(DeleteFilesInFolder, StopsAtAFileThatCannotGo) {
  TempFolder dir;
  WriteFileBytes(dir / "locked.bin", "1");
  // The handle shares reading but not deletion, so Windows refuses to delete the file while it is
  // open.
  HANDLE h = ::CreateFileA((dir / "locked.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(DeleteFilesInFolder(dir.Path().c_str()), 0);
  ::CloseHandle(h);
  // The same call succeeds once the handle is closed, which shows that the open handle was the
  // only obstacle.
  EXPECT_EQ(DeleteFilesInFolder(dir.Path().c_str()), 1);
}

TEST(ReplaceFileSafely, ReplacesWholeOrNotAtAll) {
  TempFolder dir;
  WriteFileBytes(dir / "new.bin", "new bytes");
  WriteFileBytes(dir / "target.bin", "old");
  ::SetFileAttributesA((dir / "target.bin").c_str(), FILE_ATTRIBUTE_READONLY);
  // Windows refuses to overwrite a read-only file directly, so success shows that the attribute
  // does not block the replacement.
  EXPECT_TRUE(ReplaceFileSafely((dir / "new.bin").c_str(), (dir / "target.bin").c_str()))
      << "a read-only target too";
  EXPECT_EQ(test::ReadFileBytes(dir / "target.bin"), "new bytes");
  EXPECT_EQ(test::ReadFileBytes(dir / "new.bin"), "new bytes") << "the source stays";

  EXPECT_FALSE(ReplaceFileSafely((dir / "missing.bin").c_str(), (dir / "target.bin").c_str()));
  // A target held open without sharing cannot be replaced: it keeps its bytes.
  HANDLE held = ::CreateFileA((dir / "target.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The source exists this time, so the refusal can only come from the held target.
  WriteFileBytes(dir / "newer.bin", "newer");
  EXPECT_FALSE(ReplaceFileSafely((dir / "newer.bin").c_str(), (dir / "target.bin").c_str()));
  ::CloseHandle(held);
  EXPECT_EQ(test::ReadFileBytes(dir / "target.bin"), "new bytes");
  // ListFiles sorts its names, so the order is fixed, and a leftover temporary file would appear
  // as a fourth entry.
  EXPECT_EQ(test::ListFiles(dir.Path()),
            (std::vector<std::string>{"new.bin", "newer.bin", "target.bin"}))
      << "no staged copy stays behind";
}

TEST(ReadIniFlag, Table) {
  TempFolder dir;
  std::string ini = dir / "index.txt";
  // The value must match as a whole: "1" is a yes but "11" is not. An empty value, a missing key
  // and a missing section all read as 0.
  WriteFileBytes(ini,
                 "[t1]\r\nUpdateFileFlag=TRUE\r\n[t2]\r\nUpdateFileFlag=true\r\n"
                 "[t3]\r\nUpdateFileFlag=1\r\n[f1]\r\nUpdateFileFlag=FALSE\r\n"
                 "[f2]\r\nUpdateFileFlag=0\r\n[f3]\r\nUpdateFileFlag=yes\r\n"
                 "[f4]\r\nUpdateFileFlag=\r\n[f5]\r\nOther=1\r\n[f6]\r\nUpdateFileFlag=11\r\n");
  for (const char* s : {"t1", "t2", "t3"}) EXPECT_EQ(ReadIniFlag(ini.c_str(), s), 1) << s;
  for (const char* s : {"f1", "f2", "f3", "f4", "f5", "f6", "missing"}) {
    EXPECT_EQ(ReadIniFlag(ini.c_str(), s), 0) << s;
  }
}

// Both replacements return 0, the way the Windows functions report failure. Their parameters
// differ in order: the first takes the size before the buffer, the second the buffer before the
// size.
DWORD WINAPI NoTempPath(DWORD, LPSTR) { return 0; }
UINT WINAPI NoWindowsDirectory(LPSTR, UINT) { return 0; }

TEST(DetermineFolders, FillsEveryFolderWithBackslashAndDefaults) {
  LocalFolders f;
  ASSERT_TRUE(DetermineFolders(f));
  for (const char* folder : {f.windowsFolder, f.systemFolder, f.currentFolder, f.exeFolder,
                             f.tempFolder, f.downloadFolder, f.programFolder}) {
    EXPECT_TRUE(EndsWithBackslash(folder)) << folder;
  }
  EXPECT_EQ(std::string(f.downloadFolder), std::string(f.exeFolder) + "update2\\");
  EXPECT_STREQ(f.programFolder, f.exeFolder);
  char exe[MAX_PATH];
  ::GetModuleFileNameA(nullptr, exe, MAX_PATH);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(std::string(exe).rfind(f.exeFolder, 0), 0u) << "exeFolder is the executable's folder";
}

TEST(DetermineFolders, TempFallbackIsCreated) {
  // Starting from the real queries leaves just one of them failing, so the outcome can be traced
  // to it.
  SystemQueries q = SystemQueries::Real();
  q.tempPath = &NoTempPath;
  LocalFolders f;
  EXPECT_TRUE(DetermineFolders(f, q)) << "the temporary folder does not fail the call";
  EXPECT_STREQ(f.tempFolder, "C:\\Temp\\");
  DWORD attr = ::GetFileAttributesA("C:\\Temp");
  // The invalid value has all bits set, including the directory bit, so it must be ruled out
  // before that bit is tested.
  ASSERT_NE(attr, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attr & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(DetermineFolders, FailedSystemQueryFailsTheCall) {
  SystemQueries q = SystemQueries::Real();
  // Unlike the temporary folder, the Windows folder has no fallback, so its failure is the
  // caller's to handle.
  q.windowsDirectory = &NoWindowsDirectory;
  LocalFolders f;
  EXPECT_FALSE(DetermineFolders(f, q));
}

}  // namespace
}  // namespace upd
