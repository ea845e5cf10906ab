// Exported vector kernels: element-wise float (_f) and fixed-point (_i) array kernels,
// reductions, quantisers, running minimum / maximum trackers, the integer spectral helpers
// and the int32 tensor rescaling. Nothing inside the library calls them; hosts link against
// the names (and the float kernels' revision 2.1 and legacy aliases listed below).
//
// Arrays are contiguous 32-bit elements; n < 1 does nothing (reductions return 0). Elements
// are processed from index 0 upwards, so an out-of-place kernel may be handed the same array
// as output and first input. The _i kernels saturate to the 32-bit range and raise giOverflow
// when they clip (fixed_point.h), and apply the elementary functions of elementary.h.
// S(p, shift) below is the 64-bit product p shifted right arithmetically by shift >= 0 or
// left by -shift, exactly for every count; r = 2^(shift - 1) for shift >= 1, else 0.
#ifndef VOK_QUILL_MATH_VECTOR_VECTOR_H
#define VOK_QUILL_MATH_VECTOR_VECTOR_H

#include <cstdint>

#include "vok/export.h"

struct Tensor;

extern "C" {

// ---- Float element-wise kernels (a, b the inputs, x the in-place array) ----------------
VOK_API void vector_tanh_f(float* out, const float* in, int32_t n);         // tanhf(a)
VOK_API void vector_tanh_inplace_f(float* x, int32_t n);
VOK_API void vector_sigmoid_f(float* out, const float* in, int32_t n);      // 1 / (expf(-a) + 1)
VOK_API void vector_sigmoid_inplace_f(float* x, int32_t n);
VOK_API void vector_log_f(float* out, const float* in, int32_t n);          // logf(a)
VOK_API void vector_log_inplace_f(float* x, int32_t n);
VOK_API void vector_exp_f(float* out, const float* in, int32_t n);          // expf(a)
VOK_API void vector_exp_inplace_f(float* x, int32_t n);
VOK_API void vector_sqrt_f(float* out, const float* in, int32_t n);         // IEEE sqrt
VOK_API void vector_sqrt_inplace_f(float* x, int32_t n);
VOK_API void vector_square_f(float* out, const float* in, int32_t n);       // a * a
VOK_API void vector_square_inplace_f(float* x, int32_t n);
VOK_API void vector_add_scalar_f(float* out, const float* in, int32_t n, float c);
VOK_API void vector_add_scalar_inplace_f(float* x, int32_t n, float c);
VOK_API void vector_sub_scalar_f(float* out, const float* in, int32_t n, float c);
VOK_API void vector_sub_scalar_inplace_f(float* x, int32_t n, float c);
VOK_API void vector_mul_scalar_f(float* out, const float* in, int32_t n, float c);
VOK_API void vector_mul_scalar_inplace_f(float* x, int32_t n, float c);
VOK_API void vector_div_scalar_f(float* out, const float* in, int32_t n, float c);
VOK_API void vector_div_scalar_inplace_f(float* x, int32_t n, float c);
VOK_API void vector_add_vector_f(float* out, const float* a, const float* b, int32_t n);
VOK_API void vector_add_vector_inplace_f(float* x, const float* b, int32_t n);
VOK_API void vector_sub_vector_f(float* out, const float* a, const float* b, int32_t n);
VOK_API void vector_sub_vector_inplace_f(float* x, const float* b, int32_t n);
VOK_API void vector_mul_vector_f(float* out, const float* a, const float* b, int32_t n);
VOK_API void vector_mul_vector_inplace_f(float* x, const float* b, int32_t n);
VOK_API void vector_div_vector_inplace_f(float* x, const float* b, int32_t n);
VOK_API void vector_pow_vector_f(float* out, const float* base, const float* exponent, int32_t n);
VOK_API void vector_min_vector_inplace_f(float* x, const float* b, int32_t n);  // x < b ? x : b
VOK_API void vector_max_vector_inplace_f(float* x, const float* b, int32_t n);  // x > b ? x : b
// floor if x < floor, else x (a NaN stays); the maximum with c is x > c ? x : c (NaN -> c).
VOK_API void vector_flooring_inplace_f(float* x, int32_t n, float floor);
VOK_API void vector_max_scalar_inplace_f(float* x, int32_t n, float c);
// x * F(s) and x / F(s), F(s) the int32 1 << (s mod 32) as a float (F(31) = -2^31).
VOK_API void vector_shl_inplace_f(float* x, int32_t s, int32_t n);
VOK_API void vector_shr_inplace_f(float* x, int32_t s, int32_t n);
VOK_API void vector_copy_f(float* out, const float* in, int32_t n);  // the 32-bit words

// Revision 2.1 (_v2p1) and legacy (_v1) names of the float kernels, same behaviour. Two
// names are a text substitution inside the name, kept as hosts know them.
#define VOK_VECTOR_F_ALIASES(X)                                                              \
  X(vector_tanh_f, vector_tanh_f_v2p1) X(vector_tanh_f, vector_tanh_f_v1)                    \
  X(vector_tanh_inplace_f, vector_tanh_i_v2p1nplace_f_v2p1)                                  \
  X(vector_tanh_inplace_f, vector_tanh_inplace_f_v1)                                         \
  X(vector_sigmoid_f, vector_sigmoid_f_v2p1)                                                 \
  X(vector_sigmoid_inplace_f, vector_sigmoid_inplace_f_v2p1)                                 \
  X(vector_sigmoid_inplace_f, vector_sigmoid_inplace_f_v1)                                   \
  X(vector_log_f, vector_log_f_v2p1) X(vector_log_inplace_f, vector_log_inplace_f_v2p1)      \
  X(vector_exp_f, vector_exp_f_v2p1)                                                         \
  X(vector_exp_inplace_f, vector_exp_inplace_f_v2p1)                                         \
  X(vector_exp_inplace_f, vector_exp_inplace_f_v1)                                           \
  X(vector_sqrt_f, vector_sqrt_f_v2p1) X(vector_sqrt_f, vector_sqrt_f_v1)                    \
  X(vector_sqrt_inplace_f, vector_sqrt_inplace_f_v2p1)                                       \
  X(vector_sqrt_inplace_f, vector_sqrt_inplace_f_v1)                                         \
  X(vector_square_f, vector_square_f_v2p1) X(vector_square_f, vector_square_f_v1)            \
  X(vector_square_inplace_f, vector_square_inplace_f_v2p1)                                   \
  X(vector_square_inplace_f, vector_square_inplace_f_v1)                                     \
  X(vector_add_scalar_f, vector_add_scalar_f_v2p1)                                           \
  X(vector_add_scalar_inplace_f, vector_add_scalar_inplace_f_v2p1)                           \
  X(vector_add_scalar_inplace_f, vector_add_scalar_inplace_f_v1)                             \
  X(vector_sub_scalar_f, vector_sub_scalar_f_v2p1)                                           \
  X(vector_sub_scalar_f, vector_sub_scalar_f_v1)                                             \
  X(vector_sub_scalar_inplace_f, vector_sub_scalar_inplace_f_v2p1)                           \
  X(vector_sub_scalar_inplace_f, vector_sub_scalar_inplace_f_v1)                             \
  X(vector_mul_scalar_f, vector_mul_scalar_f_v2p1)                                           \
  X(vector_mul_scalar_f, vector_mul_scalar_f_v1)                                             \
  X(vector_mul_scalar_inplace_f, vector_mul_scalar_inplace_f_v2p1)                           \
  X(vector_mul_scalar_inplace_f, vector_mul_scalar_inplace_f_v1)                             \
  X(vector_div_scalar_f, vector_div_scalar_f_v2p1)                                           \
  X(vector_div_scalar_f, vector_div_scalar_f_v1)                                             \
  X(vector_div_scalar_inplace_f, vector_div_scalar_inplace_f_v2p1)                           \
  X(vector_div_scalar_inplace_f, vector_div_scalar_inplace_f_v1)                             \
  X(vector_add_vector_f, vector_add_vector_f_v2p1)                                           \
  X(vector_add_vector_f, vector_add_vector_f_v1)                                             \
  X(vector_add_vector_inplace_f, vector_add_vector_inplace_f_v2p1)                           \
  X(vector_add_vector_inplace_f, vector_add_vector_inplace_f_v1)                             \
  X(vector_sub_vector_f, vector_sub_vector_f_v2p1)                                           \
  X(vector_sub_vector_f, vector_sub_vector_f_v1)                                             \
  X(vector_sub_vector_inplace_f, vector_sub_vector_inplace_f_v2p1)                           \
  X(vector_mul_vector_f, vector_mul_vector_f_v2p1)                                           \
  X(vector_mul_vector_f, vector_mul_vector_f_v1)                                             \
  X(vector_mul_vector_inplace_f, vector_mul_vector_inplace_f_v2p1)                           \
  X(vector_mul_vector_inplace_f, vector_mul_vector_inplace_f_v1)                             \
  X(vector_div_vector_inplace_f, vector_div_vector_inplace_f_v2p1)                           \
  X(vector_div_vector_inplace_f, vector_div_vector_inplace_f_v1)                             \
  X(vector_pow_vector_f, vector_pow_vector_f_v2p1)                                           \
  X(vector_min_vector_inplace_f, vector_min_vector_inplace_f_v2p1)                           \
  X(vector_min_vector_inplace_f, vector_min_vector_inplace_f_v1)                             \
  X(vector_max_vector_inplace_f, vector_max_vector_inplace_f_v2p1)                           \
  X(vector_max_vector_inplace_f, vector_max_vector_inplace_f_v1)                             \
  X(vector_flooring_inplace_f, vector_flooring_inplace_f_v2p1)                               \
  X(vector_flooring_inplace_f, vector_f_v1looring_inplace_f_v1)                              \
  X(vector_max_scalar_inplace_f, vector_max_scalar_inplace_f_v2p1)                           \
  X(vector_max_scalar_inplace_f, vector_max_scalar_inplace_f_v1)                             \
  X(vector_shl_inplace_f, vector_shl_inplace_f_v2p1)                                         \
  X(vector_shl_inplace_f, vector_shl_inplace_f_v1)                                           \
  X(vector_shr_inplace_f, vector_shr_inplace_f_v2p1)                                         \
  X(vector_copy_f, vector_copy_f_v2p1) X(vector_copy_f, vector_copy_f_v1)
#define VOK_DECLARE_ALIAS(target, name) VOK_API decltype(target) name;
VOK_VECTOR_F_ALIASES(VOK_DECLARE_ALIAS)
#undef VOK_DECLARE_ALIAS

// ---- Float reductions and others -------------------------------------------------------
VOK_API float vector_sum_f(const float* x, int32_t n);  // float sum in index order
// Float sum of the float-rounded products in index order (never a fused multiply-add).
VOK_API float vector_dot_f(const float* a, const float* b, int32_t n);
// sqrt(2 / n) * vector_sum_f(x, n) in double, rounded to float; 0 for n < 1.
VOK_API float get_c0_f(const float* x, int32_t n);
// v = (float) scale * x - (float) zero; lo if v < lo, else hi if v > hi, else v.
VOK_API float scalar_quantize_f(int32_t zero, int32_t scale, int32_t lo, int32_t hi, float x);
// Three passes: in *= scale, in -= zero (in stays modified), out = (float) clamp(trunc(in))
// with trunc rounding towards zero into int32 (saturating; NaN gives 0) and the clamp to hi
// first, then to lo.
VOK_API void vector_quantize_f(float* out, float* in, int32_t zero, int32_t scale, int32_t lo,
                               int32_t hi, int32_t n);
// x[i] < bound[i]: bound[i] = out[i] = x[i]; otherwise bound[i] *= decay, out[i] untouched.
VOK_API void update_min_and_boundary_f(float* out, float* bound, const float* x, int32_t n, float decay);
VOK_API void update_max_and_boundary_f(float* out, float* bound, const float* x, int32_t n, float decay);
// The legacy logarithm: x = 0 where x < threshold, else logf(x).
VOK_API void vector_log_inplace_f_v1(float* x, int32_t n, float threshold);

// ---- Integer element-wise kernels (Q formats as in elementary.h) -----------------------
VOK_API void vector_tanh_i(int32_t* out, const int32_t* in, int32_t qin, int32_t qout, int32_t n);
VOK_API void vector_tanh_inplace_i(int32_t* x, int32_t qin, int32_t qout, int32_t n);
VOK_API void vector_sigmoid_i(int32_t* out, const int32_t* in, int32_t qin, int32_t qout, int32_t n);
VOK_API void vector_sigmoid_inplace_i(int32_t* x, int32_t qin, int32_t qout, int32_t n);
VOK_API void vector_exp_i(int32_t* out, const int32_t* in, int32_t qin, int32_t qout, int32_t n);
VOK_API void vector_exp_inplace_i(int32_t* x, int32_t qin, int32_t qout, int32_t n);
// 0 where a < threshold (signed), else log_compute_i(a, qin, qout).
VOK_API void vector_log_i(int32_t* out, const int32_t* in, int32_t qin, int32_t qout,
                          int32_t threshold, int32_t n);
VOK_API void vector_log_inplace_i(int32_t* x, int32_t qin, int32_t qout, int32_t threshold, int32_t n);
VOK_API void vector_sqrt_i(int32_t* out, const int32_t* in, int32_t qin, int32_t qout, int32_t n);
VOK_API void vector_sqrt_inplace_i(int32_t* x, int32_t qin, int32_t qout, int32_t n);
// a * a in 64 bits; 2^31 or more gives 2^31 - 1 and the flag.
VOK_API void vector_square_i(int32_t* out, const int32_t* in, int32_t n);
VOK_API void vector_square_inplace_i(int32_t* x, int32_t n);
VOK_API void vector_add_scalar_i(int32_t* out, const int32_t* in, int32_t c, int32_t n);  // sat32(a + c)
VOK_API void vector_add_scalar_inplace_i(int32_t* x, int32_t c, int32_t n);
VOK_API void vector_sub_scalar_i(int32_t* out, const int32_t* in, int32_t c, int32_t n);  // sat32(a - c)
VOK_API void vector_sub_scalar_inplace_i(int32_t* x, int32_t c, int32_t n);
VOK_API void vector_add_vector_i(int32_t* out, const int32_t* a, const int32_t* b, int32_t n);
VOK_API void vector_add_vector_inplace_i(int32_t* x, const int32_t* b, int32_t n);
VOK_API void vector_sub_vector_sat_i(int32_t* out, const int32_t* a, const int32_t* b, int32_t n);
VOK_API void vector_sub_vector_sat_inplace_i(int32_t* x, const int32_t* b, int32_t n);
// Out of place sat32(S(a * c, shift)) (truncating); in place sat32(S(a * c + r, shift)).
VOK_API void vector_mul_scalar_i(int32_t* out, const int32_t* in, int32_t c, int32_t shift, int32_t n);
VOK_API void vector_mul_scalar_inplace_i(int32_t* x, int32_t c, int32_t shift, int32_t n);
// sat32(S(a * b, shift)), truncating.
VOK_API void vector_mul_vector_i(int32_t* out, const int32_t* a, const int32_t* b, int32_t shift, int32_t n);
VOK_API void vector_mul_vector_inplace_i(int32_t* x, const int32_t* b, int32_t shift, int32_t n);
// divide_qx(a, den, q), divide_qx(x, b, q) and divide_qx(x, b, -q).
VOK_API void vector_div_scalar_i(int32_t* out, const int32_t* in, int32_t den, int32_t q, int32_t n);
VOK_API void vector_div_scalar_inplace_i(int32_t* x, int32_t den, int32_t q, int32_t n);
VOK_API void vector_div_vector_inplace_i(int32_t* x, const int32_t* b, int32_t q, int32_t n);
VOK_API void vector_div_vector_inplace_neg_i(int32_t* x, const int32_t* b, int32_t q, int32_t n);
// base^exponent in Q qout (exponent in Q16) in four passes over the whole array: copy, the
// natural log in Q16 (0 for a base below 1), the product with the exponent (saturated to
// 32 bits, flag), exp_compute_i(., 16, qout). out may be base, never exponent.
VOK_API void vector_pow_vector_i(int32_t* out, const int32_t* base, const int32_t* exponent,
                                 int32_t qin, int32_t qout, int32_t n);
VOK_API void vector_min_vector_inplace_i(int32_t* x, const int32_t* b, int32_t n);
VOK_API void vector_max_vector_inplace_i(int32_t* x, const int32_t* b, int32_t n);
VOK_API void vector_flooring_inplace_i(int32_t* x, int32_t floor, int32_t n);  // floor if x < floor
VOK_API void vector_max_scalar_inplace_i(int32_t* x, int32_t c, int32_t n);
VOK_API void vector_shl_inplace_i(int32_t* x, int16_t s, int32_t n);  // s32_shl_s32_sat(x, s)
VOK_API void vector_shr_inplace_i(int32_t* x, int16_t s, int32_t n);  // s32_shr_s32_sat(x, s)
VOK_API void vector_copy_i(int32_t* out, const int32_t* in, int32_t n);

// ---- Integer reductions and others -----------------------------------------------------
// s = sat32(s + x[i]) at every step.
VOK_API int32_t vector_sum_i(const int32_t* x, int32_t n);
// sat32(S(sum, shift)) of the 64-bit sum of the 64-bit products (the sum wraps at 2^64).
VOK_API int32_t vector_dot_i(const int32_t* a, const int32_t* b, int32_t shift, int32_t n);
// ((sum of x[i] >> 5, wrapping at 32 bits) * 9880) >> 13; a product beyond 32 bits gives
// 262143 or -262144 and the flag (9880 = sqrt(2/22) in Q15).
VOK_API int32_t get_c0_i(const int32_t* x, int32_t n);
// v = sat32(S(in * mult + r, shift)), v = sat32(v + zero), lo if v < lo, else hi if v > hi;
// the low 8 (s8, u8) or 16 bits stored.
VOK_API void vector_quantize_s8(int8_t* out, const int32_t* in, int32_t zero, int32_t mult,
                                int32_t shift, int32_t lo, int32_t hi, int32_t n);
VOK_API void vector_quantize_u8(uint8_t* out, const int32_t* in, int32_t zero, int32_t mult,
                                int32_t shift, int32_t lo, int32_t hi, int32_t n);
VOK_API void vector_quantize_s16(int16_t* out, const int32_t* in, int32_t zero, int32_t mult,
                                 int32_t shift, int32_t lo, int32_t hi, int32_t n);
// The same value v for one element, returned whole (also as scalar_quantize_s8 / _u8).
VOK_API int32_t scalar_quantize_s16(int32_t x, int32_t zero, int32_t mult, int32_t shift,
                                    int32_t lo, int32_t hi);
VOK_API decltype(scalar_quantize_s16) scalar_quantize_s8;
VOK_API decltype(scalar_quantize_s16) scalar_quantize_u8;
// x[i] < bound[i]: bound[i] = out[i] = x[i]; otherwise bound[i] = (bound[i] * decay) >> 31
// (decay in Q31; a product of 2^62 gives 2^31 - 1 and the flag).
VOK_API void update_min_and_boundary_i(int32_t* out, int32_t* bound, const int32_t* x,
                                       int32_t decay, int32_t n);
VOK_API void update_max_and_boundary_i(int32_t* out, int32_t* bound, const int32_t* x,
                                       int32_t decay, int32_t n);

// ---- Integer spectral helpers ----------------------------------------------------------
// x[i] = sat32(x[i] - ((x[i-1] * 7946) >> 13)) for i = n-1 .. 1, then x[0] = (x[0] * 246) >> 13
// (64-bit products).
VOK_API void preemphasis_i(int32_t* x, int32_t n);
// n complex values (re, im interleaved): out[k] = sqrt_compute(min((re >> 8)^2 + (im >> 8)^2,
// 2^31 - 1), 41, 36), the clip raising the flag.
VOK_API void complex_vector_mag_i(int32_t* out, const int32_t* in, int32_t n);
// out[k] = sat32(p(re)^2 + p(im)^2), p(v) = (v >> 4) + bit 3 of v.
VOK_API void complex_vector_power_i(int32_t* out, const int32_t* in, int32_t n);

// ---- Tensor rescaling ------------------------------------------------------------------
// Rescales an int32 tensor's elements in place to exponent q: each becomes
// sat32(S(v * step_size + r, step_size_q - q)) (shift 0 when q is 0). Nothing for another
// type, a tensor without data, or step_size 1 with step_size_q already q. The fields stay.
VOK_API void tensor_set_step_size(Tensor* t, int32_t q);

}  // extern "C"

#endif  // VOK_QUILL_MATH_VECTOR_VECTOR_H
