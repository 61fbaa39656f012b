#include "package/package_chain.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "env/local_folders.h"
#include "format_builders.h"
#include "index/crc32.h"
#include "fault_fs.h"
#include "install/install_journal.h"
#include "install/staged_install.h"
#include "test_env.h"

namespace upd {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

// One package entry as a test describes it. The kind decides where the entry is installed:
// kTakKindPak goes to pak, kTakKindResource to resource and 0 to the program folder itself. A
// nonzero deferred leaves the copy to the restart script.
struct File {
  std::string name;
  std::string data;
  std::uint32_t kind = kTakKindPak;
  std::uint32_t deferred = 0;
};

std::uint32_t CrcOf(const std::string& s) { return Crc32(0, s.data(), s.size()); }

// A folder laid out as the client: programFolder = exeFolder = chain folder = root, the
// download folder root + "update2\".
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be taken before the first CopyText, or TearDown would put back this test's
    // own folders.
    saved_ = Folders();
    CopyText(Folders().programFolder, root());
    CopyText(Folders().exeFolder, root());
    CopyText(Folders().downloadFolder, root() + "update2\\");
    test::MakeFolders(tmp_ / "updatepak");
    test::MakeFolders(tmp_ / "update2");
  }
  void TearDown() override {
    // The chain is reset while Folders() still names this test's folders. Only then do the earlier
    // settings return, so later tests do not inherit a temporary path.
    chain_.Reset();
    Folders() = saved_;
  }

  const std::string& root() const { return tmp_.Path(); }
  std::string At(const std::string& name) const { return tmp_ / name; }

  // Size and CRC are derived from the data, so a package made here is consistent in itself. A
  // failed ASSERT in this helper ends only the helper, not the test that called it; the test goes
  // on with the failure recorded.
  void MakeTak(const std::string& name, std::uint32_t version, const std::vector<File>& files) {
    CTakPackage p;
    p.SetVersion(version);
    for (const File& f : files) {
      TakEntry e;
      e.name = f.name;
      e.size = static_cast<std::uint32_t>(f.data.size());
      e.crc = CrcOf(f.data);
      e.kind = f.kind;
      e.deferred = f.deferred;
      e.loaded = true;
      e.data = f.data;
      p.Insert(e);
    }
    ASSERT_TRUE(p.Write(At(name)));
  }
  // The downloaded index with a CRC section per file.
  void WriteIndex(const std::vector<File>& files) {
    // The CRC is written as a decimal number, and the section name is the entry's bare name
    // without its target folder.
    std::string text;
    for (const File& f : files)
      text += "[" + f.name + "]\r\nCRC=" + std::to_string(CrcOf(f.data)) + "\r\n";
    ASSERT_TRUE(WriteFileBytes(At("update2/index.txt"), text));
  }
  void Load(const std::string& cfg = "") {
    // An empty cfg leaves version.cfg as it is on disk, so a second Load in the same test sees
    // what the chain or the test wrote before.
    if (!cfg.empty()) {
      ASSERT_TRUE(WriteFileBytes(At("version.cfg"), "[Client]\r\n" + cfg));
    }
    chain_.Load("Client", root().c_str(), downloads_.c_str());
  }
  // Decides with the index WriteIndex wrote, as the run hands it over.
  int Decide(const ServerVersionList& s, std::vector<std::string>& list, int target, int mode) {
    // The index is opened again for each decision, so a test can rewrite it between two calls.
    std::unique_ptr<ProfileReader> index = OpenProfileReader(At("update2\\index.txt").c_str());
    return chain_.Decide(s, *index, list, target, mode);
  }
  // The default of -1 keeps a missing key apart from a stored version 0.
  int CfgInt(const char* key) {
    return static_cast<int>(::GetPrivateProfileIntA("Client", key, -1, At("version.cfg").c_str()));
  }

  // What the run does with a planned install: the chain's packages closed, one switch (with
  // "CurVersion"), then the chain's finish. Other codes pass through.
  int Switch(int code, InstallFs& fs = InstallFs::Real()) {
    if (code != kChainInstallPlanned) return code;
    PackageInstallPlan plan = std::move(*chain_.plan);
    chain_.Reset();
    std::vector<InstallItem> items;
    for (const PackagePlacement& p : plan.placements) {
      items.push_back({p.staged, p.target, p.crc, "", false, p.merge});
    }
    UpdateLog log(Folders().programFolder);
    StagedInstall install(fs, log, root());
    std::size_t failed = 0;
    InstallVersion version{"Client", 0, plan.version, true, plan.version};
    if (install.Stage(items, version, failed, plan.removals) != StageOutcome::kStaged ||
        !install.Switch()) {
      return kChainInstallFailed;
    }
    return chain_.installer.FinishInstall(plan);
  }

  std::string MergeLog() {
    char value[40] = {};
    ::GetPrivateProfileStringA("Log", "MergeBase", "", value, sizeof value,
                               At("update2/logmerge.ini").c_str());
    return value;
  }

  // A base record says that version v can be made from base requireBase by applying the updates up
  // to mergeUpdate. With 110, 100, 110 the chain starts at base 100 and follows the update records
  // back from 110. Zero means that there is no such step.
  static void AddBase(ServerVersionList& s, int v, int requireBase, int mergeUpdate) {
    ServerBaseVersion& r = s.baseRecords[v];
    r.version = v;
    r.requireBase = requireBase;
    r.mergeUpdate = mergeUpdate;
    s.latestBaseVersion = std::max(s.latestBaseVersion, v);
    s.latestVersion = std::max(s.latestVersion, v);
  }
  // Here mergeUpdate names the update that comes before this one, and 0 ends the row. Only
  // latestVersion grows, since an update does not provide a new base. The CRC is that of the
  // package file and is kept as decimal text.
  static void AddUpdate(ServerVersionList& s, int v, int mergeUpdate, const std::string& file,
                        std::uint32_t crc = 0) {
    ServerUpdateVersion& r = s.updateRecords[v];
    r.version = v;
    r.mergeUpdate = mergeUpdate;
    CopyText(r.fileName, file);
    CopyText(r.crc, std::to_string(crc));
    s.latestVersion = std::max(s.latestVersion, v);
  }

  // The order of the members matters. downloads_ is initialised through At(), which needs tmp_ to
  // exist already, and chain_ comes last so that it is destroyed before the folder its packages
  // lie in.
  test::TempFolder tmp_;
  // Where the run puts package downloads: the default folder unless a test moves it.
  std::string downloads_ = At("update2\\");
  LocalFolders saved_;
  CPackageChain chain_;
};

