#include "install/staged_install.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/text.h"
#include "common/win_handles.h"
#include "index/crc32.h"
#include "index/release_check.h"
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
std::string Sha256Hex(const std::string& path) {
  Sha256Digest digest{};
  EXPECT_TRUE(FileSha256(path.c_str(), {}, &digest));
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// Other bytes of the same size and CRC-32: one byte changed, the last four chosen to bring
// the CRC back (the CRC register run backwards through them).
std::string SameCrcOtherBytes(const std::string& bytes) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::string forged = bytes.substr(0, bytes.size() - 4);
  forged[0] = static_cast<char>(forged[0] ^ 0x20);
  std::uint32_t reg = ~CrcOf(bytes);
  for (int k = 0; k < 4; ++k) {
    std::uint32_t i = 0;
    while ((table[i] >> 24) != (reg >> 24)) ++i;
    reg = ((reg ^ table[i]) << 8) | i;
  }
  std::uint32_t tail = reg ^ ~CrcOf(forged);
  for (int k = 0; k < 4; ++k) forged += static_cast<char>(tail >> (8 * k));
  return forged;
}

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
      items.push_back({Down(f.name), Client(f.name), CrcOf(f.after), "", true, false, false});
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
    items.push_back({Down("res.pak"), Client("res.pak"), CrcOf(update), "", true, true, false});
    fs.downloads = dir / "down";
  }

  std::string Client(const std::string& name) const { return dir / ("game\\" + name); }
  std::string Down(const std::string& name) const { return dir / ("down\\" + name); }
  std::string Folder() const { return dir / "game\\"; }
  std::string Log() const { return ReadFileBytes(Client("log\\update.log")); }
  int Version() const {
    return static_cast<int>(
        ::GetPrivateProfileIntA("Client", "Version", -1, Client("version.cfg").c_str()));
  }

  // Installs with `fs` and returns whether the switch completed.
  bool Install() { return InstallWith(fs); }
  bool InstallWith(InstallFs& with) {
    StagedInstall install(with, log, Folder());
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
        if (f.name == lostDownload) continue;
        EXPECT_EQ(ReadFileBytes(Down(f.name)), f.after) << stage << ": download of " << f.name;
      }
    }
    for (const std::string& folder : {Folder(), Client("sub\\")}) {
      for (const std::string& name : test::ListFiles(folder)) {
        EXPECT_EQ(name.find(kStagedSuffix), std::string::npos) << stage << ": " << name;
        EXPECT_EQ(name.find(kBackupSuffix), std::string::npos) << stage << ": " << name;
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
  // A file whose staged copy was found damaged: it is fetched again, not put back.
  std::string lostDownload;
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

TEST(StagedInstall, APowerCutAtAnyCallLeavesTheOldClientOrTheNewOneAfterRecovery) {
  for (bool copies : {false, true}) {
    const int total = CallsOfAnInstall(copies);
    std::map<RecoveryOutcome, int> outcomes;
    for (int cut = 0; cut <= total; ++cut) {
      const std::string stage = std::string(copies ? "copies" : "moves") +
                                ", power cut after call " + std::to_string(cut);
      Scenario run(copies);
      run.fs.budget = cut;
      run.Install();
      // Between its two renames a target is missing until the recovery at the next start.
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

TEST(StagedInstall, APowerCutDuringRecoveryStillEndsAllOldOrAllNew) {
  const int total = CallsOfAnInstall(false);
  int recoveries = 0;
  for (int cut = 0; cut <= total; ++cut) {
    // Where the cut leaves a switch, every call of the recovery (forward, or back when a
    // staged file is gone) is cut in turn too.
    for (bool damage : {false, true}) {
      for (int again = 0;; ++again) {
        const std::string stage = "install cut after call " + std::to_string(cut) +
                                  (damage ? ", a staged file damaged" : "") +
                                  ", recovery cut after call " + std::to_string(again);
        Scenario run;
        run.fs.budget = cut;
        run.Install();
        if (!test::PathExists(run.Client(kInstallJournalName))) break;
        if (damage) {
          const std::string journal = ReadFileBytes(run.Client(kInstallJournalName));
          if (journal.find("state\tswitch") == std::string::npos ||
              !test::PathExists(run.Client("c.dat.updnew"))) {
            break;
          }
          WriteFileBytes(run.Client("c.dat.updnew"), "damaged");
          run.lostDownload = "c.dat";
        }
        FaultFs power;
        power.budget = again;
        RecoverInstall(power, run.log, run.Folder());
        const bool cutShort = power.calls > again;
        RecoverInstall(InstallFs::Real(), run.log, run.Folder());
        run.ExpectOldOrNew(stage);
        if (damage) {
          EXPECT_EQ(run.CountNew(stage), 0) << "a damaged file is never installed";
          EXPECT_NE(run.Log().find("c.dat.updnew is damaged"), std::string::npos) << stage;
        }
        ++recoveries;
        if (!cutShort || again > 200) break;
      }
    }
  }
  EXPECT_GT(recoveries, total / 2);
}

TEST(StagedInstall, ARefusedCallLeavesTheOldClientOrAJournalThatEndsIt) {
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
        EXPECT_EQ(fresh, 0) << stage << ": a failed switch is rolled back at once";
        run.ExpectOldOrNew(stage);
      }
      RecoverInstall(InstallFs::Real(), run.log, run.Folder());
      run.ExpectOldOrNew(stage);
      run.fs.refuse = -1;
      if (run.Version() != 9) {
        EXPECT_TRUE(run.Install()) << stage;
      }
      EXPECT_EQ(run.CountNew(stage + ", rerun"), 4);
    }
  }
}

// What stands in a target's way until `Clear`.
struct Obstacle {
  const char* why;
  const char* name;
  enum Kind { kFolder, kHeldOpen } kind;
  UniqueHandle handle;

  void Place(Scenario& s) {
    const std::string path = s.Client(name);
    if (kind == kFolder) {
      ::DeleteFileA(path.c_str());
      test::MakeFolders(path);
      return;
    }
    if (!test::PathExists(path)) WriteFileBytes(path, "a file the index does not know");
    // As a running game holds its files: read and write shared, never delete.
    handle.Reset(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(handle.IsValid()) << why;
  }
  void Clear(Scenario& s) {
    handle.Reset();
    if (kind == kFolder) ::RemoveDirectoryA(s.Client(name).c_str());
  }
};

TEST(StagedInstall, ABlockedTargetAnywhereInTheListLeavesTheClientExactlyAsItWas) {
  Obstacle cases[] = {
      {"a folder where the first file goes", "a.dat", Obstacle::kFolder, {}},
      {"a folder where a new file goes", "c.dat", Obstacle::kFolder, {}},
      {"the first file held open", "a.dat", Obstacle::kHeldOpen, {}},
      {"a file in a subfolder held open", "sub\\b.dat", Obstacle::kHeldOpen, {}},
      {"the archive held open", "res.pak", Obstacle::kHeldOpen, {}},
      {"version.cfg held open", "version.cfg", Obstacle::kHeldOpen, {}},
  };
  for (Obstacle& c : cases) {
    SCOPED_TRACE(c.why);
    Scenario s;
    c.Place(s);
    std::vector<std::string> before;
    for (const std::string& folder : {s.Folder(), s.Client("sub\\"), s.dir / "down\\"}) {
      for (const std::string& name : test::ListFiles(folder)) {
        before.push_back(name + "=" + ReadFileBytes(folder + name));
      }
    }
    EXPECT_FALSE(s.Install());
    std::vector<std::string> after;
    for (const std::string& folder : {s.Folder(), s.Client("sub\\"), s.dir / "down\\"}) {
      for (const std::string& name : test::ListFiles(folder)) {
        after.push_back(name + "=" + ReadFileBytes(folder + name));
      }
    }
    EXPECT_EQ(after, before) << "every file, download and name as it was";
    const std::string log = s.Log();
    EXPECT_NE(log.find("Cannot replace " + s.Client(c.name) + ": "), std::string::npos) << log;
    if (c.kind == Obstacle::kHeldOpen) {
      EXPECT_NE(log.find("error 32"), std::string::npos) << "the sharing violation: " << log;
    }
    c.Clear(s);
    EXPECT_TRUE(s.Install()) << "the obstacle gone, the same downloads install";
    EXPECT_EQ(s.CountNew("obstacle gone"), 4);
  }
}

TEST(StagedInstall, AFileThatAppearsWhereANewFileGoesAfterStagingIsLeftAndTheSwitchUndone) {
  Scenario s;
  StagedInstall install(s.fs, s.log, s.Folder());
  std::size_t failed = 0;
  ASSERT_EQ(install.Stage(s.items, s.version, failed), StageOutcome::kStaged);
  // Staging saw no c.dat; another program writes one before the switch.
  WriteFileBytes(s.Client("c.dat"), "another program's");
  EXPECT_FALSE(install.Switch());
  EXPECT_EQ(ReadFileBytes(s.Client("c.dat")), "another program's");
  EXPECT_EQ(ReadFileBytes(s.Client("a.dat")), "old a");
  EXPECT_EQ(ReadFileBytes(s.Client("sub\\b.dat")), "old b is long");
  EXPECT_EQ(ReadFileBytes(s.Down("c.dat")), "new c") << "its download is back";
  EXPECT_FALSE(test::PathExists(s.Client(kInstallJournalName)));
  EXPECT_EQ(s.Version(), -1);
}

TEST(StagedInstall, ALeftoverUnderTheAsideNameDoesNotBlockTheSwitch) {
  Scenario s;
  // What a journal lost to a damaged disk leaves: nothing says this file is an old one.
  WriteFileBytes(s.Client("a.dat.updold"), "left over");
  ::SetFileAttributesA(s.Client("a.dat.updold").c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(s.Install()) << s.Log();
  s.ExpectOldOrNew("leftover");
  EXPECT_EQ(s.CountNew("leftover"), 4);
}

TEST(StagedInstall, ReadOnlyTargetsAreReplaced) {
  Scenario s;
  for (const char* name : {"a.dat", "res.pak", "version.cfg"}) {
    if (!test::PathExists(s.Client(name))) WriteFileBytes(s.Client(name), "[Client]\r\n");
    ASSERT_TRUE(::SetFileAttributesA(s.Client(name).c_str(), FILE_ATTRIBUTE_READONLY));
  }
  ASSERT_TRUE(s.Install()) << s.Log();
  s.ExpectOldOrNew("read-only");
  EXPECT_EQ(s.CountNew("read-only"), 4);
  EXPECT_EQ(::GetFileAttributesA(s.Client("a.dat").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST(StagedInstall, AStagedFileThatIsNotWhatWasPromisedIsRolledBackNotInstalled) {
  const std::string fresh = "new a, longer";
  struct Case {
    const char* why;
    std::string staged;
    bool signedRelease;
  } cases[] = {
      {"cut short", "new a, but cut", false},
      {"other bytes of the same CRC and size in a signed release", SameCrcOtherBytes(fresh), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(c.staged.size() == fresh.size(), c.signedRelease);
    if (c.signedRelease) {
      ASSERT_EQ(CrcOf(c.staged), CrcOf(fresh));
    }
    Scenario s;
    InstallJournal j;
    j.state = JournalState::kSwitch;
    j.versionSection = "Client";
    j.version = 9;
    WriteFileBytes(s.Client("a.dat.updnew"), fresh);
    const std::string sha = c.signedRelease ? Sha256Hex(s.Client("a.dat.updnew")) : "";
    WriteFileBytes(s.Client("a.dat.updnew"), c.staged);
    // The second file was switched already; its old bytes are aside.
    WriteFileBytes(s.Client("sub\\b.dat.updold"), "old b is long");
    WriteFileBytes(s.Client("sub\\b.dat"), "new b");
    j.files.push_back({CrcOf(fresh), s.Client("a.dat.updnew"), s.Client("a.dat"), "", sha, true});
    j.files.push_back({CrcOf("new b"), s.Client("sub\\b.dat.updnew"), s.Client("sub\\b.dat"),
                       s.Down("sub\\b.dat"), "", true});
    ::DeleteFileA(s.Down("sub\\b.dat").c_str());
    WriteFileBytes(s.Client(kInstallJournalName), EncodeJournal(j));
    EXPECT_EQ(RecoverInstall(InstallFs::Real(), s.log, s.Folder()), RecoveryOutcome::kRolledBack);
    EXPECT_EQ(ReadFileBytes(s.Client("a.dat")), "old a");
    EXPECT_EQ(ReadFileBytes(s.Client("sub\\b.dat")), "old b is long") << "put back";
    EXPECT_EQ(ReadFileBytes(s.Down("sub\\b.dat")), "new b") << "its download is back";
    EXPECT_FALSE(test::PathExists(s.Client("a.dat.updnew")));
    EXPECT_FALSE(test::PathExists(s.Client("sub\\b.dat.updold")));
    EXPECT_FALSE(test::PathExists(s.Client(kInstallJournalName)));
    EXPECT_EQ(s.Version(), -1);
  }
}

TEST(StagedInstall, UnreadableOrOlderJournalsLeaveTheRepairToTheNextRun) {
  Scenario s;
  // An older build's switch: no SHA-256 to hold its staged file to, no old file aside.
  WriteFileBytes(s.Client("a.dat.updnew"), "new a, longer");
  ::DeleteFileA(s.Down("a.dat").c_str());
  std::string first = "update journal 1\r\nstate\tswitch\r\nversion\tClient\t3\t9\r\nfile\t" +
                      std::to_string(CrcOf("new a, longer")) + "\t" + s.Client("a.dat.updnew") +
                      "\t" + s.Client("a.dat") + "\t" + s.Down("a.dat") + "\r\nend\r\n";
  WriteFileBytes(s.Client(kInstallJournalName), first);
  EXPECT_EQ(RecoverInstall(InstallFs::Real(), s.log, s.Folder()), RecoveryOutcome::kDiscarded);
  EXPECT_EQ(ReadFileBytes(s.Client("a.dat")), "old a");
  EXPECT_EQ(ReadFileBytes(s.Down("a.dat")), "new a, longer") << "back with the downloads";
  EXPECT_FALSE(test::PathExists(s.Client("a.dat.updnew")));
  EXPECT_EQ(s.Version(), -1);

  WriteFileBytes(s.Client(kInstallJournalName), first.substr(0, 40));
  EXPECT_EQ(RecoverInstall(InstallFs::Real(), s.log, s.Folder()), RecoveryOutcome::kDiscarded)
      << "a journal cut short";
  EXPECT_EQ(RecoverInstall(InstallFs::Real(), s.log, s.Folder()), RecoveryOutcome::kNone);
}

TEST(StagedInstall, ASourceFolderIsCopiedFromAndLeftAsItWas) {
  Scenario s;
  for (InstallItem& item : s.items) item.keepDownload = true;
  std::vector<std::string> before;
  for (const std::string& name : test::ListFiles(s.dir / "down\\")) {
    before.push_back(name + "=" + ReadFileBytes(s.Down(name)));
  }
  before.push_back("sub\\b.dat=" + ReadFileBytes(s.Down("sub\\b.dat")));
  ASSERT_TRUE(s.Install());
  EXPECT_EQ(s.CountNew("from a source folder"), 4);
  std::vector<std::string> after;
  for (const std::string& name : test::ListFiles(s.dir / "down\\")) {
    after.push_back(name + "=" + ReadFileBytes(s.Down(name)));
  }
  after.push_back("sub\\b.dat=" + ReadFileBytes(s.Down("sub\\b.dat")));
  EXPECT_EQ(after, before);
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

// Files bound for folders the staging will make count on the volume of the nearest folder
// that exists.
TEST(StagedInstall, FilesForFoldersNotYetMadeCountOnTheirVolume) {
  Scenario s(true);
  WriteFileBytes(s.Down("deep.dat"), std::string(600, 'd'));
  s.items.push_back({s.Down("deep.dat"), s.Client("new\\deeper\\deep.dat"),
                     CrcOf(std::string(600, 'd')), "", true, false, true});
  struct ExistingFoldersOnly : FaultFs {
    bool FreeSpace(const std::string& folder, std::uint64_t& free, std::uint64_t& total) override {
      // As the system answers: nothing for a folder that is not there.
      if (::GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
      free = 500;
      total = 1000;
      return true;
    }
  } disk;
  StagedInstall install(disk, s.log, s.Folder());
  std::size_t failed = 0;
  EXPECT_EQ(install.Stage(s.items, s.version, failed), StageOutcome::kNoSpace)
      << "600 bytes copied into a new folder do not fit into 500";
  EXPECT_FALSE(test::PathExists(s.Client("new")));
  EXPECT_NE(s.Log().find(" bytes needed, 500 free"), std::string::npos) << s.Log();
}

}  // namespace
}  // namespace upd
