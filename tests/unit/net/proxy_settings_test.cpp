// The proxy choice end to end: ProxyServer values written into a test key of the Wine
// prefix's registry, read through the real registry calls.
#include "net/proxy_settings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "net/url_scheme.h"

namespace upd {
namespace {

// TearDown must remove this key before its parent, since RegDeleteKeyA does not delete a key that
// still has subkeys.
constexpr char kTestKey[] = "Software\\UpdaterTests\\Internet Settings";

// Takes the place of a transfer client: it runs the proxy setter for its protocol on its own
// settings, so a test can read afterwards what SelectProxy handed over. The flag given to the
// constructor decides between the FTP and the HTTP setter.
class RecordingClient : public ProxyClient {
 public:
  explicit RecordingClient(bool ftp) : ftp_(ftp) {}
  void SetProxy(const char* host, int port, bool on, bool credentials, const char* user,
                const char* password, int kind) override {
    (ftp_ ? SetFtpProxy : SetHttpProxy)(proxy, host, port, on, credentials, user, password, kind);
  }
  ClientProxySettings proxy;

 private:
  bool ftp_;
};

class SystemProxy : public ::testing::Test {
 protected:
  // The key is deleted first because a run that was broken off may have left a value behind, and
  // "no value" has to mean that.
  void SetUp() override {
    ::RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
    SetProxyServerKeyForTest(kTestKey);
  }
  void TearDown() override {
    ::RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
    ::RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\UpdaterTests");
    // The override goes last, after both keys are gone, so that it does not outlast the test that
    // set it.
    SetProxyServerKeyForTest(nullptr);
  }
  // An ASSERT leaves only the function it stands in, so after a failure here the calling test
  // still goes on, with the failure recorded.
  static void WriteValue(const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    // REG_SZ data includes the terminating null, hence the size plus one: "proxy.lan:3128" has 14
    // characters and is stored as 15 bytes. The result is kept and tested only after RegCloseKey,
    // so a failed write does not leave the handle open.
    LONG result = ::RegSetValueExA(key, "ProxyServer", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1));
    ::RegCloseKey(key);
    ASSERT_EQ(result, ERROR_SUCCESS);
  }
};

struct Expect {
  bool on;
  const char* host;
  int port;
  int kind;
};

void ExpectProxy(const ClientProxySettings& proxy, const Expect& e) {
  EXPECT_EQ(proxy.useProxy, e.on);
  EXPECT_STREQ(proxy.host, e.host);
  EXPECT_EQ(proxy.port, e.port);
  EXPECT_EQ(proxy.kind, e.kind);
}

// The return value and the two clients are checked separately because they can differ. "proxy.lan"
// without a port returns true while both clients stay off, and "http=hp:8080;socks=sp:1080" sets
// up both clients whichever of the two schemes the URL has.
TEST_F(SystemProxy, ChoiceForEachScheme) {
  const Expect off = {false, "", 0, 0};
  struct Case {
    const char* why;
    const char* value;  // null: no value at all
    const char* url;
    bool chosen;
    Expect http;
    Expect ftp;
  };
  // In the "only socks=" row the two clients read one value differently: the HTTP side takes the
  // text before the colon whole, giving host "socks=sp" and port 1080, while the FTP side finds
  // its own entry and gets "sp" and 1080.
  const Case cases[] = {
      {"single host:port, http URL",
       "proxy.lan:3128",
       "http://h/",
       true,
       {true, "proxy.lan", 3128, kProxyHttp},
       off},
      {"single host:port, ftp URL connects directly", "proxy.lan:3128", "ftp://h/", false, off,
       off},
      {"http= and socks=, http URL",
       "http=hp:8080;socks=sp:1080",
       "http://h/",
       true,
       {true, "hp", 8080, kProxyHttp},
       {true, "sp", 1080, kFtpProxySocks5}},
      {"http= and socks=, ftp URL",
       "http=hp:8080;socks=sp:1080",
       "FTP://h/",
       true,
       {true, "hp", 8080, kProxyHttp},
       {true, "sp", 1080, kFtpProxySocks5}},
      {"socks= and ftp= without http=, http URL", "socks=sp:1080;ftp=fp:21", "http://h/", false,
       off, off},
      {"socks= and ftp= without http=, ftp URL", "socks=sp:1080;ftp=fp:21", "ftp://h/", false, off,
       off},
      {"only socks=, http URL: the prefix stays in the host",
       "socks=sp:1080",
       "http://h/",
       true,
       {true, "socks=sp", 1080, kProxyHttp},
       {true, "sp", 1080, kFtpProxySocks5}},
      {"host without a port: chosen, but the reader fails", "proxy.lan", "http://h/", true, off,
       off},
      {"a file URL never uses a proxy", "proxy.lan:3128", "file://C:/x", false, off, off},
      {"no value", nullptr, "http://h/", false, off, off},
      {"empty value", "", "http://h/", false, off, off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ::RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
    // A null value leaves the key itself missing after the delete above, whereas "" creates the
    // key with a value of one byte, the terminator. Both must end in a direct connection.
    if (c.value != nullptr) WriteValue(c.value);
    ProxySettings preference;
    preference.proxyMode = 1;
    // New clients for each case, so an "off" expectation cannot be met or spoiled by what the case
    // before it stored.
    RecordingClient ftp(true), http(false);
    EXPECT_EQ(SelectProxy(preference, SchemeOf(c.url), ftp, http), c.chosen);
    ExpectProxy(http.proxy, c.http);
    ExpectProxy(ftp.proxy, c.ftp);
    // SelectProxy always passes the user texts, so a proxy in use has credentials on.
    EXPECT_EQ(http.proxy.useCredentials, c.http.on);
  }
}

// The three steps share one preference and one pair of clients on purpose: each later step also
// shows that SelectProxy overwrites what the step before it had set.
TEST_F(SystemProxy, ExplicitProxyAndNoProxy) {
  WriteValue("proxy.lan:3128");  // must not matter outside system mode
  ProxySettings preference;
  preference.proxyMode = 2;
  preference.proxyType = kProxySocks4a;
  std::snprintf(preference.proxyHost, sizeof preference.proxyHost, "%s", "socks.lan");
  preference.proxyPort = 1080;
  std::snprintf(preference.proxyUser, sizeof preference.proxyUser, "%s", "player");
  RecordingClient ftp(true), http(false);
  EXPECT_TRUE(SelectProxy(preference, kSchemeHttp, ftp, http));
  ExpectProxy(http.proxy, {true, "socks.lan", 1080, kProxySocks4a});
  ExpectProxy(ftp.proxy, {true, "socks.lan", 1080, kFtpProxySocks4a});
  EXPECT_STREQ(http.proxy.user, "player") << "the SOCKS4a user ID";
  EXPECT_STREQ(ftp.proxy.user, "player");

  // Only the type changes, so the FTP client has to go from on back to off, with host and port
  // emptied, although the function still returns true.
  preference.proxyType = kProxyHttp;
  EXPECT_TRUE(SelectProxy(preference, kSchemeFtp, ftp, http));
  ExpectProxy(http.proxy, {true, "socks.lan", 1080, kProxyHttp});
  ExpectProxy(ftp.proxy, {false, "", 0, 0});  // FTP cannot use an HTTP proxy

  preference.proxyMode = 0;
  EXPECT_FALSE(SelectProxy(preference, kSchemeHttp, ftp, http));
  ExpectProxy(http.proxy, {false, "", 0, 0});
  // The user was "player" after the first step, so the empty text shows that turning the proxy off
  // clears the credentials too.
  EXPECT_STREQ(http.proxy.user, "");
}

TEST_F(SystemProxy, ReaderBuffers) {
  WriteValue("proxy.lan:3128");
  char small[250];
  EXPECT_EQ(ReadProxyServer(small, sizeof small), 0) << "fewer than 250 bytes of room";
  char enough[251];
  // The result is the length without the terminator; 250 and 251 bytes sit on either side of the
  // smallest buffer the reader accepts, however short the value is.
  EXPECT_EQ(ReadProxyServer(enough, sizeof enough), 14);
  EXPECT_STREQ(enough, "proxy.lan:3128");

  // Longer than the readers' 256 bytes but within the detector's 1024.
  WriteValue("http=" + std::string(300, 'h') + ":80");
  // The value has 5 + 300 + 3 = 308 characters, so the detector can still see the "http=" entry
  // while the reader below has to report failure instead of a cut host name.
  EXPECT_EQ(DetectProxyKinds(), kProxyBitHttp);
  char host[kProxyHostSize];
  int port = 0, kind = 0;
  EXPECT_FALSE(ReadHttpProxyFromSystem(host, sizeof host, &port, &kind));
}

}  // namespace
}  // namespace upd
