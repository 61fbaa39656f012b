#include <windows.h>

#include "common/text.h"
#include "env/file_helpers.h"
#include "env/file_io.h"
#include "env/local_folders.h"
#include "env/path_rules.h"
#include "env/restart_script.h"
#include "index/file_crc.h"
#include "package/package_chain.h"

namespace upd {
namespace {

// File names are appended directly, so the folder must end with a backslash.
std::string ProgramFolder() { return std::string(TextOf(Folders().programFolder)); }

// The kind picks the subfolder: a resource entry "a.dat" goes to "resource\a.dat" under the
// program folder, and an unlisted kind goes to the program folder itself.
std::string InstallTarget(const TakEntry& entry) {
  switch (entry.kind) {
    case kTakKindPak:
    case kTakKindArchive:
      return ProgramFolder() + "pak\\" + entry.name;
    case kTakKindResource:
      return ProgramFolder() + "resource\\" + entry.name;
    default:
      return ProgramFolder() + entry.name;
  }
}

bool HasCrc(const std::string& path, std::uint32_t crc) {
  return ExistingFileMatchesCrc(crc, path.c_str());
}

// The store's pending changes join the plan after its entries: the new packages, then the
// archive entries a merge into a base took out, merged into "pak\update.pak" (the first one
// becomes it when there is none), and the removals.
void TakePendingStore(PendingStore& pending, PackageInstallPlan& plan) {
  for (PackagePlacement& p : pending.packages) plan.placements.push_back(std::move(p));
  const std::string overlay = ProgramFolder() + "pak\\update.pak";
  bool overlayThere = FileExists(overlay.c_str());
  for (const std::string& archive : pending.directArchives) {
    plan.placements.push_back({archive, overlay, FileCrc(archive.c_str()), overlayThere});
    overlayThere = true;
  }
  for (std::string& path : pending.removals) plan.removals.push_back(std::move(path));
  pending = PendingStore();
}

}  // namespace

int CPackageInstaller::Install(int version, bool force) {
  if (!chain_.base) return kChainFileUpdate;
  const bool storeChanges = !chain_.pending.Empty();
  if (!force && version == chain_.curVersion && !storeChanges) return kChainCurrent;
  CTakPackage* update = nullptr;
  bool baseInstall = version != 0 && version == chain_.baseVersion;
  if (!baseInstall) {
    auto slot = chain_.updates.find(version);
    if (slot == chain_.updates.end()) {
      chain_.why = "the store holds no package of version " + std::to_string(version);
      return kChainFileUpdate;
    }
    update = &slot->second->package;
  }
  PackageInstallPlan plan;
  plan.version = version;
  plan.baseInstall = baseInstall;
  if (force || version != chain_.curVersion) {
    const CTakPackage& basePackage = chain_.base->package;
    for (const auto& [name, entry] : basePackage.Entries()) {
      if (update != nullptr && update->Entries().count(name) != 0) continue;
      if (!InstallEntry(basePackage, entry, plan)) return kChainInstallFailed;
    }
    if (update != nullptr) {
      for (const auto& [name, entry] : update->Entries()) {
        if (!InstallEntry(*update, entry, plan)) return kChainInstallFailed;
      }
    }
  }
  TakePendingStore(chain_.pending, plan);
  const std::string stale = ProgramFolder() + "pak\\update2.pak";
  if (baseInstall && FileExists(stale.c_str())) plan.removals.push_back(stale);
  if (plan.placements.empty() && plan.removals.empty() && !plan.deferred.restartScript &&
      version == chain_.curVersion) {
    return kChainCurrent;
  }
  chain_.plan = std::move(plan);
  return kChainInstallPlanned;
}

bool CPackageInstaller::InstallEntry(const CTakPackage& package, const TakEntry& entry,
                                     PackageInstallPlan& plan) {
  // Names were checked when the package was opened; a package built in memory is checked here.
  if (!IsSafeRelativeName(entry.name, kTakNameSize)) {
    chain_.why = "package entry \"" + entry.name + "\" has a name no file can take";
    return false;
  }
  const std::string root = ProgramFolder();
  const std::string target = InstallTarget(entry);
  if (HasCrc(target, entry.crc)) return true;
  const std::string staging = CPackageChain::Staging() + entry.name;
  if (!HasCrc(staging, entry.crc)) {
    CreateParentFolders(staging, root.size());
    if (!package.Extract(staging, entry)) {
      chain_.why = "package entry " + entry.name + " could not be extracted to " + staging;
      return false;
    }
  }
  if (entry.deferred != 1) {
    plan.placements.push_back({staging, target, entry.crc, false});
    return true;
  }
  InstallState& state = plan.deferred;
  ++state.deferredCount;
  state.restartScript = true;
  if (AppendCopyBlock(state.deferredCount, state.script, staging, target)) return true;
  chain_.why = "package entry " + entry.name + " cannot be left to the restart script";
  return false;
}

int CPackageInstaller::FinishInstall(const PackageInstallPlan& plan) {
  chain_.curVersion = plan.version;
  if (plan.deferred.restartScript) {
    std::string script = plan.deferred.script;
    if (WriteRestartScript(script, TextOf(Folders().downloadFolder), chain_.launcherPath)) {
      return kChainRestartScript;
    }
    chain_.why = "the restart script for the package entries in use could not be written";
    return kChainInstallFailed;
  }
  DeleteFilesInFolder(CPackageChain::Staging().c_str());
  return kChainCurrent;
}

}  // namespace upd
