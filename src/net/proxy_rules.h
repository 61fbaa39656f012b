// Proxy kinds and the rules that need no registry: the kind tables of the launcher and the
// two clients, the reading of a system ProxyServer value, and the clients' SetProxy rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace upd {

// The launcher's numbering, which the HTTP client shares.
enum ProxyKind : int {
  kProxyNone = 0,
  kProxyHttp = 1,
  kProxyRefused = 2,  // accepted by the HTTP client, refused when it connects
  kProxySocks4 = 3,
  kProxySocks4a = 4,
  kProxySocks5 = 5,
  kProxySystem = 6,  // produced by SelectProxy, never given by the launcher
};

// The FTP client's numbering.
enum FtpProxyKind : int {
  kFtpProxyNone = 0,
  kFtpProxySocks4 = 1,
  kFtpProxySocks4a = 2,
  kFtpProxySocks5 = 3,
  kFtpProxySystem = 4,
};

// The launcher's proxy group, read again before every phase of downloads.
constexpr std::size_t kProxyTextSize = 100;
struct ProxySettings {
  int proxyMode = 0;
  int proxyType = 0;
  char proxyHost[kProxyTextSize] = {};
  int proxyPort = 0;
  char proxyUser[kProxyTextSize] = {};
  char proxyPassword[kProxyTextSize] = {};
};

int HttpProxyKindOf(int launcherKind);
int FtpProxyKindOf(int launcherKind);

// Bits of DetectProxyKinds: an HTTP proxy (or one proxy for all protocols), a SOCKS proxy,
// an FTP proxy.
constexpr int kProxyBitHttp = 1;
constexpr int kProxyBitSocks = 2;
constexpr int kProxyBitFtp = 4;

// Host text of a client's proxy and of a system proxy entry.
constexpr std::size_t kProxyHostSize = 256;
constexpr std::size_t kProxyCredentialSize = 100;

// The kinds a ProxyServer value ("host:port" or "http=h:p;socks=h:p;ftp=h:p") offers.
int ProxyKindsOf(std::string_view value);

// The entry of a ProxyServer value the HTTP client uses (kind kProxyHttp or kProxySocks5)
// and the one the FTP client uses (only a socks= entry, kind kFtpProxySocks5). False without
// a usable entry: no host, or a port that is not a number from 1 to 65535.
bool ParseHttpProxyValue(std::string_view value, char* host, std::size_t hostSize, int* port,
                         int* kind);
bool ParseFtpProxyValue(std::string_view value, char* host, std::size_t hostSize, int* port,
                        int* kind);

// The seven proxy members each transfer client keeps. Off: texts empty, numbers 0.
struct ClientProxySettings {
  bool useProxy = false;
  char host[kProxyHostSize] = {};
  int port = 0;
  int kind = 0;  // the client's own numbering
  bool useCredentials = false;
  char user[kProxyCredentialSize] = {};
  char password[kProxyCredentialSize] = {};

  void Clear() { *this = ClientProxySettings(); }
};

// Reads the system's proxy for one client (ReadHttpProxyFromSystem and friends).
using SystemProxyReader = bool (*)(char* host, std::size_t hostSize, int* port, int* kind);

// The SetProxy rules of the HTTP client (kind in the launcher's numbering) and of the FTP
// client (its own numbering; a port of 0 also turns the proxy off). The system kind asks
// `readSystem` for host, port and kind. A user text that is given at all (even empty) turns
// credentials on.
void SetHttpClientProxy(ClientProxySettings& proxy, const char* host, int port, bool on,
                        bool credentials, const char* user, const char* password, int kind,
                        SystemProxyReader readSystem);
void SetFtpClientProxy(ClientProxySettings& proxy, const char* host, int port, bool on,
                       bool credentials, const char* user, const char* password, int kind,
                       SystemProxyReader readSystem);

}  // namespace upd
