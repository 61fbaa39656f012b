/*
 * Turns SOCKS requests into byte strings and parses the proxy's replies, without touching a
 * socket. The builders share helpers that cut text at its zero byte and write ports high byte
 * first. Input that cannot be sent gives an empty string, which the sender has to take as a
 * failure; credentials are cut to fit instead. A reply is handled in two steps: reading fills a
 * record and fails when bytes are missing, and checking then judges the status. Both steps need
 * the same reply kind, because it decides the layout and which status means success.
 */
#include "net/socks_message.h"

#include <cstring>

namespace upd {

namespace {

// The view borrows the caller's text and must not outlive it; null becomes an empty view.
std::string_view TextUpToZero(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// Port 1080 is 0x0438 and goes out as 04 38, whatever the machine's own byte order.
void PutPort(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

std::string Socks4Head(std::uint8_t command, std::uint16_t port) {
  std::string out;
  out += '\x04';
  out += static_cast<char>(command);
  PutPort(out, port);
  return out;
}

// Reads `count` bytes; false as soon as one is missing.
bool TakeBytes(SocksByteSource& in, unsigned char* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    int byte = in.NextByte();
    // The source's 256 for "no byte" has to be caught before the cast, which would turn it into an
    // ordinary 0.
    if (byte < 0 || byte > 255) return false;
    out[i] = static_cast<unsigned char>(byte);
  }
  return true;
}

std::uint16_t Big16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t Big32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

std::string BuildSocks4Request(std::uint8_t command, std::uint16_t port, std::uint32_t address,
                               const char* userId) {
  std::string_view user = TextUpToZero(userId);
  if (user.size() > kMaxSocksText) return {};
  std::string out = Socks4Head(command, port);
  char bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);  // already in network order
  out.append(bytes, sizeof bytes);
  out.append(user);
  out += '\0';
  return out;
}

std::string BuildSocks4aRequest(std::uint8_t command, std::uint16_t port, const char* host,
                                const char* userId) {
  std::string_view user = TextUpToZero(userId);
  std::string_view name = TextUpToZero(host);
  // An empty name is refused since the proxy would have nothing to resolve; an empty user ID is
  // allowed and leaves just its zero byte.
  if (user.size() > kMaxSocksText || name.empty() || name.size() > kMaxSocksText) return {};
  std::string out = Socks4Head(command, port);
  // 0.0.0.x with x non-zero asks the proxy to resolve the name that follows the user ID.
  out.append("\0\0\0\x10", 4);
  out.append(user);
  out += '\0';
  out.append(name);
  out += '\0';
  return out;
}

std::string BuildSocks5Greeting(std::uint8_t methodCount, const std::uint8_t* methods) {
  if (methodCount > 0 && methods == nullptr) return {};
  std::string out;
  out += '\x05';
  // Offering methods 0 and 2 gives the bytes 05 02 00 02.
  out += static_cast<char>(methodCount);
  out.append(reinterpret_cast<const char*>(methods), methodCount);
  return out;
}

std::string BuildSocks5Credentials(const char* user, const char* password) {
  // Without the cut, a 256-byte text would get the length byte 0 and the proxy would misread what
  // follows.
  std::string_view name = TextUpToZero(user).substr(0, kMaxSocksText);
  std::string_view secret = TextUpToZero(password).substr(0, kMaxSocksText);
  std::string out;
  out += '\x01';
  out += static_cast<char>(name.size());
  out.append(name);
  out += static_cast<char>(secret.size());
  out.append(secret);
  return out;
}

std::string BuildSocks5Request(std::uint8_t command, std::uint8_t addressType,
                               std::string_view address, std::uint16_t port) {
  std::string out;
  out += '\x05';
  out += static_cast<char>(command);
  out += '\0';
  out += static_cast<char>(addressType);
  // A name needs a length byte, the fixed-size addresses do not. An IPv4 request is 4 + 4 + 2 = 10
  // bytes long, one for "a.com" 4 + 1 + 5 + 2 = 12.
  switch (addressType) {
    case kSocks5IPv4:
      if (address.size() != 4) return {};
      break;
    case kSocks5IPv6:
      if (address.size() != 16) return {};
      break;
    case kSocks5DomainName:
      address = address.substr(0, address.find('\0'));
      if (address.empty() || address.size() > kMaxSocksText) return {};
      out += static_cast<char>(address.size());
      break;
    default:
      return {};
  }
  out.append(address);
  PutPort(out, port);
  return out;
}

bool ReadSocksReply(SocksByteSource& in, int kind, SocksReply& reply) {
  // Cleared first, so that a failed read leaves nothing of an earlier reply in the caller's
  // record.
  reply = SocksReply();
  unsigned char bytes[8];
  switch (kind) {
    case kSocks4Reply:
    case kSocks4aReply:
      if (!TakeBytes(in, bytes, 8)) return false;
      reply.version = bytes[0];
      reply.status = bytes[1];
      reply.port = Big16(bytes + 2);
      reply.address = Big32(bytes + 4);
      return true;
    case kSocks5MethodReply:
    case kSocks5AuthReply:
      if (!TakeBytes(in, bytes, 2)) return false;
      reply.version = bytes[0];
      reply.status = bytes[1];
      return true;
    case kSocks5Reply:
      break;
    default:
      return false;
  }
  if (!TakeBytes(in, bytes, 4)) return false;
  reply.version = bytes[0];
  reply.status = bytes[1];
  reply.reserved = bytes[2];
  reply.addressType = bytes[3];
  // A refusal's address and port are left unread; the check fails on the code.
  if (reply.status != 0) return true;
  std::size_t length = 0;
  if (reply.addressType == kSocks5IPv4) {
    length = 4;
  } else if (reply.addressType == kSocks5IPv6) {
    length = 16;
  } else if (reply.addressType == kSocks5DomainName) {
    unsigned char nameLength = 0;
    if (!TakeBytes(in, &nameLength, 1)) return false;
    length = nameLength;  // at most 255: the buffer holds it with its terminator
  }
  if (!TakeBytes(in, reply.boundAddress.data(), length)) return false;
  reply.boundLength = length;
  reply.boundAddress[length] = 0;
  // For a name or an IPv6 address this number stays 0, and the bytes are found in boundAddress
  // alone.
  if (reply.addressType == kSocks5IPv4) reply.address = Big32(reply.boundAddress.data());
  if (!TakeBytes(in, bytes, 2)) return false;
  reply.port = Big16(bytes);
  return true;
}

// The kind matters: SOCKS4 grants with 90, SOCKS5 with 0. For the method reply this is a coarse
// test that stops 255, "no acceptable method"; the caller still has to compare the choice with
// what it offered.
bool CheckSocksReply(const SocksReply& reply, int kind) {
  switch (kind) {
    case kSocks4Reply:
    case kSocks4aReply:
      return reply.status == kSocks4Granted;
    case kSocks5MethodReply:
      return reply.status <= 3;
    case kSocks5AuthReply:
    case kSocks5Reply:
      return reply.status == 0;
    default:
      return false;
  }
}

}  // namespace upd
