/*
 * Opens a byte stream to a server and reads and writes through it. Open connects the socket
 * directly or through a proxy, adds a CONNECT tunnel when an HTTP proxy must carry TLS, and runs
 * the TLS handshake last, over whatever path was built. From then on tls_ decides where SendAll,
 * ReadLine and Read go: through the channel when it is set, straight to the socket otherwise. A
 * failed Open leaves the connection closed.
 */
#include "net/connection.h"

#include "net/connect_message.h"

namespace upd {
namespace {

// Lines of a proxy's answer to CONNECT before its empty line; more is no proxy.
constexpr int kMaxConnectReplyLines = 100;
constexpr int kConnectLineOffer = 1024;

}  // namespace

void Connection::Close() {
  // The channel was built on socket_, so it goes first, while the socket is still open.
  tls_.reset();
  socket_.Close();
}

int Connection::Open(const Endpoint& server, const Route& route, const TunnelTimeouts& timeouts,
                     const StopSignal& stop, const TlsTrust& trust, std::string_view userAgent) {
  Close();
  // Close leaves refusal_ alone, so that a reason outlives the Close at the end of a failed Open;
  // the text of an earlier attempt is dropped here.
  refusal_.clear();
  if (!socket_.Create(AF_INET, SOCK_STREAM, 0, kTransferRingSize)) return kTunnelRefused;
  if (stop.IsSet()) return kTunnelStopped;
  int result = kTunnelOk;
  switch (route.kind) {
    case RouteKind::kDirect:
      result = socket_.ConnectHost(server.host.c_str(), server.port, timeouts.connect)
                   ? kTunnelOk
                   : kTunnelNetworkFailure;
      break;
    case RouteKind::kHttpProxy:
      result = socket_.ConnectHost(route.proxy.host, route.proxy.port, timeouts.connect)
                   ? kTunnelOk
                   : kTunnelNetworkFailure;
      // A plain request goes to the proxy naming the whole URL; TLS needs a tunnel.
      if (result == kTunnelOk && server.tls) {
        result = OpenConnectTunnel(server, route, timeouts, stop, userAgent);
      }
      break;
    case RouteKind::kSocks:
      result = OpenSocksTunnel(socket_, route.proxy, server.host, server.port, timeouts, stop);
      break;
  }
  // ConnectHost is not handed `stop`, so a stop raised meanwhile is noticed here, before a
  // handshake starts.
  if (result == kTunnelOk && stop.IsSet()) result = kTunnelStopped;
  if (result == kTunnelOk && server.tls) {
    tls_.reset(new TlsChannel(socket_));
    result = tls_->Handshake(server.host, trust, timeouts.receive, stop);
    if (result == kTunnelRefused) {
      // Built now, because the Close below destroys the channel these texts come from.
      refusal_ = std::string(TlsRefusalText(tls_->Refusal())) + " (" + tls_->Detail() + ")";
    }
  }
  if (result != kTunnelOk) Close();
  return result;
}

int Connection::OpenConnectTunnel(const Endpoint& server, const Route& route,
                                  const TunnelTimeouts& timeouts, const StopSignal& stop,
                                  std::string_view userAgent) {
  ConnectRequestSettings settings;
  settings.host = server.host;
  settings.port = server.port;
  settings.credentials = route.proxy.credentials;
  settings.user = route.proxy.user;
  settings.password = route.proxy.password;
  settings.userAgent = userAgent;
  std::string request = BuildConnectRequest(settings);
  if (request.empty()) return kTunnelRefused;
  int length = static_cast<int>(request.size());
  if (socket_.SendAll(request.data(), length, timeouts.send) != length) {
    return kTunnelNetworkFailure;
  }
  int status = -1;
  for (int line = 0; line < kMaxConnectReplyLines; ++line) {
    if (stop.IsSet()) return kTunnelStopped;
    char text[kConnectLineOffer + 1] = {};
    int read = socket_.ReadLine(text, kConnectLineOffer, timeouts.receive);
    // A wait cut short by the cancel event also ends in -1; the stop signal tells it from a
    // network failure.
    if (read == -1) return stop.IsSet() ? kTunnelStopped : kTunnelNetworkFailure;
    if (line == 0) {
      status = ParseConnectStatus(text);
      // The status line must arrive whole: one that overfills the buffer is refused even when its
      // code could be parsed.
      if (status < 0 || read != 0) {
        refusal_ = "the proxy's answer to CONNECT is no HTTP status line";
        return kTunnelRefused;
      }
      continue;
    }
    if (read == 0 && text[0] == '\0') {
      // Success is reported only after the headers are read to their empty line, so the next bytes
      // on the socket belong to the TLS handshake. A 407, for example, is refused.
      if (status == kConnectEstablished) return kTunnelOk;
      refusal_ = "the proxy refused the tunnel with status " + std::to_string(status);
      return kTunnelRefused;
    }
  }
  refusal_ = "the proxy's answer to CONNECT does not end";
  return kTunnelRefused;
}

int Connection::SendAll(const void* buffer, int length, DWORD timeout) {
  return tls_ ? tls_->SendAll(buffer, length, timeout) : socket_.SendAll(buffer, length, timeout);
}

int Connection::ReadLine(char* buffer, int bufferSize, DWORD timeout) {
  return tls_ ? tls_->ReadLine(buffer, bufferSize, timeout)
              : socket_.ReadLine(buffer, bufferSize, timeout);
}

int Connection::Read(void* buffer, int length, DWORD timeout) {
  return tls_ ? tls_->Read(buffer, length, timeout) : socket_.Read(buffer, length, timeout);
}

}  // namespace upd
