// The fixed-point elementary functions of elementary.h, inline, for the exported wrappers
// (elementary.cc) and the integer vector kernels that apply them element by element.
// Built on fixed_core.h; every intermediate is held exactly and every shift count is spelled
// out, so each function is defined (and identical on every target) for every input.
#ifndef VOK_QUILL_MATH_ELEMENTARY_ELEMENTARY_CORE_H
#define VOK_QUILL_MATH_ELEMENTARY_ELEMENTARY_CORE_H

#include <cstdint>

#include "quill/math/elementary/elementary.h"
#include "quill/math/fixed/fixed_core.h"

namespace elem {

using fx::kMax32;
using fx::kMin32;

inline int8_t clamp8(int64_t v) { return static_cast<int8_t>(v > 127 ? 127 : v < -128 ? -128 : v); }
inline int16_t clamp16(int64_t v) {
  return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
}
inline int32_t clamp32(int64_t v) { return static_cast<int32_t>(v > kMax32 ? kMax32 : v < kMin32 ? kMin32 : v); }

// Saturating 64-bit left shift by n >= 0, clamped to +-2^62 (far beyond any table).
inline int64_t shl64_clamp(int64_t v, int64_t n) {
  constexpr int64_t kBound = int64_t{1} << 62;
  if (v == 0 || n <= 0) return v;
  if (n >= 62 || v >= (kBound >> n) || v <= -(kBound >> n)) return v > 0 ? kBound : -kBound;
  return v * (int64_t{1} << n);
}

// ---- cubic_spline ----------------------------------------------------------------------
inline int32_t cubic_spline(int32_t x, int32_t frac_shift, const int16_t* table, int8_t nseg,
                            int8_t in_shift, int16_t scale, uint8_t symmetry, int16_t offset,
                            int8_t exp_mode, int32_t add_const, int32_t neg_value,
                            int32_t clip_value, int16_t out_shift) {
  // Steps 1-4 on the exact value: a 64-bit product and shifts that cannot wrap, so inputs far
  // outside the table land outside it (clip, neg_value or a saturating exponent).
  const int64_t t = (static_cast<int64_t>(x) * scale) >> 13;
  int64_t v = in_shift > 0 ? (t >> in_shift) : shl64_clamp(t, -int64_t{in_shift});
  v += int64_t{offset} * 256;
  if (symmetry != 0 && v < 0) v = -v;
  int64_t k = 0, index;
  if (exp_mode > 0) {
    k = v >> 16;
    index = 0;
  } else {
    index = v >> 16;
  }
  int32_t r;
  if (exp_mode <= 0 && v < 0) {
    r = neg_value;
  } else if (index >= nseg) {
    r = clip_value;
  } else {
    const int fs = frac_shift < 0 ? 0 : frac_shift;
    const int64_t f = fs >= 16 ? 0 : (v & 0xFFFF) >> fs;
    const int16_t* row = table + 4 * index;
    const int64_t A = f * row[0] + int64_t{row[1]} * 65536;
    const int64_t B = int64_t{row[2]} * f + int64_t{row[3]} * 65536;
    const int64_t ff = static_cast<int64_t>(static_cast<uint32_t>(f * f) >> 16);
    r = fx::sat32(B + ff * (A >> 16));
  }
  if (x < 0 && symmetry == 255) r = fx::neg_s32_sat(r);
  r = fx::sat32(int64_t{r} + add_const);
  if (out_shift != 0 && r != 0)
    r = out_shift > 0 ? fx::shr32(r, out_shift) : fx::shl32_sat(r, -int64_t{out_shift});
  if (exp_mode > 0 && k != 0) r = k > 0 ? fx::shl32_sat(r, k) : fx::shr32(r, -k);
  return r;
}

// The single Q14 row of 2^u on [0, 1): 1.00006 + 0.69623u + 0.22473u^2 + 0.07892u^3.
constexpr int16_t kExpRow[4] = {1293, 3682, 11407, 16385};

inline int32_t tanh_cubic(int32_t x, int32_t qin, int16_t out_shift) {
  return cubic_spline(x, 3, tanh_LUT_0_to_4pt5_36, 36, clamp8(int64_t{qin} - 19), 8192, 255, 0, 0,
                      0, 0, 0x3FFFFFFF, out_shift);
}
inline int32_t sigmoid_cubic(int32_t x, int32_t qin, int16_t out_shift) {
  return cubic_spline(x, 2, sigmoid_LUT_symmetric_range8_Q15_36, 36, clamp8(int64_t{qin} - 18), 8192,
                      255, 0, 0, 0x40000000, static_cast<int32_t>(0xC0000000u), 0x3FFFFFFF, out_shift);
}
inline int32_t exp_cubic(int32_t x, int32_t qin, int16_t out_shift) {
  return cubic_spline(x, 0, kExpRow, 1, clamp8(int64_t{qin} - 16), 11818, 0, 0, 1, 0, 0x40000000,
                      0x7FFFFFFF, out_shift);
}
inline int32_t tanh_i(int32_t x, int32_t qin, int32_t qout) { return tanh_cubic(x, qin, clamp16(30 - int64_t{qout})); }
inline int32_t sigmoid_i(int32_t x, int32_t qin, int32_t qout) {
  return sigmoid_cubic(x, qin, clamp16(31 - int64_t{qout}));
}
inline int32_t exp_i(int32_t x, int32_t qin, int32_t qout) { return exp_cubic(x, qin, clamp16(30 - int64_t{qout})); }

// ---- Polynomial frame ------------------------------------------------------------------
// One Horner step: t * h (Q31 x Q15), times 4, plus the next constant, all saturating.
inline int32_t horner(int32_t t, int16_t h, int32_t c) {
  return fx::add_s32_sat(fx::shl32_sat(fx::mult_s32_s16_rnd_sat(t, h), 2), c);
}
// The final shift: right by k with the rounding constant 2^(k-1) added first (saturating),
// left with saturation for k < 0. From k = 32 on the rounded quotient of any 32-bit t is 0.
inline int32_t final_shift(int32_t t, int64_t k) {
  if (t == 0 || k == 0) return t;
  if (k < 0) return fx::shl32_sat(t, -k);
  if (k >= 32) return 0;
  t = fx::add_s32_sat(t, static_cast<int32_t>(uint32_t{1} << (k - 1)));
  return t >> k;
}
// Normalisation count for 0 < x < 2^30, else 0.
inline int16_t frame_norm(int32_t x) { return (x > 0 && x < (1 << 30)) ? fx::norm_s32(x) : 0; }

inline int32_t sqrt_frame(int32_t x, int32_t I, int32_t J, bool quartic) {
  if (x <= 0) return 0;
  const int64_t n = frame_norm(x);
  const int64_t e = int64_t{I} - n - 1;
  const int64_t s = int64_t{I} - (e & ~int64_t{1}) - 2;
  const int32_t xp = fx::shift32_sat(x, s);
  const int16_t h = fx::round_s32_sat(xp);
  int32_t t;
  if (quartic) {
    t = fx::mult_s32_s16_rnd_sat(xp, -20234) >> 8;
    t = fx::add_s32_sat(t, 17131329);
    t = horner(t, h, -96397849);
    t = horner(t, h, 411055888);
    t = horner(t, h, 206376491);
  } else {
    t = fx::mult_s32_s16_rnd_sat(xp, 293);
    t = fx::sub_s32_sat(t, 55290762);
    t = horner(t, h, 354655825);
    t = horner(t, h, 232705337);
  }
  // sqrt(m)/2 in Q31; the final left shift is 2 - (J - (e >> 1)).
  return final_shift(t, int64_t{J} - (e >> 1) - 2);
}
inline int32_t sqrt_compute(int32_t x, int32_t I, int32_t J) { return sqrt_frame(x, I, J, false); }
inline int32_t sqrt_compute_nth(int32_t x, int32_t I, int32_t J) { return sqrt_frame(x, I, J, true); }

inline int32_t log_compute(int32_t x, int32_t I, int32_t J, int16_t c) {
  if (x <= 0) return kMin32;
  const int16_t n = frame_norm(x);
  const int32_t e = clamp32(int64_t{I} - n - 1);
  const int32_t xp = fx::shift32_sat(x, int64_t{n} - 1);  // m = xp / 2^31 in [1/4, 1/2)
  const int16_t h = fx::round_s32_sat(xp);
  int32_t t = fx::mult_s32_s16_rnd_sat(xp, 6030);
  t = fx::sub_s32_sat(t, 627477998);
  t = horner(t, h, 1728033536);
  t = horner(t, h, -1199351058);  // log2(4m) / 4 in Q31
  const int32_t frac = final_shift(fx::mult_s32_s16_rnd_sat(t, c), int64_t{J} - 3);
  const int16_t ne = fx::norm_s32(e);
  const int32_t ex = fx::mult_s32_s16_rnd_sat(fx::shl32_sat(e, ne), c);
  const int32_t whole = fx::shift32_sat(ex, 32 - int64_t{ne} - J);
  return fx::add_s32_sat(frac, whole);
}

// Shared by exp_compute and exp_compute_variable_q: the Q29 mantissa 2^f and the exponent k.
inline int32_t exp_mantissa(int32_t x, int32_t I, int16_t c, int32_t* k_out) {
  const int64_t n = x == 0 ? 0 : (fx::norm_s32(x) < 11 ? fx::norm_s32(x) : 11);
  const int32_t xp = fx::shift32_sat(x, n - 2);
  const int32_t y = fx::shl32_sat(fx::mult_s32_s16_rnd_sat(xp, c), 2);
  // y holds x * c / 8192 with m = 29 - I + n fractional bits.
  const int64_t m = 29 - int64_t{I} + n;
  int64_t k = m >= 0 ? fx::shr64(y, m) : fx::shl32_sat(y, -m);
  int32_t fraction = 0;  // f / 4 in Q31
  if (k > INT16_MAX || k < INT16_MIN) {
    // An integer part beyond 16 bits: clamp it and drop the fraction, so that the power
    // saturates (or vanishes) instead of being evaluated on a meaningless remainder.
    fx::raise_overflow();
    k = k > 0 ? INT16_MAX : INT16_MIN;
  } else if (m >= 64) {
    // k is the sign fill; what remains of a negative y is just under one whole.
    fraction = k < 0 ? (1 << 29) - 1 : 0;
  } else if (m > 0) {
    const __int128 rest = __int128{y} - __int128{k} * (__int128{1} << m);  // in [0, 2^m)
    fraction = static_cast<int32_t>(m <= 29 ? rest * (__int128{1} << (29 - m)) : rest >> (m - 29));
  }
  const int16_t h = fx::round_s32_sat(fraction);
  int32_t t = fx::add_s32_sat(fx::mult_s32_s16_rnd_sat(fraction, 2550), 121266074);
  t = horner(t, h, 373751471);
  t = horner(t, h, 536870912);  // 2^f / 4 in Q31
  *k_out = static_cast<int32_t>(k);
  return t;
}
inline int32_t exp_compute(int32_t x, int32_t I, int32_t J, int16_t c) {
  int32_t k = 0;
  const int32_t t = exp_mantissa(x, I, c, &k);
  return final_shift(t, int64_t{J} - k - 2);
}

// ---- Divisions -------------------------------------------------------------------------
// Magnitude with -2^31 taken as 2^31 - 1 (flag), as every routine here treats it.
inline int32_t magnitude(int32_t v) { return v < 0 ? fx::neg_s32_sat(v) : v; }

// Restoring division of normalised magnitudes (both in [2^30, 2^31)): `steps` quotient bits,
// the quotient saturating at 2^31 - 1 (flag). Saturation ends the loop, so it runs at most
// 33 steps whatever `steps` is.
inline int32_t restoring(uint32_t num, uint32_t den, int64_t steps) {
  uint64_t rem = num;
  int64_t q = 0;
  for (int64_t i = 0; i < steps; ++i) {
    int64_t bit = 0;
    if (rem >= den) {
      rem -= den;
      bit = 1;
    }
    q = 2 * q + bit;
    if (q > kMax32) {
      fx::raise_overflow();
      return kMax32;
    }
    rem <<= 1;
  }
  return static_cast<int32_t>(q);
}

inline int32_t divide_int32_qx(int32_t num, int32_t den, int32_t q) {
  if (num == 0) return 0;
  if (den == 0) return -1;
  const bool negative = (num < 0) != (den < 0);
  const int32_t N = magnitude(num), D = magnitude(den);
  const int16_t nn = fx::norm_s32(N), nd = fx::norm_s32(D);
  const int32_t r = restoring(static_cast<uint32_t>(N) << nn, static_cast<uint32_t>(D) << nd,
                              int64_t{q} - nn + nd + 1);
  return negative ? -r : r;
}
inline int32_t divide_qx(int32_t num, int32_t den, int32_t q) {
  if (num == 0) return 0;
  const bool negative = (num < 0) != (den < 0);
  const int32_t N = magnitude(num), D = magnitude(den);
  int32_t r;
  if (N == D) {
    if (q >= 31) {
      fx::raise_overflow();
      r = kMax32;
    } else {
      r = q < 0 ? 0 : int32_t{1} << q;
    }
  } else {
    r = divide_int32_qx(N, D, q);
  }
  return negative ? -r : r;
}

}  // namespace elem

#endif  // VOK_QUILL_MATH_ELEMENTARY_ELEMENTARY_CORE_H
