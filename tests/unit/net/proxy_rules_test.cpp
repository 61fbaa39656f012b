// Proxy kinds, ProxyServer values and the clients' SetProxy rules, without a registry.
#include "net/proxy_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace upd {
namespace {

TEST(ProxyKinds, LauncherKindForEachClient) {
  struct Case {
    int launcher;
    int http;
    int ftp;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 1}, {4, 4, 2},
                        {5, 5, 3}, {6, 6, 4}, {7, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("launcher kind " + std::to_string(c.launcher));
    EXPECT_EQ(HttpProxyKindOf(c.launcher), c.http);
    EXPECT_EQ(FtpProxyKindOf(c.launcher), c.ftp);
  }
}

TEST(ProxyServerValue, KindsOffered) {
  struct Case {
    const char* value;
    int kinds;
  };
  const Case cases[] = {
      {"", 0},
      {"proxy.lan:3128", kProxyBitHttp},
      {"http=h:80", kProxyBitHttp},
      {"HTTP=h:80;SOCKS=s:1080", kProxyBitHttp | kProxyBitSocks},
      {"ftp=f:21;http=h:80", kProxyBitHttp | kProxyBitFtp},
      {"http=h:80;socks=s:1080;ftp=f:21", kProxyBitHttp | kProxyBitSocks | kProxyBitFtp},
      {"socks=s:1080;ftp=f:21", 0},
      {"socks=s:1080", kProxyBitHttp},
      {"https=h:443;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ProxyKindsOf(c.value), c.kinds);
  }
}

TEST(ProxyServerValue, EntryEachClientUses) {
  struct Case {
    const char* why;
    const char* value;
    bool http;
    std::string httpHost;
    int httpPort;
    int httpKind;
    bool ftp;
    std::string ftpHost;
    int ftpPort;
  };
  const Case cases[] = {
      {"one proxy for all", "Proxy.LAN:3128", true, "proxy.lan", 3128, kProxyHttp, false, "", 0},
      {"http and socks entries", "http=hp:8080;socks=sp:1080", true, "hp", 8080, kProxyHttp, true,
       "sp", 1080},
      {"socks before http", "socks=sp:1080;http=hp:8080", true, "hp", 8080, kProxyHttp, true, "sp",
       1080},
      {"socks and ftp, no http: socks serves HTTP as SOCKS5", "socks=sp:1080;ftp=fp:21", true, "sp",
       1080, kProxySocks5, true, "sp", 1080},
      {"a lone socks entry is read as a host name with its prefix", "socks=sp:1080", true,
       "socks=sp", 1080, kProxyHttp, true, "sp", 1080},
      {"a list with neither entry keeps its first entry", "ftp=fp:21;https=x:1", true, "ftp=fp", 21,
       kProxyHttp, false, "", 0},
      {"no port", "proxy.lan", false, "", 0, 0, false, "", 0},
      {"port that is no number", "proxy.lan:http", false, "", 0, 0, false, "", 0},
      {"port 0", "proxy.lan:0", false, "", 0, 0, false, "", 0},
      {"port beyond 65535", "http=h:70000;socks=s:65536", false, "", 0, 0, false, "", 0},
      {"port only, no host", "8080", false, "", 0, 0, false, "", 0},
      {"trailing text after the digits", "h:81x", true, "h", 81, kProxyHttp, false, "", 0},
      {"empty", "", false, "", 0, 0, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    char host[kProxyHostSize] = {};
    int port = -1;
    int kind = -1;
    EXPECT_EQ(ParseHttpProxyValue(c.value, host, sizeof host, &port, &kind), c.http);
    if (c.http) {
      EXPECT_EQ(std::string(host), c.httpHost);
      EXPECT_EQ(port, c.httpPort);
      EXPECT_EQ(kind, c.httpKind);
    }
    char ftpHost[kProxyHostSize] = {};
    int ftpPort = -1;
    EXPECT_EQ(ParseFtpProxyValue(c.value, ftpHost, sizeof ftpHost, &ftpPort, &kind), c.ftp);
    EXPECT_EQ(kind, c.ftp ? kFtpProxySocks5 : kFtpProxyNone);
    if (c.ftp) {
      EXPECT_EQ(std::string(ftpHost), c.ftpHost);
      EXPECT_EQ(ftpPort, c.ftpPort);
    }
  }
}

bool SystemGives(char* host, std::size_t hostSize, int* port, int* kind) {
  std::snprintf(host, hostSize, "%s", "sys.proxy");
  *port = 8080;
  *kind = 5;
  return true;
}

bool SystemHasNone(char*, std::size_t, int*, int*) { return false; }

TEST(ClientProxy, SetProxyRules) {
  struct Case {
    const char* why;
    bool ftpClient;
    const char* host;
    int port;
    bool on;
    bool credentials;
    const char* user;
    int kind;
    SystemProxyReader reader;
    // expected
    bool useProxy;
    const char* expectHost;
    int expectPort;
    int expectKind;
    bool useCredentials;
    const char* expectUser;
  };
  const Case cases[] = {
      {"switch off clears", false, "p", 1080, false, true, "u", 5, SystemGives, false, "", 0, 0,
       false, ""},
      {"explicit proxy with credentials", false, "p", 1080, true, true, "u", 5, SystemGives, true,
       "p", 1080, 5, true, "u"},
      {"explicit proxy, credentials switch off", false, "p", 1080, true, false, "u", 5, SystemGives,
       true, "p", 1080, 5, false, ""},
      {"explicit proxy, no user text", false, "p", 1080, true, true, nullptr, 3, SystemGives, true,
       "p", 1080, 3, false, ""},
      {"no host clears", false, "", 1080, true, true, "u", 1, SystemGives, false, "", 0, 0, false,
       ""},
      {"system settings", false, "ignored", 1, true, false, "", 6, SystemGives, true, "sys.proxy",
       8080, 5, true, ""},
      {"system settings without a user text", false, "ignored", 1, true, true, nullptr, 6,
       SystemGives, true, "sys.proxy", 8080, 5, false, ""},
      {"system settings that fail clear", false, "p", 1, true, true, "u", 6, SystemHasNone, false,
       "", 0, 0, false, ""},
      {"FTP: kind 4 is the system", true, "p", 1, true, true, "u", 4, SystemGives, true,
       "sys.proxy", 8080, 5, true, "u"},
      {"FTP: port 0 clears", true, "p", 0, true, true, "u", 3, SystemGives, false, "", 0, 0, false,
       ""},
      {"HTTP keeps port 0", false, "p", 0, true, true, "u", 1, SystemGives, true, "p", 0, 1, true,
       "u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ClientProxySettings proxy;
    // Start from a filled record: every rule must leave no stale member behind.
    SetHttpClientProxy(proxy, "old", 9, true, true, "olduser", "oldpass", 1, SystemGives);
    auto set = c.ftpClient ? SetFtpClientProxy : SetHttpClientProxy;
    set(proxy, c.host, c.port, c.on, c.credentials, c.user, "pw", c.kind, c.reader);
    EXPECT_EQ(proxy.useProxy, c.useProxy);
    EXPECT_STREQ(proxy.host, c.expectHost);
    EXPECT_EQ(proxy.port, c.expectPort);
    EXPECT_EQ(proxy.kind, c.expectKind);
    EXPECT_EQ(proxy.useCredentials, c.useCredentials);
    EXPECT_STREQ(proxy.user, c.expectUser);
    EXPECT_STREQ(proxy.password, c.useCredentials ? "pw" : "");
  }
}

}  // namespace
}  // namespace upd
