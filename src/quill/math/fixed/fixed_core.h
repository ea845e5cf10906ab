// The fixed-point arithmetic behind fixed_point.h, inline, so that the elementary functions
// and the vector kernels compute exactly what the exported operators compute without a call
// per element. fixed_point.cc exports these; nothing here is exported by itself.
//
// Every function is defined for every input: intermediates are formed wide enough to hold
// the exact value, shifts of any count are spelled out (0 / sign fill past the width), and
// wrapping results go through unsigned arithmetic. Saturations set giOverflow.
#ifndef VOK_QUILL_MATH_FIXED_FIXED_CORE_H
#define VOK_QUILL_MATH_FIXED_FIXED_CORE_H

#include <cstdint>

#include "quill/math/fixed/fixed_point.h"

namespace fx {

constexpr int32_t kMax32 = INT32_MAX;
constexpr int32_t kMin32 = INT32_MIN;
constexpr int16_t kMax16 = INT16_MAX;
constexpr int16_t kMin16 = INT16_MIN;

// The flag is sticky: helpers here only ever set it to 1 and never clear it, so it tells that some
// saturation happened since the caller last reset it, not which one.
inline void raise_overflow() { giOverflow = 1; }

inline int32_t sat32(int64_t v) {
  if (v > kMax32) { raise_overflow(); return kMax32; }
  if (v < kMin32) { raise_overflow(); return kMin32; }
  return static_cast<int32_t>(v);
}
inline int32_t sat32_128(__int128 v) {
  if (v > kMax32) { raise_overflow(); return kMax32; }
  if (v < kMin32) { raise_overflow(); return kMin32; }
  return static_cast<int32_t>(v);
}
inline int16_t sat16(int64_t v) {
  if (v > kMax16) { raise_overflow(); return kMax16; }
  if (v < kMin16) { raise_overflow(); return kMin16; }
  return static_cast<int16_t>(v);
}
// Zero falls to the lower bound, so callers rule it out first, as shl32_sat does with its early
// return.
inline int32_t sign_bound32(int64_t x) { return x > 0 ? kMax32 : kMin32; }

// Floor of log2 for v > 0.
inline int log2_32(uint32_t v) { return 31 - __builtin_clz(v); }
inline int log2_64(uint64_t v) { return 63 - __builtin_clzll(v); }

// ---- 64-bit shifts by any non-negative count -------------------------------------------
inline int64_t shr64(int64_t v, int64_t n) { return n >= 63 ? (v < 0 ? -1 : 0) : v >> n; }
inline int64_t shl64_wrap(int64_t v, int64_t n) {
  return n >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(v) << n);
}
// Left for n > 0, arithmetic right by -n otherwise; wraps at 64 bits.
inline int64_t shift64_wrap(int64_t v, int64_t n) { return n > 0 ? shl64_wrap(v, n) : shr64(v, -n); }

// ---- 32-bit shifts ---------------------------------------------------------------------
inline int32_t shr32(int32_t x, int64_t n) { return n >= 31 ? (x < 0 ? -1 : 0) : x >> n; }
// Exact saturating x * 2^n for n >= 0 (flag when it does not fit; n >= 31 never fits).
inline int32_t shl32_sat(int32_t x, int64_t n) {
  if (x == 0 || n <= 0) return x;
  if (n >= 31) { raise_overflow(); return sign_bound32(x); }
  // With n at most 30 the product stays within 2^61, so it is exact in 64 bits and the range test
  // sees the true value. Multiplying also avoids left-shifting a negative number.
  const int64_t v = static_cast<int64_t>(x) * (int64_t{1} << n);
  if (v > kMax32 || v < kMin32) { raise_overflow(); return sign_bound32(x); }
  return static_cast<int32_t>(v);
}
// Saturating left shift for n > 0, arithmetic right shift by -n otherwise.
inline int32_t shift32_sat(int32_t x, int64_t n) { return n > 0 ? shl32_sat(x, n) : shr32(x, -n); }
inline int32_t shl32_wrap(int32_t x, int64_t n) {
  return n >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(x) << n);
}
// x >> n + bit (n - 1) of x for 1 <= n <= 31 (round half up).
inline int32_t shr32_rnd(int32_t x, int64_t n) { return (x >> n) + ((x >> (n - 1)) & 1); }

