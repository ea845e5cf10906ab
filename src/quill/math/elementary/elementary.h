// Exported elementary functions: square root, logarithm, exponential, reciprocal square
// root, tanh and sigmoid, reciprocals and divisions, in fixed point (and a few in float),
// with their tables. The integer vector kernels (vector/) apply them element by element;
// nothing else in the library calls them. Fixed-point steps follow fixed_point.h (sat32,
// round half up, giOverflow raised by every saturation).
//
// Formats: a value in Q q stands for value * 2^-q. The _i wrappers take the input and output
// Q formats (qin, qout); the core routines take integer-bit counts I = 31 - qin and
// J = 31 - qout instead. Measured accuracy against double precision is in the tests
// (tests/quill/math/elementary/elementary_test.cc) and listed beside each function below.
#ifndef VOK_QUILL_MATH_ELEMENTARY_ELEMENTARY_H
#define VOK_QUILL_MATH_ELEMENTARY_ELEMENTARY_H

#include <cstdint>

#include "vok/export.h"

extern "C" {

// ---- Tables ----------------------------------------------------------------------------
// Piecewise cubics, one row (c0, c1, c2, c3) per segment: the coefficients of u^3, u^2, u
// and 1, u being the offset of the argument from the segment start in real units; c3 is the
// function at the segment start. Generated (elementary_tables.cc, gen_cubic_tables.py).
VOK_DATA extern const int16_t tanh_LUT_0_to_4pt5_36[36 * 4];                // tanh, [0, 4.5), 1/8, Q14
VOK_DATA extern const int16_t sigmoid_LUT_symmetric_range8_Q15_36[36 * 4];  // sigmoid - 1/2, [0, 9), 1/4, Q15
// Exported with the same row layout and read by no routine (range, segment, format in
// elementary_tables.cc).
VOK_DATA extern const int16_t tanh_16_cubic_lookup[64];
VOK_DATA extern const int16_t tanh_LUT_range_minus8_to_8_Q14[128];
VOK_DATA extern const int16_t tanh_LUT[128];
VOK_DATA extern const int16_t tanh_LUT2[128];
VOK_DATA extern const int16_t tanh_LUT3[128];
VOK_DATA extern const int16_t tanh_LUT32[128];
VOK_DATA extern const int16_t tanh_LUT_32_Q15[128];
VOK_DATA extern const int16_t tanh_LUT_0_to_8_32[128];
VOK_DATA extern const int16_t sigmoid_LUT3[128];
VOK_DATA extern const int16_t sigmoid_LUT2_Q15[128];
VOK_DATA extern const int16_t sigmoid_LUT2_range8_Q15[128];
VOK_DATA extern const int16_t sigmoid_LUT_range_minus8_8_Q15_32[128];
VOK_DATA extern const int16_t tanh_LUT_0_to_4_32[144];
VOK_DATA extern const int16_t tanh_LUT4_0_to_4[64];
VOK_DATA extern const int16_t tanh_LUT5_0_to_4[32];
VOK_DATA extern const int16_t tanh_LUT_64_0_to_4[256];
VOK_DATA extern const int16_t sigmoid_LUT_range_minus8_8_Q15_64[256];
VOK_DATA extern const int16_t sigmoid_LUT_range_minus16_16_Q15_64[256];
// Entry i (16..64) = 16384 / sqrt(i / 64) rounded, entry 16 clipped to 32767; 0..15 unused.
VOK_DATA extern const int16_t inv_sqrt_table_65[65];
// inv_sqrt_65's pre-shift and post-shift by normalisation count n (0..30).
VOK_DATA extern const int16_t exp_l[31];
VOK_DATA extern const int16_t exp_r[31];
// Reciprocal seeds, about 32768 / (1 + k/8) in Q15, k = 0..8.
VOK_DATA extern const int16_t invTable[9];

// ---- Float functions (also under _v2p1 and _v1 names; multiply_compute_f has no _v1) ---
VOK_API float tanh_compute_f(float x);                  // tanhf(x)
VOK_API float sigmoid_compute_f(float x);               // 1 / (expf(-x) + 1)
VOK_API float sqrt_compute_f(float x);                  // IEEE single-precision square root
VOK_API float divide_compute_f(float a, float b);       // a / b
VOK_API float multiply_compute_f(float a, float b);     // a * b
#define VOK_ELEMENTARY_F_ALIASES(X)                                          \
  X(tanh_compute_f, tanh_compute_f_v2p1) X(tanh_compute_f, tanh_compute_f_v1)  \
  X(sigmoid_compute_f, sigmoid_compute_f_v2p1)                               \
  X(sigmoid_compute_f, sigmoid_compute_f_v1)                                 \
  X(sqrt_compute_f, sqrt_compute_f_v2p1) X(sqrt_compute_f, sqrt_compute_f_v1)  \
  X(divide_compute_f, divide_compute_f_v2p1)                                 \
  X(divide_compute_f, divide_compute_f_v1)                                   \
  X(multiply_compute_f, multiply_compute_f_v2p1)
#define VOK_DECLARE_ALIAS(target, name) VOK_API decltype(target) name;
VOK_ELEMENTARY_F_ALIASES(VOK_DECLARE_ALIAS)
#undef VOK_DECLARE_ALIAS

// ---- Piecewise cubics ------------------------------------------------------------------
// The common evaluator. x (any value) is scaled by scale / 8192 and shifted right by
// in_shift (left by -in_shift) into v with 16 fractional bits, offset by offset * 256,
// mirrored (symmetry != 0), split into a segment index or, with exp_mode > 0, an exponent k;
// the row's cubic gives r = 2^16 * cubic(u) (sat32), clip_value past nseg segments,
// neg_value below 0; negated for x < 0 when symmetry = 255; then r = sat32(r + add_const),
// shifted right by out_shift (saturating left for negative out_shift) and, with exp_mode,
// shifted left by k with saturation (right for negative k). Intermediates are kept exact:
// an argument beyond the table stays beyond it (it never wraps back into a segment).
// frac_shift is taken in 0..16 (negative as 0).
VOK_API int32_t cubic_spline(int32_t x, int32_t frac_shift, const int16_t* table, int8_t nseg,
                             int8_t in_shift, int16_t scale, uint8_t symmetry, int16_t offset,
                             int8_t exp_mode, int32_t add_const, int32_t neg_value,
                             int32_t clip_value, int16_t out_shift);
// tanh of x (Q qin) in Q qout, evaluated in Q30; |x| >= 4.5 gives the clip 0x3FFFFFFF.
VOK_API int32_t tanh_compute_i(int32_t x, int32_t qin, int32_t qout);
VOK_API int32_t tanh_x32_o16_cubic(int32_t x, int32_t qin, int16_t s);     // Q30 >> s
// sigmoid of x in Q qout, evaluated in Q31 as 1/2 +- (sigmoid(|x|) - 1/2).
VOK_API int32_t sigmoid_compute_i(int32_t x, int32_t qin, int32_t qout);
VOK_API int32_t sigmoid_x32_o16_cubic(int32_t x, int32_t qin, int16_t s);  // Q31 >> s
// e^x in Q qout: 2^(x log2 e) split into an exponent and 2^u on [0, 1) by one cubic (Q30).
VOK_API int32_t exp_compute_i(int32_t x, int32_t qin, int32_t qout);
VOK_API int32_t exp_x32_o32_cubic(int32_t x, int32_t qin, int16_t s);      // Q30 >> s

// ---- Polynomial routines (x normalised to a mantissa, Horner steps in Q31) -------------
// sqrt of x (Q 31-I) in Q 31-J, cubic; x <= 0 gives 0.
VOK_API int32_t sqrt_compute(int32_t x, int32_t I, int32_t J);
// The same with a quartic.
VOK_API int32_t sqrt_compute_Nth(int32_t x, int32_t I, int32_t J);
// (c / 16384) * log2 x, x in Q 31-I, result in Q 31-J (c = 11356: natural log); x <= 0
// gives -2^31.
VOK_API int32_t log_compute(int32_t x, int32_t I, int32_t J, int16_t c);
// 2^(x * c / 8192), x in Q 31-I, result in Q 31-J (c = 11818: e^x). An integer part beyond
// the 16-bit range is clamped to it (flag) with a zero fraction, so such inputs saturate
// upwards and go to 0 downwards.
VOK_API int32_t exp_compute(int32_t x, int32_t I, int32_t J, int16_t c);
// The same power of two as a Q29 mantissa 2^f, f in [0, 1) (returned), and exponent k.
VOK_API int32_t exp_compute_variable_q(int32_t x, int32_t I, int16_t* k_out, int16_t c);
VOK_API int32_t sqrt_compute_i(int32_t x, int32_t qin, int32_t qout);  // sqrt_compute(x, 31-qin, 31-qout)
VOK_API int32_t log_compute_i(int32_t x, int32_t qin, int32_t qout);   // natural log
// 2^30 / sqrt(x) for x > 0 by table and linear interpolation; x <= 0 gives 0x3FFFFFFF.
VOK_API int32_t inv_sqrt_65(int32_t x);

// ---- Divisions and reciprocals ---------------------------------------------------------
// num / den truncated towards zero (restoring division on magnitudes; a magnitude of -2^31
// is taken as 2^31 - 1 with the flag). den = 0 gives 0 for num = 0, else the bound of
// num's sign with the flag.
VOK_API int32_t divide_int32(int32_t num, int32_t den);
// floor(|num| 2^q / |den|) with the sign of num / den, saturating at 2^31 - 1 (flag);
// num = 0 gives 0, den = 0 gives -1.
VOK_API int32_t divide_int32_qx(int32_t num, int32_t den, int32_t q);
// The same with equal magnitudes answered first: 2^q (2^31 - 1 with the flag from q = 31
// on, 0 for q < 0).
VOK_API int32_t divide_qx(int32_t num, int32_t den, int32_t q);
// divide_qx(x, s32_shl_s32_sat(count, q), q): x divided by an integer count, in x's format.
VOK_API int32_t divide_by_count_i(int32_t x, int32_t count, int32_t q);
// num / den in Q 31-J by a Newton-Raphson reciprocal, sat32; den = 0 gives the bound of
// num's sign without the flag.
VOK_API int32_t audio_divide_sp(int32_t num, int32_t den, int32_t J);
// num / den * 2^(q + 29), truncated, sat32, for operands within the 32-bit range; den = 0
// gives 0.
VOK_API int32_t divide_dp(int64_t num, int64_t den, int32_t q);
// The dsplib functions return a pair packed into 64 bits: mantissa (low half) and exponent
// or shift (high half).
// 1/x ~ mantissa * 2^(shift - 30) for x > 0; x <= 0 gives -1 in both halves.
VOK_API int64_t dsplib_approx_invert(int32_t x);
// num / den ~ mantissa * 2^exponent; den <= 0 gives -1 in both halves.
VOK_API int64_t dsplib_approx_divide(int32_t num, int32_t den);
// 1/x ~ y * 2^(n - 45): Q14 mantissa y after four Newton-Raphson steps, shift n. Meant for
// x > 0; other inputs give a defined but meaningless pair (the steps wrap at 64 bits).
VOK_API int64_t dsplib_newtons_invert(int32_t x);
// sat32(ab shifted right by s); a negative s shifts left (exact, then saturated).
VOK_API int32_t multiply_compute_i(int32_t a, int32_t b, int32_t s);
// (ab + 2^24) >> 30 for a >= 1, -(((-a)b + 2^24) >> 30) for a <= 0, kept to 32 bits.
VOK_API int32_t multiply_denom_i(int32_t a, int32_t b);

}  // extern "C"

#endif  // VOK_QUILL_MATH_ELEMENTARY_ELEMENTARY_H
