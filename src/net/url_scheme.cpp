#include "net/url_scheme.h"

#include "common/text.h"

namespace upd {

namespace {

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string ServerOf(const char* address) {
  std::string lowered = LowerCaseGbk(address == nullptr ? "" : address);
  std::string_view text = lowered;
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return {};
  return std::string(text.substr(0, text.find('/', scheme + 3)));
}

int SchemeOf(const char* address) {
  std::string lowered = LowerCaseGbk(address == nullptr ? "" : address);
  std::string_view text = lowered;
  // White space bytes are never part of a double-byte character, so a plain skip is safe.
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  if (StartsWith(text, "http://")) return kSchemeHttp;
  if (StartsWith(text, "https://")) return kSchemeHttps;
  if (StartsWith(text, "ftp://")) return kSchemeFtp;
  if (StartsWith(text, "file://")) return kSchemeFile;
  return kSchemeNone;
}

std::string WithoutPassword(std::string_view address) {
  std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::string(address);
  std::size_t authority = scheme + 3;
  std::size_t end = address.find('/', authority);
  std::size_t at = address.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(address);
  std::size_t colon = address.substr(0, at).find(':', authority);
  if (colon == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, colon)) + std::string(address.substr(at));
}

bool JoinAddress(char* out, std::size_t capacity, std::initializer_list<const char*> parts) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  for (const char* part : parts) {
    if (part != nullptr && !AppendText(out, capacity, part)) {
      out[0] = '\0';
      return false;
    }
  }
  return true;
}

}  // namespace upd
