#include "env/restart_script.h"

#include <cstdio>

#include "common/std_file.h"
#include "common/text.h"
#include "env/path_rules.h"

namespace upd {
namespace {

// GBK trail bytes start at 0x40, so a byte-wise check never misreads a double-byte character.
bool IsScriptSafe(std::string_view path) {
  for (char c : path) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '"' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view path) {
  out += '"';
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
}

}  // namespace

bool AppendCopyBlock(int n, std::string& script, std::string_view source, std::string_view target) {
  if (!IsScriptSafe(source) || !IsScriptSafe(target)) return false;
  const std::string k = std::to_string(n);
  // A target in a folder the client does not have yet: the folder is made first (an existing
  // one only makes MD complain, silenced).
  const std::size_t cut = FindLastCharGbk(target, '\\');
  if (cut != std::string_view::npos && cut > 0 && target[cut - 1] != ':') {
    script += "MD ";
    AppendQuoted(script, target.substr(0, cut));
    script += " 2> nul\r\n";
  }
  script += "SET VAR" + k + "=0\r\n";
  script += ":LOOP" + k + "\r\n";
  script += "\tSET /a VAR" + k + "+=1\r\n";
  script += "\tif %VAR" + k + "% EQU 3 GOTO SUCESS" + k + "\r\n";
  // The copy lands beside the target and one rename replaces it, so a crash while the script
  // runs leaves the old file or the new one; the rename fails while the target is in use.
  const std::string staged = std::string(target) + kStagedSuffix;
  script += "\tCOPY ";
  AppendQuoted(script, source);
  script += ' ';
  AppendQuoted(script, staged);
  script += " && MOVE /Y ";
  AppendQuoted(script, staged);
  script += ' ';
  AppendQuoted(script, target);
  script += "\r\n";
  script += "\tif %ERRORLEVEL% EQU 0 GOTO SUCESS" + k + "\r\n";
  script += "\t\"%windir%\\system32\\ping\" 127.0.0.1 -n 3 -w 1000 > nul\r\n";
  script += "GOTO LOOP" + k + "\r\n";
  script += ":SUCESS" + k + "\r\n";
  return true;
}

bool WriteRestartScript(std::string& script, std::string_view downloadFolder,
                        std::string_view launcherPath) {
  if (!IsScriptSafe(launcherPath)) return false;
  script += "\r\nSTART \"\" ";
  AppendQuoted(script, launcherPath);
  script += " /CONTINUE \r\n";
  const std::string path = std::string(downloadFolder) + kRestartScriptName;
  UniqueStdFile file(std::fopen(path.c_str(), "wb"));
  if (!file.IsValid()) return false;
  bool ok = std::fwrite(script.data(), 1, script.size(), file.Get()) == script.size();
  ok = std::fclose(file.Release()) == 0 && ok;
  // A cut script could stop after a copy and never start the launcher: leave none.
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace upd
