#include "launcher_options.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "common/launcher_values.h"
#include "common/text.h"
#include "common/text_cursor.h"
#include "env/file_helpers.h"
#include "env/system_error.h"
#include "net/token_bucket.h"

namespace upd::launcher {

const char kUsage[] =
    "usage: update_launcher --server URL [options]\n"
    "Every option takes its value as \"--opt value\" or \"--opt=value\".\n"
    "  --server URL            update server address: http://, https:// (a host name, not an\n"
    "                          address) or ftp://[user:pass@], ending in /\n"
    "  --download DIR          folder for downloads (default: <exe folder>update2\\)\n"
    "  --program DIR           the client's installation folder, which must exist (default: the\n"
    "                          exe folder)\n"
    "  --create                make the program folder when it is missing\n"
    "  --launcher NAME         launcher file name restarted by a self-update\n"
    "  --version-section NAME  section of version.cfg (beside this program)\n"
    "  --requested-version N   resource version asked for (0: none)\n"
    "  --protocol N            installed client's protocol (-1: skip the lookup)\n"
    "  --package-mode N        0 no package action, 1 base, 2 update, 3 no packages\n"
    "  --source-mode N         0 download, 1 the files already lie in the download folder\n"
    "  --attempts N            attempts per file (default 3)\n"
    "  --retry-forever         retry failed downloads without limit\n"
    "  --speed-limit N         bytes per second (0: the updater's default, 10 MiB/s)\n"
    "  --no-speed-limit        the highest limit there is (2147483647 bytes per second), which\n"
    "                          no link reaches: the transfer runs as fast as it can\n"
    "  --proxy-mode N          0 none, 1 system settings, 2 the proxy below\n"
    "  --proxy-type N          1 HTTP, 2 refused, 3 SOCKS4, 4 SOCKS4a, 5 SOCKS5\n"
    "  --proxy-host H --proxy-port P --proxy-user U\n"
    "  --proxy-password-env VAR  take the proxy password from this environment variable\n"
    "  --log                   write log\\update.log under the program folder (when its log\n"
    "                          folder exists); the result line then gives the reason\n"
    "  --hold                  only report the session's state\n"
    "  --dll PATH              the updater DLL (default UpdateDLL.dll)\n"
    "  --dry-run               check the options and print the run's settings, run nothing\n"
    "  --quiet                 print only the result\n"
    "  --version               print the version and exit\n"
    "  --help, -h, /?          print this text and exit\n"
    "Exit code: the run's result code; 200 the DLL could not be used; 201 a mistake in the\n"
    "options.\n";

const char kUsageHint[] = "run update_launcher --help for the options\n";

namespace {

bool ParseInt(const std::string& text, int& out) {
  TextCursor c(text);
  bool negative = c.Consume('-');
  std::uint64_t value = 0;
  if (!c.TakeUnsigned(value, negative ? 2147483648u : 2147483647u) || !c.AtEnd()) return false;
  out = negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
  return true;
}

// The contract's folders end in "\": the DLL joins names to them as they are.
void EndWithBackslash(char* folder, std::size_t size) {
  std::size_t n = std::strlen(folder);
  if (n == 0 || folder[n - 1] == '\\' || folder[n - 1] == '/' || n + 1 >= size) return;
  folder[n] = '\\';
  folder[n + 1] = '\0';
}

struct BlockOption {
  const char* field;  // the block's name, as CheckLauncherValues gives it
  const char* option;
};
constexpr BlockOption kBlockOptions[] = {
    {"speedLimit", "--speed-limit"}, {"packageMode", "--package-mode"},
    {"sourceMode", "--source-mode"}, {"maxAttempts", "--attempts"},
    {"proxyMode", "--proxy-mode"},   {"proxyType", "--proxy-type"},
    {"proxyPort", "--proxy-port"},
};

const char* OptionOf(const char* field) {
  for (const BlockOption& b : kBlockOptions) {
    if (std::strcmp(b.field, field) == 0) return b.option;
  }
  return field;
}

LauncherValues ValuesOf(const UpdateInitParams& p) {
  LauncherValues v;
  v.sourceMode = p.sourceMode;
  v.packageMode = p.packageMode;
  v.proxyMode = p.proxyMode;
  v.proxyType = p.proxyType;
  v.proxyPort = p.proxyPort;
  v.speedLimit = p.speedLimit;
  v.maxAttempts = p.maxAttempts;
  return v;
}

}  // namespace

std::vector<std::string> CheckServerAddress(const std::string& url) {
  const std::string given = "--server " + url + ": ";
  if (url.find("://") == std::string::npos) {
    return {given + "no scheme: begin it with http://, https:// or ftp://"};
  }
  std::vector<std::string> mistakes = ServerAddressProblems(url);
  for (std::string& m : mistakes) m = given + m;
  return mistakes;
}

bool ParseOptions(const std::vector<std::string>& args, Options& o,
                  std::vector<std::string>& mistakes) {
  std::memset(&o.params, 0, sizeof o.params);
  UpdateInitParams& p = o.params;
  p.maxAttempts = 3;
  p.clientProtocol = -1;
  struct TextOption {
    const char* name;
    char* field;
    std::size_t size;
  } texts[] = {{"--server", p.serverUrl, sizeof p.serverUrl},
               {"--download", p.downloadFolder, sizeof p.downloadFolder},
               {"--program", p.programFolder, sizeof p.programFolder},
               {"--launcher", p.launcherName, sizeof p.launcherName},
               {"--version-section", p.versionSection, sizeof p.versionSection},
               {"--proxy-host", p.proxyHost, sizeof p.proxyHost},
               {"--proxy-user", p.proxyUser, sizeof p.proxyUser}};
  struct IntOption {
    const char* name;
    int* field;
  } ints[] = {{"--requested-version", &p.requestedVersion},
              {"--protocol", &p.clientProtocol},
              {"--package-mode", &p.packageMode},
              {"--source-mode", &p.sourceMode},
              {"--attempts", &p.maxAttempts},
              {"--speed-limit", &p.speedLimit},
              {"--proxy-mode", &p.proxyMode},
              {"--proxy-type", &p.proxyType},
              {"--proxy-port", &p.proxyPort}};
  struct FlagOption {
    const char* name;
    int* field;
  } flags[] = {
      {"--retry-forever", &p.retryForever}, {"--log", &p.logEnabled}, {"--hold", &p.holdRun}};
  struct ToolFlag {
    const char* name;
    bool* field;
  } toolFlags[] = {{"--quiet", &o.quiet},  {"--version", &o.showVersion}, {"--help", &o.showHelp},
                   {"-h", &o.showHelp},    {"/?", &o.showHelp},           {"--dry-run", &o.dryRun},
                   {"--create", &o.create}};
  bool serverGiven = false;
  bool serverCopied = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    const std::size_t equals = name.find('=');
    const bool inlineValue = name.compare(0, 2, "--") == 0 && equals != std::string::npos;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    bool isFlag = name == "--no-speed-limit";
    if (isFlag) p.speedLimit = kNoSpeedLimit;
    for (const FlagOption& f : flags) {
      if (name == f.name) *f.field = 1, isFlag = true;
    }
    for (const ToolFlag& f : toolFlags) {
      if (name == f.name) *f.field = true, isFlag = true;
    }
    if (isFlag) {
      if (inlineValue) mistakes.push_back(name + ": takes no value");
      continue;
    }
    bool known = false;
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) {
        mistakes.push_back(name + ": needs a value");
        return false;
      }
      value = args[++i];
      return true;
    };
    for (const TextOption& t : texts) {
      if (name != t.name) continue;
      known = true;
      if (!takeValue()) break;
      const bool copied = CopyText(t.field, t.size, value);
      if (!copied) {
        mistakes.push_back(name + ": longer than " + std::to_string(t.size - 1) + " bytes");
      }
      if (t.field == p.serverUrl) {
        serverGiven = true;
        serverCopied = copied;
      }
    }
    for (const IntOption& n : ints) {
      if (name != n.name) continue;
      known = true;
      if (takeValue() && !ParseInt(value, *n.field)) {
        mistakes.push_back(name + " " + value + ": not a number");
      }
    }
    if (name == "--dll") {
      known = true;
      if (takeValue()) o.dllPath = value;
    }
    if (name == "--proxy-password-env") {
      known = true;
      // A password on the command line would show in process lists; take it from the
      // environment instead.
      if (takeValue()) {
        const char* secret = std::getenv(value.c_str());
        if (!secret || !CopyText(p.proxyPassword, secret)) {
          mistakes.push_back(name + " " + value + ": the variable is unset or too long");
        }
      }
    }
    if (!known) mistakes.push_back(name + ": unknown option");
  }
  if (o.showHelp || o.showVersion) return mistakes.empty();

  EndWithBackslash(p.downloadFolder, sizeof p.downloadFolder);
  EndWithBackslash(p.programFolder, sizeof p.programFolder);
  if (serverCopied) {
    for (std::string& m : CheckServerAddress(p.serverUrl)) mistakes.push_back(std::move(m));
  } else if (!serverGiven && !p.holdRun) {
    mistakes.push_back("--server: missing; the update server's address is needed");
  }
  for (const ValueMistake& m : CheckLauncherValues(ValuesOf(p))) {
    mistakes.push_back(std::string(OptionOf(m.field)) + " " + std::to_string(m.value) +
                       ": out of range (" + m.allowed + ")");
  }
  return mistakes.empty();
}

