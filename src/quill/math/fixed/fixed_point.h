// The exported fixed-point operator set: saturating 16/32/64-bit add, subtract, multiply,
// multiply-accumulate, shift, normalise, extract, deposit, round and divide, the process-wide
// overflow flag, and two bounded copies. No layer calls these; hosts link against the names.
// The same arithmetic, inline, is in fixed_core.h for the elementary functions and vectors.
//
// Conventions (every operator):
//  - sat16 / sat32 clamp to the 16- / 32-bit range and set giOverflow to 1 when they clamp.
//    No operator clears the flag; only the flag routines at the end do. Operators without
//    _sat never touch it.
//  - ">>" on a signed value is an arithmetic shift (floor division by a power of two).
//  - ah = a >> 16 (signed), al = a & 0xFFFF (unsigned): a = ah * 65536 + al.
//  - Shift counts are signed 16-bit; a negative count shifts the other way, and a count of
//    -32768 means a shift by 32768 the other way (never a wrap of the count itself).
//  - Results outside a non-saturating operator's stated precondition are still defined: the
//    exact value wrapped to the result's width (two's complement). Shifts past the width give
//    0 (left) or the sign fill (right), for every count.
#ifndef VOK_QUILL_MATH_FIXED_FIXED_POINT_H
#define VOK_QUILL_MATH_FIXED_FIXED_POINT_H

#include <cstddef>
#include <cstdint>

#include "vok/export.h"