TEST_F(ChainTest, LoadKeepsTheNewestBaseAndCleansOlderPackages) {
  MakeTak("updatepak/base_90.tak", 90, {});
  MakeTak("updatepak/base_100.tak", 100, {});
  MakeTak("updatepak/update_95.tak", 95, {});
  MakeTak("updatepak/update_105.tak", 105, {});
  ASSERT_TRUE(WriteFileBytes(At("updatepak/update_bad.tak"), "not a package"));
  MakeTak("update2/update80.tak", 80, {});
  MakeTak("update2/update120.tak", 120, {});
  Load("Version=7\r\nMajorVersion=3\r\n");
  EXPECT_EQ(chain_.baseVersion, 100);
  ASSERT_TRUE(chain_.base);
  EXPECT_EQ(chain_.base->name, "base_100.tak");
  EXPECT_FALSE(PathExists(At("updatepak/base_90.tak"))) << "an overtaken base goes";
  EXPECT_FALSE(PathExists(At("updatepak/update_95.tak"))) << "not newer than the base";
  EXPECT_TRUE(PathExists(At("updatepak/update_bad.tak"))) << "a file that does not open stays";
  ASSERT_EQ(chain_.updates.size(), 1u);
  EXPECT_EQ(chain_.updates.begin()->first, 105);
  EXPECT_FALSE(PathExists(At("update2/update80.tak")));
  EXPECT_TRUE(PathExists(At("update2/update120.tak")));
  EXPECT_EQ(chain_.curVersion, 7) << "Version stands in for a missing CurVersion";
  EXPECT_EQ(chain_.majorVersion, 3);
}

