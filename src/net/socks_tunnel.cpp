/*
 * Opens a connection through a SOCKS proxy as a straight run of blocking steps, where the first
 * one that fails decides the TunnelResult. OpenSocksTunnel connects to the proxy, lets
 * NegotiateSocks5 settle the login when the version is SOCKS5, then sends the request and judges
 * the reply. The target goes out as an IPv4 address when this side can resolve it, otherwise as a
 * name where the version allows one. A BIND needs a second call: ReadSocksBindReply reads from the
 * same socket after OpenSocksTunnel has returned the listening address.
 */
#include "net/socks_tunnel.h"

#include <string_view>

#include "net/resolver.h"
#include "net/socks_packet.h"

namespace upd {
namespace {

// SOCKS5 has one reply kind whatever the address form. For the older versions the kind follows the
// request that was sent, so a k4a tunnel that resolved the host itself reads the plain SOCKS4
// reply.
int ReplyKindOf(SocksVersion version, bool byAddress) {
  if (version == SocksVersion::k5) return kSocks5Reply;
  return byAddress ? kSocks4Reply : kSocks4aReply;
}

// Greeting, the method the proxy chose and, when it asks for them, user name and password.
int NegotiateSocks5(CSocksPacket& packet, const SocksProxy& proxy, const TunnelTimeouts& timeouts,
                    const StopSignal& stop) {
  const std::uint8_t methods[] = {kSocks5NoAuth, kSocks5UserPassword};
  // The count sends a prefix of the array, so its order matters: without credentials just
  // kSocks5NoAuth is offered.
  if (!packet.SendSocks5Greeting(proxy.credentials ? 2 : 1, methods, timeouts.send)) {
    return kTunnelNetworkFailure;
  }
  if (stop.IsSet()) return kTunnelStopped;
  SocksReply choice;
  if (!packet.ReadReplyInto(choice, kSocks5MethodReply, timeouts.receive)) {
    return kTunnelNetworkFailure;
  }
  if (!CSocksPacket::CheckReply(choice, kSocks5MethodReply)) return kTunnelRefused;
  // A proxy that picks the password method without having been offered it skips this branch and
  // ends as refused below.
  if (choice.status == kSocks5UserPassword && proxy.credentials) {
    if (stop.IsSet()) return kTunnelStopped;
    if (!packet.SendSocks5Credentials(proxy.user, proxy.password, timeouts.send)) {
      return kTunnelNetworkFailure;
    }
    if (stop.IsSet()) return kTunnelStopped;
    if (!packet.ReadReply(kSocks5AuthReply, timeouts.receive)) return kTunnelNetworkFailure;
    return packet.ReplyOk() ? kTunnelOk : kTunnelRefused;
  }
  return choice.status == kSocks5NoAuth ? kTunnelOk : kTunnelRefused;
}

}  // namespace

SocksProxy SocksProxyOf(const ClientProxySettings& settings, SocksVersion version) {
  SocksProxy proxy;
  proxy.version = version;
  proxy.host = settings.host;
  proxy.port = static_cast<unsigned short>(settings.port);
  proxy.credentials = settings.useCredentials;
  proxy.user = settings.user;
  proxy.password = settings.password;
  return proxy;
}

int OpenSocksTunnel(CBufSocket& socket, const SocksProxy& proxy, const std::string& host,
                    unsigned short port, const TunnelTimeouts& timeouts, const StopSignal& stop,
                    SocksBound* bound) {
  const std::uint8_t command = bound != nullptr ? kSocksBind : kSocksConnect;
  unsigned long address = INADDR_NONE;
  // INADDR_NONE stands for "no address". Plain SOCKS4 has to give up then, while SOCKS4a goes on
  // with the name. SOCKS5 does its lookup later, after the negotiation.
  if (proxy.version != SocksVersion::k5) {
    address = ResolveHost(host.c_str(), timeouts.connect, stop.Event());
    if (proxy.version == SocksVersion::k4 && address == INADDR_NONE) return kTunnelNetworkFailure;
  }
  if (stop.IsSet()) return kTunnelStopped;
  if (!socket.ConnectHost(proxy.host, proxy.port, timeouts.connect)) return kTunnelNetworkFailure;
  if (stop.IsSet()) return kTunnelStopped;
  CSocksPacket packet(socket);
  bool sent = false;
  if (proxy.version != SocksVersion::k5) {
    sent = address != INADDR_NONE
               ? packet.SendSocks4Request(command, port, address, proxy.user, timeouts.send)
               : packet.SendSocks4aRequest(command, port, host.c_str(), proxy.user, timeouts.send);
  } else {
    int negotiated = NegotiateSocks5(packet, proxy, timeouts, stop);
    if (negotiated != kTunnelOk) return negotiated;
    address = ResolveHost(host.c_str(), timeouts.connect, stop.Event());
    // The stop event can cut the lookup short, so the flag is checked before a missing address is
    // taken as a reason to send the name.
    if (stop.IsSet()) return kTunnelStopped;
    sent =
        address != INADDR_NONE
            ? packet.SendSocks5Request(command, kSocks5IPv4,
                                       std::string_view(reinterpret_cast<const char*>(&address), 4),
                                       port, timeouts.send)
            : packet.SendSocks5Request(command, kSocks5DomainName, host, port, timeouts.send);
  }
  if (!sent) return kTunnelNetworkFailure;
  if (stop.IsSet()) return kTunnelStopped;
  const int replyKind = ReplyKindOf(proxy.version, address != INADDR_NONE);
  if (!packet.ReadReply(replyKind, timeouts.receive)) return kTunnelNetworkFailure;
  if (!packet.ReplyOk()) return kTunnelRefused;
  if (bound != nullptr) {
    const SocksReply& reply = packet.Reply();
    // SocksBound holds 32 bits of address, so a SOCKS5 answer with a name or an IPv6 address
    // cannot be passed on.
    if (replyKind == kSocks5Reply && reply.addressType != kSocks5IPv4) {
      return kTunnelNetworkFailure;
    }
    bound->address = reply.address;
    // A proxy that answers 0.0.0.0 listens on the address the client reached it at.
    if (bound->address == 0)
      bound->address = ::ntohl(ResolveHost(proxy.host, timeouts.connect, stop.Event()));
    bound->port = reply.port;
  }
  // A stop during the last steps wins even though the tunnel is open.
  return stop.IsSet() ? kTunnelStopped : kTunnelOk;
}

int ReadSocksBindReply(CBufSocket& socket, SocksVersion version, DWORD timeout,
                       const StopSignal& stop) {
  CSocksPacket packet(socket);
  // SOCKS4a BIND requests went out by address whenever one was found; the reply layout of
  // SOCKS4 and SOCKS4a is the same.
  if (!packet.ReadReply(ReplyKindOf(version, version == SocksVersion::k4), timeout)) {
    // A stop wakes the waiting receive, which then looks like a failed read; the flag tells the
    // two apart.
    return stop.IsSet() ? kTunnelStopped : kTunnelNetworkFailure;
  }
  return packet.ReplyOk() ? kTunnelOk : kTunnelRefused;
}

}  // namespace upd
