// A response header block straight from a server, fed line by line as the client reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_message.h"

// Splits the input into lines for the header builder, then parses the collected block against a
// fixed target and traps on a broken result. A block reported as too large ends the run before
// parsing. Input that runs out before kEnd is still parsed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  upd::HeaderBlockBuilder builder;
  // Pieces of at most 1023 bytes, as the socket's line reader hands them over.
  while (!input.empty()) {
    std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    // A line of 1023 bytes plus LF is whole; with 1024, the first piece is 1023 bytes and not
    // whole, and the last byte follows with the LF.
    bool whole = lf != std::string_view::npos && lf <= 1023;
    if (line.size() > 1023) line = line.substr(0, 1023);
    // An empty line still consumes its LF, so the loop always advances.
    input.remove_prefix(line.size() + (whole ? 1 : 0));
    if (whole && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    upd::HeaderBlockBuilder::Step step = builder.Add(line, whole);
    if (step == upd::HeaderBlockBuilder::kTooLarge) {
      if (builder.text().size() > upd::kMaxHeaderBlock + 1025) __builtin_trap();
      return 0;
    }
    if (step == upd::HeaderBlockBuilder::kEnd) break;
  }
  upd::HttpTarget target;
  target.Set("http://origin.test:8080/dir/sub/file.zip");
  upd::HttpResponse response;
  int outcome = upd::ParseResponseHeaders(builder.text(), 1234, target, response);
  if (outcome == upd::kHttpRedirected) {
    std::string host, path;
    int port = 0;
    // After a redirect, the target's fields must match a fresh parse of its URL.
    if (!upd::ParseUrl(target.url, host, path, port) || host != target.host ||
        path != target.path || port != target.port || path.empty() || path[0] != '/') {
      __builtin_trap();
    }
  } else if (target.url != "http://origin.test:8080/dir/sub/file.zip") {
    __builtin_trap();
  }
  if (outcome == upd::kHttpUsable && (response.status < 100 || response.status > 299)) {
    __builtin_trap();
  }
  return 0;
}
