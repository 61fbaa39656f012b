// The connection the HTTP client reads and writes, whatever lies below it: a direct socket,
// a SOCKS 4/4a/5 tunnel, an HTTP proxy (plain requests go to it as they are; TLS goes through
// a CONNECT tunnel), and TLS on top of any of them.
#pragma once

#include <memory>
#include <string>

#include "net/buf_socket.h"
#include "net/socks_tunnel.h"
#include "net/stop_signal.h"
#include "net/tls_channel.h"

namespace upd {

// How the connection reaches its server.
enum class RouteKind { kDirect, kHttpProxy, kSocks };

struct Route {
  RouteKind kind = RouteKind::kDirect;
  // The proxy: host, port and credentials (Basic for an HTTP proxy); the version for kSocks.
  SocksProxy proxy;
};

struct Endpoint {
  std::string host;
  unsigned short port = 0;
  bool tls = false;
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The owner's stop event; it cuts short every receive wait.
  void SetCancelEvent(HANDLE cancel) { socket_.SetCancelEvent(cancel); }

  // Opens a fresh connection to `server` along `route`: kTunnelOk, kTunnelNetworkFailure,
  // kTunnelStopped or kTunnelRefused (a proxy or the TLS check refused; Refusal() says why).
  // `userAgent` goes into a CONNECT request.
  int Open(const Endpoint& server, const Route& route, const TunnelTimeouts& timeouts,
           const StopSignal& stop, const TlsTrust& trust, std::string_view userAgent);
  void Close();
  bool IsOpen() const { return socket_.IsOpen(); }
  bool IsSecure() const { return tls_ != nullptr; }
  // CBufSocket's, through TLS when the connection has it.
  CBufSocket::Idle IdleInput() const {
    return tls_ && tls_->HasPendingInput() ? CBufSocket::Idle::kBytes : socket_.IdleInput();
  }

  // As CBufSocket's, through TLS when the connection has it.
  int SendAll(const void* buffer, int length, DWORD timeout);
  int ReadLine(char* buffer, int bufferSize, DWORD timeout);
  int Read(void* buffer, int length, DWORD timeout);
  int GetError() const { return socket_.GetError(); }

  // Why the last Open was refused, for the log; empty when it was not.
  const std::string& Refusal() const { return refusal_; }

 private:
  int OpenConnectTunnel(const Endpoint& server, const Route& route, const TunnelTimeouts& timeouts,
                        const StopSignal& stop, std::string_view userAgent);

  CBufSocket socket_;
  std::unique_ptr<TlsChannel> tls_;
  std::string refusal_;
};

}  // namespace upd