bool CheckOnDisk(Options& o, const std::string& exeFolder, std::vector<std::string>& mistakes) {
  const std::size_t before = mistakes.size();
  UpdateInitParams& p = o.params;
  if (p.programFolder[0] != '\0') {
    // A folder's attributes are read without its final "\" (a file's name with one is invalid).
    std::string folder(p.programFolder);
    if (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
    const DWORD attributes = ::GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && o.create) {
      CreateFolderPath(p.programFolder);
      if (::GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        mistakes.push_back(std::string("--program ") + p.programFolder +
                           ": cannot be made: " + LastSystemErrorText());
      }
    } else if (attributes == INVALID_FILE_ATTRIBUTES) {
      mistakes.push_back(std::string("--program ") + p.programFolder +
                         ": no such folder (check the path, or add --create to make it)");
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      mistakes.push_back(std::string("--program ") + p.programFolder + ": not a folder");
    }
  }
  const std::string versionFile = exeFolder + "version.cfg";
  if (FileExists(versionFile.c_str())) {
    char names[4096] = {};
    ::GetPrivateProfileSectionNamesA(names, sizeof names, versionFile.c_str());
    std::string listed;
    bool found = false;
    for (const char* n = names; *n; n += std::strlen(n) + 1) {
      listed += (listed.empty() ? "" : ", ") + std::string(n);
      found = found || EqualsNoCase(n, p.versionSection);
    }
    if (!found && !listed.empty()) {
      const std::string given = p.versionSection[0] == '\0'
                                    ? std::string("--version-section: missing")
                                    : "--version-section " + std::string(p.versionSection);
      mistakes.push_back(given + ": not a section of " + versionFile + " (it has " + listed + ")");
    }
  }
  return mistakes.size() == before;
}

