// Complete update runs through the real DLL against nginx on loopback serving a server tree
// each test builds: update2.ini, the base folder's index.dat (packed here) and increment.txt,
// and the files.
#include <algorithm>

#include "copy_folder.h"
#include "install/install_journal.h"
#include "package/archive.h"
#include "update_run_fixture.h"
#include "updater_version.h"

namespace {
TEST_F(UpdateRun, ThreeFilesThenNothingToDoInTheSameSession) {
  // One at a time, so each file's message 4 comes after the last one arrived.
  listedConnections = 1;
  std::vector<ServerFile> files = {
      {"a.dat", Bytes(70000, 1)}, {"b.dat", Bytes(3000, 2)}, {"c.dat", Bytes(150000, 3)}};
  Publish(files, "[Install]\r\nRunAfter=after.exe\r\n");
  WriteFileBytes(Game("a.dat"), "old a");
  WriteFileBytes(Game("b.dat"), "old b");
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Messages(), "1/0 1/100");

  EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
  EXPECT_EQ(Messages(),
            "2/0 2/100 3/0 3/0 3/100 33/3 4/0 4/25 4/50 4/75 4/100 6/0 6/100 32/after.exe");
  EXPECT_GT(g_progress.load(), 0) << "transfer progress during the file phase";
  for (const ServerFile& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(ReadFileBytes(Game(f.name)) == f.bytes);
  }
  char version[16] = {};
  ::GetPrivateProfileStringA("Client", "Version", "", version, sizeof version, versionFile.c_str());
  EXPECT_STREQ(version, "7");
  std::string log = Log();
  EXPECT_EQ(log.find(" UpdateDLL " UPDATER_VERSION "\r\n"), 8u) << "the session's first line";
  EXPECT_NE(log.find("Package mode 3: the package-managed files are left to the launcher"),
            std::string::npos);
  EXPECT_NE(log.find(params.serverUrl), std::string::npos);
  EXPECT_NE(log.find("Process Index.dat OK!"), std::string::npos);
  EXPECT_NE(log.find("Download OK!"), std::string::npos);
  EXPECT_NE(log.find(upd::msg::kUpdateSucceeded), std::string::npos);

  // Every file is current now: no download messages, installation still runs.
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/0 6/0 6/100 32/after.exe");
  EXPECT_EQ(g_progress.load(), 0);
}

TEST_F(UpdateRun, AFileThatAlwaysFailsUsesItsAttemptsAndKeepsTheOldClient) {
  listedConnections = 1;
  Publish({{"good.dat", Bytes(5000, 4)}, {"gone.dat", Bytes(100, 5), false}});
  WriteFileBytes(Game("gone.dat"), "old");
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DOWNLOAD_FAILED);
  // The index lists its sections in reverse: gone.dat is first (33 %), good.dat second.
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/2 4/0 4/33 4/33 4/33 4/66");
  std::string log = Log();
  char failed[MAX_PATH * 2];
  std::snprintf(failed, sizeof failed, upd::msg::kDownloadFileFailed, "gone.dat",
                (dir / "down\\gone.dat").c_str());
  EXPECT_EQ(Count(log, failed), 3) << log;
  EXPECT_EQ(Count(log, tree + "base100/gone.dat: HTTP 404 Not Found"), 3) << "the address and why";
  EXPECT_NE(log.find("Download Failed!"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(Game("gone.dat")), "old");
  EXPECT_FALSE(upd::test::PathExists(Game("good.dat"))) << "nothing installed";
  EXPECT_FALSE(upd::test::PathExists(versionFile));
}

// The server holds other bytes than the index describes: the check after the downloads
// deletes the bad file and the installed client stays as it was.
TEST_F(UpdateRun, AFileWithAWrongCrcOnTheServerEndsWith7) {
  Publish({{"a.dat", Bytes(4000, 17)}});
  WriteFileBytes(docroot + "base100\\a.dat", Bytes(4000, 18));
  WriteFileBytes(Game("a.dat"), "old a");
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DOWNLOAD_FAILED);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/1 4/0 4/50");
  EXPECT_FALSE(upd::test::PathExists(dir / "down\\a.dat")) << "the bad download is deleted";
  EXPECT_EQ(ReadFileBytes(Game("a.dat")), "old a");
  EXPECT_FALSE(upd::test::PathExists(versionFile));
  EXPECT_NE(Log().find("Download Failed!"), std::string::npos);
}

// A partial download lies in the server's folder below the download folder; the next run
// resumes it there, and the clean-up removes the folder it emptied.
TEST_F(UpdateRun, APartialDownloadInASubfolderIsResumed) {
  const std::string bytes = Bytes(300000, 30);
  Publish({{"x.dat", bytes, false, "RemotePath=sub/\r\nLocalPath=%PROGRAMDIR\\sub\\\r\n"}});
  upd::test::MakeFolders(docroot + "base100\\sub");
  WriteFileBytes(docroot + "base100\\sub\\x.dat", bytes);
  upd::test::MakeFolders(dir / "down\\sub");
  WriteFileBytes(dir / "down\\sub\\x.dat.tmp", bytes.substr(0, 100000));
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
  EXPECT_TRUE(ReadFileBytes(Game("sub\\x.dat")) == bytes);
  const std::string log = upd::test::ServerStateFile("e2e_nginx", "access.log");
  EXPECT_NE(log.find(tree + "base100/sub/x.dat HTTP/1.1\" 206"), std::string::npos) << log;
  EXPECT_FALSE(upd::test::PathExists(dir / "down\\sub"));
  EXPECT_TRUE(upd::test::PathExists(dir / "down\\index.dat")) << "the download folder stays";
}

TEST_F(UpdateRun, CorruptIndexEndsWith4) {
  Publish({{"a.dat", Bytes(10, 6)}});
  WriteFileBytes(docroot + "base100\\index.dat", "this is no index container at all");
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_INDEX_FAILED);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/0");
  EXPECT_NE(Log().find("Process Index.dat Failed!"), std::string::npos);
  EXPECT_FALSE(upd::test::PathExists(Game("a.dat")));
}

TEST_F(UpdateRun, MissingServerAndHeldAndStoppedRuns) {
  struct Case {
    int holdRun;
    const char* stopAt;
    bool published;
    int result;
    const char* messages;
    const char* why;
  } cases[] = {
      {1, "", true, UPDATE_RESULT_HELD, "2/0", "holdRun returns the state Init left"},
      {0, "2/0", true, UPDATE_RESULT_STOPPED_BY_HOST, "2/0", "stopped at 2/0"},
      {0, "3/0", true, UPDATE_RESULT_STOPPED_BY_HOST, "2/0 2/100 3/0", "stopped at 3/0"},
      {0, "", false, UPDATE_RESULT_DESCRIPTOR_FAILED, "2/0 2/100 3/0 3/0",
       "update2.ini missing on the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.published)
      Publish({{"a.dat", Bytes(10, 7)}});
    else
      ::DeleteFileA((docroot + "update2.ini").c_str());
    params.holdRun = c.holdRun;
    g_stopAt = c.stopAt;
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_FALSE(upd::test::PathExists(Game("a.dat")));
    uninit();
  }
}

TEST_F(UpdateRun, InitUnInitInitAndStartAfterUnInit) {
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(init(params), 0) << "a second Init without UnInit";
  EXPECT_EQ(uninit(), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_NOT_INITIALISED);
  EXPECT_EQ(Messages(), "") << "no callback after UnInit";
  g_messages.clear();
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Messages(), "1/0 1/100");
}

