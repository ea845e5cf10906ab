// Exported vector kernels: every kernel of vector.h as one loop over its elements, the float
// kernels' revision aliases, and the portable forms of the integer kernels that also have a
// vectorised path (vector_simd.cc), which the exported names run.
#include "quill/math/vector/vector.h"

#include <cmath>
#include <cstring>

#include "quill/core/tensor.h"
#include "quill/math/elementary/elementary_core.h"
#include "quill/math/fixed/fixed_core.h"
#include "quill/math/vector/vector_core.h"

// Products feeding a sum are rounded to float first on every target: no fused multiply-add
// may be contracted from them (arm64 compilers do that by default).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#define VOK_NO_FP_CONTRACT
#else
#define VOK_NO_FP_CONTRACT __attribute__((optimize("fp-contract=off")))
#endif

// ---- Float element-wise kernels --------------------------------------------------------
#define VOK_F_UNARY(op, expr)                                                     \
  void vector_##op##_f(float* out, const float* in, int32_t n) {                  \
    for (int32_t i = 0; i < n; ++i) {                                              \
      const float a = in[i];                                                       \
      out[i] = (expr);                                                             \
    }                                                                              \
  }                                                                                \
  void vector_##op##_inplace_f(float* x, int32_t n) { vector_##op##_f(x, x, n); }
// The in-place forms pass one array as both input and output. That works because each element is
// read into a before its slot is written.
VOK_F_UNARY(tanh, tanhf(a))
VOK_F_UNARY(sigmoid, 1.0f / (expf(-a) + 1.0f))
VOK_F_UNARY(log, logf(a))
VOK_F_UNARY(exp, expf(a))
VOK_F_UNARY(sqrt, std::sqrt(a))
VOK_F_UNARY(square, a * a)
#undef VOK_F_UNARY

#define VOK_F_SCALAR(op, expr)                                                    \
  void vector_##op##_scalar_f(float* out, const float* in, int32_t n, float c) {  \
    for (int32_t i = 0; i < n; ++i) {                                              \
      const float a = in[i];                                                       \
      out[i] = (expr);                                                             \
    }                                                                              \
  }                                                                                \
  void vector_##op##_scalar_inplace_f(float* x, int32_t n, float c) { vector_##op##_scalar_f(x, x, n, c); }
VOK_F_SCALAR(add, a + c)
VOK_F_SCALAR(sub, a - c)
VOK_F_SCALAR(mul, a * c)
VOK_F_SCALAR(div, a / c)
#undef VOK_F_SCALAR

#define VOK_F_BINARY(op, expr)                                                          \
  void vector_##op##_vector_f(float* out, const float* pa, const float* pb, int32_t n) {  \
    for (int32_t i = 0; i < n; ++i) {                                                    \
      const float a = pa[i], b = pb[i];                                                  \
      out[i] = (expr);                                                                   \
    }                                                                                    \
  }                                                                                      \
  void vector_##op##_vector_inplace_f(float* x, const float* b, int32_t n) {             \
    vector_##op##_vector_f(x, x, b, n);                                                  \
  }
VOK_F_BINARY(add, a + b)
VOK_F_BINARY(sub, a - b)
VOK_F_BINARY(mul, a * b)
#undef VOK_F_BINARY

void vector_div_vector_inplace_f(float* x, const float* b, int32_t n) {
  // There is no check for a zero divisor: the quotient follows IEEE rules and becomes an infinity,
  // or NaN for 0 / 0.
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] / b[i];
}
void vector_pow_vector_f(float* out, const float* base, const float* exponent, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = powf(base[i], exponent[i]);
}
// A comparison with NaN is false, so b[i] is taken whenever either side is NaN: x = NaN, b = 1
// gives 1, but x = 1, b = NaN gives NaN. Swapping the operands would change that.
void vector_min_vector_inplace_f(float* x, const float* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] < b[i] ? x[i] : b[i];
}
void vector_max_vector_inplace_f(float* x, const float* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] > b[i] ? x[i] : b[i];
}
// The test is written the other way round from vector_max_scalar_inplace_f, and the two differ on
// NaN constants as well: a NaN floor leaves x as it was, while a NaN c there fills the whole array
// with NaN.
void vector_flooring_inplace_f(float* x, int32_t n, float floor) {
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] < floor ? floor : x[i];
}
void vector_max_scalar_inplace_f(float* x, int32_t n, float c) {
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] > c ? x[i] : c;
}

