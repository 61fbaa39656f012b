// CHttpDownload over TLS against nginx with the test certificates (tests/servers/kinds_tls.py),
// the scripted fault server speaking TLS, and the proxies. The test root is trusted in the
// test prefix only (tls.trust); "localhost" is the name every good certificate carries.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../net/net_test_support.h"
#include "http/http_download.h"
#include "net/tls_channel.h"

namespace upd {
namespace {

using test::ReadFileBytes;
using test::ServerPort;
using test::TempFolder;
using test::WriteFileBytes;

// The variable exists so that the call runs during static initialization, before main starts the
// tests. GoogleTest takes ownership of the environment object, so it must not be deleted here.
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new test::WinsockEnvironment);

constexpr std::size_t kFileSize = 200000;

std::string Body() {
  std::string s(kFileSize, '\0');
  // The product alone repeats every 256 bytes; i / 509 adds a slow drift, so a block written at
  // the wrong offset shows. At i = 512 the product gives 6656 % 256 = 0, the same as at i = 0, but
  // the added 1 makes the byte 1.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 13 + i / 509) % 256);
  return s;
}

// The port of one case of the TLS nginx ("good", "expired", "plain", ...).
int CasePort(const std::string& name) {
  std::istringstream lines(test::ServerStateFile("https_nginx", "ports"));
  std::string key;
  int port = 0;
  // The state file holds pairs of name and port parted by white space. A name that is not there
  // gives port 0, so the download of such a URL fails instead of reaching another case's server.
  while (lines >> key >> port) {
    if (key == name) return port;
  }
  return 0;
}

std::string CaseUrl(const std::string& name, const std::string& path) {
  return std::string(name == "plain" ? "http" : "https") +
         "://localhost:" + std::to_string(CasePort(name)) + path;
}

std::vector<unsigned char> PkiFile(const std::string& name) {
  // Binary mode keeps the DER bytes as they are. A file that cannot be opened gives an empty
  // vector, not an error.
  std::ifstream in(test::ToNativePath(UPDATER_TEST_PKI "/" + name), std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
}

// Each table row makes a new one, so no trust, proxy setting or refusal text carries over from the
// row before.
struct Client {
  CHttpDownload http;
  Client() { http.SetTimeouts(5000, 5000, 5000); }
};

class Https : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test of this fixture: the tests that fetch /file.bin from nginx
  // compare the result with Body(), so the document root must hold it by then.
  static void SetUpTestSuite() {
    std::string root = test::ToNativePath(test::ServerStateFile("https_nginx", "docroot"));
    ASSERT_TRUE(WriteFileBytes(root + "\\file.bin", Body()));
  }
  // GoogleTest builds a new fixture object for each test, so tests do not see each other's local
  // files.
  TempFolder dir_;
};

TEST_F(Https, ServersAndTheirCertificates) {
  struct Case {
    const char* server;
    const char* path;
    // Download's results as the tests here use them: 0 is a delivered file, 2 a stop by the
    // caller, 3 a refusal that Refusal() puts into words.
    int result;
    const char* refusal;  // what the log line names
    const char* why;
  } cases[] = {
      {"good", "/file.bin", 0, "", "leaf only, issued by the trusted root"},
      {"chain", "/file.bin", 0, "", "full chain through an intermediate"},
      {"unknown_issuer", "/file.bin", 3, "untrusted", "leaf only, its issuer unknown"},
      {"untrusted", "/file.bin", 3, "untrusted", "a root nobody trusts"},
      {"wrong_name", "/file.bin", 3, "another name", "issued for otherhost.example"},
      {"expired", "/file.bin", 3, "expired", "valid in 2020 only"},
      {"tls11", "/file.bin", 3, "old protocol", "a server that speaks TLS 1.1 at most"},
      {"plain", "/to_https/file.bin", 0, "", "http:// redirected to https:// is followed"},
      {"good", "/to_http/file.bin", 3, "redirect from https", "https:// to http:// is refused"},
  };
  auto fetched = [] {
    std::string log = test::ServerStateFile("https_nginx", "access.log");
    int n = 0;
    // The blank after the name ends the path, and the path must start right after GET, so requests
    // for /to_https/file.bin and /to_http/file.bin are not counted.
    for (std::size_t p = 0; (p = log.find("GET /file.bin ", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  // The log may hold requests from earlier runs, so only the growth counts.
  const int before = fetched();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Client c;
    std::string local = dir_ / "file.bin";
    EXPECT_EQ(c.http.Download(CaseUrl(k.server, k.path).c_str(), local.c_str(), true), k.result);
    if (k.result == 0) {
      EXPECT_EQ(ReadFileBytes(local), Body());
      EXPECT_EQ(c.http.Refusal(), "");
    } else {
      EXPECT_NE(c.http.Refusal().find(k.refusal), std::string::npos) << c.http.Refusal();
      EXPECT_FALSE(test::PathExists(local)) << "a refused server delivers nothing";
      // A refusal must not leave a partial file either, unlike a stop, which keeps it for
      // resuming.
      EXPECT_FALSE(test::PathExists(local + ".tmp"));
    }
    ::DeleteFileA(local.c_str());
  }
  // The three are good, chain and plain, the last after its redirect. The refused redirect adds a
  // request for /to_http/file.bin only; a fourth match would mean that a refused case had sent its
  // request for the file.
  EXPECT_EQ(fetched() - before, 3) << "no request reaches a refused server";
}

// The last two rows prove the point from both sides: a server the test root vouches for fails
// under a strange pin, and one without system trust passes under its own.
TEST_F(Https, BuiltInCaDecidesAlone) {
  struct Case {
    const char* pin;
    const char* server;
    int result;
    const char* why;
  } cases[] = {
      {"root.der", "good", 0, "the pinned certificate issued the server"},
      {"root.spki.der", "chain", 0, "a pinned public key, reached through an intermediate"},
      {"strangerca.der", "good", 3, "trusted by the system, but not by the pin"},
      {"strangerca.der", "untrusted", 0, "the pin is the anchor though the system has no trust"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // Declared before the client, and so destroyed after it.
    TlsTrust trust(PkiFile(k.pin));
    Client c;
    c.http.SetTlsTrust(trust);
    std::string local = dir_ / "pinned.bin";
    EXPECT_EQ(c.http.Download(CaseUrl(k.server, "/file.bin").c_str(), local.c_str(), true),
              k.result)
        << c.http.Refusal();
    ::DeleteFileA(local.c_str());
  }
}

// The server cuts the connection after 20000 bytes, so a file of 50000 takes three requests: from
// 0, from 20000 and from 40000, the last one bringing 10000.
TEST_F(Https, CutConnectionResumesWithRange) {
  Client c;
  c.http.SetTimeouts(0, 2000, 0);
  std::string local = dir_ / "cut.bin";
  std::string url =
      "https://localhost:" + std::to_string(ServerPort("https_fault")) + "/cut/20000/50000/tls";
  ASSERT_EQ(c.http.Download(url.c_str(), local.c_str(), false), 0) << c.http.Refusal();
  std::string got = ReadFileBytes(local);
  ASSERT_EQ(got.size(), 50000u);
  // The right size alone would not show a join that repeats some bytes and loses others, so each
  // byte is compared. ASSERT stops at the first difference instead of reporting thousands.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], test::PatternByte(i)) << i;
  std::string log = test::ServerStateFile("https_fault", "requests.log");
  EXPECT_NE(log.find("Range: bytes=20000-\r\n"), std::string::npos);
  EXPECT_NE(log.find("Range: bytes=40000-\r\n"), std::string::npos);
}

// Through TLS as in the clear: a second response to one request closes the kept connection,
// and a connection in step (session tickets and all) serves the next file.
TEST_F(Https, KeptConnectionsStayInStepWithTheirResponses) {
  const std::string base = "https://localhost:" + std::to_string(ServerPort("https_fault"));
  // One client serves all three downloads; a new one per path would have no kept connection to use
  // again.
  Client c;
  std::vector<std::string> connections;
  for (const char* path : {"/ka/twice/5000/tls1", "/ka/plain/5000/tls2", "/ka/plain/5000/tls3"}) {
    SCOPED_TRACE(path);
    std::string local = dir_ / "kept.bin";
    ASSERT_EQ(c.http.Download((base + path).c_str(), local.c_str(), true), 0) << c.http.Refusal();
    std::string got = ReadFileBytes(local);
    ASSERT_EQ(got.size(), 5000u);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], test::PatternByte(i)) << i;
    const std::string& block = c.http.HeaderBlock();
    // The text from the header's name to its line end identifies the connection that served the
    // response: equal texts mean the same connection.
    std::size_t at = block.find("X-Connection: ");
    ASSERT_NE(at, std::string::npos) << block;
    connections.push_back(block.substr(at, block.find("\r\n", at) - at));
  }
  // An ASSERT that fails in the loop leaves the test, so all three entries exist here.
  EXPECT_NE(connections[0], connections[1]) << "the stray response closed the first";
  EXPECT_EQ(connections[1], connections[2]) << "the second is kept";
}

TEST_F(Https, StopDuringTheBody) {
  Client c;
  std::string local = dir_ / "stall.bin";
  std::string url =
      "https://localhost:" + std::to_string(ServerPort("https_fault")) + "/stall/5000/tlsstop";
  // Download blocks the test's own thread, so the stop has to come from another one, 700 ms later,
  // when the first bytes are in and the server has gone silent.
  std::thread stopper([&] {
    ::Sleep(700);
    c.http.Stop();
  });
  DWORD start = ::GetTickCount();
  // This must stay an EXPECT: an ASSERT would return past the join, and destroying a thread that
  // is still joinable ends the whole program.
  EXPECT_EQ(c.http.Download(url.c_str(), local.c_str(), false), 2);
  stopper.join();
  // The server is silent for 20 s after the first bytes: only the stop ends it sooner.
  EXPECT_LT(test::ElapsedSince(start), 15000u);
  // Of the 5000 bytes asked for, 1000 had arrived before the silence; they stay under the
  // temporary name.
  EXPECT_EQ(ReadFileBytes(local + ".tmp").size(), 1000u) << "kept for resuming";
}

TEST_F(Https, ThroughProxies) {
  struct Case {
    const char* proxy;
    int kind;
    const char* user;
    const char* password;
    int result;
    const char* why;
  } cases[] = {
      {"https_tinyproxy", kProxyHttp, "", "", 0, "CONNECT through tinyproxy"},
      {"https_tinyproxy_auth", kProxyHttp, "proxyuser", "proxypass", 0,
       "CONNECT with the proxy's Basic credentials"},
      {"https_tinyproxy_auth", kProxyHttp, "proxyuser", "wrong", 3, "the proxy refuses (407)"},
      {"https_dante", kProxySocks5, "", "", 0, "TLS through a SOCKS5 tunnel"},
      {"https_dante", kProxySocks4, "", "", 0, "TLS through a SOCKS4 tunnel"},
      {"https_microsocks", kProxySocks5, "updater", "s3cret", 0,
       "TLS through SOCKS5 with user name and password"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Client c;
    c.http.SetProxy("127.0.0.1", ServerPort(k.proxy), true, true, k.user, k.password, k.kind);
    std::string local = dir_ / "proxied.bin";
    // The URL still names localhost, so the certificate is checked for the server behind the
    // tunnel, not for the proxy's address.
    EXPECT_EQ(c.http.Download(CaseUrl("good", "/file.bin").c_str(), local.c_str(), true), k.result)
        << c.http.Refusal();
    // After the refused login the local name must read as empty, so an error page from the proxy
    // cannot pass for the file.
    EXPECT_EQ(ReadFileBytes(local), k.result == 0 ? Body() : "");
    ::DeleteFileA(local.c_str());
  }
}

}  // namespace
}  // namespace upd
