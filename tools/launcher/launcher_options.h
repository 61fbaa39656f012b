// Command line of the launcher tool, turned into the DLL's parameter block, and the checks a
// block must pass before the tool runs anything.
#pragma once

#include <string>
#include <vector>

#include "update_api.h"

namespace upd::launcher {

struct Options {
  UpdateInitParams params;
  std::string dllPath = "UpdateDLL.dll";
  bool quiet = false;
  bool showVersion = false;  // --version: print the version, run nothing
  bool showHelp = false;     // --help, -h, /?: print the usage, run nothing
  bool dryRun = false;       // --dry-run: check and print the run's settings, run nothing
  bool create = false;       // --create: make a missing program folder
};

// What --no-speed-limit asks for: the highest limit the block holds.
constexpr int kNoSpeedLimit = 2147483647;

// Parses argv[1..] ("--opt value" and "--opt=value"). False with one line per mistake in
// `mistakes` ("--attempts many: not a number").
bool ParseOptions(const std::vector<std::string>& args, Options& out,
                  std::vector<std::string>& mistakes);

// The mistakes of a server address: no scheme the updater serves, no host, no final "/",
// an HTTPS address without a host name. Empty when it may be used.
std::vector<std::string> CheckServerAddress(const std::string& url);

// What only the disk can tell: the program folder exists (or is made with --create), and the
// version section is one of version.cfg's in `exeFolder` (ending in "\") when it has any.
// Adds a line per mistake; false when there was one.
bool CheckOnDisk(Options& o, const std::string& exeFolder, std::vector<std::string>& mistakes);

// The line the launcher prints before a run: the limit the DLL will hold.
std::string LimitInEffect(const UpdateInitParams& params);

// --dry-run's report: every setting the run would use, one per line.
std::string DescribeSettings(const Options& o);

extern const char kUsage[];
// The line after the mistakes.
extern const char kUsageHint[];

}  // namespace upd::launcher