extern "C" {

// The overflow flag: 0 at load, set to 1 by every saturation. One-deep save slot beside it.
// Plain process-wide integers, not synchronised: one thread at a time runs fixed-point code.
VOK_DATA extern int32_t giOverflow;
VOK_DATA extern int32_t giOldOverflow;

// ---- Saturation, extraction and deposit ------------------------------------------------
VOK_API int16_t s16_saturate_s32(int32_t x);    // sat16(x)
VOK_API int32_t s32_saturate_s64(int64_t x);    // sat32(x)
VOK_API int16_t s16_extract_s32_h(int32_t x);   // bits 16..31 of x
// One operation under five names: x truncated to the result's width (its low bits).
VOK_API int16_t s16_extract_s32_l(int32_t x);
VOK_API int16_t s16_extract_s64_l(int64_t x);
VOK_API int32_t s32_extract_s64_l(int64_t x);
VOK_API uint16_t u16_extract_s32_l(int32_t x);
VOK_API uint32_t u32_extract_s64_l(int64_t x);
// Bits 16..31 of the 64-bit x (the high half of its low word, not the top of the value).
VOK_API int16_t s16_extract_s64_h(int64_t x);
// Bits 16..31 of x + 32768: rounds half up, no saturation (the sum wraps at 2^63).
VOK_API int16_t s16_extract_s64_h_rnd(int64_t x);
// Bits 16..31 of sat32(x): 32767 above the 32-bit range, -32768 below it (flag).
VOK_API int16_t s16_extract_s64_h_sat(int64_t x);
VOK_API int32_t s32_deposit_s16_h(int16_t x);   // x * 65536
VOK_API int32_t s32_deposit_s16_l(int16_t x);   // x sign-extended
// (x + 32768) >> 16, rounding half up; x >= 0x7FFF8000 gives 32767 and the flag.
VOK_API int16_t s16_round_s32_sat(int32_t x);

// ---- Addition, subtraction, negation, magnitude, logic ---------------------------------
VOK_API int16_t s16_add_s16_s16(int16_t a, int16_t b);      // wraps to 16 bits
VOK_API int16_t s16_sub_s16_s16(int16_t a, int16_t b);      // wraps to 16 bits
VOK_API int16_t s16_add_s16_s16_sat(int16_t a, int16_t b);  // sat16(a + b)
VOK_API int16_t s16_sub_s16_s16_sat(int16_t a, int16_t b);  // sat16(a - b)
VOK_API int32_t s32_add_s32_s32(int32_t a, int32_t b);      // exact where it fits, else wraps
VOK_API int32_t s32_sub_s32_s32(int32_t a, int32_t b);
VOK_API int32_t s32_add_s32_s32_sat(int32_t a, int32_t b);  // sat32 of the exact sum
VOK_API int32_t s32_sub_s32_s32_sat(int32_t a, int32_t b);
VOK_API int64_t s64_add_s32_s32(int32_t a, int32_t b);      // exact
VOK_API int64_t s64_add_s32_u32(int32_t a, uint32_t b);     // exact
VOK_API int64_t s64_add_s64_s64(int64_t a, int64_t b);      // exact where it fits, else wraps
VOK_API int64_t s64_add_s64_s32(int64_t a, int32_t b);
VOK_API int64_t s64_sub_s64_s64(int64_t a, int64_t b);
VOK_API int16_t s16_neg_s16_sat(int16_t a);                 // -32768 gives 32767 (flag)
VOK_API int32_t s32_neg_s32_sat(int32_t a);                 // -2^31 gives 2^31 - 1 (flag)
VOK_API uint16_t u16_abs_s16_sat(int16_t a);                // -32768 gives 32767 (flag)
VOK_API uint32_t u32_abs_s32_sat(int32_t a);                // -2^31 gives 2^31 - 1 (flag)
VOK_API int16_t s16_min_s16_s16(int16_t a, int16_t b);
VOK_API int32_t s32_min_s32_s32(int32_t a, int32_t b);
VOK_API int16_t s16_max_s16_s16(int16_t a, int16_t b);
VOK_API int32_t s32_max_s32_s32(int32_t a, int32_t b);
VOK_API int16_t s16_and_s16_s16(int16_t a, int16_t b);      // bitwise AND
VOK_API int32_t s32_and_s32_s32(int32_t a, int32_t b);      // the same on 32 bits
VOK_API int16_t s16_complement_s16(int16_t a);              // bitwise NOT

// ---- Multiplication --------------------------------------------------------------------
VOK_API int32_t s32_mult_s16_s16(int16_t a, int16_t b);     // exact
VOK_API int32_t s32_mult_s16_u16(int16_t a, uint16_t b);    // exact
VOK_API uint32_t u32_mult_u16_u16(uint16_t a, uint16_t b);  // exact
// 2ab (Q15 x Q15 -> Q31); a = b = -32768 gives 2^31 - 1 (flag).
VOK_API int32_t s32_mult_s16_s16_shift_sat(int16_t a, int16_t b);
// (ab) >> 15 (Q15 x Q15 -> Q15, truncating); a = b = -32768 gives 32767 (flag).
VOK_API int16_t s16_mult_s16_s16_shift_sat(int16_t a, int16_t b);
// Exact 64-bit products.
VOK_API int64_t s64_mult_s32_s32(int32_t a, int32_t b);
VOK_API int64_t s64_mult_s32_u32(int32_t a, uint32_t b);
VOK_API int64_t s64_mult_s32_s16(int32_t a, int16_t b);
VOK_API int64_t s64_mult_u32_s16(uint32_t a, int16_t b);
VOK_API int64_t s64_mult_s32_u16(int32_t a, uint16_t b);
// p = ab shifted by n: left for n > 0 (wrapping at 64 bits, 0 from n = 64 on), else
// arithmetic right by -n (the sign fill from -n = 63 on). u16_u16: p >= 0, so the right
// shift is also the logical one.
VOK_API int64_t s64_mult_s16_s16_shift(int16_t a, int16_t b, int16_t n);
VOK_API int64_t s64_mult_s16_u16_shift(int16_t a, uint16_t b, int16_t n);
VOK_API int64_t s64_mult_u16_u16_shift(uint16_t a, uint16_t b, int16_t n);
// ab * 2^(n - 16): the product shifted as above by k = n - 16 taken as a signed 16-bit value.
VOK_API int64_t s64_mult_s32_s16_shift(int32_t a, int16_t b, int16_t n);
VOK_API int64_t s64_mult_s32_u16_shift(int32_t a, uint16_t b, int16_t n);
VOK_API int64_t s64_mult_u32_s16_shift(uint32_t a, int16_t b, int16_t n);
// ab * 2^(n - 32): k = n - 32 taken as a signed 16-bit value.
VOK_API int64_t s64_mult_s32_s32_shift(int32_t a, int32_t b, int16_t n);
VOK_API int64_t s64_mult_s32_u32_shift(int32_t a, uint32_t b, int16_t n);
// Low precision ab * 2^(n - 32) without the al*bl term: m = ah*bl + al*bh, h = ah*bh, each
// shifted by n as above; result h' + (m' >> 16). bh unsigned in the u32 form.
VOK_API int64_t s64_mult_lp_s32_s32_shift(int32_t a, int32_t b, int16_t n);
VOK_API int64_t s64_mult_lp_s32_u32_shift(int32_t a, uint32_t b, int16_t n);
// Q31 x Q15 -> Q31 from two 16 x 16 partial products: r = (al*b + 16384) >> 15 (rounded),
// h = 2*ah*b (ah = b = -32768 gives 2^31 - 1 and the flag); result sat32(h + r).
VOK_API int32_t s32_mult_s32_s16_rnd_sat(int32_t a, int16_t b);
// The same without the rounding constant: r = (al*b) >> 15.
VOK_API int32_t s32_mls_s32_s16_sat(int32_t a, int16_t b);
// Upper word of the 64-bit product rounded from partial products:
// mid = ah*bl + al*bh + ((al*bl) >> 16) + 32768, result (mid >> 16) + ah*bh (always fits).
VOK_API int32_t s32_mult_s32_s32_rnd_sat(int32_t a, int32_t b);

// ---- Multiply-accumulate ---------------------------------------------------------------
VOK_API int32_t s32_mac_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b);  // sat32(acc + ab)
// sat32(acc - 2ab); for a = b = -32768 the doubled product is taken as -2^31 (its 32-bit
// wrap), so acc >= 0 saturates (flag) and acc < 0 gives acc + 2^31.
VOK_API int32_t s32_msu_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b);
VOK_API int16_t s16_mac_s32_s16_s16_sat_rnd(int32_t acc, int16_t a, int16_t b);  // round(mac)
VOK_API int16_t s16_msu_s32_s16_s16_sat_rnd(int32_t acc, int16_t a, int16_t b);  // round(msu)
// acc + (ab shifted by n as s64_mult_s16_s16_shift), wrapping at 64 bits.
VOK_API int64_t s64_mac_s64_s16_s16_shift(int64_t acc, int16_t a, int16_t b, int16_t n);
// sat32 of the exact sum (any n), returned as a 64-bit value in the 32-bit range.
VOK_API int64_t s64_mac_s64_s16_s16_shift_sat(int64_t acc, int16_t a, int16_t b, int16_t n);
VOK_API int64_t s64_mac_s64_s16_s16_s1(int64_t acc, int16_t a, int16_t b);  // acc + 2ab

