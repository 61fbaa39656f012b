#include "ftp/ftp_parse.h"

#include <ctime>

#include "common/text.h"
#include "common/text_cursor.h"

namespace upd {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, refusing names in non-ASCII encodings.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// One comma-separated number of a PASV reply, blanks around it allowed.
bool TakeByte(TextCursor& cursor, std::uint64_t& value) {
  cursor.SkipBlanks();
  if (!cursor.TakeUnsigned(value, 255, 3)) return false;
  cursor.SkipBlanks();
  return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; ParseListDate turns away month 0 beforehand.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TakeNumber(TextCursor& cursor, std::uint64_t max, int& out) {
  std::uint64_t value = 0;
  if (!cursor.TakeUnsigned(value, max, 4)) return false;
  out = static_cast<int>(value);
  return true;
}

// Drops one field and the blanks after it; fails when no blank or tab follows the field.
bool DropField(TextCursor& cursor) {
  cursor.TakeWord();
  if (cursor.AtEnd()) return false;
  cursor.SkipBlanks();
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences as their bytes; false for a "%" without two hex digits.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

}  // namespace

bool ParseFtpUrl(std::string_view url, FtpUrl& out) {
  url = TrimSpace(url);
  if (HasControlCharacter(url)) return false;
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  if (!EqualsNoCase(url.substr(0, schemeEnd + 3), "ftp://")) return false;
  std::string_view rest = url.substr(schemeEnd + 3);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view hostPort = rest.substr(0, slash);
  // The login ends at the authority's last "@": an "@" of the password may stand unencoded.
  std::size_t at = hostPort.rfind('@');
  bool hasLogin = at != std::string_view::npos;
  std::string user, password;
  if (hasLogin) {
    std::string_view login = hostPort.substr(0, at);
    std::size_t colon = login.find(':');
    if (!PercentDecode(login.substr(0, colon), user) || user.empty() ||
        (colon != std::string_view::npos && !PercentDecode(login.substr(colon + 1), password)) ||
        HasControlCharacter(user) || HasControlCharacter(password)) {
      return false;
    }
    hostPort = hostPort.substr(at + 1);
  }
  std::uint16_t port = kFtpDefaultPort;
  std::size_t colon = hostPort.find(':');
  if (colon != std::string_view::npos) {
    TextCursor cursor(hostPort.substr(colon + 1));
    std::uint64_t value = 0;
    if (!cursor.TakeUnsigned(value, 65535, 5) || !cursor.AtEnd() || value == 0) return false;
    port = static_cast<std::uint16_t>(value);
    hostPort = hostPort.substr(0, colon);
  }
  if (hostPort.empty()) return false;
  out.host.assign(hostPort);
  out.path.assign(rest.substr(slash));
  out.port = port;
  out.hasLogin = hasLogin;
  out.user = std::move(user);
  out.password = std::move(password);
  return true;
}

bool ParseReplyCode(std::string_view line, int& code, bool& continued) {
  if (line.size() < 3) return false;
  // Code 0 is not a failure, because the inner lines of a multi-line reply may be free text.
  code = IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2])
             ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0')
             : 0;
  continued = line.size() >= 4 && line[3] == '-';
  return true;
}

// For "230-Welcome", "  rules" and "230 Done", the first line fixes the code and opens a
// multi-line reply, the second has code 0 and gives kMore, and the third repeats 230 without a
// dash and gives kDone.
FtpReplyAssembler::Step FtpReplyAssembler::Add(std::string_view line) {
  // A finished or failed assembler takes no more lines, so each reply needs a new one.
  if (finished_) return Step::kFailed;
  int code = 0;
  bool continued = false;
  // The extra 2 counts the CR LF that may be appended, so the stored text stays within the limit.
  if (!ParseReplyCode(line, code, continued) || text_.size() + line.size() + 2 > kMaxFtpReplyText) {
    finished_ = true;
    return Step::kFailed;
  }
  if (!multiLine_) {
    text_.assign(line);
    code_ = code;
    if (!continued) {
      finished_ = true;
      return Step::kDone;
    }
    multiLine_ = true;
    text_.append("\r\n");
    return Step::kMore;
  }
  text_.append(line);
  text_.append("\r\n");
  // The same code with a dash, as in "230-more", is still an inner line.
  if (code == code_ && !continued) {
    finished_ = true;
    return Step::kDone;
  }
  return Step::kMore;
}

bool ParsePasvReply(std::string_view text, std::string& host, std::uint16_t& port) {
  std::size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  std::size_t close = text.find(')', open + 1);
  if (close == std::string_view::npos) return false;
  TextCursor cursor(text.substr(open + 1, close - open - 1));
  std::uint64_t n[6] = {};
  for (int i = 0; i < 6; ++i) {
    if (!TakeByte(cursor, n[i])) return false;
    if (i < 5 && !cursor.Consume(',')) return false;
  }
  // Refuses a seventh number or stray text before the closing bracket.
  if (!cursor.AtEnd()) return false;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint32_t>(n[i]);
  // The values are at most 255, so the result fits 16 bits: 19 and 137 give 19*256+137 = 5001.
  std::uint16_t p = static_cast<std::uint16_t>(n[4] * 256 + n[5]);
  if (p == 0) return false;
  host = DottedAddress(value);
  port = p;
  return true;
}

bool ParseSizeReply(std::string_view text, std::uint32_t& size) {
  text = TrimSpace(text);
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  TextCursor cursor(TrimSpace(text.substr(blank + 1)));
  std::uint64_t value = 0;
  // A number beyond 32 bits fails and leaves size alone, so OpenTransfer keeps the listing's
  // value.
  if (!cursor.TakeUnsigned(value, UINT32_MAX, 10)) return false;
  size = static_cast<std::uint32_t>(value);
  return true;
}