// A run killed while it wrote its installation journal leaves only the journal's ".new": it
// was never in force, and the next Init removes it.
TEST_F(UpdateRun, AJournalKilledWhileWrittenIsRemovedByInit) {
  const std::string next =
      versionFile.substr(0, versionFile.rfind('\\') + 1) + upd::kInstallJournalName + ".new";
  ASSERT_TRUE(WriteFileBytes(next, "state=staging\r\n"));
  ASSERT_EQ(init(params), 1);
  EXPECT_FALSE(upd::test::PathExists(next));
}

TEST_F(UpdateRun, TheClientSemaphoreRefusesInstallation) {
  Publish({{"a.dat", Bytes(2000, 8)}});
  HANDLE client = ::CreateSemaphoreA(nullptr, 1, 1, kClientSemaphoreName);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_INSTALL_REFUSED);
  ::CloseHandle(client);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/1 4/0 4/50 4/100 6/0");
  EXPECT_FALSE(upd::test::PathExists(Game("a.dat")));

  EXPECT_EQ(Run(), UPDATE_RESULT_DONE) << "the client has ended";
  EXPECT_TRUE(ReadFileBytes(Game("a.dat")) == Bytes(2000, 8));
}

TEST_F(UpdateRun, SourceFolderWithAMissingFileDoesNotClaimTheNewVersion) {
  // The files already lie in the download folder; only the descriptors come from the server.
  Publish({{"here.dat", Bytes(900, 9)}, {"lost.dat", Bytes(800, 10), false}});
  upd::test::MakeFolders(dir / "down");
  WriteFileBytes(dir / "down\\here.dat", Bytes(900, 9));
  params.sourceMode = 1;
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DOWNLOAD_FAILED);
  EXPECT_FALSE(upd::test::PathExists(Game("here.dat"))) << "nothing installed";
  EXPECT_FALSE(upd::test::PathExists(versionFile));

  WriteFileBytes(dir / "down\\lost.dat", Bytes(800, 10));
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
  EXPECT_TRUE(ReadFileBytes(Game("here.dat")) == Bytes(900, 9));
  EXPECT_TRUE(ReadFileBytes(Game("lost.dat")) == Bytes(800, 10));
}

TEST_F(UpdateRun, IndexVerdictsEndTheRunWithTheirMessages) {
  struct Case {
    std::string version;
    int clientProtocol;
    int installed;  // CurVersion in version.cfg, -1 for none
    int result;
    const char* messages;
    const char* why;
  } cases[] = {
      {"[Version]\r\nVersion=7\r\nNeedVersion=5\r\nWebDown=http://example.invalid/full\r\n", -1, 4,
       UPDATE_RESULT_CLIENT_TOO_OLD, "2/0 2/100 3/0 3/0 22/http://example.invalid/full",
       "installed client older than NeedVersion"},
      {"[Version]\r\nVersion=7\r\n", -1, 8, UPDATE_RESULT_CLIENT_NEWER, "2/0 2/100 3/0 3/0 24/0",
       "installed client newer than the index"},
      {"[Version]\r\nVersion=7\r\n", 9, -1, UPDATE_RESULT_NO_VERSION_FOR_PROTOCOL,
       "2/0 2/100 3/0 3/0", "no server version for the protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Publish({{"a.dat", Bytes(10, 12)}}, "", c.version);
    ::DeleteFileA(versionFile.c_str());
    if (c.installed >= 0) {
      ::WritePrivateProfileStringA("Client", "CurVersion", std::to_string(c.installed).c_str(),
                                   versionFile.c_str());
    }
    params.clientProtocol = c.clientProtocol;
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_FALSE(upd::test::PathExists(Game("a.dat")));
    uninit();
  }
}

TEST_F(UpdateRun, TheUpdatersOwnFilesGoToTheRestartScript) {
  Publish({{"UpdateDLL.dat", Bytes(3000, 13), true, "UpdateRelative=1\r\n"}});
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE_BY_SCRIPT);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/1 4/0 4/50 4/100 6/0 6/100");
  std::string script = ReadFileBytes(dir / "down\\updateself.bat");
  EXPECT_NE(script.find("UpdateDLL.dat"), std::string::npos) << script;
  EXPECT_FALSE(upd::test::PathExists(Game("UpdateDLL.dat"))) << "left to the script";
}

// An index that lists the launcher without marking it as the updater's own file: the launcher
// runs, so its new copy waits for the restart script while the rest is installed.
TEST_F(UpdateRun, TheRunningLauncherListedAsAPlainFileGoesToTheRestartScript) {
  Publish({{"launcher.exe", Bytes(2000, 21)}, {"a.dat", Bytes(700, 22)}});
  WriteFileBytes(Game("launcher.exe"), "the running launcher");
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE_BY_SCRIPT) << Log();
  EXPECT_TRUE(ReadFileBytes(Game("a.dat")) == Bytes(700, 22));
  EXPECT_EQ(ReadFileBytes(Game("launcher.exe")), "the running launcher") << "left to the script";
  std::string script = ReadFileBytes(dir / "down\\updateself.bat");
  EXPECT_NE(script.find("\"" + Game("launcher.exe") + "\""), std::string::npos) << script;
  EXPECT_TRUE(upd::test::PathExists(dir / "down\\launcher.exe")) << "kept for the script";
}

// "version.cfg", "release.cfg", the journal and the log are the updater's: an index entry
// that would overwrite one is refused and the rest installs.
TEST_F(UpdateRun, IndexEntriesForTheUpdatersStateFilesAreRefused) {
  Publish({{"update.log", "not a log", true, "LocalPath=%PROGRAMDIR\\log\\\r\n"},
           {"a.dat", Bytes(600, 23)}});
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
  const std::string log = Log();
  EXPECT_NE(log.rfind("Download OK!"), std::string::npos) << "still the log: " << log;
  EXPECT_EQ(log.find("not a log"), std::string::npos);
  char refused[MAX_PATH];
  std::snprintf(refused, sizeof refused, upd::msg::kIndexSectionRefused, "update.log",
                "FileName (a file the updater keeps)");
  EXPECT_NE(log.find(refused), std::string::npos) << log;
  EXPECT_TRUE(ReadFileBytes(Game("a.dat")) == Bytes(600, 23));
}

