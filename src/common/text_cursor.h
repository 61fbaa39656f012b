// The one small tokenizer for the text protocols and formats (HTTP headers, FTP replies,
// PASV and listing lines, dates, version texts): a cursor over a view, with chainable reads
// that either take what they expect or leave the cursor where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace upd {

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  std::string_view Rest() const { return text_.substr(pos_); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  // Takes `c` when it is next.
  bool Consume(char c);
  // Takes `word` when it is next, ASCII letters compared without case.
  bool ConsumeNoCase(std::string_view word);
  // Skips blanks and tabs; returns how many.
  std::size_t SkipBlanks();
  // Takes everything up to (not including) the first `c`, or the rest.
  std::string_view TakeUntil(char c);
  // Takes everything up to the first blank or tab, or the rest.
  std::string_view TakeWord();
  // Takes a line up to "\n" (consumed) without its "\r".
  std::string_view TakeLine();
  // Decimal digits into an unsigned value; fails (taking nothing) without a digit or when the
  // value exceeds `max`. At most `maxDigits` digits are read.
  bool TakeUnsigned(std::uint64_t& out, std::uint64_t max = UINT64_MAX, std::size_t maxDigits = 20);
  // Optional sign and decimal digits as a signed 64-bit number that saturates at its limits.
  // Without digits it gives 0 and takes nothing.
  std::int64_t TakeSaturatingInt64();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// `text` without blanks, tabs, CR and LF (and VT, FF) at either end, or at its start.
std::string_view TrimSpace(std::string_view text);
std::string_view TrimLeadingSpace(std::string_view text);

// The leading decimal number as atoi reads it: white space, an optional sign, digits. It
// saturates at the 64-bit limits instead of overflowing; 0 without digits.
std::int64_t LeadingDecimal(std::string_view text);

}  // namespace upd
