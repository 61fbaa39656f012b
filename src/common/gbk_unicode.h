// Names in code page 936 (GBK, the updater's own texts) and in Unicode (what servers, object
// stores and other systems hold). Pure table lookups, the same on every platform; a name
// that has no form on the other side gives no value rather than a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace upd {

// None for bytes that are no code page 936 text: a lead byte without its trail byte, a code
// the code page leaves unassigned, the byte 0xFF.
std::optional<std::u16string> Utf16FromGbk(std::string_view gbk);
// None for a character code page 936 lacks or a lone surrogate.
std::optional<std::string> GbkFromUtf16(std::u16string_view utf16);

// The same through UTF-8; GbkFromUtf8 also refuses bytes that are not UTF-8 (overlong forms,
// surrogates, characters beyond the Basic Multilingual Plane, which the code page lacks).
std::optional<std::string> Utf8FromGbk(std::string_view gbk);
std::optional<std::string> GbkFromUtf8(std::string_view utf8);

// How a request names a file to a server: as UTF-8, the form servers, object stores and
// trees copied from Windows hold names in, or as the code page 936 bytes that trees written
// by older tools carry.
enum class NameForm { kUtf8, kCodePage };
constexpr NameForm OtherForm(NameForm form) {
  return form == NameForm::kUtf8 ? NameForm::kCodePage : NameForm::kUtf8;
}
// A code page 936 text in `form`; one that has no UTF-8 form stays in its bytes.
std::string NameInForm(std::string_view gbk, NameForm form);

// True for well-formed UTF-8 (no overlong form, surrogate or value beyond U+10FFFF).
bool IsUtf8Text(std::string_view text);

// True when every byte is below 0x80: the text is the same in every form.
bool IsAsciiText(std::string_view text);

}  // namespace upd
