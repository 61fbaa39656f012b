// The producer side of the index stream: a greedy parse with one step of lazy evaluation that
// prices every token kind in bits and takes the one that saves most over plain literals.
#include <cstdint>
#include <vector>

#include "common/byte_io.h"
#include "index/index_pack.h"

namespace upd {
namespace {

// Match search: 3-byte hash chains reaching this far back, this many links deep.
constexpr std::size_t kMaxDistance = 1u << 18;
constexpr int kMaxChain = 48;
constexpr std::size_t kGoodLength = 256;  // a match this long ends the search
constexpr std::size_t kHashBits = 16;

// Appends bits and bytes in the order the decoder consumes them: a tag byte is reserved where
// the stream stands when the previous one is full.
class BitWriter {
 public:
  explicit BitWriter(std::string* out) : out_(out) {}
  void Bit(unsigned bit) {
    if (left_ == 0) {
      tagAt_ = out_->size();
      out_->push_back('\0');
      left_ = 8;
    }
    --left_;
    if (bit) (*out_)[tagAt_] = static_cast<char>((*out_)[tagAt_] | (1u << left_));
  }
  void Bits(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1u);
  }
  void Byte(unsigned value) { out_->push_back(static_cast<char>(value)); }
  // n >= 2: its bits below the leading one, each followed by a "more" bit.
  void Gamma(std::uint32_t n) {
    int top = 31;
    while (!(n >> top)) --top;
    for (int i = top - 1; i >= 0; --i) {
      Bit((n >> i) & 1u);
      Bit(i > 0);
    }
  }

 private:
  std::string* out_;
  std::size_t tagAt_ = 0;
  int left_ = 0;
};

int GammaBits(std::size_t n) {
  int bits = 0;
  while (n >>= 1) bits += 2;
  return bits;
}

// The decoder adds this to a long match's coded length, by offset.
std::size_t LongLengthBonus(std::size_t offset) {
  if (offset >= 32000) return 2;
  if (offset >= 1280) return 1;
  return offset <= 127 ? 2 : 0;
}

enum class Kind { kLiteral, kSingle, kShort, kRepeat, kLong };

struct Choice {
  Kind kind = Kind::kLiteral;
  std::size_t offset = 0;
  std::size_t length = 1;
  int saving = 0;  // bits saved against literals for the same bytes
};

constexpr int kLiteralBits = 9;

class Packer {
 public:
  explicit Packer(std::string_view data)
      : d_(reinterpret_cast<const unsigned char*>(data.data())),
        n_(data.size()),
        head_(std::size_t{1} << kHashBits, -1),
        chain_(data.size(), -1),
        lastPair_(65536, -1) {}

  std::string Run() {
    std::string out;
    out.reserve(n_ / 2 + 16);
    BitWriter w(&out);
    w.Byte(d_[0]);
    std::size_t i = 1;
    while (i < n_) {
      Choice c = Best(i);
      if (c.length > 1 && c.length < kGoodLength && i + 1 < n_) {
        // One step of lazy evaluation: a better match one byte on wins over this one.
        Choice next = Best(i + 1);
        Choice here = Single(i);
        if (here.saving + next.saving > c.saving) c = here;
      }
      Emit(w, c, i);
      i += c.length;
    }
    w.Bits(0b110, 3);  // the end code: a short match of offset 0
    w.Byte(0);
    return out;
  }

 private:
  std::size_t MatchLength(std::size_t at, std::size_t from) const {
    std::size_t len = 0;
    while (at + len < n_ && d_[at + len] == d_[from + len]) ++len;
    return len;
  }