TEST_F(ChainTest, DecideWithoutPackagePathFallsBackToFileUpdate) {
  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  std::vector<std::string> list;
  Load();
  EXPECT_EQ(Decide(s, list, 0, kPackageModeBase), kChainFileUpdate) << "no local base";
  EXPECT_EQ(Decide(s, list, 0, kPackageModeNone), kChainFileUpdate);

  MakeTak("updatepak/base_100.tak", 100, {});
  Load();
  ServerVersionList cycle;
  AddBase(cycle, 100, 0, 0);
  // The walk starts at the latest base, 110, and needs 105, which needs 110 again. It never
  // reaches the local base 100, so it has to stop by itself and fall back to updating single
  // files.
  AddBase(cycle, 110, 105, 0);
  AddBase(cycle, 105, 110, 0);
  EXPECT_EQ(Decide(cycle, list, 0, kPackageModeBase), kChainFileUpdate)
      << "base records in a cycle end the walk";
  ServerVersionList loop;
  AddBase(loop, 100, 0, 0);
  // Starting from 121 the records lead to 120 and back to 121. The collection has to end although
  // no record has the closing 0.
  AddUpdate(loop, 120, 121, "a.tak");
  AddUpdate(loop, 121, 120, "b.tak");
  EXPECT_EQ(Decide(loop, list, 0, kPackageModeUpdate), kChainDownloadUpdates);
  EXPECT_LE(list.size(), 3u) << "update records in a cycle end the collection";
}

TEST_F(ChainTest, CurrentBaseIsInstalledWithForceAndSkipsCurrentFiles) {
  std::vector<File> files = {{"a.pak", "pak file"},
                             {"r.txt", "res", kTakKindResource},
                             {"root.dll", "root", 0},
                             {"empty.txt", ""}};
  MakeTak("updatepak/base_100.tak", 100, files);
  WriteIndex(files);
  test::MakeFolders(At("pak"));
  ASSERT_TRUE(WriteFileBytes(At("pak/update2.pak"), "stale"));
  Load("CurVersion=100\r\n");
  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  std::vector<std::string> list;
  const int planned = Decide(s, list, 0, kPackageModeBase);
  EXPECT_EQ(ReadFileBytes(At("pak/update2.pak")), "stale") << "nothing changes before the switch";
  EXPECT_FALSE(PathExists(At("pak/a.pak")));
  EXPECT_EQ(Switch(planned), kChainCurrent);
  EXPECT_EQ(ReadFileBytes(At("pak/a.pak")), "pak file");
  EXPECT_EQ(ReadFileBytes(At("resource/r.txt")), "res");
  EXPECT_EQ(ReadFileBytes(At("root.dll")), "root");
  EXPECT_TRUE(PathExists(At("pak/empty.txt"))) << "a missing target is never current";
  EXPECT_FALSE(PathExists(At("pak/update2.pak"))) << "removed after a base install";
  EXPECT_FALSE(PathExists(At("updatetmp/a.pak"))) << "staging emptied";
  EXPECT_EQ(CfgInt("CurVersion"), 100);

  // Everything current now: nothing is copied again (a changed staging file stays unused).
  Load();
  ASSERT_TRUE(WriteFileBytes(At("updatetmp/a.pak"), "decoy"));
  EXPECT_EQ(chain_.installer.Install(100, true), kChainCurrent);
  EXPECT_EQ(ReadFileBytes(At("pak/a.pak")), "pak file");
  ASSERT_TRUE(WriteFileBytes(At("version.cfg"), "[Client]\r\nCurVersion=100\r\n"));
  ASSERT_TRUE(WriteFileBytes(At("pak/a.pak"), "changed"));
  EXPECT_EQ(chain_.installer.Install(100, false), kChainCurrent) << "same version, no force";
  EXPECT_EQ(ReadFileBytes(At("pak/a.pak")), "changed") << "touches no file";

  // A base that the downloaded index does not confirm is dropped.
  WriteIndex({{"a.pak", "other"}});
  EXPECT_EQ(Decide(s, list, 0, kPackageModeBase), kChainFileUpdate);
  EXPECT_FALSE(PathExists(At("updatepak/base_100.tak")));
}

