#include "package/package_chain.h"

#include <windows.h>

#include "common/text.h"
#include "common/win_handles.h"
#include "env/file_helpers.h"
#include "env/local_folders.h"
#include "env/path_rules.h"
#include "index/crc32.h"
#include "index/file_crc.h"

namespace upd {
namespace {

// Every file (no folder) matching `pattern` in `folder`, in the order the system lists them.
std::vector<std::string> FilesMatching(const std::string& folder, const char* pattern) {
  // The whole listing is taken before the caller opens or deletes anything, so deletions cannot
  // disturb a running enumeration. A missing folder and a folder without matches both give an
  // empty list.
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  UniqueFind find(::FindFirstFileA((folder + pattern).c_str(), &data));
  if (!find.IsValid()) return names;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(data.cFileName);
  } while (::FindNextFileA(find.Get(), &data));
  return names;
}

// Versions from 2^31 up turn negative here, so the comparisons in Load treat them as older than
// any base.
int Signed(std::uint32_t version) { return static_cast<int>(version); }

}  // namespace

// Without the check an unset chain folder would give the relative path "updatepak\", and files
// would be deleted under the current directory.
std::string CPackageChain::Store() const {
  return chainFolder.empty() ? std::string() : chainFolder + "updatepak\\";
}

void CPackageChain::Reset() {
  baseVersion = curVersion = majorVersion = chainStart = targetVersion = 0;
  why.clear();
  base.reset();
  updates.clear();
  pending = PendingStore();
  plan.reset();
}

std::string CPackageChain::Staging() {
  return std::string(TextOf(Folders().programFolder)) + "updatetmp\\";
}

void CPackageChain::ForgetSlot(PackageSlot& slot, bool deferred, const std::string& keep) {
  slot.package.Reset();
  if (!slot.stagedPath.empty()) {
    auto& packages = pending.packages;
    for (auto it = packages.begin(); it != packages.end(); ++it) {
      if (EqualsNoCase(it->staged, slot.stagedPath)) {
        packages.erase(it);
        break;
      }
    }
    if (!EqualsNoCase(slot.stagedPath, keep)) ::DeleteFileA(slot.stagedPath.c_str());
    return;
  }
  const std::string file = Store() + slot.name;
  // A package of the same name is put in its place by the switch, or is the new one.
  if (EqualsNoCase(file, keep) || EqualsNoCase(slot.name, keep.substr(keep.rfind('\\') + 1))) {
    return;
  }
  if (deferred) {
    pending.removals.push_back(file);
  } else {
    ::DeleteFileA(file.c_str());
  }
}

// The file name lives in the slot, so the slot is erased last. The package is reset before the
// delete, as Windows can refuse to delete a file that is still open.
void CPackageChain::DropUpdate(int version) {
  auto it = updates.find(version);
  if (it == updates.end()) return;
  it->second->package.Reset();
  ::DeleteFileA((Store() + it->second->name).c_str());
  updates.erase(it);
}

bool CPackageChain::Load(const char* sectionName, const char* chainFolderPath,
                         const char* downloadFolderPath, DownloadOwner owner) {
  section = sectionName;
  chainFolder = chainFolderPath;
  downloadFolder = downloadFolderPath;
  Reset();
  const std::string store = Store();
  CreateFolderPath(store.c_str());
  // Bases the loaded one overtook: a switch that was finished by a later session could not
  // remove them itself.
  std::vector<std::pair<int, std::string>> bases;
  for (const std::string& name : FilesMatching(store, "base_*.tak")) {
    auto slot = std::make_unique<PackageSlot>();
    if (!slot->package.Open(store + name, true)) continue;
    int version = Signed(slot->package.Version());
    bases.emplace_back(version, name);
    if (version > 0 && version > baseVersion) {
      slot->name = name;
      base = std::move(slot);
      baseVersion = version;
    }
  }
  for (const auto& [version, name] : bases) {
    if (version > 0 && version < baseVersion) ::DeleteFileA((store + name).c_str());
  }
  const std::vector<std::string> overtaken = owner == DownloadOwner::kRun
                                                 ? FilesMatching(downloadFolder, "update*.tak")
                                                 : std::vector<std::string>();
  for (const std::string& name : overtaken) {
    CTakPackage p;
    if (p.Open(downloadFolder + name, true) && Signed(p.Version()) <= baseVersion) {
      p.Reset();
      ::DeleteFileA((downloadFolder + name).c_str());
    }
  }
  for (const std::string& name : FilesMatching(store, "update_*.tak")) {
    auto slot = std::make_unique<PackageSlot>();
    if (!slot->package.Open(store + name, true)) continue;
    int version = Signed(slot->package.Version());
    if (version > baseVersion) {
      slot->name = name;
      updates[version] = std::move(slot);
    } else {
      slot->package.Reset();
      ::DeleteFileA((store + name).c_str());
    }
  }
  const std::string cfg = chainFolder + "version.cfg";
  curVersion =
      static_cast<int>(::GetPrivateProfileIntA(section.c_str(), "CurVersion", 0, cfg.c_str()));
  if (curVersion == 0) {
    curVersion =
        static_cast<int>(::GetPrivateProfileIntA(section.c_str(), "Version", 0, cfg.c_str()));
  }
  majorVersion =
      static_cast<int>(::GetPrivateProfileIntA(section.c_str(), "MajorVersion", 0, cfg.c_str()));
  return true;
}