// In update mode the run fetches the update package the server lists and stops there: the
// package stays in the download folder for a later base-mode run.
TEST_F(UpdateRun, UpdateModeFetchesThePackageAndStops) {
  Publish({{"a.dat", Bytes(10, 15)}});
  const std::string tak = Bytes(30000, 16);
  upd::test::MakeFolders(docroot + "up110");
  WriteFileBytes(docroot + "up110\\update110.tak", tak);
  WriteFileBytes(docroot + "update2.ini",
                 "[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n"
                 "[up110]\r\nVersion=110\r\nRequireBase=100\r\nProtocol=3\r\n"
                 "FileName=update110.tak\r\nFileSize=30000\r\nCRC=" +
                     CrcText(tak) + "\r\n");
  params.packageMode = 2;
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/1 4/0 4/50 4/100 6/0");
  EXPECT_TRUE(ReadFileBytes(dir / "down\\update110.tak") == tak);
  EXPECT_FALSE(upd::test::PathExists(Game("a.dat"))) << "no file update in update mode";
  EXPECT_NE(Log().find("Package mode 2: 1 update packages downloaded to " + dir / "down\\" +
                       ", not installed"),
            std::string::npos)
      << Log();
}

// Base-mode package runs. The client lives in the launcher's folder, where the package
// chain keeps its store and "version.cfg": version 5 published file by file, version 6 with
// the update package made from it (both by the publisher), and the client installed at 5
// with the base package of its files.
class PackageRun : public UpdateRun {
 protected:
  void SetUp() override {
    UpdateRun::SetUp();
    game = versionFile.substr(0, versionFile.rfind('\\') + 1);
    for (const char* path : {"pak", "updatepak", "update2", "updatetmp", "game.exe"}) {
      std::filesystem::remove_all(game + path);
    }
    std::strcpy(params.downloadFolder, (game + "update2\\").c_str());
    std::strcpy(params.programFolder, game.c_str());
    params.packageMode = 1;
    Client("game.exe", "game v5");
    Client("pak\\items.dat", "items v5");
    Client("pak\\other.dat", "other v5");
    ASSERT_TRUE(PublishClient(5, ""));
    upd::test::MakeFolders(old5 / "pak");
    for (const char* name : {"game.exe", "pak\\items.dat", "pak\\other.dat"}) {
      WriteFileBytes(old5 / name, ReadFileBytes(client / name));
    }
    Client("pak\\items.dat", "items v6, changed");
    Client("game.exe", "game v6");
    ASSERT_TRUE(PublishClient(6, old5.Path()));
    Install(5, old5, "v5\\base_5.tak");
  }
  void TearDown() override {
    UpdateRun::TearDown();
    for (const char* path : {"pak", "updatepak", "update2", "updatetmp", "game.exe"}) {
      std::filesystem::remove_all(game + path);
    }
  }

  void Client(const std::string& name, const std::string& bytes) {
    upd::test::MakeFolders(client / "pak");
    ASSERT_TRUE(WriteFileBytes(client / name, bytes));
  }
  bool PublishClient(int version, const std::string& from) {
    upd::publisher::PublishOptions options;
    options.clientFolder = client.Path();
    options.treeFolder = docroot;
    options.info.version = version;
    // One at a time: the tests pin the message order per file.
    options.info.connections = 1;
    options.rulesText = "belong=-1 pak/*\n";
    options.fromFolder = from;
    options.fromVersion = from.empty() ? 0 : version - 1;
    std::vector<upd::publisher::Problem> problems;
    upd::publisher::PublishSummary summary;
    bool ok = upd::publisher::Publish(options, &problems, &summary);
    for (const auto& p : problems) ADD_FAILURE() << upd::publisher::FormatProblem(p);
    return ok;
  }
  // The package-managed files of `from` installed, with the published base package in the
  // store (the one the client's own file update builds) and "CurVersion".
  void Install(int version, const TempFolder& from, const std::string& base) {
    upd::test::MakeFolders(game + "pak");
    upd::test::MakeFolders(game + "updatepak");
    for (const char* name : {"pak\\items.dat", "pak\\other.dat"}) {
      WriteFileBytes(game + name, ReadFileBytes(from / name));
    }
    const std::string name = base.substr(base.rfind('\\') + 1);
    WriteFileBytes(game + "updatepak\\" + name, ReadFileBytes(docroot + base));
    WriteFileBytes(versionFile, "[Client]\r\nCurVersion=" + std::to_string(version) + "\r\n");
  }
  // A changed "increment.txt" of v6, with the size and CRC its base record gives for it.
  void WriteIncrement(const std::string& text) {
    WriteFileBytes(docroot + "v6\\increment.txt", text);
    std::string list = ReadFileBytes(docroot + "update2.ini");
    const std::size_t section = list.find("[v6]");
    ASSERT_NE(section, std::string::npos) << list;
    for (auto [key, value] : {std::pair{"IncrementSize=", std::to_string(text.size())},
                              std::pair{"IncrementCRC=", CrcText(text)}}) {
      std::size_t at = list.find(key, section);
      ASSERT_NE(at, std::string::npos) << list;
      at += std::strlen(key);
      list.replace(at, list.find("\r\n", at) - at, value);
    }
    WriteFileBytes(docroot + "update2.ini", list);
  }
  int CurVersion() const {
    return static_cast<int>(
        ::GetPrivateProfileIntA("Client", "CurVersion", -1, versionFile.c_str()));
  }

  std::string GameLog() const { return ReadFileBytes(game + "log\\update.log"); }
  int CfgVersion() const {
    return static_cast<int>(::GetPrivateProfileIntA("Client", "Version", -1, versionFile.c_str()));
  }

  // The update package is in the store already: the run merges it into base 6 and installs
  // that base together with the files outside the packages; the next run finds it all
  // current by the index it downloaded.
  void MergeLocallyAndInstall() {
    WriteFileBytes(game + "updatepak\\update_6.tak", ReadFileBytes(docroot + "v6\\update6.tak"));
    if (params.sourceMode == 1) {
      upd::test::MakeFolders(params.downloadFolder);
      WriteFileBytes(std::string(params.downloadFolder) + "game.exe", "game v6");
    }
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
    EXPECT_EQ(Messages(), params.sourceMode == 1
                              ? "2/0 2/100 3/0 3/0 3/100 33/1 4/0 4/100 6/0 6/100"
                              : "2/0 2/100 3/0 3/0 3/100 33/1 4/0 4/50 4/100 "
                                "6/0 6/100");
    EXPECT_TRUE(upd::test::PathExists(game + "updatepak\\base_6.tak"));
    EXPECT_FALSE(upd::test::PathExists(game + "updatepak\\base_5.tak"));
    EXPECT_FALSE(upd::test::PathExists(game + "updatepak\\update_6.tak"));
    EXPECT_EQ(ReadFileBytes(game + "pak\\items.dat"), "items v6, changed");
    EXPECT_EQ(ReadFileBytes(game + "game.exe"), "game v6") << "outside the packages";
    EXPECT_EQ(CurVersion(), 6);
    EXPECT_EQ(CfgVersion(), 6);
    EXPECT_EQ(upd::test::ListFiles(game + "updatetmp\\"), std::vector<std::string>{});

    EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
    EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0");
    EXPECT_TRUE(upd::test::PathExists(game + "updatepak\\base_6.tak"));
    EXPECT_EQ(CurVersion(), 6);
  }

