#include "install/staged_install.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/text.h"
#include "index/crc32.h"
#include "install/install_journal.h"
#include "package/archive.h"
#include "fault_fs.h"
#include "test_env.h"

namespace upd {
namespace {

using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

std::uint32_t CrcOf(std::string_view bytes) { return Crc32(0, bytes.data(), bytes.size()); }

using test::FaultFs;

// A client of five files: two replaced, one new, one left alone, an archive that an update
// is merged into; downloads in a folder of their own.
struct Scenario {
  struct File {
    std::string name;
    std::string before;  // empty: absent before
    std::string after;
  };

  explicit Scenario(bool copy = false) {
    fs.copies = copy;
    CopyText(logFolder, Folder());
    test::MakeFolders(Client("sub"));
    test::MakeFolders(Down("sub"));
    test::MakeFolders(Client("log"));
    for (const File& f : files) {
      if (!f.before.empty()) WriteFileBytes(Client(f.name), f.before);
      WriteFileBytes(Down(f.name), f.after);
      items.push_back({Down(f.name), Client(f.name), CrcOf(f.after), "", true, false});
    }
    WriteFileBytes(Client("keep.dat"), "untouched");
    EXPECT_TRUE(WriteArchive(Client("res.pak"), 0, {{1, 0, 0, "one"}}));
    EXPECT_TRUE(WriteArchive(Down("res.pak"), 0, {{2, 0, 0, "two"}}));
    oldArchive = ReadFileBytes(Client("res.pak"));
    WriteFileBytes(Client("expected.pak"), oldArchive);
    EXPECT_TRUE(MergeArchive(Client("expected.pak"), Down("res.pak")));
    newArchive = ReadFileBytes(Client("expected.pak"));
    ::DeleteFileA(Client("expected.pak").c_str());
    std::string update = ReadFileBytes(Down("res.pak"));
    items.push_back({Down("res.pak"), Client("res.pak"), CrcOf(update), "", true, true});
    fs.downloads = dir / "down";
  }

  std::string Client(const std::string& name) const { return dir / ("game\\" + name); }
  std::string Down(const std::string& name) const { return dir / ("down\\" + name); }
  std::string Folder() const { return dir / "game\\"; }
  int Version() const {
    return static_cast<int>(
        ::GetPrivateProfileIntA("Client", "Version", -1, Client("version.cfg").c_str()));
  }

  // Installs with `fs` and returns whether the switch completed.
  bool Install() {
    StagedInstall install(fs, log, Folder());
    std::size_t failed = 0;
    return install.Stage(items, version, failed) == StageOutcome::kStaged && install.Switch();
  }

  // Every file holds all its old or all its new bytes; `stage` names the crash point.
  // Returns how many hold the new bytes (of the files and the archive).
  int CountNew(const std::string& stage) {
    int fresh = 0;
    for (const File& f : files) {
      std::string now = test::PathExists(Client(f.name)) ? ReadFileBytes(Client(f.name)) : "";
      EXPECT_TRUE(now == f.before || now == f.after) << stage << ": " << f.name << " = " << now;
      if (now == f.after) ++fresh;
    }
    std::string archive = ReadFileBytes(Client("res.pak"));
    ArchiveHeader h;
    EXPECT_TRUE(DecodeArchiveHeader(archive.substr(0, kArchiveHeaderSize), h)) << stage;
    // An interrupted merge may leave data past the table its header names.
    bool merged = archive == newArchive;
    EXPECT_TRUE(merged || h.entryCount == 1) << stage;
    if (merged) ++fresh;
    EXPECT_EQ(ReadFileBytes(Client("keep.dat")), "untouched") << stage;
    return fresh;
  }

  // After recovery: the whole old client with its downloads ready for a rerun, or the whole
  // new one with "version.cfg" naming it; no staged file and no journal either way.
  void ExpectOldOrNew(const std::string& stage) {
    int fresh = CountNew(stage);
    const int all = static_cast<int>(files.size()) + 1;
    if (fresh == all) {
      EXPECT_EQ(Version(), 9) << stage;
    } else {
      EXPECT_EQ(fresh, 0) << stage;
      EXPECT_EQ(Version(), -1) << stage;
      for (const File& f : files) {
        EXPECT_EQ(ReadFileBytes(Down(f.name)), f.after) << stage << ": download of " << f.name;
      }
    }
    for (const std::string& folder : {Folder(), Client("sub\\")}) {
      for (const std::string& name : test::ListFiles(folder)) {
        EXPECT_EQ(name.find(kStagedSuffix), std::string::npos) << stage << ": " << name;
        EXPECT_EQ(name.find(kInstallJournalName), std::string::npos) << stage << ": " << name;
      }
    }
  }

