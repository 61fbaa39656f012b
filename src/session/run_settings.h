// The library's settings record: the launcher's values copied from its block. The steps of a
// run read them and never write them; what a step finds it returns (IndexOutcome,
// InstallOutcome).
#pragma once

#include "common/launcher_values.h"
#include "common/limits.h"
#include "env/local_folders.h"
#include "env/update_log.h"
#include "net/proxy_rules.h"
#include "update_api.h"

namespace upd {

struct UpdateRunSettings {
  explicit UpdateRunSettings(UpdateLog& updateLog) : log(&updateLog) {}

  // Back to the values a fresh session starts from.
  void Reset();

  // Takes the launcher's values. downloadFolder and programFolder go to `folders`, replacing
  // the defaults DetermineFolders computed; texts without a terminator are cut to fit.
  void CopyFrom(const UpdateInitParams& params, LocalFolders& folders);

  // The files lie in the download folder already: nothing is downloaded.
  bool SourceRun() const { return IsSourceRun(sourceMode); }
  // The values whose range Update_Init checks.
  LauncherValues Values() const;

  char versionSection[kMaxPath] = {};
  int reserved1 = 0;
  int reserved2 = 0;
  int requestedVersion = 0;
  int clientProtocol = 0;
  int speedLimit = 0;
  int packageMode = 0;
  int sourceMode = 0;
  int maxAttempts = 0;
  char serverUrl[kMaxPath] = {};
  int retryForever = 0;
  int reserved3 = 0;
  int holdRun = 0;
  char launcherName[kMaxPath] = {};
  ProxySettings proxy;

  UpdateLog* log;
  int resumeFiles = 1;  // handed to every file download of the phase
};

// The process-wide record, bound to Log().
UpdateRunSettings& RunSettings();

}  // namespace upd