  std::string game;  // the launcher's folder: client, store and downloads
  TempFolder client, old5;
};

// Decision 11: the update package of 6 is downloaded and merged with base 5 into base 6,
// which is installed in the same switch as the file outside the packages.
TEST_F(PackageRun, DownloadedUpdateIsMergedIntoANewBaseAndInstalled) {
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/2 4/0 4/33 4/66 4/100 6/0 6/100");
  EXPECT_EQ(ReadFileBytes(game + "pak\\items.dat"), "items v6, changed");
  EXPECT_EQ(ReadFileBytes(game + "pak\\other.dat"), "other v5");
  EXPECT_EQ(ReadFileBytes(game + "game.exe"), "game v6");
  EXPECT_EQ(CfgVersion(), 6);
  EXPECT_TRUE(ReadFileBytes(game + "update2\\update6.tak") ==
              ReadFileBytes(docroot + "v6\\update6.tak"));
  EXPECT_TRUE(upd::test::PathExists(game + "updatepak\\base_6.tak"));
  EXPECT_FALSE(upd::test::PathExists(game + "updatepak\\base_5.tak"));
  EXPECT_EQ(CurVersion(), 6);
}

// The server lists a file that is no update package under its true CRC: the download
// passes the check, the merge fails (25, its cause in the log), and the store and the whole
// client stay at 5.
TEST_F(PackageRun, ADownloadedPackageThatDoesNotOpenEndsWith25) {
  const std::string tak = ReadFileBytes(docroot + "v6\\update6.tak");
  const std::string junk = Bytes(tak.size(), 19);
  WriteFileBytes(docroot + "v6\\update6.tak", junk);
  std::string increment = ReadFileBytes(docroot + "v6\\increment.txt");
  const std::string crc = "CRC=" + CrcText(tak);
  ASSERT_NE(increment.find(crc), std::string::npos) << increment;
  increment.replace(increment.find(crc), crc.size(), "CRC=" + CrcText(junk));
  WriteIncrement(increment);
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_INSTALL_REFUSED);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/2 4/0 4/33 4/66 4/100 6/0 6/100");
  EXPECT_EQ(ReadFileBytes(game + "pak\\items.dat"), "items v5");
  EXPECT_FALSE(upd::test::PathExists(game + "game.exe")) << "nothing of version 6";
  EXPECT_NE(GameLog().find("Package step failed: the downloaded update packages in "),
            std::string::npos)
      << GameLog();
  EXPECT_TRUE(upd::test::PathExists(game + "updatepak\\base_5.tak"));
  EXPECT_FALSE(upd::test::PathExists(game + "updatepak\\base_6.tak"));
  EXPECT_FALSE(upd::test::PathExists(game + "updatepak\\update_6.tak"));
  EXPECT_EQ(CurVersion(), 5);
}

// No base in the store: the chain leaves the run to the file update, whose package step then
// builds base 6 from the installed files. The client is installed outside the launcher's
// folder; the store stays in the launcher's folder, where the next run loads it from. A
// store that cannot be written fails the package step, and the launcher learns it (25).
TEST_F(PackageRun, ThePackageStepAfterAFileUpdateKeepsTheStoreAndReportsAFailure) {
  struct Case {
    bool storeWritable;
    int result;
    const char* why;
  } cases[] = {
      {false, UPDATE_RESULT_INSTALL_REFUSED, "the store is a file: the package step fails"},
      // Last: the library keeps the base it built open until it is unloaded.
      {true, UPDATE_RESULT_DONE, "base 6 built in the launcher's store"},
  };
  const std::string install = dir / "installed\\";
  std::strcpy(params.programFolder, install.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(install);
    upd::test::MakeFolders(install);
    std::filesystem::remove_all(game + "updatepak");
    if (!c.storeWritable) WriteFileBytes(game + "updatepak", "not a folder");
    WriteFileBytes(versionFile, "[Client]\r\nCurVersion=5\r\n");
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(ReadFileBytes(install + "pak\\items.dat"), "items v6, changed");
    EXPECT_EQ(ReadFileBytes(install + "game.exe"), "game v6");
    EXPECT_EQ(upd::test::PathExists(game + "updatepak\\base_6.tak"), c.storeWritable);
    EXPECT_FALSE(upd::test::PathExists(install + "updatepak")) << "no second store";
    uninit();
  }
}

TEST_F(PackageRun, LocalUpdateIsMergedIntoANewBaseAndInstalledInOneRun) {
  MergeLocallyAndInstall();
}

// The run keeps its index text and downloads outside the launcher's folder: in a download
// folder of the launcher's choice, or (installing from a source folder) the index in the
// temporary folder. The chain reads them there.
TEST_F(PackageRun, AnotherDownloadFolderKeepsTheConfirmedBase) {
  std::strcpy(params.downloadFolder, (dir / "down\\").c_str());
  MergeLocallyAndInstall();
}

TEST_F(PackageRun, ASourceFolderRunKeepsTheConfirmedBase) {
  params.sourceMode = 1;
  MergeLocallyAndInstall();
}

// Decision 10: at base 6, the launcher asks for version 7, an update package that builds
// on the base; its one entry is deferred, so the installation ends with the restart script.
TEST_F(PackageRun, RequestedUpdateIsDownloadedAndLeftToTheRestartScript) {
  Client("pak\\items.dat", "items v6, changed");
  Install(6, client, "v6\\base_6.tak");
  upd::TakEntry entry;
  entry.name = "items.dat";
  entry.loaded = true;
  entry.data = "items v7, in use";
  entry.size = static_cast<std::uint32_t>(entry.data.size());
  entry.crc = upd::Crc32(0, entry.data.data(), entry.data.size());
  entry.kind = upd::kTakKindPak;
  entry.deferred = 1;
  upd::test::MakeFolders(docroot + "up7");
  {
    upd::CTakPackage update;
    update.SetVersion(7);
    update.Insert(entry);
    ASSERT_TRUE(update.Write(docroot + "up7\\update7.tak"));
  }
  const std::string tak = ReadFileBytes(docroot + "up7\\update7.tak");
  std::string increment = ReadFileBytes(docroot + "v6\\increment.txt");
  increment +=
      "\r\n[up7]\r\nVersion=7\r\nIsBaseVersion=0\r\nRequireBase=0\r\nMergeUpdate=0\r\n"
      "Protocol=0\r\nFileName=update7.tak\r\nCRC=" +
      CrcText(tak) + "\r\nFileSize=" + std::to_string(tak.size()) + "\r\n";
  WriteIncrement(increment);
  params.requestedVersion = 7;
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE_BY_SCRIPT);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/2 4/0 4/33 4/66 4/100 6/0 6/100");
  EXPECT_EQ(ReadFileBytes(game + "pak\\items.dat"), "items v6, changed") << "left to the script";
  EXPECT_EQ(ReadFileBytes(game + "game.exe"), "game v6") << "outside the packages: installed";
  EXPECT_EQ(ReadFileBytes(game + "updatetmp\\items.dat"), entry.data);
  std::string script = ReadFileBytes(game + "update2\\updateself.bat");
  EXPECT_NE(script.find("items.dat"), std::string::npos) << script;
  EXPECT_TRUE(upd::test::PathExists(game + "updatepak\\update_7.tak"));
  EXPECT_EQ(CurVersion(), 7);
}

