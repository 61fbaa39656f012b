/*
 * Builds the text that asks an HTTP proxy for a tunnel and reads the status code from its answer;
 * neither function does any I/O.
 */
#include "net/connect_message.h"

#include <cstdint>

#include "common/text_cursor.h"
#include "common/base64.h"

namespace upd {

std::string BuildConnectRequest(const ConnectRequestSettings& s) {
  if (s.host.empty() || s.port == 0) return std::string();
  for (char c : s.host) {
    // A CR or LF in the host would end the line early; the cast keeps bytes from 0x80 up from
    // comparing as negative.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::string();
  }
  std::string authority(s.host);
  authority += ':';
  authority += std::to_string(s.port);
  std::string r = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (s.credentials) {
    std::string pair(s.user);
    pair += ':';
    pair += s.password;
    r += "Proxy-Authorization: Basic " + EncodeBase64(pair) + "\r\n";
  }
  if (!s.userAgent.empty()) {
    r += "User-Agent: ";
    r += s.userAgent;
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

int ParseConnectStatus(std::string_view line) {
  TextCursor in(line);
  std::uint64_t major = 0, minor = 0, code = 0;
  if (!in.ConsumeNoCase("HTTP/") || !in.TakeUnsigned(major, 9, 1) || !in.Consume('.') ||
      !in.TakeUnsigned(minor, 9, 1) || in.SkipBlanks() == 0 || !in.TakeUnsigned(code, 999, 3) ||
      code < 100) {
    return -1;
  }
  // "HTTP/1.1 200" passes without a reason, while "HTTP/1.1 200x" gives -1.
  if (!in.AtEnd() && in.SkipBlanks() == 0) return -1;
  return static_cast<int>(code);
}

}  // namespace upd
