/*
 * Builds and merges packages in the store and makes the results current in the chain. Each path
 * writes a new file first and then calls AdoptBase or AdoptUpdate, which opens it, swaps the slot
 * and deletes what it replaces. Sources are passed on oldest first, so the newest-first version
 * and download lists are read in reverse. Nothing is installed here; the chain calls the installer
 * afterwards.
 */
#include <windows.h>

#include "common/text.h"
#include "env/file_helpers.h"
#include "env/local_folders.h"
#include "env/path_rules.h"
#include "package/package_chain.h"

namespace upd {
namespace {

// Prefix "base_" and version 12 give "base_12.tak", which fits the patterns Load searches the
// store with.
std::string StoreName(const char* prefix, int version) {
  return prefix + std::to_string(version) + ".tak";
}

std::string ProgramFolder() { return std::string(TextOf(Folders().programFolder)); }

}  // namespace

bool CPackageMerger::BuildBase(const std::vector<PackageFileRecord>& records, int version) {
  const std::string store = chain_.Store();
  CreateFolderPath(store.c_str());
  const std::string path = store + StoreName("base_", version);
  CTakPackage package;
  if (!package.BuildFromFiles(path, static_cast<std::uint32_t>(version), records)) return false;
  // No merged versions are passed, so update packages stay in the store for now; the next Load
  // deletes those the new base has overtaken.
  return AdoptBase(version, path, nullptr);
}

// Expects the new file to be complete at `path`, since the old base is given up before the new one
// is opened. If the open fails, the chain is left without a base and with `baseVersion` 0.
bool CPackageMerger::AdoptBase(int version, const std::string& path,
                               const std::vector<int>* mergedVersions) {
  const std::string store = chain_.Store();
  chain_.baseVersion = version;
  if (chain_.base) {
    chain_.base->package.Reset();
    // A base rebuilt for the version it has shares the new file's name: keep that file.
    std::string old = store + chain_.base->name;
    if (!EqualsNoCase(old, path)) ::DeleteFileA(old.c_str());
    chain_.base.reset();
  }
  auto slot = std::make_unique<PackageSlot>();
  slot->name = StoreName("base_", version);
  bool opened = slot->package.Open(path, true);
  if (opened) {
    chain_.base = std::move(slot);
  } else {
    chain_.baseVersion = 0;
  }
  // These updates are now part of the base. They can go only after the merge, which read from
  // their slots.
  if (mergedVersions != nullptr) {
    for (auto it = mergedVersions->rbegin(); it != mergedVersions->rend(); ++it) {
      chain_.DropUpdate(*it);
    }
  }
  return opened;
}

bool CPackageMerger::MergeLocalIntoBase(const std::vector<int>& mergeVersions, int newVersion) {
  if (!chain_.base) return false;
  std::vector<CTakPackage*> packages = {&chain_.base->package};
  // For {28, 19} the packages are the base, 19, 28. A version missing from the store is passed
  // over without an error.
  for (auto it = mergeVersions.rbegin(); it != mergeVersions.rend(); ++it) {
    auto slot = chain_.updates.find(*it);
    if (slot != chain_.updates.end()) packages.push_back(&slot->second->package);
  }
  const std::string path = chain_.Store() + StoreName("base_", newVersion);
  CTakPackage merged;
  if (!merged.MergePackages(path, static_cast<std::uint32_t>(newVersion), packages, ProgramFolder(),
                            true)) {
    return false;
  }
  WriteMergeLog(0);
  return AdoptBase(newVersion, path, &mergeVersions);
}

bool CPackageMerger::MergeDownloadedUpdates(const std::vector<std::string>& downloads, int version,
                                            int replacedVersion) {
  std::vector<CTakPackage*> packages;
  // 0 means that the chain is made from the downloads alone.
  if (replacedVersion != 0) {
    auto slot = chain_.updates.find(replacedVersion);
    if (slot != chain_.updates.end()) packages.push_back(&slot->second->package);
  }
  // Owns the packages while `packages` holds plain pointers. Each sits in its own allocation, so
  // the pointers stay valid as this vector grows.
  std::vector<std::unique_ptr<CTakPackage>> opened;
  for (auto it = downloads.rbegin(); it != downloads.rend(); ++it) {
    auto package = std::make_unique<CTakPackage>();
    // One bad name or unreadable file refuses the whole merge before any output is written.
    if (!IsSafeRelativeName(*it) || !package->Open(chain_.downloadFolder + *it, true)) {
      return false;
    }
    packages.push_back(package.get());
    opened.push_back(std::move(package));
  }
  const std::string store = chain_.Store();
  CreateFolderPath(store.c_str());
  const std::string path = store + StoreName("update_", version);
  CTakPackage merged;
  if (!merged.MergePackages(path, static_cast<std::uint32_t>(version), packages, ProgramFolder(),
                            false)) {
    return false;
  }
  return AdoptUpdate(path, version, replacedVersion);
}

bool CPackageMerger::AdoptUpdate(const std::string& path, int version, int replacedVersion) {
  // With equal versions the old and new package share a file name, and DropUpdate would delete the
  // file just written.
  if (replacedVersion != 0 && replacedVersion != version) {
    chain_.DropUpdate(replacedVersion);
  }
  auto slot = std::make_unique<PackageSlot>();
  slot->name = StoreName("update_", version);
  bool opened = slot->package.Open(path, true);
  if (opened) {
    chain_.updates[version] = std::move(slot);
  } else {
    chain_.updates.erase(version);
  }
  // The installed version does not change by adopting a package; this writes the same number to
  // version.cfg again.
  chain_.installer.SetCurVersion(chain_.curVersion);
  return opened;
}

bool CPackageMerger::MergeDownloadedIntoBase(const std::vector<std::string>& downloads,
                                             int newBaseVersion) {
  // Two stages: for version 30 the downloads become "update_30.tak", which is then merged with the
  // base into "base_30.tak" and dropped by AdoptBase.
  if (!MergeDownloadedUpdates(downloads, newBaseVersion, chain_.chainStart) ||
      !MergeLocalIntoBase({newBaseVersion}, newBaseVersion)) {
    return false;
  }
  // MergeLocalIntoBase has already logged the immediate kind under the same key, so this must come
  // after it to overwrite that entry.
  WriteMergeLog(1);
  return true;
}

void CPackageMerger::WriteMergeLog(int how) {
  const std::string path = std::string(TextOf(Folders().downloadFolder)) + "logmerge.ini";
  ::WritePrivateProfileStringA("Log", "MergeBase",
                               how == 0 ? "MERGEBASE_IMMEDIATELY" : "MERGEBASE_DOWNLOADPAK",
                               path.c_str());
}

}  // namespace upd
