/*
 * Exercises publishing and verifying on real temporary folders: a fixture fills a small client
 * folder, Publish turns it into a versioned tree, and the tests read the list, index and packages
 * back or let Verify judge them. Many tests damage the finished tree on purpose and compare the
 * exact problem text. The publish options live in the fixture and carry over from one step to the
 * next, so a further publish into the same tree needs a higher version first. Most steps go
 * through helpers that empty the problem list before they run. One test starts the command-line
 * tool as a child process, because only a separate process can be killed halfway.
 */
#include "publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "index/crc32.h"
#include "index/file_section.h"
#include "index/index_pack.h"
#include "ini_file.h"
#include "native_names.h"
#include "package/tak_package.h"
#include "copy_folder.h"
#include "test_env.h"

namespace upd::publisher {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// Feeds the failure output of the assertions, one formatted problem per line, so a failed publish
// or verify shows what it reported.
std::string Joined(const std::vector<Problem>& problems) {
  std::string text;
  for (const Problem& p : problems) text += FormatProblem(p) + "\n";
  return text;
}

// The publisher's command run as a child process, to be killed while it works.
class PublisherProcess {
 public:
  // Starts the tool at once. Callers check Started() before they poll, since a failed start leaves
  // no process to wait for.
  explicit PublisherProcess(const std::vector<std::string>& args) {
    const std::string tool = test::ToNativePath(UPDATE_PUBLISHER_PATH);
#ifdef _WIN32
    // Each argument is put in quotes without any escaping, so callers pass none that holds a
    // double quote or ends in a backslash.
    std::string line = "\"" + tool + "\"";
    for (const std::string& a : args) line += " \"" + a + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // CreateProcessA may write into its command line, so it gets the string's own buffer and not a
    // constant. The null application name makes Windows take the program from the quoted first
    // part of the line.
    started_ = ::CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process_) != 0;
    // Only the process handle is needed later, for polling and killing; it stays open until Kill
    // closes it.
    if (started_) ::CloseHandle(process_.hThread);
#else
    // The array only points into tool and args, so both must stay alive until the fork has copied
    // them. The const_cast is there because execv takes non-const pointers; the null added at the
    // end marks where the list stops.
    std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    // The child either becomes the tool or leaves through _exit, which skips the exit handlers and
    // buffered output it inherited from the test program. A failed exec therefore shows up as a
    // process that ended early, not as Started() being false.
    if (pid_ == 0) {
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
    // Only the parent gets here; fork gives it the child's id, or -1 when no process could be
    // made.
    started_ = pid_ > 0;
#endif
  }
  // Ends a child that a failed assertion left running, so it cannot go on writing into the
  // temporary folders. After an explicit Kill the flag is already false and nothing is done twice.
  ~PublisherProcess() {
    if (started_) Kill();
  }
  // A copy would own the same process, and both destructors would kill and release it.
  PublisherProcess(const PublisherProcess&) = delete;
  PublisherProcess& operator=(const PublisherProcess&) = delete;

  bool Started() const { return started_; }

  bool Running() {
#ifdef _WIN32
    // A timeout of 0 only polls: WAIT_TIMEOUT means the process has not ended yet.
    return ::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
#else
    int status = 0;
    // With WNOHANG, waitpid returns 0 at once while the child is still running.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
#endif
  }

  // Ends the process; true when it was still running, so the kill cut it off.
  bool Kill() {
    // Cleared before anything else, so the destructor does not kill and release the process again.
    started_ = false;
#ifdef _WIN32
    // The special exit code is how the end of the process is told apart from a normal one. The
    // wait that follows is needed because TerminateProcess returns before the process is really
    // gone.
    const bool killed = ::TerminateProcess(process_.hProcess, kKilledExit) != 0;
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    ::CloseHandle(process_.hProcess);
    // A process that finished by itself just before the call keeps its own exit code, so the
    // result is false even though Kill was called.
    return killed && code == kKilledExit;
#else
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A child that had already exited still accepts the signal until it is waited for, so the
    // success of kill proves nothing. The wait status does: only a death by SIGKILL counts as cut
    // off.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
#endif
  }

 private:
  bool started_ = false;
#ifdef _WIN32
  // Serves as the mark of a kill, which works as long as the tool does not return this code by
  // itself.
  static constexpr DWORD kKilledExit = 0xDEAD;
  PROCESS_INFORMATION process_ = {};
#else
  pid_t pid_ = -1;
#endif
};

// A small client: files at the root and in nested folders, text and binary.
class PublishTest : public ::testing::Test {
 protected:
  // The sizes matter to later tests: game.exe has 5 + 3000 = 3005 bytes, readme.txt 7, level1.map
  // 70000, render.dll 9 and patch.upd 14. Changing a file here changes expected sizes, totals and
  // messages further down.
  void SetUp() override {
    // The explicit length 5 keeps the bytes after the NUL; built from the literal alone, the
    // string would stop after "MZ".
    Client("game.exe", std::string("MZ\0\x01\x02", 5) + std::string(3000, '\x90'));
    Client("readme.txt", "hello\r\n");
    Client("data/maps/level1.map", std::string(70000, 'm'));
    Client("bin/render.dll", "dll bytes");
    Client("pak/patch.upd", "archive update");
    options.clientFolder = client.Path();
    options.treeFolder = tree.Path();
    options.info.version = 5;
    options.info.majorVersion = 2;
    options.info.protocol = 3;
    options.info.date = "2026.12.18";
  }

  // Writes a file below the client folder and makes its parent folders first. A name that exists
  // is overwritten, which is how tests make the next version of a file. The assertion inside
  // leaves only this helper, not the calling test.
  void Client(const std::string& name, const std::string& bytes) {
    test::MakeFolders(fs::path(client / name).parent_path().string());
    ASSERT_TRUE(WriteFileBytes(client / name, bytes));
  }

  // Publishes with the current options. The problem list is emptied first, so a count checked
  // afterwards belongs to this run alone. Tests that need the summary or its warnings call Publish
  // directly.
  bool Run() {
    problems.clear();
    PublishSummary summary;
    return Publish(options, &problems, &summary);
  }

  // Unpacks the index of one version folder into its INI text. A container that does not decode
  // fails the test here and not in some later key lookup.
  std::string IndexText(const std::string& base = "v5") {
    std::string text;
    EXPECT_EQ(DecodeIndexContainer(ReadFileBytes(tree / (base + "/index.dat")), &text),
              ContainerStatus::kOk);
    return text;
  }

  // Verifies the whole tree, earlier version folders included, and leaves only this check's
  // findings in problems.
  bool Check() {
    problems.clear();
    VerifySummary summary;
    return Verify(tree.Path(), &problems, &summary);
  }