  std::size_t Hash(std::size_t p) const {
    std::uint32_t v = d_[p] | d_[p + 1] << 8 | static_cast<std::uint32_t>(d_[p + 2]) << 16;
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  // Makes every position before `end` findable.
  void InsertUpTo(std::size_t end) {
    for (; inserted_ < end; ++inserted_) {
      std::size_t p = inserted_;
      if (p + 1 < n_) lastPair_[d_[p] | d_[p + 1] << 8] = static_cast<std::int32_t>(p);
      if (p + 2 < n_) {
        std::size_t h = Hash(p);
        chain_[p] = head_[h];
        head_[h] = static_cast<std::int32_t>(p);
      }
    }
  }

  // A literal, or the 7-bit single-byte token when the byte is 0 or sits up to 15 back.
  Choice Single(std::size_t i) const {
    Choice c;
    if (d_[i] == 0) return {Kind::kSingle, 0, 1, kLiteralBits - 7};
    for (std::size_t k = 1; k <= 15 && k <= i; ++k) {
      if (d_[i - k] == d_[i]) return {Kind::kSingle, k, 1, kLiteralBits - 7};
    }
    return c;
  }

  void Consider(Choice* best, Kind kind, std::size_t offset, std::size_t length) const {
    int cost = 0;
    switch (kind) {
      case Kind::kShort:
        cost = 3 + 8;
        break;
      case Kind::kRepeat:
        cost = 2 + GammaBits(2) + GammaBits(length);
        break;
      default: {
        std::size_t bonus = LongLengthBonus(offset);
        if (length < bonus + 2) return;
        cost = 2 + GammaBits((offset >> 8) + 3) + 8 + GammaBits(length - bonus);
      }
    }
    int saving = kLiteralBits * static_cast<int>(length) - cost;
    if (saving > best->saving) *best = {kind, offset, length, saving};
  }

  // Every distance that may fit is either a short match (up to 127 back, 2 or 3 bytes), a
  // long one, or a repeat of the last offset, which costs no offset bits at all.
  void ConsiderDistance(Choice* best, std::size_t offset, std::size_t length) const {
    if (length < 2) return;
    if (offset == lastOffset_) Consider(best, Kind::kRepeat, offset, length);
    if (offset <= 127) Consider(best, Kind::kShort, offset, length < 3 ? length : 3);
    Consider(best, Kind::kLong, offset, length);
  }

  Choice Best(std::size_t i) {
    InsertUpTo(i);
    Choice best = Single(i);
    if (lastOffset_ != 0 && lastOffset_ <= i) {
      ConsiderDistance(&best, lastOffset_, MatchLength(i, i - lastOffset_));
    }
    if (i + 1 < n_) {
      std::int32_t p = lastPair_[d_[i] | d_[i + 1] << 8];
      if (p >= 0) ConsiderDistance(&best, i - p, MatchLength(i, p));
    }
    if (i + 2 < n_) {
      std::int32_t p = head_[Hash(i)];
      for (int links = 0; p >= 0 && links < kMaxChain; ++links, p = chain_[p]) {
        std::size_t offset = i - static_cast<std::size_t>(p);
        if (offset > kMaxDistance) break;
        std::size_t length = MatchLength(i, p);
        ConsiderDistance(&best, offset, length);
        if (length >= kGoodLength || i + length == n_) break;
      }
    }
    return best;
  }

  void Emit(BitWriter& w, const Choice& c, std::size_t i) {
    switch (c.kind) {
      case Kind::kLiteral:
        w.Bit(0);
        w.Byte(d_[i]);
        break;
      case Kind::kSingle:
        w.Bits(0b111, 3);
        w.Bits(static_cast<unsigned>(c.offset), 4);
        break;
      case Kind::kShort:
        w.Bits(0b110, 3);
        w.Byte(static_cast<unsigned>(c.offset << 1 | (c.length - 2)));
        lastOffset_ = c.offset;
        break;
      case Kind::kRepeat:
        w.Bits(0b10, 2);
        w.Gamma(2);
        w.Gamma(static_cast<std::uint32_t>(c.length));
        break;
      case Kind::kLong:
        w.Bits(0b10, 2);
        w.Gamma(static_cast<std::uint32_t>((c.offset >> 8) + 3));
        w.Byte(c.offset & 0xFF);
        w.Gamma(static_cast<std::uint32_t>(c.length - LongLengthBonus(c.offset)));
        lastOffset_ = c.offset;
        break;
    }
  }

  const unsigned char* d_;
  std::size_t n_;
  std::vector<std::int32_t> head_;
  std::vector<std::int32_t> chain_;
  std::vector<std::int32_t> lastPair_;  // latest position of each 2-byte pair
  std::size_t inserted_ = 0;
  std::size_t lastOffset_ = 0;
};

}  // namespace

std::string PackStream(std::string_view data) {
  if (data.empty()) return {};
  return Packer(data).Run();
}

std::string PackIndexFile(std::string_view indexText) {
  if (indexText.empty() || indexText.size() > kMaxIndexFileSize) return {};
  ByteWriter w;
  w.Bytes(std::string(kIndexHeaderSize, '\0'));
  w.PatchU32(kIndexStreamOffsetField, static_cast<std::uint32_t>(kIndexHeaderSize));
  w.PatchU32(kIndexUnpackedSizeField, static_cast<std::uint32_t>(indexText.size()));
  w.Bytes(PackStream(indexText));
  return w.Take();
}

}  // namespace upd
