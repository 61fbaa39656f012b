/*
 * Supplies the session's folders and launcher name to the restart script, and builds the
 * self-update script from one copy block per file followed by the restart part.
 */
#include <string>

#include "session/run_settings.h"
#include "common/messages.h"
#include "common/text.h"
#include "env/file_helpers.h"
#include "env/local_folders.h"
#include "env/update_log.h"
#include "install/restart_script.h"

namespace upd {

bool WriteRestartScript(std::string& script) {
  const LocalFolders& folders = Folders();
  std::string launcher =
      std::string(TextOf(folders.programFolder)) + std::string(TextOf(RunSettings().launcherName));
  return WriteRestartScript(script, TextOf(folders.downloadFolder), launcher);
}

int WriteSelfUpdateScript(const std::vector<SelfUpdateFile>& files) {
  CreateFolderPath(Folders().downloadFolder);
  std::string script;
  bool ok = true;
  int n = 0;
  for (const SelfUpdateFile& f : files) {
    // Blocks are numbered from 1. The first failure ends the loop and, through `ok`, keeps
    // WriteRestartScript from being called with an incomplete list.
    if (!(ok = AppendCopyBlock(++n, script, f.source, f.target))) break;
  }
  ok = ok && WriteRestartScript(script);
  WriteLogLine(ok ? msg::kSelfUpdateOk : msg::kSelfUpdateFailed);
  return ok ? 1 : 0;
}

}  // namespace upd