inline int32_t shl_s32_sat(int32_t x, int32_t n) {
  if (x == 0 || n == 0) return x;
  // The count is widened before it is negated, because -n would overflow in 32 bits for n = -2^31.
  return n > 0 ? shl32_sat(x, n) : shr32(x, -static_cast<int64_t>(n));
}
inline int32_t shr_s32_sat(int32_t x, int32_t n) {
  if (x == 0 || n == 0) return x;
  return n > 0 ? shr32(x, n) : shl32_sat(x, -static_cast<int64_t>(n));
}
inline int32_t shl_s32_rnd_sat(int32_t x, int32_t n) {
  if (x == 0 || n == 0) return x;
  if (n > 0) return shl32_sat(x, n);
  // Beyond 31 places the magnitude of the quotient is at most 1/2, and -1/2 rounds up to 0, so 0
  // is the exact rounded result. This also keeps the count within shr32_rnd's range.
  if (n < -31) return 0;
  return shr32_rnd(x, -n);
}

// ---- 16-bit shifts ---------------------------------------------------------------------
inline int16_t shr16(int16_t x, int64_t n) {
  return static_cast<int16_t>(n >= 15 ? (x < 0 ? -1 : 0) : x >> n);
}
inline int16_t shl16_sat(int16_t x, int64_t n) {
  if (x == 0 || n <= 0) return x;
  if (n >= 15) { raise_overflow(); return x > 0 ? kMax16 : kMin16; }
  const int32_t v = x * (1 << n);
  if (v > kMax16 || v < kMin16) { raise_overflow(); return x > 0 ? kMax16 : kMin16; }
  return static_cast<int16_t>(v);
}
inline int16_t shl16_wrap(int16_t x, int64_t n) {
  // Going through uint16_t first stops a negative x from being sign-extended, and the shift is
  // then done in unsigned 32 bits, where bits pushed past the top are simply dropped.
  return static_cast<int16_t>(n >= 16 ? 0 : static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(x)) << n));
}
inline int16_t shl_s16_sat(int16_t x, int16_t n) {
  if (x == 0 || n == 0) return x;
  return n > 0 ? shl16_sat(x, n) : shr16(x, -static_cast<int64_t>(n));
}
inline int16_t shr_s16_sat(int16_t x, int16_t n) {
  if (x == 0 || n == 0) return x;
  return n > 0 ? shr16(x, n) : shl16_sat(x, -static_cast<int64_t>(n));
}

// ---- Rounding, normalisation -----------------------------------------------------------
inline int16_t round_s32_sat(int32_t x) {
  // From this value on, adding 32768 would overflow 32 bits, so the test must come before the sum.
  // Just below it the sum is exactly 2^31 - 1.
  if (x >= 0x7FFF8000) { raise_overflow(); return kMax16; }
  return static_cast<int16_t>((x + 32768) >> 16);
}
// Left shifts that bring x to full scale: positives land in [2^14, 2^15), negatives in [-2^15,
// -2^14). So 1 gives 14 and -1 gives 15. Complementing negatives lets -2^14 count one shift and
// reach -2^15.
inline int16_t norm_s16(int16_t x) {
  if (x == 0) return 0;
  const int32_t y = x < 0 ? ~x : x;
  return static_cast<int16_t>(y == 0 ? 15 : 14 - log2_32(static_cast<uint32_t>(y)));
}
inline int16_t norm_s32(int32_t x) {
  if (x == 0) return 0;
  const uint32_t y = static_cast<uint32_t>(x < 0 ? ~x : x);
  // y is 0 only for x = -1, which needs its own answer since the leading-zero count is undefined
  // for 0.
  return static_cast<int16_t>(y == 0 ? 31 : 30 - log2_32(y));
}
// Normalises to 32-bit, not 64-bit, full scale, so the count turns negative for wide values: 2^40
// gives -10, a right shift by 10 down to 2^30.
inline int16_t norm_s64(int64_t x) {
  if (x == 0) return 0;
  const uint64_t y = static_cast<uint64_t>(x < 0 ? ~x : x);
  return static_cast<int16_t>(y == 0 ? 31 : 30 - log2_64(y));
}

// ---- Add, negate, magnitude ------------------------------------------------------------
inline int32_t add_s32_sat(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) + b); }
inline int32_t sub_s32_sat(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) - b); }
inline int32_t neg_s32_sat(int32_t a) {
  if (a == kMin32) { raise_overflow(); return kMax32; }
  return -a;
}

// ---- Products --------------------------------------------------------------------------
inline int32_t hi16(int32_t a) { return a >> 16; }
// The low half is unsigned while hi16 is signed, so a = hi16(a) * 65536 + lo16(a) holds for
// negatives too: -1 splits into -1 and 65535. The split products below rely on this.
inline int32_t lo16(int32_t a) { return a & 0xFFFF; }