  TempFolder client, tree;
  // Keeps its values between runs of one test: a rule text, mirror list or dry-run flag set for
  // one step still applies to the next unless it is reset.
  PublishOptions options;
  std::vector<Problem> problems;
};

TEST_F(PublishTest, WritesTheTreeTheUpdaterReads) {
  options.rulesText =
      "reboot bin/*.dll\nlast game.exe\narchive=data.pak pak/*.upd\nbelong=-1 pak/**\n"
      "check=5 readme.txt\nversions=3-5 data/**\n";
  options.info.webDown = "http://example.test/full";
  ASSERT_TRUE(Run()) << Joined(problems);

  IniText list(ReadFileBytes(tree / "update2.ini"));
  ASSERT_EQ(list.SectionNames(), std::vector<std::string>{"v5"});
  std::map<std::string, std::string> record;
  // These keys must all be present, whatever their value; only some of the values are compared
  // below.
  for (const char* key :
       {"Version", "IsBaseVersion", "RequireBase", "MergeUpdate", "Protocol", "FileName", "CRC",
        "FileSize", "IndexSize", "IndexCRC", "IncrementSize", "IncrementCRC"}) {
    ASSERT_TRUE(list.Find("v5", key, &record[key])) << key;
  }
  // Position 0 shows that the list begins with the record itself, with no byte order mark before
  // it, that Version is its first key and that lines end in CR LF.
  EXPECT_EQ(ReadFileBytes(tree / "update2.ini").find("[v5]\r\nVersion=5\r\n"), 0u);
  EXPECT_EQ(record["IsBaseVersion"], "1");
  EXPECT_EQ(record["Protocol"], "3");
  // The base record describes the descriptors the folder holds.
  for (auto [file, size, crc] : {std::tuple{"v5/index.dat", "IndexSize", "IndexCRC"},
                                 std::tuple{"v5/increment.txt", "IncrementSize", "IncrementCRC"}}) {
    SCOPED_TRACE(file);
    std::string bytes = ReadFileBytes(tree / file);
    EXPECT_EQ(record[size], std::to_string(bytes.size()));
    // CRCs are written as decimal numbers, hence to_string and no hexadecimal form.
    EXPECT_EQ(record[crc], std::to_string(Crc32(0, bytes.data(), bytes.size())));
  }

  IniText index(IndexText());
  EXPECT_EQ(index.Int("Version", "Version", 0), 5);
  EXPECT_EQ(index.Int("Version", "MajorVersion", 0), 2);
  EXPECT_EQ(index.String("Version", "WebDown", "", 260), "http://example.test/full");
  std::string value;
  // The key has to exist although the options set no NeedVersion; its value is left open.
  EXPECT_TRUE(index.Find("Version", "NeedVersion", &value));

  struct Expect {
    const char* section;
    std::map<std::string, std::string> keys;
  } expects[] = {
      {"game.exe",
       {{"FileName", "game.exe"},
        {"FileSize", "3005"},
        {"RemotePath", ""},
        {"LocalPath", "%PROGRAMDIR%"},
        {"UpdateFileMethod", "Last;Copy"},
        {"Reboot", "FALSE"},
        {"Belong", "111111"},
        {"CheckVersionMethod", "3"},
        {"Version", "5"},
        {"UpdateRelative", "FALSE"}}},
      {"bin/render.dll",
       {{"FileName", "render.dll"},
        {"RemotePath", "bin/"},
        {"LocalPath", "%PROGRAMDIR\\bin\\"},
        {"Reboot", "TRUE"},
        {"UpdateFileMethod", "Copy"}}},
      {"data/maps/level1.map",
       {{"RemotePath", "data/maps/"},
        {"LocalPath", "%PROGRAMDIR\\data\\maps\\"},
        {"Belong", "111000"},
        {"FileSize", "70000"}}},
      {"data.pak",
       {{"FileName", "patch.upd"},
        {"Belong", "-1"},
        {"UpdateFileMethod", "Package(data.pak)"},
        {"FileType", "2"},
        {"RemotePath", "pak/"}}},
      {"readme.txt", {{"CheckVersionMethod", "5"}, {"Version", "2026.12.18"}}},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.section);
    EXPECT_EQ(index.String(e.section, "UpdateFileFlag", "", 10), "TRUE");
    for (const auto& [key, want] : e.keys) {
      // Looked up with Find because an expected value can be empty, as RemotePath is for game.exe;
      // a lookup with a default could not tell that from a missing key.
      ASSERT_TRUE(index.Find(e.section, key.c_str(), &value)) << key;
      EXPECT_EQ(value, want) << key;
    }
    // Every file lies under its remote path with the CRC the index states.
    std::string served =
        ReadFileBytes(tree / ("v5/" + index.String(e.section, "RemotePath", "", 260) +
                              index.String(e.section, "FileName", "", 260)));
    EXPECT_EQ(index.String(e.section, "CRC", "", 20),
              std::to_string(Crc32(0, served.data(), served.size())));
  }
  EXPECT_TRUE(Check()) << Joined(problems);
}

// Publishes version 6 beside 5, then tries requests that must be refused. The older folder stays
// part of the tree: its record stays first in the list and Verify still checks its files.
TEST_F(PublishTest, NextVersionKeepsEarlierRecordsAndBecomesTheBase) {
  ASSERT_TRUE(Run()) << Joined(problems);
  options.info.version = 6;
  options.baseName = "release6";
  ASSERT_TRUE(Run()) << Joined(problems);
  IniText list(ReadFileBytes(tree / "update2.ini"));
  EXPECT_EQ(list.SectionNames(), (std::vector<std::string>{"v5", "release6"}));
  VerifySummary summary;
  ASSERT_TRUE(Verify(tree.Path(), &problems, &summary)) << Joined(problems);
  EXPECT_EQ(summary.baseFolder, "release6/");
  EXPECT_EQ(summary.version, 6);
  // Five client files in each of the two version folders.
  EXPECT_EQ(summary.files, 10u) << "the files of both version folders";
  EXPECT_EQ(summary.folders, 2u);
  const std::string readme = ReadFileBytes(tree / "v5/readme.txt");
  ASSERT_TRUE(WriteFileBytes(tree / "v5/readme.txt", "hello\r\nmore"));
  EXPECT_FALSE(Check()) << "a fault in the older folder";
  // A wrong size is reported alone, without a second problem for the CRC that differs as well. The
  // new text has 11 bytes where the index states 7.
  ASSERT_EQ(problems.size(), 1u) << Joined(problems);
  EXPECT_EQ(FormatProblem(problems[0]),
            "v5/readme.txt [readme.txt]: size 11 differs from FileSize 7");
  ASSERT_TRUE(WriteFileBytes(tree / "v5/readme.txt", readme));

  struct Case {
    int version;
    const char* base;
    const char* why;
  } refused[] = {{6, "again", "a version already listed"},
                 {4, "older", "a version below the latest"},
                 {7, "v5", "a folder listed already"},
                 {7, "a/b", "a folder name with a separator"},
                 {7, "v7.Partial", "the name of a publish in progress"},
                 {0, "", "version 0"}};
  // Comparing the whole list byte for byte shows that a refused publish does not even rewrite it.
  std::string listBefore = ReadFileBytes(tree / "update2.ini");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    options.info.version = c.version;
    options.baseName = c.base;
    EXPECT_FALSE(Run());
    EXPECT_FALSE(problems.empty());
    EXPECT_EQ(ReadFileBytes(tree / "update2.ini"), listBefore);
  }
  // Version 7 in folder v7 is acceptable by itself, so the refusals below come from the one
  // setting each of them changes.
  options.info.version = 7;
  options.baseName = "v7";
  options.info.needVersion = 8;
  EXPECT_FALSE(Run()) << "NeedVersion above the version";
  // Reset so that the place of the tree is the only thing left to refuse.
  options.info.needVersion = 0;
  options.treeFolder = client / "published";
  EXPECT_FALSE(Run()) << "a tree inside the client folder would publish itself";
  // The refusal has to come before the tree's folder is made, or the client folder would be left
  // with an extra folder in it.
  EXPECT_FALSE(fs::exists(client / "published"));
}

