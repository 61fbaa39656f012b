// How a response frames its body: the chunked decoder fed in every split, and the framing
// and range checks of the header parser.
#include <gtest/gtest.h>

#include <string>

#include "http/chunked_decoder.h"
#include "http/http_message.h"

namespace upd {
namespace {

using Status = ChunkedDecoder::Status;

// Feeds `raw` in pieces of `step` bytes; the body decoded and the last status.
Status Decode(const std::string& raw, std::size_t step, std::string* body) {
  ChunkedDecoder d;
  body->clear();
  Status s = Status::kMore;
  for (std::size_t at = 0; at < raw.size() && s == Status::kMore; at += step) {
    s = d.Feed(std::string_view(raw).substr(at, step), *body);
  }
  return s;
}

TEST(ChunkedDecoder, BodiesInEverySplit) {
  struct Case {
    std::string raw;
    Status status;
    std::string body;
    const char* why;
  } cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Status::kDone, "hello world", "two chunks"},
      {"A;name=value\r\n0123456789\r\n0\r\n\r\n", Status::kDone, "0123456789",
       "hex size with an extension"},
      {"3 \r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\nafter", Status::kDone, "abc",
       "trailer fields skipped, bytes after the end ignored"},
      {"3\nabc\n0\n\n", Status::kDone, "abc", "bare LF line ends"},
      {"000004\r\nabcd\r\n0\r\n\r\n", Status::kDone, "abcd", "leading zeros"},
      {"5\r\nhel", Status::kMore, "hel", "cut inside a chunk"},
      {"5\r\nhello\r\n", Status::kMore, "hello", "cut before the last chunk"},
      {"5\r\nhello\r\n0\r\n", Status::kMore, "hello", "cut inside the trailer"},
      {"\r\nabc", Status::kBad, "", "no size"},
      {"zz\r\nabc", Status::kBad, "", "size that is no hex number"},
      {"5x\r\nhello", Status::kBad, "", "junk after the size"},
      {"100000000\r\n", Status::kBad, "", "size beyond 32 bits"},
      {"3\r\nabcX\r\n0\r\n\r\n", Status::kBad, "abc", "chunk longer than its size"},
      {"3\r\nabc\r\r\n0\r\n\r\n", Status::kBad, "abc", "two CRs after the data"},
      {"1;" + std::string(kMaxChunkSizeLine, 'e') + "\r\nx\r\n0\r\n\r\n", Status::kBad, "",
       "size line over its cap"},
      {"0\r\nX: " + std::string(kMaxChunkTrailer, 't') + "\r\n\r\n", Status::kBad, "",
       "trailer over its cap"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.raw.size()}) {
      SCOPED_TRACE(std::string(c.why) + ", pieces of " + std::to_string(step));
      std::string body;
      EXPECT_EQ(Decode(c.raw, step, &body), c.status);
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(ChunkedDecoder, StaysBadAndDone) {
  ChunkedDecoder d;
  std::string body;
  EXPECT_EQ(d.Feed("q\r\n", body), Status::kBad);
  EXPECT_EQ(d.Feed("3\r\nabc\r\n", body), Status::kBad);
  EXPECT_TRUE(body.empty());
  ChunkedDecoder done;
  EXPECT_EQ(done.Feed("0\r\n\r\n", body), Status::kDone);
  EXPECT_EQ(done.Feed("3\r\nabc\r\n", body), Status::kDone);
  EXPECT_TRUE(body.empty()) << "nothing after the end is body";
}

TEST(ParseResponseHeaders, OneFramingOnly) {
  struct Case {
    const char* block;
    int outcome;
    std::uint32_t length;
    bool chunked;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", kHttpUsable, 0, true, "chunked"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n", kHttpUsable, 0, true,
       "name and value in any case"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 9\r\n", kHttpUsable, 9, false,
       "the same length twice"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9, 9\r\n", kHttpUsable, 9, false, "a list that agrees"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 110\r\n", kHttpUnusable, 0, false,
       "two lengths that disagree"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9, 10\r\n", kHttpUnusable, 0, false,
       "a list that disagrees"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n", kHttpUnusable, 0, false,
       "a length with junk"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n", kHttpUnusable, 0,
       false, "a length beside chunked"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n", kHttpUnusable, 0, false,
       "a coding the client cannot undo"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n", kHttpUnusable, 0,
       false, "any other coding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpTarget t;
    ASSERT_TRUE(t.Set("http://h/a.bin"));
    HttpResponse r;
    EXPECT_EQ(ParseResponseHeaders(c.block, 7, t, r), c.outcome);
    EXPECT_EQ(r.contentLength, c.length);
    EXPECT_EQ(r.chunked, c.chunked);
  }
}

TEST(CheckRangeAnswer, OnlyTheRangeAskedContinuesTheFile) {
  struct Case {
    const char* block;
    std::uint32_t asked;
    RangeAnswer answer;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 206 P\r\nContent-Range: bytes 1000-4999/5000\r\n", 1000, RangeAnswer::kResumed,
       "the range asked"},
      {"HTTP/1.1 206 P\r\nContent-Range: bytes 1000-1999/*\r\n", 1000, RangeAnswer::kResumed,
       "total unknown"},
      {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-4999/5000\r\n", 1000, RangeAnswer::kWrongRange,
       "from the start instead"},
      {"HTTP/1.1 206 P\r\nContent-Range: bytes 1200-4999/5000\r\n", 1000, RangeAnswer::kWrongRange,
       "further on"},
      {"HTTP/1.1 206 P\r\n", 1000, RangeAnswer::kWrongRange, "no Content-Range"},
      {"HTTP/1.1 206 P\r\nContent-Range: items 1000-1/2\r\n", 1000, RangeAnswer::kWrongRange,
       "another unit"},
      {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-9/10\r\n", 0, RangeAnswer::kWrongRange,
       "a part nobody asked for"},
      {"HTTP/1.1 200 OK\r\n", 1000, RangeAnswer::kWhole, "the range ignored"},
      {"HTTP/1.1 200 OK\r\n", 0, RangeAnswer::kWhole, "no range asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpTarget t;
    ASSERT_TRUE(t.Set("http://h/a.bin"));
    HttpResponse r;
    ASSERT_EQ(ParseResponseHeaders(c.block, 7, t, r), kHttpUsable);
    EXPECT_EQ(CheckRangeAnswer(c.asked, r), c.answer);
  }
}

}  // namespace
}  // namespace upd
