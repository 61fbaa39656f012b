// The local package store and version chain: one base package, consolidated update
// packages by version, and the installed version from "version.cfg". CPackageChain decides
// what a run does; its roles CPackageMerger and CPackageInstaller build, merge and install.
// Win32 (profile strings, file enumeration).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/profile_reader.h"
#include "index/server_version_list.h"
#include "package/tak_package.h"

namespace upd {

// Codes of Decide and of the steps after it.
enum ChainCode : int {
  kChainInstallFailed = 0,
  kChainFileUpdate = 2,
  kChainCurrent = 4,
  kChainRestartScript = 5,
  kChainFailed = 7,
  kChainDownloadUpdates = 10,
  kChainDownloadBase = 11,
  // A package install is staged and planned (CPackageChain::plan): the run's switch puts it
  // in place together with the files outside the packages.
  kChainInstallPlanned = 12,
  // Codes no step of this chain returns; the run still maps them, as it always did.
  kChainUnusedOther = 6,
  kChainUnusedCurrent = 9,
};

// Package modes of the parameter block.
enum PackageMode : int { kPackageModeBase = 1, kPackageModeUpdate = 2, kPackageModeNone = 3 };

struct PackageSlot {
  std::string name;  // file name in the store, without folder
  CTakPackage package;
  // Where a package the run made lies until the switch puts it in the store; empty for one
  // in the store.
  std::string stagedPath;
};

class CPackageChain;

// Staging state of one install: the entries left to the restart script.
struct InstallState {
  int deferredCount = 0;
  bool restartScript = false;
  std::string script;
};

// One file a package install puts in place: staged in the staging folder ("updatetmp"),
// then moved over its target by the run's switch.
struct PackagePlacement {
  std::string staged;
  std::string target;
  std::uint32_t crc = 0;  // of the staged file
  bool merge = false;     // merged into the archive at `target` instead of replacing it
};

// What the chain's steps changed in the store, held back until the switch: the packages
// they made, the archive entries a merge into a base takes out of the packages (merged into
// "pak\update.pak"), and the store packages these replace.
struct PendingStore {
  std::vector<PackagePlacement> packages;
  std::vector<std::string> directArchives;
  std::vector<std::string> removals;
  bool Empty() const { return packages.empty() && directArchives.empty() && removals.empty(); }
};

// A package install for the run's switch: the client and the store change only when the
// run switches it, together with the files outside the packages and "version.cfg".
struct PackageInstallPlan {
  int version = 0;  // "CurVersion" once switched
  bool baseInstall = false;
  std::vector<PackagePlacement> placements;  // entries, new store packages, archive merges
  std::vector<std::string> removals;         // replaced store packages, a stale update2.pak
  InstallState deferred;                     // entries the restart script copies
};

class CPackageMerger {
 public:
  explicit CPackageMerger(CPackageChain& chain) : chain_(chain) {}

  bool BuildBase(const std::vector<PackageFileRecord>& records, int version);
  // `staged`: the package lies in the staging folder and reaches the store by the switch.
  bool AdoptBase(int version, const std::string& path, const std::vector<int>* mergedVersions,
                 bool staged);
  bool MergeLocalIntoBase(const std::vector<int>& mergeVersions, int newVersion);
  bool MergeDownloadedUpdates(const std::vector<std::string>& downloads, int version,
                              int replacedVersion);
  bool AdoptUpdate(const std::string& path, int version, int replacedVersion);
  bool MergeDownloadedIntoBase(const std::vector<std::string>& downloads, int newBaseVersion);
  void WriteMergeLog(int how);

 private:
  CPackageChain& chain_;
};

class CPackageInstaller {
 public:
  explicit CPackageInstaller(CPackageChain& chain) : chain_(chain) {}

  // Plans the install of `version` into `plan` of the chain: kChainInstallPlanned, or
  // kChainCurrent when nothing would change, kChainFileUpdate without a base or package of
  // that version, kChainInstallFailed when an entry cannot be staged.
  int Install(int version, bool force);
  // Stages the entry when its target differs (or leaves it to the restart script).
  bool InstallEntry(const CTakPackage& package, const TakEntry& entry, PackageInstallPlan& plan);
  // After the run switched `plan` in: the restart script of the deferred entries, the staging
  // folder emptied. kChainRestartScript, kChainCurrent, or kChainInstallFailed when the script
  // cannot be written.
  int FinishInstall(const PackageInstallPlan& plan);

 private:
  CPackageChain& chain_;
};

class CPackageChain {
 public:
  CPackageChain() : merger(*this), installer(*this) {}
  ~CPackageChain() { Reset(); }
  CPackageChain(const CPackageChain&) = delete;
  CPackageChain& operator=(const CPackageChain&) = delete;

  // Whose the folder is that update packages are downloaded to, or taken from.
  enum class DownloadOwner {
    kRun,   // the run's download folder: packages the base has overtaken are removed
    kUser,  // a source folder the user chose: nothing in it is removed
  };

  // Loads the store in chainFolder + "updatepak\" and "version.cfg"; the run's update
  // packages lie in `downloadFolderPath` (ends with "\"). Always true.
  bool Load(const char* sectionName, const char* chainFolderPath, const char* downloadFolderPath,
            DownloadOwner owner = DownloadOwner::kRun);
  void Reset();

  // `index`: the index text the run unpacked, which confirms the base.
  int Decide(const ServerVersionList& server, ProfileReader& index,
             std::vector<std::string>& downloads, int target, int mode);
  bool CollectDownloads(const ServerVersionList& server, std::vector<std::string>& downloads,
                        int version);
  // Checks the base's entries against the index's "CRC" keys; drops the base on a mismatch.
  bool VerifyBase(ProfileReader& index);
  bool VerifyCurrentUpdate(const ServerVersionList& server, std::vector<std::string>& downloads);

  int AfterFileUpdate(const std::vector<PackageFileRecord>& records, int version);
  int AfterBaseDownloads(const std::vector<std::string>& downloads, int newBaseVersion);
  int AfterUpdateDownloads(const std::vector<std::string>& downloads);

  // Frees the slot of `version` in `updates` and deletes its file from the store.
  void DropUpdate(int version);
  // Frees a slot a step replaced: a package the run made is deleted at once, one in the
  // store is removed by the switch (`deferred`) or now. `keep`: the new package's path, which
  // a same-named old one must not take with it.
  void ForgetSlot(PackageSlot& slot, bool deferred, const std::string& keep);
  // programFolder + "updatetmp\": where entries and new packages wait for the switch.
  static std::string Staging();
  // chainFolder + "updatepak\": the one store every step loads, writes and deletes in,
  // whatever folder the client is installed to. Empty before the first Load.
  std::string Store() const;

  std::unique_ptr<PackageSlot> base;
  std::map<int, std::unique_ptr<PackageSlot>> updates;
  int baseVersion = 0;
  int curVersion = 0;
  int majorVersion = 0;
  std::string section;
  std::string chainFolder;
  // Where the run puts the update packages it downloads (or finds them, from a source folder).
  std::string downloadFolder;
  // The program the restart script starts again after a deferred install.
  std::string launcherPath;
  CPackageMerger merger;
  CPackageInstaller installer;
  int chainStart = 0;
  int targetVersion = 0;
  PendingStore pending;
  std::optional<PackageInstallPlan> plan;  // set by Install, taken by the run
  std::string why;                         // the cause of the last failure, for the log
};

}  // namespace upd