namespace {

// F(s): the int32 1 << (s mod 32) as a float.
float pow2_factor(int32_t s) {
  // The mask keeps the count in 0..31 and the shift is done unsigned, so bit 31 can be set before
  // the cast turns it into the sign. s = 33 gives 2, and s = -1 becomes 31 and gives -2147483648.
  return static_cast<float>(static_cast<int32_t>(uint32_t{1} << (static_cast<uint32_t>(s) & 31u)));
}

}  // namespace

// A negative s does not shift the other way: s = -1 multiplies by -2^31. Use vector_shr_inplace_f
// to scale down.
void vector_shl_inplace_f(float* x, int32_t s, int32_t n) {
  const float f = pow2_factor(s);
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] * f;
}
void vector_shr_inplace_f(float* x, int32_t s, int32_t n) {
  const float f = pow2_factor(s);
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] / f;
}

namespace {

// Word copy in index order (so an overlapping out behaves as the element loop says).
void copy_words(void* out, const void* in, int32_t n) {
  // Moving whole words instead of floats keeps every bit pattern, NaN payloads included, and lets
  // the float and integer copies share one loop.
  uint32_t* o = static_cast<uint32_t*>(out);
  const uint32_t* s = static_cast<const uint32_t*>(in);
  // With out one element past in, each store feeds the next load, so the first word spreads over
  // the whole run. memmove would give a different result.
  for (int32_t i = 0; i < n; ++i) o[i] = s[i];
}

}  // namespace

void vector_copy_f(float* out, const float* in, int32_t n) { copy_words(out, in, n); }
void vector_copy_i(int32_t* out, const int32_t* in, int32_t n) { copy_words(out, in, n); }

// The alias attribute needs a target defined in this same source file and named by its linker
// symbol. That is why the target is stringised and has C linkage; each alias is a second symbol
// for the same code.
#define VOK_DEFINE_ALIAS(target, name) decltype(target) name __attribute__((alias(#target)));
extern "C" {
// A new pair in the list must have its target's body in this file, or the alias will not compile.
VOK_VECTOR_F_ALIASES(VOK_DEFINE_ALIAS)
}

// ---- Float reductions and others -------------------------------------------------------
float vector_sum_f(const float* x, int32_t n) {
  // The accumulator is a float and the order is fixed, so rounding depends on position: 1e8, 1,
  // -1e8 sums to 0, because 1e8 + 1 rounds back to 1e8, while 1e8, -1e8, 1 sums to 1. Reordering
  // or splitting the loop changes results.
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) s = s + x[i];
  return s;
}
// Holding the product in p is not enough by itself, since GCC may contract across statements; the
// macro is what keeps the two roundings apart.
VOK_NO_FP_CONTRACT float vector_dot_f(const float* a, const float* b, int32_t n) {
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}
float get_c0_f(const float* x, int32_t n) {
  if (n < 1) return 0.0f;  // the reduction of nothing (no division by zero)
  const float s = vector_sum_f(x, n);
  // The sum has already been rounded to float; only the scaling is done in double. Eight ones give
  // sqrt(2 / 8) * 8 = 4.
  return static_cast<float>(std::sqrt(2.0 / n) * static_cast<double>(s));
}
VOK_NO_FP_CONTRACT float scalar_quantize_f(int32_t zero, int32_t scale, int32_t lo, int32_t hi, float x) {
  const float p = static_cast<float>(scale) * x;
  const float v = p - static_cast<float>(zero);
  // The result is clamped but not rounded to an integer. A NaN fails both tests and is returned as
  // it is. The bounds are compared as floats, so a hi of 2^31 - 1 acts as 2^31.
  if (v < static_cast<float>(lo)) return static_cast<float>(lo);
  if (v > static_cast<float>(hi)) return static_cast<float>(hi);
  return v;
}