TEST_F(ChainTest, UpdateInstallPrefersTheUpdateAndDefersMarkedEntries) {
  MakeTak("updatepak/base_100.tak", 100, {{"a.txt", "base a"}, {"b.txt", "base b"}});
  MakeTak("updatepak/update_105.tak", 105, {{"b.txt", "update b"}, {"self.dll", "new self", 0, 1}});
  test::MakeFolders(At("pak"));
  ASSERT_TRUE(WriteFileBytes(At("pak/update2.pak"), "kept"));
  ASSERT_TRUE(WriteFileBytes(At("self.dll"), "old self"));
  chain_.launcherPath = std::string(TextOf(Folders().programFolder)) + "launcher.exe";
  Load("CurVersion=100\r\n");
  EXPECT_EQ(Switch(chain_.installer.Install(105, false)), kChainRestartScript);
  EXPECT_EQ(ReadFileBytes(At("pak/a.txt")), "base a");
  EXPECT_EQ(ReadFileBytes(At("pak/b.txt")), "update b");
  EXPECT_EQ(ReadFileBytes(At("self.dll")), "old self") << "deferred: copied by the script";
  EXPECT_EQ(ReadFileBytes(At("updatetmp/self.dll")), "new self");
  std::string script = ReadFileBytes(At("update2/updateself.bat"));
  EXPECT_NE(
      script.find("\tCOPY \"" + At("updatetmp\\self.dll") + "\" \"" + At("self.dll.updnew") +
                  "\" && MOVE /Y \"" + At("self.dll.updnew") + "\" \"" + At("self.dll") + "\""),
      std::string::npos);
  EXPECT_TRUE(PathExists(At("pak/update2.pak"))) << "kept after an update install";
  EXPECT_EQ(CfgInt("CurVersion"), 105);
}

TEST_F(ChainTest, LocalUpdatesMergeIntoANewBase) {
  MakeTak("updatepak/base_100.tak", 100, {{"a.txt", "a100"}, {"b.txt", "b100"}});
  MakeTak("updatepak/update_110.tak", 110, {{"b.txt", "b110"}});
  Load("CurVersion=100\r\n");
  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  AddBase(s, 110, 100, 110);
  std::vector<std::string> list;
  const int planned = Decide(s, list, 0, kPackageModeBase);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(chain_.baseVersion, 110);
  EXPECT_TRUE(PathExists(At("updatepak/base_100.tak"))) << "the store waits for the switch";
  EXPECT_FALSE(PathExists(At("updatepak/base_110.tak")));
  EXPECT_EQ(Switch(planned), kChainCurrent) << "the new base is installed in the same run";
  EXPECT_EQ(ReadFileBytes(At("pak/b.txt")), "b110");
  EXPECT_EQ(CfgInt("CurVersion"), 110);
  EXPECT_FALSE(PathExists(At("updatepak/base_100.tak")));
  EXPECT_FALSE(PathExists(At("updatepak/update_110.tak")));
  CTakPackage merged;
  ASSERT_TRUE(merged.Open(At("updatepak/base_110.tak"), true));
  EXPECT_EQ(merged.Find("b.txt")->crc, CrcOf("b110"));
  EXPECT_EQ(merged.Find("a.txt")->crc, CrcOf("a100"));
  EXPECT_EQ(MergeLog(), "MERGEBASE_IMMEDIATELY");
}

TEST_F(ChainTest, DownloadedUpdatesMergeIntoANewBaseAndInstall) {
  MakeTak("updatepak/base_100.tak", 100, {{"a.txt", "a100"}, {"b.txt", "b100"}});
  Load("CurVersion=100\r\n");
  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  AddBase(s, 110, 100, 110);
  AddUpdate(s, 110, 108, "p110.tak");
  AddUpdate(s, 108, 0, "p108.tak");
  std::vector<std::string> list;
  ASSERT_EQ(Decide(s, list, 0, kPackageModeBase), kChainDownloadBase);
  EXPECT_EQ(list, (std::vector<std::string>{"p110.tak", "p108.tak"}));

  MakeTak("update2/p108.tak", 108, {{"a.txt", "a108"}, {"b.txt", "b108"}});
  MakeTak("update2/p110.tak", 110, {{"b.txt", "b110"}});
  EXPECT_EQ(Switch(chain_.AfterBaseDownloads(list, 110)), kChainCurrent);
  EXPECT_EQ(ReadFileBytes(At("pak/a.txt")), "a108");
  EXPECT_EQ(ReadFileBytes(At("pak/b.txt")), "b110");
  EXPECT_TRUE(PathExists(At("updatepak/base_110.tak")));
  EXPECT_FALSE(PathExists(At("updatepak/base_100.tak")));
  EXPECT_FALSE(PathExists(At("updatepak/update_110.tak")));
  EXPECT_EQ(CfgInt("CurVersion"), 110);
  EXPECT_EQ(MergeLog(), "MERGEBASE_DOWNLOADPAK");
}