std::string LimitInEffect(const UpdateInitParams& params) {
  if (params.speedLimit == 0) {
    return "speed limit: " + std::to_string(kDefaultSpeedLimit) +
           " bytes per second (the updater's default)";
  }
  if (params.speedLimit == kNoSpeedLimit) return "speed limit: none (--no-speed-limit)";
  return "speed limit: " + std::to_string(params.speedLimit) + " bytes per second";
}

std::string DescribeSettings(const Options& o) {
  const UpdateInitParams& p = o.params;
  auto text = [](const char* t) { return *t ? std::string(t) : std::string("(default)"); };
  std::string s;
  s += "server: " + text(p.serverUrl) + "\n";
  s += "program folder: " + text(p.programFolder) + "\n";
  s += "download folder: " + text(p.downloadFolder) + "\n";
  s += "version section: " + text(p.versionSection) + "\n";
  s += "launcher: " + text(p.launcherName) + "\n";
  s += "requested version: " + std::to_string(p.requestedVersion) +
       ", protocol: " + std::to_string(p.clientProtocol) + "\n";
  s += "package mode: " + std::to_string(p.packageMode) +
       ", source mode: " + std::to_string(p.sourceMode) + "\n";
  s += "attempts: " + std::to_string(p.maxAttempts) +
       (p.retryForever ? ", retried without limit\n" : "\n");
  s += LimitInEffect(p) + "\n";
  s += "proxy mode: " + std::to_string(p.proxyMode);
  if (p.proxyMode == kProxyModeGiven) {
    s += ", type " + std::to_string(p.proxyType) + " at " + p.proxyHost + ":" +
         std::to_string(p.proxyPort) + (p.proxyUser[0] ? std::string(" as ") + p.proxyUser : "");
  }
  s += "\n";
  s += std::string("log: ") + (p.logEnabled ? "on" : "off") +
       ", hold: " + (p.holdRun ? "on" : "off") + "\n";
  s += "dll: " + o.dllPath + "\n";
  return s;
}

}  // namespace upd::launcher
