// CHttpDownload against real loopback peers: nginx (Range, 416, Last-Modified, redirects,
// Basic auth), tinyproxy, and the scripted fault server (tests/servers/http_fault_server.py).
#include "http/http_download.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../net/net_test_support.h"
#include "net/progress_record.h"
#include "net/resolver.h"
#include "index/crc32.h"

namespace upd {
namespace {

using test::ElapsedSince;
using test::ReadFileBytes;
using test::ServerPort;
using test::TempFolder;
using test::WriteFileBytes;

// Registered while globals are initialised, before the tests start. GoogleTest owns the
// environment from here on, so nothing in this file deletes it.
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new test::WinsockEnvironment);

constexpr UINT kProgressMessage = 1044;
constexpr std::size_t kMixedSize = 300000;

// Byte i depends only on its position from + i, so Pattern(1000) is the start of Pattern(5000) and
// can serve as a partial download of it. A different from gives other content of the same kind.
std::string Pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = test::PatternByte(from + i);
  return s;
}

// The nginx file the redirects lead to; its case matters on the server.
std::string MixedBytes() {
  std::string s(kMixedSize, '\0');
  // The i / 251 term breaks the period of 256: byte 0 is 0, but byte 256 is (1792 + 1) % 256 = 1.
  // A block written at the wrong offset therefore shows up in the comparison.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// The server name selects a port at run time; path must begin with a slash.
std::string Url(const char* server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(ServerPort(server)) + path;
}

// The server's "docroot" state file holds the folder nginx serves from, so a file written under
// this path can be downloaded at once. The name uses backslashes.
std::string NginxPath(const std::string& name) {
  return test::ToNativePath(test::ServerStateFile("http_nginx", "docroot")) + "\\" + name;
}

// Seconds since 1970 of a file's modification time.
std::int64_t ModifiedSeconds(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &info)) return -1;
  ULARGE_INTEGER v;
  v.LowPart = info.ftLastWriteTime.dwLowDateTime;
  v.HighPart = info.ftLastWriteTime.dwHighDateTime;
  // A FILETIME counts steps of 100 ns since 1601: ten million make a second, and 11644473600
  // seconds lie between 1601 and 1970. A missing file gives -1 above.
  return static_cast<std::int64_t>(v.QuadPart / 10000000) - 11644473600LL;
}

// The inverse of ModifiedSeconds, for a file that already exists. A failed assertion leaves this
// helper only; the calling test goes on.
void SetModified(const std::string& path, std::int64_t seconds) {
  UniqueHandle f(::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  ULARGE_INTEGER v;
  v.QuadPart = static_cast<ULONGLONG>(seconds + 11644473600LL) * 10000000;
  FILETIME t{v.LowPart, v.HighPart};
  ASSERT_TRUE(::SetFileTime(f.Get(), nullptr, nullptr, &t));
}

// Large bodies compare without printing them.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure()
         << got.size() << " bytes, want " << want.size() << "; first difference at " << at;
}

// Counts occurrences that do not overlap, by moving on a whole match each time. The text searched
// for must not be empty, or the position would never advance.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// A client with short time-outs, as the tests want failures fast.
struct Client {
  CHttpDownload http;
  // The second value is the receive time-out; tests that wait for a silent or stalling server
  // replace it with a shorter one.
  Client() { http.SetTimeouts(5000, 5000, 5000); }
};

// Through these tests Download returns 0 for a finished file, 1 for one that is already current, 2
// after a stop, 3 for a failure and 4 when a redirect leads to ftp.
class HttpNginx : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests share these served files, so a test
  // that needs other content writes a file under a name of its own.
  static void SetUpTestSuite() {
    test::MakeFolders(NginxPath("Files"));
    test::MakeFolders(NginxPath("auth"));
    ASSERT_TRUE(WriteFileBytes(NginxPath("Files\\Mixed.bin"), MixedBytes()));
    ASSERT_TRUE(WriteFileBytes(NginxPath("auth\\secret.bin"), Pattern(4000)));
  }
  // GoogleTest builds a new fixture object for each test, so the tests do not share this member;
  // the cases within one test do, and meet each other's leftovers.
  TempFolder dir_;
};