// A redirect to an FTP address ends the download with 4: it counts as a failed attempt, so
// the run ends after maxAttempts instead of picking the file again forever.
TEST_F(UpdateRun, ARedirectToFtpCountsAgainstTheAttempts) {
  Publish({{"to_ftp.dat", Bytes(100, 14), false}});
  params.maxAttempts = 2;
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DOWNLOAD_FAILED);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/1 4/0 4/50 4/50");
}

// The same update over FTP and through the proxies. microsocks goes out from 127.0.0.4, so
// the origin's log shows which way a request came.
TEST_F(UpdateRun, AServerWithARefusedCertificateIsNamedInTheLog) {
  // The TLS nginx's "untrusted" port serves a certificate of a root nobody trusts.
  std::string ports = upd::test::ServerStateFile("e2e_tls", "ports");
  std::size_t at = ports.find("untrusted ");
  ASSERT_NE(at, std::string::npos);
  std::string url =
      "https://localhost:" + ports.substr(at + 10, ports.find('\n', at) - at - 10) + "/" + tree;
  std::strcpy(params.serverUrl, url.c_str());
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DESCRIPTOR_FAILED);
  EXPECT_NE(Log().find(url + "update2.ini: untrusted certificate"), std::string::npos) << Log();
  EXPECT_FALSE(upd::test::PathExists(dir / "down\\update2.ini"));
}

TEST_F(UpdateRun, TheSameUpdateOverEveryRoute) {
  struct Route {
    const char* server;  // e2e_nginx (HTTP), e2e_tls (HTTPS) or e2e_ftp
    int proxyType;       // 0 none; else proxyMode 2 with this kind
    const char* proxy;
    const char* evidenceLog;  // server whose log must show `evidence`
    const char* logFile;
    const char* evidence;
    const char* why;
  } routes[] = {
      {"e2e_ftp", 0, "", "", "", "", "FTP, passive"},
      {"e2e_nginx", 1, "e2e_proxy", "e2e_proxy", "tinyproxy.log", "", "HTTP proxy"},
      {"e2e_nginx", 5, "e2e_socks", "e2e_nginx", "access.log", "127.0.0.4", "HTTP over SOCKS5"},
      {"e2e_ftp", 5, "e2e_socks", "e2e_ftp", "vsftpd.log", "127.0.0.4", "FTP over SOCKS5"},
      {"e2e_tls", 0, "", "e2e_tls", "access.log", "", "HTTPS"},
      {"e2e_tls", 1, "e2e_proxy", "e2e_proxy", "tinyproxy.log", "CONNECT", "HTTPS, proxy CONNECT"},
  };
  const std::string name = tree.substr(0, tree.size() - 1);
  int n = 0;
  for (const Route& r : routes) {
    SCOPED_TRACE(r.why);
    const std::string caseTree = name + std::to_string(++n);
    const bool ftp = std::string(r.server) == "e2e_ftp";
    const bool tls = std::string(r.server) == "e2e_tls";
    docroot = upd::test::ToNativePath(upd::test::ServerStateFile(r.server, "docroot")) + "\\" +
              caseTree + "\\";
    upd::test::MakeFolders(docroot + "base100");
    const std::string bytes = Bytes(40000 + n, 20 + n);
    Publish({{"routed.dat", bytes}});
    // The test certificates name localhost; the policy check under Wine matches no address.
    std::string url = std::string(ftp   ? "ftp://127.0.0.1:"
                                  : tls ? "https://localhost:"
                                        : "http://127.0.0.1:") +
                      std::to_string(upd::test::ServerPort(r.server)) + "/" + caseTree + "/";
    std::strcpy(params.serverUrl, url.c_str());
    params.proxyMode = r.proxyType ? 2 : 0;
    params.proxyType = r.proxyType;
    std::strcpy(params.proxyHost, "127.0.0.1");
    params.proxyPort = r.proxyType ? upd::test::ServerPort(r.proxy) : 0;
    std::strcpy(params.proxyUser, r.proxyType == 5 ? "updater" : "");
    std::strcpy(params.proxyPassword, r.proxyType == 5 ? "s3cret" : "");
    ::DeleteFileA(Game("routed.dat").c_str());
    ::DeleteFileA(versionFile.c_str());
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
    EXPECT_TRUE(ReadFileBytes(Game("routed.dat")) == bytes);
    if (*r.evidenceLog) {
      std::string log = upd::test::ServerStateFile(r.evidenceLog, r.logFile);
      EXPECT_NE(log.find(*r.evidence ? r.evidence : caseTree.c_str()), std::string::npos);
    }
    uninit();
  }
}

// With retryForever a failure that comes back at once is retried at a calm pace.
TEST_F(UpdateRun, RetryForeverPacesFailuresThatComeBackAtOnce) {
  ::DeleteFileA((docroot + "update2.ini").c_str());
  params.retryForever = 1;
  ASSERT_EQ(init(params), 1);
  std::thread stopper([this] {
    ::Sleep(2500);
    cancel();
  });
  EXPECT_EQ(Run(), UPDATE_RESULT_DESCRIPTOR_FAILED);
  stopper.join();
  std::string log = upd::test::ServerStateFile("e2e_nginx", "access.log");
  int requests = Count(log, "/" + tree + "update2.ini");
  EXPECT_GE(requests, 2);
  EXPECT_LE(requests, 4) << "about one attempt a second";
}

// Stops during a slow download from another thread; the run ends promptly, and the check of
// the downloaded files finds the partial file (7) whichever way the phase was ended.
DWORD g_runThread = 0;
Update_CancelFn g_cancel = nullptr;
Update_SpeedLimitFn g_speedLimit = nullptr;
int g_how = 0;
std::thread g_stopper;

void StopFromAnotherThread() {
  g_stopper = std::thread([] {
    ::Sleep(100);
    if (g_how == 0) g_cancel();
    if (g_how == 1) g_speedLimit(0);
    if (g_how == 2) ::PostThreadMessageA(g_runThread, 2024, 0, 0);
  });
}

