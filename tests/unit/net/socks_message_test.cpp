// SOCKS client messages byte for byte, and replies read from a scripted byte source.
#include "net/socks_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace upd {
namespace {

// Going through unsigned char keeps bytes from 80 up from turning into negative table indexes. An
// empty input gives an empty text, which is how the table below expresses "builds nothing".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::uint32_t Ipv4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  const unsigned char bytes[4] = {a, b, c, d};
  std::uint32_t networkOrder;
  std::memcpy(&networkOrder, bytes, 4);
  return networkOrder;
}

// The builders already run while the table is being filled; the loop only compares their results.
TEST(SocksMessages, ByteLayouts) {
  const std::uint8_t noAuth[] = {kSocks5NoAuth};
  const std::uint8_t withAuth[] = {kSocks5NoAuth, kSocks5UserPassword};
  const std::string v6(16, '\x01');
  struct Case {
    const char* why;
    std::string bytes;
    std::string hex;
  };
  // Ports are given in host order and go out high byte first: 80 becomes 00 50 and 0x1234 becomes
  // 12 34. In SOCKS4a three zero address bytes followed by a nonzero one announce that a host name
  // follows the user ID. The SOCKS5 request by name is 4 bytes, the length byte 0B for 11 letters,
  // the name and 2 port bytes, 18 in all.
  const Case cases[] = {
      {"SOCKS4 connect, port 80, 10.0.0.1, user u",
       BuildSocks4Request(kSocksConnect, 80, Ipv4(10, 0, 0, 1), "u"),
       "04 01 00 50 0A 00 00 01 75 00"},
      {"SOCKS4 without a user ID",
       BuildSocks4Request(kSocksBind, 0x1234, Ipv4(1, 2, 3, 4), nullptr),
       "04 02 12 34 01 02 03 04 00"},
      {"SOCKS4a, empty user, 11-letter host",
       BuildSocks4aRequest(kSocksConnect, 80, "example.com", ""),
       "04 01 00 50 00 00 00 10 00 65 78 61 6D 70 6C 65 2E 63 6F 6D 00"},
      {"SOCKS5 greeting with credentials", BuildSocks5Greeting(2, withAuth), "05 02 00 02"},
      {"SOCKS5 greeting without", BuildSocks5Greeting(1, noAuth), "05 01 00"},
      {"SOCKS5 connect by name, port 80",
       BuildSocks5Request(kSocksConnect, kSocks5DomainName, "example.com", 80),
       "05 01 00 03 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D 00 50"},
      {"SOCKS5 connect by IPv4 (10 bytes)",
       BuildSocks5Request(kSocksConnect, kSocks5IPv4, std::string("\x7f\0\0\x01", 4), 21),
       "05 01 00 01 7F 00 00 01 00 15"},
      {"SOCKS5 connect by IPv6 is 22 bytes",
       BuildSocks5Request(kSocksConnect, kSocks5IPv6, v6, 0xFFFF),
       "05 01 00 04 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FF FF"},
      {"sub-negotiation", BuildSocks5Credentials("ab", "xyz"), "01 02 61 62 03 78 79 7A"},
      {"sub-negotiation with missing texts", BuildSocks5Credentials(nullptr, nullptr), "01 00 00"},
      {"an IPv4 address of the wrong size builds nothing",
       BuildSocks5Request(kSocksConnect, kSocks5IPv4, "abc", 80), ""},
      {"an unknown address type builds nothing", BuildSocks5Request(kSocksConnect, 2, "abcd", 80),
       ""},
      {"a name longer than its length byte builds nothing",
       BuildSocks5Request(kSocksConnect, kSocks5DomainName, std::string(256, 'a'), 80), ""},
      {"SOCKS4a needs a host name", BuildSocks4aRequest(kSocksConnect, 80, "", "u"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Hex(c.bytes), c.hex);
  }
}

// A name too long for its length byte is cut here, unlike the host name in a connect request,
// which builds nothing at 256 characters.
TEST(SocksMessages, CredentialsAreCutToTheirLengthByte) {
  std::string user(300, 'u');
  std::string bytes = BuildSocks5Credentials(user.c_str(), "p");
  // Three bytes are the version and the two length bytes. The user name fills positions 2 to 256,
  // so the password's length byte is at 257, and it would be elsewhere if the length byte and the
  // cut did not agree.
  ASSERT_EQ(bytes.size(), 3u + 255 + 1);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 255);
  EXPECT_EQ(bytes[257], '\x01');
}

