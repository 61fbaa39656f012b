// The HTTP proxy tunnel (CONNECT) at the message level: the request and the reading of the
// proxy's status line. Pure functions over texts.
#pragma once

#include <string>
#include <string_view>

namespace upd {

// Status line of a proxy's answer that the tunnel accepts.
constexpr int kConnectEstablished = 200;

struct ConnectRequestSettings {
  std::string_view host;
  unsigned short port = 0;
  bool credentials = false;  // adds Proxy-Authorization: Basic
  std::string_view user, password;
  std::string_view userAgent;
};

// "CONNECT host:port HTTP/1.1" with Host (and the proxy's credentials). Empty when the host
// is empty or holds a byte that would change the request's shape (control, blank, DEL).
std::string BuildConnectRequest(const ConnectRequestSettings& settings);

// The status code of "HTTP/1.x NNN reason", or -1 when the line is no status line.
int ParseConnectStatus(std::string_view line);

}  // namespace upd