TEST_F(HttpNginx, FreshDownloadKeepsTimeAndPostsProgress) {
  const std::int64_t kModified = 1577934245;  // 2020-01-02 03:04:05 UTC
  SetModified(NginxPath("Files\\Mixed.bin"), kModified);
  // A message-only window is never shown but has a queue. It belongs to this thread, which is busy
  // inside Download, so the progress messages pile up and are read afterwards.
  HWND window =
      ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  Client c;
  c.http.SetNotifyWindow(window, kProgressMessage, true);
  std::string local = dir_ / "Mixed.bin";
  ASSERT_EQ(c.http.Download(Url("http_nginx", "/Files/Mixed.bin").c_str(), local.c_str(), false),
            0);
  EXPECT_TRUE(SameBytes(ReadFileBytes(local), MixedBytes()));
  EXPECT_FALSE(test::PathExists(local + ".tmp"));
  EXPECT_EQ(ModifiedSeconds(local), kModified) << "Last-Modified becomes the file's time";

  std::vector<ProgressRecord> records;
  MSG msg;
  // The window and the equal lower and upper bounds restrict the loop to this window's progress
  // messages; it ends when none is left.
  while (::PeekMessageA(&msg, window, kProgressMessage, kProgressMessage, PM_REMOVE)) {
    EXPECT_EQ(msg.wParam, 2u);
    records.push_back(*TakeProgress(msg.lParam));
  }
  ::DestroyWindow(window);
  // The transfer takes well under a second: the three opening records and the last block's.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].kind, kProgressStarted);
  EXPECT_EQ(records[1].kind, kProgressOpened);
  EXPECT_EQ(records[2].kind, kProgressBytes);
  EXPECT_EQ(records[2].received, 0u);
  EXPECT_EQ(records.back().kind, kProgressBytes);
  EXPECT_EQ(records.back().received, kMixedSize) << "the last block always reports";
  EXPECT_EQ(records.back().totalSize, kMixedSize);
  EXPECT_EQ(records.back().fileName, "Mixed.bin");

  // Same size and a time at most 2 seconds away: already current, nothing rewritten.
  ASSERT_TRUE(WriteFileBytes(local + ".tmp", "stale"));
  SetModified(local, kModified - 2);
  EXPECT_EQ(c.http.Download(Url("http_nginx", "/Files/Mixed.bin").c_str(), local.c_str(), false),
            1);
  EXPECT_EQ(ReadFileBytes(local + ".tmp"), "stale") << "both files are left as they are";
  // The next download is not forced and would take the five stale bytes for the start of the file,
  // asking the server for the rest only.
  ASSERT_TRUE(::DeleteFileA((local + ".tmp").c_str()));
  SetModified(local, kModified + 3);
  EXPECT_EQ(c.http.Download(Url("http_nginx", "/Files/Mixed.bin").c_str(), local.c_str(), false), 0)
      << "3 seconds apart";
  EXPECT_EQ(ModifiedSeconds(local), kModified);
  // A forced download uses neither file.
  EXPECT_EQ(c.http.Download(Url("http_nginx", "/Files/Mixed.bin").c_str(), local.c_str(), true), 0);
  EXPECT_TRUE(SameBytes(ReadFileBytes(local), MixedBytes()));
}

