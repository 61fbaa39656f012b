/*
 * Computes the CRC in up to three stages over one running register: a carry-less multiply fold for
 * long input where build and processor allow it, then eight bytes per step through tables, then
 * single bytes. The register passes between stages uncomplemented. Tables and processor check are
 * made once, on first use.
 */
#include "index/crc32.h"

#include <array>

#include "common/text_cursor.h"
#include "index/crc32_clmul.h"

#if defined(_MSC_VER) && (defined(_M_IX86) || defined(_M_X64))
#include <intrin.h>
#elif defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace upd {
namespace {

// Slice-by-8 tables: table[0] is the classic byte table, table[k] advances k more bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    // t[k][i] is the effect of byte i followed by k zero bytes, so t[0] must be complete first.
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  }
  return t;
}

const Tables& CrcTables() {
  static const Tables tables = MakeTables();
  return tables;
}

// PCLMULQDQ (CPUID 1, ECX bit 1) and SSE4.1 (ECX bit 19), asked once.
bool CpuHasClmul() {
  unsigned ecx = 0;
#if defined(_MSC_VER) && (defined(_M_IX86) || defined(_M_X64))
  int regs[4] = {};
  __cpuid(regs, 1);
  ecx = static_cast<unsigned>(regs[2]);
#elif defined(__i386__) || defined(__x86_64__)
  unsigned eax = 0, ebx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) ecx = 0;
#endif
  return (ecx & (1u << 1)) && (ecx & (1u << 19));
}

bool UseClmul() {
  static const bool use = Crc32ClmulBuilt() && CpuHasClmul();
  return use;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t previous, const void* data, std::size_t length) {
  if (data == nullptr) return 0;
  const Tables& t = CrcTables();
  const auto* p = static_cast<const unsigned char*>(data);
  // Undoes the final complement of the previous call; a start of 0 becomes the preset 0xFFFFFFFF.
  std::uint32_t c = ~previous;
  if (length >= 64 && UseClmul()) {
    // Whole 16-byte blocks only: of 100 bytes, 96 are folded and 4 remain for the loops below.
    std::size_t folded = length & ~std::size_t{15};
    c = Crc32ClmulFold(c, p, folded);
    p += folded;
    length -= folded;
  }
  // Eight bytes at a time, assembled little-endian byte by byte (no alignment assumed).
  while (length >= 8) {
    std::uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    std::uint32_t hi = p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
    // The first byte has seven more behind it in this step and therefore uses t[7]; the last uses
    // t[0].
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t ParseCrcText(std::string_view text) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(LeadingDecimal(text)));
}

}  // namespace upd