std::string FormatPortArgument(std::string_view dottedAddress, std::uint16_t port) {
  std::string argument(dottedAddress);
  for (char& c : argument) {
    if (c == '.') c = ',';
  }
  argument += ',' + std::to_string(port / 256) + ',' + std::to_string(port % 256);
  return argument;
}

std::string DottedAddress(std::uint32_t hostOrderAddress) {
  return std::to_string(hostOrderAddress >> 24) + '.' +
         std::to_string((hostOrderAddress >> 16) & 0xFF) + '.' +
         std::to_string((hostOrderAddress >> 8) & 0xFF) + '.' +
         std::to_string(hostOrderAddress & 0xFF);
}

std::string_view RemoteFileName(std::string_view remotePath) {
  if (remotePath.size() <= 1) return remotePath;
  std::size_t cut = remotePath.rfind('/');
  // In GBK the second byte of a character can equal "\" (0x5C) but not "/" (0x2F), so the plain
  // search above suffices for the slash and this one needs the GBK-aware helper.
  if (cut == std::string_view::npos) cut = FindLastCharGbk(remotePath, '\\');
  if (cut == std::string_view::npos) return remotePath;
  // A path ending in "/" gives an empty name, which ListLineNames refuses.
  return remotePath.substr(cut + 1);
}

std::int64_t ParseListDate(std::string_view text, const ListClock& clock) {
  TextCursor cursor(text);
  int month = MonthOfName(cursor.TakeWord());
  if (month == 0 || cursor.SkipBlanks() == 0) return clock.now;
  int day = 0;
  if (!TakeNumber(cursor, 31, day) || cursor.SkipBlanks() == 0) return clock.now;
  int hour = 0, minute = 0, second = 0;
  // A colon tells a clock time from a year; without one the rest is left unread.
  if (cursor.Rest().find(':') != std::string_view::npos) {
    if (!TakeNumber(cursor, 23, hour) || !cursor.Consume(':')) return clock.now;
    cursor.SkipBlanks();
    if (!TakeNumber(cursor, 59, minute)) return clock.now;
    if (cursor.Consume(':') && !TakeNumber(cursor, 59, second)) return clock.now;
  }
  int year = clock.localYear;
  // Checked before mktime, which would not reject an impossible day but shift it: 30 February 2023
  // would become 2 March.
  if (year < 1900 || day < 1 || day > DaysInMonth(year, month)) return clock.now;
  std::tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // daylight saving as the system's rules have it for that date
  std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return clock.now;
  return static_cast<std::int64_t>(t);
}

bool ParseListLine(std::string_view line, const ListClock& clock, std::uint32_t& size,
                   std::int64_t& time) {
  // Set before the first possible failure, since ReadListing ignores the result and uses both
  // values as they are.
  size = 0;
  time = clock.now;
  std::string lower(TrimSpace(line));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // For "-rw-r--r-- 1 ftp ftp 2048 Jan 15 10:30 a.zip", four fields are dropped, 2048 is the size,
  // and cutting the rest at its last blank leaves "jan 15 10:30". A "total 12" line runs out at
  // the second field.
  TextCursor cursor(lower);
  for (int i = 0; i < 4; ++i) {
    if (!DropField(cursor)) return false;
  }
  TextCursor sizeField(cursor.TakeWord());
  if (cursor.AtEnd()) return false;
  std::uint64_t value = 0;
  // A size field that is not purely a number leaves size at 0, yet the date is still read.
  if (sizeField.TakeUnsigned(value, UINT32_MAX, 10) && sizeField.AtEnd()) {
    size = static_cast<std::uint32_t>(value);
  }
  cursor.SkipBlanks();
  std::string_view rest = cursor.Rest();
  std::size_t lastBlank = rest.rfind(' ');
  std::size_t lastTab = rest.rfind('\t');
  std::size_t cut = lastBlank < lastTab ? lastBlank : lastTab;  // npos is the largest
  if (cut == std::string_view::npos) return false;
  // A name with a blank leaves its first part here, as in "jan 15 10:30 my"; ParseListDate ignores
  // text after the minutes.
  std::string_view date = rest.substr(0, cut);
  while (!date.empty() && IsBlankOrTab(date.back())) date.remove_suffix(1);
  time = ParseListDate(date, clock);
  return true;
}

bool ListLineNames(std::string_view line, std::string_view name) {
  line = TrimSpace(line);
  // The line must be longer than the name, so that a character before the name exists to be
  // tested.
  if (name.empty() || line.size() <= name.size() || line.front() == 'l') return false;
  std::string_view tail = line.substr(line.size() - name.size());
  char before = line[line.size() - name.size() - 1];
  // For "a.zip", a line ending in "/pub/a.zip" matches, but one ending in "data.zip" does not,
  // because a "t" precedes the matching tail.
  return EqualsNoCase(tail, name) && (before == ' ' || before == '\t' || before == '/');
}

bool FeatListsUtf8(std::string_view reply) {
  // The features stand one per line after the first, each indented by a blank.
  std::size_t start = reply.find('\n');
  while (start != std::string_view::npos) {
    std::size_t end = reply.find('\n', start + 1);
    std::string_view line = TrimSpace(reply.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    if (EqualsNoCase(line.substr(0, line.find(' ')), "UTF8")) return true;
    start = end;
  }
  return false;
}

}  // namespace upd
