// Vectorised forms of the integer vector kernels that gain from it: the saturating add and
// subtract, scalar and vector operands (the compiler vectorises the other loops as well as
// hand-written code would; see bench/fixed_point_bench.cc). SSE2 on x86-64
// and NEON on arm64, four lanes at a time with the portable loop (vector.cc) for the tail;
// other targets run the portable loop. Results and the overflow flag are bit-identical to
// the portable forms, which the tests check.
#include <cstdint>

#include "quill/math/fixed/fixed_core.h"
#include "quill/math/vector/vector_core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VOK_VEC_SSE2 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VOK_VEC_NEON 1
#endif

namespace vec {

#if VOK_VEC_SSE2

void addsub_sat_simd(int32_t* out, const int32_t* a, const int32_t* b, int32_t c, int32_t n,
                     bool subtract) {
  if (overlaps_partially(out, a, n) || overlaps_partially(out, b, n)) {
    addsub_sat_ref(out, a, b, c, n, subtract);
    return;
  }
  const __m128i vc = _mm_set1_epi32(c), max = _mm_set1_epi32(fx::kMax32);
  __m128i any = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = b ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)) : vc;
    __m128i s, ov;
    if (subtract) {
      s = _mm_sub_epi32(va, vb);
      ov = _mm_and_si128(_mm_xor_si128(va, vb), _mm_xor_si128(va, s));  // signs differ, result flipped
    } else {
      s = _mm_add_epi32(va, vb);
      ov = _mm_and_si128(_mm_xor_si128(va, s), _mm_xor_si128(vb, s));  // both signs lost
    }
    ov = _mm_srai_epi32(ov, 31);
    // A clipped lane takes the bound of a's sign: the exact result has it in both cases.
    const __m128i bound = _mm_xor_si128(_mm_srai_epi32(va, 31), max);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_or_si128(_mm_and_si128(ov, bound), _mm_andnot_si128(ov, s)));
    any = _mm_or_si128(any, ov);
  }
  if (_mm_movemask_epi8(any) != 0) fx::raise_overflow();
  addsub_sat_ref(out + i, a + i, b ? b + i : nullptr, c, n - i, subtract);
}


#elif VOK_VEC_NEON

void addsub_sat_simd(int32_t* out, const int32_t* a, const int32_t* b, int32_t c, int32_t n,
                     bool subtract) {
  if (overlaps_partially(out, a, n) || overlaps_partially(out, b, n)) {
    addsub_sat_ref(out, a, b, c, n, subtract);
    return;
  }
  const int32x4_t vc = vdupq_n_s32(c);
  uint32x4_t any = vdupq_n_u32(0);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int32x4_t va = vld1q_s32(a + i);
    const int32x4_t vb = b ? vld1q_s32(b + i) : vc;
    const int32x4_t sat = subtract ? vqsubq_s32(va, vb) : vqaddq_s32(va, vb);
    const int32x4_t wrap = subtract ? vsubq_s32(va, vb) : vaddq_s32(va, vb);
    any = vorrq_u32(any, vmvnq_u32(vceqq_s32(sat, wrap)));  // a lane clipped
    vst1q_s32(out + i, sat);
  }
  if (vmaxvq_u32(any) != 0) fx::raise_overflow();
  addsub_sat_ref(out + i, a + i, b ? b + i : nullptr, c, n - i, subtract);
}


#else

void addsub_sat_simd(int32_t* out, const int32_t* a, const int32_t* b, int32_t c, int32_t n,
                     bool subtract) {
  addsub_sat_ref(out, a, b, c, n, subtract);
}

#endif

}  // namespace vec
