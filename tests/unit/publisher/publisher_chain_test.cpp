// A package publish read by the package chain: the records of the tree drive its decisions
// (10, 11, or a merge of local packages), and the published update package plans the install
// that brings an installed client to the new version (the run's switch carries it out).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "env/local_folders.h"
#include "index/crc32.h"
#include "package/package_chain.h"
#include "publisher.h"
#include "copy_folder.h"
#include "test_env.h"

namespace upd {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// Version 5 published file by file and installed with its base package; version 6 published
// with the update package made from version 5.
class PublishChainTest : public ::testing::Test {
 protected:
  // The order matters: version 5 is published and copied away before the client files change,
  // because version 6 is made from that copy. The base package is built while game still holds the
  // version 5 files.
  void SetUp() override {
    // Folders() is shared state outside the fixture. Saving it first means TearDown can restore it
    // even when a later ASSERT ends SetUp early.
    saved = Folders();
    CopyText(Folders().programFolder, game.Path());
    CopyText(Folders().exeFolder, game.Path());
    CopyText(Folders().downloadFolder, game / "update2\\");
    test::MakeFolders(game / "update2");
    Client("game.exe", "game v5");
    Client("pak\\items.dat", "items v5");
    Client("pak\\other.dat", "other v5");
    ASSERT_TRUE(Publish(5, ""));
    test::CopyFolder(client.Path(), old5.Path());
    test::CopyFolder(client.Path(), game.Path());

    // What the file update of version 5 left: the base package of the installed files.
    std::vector<PackageFileRecord> records;
    for (const char* name : {"items.dat", "other.dat"}) {
      PackageFileRecord r;
      CopyText(r.name, name);
      CopyText(r.directory, game / "pak\\");
      std::string bytes = ReadFileBytes(game / ("pak\\" + std::string(name)));
      // The checksum goes into the record as decimal text, and it must match the file for the
      // built base to equal the published one byte for byte.
      CopyText(r.crc, std::to_string(Crc32(0, bytes.data(), bytes.size())));
      r.fileType = kTakKindPak;
      records.push_back(r);
    }
    test::MakeFolders(game / "updatepak");
    CTakPackage base;
    ASSERT_TRUE(base.BuildFromFiles(game / "updatepak\\base_5.tak", 5, records));
    // Closes the package before its file is read and compared.
    base.Reset();
    EXPECT_EQ(ReadFileBytes(game / "updatepak\\base_5.tak"), ReadFileBytes(tree / "v5\\base_5.tak"))
        << "the published base is the one the client builds";
    ASSERT_TRUE(WriteFileBytes(game / "version.cfg", "[Client]\r\nCurVersion=5\r\n"));

    Client("pak\\items.dat", "items v6, changed");
    Client("game.exe", "game v6");
    ASSERT_TRUE(Publish(6, old5.Path()));
    // The lists as a run reads them: update2.ini, then the newest base folder's increment.
    ASSERT_EQ(servers.ReadList((tree / "update2.ini").c_str()), 1);
    // Both lists are read into the same object, which Decide then uses.
    ASSERT_EQ(servers.ReadList((tree / "v6\\increment.txt").c_str()), 1);
  }
  void TearDown() override {
    chain.Reset();
    Folders() = saved;
  }

  void Client(const std::string& name, const std::string& bytes) {
    test::MakeFolders(fs::path(client / name).parent_path().string());
    ASSERT_TRUE(WriteFileBytes(client / name, bytes));
  }

  // An empty from folder means a publish without an update package, with fromVersion 0. Otherwise
  // the source is the version just before, so 6 is made from 5. Each reported problem becomes a
  // test failure, even if Publish returns true.
  bool Publish(int version, const std::string& from) {
    publisher::PublishOptions options;
    options.clientFolder = client.Path();
    options.treeFolder = tree.Path();
    options.info.version = version;
    options.rulesText = "belong=-1 pak/*\n";
    options.fromFolder = from;
    options.fromVersion = from.empty() ? 0 : version - 1;
    std::vector<publisher::Problem> problems;
    publisher::PublishSummary summary;
    bool ok = publisher::Publish(options, &problems, &summary);
    for (const auto& p : problems) ADD_FAILURE() << publisher::FormatProblem(p);
    return ok;
  }

  // The chain is loaded again from the game folder on each call, and old downloads are cleared, so
  // a second decision does not build on the list left by the first.
  int Decide(int mode) {
    const std::string downloadFolder(Folders().downloadFolder);
    chain.Load("Client", game.Path().c_str(), downloadFolder.c_str());
    downloads.clear();
    std::unique_ptr<ProfileReader> index =
        OpenProfileReader((downloadFolder + "index.txt").c_str());
    return chain.Decide(servers, *index, downloads, 0, mode);
  }

  // Members are destroyed in reverse order, so the chain goes before the temporary folders it
  // works in.
  TempFolder client, old5, tree, game;
  LocalFolders saved;
  ServerVersionList servers;
  CPackageChain chain;
  std::vector<std::string> downloads;
};

TEST_F(PublishChainTest, DownloadedUpdateBringsTheBaseToTheNewVersion) {
  EXPECT_EQ(Decide(kPackageModeUpdate), kChainDownloadUpdates);
  EXPECT_EQ(downloads, std::vector<std::string>{"update6.tak"});
  ASSERT_EQ(Decide(kPackageModeBase), kChainDownloadBase);
  ASSERT_EQ(downloads, std::vector<std::string>{"update6.tak"});

  // The run downloads the record's file from its folder, then merges and installs.
  const ServerUpdateVersion* record = servers.FindUpdateByFileName("update6.tak");
  ASSERT_NE(record, nullptr);
  std::string remote = std::string(record->sectionName) + "\\" + record->fileName;
  ASSERT_TRUE(WriteFileBytes(game / "update2\\update6.tak", ReadFileBytes(tree / remote)));
  EXPECT_EQ(chain.AfterBaseDownloads(downloads, servers.latestBaseVersion), kChainInstallPlanned);
  ASSERT_TRUE(chain.plan);
  EXPECT_EQ(chain.plan->version, 6);
  std::vector<std::string> targets;
  for (const PackagePlacement& p : chain.plan->placements) targets.push_back(p.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{game / "pak\\items.dat", game / "updatepak\\base_6.tak"}))
      << "the changed entry and the new base; other.dat is current, game.exe no package's";
  EXPECT_EQ(chain.plan->removals, std::vector<std::string>{game / "updatepak\\base_5.tak"});
  EXPECT_EQ(ReadFileBytes(game / "pak\\items.dat"), "items v5") << "left to the switch";
  EXPECT_EQ(chain.baseVersion, 6);
}

TEST_F(PublishChainTest, LocalUpdateIsMergedIntoTheNewBase) {
  ASSERT_TRUE(
      WriteFileBytes(game / "updatepak\\update_6.tak", ReadFileBytes(tree / "v6\\update6.tak")));
  EXPECT_EQ(Decide(kPackageModeUpdate), kChainCurrent) << "the latest version is in the store";
  EXPECT_EQ(Decide(kPackageModeBase), kChainInstallPlanned) << "merged and installed in one run";
  EXPECT_TRUE(downloads.empty());
  ASSERT_TRUE(chain.plan);
  EXPECT_EQ(chain.plan->removals, (std::vector<std::string>{game / "updatepak\\base_5.tak",
                                                            game / "updatepak\\update_6.tak"}));
  EXPECT_TRUE(test::PathExists(game / "updatepak\\base_5.tak")) << "left to the switch";
}

}  // namespace
}  // namespace upd
