// The exported fixed-point operators against references written here from the operator
// rules in 128-bit arithmetic with explicit saturation: every one-operand 16-bit operator
// (and the 16-bit shifts over every x) exhaustively, the rest on boundary tables and seeded
// random samples, each checking the value and whether the overflow flag was raised.
#include "quill/math/fixed/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using i128 = __int128;

// One operator result widened to 64 bits, so signed and unsigned results of up to 32 bits compare
// by numeric value, together with the overflow flag that the call left behind.
struct Expect {
  int64_t value;
  int flag;
};
// Equality covers the flag too, so a right value with a missing or spurious flag fails the
// assertion.
bool operator==(const Expect& a, const Expect& b) { return a.value == b.value && a.flag == b.flag; }
// Lets gtest print a mismatch readably; without it a failure would show raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Expect& e) {
  return os << e.value << (e.flag ? " (flag)" : "");
}

// Runs one operator with the flag cleared and reports its value and the flag.
template <class F>
Expect run(F f) {
  // The flag is a global that outlives a call, so it is cleared first; otherwise an earlier
  // saturation would be charged to this operator. The flag is read only after f() has finished.
  giOverflow = 0;
  const int64_t v = static_cast<int64_t>(f());
  return {v, giOverflow};
}

// C++ division truncates toward zero, while an arithmetic right shift rounds down. The quotient
// drops by one when there is a remainder and the signs differ: -3 / 2 gives -1 with remainder -1,
// hence -2.
i128 floor_div(i128 a, i128 d) {
  i128 q = a / d;
  if ((a % d != 0) && ((a < 0) != (d < 0))) --q;
  return q;
}
// k must stay within 0..126; a negative or larger count would be undefined or leave the signed
// 128-bit range. Callers bound their counts before coming here.
i128 pow2(int k) { return i128{1} << k; }
// A value equal to a limit passes unflagged; the flag is raised only when clipping changes the
// value, so with 16-bit limits 32767 gives no flag and 32768 gives 32767 with one.
Expect sat(i128 v, i128 lo, i128 hi) {
  if (v > hi) return {static_cast<int64_t>(hi), 1};
  if (v < lo) return {static_cast<int64_t>(lo), 1};
  return {static_cast<int64_t>(v), 0};
}
Expect sat16(i128 v) { return sat(v, -32768, 32767); }
Expect sat32(i128 v) { return sat(v, INT32_MIN, INT32_MAX); }
// Two's complement wrap of an exact value to `bits` bits.
int64_t wrap(i128 v, int bits) {
  const i128 m = pow2(bits);
  // The remainder takes the sign of the dividend, so m is added and the remainder taken again to
  // land in 0..m-1; the upper half then maps to negatives. With 16 bits, 32768 becomes -32768, and
  // -32769 becomes 32767.
  i128 r = ((v % m) + m) % m;
  if (r >= m / 2) r -= m;
  return static_cast<int64_t>(r);
}
// The exact value times 2^n (n >= 0) or floor-divided by 2^-n, any count. From n = 64 on a
// non-zero value stands as +-2^100: beyond every range, and 0 modulo 2^64.
i128 scaled(i128 v, int64_t n) {
  if (v == 0) return 0;
  if (n >= 0) return n >= 64 ? (v > 0 ? pow2(100) : -pow2(100)) : v * pow2(static_cast<int>(n));
  // Once the divisor exceeds the magnitude of v, the floor is 0 for positive and -1 for negative
  // values. Answering that directly from 120 on keeps pow2 within 128 bits.
  return -n >= 120 ? (v < 0 ? -1 : 0) : floor_div(v, pow2(static_cast<int>(-n)));
}

// Values around the 16-bit and 32-bit limits and around 2^30. 0x7FFF7FFF is the last value that
// rounds to its upper half without saturating, 0x7FFF8000 the first that does not.
std::vector<int32_t> kBoundary32() {
  std::vector<int32_t> v = {INT32_MIN, INT32_MIN + 1, -1073741825, -1073741824, -65536, -65535,
                            -32769,    -32768,        -32767,      -16384,      -3,     -2,
                            -1,        0,             1,           2,           3,      16383,
                            32767,     32768,         65535,       65536,       1073741823,
                            1073741824, 0x7FFF7FFF,   0x7FFF8000,  INT32_MAX - 1, INT32_MAX};
  return v;
}
// Includes -32768, whose negation does not fit 16 bits and whose square, once doubled, does not
// fit 32 bits.
constexpr int16_t kBoundary16[] = {-32768, -32767, -16385, -16384, -16383, -256, -3, -2, -1, 0,
                                   1,      2,      3,      255,    16383,  16384, 16385, 32766, 32767};
// Shift counts: around every width, far beyond them, and the extremes of the count type.
constexpr int16_t kCounts[] = {-32768, -32767, -1000, -100, -65, -64, -63, -62, -33, -32, -31, -30,
                               -17,    -16,    -15,   -14,  -13, -8,  -2,  -1,  0,   1,   2,   8,
                               13,     14,     15,    16,   17,  30,  31,  32,  33,  62,  63,  64,
                               65,     100,    1000,  32767};