// Each case adds one bad file, expects one problem and an untouched tree, then excludes the file
// and expects the same publish to pass. The rule con.txt leaves out sub/CON.txt, so a plain name
// in a rule matches in subfolders and in other letter case. In the two letter-case pairs the
// lower-case path is the one reported; it comes second in byte order.
TEST_F(PublishTest, RefusesFilesTheUpdaterCouldNotDeliver) {
  // `reported` is the file the problem names, `exclude` a rule that leaves it out. Only a
  // Linux folder can hold the names Windows refuses itself.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reported;
    const char* exclude;
    bool linuxOnly;
    const char* why;
  } cases[] = {
      {"bad\"name.txt", "x", "bad\"name.txt", "bad?name.txt", true, "double quote"},
      {"ctl\x01.txt", "x", "ctl\x01.txt", "ctl*", true, "control character"},
      {"trail.", "x", "trail.", "trail*", true, "name ending in a dot"},
      {"sub/CON.txt", "x", "sub/CON.txt", "con.txt", true, "device name"},
      {"\xD6", "x", "\xD6", nullptr, true, "no text of the system's encoding"},
      {"README.txt", "other", "readme.txt", "README.txt", true, "same path, other letter case"},
      {"DATA/maps/level1.map", "other", "data/maps/level1.map", "DATA/**", true,
       "same path, folder in other letter case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
#ifdef _WIN32
    if (c.linuxOnly) continue;
#endif
    // Every case needs its own tree: the publish after the exclusion lists version 5, and a second
    // version 5 in the same tree would be refused for that reason.
    TempFolder freshTree;
    options.treeFolder = freshTree.Path();
    Client(c.name, c.bytes);
    EXPECT_FALSE(Run());
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_EQ(problems[0].file, c.reported);
    EXPECT_TRUE(fs::is_empty(freshTree.Path())) << "nothing is published";
    // Excluding the file lets the rest through.
    if (c.exclude) {
      options.rulesText = std::string("exclude ") + c.exclude + "\n";
      EXPECT_TRUE(Run()) << Joined(problems);
      // Cleared so that the next case first meets its file without any rule.
      options.rulesText.clear();
    }
    // Removes the first part of the path, so sub/CON.txt goes together with its folder. A file
    // left behind would add a second problem to the next case.
    fs::remove_all(client / fs::path(c.name).begin()->string());
  }
}

#ifndef _WIN32
// A link to a file and a link to a folder that both lead outside are each a problem, named by the
// link's own path. Neither is skipped with a mere warning, and nothing is written to the tree.
TEST_F(PublishTest, RefusesLinksOutOfTheClientFolder) {
  TempFolder outside;
  ASSERT_TRUE(WriteFileBytes(outside / "secret.txt", "not for the server"));
  fs::create_symlink(outside / "secret.txt", client / "linked.txt");
  fs::create_directory_symlink(outside.Path(), client / "linked");
  EXPECT_FALSE(Run());
  std::vector<std::string> refused;
  for (const Problem& p : problems) refused.push_back(p.file);
  // Sorted so that the test does not depend on the order in which the folder is walked.
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"linked", "linked.txt"}));
  EXPECT_TRUE(fs::is_empty(tree.Path()));
}

// The link inside the client folder arrives in the tree as a plain file with the target's bytes.
// The target deleted.dll is not created anywhere, so the second link dangles; that costs a warning
// and does not stop the publish.
TEST_F(PublishTest, LinkToAFileInsideIsPublishedAsThatFileALinkToNothingIsLeftOut) {
  fs::create_symlink(client / "readme.txt", client / "bin/readme-link.txt");
  fs::create_symlink(client / "deleted.dll", client / "bin/gone.dll");
  PublishSummary summary;
  ASSERT_TRUE(Publish(options, &problems, &summary)) << Joined(problems);
  EXPECT_FALSE(fs::is_symlink(tree / "v5/bin/readme-link.txt"));
  EXPECT_EQ(ReadFileBytes(tree / "v5/bin/readme-link.txt"), "hello\r\n");
  ASSERT_EQ(summary.warnings.size(), 1u) << Joined(summary.warnings);
  EXPECT_EQ(FormatProblem(summary.warnings[0]),
            "bin/gone.dll: symbolic link that leads nowhere, left out");
  EXPECT_FALSE(fs::exists(tree / "v5/bin/gone.dll"));
}
#endif

