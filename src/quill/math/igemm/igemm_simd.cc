// The contiguous dot product under the s16 x s16 integer matrix products, on the vector unit:
// SSE2 pmaddwd on x86-64, NEON smlal on arm64 (16-bit products summed into 32-bit lanes), the
// plain loop elsewhere and for the tail. Every other element pair runs the plain loop, which
// the compiler vectorises as well as hand-written code does (see bench/fixed_point_bench.cc).
// Lane sums wrap modulo 2^32 like the plain loop, so the result is the same bit for bit.
#include <cstdint>
#include <type_traits>

#include "quill/math/igemm/igemm_core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VOK_IGEMM_SSE2 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VOK_IGEMM_NEON 1
#endif

namespace igemm {

namespace {

// Sums a * b over the first multiple of 8 (or 16) elements of two int16 runs and reports how
// many it took; byte pointers, so no alignment is assumed.
uint32_t dot16_vector(const uint8_t* a, const uint8_t* b, int32_t K, int32_t* done) {
  int32_t k = 0;
#if VOK_IGEMM_SSE2
  __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
  for (; k + 16 <= K; k += 16) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * k));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * k));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * k + 16));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * k + 16));
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(a0, b0));  // (-32768)^2 * 2 wraps, as the loop does
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(a1, b1));
  }
  alignas(16) uint32_t l[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), _mm_add_epi32(acc0, acc1));
  *done = k;
  return (l[0] + l[1]) + (l[2] + l[3]);
#elif VOK_IGEMM_NEON
  int32x4_t acc0 = vdupq_n_s32(0), acc1 = vdupq_n_s32(0);
  for (; k + 8 <= K; k += 8) {
    const int16x8_t va = vreinterpretq_s16_u8(vld1q_u8(a + 2 * k));
    const int16x8_t vb = vreinterpretq_s16_u8(vld1q_u8(b + 2 * k));
    acc0 = vmlal_s16(acc0, vget_low_s16(va), vget_low_s16(vb));
    acc1 = vmlal_high_s16(acc1, va, vb);
  }
  *done = k;
  return vaddvq_u32(vreinterpretq_u32_s32(vaddq_s32(acc0, acc1)));
#else
  (void)a;
  (void)b;
  (void)K;
  *done = 0;
  return 0;
#endif
}

}  // namespace

template <class TA, class TB>
uint32_t dot_simd(const uint8_t* a, const uint8_t* b, int32_t K) {
  int32_t done = 0;
  uint32_t head = 0;
  if constexpr (std::is_same_v<TA, int16_t> && std::is_same_v<TB, int16_t>) head = dot16_vector(a, b, K, &done);
  return head + dot_portable<TA, TB>(a + done * sizeof(TA), b + done * sizeof(TB), K - done);
}

#define VOK_IGEMM_PAIR(TA, TB) template uint32_t dot_simd<TA, TB>(const uint8_t*, const uint8_t*, int32_t);
VOK_IGEMM_PAIR(int8_t, int8_t)
VOK_IGEMM_PAIR(int8_t, uint8_t)
VOK_IGEMM_PAIR(int8_t, int16_t)
VOK_IGEMM_PAIR(int8_t, int32_t)
VOK_IGEMM_PAIR(int16_t, int8_t)
VOK_IGEMM_PAIR(int16_t, int16_t)
VOK_IGEMM_PAIR(int16_t, int32_t)
VOK_IGEMM_PAIR(uint8_t, int8_t)
VOK_IGEMM_PAIR(uint8_t, int16_t)
VOK_IGEMM_PAIR(uint8_t, int32_t)
VOK_IGEMM_PAIR(uint16_t, int8_t)
VOK_IGEMM_PAIR(uint16_t, int16_t)
VOK_IGEMM_PAIR(uint16_t, int32_t)
#undef VOK_IGEMM_PAIR

}  // namespace igemm
