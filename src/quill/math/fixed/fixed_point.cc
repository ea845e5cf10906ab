// The exported fixed-point operators and the overflow flag pair. Each operator is a thin
// wrapper over fixed_core.h (or a line of its own where nothing else shares it), so that the
// elementary functions and vector kernels run the very same arithmetic inline.
#include "quill/math/fixed/fixed_point.h"

#include <cstring>

#include "quill/math/fixed/fixed_core.h"

using namespace fx;

extern "C" {
// Arithmetic on 16-, 32- and 64-bit fixed-point values, built on one pattern: form the exact
// result in a type wide enough to hold it, or in unsigned arithmetic where wrapping is wanted,
// then narrow it once by a cast or by a clamp. Clamps record themselves in giOverflow, which stays
// set across later operators, so a caller can run a long sequence and test it once. The flag
// routines at the end move that state between giOverflow and giOldOverflow. A caller brackets a
// sequence with clearOverflow before it and popOverflow after it.
int32_t giOverflow = 0;
int32_t giOldOverflow = 0;
}

// ---- Saturation, extraction and deposit ------------------------------------------------
int16_t s16_saturate_s32(int32_t x) { return sat16(x); }
int32_t s32_saturate_s64(int64_t x) { return sat32(x); }
int16_t s16_extract_s32_h(int32_t x) { return static_cast<int16_t>(x >> 16); }
int16_t s16_extract_s32_l(int32_t x) { return static_cast<int16_t>(x); }
int16_t s16_extract_s64_l(int64_t x) { return static_cast<int16_t>(x); }
int32_t s32_extract_s64_l(int64_t x) { return static_cast<int32_t>(x); }
uint16_t u16_extract_s32_l(int32_t x) { return static_cast<uint16_t>(x); }
uint32_t u32_extract_s64_l(int64_t x) { return static_cast<uint32_t>(x); }
int16_t s16_extract_s64_h(int64_t x) { return static_cast<int16_t>(x >> 16); }
// The addition is unsigned because a signed sum near 2^63 would be undefined. The shift is
// therefore logical, but the cast keeps only bits 16..31, so the missing sign fill does not show.
// x = 0x18000 (1.5) gives 2, and x = -32768 (-0.5) gives 0.
int16_t s16_extract_s64_h_rnd(int64_t x) {
  return static_cast<int16_t>((static_cast<uint64_t>(x) + 32768u) >> 16);
}
// Clamping has to come before the shift. For x = 2^31, sat32 gives 0x7FFFFFFF and the upper half
// is 32767, while s16_extract_s64_h reads 0x8000 from the same x and returns -32768.
int16_t s16_extract_s64_h_sat(int64_t x) { return static_cast<int16_t>(sat32(x) >> 16); }
// A multiplication, because left-shifting a negative value is undefined before C++20. The extreme
// -32768 * 65536 is exactly -2^31, so the product always fits.
int32_t s32_deposit_s16_h(int16_t x) { return x * 65536; }
int32_t s32_deposit_s16_l(int16_t x) { return x; }
int16_t s16_round_s32_sat(int32_t x) { return round_s32_sat(x); }

