// The one bounds-checked little-endian reader and writer for the binary formats (index
// container, resource archives, packages). A read past the end fails and poisons the reader:
// every later read fails too, so a parser can read a whole record and check once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace upd {

class ByteReader {
 public:
  ByteReader(const void* data, std::size_t size)
      : data_(static_cast<const unsigned char*>(data)), size_(size) {}
  explicit ByteReader(std::string_view bytes) : ByteReader(bytes.data(), bytes.size()) {}

  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return ok_ ? size_ - pos_ : 0; }

  // Moves to an absolute offset; an offset beyond the end fails.
  bool Seek(std::size_t offset) {
    if (!ok_ || offset > size_) return ok_ = false;
    pos_ = offset;
    return true;
  }
  bool Skip(std::size_t count) { return Need(count) ? (pos_ += count, true) : false; }

  std::uint8_t U8() { return Need(1) ? data_[pos_++] : 0; }
  std::uint16_t U16() {
    if (!Need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  std::uint32_t U32() {
    if (!Need(4)) return 0;
    std::uint32_t v = data_[pos_] | data_[pos_ + 1] << 8 | data_[pos_ + 2] << 16 |
                      static_cast<std::uint32_t>(data_[pos_ + 3]) << 24;
    pos_ += 4;
    return v;
  }
  // `count` raw bytes (a view into the data), empty on failure.
  std::string_view Bytes(std::size_t count) {
    if (!Need(count)) return {};
    std::string_view v(reinterpret_cast<const char*>(data_ + pos_), count);
    pos_ += count;
    return v;
  }
  // A fixed text field of `width` bytes: the text up to its first zero byte (or all of it).
  std::string_view FixedText(std::size_t width) {
    std::string_view field = Bytes(width);
    return field.substr(0, field.find('\0'));
  }

 private:
  bool Need(std::size_t count) {
    if (!ok_ || count > size_ - pos_) return ok_ = false;
    return true;
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v));
    U8(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Bytes(std::string_view bytes) { out_.append(bytes); }
  // A fixed text field: the text cut to width-1 bytes, zero-padded to `width`.
  void FixedText(std::string_view text, std::size_t width) {
    if (width == 0) return;
    std::string_view kept = CutToChars(text, width - 1);
    out_.append(kept);
    out_.append(width - kept.size(), '\0');
  }
  // Overwrites 4 bytes at `offset` (for sizes and offsets known only later).
  void PatchU32(std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[offset + i] = static_cast<char>(v >> (8 * i));
  }

  std::size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace upd