namespace {

// Float to int32 rounding towards zero, saturating at the integer range; NaN gives 0.
int32_t trunc_sat(float v) {
  // NaN is the one value unequal to itself. It must be caught here, because both range tests below
  // are false for it and converting it to an integer is undefined.
  if (!(v == v)) return 0;
  // 2^31 is exact as a float and the next float below it is 2147483520, so whatever passes both
  // tests fits the cast. -2^31 itself passes and converts exactly.
  if (v >= 2147483648.0f) return fx::kMax32;
  if (v < -2147483648.0f) return fx::kMin32;
  return static_cast<int32_t>(v);
}

}  // namespace

void vector_quantize_f(float* out, float* in, int32_t zero, int32_t scale, int32_t lo, int32_t hi,
                       int32_t n) {
  const float fs = static_cast<float>(scale), fz = static_cast<float>(zero);
  // The scaling is written back to the caller's array, so a second call on the same in would scale
  // and offset it again.
  for (int32_t i = 0; i < n; ++i) in[i] = in[i] * fs;
  for (int32_t i = 0; i < n; ++i) in[i] = in[i] - fz;
  for (int32_t i = 0; i < n; ++i) {
    // With scale 128 and zero 3, an input of 0.5 becomes 64, then 61. Fractions are dropped
    // towards zero, so 61.9 also gives 61 and -0.9 gives 0.
    int32_t v = trunc_sat(in[i]);
    v = v > hi ? hi : v;
    // This clamp comes last, so lo wins if the caller passes lo > hi.
    v = v < lo ? lo : v;
    out[i] = static_cast<float>(v);
  }
}
// With bound -4 and decay 0.5, x = -1 is not lower, so bound relaxes to -2; a following x = -3 is
// lower and sets both bound and out to -3. An equal or NaN x takes the decay branch. Since out is
// written only on a new minimum, the caller must initialise it.
void update_min_and_boundary_f(float* out, float* bound, const float* x, int32_t n, float decay) {
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] < bound[i]) {
      bound[i] = x[i];
      out[i] = x[i];
    } else {
      bound[i] = bound[i] * decay;
    }
  }
}
// Mirror image of the minimum tracker: a bound of 4 with decay 0.5 falls to 2 when x = 1, after
// which x = 3 becomes the new maximum.
void update_max_and_boundary_f(float* out, float* bound, const float* x, int32_t n, float decay) {
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] > bound[i]) {
      bound[i] = x[i];
      out[i] = x[i];
    } else {
      bound[i] = bound[i] * decay;
    }
  }
}
void vector_log_inplace_f_v1(float* x, int32_t n, float threshold) {
  // The replacement 0 is not a lower limit for the output: with threshold 0.01, an input of 0.005
  // gives 0 while 0.01 gives about -4.6. A NaN is not below the threshold and goes to logf.
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] < threshold ? 0.0f : logf(x[i]);
}

// ---- Integer element-wise kernels ------------------------------------------------------
#define VOK_I_QFUNC(op, fn)                                                                \
  void vector_##op##_i(int32_t* out, const int32_t* in, int32_t qin, int32_t qout, int32_t n) { \
    for (int32_t i = 0; i < n; ++i) out[i] = fn(in[i], qin, qout);                          \
  }                                                                                         \
  void vector_##op##_inplace_i(int32_t* x, int32_t qin, int32_t qout, int32_t n) {          \
    vector_##op##_i(x, x, qin, qout, n);                                                    \
  }
namespace {
// Adapts the square root to the (value, qin, qout) call that VOK_I_QFUNC makes, as sqrt_compute
// takes 31 - q instead. The subtraction is done in 64 bits because 31 - q overflows 32 bits for a
// very negative q.
int32_t sqrt_q(int32_t a, int32_t qin, int32_t qout) {
  return elem::sqrt_compute(a, elem::clamp32(31 - int64_t{qin}), elem::clamp32(31 - int64_t{qout}));
}
}  // namespace
VOK_I_QFUNC(tanh, elem::tanh_i)
VOK_I_QFUNC(sigmoid, elem::sigmoid_i)
VOK_I_QFUNC(exp, elem::exp_i)
VOK_I_QFUNC(sqrt, sqrt_q)
#undef VOK_I_QFUNC

