#include <windows.h>

#include "common/text.h"
#include "env/file_helpers.h"
#include "env/local_folders.h"
#include "env/path_rules.h"
#include "index/file_crc.h"
#include "package/package_chain.h"

namespace upd {
namespace {

// Prefix "base_" and version 12 give "base_12.tak", which fits the patterns Load searches the
// store with.
std::string StoreName(const char* prefix, int version) {
  return prefix + std::to_string(version) + ".tak";
}

std::string ProgramFolder() { return std::string(TextOf(Folders().programFolder)); }

// A package the run made waits in the staging folder for the switch to put it in the store.
PackagePlacement StorePlacement(const std::string& staged, const std::string& target) {
  return {staged, target, FileCrc(staged.c_str()), false};
}

}  // namespace

// Built after the file update switched the installed files in, from those files: the base
// goes straight into the store.
bool CPackageMerger::BuildBase(const std::vector<PackageFileRecord>& records, int version) {
  const std::string store = chain_.Store();
  CreateFolderPath(store.c_str());
  const std::string path = store + StoreName("base_", version);
  CTakPackage package;
  if (!package.BuildFromFiles(path, static_cast<std::uint32_t>(version), records)) return false;
  return AdoptBase(version, path, nullptr, false);
}

bool CPackageMerger::AdoptBase(int version, const std::string& path,
                               const std::vector<int>* mergedVersions, bool staged) {
  chain_.baseVersion = version;
  if (chain_.base) {
    chain_.ForgetSlot(*chain_.base, staged, path);
    chain_.base.reset();
  }
  auto slot = std::make_unique<PackageSlot>();
  slot->name = StoreName("base_", version);
  bool opened = slot->package.Open(path, true);
  if (opened) {
    if (staged) {
      slot->stagedPath = path;
      chain_.pending.packages.push_back(StorePlacement(path, chain_.Store() + slot->name));
    }
    chain_.base = std::move(slot);
  } else {
    chain_.baseVersion = 0;
  }
  if (mergedVersions != nullptr) {
    for (auto it = mergedVersions->rbegin(); it != mergedVersions->rend(); ++it) {
      auto merged = chain_.updates.find(*it);
      if (merged == chain_.updates.end()) continue;
      chain_.ForgetSlot(*merged->second, staged, path);
      chain_.updates.erase(merged);
    }
  }
  return opened;
}

bool CPackageMerger::MergeLocalIntoBase(const std::vector<int>& mergeVersions, int newVersion) {
  if (!chain_.base) return false;
  std::vector<CTakPackage*> packages = {&chain_.base->package};
  for (auto it = mergeVersions.rbegin(); it != mergeVersions.rend(); ++it) {
    auto slot = chain_.updates.find(*it);
    if (slot != chain_.updates.end()) packages.push_back(&slot->second->package);
  }
  const std::string path = CPackageChain::Staging() + StoreName("base_", newVersion);
  CTakPackage merged;
  std::vector<std::string> direct;
  if (!merged.MergePackages(path, static_cast<std::uint32_t>(newVersion), packages, ProgramFolder(),
                            &direct)) {
    return false;
  }
  chain_.pending.directArchives.insert(chain_.pending.directArchives.end(), direct.begin(),
                                       direct.end());
  WriteMergeLog(0);
  return AdoptBase(newVersion, path, &mergeVersions, true);
}

bool CPackageMerger::MergeDownloadedUpdates(const std::vector<std::string>& downloads, int version,
                                            int replacedVersion) {
  std::vector<CTakPackage*> packages;
  if (replacedVersion != 0) {
    auto slot = chain_.updates.find(replacedVersion);
    if (slot != chain_.updates.end()) packages.push_back(&slot->second->package);
  }
  std::vector<std::unique_ptr<CTakPackage>> opened;
  for (auto it = downloads.rbegin(); it != downloads.rend(); ++it) {
    auto package = std::make_unique<CTakPackage>();
    if (!IsSafeRelativeName(*it) || !package->Open(chain_.downloadFolder + *it, true)) {
      return false;
    }
    packages.push_back(package.get());
    opened.push_back(std::move(package));
  }
  const std::string path = CPackageChain::Staging() + StoreName("update_", version);
  CTakPackage merged;
  if (!merged.MergePackages(path, static_cast<std::uint32_t>(version), packages, ProgramFolder(),
                            nullptr)) {
    return false;
  }
  return AdoptUpdate(path, version, replacedVersion);
}

bool CPackageMerger::AdoptUpdate(const std::string& path, int version, int replacedVersion) {
  if (replacedVersion != 0 && replacedVersion != version) {
    auto replaced = chain_.updates.find(replacedVersion);
    if (replaced != chain_.updates.end()) {
      chain_.ForgetSlot(*replaced->second, true, path);
      chain_.updates.erase(replaced);
    }
  }
  auto existing = chain_.updates.find(version);
  if (existing != chain_.updates.end()) {
    chain_.ForgetSlot(*existing->second, true, path);
    chain_.updates.erase(existing);
  }
  auto slot = std::make_unique<PackageSlot>();
  slot->name = StoreName("update_", version);
  if (!slot->package.Open(path, true)) return false;
  slot->stagedPath = path;
  chain_.pending.packages.push_back(StorePlacement(path, chain_.Store() + slot->name));
  chain_.updates[version] = std::move(slot);
  return true;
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
