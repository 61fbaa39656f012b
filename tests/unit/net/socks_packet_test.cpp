// CSocksPacket on real sockets: dante and microsocks for the real exchanges and refusals,
// the scripted peer for the bytes on the wire and for replies that break off.
#include "net/socks_packet.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>

#include "net_test_support.h"

namespace upd {
namespace {

using test::OpenTo;
using test::ServerPort;

// Registered while globals are initialised, before the tests are run. GoogleTest owns the object
// and deletes it, so nothing here may.
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new test::WinsockEnvironment);

// Each send and each read gets this limit anew, so an exchange of several steps can take a
// multiple of it.
constexpr DWORD kTimeout = 5000;

unsigned short FaultPort() { return static_cast<unsigned short>(ServerPort("net_fault")); }

// One command on a control connection of the scripted peer; its one-line answer.
std::string FaultControl(const std::string& command) {
  // Every command has a connection of its own, which closes when this function returns.
  CBufSocket s;
  char answer[4096] = {};
  if (!test::StartScript(s, command) || s.ReadLine(answer, sizeof answer, kTimeout) != 0) {
    // The ASSERT macros need a void function, so a failure is returned as a text that no caller
    // expects and shows up in its comparison.
    return "(no answer)";
  }
  return answer;
}

std::string Ipv4Bytes(const char* dotted) {
  unsigned long address = ::inet_addr(dotted);
  return std::string(reinterpret_cast<const char*>(&address), 4);
}

// After a granted exchange the socket is a tunnel to the scripted peer.
void ExpectTunnelToFaultServer(CBufSocket& s) {
  // The command travels through the proxy, so the expected bytes 0, 1 and 2 can come back only if
  // the proxy is connected to the scripted peer and no byte of its own reply is left unread in
  // front of them.
  ASSERT_EQ(s.SendAll("CLOSE 3\n", 8, kTimeout), 8);
  char bytes[3] = {};
  int got = 0;
  // One read may return fewer bytes than asked for. Three rounds are enough, since each one must
  // bring at least one byte or the assertion ends the check.
  for (int i = 0; i < 3 && got < 3; ++i) {
    int n = s.Read(bytes + got, 3 - got, kTimeout);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(bytes, 3), std::string("\0\1\2", 3));
}

// The defaults describe an exchange that stopped before the step in question. A method of -1 means
// no method reply arrived, and authOk starts as true because a proxy that asks for no credentials
// has not refused any.
struct Socks5Result {
  bool methodOk = false;
  int method = -1;
  bool authOk = true;
  bool requestRead = false;
  bool granted = false;
  SocksReply reply;
};

// The SOCKS5 exchange as the transfer clients run it, without their stop checks.
Socks5Result RunSocks5(CBufSocket& s, bool credentials, const char* user, const char* password,
                       std::uint8_t addressType, const std::string& address, unsigned short port) {
  Socks5Result r;
  CSocksPacket packet(s);
  const std::uint8_t methods[] = {kSocks5NoAuth, kSocks5UserPassword};
  SocksReply methodReply;
  // Both methods are always in the array; the count decides how many are offered. Without
  // credentials only the first, no authentication, goes out.
  if (!packet.SendSocks5Greeting(credentials ? 2 : 1, methods, kTimeout) ||
      !packet.ReadReplyInto(methodReply, kSocks5MethodReply, kTimeout)) {
    return r;
  }
  // Stored before the check, so a caller can still see the FF of a proxy that accepts none of the
  // offered methods.
  r.method = methodReply.status;
  r.methodOk = CSocksPacket::CheckReply(methodReply, kSocks5MethodReply);
  if (!r.methodOk) return r;
  if (r.method == kSocks5UserPassword) {
    // The order of the operands matters: if the proxy picks user and password although none were
    // offered, the exchange ends here without sending the texts, which may be null.
    r.authOk = credentials && packet.SendSocks5Credentials(user, password, kTimeout) &&
               packet.ReadReply(kSocks5AuthReply, kTimeout) && packet.ReplyOk();
    if (!r.authOk) return r;
  }
  // A refusal still counts as read. Reply code 2, for example, gives requestRead true and granted
  // false, which tells a proxy that said no from one that did not answer properly.
  r.requestRead = packet.SendSocks5Request(kSocksConnect, addressType, address, port, kTimeout) &&
                  packet.ReadReply(kSocks5Reply, kTimeout);
  r.granted = r.requestRead && packet.ReplyOk();
  // The packet ends with this function, so the caller gets the reply in the result.
  r.reply = packet.Reply();
  return r;
}

TEST(SocksDante, Socks4ConnectAndRefusal) {
  struct Case {
    const char* why;
    const char* target;
    bool granted;
    int status;
  };
  const Case cases[] = {
      {"a target the rules pass", "127.0.0.1", true, 90},
      {"a target a rule blocks", "127.0.0.2", false, 91},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, ServerPort("net_dante")));
    CSocksPacket packet(s);
    // The port is passed in host order but the address in network order, as inet_addr returns it.
    ASSERT_TRUE(packet.SendSocks4Request(kSocksConnect, FaultPort(), ::inet_addr(c.target),
                                         "updater", kTimeout));
    ASSERT_TRUE(packet.ReadReply(kSocks4Reply, kTimeout));
    EXPECT_EQ(packet.ReplyOk(), c.granted);
    EXPECT_EQ(packet.Reply().status, c.status);
    if (c.granted) ExpectTunnelToFaultServer(s);
  }
}