void vector_log_i(int32_t* out, const int32_t* in, int32_t qin, int32_t qout, int32_t threshold,
                  int32_t n) {
  // Both counts depend only on the formats, so they are worked out once before the loop, in the
  // same 31 - q form as sqrt_q.
  const int32_t I = elem::clamp32(31 - int64_t{qin}), J = elem::clamp32(31 - int64_t{qout});
  for (int32_t i = 0; i < n; ++i) out[i] = in[i] < threshold ? 0 : elem::log_compute(in[i], I, J, 11356);
}
void vector_log_inplace_i(int32_t* x, int32_t qin, int32_t qout, int32_t threshold, int32_t n) {
  vector_log_i(x, x, qin, qout, threshold, n);
}
void vector_square_i(int32_t* out, const int32_t* in, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int64_t p = int64_t{in[i]} * in[i];
    // A square is never negative, so only the upper limit needs a test: 46340 squared is
    // 2147395600 and fits, 46341 squared is 2147488281 and clips.
    if (p > fx::kMax32) {
      fx::raise_overflow();
      out[i] = fx::kMax32;
    } else {
      out[i] = static_cast<int32_t>(p);
    }
  }
}
void vector_square_inplace_i(int32_t* x, int32_t n) { vector_square_i(x, x, n); }

void vec::addsub_sat_ref(int32_t* out, const int32_t* a, const int32_t* b, int32_t c, int32_t n,
                         bool subtract) {
  for (int32_t i = 0; i < n; ++i) {
    // A null b selects the constant c for every element. Holding the operand in 64 bits makes the
    // sum or difference below exact, so sat32 sees the true value even for -2^31 - (2^31 - 1).
    const int64_t rhs = b ? b[i] : c;
    out[i] = fx::sat32(subtract ? a[i] - rhs : a[i] + rhs);
  }
}
// The constant comes before the length here, whereas the float version takes n and then c.
void vector_add_scalar_i(int32_t* out, const int32_t* in, int32_t c, int32_t n) {
  vec::addsub_sat_simd(out, in, nullptr, c, n, false);
}
void vector_add_scalar_inplace_i(int32_t* x, int32_t c, int32_t n) { vec::addsub_sat_simd(x, x, nullptr, c, n, false); }
// Subtraction is passed as a flag instead of adding -c, because the negation of -2^31 does not fit
// 32 bits.
void vector_sub_scalar_i(int32_t* out, const int32_t* in, int32_t c, int32_t n) {
  vec::addsub_sat_simd(out, in, nullptr, c, n, true);
}
void vector_sub_scalar_inplace_i(int32_t* x, int32_t c, int32_t n) { vec::addsub_sat_simd(x, x, nullptr, c, n, true); }
void vector_add_vector_i(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  vec::addsub_sat_simd(out, a, b, 0, n, false);
}
void vector_add_vector_inplace_i(int32_t* x, const int32_t* b, int32_t n) { vec::addsub_sat_simd(x, x, b, 0, n, false); }
void vector_sub_vector_sat_i(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  vec::addsub_sat_simd(out, a, b, 0, n, true);
}
void vector_sub_vector_sat_inplace_i(int32_t* x, const int32_t* b, int32_t n) {
  vec::addsub_sat_simd(x, x, b, 0, n, true);
}

