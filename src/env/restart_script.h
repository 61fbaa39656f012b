// The restart script "updateself.bat": copy blocks that retry while a target is locked, then
// the line that starts the launcher again with "/CONTINUE". The text is built here without
// any platform call; paths come from downloaded data, so each one is checked and its "%"
// doubled: the command interpreter expands "%" even between double quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace upd {

constexpr char kRestartScriptName[] = "updateself.bat";

// Appends copy block `n` (source copied over target), after a line that makes the target's
// folder when it is missing. False, leaving the text as it was,
// when a path holds a double quote or a control character, which could end the quoting.
bool AppendCopyBlock(int n, std::string& script, std::string_view source, std::string_view target);

// Appends the closing lines and writes the whole text to downloadFolder + "updateself.bat",
// replacing any earlier script. False when the launcher path is refused or the file cannot
// be written in full (a partly written script is removed).
bool WriteRestartScript(std::string& script, std::string_view downloadFolder,
                        std::string_view launcherPath);

// One file the script copies into place (from a file record: the downloaded file and
// localPath + fileName).
struct SelfUpdateFile {
  std::string source;
  std::string target;
};

// The installation step of a run that must replace the updater's own files: one block per
// file in order, then the script in Folders().downloadFolder that starts `launcherPath`
// again; logs the outcome. 1 when written, 0 otherwise.
int WriteSelfUpdateScript(const std::vector<SelfUpdateFile>& files, std::string_view launcherPath);

}  // namespace upd
