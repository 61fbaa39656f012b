// What an FTP server sends on the control connection, and the ftp:// addresses of the
// server's description files (with a login): reply lines, PASV, SIZE and FEAT answers; and
// the conversion of names between code page 936 and UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/gbk_unicode.h"
#include "common/text_cursor.h"
#include "ftp/ftp_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  upd::FtpUrl url;
  if (upd::ParseFtpUrl(input, url)) {
    if (url.host.empty() || url.port == 0 || url.path.empty() || url.path[0] != '/') {
      __builtin_trap();
    }
    for (const std::string* text : {&url.path, &url.user, &url.password}) {
      for (char c : *text) {
        if (c == '\r' || c == '\n') __builtin_trap();
      }
    }
    if (url.hasLogin && url.user.empty()) __builtin_trap();
  }
  upd::FeatListsUtf8(input);
  // The names of an index and of listings: a conversion that succeeds converts back.
  if (std::optional<std::string> utf8 = upd::Utf8FromGbk(input)) {
    if (upd::GbkFromUtf8(*utf8) != std::string(input)) __builtin_trap();
  }
  if (std::optional<std::string> gbk = upd::GbkFromUtf8(input)) {
    if (upd::Utf8FromGbk(*gbk) != std::string(input)) __builtin_trap();
  }
  upd::FtpReplyAssembler reply;
  upd::TextCursor lines(input);
  upd::FtpReplyAssembler::Step step = upd::FtpReplyAssembler::Step::kMore;
  while (!lines.AtEnd() && step == upd::FtpReplyAssembler::Step::kMore) {
    step = reply.Add(lines.TakeLine().substr(0, upd::kFtpLineOffer - 1));
  }
  if (reply.text().size() > upd::kMaxFtpReplyText) __builtin_trap();
  if (step == upd::FtpReplyAssembler::Step::kDone && (reply.code() < 0 || reply.code() > 999)) {
    __builtin_trap();
  }
  std::string host;
  std::uint16_t port = 0;
  if (upd::ParsePasvReply(input, host, port) && (port == 0 || host.size() > 15)) {
    __builtin_trap();
  }
  std::uint32_t fileSize = 0;
  upd::ParseSizeReply(input, fileSize);
  upd::RemoteFileName(input);
  return 0;
}
