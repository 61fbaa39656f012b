/*
 * Joins the SOCKS message builders and the reply parser to a buffered socket. A send builds the
 * bytes and passes them on whole; a read wraps the socket as a byte source for the parser. The
 * kind of the latest read is remembered, so that the packet's own reply can be checked afterwards.
 */
#include "net/socks_packet.h"

namespace upd {

namespace {

// Lives for one reply. The time-out is handed to the socket anew for each byte, so it does not
// bound the reply as a whole.
class SocketBytes : public SocksByteSource {
 public:
  SocketBytes(CBufSocket& socket, DWORD timeout) : socket_(socket), timeout_(timeout) {}
  int NextByte() override { return socket_.GetByte(timeout_); }

 private:
  CBufSocket& socket_;
  DWORD timeout_;
};

}  // namespace

bool CSocksPacket::SendPacket(const std::string& bytes, DWORD timeout) {
  // An empty string is how a builder rejects its arguments; nothing is sent then.
  if (bytes.empty()) return false;
  int length = static_cast<int>(bytes.size());
  return socket_.SendAll(bytes.data(), length, timeout) == length;
}

bool CSocksPacket::SendSocks4Request(std::uint8_t command, std::uint16_t port,
                                     std::uint32_t address, const char* userId, DWORD timeout) {
  return SendPacket(BuildSocks4Request(command, port, address, userId), timeout);
}

bool CSocksPacket::SendSocks4aRequest(std::uint8_t command, std::uint16_t port, const char* host,
                                      const char* userId, DWORD timeout) {
  return SendPacket(BuildSocks4aRequest(command, port, host, userId), timeout);
}

bool CSocksPacket::SendSocks5Greeting(std::uint8_t methodCount, const std::uint8_t* methods,
                                      DWORD timeout) {
  return SendPacket(BuildSocks5Greeting(methodCount, methods), timeout);
}

bool CSocksPacket::SendSocks5Credentials(const char* user, const char* password, DWORD timeout) {
  return SendPacket(BuildSocks5Credentials(user, password), timeout);
}

bool CSocksPacket::SendSocks5Request(std::uint8_t command, std::uint8_t addressType,
                                     std::string_view address, std::uint16_t port, DWORD timeout) {
  return SendPacket(BuildSocks5Request(command, addressType, address, port), timeout);
}

bool CSocksPacket::ReadReply(int kind, DWORD timeout) {
  return ReadReplyInto(reply_, kind, timeout);
}

bool CSocksPacket::ReadReplyInto(SocksReply& reply, int kind, DWORD timeout) {
  // Set even when the read fails or fills the caller's record. After a read into another record,
  // check that record with CheckReply, since ReplyOk would pair the old reply_ with the new kind.
  kind_ = kind;
  SocketBytes in(socket_, timeout);
  return ReadSocksReply(in, kind, reply);
}

}  // namespace upd
