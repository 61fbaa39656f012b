// Command line of the launcher tool, turned into the DLL's parameter block.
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
};

// What --no-speed-limit asks for: the highest limit the block holds.
constexpr int kNoSpeedLimit = 2147483647;

// Parses argv[1..]; on a bad or unknown option returns false with a message in `error`.
bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

// The line the launcher prints before a run: the limit the DLL will hold.
std::string LimitInEffect(const UpdateInitParams& params);

extern const char kUsage[];

}  // namespace upd::launcher
