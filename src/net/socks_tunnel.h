// The SOCKS 4, 4a and 5 exchanges of both transfer clients, run over a socket already
// created: connect to the proxy, negotiate, and ask it to connect to a server (or, for an
// active FTP data connection, to listen for one), with a stop check between the steps.
#pragma once

#include <cstdint>
#include <string>

#include "net/buf_socket.h"
#include "net/proxy_rules.h"
#include "net/stop_signal.h"

namespace upd {

// Results of the connection steps; the transfer clients share the numbers.
enum TunnelResult : int {
  kTunnelOk = 0,
  kTunnelNetworkFailure = 1,  // a connect, send or reply read failed
  kTunnelStopped = 2,
  kTunnelRefused = 3,  // the proxy or the server refused, or nothing usable was offered
};

enum class SocksVersion { k4, k4a, k5 };

struct SocksProxy {
  SocksVersion version = SocksVersion::k5;
  const char* host = "";
  unsigned short port = 0;
  bool credentials = false;  // SOCKS5 also offers user name and password
  const char* user = "";     // also the SOCKS4 user ID
  const char* password = "";
};

// A client's proxy settings as the tunnel takes them (the texts stay the client's).
SocksProxy SocksProxyOf(const ClientProxySettings& settings, SocksVersion version);

// The time-outs of one connection, in ms.
struct TunnelTimeouts {
  DWORD connect = 60000;
  DWORD send = 60000;
  DWORD receive = 60000;

  // The launcher's values; 0 leaves a time-out as it is.
  void Update(DWORD sendMs, DWORD receiveMs, DWORD connectMs) {
    if (sendMs != 0) send = sendMs;
    if (receiveMs != 0) receive = receiveMs;
    if (connectMs != 0) connect = connectMs;
  }
};

// Where a proxy listens for a BIND, in host order.
struct SocksBound {
  std::uint32_t address = 0;
  unsigned short port = 0;
};

// Connects `socket` to the proxy and asks it to CONNECT to host:port, or with `bound` given
// to BIND for a connection from host:port (filled with where the proxy listens). SOCKS4
// needs the address here; SOCKS4a hands a name this side cannot resolve to the proxy.
int OpenSocksTunnel(CBufSocket& socket, const SocksProxy& proxy, const std::string& host,
                    unsigned short port, const TunnelTimeouts& timeouts, const StopSignal& stop,
                    SocksBound* bound = nullptr);

// The proxy's second reply to a BIND, which announces the server's connection.
int ReadSocksBindReply(CBufSocket& socket, SocksVersion version, DWORD timeout,
                       const StopSignal& stop);

}  // namespace upd
