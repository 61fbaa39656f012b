/*
 * Installs one version from the store into the program folder. Install goes through the base's
 * entries, leaving out those the update replaces, and then through the update's own. InstallEntry
 * unpacks a file to "updatetmp\" and either moves it into place or adds a copy block to the
 * restart script. FinishInstall writes that script if there is one and records the version, so a
 * failure before that point leaves `curVersion` as it was.
 */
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

}  // namespace

int CPackageInstaller::Install(int version, bool force) {
  if (!chain_.base) return kChainFileUpdate;
  if (!force && version == chain_.curVersion) return kChainCurrent;
  CTakPackage* update = nullptr;
  // A version of 0 is not a base install, even though `baseVersion` is 0 when no base is known.
  bool baseInstall = version != 0 && version == chain_.baseVersion;
  if (!baseInstall) {
    auto slot = chain_.updates.find(version);
    if (slot == chain_.updates.end()) return kChainFileUpdate;
    update = &slot->second->package;
  }
  InstallState state;
  const CTakPackage& basePackage = chain_.base->package;
  for (const auto& [name, entry] : basePackage.Entries()) {
    // The update's copy of a name wins. Installing both would write the file twice, and could
    // queue two copy blocks for it.
    if (update != nullptr && update->Entries().count(name) != 0) continue;
    if (!InstallEntry(basePackage, entry, state)) return kChainInstallFailed;
  }
  if (update != nullptr) {
    for (const auto& [name, entry] : update->Entries()) {
      if (!InstallEntry(*update, entry, state)) return kChainInstallFailed;
    }
  }
  int r = FinishInstall(version, state);
  const std::string stale = ProgramFolder() + "pak\\update2.pak";
  if (r != kChainInstallFailed && baseInstall && FileExists(stale.c_str())) {
    ::DeleteFileA(stale.c_str());
  }
  return r;
}

bool CPackageInstaller::InstallEntry(const CTakPackage& package, const TakEntry& entry,
                                     InstallState& state) {
  // Names were checked when the package was opened; a package built in memory is checked here.
  if (!IsSafeRelativeName(entry.name, kTakNameSize)) return false;
  const std::string root = ProgramFolder();
  CreateFolderPath((root + "updatetmp\\").c_str());
  const std::string target = InstallTarget(entry);
  // Makes a repeated install cheap: after a failure halfway, files already in place are skipped,
  // and a staged file with the right CRC is not unpacked again.
  if (HasCrc(target, entry.crc)) return true;
  const std::string staging = root + "updatetmp\\" + entry.name;
  if (!HasCrc(staging, entry.crc)) {
    CreateParentFolders(staging, root.size());
    if (!package.Extract(staging, entry)) return false;
  }
  if (entry.deferred != 1) {
    CreateParentFolders(target, root.size());
    return ReplaceFileSafely(staging.c_str(), target.c_str());
  }
  // Counted before the call, so the copy blocks are numbered from 1. The staged file stays, as the
  // script copies from it later.
  ++state.deferredCount;
  state.restartScript = true;
  return AppendCopyBlock(state.deferredCount, state.script, staging, target);
}

int CPackageInstaller::FinishInstall(int version, InstallState& state) {
  // "updatetmp\" is not emptied on this path, because the restart script still needs the staged
  // files.
  if (state.restartScript) {
    if (!WriteRestartScript(state.script, TextOf(Folders().downloadFolder), chain_.launcherPath)) {
      return kChainInstallFailed;
    }
    SetCurVersion(version);
    return kChainRestartScript;
  }
  SetCurVersion(version);
  DeleteFilesInFolder((ProgramFolder() + "updatetmp\\").c_str());
  return kChainCurrent;
}

// Keeps the member and version.cfg in step. The value goes to "CurVersion", which Load prefers
// over "Version".
void CPackageInstaller::SetCurVersion(int version) {
  chain_.curVersion = version;
  const std::string cfg = chain_.chainFolder + "version.cfg";
  ::WritePrivateProfileStringA(chain_.section.c_str(), "CurVersion",
                               std::to_string(version).c_str(), cfg.c_str());
}

}  // namespace upd