TEST_F(HttpNginx, TemporaryFileResumesOrIsDropped) {
  std::string all = Pattern(5000);
  ASSERT_TRUE(WriteFileBytes(NginxPath("five.bin"), all));
  struct Case {
    std::string temp;
    int result;
    bool resumed;
    const char* why;
  } cases[] = {
      {all.substr(0, 1000), 0, true, "206 continues at the end of the temporary file"},
      {all + "xyz", 3, false, "416: the temporary file is deleted"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    std::string local = dir_ / "five.bin";
    ASSERT_TRUE(WriteFileBytes(local + ".tmp", k.temp));
    Client c;
    EXPECT_EQ(c.http.Download(Url("http_nginx", "/five.bin").c_str(), local.c_str(), false),
              k.result);
    EXPECT_EQ(c.http.Resumed(), k.resumed);
    if (k.result == 0) {
      EXPECT_EQ(c.http.TotalSize(), 5000u);
      EXPECT_TRUE(SameBytes(ReadFileBytes(local), all));
      EXPECT_FALSE(c.http.WrittenCrc()) << "the first 1000 bytes were not written by it";
    }
    EXPECT_FALSE(test::PathExists(local + ".tmp"));
  }
}

// The strong validator nginx sends for a file, from a response that was not saved.
std::string ETagOf(const std::string& url) {
  Client c;
  // The last argument turns saving off, so the local path is never filled. A failed request gives
  // an empty text.
  if (c.http.Download(url.c_str(), "C:\\", false, false) != 0) return {};
  HttpResponse r;
  HttpTarget t;
  t.Set(url);
  ParseResponseHeaders(c.http.HeaderBlock(), 0, t, r);
  return r.validator;
}

// The validator stored beside the temporary file lets the server decide in one exchange: it sends
// the missing tail if its file is unchanged and the whole file otherwise. The cases must keep
// their order, because the second replaces the served file for good.
TEST_F(HttpNginx, AResumeOfAChangedFileStartsAgainInTheSameRequest) {
  const std::string old = Pattern(5000);
  const std::string fresh = Pattern(6000, 17);
  const std::string url = Url("http_nginx", "/changing.bin");
  ASSERT_TRUE(WriteFileBytes(NginxPath("changing.bin"), old));
  // nginx derives its ETag from modification time and length, so fixed times make the tag stable
  // in the first case and certain to differ in the second.
  SetModified(NginxPath("changing.bin"), 1500000000);
  const std::string validator = ETagOf(url);
  ASSERT_EQ(validator.front(), '"') << "nginx sends a strong ETag";
  struct Case {
    bool changed;
    bool resumed;
    const char* why;
  } cases[] = {
      {false, true, "the same file: the tail is appended"},
      {true, false, "a changed file: the server sends all of it and the client starts at 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // fresh is shifted by 17 positions, so its first 1000 bytes are not those in the temporary
    // file. Appending to the old start would fail the comparison.
    const std::string& want = k.changed ? fresh : old;
    if (k.changed) {
      ASSERT_TRUE(WriteFileBytes(NginxPath("changing.bin"), fresh));
      SetModified(NginxPath("changing.bin"), 1600000000);
    }
    std::string local = dir_ / "changing.bin";
    ASSERT_TRUE(WriteFileBytes(local + ".tmp", old.substr(0, 1000)));
    ASSERT_TRUE(WriteFileBytes(local + ".tmp" + kValidatorSuffix, validator));
    // The log grows with each request. Its length is noted here and cut off again after the
    // download, which leaves just this case's lines to count.
    std::string before = test::ServerStateFile("http_nginx", "access.log");
    Client c;
    EXPECT_EQ(c.http.Download(url.c_str(), local.c_str(), false), 0);
    EXPECT_EQ(c.http.Resumed(), k.resumed);
    EXPECT_TRUE(SameBytes(ReadFileBytes(local), want));
    EXPECT_FALSE(test::PathExists(local + ".tmp" + kValidatorSuffix));
    std::string log = test::ServerStateFile("http_nginx", "access.log").substr(before.size());
    // One request in both cases: a changed file must not cost a refused attempt followed by a
    // second one.
    EXPECT_EQ(Count(log, "GET /changing.bin"), 1) << log;
    ::DeleteFileA(local.c_str());
  }
}

// The validator is written once part of a body lies in the temporary file: a stop halfway
// leaves it for the resume's If-Range, while a body that one write completes needs none.
TEST_F(HttpNginx, APartialBodyKeepsItsValidatorAWholeOneNeedsNone) {
  ASSERT_TRUE(WriteFileBytes(NginxPath("partial.bin"), Pattern(400000)));
  const std::string url = Url("http_nginx", "/partial.bin");
  const std::string local = dir_ / "partial.bin";
  const std::string validator = local + ".tmp" + kValidatorSuffix;
  {
    Client c;
    c.http.SetSpeedLimit(20000);
    std::thread stopper([&] {
      for (int i = 0; i < 3000 && c.http.GetCurrentSpeed() == 0; ++i) ::Sleep(10);
      c.http.Stop();
    });
    EXPECT_EQ(c.http.Download(url.c_str(), local.c_str(), false), 2);
    stopper.join();
  }
  const std::string partial = ReadFileBytes(local + ".tmp");
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), 400000u);
  EXPECT_EQ(ReadFileBytes(validator), ETagOf(url));
  Client c;
  EXPECT_EQ(c.http.Download(url.c_str(), local.c_str(), false), 0);
  EXPECT_TRUE(c.http.Resumed());
  EXPECT_TRUE(SameBytes(ReadFileBytes(local), Pattern(400000)));
  EXPECT_FALSE(test::PathExists(validator));

  // A small file into a listed folder: nothing beside it is created or left.
  FolderListing listing;
  ASSERT_TRUE(WriteFileBytes(NginxPath("whole.bin"), Pattern(5000)));
  Client w;
  w.http.SetFolderListing(&listing);
  const std::string small = dir_ / "whole.bin";
  EXPECT_EQ(w.http.Download(Url("http_nginx", "/whole.bin").c_str(), small.c_str(), false), 0);
  EXPECT_TRUE(SameBytes(ReadFileBytes(small), Pattern(5000)));
  EXPECT_FALSE(test::PathExists(small + ".tmp"));
  EXPECT_FALSE(test::PathExists(small + ".tmp" + kValidatorSuffix));
  EXPECT_FALSE(listing.KnownAbsent(small)) << "the download touched its name";
  EXPECT_EQ(w.http.Download(Url("http_nginx", "/whole.bin").c_str(), small.c_str(), false), 1)
      << "the file just written is found current, not taken for absent";
}