// ---- References ------------------------------------------------------------------------
Expect ref_shl16_sat(int x, int n) {
  if (x == 0 || n == 0) return {x, 0};
  if (n > 0) {
    const i128 v = scaled(x, n);
    // From a count of 15 on, every non-zero x counts as overflow, even where the exact result
    // fits: -1 by 15 is exactly -32768, yet the flag is expected. The range test alone would miss
    // that case.
    if (n >= 15 || v > 32767 || v < -32768) return {x > 0 ? 32767 : -32768, 1};
    return {static_cast<int64_t>(v), 0};
  }
  return {static_cast<int64_t>(scaled(x, n)), 0};  // floor; the sign fill from -15 on
}
// Mirror of the left shift with the direction reversed: positive counts floor, negative ones shift
// left and saturate. The count is an int, so it can be negated even at -32768.
Expect ref_shr16_sat(int x, int n) {
  if (x == 0 || n == 0) return {x, 0};
  if (n > 0) return {static_cast<int64_t>(scaled(x, -n)), 0};
  const int k = -n;  // 32768 for n = -32768: a shift by 32768 the other way
  const i128 v = scaled(x, k);
  if (k >= 15 || v > 32767 || v < -32768) return {x > 0 ? 32767 : -32768, 1};
  return {static_cast<int64_t>(v), 0};
}
// Left shifts have nothing to round and share the saturating reference; rounding applies to
// negative counts only.
Expect ref_shl16_rnd(int x, int n) {
  if (x == 0 || n >= 0) return ref_shl16_sat(x, n);
  // At -16 the rounded result is already 0 for every 16-bit x, since even -32768 / 65536 + 1/2 is
  // 0. Returning here also keeps huge counts such as -32768 away from pow2.
  if (n < -15) return {0, 0};
  // Round half up: floor(x / 2^k + 1/2).
  return {static_cast<int64_t>(floor_div(2 * i128{x} + pow2(-n), pow2(-n + 1))), 0};
}
Expect ref_shl32_sat(int64_t x, int n) {
  if (x == 0 || n == 0) return {x, 0};
  if (n > 0) {
    const i128 v = scaled(x, n);
    // The 32-bit form of the same rule: from 31 on any non-zero x saturates and raises the flag,
    // including -1 by 31, whose exact value would fit.
    if (n >= 31 || v > INT32_MAX || v < INT32_MIN) return {x > 0 ? INT32_MAX : INT32_MIN, 1};
    return {static_cast<int64_t>(v), 0};
  }
  return {static_cast<int64_t>(scaled(x, n)), 0};
}
Expect ref_shr32_sat(int64_t x, int n) {
  if (x == 0 || n == 0) return {x, 0};
  if (n > 0) return {static_cast<int64_t>(scaled(x, -n)), 0};
  const int k = -n;  // 32768 for n = -32768
  const i128 v = scaled(x, k);
  if (k >= 31 || v > INT32_MAX || v < INT32_MIN) return {x > 0 ? INT32_MAX : INT32_MIN, 1};
  return {static_cast<int64_t>(v), 0};
}
Expect ref_shl32_rnd(int64_t x, int n) {
  if (x == 0 || n >= 0) return ref_shl32_sat(x, n);
  if (n < -31) return {0, 0};
  // Doubling numerator and denominator adds one half without fractions. For a count of -1, x = 3
  // gives (6 + 2) / 4 = 2 and x = -3 gives (-6 + 2) / 4 = -1, so ties go toward positive infinity,
  // not away from zero.
  return {static_cast<int64_t>(floor_div(2 * i128{x} + pow2(-n), pow2(-n + 1))), 0};
}
// Non-saturating shifts: the exact value wrapped to the width (left), floor (right).
int64_t ref_shift_wrap(i128 x, int n, int bits) {
  if (x == 0 || n == 0) return static_cast<int64_t>(x);
  // Left shifts drop the bits above the width, so a count of 64 or more ends as 0. Right shifts
  // need no wrap because the magnitude cannot grow. Right-shift operators are checked by passing
  // the negated count.
  return n > 0 ? wrap(scaled(x, n), bits) : static_cast<int64_t>(scaled(x, n));
}
int ref_norm(i128 x, int hi_bit) {  // shifts into [2^(hi_bit-1), 2^hi_bit) or its negative twin
  // Zero never enters the target range, so without this return the search below would not end.
  if (x == 0) return 0;
  int k = 0;
  const i128 lo = pow2(hi_bit - 1), hi = pow2(hi_bit);
  // The negative range includes -2^hi_bit but excludes -2^(hi_bit-1). With hi_bit 31, -1 therefore
  // needs 31 shifts while 1 needs 30. Values that are too large give negative counts: 2^40 needs
  // -10 to reach 2^30.
  auto in_range = [&](i128 v) { return (v >= lo && v < hi) || (v >= -hi && v < -lo); };
  while (!in_range(scaled(x, k))) k += (x > 0 ? x < lo : x >= -lo) ? 1 : -1;
  return k;
}