// ---- Shifts (x = 0 or n = 0 returns x) -------------------------------------------------
// Saturating left shifts are exact: x * 2^n where it fits (n < 15 / n <= 30), otherwise the
// bound of x's sign and the flag (a count of 15 / 31 or more always saturates a non-zero x).
VOK_API int16_t s16_shl_s16_sat(int16_t x, int16_t n);      // n < 0: x >> -n (sign fill at -15)
VOK_API int16_t s16_shr_s16_sat(int16_t x, int16_t n);      // n < 0: saturating x << -n
// n < 0: (x >> -n) + bit (-n - 1) of x (round half up); 0 for n < -15.
VOK_API int16_t s16_shl_s16_sat_rnd(int16_t x, int16_t n);
VOK_API int16_t s16_shl_s16(int16_t x, int16_t n);          // truncating x << n; x >> -n
VOK_API int16_t s16_shr_s16(int16_t x, int16_t n);          // x >> n; truncating x << -n
VOK_API int32_t s32_shl_s32_sat(int32_t x, int16_t n);      // n < 0: x >> -n (sign fill at -31)
VOK_API int32_t s32_shr_s32_sat(int32_t x, int16_t n);      // n < 0: saturating x << -n
// n < 0: (x >> -n) + bit (-n - 1) of x; 0 for n < -31.
VOK_API int32_t s32_shl_s32_rnd_sat(int32_t x, int16_t n);
VOK_API int32_t s32_shl_s32(int32_t x, int16_t n);          // x << n (bits lost); x >> -n
VOK_API int32_t s32_shr_s32(int32_t x, int16_t n);          // x >> n; x << -n
VOK_API int64_t s64_shl_s64(int64_t x, int16_t n);          // 64-bit x << n (wraps); x >> -n