// The working redirects lead to the same file, reached from different forms of target. Its
// upper-case letters matter on the server, so a client that lowered the case of a target would not
// find it.
TEST_F(HttpNginx, Redirects) {
  struct Case {
    const char* path;
    int method;
    int result;
    const char* why;
  } cases[] = {
      {"/r/root", kHttpGet, 0, "\"/\"-rooted target, its case kept"},
      {"/r/up", kHttpGet, 0, "\"../\" target"},
      {"/r/abs", kHttpGet, 0, "absolute target with an upper-case scheme"},
      {"/r/post", kHttpPost, 0, "a POST continues as GET"},
      {"/r/loop", kHttpGet, 3, "a loop ends after 20 redirects"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    std::string local = dir_ / "out.bin";
    Client c;
    std::string before = test::ServerStateFile("http_nginx", "access.log");
    EXPECT_EQ(c.http.Download(Url("http_nginx", k.path).c_str(), local.c_str(), true, true,
                              k.method, "a=1"),
              k.result);
    std::string log = test::ServerStateFile("http_nginx", "access.log").substr(before.size());
    if (k.result == 0) {
      EXPECT_TRUE(SameBytes(ReadFileBytes(local), MixedBytes()));
      EXPECT_EQ(c.http.Target().path, "/Files/Mixed.bin");
      // The leading quote and the trailing blank pin down method and path in the log line, so the
      // POST case passes only if its second request is a GET.
      EXPECT_EQ(Count(log, "\"GET /Files/Mixed.bin "), 1) << log;
    } else {
      EXPECT_EQ(Count(log, "\"GET /r/loop "), 21) << "the first request and 20 redirects";
    }
  }
  // A redirect to ftp:// hands its target over.
  Client c;
  char target[16];
  EXPECT_EQ(c.http.Download(Url("http_nginx", "/r/ftp").c_str(), (dir_ / "x").c_str(), false, true,
                            kHttpGet, nullptr, target, sizeof target),
            4);
  EXPECT_STREQ(target, "ftp://127.0.0.1") << "cut to the caller's buffer";
}

TEST_F(HttpNginx, BasicAuthentication) {
  struct Case {
    const char* password;
    int result;
  } cases[] = {{HTTP_TEST_PASSWORD, 0}, {"wrong", 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.password);
    Client c;
    c.http.SetCredentials(true, HTTP_TEST_USER, k.password);
    // The password is part of the file name, so the refused case cannot be mistaken for a success
    // because of the file the first case left.
    std::string local = dir_ / (std::string("secret-") + k.password);
    EXPECT_EQ(c.http.Download(Url("http_nginx", "/auth/secret.bin").c_str(), local.c_str(), true),
              k.result);
    EXPECT_EQ(test::PathExists(local), k.result == 0);
  }
}

// A failed download says why: the address asked for and the status, or the socket's reason.
TEST_F(HttpNginx, AFailureNamesTheAddressAndWhy) {
  // A port nothing listens on: the one the test's own listener had, closed again.
  UniqueSocket probe(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  int length = sizeof address;
  ASSERT_EQ(::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closed = "127.0.0.1:" + std::to_string(::ntohs(address.sin_port));
  probe.Reset();
  struct Case {
    std::string url;
    std::string address;
    std::string reason;  // how the reason begins
    const char* why;
  } cases[] = {
      {Url("http_nginx", "/gone/a b.bin"), Url("http_nginx", "/gone/a%20b.bin"),
       "HTTP 404 Not Found", "the status, with the address as asked"},
      {Url("http_nginx", "/auth/secret.bin"), Url("http_nginx", "/auth/secret.bin"),
       "HTTP 401 Unauthorized", "a refused login"},
      {"http://" + closed + "/x.bin", "http://" + closed + "/x.bin",
       "connecting to " + closed + ": error 10061", "the Winsock error and its text"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Client c;
    EXPECT_EQ(c.http.Download(k.url.c_str(), (dir_ / "failed.bin").c_str(), true), kTransferFailed);
    EXPECT_EQ(c.http.Failure().address, k.address);
    EXPECT_EQ(c.http.Failure().reason.rfind(k.reason, 0), 0u) << c.http.Failure().reason;
  }
  Client c;
  ASSERT_EQ(c.http.Download(Url("http_nginx", "/Files/Mixed.bin").c_str(),
                            (dir_ / "fine.bin").c_str(), true),
            kTransferDone);
  EXPECT_FALSE(c.http.Failure().IsSet()) << "a success leaves no reason";
}

// Local name lookups fail, so that SOCKS4a and SOCKS5 hand the name to the proxy.
unsigned long NoLookup(const char*) { return INADDR_NONE; }

// Rows with an address leave nothing to look up. The "localhost" rows run with local lookups
// failing, so they can succeed only if the name itself travels to the proxy.
TEST_F(HttpNginx, ThroughProxies) {
  struct Case {
    const char* proxy;
    int kind;
    const char* user;
    const char* password;
    const char* host;
    const char* origin;
    int result;
    const char* why;
  } cases[] = {
      {"http_proxy", kProxyHttp, "", "", "127.0.0.1", "http_nginx", 0,
       "HTTP proxy without authentication; the two empty texts are sent"},
      {"http_proxy_auth", kProxyHttp, "proxyuser", "proxypass", "127.0.0.1", "http_nginx", 0,
       "HTTP proxy with Basic authentication"},
      {"http_proxy_auth", kProxyHttp, "proxyuser", "wrong", "127.0.0.1", "http_nginx", 3,
       "the HTTP proxy refuses (407)"},
      {"http_dante", kProxySocks4, "", "", "127.0.0.1", "http_nginx", 0, "SOCKS4"},
      {"http_dante", kProxySocks4a, "", "", "127.0.0.1", "http_nginx", 0,
       "SOCKS4a with an address resolved here"},
      {"http_fault", kProxySocks4a, "", "", "localhost", "http_fault", 0,
       "SOCKS4a with a name for the proxy (dante takes none; the fault server does)"},
      {"http_dante", kProxySocks5, "", "", "127.0.0.1", "http_nginx", 0,
       "SOCKS5 without authentication"},
      {"http_dante", kProxySocks5, "", "", "localhost", "http_nginx", 0,
       "SOCKS5 with a name for the proxy"},
      {"http_dante", kProxySocks5, "", "", "127.0.0.2", "http_nginx", 3,
       "the SOCKS proxy refuses the target"},
      {"http_microsocks", kProxySocks5, "updater", "s3cret", "127.0.0.1", "http_nginx", 0,
       "SOCKS5 with user name and password"},
      {"http_microsocks", kProxySocks5, "updater", "wrong", "127.0.0.1", "http_nginx", 3,
       "SOCKS5 refuses the password"},
      {"http_dante", kProxyRefused, "", "", "127.0.0.1", "http_nginx", 3, "kind 2 is refused"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Client c;
    c.http.SetProxy("127.0.0.1", ServerPort(k.proxy), true, true, k.user, k.password, k.kind);
    std::string local = dir_ / "proxied.bin";
    ::DeleteFileA(local.c_str());
    bool name = std::string(k.host) == "localhost";
    if (name) SetLookupForTest(NoLookup);
    bool nginx = std::string(k.origin) == "http_nginx";
    // The fault server's path asks for 5000 bytes with a cut after 100000, a point the body never
    // reaches, so it arrives in one piece.
    std::string url = "http://" + std::string(k.host) + ":" + std::to_string(ServerPort(k.origin)) +
                      (nginx ? "/Files/Mixed.bin" : "/cut/100000/5000/socks");
    EXPECT_EQ(c.http.Download(url.c_str(), local.c_str(), true), k.result);
    // The replacement lookup is global. It has to be taken back before the next case, and no check
    // between setting and resetting it can leave the loop.
    SetLookupForTest(nullptr);
    std::string want = nginx ? MixedBytes() : Pattern(5000);
    // A refused case must leave no content behind. The delete at the start of each case matters
    // here, as all cases write to one name.
    EXPECT_TRUE(SameBytes(ReadFileBytes(local), k.result == 0 ? want : ""));
  }
  std::string socks = "SOCKS4a - localhost " + std::to_string(ServerPort("http_fault"));
  EXPECT_EQ(Count(test::ServerStateFile("http_fault", "requests.log"), socks), 1)
      << "the name went to the proxy unresolved";
}

// The download itself completes and only the last step fails. The result is 3, yet the full 300000
// bytes stay in the temporary file.
TEST_F(HttpNginx, RenameThatFailsKeepsTheTemporaryFile) {
  // The local path is a folder: it cannot be deleted or replaced by a file.
  std::string local = dir_ / "taken";
  test::MakeFolders(local);
  Client c;
  EXPECT_EQ(c.http.Download(Url("http_nginx", "/Files/Mixed.bin").c_str(), local.c_str(), false),
            3);
  EXPECT_TRUE(SameBytes(ReadFileBytes(local + ".tmp"), MixedBytes()));
}

TEST_F(HttpNginx, SpeedLimitHoldsTheRate) {
  Client c;
  c.http.SetSpeedLimit(20000);
  std::string local = dir_ / "limited.bin";
  ASSERT_TRUE(WriteFileBytes(NginxPath("fifty.bin"), Pattern(50000)));
  DWORD start = ::GetTickCount();
  EXPECT_EQ(c.http.Download(Url("http_nginx", "/fifty.bin").c_str(), local.c_str(), true), 0);
  // All but the bucket's first 500 bytes at 20000 B/s.
  EXPECT_GE(ElapsedSince(start), 1950u);
  // The last second's bytes: the limit's share, a burst and a read at most.
  EXPECT_LE(c.http.GetCurrentSpeed(), 22000u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(local), Pattern(50000)));
}

TEST_F(HttpNginx, ALimitRaisedDuringTheBodyTakesEffect) {
  Client c;
  c.http.SetSpeedLimit(1000);
  std::string local = dir_ / "raised.bin";
  // 400 s at the first limit: a raise that never reached the body loop ends in the time-out.
  ASSERT_TRUE(WriteFileBytes(NginxPath("raised.bin"), Pattern(400000)));
  std::thread raiser([&] {
    for (int i = 0; i < 3000 && c.http.GetCurrentSpeed() == 0; ++i) ::Sleep(10);
    c.http.SetSpeedLimit(kDefaultSpeedLimit);
  });
  EXPECT_EQ(c.http.Download(Url("http_nginx", "/raised.bin").c_str(), local.c_str(), true), 0);
  raiser.join();
  EXPECT_TRUE(SameBytes(ReadFileBytes(local), Pattern(400000)));
}

// The X-Connection value nginx gave the last response: its connection's serial number.
std::string ConnectionOf(const CHttpDownload& http) {
  const std::string& block = http.HeaderBlock();
  std::size_t at = block.find("X-Connection: ");
  if (at == std::string::npos) return "";
  // The length of "X-Connection: ". The value runs from there to the end of its line, and a
  // response without the header gives an empty text.
  at += 14;
  return block.substr(at, block.find("\r\n", at) - at);
}

// One client fetches three files in a row and the serial numbers nginx reports are compared. The
// empty file stands in the middle because a response without a body must also leave the connection
// ready for the next request.
TEST_F(HttpNginx, OneConnectionServesTheFilesOfARun) {
  for (const char* folder : {"keep", "close"}) {
    test::MakeFolders(NginxPath(folder));
    ASSERT_TRUE(WriteFileBytes(NginxPath(std::string(folder) + "\\a.bin"), Pattern(7000)));
    ASSERT_TRUE(WriteFileBytes(NginxPath(std::string(folder) + "\\empty.bin"), ""));
    ASSERT_TRUE(WriteFileBytes(NginxPath(std::string(folder) + "\\b.bin"), Pattern(300000)));
  }
  struct Case {
    const char* folder;
    bool reused;
    const char* why;
  } cases[] = {
      {"keep", true, "HTTP/1.1 keep-alive: one connection, also across an empty file"},
      {"close", false, "the server answers Connection: close: a new connection per file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // The client lives across the three downloads, as the kept connection belongs to it; a new
    // client per file would open a new connection each time.
    Client c;
    std::vector<std::string> connections;
    for (const char* name : {"a.bin", "empty.bin", "b.bin"}) {
      std::string local = dir_ / name;
      std::string path = "/" + std::string(k.folder) + "/" + name;
      ASSERT_EQ(c.http.Download(Url("http_nginx", path).c_str(), local.c_str(), true), 0);
      connections.push_back(ConnectionOf(c.http));
      ASSERT_NE(connections.back(), "") << c.http.HeaderBlock();
    }
    EXPECT_EQ(ReadFileBytes(dir_ / "empty.bin"), "");
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir_ / "b.bin"), Pattern(300000)));
    EXPECT_EQ(connections[0] == connections[1] && connections[1] == connections[2], k.reused);
    // The check above is already satisfied if a single pair differs; this one also compares the
    // first file's connection with the last one's.
    if (!k.reused) {
      EXPECT_NE(connections[0], connections[2]);
    }
  }
}

// The path of a request tells the fault server how to misbehave. The request log is mostly read
// whole, so a new case needs a path of its own, or it changes the counts of the others.
class HttpFault : public ::testing::Test {
 protected:
  TempFolder dir_;
};

TEST_F(HttpFault, RequestTextByteForByte) {
  Client c;
  std::string local = dir_ / "echo.txt";
  // Without a scheme: "http://" is put in front.
  std::string url = Url("http_fault", "/echo").substr(7);
  ASSERT_EQ(c.http.Download(url.c_str(), local.c_str(), true), 0);
  EXPECT_EQ(
      ReadFileBytes(local),
      "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nPragma: no-cache\r\n"
      "Cache-Control: no-cache\r\nUser-Agent: ZybUpdate/1.0\r\nConnection: keep-alive\r\n\r\n");
  // An empty local path names the folder C:\ and the file name comes from the URL.
  ASSERT_EQ(c.http.Download(url.c_str(), " ", true), 0);
  EXPECT_EQ(c.http.LocalPath(), "C:\\echo");
  EXPECT_TRUE(::DeleteFileA("C:\\echo"));
  // Without saving, the response ends at its headers.
  std::string headersOnly = dir_ / "none.txt";
  ASSERT_EQ(c.http.Download(url.c_str(), headersOnly.c_str(), true, false), 0);
  // rfind with start position 0 can match at the beginning only, which makes this a test for the
  // prefix.
  EXPECT_EQ(c.http.HeaderBlock().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.http.HeaderBlock();
  EXPECT_FALSE(test::PathExists(headersOnly));
  EXPECT_FALSE(test::PathExists(headersOnly + ".tmp"));
  EXPECT_EQ(c.http.Download("", local.c_str(), true), 3) << "empty URL";
  EXPECT_EQ(c.http.Download("ftp://127.0.0.1/x", local.c_str(), true), 3) << "no http URL";
}

TEST_F(HttpFault, FaultyServers) {
  struct Case {
    std::string path;
    std::size_t size;
    int result;
    const char* why;
  } cases[] = {
      {"/cut/20000/50000/a", 50000, 0, "cut twice; each pass resumes with a Range"},
      {"/nolength/30000/b", 30000, 0, "no Content-Length: read until the connection ends"},
      {"/continue/5000/c", 5000, 0, "a 100 Continue block before the real one"},
      {"/longheader/5000/d", 5000, 0, "header lines longer than the line buffer"},
      {"/range200/5000/e", 5000, 0, "the server answers 200 to a Range: restart from 0"},
      {"/stall/5000/f", 5000, 0, "body stalls: each time-out resumes where it stopped"},
      {"/endless/g", 0, 3, "endless header lines"},
      {"/headonly/5000/h", 0, 3, "closes before the body: five passes without progress"},
      {"/silent/i", 0, 3, "no answer: the header read times out"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    std::string local = dir_ / "fault.bin";
    // The 200 case starts from a temporary file whose bytes are all wrong.
    if (k.path[1] == 'r') {
      ASSERT_TRUE(WriteFileBytes(local + ".tmp", std::string(1000, 'x')));
    }
    Client c;
    c.http.SetTimeouts(0, 500, 0);
    EXPECT_EQ(c.http.Download(Url("http_fault", k.path).c_str(), local.c_str(), false), k.result);
    if (k.result == 0) {
      const std::string got = ReadFileBytes(local);
      EXPECT_TRUE(SameBytes(got, Pattern(k.size)));
      EXPECT_FALSE(test::PathExists(local + ".tmp"));
      // Every pass of it resumed what the Download itself wrote, or started again from 0.
      EXPECT_EQ(c.http.WrittenCrc(), Crc32(0, got.data(), got.size()));
    }
    ::DeleteFileA(local.c_str());
    ::DeleteFileA((local + ".tmp").c_str());
  }
  std::string log = test::ServerStateFile("http_fault", "requests.log");
  EXPECT_EQ(Count(log, "/cut/20000/50000/a"), 3);
  EXPECT_EQ(Count(log, "Range: bytes=20000-\r\n"), 1);
  EXPECT_EQ(Count(log, "Range: bytes=40000-\r\n"), 1);
  EXPECT_EQ(Count(log, "/headonly/5000/h"), 5) << "five passes in a row without progress";
}

// Servers that frame, cut or stretch a body: each download ends as the file it should be,
// or fails without leaving more than the file may have.
TEST_F(HttpFault, HostileFramingAndSizes) {
  struct Case {
    std::string path;
    std::size_t seed;     // bytes of a temporary file from an earlier attempt (pattern)
    std::uint32_t limit;  // the size the file may have
    int result;
    std::size_t size;  // the file's size when it arrives
    const char* why;
  } cases[] = {
      {"/m/chunked/30000/a", 0, 30000, 0, 30000, "chunked, cut once: the next pass resumes"},
      {"/m/chunked/30000/b", 7000, 30000, 0, 30000, "a chunked 206 continues the file"},
      {"/m/wrongrange/30000/c", 7000, 30000, 0, 30000,
       "a 206 of another range: the file starts again from 0"},
      {"/m/twolengths/3000/d", 0, kNoSizeLimit, 3, 0, "two Content-Length headers that differ"},
      {"/m/lengthchunked/3000/e", 0, kNoSizeLimit, 3, 0, "Content-Length beside chunked"},
      {"/m/grow206/30000/f", 0, 30000, 3, 0, "206 answers that would grow the file for ever"},
      {"/m/endless/300/g", 0, 100000, 3, 0, "a body without length that never ends"},
      {"/m/bigger/2560/h", 0, 2560, 3, 0, "a file ten times the size it may have"},
      {"/m/bigger/2560/i", 0, kNoSizeLimit, 0, 25600, "the same without a limit"},
      {"/m/chunked/30000/j", 0, 29999, 3, 0, "a chunked body one byte over the limit"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    std::string local = dir_ / "hostile.bin";
    if (k.seed) {
      ASSERT_TRUE(WriteFileBytes(local + ".tmp", Pattern(k.seed)));
    }
    Client c;
    c.http.SetTimeouts(0, 2000, 0);
    c.http.SetSizeLimit(k.limit);
    EXPECT_EQ(c.http.Download(Url("http_fault", k.path).c_str(), local.c_str(), false), k.result);
    if (k.result == 0) {
      const std::string got = ReadFileBytes(local);
      EXPECT_TRUE(SameBytes(got, Pattern(k.size)));
      // A seed the server continued was written by an earlier attempt: no CRC of the whole.
      const bool continuedSeed = k.seed != 0 && k.path.find("wrongrange") == std::string::npos;
      if (continuedSeed) {
        EXPECT_FALSE(c.http.WrittenCrc());
      } else {
        EXPECT_EQ(c.http.WrittenCrc(), Crc32(0, got.data(), got.size()));
      }
    } else {
      EXPECT_FALSE(test::PathExists(local));
    }
    EXPECT_LE(ReadFileBytes(local + ".tmp").size(), k.limit == kNoSizeLimit ? 0 : k.limit)
        << "nothing past the limit stays on disk";
    ::DeleteFileA(local.c_str());
    ::DeleteFileA((local + ".tmp").c_str());
  }
  std::string log = test::ServerStateFile("http_fault", "requests.log");
  EXPECT_EQ(Count(log, "/m/chunked/30000/b HTTP/1.1\r\n"), 2) << "cut once, resumed once";
  EXPECT_EQ(Count(log, "Range: bytes=7000-\r\n"), 2) << "b and c asked from the seed";
  EXPECT_EQ(Count(log, "/m/wrongrange/30000/c HTTP/1.1\r\n"), 2) << "again without a Range";
}

// A header sent a byte at a time keeps every single read alive; the whole block still has
// to arrive within the receive time-out.
TEST_F(HttpFault, TrickledHeaderFailsAtTheReceiveTimeout) {
  Client c;
  c.http.SetTimeouts(0, 1500, 0);
  std::string local = dir_ / "trickle.bin";
  EXPECT_EQ(
      c.http.Download(Url("http_fault", "/m/trickleheader/10/a").c_str(), local.c_str(), false), 3);
  EXPECT_FALSE(test::PathExists(local));
}

// The client finds its kept connection dead at the second and the third file. It must open a new
// one and ask again without reporting a failure, and the server must see each file requested once.
TEST_F(HttpFault, KeptConnectionThatTheServerClosedIsReplacedOnce) {
  // The fault server answers one request per connection and closes without saying so.
  Client c;
  // Each file has its own tag, which makes the requests countable in the log. The cut point of
  // 100000 lies beyond the 5000 bytes, so no body is interrupted.
  for (const char* tag : {"kept1", "kept2", "kept3"}) {
    SCOPED_TRACE(tag);
    std::string local = dir_ / tag;
    std::string path = std::string("/cut/100000/5000/") + tag;
    ASSERT_EQ(c.http.Download(Url("http_fault", path).c_str(), local.c_str(), true), 0);
    EXPECT_TRUE(SameBytes(ReadFileBytes(local), Pattern(5000)));
  }
  std::string log = test::ServerStateFile("http_fault", "requests.log");
  for (const char* tag : {"/kept1", "/kept2", "/kept3"}) {
    EXPECT_EQ(Count(log, std::string(tag) + " HTTP/1.1"), 1) << tag;
  }
}

// One client through a run of requests on connections the server keeps. The receive time-out
// is ten minutes: a response whose end the client missed would hold the test until its own
// time-out.
TEST_F(HttpFault, KeptConnectionsStayInStepWithTheirResponses) {
  enum Connection { kAny, kSame, kNew };
  struct Step {
    const char* path;
    int result;
    std::size_t size;       // of the file that arrives
    Connection connection;  // against the step before
    const char* why;
  } steps[] = {
      {"/ka/twice/5000/a", 0, 5000, kAny, "a second response follows the first at once"},
      {"/ka/plain/5000/b", 0, 5000, kNew, "the stray bytes close the kept connection"},
      {"/ka/plain/3000/c", 0, 3000, kSame, "a connection in step is kept"},
      {"/ka/status/204/d", 0, 0, kSame, "a 204 ends at its headers: an empty file"},
      {"/ka/plain/3000/e", 0, 3000, kSame, "and leaves the connection in step"},
      {"/ka/interim/8/2000/f", 0, 2000, kSame, "eight interim answers are skipped"},
      {"/ka/status/304/g", 3, 0, kSame, "a 304 answers no request of this client"},
      {"/ka/status/101/h", 3, 0, kNew, "nor does a 101"},
      {"/ka/interim/9/2000/i", 3, 0, kNew, "a ninth is refused"},
      {"/ka/interim/3000/2000/j", 3, 0, kAny, "so are interim answers without end"},
  };
  static_assert(kMaxInterimResponses == 8, "the interim rows count to it");
  Client c;
  c.http.SetTimeouts(0, 600000, 0);
  std::string previous;
  for (const Step& k : steps) {
    SCOPED_TRACE(k.why);
    std::string local = dir_ / "kept.bin";
    ASSERT_EQ(c.http.Download(Url("http_fault", k.path).c_str(), local.c_str(), true), k.result);
    std::string connection = ConnectionOf(c.http);
    if (k.connection != kAny) {
      EXPECT_EQ(connection == previous, k.connection == kSame) << c.http.HeaderBlock();
    }
    previous = connection;
    if (k.result == 0) {
      EXPECT_TRUE(SameBytes(ReadFileBytes(local), Pattern(k.size)));
    }
    ::DeleteFileA(local.c_str());
  }
  EXPECT_NE(c.http.Refusal().find("interim"), std::string::npos) << c.http.Refusal();
}

TEST_F(HttpFault, StopDuringTheBody) {
  Client c;
  std::string local = dir_ / "paced.bin";
  DWORD stopped = 0;
  std::thread stopper([&] {
    ::Sleep(500);
    stopped = ::GetTickCount();
    c.http.Stop();
  });
  int result =
      c.http.Download(Url("http_fault", "/paced/20000/1000000/a").c_str(), local.c_str(), true);
  DWORD latency = ElapsedSince(stopped);
  stopper.join();
  // 2 sets a stop apart from a network failure, which would be 3.
  EXPECT_EQ(result, 2);
  // The paced body would take 50 s more; the stop latency itself is a benchmark figure
  // (bench/http/run.sh stop).
  EXPECT_LT(latency, 20000u);
  EXPECT_TRUE(c.http.IsStopped());
  std::string partial = ReadFileBytes(local + ".tmp");
  EXPECT_GT(partial.size(), 0u);
  // The content must be an unbroken start of the file; a later download that is not forced can
  // then continue from its end.
  EXPECT_TRUE(SameBytes(partial, Pattern(partial.size())))
      << "the temporary file stays for resuming";
}

// A stop that waited out the retry delay (some 24 days) would hold the test until its
// time-out.
TEST_F(HttpFault, StopDuringTheRetryDelay) {
  Client c;
  // The last value is the delay between passes in milliseconds: 0x7FFFFFFF is 2147483647 ms. The
  // first pass fails quickly, so the stop arrives while the client waits.
  c.http.SetRetryPolicy(2, 0, 0x7FFFFFFF);
  std::thread stopper([&] {
    ::Sleep(300);
    c.http.Stop();
  });
  // Nothing listens on port 1 of loopback: every pass is a network failure.
  EXPECT_EQ(c.http.Download("http://127.0.0.1:1/x", (dir_ / "x").c_str(), true), 2);
  stopper.join();
}

}  // namespace
}  // namespace upd