// Real client folders: repeated names in many folders, names a URL must escape, names in
// the system's encoding, and empty files, which no section can describe.
TEST_F(PublishTest, PublishesRealTreeNames) {
  // The same two names appear in two forms: these GBK bytes are what the index states and what
  // sections are looked up by, while onDisk is the name the file system holds.
  const std::string gbk = "\xCA\xFD\xBE\xDD/\xB5\xD8\xCD\xBC.txt";
#ifdef _WIN32
  const fs::path onDisk = PathOf(gbk);
#else
  const fs::path onDisk = u8"\u6570\u636e/\u5730\u56fe.txt";  // UTF-8, the system's names
#endif
  fs::create_directories((fs::path(client.Path()) / onDisk).parent_path());
  ASSERT_TRUE(WriteFileBytes(Native(fs::path(client.Path()) / onDisk), "gbk"));
  const char* names[] = {"themes/art/theme.cfg", "themes/island/theme.cfg", "mods/a b/index.json",
                         "mods/c#d/index.json",  "mods/100%/index.json",    "mods/x&y/index.json"};
  // Each file contains its own path. Several share the name theme.cfg or index.json, so a mix-up
  // between folders would show as wrong content.
  for (const char* name : names) Client(name, name);
  Client("themes/empty.cfg", "");
  // Publish is called directly here, without the helper that empties the list.
  problems.clear();
  PublishSummary summary;
  ASSERT_TRUE(Publish(options, &problems, &summary)) << Joined(problems);
  ASSERT_EQ(summary.warnings.size(), 1u);
  EXPECT_EQ(FormatProblem(summary.warnings[0]), "themes/empty.cfg: empty file left out");
  for (const char* name : names) EXPECT_EQ(ReadFileBytes(tree / (std::string("v5/") + name)), name);
  // The tree holds the real characters (what a copy to any server keeps); the index names
  // the file in GBK.
  EXPECT_EQ(ReadFileBytes(Native(fs::path(tree.Path()) / "v5" / onDisk)), "gbk");
  IniText index(IndexText());
  EXPECT_EQ(index.String(gbk, "FileName", "", 260), "\xB5\xD8\xCD\xBC.txt");
  EXPECT_EQ(index.String(gbk, "RemotePath", "", 260), "\xCA\xFD\xBE\xDD/");
  EXPECT_EQ(index.String("mods/a b/index.json", "RemotePath", "", 260), "mods/a b/");
  std::string value;
  // The empty file must be absent from the index as well, not just from the tree.
  EXPECT_FALSE(index.Find("themes/empty.cfg", "FileName", &value));
  problems.clear();
  VerifySummary verified;
  EXPECT_TRUE(Verify(tree.Path(), &problems, &verified)) << Joined(problems);
  EXPECT_EQ(verified.names, "real characters");
#ifndef _WIN32
  // A tree an older publisher wrote holds the GBK bytes: verify reads it too and says so.
  const fs::path older = fs::path(tree.Path()) / "v5" / PathOf(gbk);
  // Only the file moves to the folder named in GBK bytes. The index stays as it is, so Verify has
  // to find the same entry under the other form of its name.
  fs::create_directories(older.parent_path());
  fs::rename(fs::path(tree.Path()) / "v5" / onDisk, older);
  problems.clear();
  EXPECT_TRUE(Verify(tree.Path(), &problems, &verified)) << Joined(problems);
  EXPECT_EQ(verified.names, "GBK bytes");
  // The console shows a GBK name of a message as UTF-8, and leaves UTF-8 as it is.
  EXPECT_EQ(ConsoleText(gbk + ": listed file missing"),
            "\xE6\x95\xB0\xE6\x8D\xAE/\xE5\x9C\xB0\xE5\x9B\xBE.txt: listed file missing");
  // Text that is already UTF-8 must come back unchanged and not be converted a second time.
  EXPECT_EQ(ConsoleText(onDisk.string()), onDisk.string());
#endif
}

#ifndef _WIN32
// Tests the limit of a 32-bit size: 0xFFFFFFFF bytes still pass, one byte more is refused.
// PlanFiles works on the stated sizes, so no file of that size has to exist on disk.
TEST_F(PublishTest, RefusesFilesAboveFourGigabytes) {
  std::vector<Problem> found;
  PlannedFile at{"big/at.bin", 0xFFFFFFFFull, 0, {}}, above{"big/above.bin", 0x100000000ull, 0, {}};
  std::vector<PlannedFile> planned = PlanFiles({at, above}, {}, &found);
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].path, "big/at.bin");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(FormatProblem(found[0]), "big/above.bin: larger than FileSize can state (4 GiB - 1)");
}
#endif

// Killed while it copies, a publish leaves only its partial folder: the list and the tree's
// folders are as they were, and the next publish replaces the leftover.
TEST_F(PublishTest, KilledPublishLeavesNothingTheRerunTripsOn) {
  // Enough files that the copy lasts well beyond the moment the first of them lands.
  for (int i = 0; i < 3000; ++i) {
    // The sizes run from 1000 to 3999 bytes, about 7.5 MB in all, and every file has to be opened
    // and copied on its own.
    Client("many/f" + std::to_string(i) + ".dat", std::string(1000 + i, 'k'));
  }
  // Without the final separator, which would quote the closing quote of a Windows argument.
  auto bare = [](std::string folder) {
    // Relies on Path() ending in a separator; without one this would cut off the last letter of
    // the folder name.
    folder.pop_back();
    return folder;
  };
  PublisherProcess publish(
      {"publish", "--client", bare(client.Path()), "--tree", bare(tree.Path()), "--version", "5"});
  ASSERT_TRUE(publish.Started());
  // Files are copied in path order: game.exe lands before the 3000 files of many/.
  while (!test::PathExists(tree / "v5.partial/game.exe")) {
    // Without this check, a publish that fails at the start would leave the loop waiting forever
    // for a file that does not come.
    ASSERT_TRUE(publish.Running()) << "the publish ended before its first copies";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A false result means the publish ended by itself, and the checks below would then say nothing
  // about an interrupted one.
  ASSERT_TRUE(publish.Kill()) << "the publish ended before the kill";
  // While copying is under way, the version exists only under its partial name, so neither the
  // list nor the final folder may be there yet.
  EXPECT_FALSE(test::PathExists(tree / "update2.ini"));
  EXPECT_FALSE(test::PathExists(tree / "v5"));

  PublishSummary summary;
  // The same version 5 can be published again because the killed run did not get as far as listing
  // it.
  ASSERT_TRUE(Publish(options, &problems, &summary)) << Joined(problems);
  ASSERT_EQ(summary.warnings.size(), 1u) << Joined(summary.warnings);
  EXPECT_EQ(FormatProblem(summary.warnings[0]),
            "v5.partial: left by a publish that did not finish; the publish replaces it");
  EXPECT_FALSE(test::PathExists(tree / "v5.partial"));
  EXPECT_TRUE(Check()) << Joined(problems);
}

// A dry run checks as a publish does and writes nothing, not even the tree's folder.
TEST_F(PublishTest, DryRunWritesNothing) {
  // A real version 5 comes first, so that the dry run of version 6 has a list and a tree it could
  // have changed.
  ASSERT_TRUE(Run()) << Joined(problems);
  auto listing = [&] {
    std::vector<std::string> paths;
    // Takes each path with its size, 0 for folders, so added, removed, renamed or resized entries
    // show up. The walk has no fixed order, hence the sort that follows.
    for (const auto& e : fs::recursive_directory_iterator(PathOf(tree.Path()))) {
      paths.push_back(e.path().string() + " " +
                      std::to_string(e.is_regular_file() ? e.file_size() : 0));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> before = listing();
  options.info.version = 6;
  // Stays set for the rest of the test, so the later runs are dry runs too.
  options.dryRun = true;
  PublishSummary summary;
  ASSERT_TRUE(Publish(options, &problems, &summary)) << Joined(problems);
  EXPECT_EQ(summary.files, 5u);
  // The five client files add up to 73035 bytes.
  EXPECT_EQ(summary.bytes, 3005u + 7 + 70000 + 9 + 14);
  // The summary names the records as they would be after a real publish, so v6 appears although
  // the list on disk still ends at v5.
  EXPECT_EQ(summary.records, (std::vector<std::string>{"v5", "v6"}));
  EXPECT_EQ(listing(), before);
  options.info.version = 5;
  EXPECT_FALSE(Run()) << "a dry run refuses what a publish refuses";
  EXPECT_EQ(listing(), before);

  TempFolder parent;
  // This folder does not exist. The run has to treat it as a new tree, in which version 6 can be
  // the first, and still leave the parent empty.
  options.treeFolder = parent / "new-tree";
  options.info.version = 6;
  ASSERT_TRUE(Run()) << Joined(problems);
  EXPECT_TRUE(fs::is_empty(PathOf(parent.Path())));
}

// A signed tree needs every descriptor's signature, with or without the key at hand.
TEST_F(PublishTest, VerifyFlagsEveryMissingSignatureOfASignedTree) {
  // Both versions are signed with the same key. Check passes only the tree's folder to Verify, so
  // the missing signatures are noticed without a key.
  options.signingKey = GenerateSigningKey();
  ASSERT_TRUE(options.signingKey);
  options.expiresDay = TodayDayNumber() + 30;
  ASSERT_TRUE(Run()) << Joined(problems);
  options.info.version = 6;
  ASSERT_TRUE(Run()) << Joined(problems);
  ASSERT_TRUE(Check()) << Joined(problems);
  for (const char* name :
       {"update2.ini.sig", "v5/index.dat.sig", "v5/increment.txt.sig", "v6/index.dat.sig"}) {
    SCOPED_TRACE(name);
    const std::string signature = ReadFileBytes(tree / name);
    fs::remove(PathOf(tree / name));
    EXPECT_FALSE(Check());
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_EQ(FormatProblem(problems[0]), std::string(name) + ": missing in a signed tree");
    // Put back so that each round has exactly one signature missing; otherwise the count of one
    // problem would fail from the second name on.
    ASSERT_TRUE(WriteFileBytes(tree / name, signature));
  }
}

// The updater's state files never go into an index; its own programs go only through the
// restart script.
TEST_F(PublishTest, TheUpdatersOwnFilesAreLeftOutOrMarkedSelf) {
  // PlanFiles is called directly with made-up entries, so no such files are needed on disk. State
  // files are recognised by their path from the root: version.cfg is dropped, sub/version.cfg is
  // kept.
  std::vector<Problem> found, warnings;
  auto file = [](const char* path) { return PlannedFile{path, 10, 0, {}}; };
  std::vector<PlannedFile> planned =
      PlanFiles({file("version.cfg"), file("Release.cfg"), file("update.journal"),
                 file("log/update.log"), file("sub/version.cfg"), file("UpdateDLL.dll"),
                 file("update_launcher.exe"), file("game.exe")},
                {}, &found, &warnings);
  EXPECT_TRUE(found.empty()) << Joined(found);
  std::vector<std::string> kept;
  for (const PlannedFile& f : planned) kept.push_back(f.path + (f.options.self ? " self" : ""));
  // The plan comes back in byte order, whatever the order of the input, so upper-case names
  // precede lower-case ones. The warnings below follow the same order.
  EXPECT_EQ(kept, (std::vector<std::string>{"UpdateDLL.dll self", "game.exe", "sub/version.cfg",
                                            "update_launcher.exe self"}));
  std::vector<std::string> said;
  for (const Problem& w : warnings) said.push_back(FormatProblem(w));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Release.cfg: the updater's own state file, left out",
                      "UpdateDLL.dll: a file of the updater itself: published as a self-update "
                      "file (rule \"self\")",
                      "log/update.log: the updater's own state file, left out",
                      "update.journal: the updater's own state file, left out",
                      "update_launcher.exe: a file of the updater itself: published as a "
                      "self-update file (rule \"self\")",
                      "version.cfg: the updater's own state file, left out"}));

  std::vector<Rule> rules;
  std::vector<RulesError> errors;
  // A rule that makes an updater file package-managed contradicts its self-update handling. That
  // is a problem, not a warning, and the file drops out of the plan.
  ASSERT_TRUE(ParseRules("belong=-1 UpdateDLL.dll\n", &rules, &errors));
  found.clear();
  EXPECT_TRUE(PlanFiles({file("UpdateDLL.dll")}, rules, &found).empty());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].message.find("cannot be merged or package-managed"), std::string::npos);
}