// The shift rounds towards minus infinity, while the in-place version rounds to nearest: with c =
// 1 and shift = 1, an input of 3 gives 1 here and 2 there, and -3 gives -2 here and -1 there.
// Neither can be written as a call to the other.
void vector_mul_scalar_i(int32_t* out, const int32_t* in, int32_t c, int32_t shift, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = vec::sat_shift64(int64_t{in[i]} * c, shift);
}
void vector_mul_scalar_inplace_i(int32_t* x, int32_t c, int32_t shift, int32_t n) {
  if (shift >= 0 && shift <= 62) {
    // |x * c| <= 2^62 and r <= 2^61: the sum fits 64 bits.
    const int64_t r = shift >= 1 ? int64_t{1} << (shift - 1) : 0;
    for (int32_t i = 0; i < n; ++i) x[i] = fx::sat32((int64_t{x[i]} * c + r) >> shift);
    return;
  }
  // Other counts need 128 bits: at shift 63 the rounding term is 2^62, and added to a product of
  // 2^62 it reaches 2^63, one past the signed 64-bit range.
  const __int128 r = vec::round_term(shift);
  for (int32_t i = 0; i < n; ++i) x[i] = vec::sat_shift(__int128{x[i]} * c + r, shift);
}
void vector_mul_vector_i(int32_t* out, const int32_t* a, const int32_t* b, int32_t shift, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = vec::sat_shift64(int64_t{a[i]} * b[i], shift);
}
// Unlike the scalar pair, this forwards to the out-of-place kernel, so it truncates too.
void vector_mul_vector_inplace_i(int32_t* x, const int32_t* b, int32_t shift, int32_t n) {
  vector_mul_vector_i(x, x, b, shift, n);
}
void vector_div_scalar_i(int32_t* out, const int32_t* in, int32_t den, int32_t q, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = elem::divide_qx(in[i], den, q);
}
void vector_div_scalar_inplace_i(int32_t* x, int32_t den, int32_t q, int32_t n) {
  vector_div_scalar_i(x, x, den, q, n);
}
void vector_div_vector_inplace_i(int32_t* x, const int32_t* b, int32_t q, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = elem::divide_qx(x[i], b[i], q);
}
void vector_div_vector_inplace_neg_i(int32_t* x, const int32_t* b, int32_t q, int32_t n) {
  // Negated in 64 bits and clamped, since -q overflows 32 bits when q is -2^31.
  vector_div_vector_inplace_i(x, b, elem::clamp32(-int64_t{q}), n);
}
void vector_pow_vector_i(int32_t* out, const int32_t* base, const int32_t* exponent, int32_t qin,
                         int32_t qout, int32_t n) {
  // p >> 16 fits 32 bits exactly when -2^47 <= p < 2^47, so the test can be made on the product
  // before shifting.
  constexpr int64_t kBound = int64_t{1} << 47;
  const int32_t I = elem::clamp32(31 - int64_t{qin});
  // This first pass overwrites out, which is why out must not be the exponent array: the third
  // pass still reads it.
  for (int32_t i = 0; i < n; ++i) out[i] = base[i];
  // The 15 is 31 - 16, the Q16 output format. A base below 1 gets logarithm 0, so its final result
  // is that of exp(0) whatever the exponent.
  for (int32_t i = 0; i < n; ++i) out[i] = out[i] < 1 ? 0 : elem::log_compute(out[i], I, 15, 11356);
  for (int32_t i = 0; i < n; ++i) {
    const int64_t p = int64_t{exponent[i]} * out[i];
    if (p >= kBound || p < -kBound) {
      fx::raise_overflow();
      out[i] = p < 0 ? fx::kMin32 : fx::kMax32;
    } else {
      // Q16 times Q16 is Q32, and the shift returns it to Q16: a logarithm of 2.0 (131072) times
      // an exponent of 0.5 (32768) is 2^32, which becomes 65536, or 1.0.
      out[i] = static_cast<int32_t>(p >> 16);
    }
  }
  for (int32_t i = 0; i < n; ++i) out[i] = elem::exp_i(out[i], 16, qout);
}

// As in addsub_sat_ref, a null b means compare with c. The result is one of the two inputs, so
// nothing can overflow.
void vec::select_ref(int32_t* x, const int32_t* b, int32_t c, int32_t n, Select op) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t y = b ? b[i] : c;
    x[i] = op == Select::kMin ? (x[i] < y ? x[i] : y) : (x[i] > y ? x[i] : y);
  }
}
void vector_min_vector_inplace_i(int32_t* x, const int32_t* b, int32_t n) {
  vec::select_ref(x, b, 0, n, vec::Select::kMin);
}
void vector_max_vector_inplace_i(int32_t* x, const int32_t* b, int32_t n) {
  vec::select_ref(x, b, 0, n, vec::Select::kMax);
}
// "floor if x < floor, else x" is the larger of the two for integers.
void vector_flooring_inplace_i(int32_t* x, int32_t floor, int32_t n) {
  vec::select_ref(x, nullptr, floor, n, vec::Select::kMax);
}
void vector_max_scalar_inplace_i(int32_t* x, int32_t c, int32_t n) {
  vec::select_ref(x, nullptr, c, n, vec::Select::kMax);
}
void vector_shl_inplace_i(int32_t* x, int16_t s, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = fx::shl_s32_sat(x[i], s);
}
void vector_shr_inplace_i(int32_t* x, int16_t s, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = fx::shr_s32_sat(x[i], s);
}