// Follows the `mergeUpdate` links from `version` down to a package the store holds or to a link of
// 0. With update 5 in the store and links 9 to 7 to 5, it lists the files of 9 and 7 and sets
// `chainStart` to 5. On false, names added before the break stay in `downloads`.
bool CPackageChain::CollectDownloads(const ServerVersionList& server,
                                     std::vector<std::string>& downloads, int version) {
  // Server records link by version; a cycle in them must not loop, so the walk is bounded.
  for (std::size_t step = 0; step <= server.updateRecords.size(); ++step) {
    if (updates.count(version) != 0) {
      chainStart = version;
      return true;
    }
    auto it = server.updateRecords.find(version);
    if (it == server.updateRecords.end()) return false;
    std::string_view name = TextOf(it->second.fileName);
    // Names of the list become paths in the download folder.
    if (!IsSafeRelativeName(name)) return false;
    // Chains of several base steps share their older links: each package is fetched once,
    // and the links after one already listed are listed too.
    for (const std::string& listed : downloads) {
      if (EqualsNoCase(listed, name)) return true;
    }
    downloads.emplace_back(name);
    if (it->second.mergeUpdate == 0) return true;
    version = it->second.mergeUpdate;
  }
  return false;
}

bool CPackageChain::VerifyBase(ProfileReader& index) {
  if (!base) return true;
  for (const auto& [name, entry] : base->package.Entries()) {
    if (ParseCrcText(index.String(name, "CRC", "", 20)) != entry.crc) {
      // `name` and `entry` refer into the package being reset, so the loop must not go on after
      // this. `base->name` belongs to the slot and lasts until `base.reset()`.
      base->package.Reset();
      ::DeleteFileA((Store() + base->name).c_str());
      base.reset();
      baseVersion = 0;
      return false;
    }
  }
  return true;
}

bool CPackageChain::VerifyCurrentUpdate(const ServerVersionList& server,
                                        std::vector<std::string>& downloads) {
  // There is no update package to check when the base itself is installed or the store lacks the
  // current version.
  if (curVersion == baseVersion || updates.count(curVersion) == 0) return true;
  bool match = true;
  int version = curVersion;
  // The walk goes on after a mismatch because `downloads` must then name the whole chain. The step
  // limit ends a cycle in the records.
  for (std::size_t step = 0; version != 0 && step <= server.updateRecords.size(); ++step) {
    auto it = server.updateRecords.find(version);
    if (it == server.updateRecords.end()) break;
    downloads.emplace_back(TextOf(it->second.fileName));
    std::string file = downloadFolder + "update" + std::to_string(version) + ".tak";
    if (ParseCrcText(TextOf(it->second.crc)) != FileCrc(file.c_str())) match = false;
    version = it->second.mergeUpdate;
  }
  if (match) return true;
  // With a `chainStart` of 0 the merge uses the downloads alone and takes nothing from the
  // rejected package, which is dropped here.
  chainStart = 0;
  targetVersion = curVersion;
  DropUpdate(curVersion);
  return false;
}