// The first file in path order keeps the last place. The problem is reported for the second one
// and names the first, so the message shows both sides of the conflict.
TEST_F(PublishTest, OnlyOneFileGoesLast) {
  options.rulesText = "last game.exe\nlast readme.txt\n";
  EXPECT_FALSE(Run());
  ASSERT_EQ(problems.size(), 1u) << Joined(problems);
  EXPECT_EQ(FormatProblem(problems[0]),
            "readme.txt: only one file can be installed last, and game.exe is");
}

// The path in the second rule climbs out of the client folder. Lines are counted from 1, and the
// valid first rule is not reported.
TEST_F(PublishTest, RulesErrorsNameTheirLineAndStopThePublish) {
  options.rulesText = "reboot *.dll\nreboot ../up/*\n";
  EXPECT_FALSE(Run());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].file, "rules line 2");
  EXPECT_FALSE(fs::exists(tree / "update2.ini"));
}

// Damages a good tree step by step without repairing it in between, so the faults of earlier steps
// are still there when later ones are checked.
TEST_F(PublishTest, VerifyReportsSeededFaultsWithFileAndSection) {
  ASSERT_TRUE(Run()) << Joined(problems);
  ASSERT_TRUE(Check()) << Joined(problems);
  std::string level = ReadFileBytes(tree / "v5/data/maps/level1.map");

  // One changed byte at the same length gets past the size comparison and can only be found by the
  // CRC.
  level[100] = 'X';  // same size, other CRC
  ASSERT_TRUE(WriteFileBytes(tree / "v5/data/maps/level1.map", level));
  fs::remove(tree / "v5/bin/render.dll");
  ASSERT_TRUE(WriteFileBytes(tree / "v5/readme.txt", "hello\r\nmore"));
  EXPECT_FALSE(Check());
  // Keyed by section, so a count of 3 means that each damaged file is reported under its own
  // section and no other section is blamed.
  std::map<std::string, std::string> bySection;
  for (const Problem& p : problems) bySection[p.section] = p.file + ": " + p.message;
  EXPECT_EQ(bySection.size(), 3u) << Joined(problems);
  EXPECT_NE(bySection["data/maps/level1.map"].find("v5/data/maps/level1.map: CRC"),
            std::string::npos);
  EXPECT_NE(bySection["bin/render.dll"].find("v5/bin/render.dll: listed file missing"),
            std::string::npos);
  EXPECT_NE(bySection["readme.txt"].find("size 11 differs from FileSize 7"), std::string::npos);

  std::string container = ReadFileBytes(tree / "v5/index.dat");
  ASSERT_TRUE(WriteFileBytes(tree / "v5/index.dat", container.substr(0, container.size() / 2)));
  EXPECT_FALSE(Check());
  // Only two problems, although the three damaged files are still there: an index that does not
  // unpack yields no entries to check them against.
  ASSERT_EQ(problems.size(), 2u) << Joined(problems);
  EXPECT_EQ(FormatProblem(problems[0]),
            "v5/index.dat: size or CRC differs from the base record of update2.ini");
  EXPECT_EQ(FormatProblem(problems[1]), "v5/index.dat: does not unpack (truncated or damaged)");

  struct ListCase {
    const char* text;
    const char* message;
  } lists[] = {
      {"", "update2.ini: holds no section"},
      {"[v5]\r\nVersion=5\r\n",
       "update2.ini: names no base version (no section with IsBaseVersion)"},
      {"[gone]\r\nVersion=5\r\nIsBaseVersion=1\r\n", "gone/increment.txt: missing or unreadable"},
      {"\xEF\xBB\xBF[v5]\r\nVersion=5\r\nIsBaseVersion=1\r\n",
       "update2.ini: is a Unicode text; the updater reads none of it"},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFileBytes(tree / "update2.ini", c.text));
    EXPECT_FALSE(Check());
    ASSERT_FALSE(problems.empty());
    // Only the first problem is compared, because a broken list can lead to more of them.
    EXPECT_EQ(FormatProblem(problems[0]), c.message);
  }
}

