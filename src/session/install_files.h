// Puts the downloaded files of an update run in place, by copy or by merging them into a
// resource archive, records the new version in "version.cfg" and hands over to the package
// step that follows an ordinary file update. Every file is staged and checked first; the
// client changes only when all of them are (StagedInstall).
#pragma once

#include <string>
#include <vector>

#include "env/local_folders.h"
#include "index/file_record.h"
#include "install/staged_install.h"
#include "session/process_index.h"
#include "session/run_settings.h"

namespace upd {

// The run result of the package step after a file update: 0 (a failed install) and 7 give
// 25, 5 (restart script written) gives 21, anything else 26.
int ResultForPackageStep(int code);

// What InstallFiles hands the run.
struct InstallOutcome {
  // 0 when a file failed to install (then nothing was replaced); otherwise 1 or the mapped
  // code of the package step; in self-update mode the result of writing the restart script.
  int result = 0;
  bool installFailed = false;  // a file could not be installed
  bool restartNeeded = false;  // an installed file asks for a restart
};

class FileInstaller {
 public:
  // `downloadsChecked`: the run checked every download's CRC after the file phase, so a
  // download moved into place needs no second check.
  FileInstaller(CProcessIndex& index, const UpdateRunSettings& settings,
                const LocalFolders& folders, bool downloadsChecked = false,
                InstallFs& fs = InstallFs::Real())
      : index_(index),
        settings_(settings),
        folders_(folders),
        downloadsChecked_(downloadsChecked),
        fs_(fs) {}

  InstallOutcome InstallFiles();
  // The package step after the file update, as a run result: 10, 21, 25 or 26.
  int ResultAfterFileUpdate();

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

  CProcessIndex& index_;
  const UpdateRunSettings& settings_;
  const LocalFolders& folders_;
  bool downloadsChecked_;
  InstallFs& fs_;
};

}  // namespace upd
