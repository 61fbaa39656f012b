// SOCKS 4, 4a and 5 (RFC 1928, RFC 1929 sub-negotiation), client side, without a socket:
// the client messages as bytes and the proxy's replies read from a byte source and checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace upd {

// Which reply is expected; it selects how the reply is read and checked.
enum SocksReplyKind : int {
  kSocks4Reply = 33,
  kSocks4aReply = 34,
  kSocks5MethodReply = 35,
  kSocks5AuthReply = 36,
  kSocks5Reply = 37,
};

constexpr std::uint8_t kSocksConnect = 1;
constexpr std::uint8_t kSocksBind = 2;
constexpr std::uint8_t kSocks5NoAuth = 0;
constexpr std::uint8_t kSocks5UserPassword = 2;
constexpr std::uint8_t kSocks5IPv4 = 1;
constexpr std::uint8_t kSocks5DomainName = 3;
constexpr std::uint8_t kSocks5IPv6 = 4;
constexpr std::uint8_t kSocks4Granted = 90;

// Longest user ID or host name a request carries (the SOCKS5 length byte's limit).
constexpr std::size_t kMaxSocksText = 255;

struct SocksReply {
  std::uint8_t version = 0;
  std::uint8_t status = 0;  // SOCKS4 status, chosen method, sub-negotiation status, reply code
  std::uint8_t reserved = 0;
  std::uint8_t addressType = 0;  // SOCKS5 connect reply only
  std::uint16_t port = 0;        // host order
  std::uint32_t address = 0;     // host order; SOCKS4 replies and SOCKS5 type 1
  // The SOCKS5 bound address as it arrived (4 or 16 bytes, or the name), zero-terminated.
  std::array<unsigned char, kMaxSocksText + 1> boundAddress = {};
  std::size_t boundLength = 0;
};

// The messages, all numbers in network order. `address` of a SOCKS4 request is an IPv4
// address in network order. Texts are taken up to their first zero byte. Empty when a text
// is longer than kMaxSocksText or an address does not match its type.
std::string BuildSocks4Request(std::uint8_t command, std::uint16_t port, std::uint32_t address,
                               const char* userId);
std::string BuildSocks4aRequest(std::uint8_t command, std::uint16_t port, const char* host,
                                const char* userId);
std::string BuildSocks5Greeting(std::uint8_t methodCount, const std::uint8_t* methods);
// Each text is cut to the 255 bytes its length byte can carry; null counts as empty.
std::string BuildSocks5Credentials(const char* user, const char* password);
// `address`: 4 bytes for type 1, the name (without length byte) for type 3, 16 for type 4.
std::string BuildSocks5Request(std::uint8_t command, std::uint8_t addressType,
                               std::string_view address, std::uint16_t port);

// The next reply byte 0..255, or 256 when none arrived.
class SocksByteSource {
 public:
  virtual int NextByte() = 0;

 protected:
  ~SocksByteSource() = default;
};

// Reads one reply of `kind` byte by byte. False when a byte is missing or the kind is
// unknown. A SOCKS5 connect reply with a non-zero code stops after its fourth byte.
bool ReadSocksReply(SocksByteSource& in, int kind, SocksReply& reply);

// Whether the reply grants what was asked; the version byte is not checked.
bool CheckSocksReply(const SocksReply& reply, int kind);

}  // namespace upd
