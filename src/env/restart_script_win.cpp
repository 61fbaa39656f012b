/*
 * Builds the restart script in memory, one numbered copy block per file, and writes it only when
 * every block was accepted.
 */
#include <string>

#include "common/messages.h"
#include "common/text.h"
#include "env/file_helpers.h"
#include "env/local_folders.h"
#include "env/restart_script.h"
#include "env/update_log.h"

namespace upd {

int WriteSelfUpdateScript(const std::vector<SelfUpdateFile>& files, std::string_view launcherPath) {
  CreateFolderPath(Folders().downloadFolder);
  std::string script;
  bool ok = true;
  int n = 0;
  for (const SelfUpdateFile& f : files) {
    // One refused path drops the whole script, so no partial set of files is installed.
    if (!(ok = AppendCopyBlock(++n, script, f.source, f.target))) break;
  }
  ok = ok && WriteRestartScript(script, TextOf(Folders().downloadFolder), launcherPath);
  WriteLogLine(ok ? msg::kSelfUpdateOk : msg::kSelfUpdateFailed);
  return ok ? 1 : 0;
}

}  // namespace upd
