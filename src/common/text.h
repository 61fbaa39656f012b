// Bounded text helpers for the fixed arrays of the contract, aware of the double-byte ANSI
// code page (GBK, code page 936) the updater runs under: there a "\" byte may be the second
// byte of a character and is then no separator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace upd {

// Lead bytes of code page 936.
constexpr bool IsGbkLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// Length in bytes of the character starting at s[i]: 2 for a lead byte followed by another
// byte, else 1. A lead byte at the very end counts as one byte.
std::size_t GbkCharLength(std::string_view s, std::size_t i);

// ASCII letters lowered; double-byte characters of code page 936 left as they are (their
// second byte may look like a capital letter).
std::string LowerCaseGbk(std::string_view text);

// Index of the first / last single-byte `ch` that is a whole character, or npos.
std::size_t FindCharGbk(std::string_view s, char ch);
std::size_t FindLastCharGbk(std::string_view s, char ch);

// True when the last character of `s` is a single-byte "\".
bool EndsWithBackslash(std::string_view s);

// Longest prefix of `s` of at most `maxBytes` bytes that does not split a character.
std::string_view CutToChars(std::string_view s, std::size_t maxBytes);

// The zero-terminated text inside a fixed array; an array without terminator counts up to
// its size.
std::string_view TextOf(const char* buffer, std::size_t capacity);
template <std::size_t N>
std::string_view TextOf(const char (&buffer)[N]) {
  return TextOf(buffer, N);
}

// The one way texts enter fixed arrays: copies at most capacity-1 bytes, never splits a
// character, always terminates. Returns false when the text had to be cut.
bool CopyText(char* dst, std::size_t capacity, std::string_view src);
template <std::size_t N>
bool CopyText(char (&dst)[N], std::string_view src) {
  return CopyText(dst, N, src);
}

// Appends within the same bounds; returns false (and leaves dst unchanged) when the whole
// text does not fit.
bool AppendText(char* dst, std::size_t capacity, std::string_view src);
template <std::size_t N>
bool AppendText(char (&dst)[N], std::string_view src) {
  return AppendText(dst, N, src);
}

// ASCII letters compared without case; double-byte characters and other bytes exactly.
bool EqualsNoCase(std::string_view a, std::string_view b);
// EqualsNoCase over the first prefix.size() bytes of `text`.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The month (1 to 12) of a three-letter English month name in any case ("jan", "Feb"); 0 for
// anything else.
int MonthOfName(std::string_view name);

}  // namespace upd