// ---- Tests -----------------------------------------------------------------------------
TEST(FixedPoint, TextExamples) {
  // One worked example: a label for the failure message, the measured result and the expected one.
  // The operators run while the table is being built, not in the loop after it.
  struct Case {
    const char* what;
    Expect got, want;
  };
  // Written through the pointer by the "div_norm 1/2" entry and read by the entry right after it.
  // Braced initialisers are evaluated left to right, so those two entries must keep their order.
  int16_t e = 0;
  const Case cases[] = {
      {"sat16(32768)", run([] { return s16_saturate_s32(32768); }), {32767, 1}},
      {"sat16(-32769)", run([] { return s16_saturate_s32(-32769); }), {-32768, 1}},
      {"sat16(-32768)", run([] { return s16_saturate_s32(-32768); }), {-32768, 0}},
      {"add 32767+1", run([] { return s16_add_s16_s16(32767, 1); }), {-32768, 0}},
      {"add_sat 32767+1", run([] { return s16_add_s16_s16_sat(32767, 1); }), {32767, 1}},
      {"sub_sat min-1", run([] { return s32_sub_s32_s32_sat(INT32_MIN, 1); }), {INT32_MIN, 1}},
      {"mac", run([] { return s32_mac_s32_s16_s16_sat(0, -32768, -32768); }), {1073741824, 0}},
      {"msu", run([] { return s32_msu_s32_s16_s16_sat(0, 16384, 2); }), {-65536, 0}},
      {"msu 5", run([] { return s32_msu_s32_s16_s16_sat(5, -32768, -32768); }), {INT32_MAX, 1}},
      {"msu -5", run([] { return s32_msu_s32_s16_s16_sat(-5, -32768, -32768); }), {2147483643, 0}},
      {"round 0x7FFF7FFF", run([] { return s16_round_s32_sat(0x7FFF7FFF); }), {32767, 0}},
      {"round 0x7FFF8000", run([] { return s16_round_s32_sat(0x7FFF8000); }), {32767, 1}},
      {"shl -1,15", run([] { return s16_shl_s16_sat(-1, 15); }), {-32768, 1}},
      {"shl 1,14", run([] { return s16_shl_s16_sat(1, 14); }), {16384, 0}},
      {"rnd -3,-1", run([] { return s32_shl_s32_rnd_sat(-3, -1); }), {-1, 0}},
      {"rnd 3,-1", run([] { return s32_shl_s32_rnd_sat(3, -1); }), {2, 0}},
      {"norm32 0", run([] { return s16_norm_s32(0); }), {0, 0}},
      {"norm32 -1", run([] { return s16_norm_s32(-1); }), {31, 0}},
      {"norm64 2^31", run([] { return s16_norm_s64(int64_t{1} << 31); }), {-1, 0}},
      {"norm64 2^40", run([] { return s16_norm_s64(int64_t{1} << 40); }), {-10, 0}},
      {"div 1/2", run([] { return s16_div_s16_s16_sat(1, 2); }), {16384, 0}},
      {"div 5/5", run([] { return s16_div_s16_s16_sat(5, 5); }), {32767, 0}},
      {"div 3/2", run([] { return s16_div_s16_s16_sat(3, 2); }), {32767, 0}},
      {"div 0/0", run([] { return s16_div_s16_s16_sat(0, 0); }), {0, 0}},
      {"div_norm 1/2", run([&] { return s32_div_s32_s32_normalized(1, 2, &e); }), {16384, 0}},
      {"div_norm exp", {e, 0}, {0, 0}},
      {"div_sat 1/0 q16", run([] { return s32_div_s32_s32_sat(1, 0, 16); }), {0, 0}},
      {"div_sat 1/0 q0", run([] { return s32_div_s32_s32_sat(1, 0, 0); }), {2147418112, 0}},
      {"div_sat -1/0 q1", run([] { return s32_div_s32_s32_sat(-1, 0, 1); }), {1 << 30, 0}},
      {"cl1 0x80000000", run([] { return s32_cl1_s32(INT32_MIN); }), {1, 0}},
      {"cl1 0xC0000000", run([] { return s32_cl1_s32(static_cast<int32_t>(0xC0000000u)); }), {2, 0}},
      {"cl1 -1", run([] { return s32_cl1_s32(-1); }), {32, 0}},
      {"extract64 h", run([] { return s16_extract_s64_h(0x123456789ABCLL); }), {0x5678, 0}},
      {"extract64 h sat", run([] { return s16_extract_s64_h_sat(int64_t{1} << 40); }), {32767, 1}},
      {"extract64 h sat low", run([] { return s16_extract_s64_h_sat(-(int64_t{1} << 40)); }), {-32768, 1}},
      {"change_if_valid -1", run([] { return change_if_valid(7, -1); }), {7, 0}},
      {"change_if_valid 0", run([] { return change_if_valid(7, 0); }), {0, 0}},
      {"changed", run([] { return changed(3, 4); }), {1, 0}},
  };
  // EXPECT rather than ASSERT, so one failing example does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(FixedPoint, FlagRoutines) {
  // The steps below form one sequence over the globals giOverflow and giOldOverflow, each relying
  // on the state left by the previous one; reordering them changes the expected values.
  giOverflow = 0;
  EXPECT_EQ(setOverflow(), 0);   // saves 0, sets 1
  EXPECT_EQ(isOverflow(), 1);
  EXPECT_EQ(popOverflow(), 1);   // returns 1, restores 0
  EXPECT_EQ(giOverflow, 0);
  // The second round starts from a raised flag: clearing returns and saves the 1, and the pop
  // returns the current 0 and brings the 1 back.
  giOverflow = 1;
  EXPECT_EQ(clearOverflow(), 1);
  EXPECT_EQ(giOverflow, 0);
  EXPECT_EQ(giOldOverflow, 1);
  EXPECT_EQ(popOverflow(), 0);
  EXPECT_EQ(giOverflow, 1);
  giOverflow = 0;
}