// ---- Addition, subtraction, negation, magnitude, logic ---------------------------------
int16_t s16_add_s16_s16(int16_t a, int16_t b) { return static_cast<int16_t>(a + b); }
int16_t s16_sub_s16_s16(int16_t a, int16_t b) { return static_cast<int16_t>(a - b); }
int16_t s16_add_s16_s16_sat(int16_t a, int16_t b) { return sat16(a + b); }
int16_t s16_sub_s16_s16_sat(int16_t a, int16_t b) { return sat16(a - b); }
// Signed overflow is undefined in C++, so wrapping sums go through unsigned arithmetic and are
// cast back.
int32_t s32_add_s32_s32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t s32_sub_s32_s32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t s32_add_s32_s32_sat(int32_t a, int32_t b) { return add_s32_sat(a, b); }
int32_t s32_sub_s32_s32_sat(int32_t a, int32_t b) { return sub_s32_sat(a, b); }
int64_t s64_add_s32_s32(int32_t a, int32_t b) { return static_cast<int64_t>(a) + b; }
// The cast on a decides the result. Without it a would be converted to unsigned, and -1 + 0 would
// come out as 4294967295.
int64_t s64_add_s32_u32(int32_t a, uint32_t b) { return static_cast<int64_t>(a) + b; }
int64_t s64_add_s64_s64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t s64_add_s64_s32(int64_t a, int32_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(int64_t{b}));
}
int64_t s64_sub_s64_s64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// Negation happens in 32 bits, so -32768 reaches sat16 as 32768 and is clamped there.
int16_t s16_neg_s16_sat(int16_t a) { return sat16(-int32_t{a}); }
int32_t s32_neg_s32_sat(int32_t a) { return neg_s32_sat(a); }
// The result type could hold 32768, but the magnitude is still clamped as a signed value, so the
// result never exceeds 32767.
uint16_t u16_abs_s16_sat(int16_t a) { return static_cast<uint16_t>(sat16(a < 0 ? -int32_t{a} : a)); }
uint32_t u32_abs_s32_sat(int32_t a) { return static_cast<uint32_t>(a < 0 ? neg_s32_sat(a) : a); }
int16_t s16_min_s16_s16(int16_t a, int16_t b) { return a < b ? a : b; }
int32_t s32_min_s32_s32(int32_t a, int32_t b) { return a < b ? a : b; }
int16_t s16_max_s16_s16(int16_t a, int16_t b) { return a > b ? a : b; }
int32_t s32_max_s32_s32(int32_t a, int32_t b) { return a > b ? a : b; }
int16_t s16_and_s16_s16(int16_t a, int16_t b) { return static_cast<int16_t>(a & b); }
int32_t s32_and_s32_s32(int32_t a, int32_t b) { return a & b; }
int16_t s16_complement_s16(int16_t a) { return static_cast<int16_t>(~a); }

// ---- Multiplication --------------------------------------------------------------------
int32_t s32_mult_s16_s16(int16_t a, int16_t b) { return a * b; }
int32_t s32_mult_s16_u16(int16_t a, uint16_t b) { return a * b; }
// The cast is needed because uint16_t promotes to signed int, and 65535 * 65535 = 4294836225 would
// overflow it.
uint32_t u32_mult_u16_u16(uint16_t a, uint16_t b) { return static_cast<uint32_t>(a) * b; }
// The tested pair is the only one whose doubled product, 2^31, leaves the range. The next largest,
// 2 * 32768 * 32767 = 2147418112, fits, so one comparison replaces a general clamp.
int32_t s32_mult_s16_s16_shift_sat(int16_t a, int16_t b) {
  if (a == -32768 && b == -32768) {
    raise_overflow();
    return kMax32;
  }
  return 2 * (a * b);
}
int16_t s16_mult_s16_s16_shift_sat(int16_t a, int16_t b) {
  if (a == -32768 && b == -32768) {
    raise_overflow();
    return kMax16;
  }
  // The shift floors, so a small negative product does not vanish: a = -1, b = 1 gives -1, not 0.
  return static_cast<int16_t>((a * b) >> 15);
}
int64_t s64_mult_s32_s32(int32_t a, int32_t b) { return static_cast<int64_t>(a) * b; }
int64_t s64_mult_s32_u32(int32_t a, uint32_t b) { return static_cast<int64_t>(a) * b; }
// The 16-bit-factor forms: ah*b*65536 + al*b, which is the exact product.
int64_t s64_mult_s32_s16(int32_t a, int16_t b) { return static_cast<int64_t>(a) * b; }
int64_t s64_mult_u32_s16(uint32_t a, int16_t b) { return static_cast<int64_t>(a) * b; }
int64_t s64_mult_s32_u16(int32_t a, uint16_t b) { return static_cast<int64_t>(a) * b; }
int64_t s64_mult_s16_s16_shift(int16_t a, int16_t b, int16_t n) {
  return shift64_wrap(static_cast<int64_t>(a) * b, n);
}
int64_t s64_mult_s16_u16_shift(int16_t a, uint16_t b, int16_t n) {
  return shift64_wrap(static_cast<int64_t>(a) * b, n);
}
int64_t s64_mult_u16_u16_shift(uint16_t a, uint16_t b, int16_t n) {
  return shift64_wrap(static_cast<int64_t>(a) * b, n);
}
// The narrowed count wraps for n below -32752: n = -32768 gives -32784, which becomes 32752, a
// left shift with result 0 instead of a sign fill. The 32-bit by 32-bit forms subtract 32, so
// there the wrap starts below -32736.
int64_t s64_mult_s32_s16_shift(int32_t a, int16_t b, int16_t n) {
  return shift64_wrap(static_cast<int64_t>(a) * b, static_cast<int16_t>(n - 16));
}
int64_t s64_mult_s32_u16_shift(int32_t a, uint16_t b, int16_t n) {
  return shift64_wrap(static_cast<int64_t>(a) * b, static_cast<int16_t>(n - 16));
}
int64_t s64_mult_u32_s16_shift(uint32_t a, int16_t b, int16_t n) {
  return shift64_wrap(static_cast<int64_t>(a) * b, static_cast<int16_t>(n - 16));
}
int64_t s64_mult_s32_s32_shift(int32_t a, int32_t b, int16_t n) {
  return shift64_wrap(static_cast<int64_t>(a) * b, static_cast<int16_t>(n - 32));
}
int64_t s64_mult_s32_u32_shift(int32_t a, uint32_t b, int16_t n) {
  return shift64_wrap(static_cast<int64_t>(a) * b, static_cast<int16_t>(n - 32));
}