// All targets use the scripted peer's port, so a granted request can be proved by talking to that
// peer, and the blocked one differs only in its address.
TEST(SocksDante, Socks5ByAddressByNameAndRefusal) {
  struct Case {
    const char* why;
    std::uint8_t type;
    std::string address;
    bool granted;
    int code;
  };
  const Case cases[] = {
      {"IPv4 address", kSocks5IPv4, Ipv4Bytes("127.0.0.1"), true, 0},
      {"host name resolved by the proxy", kSocks5DomainName, "localhost", true, 0},
      {"blocked target: reply code 2, read as 4 bytes", kSocks5IPv4, Ipv4Bytes("127.0.0.2"), false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, ServerPort("net_dante")));
    Socks5Result r = RunSocks5(s, false, nullptr, nullptr, c.type, c.address, FaultPort());
    ASSERT_TRUE(r.methodOk);
    EXPECT_EQ(r.method, kSocks5NoAuth);
    // This holds for the blocked target too, since a refusal is a complete reply. Without it the
    // status compared below would mean nothing.
    ASSERT_TRUE(r.requestRead);
    EXPECT_EQ(r.granted, c.granted);
    EXPECT_EQ(r.reply.status, c.code);
    // A refusal is read only as far as its first 4 bytes, so it has no bound address to compare.
    if (c.granted) {
      EXPECT_EQ(r.reply.addressType, kSocks5IPv4);
      EXPECT_EQ(r.reply.boundLength, 4u);
      ExpectTunnelToFaultServer(s);
    }
  }
}

