// URLs and Location values as a server or an index may give them: the request built from a
// parsed URL must stay one request, and the file name must stay one safe name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "env/path_rules.h"
#include "http/http_message.h"

namespace {

void CheckRequest(const upd::HttpTarget& t) {
  upd::HttpRequestSettings s;
  s.url = t.url;
  s.host = t.host;
  s.path = t.path;
  s.viaHttpProxy = t.url.size() % 2 == 0;
  std::string request = upd::BuildRequest(upd::kHttpGet, s, 0, "");
  std::size_t end = request.find("\r\n\r\n");
  if (end + 4 != request.size()) __builtin_trap();
  // Control bytes appear only as the "\r\n" that end the header lines.
  for (std::size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(request[i]);
    if (c == '\r' && request[i + 1] == '\n') {
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  upd::HttpTarget target;
  if (target.Set(input)) CheckRequest(target);
  std::string name = upd::FileNameFromPath(target.Set(input) ? target.path : input);
  if (!upd::IsValidFileName(name) || !upd::IsSafeRelativeName(name)) __builtin_trap();

  upd::HttpTarget base;
  base.Set("http://h:81/a/b/c.zip");
  std::string ftp;
  int outcome = upd::FollowLocation(input, base, ftp);
  if (outcome == upd::kHttpRedirected) CheckRequest(base);
  if (outcome == upd::kHttpToFtp && ftp != input) __builtin_trap();
  return 0;
}