// Base 100 with the client at 100 takes the downloaded update to base 110. The power is cut
// after any call of the chain's switch: after the next session's recovery the client, the
// store and "CurVersion" are all of 100 or all of 110, nothing is left staged, and a rerun
// reaches 110.
TEST_F(ChainTest, APowerCutInThePackageSwitchLeavesAllOldOrAllNew) {
  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  AddBase(s, 110, 100, 110);
  AddUpdate(s, 110, 0, "p110.tak");
  auto prepare = [&] {
    chain_.Reset();
    for (const char* folder : {"pak", "updatepak", "updatetmp", "update2"}) {
      std::filesystem::remove_all(At(folder));
      test::MakeFolders(At(folder));
    }
    ::DeleteFileA(At(kInstallJournalName).c_str());
    MakeTak("updatepak/base_100.tak", 100, {{"a.txt", "a100"}, {"b.txt", "b100"}});
    MakeTak("update2/p110.tak", 110, {{"b.txt", "b110"}, {"c.txt", "c110"}});
    ASSERT_TRUE(WriteFileBytes(At("pak/a.txt"), "a100"));
    ASSERT_TRUE(WriteFileBytes(At("pak/b.txt"), "b100"));
    WriteIndex({{"a.txt", "a100"}, {"b.txt", "b110"}, {"c.txt", "c110"}});
    Load("CurVersion=100\r\n");
  };
  auto update = [&](InstallFs& fs) -> int {
    std::vector<std::string> list;
    const int decision = Decide(s, list, 0, kPackageModeBase);
    if (decision != kChainDownloadBase) return Switch(decision, fs);
    return Switch(chain_.AfterBaseDownloads(list, 110), fs);
  };
  // Every file and the store all of one version; the version it is.
  auto version = [&](const std::string& stage) {
    const bool fresh = ReadFileBytes(At("pak/b.txt")) == "b110";
    EXPECT_EQ(ReadFileBytes(At("pak/a.txt")), "a100") << stage;
    EXPECT_EQ(ReadFileBytes(At("pak/b.txt")), fresh ? "b110" : "b100") << stage;
    EXPECT_EQ(ReadFileBytes(At("pak/c.txt")), fresh ? "c110" : "") << stage;
    EXPECT_EQ(test::ListFiles(At("updatepak\\")),
              std::vector<std::string>{fresh ? "base_110.tak" : "base_100.tak"})
        << stage;
    EXPECT_EQ(CfgInt("CurVersion"), fresh ? 110 : 100) << stage;
    for (const std::string& name : test::ListFiles(At("pak\\"))) {
      EXPECT_EQ(name.find(kStagedSuffix), std::string::npos) << stage << ": " << name;
    }
    EXPECT_FALSE(PathExists(At(kInstallJournalName))) << stage;
    return fresh ? 110 : 100;
  };
  prepare();
  test::FaultFs probe;
  ASSERT_EQ(update(probe), kChainCurrent);
  ASSERT_EQ(version("uninterrupted"), 110);
  const int total = probe.calls;
  std::map<int, int> landed;
  for (int cut = 0; cut < total; ++cut) {
    const std::string stage = "power cut after call " + std::to_string(cut);
    prepare();
    test::FaultFs fs;
    fs.budget = cut;
    update(fs);
    chain_.Reset();
    UpdateLog log(Folders().programFolder);
    RecoverInstall(InstallFs::Real(), log, root());
    ++landed[version(stage)];
    Load();
    EXPECT_EQ(update(InstallFs::Real()), kChainCurrent) << stage;
    EXPECT_EQ(version(stage + ", rerun"), 110);
  }
  EXPECT_GT(landed[100], 0);
  EXPECT_GT(landed[110], 0);
}

