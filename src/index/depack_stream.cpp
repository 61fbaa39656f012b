#include <algorithm>
#include <cstring>
#include <memory>

#include "common/byte_io.h"
#include "index/index_pack.h"

namespace upd {
namespace {

// Reads tag bits and whole bytes in the order the stream interleaves them. A read past the
// end poisons the reader and yields zeros, so a token can be read whole and checked once.
class StreamReader {
 public:
  explicit StreamReader(std::string_view input)
      : p_(reinterpret_cast<const unsigned char*>(input.data())), end_(p_ + input.size()) {}

  bool exhausted() const { return exhausted_; }

  unsigned Byte() {
    if (p_ == end_) {
      exhausted_ = true;
      return 0;
    }
    return *p_++;
  }

  // A new tag byte is fetched exactly when the previous one is used up, at the point of the
  // input the decoder has reached then.
  unsigned Bit() {
    if (bitsLeft_ == 0) {
      tag_ = Byte();
      bitsLeft_ = 8;
    }
    --bitsLeft_;
    return (tag_ >> bitsLeft_) & 1u;
  }

  // value = 1; repeat { value = 2 * value + bit } while the next bit is 1. A value past 32
  // bits is no length or offset any output could hold: it comes back as the maximum, which
  // the caller's checks reject.
  std::uint32_t Gamma() {
    std::uint32_t value = 1;
    do {
      if (value & 0x80000000u) return 0xFFFFFFFFu;
      value = (value << 1) | Bit();
    } while (Bit());
    return value;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  unsigned tag_ = 0;
  unsigned bitsLeft_ = 0;
  bool exhausted_ = false;
};

// The decoder's output. It grows with what the stream really produces, by doubling and never
// beyond the limit, and is not cleared before the decoder writes it.
class GrowingOutput {
 public:
  GrowingOutput(std::size_t limit, std::size_t guess) : limit_(limit) { Resize(guess); }

  std::size_t size() const { return size_; }
  unsigned char* end() { return bytes_.get() + size_; }
  unsigned char at(std::size_t i) const { return bytes_[i]; }

  // Makes room for `length` more bytes; false when they would pass the limit.
  bool Room(std::uint64_t length) {
    if (length > limit_ - size_) return false;
    std::size_t need = size_ + static_cast<std::size_t>(length);
    if (need > capacity_) Resize(std::max<std::size_t>({need, capacity_ * 2, 4096}));
    return true;
  }
  void Put(unsigned value) { bytes_[size_++] = static_cast<unsigned char>(value); }
  void Grew(std::size_t length) { size_ += length; }
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(bytes_.get()), size_);
  }

 private:
  void Resize(std::size_t capacity) {
    capacity = std::min(capacity, limit_);
    std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity ? capacity : 1]);
    if (size_) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
  }

  std::size_t limit_;
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

