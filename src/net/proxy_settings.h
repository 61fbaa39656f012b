// The proxy choice before each phase of downloads, how it reaches both transfer clients, and
// the readers of the system's ProxyServer value (current user, Internet settings key).
#pragma once

#include <cstddef>

#include "net/proxy_rules.h"

namespace upd {

// What ApplyProxy needs from a transfer client: its SetProxy (kind in its own numbering).
class ProxyClient {
 public:
  virtual void SetProxy(const char* host, int port, bool on, bool credentials, const char* user,
                        const char* password, int kind) = 0;

 protected:
  ~ProxyClient() = default;
};

// Maps the launcher's kind for each client and sets the FTP client first, then the HTTP
// client. Credentials are on whenever a user text is passed at all.
void ApplyProxy(int launcherKind, const char* host, int port, const char* user,
                const char* password, ProxyClient& ftp, ProxyClient& http);

// Chooses the launcher kind for an address of `scheme` (UrlScheme) from the preference
// (system settings, explicit proxy or none) and applies it. True when a kind other than none
// was chosen.
bool SelectProxy(const ProxySettings& preference, int scheme, ProxyClient& ftp, ProxyClient& http);

// The ProxyServer value into `buffer` (zero-filled first); its length, 0 when there is none
// or when the buffer is smaller than 251 bytes.
int ReadProxyServer(char* buffer, std::size_t size);
// kProxyBit* of the system's value; 0 without one.
int DetectProxyKinds();
// The system's proxy for each client (SystemProxyReader).
bool ReadHttpProxyFromSystem(char* host, std::size_t hostSize, int* port, int* kind);
bool ReadFtpProxyFromSystem(char* host, std::size_t hostSize, int* port, int* kind);

// The clients' SetProxy rules with the system readers.
void SetHttpProxy(ClientProxySettings& proxy, const char* host, int port, bool on, bool credentials,
                  const char* user, const char* password, int kind);
void SetFtpProxy(ClientProxySettings& proxy, const char* host, int port, bool on, bool credentials,
                 const char* user, const char* password, int kind);

// The key below HKEY_CURRENT_USER that holds ProxyServer.
constexpr const char kInternetSettingsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Test seam: read ProxyServer from another key below HKEY_CURRENT_USER (null: the real one).
void SetProxyServerKeyForTest(const char* subkey);

}  // namespace upd
