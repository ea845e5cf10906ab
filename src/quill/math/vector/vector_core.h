// Internal pieces of the vector kernels (vector.h): the element arithmetic shared by several
// kernels, the selections, and the portable and vectorised forms of the saturating add and
// subtract, the one integer kernel with a SIMD path (vector_simd.cc). Tests hold every SIMD path against its portable form; nothing here is
// exported from the shared library.
#ifndef VOK_QUILL_MATH_VECTOR_VECTOR_CORE_H
#define VOK_QUILL_MATH_VECTOR_VECTOR_CORE_H

#include <cstddef>
#include <cstdint>

#include "quill/math/fixed/fixed_core.h"

namespace vec {

// S(p, shift) of the multiply kernels, then sat32: an arithmetic right shift by shift >= 0,
// a left shift by -shift otherwise, both exact for every count (a right shift of 64 or more
// is the floor, i.e. the sign fill; a left shift saturates as soon as it leaves 32 bits).
inline int32_t sat_shift(__int128 p, int32_t shift) {
  if (shift >= 0) return fx::sat32_128(shift >= 100 ? (p < 0 ? -1 : 0) : p >> shift);
  if (p == 0) return 0;
  const int64_t k = -int64_t{shift};
  return fx::sat32_128(p * (__int128{1} << (k < 64 ? k : 64)));
}
// The same for a 64-bit p: 64-bit arithmetic for the usual counts 0..63, exact either way.
inline int32_t sat_shift64(int64_t p, int32_t shift) {
  return (shift >= 0 && shift < 64) ? fx::sat32(p >> shift) : sat_shift(p, shift);
}
// The rounding term r = 2^(shift - 1) for shift >= 1, else 0 (capped where it no longer
// changes the result: from shift = 100 on sat_shift returns the sign of p + r, which is 0).
inline __int128 round_term(int32_t shift) {
  return shift >= 1 ? (__int128{1} << (shift - 1 < 99 ? shift - 1 : 99)) : 0;
}

// Portable form of the saturating add / subtract kernels: out[i] = sat32(a[i] +- b[i]), or
// with b null sat32(a[i] +- c). Index order, so out may be a.
void addsub_sat_ref(int32_t* out, const int32_t* a, const int32_t* b, int32_t c, int32_t n,
                    bool subtract);
// The same on the target's vector unit (SSE2, NEON); plain loops elsewhere. Bit-identical,
// including the flag; partially overlapping arrays take the portable form.
void addsub_sat_simd(int32_t* out, const int32_t* a, const int32_t* b, int32_t c, int32_t n,
                     bool subtract);

// In-place selections on x: the smaller / larger of x[i] and b[i], or with b null of x[i]
// and c (the integer flooring is the larger of x[i] and the floor).
enum class Select { kMin, kMax };
void select_ref(int32_t* x, const int32_t* b, int32_t c, int32_t n, Select op);

// True when [p, p + n) and [q, q + n) overlap without being the same array: the vectorised
// paths then step aside, because processing four elements at once is no longer the same as
// processing one at a time.
inline bool overlaps_partially(const int32_t* p, const int32_t* q, int32_t n) {
  if (p == q || q == nullptr) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(q);
  const uintptr_t bytes = static_cast<uintptr_t>(n) * sizeof(int32_t);
  return a < b + bytes && b < a + bytes;
}

}  // namespace vec

#endif  // VOK_QUILL_MATH_VECTOR_VECTOR_CORE_H
