#include "common/launcher_values.h"

#include "common/text.h"

namespace upd {
namespace {

bool IsDottedAddress(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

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

std::vector<std::string> ServerAddressProblems(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, schemeEnd);
  const bool https = EqualsNoCase(scheme, "https");
  if (!https && !EqualsNoCase(scheme, "http") && !EqualsNoCase(scheme, "ftp")) {
    return {"unknown scheme \"" + std::string(scheme) + "\": use http://, https:// or ftp://"};
  }
  std::vector<std::string> problems;
  std::string_view rest = url.substr(schemeEnd + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  // user:pass@ (FTP) and :port are not part of the host.
  const std::size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  if (host.empty()) problems.push_back("no host");
  if (https && IsDottedAddress(host)) {
    problems.push_back(
        "HTTPS needs the server's host name (its certificate names it), not an address");
  }
  if (url.back() != '/') problems.push_back("must end with / (file names are appended to it)");
  return problems;
}

}  // namespace upd