int CPackageChain::Decide(const ServerVersionList& server, ProfileReader& index,
                          std::vector<std::string>& downloads, int target, int mode) {
  chainStart = 0;
  targetVersion = 0;
  if (mode == kPackageModeUpdate) {
    if (baseVersion == server.latestVersion || updates.count(server.latestVersion) != 0) {
      return kChainCurrent;
    }
    CollectDownloads(server, downloads, server.latestVersion);
    targetVersion = server.latestVersion;
    return kChainDownloadUpdates;
  }
  if (mode != kPackageModeBase) return kChainFileUpdate;

  if (baseVersion != server.latestBaseVersion) {
    auto record = server.baseRecords.find(server.latestBaseVersion);
    if (server.baseRecords.count(baseVersion) == 0 || record == server.baseRecords.end()) {
      return kChainFileUpdate;
    }
    std::vector<int> mergeVersions;
    for (std::size_t step = 0;; ++step) {
      if (step > server.baseRecords.size()) return kChainFileUpdate;  // a cycle
      if (record->second.mergeUpdate != 0) mergeVersions.push_back(record->second.mergeUpdate);
      if (record->second.requireBase == baseVersion) break;
      record = server.baseRecords.find(record->second.requireBase);
      if (record == server.baseRecords.end()) return kChainFileUpdate;
    }
    for (int version : mergeVersions) {
      // A link the server cannot deliver and the store does not hold: no package path.
      if (!CollectDownloads(server, downloads, version)) return kChainFileUpdate;
    }
    if (!downloads.empty()) return kChainDownloadBase;
    // The local packages make the new base, which this run installs too.
    if (!merger.MergeLocalIntoBase(mergeVersions, server.latestBaseVersion)) {
      why = "the local update packages could not be merged into base " +
            std::to_string(server.latestBaseVersion) + " in " + Staging();
      return kChainFailed;
    }
    return installer.Install(server.latestBaseVersion, false);
  }

  if (!VerifyBase(index)) return kChainFileUpdate;
  if (baseVersion == server.latestVersion) return installer.Install(baseVersion, true);
  if (!VerifyCurrentUpdate(server, downloads)) return kChainDownloadUpdates;
  downloads.clear();
  if (curVersion != 0 && base) {
    int r = installer.Install(curVersion, true);
    if (r == kChainInstallFailed) return kChainFailed;  // `why` set by Install
    // A repair of the installed version; a move to another target checks every file again.
    const bool moves = target != 0 && target != curVersion;
    if (r == kChainInstallPlanned && moves) plan.reset();
    if (r != kChainCurrent && !(r == kChainInstallPlanned && moves)) return r;
  }
  if (target == 0) return kChainCurrent;
  if (target == baseVersion || updates.count(target) != 0) return installer.Install(target, false);
  if (!CollectDownloads(server, downloads, target)) {
    why =
        "no update package of the server leads to the requested version " + std::to_string(target);
    return kChainFailed;
  }
  targetVersion = target;
  return kChainDownloadUpdates;
}

int CPackageChain::AfterFileUpdate(const std::vector<PackageFileRecord>& records, int version) {
  if (!merger.BuildBase(records, version)) {
    why = "base package " + std::to_string(version) + " could not be built in " + Store();
    return kChainInstallFailed;
  }
  return installer.Install(version, false);
}

int CPackageChain::AfterBaseDownloads(const std::vector<std::string>& downloads,
                                      int newBaseVersion) {
  if (!merger.MergeDownloadedIntoBase(downloads, newBaseVersion)) {
    why = "the downloaded update packages in " + downloadFolder +
          " could not be merged into base " + std::to_string(newBaseVersion);
    return kChainInstallFailed;
  }
  return installer.Install(newBaseVersion, false);
}

int CPackageChain::AfterUpdateDownloads(const std::vector<std::string>& downloads) {
  if (!merger.MergeDownloadedUpdates(downloads, targetVersion, chainStart)) {
    why = "the downloaded update packages in " + downloadFolder +
          " could not be merged into update package " + std::to_string(targetVersion);
    return kChainInstallFailed;
  }
  return installer.Install(targetVersion, false);
}

}  // namespace upd
