#include "http/http_message.h"

#include <gtest/gtest.h>

#include <string>

namespace upd {
namespace {

TEST(ParseUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    int port;
    const char* why;
  } cases[] = {
      {"http://example.test:81/a/b.zip", true, "example.test", "/a/b.zip", 81, "explicit port"},
      {"HTTP://Host/x", true, "Host", "/x", 80, "scheme in any case, default port"},
      {"  http://h/p?q=1 \r\n", true, "h", "/p?q=1", 80, "white space around it"},
      {"http://h", false, "", "", 0, "ends after the host"},
      {"http://h:8080", false, "", "", 0, "ends after the port"},
      {"ftp://h/x", false, "", "", 0, "another scheme"},
      {"https://h/x", true, "h", "/x", 443, "https, port 443 by default"},
      {"HTTPS://h:8443/x", true, "h", "/x", 8443, "https with its own port"},
      {"httpss://h/x", false, "", "", 0, "no such scheme"},
      {"h/x", false, "", "", 0, "no scheme"},
      {"http:///x", false, "", "", 0, "empty host would resolve to this machine"},
      {"http://h:0/x", false, "", "", 0, "port 0"},
      {"http://h:65536/x", false, "", "", 0, "port would wrap to 0"},
      {"http://h:x/x", false, "", "", 0, "port without digits"},
      {"http://h/a\r\nX-Injected: 1", false, "", "", 0, "line break would split the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string host = "old", path = "old";
    int port = 99;
    bool secure = false;
    EXPECT_EQ(ParseUrl(c.url, host, path, port, &secure), c.ok);
    EXPECT_EQ(secure, c.port == 443 || c.port == 8443);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(port, c.port);
  }
}

HttpRequestSettings Plain() {
  HttpRequestSettings s;
  s.url = "http://example.test:81/a/b.zip";
  s.host = "example.test";
  s.path = "/a/b.zip";
  return s;
}

TEST(BuildRequest, Table) {
  const std::string common =
      "Host: example.test\r\nAccept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
      "User-Agent: ZybUpdate/1.0\r\n";
  struct Case {
    int method;
    HttpRequestSettings settings;
    std::uint32_t resume;
    const char* body;
    std::string want;
    const char* why;
  };
  HttpRequestSettings proxy = Plain();
  proxy.viaHttpProxy = true;
  proxy.proxyCredentials = true;
  HttpRequestSettings proxyNoCredentials = proxy;
  proxyNoCredentials.proxyCredentials = false;
  HttpRequestSettings server = Plain();
  server.serverCredentials = true;
  server.user = "Aladdin";
  server.password = "open sesame";
  server.referer = "http://example.test/from";
  server.cookie = "sid=1";
  HttpRequestSettings store = Plain();
  store.cookie = "sid=1";
  store.cookieStore = true;
  HttpRequestSettings validated = Plain();
  validated.ifRange = "\"5f5e-1388\"";
  HttpRequestSettings both = server;
  both.viaHttpProxy = true;
  both.proxyCredentials = true;
  both.proxyUser = "pu";
  both.proxyPassword = "pp";
  Case cases[] = {
      {1, Plain(), 0, nullptr,
       "GET /a/b.zip HTTP/1.1\r\n" + common + "Connection: keep-alive\r\n\r\n",
       "plain GET: the port never appears in Host"},
      {1, Plain(), 1000, nullptr,
       "GET /a/b.zip HTTP/1.1\r\n" + common +
           "Connection: keep-alive\r\nRange: bytes=1000-\r\n\r\n",
       "resume offset"},
      {1, validated, 1000, nullptr,
       "GET /a/b.zip HTTP/1.1\r\n" + common +
           "Connection: keep-alive\r\nRange: bytes=1000-\r\nIf-Range: \"5f5e-1388\"\r\n\r\n",
       "a resume names the partial file's validator"},
      {1, validated, 0, nullptr,
       "GET /a/b.zip HTTP/1.1\r\n" + common + "Connection: keep-alive\r\n\r\n",
       "no validator without a range"},
      {1, Plain(), 0xC0000000u, nullptr,
       "GET /a/b.zip HTTP/1.1\r\n" + common +
           "Connection: keep-alive\r\nRange: bytes=3221225472-\r\n\r\n",
       "an offset past 2 GiB stays positive"},
      {1, proxy, 0, nullptr,
       "GET http://example.test:81/a/b.zip HTTP/1.1\r\nProxy-Authorization: Basic Og==\r\n" +
           common + "Connection: keep-alive\r\n\r\n",
       "HTTP proxy with two empty credential texts"},
      {1, proxyNoCredentials, 0, nullptr,
       "GET http://example.test:81/a/b.zip HTTP/1.1\r\n" + common +
           "Connection: keep-alive\r\n\r\n",
       "HTTP proxy without credentials"},
      {1, server, 0, nullptr,
       "GET /a/b.zip HTTP/1.1\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n" + common +
           "Referer: http://example.test/from\r\nConnection: keep-alive\r\nCookie: sid=1\r\n\r\n",
       "server credentials, referer and cookie"},
      {1, both, 0, nullptr,
       "GET http://example.test:81/a/b.zip HTTP/1.1\r\nProxy-Authorization: Basic cHU6cHA=\r\n"
       "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n" +
           common +
           "Referer: http://example.test/from\r\nConnection: keep-alive\r\nCookie: sid=1\r\n\r\n",
       "proxy credentials come before the server's"},
      {1, store, 0, nullptr,
       "GET /a/b.zip HTTP/1.1\r\n" + common + "Connection: keep-alive\r\n\r\n",
       "the empty cookie store replaces the cookie"},
      {0, Plain(), 5, "a=1&b=2",
       "POST /a/b.zip HTTP/1.1\r\n" + common +
           "Connection: keep-alive\r\nRange: bytes=5-\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2",
       "POST carries its body and length"},
      {3, Plain(), 0, "data",
       "PUT /a/b.zip HTTP/1.1\r\n" + common + "Connection: keep-alive\r\n\r\ndata",
       "PUT sends the body without a length"},
      {2, Plain(), 0, "ignored",
       "HEAD /a/b.zip HTTP/1.1\r\n" + common + "Connection: keep-alive\r\n\r\n",
       "HEAD has no body"},
      {8, Plain(), 0, nullptr, "", "index outside the table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(BuildRequest(c.method, c.settings, c.resume, c.body ? c.body : ""), c.want);
  }
}

HttpTarget Target(const char* url) {
  HttpTarget t;
  EXPECT_TRUE(t.Set(url));
  return t;
}

TEST(ParseResponseHeaders, StatusAndValues) {
  struct Case {
    const char* block;
    int outcome;
    int status;
    std::uint32_t length;
    std::int64_t modified;
    const char* cookie;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n", 0, 200, 4000, 7, "", "length"},
      {"HTTP/1.1 206 Partial Content\r\n", 0, 206, 0, 7, "", "no Content-Length gives 0"},
      {"HTTP/1.1 200\r\nContent-Length: 5\r\n", 2, 0, 0, 7, "", "no reason phrase"},
      {"", 2, 0, 0, 7, "", "empty block"},
      {"HTTP/1.1 200 OK", 2, 0, 0, 7, "", "status line without line end"},
      {"HTTP/1.1 abc OK\r\n", 2, 0, 0, 7, "", "status without digits"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n", 2, 404, 0, 7, "", "client error"},
      {"HTTP/1.1 416 Range Not Satisfiable\r\n", 2, 416, 0, 7, "", "range refused"},
      {"HTTP/1.1 100 Continue\r\n", 0, 100, 0, 7, "", "interim response"},
      {"HTTP/1.1 102 Processing\r\nTransfer-Encoding: gzip\r\n", 0, 102, 0, 7, "",
       "an interim response has no body, whatever its headers say"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n", 0, 204, 0, 7, "",
       "nor has a 204: an empty file"},
      {"HTTP/1.1 101 Switching Protocols\r\n", 2, 101, 0, 7, "", "no upgrade was asked for"},
      {"HTTP/1.1 304 Not Modified\r\nLocation: /x\r\n", 2, 304, 0, 7, "",
       "no conditional request was sent; a 304 is no redirect"},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:  12 \r\n", 0, 200, 12, 7, "", "name in any case"},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\nContent-Length: 3\r\n", 0, 200, 3, 7, "",
       "a name inside another header's name is not that header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n", 2, 200, 0, 7, "", "negative length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n", 2, 200, 0, 7, "",
       "length beyond 32 bits"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n", 0, 200, 0x80000000u, 7, "",
       "2 GiB is no negative length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n", 0, 200, 0xFFFFFFFFu, 7, "",
       "4 GiB - 1, the largest length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5", 0, 200, 0, 7, "", "value without line end"},
      {"HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 0, 200, 0, 784111777,
       "", "date"},
      {"HTTP/1.1 200 OK\r\nLast-Modified: Sun 06 Nov 1994 08:49:37 GMT\r\n", 0, 200, 0, 7, "",
       "date without comma keeps the current time"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: SID=AbC; Path=/; HttpOnly\r\n", 0, 200, 0, 7, "SID=AbC; ",
       "cookie cut before its attributes, case kept"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=B;\r\n", 0, 200, 0, 7, "a=B", "final ; dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpTarget t = Target("http://h/a/b.zip");
    HttpResponse r;
    EXPECT_EQ(ParseResponseHeaders(c.block, 7, t, r), c.outcome);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentLength, c.length);
    EXPECT_EQ(r.lastModified, c.modified);
    EXPECT_EQ(r.cookie, c.cookie);
    EXPECT_EQ(t.url, "http://h/a/b.zip");
  }
}

TEST(ParseResponseHeaders, WhetherTheConnectionServesAgain) {
  struct Case {
    const char* block;
    bool keepAlive;
    bool hasLength;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true, true, "HTTP/1.1 keeps by default"},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n", true, false, "said so; no length"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n", false, true,
       "the server closes; a stated empty body"},
      {"HTTP/1.1 200 OK\r\nconnection: CLOSE\r\n", false, false, "any case"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", false, true, "HTTP/1.0 closes"},
      {"ICY 200 OK\r\nContent-Length: 5\r\n", false, true, "no HTTP version at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpTarget t = Target("http://h/a/b.zip");
    HttpResponse r;
    EXPECT_EQ(ParseResponseHeaders(c.block, 0, t, r), kHttpUsable);
    EXPECT_EQ(r.keepAlive, c.keepAlive);
    EXPECT_EQ(r.hasContentLength, c.hasLength);
  }
}

TEST(ParseResponseHeaders, Validator) {
  const std::string longTag = "\"" + std::string(kMaxValidator, 'a') + "\"";
  const std::string date = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  struct Case {
    std::string headers;
    std::string validator;
    const char* why;
  } cases[] = {
      {"ETag: \"5f5e-1388\"\r\n" + date, "\"5f5e-1388\"", "a strong ETag comes first"},
      {"ETag: W/\"5f5e-1388\"\r\n" + date, "Sun, 06 Nov 1994 08:49:37 GMT",
       "a weak ETag may not stand in If-Range: the date does"},
      {date, "Sun, 06 Nov 1994 08:49:37 GMT", "only a date"},
      {"ETag: w/\"x\"\r\n", "", "a weak ETag and no date: nothing"},
      {"", "", "neither"},
      {"ETag: " + longTag + "\r\n", "", "a validator too long to keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpTarget t = Target("http://h/a/b.zip");
    HttpResponse r;
    EXPECT_EQ(ParseResponseHeaders("HTTP/1.1 200 OK\r\n" + c.headers, 7, t, r), 0);
    EXPECT_EQ(r.validator, c.validator);
  }
}

TEST(ParseResponseHeaders, Redirects) {
  struct Case {
    const char* from;
    const char* block;
    int outcome;
    const char* url;
    const char* path;
    int port;
    const char* why;
  } cases[] = {
      {"http://h:81/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: /Patch/File.zip\r\n", 1,
       "http://h:81/Patch/File.zip", "/Patch/File.zip", 81,
       "rooted target keeps scheme, host and port; the value keeps its case"},
      {"http://h/a/b/c.zip", "HTTP/1.1 301 Moved\r\nlocation: ../other/x.zip\r\n", 1,
       "http://h/a/other/x.zip", "/a/other/x.zip", 80, "one folder up"},
      {"http://h/a/b.zip", "HTTP/1.1 301 Moved\r\nLocation: x.zip\r\n", 1, "http://h/a/x.zip",
       "/a/x.zip", 80, "beside the current file"},
      {"http://h/a/b.zip", "HTTP/1.1 301 Moved\r\nLocation: ..\\..\\..\\y.zip\r\n", 1,
       "http://h/y.zip", "/y.zip", 80, "backslashes; climbing stops at the root"},
      {"http://h/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: HTTP://Other:8080/Z.zip\r\n", 1,
       "HTTP://Other:8080/Z.zip", "/Z.zip", 8080, "absolute target in upper case"},
      {"http://h/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: https://h/a/b.zip\r\n", 1,
       "https://h/a/b.zip", "/a/b.zip", 443, "http to https is followed"},
      {"https://h/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: x.zip\r\n", 1, "https://h/a/x.zip",
       "/a/x.zip", 443, "a relative target stays on https"},
      {"https://h/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: http://h/a/b.zip\r\n", 4,
       "https://h/a/b.zip", "/a/b.zip", 443, "https to http is a downgrade"},
      {"https://h/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: ftp://h/a/b.zip\r\n", 4,
       "https://h/a/b.zip", "/a/b.zip", 443, "https to ftp is a downgrade as well"},
      {"http://h/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: gopher://h/a/b.zip\r\n", 2,
       "http://h/a/b.zip", "/a/b.zip", 80, "a scheme the client cannot fetch"},
      {"http://h/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: http://h\r\n", 2, "http://h/a/b.zip",
       "/a/b.zip", 80, "absolute target without a path"},
      {"http://h/a/b.zip", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n", 2, "http://h/a/b.zip",
       "/a/b.zip", 80, "no Location"},
      {"http://h/a/b.zip", "HTTP/1.1 302 Found\r\nLocation: FTP://f/x.zip\r\n", 3,
       "http://h/a/b.zip", "/a/b.zip", 80, "ftp target leaves the URL unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpTarget t = Target(c.from);
    HttpResponse r;
    EXPECT_EQ(ParseResponseHeaders(c.block, 0, t, r), c.outcome);
    EXPECT_EQ(t.url, c.url);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.port, c.port);
    if (c.outcome == 1 || c.outcome == 3) {
      EXPECT_EQ(t.referer, c.from) << "a followed redirect names its referer";
    }
    EXPECT_EQ(r.ftpTarget, c.outcome == 3 ? "FTP://f/x.zip" : "");
  }
}

TEST(EncodeRequestTarget, EscapesAllButUnreservedAndSlash) {
  constexpr NameForm kUtf8 = NameForm::kUtf8;
  constexpr NameForm kBytes = NameForm::kCodePage;
  struct Case {
    const char* path;
    NameForm form;
    const char* target;
    const char* why;
  } cases[] = {
      {"/v5/a-b_c.d~/Z9.txt", kUtf8, "/v5/a-b_c.d~/Z9.txt", "unreserved characters stay"},
      {"/mods/a b/#1?.txt", kUtf8, "/mods/a%20b/%231%3F.txt", "blank, # and ? reach the server"},
      {"/100%/x&y+z=.txt", kUtf8, "/100%25/x%26y%2Bz%3D.txt", "% and sub-delimiters"},
      {"/\xCA\xFD\xBE\xDD/\xCB\xB5\xC3\xF7.txt", kUtf8,
       "/%E6%95%B0%E6%8D%AE/%E8%AF%B4%E6%98%8E.txt", "Chinese names as UTF-8"},
      {"/\xCA\xFD\xBE\xDD/\xCB\xB5\xC3\xF7.txt", kBytes, "/%CA%FD%BE%DD/%CB%B5%C3%F7.txt",
       "the same names as their code page 936 bytes, upper-case hex"},
      {"/\x81\x20.txt", kUtf8, "/%81%20.txt", "a name with no UTF-8 form goes as its bytes"},
      {"/data\\a.pak", kUtf8, "/data%5Ca.pak", "a backslash of an index name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(EncodeRequestTarget(c.path, c.form), c.target);
  }
}

TEST(HttpTarget, NamesAreEncodedLocationsAreNot) {
  HttpTarget t;
  ASSERT_TRUE(t.SetFromNames(" http://h:81/v5/a b/100%.txt"));
  EXPECT_EQ(t.url, "http://h:81/v5/a%20b/100%25.txt");
  EXPECT_EQ(t.path, "/v5/a%20b/100%25.txt");
  EXPECT_EQ(t.host, "h");
  HttpRequestSettings settings;
  settings.url = t.url;
  settings.host = t.host;
  settings.path = t.path;
  std::string request = BuildRequest(kHttpGet, settings, 0, {});
  EXPECT_EQ(request.rfind("GET /v5/a%20b/100%25.txt HTTP/1.1\r\n", 0), 0u);
  EXPECT_FALSE(t.SetFromNames("http://h/a\r\nX: y")) << "a line break is still refused";
  HttpResponse r;
  EXPECT_EQ(ParseResponseHeaders("HTTP/1.1 302 Found\r\nLocation: /v6/a%20b.txt\r\n", 0, t, r),
            kHttpRedirected);
  EXPECT_EQ(t.path, "/v6/a%20b.txt") << "a Location is encoded already";
}

TEST(ParseHttpDate, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
    const char* why;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, "RFC 1123"},
      {"thu, 01 jan 1970 00:00:00 gmt", 0, "lower case, the epoch"},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599, "leap day"},
      {"Sun,06 Nov 1994 08:49:37 GMT", 784111777, "no blank after the comma"},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 757846177, "unknown month counts as January"},
      {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt, "no comma"},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt, "day 32"},
      {"Sun, 06 Nov 1899 08:49:37 GMT", std::nullopt, "year before 1900"},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt, "hour 24"},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt, "minute 60"},
      {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", std::nullopt, "huge year"},
      {"x,", std::nullopt, "nothing after the comma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

TEST(ParseResponseHeaders, RetryAfterOfABusyServer) {
  constexpr std::int64_t kNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* block;
    std::optional<std::uint32_t> want;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\n", 3, "delay seconds"},
      {"HTTP/1.1 503 Busy\r\nretry-after:  120 \r\n", 120, "any case, blanks around"},
      {"HTTP/1.1 503 Busy\r\nRetry-After: Sun, 06 Nov 1994 08:50:07 GMT\r\n", 30, "a date"},
      {"HTTP/1.1 429 Slow\r\nRetry-After: Sun, 06 Nov 1994 08:00:00 GMT\r\n", 0,
       "a date gone by: at once"},
      {"HTTP/1.1 429 Slow\r\nRetry-After: -5\r\n", std::nullopt, "negative"},
      {"HTTP/1.1 429 Slow\r\nRetry-After: 99999999999\r\n", std::nullopt, "beyond 32 bits"},
      {"HTTP/1.1 429 Slow\r\n", std::nullopt, "none given"},
      {"HTTP/1.1 500 Error\r\nRetry-After: 3\r\n", std::nullopt, "only 429 and 503 ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpTarget target;
    ASSERT_TRUE(target.Set("http://h/x"));
    HttpResponse response;
    ParseResponseHeaders(c.block, kNow, target, response);
    EXPECT_EQ(response.retryAfter, c.want);
  }
}

TEST(FileNameFromPath, Table) {
  const char* cases[][3] = {
      {"/a/b.zip", "b.zip", "last component"},
      {"/", "Unknown.htm", "root"},
      {"/dir/", "Unknown.htm", "folder"},
      {"/get?file=a.zip", "Unknown.htm", "query string"},
      {"/a/ b.zip ", "b.zip", "blanks trimmed"},
      {"/a/..", "Unknown.htm", "would name the parent folder"},
      {"/a/CON", "Unknown.htm", "device name"},
      {"/a/\xB8\xFC\xD0\xC2.zip", "\xB8\xFC\xD0\xC2.zip", "GBK name"},
      {"/a/\x95\x5C.zip", "\x95\x5C.zip", "GBK character whose trail byte is a backslash"},
      {"a\\b.zip", "b.zip", "backslash when there is no slash"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c[2]);
    EXPECT_EQ(FileNameFromPath(c[0]), c[1]);
  }
  EXPECT_FALSE(IsValidFileName("a:b"));
  EXPECT_FALSE(IsValidFileName("a*b"));
}

TEST(GetCookieForUrl, StoreHoldsNothing) {
  std::string cookie = "old";
  EXPECT_TRUE(GetCookieForUrl("http://h/x", cookie));
  EXPECT_EQ(cookie, "");
}

TEST(HeaderBlockBuilder, JoinsPiecesAndEndsOnEmptyLine) {
  HeaderBlockBuilder b;
  EXPECT_EQ(b.Add("HTTP/1.1 200 OK", true), HeaderBlockBuilder::kMore);
  EXPECT_EQ(b.Add("X-Long: aaa", false), HeaderBlockBuilder::kMore);
  EXPECT_EQ(b.Add("bbb", true), HeaderBlockBuilder::kMore);
  // A line that exactly filled the reader's buffer: its line end comes as an empty line.
  EXPECT_EQ(b.Add("X-Full: ccc", false), HeaderBlockBuilder::kMore);
  EXPECT_EQ(b.Add("", true), HeaderBlockBuilder::kMore);
  EXPECT_EQ(b.Add("", true), HeaderBlockBuilder::kEnd);
  EXPECT_EQ(b.text(), "HTTP/1.1 200 OK\r\nX-Long: aaabbb\r\nX-Full: ccc\r\n");
  b.NextBlock();
  EXPECT_EQ(b.text(), "");
}

TEST(HeaderBlockBuilder, RefusesEndlessHeaders) {
  struct Case {
    bool interim;
    const char* why;
  } cases[] = {{false, "endless header lines"}, {true, "endless interim blocks"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HeaderBlockBuilder b;
    std::string line(1022, 'x');
    HeaderBlockBuilder::Step step = HeaderBlockBuilder::kMore;
    int lines = 0;
    while (step != HeaderBlockBuilder::kTooLarge && lines < 1000) {
      step = b.Add(line, true);
      if (c.interim && step == HeaderBlockBuilder::kMore) {
        EXPECT_EQ(b.Add("", true), HeaderBlockBuilder::kEnd);
        b.NextBlock();
      }
      ++lines;
    }
    EXPECT_EQ(step, HeaderBlockBuilder::kTooLarge);
    EXPECT_EQ(lines, 65) << "64 lines of 1024 bytes fill the cap exactly";
    EXPECT_LE(b.text().size(), kMaxHeaderBlock);
  }
}

}  // namespace
}  // namespace upd
