// One SOCKS exchange over a CBufSocket already connected to the proxy: each message sent
// whole, each reply read byte by byte with the receive time-out. A new packet per attempt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/buf_socket.h"
#include "net/socks_message.h"

namespace upd {

class CSocksPacket {
 public:
  explicit CSocksPacket(CBufSocket& socket) : socket_(socket) {}

  // `port` in host order; `address` in network order.
  bool SendSocks4Request(std::uint8_t command, std::uint16_t port, std::uint32_t address,
                         const char* userId, DWORD timeout);
  bool SendSocks4aRequest(std::uint8_t command, std::uint16_t port, const char* host,
                          const char* userId, DWORD timeout);
  bool SendSocks5Greeting(std::uint8_t methodCount, const std::uint8_t* methods, DWORD timeout);
  bool SendSocks5Credentials(const char* user, const char* password, DWORD timeout);
  bool SendSocks5Request(std::uint8_t command, std::uint8_t addressType, std::string_view address,
                         std::uint16_t port, DWORD timeout);

  // Reads into the packet's own reply and remembers the kind.
  bool ReadReply(int kind, DWORD timeout);
  // Reads into the caller's record; also remembers the kind.
  bool ReadReplyInto(SocksReply& reply, int kind, DWORD timeout);
  // The packet's own reply checked against the remembered kind.
  bool ReplyOk() const { return CheckReply(reply_, kind_); }
  static bool CheckReply(const SocksReply& reply, int kind) { return CheckSocksReply(reply, kind); }

  const SocksReply& Reply() const { return reply_; }

 private:
  bool SendPacket(const std::string& bytes, DWORD timeout);

  CBufSocket& socket_;
  SocksReply reply_;
  int kind_ = 0;
};

}  // namespace upd
