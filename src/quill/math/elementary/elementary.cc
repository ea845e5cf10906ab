// Exported elementary functions: the float bodies with their revision aliases, the wrappers
// over elementary_core.h, and the reciprocal and division routines that only callers outside
// the library use. The cubic tables are in elementary_tables.cc (generated).
#include "quill/math/elementary/elementary.h"

#include <cmath>

#include "quill/math/elementary/elementary_core.h"
#include "quill/math/fixed/fixed_core.h"

using namespace elem;

extern "C" {
// Entries from 16 up follow 2^17 / sqrt(i), for example 26214 at i = 25 and 16384 at i = 64; entry
// 16 is held at 32767 to fit int16_t. inv_sqrt_65() normalises its input so that the zero entries
// are not reached, and the 65th entry serves as the right-hand neighbour of i = 63.
const int16_t inv_sqrt_table_65[65] = {
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
    0,     0,     0,     32767, 31790, 30894, 30070, 29309, 28602, 27945, 27330, 26755, 26214,
    25705, 25225, 24770, 24339, 23930, 23541, 23170, 22817, 22479, 22155, 21845, 21548, 21263,
    20988, 20724, 20470, 20225, 19988, 19760, 19539, 19326, 19119, 18919, 18725, 18536, 18354,
    18176, 18004, 17837, 17674, 17515, 17361, 17211, 17064, 16921, 16782, 16646, 16514, 16384};
// The largest odd number not above n (-1 for n = 0: a right shift by one).
const int16_t exp_l[31] = {-1, 1,  1,  3,  3,  5,  5,  7,  7,  9,  9,  11, 11, 13, 13, 15,
                                    15, 17, 17, 19, 19, 21, 21, 23, 23, 25, 25, 27, 27, 29, 29};
// 16 - ceil(n / 2).
const int16_t exp_r[31] = {16, 15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8,
                                    8,  7,  7,  6,  6,  5,  5,  4,  4,  3,  3,  2,  2,  1, 1};
// Nine points bound eight intervals, so dsplib_approx_invert() can read entry k + 1 even for k =
// 7.
const int16_t invTable[9] = {32690, 29066, 26171, 23798, 21820, 20145, 18709, 17463, 16373};
}

// ---- Float functions -------------------------------------------------------------------
float tanh_compute_f(float x) { return tanhf(x); }
// For very negative x, expf(-x) overflows to infinity and the quotient becomes 0, not NaN.
float sigmoid_compute_f(float x) { return 1.0f / (expf(-x) + 1.0f); }
float sqrt_compute_f(float x) { return std::sqrt(x); }
float divide_compute_f(float a, float b) { return a / b; }
float multiply_compute_f(float a, float b) { return a * b; }
// The alias attribute makes a second symbol for the same function body. It takes the target as a
// symbol name string, so the target must be defined in this translation unit under exactly that
// name.
#define VOK_DEFINE_ALIAS(target, name) decltype(target) name __attribute__((alias(#target)));
extern "C" {
VOK_ELEMENTARY_F_ALIASES(VOK_DEFINE_ALIAS)
}
#undef VOK_DEFINE_ALIAS

// ---- Piecewise cubics ------------------------------------------------------------------
int32_t cubic_spline(int32_t x, int32_t frac_shift, const int16_t* table, int8_t nseg,
                     int8_t in_shift, int16_t scale, uint8_t symmetry, int16_t offset,
                     int8_t exp_mode, int32_t add_const, int32_t neg_value, int32_t clip_value,
                     int16_t out_shift) {
  // The elem:: prefix picks the core routine; a bare name would also find this wrapper, because of
  // the using directive above.
  return elem::cubic_spline(x, frac_shift, table, nseg, in_shift, scale, symmetry, offset,
                            exp_mode, add_const, neg_value, clip_value, out_shift);
}
int32_t tanh_compute_i(int32_t x, int32_t qin, int32_t qout) { return tanh_i(x, qin, qout); }
int32_t tanh_x32_o16_cubic(int32_t x, int32_t qin, int16_t s) { return tanh_cubic(x, qin, s); }
int32_t sigmoid_compute_i(int32_t x, int32_t qin, int32_t qout) { return sigmoid_i(x, qin, qout); }
int32_t sigmoid_x32_o16_cubic(int32_t x, int32_t qin, int16_t s) { return sigmoid_cubic(x, qin, s); }
int32_t exp_compute_i(int32_t x, int32_t qin, int32_t qout) { return exp_i(x, qin, qout); }
int32_t exp_x32_o32_cubic(int32_t x, int32_t qin, int16_t s) { return exp_cubic(x, qin, s); }