TEST(FixedPoint, BoundedCopies) {
  char src[10] = "abcdefghi", dst[8] = {};
  // The count copied, which is also the return value, is the smaller of the two sizes: 4 of 10
  // here, and 0 for an empty source.
  EXPECT_EQ(memscpy(dst, 4, src, 10), 4u);
  // Compares all eight bytes, so a write past the four allowed would show in the zeros behind
  // "abcd".
  EXPECT_EQ(std::memcmp(dst, "abcd\0\0\0", 8), 0);
  EXPECT_EQ(memscpy(dst, 8, src, 0), 0u);
  char buf[12] = "0123456789";
  // Bytes 0..5 move to 2..7, giving "01" + "012345" + "89". A plain forward byte copy would read
  // bytes it had already overwritten and produce "0101010189".
  EXPECT_EQ(memsmove(buf + 2, 10, buf, 6), 6u);  // overlapping
  EXPECT_EQ(std::memcmp(buf, "0101234589", 10), 0);
}

// Every one-operand 16-bit operator over all 65536 inputs.
TEST(FixedPoint, OneOperand16Exhaustive) {
  // The counter is an int because an int16_t could never exceed 32767 and the loop would not end.
  for (int x = -32768; x <= 32767; ++x) {
    SCOPED_TRACE(x);
    const int16_t v = static_cast<int16_t>(x);
    ASSERT_EQ(run([&] { return s16_neg_s16_sat(v); }), sat16(-i128{x}));
    // The absolute value is clipped to the signed maximum: -32768 gives 32767 with the flag,
    // although 32768 would fit an unsigned 16-bit value.
    ASSERT_EQ(run([&] { return u16_abs_s16_sat(v); }), sat16(x < 0 ? -i128{x} : i128{x}));
    ASSERT_EQ(run([&] { return s16_complement_s16(v); }), (Expect{-x - 1, 0}));
    ASSERT_EQ(run([&] { return s16_norm_s16(v); }), (Expect{ref_norm(x, 15), 0}));
    ASSERT_EQ(run([&] { return s32_deposit_s16_h(v); }), (Expect{int64_t{x} * 65536, 0}));
    ASSERT_EQ(run([&] { return s32_deposit_s16_l(v); }), (Expect{x, 0}));
    ASSERT_EQ(run([&] { return s16_saturate_s32(x); }), (Expect{x, 0}));
  }
}

// The 16-bit shifts over every x and every kind of count.
TEST(FixedPoint, Shifts16Exhaustive) {
  for (int16_t n : kCounts) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    for (int x = -32768; x <= 32767; ++x) {
      const int16_t v = static_cast<int16_t>(x);
      ASSERT_EQ(run([&] { return s16_shl_s16_sat(v, n); }), ref_shl16_sat(x, n)) << x;
      ASSERT_EQ(run([&] { return s16_shr_s16_sat(v, n); }), ref_shr16_sat(x, n)) << x;
      ASSERT_EQ(run([&] { return s16_shl_s16_sat_rnd(v, n); }), ref_shl16_rnd(x, n)) << x;
      ASSERT_EQ(run([&] { return s16_shl_s16(v, n); }), (Expect{ref_shift_wrap(x, n, 16), 0})) << x;
      // Promoting to int before negating turns -32768 into 32768, which a 16-bit count could not
      // hold.
      ASSERT_EQ(run([&] { return s16_shr_s16(v, n); }), (Expect{ref_shift_wrap(x, -int{n}, 16), 0})) << x;
    }
  }
}

// Boundary values come first, then powers of two with their neighbours and negatives, then random
// values. The generator's output for a given seed is fixed by the C++ standard, so a failing
// sample can be reproduced.
std::vector<int32_t> samples32(size_t random_count, uint32_t seed) {
  std::vector<int32_t> v = kBoundary32();
  // Stops at 30 because 2^31 does not fit an int32_t; INT32_MIN and INT32_MAX come from the
  // boundary table.
  for (int k = 0; k < 31; ++k) {
    v.push_back(1 << k);
    v.push_back(-(1 << k));
    v.push_back((1 << k) - 1);
    v.push_back(-(1 << k) - 1);
  }
  std::mt19937 rng(seed);
  for (size_t i = 0; i < random_count; ++i) {
    // The arithmetic shift keeps `bits` signed bits: 8 leaves -128..127. Unshifted draws would
    // almost all lie near the 32-bit limits and rarely exercise small values.
    const int bits = static_cast<int>(rng() % 32) + 1;  // every magnitude equally often
    v.push_back(static_cast<int32_t>(rng()) >> (32 - bits));
  }
  return v;
}

TEST(FixedPoint, Shifts32) {
  const uint32_t seed = 7;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (int32_t x : samples32(3000, seed)) {
    for (int16_t n : kCounts) {
      SCOPED_TRACE(testing::Message() << x << " by " << n);
      ASSERT_EQ(run([&] { return s32_shl_s32_sat(x, n); }), ref_shl32_sat(x, n));
      ASSERT_EQ(run([&] { return s32_shr_s32_sat(x, n); }), ref_shr32_sat(x, n));
      ASSERT_EQ(run([&] { return s32_shl_s32_rnd_sat(x, n); }), ref_shl32_rnd(x, n));
      ASSERT_EQ(run([&] { return s32_shl_s32(x, n); }), (Expect{ref_shift_wrap(x, n, 32), 0}));
      ASSERT_EQ(run([&] { return s32_shr_s32(x, n); }), (Expect{ref_shift_wrap(x, -int{n}, 32), 0}));
      const int64_t x64 = int64_t{x} * (int64_t{x} + 12345);  // 64-bit values of every size
      ASSERT_EQ(run([&] { return s64_shl_s64(x64, n); }), (Expect{ref_shift_wrap(x64, n, 64), 0}));
    }
    // One past the last count that can round to something non-zero: even INT32_MIN / 2^32 is -1/2,
    // which rounds up to 0.
    ASSERT_EQ(run([&] { return s32_shl_s32_rnd_sat(x, -32); }), (Expect{0, 0}));
  }
}

