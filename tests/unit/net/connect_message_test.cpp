// The CONNECT request an HTTP proxy gets for an https:// server, and the reading of its
// answer's status line.
#include "net/connect_message.h"

#include <gtest/gtest.h>

namespace upd {
namespace {

TEST(BuildConnectRequest, ExactBytes) {
  ConnectRequestSettings s;
  s.host = "updates.example";
  s.port = 443;
  s.userAgent = "ZybUpdate/1.0";
  EXPECT_EQ(BuildConnectRequest(s),
            "CONNECT updates.example:443 HTTP/1.1\r\nHost: updates.example:443\r\n"
            "User-Agent: ZybUpdate/1.0\r\n\r\n");
  s.credentials = true;
  s.user = "Aladdin";
  s.password = "open sesame";
  EXPECT_EQ(BuildConnectRequest(s),
            "CONNECT updates.example:443 HTTP/1.1\r\nHost: updates.example:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
            "User-Agent: ZybUpdate/1.0\r\n\r\n");
}

TEST(BuildConnectRequest, RefusesHostsThatChangeTheRequest) {
  for (const char* host : {"", "a b", "a\r\nX: 1", "a\x7f"}) {
    SCOPED_TRACE(host);
    ConnectRequestSettings s;
    s.host = host;
    s.port = 443;
    EXPECT_EQ(BuildConnectRequest(s), "");
  }
}

TEST(ParseConnectStatus, Table) {
  struct Case {
    const char* line;
    int status;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 200 Connection established", 200, "tinyproxy's answer"},
      {"HTTP/1.0 200", 200, "no reason phrase"},
      {"http/1.1 407 Proxy Authentication Required", 407, "refused credentials"},
      {"HTTP/1.1 2000 x", -1, "four digits"},
      {"HTTP/1.1 099 x", -1, "below 100"},
      {"HTTP/1.1200 x", -1, "no blank before the code"},
      {"SSH-2.0-OpenSSH", -1, "no HTTP at all"},
      {"", -1, "empty line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseConnectStatus(c.line), c.status);
  }
}

}  // namespace
}  // namespace upd
