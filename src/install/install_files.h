// Puts the downloaded files of an update run in place, by copy or by merging them into a
// resource archive, records the new version in "version.cfg" and hands over to the package
// step that follows an ordinary file update.
#pragma once

#include "api/run_settings.h"
#include "env/local_folders.h"
#include "index/file_record.h"
#include "index/process_index.h"

namespace upd {

// The run result of the package step after a file update: 0 (a failed install) and 7 give
// 25, 5 (restart script written) gives 21, anything else 26.
int ResultForPackageStep(int code);

class FileInstaller {
 public:
  FileInstaller(CProcessIndex& index, UpdateRunSettings& settings, const LocalFolders& folders)
      : index_(index), settings_(settings), folders_(folders) {}

  // 0 when a file failed to install; otherwise 1 or the mapped code of the package step; in
  // self-update mode the result of writing the restart script.
  int InstallFiles();
  // Runs the record's install methods in order; 1 or 0.
  int InstallFile(FileRecord& record);
  int CopyInstall(FileRecord& record);
  int PackageInstall(FileRecord& record);
  // The package step after the file update, as a run result: 10, 21, 25 or 26.
  int ResultAfterFileUpdate();

 private:
  // The flags, the log line and the removal of the installed download; returns ok as 1 or 0.
  int Finish(FileRecord& record, bool ok, const char* source, const char* target);
  void WriteVersionFile();

  CProcessIndex& index_;
  UpdateRunSettings& settings_;
  const LocalFolders& folders_;
};

// The run's installation step on the session's objects (IndexProcessor(), RunSettings(),
// Folders()).
int InstallFiles();

}  // namespace upd