std::vector<int16_t> samples16(size_t random_count, uint32_t seed) {
  std::vector<int16_t> v(std::begin(kBoundary16), std::end(kBoundary16));
  std::mt19937 rng(seed);
  for (size_t i = 0; i < random_count; ++i) v.push_back(static_cast<int16_t>(rng()));
  return v;
}

// Two 16-bit operands: every pair of boundary values, then seeded random pairs.
TEST(FixedPoint, TwoOperand16) {
  const uint32_t seed = 11;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::vector<std::pair<int16_t, int16_t>> pairs;
  for (int16_t a : kBoundary16)
    for (int16_t b : kBoundary16) pairs.push_back({a, b});
  std::mt19937 rng(seed);
  // Braces fix the order of the two draws, so a seed yields the same pairs with every compiler;
  // function arguments would not guarantee that.
  for (int i = 0; i < 200000; ++i) pairs.push_back({static_cast<int16_t>(rng()), static_cast<int16_t>(rng())});
  for (const auto& pair : pairs) {
    const int16_t a = pair.first, b = pair.second;  // plain variables: lambdas capture them
    SCOPED_TRACE(testing::Message() << a << ", " << b);
    const i128 A = a, B = b, P = A * B;
    ASSERT_EQ(run([&] { return s16_add_s16_s16(a, b); }), (Expect{wrap(A + B, 16), 0}));
    ASSERT_EQ(run([&] { return s16_sub_s16_s16(a, b); }), (Expect{wrap(A - B, 16), 0}));
    ASSERT_EQ(run([&] { return s16_add_s16_s16_sat(a, b); }), sat16(A + B));
    ASSERT_EQ(run([&] { return s16_sub_s16_s16_sat(a, b); }), sat16(A - B));
    ASSERT_EQ(run([&] { return s16_min_s16_s16(a, b); }), (Expect{a < b ? a : b, 0}));
    ASSERT_EQ(run([&] { return s16_max_s16_s16(a, b); }), (Expect{a > b ? a : b, 0}));
    ASSERT_EQ(run([&] { return s16_and_s16_s16(a, b); }), (Expect{a & b, 0}));
    ASSERT_EQ(run([&] { return s32_mult_s16_s16(a, b); }), (Expect{static_cast<int64_t>(P), 0}));
    const uint16_t ub = static_cast<uint16_t>(b), ua = static_cast<uint16_t>(a);
    ASSERT_EQ(run([&] { return s32_mult_s16_u16(a, ub); }), (Expect{int64_t{a} * ub, 0}));
    ASSERT_EQ(run([&] { return u32_mult_u16_u16(ua, ub); }), (Expect{int64_t{ua} * ub, 0}));
    // The doubled product leaves the 32-bit range only for -32768 * -32768, where 2^31 is clipped
    // to INT32_MAX with the flag.
    ASSERT_EQ(run([&] { return s32_mult_s16_s16_shift_sat(a, b); }), sat32(2 * P));
    ASSERT_EQ(run([&] { return s16_mult_s16_s16_shift_sat(a, b); }), sat16(floor_div(P, pow2(15))));
    // The accumulator starts above 32 bits, so a result narrowed or saturated to 32 bits would be
    // caught.
    ASSERT_EQ(run([&] { return s64_mac_s64_s16_s16_s1(int64_t{1} << 40, a, b); }),
              (Expect{static_cast<int64_t>(pow2(40) + 2 * P), 0}));
    // Division: the Q15 fraction for 0 < a < b, else the fixed answers.
    const Expect div = a == 0 ? Expect{0, 0}
                       : (a > 0 && b > 0 && a < b) ? Expect{static_cast<int64_t>(floor_div(A * 32768, B)), 0}
                                                   : Expect{32767, 0};
    ASSERT_EQ(run([&] { return s16_div_s16_s16_sat(a, b); }), div);
    for (int32_t acc : {0, -5, 5, INT32_MAX, INT32_MIN, 0x7FFF7FFF, -1073741824}) {
      // The accumulate form adds the plain product, while the subtract form below takes away the
      // doubled one.
      ASSERT_EQ(run([&] { return s32_mac_s32_s16_s16_sat(acc, a, b); }), sat32(acc + P));
      // For -32768 * -32768 the doubled product 2^31 wraps to INT32_MIN, so subtracting it adds
      // 2^31. An accumulator of 5 then saturates with the flag, while -5 gives 2147483643 without
      // it.
      const i128 p2 = (a == -32768 && b == -32768) ? i128{INT32_MIN} : 2 * P;
      const Expect msu = sat32(acc - p2);
      ASSERT_EQ(run([&] { return s32_msu_s32_s16_s16_sat(acc, a, b); }), msu);
      // Rounds the already saturated sum to its upper half. A flag from the accumulation survives,
      // as when a sum clipped to INT32_MIN rounds to -32768 without any new overflow.
      auto round16 = [](Expect in) {
        if (in.value >= 0x7FFF8000) return Expect{32767, 1};
        return Expect{static_cast<int64_t>(floor_div(in.value + 32768, 65536)), in.flag};
      };
      ASSERT_EQ(run([&] { return s16_mac_s32_s16_s16_sat_rnd(acc, a, b); }), round16(sat32(acc + P)));
      ASSERT_EQ(run([&] { return s16_msu_s32_s16_s16_sat_rnd(acc, a, b); }), round16(msu));
    }
  }
}

