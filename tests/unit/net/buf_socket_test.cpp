// CBufSocket against real loopback peers: the scripted fault server and sockets of its own.
#include "net/buf_socket.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/win_handles.h"
#include "net/resolver.h"
#include "net_test_support.h"

namespace upd {
namespace {

using test::ElapsedSince;
using test::OpenTo;
using test::PatternByte;
using test::StartScript;

const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new test::WinsockEnvironment);

TEST(BufSocketLines, LinesArrivingInPieces) {
  CBufSocket s;
  ASSERT_TRUE(StartScript(s, "LINES"));
  struct Line {
    const char* why;
    std::string text;
    int result;
  };
  const Line lines[] = {
      {"CR LF ends a line, split over two receives", "abc", 0},
      {"a bare LF ends a line", "abc", 0},
      {"a CR inside the line stays", "a\rb", 0},
      {"an empty line (CR LF) is empty text", "", 0},
      {"a 2000-byte line fills a 1024 buffer with 1023 bytes", std::string(1023, 'x'), 1},
      {"the rest of the long line comes next", std::string(977, 'x'), 0},
      {"the last line before the close", "tail", 0},
  };
  char buffer[1024];
  for (const Line& line : lines) {
    SCOPED_TRACE(line.why);
    EXPECT_EQ(s.ReadLine(buffer, sizeof buffer, 5000), line.result);
    EXPECT_EQ(std::string(buffer), line.text);
  }
  EXPECT_EQ(s.ReadLine(buffer, sizeof buffer, 5000), -1) << "the peer closed";
}

TEST(BufSocketRead, ReturnsWhatIsBufferedWithoutReceivingAgain) {
  CBufSocket s;
  // The peer holds the connection 20 s after the data: a second receive would wait that long,
  // and no load delays a loopback read by half of it.
  ASSERT_TRUE(StartScript(s, "HOLD 300 20"));
  std::vector<char> buffer(10240);
  DWORD start = ::GetTickCount();
  ASSERT_EQ(s.Read(buffer.data(), 10240, 60000), 300);
  EXPECT_LT(ElapsedSince(start), 10000u) << "a second receive would wait for the held data";
  for (int i = 0; i < 300; ++i) ASSERT_EQ(buffer[i], PatternByte(i));
}

TEST(BufSocketRead, LastDataThenMinusOne) {
  CBufSocket s;
  ASSERT_TRUE(StartScript(s, "CLOSE 50000"));
  std::string got;
  std::vector<char> buffer(7777);  // odd-sized reads make the ring wrap
  for (int i = 0; i < 100 && got.size() < 50000; ++i) {
    int n = s.Read(buffer.data(), static_cast<int>(buffer.size()), 5000);
    ASSERT_GT(n, 0);
    got.append(buffer.data(), n);
  }
  ASSERT_EQ(got.size(), 50000u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], PatternByte(i)) << i;
  // No time-out: missing the close would hold the test until its own time-out.
  EXPECT_EQ(s.Read(buffer.data(), 10, INFINITE), -1);
}

TEST(BufSocketRecv, StalledPeerTimesOut) {
  CBufSocket s;
  // The peer is silent for 20 s, then closes: -1 (not the 0 of the close) is the 500 ms
  // time-out.
  ASSERT_TRUE(StartScript(s, "HOLD 0 20"));
  char buffer[16];
  DWORD start = ::GetTickCount();
  EXPECT_EQ(s.Recv(buffer, sizeof buffer, 500), -1);
  EXPECT_GE(ElapsedSince(start), 450u);
}