namespace {

// h' + (m' >> 16) of the low-precision products, wrapping at 64 bits.
int64_t mult_lp(int64_t ah, int64_t al, int64_t bh, int64_t bl, int16_t n) {
  // Relative to the full product, m weighs 2^16 and h weighs 2^32. Dropping the low word thus
  // already divides by 2^32, and n needs no adjustment. Shifting m by n before the final 16 keeps
  // bits that a positive n would bring up. For a = b = 0x18000 and n = 0, m = 65536 and h = 1,
  // giving 2 where the exact value is 2.25.
  const int64_t m = shift64_wrap(ah * bl + al * bh, n);
  const int64_t h = shift64_wrap(ah * bh, n);
  return static_cast<int64_t>(static_cast<uint64_t>(h) + static_cast<uint64_t>(m >> 16));
}

}  // namespace

int64_t s64_mult_lp_s32_s32_shift(int32_t a, int32_t b, int16_t n) {
  return mult_lp(hi16(a), lo16(a), hi16(b), lo16(b), n);
}
int64_t s64_mult_lp_s32_u32_shift(int32_t a, uint32_t b, int16_t n) {
  // b is split with an unsigned shift, so its upper half stays within 0..65535 and does not turn
  // negative for b >= 2^31.
  return mult_lp(hi16(a), lo16(a), b >> 16, b & 0xFFFF, n);
}
int32_t s32_mult_s32_s16_rnd_sat(int32_t a, int16_t b) { return mult_s32_s16_rnd_sat(a, b); }
int32_t s32_mls_s32_s16_sat(int32_t a, int16_t b) { return mls_s32_s16_sat(a, b); }
// No clamp is involved despite the name: the largest product, (-2^31)^2 = 2^62, has an upper word
// of only 2^30.
int32_t s32_mult_s32_s32_rnd_sat(int32_t a, int32_t b) { return mult_s32_s32_rnd(a, b); }