// 32-bit saturation, extraction, rounding, norms and the 32-bit adds.
TEST(FixedPoint, OneAndTwoOperand32) {
  const uint32_t seed = 13;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const std::vector<int32_t> xs = samples32(20000, seed);
  for (int32_t x : xs) {
    SCOPED_TRACE(x);
    ASSERT_EQ(run([&] { return s16_saturate_s32(x); }), sat16(x));
    ASSERT_EQ(run([&] { return s16_extract_s32_h(x); }), (Expect{static_cast<int64_t>(floor_div(x, 65536)), 0}));
    ASSERT_EQ(run([&] { return s16_extract_s32_l(x); }), (Expect{wrap(x, 16), 0}));
    ASSERT_EQ(run([&] { return u16_extract_s32_l(x); }), (Expect{int64_t{x} & 0xFFFF, 0}));
    ASSERT_EQ(run([&] { return s16_round_s32_sat(x); }),
              (x >= 0x7FFF8000 ? Expect{32767, 1} : Expect{static_cast<int64_t>(floor_div(i128{x} + 32768, 65536)), 0}));
    ASSERT_EQ(run([&] { return s32_neg_s32_sat(x); }), sat32(-i128{x}));
    ASSERT_EQ(run([&] { return u32_abs_s32_sat(x); }), sat32(x < 0 ? -i128{x} : i128{x}));
    ASSERT_EQ(run([&] { return s16_norm_s32(x); }), (Expect{ref_norm(x, 31), 0}));
    int ones = 0;
    // Counts ones downward from the sign bit and stops at the first zero: INT32_MIN gives 1, -1
    // gives 32, and non-negative values give 0.
    for (int bit = 31; bit >= 0 && ((static_cast<uint32_t>(x) >> bit) & 1); --bit) ++ones;
    ASSERT_EQ(run([&] { return s32_cl1_s32(x); }), (Expect{ones, 0}));
    // Equals x * 1126353, at most about 2^51 in magnitude, so it fits 64 bits while often
    // exceeding 32, which the saturating and extracting forms need.
    const int64_t x64 = int64_t{x} * 77777 + (int64_t{x} << 20);
    ASSERT_EQ(run([&] { return s32_saturate_s64(x64); }), sat32(x64));
    ASSERT_EQ(run([&] { return s16_norm_s64(x64); }), (Expect{ref_norm(x64, 31), 0}));
    ASSERT_EQ(run([&] { return s16_extract_s64_l(x64); }), (Expect{wrap(x64, 16), 0}));
    ASSERT_EQ(run([&] { return s32_extract_s64_l(x64); }), (Expect{wrap(x64, 32), 0}));
    ASSERT_EQ(run([&] { return u32_extract_s64_l(x64); }), (Expect{static_cast<int64_t>(static_cast<uint32_t>(x64)), 0}));
    // The plain form keeps bits 16..31 and drops the rest, so 0x123456789ABC gives 0x5678.
    ASSERT_EQ(run([&] { return s16_extract_s64_h(x64); }), (Expect{wrap(floor_div(x64, 65536), 16), 0}));
    ASSERT_EQ(run([&] { return s16_extract_s64_h_rnd(x64); }), (Expect{wrap(floor_div(i128{x64} + 32768, 65536), 16), 0}));
    // The saturating form clips to 32 bits before taking the upper half: 2^40 becomes INT32_MAX,
    // then 32767 with the flag.
    const Expect s = sat32(x64);
    ASSERT_EQ(run([&] { return s16_extract_s64_h_sat(x64); }), (Expect{static_cast<int64_t>(floor_div(s.value, 65536)), s.flag}));
  }
  std::mt19937 rng(seed);
  for (size_t i = 0; i < xs.size(); ++i) {
    // Each sample serves once as a, paired with a randomly chosen b.
    const int32_t a = xs[i], b = xs[rng() % xs.size()];
    SCOPED_TRACE(testing::Message() << a << ", " << b);
    ASSERT_EQ(run([&] { return s32_add_s32_s32_sat(a, b); }), sat32(i128{a} + b));
    ASSERT_EQ(run([&] { return s32_sub_s32_s32_sat(a, b); }), sat32(i128{a} - b));
    ASSERT_EQ(run([&] { return s32_add_s32_s32(a, b); }), (Expect{wrap(i128{a} + b, 32), 0}));
    ASSERT_EQ(run([&] { return s32_sub_s32_s32(a, b); }), (Expect{wrap(i128{a} - b, 32), 0}));
    ASSERT_EQ(run([&] { return s32_min_s32_s32(a, b); }), (Expect{a < b ? a : b, 0}));
    ASSERT_EQ(run([&] { return s32_max_s32_s32(a, b); }), (Expect{a > b ? a : b, 0}));
    ASSERT_EQ(run([&] { return s32_and_s32_s32(a, b); }), (Expect{a & b, 0}));
    ASSERT_EQ(run([&] { return s64_add_s32_s32(a, b); }), (Expect{int64_t{a} + b, 0}));
    const uint32_t ub = static_cast<uint32_t>(b);
    ASSERT_EQ(run([&] { return s64_add_s32_u32(a, ub); }), (Expect{int64_t{a} + ub, 0}));
    // Scaled to reach 2^62 and 2^63 in magnitude, so some sums and differences leave the 64-bit
    // range and the wrap is exercised.
    const int64_t A64 = int64_t{a} << 31, B64 = int64_t{b} << 32;
    ASSERT_EQ(run([&] { return s64_add_s64_s64(A64, B64); }), (Expect{wrap(i128{A64} + B64, 64), 0}));
    ASSERT_EQ(run([&] { return s64_sub_s64_s64(A64, B64); }), (Expect{wrap(i128{A64} - B64, 64), 0}));
    ASSERT_EQ(run([&] { return s64_add_s64_s32(A64, b); }), (Expect{wrap(i128{A64} + b, 64), 0}));
  }
}

