#include "report.h"

#include <cstdio>
#include <cstring>

#include "common/launcher_values.h"
#include "common/messages.h"
#include "net/url_scheme.h"
#include "update_api.h"

namespace upd::launcher {
namespace {

// How the DLL's log lines about a full disk begin.
constexpr char kDiskFullReason[] = "disk full:";

struct ResultText {
  int code;
  const char* meaning;
  const char* action;  // what the player is told to do; "" for nothing
};

// The integration guide's table of result codes, as the tool tells them.
constexpr ResultText kResults[] = {
    {UPDATE_RESULT_NOT_INITIALISED, "the session is not initialised",
     "Update_Init refused the settings or could not start."},
    {UPDATE_RESULT_HELD, "held: nothing happened", ""},
    {UPDATE_RESULT_DESCRIPTOR_FAILED, "the server could not be reached",
     "Check the address, the network and the proxy, then try again."},
    {UPDATE_RESULT_CANCELLED_BEFORE_INDEX, "cancelled while checking for updates", "Try again."},
    {UPDATE_RESULT_INDEX_FAILED, "the server's description or index could not be read",
     "Try again later; if it persists, report it to the studio with the log."},
    {UPDATE_RESULT_CANCELLED_IN_DOWNLOAD, "cancelled during the downloads",
     "Try again: finished downloads are kept."},
    {UPDATE_RESULT_DOWNLOAD_FAILED, "a file failed to download or failed its check",
     "Nothing was installed. Try again: finished downloads are kept."},
    {UPDATE_RESULT_INSTALL_FAILED, "installation failed",
     "Run the update again before playing; the log says why."},
    {UPDATE_RESULT_DONE, "update finished", "Start the game."},
    {UPDATE_RESULT_DONE_AFTER_REBOOT,
     "update finished; files in use are replaced when the computer restarts",
     "Restart the computer before playing."},
    {UPDATE_RESULT_STOPPED_BY_HOST, "stopped by the launcher", "Nothing was installed; try again."},
    {UPDATE_RESULT_DONE_BY_SCRIPT, "update finished by a restart script",
     "Run updateself.bat in the download folder and quit the launcher."},
    {UPDATE_RESULT_INSTALL_REFUSED,
     "the game client or another updater is running, or the package step failed",
     "Close the game and try again."},
    {UPDATE_RESULT_PACKAGE_OTHER, "the package step ended otherwise",
     "Try again; if it persists, report it to the studio with the log."},
    {UPDATE_RESULT_NO_VERSION_FOR_PROTOCOL, "the server lists no version for the client's protocol",
     "Install a full client; report it to the studio."},
    {UPDATE_RESULT_CLIENT_TOO_OLD, "the client is too old to be updated", "Install a full client."},
    {UPDATE_RESULT_CLIENT_NEWER, "the client is newer than the server's index", "Start the game."},
};

std::string Clock(std::uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 2) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string ProgressLine(const std::string& name, std::uint32_t total, std::uint32_t received,
                         std::uint32_t bytesPerSecond) {
  // A server that gives no size: only what came and how fast.
  if (total == 0) {
    return "  " + name + "  " + FormatBytes(received) + " so far  " + FormatBytes(bytesPerSecond) +
           "/s";
  }
  const std::uint32_t left = total > received ? total - received : 0;
  const unsigned percent = static_cast<unsigned>(100ull * (total - left) / total);
  std::string line = "  " + name + "  " + FormatBytes(received) + " of " + FormatBytes(total) +
                     " (" + std::to_string(percent) + "%)  " + FormatBytes(bytesPerSecond) +
                     "/s  " + FormatBytes(left) + " left  ETA ";
  if (left == 0) {
    line += Clock(0);
  } else {
    line += bytesPerSecond ? Clock((std::uint64_t{left} + bytesPerSecond - 1) / bytesPerSecond)
                           : "--:--";
  }
  return line;
}

std::string Redraw(const std::string& line, std::size_t& previous) {
  std::string out = "\r" + line;
  if (line.size() < previous) out += std::string(previous - line.size(), ' ');
  previous = line.size();
  return out;
}

std::string ReasonFromLog(std::string_view lines, std::string_view serverUrl) {
  // A file that arrived says nothing about a failure; its line begins with its template's text
  // up to the first "%s" and ends with the rest of it.
  const std::string_view okTemplate(msg::kDownloadFileOk);
  const std::size_t okCut = okTemplate.find("%s");
  const std::string_view okStart = okTemplate.substr(0, okCut);
  const std::string_view okEnd = okTemplate.substr(okTemplate.rfind("%s") + 2);
  const std::string_view markers[] = {"Process Index.dat Failed!", "Process Index.dat OK!",
                                      "Download Failed!", "Download OK!"};
  const std::string_view stepFailed = " could not be downloaded";
  const std::string logged = WithoutPassword(serverUrl);
  std::vector<std::string_view> reasons;
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t end = lines.find("\r\n", start);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(start, end - start);
    start = end + 2;
    // "hh:mm:ss " stamps every line.
    if (line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') {
      line.remove_prefix(9);
    }
    const bool arrived = line.rfind(okStart, 0) == 0 && line.size() >= okEnd.size() &&
                         line.substr(line.size() - okEnd.size()) == okEnd;
    // The run logs its address without a password.
    bool skip = line.empty() || line == logged || line.rfind("UpdateDLL ", 0) == 0 || arrived;
    for (std::string_view m : markers) skip = skip || line == m;
    if (!skip) reasons.push_back(line);
  }
  if (reasons.empty()) return {};
  std::string reason(reasons.back());
  const bool step =
      reason.size() > stepFailed.size() &&
      reason.compare(reason.size() - stepFailed.size(), stepFailed.size(), stepFailed) == 0;
  if (step && reasons.size() > 1) reason += ": " + std::string(reasons[reasons.size() - 2]);
  return reason;
}

std::string ResultLine(int result, const std::string& reason, bool logOn, int packageMode) {
  std::string line = "result " + std::to_string(result) + ": ";
  const ResultText* text = nullptr;
  for (const ResultText& r : kResults) {
    if (r.code == result) text = &r;
  }
  line += text ? text->meaning : "unknown result";
  // Modes 2 and 3 end with "update finished" without installing packages: what was left.
  if (result == UPDATE_RESULT_DONE && packageMode == kPackageModeUpdate) {
    line += "; packages downloaded, not installed";
  } else if (result == UPDATE_RESULT_DONE && packageMode == kPackageModeNone) {
    line += "; packages left to the launcher";
  }
  const bool failed = result != UPDATE_RESULT_DONE && result != UPDATE_RESULT_DONE_AFTER_REBOOT &&
                      result != UPDATE_RESULT_DONE_BY_SCRIPT && result != UPDATE_RESULT_HELD &&
                      result != UPDATE_RESULT_CLIENT_NEWER;
  if (!reason.empty()) {
    line += " (" + reason + ")";
  }
  line += ".";
  // Another attempt on a full disk fails the same way.
  if (result == UPDATE_RESULT_DOWNLOAD_FAILED && reason.rfind(kDiskFullReason, 0) == 0) {
    line += " Free disk space as the reason says, then try again: finished downloads are kept.";
  } else if (text && *text->action) {
    line += std::string(" ") + text->action;
  }
  if (failed && reason.empty() && !logOn && result != UPDATE_RESULT_STOPPED_BY_HOST) {
    line += " Run with --log for the reason.";
  }
  return line;
}

}  // namespace upd::launcher