// Base 120 builds on 110, which builds on 100. The first step needs updates 120, 110 and 108, the
// second needs 110 and 108 again. Without a check for names already listed, two packages would be
// downloaded twice.
TEST_F(ChainTest, TwoBaseStepsListEachPackageOnce) {
  MakeTak("updatepak/base_100.tak", 100, {{"a.txt", "a100"}});
  Load("CurVersion=100\r\n");
  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  AddBase(s, 110, 100, 110);
  AddBase(s, 120, 110, 120);
  AddUpdate(s, 120, 110, "p120.tak");
  AddUpdate(s, 110, 108, "p110.tak");
  AddUpdate(s, 108, 0, "p108.tak");
  std::vector<std::string> list;
  ASSERT_EQ(Decide(s, list, 0, kPackageModeBase), kChainDownloadBase);
  EXPECT_EQ(list, (std::vector<std::string>{"p120.tak", "p110.tak", "p108.tak"}));
}

// The launcher installs into another folder than its own: the store stays in the folder the
// chain is loaded from, the files go to the install folder.
TEST_F(ChainTest, TheStoreStaysInTheChainFolderWhenTheClientIsInstalledElsewhere) {
  test::MakeFolders(At("game"));
  CopyText(Folders().programFolder, At("game\\"));
  MakeTak("updatepak/base_100.tak", 100, {{"a.txt", "a100"}, {"b.txt", "b100"}});
  Load("CurVersion=100\r\n");
  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  AddBase(s, 110, 100, 110);
  AddUpdate(s, 110, 0, "p110.tak");
  std::vector<std::string> list;
  ASSERT_EQ(Decide(s, list, 0, kPackageModeBase), kChainDownloadBase);
  MakeTak("update2/p110.tak", 110, {{"b.txt", "b110"}});
  EXPECT_EQ(Switch(chain_.AfterBaseDownloads(list, 110)), kChainCurrent);
  EXPECT_EQ(ReadFileBytes(At("game/pak/b.txt")), "b110");
  EXPECT_TRUE(PathExists(At("updatepak/base_110.tak")));
  EXPECT_FALSE(PathExists(At("updatepak/base_100.tak")));
  EXPECT_FALSE(PathExists(At("game/updatepak")));
  Load();
  EXPECT_EQ(chain_.baseVersion, 110) << "the next run finds the base it built";
}

TEST_F(ChainTest, DownloadedUpdatesBecomeOneUpdatePackage) {
  std::vector<File> files = {{"a.txt", "a100"}};
  MakeTak("updatepak/base_100.tak", 100, files);
  WriteIndex(files);
  MakeTak("updatepak/update_103.tak", 103, {{"a.txt", "a103"}});
  Load("CurVersion=100\r\n");
  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  AddUpdate(s, 105, 104, "p105.tak");
  AddUpdate(s, 104, 103, "p104.tak");
  std::vector<std::string> list;
  ASSERT_EQ(Decide(s, list, 105, kPackageModeBase), kChainDownloadUpdates);
  EXPECT_EQ(list, (std::vector<std::string>{"p105.tak", "p104.tak"}));
  EXPECT_EQ(chain_.chainStart, 103);
  EXPECT_EQ(chain_.targetVersion, 105);

  // The second download is missing: nothing is merged, the store is unchanged.
  MakeTak("update2/p105.tak", 105, {{"c.txt", "c105"}});
  EXPECT_EQ(chain_.AfterUpdateDownloads(list), kChainInstallFailed);
  EXPECT_TRUE(PathExists(At("updatepak/update_103.tak")));
  EXPECT_FALSE(PathExists(At("updatepak/update_105.tak")));

  MakeTak("update2/p104.tak", 104, {{"b.txt", "b104"}});
  EXPECT_EQ(Switch(chain_.AfterUpdateDownloads(list)), kChainCurrent);
  EXPECT_FALSE(PathExists(At("updatepak/update_103.tak"))) << "105 replaces 103";
  Load();
  ASSERT_EQ(chain_.updates.count(105), 1u);
  EXPECT_EQ(chain_.updates.size(), 1u);
  EXPECT_EQ(ReadFileBytes(At("pak/a.txt")), "a103");
  EXPECT_EQ(ReadFileBytes(At("pak/b.txt")), "b104");
  EXPECT_EQ(ReadFileBytes(At("pak/c.txt")), "c105");
  EXPECT_EQ(CfgInt("CurVersion"), 105);

  // Update mode: the latest version is in the store.
  EXPECT_EQ(Decide(s, list, 0, kPackageModeUpdate), kChainCurrent);
}