TEST_F(UpdateRun, StoppingASlowDownloadFromAnotherThread) {
  struct Case {
    int how;
    int result;
    const char* why;
  } cases[] = {
      {0, UPDATE_RESULT_DOWNLOAD_FAILED, "Update_Cancel: the partial file fails the check"},
      {1, UPDATE_RESULT_DOWNLOAD_FAILED, "Update_SpeedLimit(0) cancels"},
      {2, UPDATE_RESULT_DOWNLOAD_FAILED, "thread message 2024"},
  };
  Publish({{"slow.dat", Bytes(2000000, 11)}});
  params.speedLimit = 25000;  // eighty seconds for the whole file
  g_cancel = cancel;
  g_speedLimit = speedLimit;
  g_runThread = ::GetCurrentThreadId();
  g_onProgress = &StopFromAnotherThread;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    g_how = c.how;
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), c.result);
    if (g_stopper.joinable()) g_stopper.join();
    EXPECT_FALSE(upd::test::PathExists(Game("slow.dat")));
    const std::string partial = dir / "down\\slow.dat.tmp";
    ASSERT_TRUE(upd::test::PathExists(partial)) << "the stopped download stays for a resume";
    EXPECT_LT(ReadFileBytes(partial).size(), 2000000u) << "the stop ended the download";
    ::DeleteFileA(partial.c_str());
    uninit();
  }
}

// A real client's shape, published by the publisher without a rules file: 2,000 files and
// more in nested folders, most names repeated in many folders, names an address must
// escape. An older client with missing, changed and current files is brought to the new
// version byte for byte over HTTP, over FTP, and from the download folder of an earlier run.
class RealClientRun : public UpdateRun {
 protected:
  void SetUp() override {
    UpdateRun::SetUp();
    for (int folder = 0; folder < 200; ++folder) {
      for (int k = 0; k < 10; ++k) {
        Add("data\\d" + std::to_string(folder % 10) + "\\s" + std::to_string(folder) + "\\f" +
            std::to_string(k) + ".dat");
      }
    }
    for (const char* name : {"Data\\Themes\\Art\\theme.cfg", "Data\\Themes\\Island\\theme.cfg",
                             "mods\\a b\\index.json", "mods\\c#d\\index.json",
                             "mods\\100%\\index.json", "mods\\x&y\\index.json", "top level.txt"}) {
      Add(name);
    }
    params.packageMode = 3;  // the launcher's default
  }

  void Add(const std::string& name) {
    const int n = static_cast<int>(files.size());
    files.emplace_back(name, Bytes(40 + (n * 37) % 700, n));
    upd::test::MakeFolders((client / name).substr(0, (client / name).rfind('\\')));
    ASSERT_TRUE(WriteFileBytes(client / name, files.back().second));
  }

  // The tree in a server's docroot (the test's own folder there); the address of it.
  std::string PublishTo(const char* server, const char* scheme) {
    const std::string root =
        upd::test::ToNativePath(upd::test::ServerStateFile(server, "docroot")) + "\\" + tree;
    std::filesystem::remove_all(root);
    upd::publisher::PublishOptions options;
    options.clientFolder = client.Path();
    options.treeFolder = root;
    options.info.version = 2;
    std::vector<upd::publisher::Problem> problems;
    upd::publisher::PublishSummary summary;
    EXPECT_TRUE(upd::publisher::Publish(options, &problems, &summary));
    for (const auto& p : problems) ADD_FAILURE() << upd::publisher::FormatProblem(p);
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(upd::test::ServerPort(server)) +
           "/" + tree;
  }

  // The older client: a third of the files missing, a third changed, a third current.
  void OlderClient() {
    std::filesystem::remove_all(dir / "game");
    upd::test::MakeFolders(dir / "game\\log");
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i % 3 == 0) continue;
      const std::string target = Game(files[i].first);
      upd::test::MakeFolders(target.substr(0, target.rfind('\\')));
      WriteFileBytes(target, i % 3 == 1 ? "older bytes" : files[i].second);
    }
    ::DeleteFileA(versionFile.c_str());
  }

  void ExpectNewVersion() {
    int differ = 0;
    for (const auto& [name, bytes] : files) {
      if (ReadFileBytes(Game(name)) != bytes && ++differ <= 3) ADD_FAILURE() << name;
    }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(::GetPrivateProfileIntA("Client", "Version", -1, versionFile.c_str()), 2);
  }

  // The download folder's subfolders: the clean-up leaves none it emptied.
  std::vector<std::string> DownloadSubfolders() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir / "down")) {
      if (e.is_directory()) found.push_back(e.path().filename().string());
    }
    return found;
  }

  TempFolder client;
  std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(RealClientRun, OverHttpAndFtpAndFromAnEarlierDownloadFolder) {
  ASSERT_GE(files.size(), 2000u);
  const std::string http = PublishTo("e2e_nginx", "http");
  const std::string ftp = PublishTo("e2e_ftp", "ftp");
  struct Route {
    const std::string& url;
    const char* why;
  } routes[] = {{http, "HTTP"}, {ftp, "FTP"}};
  for (const Route& r : routes) {
    SCOPED_TRACE(r.why);
    OlderClient();
    std::strcpy(params.serverUrl, r.url.c_str());
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), UPDATE_RESULT_DONE) << Log().substr(0, 2000);
    ExpectNewVersion();
    EXPECT_EQ(DownloadSubfolders(), std::vector<std::string>{});
    uninit();
  }

  // A run stopped before its installation leaves its downloads; a later run from that
  // folder installs them without the server's files.
  SCOPED_TRACE("source mode 1");
  OlderClient();
  std::strcpy(params.serverUrl, http.c_str());
  g_stopAt = "6/0";
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_STOPPED_BY_HOST);
  uninit();
  EXPECT_TRUE(ReadFileBytes(dir / "down\\mods\\100%\\index.json") ==
              files[files.size() - 3].second);
  g_stopAt.clear();
  params.sourceMode = 1;
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE) << Log().substr(0, 2000);
  ExpectNewVersion();
}

// Chinese names in folders and files, and names a request must encode. The fixture writes the
// tree through Wine, so the disk holds the real characters (UTF-8), as a tree copied from
// Windows to a Linux server or an object store does.
const std::vector<ServerFile> kNamedFiles = {
    {"\xCB\xB5\xC3\xF7.txt", Bytes(3000, 60),  // 数据/说明.txt, published by the test
     false, "RemotePath=\xCA\xFD\xBE\xDD/\r\nLocalPath=%PROGRAMDIR\\\xCA\xFD\xBE\xDD\\\r\n"},
    {"\xD6\xD0\xCE\xC4\xD7\xCA\xD4\xB4.dat", Bytes(4000, 61)},  // 中文资源.dat
    {"a&b.txt", Bytes(500, 62)},
    {"a!b.txt", Bytes(600, 63)},
};