// ---- Normalisation and bit counting ----------------------------------------------------
// Left shifts that bring x into [16384, 32767] or [-32768, -16385]; 0 for x = 0.
VOK_API int16_t s16_norm_s16(int16_t x);
// The same for [2^30, 2^31 - 1] and [-2^31, -2^30 - 1].
VOK_API int16_t s16_norm_s32(int32_t x);
// Signed count k that brings the 64-bit x into the 32-bit ranges above (negative for larger
// magnitudes: 2^31 gives -1); 0 for x = 0.
VOK_API int16_t s16_norm_s64(int64_t x);
// Consecutive one bits from bit 31 down; 0 for x >= 0, 32 for -1.
VOK_API int32_t s32_cl1_s32(int32_t x);

// ---- Division --------------------------------------------------------------------------
// floor(num * 32768 / den) for 0 < num < den (15 restoring steps); num = 0 gives 0; every
// other case (num = den, num > den, a negative operand, den = 0) gives 32767. No flag.
VOK_API int16_t s16_div_s16_s16_sat(int16_t num, int16_t den);
// Quotient as mantissa * 2^(*exp_out - 15): signs taken out (a magnitude of -2^31 becomes
// 2^31 - 1, flag), both operands normalised, s16_div_s16_s16_sat on their upper halves.
// num = 0 gives 0 with exponent 0; den = 0 gives exponent 15 and mantissa -1 (positive
// sign) or +1 (negative sign).
VOK_API int16_t s32_div_s32_s32_normalized(int32_t num, int32_t den, int16_t* exp_out);
// num / den with 31 - q fractional bits, saturated (flag). den = 0 gives 2^(31 - q) for
// 1 <= q <= 15, 0x7FFF0000 for q <= 0 and 0 for q >= 16, without the flag.
VOK_API int32_t s32_div_s32_s32_sat(int32_t num, int32_t den, int16_t q);

// ---- Flag routines and helpers ---------------------------------------------------------
VOK_API int32_t isOverflow(void);     // giOverflow
VOK_API int32_t clearOverflow(void);  // saves the flag, clears it, returns the saved value
VOK_API int32_t setOverflow(void);    // saves the flag, sets it, returns the saved value
VOK_API int32_t popOverflow(void);    // returns the flag and restores the saved value
VOK_API int32_t changed(int32_t a, int32_t b);                      // 1 if a != b, else 0
VOK_API int32_t change_if_valid(int32_t current, int32_t candidate);  // candidate unless -1
// Copy min(dst_size, src_size) bytes and return the count; memscpy's regions must not
// overlap, memsmove's may.
VOK_API size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size);
VOK_API size_t memsmove(void* dst, size_t dst_size, const void* src, size_t src_size);

}  // extern "C"

#endif  // VOK_QUILL_MATH_FIXED_FIXED_POINT_H
