// Puts the downloaded files of an update run in place, by copy or by merging them into a
// resource archive, and records the new version in "version.cfg". Every file is staged and
// checked first; the client changes only when all of them are (StagedInstall).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "env/local_folders.h"
#include "index/file_record.h"
#include "install/staged_install.h"
#include "session/run_settings.h"

namespace upd {

// What a FileInstaller installs: the run's list and how the run got it.
struct InstallWork {
  // The list; planning drops the "Last;" of a record's methods and gives a record the name
  // of its package item.
  FileRecord* files = nullptr;
  // The release was signed: every file is held to its SHA-256 wherever it is checked.
  bool releaseVerified = false;
  // The list holds the updater's own files: they go to the restart script instead.
  bool selfUpdate = false;
  // The run checked every download's CRC after the file phase, so a download moved into
  // place needs no second check.
  bool downloadsChecked = false;
  // The files come from a source folder, the user's: copied out of it, never moved or removed.
  bool keepDownloads = false;
  // The index's versions, recorded in "version.cfg".
  std::int32_t majorVersion = 0;
  std::int32_t version = 0;
  // The package version ("CurVersion") the switch records too, when it brings one.
  bool hasCurVersion = false;
  std::int32_t curVersion = 0;
  // A package install switched in with the files: its staged files, after the files, and
  // the store packages it replaces.
  std::vector<InstallItem> packageItems;
  std::vector<std::string> removals;
};

// What InstallFiles hands the run.
struct InstallOutcome {
  // 0 when a file failed to install (then nothing was replaced), 1 when all are in place; in
  // self-update mode the result of writing the restart script.
  int result = 0;
  bool restartNeeded = false;  // an installed file asks for a restart
  // Files the running updater or launcher is (its own module, the launcher) were left to the
  // restart script: the run ends with it.
  bool restartScript = false;
};

class FileInstaller {
 public:
  FileInstaller(const InstallWork& work, const UpdateRunSettings& settings,
                const LocalFolders& folders, InstallFs& fs = InstallFs::Real())
      : work_(work), settings_(settings), folders_(folders), fs_(fs) {}

  InstallOutcome InstallFiles();

 private:
  // One step of the installation with the record it came from and its log texts.
  struct Step {
    InstallItem item;
    FileRecord* record = nullptr;
    std::string logSource;
    std::string logTarget;
  };

  // Adds the steps of the record's install methods to `plan`; false when a method is refused
  // (a name that is not safe, or a second method for the one download).
  bool PlanRecord(FileRecord& record, std::vector<Step>& plan);
  void AddStep(std::vector<Step>& plan, FileRecord& record, bool merge);
  void LogStep(const Step& step, bool ok);
  void LogPackageFileFailed(const InstallItem& item);
  // The target is a file of the running updater (its own module, the launcher, the running
  // program): it cannot be replaced while they run.
  bool IsRunningFile(const std::string& target) const;
  std::string LauncherPath() const;

  const InstallWork work_;
  const UpdateRunSettings& settings_;
  const LocalFolders& folders_;
  InstallFs& fs_;
  // Lower-case targets the run's records copy to: an archive update may merge into them.
  std::set<std::string> copyTargets_;
};

}  // namespace upd
