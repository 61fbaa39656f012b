/*
 * Converts file names between byte texts and filesystem paths, with one set of functions built two
 * ways. On Windows the bytes pass through UTF-16 and the ANSI code page, so they are GBK only
 * where that page is 936; elsewhere paths hold UTF-8 and GBK is converted explicitly.
 */
#include "native_names.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <optional>

#include "common/gbk_unicode.h"

namespace upd::publisher {

#ifdef _WIN32

std::filesystem::path PathOf(std::string_view text) {
  // MultiByteToWideChar fails on a length of 0, so empty text returns early.
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  }
  return std::filesystem::path(wide);
}

std::filesystem::path RealPathOf(std::string_view gbk) { return PathOf(gbk); }

bool NativeName(const std::filesystem::path& path, std::string* text) {
  // Separators are set before the conversion: a "\" byte may be half of a GBK character.
  std::wstring wide = path.generic_wstring();
  text->clear();
  if (wide.empty()) return true;
  BOOL lossy = FALSE;
  // The sizing call also detects loss: without best-fit, a character lacking an exact form sets
  // lossy instead of becoming a look-alike.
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
  // The result is ignored because a failed conversion leaves text empty.
  NativeName(path, &text);
  return text;
}

std::string ConsoleText(std::string_view text) { return std::string(text); }

#else

std::filesystem::path PathOf(std::string_view text) { return std::filesystem::path(text); }

std::filesystem::path RealPathOf(std::string_view gbk) {
  std::optional<std::string> utf8 = Utf8FromGbk(gbk);
  return utf8 ? std::filesystem::path(*utf8) : std::filesystem::path();
}

bool NativeName(const std::filesystem::path& path, std::string* text) {
  std::optional<std::string> gbk = GbkFromUtf8(path.generic_string());
  // Unlike the Windows version, failure leaves *text unchanged.
  if (!gbk) return false;
  *text = *std::move(gbk);
  return true;
}

std::string Native(const std::filesystem::path& path) { return path.string(); }

std::string ConsoleText(std::string_view text) {
  // Tested first, since UTF-8 bytes can also be valid GBK: C3 A9 (é) would become 茅.
  if (IsUtf8Text(text)) return std::string(text);
  std::optional<std::string> utf8 = Utf8FromGbk(text);
  return utf8 ? *std::move(utf8) : std::string(text);
}

#endif

}  // namespace upd::publisher
