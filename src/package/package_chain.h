// The local package store and version chain: one base package, consolidated update
// packages by version, and the installed version from "version.cfg". CPackageChain decides
// what a run does; its roles CPackageMerger and CPackageInstaller build, merge and install.
// Win32 (profile strings, file enumeration).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/launcher_values.h"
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
  kChainBaseMerged = 8,
  kChainDownloadUpdates = 10,
  kChainDownloadBase = 11,
  // Codes no step of this chain returns; the run still maps them, as it always did.
  kChainUnusedOther = 6,
  kChainUnusedCurrent = 9,
};

struct PackageSlot {
  std::string name;  // file name in the store, without folder
  CTakPackage package;
};

class CPackageChain;

// Staging state of one install.
struct InstallState {
  int deferredCount = 0;
  bool restartScript = false;
  std::string script;
};

class CPackageMerger {
 public:
  explicit CPackageMerger(CPackageChain& chain) : chain_(chain) {}

  bool BuildBase(const std::vector<PackageFileRecord>& records, int version);
  bool AdoptBase(int version, const std::string& path, const std::vector<int>* mergedVersions);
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

  int Install(int version, bool force);
  bool InstallEntry(const CTakPackage& package, const TakEntry& entry, InstallState& state);
  int FinishInstall(int version, InstallState& state);
  void SetCurVersion(int version);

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
};

}  // namespace upd
