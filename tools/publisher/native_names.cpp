#include "native_names.h"

#ifdef _WIN32
#include <windows.h>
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

#else

std::filesystem::path PathOf(std::string_view text) { return std::filesystem::path(text); }

bool NativeName(const std::filesystem::path& path, std::string* text) {
  *text = path.generic_string();
  return true;
}

#endif

std::string Native(const std::filesystem::path& path) {
  std::string text;
  NativeName(path, &text);
  return text;
}

}  // namespace upd::publisher
