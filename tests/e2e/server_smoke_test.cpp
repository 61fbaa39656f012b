// The test harness end to end: CTest started nginx on a loopback port, a Windows program under
// Wine reaches it through WinSock and reads a file the test put into its document root.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>

#include "test_env.h"

namespace {

TEST(ServerHarness, NginxServesTheDocumentRoot) {
  int port = upd::test::ServerPort("static");
  ASSERT_GT(port, 0);
  std::string root = upd::test::ToNativePath(upd::test::ServerStateFile("static", "docroot"));
  ASSERT_TRUE(upd::test::WriteFileBytes(root + "\\smoke.txt", "hello from nginx"));

  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  DWORD timeout = 5000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET /smoke.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string reply;
  char buf[4096];
  for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::closesocket(s);
  ::WSACleanup();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nhello from nginx"), std::string::npos) << reply;
}

}  // namespace