// ---- Polynomial routines ---------------------------------------------------------------
int32_t sqrt_compute(int32_t x, int32_t I, int32_t J) { return elem::sqrt_compute(x, I, J); }
int32_t sqrt_compute_Nth(int32_t x, int32_t I, int32_t J) { return sqrt_compute_nth(x, I, J); }
int32_t log_compute(int32_t x, int32_t I, int32_t J, int16_t c) { return elem::log_compute(x, I, J, c); }
int32_t exp_compute(int32_t x, int32_t I, int32_t J, int16_t c) { return elem::exp_compute(x, I, J, c); }
int32_t exp_compute_variable_q(int32_t x, int32_t I, int16_t* k_out, int16_t c) {
  int32_t k = 0;
  // The result comes in two parts, the returned mantissa and the exponent stored through k_out,
  // which must point to valid storage.
  const int32_t t = exp_mantissa(x, I, c, &k);
  *k_out = static_cast<int16_t>(k);
  return t;
}
int32_t sqrt_compute_i(int32_t x, int32_t qin, int32_t qout) {
  // Turns fraction bits into the integer bits the core routine takes: qin = 16 becomes 15. The
  // subtraction is done in 64 bits because 31 - qin can overflow 32 bits when qin is very
  // negative.
  return elem::sqrt_compute(x, clamp32(31 - int64_t{qin}), clamp32(31 - int64_t{qout}));
}
int32_t log_compute_i(int32_t x, int32_t qin, int32_t qout) {
  return elem::log_compute(x, clamp32(31 - int64_t{qin}), clamp32(31 - int64_t{qout}), 11356);
}
int32_t inv_sqrt_65(int32_t x) {
  if (x <= 0) return 0x3FFFFFFF;
  // The shift applied to x is kept odd so that its square root, apart from a fixed factor, is a
  // whole shift that exp_r can undo. For x = 4, n is 28, x is shifted by 27 to 2^29, i is 16 and w
  // is 0; 32767 * 65536 shifted right by 2 is about 2^29, which is 0.5 in Q30.
  const int16_t n = x >= (1 << 30) ? 0 : fx::norm_s32(x);
  const int32_t v = exp_l[n] < 0 ? x >> 1 : x << exp_l[n];  // v in [2^29, 2^31)
  const int32_t i = v >> 25;                                 // 16..63
  const int32_t w = (v >> 9) & 0xFFFE;
  // Linear interpolation between neighbouring entries, with w as the 16-bit fraction. The table
  // falls as i grows, so the weighted difference is subtracted.
  const int32_t r = inv_sqrt_table_65[i] * 65536 - w * (inv_sqrt_table_65[i] - inv_sqrt_table_65[i + 1]);
  return r >> exp_r[n];
}

// ---- Divisions and reciprocals ---------------------------------------------------------
int32_t divide_int32(int32_t num, int32_t den) {
  if (den == 0) {
    if (num == 0) return 0;
    fx::raise_overflow();
    return num > 0 ? kMax32 : kMin32;
  }
  const bool negative = (num < 0) != (den < 0);
  const int32_t N = magnitude(num), D = magnitude(den);
  // Besides giving the zero quotient early, this ensures nd >= nn, so at least one quotient bit is
  // requested below.
  if (N < D) return 0;
  const int16_t nn = fx::norm_s32(N), nd = fx::norm_s32(D);
  // Aligning both leading bits bounds the quotient to nd - nn + 1 bits. For 100 / 7 the shifts are
  // 24 and 28, so 5 bits are enough for 14. Working on magnitudes makes the result truncate toward
  // zero.
  const int32_t r = restoring(static_cast<uint32_t>(N) << nn, static_cast<uint32_t>(D) << nd, nd - nn + 1);
  return negative ? -r : r;
}
int32_t divide_int32_qx(int32_t num, int32_t den, int32_t q) { return elem::divide_int32_qx(num, den, q); }
int32_t divide_qx(int32_t num, int32_t den, int32_t q) { return elem::divide_qx(num, den, q); }
int32_t divide_by_count_i(int32_t x, int32_t count, int32_t q) {
  // The plain count is raised to Q(q) with saturation before the division: a count of 3 with q = 4
  // is passed as 48.
  return elem::divide_qx(x, fx::shl_s32_sat(count, clamp16(q)), q);
}