// The run keeps its downloads in another folder than the chain's update2\: the chain cleans,
// checks and merges the packages there.
TEST_F(ChainTest, PackagesAreLookedForInTheRunsDownloadFolder) {
  downloads_ = At("down\\");
  test::MakeFolders(At("down"));
  std::vector<File> files = {{"a.txt", "a100"}};
  MakeTak("updatepak/base_100.tak", 100, files);
  WriteIndex(files);
  MakeTak("updatepak/update_105.tak", 105, {{"a.txt", "a105"}});
  MakeTak("down/update80.tak", 80, {});
  MakeTak("update2/update80.tak", 80, {});
  MakeTak("down/update105.tak", 105, {{"a.txt", "a105"}});
  const std::string downloaded = ReadFileBytes(At("down/update105.tak"));
  Load("CurVersion=105\r\n");
  EXPECT_FALSE(PathExists(At("down/update80.tak"))) << "older than the base";
  EXPECT_TRUE(PathExists(At("update2/update80.tak"))) << "not the run's folder";

  ServerVersionList s;
  AddBase(s, 100, 0, 0);
  AddUpdate(s, 105, 0, "update105.tak", CrcOf(downloaded));
  std::vector<std::string> list;
  EXPECT_EQ(Decide(s, list, 0, kPackageModeBase), kChainInstallPlanned)
      << "the download matches the list: the installed update stays (its file is put back)";
  EXPECT_EQ(chain_.updates.count(105), 1u);
  EXPECT_EQ(Switch(kChainInstallPlanned), kChainCurrent);
  Load();

  // Only update2\ holds it: the installed update is dropped and fetched again, and the merge
  // takes the new download from the run's folder.
  ASSERT_TRUE(::MoveFileA(At("down\\update105.tak").c_str(), At("update2\\update105.tak").c_str()));
  ASSERT_EQ(Decide(s, list, 0, kPackageModeBase), kChainDownloadUpdates);
  EXPECT_EQ(list, std::vector<std::string>{"update105.tak"});
  EXPECT_FALSE(PathExists(At("updatepak/update_105.tak")));
  ASSERT_TRUE(WriteFileBytes(At("down/update105.tak"), downloaded));
  ::DeleteFileA(At("update2\\update105.tak").c_str());
  EXPECT_EQ(Switch(chain_.AfterUpdateDownloads(list)), kChainCurrent);
  EXPECT_TRUE(PathExists(At("updatepak/update_105.tak")));
  EXPECT_EQ(ReadFileBytes(At("pak/a.txt")), "a105");
}

TEST_F(ChainTest, RebuildingTheBaseOfTheSameVersionKeepsItsFile) {
  test::MakeFolders(At("pak"));
  ASSERT_TRUE(WriteFileBytes(At("pak/x.txt"), "x"));
  PackageFileRecord r;
  CopyText(r.name, "x.txt");
  CopyText(r.directory, At("pak\\"));
  CopyText(r.crc, std::to_string(CrcOf("x")));
  r.fileType = kTakKindPak;
  Load();
  chain_.curVersion = 100;  // the file update's switch wrote it
  EXPECT_EQ(chain_.AfterFileUpdate({r}, 100), kChainCurrent);
  EXPECT_EQ(chain_.AfterFileUpdate({r}, 100), kChainCurrent);
  EXPECT_TRUE(PathExists(At("updatepak/base_100.tak")));
  ASSERT_TRUE(chain_.base);
  EXPECT_TRUE(chain_.base->package.IsOpen());
}

}  // namespace
}  // namespace upd
