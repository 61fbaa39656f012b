// The FTP client's text handling, free of sockets and files: ftp:// addresses, reply codes
// and multi-line replies, the PASV and SIZE answers, the PORT argument, and the first line
// of a directory listing with its date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace upd {

constexpr std::uint16_t kFtpDefaultPort = 21;
// Bytes offered to one ReadLine of a reply or listing line (a longer line is refused).
constexpr std::size_t kFtpLineOffer = 1024;
// A multi-line reply longer than this is refused: a server cannot keep one reply open.
constexpr std::size_t kMaxFtpReplyText = 64 * 1024;

struct FtpUrl {
  std::string host;
  std::string path;  // from the first "/" after the host on, that "/" included
  std::uint16_t port = kFtpDefaultPort;
  // From "user:password@" before the host, percent-decoded; `hasLogin` false without it.
  bool hasLogin = false;
  std::string user;
  std::string password;
};

// "ftp://[user[:password]@]host[:port]/path" (scheme in any case; the text trimmed first).
// Fails without the scheme, without a "/" after the host, for an empty host or user, a port
// that is not 1..65535, a bad "%XX" in the login, and for control characters anywhere
// (also decoded ones in the login): the path and the login go into commands, where a CR or
// LF would start a command of the server's choosing.
bool ParseFtpUrl(std::string_view url, FtpUrl& out);

// The code of a reply line and whether a multi-line reply continues after it ("220-").
// Fails for a line shorter than 3 characters. A line that does not start with three digits
// (free text inside a multi-line reply) has code 0.
bool ParseReplyCode(std::string_view line, int& code, bool& continued);

// Joins the lines of one reply as they are read. A single line stays as it is; the lines of
// a multi-line reply are each followed by CR LF.
class FtpReplyAssembler {
 public:
  enum class Step { kMore, kDone, kFailed };

  // Takes the next line (without its line end).
  Step Add(std::string_view line);

  const std::string& text() const { return text_; }
  int code() const { return code_; }

 private:
  std::string text_;
  int code_ = 0;
  bool multiLine_ = false;
  bool finished_ = false;
};

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": host "h1.h2.h3.h4", port p1*256+p2.
// Fails unless six numbers 0..255 stand between the first "(" and the ")" after it, and for
// port 0.
bool ParsePasvReply(std::string_view text, std::string& host, std::uint16_t& port);

// "213 12345": the number after the first blank of the trimmed text.
bool ParseSizeReply(std::string_view text, std::uint32_t& size);

// The PORT argument: the dotted address with its dots as commas, then the port's high and
// low byte ("192.168.1.20", 4660 -> "192,168,1,20,18,52").
std::string FormatPortArgument(std::string_view dottedAddress, std::uint16_t port);
// The dotted text of an IPv4 address given in host byte order.
std::string DottedAddress(std::uint32_t hostOrderAddress);

// The last component of a remote path: after its last "/", or else after its last "\"; the
// whole path when it has neither or is one character long.
std::string_view RemoteFileName(std::string_view remotePath);

// What a listing date is read against: the fallback time and the local year it stands in.
struct ListClock {
  std::int64_t now = 0;  // seconds since 1970
  int localYear = 1970;
};

// "jan 15 10:30" or "jan 15 10:30:05" or "jan 15 2023" (lower case) as local time in the
// clock's year (a year in the text is not read; without a clock time the time is 00:00:00).
// Gives clock.now for anything it cannot read or an impossible date.
std::int64_t ParseListDate(std::string_view text, const ListClock& clock);

// One line of a Unix-style listing: the fifth field is the size, the three fields before
// the name the date. Size 0 and time clock.now unless read; fails for a line with too few
// fields (a "total" line).
bool ParseListLine(std::string_view line, const ListClock& clock, std::uint32_t& size,
                   std::int64_t& time);

// Whether a listing line describes the file `name` (the last component of the path asked
// for): the line ends with the name, after a blank or tab or a path's "/", letter case aside;
// a symbolic link ("l" first) never does, since its size is the link's own.
bool ListLineNames(std::string_view line, std::string_view name);

// Whether a FEAT reply lists UTF8 (RFC 2640): the server takes and gives paths in UTF-8.
bool FeatListsUtf8(std::string_view reply);

}  // namespace upd