// ---- Integer reductions and others -----------------------------------------------------
int32_t vector_sum_i(const int32_t* x, int32_t n) {
  int32_t s = 0;
  // Clipping at each step makes the result depend on order: 2^31 - 1, 1, -1 clips at the second
  // step and ends at 2^31 - 2, not 2^31 - 1.
  for (int32_t i = 0; i < n; ++i) s = fx::sat32(int64_t{s} + x[i]);
  return s;
}
int32_t vector_dot_i(const int32_t* a, const int32_t* b, int32_t shift, int32_t n) {
  uint64_t sum = 0;  // wraps at 2^64 rather than overflowing
  // Each product fits signed 64 bits, and the unsigned sum makes wrapping well defined. Wraps
  // along the way cancel out if the final total fits signed 64 bits.
  for (int32_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(int64_t{a[i]} * b[i]);
  return n < 1 ? 0 : vec::sat_shift(static_cast<int64_t>(sum), shift);
}
int32_t get_c0_i(const int32_t* x, int32_t n) {
  if (n < 1) return 0;
  uint32_t s = 0;  // wraps at 2^32 rather than overflowing
  // Dropping five bits first leaves room for 32 full-scale elements before the sum can wrap.
  for (int32_t i = 0; i < n; ++i) s += static_cast<uint32_t>(x[i] >> 5);
  // The factor is fixed whatever n is, unlike get_c0_f. Together with the shifts by 5 and 13, the
  // result is the scaled sum divided by 8: 22 elements of 32768 give 22528 * 9880 >> 13 = 27170.
  const int64_t p = int64_t{static_cast<int32_t>(s)} * 9880;
  if (p > fx::kMax32) {
    fx::raise_overflow();
    // This is (2^31 - 1) >> 13, and the lower limit is -2^31 >> 13, so clipped results match the
    // product being saturated before its shift.
    return 262143;
  }
  if (p < fx::kMin32) {
    fx::raise_overflow();
    return -262144;
  }
  return static_cast<int32_t>(p >> 13);
}

int32_t scalar_quantize_s16(int32_t x, int32_t zero, int32_t mult, int32_t shift, int32_t lo, int32_t hi) {
  // With x = 1000, mult = 3, shift = 2 and zero = 5, this gives (3000 + 2) >> 2 = 750, then 755,
  // which a range of -128..127 clamps to 127.
  int32_t v = vec::sat_shift(__int128{x} * mult + vec::round_term(shift), shift);
  v = fx::add_s32_sat(v, zero);
  return v < lo ? lo : (v > hi ? hi : v);
}
extern "C" {
// These names do no narrowing of their own; only the lo and hi passed in limit the result to 8
// bits.
decltype(scalar_quantize_s16) scalar_quantize_s8 __attribute__((alias("scalar_quantize_s16")));
decltype(scalar_quantize_s16) scalar_quantize_u8 __attribute__((alias("scalar_quantize_s16")));
}

namespace {

template <class T>
void quantize(T* out, const int32_t* in, int32_t zero, int32_t mult, int32_t shift, int32_t lo,
              int32_t hi, int32_t n) {
  // The cast keeps just the low bits, so lo and hi must lie within T: for int8_t, a value of 200
  // let through by hi = 200 is stored as -56.
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<T>(scalar_quantize_s16(in[i], zero, mult, shift, lo, hi));
}

}  // namespace

void vector_quantize_s8(int8_t* out, const int32_t* in, int32_t zero, int32_t mult, int32_t shift,
                        int32_t lo, int32_t hi, int32_t n) {
  quantize(out, in, zero, mult, shift, lo, hi, n);
}
void vector_quantize_u8(uint8_t* out, const int32_t* in, int32_t zero, int32_t mult, int32_t shift,
                        int32_t lo, int32_t hi, int32_t n) {
  quantize(out, in, zero, mult, shift, lo, hi, n);
}
void vector_quantize_s16(int16_t* out, const int32_t* in, int32_t zero, int32_t mult, int32_t shift,
                         int32_t lo, int32_t hi, int32_t n) {
  quantize(out, in, zero, mult, shift, lo, hi, n);
}

namespace {

// bound * decay in Q31; only (-2^31)^2 = 2^62 leaves the range.
int32_t decay_q31(int32_t bound, int32_t decay) {
  const int64_t p = int64_t{bound} * decay;
  if (p >= (int64_t{1} << 62)) {
    fx::raise_overflow();
    return fx::kMax32;
  }
  // The shift rounds towards minus infinity, so with a decay of 2^30 (one half) a bound of 1 falls
  // to 0 but a bound of -1 stays at -1.
  return static_cast<int32_t>(p >> 31);
}

}  // namespace

// decay comes before n here, the reverse of the float version. As there, out keeps its old value
// unless a new minimum arrives.
void update_min_and_boundary_i(int32_t* out, int32_t* bound, const int32_t* x, int32_t decay, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] < bound[i]) {
      bound[i] = x[i];
      out[i] = x[i];
    } else {
      bound[i] = decay_q31(bound[i], decay);
    }
  }
}
void update_max_and_boundary_i(int32_t* out, int32_t* bound, const int32_t* x, int32_t decay, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] > bound[i]) {
      bound[i] = x[i];
      out[i] = x[i];
    } else {
      bound[i] = decay_q31(bound[i], decay);
    }
  }
}