// Follows the [Mirrors] section through three publishes (written, kept, replaced), then checks
// what a publish refuses and what Verify finds in a section edited by hand.
TEST_F(PublishTest, MirrorsAreWrittenKeptAndChecked) {
  options.info.mirrors = {"http://127.0.0.2/game/", "ftp://127.0.0.3/game/"};
  ASSERT_TRUE(Run()) << Joined(problems);
  ASSERT_TRUE(Check()) << Joined(problems);
  const std::string list = ReadFileBytes(tree / "update2.ini");
  EXPECT_NE(list.find("[Mirrors]\r\nProtocol=-1\r\nMirror1=http://127.0.0.2/game/\r\n"
                      "Mirror2=ftp://127.0.0.3/game/\r\n"),
            std::string::npos)
      << list;

  // The next version without --mirror keeps the tree's mirrors; with it, they are replaced.
  options.info.mirrors.clear();
  options.info.version = 6;
  ASSERT_TRUE(Run()) << Joined(problems);
  EXPECT_NE(ReadFileBytes(tree / "update2.ini").find("Mirror2=ftp://127.0.0.3/game/"),
            std::string::npos);
  // A new mirror list replaces the old one as a whole. With one mirror given, a leftover Mirror2
  // would mean that the two lists had been merged.
  options.info.mirrors = {"https://127.0.0.4/"};
  options.info.version = 7;
  ASSERT_TRUE(Run()) << Joined(problems);
  const std::string replaced = ReadFileBytes(tree / "update2.ini");
  EXPECT_NE(replaced.find("Mirror1=https://127.0.0.4/\r\n"), std::string::npos) << replaced;
  EXPECT_EQ(replaced.find("Mirror2"), std::string::npos) << replaced;

  options.info.version = 8;
  // One has no final slash, one a scheme that is not accepted, one no scheme at all. Version 8 can
  // be tried each time because a refused publish does not use it up.
  for (const char* bad : {"http://127.0.0.2/game", "file://c:/game/", "127.0.0.2/"}) {
    SCOPED_TRACE(bad);
    options.info.mirrors = {bad};
    EXPECT_FALSE(Run());
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_NE(problems[0].message.find(std::string("mirror ") + bad), std::string::npos);
  }

  struct SectionCase {
    const char* keys;
    const char* message;
  } sections[] = {
      {"Protocol=-1\r\nMirror1=http://a/\r\nMirror2=ftp://b\r\n",
       "update2.ini [Mirrors]: Mirror2 ftp://b: does not end with \"/\""},
      {"Mirror1=http://a/\r\n",
       "update2.ini [Mirrors]: needs Protocol=-1, or older updaters may take it for that "
       "protocol's version"},
      {"Protocol=-1\r\nVersion=9\r\nMirror1=http://a/\r\n",
       "update2.ini [Mirrors]: holds a version key: older updaters take it for a record"},
  };
  // Each case keeps the records of the good list and swaps everything from [Mirrors] on, which
  // works because that section stands last in the file.
  for (const SectionCase& c : sections) {
    SCOPED_TRACE(c.keys);
    ASSERT_TRUE(
        WriteFileBytes(tree / "update2.ini",
                       replaced.substr(0, replaced.find("[Mirrors]")) + "[Mirrors]\r\n" + c.keys));
    EXPECT_FALSE(Check());
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_EQ(FormatProblem(problems[0]), c.message);
  }
}