DepackResult DepackStream(std::string_view input, std::string& output, std::size_t limit) {
  StreamReader in(input);
  // A first guess from the input (index texts pack about 10:1) saves most of the regrowth.
  GrowingOutput out(limit, std::max<std::size_t>(input.size() * 12, 4096));
  std::uint64_t lastOffset = 0;  // 0: no match has set one yet
  auto fail = [&](DepackStatus status) {
    output = out.Text();
    return DepackResult{status, out.size()};
  };
  // Every match copies forward one byte at a time, so an offset below the length repeats.
  auto copy = [&](std::uint64_t offset, std::uint64_t length) {
    unsigned char* dst = out.end();
    const unsigned char* src = dst - offset;
    for (std::uint64_t i = 0; i < length; ++i) dst[i] = src[i];
    out.Grew(static_cast<std::size_t>(length));
  };
  auto check = [&](std::uint64_t offset, std::uint64_t length) {
    if (in.exhausted()) return DepackStatus::kInputExhausted;
    if (offset == 0 || offset > out.size()) return DepackStatus::kBadOffset;
    if (!out.Room(length)) return DepackStatus::kOutputFull;
    return DepackStatus::kOk;
  };

  unsigned first = in.Byte();
  if (in.exhausted()) return fail(DepackStatus::kInputExhausted);
  if (!out.Room(1)) return fail(DepackStatus::kOutputFull);
  out.Put(first);

  // Every token writes at least one byte or ends the stream, so the limit bounds the loop.
  for (;;) {
    if (in.Bit() == 0) {  // literal
      unsigned b = in.Byte();
      if (in.exhausted()) return fail(DepackStatus::kInputExhausted);
      if (!out.Room(1)) return fail(DepackStatus::kOutputFull);
      out.Put(b);
    } else if (in.Bit() == 0) {  // long match, or a repeat of the last offset
      std::uint64_t g = in.Gamma();
      if (g == 2) {
        std::uint64_t length = in.Gamma();
        if (!in.exhausted() && lastOffset == 0) return fail(DepackStatus::kRepeatWithoutOffset);
        DepackStatus status = check(lastOffset, length);
        if (status != DepackStatus::kOk) return fail(status);
        copy(lastOffset, length);
      } else {
        std::uint64_t offset = (g - 3) * 256 + in.Byte();
        std::uint64_t length = in.Gamma();
        if (offset >= 32000) {
          length += 2;
        } else if (offset >= 1280) {
          length += 1;
        } else if (offset <= 127) {
          length += 2;
        }
        DepackStatus status = check(offset, length);
        if (status != DepackStatus::kOk) return fail(status);
        lastOffset = offset;
        copy(offset, length);
      }
    } else if (in.Bit() == 0) {  // short match, or the end code
      unsigned b = in.Byte();
      if (in.exhausted()) return fail(DepackStatus::kInputExhausted);
      std::uint64_t offset = b >> 1;
      if (offset == 0) break;
      std::uint64_t length = 2 + (b & 1u);
      DepackStatus status = check(offset, length);
      if (status != DepackStatus::kOk) return fail(status);
      lastOffset = offset;
      copy(offset, length);
    } else {  // single byte: zero, or a copy from up to 15 back
      unsigned offset = 0;
      for (int i = 0; i < 4; ++i) offset = (offset << 1) | in.Bit();
      if (in.exhausted()) return fail(DepackStatus::kInputExhausted);
      if (offset > out.size()) return fail(DepackStatus::kBadOffset);
      if (!out.Room(1)) return fail(DepackStatus::kOutputFull);
      out.Put(offset == 0 ? 0u : out.at(out.size() - offset));
    }
  }
  output = out.Text();
  return DepackResult{DepackStatus::kOk, out.size()};
}

ContainerStatus DecodeIndexContainer(std::string_view container, std::string* text) {
  text->clear();
  ByteReader header(container);
  if (!header.Seek(kIndexStreamOffsetField)) return ContainerStatus::kTooShort;
  std::uint32_t streamOffset = header.U32();
  header.Seek(kIndexUnpackedSizeField);
  std::uint32_t unpackedSize = header.U32();
  if (!header.ok() || container.size() < kIndexHeaderSize) return ContainerStatus::kTooShort;
  if (streamOffset >= container.size()) return ContainerStatus::kBadStreamOffset;
  if (unpackedSize == 0 || unpackedSize > kMaxIndexFileSize) {
    return ContainerStatus::kBadUnpackedSize;
  }
  std::string out;
  DepackResult r = DepackStream(container.substr(streamOffset), out, unpackedSize);
  if (r.status != DepackStatus::kOk) return ContainerStatus::kBadStream;
  // A stream that ends before the size its header names is cut or damaged: padding it would
  // also let a few bytes claim the whole cap.
  if (r.produced != unpackedSize) return ContainerStatus::kShortStream;
  *text = std::move(out);
  return ContainerStatus::kOk;
}

}  // namespace upd