// ---- Integer spectral helpers ----------------------------------------------------------
void preemphasis_i(int32_t* x, int32_t n) {
  if (n < 1) return;  // no element 0 to scale
  // Runs from the end so that x[i - 1] is still the original sample when it is used; going upwards
  // would feed in already filtered values.
  for (int32_t i = n - 1; i >= 1; --i) x[i] = fx::sat32(int64_t{x[i]} - ((int64_t{x[i - 1]} * 7946) >> 13));
  // 246 is 8192 - 7946, so element 0 is treated as if the sample before it were equal: a constant
  // run of 8192 gives 246 everywhere. The factor is below one, so no saturation is needed.
  x[0] = static_cast<int32_t>((int64_t{x[0]} * 246) >> 13);
}
void complex_vector_mag_i(int32_t* out, const int32_t* in, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    // After the shift each part has at most 24 bits, so the sum of squares stays within 2^47. One
    // part alone clips once its shifted size reaches 46341.
    const int64_t re = in[2 * k] >> 8, im = in[2 * k + 1] >> 8;
    int64_t sum = re * re + im * im;
    if (sum > fx::kMax32) {
      fx::raise_overflow();
      sum = fx::kMax32;
    }
    out[k] = elem::sqrt_compute(static_cast<int32_t>(sum), 41, 36);
  }
}
void complex_vector_power_i(int32_t* out, const int32_t* in, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    // Divides by 16 rounding halves up: 24 gives 1 + 1 = 2 and -24 gives -2 + 1 = -1. Adding the
    // bit after the shift avoids the overflow that v + 8 could cause near 2^31.
    const int64_t re = (in[2 * k] >> 4) + ((in[2 * k] >> 3) & 1);
    const int64_t im = (in[2 * k + 1] >> 4) + ((in[2 * k + 1] >> 3) & 1);
    out[k] = fx::sat32(re * re + im * im);
  }
}

// ---- Tensor rescaling ------------------------------------------------------------------
void tensor_set_step_size(Tensor* t, int32_t q) {
  if (!t || t->data_type != DATATYPE_INT32 || !t->data) return;
  const int32_t step = t->step_size;
  const int32_t have_q = static_cast<int32_t>(t->step_size_q);
  // Equal exponents alone are not enough to return early: a step other than 1 still has to be
  // multiplied in.
  if (step == 1 && have_q == q) return;
  // With step 3, step_size_q 10 and q 8, the shift is 2 and an element of 5 becomes (15 + 2) >> 2
  // = 4. As the tensor's step fields are not updated, a second call would rescale the data again.
  const int32_t shift = q == 0 ? 0 : have_q - q;
  // The elements the tensor's buffer really holds: num_elems, bounded by dims[0] * strides[0].
  uint64_t count = t->num_elems;
  const uint64_t bytes = tensor_size_u64(t);
  // Taking the smaller count keeps the loop inside the buffer when num_elems claims more than its
  // size in bytes can hold.
  if (bytes / sizeof(int32_t) < count) count = bytes / sizeof(int32_t);
  const __int128 r = shift >= 1 ? vec::round_term(shift) : 0;
  auto* v = static_cast<int32_t*>(t->data);
  for (uint64_t i = 0; i < count; ++i) v[i] = vec::sat_shift(__int128{v[i]} * step + r, shift);
}
