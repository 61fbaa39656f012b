// Scheme classification and address joining.
#include "net/url_scheme.h"

#include <gtest/gtest.h>

#include <string>

#include "common/limits.h"

namespace upd {
namespace {

// Each row gives SchemeOf one address. The rows show that letter case is ignored, that leading
// blanks, tabs and line breaks are skipped, and that both slashes must follow the colon. Null and
// empty input give kSchemeNone instead of failing.
TEST(SchemeOf, Classification) {
  struct Case {
    const char* why;
    const char* address;
    int scheme;
  };
  const Case cases[] = {
      {"plain http", "http://updates.example/game/", kSchemeHttp},
      {"FTP in capitals", "FTP://updates.example/", kSchemeFtp},
      {"mixed case file", "File://C:/x", kSchemeFile},
      {"one blank before http", " http://updates.example/", kSchemeHttp},
      {"tabs and line breaks before ftp", "\t\r\n ftp://h/", kSchemeFtp},
      {"http:/ without the second slash", "http:/updates.example/", kSchemeNone},
      {"http: alone", "http:", kSchemeNone},
      {"empty", "", kSchemeNone},
      {"null", nullptr, kSchemeNone},
      {"the prefix later in the text does not count", "x http://h/", kSchemeNone},
      {"https goes to the HTTP client through TLS", "HTTPS://h/", kSchemeHttps},
      {"trailing blanks are kept and harmless", "http://h/  ", kSchemeHttp},
      {"a full-width blank (GBK A1 A1) is no white space", "\xA1\xA1http://h/", kSchemeNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SchemeOf(c.address), c.scheme);
  }
}

TEST(ServerOf, SchemeAndAuthority) {
  struct Case {
    const char* address;
    const char* server;
  } cases[] = {
      {" HTTP://Updates.Example:8080/game/v2/a.dat", "http://updates.example:8080"},
      {"ftp://user:pw@h/x", "ftp://user:pw@h"},
      {"https://h", "https://h"},
      {"h/x", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerOf(c.address), c.server) << (c.address ? c.address : "null");
  }
}

TEST(JoinAddress, RunAddressesAndTargets) {
  // The parts are joined in order and nothing is put between them, so a folder part has to bring
  // its own slash or backslash. A null part adds nothing, just like an empty one.
  struct Case {
    const char* why;
    std::initializer_list<const char*> parts;
    const char* expected;
  };
  const Case cases[] = {
      {"descriptor", {"http://h/game/", kServerDescriptionName}, "http://h/game/update2.ini"},
      {"no separator is added",
       {"http://h/game", kServerDescriptionName},
       "http://h/gameupdate2.ini"},
      {"index in its subfolder", {"ftp://h/", "v12/", kIndexName}, "ftp://h/v12/index.dat"},
      {"empty subfolder", {"ftp://h/", "", kIncrementName}, "ftp://h/increment.txt"},
      {"file with an empty remote path", {"http://h/", "", "data.pak"}, "http://h/data.pak"},
      {"null parts count as empty", {"http://h/", nullptr, "a.txt"}, "http://h/a.txt"},
      {"GBK bytes joined as they are",
       {"http://h/", "\xD6\xD0/", "\xCE\xC4.txt"},
       "http://h/\xD6\xD0/\xCE\xC4.txt"},
      {"local target",
       {"C:\\game\\update2\\", kServerDescriptionName},
       "C:\\game\\update2\\update2.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    char out[kMaxPath];
    ASSERT_TRUE(JoinAddress(out, c.parts));
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(JoinAddress, TooLongFailsInsteadOfCutting) {
  // The scheme and host take 9 bytes, the run of letters 240 and the closing slash 1, which makes
  // 250.
  std::string base = "http://h/" + std::string(240, 'a') + "/";  // 250 bytes
  char out[kMaxPath];
  // 250 + 9 gives 259 characters, and the terminating zero makes 260 bytes, the longest result
  // that is accepted.
  EXPECT_TRUE(JoinAddress(out, {base.c_str(), "123456789"}));
  EXPECT_EQ(std::string(out).size(), 259u);
  // One more character is too many. The buffer still holds the previous result here, so the empty
  // text below shows that a failed join clears it.
  EXPECT_FALSE(JoinAddress(out, {base.c_str(), "1234567890"}));
  EXPECT_STREQ(out, "");
}

TEST(WithoutPassword, LeavesOnlyThePasswordOut) {
  struct Case {
    const char* address;
    const char* logged;
  } cases[] = {
      {"ftp://studio:s3cret@srv:2121/v1/", "ftp://studio@srv:2121/v1/"},
      {"ftp://studio:p@ss@srv/a", "ftp://studio@srv/a"},
      {"ftp://studio@srv/a", "ftp://studio@srv/a"},
      {"ftp://srv/a:b@c", "ftp://srv/a:b@c"},
      {"http://h:81/x", "http://h:81/x"},
      {"no address", "no address"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutPassword(c.address), c.logged) << c.address;
}

}  // namespace
}  // namespace upd
