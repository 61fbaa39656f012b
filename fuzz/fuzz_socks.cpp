// SOCKS replies from a hostile proxy: the first byte picks the reply kind (including unknown
// ones), the rest is what the proxy sends. The message builders get the same bytes as texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/socks_message.h"

namespace {

class FuzzBytes : public upd::SocksByteSource {
 public:
  FuzzBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  int NextByte() override { return pos_ < size_ ? data_[pos_++] : 256; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  int kind = upd::kSocks4Reply - 1 + data[0] % 7;
  FuzzBytes in(data + 1, size - 1);
  upd::SocksReply reply;
  if (upd::ReadSocksReply(in, kind, reply)) {
    upd::CheckSocksReply(reply, kind);
    if (reply.boundLength > 255 || reply.boundAddress[reply.boundLength] != 0) std::abort();
  }

  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string built = upd::BuildSocks4aRequest(upd::kSocksConnect, 80, text.c_str(), text.c_str());
  if (!built.empty() && built.size() != 10 + 2 * std::string(text.c_str()).size()) std::abort();
  built = upd::BuildSocks5Request(upd::kSocksConnect, data[0] % 5, text, 80);
  built = upd::BuildSocks5Credentials(text.c_str(), text.c_str());
  if (built.size() > 3 + 2 * upd::kMaxSocksText) std::abort();
  return 0;
}
