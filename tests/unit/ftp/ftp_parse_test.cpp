#include "ftp/ftp_parse.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace upd {
namespace {

TEST(ParseFtpUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    int port;
    const char* why;
    const char* user = nullptr;  // a login in the address; none when null
    const char* password = "";
  } cases[] = {
      {"ftp://srv/dir/file.bin", true, "srv", "/dir/file.bin", 21, "default port"},
      {"  FTP://srv:2121/a.bin\r\n", true, "srv", "/a.bin", 2121, "trimmed, scheme any case"},
      {"ftp://127.0.0.1/", true, "127.0.0.1", "/", 21, "root path"},
      {"ftp://srv", false, "", "", 0, "nothing after the host"},
      {"srv/dir/file.bin", false, "", "", 0, "no scheme"},
      {"http://srv/a", false, "", "", 0, "other scheme"},
      {"xftp://srv/a", false, "", "", 0, "scheme with a prefix"},
      {"ftp:///a", false, "", "", 0, "empty host"},
      {"ftp://srv:/a", false, "", "", 0, "empty port"},
      {"ftp://srv:0/a", false, "", "", 0, "port 0"},
      {"ftp://srv:65536/a", false, "", "", 0, "port too large"},
      {"ftp://srv:21x/a", false, "", "", 0, "port with letters"},
      {"ftp://srv/a\r\nDELE b", false, "", "", 0, "CR LF would inject a command"},
      {"ftp://srv/a\tb", false, "", "", 0, "control character in the path"},
      {"ftp://user:pw@srv/a", true, "srv", "/a", 21, "user and password", "user", "pw"},
      {"ftp://studio@srv:2121/a", true, "srv", "/a", 2121, "user alone", "studio", ""},
      {"ftp://u%40x:p@ss:w%2Fd@srv/a", true, "srv", "/a", 21,
       "percent-decoded; the last @ ends the login", "u@x", "p@ss:w/d"},
      {"ftp://u:pw@srv/b@c.txt", true, "srv", "/b@c.txt", 21, "an @ of the path is the path's", "u",
       "pw"},
      {"ftp://:pw@srv/a", false, "", "", 0, "empty user"},
      {"ftp://u:p%0D%0ADELE%20x@srv/a", false, "", "", 0, "a decoded CR LF would inject"},
      {"ftp://u:p%4@srv/a", false, "", "", 0, "a cut percent sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FtpUrl url;
    ASSERT_EQ(ParseFtpUrl(c.url, url), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.hasLogin, c.user != nullptr);
    EXPECT_EQ(url.user, c.user ? c.user : "");
    EXPECT_EQ(url.password, c.password);
  }
}

TEST(FeatListsUtf8, Table) {
  struct Case {
    const char* reply;
    bool utf8;
    const char* why;
  } cases[] = {
      {"211-Features:\r\n EPRT\r\n UTF8\r\n211 End\r\n", true, "listed among others"},
      {"211-Features:\r\n utf8\r\n211 End", true, "any case"},
      {"211-Features:\r\n UTF8 ON\r\n211 End", true, "with a parameter"},
      {"211-Features:\r\n MDTM\r\n UTF8X\r\n211 End", false, "another feature"},
      {"211 UTF8", false, "the first line is no feature"},
      {"500 FEAT not understood", false, "no FEAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FeatListsUtf8(c.reply), c.utf8);
  }
}

// Three characters are the minimum. A longer line without a leading code still succeeds, with code
// 0 and continued false, because such text is legal inside a multi-line reply; the caller has to
// tell the two apart by the code.
TEST(ParseReplyCode, Table) {
  struct Case {
    const char* line;
    bool ok;
    int code;
    bool continued;
    const char* why;
  } cases[] = {
      {"220 ready", true, 220, false, "single line"},
      {"220-welcome", true, 220, true, "first line of a multi-line reply"},
      {"230", true, 230, false, "code only"},
      {" MDTM", true, 0, false, "free text inside a multi-line reply"},
      {"22", false, 0, false, "too short"},
      {"", false, 0, false, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Both start at values the free-text row does not expect, so the parser has to write 0 and
    // false even when the line holds no code.
    int code = -1;
    bool continued = true;
    ASSERT_EQ(ParseReplyCode(c.line, code, continued), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(continued, c.continued);
  }
}

// In the long row "220-still going" has the right code but a dash, and "221 not the end" has a
// blank but another code; "220 ready" has both and ends the reply. A multi-line text keeps CR LF
// after each line, its last included, while a single-line text carries none.
TEST(FtpReplyAssembler, Table) {
  using Step = FtpReplyAssembler::Step;
  struct Case {
    std::vector<std::string> lines;
    Step last;
    int code;
    const char* text;
    const char* why;
  } cases[] = {
      {{"331 Password please"}, Step::kDone, 331, "331 Password please", "single line"},
      {{"220-Welcome", " to the", "220-still going", "221 not the end", "220 ready"},
       Step::kDone,
       220,
       "220-Welcome\r\n to the\r\n220-still going\r\n221 not the end\r\n220 ready\r\n",
       "ends only at the first line with the same code and a blank"},
      {{"220-Welcome", "ok"}, Step::kFailed, 220, "", "continuation shorter than three"},
      {{"22"}, Step::kFailed, 0, "", "first line too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FtpReplyAssembler reply;
    Step step = Step::kMore;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      step = reply.Add(c.lines[i]);
      // Lines before the last must ask for more. An assembler that stopped early at the 221 line
      // would be caught here, with the index of that line.
      if (i + 1 < c.lines.size()) {
        ASSERT_EQ(step, Step::kMore) << "line " << i;
      }
    }
    EXPECT_EQ(step, c.last);
    // Code and text are compared for finished replies only; the values in the failing rows are not
    // checked.
    if (c.last != Step::kDone) continue;
    EXPECT_EQ(reply.code(), c.code);
    EXPECT_EQ(reply.text(), c.text);
  }
}

// A reply that never gets its closing line must fail once its text reaches a bound, or a server
// could make it grow without end.
TEST(FtpReplyAssembler, EndlessMultiLineReplyIsCut) {
  FtpReplyAssembler reply;
  ASSERT_EQ(reply.Add("220-start"), FtpReplyAssembler::Step::kMore);
  std::string line(1000, 'x');
  FtpReplyAssembler::Step step = FtpReplyAssembler::Step::kMore;
  int lines = 0;
  // The cap of 1000 lines, a million characters, ends the loop even if the assembler never
  // refuses.
  while (step == FtpReplyAssembler::Step::kMore && lines < 1000) {
    step = reply.Add(line);
    ++lines;
  }
  EXPECT_EQ(step, FtpReplyAssembler::Step::kFailed);
  // The refused line is counted too, so the total may pass kMaxFtpReplyText by one line's length.
  EXPECT_LE(lines * line.size(), kMaxFtpReplyText + line.size());
}

// The last two numbers are the high and low byte of the port: 19 * 256 + 137 = 5001 and 4 * 256 +
// 1 = 1025. Exactly six numbers from 0 to 255 must stand between parentheses, and a port that
// works out to 0 is refused.
TEST(ParsePasvReply, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* why;
  } cases[] = {
      {"227 Entering Passive Mode (10,0,0,5,19,137).", true, "10.0.0.5", 5001, "usual form"},
      {"227 =( 127, 0, 0, 1, 4, 1 )", true, "127.0.0.1", 1025, "blanks around numbers"},
      {"227 Entering Passive Mode 10,0,0,5,19,137", false, "", 0, "no parentheses"},
      {"227 (10,0,0,5,19,137", false, "", 0, "no closing parenthesis"},
      {"227 (10,0,0,5,19)", false, "", 0, "five numbers"},
      {"227 (10,0,0,5,19,137,1)", false, "", 0, "seven numbers"},
      {"227 (10,0,0,256,19,137)", false, "", 0, "byte out of range"},
      {"227 (10,0,0,5,0,0)", false, "", 0, "port 0"},
      {"227 (10,0,0,5,,137)", false, "", 0, "empty number"},
      {"", false, "", 0, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string host;
    std::uint16_t port = 0;
    ASSERT_EQ(ParsePasvReply(c.text, host, port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// Sizes are 32-bit: 4294967295 is the largest that fits, and one more is refused instead of
// wrapping round to 0.
TEST(ParseSizeReply, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t size;
    const char* why;
  } cases[] = {
      {"213 12345", true, 12345, "usual form"},
      {"  213   4294967295 \r\n", true, 4294967295u, "trimmed, largest 32-bit size"},
      {"213 4294967296", false, 0, "4 GiB is out of range"},
      {"213", false, 0, "no blank"},
      {"213 abc", false, 0, "no number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::uint32_t size = 7;
    ASSERT_EQ(ParseSizeReply(c.text, size), c.ok);
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(FtpText, PortArgumentAndFileName) {
  // The reverse of the passive reply: 4660 = 18 * 256 + 52, so the port is written as "18,52"
  // after the four address bytes.
  EXPECT_EQ(FormatPortArgument("192.168.1.20", 4660), "192,168,1,20,18,52");
  // DottedAddress takes the first address byte from the top of the number: 0x7F000001 gives
  // 127.0.0.1.
  EXPECT_EQ(FormatPortArgument(DottedAddress(0x7F000001u), 65535), "127,0,0,1,255,255");
  struct Case {
    const char* path;
    const char* name;
    const char* why;
  } cases[] = {
      {"/dir/file.bin", "file.bin", "after the last slash"},
      {"dir\\sub\\file.bin", "file.bin", "backslashes without a slash"},
      {"/a\\b", "a\\b", "a slash wins over a backslash"},
      {"file.bin", "file.bin", "no separator"},
      {"/", "/", "one character"},
      {"/dir/", "", "a folder has no file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RemoteFileName(c.path), c.name);
  }
}

// Builds the expected times with the machine's own time zone, so that the tables hold wherever the
// tests run.
std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t = {};
  // std::tm counts years from 1900 and months from 0.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime find out whether daylight saving applies on that date; 0 would
  // shift summer rows such as 3 June by an hour in some zones.
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

TEST(ParseListDate, Table) {
  // The first value is the fallback time returned for unreadable dates, the second the year given
  // to each date that is read.
  const ListClock clock{1234567, 2024};
  struct Case {
    const char* text;
    std::int64_t expected;
    const char* why;
  } cases[] = {
      {"jan 15 10:30", LocalTime(2024, 1, 15, 10, 30, 0), "month, day, clock time"},
      {"dec  31\t23:59:58", LocalTime(2024, 12, 31, 23, 59, 58), "seconds, blanks and tabs"},
      {"feb 29 1999", LocalTime(2024, 2, 29, 0, 0, 0), "a year is not read; leap day"},
      {"jun 3 7: 05", LocalTime(2024, 6, 3, 7, 5, 0), "blank after the colon"},
      {"feb 30 10:00", clock.now, "30 February"},
      {"apr 31 10:00", clock.now, "31 April"},
      {"jan 0 10:00", clock.now, "day 0"},
      {"jan 32 10:00", clock.now, "day 32"},
      {"jan 15 24:00", clock.now, "hour 24"},
      {"jan 15 10:60", clock.now, "minute 60"},
      {"jan 15 10:30:60", clock.now, "second 60"},
      {"foo 15 10:30", clock.now, "unknown month"},
      {"an 15 10:30", clock.now, "part of a month name"},
      {"jan 15", clock.now, "nothing after the day"},
      {"jan x 10:30", clock.now, "day not a number"},
      {"", clock.now, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseListDate(c.text, clock), c.expected) << c.text;
  }
  // The day is checked against the clock's year: 29 February passes with 2024 above and falls back
  // to the clock's time, here 5, with 2023.
  EXPECT_EQ(ParseListDate("feb 29 12:00", ListClock{5, 2023}), 5) << "no leap day in 2023";
}

// An unreadable size does not refuse the line, it only becomes 0; a line without a readable date
// is refused.
TEST(ParseListLine, Table) {
  const ListClock clock{1234567, 2024};
  struct Case {
    const char* line;
    bool ok;
    std::uint32_t size;
    std::int64_t time;
    const char* why;
  } cases[] = {
      {"-rw-r--r--    1 owner    group       12345 Jan 15 10:30 name.bin", true, 12345,
       LocalTime(2024, 1, 15, 10, 30, 0), "usual Unix line"},
      {"-rw-r--r--\t1\tftp\tftp\t7\tMAR\t2\t2019\tA.BIN\r\n", true, 7,
       LocalTime(2024, 3, 2, 0, 0, 0), "tabs, upper case, a year"},
      {"-rw-r--r-- 1 o g 99 Jan 15 10:30 my file.bin", true, 99, LocalTime(2024, 1, 15, 10, 30, 0),
       "a blank in the name: text after the minute ignored"},
      {"-rw-r--r-- 1 o g big Jan 15 10:30 a", true, 0, LocalTime(2024, 1, 15, 10, 30, 0),
       "size not a number"},
      {"-rw-r--r-- 1 o g 4294967296 Jan 15 10:30 a", true, 0, LocalTime(2024, 1, 15, 10, 30, 0),
       "size beyond 32 bits is unknown"},
      {"total 12", false, 0, clock.now, "total line"},
      {"-rw-r--r-- 1 o g 12345", false, 0, clock.now, "nothing after the size"},
      {"-rw-r--r-- 1 o g 12345 name", false, 12345, clock.now, "no date"},
      {"", false, 0, clock.now, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Unlike in the other tables, outputs are compared for refused lines too. The 77s must be
    // overwritten: the row without a date still delivers its size 12345, along with the clock's
    // time.
    std::uint32_t size = 77;
    std::int64_t time = 77;
    ASSERT_EQ(ParseListLine(c.line, clock, size, time), c.ok);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(time, c.time);
  }
}

// The name must match as a whole, apart from case and a leading path. Links are refused whether
// the name stands before or after the arrow, since the size in such a line belongs to the link.
TEST(ListLineNames, OnlyTheFileAskedFor) {
  struct Case {
    const char* line;
    const char* name;
    bool names;
    const char* why;
  } cases[] = {
      {"-rw-r--r-- 1 o g 110 Jan 15 10:30 update2.ini", "update2.ini", true, "the file"},
      {"-rw-r--r-- 1 o g 110 Jan 15 10:30 UPDATE2.INI\r\n", "update2.ini", true, "case aside"},
      {"-rw-r--r--\t1\to\tg\t110\tJan\t15\t10:30\tupdate2.ini", "update2.ini", true, "tabs"},
      {"-rw-r--r-- 1 o g 110 Jan 15 10:30 /pub/update2.ini", "update2.ini", true,
       "the path as asked"},
      {"-rw-r--r-- 1 o g 99 Jan 15 10:30 my file.bin", "my file.bin", true, "a blank in it"},
      {"-rw-r--r-- 1 o g 100 Jan 15 10:30 other.ini", "update2.ini", false, "another file"},
      {"-rw-r--r-- 1 o g 100 Jan 15 10:30 old_update2.ini", "update2.ini", false,
       "a name that ends like it"},
      {"lrwxrwxrwx 1 o g 9 Jan 15 10:30 update2.ini -> real.ini", "update2.ini", false, "a link"},
      {"lrwxrwxrwx 1 o g 9 Jan 15 10:30 x -> update2.ini", "update2.ini", false,
       "a link to it: the size is the link's"},
      {"total 12", "update2.ini", false, "a total line"},
      {"update2.ini", "update2.ini", false, "nothing but the name"},
      {"-rw-r--r-- 1 o g 100 Jan 15 10:30 a", "", false, "no name asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ListLineNames(c.line, c.name), c.names);
  }
}

}  // namespace
}  // namespace upd