TEST(BufSocketRecv, CancelFromAnotherThreadEndsTheWait) {
  UniqueHandle cancel(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  CBufSocket s;
  s.SetCancelEvent(cancel.Get());
  ASSERT_TRUE(StartScript(s, "HOLD 0 20"));
  std::atomic<DWORD> signalledAt{0};
  std::thread canceller([&] {
    ::Sleep(300);
    signalledAt = ::GetTickCount();
    ::SetEvent(cancel.Get());
  });
  char buffer[16];
  DWORD start = ::GetTickCount();
  int result = s.ReadLine(buffer, sizeof buffer, 60000);
  DWORD end = ::GetTickCount();
  canceller.join();
  EXPECT_EQ(result, -1);
  EXPECT_GE(end - start, 250u);
  // Unnoticed, the wait would last while the peer is silent (20 s). The latency itself is
  // measured by net_bench.
  EXPECT_LT(end - signalledAt, 10000u) << "the cancel ends the wait";
}

TEST(BufSocketRecv, CancelWinsOverWaitingData) {
  UniqueHandle cancel(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
  CBufSocket s;
  ASSERT_TRUE(StartScript(s, "HOLD 300 5"));
  ::Sleep(200);
  s.SetCancelEvent(cancel.Get());
  EXPECT_EQ(s.GetByte(5000), 256);
  s.SetCancelEvent(nullptr);
  EXPECT_EQ(s.GetByte(5000), 0) << "the data is still there once the cancel is gone";
}

TEST(BufSocketSend, EchoOfALargeBlock) {
  CBufSocket s;
  ASSERT_TRUE(StartScript(s, "ECHO"));
  std::string block(200000, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
  ASSERT_EQ(s.SendAll(block.data(), static_cast<int>(block.size()), 5000),
            static_cast<int>(block.size()));
  std::string back;
  char buffer[4000];
  for (int i = 0; i < 1000 && back.size() < block.size(); ++i) {
    int n = s.Read(buffer, sizeof buffer, 5000);
    ASSERT_GT(n, 0);
    back.append(buffer, n);
  }
  EXPECT_TRUE(back == block);
}

TEST(BufSocketSend, PeerThatDoesNotReadTimesOut) {
  CBufSocket s;
  // The peer reads nothing for 20 s: ending before that is the 500 ms time-out.
  ASSERT_TRUE(StartScript(s, "SINK 20"));
  std::vector<char> block(64 << 20);
  DWORD start = ::GetTickCount();
  int sent = s.SendAll(block.data(), static_cast<int>(block.size()), 500);
  EXPECT_GE(sent, 0);
  EXPECT_LT(sent, static_cast<int>(block.size()));
  EXPECT_LT(ElapsedSince(start), 15000u);
}

TEST(BufSocketConnect, RefusedPortRecordsTheError) {
  // A port that was just free and has no listener.
  CBufSocket probe;
  ASSERT_TRUE(probe.Create(AF_INET, SOCK_STREAM, 0, kListenerRingSize));
  ASSERT_TRUE(probe.BindPort(0));
  unsigned short port = 0;
  char text[32] = {};
  ASSERT_TRUE(probe.GetLocalAddress(text, sizeof text, &port));
  probe.Close();

  CBufSocket s;
  ASSERT_TRUE(s.Create(AF_INET, SOCK_STREAM, 0, kTransferRingSize));
  EXPECT_FALSE(s.ConnectHost("127.0.0.1", port, 3000));
  EXPECT_EQ(s.GetError(), WSAECONNREFUSED);
}

TEST(BufSocketLifecycle, CloseTwiceAndOperationsWithoutARing) {
  CBufSocket s;
  s.SetError(1234);
  EXPECT_EQ(s.Close(), -1);
  char buffer[8] = {};
  EXPECT_EQ(s.GetByte(100), 256);
  EXPECT_EQ(s.ReadLine(buffer, sizeof buffer, 100), -1);
  EXPECT_EQ(s.Read(buffer, sizeof buffer, 100), -1);
  EXPECT_EQ(s.FillRing(100), 0);
  EXPECT_EQ(s.GetError(), 1234) << "nothing was attempted";

  ASSERT_TRUE(s.Create(AF_INET, SOCK_STREAM, 0, kTransferRingSize));
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.Close(), 0);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.Close(), -1);
  EXPECT_EQ(s.GetByte(100), 256);
}

TEST(BufSocketListen, AcceptAdoptAndExchange) {
  CBufSocket listener;
  ASSERT_TRUE(listener.Create(AF_INET, SOCK_STREAM, 0, kListenerRingSize));
  ASSERT_TRUE(listener.BindPort(0));
  ASSERT_TRUE(listener.Listen(1));
  char text[128] = {};
  unsigned short port = 0;
  ASSERT_TRUE(listener.GetLocalAddress(text, sizeof text, &port));
  EXPECT_STREQ(text, "0.0.0.0");
  ASSERT_NE(port, 0);

  CBufSocket client;
  ASSERT_TRUE(OpenTo(client, port));
  sockaddr_in peer = {};
  int peerLength = sizeof peer;
  UniqueSocket accepted =
      listener.Accept(reinterpret_cast<sockaddr*>(&peer), &peerLength, nullptr, 3000);
  ASSERT_TRUE(accepted.IsValid());
  EXPECT_EQ(peer.sin_addr.s_addr, ::inet_addr("127.0.0.1"));

  CBufSocket server;
  ASSERT_TRUE(server.Create(AF_INET, SOCK_STREAM, 0, kTransferRingSize, std::move(accepted)));
  ASSERT_EQ(client.SendAll("hello\r\n", 7, 3000), 7);
  char line[32];
  EXPECT_EQ(server.ReadLine(line, sizeof line, 3000), 0);
  EXPECT_STREQ(line, "hello");
  ASSERT_EQ(server.SendAll("x", 1, 3000), 1);
  EXPECT_EQ(client.GetByte(3000), 'x');

  // What an active FTP data connection announces: the control connection's local address.
  ASSERT_TRUE(client.GetLocalAddress(text, sizeof text, &port));
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(port, ::ntohs(peer.sin_port));
  char small[4];
  ASSERT_TRUE(client.GetLocalAddress(small, sizeof small, nullptr));
  EXPECT_STREQ(small, "127") << "cut to the buffer, terminated";
}

// The HTTP proxy the transfer tests use: tinyproxy with Basic auth, tunnelling with CONNECT
// to the scripted peer.
TEST(BufSocketPeers, TunnelThroughTinyproxy) {
  struct Case {
    const char* why;
    const char* authorization;
    const char* status;
  };
  const Case cases[] = {
      {"right credentials (updater:s3cret)", "Proxy-Authorization: Basic dXBkYXRlcjpzM2NyZXQ=\r\n",
       "HTTP/1.0 200 Connection established"},
      {"no credentials", "", "HTTP/1.0 407 Proxy Authentication Required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CBufSocket s;
    ASSERT_TRUE(OpenTo(s, upd::test::ServerPort("net_tinyproxy")));
    std::string target = "127.0.0.1:" + std::to_string(upd::test::ServerPort("net_fault"));
    std::string request =
        "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n" + c.authorization + "\r\n";
    ASSERT_EQ(s.SendAll(request.data(), static_cast<int>(request.size()), 5000),
              static_cast<int>(request.size()));
    char line[256];
    ASSERT_EQ(s.ReadLine(line, sizeof line, 5000), 0);
    EXPECT_STREQ(line, c.status);
    if (c.authorization[0] == '\0') continue;
    int headerLines = 0;  // the rest of the proxy's header block, up to its empty line
    while (s.ReadLine(line, sizeof line, 5000) == 0 && line[0] != '\0') {
      ASSERT_LT(++headerLines, 20);
    }
    ASSERT_EQ(s.SendAll("CLOSE 2\n", 8, 5000), 8);
    EXPECT_EQ(s.GetByte(5000), 0);
    EXPECT_EQ(s.GetByte(5000), 1);
  }
}

TEST(BufSocketListen, AcceptEndsOnTimeOutAndOnTheExtraEvent) {
  CBufSocket listener;
  ASSERT_TRUE(listener.Create(AF_INET, SOCK_STREAM, 0, kListenerRingSize));
  ASSERT_TRUE(listener.BindPort(0));
  ASSERT_TRUE(listener.Listen(1));
  DWORD start = ::GetTickCount();
  EXPECT_FALSE(listener.Accept(nullptr, nullptr, nullptr, 300).IsValid());
  EXPECT_GE(ElapsedSince(start), 250u);

  // Without the event this wait has no end: the test's time-out would end it.
  UniqueHandle stop(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
  EXPECT_FALSE(listener.Accept(nullptr, nullptr, stop.Get(), INFINITE).IsValid());
}

std::atomic<int> g_lookups{0};

// Far longer than the time-outs below; its answer shows a caller that waited for it.
unsigned long SlowLookup(const char*) {
  ++g_lookups;
  ::Sleep(20000);
  return ::inet_addr("10.9.8.7");
}

unsigned long CountingLookup(const char*) {
  ++g_lookups;
  return ::inet_addr("10.1.2.3");
}

TEST(BufSocketResolve, DottedAddressNeedsNoLookup) {
  g_lookups = 0;
  SetLookupForTest(CountingLookup);
  EXPECT_EQ(ResolveHost("10.0.0.1"), ::inet_addr("10.0.0.1"));
  EXPECT_EQ(g_lookups, 0);
  EXPECT_EQ(ResolveHost("updates.example"), ::inet_addr("10.1.2.3"));
  EXPECT_EQ(g_lookups, 1);
  SetLookupForTest(nullptr);
  EXPECT_EQ(ResolveHost(nullptr), INADDR_NONE);
}

TEST(BufSocketResolve, RealLookupOfLocalhost) {
  EXPECT_EQ(ResolveHost("localhost", 10000), ::inet_addr("127.0.0.1"));
}

TEST(BufSocketResolve, LookupThatDoesNotAnswerIsAbandoned) {
  SetLookupForTest(SlowLookup);
  unsigned long address = ResolveHost("dead.dns.example", 300);
  SetLookupForTest(nullptr);
  EXPECT_EQ(address, INADDR_NONE) << "a caller that waited would have the late answer";

  CBufSocket s;
  ASSERT_TRUE(s.Create(AF_INET, SOCK_STREAM, 0, kTransferRingSize));
  SetLookupForTest(SlowLookup);
  EXPECT_FALSE(s.ConnectHost("dead.dns.example", 80, 300)) << "the connect time-out bounds it";
  SetLookupForTest(nullptr);
}

// A stop must end a transfer that is still looking its server up, however long the time-out.
TEST(BufSocketResolve, LookupIsAbandonedAtTheStop) {
  UniqueHandle stop(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
  ASSERT_TRUE(stop.IsValid());
  SetLookupForTest(SlowLookup);
  const unsigned long address = ResolveHost("dead.dns.example", INFINITE, stop.Get());
  SetLookupForTest(nullptr);
  EXPECT_EQ(address, INADDR_NONE) << "a lookup that ignored the stop would have the late answer";
}

}  // namespace
}  // namespace upd