TEST_F(UpdateRun, ChineseNamesFromEveryServer) {
  // One transfer: one FTP login, one miss before the name's other form is learnt.
  listedConnections = 1;
  struct Case {
    const char* server;
    const char* scheme;
    int notFound;  // the 404s in the server's log: the fallback to the code page's bytes
    const char* why;
  } cases[] = {
      {"e2e_nginx", "http", 0, "nginx from a UTF-8 disk"},
      {"e2e_pyhttp", "http", 0, "Python's http.server"},
      {"e2e_ftp_utf8", "ftp", 0, "vsftpd with UTF-8 paths"},
      {"e2e_ftp", "ftp", 0, "vsftpd passing bytes through: the GBK path first, then UTF-8"},
      {"e2e_pygbk", "http", 1, "a tree stored with GBK bytes: once UTF-8, then the bytes"},
  };
  const std::string name = tree.substr(0, tree.size() - 1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string caseTree = name + std::to_string(++n);
    docroot = upd::test::ToNativePath(upd::test::ServerStateFile(c.server, "docroot")) + "\\" +
              caseTree + "\\";
    upd::test::MakeFolders(docroot + "base100");
    ::CreateDirectoryA((docroot + "base100\\\xCA\xFD\xBE\xDD").c_str(), nullptr);
    Publish(kNamedFiles);
    ASSERT_TRUE(WriteFileBytes(docroot + "base100\\\xCA\xFD\xBE\xDD\\\xCB\xB5\xC3\xF7.txt",
                               kNamedFiles[0].bytes));
    std::string url = std::string(c.scheme) +
                      "://127.0.0.1:" + std::to_string(upd::test::ServerPort(c.server)) + "/" +
                      caseTree + "/";
    std::strcpy(params.serverUrl, url.c_str());
    ::DeleteFileA(versionFile.c_str());
    // Every case installs the files anew.
    ::DeleteFileA(Game("\xCA\xFD\xBE\xDD\\\xCB\xB5\xC3\xF7.txt").c_str());
    for (const ServerFile& f : kNamedFiles) ::DeleteFileA(Game(f.name).c_str());
    const std::string logFile = c.scheme == std::string("ftp") ? "vsftpd.log" : "access.log";
    const std::size_t mark = upd::test::ServerStateFile(c.server, logFile).size();
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
    uninit();
    EXPECT_TRUE(ReadFileBytes(Game("\xCA\xFD\xBE\xDD\\\xCB\xB5\xC3\xF7.txt")) ==
                kNamedFiles[0].bytes);
    for (std::size_t i = 1; i < kNamedFiles.size(); ++i) {
      EXPECT_TRUE(ReadFileBytes(Game(kNamedFiles[i].name)) == kNamedFiles[i].bytes)
          << kNamedFiles[i].name;
    }
    // Progress names the files as the index does: code page 936, nothing encoded.
    std::vector<std::string> listed;
    for (const ServerFile& f : kNamedFiles) listed.push_back(f.name);
    std::vector<std::string> shown = g_progressNames;
    std::sort(listed.begin(), listed.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, listed);
    const std::string log = upd::test::ServerStateFile(c.server, logFile).substr(mark);
    if (c.scheme != std::string("ftp")) {
      EXPECT_EQ(Count(log, "\" 404 ") + Count(log, " 404\n"), c.notFound) << log;
    } else {
      EXPECT_EQ(Count(log, "\", \"USER "), 1) << "one login for the whole run";
    }
  }
}

TEST_F(UpdateRun, AnFtpUpdateOf200FilesUsesOneControlConnection) {
  // Each transfer slot keeps its own session; the list allows one.
  listedConnections = 1;
  const std::string name = tree.substr(0, tree.size() - 1);
  docroot = upd::test::ToNativePath(upd::test::ServerStateFile("e2e_ftp_utf8", "docroot")) + "\\" +
            name + "\\";
  upd::test::MakeFolders(docroot + "base100");
  std::vector<ServerFile> files;
  for (int i = 0; i < 200; ++i) files.push_back({"f" + std::to_string(i) + ".dat", Bytes(300, i)});
  Publish(files);
  std::string url =
      "ftp://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_ftp_utf8")) + "/" + name + "/";
  std::strcpy(params.serverUrl, url.c_str());
  const std::size_t mark = upd::test::ServerStateFile("e2e_ftp_utf8", "vsftpd.log").size();
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
  for (int i : {0, 99, 199}) {
    EXPECT_TRUE(ReadFileBytes(Game("f" + std::to_string(i) + ".dat")) == Bytes(300, i));
  }
  const std::string log = upd::test::ServerStateFile("e2e_ftp_utf8", "vsftpd.log").substr(mark);
  EXPECT_EQ(Count(log, "CONNECT: Client"), 1);
  EXPECT_EQ(Count(log, "\", \"USER "), 1);
  EXPECT_EQ(Count(log, "\", \"RETR "), 203) << "the three descriptors and the 200 files";
  EXPECT_EQ(Count(log, "\", \"QUIT"), 1) << "the run says goodbye at its end";
}

}  // namespace

namespace {

// A tree shaped like a real game's, published by the publisher in three versions: nested
// folders of a few thousand files outside the packages, a flat folder of small flag images
// and two pak files kept as packages ("belong=-1"), and a resource archive with an archive
// update outside the packages (new in 2, changed in 3).
class GameTreeRun : public UpdateRun {
 protected:
  static constexpr int kNested = 2400;
  static constexpr int kFlags = 600;

  void SetUp() override {
    UpdateRun::SetUp();
    game = versionFile.substr(0, versionFile.rfind('\\') + 1);
    Clean();
    std::strcpy(params.downloadFolder, (game + "update2\\").c_str());
    std::strcpy(params.programFolder, game.c_str());
    params.packageMode = 1;
    for (int version = 1; version <= 3; ++version) {
      Build(version);
      ASSERT_TRUE(PublishVersion(version));
    }
  }
  void TearDown() override {
    UpdateRun::TearDown();
    Clean();
  }
  void Clean() {
    for (const char* path : {"pak", "updatepak", "update2", "updatetmp", "data", "resource",
                             "game.exe", "update.journal"}) {
      std::filesystem::remove_all(game + path);
    }
  }