// The connection cap is stored in the same section as the mirrors, but kept or replaced on its
// own: a publish that gives only mirrors must not lose the cap.
TEST_F(PublishTest, ConnectionsAreWrittenKeptAndChecked) {
  // Without mirrors the section still carries the cap, inert to older readers.
  options.info.connections = 3;
  ASSERT_TRUE(Run()) << Joined(problems);
  ASSERT_TRUE(Check()) << Joined(problems);
  EXPECT_NE(
      ReadFileBytes(tree / "update2.ini").find("[Mirrors]\r\nProtocol=-1\r\nConnections=3\r\n"),
      std::string::npos);

  // Kept by a publish that gives no cap, beside new mirrors; replaced by one that does.
  options.info.connections.reset();
  options.info.mirrors = {"http://127.0.0.2/game/"};
  options.info.version = 6;
  ASSERT_TRUE(Run()) << Joined(problems);
  EXPECT_NE(ReadFileBytes(tree / "update2.ini")
                .find("Protocol=-1\r\nConnections=3\r\nMirror1=http://127.0.0.2/game/\r\n"),
            std::string::npos);
  options.info.connections = 8;
  options.info.version = 7;
  ASSERT_TRUE(Run()) << Joined(problems);
  const std::string list = ReadFileBytes(tree / "update2.ini");
  EXPECT_NE(list.find("Connections=8\r\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("Connections=3"), std::string::npos) << list;

  options.info.version = 8;
  // 0 and 9 lie just outside the accepted range of 1 to 8; -1 covers negative values.
  for (std::int32_t bad : {0, 9, -1}) {
    options.info.connections = bad;
    EXPECT_FALSE(Run());
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_EQ(problems[0].message, "--connections " + std::to_string(bad) + " is not 1 to 8");
  }

  // "Connections=8" is 13 characters long, so the text goes on at position at + 13. The value 12
  // is written by hand because a publish would refuse it.
  const std::size_t at = list.find("Connections=8");
  ASSERT_TRUE(WriteFileBytes(tree / "update2.ini",
                             list.substr(0, at) + "Connections=12" + list.substr(at + 13)));
  EXPECT_FALSE(Check());
  ASSERT_EQ(problems.size(), 1u) << Joined(problems);
  EXPECT_EQ(FormatProblem(problems[0]),
            "update2.ini [Mirrors]: Connections 12: not 1 to 8, so updaters ignore it");
}

// Edits the index text of a good tree in four sections, packs it again and expects Verify to blame
// each section for its own reason, as the updater would.
TEST_F(PublishTest, VerifyAppliesTheReadersKeyRules) {
  ASSERT_TRUE(Run()) << Joined(problems);
  std::string text = IndexText();
  // Changes the first match only, so the search texts include enough of the neighbouring lines to
  // hit the intended section. A text that is not found fails the test instead of leaving the index
  // unchanged.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace("[readme.txt]\r\nUpdateFileFlag=TRUE\r\nFileName=readme.txt\r\n",
          "[readme.txt]\r\nUpdateFileFlag=TRUE\r\nFileName=..\\readme.txt\r\n");
  replace("Belong=111111\r\nRemotePath=bin/", "Belong=\r\nRemotePath=bin/");
  replace("LocalPath=%PROGRAMDIR\\data\\maps\\", "LocalPath=C:\\Windows\\");
  replace("FileName=game.exe", "FileName=game #2.exe");  // served under its own name
  ASSERT_TRUE(WriteFileBytes(tree / "v5/index.dat", PackIndexFile(text)));
  EXPECT_FALSE(Check());
  std::map<std::string, std::string> bySection;
  for (const Problem& p : problems) bySection[p.section] += p.message;
  // Four edited sections plus the empty section name, which collects the problem about the
  // container itself.
  EXPECT_EQ(bySection.size(), 5u) << Joined(problems);
  EXPECT_NE(bySection[""].find("differs from the base record"), std::string::npos)
      << "the repacked index no longer matches update2.ini";
  EXPECT_NE(bySection["game.exe"].find("listed file missing"), std::string::npos);
  EXPECT_NE(bySection["readme.txt"].find("FileName refused"), std::string::npos);
  EXPECT_NE(bySection["bin/render.dll"].find("never updated"), std::string::npos);
  EXPECT_NE(bySection["data/maps/level1.map"].find("LocalPath"), std::string::npos);
}

// A section the updater drops is reported by verify, once, naming the key the updater's reader
// refuses it for.
TEST_F(PublishTest, VerifyNamesTheKeyTheUpdaterRefusesASectionFor) {
  ASSERT_TRUE(Run()) << Joined(problems);
  const std::string published = IndexText();
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {
      {"FileName", "..\\readme.txt"},
      {"FileSize", "0"},
      {"Version", std::string(20, '5')},
      {"CRC", ""},
      {"Reboot", ""},
      {"RemotePath", std::string(256, 'r') + "/"},
      {"LocalPath", ""},
      {"UpdateFileMethod", "Copy;Package(..\\x.pak)"},
  };
  // Every round starts again from the published text, so exactly one key is bad at a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The key's value in section [readme.txt], whose keys each end a line.
    std::string text = published;
    const std::size_t section = text.find("[readme.txt]\r\n");
    // The line break before the key ties the match to the start of a line, and + 2 then steps over
    // it. A key that is not found gives npos + 2, which wraps round to 1; the next check fails on
    // that as long as other sections come first.
    const std::size_t at = text.find(std::string("\r\n") + c.key + "=", section) + 2;
    ASSERT_GT(at, section);
    const std::size_t value = at + std::strlen(c.key) + 1;
    // Replaces from just after the equals sign up to the end of the line. For CRC the value starts
    // 4 characters after the key's first letter.
    text.replace(value, text.find("\r\n", value) - value, c.value);
    IniText ini(text);
    // The updater's reader is asked first. Its verdict on the key is the reference that the
    // message from Verify has to match.
    const FileSectionRead read = ReadFileSection(ini.Reader(), "readme.txt", "v5/");
    EXPECT_STREQ(SectionFaultKey(read.fault), c.key);

    ASSERT_TRUE(WriteFileBytes(tree / "v5/index.dat", PackIndexFile(text)));
    EXPECT_FALSE(Check());
    std::vector<std::string> said;
    for (const Problem& p : problems) {
      // The repacked container no longer matches its base record, which is a problem of its own;
      // only those of the edited section are counted.
      if (p.section == "readme.txt") said.push_back(p.file + ": " + p.message);
    }
    ASSERT_EQ(said.size(), 1u) << Joined(problems);
    // rfind with position 0 tests whether the message starts with the key's name.
    EXPECT_EQ(said[0].rfind(std::string("v5/index.dat: ") + c.key, 0), 0u) << said[0];
  }
}

// Package mode: version 6 made from a copy of version 5 with some files changed.
class PackagePublishTest : public PublishTest {
 protected:
  // Leaves a tree with version 5 published and the options set for version 6. The snapshot has to
  // be taken after that publish and before the edits, as it is the old state the update package is
  // compared with. Of the edited files only the two in pak/ are package-managed.
  void SetUp() override {
    PublishTest::SetUp();
    Client("pak/items.dat", "items v5");
    Client("resource/ui.dat", "ui v5");
    options.rulesText = "archive=data.pak pak/patch.upd\nbelong=-1 pak/*\nbelong=-1 resource/*\n";
    ASSERT_TRUE(Run()) << Joined(problems);
    Snapshot(old5);
    Client("pak/items.dat", "items v6, longer");
    Client("pak/patch.upd", "archive update v6");
    Client("game.exe", "new game, not package-managed");
    options.info.version = 6;
    options.baseName = "v6";
    options.fromFolder = old5.Path();
    options.fromVersion = 5;
  }

  void Snapshot(const TempFolder& to) { test::CopyFolder(client.Path(), to.Path()); }

  // A missing key fails the test but still returns an empty string, so the comparison in the
  // caller fails too and the output names file, section and key.
  std::string Record(const std::string& file, const std::string& section, const char* key) {
    std::string value;
    EXPECT_TRUE(IniText(ReadFileBytes(tree / file)).Find(section, key, &value))
        << file << " [" << section << "] " << key;
    return value;
  }

  TempFolder old5, old6;
};