int32_t audio_divide_sp(int32_t num, int32_t den, int32_t J) {
  // Unlike divide_int32(), 0 / 0 gives the positive limit here.
  if (den == 0) return num < 0 ? kMin32 : kMax32;
  const int16_t nn = fx::norm_s32(num);
  const bool negative = den < 0;
  // Saturating negation keeps the most negative divisor from overflowing.
  const int32_t D = negative ? fx::neg_s32_sat(den) : den;
  const int16_t nd = fx::norm_s32(D);
  const int64_t d = int64_t{D} << nd;  // D = d / 2^30 in [1, 2)
  constexpr int64_t kTwo62 = int64_t{1} << 62, kThird = 1431655765;
  int64_t y = (((kTwo62 - d * kThird) >> 32) * kThird) >> 29;  // 4/3 - 4D/9 in Q31
  // Each Newton step y (2 - y D) squares the relative error. The starting line is within 1/9 of
  // 1/D over [1, 2), so four steps leave only the rounding of the fixed-point arithmetic.
  for (int i = 0; i < 4; ++i) y = (((kTwo62 - y * d) >> 32) * y) >> 29;
  const int64_t p = y * (int64_t{num} * (int64_t{1} << nn));
  // The product holds num / den in Q(61 + nn - nd); bring it to Q(31 - J). A right shift of
  // any length is the exact floor (small quotients keep their bits; 63 and more give the
  // sign alone).
  const int64_t e = int64_t{nd} - J - nn + 1 - 31;
  // For 3 / 2 with J = 15, e is -45 and p is close to 3 * 2^60, which gives about 98304, or 1.5 in
  // Q16. Left shifts need 128 bits, and capping them at 64 loses nothing, since by then any
  // non-zero p saturates.
  __int128 v;
  if (e > 0)
    v = __int128{p} * (__int128{1} << (e < 64 ? e : 64));
  else
    v = fx::shr64(p, -e);
  // p already carries the sign of num, so only the divisor's sign is applied here.
  return fx::sat32_128(negative ? -v : v);
}

namespace {

// Upper word of a * b rounded from partial products, without al * bl.
int64_t hi_word(int32_t a, int32_t b) {
  // The high halves are signed and the low halves run from 0 to 65535, so a = ah * 65536 + al also
  // holds for negative a.
  const int64_t ah = a >> 16, al = a & 0xFFFF, bh = b >> 16, bl = b & 0xFFFF;
  return ah * bh + ((ah * bl + al * bh + 32768) >> 16);
}

// Signed count that brings a non-zero magnitude into [2^30, 2^31).
int norm_u64(uint64_t v) { return 30 - fx::log2_64(v); }

}  // namespace

int32_t divide_dp(int64_t num, int64_t den, int32_t q) {
  if (den == 0) return 0;
  // Operands beyond 32 bits get negative counts (right shifts), so they are brought into
  // range too rather than overflowing.
  const int en = num == 0 ? 0 : fx::norm_s64(num);
  const int32_t n = fx::sat32(en >= 0 ? fx::shl64_wrap(num, en) : fx::shr64(num, -en));
  // Negating as unsigned keeps the most negative den defined; its magnitude is 2^63.
  const uint64_t D = den < 0 ? 0 - static_cast<uint64_t>(den) : static_cast<uint64_t>(den);
  const int ed = norm_u64(D);
  const int32_t d = static_cast<int32_t>(ed >= 0 ? D << ed : D >> -ed);  // [2^30, 2^31)
  int32_t x = 0x55555555;                                                // 4/3 in Q30
  // Reading d as a fraction in [1/2, 1), the start value 4/3 is off by at most one third. Squaring
  // that error five times brings it below the resolution of Q30.
  for (int i = 0; i < 5; ++i) {
    const int32_t e = fx::sat32(hi_word(d, x) - (int64_t{1} << 30));  // d*x - 2 in Q29
    const int64_t xh = x >> 16, xl = x & 0xFFFF, eh = e >> 16, el = e & 0xFFFF;
    x = fx::sat32(((-32768 - 8 * (xl * eh + xh * el)) >> 16) - 8 * xh * eh);  // x (2 - d x)
  }
  const int32_t r = fx::sat32(den < 0 ? -int64_t{x} : int64_t{x});
  const int64_t p = hi_word(n, r);
  // Undoes both normalising shifts. The result carries q + 29 fraction bits: 1 / 1 with q = 0
  // gives about 2^29.
  const int16_t s = static_cast<int16_t>(int64_t{ed} + q - en);
  if (s > 0) return fx::sat32_128(__int128{p} * (__int128{1} << (s < 64 ? s : 64)));
  return static_cast<int32_t>(fx::shr64(p, -int64_t{s}));
}

