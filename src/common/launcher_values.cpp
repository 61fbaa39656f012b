#include "common/launcher_values.h"

namespace upd {

std::vector<ValueMistake> CheckLauncherValues(const LauncherValues& v) {
  std::vector<ValueMistake> mistakes;
  if (v.speedLimit < 0) {
    mistakes.push_back({"speedLimit", v.speedLimit, "0 for the default, or bytes per second"});
  }
  if (v.packageMode < kPackageModeNoAction || v.packageMode > kPackageModeNone) {
    mistakes.push_back(
        {"packageMode", v.packageMode, "0 no package action, 1 base, 2 update, 3 no packages"});
  }
  if (v.sourceMode != kSourceModeDownload && v.sourceMode != kSourceModeFolder) {
    mistakes.push_back({"sourceMode", v.sourceMode, "0 download, 1 source folder"});
  }
  if (v.maxAttempts < 0) mistakes.push_back({"maxAttempts", v.maxAttempts, "0 or more"});
  if (v.proxyMode < kProxyModeNone || v.proxyMode > kProxyModeGiven) {
    mistakes.push_back({"proxyMode", v.proxyMode, "0 none, 1 system settings, 2 the given proxy"});
  }
  // The proxy's kind and port are read only when the launcher gives the proxy.
  if (v.proxyMode == kProxyModeGiven) {
    if (v.proxyType < kFirstLauncherProxyType || v.proxyType > kLastLauncherProxyType) {
      mistakes.push_back({"proxyType", v.proxyType,
                          "1 HTTP, 2 refused, 3 SOCKS4, 4 SOCKS4a, 5 SOCKS5 with proxyMode 2"});
    }
    if (v.proxyPort < 1 || v.proxyPort > kMaxPort) {
      mistakes.push_back({"proxyPort", v.proxyPort, "1 to 65535 with proxyMode 2"});
    }
  }
  return mistakes;
}

std::string DescribeMistake(const ValueMistake& m) {
  return std::string(m.field) + " " + std::to_string(m.value) + " is out of range (" + m.allowed +
         ")";
}

}  // namespace upd
