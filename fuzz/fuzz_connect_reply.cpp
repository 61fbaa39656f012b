// An HTTP proxy's answer to CONNECT: the status line is read from whatever the proxy sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/connect_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  int status = upd::ParseConnectStatus(line);
  if (status != -1 && (status < 100 || status > 999)) __builtin_trap();
  return 0;
}