// Hands out a fixed reply byte by byte and answers 256, which no byte can equal, once it is used
// up. The position stops at the end, so the count of consumed bytes never includes attempts to
// read past it.
class ScriptedBytes : public SocksByteSource {
 public:
  explicit ScriptedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  int NextByte() override {
    // Without the cast a byte such as FF could come out as -1 instead of 255 where char is signed.
    return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : 256;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Reading and checking are two questions: a refusal is a reply that was read whole but fails the
// check. The consumed count matters as much as either, because bytes taken beyond the reply would
// be missing from the data that follows it on a connection.
TEST(SocksReplies, ReadAndCheck) {
  struct Case {
    const char* why;
    int kind;
    std::string bytes;
    bool read;
    bool ok;
    std::size_t consumed;
  };
  using std::string;
  // Replies containing zero bytes need the explicit length, or the string would end at the first
  // zero. The literal with "abc" is split because a, b and c are hex digits and would be drawn
  // into the escape before them. Lengths add up as 4 + 4 + 2 = 10 for IPv4, 4 + 1 + 3 + 2 = 10 for
  // the name and 4 + 16 + 2 = 22 for IPv6.
  const Case cases[] = {
      {"SOCKS4 granted", kSocks4Reply, string("\x00\x5a\x00\x50\x0a\x00\x00\x01", 8), true, true,
       8},
      {"SOCKS4 status 91 is a refusal", kSocks4Reply, string("\x00\x5b\0\0\0\0\0\0", 8), true,
       false, 8},
      {"SOCKS4a granted; the version is not checked", kSocks4aReply,
       string("\x04\x5a\0\0\0\0\0\0", 8), true, true, 8},
      {"SOCKS4 reply cut short", kSocks4Reply, string("\x00\x5a\x00", 3), false, false, 3},
      {"method 05 FF fails the check", kSocks5MethodReply, "\x05\xff", true, false, 2},
      {"method 05 01 passes the check", kSocks5MethodReply, "\x05\x01", true, true, 2},
      {"method 05 04 fails the check", kSocks5MethodReply, "\x05\x04", true, false, 2},
      {"sub-negotiation accepted", kSocks5AuthReply, string("\x01\x00", 2), true, true, 2},
      {"sub-negotiation refused", kSocks5AuthReply, "\x01\x01", true, false, 2},
      {"connect reply code 5 stops after 4 bytes", kSocks5Reply, string("\x05\x05\x00\x01XYZ", 7),
       true, false, 4},
      {"connect granted with IPv4", kSocks5Reply, string("\x05\0\0\x01\x7f\0\0\x01\x04\x00", 10),
       true, true, 10},
      {"connect granted with a name", kSocks5Reply,
       string("\x05\0\0\x03\x03"
              "abc\x00\x15",
              10),
       true, true, 10},
      {"connect granted with IPv6", kSocks5Reply, string("\x05\0\0\x04", 4) + string(18, '\x02'),
       true, true, 22},
      {"an unknown address type has no address", kSocks5Reply, string("\x05\0\0\x09\x01\x02", 6),
       true, true, 6},
      {"a name shorter than its length byte", kSocks5Reply, string("\x05\0\0\x03\xff", 5) + "abc",
       false, false, 8},
      {"port missing", kSocks5Reply, string("\x05\0\0\x01\x7f\0\0\x01\x04", 9), false, false, 9},
      {"kind 32 is unknown", 32, "\x05\x00", false, false, 0},
      {"kind 38 is unknown", 38, "\x05\x00", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedBytes in(c.bytes);
    SocksReply reply;
    EXPECT_EQ(ReadSocksReply(in, c.kind, reply), c.read);
    // A reply that could not be read has no verdict to compare, so the ok column has no effect in
    // those rows.
    if (c.read) {
      EXPECT_EQ(CheckSocksReply(reply, c.kind), c.ok);
    }
    // Checked for failed reads as well: an unknown kind must not touch the source at all, and a
    // reply cut short uses up just what was there.
    EXPECT_EQ(in.consumed(), c.consumed);
  }
}

// The builders take the IPv4 address in network order, but the reply gives it in host order: the
// bytes 0A 00 00 01 are read as 0x0A000001.
TEST(SocksReplies, FieldsInHostOrder) {
  ScriptedBytes v4(std::string("\x00\x5a\x12\x34\x0a\x00\x00\x01", 8));
  SocksReply reply;
  ASSERT_TRUE(ReadSocksReply(v4, kSocks4Reply, reply));
  EXPECT_EQ(reply.port, 0x1234);
  EXPECT_EQ(reply.address, 0x0A000001u);

  ScriptedBytes name(std::string("\x05\0\0\x03\x09proxy.lan\x04\x01", 16));
  // The same reply object is used again after the SOCKS4 one, so the zero address below also shows
  // that 0x0A000001 from the earlier read does not linger.
  ASSERT_TRUE(ReadSocksReply(name, kSocks5Reply, reply));
  EXPECT_EQ(reply.boundLength, 9u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.boundAddress.data()), "proxy.lan");
  EXPECT_EQ(reply.port, 0x0401);
  EXPECT_EQ(reply.address, 0u) << "a name is no IPv4 address";

  // The longest name fills the buffer with exactly room for its terminator.
  ScriptedBytes longest(std::string("\x05\0\0\x03\xff", 5) + std::string(255, 'n') +
                        std::string("\x00\x50", 2));
  ASSERT_TRUE(ReadSocksReply(longest, kSocks5Reply, reply));
  EXPECT_EQ(reply.boundLength, 255u);
  // The name takes indexes 0 to 254, which leaves 255 for the terminator.
  EXPECT_EQ(reply.boundAddress[255], 0);
}

}  // namespace
}  // namespace upd
