// Texts in the ANSI code page (GBK on the target systems) to and from the UTF-16 of the wide
// system calls.
#pragma once

#include <string>

namespace upd {

// Empty when the text cannot be converted.
std::wstring WideFromAnsi(const std::string& text);
std::string AnsiFromWide(const wchar_t* text);

}  // namespace upd
