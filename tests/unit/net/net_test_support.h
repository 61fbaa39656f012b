// What the socket and SOCKS tests share: WinSock for the whole test program, the scripted
// loopback peer (tests/servers/net_fault_server.py) and a clock.
#pragma once

#include <winsock2.h>

#include <gtest/gtest.h>

#include <string>

#include "net/buf_socket.h"
#include "test_env.h"

namespace upd::test {

class WinsockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { ::WSACleanup(); }
};

inline DWORD ElapsedSince(DWORD start) { return ::GetTickCount() - start; }

// A stream socket with the transfer clients' ring, connected to a loopback server.
inline bool OpenTo(CBufSocket& s, int port, DWORD timeout = 5000) {
  return port > 0 && s.Create(AF_INET, SOCK_STREAM, 0, kTransferRingSize) &&
         s.ConnectHost("127.0.0.1", static_cast<unsigned short>(port), timeout);
}

// Connects to the fault server and sends one command line ("HOLD 300 5").
inline bool StartScript(CBufSocket& s, const std::string& command) {
  std::string line = command + "\n";
  return OpenTo(s, ServerPort("net_fault")) && s.SendAll(line.data(), static_cast<int>(line.size()),
                                                         5000) == static_cast<int>(line.size());
}

// The byte the fault server sends at position i of its pattern.
inline char PatternByte(std::size_t i) { return static_cast<char>(i % 256); }

}  // namespace upd::test