namespace {

int64_t pack(int32_t low, int32_t high) {
  // Going through uint32_t stops a negative low word from sign-extending over the high one.
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(low)) |
                              (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32));
}

}  // namespace

int64_t dsplib_approx_invert(int32_t x) {
  if (x <= 0) return pack(-1, -1);
  const int16_t n = fx::norm_s32(x);
  const int32_t xn = x << n;  // [2^30, 2^31)
  // The top four bits of xn are 8..15, which gives k = 0..7. For x = 3, n is 29, k is 4 and w is
  // 0, so the mantissa is 21820 * 65536 with exponent -2: about 1.332 in Q30 times 2^-2, close to
  // 1/3.
  const int32_t k = (xn >> 27) - 8;
  const int32_t w = (xn >> 11) & 0xFFFF;
  const int32_t mantissa = invTable[k] * 65536 + (invTable[k + 1] - invTable[k]) * w;
  return pack(mantissa, n - 31);
}
int64_t dsplib_approx_divide(int32_t num, int32_t den) {
  if (den <= 0) return pack(-1, -1);
  const int64_t inv = dsplib_approx_invert(den);
  const int32_t m = static_cast<int32_t>(inv), s = static_cast<int32_t>(inv >> 32);
  const int16_t nn = fx::norm_s32(num);
  const int32_t numn = fx::shl_s32_sat(num, nn);
  const int32_t mantissa = fx::mult_s32_s16_rnd_sat(numn, fx::round_s32_sat(m));
  // Normalising num multiplied it by 2^nn, so nn is taken off the exponent again.
  return pack(mantissa, s + 1 - nn);
}
int64_t dsplib_newtons_invert(int32_t x) {
  const int16_t n = fx::norm_s32(x);
  const int64_t d = fx::shl_s32_sat(x, n) >> 16;  // m = d / 32768 in [1/2, 1) for x > 0
  constexpr int64_t kOne = (int64_t{1} << 30) + 32768;
  int32_t y = static_cast<int32_t>((((kOne - 21845 * d) >> 16) * 174760 + 32768) >> 16);
  for (int i = 0; i < 4; ++i) {
    // y (2 - m y) in Q14. For x > 0 every value fits; other inputs wrap at 64 bits rather
    // than overflow.
    const int64_t t = (kOne - int64_t{y} * d) >> 16;
    // y is Q14 and t is Q13; the factor 8 lifts the product to Q30, so the rounded shift by 16
    // lands on Q14 again.
    const uint64_t p = static_cast<uint64_t>(int64_t{y}) * static_cast<uint64_t>(t) * 8u + 32768u;
    y = static_cast<int32_t>(static_cast<int64_t>(p) >> 16);
  }
  // The high word is the plain shift n, not n - 31 as in dsplib_approx_invert(). For x = 1, y is
  // about 32768 (2 in Q14) and n is 30.
  return pack(y, n);
}
int32_t multiply_compute_i(int32_t a, int32_t b, int32_t s) {
  const int64_t p = int64_t{a} * b;
  if (s >= 0) return fx::sat32(fx::shr64(p, s));
  // A negative s means a left shift, so 3 * 5 with s = -2 gives 60. Negating in 64 bits keeps the
  // most negative s defined.
  const int64_t k = -int64_t{s};
  return fx::sat32_128(__int128{p} * (__int128{1} << (k < 64 ? k : 64)));
}
int32_t multiply_denom_i(int32_t a, int32_t b) {
  constexpr int64_t kRound = int64_t{1} << 24;
  if (a >= 1) return static_cast<int32_t>((int64_t{a} * b + kRound) >> 30);
  // Working on -a mirrors the positive branch: a = -2^29 with b = 1 gives 0, where shifting the
  // negative product directly would give -1.
  return static_cast<int32_t>(-(((-int64_t{a}) * b + kRound) >> 30));
}
