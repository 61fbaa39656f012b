#include "launcher_options.h"

#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "common/text_cursor.h"
#include "net/token_bucket.h"

namespace upd::launcher {

// The option names are repeated in the tables and comparisons of ParseOptions, so a new option has
// to be added in both places.
const char kUsage[] =
    "usage: update_launcher --server URL [options]\n"
    "  --server URL            update server address, ending in /\n"
    "  --download DIR          folder for downloads (default: <exe folder>update2\\)\n"
    "  --program DIR           the client's installation folder (default: the exe folder)\n"
    "  --launcher NAME         launcher file name restarted by a self-update\n"
    "  --version-section NAME  section of version.cfg\n"
    "  --requested-version N   resource version asked for (0: none)\n"
    "  --protocol N            installed client's protocol (-1: skip the lookup)\n"
    "  --package-mode N        1 base, 2 update, 3 no packages\n"
    "  --source-mode N         1: files already lie in the download folder\n"
    "  --attempts N            attempts per file (default 3)\n"
    "  --retry-forever         retry failed downloads without limit\n"
    "  --speed-limit N         bytes per second (0: the updater's default, 10 MiB/s)\n"
    "  --no-speed-limit        the highest limit there is (2147483647 bytes per second), which\n"
    "                          no link reaches: the transfer runs as fast as it can\n"
    "  --proxy-mode N          0 none, 1 system settings, 2 the proxy below\n"
    "  --proxy-type N          1..5\n"
    "  --proxy-host H --proxy-port P --proxy-user U\n"
    "  --proxy-password-env VAR  take the proxy password from this environment variable\n"
    "  --log                   write log\\update.log under the program folder\n"
    "  --hold                  only report the session's state\n"
    "  --dll PATH              the updater DLL (default UpdateDLL.dll)\n"
    "  --quiet                 print only the result\n"
    "  --version               print the version and exit\n";

namespace {

// Accepts an optional minus and digits up to the end of the text, so "5x" fails. On failure out
// keeps its value.
bool ParseInt(const std::string& text, int& out) {
  TextCursor c(text);
  bool negative = c.Consume('-');
  std::uint64_t value = 0;
  // The limit for the digits depends on the sign, because int reaches one further below zero:
  // -2147483648 is accepted, 2147483648 is not.
  if (!c.TakeUnsigned(value, negative ? 2147483648u : 2147483647u) || !c.AtEnd()) return false;
  // Negates in 64 bits, since 2147483648 itself does not fit an int although its negative does.
  out = negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  // Clears only the parameter block; dllPath, quiet and showVersion keep what the caller's object
  // holds. The two defaults that are not 0 must be set after this.
  std::memset(&o.params, 0, sizeof o.params);
  UpdateInitParams& p = o.params;
  p.maxAttempts = 3;
  p.clientProtocol = -1;
  // The size is stored beside the pointer because a char* no longer knows the length of its array.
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

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool known = false;
    // Switches are handled before a value is looked for, so one may be the last word. This one
    // shares its field with --speed-limit, and whichever comes later wins.
    if (arg == "--no-speed-limit") p.speedLimit = kNoSpeedLimit, known = true;
    for (const FlagOption& f : flags) {
      if (arg == f.name) *f.field = 1, known = true;
    }
    if (arg == "--quiet") o.quiet = known = true;
    if (arg == "--version") o.showVersion = known = true;
    if (known) continue;
    // The value tables have not been searched yet at this point, so the message has to cover both
    // an unknown name and a known one without its value.
    if (i + 1 >= args.size()) {
      error = arg + ": unknown option or missing value";
      return false;
    }
    // Takes the next word whatever it looks like, and skips it in the loop. That lets "--protocol
    // -1" work, but "--server --quiet" stores "--quiet" as the address.
    const std::string& value = args[++i];
    for (const TextOption& t : texts) {
      if (arg != t.name) continue;
      if (!CopyText(t.field, t.size, value)) {
        error = arg + ": value too long";
        return false;
      }
      known = true;
    }
    for (const IntOption& n : ints) {
      if (arg != n.name) continue;
      if (!ParseInt(value, *n.field)) {
        error = arg + ": not a number: " + value;
        return false;
      }
      known = true;
    }
    if (arg == "--dll") o.dllPath = value, known = true;
    if (arg == "--proxy-password-env") {
      // A password on the command line would show in process lists; take it from the
      // environment instead.
      const char* secret = std::getenv(value.c_str());
      if (!secret || !CopyText(p.proxyPassword, secret)) {
        error = arg + ": variable " + value + " is unset or too long";
        return false;
      }
      known = true;
    }
    if (!known) {
      error = arg + ": unknown option";
      return false;
    }
  }
  // Checked after the loop, so --hold or --version may stand anywhere among the words. An address
  // given as an empty word counts as missing.
  if (p.serverUrl[0] == '\0' && !p.holdRun && !o.showVersion) {
    error = "--server is required";
    return false;
  }
  return true;
}

std::string LimitInEffect(const UpdateInitParams& params) {
  if (params.speedLimit == 0) {
    return "speed limit: " + std::to_string(kDefaultSpeedLimit) +
           " bytes per second (the updater's default)";
  }
  if (params.speedLimit == kNoSpeedLimit) return "speed limit: none (--no-speed-limit)";
  return "speed limit: " + std::to_string(params.speedLimit) + " bytes per second";
}

}  // namespace upd::launcher