// ---- Multiply-accumulate ---------------------------------------------------------------
int32_t s32_mac_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b) {
  return sat32(static_cast<int64_t>(acc) + a * b);
}
int32_t s32_msu_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b) {
  return msu_s32_s16_s16_sat(acc, a, b);
}
// Two clamps can act in turn, on the sum and then on the rounding. acc = 0x7FFF8000 with a zero
// product passes the first unchanged, and the second gives 32767 and sets the flag.
int16_t s16_mac_s32_s16_s16_sat_rnd(int32_t acc, int16_t a, int16_t b) {
  return round_s32_sat(sat32(static_cast<int64_t>(acc) + a * b));
}
int16_t s16_msu_s32_s16_s16_sat_rnd(int32_t acc, int16_t a, int16_t b) {
  return round_s32_sat(msu_s32_s16_s16_sat(acc, a, b));
}
int64_t s64_mac_s64_s16_s16_shift(int64_t acc, int16_t a, int16_t b, int16_t n) {
  const int64_t p = shift64_wrap(static_cast<int64_t>(a) * b, n);
  return static_cast<int64_t>(static_cast<uint64_t>(acc) + static_cast<uint64_t>(p));
}
int64_t s64_mac_s64_s16_s16_shift_sat(int64_t acc, int16_t a, int16_t b, int16_t n) {
  const int64_t p = static_cast<int64_t>(a) * b;
  if (n > 0) {
    // From n = 64 on, a non-zero |p| * 2^n outweighs any 64-bit accumulator, so the sum
    // saturates by the product's sign exactly as it does at n = 64.
    const int k = n < 64 ? n : 64;
    // The 128-bit sum cannot wrap before the clamp: |p| is at most 2^30, so the scaled product
    // stays within 2^94. The cap has to be 64, not 63: with acc = 2^63 - 1 and p = -1, k = 63
    // would sum to -1, while k = 64 gives -2^63 - 1 and saturates low.
    return sat32_128(__int128{acc} + __int128{p} * (__int128{1} << k));
  }
  return sat32_128(__int128{acc} + shr64(p, -int64_t{n}));
}
int64_t s64_mac_s64_s16_s16_s1(int64_t acc, int16_t a, int16_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(acc) + static_cast<uint64_t>(2 * (int64_t{a} * b)));
}

// ---- Shifts ----------------------------------------------------------------------------
int16_t s16_shl_s16_sat(int16_t x, int16_t n) { return shl_s16_sat(x, n); }
int16_t s16_shr_s16_sat(int16_t x, int16_t n) { return shr_s16_sat(x, n); }
int16_t s16_shl_s16_sat_rnd(int16_t x, int16_t n) {
  if (x == 0 || n == 0) return x;
  if (n > 0) return shl16_sat(x, n);
  // From 16 places on, the value is at most one half in magnitude, and -32768 / 65536 = -0.5
  // rounds up to 0. A plain shift would leave -1 for negative x.
  if (n < -15) return 0;
  const int k = -n;
  // Adding the last bit shifted out rounds half up: with k = 1, 5 gives 2 + 1 = 3 and -5 gives -3
  // + 1 = -2. The result is at most 16384, so no clamp is needed.
  return static_cast<int16_t>((x >> k) + ((x >> (k - 1)) & 1));
}
int16_t s16_shl_s16(int16_t x, int16_t n) {
  if (x == 0 || n == 0) return x;
  // The count is negated in 64 bits because n = -32768 has no positive counterpart in 16 bits.
  return n > 0 ? shl16_wrap(x, n) : shr16(x, -int64_t{n});
}
int16_t s16_shr_s16(int16_t x, int16_t n) {
  if (x == 0 || n == 0) return x;
  return n > 0 ? shr16(x, n) : shl16_wrap(x, -int64_t{n});
}
int32_t s32_shl_s32_sat(int32_t x, int16_t n) { return shl_s32_sat(x, n); }
int32_t s32_shr_s32_sat(int32_t x, int16_t n) { return shr_s32_sat(x, n); }
int32_t s32_shl_s32_rnd_sat(int32_t x, int16_t n) { return shl_s32_rnd_sat(x, n); }
int32_t s32_shl_s32(int32_t x, int16_t n) {
  if (x == 0 || n == 0) return x;
  return n > 0 ? shl32_wrap(x, n) : shr32(x, -int64_t{n});
}
int32_t s32_shr_s32(int32_t x, int16_t n) {
  if (x == 0 || n == 0) return x;
  return n > 0 ? shr32(x, n) : shl32_wrap(x, -int64_t{n});
}
int64_t s64_shl_s64(int64_t x, int16_t n) {
  if (x == 0 || n == 0) return x;
  return shift64_wrap(x, n);
}

