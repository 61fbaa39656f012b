/*
 * Fills the process-wide settings record from the launcher's block. Reset has to run before
 * CopyFrom, because it wipes whatever CopyFrom stored. Values then passes the numbers to be
 * range-checked on as a separate copy.
 */
#include "session/run_settings.h"

#include "common/text.h"

namespace upd {

// The temporary is built on the same log, so that pointer survives while the other fields return
// to their initialisers, including resumeFiles, which CopyFrom leaves alone.
void UpdateRunSettings::Reset() {
  *this = UpdateRunSettings(*log);
  log->SetEnabled(true);
}

void UpdateRunSettings::CopyFrom(const UpdateInitParams& p, LocalFolders& folders) {
  CopyText(versionSection, TextOf(p.versionSection));
  reserved1 = p.reserved1;
  reserved2 = p.reserved2;
  requestedVersion = p.requestedVersion;
  clientProtocol = p.clientProtocol;
  speedLimit = p.speedLimit;
  packageMode = p.packageMode;
  sourceMode = p.sourceMode;
  maxAttempts = p.maxAttempts;
  CopyText(serverUrl, TextOf(p.serverUrl));
  retryForever = p.retryForever;
  reserved3 = p.reserved3;
  holdRun = p.holdRun;
  CopyText(folders.downloadFolder, TextOf(p.downloadFolder));
  CopyText(folders.programFolder, TextOf(p.programFolder));
  CopyText(launcherName, TextOf(p.launcherName));

  proxy.proxyMode = p.proxyMode;
  proxy.proxyType = p.proxyType;
  CopyText(proxy.proxyHost, TextOf(p.proxyHost));
  proxy.proxyPort = p.proxyPort;
  CopyText(proxy.proxyUser, TextOf(p.proxyUser));
  CopyText(proxy.proxyPassword, TextOf(p.proxyPassword));

  // Overrides the enabling done in Reset: 0 silences the log, any other value keeps it on.
  log->SetEnabled(p.logEnabled != 0);
}

LauncherValues UpdateRunSettings::Values() const {
  LauncherValues v;
  v.sourceMode = sourceMode;
  v.packageMode = packageMode;
  v.proxyMode = proxy.proxyMode;
  v.proxyType = proxy.proxyType;
  v.proxyPort = proxy.proxyPort;
  v.speedLimit = speedLimit;
  v.maxAttempts = maxAttempts;
  return v;
}

// Built on the first call, which also binds the log.
UpdateRunSettings& RunSettings() {
  static UpdateRunSettings settings(Log());
  return settings;
}

}  // namespace upd