// a * b / 2^15 rounded half up, so Q31 times Q15 stays Q31. The high partial product is a whole
// number, hence only the low one needs rounding. Its one overflowing case is capped before the low
// part is added, so a = -2^31 + 1 with b = -32768 gives 2^31 - 2 and sets the flag.
inline int32_t mult_s32_s16_rnd_sat(int32_t a, int16_t b) {
  const int64_t r = (static_cast<int64_t>(lo16(a)) * b + 16384) >> 15;
  int64_t h;
  if (hi16(a) == -32768 && b == -32768) {
    raise_overflow();
    h = kMax32;
  } else {
    h = 2 * static_cast<int64_t>(hi16(a)) * b;
  }
  return sat32(h + r);
}
// The same product rounded down instead of to nearest: a = 1, b = 16384 gives 0 here and 1 in
// mult_s32_s16_rnd_sat. No accumulator takes part.
inline int32_t mls_s32_s16_sat(int32_t a, int16_t b) {
  const int64_t r = (static_cast<int64_t>(lo16(a)) * b) >> 15;
  int64_t h;
  if (hi16(a) == -32768 && b == -32768) {
    raise_overflow();
    h = kMax32;
  } else {
    h = 2 * static_cast<int64_t>(hi16(a)) * b;
  }
  return sat32(h + r);
}
// The upper 32 bits of the 64-bit product, rounded half up, so two Q31 factors give Q30: 2^30
// times 2^30 returns 2^28. The result's magnitude is at most 2^30, so no saturation is needed.
inline int32_t mult_s32_s32_rnd(int32_t a, int32_t b) {
  const int64_t ah = hi16(a), al = lo16(a), bh = hi16(b), bl = lo16(b);
  const int64_t mid = ah * bl + al * bh + ((al * bl) >> 16) + 32768;
  return static_cast<int32_t>((mid >> 16) + ah * bh);
}
inline int32_t msu_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b) {
  const int64_t p2 = (a == -32768 && b == -32768) ? int64_t{kMin32} : 2 * static_cast<int64_t>(a) * b;
  return sat32(acc - p2);
}

// ---- Division --------------------------------------------------------------------------
inline int16_t div_s16_s16_sat(int16_t num, int16_t den) {
  if (num == 0) return 0;
  if (num == den || num < 0 || den < 0 || num > den) return kMax16;
  int32_t L = num, r = 0;
  for (int i = 0; i < 15; ++i) {
    L <<= 1;
    r <<= 1;
    if (L >= den) {
      L -= den;
      r |= 1;
    }
  }
  return static_cast<int16_t>(r);
}
// num / den is about m * 2^(exponent - 15). For 3 / 2 both counts are 29, the upper halves are
// 12288 and 16384, m is 24576 (0.75) and the exponent 1, giving 1.5.
inline int16_t div_s32_s32_normalized(int32_t num, int32_t den, int16_t* exp_out) {
  if (num == 0) {
    *exp_out = 0;
    return 0;
  }
  const bool negative = (num < 0) != (den < 0);
  auto magnitude = [](int32_t v) -> int32_t {
    if (v == kMin32) { raise_overflow(); return kMax32; }
    return v < 0 ? -v : v;
  };
  num = magnitude(num);
  den = magnitude(den);
  if (den == 0) {
    *exp_out = 15;
    return negative ? 1 : -1;
  }
  const int16_t nn = norm_s32(num), nd = norm_s32(den);
  // One shift less than full normalisation puts the numerator in [2^29, 2^30) while the divisor
  // lies in [2^30, 2^31), which meets the num < den condition of div_s16_s16_sat. The + 1 in the
  // exponent makes up for it, so the two must change together.
  const int32_t nump = shl_s32_sat(num, static_cast<int16_t>(nn - 1));
  const int32_t denp = shl_s32_sat(den, nd);
  const int32_t hn = nump >> 16, hd = denp >> 16;
  int16_t m;
  if (hn == 0)
    m = 0;
  else if (hn == hd)
    m = kMax16;
  else
    m = div_s16_s16_sat(static_cast<int16_t>(hn), static_cast<int16_t>(hd));
  *exp_out = static_cast<int16_t>(nd - nn + 1);
  // m lies in 0..32767 here, so its negation always fits in 16 bits.
  return negative ? static_cast<int16_t>(-m) : m;
}

}  // namespace fx

#endif  // VOK_QUILL_MATH_FIXED_FIXED_CORE_H