// Products with a 32-bit factor: exact forms, partial-product forms and the shifted forms.
TEST(FixedPoint, Products32) {
  const uint32_t seed = 17;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const std::vector<int32_t> xs = samples32(5000, seed);
  const std::vector<int16_t> ys = samples16(0, seed);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < xs.size(); ++i) {
    const int32_t a = xs[i], b = xs[rng() % xs.size()];
    // The boundary values of c are used up first, against the leading boundary values of a; random
    // ones follow.
    const int16_t c = i < ys.size() ? ys[i] : static_cast<int16_t>(rng());
    const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    const uint16_t uc = static_cast<uint16_t>(c);
    SCOPED_TRACE(testing::Message() << a << ", " << b << ", " << c);
    ASSERT_EQ(run([&] { return s64_mult_s32_s32(a, b); }), (Expect{int64_t{a} * b, 0}));
    ASSERT_EQ(run([&] { return s64_mult_s32_u32(a, ub); }), (Expect{int64_t{a} * ub, 0}));
    ASSERT_EQ(run([&] { return s64_mult_s32_s16(a, c); }), (Expect{int64_t{a} * c, 0}));
    ASSERT_EQ(run([&] { return s64_mult_u32_s16(ua, c); }), (Expect{int64_t{ua} * c, 0}));
    ASSERT_EQ(run([&] { return s64_mult_s32_u16(a, uc); }), (Expect{int64_t{a} * uc, 0}));
    // Q31 x Q15 from partial products: h = 2 ah c (clipped for -32768 * -32768), r rounded.
    const i128 ah = floor_div(a, 65536), al = a - ah * 65536;
    const bool corner = ah == -32768 && c == -32768;
    const i128 h = corner ? i128{INT32_MAX} : 2 * ah * c;
    Expect want = sat32(h + floor_div(al * c + 16384, 32768));
    // The clipped high part keeps its flag even when the low part, which is never positive here,
    // pulls the sum back into range. For ah = -32768, al = 65535 and c = -32768 the result is
    // INT32_MAX - 65535, still flagged.
    want.flag |= corner;
    ASSERT_EQ(run([&] { return s32_mult_s32_s16_rnd_sat(a, c); }), want);
    want = sat32(h + floor_div(al * c, 32768));
    want.flag |= corner;
    ASSERT_EQ(run([&] { return s32_mls_s32_s16_sat(a, c); }), want);
    const i128 bh = floor_div(b, 65536), bl = b - bh * 65536;
    // The partial products in units of 2^16, plus half of the next unit. With ah * bh added this
    // is the full product / 2^32 rounded half up: a = b = 65536 leaves 32768 here, which floors to
    // 0, and the result is 1.
    const i128 mid = ah * bl + al * bh + floor_div(al * bl, 65536) + 32768;
    ASSERT_EQ(run([&] { return s32_mult_s32_s32_rnd_sat(a, b); }), (Expect{static_cast<int64_t>(floor_div(mid, 65536) + ah * bh), 0}));
    for (int16_t n : kCounts) {
      SCOPED_TRACE(n);
      // The adjusted count is narrowed to 16 bits, so it wraps at the extreme: n = -32768 minus 16
      // is -32784, which becomes 32752, a left shift that clears the result instead of a right
      // shift.
      auto k16 = [](int v) { return static_cast<int>(static_cast<int16_t>(v)); };
      // A left shift discards bits above 64, while a right shift floors and needs no wrap.
      auto shifted = [](i128 p, int k) { return static_cast<int64_t>(k > 0 ? wrap(scaled(p, k), 64) : scaled(p, k)); };
      ASSERT_EQ(run([&] { return s64_mult_s16_s16_shift(c, static_cast<int16_t>(b), n); }),
                (Expect{shifted(i128{c} * static_cast<int16_t>(b), n), 0}));
      ASSERT_EQ(run([&] { return s64_mult_s16_u16_shift(c, static_cast<uint16_t>(b), n); }),
                (Expect{shifted(i128{c} * static_cast<uint16_t>(b), n), 0}));
      ASSERT_EQ(run([&] { return s64_mult_u16_u16_shift(uc, static_cast<uint16_t>(b), n); }),
                (Expect{shifted(i128{uc} * static_cast<uint16_t>(b), n), 0}));
      ASSERT_EQ(run([&] { return s64_mult_s32_s16_shift(a, c, n); }), (Expect{shifted(i128{a} * c, k16(n - 16)), 0}));
      ASSERT_EQ(run([&] { return s64_mult_s32_u16_shift(a, uc, n); }), (Expect{shifted(i128{a} * uc, k16(n - 16)), 0}));
      ASSERT_EQ(run([&] { return s64_mult_u32_s16_shift(ua, c, n); }), (Expect{shifted(i128{ua} * c, k16(n - 16)), 0}));
      ASSERT_EQ(run([&] { return s64_mult_s32_s32_shift(a, b, n); }), (Expect{shifted(i128{a} * b, k16(n - 32)), 0}));
      ASSERT_EQ(run([&] { return s64_mult_s32_u32_shift(a, ub, n); }), (Expect{shifted(i128{a} * ub, k16(n - 32)), 0}));
      // The low product al * bl is left out, and the middle and high parts are shifted separately
      // before being joined. For a = b = 65535 and n = 1 this gives 0, where the full product
      // would give 1.
      const i128 m = ah * bl + al * bh, hh = ah * bh;
      ASSERT_EQ(run([&] { return s64_mult_lp_s32_s32_shift(a, b, n); }),
                (Expect{wrap(i128{shifted(hh, n)} + floor_div(shifted(m, n), 65536), 64), 0}));
      const i128 ubh = ub >> 16, ubl = ub & 0xFFFF;
      ASSERT_EQ(run([&] { return s64_mult_lp_s32_u32_shift(a, ub, n); }),
                (Expect{wrap(i128{shifted(ah * ubh, n)} + floor_div(shifted(ah * ubl + al * ubh, n), 65536), 64), 0}));
      // Reaches about 2^43, so the saturating form can clip because of the accumulator alone.
      const int64_t acc = int64_t{a} * 4096 - b;
      const i128 p = i128{c} * static_cast<int16_t>(b);
      ASSERT_EQ(run([&] { return s64_mac_s64_s16_s16_shift(acc, c, static_cast<int16_t>(b), n); }),
                (Expect{wrap(i128{acc} + shifted(p, n), 64), 0}));
      // Uses the unwrapped shift, unlike the check above: a non-zero product shifted by 64
      // saturates here with the flag, whereas the wrapping form adds 0.
      ASSERT_EQ(run([&] { return s64_mac_s64_s16_s16_shift_sat(acc, c, static_cast<int16_t>(b), n); }),
                sat32(i128{acc} + scaled(p, n)));
    }
  }
}