// Active FTP through SOCKS: the first reply names where the proxy listens, the second
// announces the incoming connection on the same socket.
TEST(SocksDante, BindAnnouncesTheIncomingConnection) {
  for (bool socks5 : {false, true}) {
    SCOPED_TRACE(socks5 ? "SOCKS5 bind" : "SOCKS4 bind");
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, ServerPort("net_dante")));
    CSocksPacket packet(s);
    // Both replies of a bind have the same layout, so one kind serves for the two reads.
    int kind = socks5 ? kSocks5Reply : kSocks4Reply;
    if (socks5) {
      const std::uint8_t noAuth = kSocks5NoAuth;
      ASSERT_TRUE(packet.SendSocks5Greeting(1, &noAuth, kTimeout));
      ASSERT_TRUE(packet.ReadReply(kSocks5MethodReply, kTimeout));
      ASSERT_TRUE(packet.SendSocks5Request(kSocksBind, kSocks5IPv4, Ipv4Bytes("127.0.0.1"), 2121,
                                           kTimeout));
    } else {
      ASSERT_TRUE(packet.SendSocks4Request(kSocksBind, 2121, ::inet_addr("127.0.0.1"), "updater",
                                           kTimeout));
    }
    ASSERT_TRUE(packet.ReadReply(kind, kTimeout));
    ASSERT_TRUE(packet.ReplyOk());
    EXPECT_EQ(packet.Reply().address, 0x7F000001u);
    ASSERT_NE(packet.Reply().port, 0);

    CBufSocket incoming;
    // The connection has to be made between the two reads. The proxy has nothing to announce
    // before it, so reading the second reply first would just run into the time-out.
    ASSERT_TRUE(OpenTo(incoming, packet.Reply().port));
    ASSERT_TRUE(packet.ReadReply(kind, kTimeout));
    EXPECT_TRUE(packet.ReplyOk());
    ASSERT_EQ(incoming.SendAll("data\n", 5, kTimeout), 5);
    char line[16];
    // What is sent on the incoming connection comes out on the socket that asked for the bind.
    // Five bytes go in and ReadLine returns the four before the line feed.
    EXPECT_EQ(s.ReadLine(line, sizeof line, kTimeout), 0);
    EXPECT_STREQ(line, "data");
  }
}

TEST(SocksMicrosocks, UserAndPassword) {
  struct Case {
    const char* why;
    bool credentials;
    const char* password;
    bool methodOk;
    bool authOk;
    bool granted;
  };
  // In the last row authOk is true although nothing was granted: the exchange ends at the method
  // reply, so the sub-negotiation is never reached and the default stands.
  const Case cases[] = {
      {"right password", true, "s3cret", true, true, true},
      {"wrong password is refused in the sub-negotiation", true, "wrong", true, false, false},
      {"no acceptable method without credentials (05 FF)", false, nullptr, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, ServerPort("net_microsocks")));
    Socks5Result r = RunSocks5(s, c.credentials, "updater", c.password, kSocks5IPv4,
                               Ipv4Bytes("127.0.0.1"), FaultPort());
    EXPECT_EQ(r.methodOk, c.methodOk);
    EXPECT_EQ(r.authOk, c.authOk);
    EXPECT_EQ(r.granted, c.granted);
    if (!c.credentials) {
      EXPECT_EQ(r.method, 0xFF);
    }
    if (c.granted) ExpectTunnelToFaultServer(s);
  }
}

// Each block closes its socket at the closing brace, before LAST asks on a separate connection for
// the bytes the peer received.
TEST(SocksWire, MessagesAsTheProxyReceivesThem) {
  {
    SCOPED_TRACE("SOCKS4: port 80, 10.0.0.1, user u");
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, FaultPort()));
    CSocksPacket packet(s);
    ASSERT_TRUE(
        packet.SendSocks4Request(kSocksConnect, 80, ::inet_addr("10.0.0.1"), "u", kTimeout));
    ASSERT_TRUE(packet.ReadReply(kSocks4Reply, kTimeout));
    EXPECT_TRUE(packet.ReplyOk());
    EXPECT_EQ(packet.Reply().port, 80);
    EXPECT_EQ(packet.Reply().address, 0x0A000001u);
  }
  // Version 04, command 01, port 0050, address 0a000001, then the user ID 75 with its terminator.
  EXPECT_EQ(FaultControl("LAST"), "040100500a0000017500");
  {
    SCOPED_TRACE("SOCKS4a: port 80, empty user, 11-letter host");
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, FaultPort()));
    CSocksPacket packet(s);
    ASSERT_TRUE(packet.SendSocks4aRequest(kSocksConnect, 80, "example.com", "", kTimeout));
    ASSERT_TRUE(packet.ReadReply(kSocks4aReply, kTimeout));
    EXPECT_TRUE(packet.ReplyOk());
  }
  EXPECT_EQ(FaultControl("LAST"), "0401005000000010006578616d706c652e636f6d00");
  {
    SCOPED_TRACE("SOCKS5 with credentials and a host name");
    // The script has one group for each reply: method 02 chosen, credentials accepted, and a grant
    // with an IPv4 address of zeros and port 0050. The proxy's side is fixed beforehand, so it
    // does not depend on what the client sends.
    ASSERT_EQ(FaultControl("SCRIPT 0502 0100 05000001000000000050"), "OK");
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, FaultPort()));
    Socks5Result r = RunSocks5(s, true, "ab", "xyz", kSocks5DomainName, "example.com", 80);
    EXPECT_TRUE(r.granted);
  }
  // The three messages appear as one run of bytes, because they went out on the same connection.
  EXPECT_EQ(FaultControl("LAST"),
            "05020002"                                // greeting
            "010261620378797a"                        // sub-negotiation
            "050100030b6578616d706c652e636f6d0050");  // connect request
}

