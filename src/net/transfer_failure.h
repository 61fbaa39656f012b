// Why a transfer failed, for the log line of a failed download: the address asked for and
// the server's answer (an HTTP status, an FTP reply) or the connection's reason (a Winsock
// error, a TLS refusal). Each client keeps the last one; the download task hands it to the
// session with the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "env/system_error.h"

namespace upd {

struct TransferFailure {
  std::string address;  // the URL asked for, never with a password
  std::string reason;  // "HTTP 404 Not Found", "FTP 550 No such file.", "connect: error 10061: ..."
  int status = 0;      // the HTTP status or FTP reply that refused; 0 when none came
  std::uint32_t retryAfterMs = 0;  // an HTTP 429 or 503's Retry-After; 0 when it gave none

  bool IsSet() const { return !reason.empty(); }
  void Clear() {
    address.clear();
    reason.clear();
    status = 0;
    retryAfterMs = 0;
  }
  // "<address>: <reason>"; empty when nothing is known.
  std::string Text() const {
    if (reason.empty()) return {};
    return address.empty() ? reason : address + ": " + reason;
  }
};

// "<step>: <the system's text for the socket error>"; a wait that ended without an error
// (nothing came in time, or the peer closed) says so.
inline std::string SocketReason(std::string_view step, int error) {
  std::string text(step);
  text += ": ";
  text += error != 0 ? SystemErrorText(static_cast<unsigned long>(error))
                     : std::string("no answer in time, or the connection was closed");
  return text;
}

}  // namespace upd
