#include "common/text_cursor.h"

#include "common/text.h"

namespace upd {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

bool TextCursor::Consume(char c) {
  // Peek gives a zero byte at the end, so without AtEnd a Consume('\0') would move past the text.
  if (Peek() != c || AtEnd()) return false;
  ++pos_;
  return true;
}

bool TextCursor::ConsumeNoCase(std::string_view word) {
  if (!StartsWithNoCase(Rest(), word)) return false;
  pos_ += word.size();
  return true;
}

std::size_t TextCursor::SkipBlanks() {
  std::size_t start = pos_;
  while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  return pos_ - start;
}

std::string_view TextCursor::TakeUntil(char c) {
  std::size_t end = text_.find(c, pos_);
  if (end == std::string_view::npos) end = text_.size();
  std::string_view taken = text_.substr(pos_, end - pos_);
  pos_ = end;
  return taken;
}

std::string_view TextCursor::TakeWord() {
  std::size_t start = pos_;
  while (!AtEnd() && text_[pos_] != ' ' && text_[pos_] != '\t') ++pos_;
  return text_.substr(start, pos_ - start);
}

std::string_view TextCursor::TakeLine() {
  std::string_view line = TakeUntil('\n');
  // Does nothing on a last line without "\n". At the end TakeLine gives an empty view, just as for
  // a blank line, so callers tell them apart with AtEnd.
  Consume('\n');
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool TextCursor::TakeUnsigned(std::uint64_t& out, std::uint64_t max, std::size_t maxDigits) {
  std::size_t p = pos_;
  std::uint64_t value = 0;
  while (p < text_.size() && IsDigit(text_[p]) && p - pos_ < maxDigits) {
    unsigned digit = static_cast<unsigned>(text_[p] - '0');
    // A digit above a one-digit `max` would wrap the subtraction below.
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
    ++p;
  }
  if (p == pos_) return false;
  pos_ = p;
  out = value;
  return true;
}

std::int64_t TextCursor::TakeSaturatingInt64() {
  std::size_t start = pos_;
  bool negative = false;
  if (Consume('-')) {
    negative = true;
  } else {
    Consume('+');
  }
  if (!IsDigit(Peek())) {
    pos_ = start;
    return 0;
  }
  // Accumulate as a negative number: its range is one larger.
  std::int64_t value = 0;
  bool saturated = false;
  while (IsDigit(Peek())) {
    int digit = text_[pos_++] - '0';
    // The remaining digits are still consumed, so the cursor ends after the whole number.
    if (saturated) continue;
    // Tests before multiplying, as signed overflow is undefined. At -922337203685477580 a further
    // 8 still fits and gives INT64_MIN, while a 9 saturates.
    if (value < (INT64_MIN + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so the text 9223372036854775808 gives INT64_MAX.
  return value == INT64_MIN ? INT64_MAX : -value;
}

std::string_view TrimLeadingSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  text = TrimLeadingSpace(text);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::int64_t LeadingDecimal(std::string_view text) {
  return TextCursor(TrimLeadingSpace(text)).TakeSaturatingInt64();
}

}  // namespace upd
