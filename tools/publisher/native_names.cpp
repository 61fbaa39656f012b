#include "native_names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>

#include <cerrno>
#endif

namespace upd::publisher {

#ifdef _WIN32

std::filesystem::path PathOf(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  }
  return std::filesystem::path(wide);
}

std::filesystem::path ClientPathOf(std::string_view gbk) { return PathOf(gbk); }

bool NativeName(const std::filesystem::path& path, std::string* text) {
  // Separators are set before the conversion: a "\" byte may be half of a GBK character.
  std::wstring wide = path.generic_wstring();
  text->clear();
  if (wide.empty()) return true;
  BOOL lossy = FALSE;
  int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  text->assign(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        &(*text)[0], n, nullptr, nullptr);
  return true;
}

std::string Native(const std::filesystem::path& path) {
  std::string text;
  NativeName(path, &text);
  return text;
}

#else

namespace {

// The whole text in the other encoding; false when a character has no form there or the
// input is not a text of its encoding.
bool Convert(const char* to, const char* from, std::string_view in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buffer(in.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = &buffer[0];
  std::size_t dstLeft = buffer.size();
  // GBK takes at most two bytes per character and UTF-8 at most three per GBK pair, so one
  // buffer of twice the input holds every result; a full buffer counts as a failure.
  bool ok = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1) &&
            srcLeft == 0 && ::iconv(cd, nullptr, nullptr, &dst, &dstLeft) == 0;
  ::iconv_close(cd);
  if (ok) out->assign(buffer.data(), buffer.size() - dstLeft);
  return ok;
}

}  // namespace

std::filesystem::path PathOf(std::string_view text) { return std::filesystem::path(text); }

std::filesystem::path ClientPathOf(std::string_view gbk) {
  std::string utf8;
  return Convert("UTF-8", "CP936", gbk, &utf8) ? std::filesystem::path(utf8)
                                               : std::filesystem::path();
}

bool NativeName(const std::filesystem::path& path, std::string* text) {
  return Convert("CP936", "UTF-8", path.generic_string(), text);
}

std::string Native(const std::filesystem::path& path) { return path.string(); }

#endif

}  // namespace upd::publisher