// ---- Normalisation and bit counting ----------------------------------------------------
int16_t s16_norm_s16(int16_t x) { return norm_s16(x); }
int16_t s16_norm_s32(int32_t x) { return norm_s32(x); }
int16_t s16_norm_s64(int64_t x) { return norm_s64(x); }
int32_t s32_cl1_s32(int32_t x) {
  if (x >= 0) return 0;
  // Inverting turns the leading ones into leading zeros: 0xF0000000 becomes 0x0FFFFFFF, which
  // counts 4. For x = -1 the inverse is 0, where __builtin_clz is undefined, hence the separate
  // 32.
  const uint32_t inv = ~static_cast<uint32_t>(x);
  return inv == 0 ? 32 : __builtin_clz(inv);
}

// ---- Division --------------------------------------------------------------------------
int16_t s16_div_s16_s16_sat(int16_t num, int16_t den) { return div_s16_s16_sat(num, den); }
int16_t s32_div_s32_s32_normalized(int32_t num, int32_t den, int16_t* exp_out) {
  return div_s32_s32_normalized(num, den, exp_out);
}
int32_t s32_div_s32_s32_sat(int32_t num, int32_t den, int16_t q) {
  // Tested before the divisor, so 0 / 0 gives 0. The zero-divisor results below are never
  // negative, whatever the sign of num.
  if (num == 0) return 0;
  if (den == 0) {
    if (q <= 0) return 0x7FFF0000;
    if (q <= 15) return int32_t{1} << (31 - q);
    return 0;
  }
  int16_t e = 0;
  // The quotient is m * 2^(e - 15), and 31 - q fractional bits are wanted, so the result is m *
  // 2^16 * 2^(e - q). With m = 16384, e = 0 and q = 0 that is 2^30, or one half with 31 fractional
  // bits.
  const int16_t m = div_s32_s32_normalized(num, den, &e);
  if (m == 0) return 0;
  // e - q can leave the 16-bit count range; shl32_sat / shr32 take the exact count.
  return shift32_sat(m * 65536, int64_t{e} - q);
}

// ---- Flag routines and helpers ---------------------------------------------------------
int32_t isOverflow(void) { return giOverflow; }
// The save slot is one deep, so a second clear before a pop overwrites the first saved value with
// 0, and the original flag is lost.
int32_t clearOverflow(void) {
  giOldOverflow = giOverflow;
  giOverflow = 0;
  return giOldOverflow;
}
int32_t setOverflow(void) {
  giOldOverflow = giOverflow;
  giOverflow = 1;
  return giOldOverflow;
}
// Returns whether anything saturated since the matching clear and puts the earlier flag back. The
// slot keeps its value, so a second pop returns the flag just restored.
int32_t popOverflow(void) {
  const int32_t current = giOverflow;
  giOverflow = giOldOverflow;
  return current;
}
int32_t changed(int32_t a, int32_t b) { return a != b ? 1 : 0; }
// -1 is the "no value" marker, so it can never be selected as a new value.
int32_t change_if_valid(int32_t current, int32_t candidate) {
  return candidate == -1 ? current : candidate;
}
size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size) {
  const size_t n = dst_size < src_size ? dst_size : src_size;
  // The guard keeps null pointers away from memcpy when there is nothing to copy. A return value
  // below src_size tells the caller that the copy was cut short.
  if (n != 0) std::memcpy(dst, src, n);
  return n;
}
size_t memsmove(void* dst, size_t dst_size, const void* src, size_t src_size) {
  const size_t n = dst_size < src_size ? dst_size : src_size;
  if (n != 0) std::memmove(dst, src, n);
  return n;
}