  // The studio's client folder of `version`: a file changes in the versions its number
  // picks, so each version changes some of every kind.
  static std::string Bytes(int i, int version, std::size_t size) {
    int changed = version >= 3 && i % 7 == 0 ? 3 : version >= 2 && i % 5 == 0 ? 2 : 1;
    std::string s = "v" + std::to_string(changed) + " #" + std::to_string(i) + " ";
    while (s.size() < size) s += static_cast<char>('a' + (s.size() * 7 + i) % 26);
    return s;
  }
  static std::string Nested(int i) {
    return "data\\m" + std::to_string(i % 8) + "\\z" + std::to_string(i % 5) + "\\t" +
           std::to_string(i) + ".bin";
  }
  void Build(int version) {
    snapshot[version].clear();
    auto& files = snapshot[version];
    for (int i = 0; i < kNested; ++i) files[Nested(i)] = Bytes(i, version, 64 + i % 300);
    for (int i = 0; i < kFlags; ++i) {
      files["resource\\flag" + std::to_string(i) + ".png"] = Bytes(i + 5000, version, 40 + i % 90);
    }
    files["pak\\items.dat"] = Bytes(7000, version, 3000);
    files["pak\\sounds.dat"] = Bytes(7003, version, 5000);
    files["game.exe"] = Bytes(7005, version, 2000);
    const std::string archive = client.Path() + "\\world.pak";
    ASSERT_TRUE(upd::WriteArchive(archive, 0, {{1, 0, 0, "one"}, {2, 0, 0, "two"}}));
    files["data\\world.pak"] = ReadFileBytes(archive);
    if (version >= 2) {
      const std::string update = client.Path() + "\\world_update.upd";
      std::vector<upd::ArchiveItem> items = {{2, 0, 0, "two, v2"}, {3, 0, 0, "three"}};
      // Each update holds all the changes so far, as a client may skip a version.
      if (version == 3) items = {{2, 0, 0, "two, v2"}, {3, 0, 0, "three, v3"}, {4, 0, 0, "four"}};
      ASSERT_TRUE(upd::WriteArchive(update, 0, items));
      files["data\\world_update.upd"] = ReadFileBytes(update);
    }
    std::filesystem::remove_all(client.Path() + "\\data");
    std::filesystem::remove_all(client.Path() + "\\resource");
    std::filesystem::remove_all(client.Path() + "\\pak");
    for (const auto& [name, bytes] : files) {
      upd::test::MakeFolders((client / name).substr(0, (client / name).rfind('\\')));
      ASSERT_TRUE(WriteFileBytes(client / name, bytes));
    }
    upd::test::CopyFolder(client.Path(), older[version].Path());
  }
  bool PublishVersion(int version) {
    upd::publisher::PublishOptions options;
    options.clientFolder = client.Path();
    options.treeFolder = docroot;
    options.info.version = version;
    options.rulesText =
        "archive=world.pak data/world_update.upd\nbelong=-1 pak/*\nbelong=-1 resource/*\n";
    if (version > 1) {
      options.fromFolder = older[version - 1].Path();
      options.fromVersion = version - 1;
    }
    std::vector<upd::publisher::Problem> problems;
    upd::publisher::PublishSummary summary;
    bool ok = upd::publisher::Publish(options, &problems, &summary);
    for (const auto& p : problems) ADD_FAILURE() << upd::publisher::FormatProblem(p);
    return ok;
  }

  // The archive with the updates of `merged` merged into it, once each.
  std::string World(const std::vector<int>& merged) {
    const std::string path = client.Path() + "\\expected.pak";
    WriteFileBytes(path, snapshot[1]["data\\world.pak"]);
    for (int v : merged) {
      const std::string update = client.Path() + "\\update.upd";
      WriteFileBytes(update, snapshot[v]["data\\world_update.upd"]);
      EXPECT_TRUE(upd::MergeArchive(path, update));
    }
    return ReadFileBytes(path);
  }

  // A client installed at `version` as a run of that version leaves it.
  void InstallAt(int version) {
    for (const auto& [name, bytes] : snapshot[version]) {
      if (name == "data\\world_update.upd") continue;  // merged, not kept
      upd::test::MakeFolders((game + name).substr(0, (game + name).rfind('\\')));
      const std::vector<int> merged = version == 2 ? std::vector<int>{2} : std::vector<int>{};
      WriteFileBytes(game + name, name == "data\\world.pak" ? World(merged) : bytes);
    }
    upd::test::MakeFolders(game + "updatepak");
    const std::string base = "base_" + std::to_string(version) + ".tak";
    WriteFileBytes(game + "updatepak\\" + base,
                   ReadFileBytes(docroot + "v" + std::to_string(version) + "\\" + base));
    WriteFileBytes(versionFile, "[Client]\r\nMajorVersion=0\r\nVersion=" + std::to_string(version) +
                                    "\r\nCurVersion=" + std::to_string(version) + "\r\n");
  }

  // Every file of version 3, the archive merged once with each update, version.cfg at 3, the
  // store holding base 3 alone and nothing left in the staging folder.
  void ExpectVersion3(const std::string& why, const std::string& world) {
    SCOPED_TRACE(why);
    int wrong = 0;
    for (const auto& [name, bytes] : snapshot[3]) {
      if (name == "data\\world_update.upd") continue;
      const std::string& want = name == "data\\world.pak" ? world : bytes;
      if (ReadFileBytes(game + name) != want && ++wrong <= 5) ADD_FAILURE() << name;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(upd::test::PathExists(game + "data\\world_update.upd"));
    EXPECT_EQ(::GetPrivateProfileIntA("Client", "Version", -1, versionFile.c_str()), 3);
    EXPECT_EQ(::GetPrivateProfileIntA("Client", "CurVersion", -1, versionFile.c_str()), 3);
    EXPECT_EQ(upd::test::ListFiles(game + "updatepak\\"), std::vector<std::string>{"base_3.tak"});
    EXPECT_EQ(upd::test::ListFiles(game + "updatetmp\\"), std::vector<std::string>{});
    EXPECT_FALSE(upd::test::PathExists(game + "update.journal"));
  }

  // The requests a run made of the server, from the access log's growth.
  std::vector<std::string> Requests(std::size_t since) {
    const std::string log = upd::test::ServerStateFile("e2e_nginx", "access.log");
    std::vector<std::string> paths;
    for (std::size_t at = log.find("GET /", since); at != std::string::npos;
         at = log.find("GET /", at + 1)) {
      paths.push_back(log.substr(at + 4, log.find(' ', at + 4) - at - 4));
    }
    return paths;
  }
  std::size_t LogSize() { return upd::test::ServerStateFile("e2e_nginx", "access.log").size(); }

  std::string game;
  TempFolder client;
  std::map<int, TempFolder> older;
  std::map<int, std::map<std::string, std::string>> snapshot;
};

// From a fresh install (the file update of everything, then the base built of it) and from
// each earlier version (the package chain, with the files outside the packages in the same
// switch), one run brings the client to version 3; a run after that fetches only the
// descriptors.
TEST_F(GameTreeRun, EveryStartReachesVersion3InOneRunAndThenFetchesOnlyTheDescriptors) {
  for (int start : {0, 1, 2}) {
    SCOPED_TRACE("from version " + std::to_string(start));
    Clean();
    ::DeleteFileA(versionFile.c_str());
    if (start > 0) InstallAt(start);
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
    // The archive takes the update of 3 once; a client at 2 had merged that of 2 already.
    const std::string world = World(start == 2 ? std::vector<int>{2, 3} : std::vector<int>{3});
    ExpectVersion3("after the update", world);
    const std::size_t seen = LogSize();
    EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
    const std::vector<std::string> current = Requests(seen);
    EXPECT_EQ(current,
              (std::vector<std::string>{"/" + tree + "update2.ini", "/" + tree + "v3/index.dat",
                                        "/" + tree + "v3/increment.txt"}));
    ExpectVersion3("after a run of the current client", world);
    uninit();
  }
}

}  // namespace