  TempFolder dir;
  char logFolder[kMaxPath] = {};
  UpdateLog log{logFolder};
  std::vector<File> files = {{"a.dat", "old a", "new a, longer"},
                             {"sub\\b.dat", "old b is long", "new b"},
                             {"c.dat", "", "new c"}};
  std::vector<InstallItem> items;
  InstallVersion version{"Client", 3, 9};
  std::string oldArchive;
  std::string newArchive;
  FaultFs fs;
};

// The number of calls of a whole installation.
int CallsOfAnInstall(bool copies) {
  Scenario probe(copies);
  EXPECT_TRUE(probe.Install());
  return probe.fs.calls;
}

TEST(StagedInstall, InstallsEverythingAndCleansUp) {
  for (bool copies : {false, true}) {
    SCOPED_TRACE(copies ? "copied" : "moved");
    Scenario s(copies);
    ASSERT_TRUE(s.Install());
    s.ExpectOldOrNew("done");
    EXPECT_EQ(s.CountNew("done"), 4);
    EXPECT_EQ(test::ListFiles(s.dir / "down\\"), std::vector<std::string>{})
        << "installed downloads are removed";
  }
}

TEST(StagedInstall, APowerCutAtAnyCallLeavesTheOldClientOrAJournalThatFinishes) {
  for (bool copies : {false, true}) {
    const int total = CallsOfAnInstall(copies);
    std::map<RecoveryOutcome, int> outcomes;
    for (int cut = 0; cut <= total; ++cut) {
      const std::string stage = std::string(copies ? "copies" : "moves") +
                                ", power cut after call " + std::to_string(cut);
      Scenario run(copies);
      run.fs.budget = cut;
      run.Install();
      run.CountNew(stage);
      ++outcomes[RecoverInstall(InstallFs::Real(), run.log, run.Folder())];
      run.ExpectOldOrNew(stage);
      // A rerun after any crash installs the new client.
      run.fs.budget = -1;
      if (run.Version() != 9) {
        EXPECT_TRUE(run.Install()) << stage;
      }
      EXPECT_EQ(run.CountNew(stage + ", rerun"), 4);
    }
    EXPECT_GT(outcomes[RecoveryOutcome::kUndone], 0);
    EXPECT_GT(outcomes[RecoveryOutcome::kFinished], 0);
  }
}

TEST(StagedInstall, ARefusedCallFailsCleanlyOrLeavesAJournalThatFinishes) {
  for (bool copies : {false, true}) {
    const int total = CallsOfAnInstall(copies);
    for (int refused = 0; refused < total; ++refused) {
      const std::string stage = std::string(copies ? "copies" : "moves") + ", call " +
                                std::to_string(refused) + " refused";
      Scenario run(copies);
      run.fs.refuse = refused;
      bool done = run.Install();
      int fresh = run.CountNew(stage);
      if (done) continue;
      if (!test::PathExists(run.Client(kInstallJournalName))) {
        EXPECT_EQ(fresh, 0) << stage << ": a failed staging replaces nothing";
      }
      RecoverInstall(InstallFs::Real(), run.log, run.Folder());
      run.ExpectOldOrNew(stage);
    }
  }
}

TEST(StagedInstall, TooLittleSpaceStagesNothingAndSaysWhere) {
  Scenario s(true);
  struct SmallDisk : FaultFs {
    bool FreeSpace(const std::string&, std::uint64_t& free, std::uint64_t& total) override {
      free = 10;
      total = 1000;
      return true;
    }
  } small;
  small.copies = true;
  small.downloads = s.fs.downloads;
  StagedInstall install(small, s.log, s.Folder());
  std::size_t failed = 0;
  EXPECT_EQ(install.Stage(s.items, s.version, failed), StageOutcome::kNoSpace);
  EXPECT_EQ(small.calls, 0) << "nothing was touched";
  EXPECT_EQ(s.CountNew("no space"), 0);
  std::string line = ReadFileBytes(s.Client("log\\update.log"));
  EXPECT_NE(line.find("Not enough disk space in " + s.Folder()), std::string::npos) << line;
  EXPECT_NE(line.find(" bytes needed, 10 free"), std::string::npos) << line;
}

TEST(StagedInstall, DamagedStagedFilesDiscardTheJournal) {
  Scenario s;
  InstallJournal j;
  j.state = JournalState::kSwitch;
  j.versionSection = "Client";
  j.version = 9;
  WriteFileBytes(s.Client("a.dat.updnew"), "new a, but cut");
  j.files.push_back({CrcOf("new a, longer"), s.Client("a.dat.updnew"), s.Client("a.dat"), ""});
  WriteFileBytes(s.Client(kInstallJournalName), EncodeJournal(j));
  EXPECT_EQ(RecoverInstall(InstallFs::Real(), s.log, s.Folder()), RecoveryOutcome::kDiscarded);
  EXPECT_EQ(ReadFileBytes(s.Client("a.dat")), "old a");
  EXPECT_FALSE(test::PathExists(s.Client("a.dat.updnew")));
  EXPECT_FALSE(test::PathExists(s.Client(kInstallJournalName)));
  EXPECT_EQ(s.Version(), -1);

  WriteFileBytes(s.Client(kInstallJournalName), EncodeJournal(j).substr(0, 40));
  EXPECT_EQ(RecoverInstall(InstallFs::Real(), s.log, s.Folder()), RecoveryOutcome::kDiscarded)
      << "a journal cut short";
  EXPECT_EQ(RecoverInstall(InstallFs::Real(), s.log, s.Folder()), RecoveryOutcome::kNone);
}

}  // namespace
}  // namespace upd