// Builds version 6 on 5 and 7 on 6, and checks both the packages and the records that chain them.
// An updater finds the package to merge through these records, so their numbers matter as much as
// the contents.
TEST_F(PackagePublishTest, UpdatePackageHoldsWhatChangedAndTheRecordsLinkIt) {
  PublishSummary summary;
  ASSERT_TRUE(Publish(options, &problems, &summary)) << Joined(problems);
  EXPECT_EQ(summary.packageEntries, 2u);
  CTakPackage package;
  ASSERT_TRUE(package.Open(tree / "v6/update6.tak", true));
  EXPECT_EQ(package.Version(), 6u);
  std::vector<std::string> names;
  for (const auto& [name, entry] : package.Entries()) names.push_back(name);
  // ui.dat is unchanged and game.exe is not package-managed, so neither is in the package. The
  // archive update is stored under the name of its archive, not as patch.upd.
  EXPECT_EQ(names, (std::vector<std::string>{"data.pak", "items.dat"}));
  const TakEntry* archive = package.Find("data.pak");
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->kind, kTakKindArchive);
  EXPECT_EQ(archive->crc, Crc32(0, "archive update v6", 17));
  EXPECT_EQ(package.Find("items.dat")->kind, kTakKindPak);

  EXPECT_EQ(Record("update2.ini", "v6", "RequireBase"), "5");
  // The two lists use the key differently: for v6 the main list gives 6, the latest update to
  // merge, while the increment list gives 0 because that update starts from the base.
  EXPECT_EQ(Record("update2.ini", "v6", "MergeUpdate"), "6");
  EXPECT_EQ(Record("update2.ini", "v5", "MergeUpdate"), "0");
  EXPECT_EQ(Record("v6/increment.txt", "v6", "IsBaseVersion"), "0");
  EXPECT_EQ(Record("v6/increment.txt", "v6", "MergeUpdate"), "0") << "builds on base 5";
  EXPECT_EQ(Record("v6/increment.txt", "v6", "FileName"), "update6.tak");
  std::string tak = ReadFileBytes(tree / "v6/update6.tak");
  EXPECT_EQ(Record("v6/increment.txt", "v6", "FileSize"), std::to_string(tak.size()));
  EXPECT_EQ(Record("v6/increment.txt", "v6", "CRC"),
            std::to_string(Crc32(0, tak.data(), tak.size())));
  ASSERT_TRUE(Check()) << Joined(problems);

  // Version 7 from 6: its update builds on update 6, whose record it carries forward.
  Snapshot(old6);
  Client("resource/ui.dat", "ui v7");
  options.info.version = 7;
  options.baseName = "v7";
  options.fromFolder = old6.Path();
  options.fromVersion = 6;
  ASSERT_TRUE(Run()) << Joined(problems);
  IniText increment(ReadFileBytes(tree / "v7/increment.txt"));
  EXPECT_EQ(increment.SectionNames(), (std::vector<std::string>{"v6", "v7"}));
  // Update 7 was made from version 6, so it names 6 as the update that must be merged before it.
  EXPECT_EQ(Record("v7/increment.txt", "v7", "MergeUpdate"), "6");
  ASSERT_TRUE(Check()) << Joined(problems);

  // Each version's base package holds every package-managed file.
  CTakPackage base;
  ASSERT_TRUE(base.Open(tree / "v7/base_7.tak", false));
  EXPECT_EQ(base.Version(), 7u);
  names.clear();
  for (const auto& [name, entry] : base.Entries()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"data.pak", "items.dat", "ui.dat"}));
  EXPECT_EQ(base.Find("ui.dat")->kind, kTakKindResource);
  EXPECT_EQ(base.Find("ui.dat")->data, "ui v7");
  TakEntry stale = *base.Find("items.dat");
  // Flipping one bit makes the CRC wrong for certain, while the entry keeps its name and data.
  stale.crc ^= 1;
  base.Insert(stale);
  ASSERT_TRUE(base.Write(tree / "v7/base_7.tak.new"));
  // The changed package was written beside the original; the object that was opened from the
  // original is reset before the rename replaces that file.
  base.Reset();
  fs::rename(tree / "v7/base_7.tak.new", tree / "v7/base_7.tak");
  EXPECT_FALSE(Check());
  ASSERT_EQ(problems.size(), 1u) << Joined(problems);
  EXPECT_EQ(FormatProblem(problems[0]),
            "v7/base_7.tak [items.dat]: entry CRC differs from the index");

  ASSERT_TRUE(WriteFileBytes(tree / "v7/update7.tak", std::string(tak.size(), 'x')));
  EXPECT_FALSE(Check());
  // The base package damaged above has not been repaired, so its problem is counted along with the
  // new one.
  ASSERT_EQ(problems.size(), 2u) << Joined(problems);
  EXPECT_EQ(problems[0].file, "v7/update7.tak");
  EXPECT_EQ(problems[0].section, "v7");
}

// Each case sets both the rules and the from-version, so it does not depend on the one before. In
// the second, patch.upd is to be stored as items.dat, a name pak/items.dat already takes. No
// version folder may be left behind.
TEST_F(PackagePublishTest, RefusesWhatNoPackageCanHold) {
  struct Case {
    const char* rules;
    std::int32_t fromVersion;
    const char* file;
    const char* why;
  } cases[] = {
      {"belong=-1 pak/*\ntype=3 pak/items.dat\n", 5, "pak/items.dat", "type against folder"},
      {"belong=-1 pak/*\narchive=items.dat pak/patch.upd\n", 5, "pak/patch.upd",
       "two files with one entry name"},
      {"", 4, "update2.ini", "a from-version the tree does not list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    options.rulesText = c.rules;
    options.fromVersion = c.fromVersion;
    EXPECT_FALSE(Run());
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_EQ(problems[0].file, c.file);
    EXPECT_FALSE(fs::exists(tree / "v6"));
  }
}

// Files outside the package layout are refused in one summary, however many there are.
TEST_F(PackagePublishTest, FilesOutsideThePackageLayoutAreOneProblem) {
  for (int i = 0; i < 40; ++i) Client("data/flags/f" + std::to_string(i) + ".png", "flag");
  options.rulesText = "belong=-1 **\n";
  EXPECT_FALSE(Run());
  // The 42 files are the 40 flags made here plus bin/render.dll and data/maps/level1.map. The rule
  // also matches files in pak/, resource/ and the root, but those fit the layout and are not
  // counted.
  ASSERT_EQ(problems.size(), 1u) << Joined(problems);
  EXPECT_EQ(FormatProblem(problems[0]),
            "publisher: 42 package-managed files (belong=-1) outside the package layout, in "
            "bin/ (1), data/flags/ (40), data/maps/ (1): a package holds files that "
            "lie flat in pak/ (archives too), resource/ or the root folder; narrow the belong=-1 "
            "rules to those folders (e.g. \"belong=-1 resource/*\")");
  EXPECT_FALSE(fs::exists(tree / "v6"));
}

// An archive update is merged, so no client keeps a copy to compare: the versions that
// merged it are not offered it again, while an older client or a changed update still is.
TEST_F(PublishTest, AnArchiveUpdateIsOfferedOnlyToVersionsThatLackIt) {
  // Reads the version mask of the archive update from one version's index. Without belong=-1 its
  // section is named after the file's path, not after the archive.
  auto mask = [&](const std::string& base) {
    std::string value;
    EXPECT_TRUE(IniText(IndexText(base)).Find("pak/patch.upd", "Belong", &value)) << base;
    return value;
  };
  // The steps build on each other in one tree. In the masks the rightmost digit is version 0 and a
  // missing digit on the left means not offered: 11111 covers 0 to 4, so at version 6 clients on 5
  // are left out. In the last step the update is unchanged since 7, yet versions=2-7 overrides the
  // derived mask and gives 11111100.
  struct Step {
    std::int32_t version;
    const char* update;
    const char* rule;
    const char* mask;
    const char* why;
  } steps[] = {
      {5, "archive update", "", "11111", "new in 5: versions 0 to 4"},
      {6, "archive update", "", "11111", "unchanged: still versions 0 to 4"},
      {7, "archive update v7", "", "1111111", "changed in 7: versions 0 to 6"},
      {8, "archive update v7", "versions=2-7 pak/patch.upd\n", "11111100", "a rule holds"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    Client("pak/patch.upd", step.update);
    options.rulesText = std::string("archive=data.pak pak/patch.upd\n") + step.rule;
    // No folder name is set, so each version lands in its default folder, v5 to v8, where the mask
    // is then read.
    options.info.version = step.version;
    ASSERT_TRUE(Run()) << Joined(problems);
    EXPECT_EQ(mask("v" + std::to_string(step.version)), step.mask);
  }
}

}  // namespace
}  // namespace upd::publisher
