/*
 * Turns proxy choices and the text of a system ProxyServer value into the settings a transfer
 * client keeps. The two parsers lowercase the value, cut out the entry their client can use and
 * split it into host and port. Both SetProxy rules share SetClientProxy, which copies the caller's
 * proxy or asks the given reader for the system's, and clears the settings when the proxy is off,
 * has no host or cannot be read.
 */
#include "net/proxy_rules.h"

#include <string>

#include "common/text.h"
#include "common/text_cursor.h"

namespace upd {

namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// `part` must occur in `text`, so callers test Contains first: for a missing "http=", npos + 5
// would wrap to 4 and cut at a meaningless place.
std::string_view After(std::string_view text, std::string_view part) {
  return text.substr(text.find(part) + part.size());
}

// Without a semicolon find gives npos, and substr then keeps the whole text.
std::string_view CutAtSemicolon(std::string_view text) { return text.substr(0, text.find(';')); }

// The port of the text as atoi reads it; -1 outside 0 to 65535.
long PortValue(std::string_view text) {
  std::int64_t value = LeadingDecimal(text);
  return value > 65535 || value < 0 ? -1 : static_cast<long>(value);
}

// "host:port"; without a colon the whole text is the port and there is no host.
bool SplitHostPort(std::string_view entry, char* host, std::size_t hostSize, int* port) {
  std::size_t colon = entry.find(':');
  std::string_view name =
      colon == std::string_view::npos ? std::string_view() : entry.substr(0, colon);
  long value = PortValue(colon == std::string_view::npos ? entry : entry.substr(colon + 1));
  // "proxy:8080" gives proxy and 8080; "8080" alone fails for want of a host. Port 0 passes
  // PortValue but is refused here, together with its -1.
  if (value <= 0 || name.empty() || !CopyText(host, hostSize, name)) return false;
  *port = static_cast<int>(value);
  return true;
}

bool IsGiven(const char* text) { return text != nullptr; }
bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// `on` must imply a non-null user, which both calls ensure through IsGiven; a null password is
// stored as empty.
void StoreCredentials(ClientProxySettings& proxy, bool on, const char* user, const char* password) {
  proxy.useCredentials = on;
  CopyText(proxy.user, on ? user : "");
  CopyText(proxy.password, on && password != nullptr ? password : "");
}

void SetClientProxy(ClientProxySettings& proxy, const char* host, int port, bool on,
                    bool credentials, const char* user, const char* password, int kind,
                    int systemKind, SystemProxyReader readSystem) {
  if (!on) return proxy.Clear();
  // Tested before the host, because the system kind ignores the host, port and credentials flag
  // passed in. A non-null user alone turns credentials on.
  if (kind == systemKind) {
    proxy.Clear();
    if (readSystem == nullptr ||
        !readSystem(proxy.host, sizeof proxy.host, &proxy.port, &proxy.kind)) {
      // Removes whatever a failing reader may have left in the fields it was handed.
      return proxy.Clear();
    }
    proxy.useProxy = true;
    return StoreCredentials(proxy, IsGiven(user), user, password);
  }
  if (IsEmpty(host)) return proxy.Clear();
  proxy.useProxy = true;
  CopyText(proxy.host, host);
  proxy.port = port;
  proxy.kind = kind;
  StoreCredentials(proxy, credentials && IsGiven(user), user, password);
}

}  // namespace

int HttpProxyKindOf(int launcherKind) {
  // Kinds 1 to 6 pass unchanged, kProxyRefused among them; 7 or -1 becomes none.
  return launcherKind >= kProxyHttp && launcherKind <= kProxySystem ? launcherKind : kProxyNone;
}

int FtpProxyKindOf(int launcherKind) {
  switch (launcherKind) {
    case kProxySocks4:
      return kFtpProxySocks4;
    case kProxySocks4a:
      return kFtpProxySocks4a;
    case kProxySocks5:
      return kFtpProxySocks5;
    case kProxySystem:
      return kFtpProxySystem;
    // kProxyHttp lands here too, since the FTP numbering has no HTTP proxy.
    default:
      return kFtpProxyNone;
  }
}

int ProxyKindsOf(std::string_view value) {
  std::string text = LowerCaseGbk(value);
  if (text.empty()) return 0;
  if (Contains(text, "http=")) {
    // "http=a:80;socks=b:1080" gives 1 | 2 = 3.
    int kinds = kProxyBitHttp;
    if (Contains(text, "socks=")) kinds |= kProxyBitSocks;
    if (Contains(text, "ftp=")) kinds |= kProxyBitFtp;
    return kinds;
  }
  // A list without an HTTP entry is ignored altogether; a single entry serves everything.
  return Contains(text, ";") ? 0 : kProxyBitHttp;
}

bool ParseHttpProxyValue(std::string_view value, char* host, std::size_t hostSize, int* port,
                         int* kind) {
  // `text` is a view into this copy, which must therefore live until the host is copied out; the
  // host comes back in lower case.
  std::string lowered = LowerCaseGbk(value);
  std::string_view text = lowered;
  if (text.empty()) return false;
  int found = kProxyHttp;
  if (Contains(text, ";")) {
    // In a list http= wins over socks=, wherever each stands: "socks=b:1080;http=a:80" yields a,
    // 80 and kProxyHttp, while "ftp=c:21;socks=b:1080" yields b, 1080 and kProxySocks5.
    if (Contains(text, "http=")) {
      text = After(text, "http=");
    } else if (Contains(text, "socks=")) {
      text = After(text, "socks=");
      found = kProxySocks5;
    }
    text = CutAtSemicolon(text);
  }
  if (!SplitHostPort(text, host, hostSize, port)) return false;
  *kind = found;
  return true;
}

bool ParseFtpProxyValue(std::string_view value, char* host, std::size_t hostSize, int* port,
                        int* kind) {
  std::string lowered = LowerCaseGbk(value);
  std::string_view text = lowered;
  *kind = kFtpProxyNone;
  // An ftp= entry names an FTP proxy, which the FTP client cannot use.
  if (!Contains(text, "socks=")) return false;
  if (!SplitHostPort(CutAtSemicolon(After(text, "socks=")), host, hostSize, port)) return false;
  *kind = kFtpProxySocks5;
  return true;
}

void SetHttpClientProxy(ClientProxySettings& proxy, const char* host, int port, bool on,
                        bool credentials, const char* user, const char* password, int kind,
                        SystemProxyReader readSystem) {
  SetClientProxy(proxy, host, port, on, credentials, user, password, kind, kProxySystem,
                 readSystem);
}

void SetFtpClientProxy(ClientProxySettings& proxy, const char* host, int port, bool on,
                       bool credentials, const char* user, const char* password, int kind,
                       SystemProxyReader readSystem) {
  SetClientProxy(proxy, host, port, on, credentials, user, password, kind, kFtpProxySystem,
                 readSystem);
  // Runs after the shared rules, so it overrides a proxy they have just accepted; the HTTP client
  // keeps an explicit port of 0.
  if (proxy.port == 0) proxy.Clear();
}

}  // namespace upd
