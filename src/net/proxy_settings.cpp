#include "net/proxy_settings.h"

#include <windows.h>

#include <cstring>

#include "common/launcher_values.h"
#include "common/win_handles.h"
#include "net/url_scheme.h"

namespace upd {

namespace {

constexpr std::size_t kDetectBufferSize = 1024;
constexpr std::size_t kReaderBufferSize = 256;
// Counted without the terminator: a buffer of 251 bytes passes, one of 250 does not.
constexpr std::size_t kMinProxyServerRead = 250;

const char* g_proxyKey = kInternetSettingsKey;

}  // namespace

void SetProxyServerKeyForTest(const char* subkey) {
  // Only the pointer is kept, so the caller's text must stay alive while it is in use.
  g_proxyKey = subkey != nullptr ? subkey : kInternetSettingsKey;
}

int ReadProxyServer(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::memset(buffer, 0, size);
  HKEY opened = nullptr;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, g_proxyKey, 0, KEY_QUERY_VALUE, &opened) !=
      ERROR_SUCCESS) {
    return 0;
  }
  UniqueRegKey key(opened);
  if (size - 1 < kMinProxyServerRead) return 0;
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(size - 1);
  // A value too long for the buffer fails with ERROR_MORE_DATA and counts as no value, so a cut
  // host or port is not parsed.
  if (::RegQueryValueExA(key.Get(), "ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    // A failed query or a value of another type may have left bytes behind; the caller gets an
    // empty text with the 0.
    std::memset(buffer, 0, size);
    return 0;
  }
  buffer[size - 1] = '\0';  // a value stored without its terminator
  return static_cast<int>(std::strlen(buffer));
}

int DetectProxyKinds() {
  char value[kDetectBufferSize];
  if (ReadProxyServer(value, sizeof value) == 0) return 0;
  return ProxyKindsOf(value);
}

bool ReadHttpProxyFromSystem(char* host, std::size_t hostSize, int* port, int* kind) {
  char value[kReaderBufferSize];
  if (ReadProxyServer(value, sizeof value) == 0) return false;
  return ParseHttpProxyValue(value, host, hostSize, port, kind);
}

bool ReadFtpProxyFromSystem(char* host, std::size_t hostSize, int* port, int* kind) {
  char value[kReaderBufferSize];
  if (ReadProxyServer(value, sizeof value) == 0) return false;
  return ParseFtpProxyValue(value, host, hostSize, port, kind);
}

void SetHttpProxy(ClientProxySettings& proxy, const char* host, int port, bool on, bool credentials,
                  const char* user, const char* password, int kind) {
  SetHttpClientProxy(proxy, host, port, on, credentials, user, password, kind,
                     ReadHttpProxyFromSystem);
}

void SetFtpProxy(ClientProxySettings& proxy, const char* host, int port, bool on, bool credentials,
                 const char* user, const char* password, int kind) {
  SetFtpClientProxy(proxy, host, port, on, credentials, user, password, kind,
                    ReadFtpProxyFromSystem);
}

void ApplyProxy(int launcherKind, const char* host, int port, const char* user,
                const char* password, ProxyClient& ftp, ProxyClient& http) {
  // Tests for null, not for empty: SelectProxy passes an array, so credentials are on even when
  // its user text is empty.
  bool credentials = user != nullptr;
  int ftpKind = FtpProxyKindOf(launcherKind);
  // Each client is switched by its own mapping: launcher kind kProxyHttp turns the FTP client's
  // proxy off and the HTTP client's on.
  ftp.SetProxy(host, port, ftpKind != kFtpProxyNone, credentials, user, password, ftpKind);
  int httpKind = HttpProxyKindOf(launcherKind);
  http.SetProxy(host, port, httpKind != kProxyNone, credentials, user, password, httpKind);
}

bool SelectProxy(const ProxySettings& preference, int scheme, ProxyClient& ftp, ProxyClient& http) {
  int kind = kProxyNone;
  if (preference.proxyMode == kProxyModeSystem) {
    const bool web = scheme == kSchemeHttp || scheme == kSchemeHttps;
    int offered = web || scheme == kSchemeFtp ? DetectProxyKinds() : 0;
    int wanted = web ? kProxyBitHttp | kProxyBitSocks : kProxyBitSocks | kProxyBitFtp;
    if ((offered & wanted) != 0) kind = kProxySystem;
  } else if (preference.proxyMode == kProxyModeGiven) {
    kind = preference.proxyType;
  }
  ApplyProxy(kind, preference.proxyHost, preference.proxyPort, preference.proxyUser,
             preference.proxyPassword, ftp, http);
  return kind != kProxyNone;
}

}  // namespace upd