// The normalised division against the real quotient: mantissa * 2^(e - 15) is num / den with
// the mantissa's 15 fraction bits truncated twice (num's and den's upper halves).
TEST(FixedPoint, Division32) {
  const uint32_t seed = 19;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const std::vector<int32_t> xs = samples32(20000, seed);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < xs.size(); ++i) {
    const int32_t num = xs[i], den = xs[rng() % xs.size()];
    SCOPED_TRACE(testing::Message() << num << " / " << den);
    int16_t e = 0;
    // Cleared by hand because the call has two outputs besides the flag, the mantissa and the
    // exponent. The flag is copied before later calls can change it.
    giOverflow = 0;
    const int16_t m = s32_div_s32_s32_normalized(num, den, &e);
    const int flag = giOverflow;
    // INT32_MIN in either operand raises the flag, even when the other operand is zero, so this is
    // checked before the zero cases return early.
    const bool clipped = num == INT32_MIN || den == INT32_MIN;
    ASSERT_EQ(flag, clipped ? 1 : 0);
    if (num == 0) {
      ASSERT_EQ(m, 0);
      ASSERT_EQ(e, 0);
      continue;
    }
    // A zero divisor gives exponent 15 and a mantissa of 1 or -1 with the sign opposite to num.
    // Leaving here also keeps the floating-point division below away from zero.
    if (den == 0) {
      ASSERT_EQ(e, 15);
      ASSERT_EQ(m, num < 0 ? 1 : -1);
      continue;
    }
    const double q = static_cast<double>(num) / den;
    // For 1 / 2 the mantissa 16384 and exponent 0 give 16384 / 32768 = 0.5. The tolerance is
    // relative because quotients span many magnitudes; one unit in a mantissa of 16384 is about
    // 6e-5, well below 4e-4.
    const double got = m * std::ldexp(1.0, e - 15);
    ASSERT_NEAR(got, q, std::fabs(q) * 4e-4);
    for (int16_t qf : {-40, -5, 0, 1, 15, 16, 31, 40}) {
      giOverflow = 0;
      const int32_t r = s32_div_s32_s32_sat(num, den, qf);
      // The expected result is the quotient times 2^(31 - qf): 1 / 2 with qf 16 gives 0.5 * 32768
      // = 16384.
      const double want = std::ldexp(q, 31 - qf), limit = 2147483648.0;
      // Clearly beyond 2^31 the result must be the exact limit with the flag. Clearly below, it
      // must be close to the quotient. Within 4e-4 of the limit nothing is asserted, since the
      // mantissa's truncation decides which side the result falls on.
      if (std::fabs(want) > limit * (1 + 4e-4)) {
        ASSERT_EQ(r, want > 0 ? INT32_MAX : INT32_MIN) << qf;
        ASSERT_EQ(giOverflow, 1);
      } else if (std::fabs(want) < limit * (1 - 4e-4)) {
        // The truncated mantissa, then a floor shift: within its error plus one unit.
        ASSERT_NEAR(r, want, std::fabs(want) * 4e-4 + 1.0) << qf;
      }
    }
  }
}

}  // namespace
