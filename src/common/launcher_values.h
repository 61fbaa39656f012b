// The launcher's modes as its parameter block numbers them, the one reading of each, and the
// ranges a block must keep. Update_Init refuses a block with a value out of range, and the
// command-line launcher checks its options against the same ranges.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace upd {

// sourceMode: where a run takes its files from.
enum SourceMode : int { kSourceModeDownload = 0, kSourceModeFolder = 1 };
// packageMode: how the run treats resource packages.
enum PackageMode : int {
  kPackageModeNoAction = 0,
  kPackageModeBase = 1,
  kPackageModeUpdate = 2,
  kPackageModeNone = 3,  // no packages: the store is emptied
};
// proxyMode: how the transfer clients reach the server.
enum ProxyMode : int { kProxyModeNone = 0, kProxyModeSystem = 1, kProxyModeGiven = 2 };
// proxyType with kProxyModeGiven: the launcher's proxy kinds 1 (HTTP) to 5 (SOCKS5).
constexpr int kFirstLauncherProxyType = 1;
constexpr int kLastLauncherProxyType = 5;
constexpr int kMaxPort = 65535;

// The one place that decides "source run or download run".
constexpr bool IsSourceRun(int sourceMode) { return sourceMode == kSourceModeFolder; }

// The block's numbers that have a range.
struct LauncherValues {
  int sourceMode = kSourceModeDownload;
  int packageMode = kPackageModeNoAction;
  int proxyMode = kProxyModeNone;
  int proxyType = 0;
  int proxyPort = 0;
  int speedLimit = 0;
  int maxAttempts = 0;
};

// One value out of range: the block's field name, its value and what it may be.
struct ValueMistake {
  const char* field;
  int value;
  const char* allowed;
};

// Every value out of range, in the block's order; empty when the block may be used.
std::vector<ValueMistake> CheckLauncherValues(const LauncherValues& values);

// "packageMode 7 is out of range (0 no package action, 1 base, 2 update, 3 no packages)".
std::string DescribeMistake(const ValueMistake& mistake);

// What is wrong with a server address that has a scheme ("htp://"): a scheme no client
// serves, no host, an HTTPS address without a host name, no final "/". Empty when none is.
std::vector<std::string> ServerAddressProblems(std::string_view url);

}  // namespace upd
