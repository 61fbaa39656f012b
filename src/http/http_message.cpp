#include "http/http_message.h"

#include <algorithm>

#include "common/text.h"
#include "common/text_cursor.h"
#include "env/path_rules.h"
#include "common/base64.h"

namespace upd {
namespace {

// substr that yields an empty or shorter text instead of throwing past the end.
std::string_view Sub(std::string_view s, std::size_t pos, std::size_t count) {
  return pos >= s.size() ? std::string_view() : s.substr(pos, count);
}

std::size_t FindNoCase(std::string_view s, std::string_view word) {
  // The sum stays on the left because `s.size() - word.size()` would wrap when the word is longer
  // than the text.
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (EqualsNoCase(s.substr(i, word.size()), word)) return i;
  }
  return std::string_view::npos;
}

// The value of the first header line starting with `name` (which includes its colon),
// trimmed. Only lines ended by "\r\n" count.
std::optional<std::string_view> HeaderValue(std::string_view headers, std::string_view name) {
  for (std::size_t eol; (eol = headers.find("\r\n")) != std::string_view::npos;
       headers.remove_prefix(eol + 2)) {
    TextCursor line(headers.substr(0, eol));
    if (line.ConsumeNoCase(name)) return TrimSpace(line.Rest());
  }
  return std::nullopt;
}

// The values of every header line starting with `name`, trimmed, in order.
template <typename Fn>
void ForEachHeaderValue(std::string_view headers, std::string_view name, Fn fn) {
  for (std::size_t eol; (eol = headers.find("\r\n")) != std::string_view::npos;
       headers.remove_prefix(eol + 2)) {
    TextCursor line(headers.substr(0, eol));
    if (line.ConsumeNoCase(name)) fn(TrimSpace(line.Rest()));
  }
}

// The one length all Content-Length headers (and comma-separated list members) agree on;
// none when they disagree or one is no number a 32-bit count holds.
std::optional<std::optional<std::uint32_t>> AgreedContentLength(std::string_view headers) {
  // Two levels of optional: an empty outer one means conflict, an empty inner one means that no
  // Content-Length was sent. "5, 5" gives 5, while "5, 6" is a conflict.
  std::optional<std::uint32_t> agreed;
  bool conflict = false;
  ForEachHeaderValue(headers, "content-length:", [&](std::string_view value) {
    // `<=` lets an empty value, or the end after a trailing comma, be examined as an empty item;
    // "5," therefore counts as a conflict and not as 5.
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t comma = value.find(',', start);
      std::string_view item = TrimSpace(
          value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
      TextCursor digits(item);
      std::uint64_t n = 0;
      if (!digits.TakeUnsigned(n, UINT32_MAX) || !digits.AtEnd() || (agreed && *agreed != n)) {
        conflict = true;
      } else {
        agreed = static_cast<std::uint32_t>(n);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  });
  if (conflict) return std::nullopt;
  // Even an empty `agreed` is wrapped in an engaged outer optional, which keeps "no header" apart
  // from the conflict above.
  return agreed;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): FIRST.
std::optional<std::uint64_t> ContentRangeStart(std::string_view value) {
  TextCursor c(value);
  std::uint64_t first = 0;
  if (!c.ConsumeNoCase("bytes") || c.SkipBlanks() == 0 || !c.TakeUnsigned(first) ||
      !c.Consume('-')) {
    return std::nullopt;
  }
  return first;
}

// Index of the "/" that starts the path of a URL, or npos.
std::size_t PathStart(std::string_view url) {
  std::size_t scheme = url.find("://");
  return scheme == std::string_view::npos ? scheme : url.find('/', scheme + 3);
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and the sum wraps back, so March is month 0 and February month
  // 11. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// HTTP/1.1 and later keep the connection unless a Connection header says "close"; HTTP/1.0
// closes it.
bool KeepsConnection(std::string_view statusLine, std::string_view headers) {
  TextCursor version(statusLine);
  std::uint64_t major = 0, minor = 0;
  // A version that cannot be read counts as closing, so a connection is kept only on a clear
  // HTTP/1.1 or later.
  if (!version.ConsumeNoCase("HTTP/") || !version.TakeUnsigned(major, 9, 1) ||
      !version.Consume('.') || !version.TakeUnsigned(minor, 9, 1) || (major == 1 && minor == 0) ||
      major < 1) {
    return false;
  }
  std::optional<std::string_view> connection = HeaderValue(headers, "connection:");
  return !connection || FindNoCase(*connection, "close") == std::string_view::npos;
}

}  // namespace

bool ParseUrl(std::string_view url, std::string& host, std::string& path, int& port, bool* secure) {
  // The outputs are cleared before `url` is read, so `url` must not view `host` or `path`. After a
  // failure they stay empty and the port 0, while `secure` is written on success alone.
  host.clear();
  path.clear();
  port = 0;
  url = TrimSpace(url);
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const bool tls = EqualsNoCase(url.substr(0, scheme + 3), "https://");
  if (!tls && !EqualsNoCase(url.substr(0, scheme + 3), "http://")) return false;
  for (char c : url) {
    // The cast matters where char is signed: GBK bytes from 0x80 up would be negative there and be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  std::string_view rest = url.substr(scheme + 3);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, slash);
  std::string_view name = authority;
  std::int64_t number = tls ? kDefaultHttpsPort : kDefaultHttpPort;
  std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    name = authority.substr(0, colon);
    number = LeadingDecimal(authority.substr(colon + 1));
  }
  // The range is tested on the 64-bit number, before the cast to int could cut it. A colon without
  // digits reads as 0 and fails here.
  if (name.empty() || number < 1 || number > 65535) return false;
  host.assign(name);
  path.assign(rest.substr(slash));
  port = static_cast<int>(number);
  if (secure != nullptr) *secure = tls;
  return true;
}

std::string EncodeRequestTarget(std::string_view path, NameForm form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string named = NameInForm(path, form);
  std::string out;
  out.reserve(named.size() * 3);
  for (char c : named) {
    unsigned char b = static_cast<unsigned char>(c);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                 b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

bool HttpTarget::SetFromNames(std::string_view newUrl, NameForm form) {
  std::string h, p;
  int n = 0;
  if (!ParseUrl(newUrl, h, p, n)) return false;
  std::string_view trimmed = TrimSpace(newUrl);
  return Set(std::string(trimmed.substr(0, PathStart(trimmed))) + EncodeRequestTarget(p, form));
}

bool HttpTarget::Set(std::string_view newUrl) {
  std::string h, p;
  int n = 0;
  bool tls = false;
  // Parsing goes into locals because ParseUrl clears its outputs even when it fails; the members
  // change only after success. `referer` is left alone, since FollowLocation sets it.
  if (!ParseUrl(newUrl, h, p, n, &tls)) return false;
  url.assign(TrimSpace(newUrl));
  host = std::move(h);
  path = std::move(p);
  port = n;
  secure = tls;
  return true;
}

std::string BuildRequest(int methodIndex, const HttpRequestSettings& s, std::uint32_t resumeOffset,
                         std::string_view body) {
  if (methodIndex < 0 || methodIndex >= kHttpMethodCount) return std::string();
  std::string r;
  r.reserve(512 + s.url.size() + body.size());
  r += HttpMethodTable[methodIndex];
  // A proxy needs the whole URL to know which server to contact; the server itself gets just the
  // path.
  r += s.viaHttpProxy ? s.url : s.path;
  r += " HTTP/1.1\r\n";
  auto basic = [&r](std::string_view header, std::string_view user, std::string_view password) {
    std::string pair(user);
    pair += ':';
    pair += password;
    r += header;
    r += ": Basic ";
    r += EncodeBase64(pair);
    r += "\r\n";
  };
  if (s.viaHttpProxy && s.proxyCredentials) {
    basic("Proxy-Authorization", s.proxyUser, s.proxyPassword);
  }
  if (s.serverCredentials) basic("Authorization", s.user, s.password);
  r += "Host: ";
  r += s.host;
  r += "\r\nAccept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nUser-Agent: ";
  r += s.userAgent;
  r += "\r\n";
  if (!s.referer.empty()) {
    r += "Referer: ";
    r += s.referer;
    r += "\r\n";
  }
  // The client keeps the connection for the next file of the run (CHttpDownload).
  r += "Connection: keep-alive\r\n";
  // Declared outside the branch because `cookie` views it until the header is written. With
  // `cookieStore` set, the store's answer replaces the settings' cookie even when it is empty, and
  // then no Cookie header is sent.
  std::string stored;
  std::string_view cookie = s.cookie;
  if (s.cookieStore) {
    if (!GetCookieForUrl(s.url, stored)) stored.clear();
    cookie = stored;
  }
  if (!cookie.empty()) {
    r += "Cookie: ";
    r += cookie;
    r += "\r\n";
  }
  // An offset of 500 asks for "bytes=500-", from byte 500 to the end. If-Range is nested here
  // because HTTP gives it a meaning only beside Range.
  if (resumeOffset > 0) {
    r += "Range: bytes=" + std::to_string(resumeOffset) + "-\r\n";
    if (!s.ifRange.empty()) {
      r += "If-Range: ";
      r += s.ifRange;
      r += "\r\n";
    }
  }
  if (methodIndex == kHttpPost) {
    r += "Content-Type: application/x-www-form-urlencoded\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  if (methodIndex == kHttpPost || methodIndex == kHttpPut) r += body;
  return r;
}

int ParseResponseHeaders(std::string_view block, std::int64_t now, HttpTarget& target,
                         HttpResponse& response) {
  response = HttpResponse();
  response.lastModified = now;
  std::size_t eol = block.find("\r\n");
  if (eol == std::string_view::npos) return kHttpUnusable;
  std::string_view statusLine = TrimSpace(block.substr(0, eol));
  std::size_t first = statusLine.find(' ');
  if (first == std::string_view::npos) return kHttpUnusable;
  std::size_t second = statusLine.find(' ', first + 1);
  if (second == std::string_view::npos) return kHttpUnusable;
  std::int64_t code = LeadingDecimal(statusLine.substr(first + 1, second - first - 1));
  if (code < 100 || code > 599) return kHttpUnusable;
  response.status = static_cast<int>(code);
  response.keepAlive = KeepsConnection(statusLine, block.substr(eol + 2));
  if (code == 429 || code == 503) {
    if (auto value = HeaderValue(block.substr(eol + 2), "retry-after:")) {
      response.retryAfter = ParseRetryAfter(*value, now);
    }
  }
  // No upgrade is ever asked for, and no conditional request sent: a 101 or 304 answers
  // another request.
  if (code >= 400 || code == 101 || code == 304) return kHttpUnusable;
  std::string_view headers = block.substr(eol + 2);
  if (code >= 300) {
    std::optional<std::string_view> location = HeaderValue(headers, "location:");
    if (!location) return kHttpUnusable;
    return FollowLocation(*location, target, response.ftpTarget);
  }
  if (code < 200 || code == 204) {
    // Interim answers and a 204 end at their headers, whatever those say (RFC 9112).
    response.hasContentLength = true;
  } else {
    // The client counts in 32 bits; a length it cannot hold is no usable response either.
    std::optional<std::optional<std::uint32_t>> length = AgreedContentLength(headers);
    if (!length) return kHttpUnusable;
    if (auto coding = HeaderValue(headers, "transfer-encoding:")) {
      if (!EqualsNoCase(*coding, "chunked") || *length) return kHttpUnusable;
      response.chunked = true;
    }
    response.contentLength = length->value_or(0);
    response.hasContentLength = length->has_value();
  }
  if (auto range = HeaderValue(headers, "content-range:")) {
    response.rangeStart = ContentRangeStart(*range);
  }
  std::optional<std::string_view> date = HeaderValue(headers, "last-modified:");
  if (date) {
    if (auto seconds = ParseHttpDate(*date)) response.lastModified = *seconds;
  }
  // A weak ETag may not stand in If-Range; a date may.
  std::optional<std::string_view> tag = HeaderValue(headers, "etag:");
  std::optional<std::string_view> validator = tag && !StartsWithNoCase(*tag, "W/") ? tag : date;
  if (validator && validator->size() <= kMaxValidator) response.validator.assign(*validator);
  if (auto cookie = HeaderValue(headers, "set-cookie:")) {
    std::string_view value = *cookie;
    for (std::string_view attribute : {"expires=", "domain=", "path="}) {
      std::size_t at = FindNoCase(value, attribute);
      if (at != std::string_view::npos) value = value.substr(0, at);
    }
    if (!value.empty() && value.back() == ';') value.remove_suffix(1);
    response.cookie.assign(value);
  }
  return kHttpUsable;
}

std::optional<std::uint32_t> ParseRetryAfter(std::string_view value, std::int64_t now) {
  TextCursor digits(value);
  std::uint64_t seconds = 0;
  if (digits.TakeUnsigned(seconds, UINT32_MAX) && digits.AtEnd()) {
    return static_cast<std::uint32_t>(seconds);
  }
  std::optional<std::int64_t> date = ParseHttpDate(value);
  if (!date) return std::nullopt;
  if (*date <= now) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*date - now, UINT32_MAX));
}

RangeAnswer CheckRangeAnswer(std::uint32_t askedFrom, const HttpResponse& response) {
  if (response.status != 206) return RangeAnswer::kWhole;
  // A 206 without a readable Content-Range has an empty rangeStart, which equals no offset, and
  // ends as kWrongRange. Asked from 500, a start of 500 resumes and a start of 0 does not.
  if (askedFrom > 0 && response.rangeStart == askedFrom) return RangeAnswer::kResumed;
  return RangeAnswer::kWrongRange;
}

int FollowLocation(std::string_view location, HttpTarget& target, std::string& ftpTarget) {
  // The referer changes even when the redirect is refused; the target's other fields change only
  // when Set succeeds.
  target.referer = target.url;
  const bool plain = StartsWithNoCase(location, "ftp://") || StartsWithNoCase(location, "http://");
  // This must come before the branches below: `target.secure` still describes the old URL here,
  // and Set would overwrite it.
  if (plain && target.secure) return kHttpDowngrade;
  if (StartsWithNoCase(location, "ftp://")) {
    ftpTarget.assign(location);
    return kHttpToFtp;
  }
  if (StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://")) {
    return target.Set(location) ? kHttpRedirected : kHttpUnusable;
  }
  // Any other scheme cannot be fetched; it is no relative path either.
  std::size_t scheme = location.find("://");
  if (scheme != std::string_view::npos && scheme > 0 && location.find('/') == scheme + 1) {
    return kHttpUnusable;
  }
  std::string relative;
  relative.reserve(location.size());
  for (std::size_t i = 0; i < location.size();) {
    // The second byte of a GBK character can be 0x5C, the code of a backslash. Walking character
    // by character leaves such a byte alone and turns only real backslashes into "/".
    std::size_t len = GbkCharLength(location, i);
    relative.append(len == 1 && location[i] == '\\' ? "/" : location.substr(i, len));
    i += len;
  }
  // `base` is a view into target.url, so the calls below build a new string before Set replaces
  // that URL.
  std::string_view base = target.url;
  std::size_t root = PathStart(base);
  if (root == std::string_view::npos) return kHttpUnusable;
  if (!relative.empty() && relative.front() == '/') {
    return target.Set(std::string(base.substr(0, root)) + relative) ? kHttpRedirected
                                                                    : kHttpUnusable;
  }
  std::size_t steps = 0;
  for (std::size_t up; (up = relative.find("../")) != std::string::npos; ++steps) {
    relative.erase(0, up + 3);
  }
  // Each "../" climbs one folder more than the current file's own, but never above the root.
  for (std::size_t i = 0; i <= steps; ++i) {
    std::size_t last = base.rfind('/');
    if (last == std::string_view::npos || last < root) break;
    base = base.substr(0, last);
  }
  return target.Set(std::string(base) + "/" + relative) ? kHttpRedirected : kHttpUnusable;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view t = TrimLeadingSpace(text.substr(comma + 1));
  // The fields are found by position: in "06 Nov 1994 08:49:37 GMT" the day is at 0, the month at
  // 3 and the year follows from 6. The zone is not read; the time is taken as GMT.
  std::int64_t day = LeadingDecimal(Sub(t, 0, 2));
  // An unknown month name reads as January.
  const int named = MonthOfName(Sub(t, 3, 3));
  const std::int64_t month = named != 0 ? named : 1;
  std::string_view rest = TrimLeadingSpace(Sub(t, 6, std::string_view::npos));
  std::size_t gap = rest.find_first_of(" \t");
  // Stands when no blank follows the year field; the whole rest is then read as the clock.
  std::int64_t year = 2000;
  std::string_view clock = rest;
  if (gap != std::string_view::npos) {
    year = LeadingDecimal(rest.substr(0, gap));
    clock = rest.substr(gap + 1);
  }
  std::int64_t hour = LeadingDecimal(Sub(clock, 0, 2));
  std::int64_t minute = LeadingDecimal(Sub(clock, 3, 2));
  std::int64_t second = LeadingDecimal(Sub(clock, 6, 2));
  // These limits also make the casts to unsigned below lossless. The example date gives 9075 days
  // and 31777 seconds, together 784111777.
  if (year < 1900 || year > 9999 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

bool IsValidFileName(std::string_view name) {
  for (char c : std::string_view("\\?|></\"*:")) {
    // A backslash or "|" may also be the second byte of a GBK character, hence a search by
    // characters and not by bytes. An empty name passes, so callers test for that themselves.
    if (FindCharGbk(name, c) != std::string_view::npos) return false;
  }
  return true;
}

std::string FileNameFromPath(std::string_view path) {
  std::size_t cut = FindLastCharGbk(path, '/');
  // A backslash separates only when the path has no "/". "/a/b.zip" gives "b.zip"; "/a/" leaves an
  // empty name and so the fallback. Percent escapes are not decoded.
  if (cut == std::string_view::npos) cut = FindLastCharGbk(path, '\\');
  std::string_view name = path;
  if (cut != std::string_view::npos && path.size() > 1) name = path.substr(cut + 1);
  name = TrimSpace(name);
  // The name becomes a path below the download folder: ".", "..", device names and the
  // like are refused as well.
  if (name.empty() || !IsValidFileName(name) || !IsSafeRelativeName(name)) return "Unknown.htm";
  return std::string(name);
}

bool GetCookieForUrl(std::string_view, std::string& cookie) {
  cookie.clear();
  return true;
}

HeaderBlockBuilder::Step HeaderBlockBuilder::Add(std::string_view text, bool whole) {
  // After a piece of a long line, an empty whole line is that line's end, not the block's.
  if (text.empty() && whole && !midLine_) return kEnd;
  std::size_t added = text.size() + (whole ? 2 : 0);
  // Counted before the text is stored, so a piece that breaks the cap is never appended. "abc" as
  // a piece and "de" as a whole line cost 3 + 4 bytes and give "abcde\r\n".
  spent_ += added;
  if (spent_ > kMaxHeaderBlock) return kTooLarge;
  text_.append(text);
  if (whole) text_.append("\r\n");
  midLine_ = !whole;
  return kMore;
}

void HeaderBlockBuilder::NextBlock() {
  // `spent_` is kept on purpose: an endless run of interim blocks then still ends in kTooLarge.
  text_.clear();
  midLine_ = false;
}

}  // namespace upd