TEST(SocksWire, RepliesThatBreakOff) {
  struct Case {
    const char* why;
    const char* script;
    int kind;
    bool read;
    bool ok;
    // The value 256 means that no byte is expected, and the check below is then skipped.
    int nextByte;  // what the socket holds after the reply
  };
  // The scripts are hex. In 05050001585958 the first four bytes are the refusal and 58 is the
  // letter X, the next byte on the socket. In 05000003ff616263 the length byte promises 255
  // characters but only three follow.
  const Case cases[] = {
      {"SOCKS4 status 91", "005b000000000000", kSocks4Reply, true, false, 256},
      {"SOCKS4 reply cut after 3 bytes", "005a00", kSocks4Reply, false, false, 256},
      {"SOCKS5 code 5 leaves address and port unread", "05050001585958", kSocks5Reply, true, false,
       'X'},
      {"SOCKS5 name shorter than its length byte", "05000003ff616263", kSocks5Reply, false, false,
       256},
      {"SOCKS5 bound name read whole", "05000003036c616e0015", kSocks5Reply, true, true, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    bool socks5 = c.kind == kSocks5Reply;
    // A SOCKS5 client first needs an answer to its greeting, so 0500 is put in front and the reply
    // under test comes second.
    ASSERT_EQ(FaultControl(std::string("SCRIPT ") + (socks5 ? "0500 " : "") + c.script), "OK");
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, FaultPort()));
    CSocksPacket packet(s);
    if (socks5) {
      const std::uint8_t noAuth = kSocks5NoAuth;
      ASSERT_TRUE(packet.SendSocks5Greeting(1, &noAuth, kTimeout));
      ASSERT_TRUE(packet.ReadReply(kSocks5MethodReply, kTimeout));
      ASSERT_TRUE(packet.SendSocks5Request(kSocksConnect, kSocks5IPv4, Ipv4Bytes("10.0.0.1"), 80,
                                           kTimeout));
    } else {
      ASSERT_TRUE(
          packet.SendSocks4Request(kSocksConnect, 80, ::inet_addr("10.0.0.1"), "", kTimeout));
    }
    // No time-out: a cut reply that is not seen as cut would hold the test until its own.
    EXPECT_EQ(packet.ReadReply(c.kind, INFINITE), c.read);
    if (c.read) {
      EXPECT_EQ(packet.ReplyOk(), c.ok);
    }
    if (c.nextByte != 256) {
      // Shows that reading stopped right after the fourth byte; otherwise a later byte of the
      // script would turn up here.
      EXPECT_EQ(s.GetByte(kTimeout), c.nextByte);
    }
    // Just one row has ok set, so its values are written out here: three letters, "lan" and port
    // 0015. A further row that succeeds would need its own expectations.
    if (c.ok) {
      EXPECT_EQ(packet.Reply().boundLength, 3u);
      EXPECT_STREQ(reinterpret_cast<const char*>(packet.Reply().boundAddress.data()), "lan");
      EXPECT_EQ(packet.Reply().port, 0x15);
    }
  }
}

}  // namespace
}  // namespace upd
