// The message level of the HTTP/1.1 client: URLs, the request text, the response headers,
// redirects, dates and the local file name. Pure functions over texts; no socket, no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/gbk_unicode.h"  // NameForm
#include "common/text_cursor.h"  // TrimSpace

namespace upd {

// Request method texts by index; each ends with the space before the request target.
constexpr std::string_view HttpMethodTable[] = {"POST ",    "GET ",    "HEAD ",  "PUT ",
                                                "OPTIONS ", "DELETE ", "TRACE ", "CONNECT "};
constexpr int kHttpMethodCount = 8;
constexpr int kHttpPost = 0;
constexpr int kHttpGet = 1;
constexpr int kHttpPut = 3;

constexpr std::string_view kDefaultUserAgent = "ZybUpdate/1.0";
constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;

// A server that sends more header text than this is refused: the block is held in memory.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
// Interim (1xx) answers skipped before the real one; a server that sends more is refused.
constexpr int kMaxInterimResponses = 8;

// Splits an "http://host[:port]/path" or "https://host[:port]/path" URL (scheme in any case,
// white space around it ignored; port 80 or 443 by default); `secure` tells which. Fails
// without "://", for another scheme, without a path, for an empty host, a port outside
// 1..65535, or a control character (it would end up in the request text).
bool ParseUrl(std::string_view url, std::string& host, std::string& path, int& port,
              bool* secure = nullptr);

// The request target of a path of names (code page 936) as RFC 3986/3987 want it: the path
// in `form` (see NameForm), then every byte but the unreserved characters and "/" as "%XX",
// so blanks, "#", "?" and "%" of a file name reach the server as part of the name.
std::string EncodeRequestTarget(std::string_view path, NameForm form = NameForm::kUtf8);

// What the client is fetching; a redirect rewrites it.
struct HttpTarget {
  std::string url;
  std::string host;
  std::string path;  // the request target, beginning with "/"
  int port = kDefaultHttpPort;
  bool secure = false;  // https://
  std::string referer;

  // The URL with host, path and port parsed from it; false (nothing changed) when it does
  // not parse. A Location is taken as the server sent it: it is encoded already.
  bool Set(std::string_view newUrl);
  // A URL built from names (the launcher's address and the index's paths): as Set, with the
  // path encoded by EncodeRequestTarget in `form`.
  bool SetFromNames(std::string_view newUrl, NameForm form = NameForm::kUtf8);
};

struct HttpRequestSettings {
  std::string_view url, host, path;
  bool viaHttpProxy = false;  // request names the whole URL and may carry proxy credentials
  bool proxyCredentials = false;
  std::string_view proxyUser, proxyPassword;
  bool serverCredentials = false;
  std::string_view user, password;
  std::string_view userAgent = kDefaultUserAgent;
  std::string_view referer;
  std::string_view cookie;
  bool cookieStore = false;
  // The validator of the partial file a resumed request continues; sent as If-Range, so a
  // server whose file changed answers with the whole new file instead of its tail.
  std::string_view ifRange;
};

// The request text in its fixed header order. A resume offset above 0 adds a Range header
// (and If-Range when the settings hold a validator);
// POST and PUT carry `body`. Empty for a method index outside the table.
std::string BuildRequest(int methodIndex, const HttpRequestSettings& settings,
                         std::uint32_t resumeOffset, std::string_view body);

// Outcomes of ParseResponseHeaders and FollowLocation.
enum HttpOutcome : int {
  kHttpUsable = 0,
  kHttpRedirected = 1,
  kHttpUnusable = 2,
  kHttpToFtp = 3,
  kHttpDowngrade = 4,  // a redirect from https:// to a plain address, refused
};

struct HttpResponse {
  int status = 0;
  std::uint32_t contentLength = 0;  // 0 when absent
  bool hasContentLength = false;
  bool chunked = false;                     // Transfer-Encoding: chunked; the length is then 0
  std::optional<std::uint64_t> rangeStart;  // first byte of a 206's Content-Range
  // The server keeps the connection after this response (HTTP/1.1 without "Connection: close").
  bool keepAlive = false;
  std::int64_t lastModified = 0;  // seconds since 1970 UTC; `now` when absent or unreadable
  std::string cookie;
  std::string ftpTarget;  // the Location of a redirect to ftp://
  // A 429's or 503's Retry-After in seconds from now; none when absent or unreadable.
  std::optional<std::uint32_t> retryAfter;
  // What identifies this version of the file for If-Range: the ETag when it is a strong one,
  // else the Last-Modified text; empty without either, or when longer than kMaxValidator.
  std::string validator;
};

constexpr std::size_t kMaxValidator = 256;

// Reads a header block (lines joined by "\r\n"). Header names match without case; values
// keep their case. A redirect rewrites `target`. A usable response must frame its body one
// way only (RFC 9112): Content-Length headers that disagree, Content-Length beside
// Transfer-Encoding, or a transfer coding other than "chunked" make it unusable. Interim
// answers and a 204 have no body (a stated length of 0); 101 and 304, which answer requests
// this client never makes, are unusable.
int ParseResponseHeaders(std::string_view block, std::int64_t now, HttpTarget& target,
                         HttpResponse& response);

// How a response answers the range asked for (`askedFrom` 0: none was asked).
enum class RangeAnswer {
  kWhole,       // the file from its first byte
  kResumed,     // a 206 that continues exactly at `askedFrom`
  kWrongRange,  // a 206 for another range, or one nobody asked for: none of it is usable
};
RangeAnswer CheckRangeAnswer(std::uint32_t askedFrom, const HttpResponse& response);

// Applies a Location value to `target`: absolute http://, https:// and ftp:// targets,
// "/"-rooted ones and ones relative to the current path (with "../" steps). An ftp:// target
// is only copied to `ftpTarget`. From an https:// target, plain http:// and ftp:// targets
// are refused (kHttpDowngrade): what was asked for over TLS never travels in the clear.
int FollowLocation(std::string_view location, HttpTarget& target, std::string& ftpTarget);

// An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970 UTC.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);
// A Retry-After value (delay seconds or an HTTP date) as seconds after `now`; a date in the
// past gives 0, anything else unreadable none.
std::optional<std::uint32_t> ParseRetryAfter(std::string_view value, std::int64_t now);

// The local file name for a URL path: its last component, or "Unknown.htm" when that is
// empty or not a name a file may have.
std::string FileNameFromPath(std::string_view path);
bool IsValidFileName(std::string_view name);

// The cookie store's hook; the store holds nothing, so the cookie comes back empty.
bool GetCookieForUrl(std::string_view url, std::string& cookie);

// Collects the header lines of one response as the socket's line reader hands them over: a
// line longer than the reader's buffer arrives in pieces (`whole` false) that join without
// separator; a whole empty line ends the block. Interim (1xx) blocks and the final one
// share the cap of kMaxHeaderBlock bytes.
class HeaderBlockBuilder {
 public:
  enum Step { kMore, kEnd, kTooLarge };
  Step Add(std::string_view text, bool whole);
  const std::string& text() const { return text_; }
  // Drops the block's text for the next block of the same response; the cap keeps counting.
  void NextBlock();

 private:
  std::string text_;
  std::size_t spent_ = 0;
  bool midLine_ = false;
};

}  // namespace upd
