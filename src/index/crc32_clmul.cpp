// Compiled with the instruction set options it needs; it includes nothing but the intrinsics
// and fixed-width types, so no shared inline function is ever emitted here with instructions
// an older CPU lacks.
#include "index/crc32_clmul.h"

#if (defined(__PCLMUL__) && defined(__SSE4_1__)) || \
    (defined(_MSC_VER) && (defined(_M_IX86) || defined(_M_X64)))
#define UPD_CRC32_CLMUL 1
#include <emmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>
#endif

namespace upd {

#ifdef UPD_CRC32_CLMUL

bool Crc32ClmulBuilt() { return true; }

namespace {

// Multiplies both 64-bit halves of `x` by the two fold constants in `k` and adds `next`:
// moves 128 bits of remainder forward by the distance the constants were made for.
inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

std::uint32_t Crc32ClmulFold(std::uint32_t reg, const unsigned char* p, std::size_t length) {
  // Constants of the bit-reflected polynomial: x^(d+32) and x^(d-32) mod P for the fold
  // distances d of 1024, 512 and 128 bits, x^64 mod P for the 64-to-32-bit step, and P with
  // its Barrett quotient.
  const __m128i k1024 = _mm_set_epi64x(0x014a7fe880, 0x01e88ef372);
  const __m128i k512 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  // Eight lanes of 128 bits while 128 bytes remain (the multiplier's latency hides behind the
  // other lanes), then four while 64 remain, then one. Short fixed loops: the compiler unrolls.
  __m128i x[8];
  int lanes = length >= 128 ? 8 : 4;
  for (int i = 0; i < lanes; ++i) x[i] = Load(p + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(reg)));
  p += 16 * lanes;
  length -= 16 * lanes;
  if (lanes == 8) {
    for (; length >= 128; p += 128, length -= 128) {
      for (int i = 0; i < 8; ++i) x[i] = Fold(x[i], k1024, Load(p + 16 * i));
    }
    for (int i = 0; i < 4; ++i) x[i] = Fold(x[i], k512, x[i + 4]);
  }
  for (; length >= 64; p += 64, length -= 64) {
    for (int i = 0; i < 4; ++i) x[i] = Fold(x[i], k512, Load(p + 16 * i));
  }
  __m128i x1 = Fold(Fold(Fold(x[0], k128, x[1]), k128, x[2]), k128, x[3]);
  for (; length >= 16; p += 16, length -= 16) x1 = Fold(x1, k128, Load(p));

  // 128 bits to 64, then to 32 by Barrett reduction.
  __m128i t = _mm_clmulepi64_si128(x1, k128, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k64, 0x00);
  x1 = _mm_xor_si128(x1, t);
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

#else

bool Crc32ClmulBuilt() { return false; }
std::uint32_t Crc32ClmulFold(std::uint32_t reg, const unsigned char*, std::size_t) { return reg; }

#endif

}  // namespace upd
