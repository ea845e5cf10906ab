// The vector kernels: the stated values, every integer kernel against an element-wise
// 128-bit reference on boundary and seeded random data, the vectorised paths against their
// portable forms (values and flag, sizes around the lane width, in place and overlapping),
// the float kernels against the plain expressions, the aliases, and the mended edge cases.
#include "quill/math/vector/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quill/core/tensor.h"
#include "quill/math/elementary/elementary.h"
#include "quill/math/fixed/fixed_point.h"
#include "quill/math/vector/vector_core.h"

namespace {

using i128 = __int128;

// C++ division truncates towards zero, so an inexact quotient of operands with opposite signs is
// lowered by one: -3 / 2 gives -1 and becomes -2. This matches an arithmetic right shift.
i128 floor_div(i128 a, i128 d) {
  i128 q = a / d;
  if ((a % d != 0) && ((a < 0) != (d < 0))) --q;
  return q;
}
// The flag is set on clamping but never cleared, so one flag can collect the result of a whole
// loop, to be compared with giOverflow afterwards.
int32_t sat(i128 v, int* flag) {
  if (v > INT32_MAX) return *flag = 1, INT32_MAX;
  if (v < INT32_MIN) return *flag = 1, INT32_MIN;
  return static_cast<int32_t>(v);
}
// S(p, shift) of the text with exact counts: floor(p / 2^shift), or p * 2^-shift.
i128 S(i128 p, int64_t shift) {
  // A count of 120 or more would near or pass the width of the 128-bit type. The values used here
  // are smaller than 2^120, so the floor is -1 for negative p and 0 otherwise.
  if (shift >= 0) return shift >= 120 ? (p < 0 ? -1 : 0) : floor_div(p, i128{1} << shift);
  // Zero has to be handled before the large left shifts, which would otherwise turn it into a
  // saturated value.
  if (p == 0) return 0;
  // From 64 bits up, a non-zero p is far outside int32_t, so a signed 2^100 is enough for sat() to
  // clamp. Below that, |p| is at most 2^63 and the product stays within 2^126.
  return -shift >= 64 ? (p > 0 ? i128{1} << 100 : -(i128{1} << 100)) : p * (i128{1} << -shift);
}

// Boundary values come first, including 46340 and 46341, the two sides of the largest square that
// fits int32_t. Random values follow, each shifted right by 0 to 31 bits so that small magnitudes
// occur as well as large ones.
std::vector<int32_t> data(size_t n, uint32_t seed) {
  std::vector<int32_t> v = {INT32_MIN, INT32_MIN + 1, -65536, -46341, -46340, -3, -1, 0, 1, 3,
                            46340, 46341, 65535, INT32_MAX - 1, INT32_MAX};
  std::mt19937 rng(seed);
  while (v.size() < n) v.push_back(static_cast<int32_t>(rng()) >> (rng() % 32));
  // For n below 15 this cuts the list of boundary values short.
  v.resize(n);
  return v;
}

TEST(Vector, TextValues) {
  int32_t o = 0;
  // Clears the global flag before the call, so the returned value belongs to that kernel alone.
  auto one = [&](auto f) {
    giOverflow = 0;
    f();
    return giOverflow;
  };
  const int32_t amin = INT32_MIN, one_ = 1, amax = INT32_MAX;
  EXPECT_EQ(one([&] { vector_sub_vector_sat_i(&o, &amin, &one_, 1); }), 1);
  EXPECT_EQ(o, INT32_MIN);
  EXPECT_EQ(one([&] { vector_add_scalar_i(&o, &amax, 1, 1); }), 1);
  EXPECT_EQ(o, INT32_MAX);
  int32_t a = -3;
  // The out-of-place form floors: -3 / 2 gives -2. The in-place form below adds half first, so (-3
  // + 1) / 2 gives -1; the two are not interchangeable.
  vector_mul_scalar_i(&o, &a, 1, 1, 1);
  EXPECT_EQ(o, -2);
  vector_mul_scalar_inplace_i(&a, 1, 1, 1);
  EXPECT_EQ(a, -1);
  a = 46341;
  // 46341 squared is 2147488281, which is 4634 above INT32_MAX, while 46340 squared still fits.
  EXPECT_EQ(one([&] { vector_square_i(&o, &a, 1); }), 1);
  EXPECT_EQ(o, INT32_MAX);
  a = 46340;
  EXPECT_EQ(one([&] { vector_square_i(&o, &a, 1); }), 0);
  EXPECT_EQ(o, 2147395600);
  int8_t q8 = 0;
  a = 300;
  vector_quantize_s8(&q8, &a, 0, 1, 0, -128, 127, 1);
  EXPECT_EQ(q8, 127);
  const std::vector<int32_t> c0(32, 32);
  EXPECT_EQ(get_c0_i(c0.data(), 32), 38);
  const float ones[2] = {1.0f, 1.0f};
  EXPECT_EQ(get_c0_f(ones, 2), 2.0f);
  float f = 3.0f;
  // A count of 33 doubles the value, just as a count of 1 would.
  vector_shl_inplace_f(&f, 33, 1);
  EXPECT_EQ(f, 6.0f);
  float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN passes through flooring but is replaced by the scalar in the max kernel, so the two differ
  // although they agree on ordinary numbers.
  vector_flooring_inplace_f(&nan, 1, 2.0f);
  EXPECT_TRUE(std::isnan(nan));
  vector_max_scalar_inplace_f(&nan, 1, 2.0f);
  EXPECT_EQ(nan, 2.0f);
  float out = -7.0f, bound = 1.0f, x = 0.2f;
  // 0.2 does not exceed the bound of 1, so out is left alone and the bound decays to 1 * 0.5. The
  // next call has 3 above 0.5, and then both out and bound take the input.
  update_max_and_boundary_f(&out, &bound, &x, 1, 0.5f);
  EXPECT_EQ(out, -7.0f);
  EXPECT_EQ(bound, 0.5f);
  x = 3.0f;
  update_max_and_boundary_f(&out, &bound, &x, 1, 0.5f);
  EXPECT_EQ(out, 3.0f);
  EXPECT_EQ(bound, 3.0f);
  int32_t base = 0, expo = 5 << 16;
  // A zero base gives the same result as an exponent of zero: 65540, slightly above the exact 1.0,
  // which is 65536 with 16 fraction bits.
  vector_pow_vector_i(&o, &base, &expo, 16, 16, 1);
  EXPECT_EQ(o, 65540);
  EXPECT_EQ(o, exp_compute_i(0, 16, 16));
}

// Every integer element kernel against its reference, with the flag, on one data set.
TEST(Vector, IntegerKernels) {
  const uint32_t seed = 3;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const int n = 2000;
  const std::vector<int32_t> A = data(n, seed), B = data(n, seed + 1);
  std::vector<int32_t> out(n), x(n);
  for (int32_t c : {INT32_MIN, -7, 0, 1, 1000, INT32_MAX}) {
    // The counts go well past the 64-bit width in both directions and include the int16_t minimum,
    // so wide shifts must saturate or floor instead of wrapping the count.
    for (int32_t shift : {-32768, -70, -64, -33, -1, 0, 1, 15, 31, 32, 62, 63, 64, 65, 200}) {
      SCOPED_TRACE(testing::Message() << "c " << c << " shift " << shift);
      int flag = 0;
      std::vector<int32_t> want(n), want_in(n);
      for (int i = 0; i < n; ++i) {
        want[i] = sat(S(i128{A[i]} * c, shift), &flag);
        // Half of the divisor, used by the in-place form only; zero when nothing is shifted out.
        // The cap keeps it inside 128 bits. At shift 200 a negative product floors to -1 without
        // this term and to 0 with it.
        const i128 r = shift >= 1 ? (i128{1} << (shift - 1 < 100 ? shift - 1 : 100)) : 0;
        int dummy = 0;
        want_in[i] = sat(S(i128{A[i]} * c + r, shift), &dummy);
      }
      giOverflow = 0;
      vector_mul_scalar_i(out.data(), A.data(), c, shift, n);
      ASSERT_EQ(out, want);
      // Checked before the in-place call, which may change the global flag as well.
      ASSERT_EQ(giOverflow, flag);
      x = A;
      vector_mul_scalar_inplace_i(x.data(), c, shift, n);
      ASSERT_EQ(x, want_in);
      for (int i = 0; i < n; ++i) want[i] = sat(S(i128{A[i]} * B[i], shift), &flag);
      vector_mul_vector_i(out.data(), A.data(), B.data(), shift, n);
      ASSERT_EQ(out, want);
      i128 dot = 0;
      for (int i = 0; i < 100; ++i) dot += i128{A[i]} * B[i];
      // A and B begin with the same boundary values, whose squares alone add up to about 2^64, so
      // wrapping really happens. It comes before the shift; shifting the exact sum would give
      // another result.
      dot = static_cast<int64_t>(static_cast<uint64_t>(dot));  // the 64-bit sum wraps
      int df = 0;
      const int32_t want_dot = sat(S(dot, shift), &df);
      ASSERT_EQ(vector_dot_i(A.data(), B.data(), shift, 100), want_dot);
      // Quantisers: shift, round, zero point, clamp, low bits.
      const int32_t lo = -200, hi = 300;
      for (int i = 0; i < 50; ++i) {
        const i128 r = shift >= 1 ? (i128{1} << (shift - 1 < 100 ? shift - 1 : 100)) : 0;
        int qf = 0;
        // There are two saturations, one after the shift and one after the zero point is added,
        // and the clamp comes last.
        int32_t v = sat(S(i128{A[i]} * c + r, shift), &qf);
        v = sat(i128{v} + B[i] % 1000, &qf);
        v = v < lo ? lo : (v > hi ? hi : v);
        ASSERT_EQ(scalar_quantize_s16(A[i], B[i] % 1000, c, shift, lo, hi), v);
        // The scalar form returns the clamped value without narrowing it, even under the s8 name;
        // only the vector forms below cut it down.
        ASSERT_EQ(scalar_quantize_s8(A[i], B[i] % 1000, c, shift, lo, hi), v);
        int8_t s8;
        uint8_t u8;
        int16_t s16;
        vector_quantize_s8(&s8, &A[i], B[i] % 1000, c, shift, lo, hi, 1);
        vector_quantize_u8(&u8, &A[i], B[i] % 1000, c, shift, lo, hi, 1);
        vector_quantize_s16(&s16, &A[i], B[i] % 1000, c, shift, lo, hi, 1);
        // Narrowing keeps the low bits and does not saturate: a clamped 300 is stored as 44, and
        // -200 as 56 in an int8_t.
        ASSERT_EQ(s8, static_cast<int8_t>(v));
        ASSERT_EQ(u8, static_cast<uint8_t>(v));
        ASSERT_EQ(s16, static_cast<int16_t>(v));
      }
    }
  }
  // Sums, squares, shifts, divisions, decays.
  int flag = 0;
  int32_t s = 0;
  // Saturation applies after each addition, so the order matters. The first two values already
  // clamp at INT32_MIN and set the flag; clamping only the final total could give a different sum.
  for (int i = 0; i < n; ++i) s = sat(i128{s} + A[i], &flag);
  giOverflow = 0;
  EXPECT_EQ(vector_sum_i(A.data(), n), s);
  EXPECT_EQ(giOverflow, flag);
  for (int i = 0; i < n; ++i) {
    const i128 p = i128{A[i]} * A[i];
    int f = 0;
    ASSERT_EQ((vector_square_i(out.data(), &A[i], 1), out[0]), p >= (i128{1} << 31) ? INT32_MAX : static_cast<int32_t>(p));
    (void)f;
  }
  // Counts of both signs and beyond 31 are included. The scalar functions are the reference, so
  // this checks that the kernels agree with them element by element.
  for (int16_t sh : {-32768, -40, -31, -30, -1, 1, 30, 31, 40, 32767}) {
    x = A;
    vector_shl_inplace_i(x.data(), sh, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], s32_shl_s32_sat(A[i], sh));
    x = A;
    vector_shr_inplace_i(x.data(), sh, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], s32_shr_s32_sat(A[i], sh));
  }
  x = A;
  // B contains a zero, so the kernel also has to agree with divide_qx on a zero divisor.
  vector_div_vector_inplace_i(x.data(), B.data(), 15, n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], divide_qx(A[i], B[i], 15));
  x = A;
  // The kernel gets -3 and the reference 3, since this variant negates its q argument.
  vector_div_vector_inplace_neg_i(x.data(), B.data(), -3, n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], divide_qx(A[i], B[i], 3));
  vector_div_scalar_i(out.data(), A.data(), 12345, 8, n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], divide_qx(A[i], 12345, 8));
  // bound is a copy because the kernel overwrites it, and the checks below need the old bounds
  // from B. The 7s in o2 mark outputs that were not written.
  std::vector<int32_t> bound = B, o2(n, 7);
  const int32_t decay = 0x70000000;
  update_min_and_boundary_i(o2.data(), bound.data(), A.data(), decay, n);
  for (int i = 0; i < n; ++i) {
    if (A[i] < B[i]) {
      ASSERT_EQ(bound[i], A[i]);
      ASSERT_EQ(o2[i], A[i]);
    } else {
      // The decay is 0x70000000 / 2^31 = 0.875, rounded down: an old bound of -3 gives -2.625 and
      // stays at -3.
      ASSERT_EQ(bound[i], static_cast<int32_t>(floor_div(i128{B[i]} * decay, i128{1} << 31)));
      ASSERT_EQ(o2[i], 7);
    }
  }
  int32_t m = INT32_MIN, b = INT32_MIN;
  giOverflow = 0;
  // Input and bound are equal, so the input is not greater and the bound decays. Its product
  // shifted by 31 is 2^31, one more than fits.
  update_max_and_boundary_i(&o2[0], &b, &m, INT32_MIN, 1);  // (-2^31)^2 = 2^62
  EXPECT_EQ(b, INT32_MAX);
  EXPECT_EQ(giOverflow, 1);
  // The element functions, applied in place and out of place alike.
  for (int q : {8, 15, 24}) {
    vector_tanh_i(out.data(), A.data(), q, 15, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], tanh_compute_i(A[i], q, 15));
    x = A;
    vector_sigmoid_inplace_i(x.data(), q, 15, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], sigmoid_compute_i(A[i], q, 15));
    vector_exp_i(out.data(), A.data(), q, 16, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], exp_compute_i(A[i], q, 16));
    vector_sqrt_i(out.data(), A.data(), q, 15, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], sqrt_compute_i(A[i], q, 15));
    // The extra argument is a lower limit on the input: below 5 the output is 0 and no logarithm
    // is taken.
    vector_log_i(out.data(), A.data(), q, 16, 5, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], A[i] < 5 ? 0 : log_compute_i(A[i], q, 16));
  }
}

// The vectorised paths against their portable forms: every length 0..37 and a long one, in
// place, with the second operand aliasing the output, and shifted by one (overlap).
TEST(Vector, SimdMatchesPortable) {
  const uint32_t seed = 29;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const std::vector<int32_t> A = data(1031, seed), B = data(1031, seed + 7);
  std::vector<int32_t> lens(38);
  for (int i = 0; i < 38; ++i) lens[i] = i;
  // 1031 leaves 7 over after blocks of 8 or 16, so the long run also ends in leftover elements.
  lens.push_back(1031);
  for (int32_t n : lens) {
    for (int c : {INT32_MIN, -1, 5, INT32_MAX}) {
      for (bool sub : {false, true}) {
        for (int shape = 0; shape < 4; ++shape) {  // out-of-place, in place, scalar, overlapping
          SCOPED_TRACE(testing::Message() << "n " << n << " c " << c << " sub " << sub << " shape " << shape);
          std::vector<int32_t> buf1(A.begin(), A.begin() + n + 1), buf2 = buf1, o1(n + 1, 9), o2 = o1;
          int32_t *out1 = o1.data(), *out2 = o2.data();
          // A null b selects the scalar operand c.
          const int32_t *a1 = A.data(), *a2 = A.data(), *b = shape == 2 ? nullptr : B.data();
          if (shape == 1) out1 = buf1.data(), out2 = buf2.data(), a1 = buf1.data(), a2 = buf2.data();
          // Each output is the next input, so going element by element a result feeds into the
          // following sum. A path that loads a whole lane before storing would give different
          // values here.
          if (shape == 3) out1 = buf1.data() + 1, out2 = buf2.data() + 1, a1 = buf1.data(), a2 = buf2.data();
          giOverflow = 0;
          vec::addsub_sat_ref(out1, a1, b, c, n, sub);
          const int f1 = giOverflow;
          giOverflow = 0;
          vec::addsub_sat_simd(out2, a2, b, c, n, sub);
          // The flag has to agree too, since a vector path could clamp correctly and still fail to
          // report it.
          ASSERT_EQ(giOverflow, f1);
          ASSERT_EQ(o1, o2);
          // Shapes 1 and 3 write into these buffers rather than into o1 and o2, so both pairs have
          // to be compared.
          ASSERT_EQ(buf1, buf2);
        }
      }
    }
  }
  // The exported kernels against the element rule.
  std::vector<int32_t> x(A.begin(), A.begin() + 100);
  vector_min_vector_inplace_i(x.data(), B.data(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(x[i], A[i] < B[i] ? A[i] : B[i]);
  x.assign(A.begin(), A.begin() + 100);
  vector_flooring_inplace_i(x.data(), -5, 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(x[i], A[i] < -5 ? -5 : A[i]);
  std::vector<int32_t> o(100);
  vector_add_vector_i(o.data(), A.data(), B.data(), 100);
  int f = 0;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(o[i], sat(i128{A[i]} + B[i], &f));
}

// The float kernels are the plain expressions, element by element; aliases are the same code.
TEST(Vector, FloatKernels) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  const int n = 67;
  std::vector<float> a(n), b(n), o(n), x(n);
  // b lies between 0.5 and 6.5, which keeps powf from producing NaN for fractional exponents; NaN
  // would fail the equality check even if both sides agreed.
  for (int i = 0; i < n; ++i) a[i] = d(rng), b[i] = d(rng) + 3.5f;
  vector_tanh_f(o.data(), a.data(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(o[i], tanhf(a[i]));
  x = a;
  vector_tanh_i_v2p1nplace_f_v2p1(x.data(), n);
  ASSERT_EQ(x, o);
  vector_sigmoid_f(o.data(), a.data(), n);
  // The comparison is exact, so the kernel has to keep this form; an algebraically equal one could
  // round differently.
  for (int i = 0; i < n; ++i) ASSERT_EQ(o[i], 1.0f / (expf(-a[i]) + 1.0f));
  vector_mul_vector_f_v1(o.data(), a.data(), b.data(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(o[i], a[i] * b[i]);
  vector_div_scalar_f(o.data(), a.data(), n, 3.0f);
  for (int i = 0; i < n; ++i) ASSERT_EQ(o[i], a[i] / 3.0f);
  vector_pow_vector_f(o.data(), b.data(), a.data(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(o[i], powf(b[i], a[i]));
  x = a;
  vector_f_v1looring_inplace_f_v1(x.data(), n, 0.5f);
  for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], a[i] < 0.5f ? 0.5f : a[i]);
  x = a;
  vector_shr_inplace_f(x.data(), 31, n);  // F(31) = -2^31
  for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], a[i] / -2147483648.0f);
  float s = 0, dot = 0;
  for (int i = 0; i < n; ++i) {
    s = s + a[i];
    // volatile also keeps the compiler from fusing the product and the sum into one multiply-add,
    // which rounds only once.
    const volatile float p = a[i] * b[i];  // rounded to float before the sum
    dot = dot + p;
  }
  EXPECT_EQ(vector_sum_f(a.data(), n), s);
  EXPECT_EQ(vector_dot_f(a.data(), b.data(), n), dot);
  // The root and the product are computed in double and rounded to float once at the end; doing it
  // all in float could change the last bit.
  EXPECT_EQ(get_c0_f(a.data(), n), static_cast<float>(std::sqrt(2.0 / n) * s));
  // The first argument is subtracted after scaling: 0.4 * 100 - 3 = 37. The integer quantisers
  // above add their zero point instead.
  EXPECT_EQ(scalar_quantize_f(3, 100, -50, 60, 0.4f), 37.0f);
  EXPECT_EQ(scalar_quantize_f(3, 100, -50, 60, 2.0f), 60.0f);
  EXPECT_EQ(scalar_quantize_f(3, 100, -50, 60, -2.0f), -50.0f);
  std::vector<float> in = {0.5f, -0.99f, 3e10f, std::numeric_limits<float>::quiet_NaN()}, q(4);
  vector_quantize_f(q.data(), in.data(), 1, 10, -8, 8, 4);
  EXPECT_EQ(q, (std::vector<float>{4.0f, -8.0f, 8.0f, 0.0f}));  // trunc(4), trunc(-10.9), sat, NaN -> 0
  // The input buffer is overwritten with 0.5 * 10 - 1, so a caller that still needs the original
  // values must keep a copy.
  EXPECT_EQ(in[0], 4.0f);  // the input stays scaled
  std::vector<float> lg = {0.5f, 2.0f};
  // Inputs below the limit of 1 give 0, as in the integer kernel.
  vector_log_inplace_f_v1(lg.data(), 2, 1.0f);
  EXPECT_EQ(lg[0], 0.0f);
  EXPECT_EQ(lg[1], logf(2.0f));
  std::vector<int32_t> words = {1, 2, 3, 4, 5};
  // A copy with memmove semantics would give 1, 1, 2, 3, 4 instead.
  vector_copy_i(words.data() + 1, words.data(), 4);  // index order: the first word spreads
  EXPECT_EQ(words, (std::vector<int32_t>{1, 1, 1, 1, 1}));
}

// Cases mended here: n < 1 and large values in preemphasis, n < 1 in get_c0_f.
TEST(Vector, EdgeCases) {
  int32_t canary[2] = {12345, 777};
  // The first sample is scaled separately from the others, so an empty or negative length must
  // return before that step changes canary[0].
  preemphasis_i(canary, 0);
  preemphasis_i(canary, -3);
  EXPECT_EQ(canary[0], 12345);
  EXPECT_EQ(get_c0_f(nullptr, 0), 0.0f);
  EXPECT_EQ(get_c0_f(nullptr, -1), 0.0f);
  EXPECT_EQ(get_c0_i(nullptr, 0), 0);
  EXPECT_EQ(vector_sum_f(nullptr, 0), 0.0f);
  int32_t x[4] = {INT32_MAX, INT32_MIN, INT32_MAX, -1000000};
  const int32_t x0[4] = {INT32_MAX, INT32_MIN, INT32_MAX, -1000000};
  giOverflow = 0;
  preemphasis_i(x, 4);
  int flag = 0;
  // Expected values use the untouched copy x0, because each output needs the original previous
  // sample and the kernel works in place. At i = 2 the subtraction exceeds INT32_MAX, and at i = 1
  // it falls below INT32_MIN.
  for (int i = 3; i >= 1; --i) EXPECT_EQ(x[i], sat(i128{x0[i]} - floor_div(i128{x0[i - 1]} * 7946, 8192), &flag));
  // 246 is 8192 - 7946, so the first sample is treated almost as if an equal one came before it.
  EXPECT_EQ(x[0], static_cast<int32_t>(floor_div(i128{x0[0]} * 246, 8192)));
  EXPECT_EQ(giOverflow, flag);
  const int32_t cplx[6] = {INT32_MAX, INT32_MAX, 3 << 8, 4 << 8, -9, 8};
  int32_t mag[3], pw[3];
  complex_vector_mag_i(mag, cplx, 3);
  // The parts 3 << 8 and 4 << 8 enter as 3 and 4, so the root is taken of 9 + 16 = 25.
  EXPECT_EQ(mag[1], sqrt_compute(25, 41, 36));
  EXPECT_NEAR(mag[1], 5, 0.02 * 5 + 1);
  // The sum of squares saturates before the root is taken.
  EXPECT_EQ(mag[0], sqrt_compute(INT32_MAX, 41, 36));
  complex_vector_power_i(pw, cplx, 3);
  EXPECT_EQ(pw[0], INT32_MAX);
  // Here the parts lose 4 bits instead of 8: 768 becomes 48 and 1024 becomes 64.
  EXPECT_EQ(pw[1], 48 * 48 + 64 * 64);
  EXPECT_EQ(pw[2], 1 + 1);  // -9 -> -1 (-0.5625 rounds to -1), 8 -> 1 (0.5 rounds up)
}

TEST(Vector, TensorSetStepSize) {
  alignas(8) uint8_t buf[256];
  const int32_t dims[1] = {4};
  const int32_t vals[4] = {100, -100, INT32_MAX, -7};
  ASSERT_LE(tensor_new(buf, sizeof buf, 0, 1, dims, nullptr, DATATYPE_INT32, vals), sizeof buf);
  // tensor_load takes the address of its cursor, so a separate variable is passed and buf itself
  // stays as it is.
  uint8_t* cursor = buf;
  Tensor* t = tensor_load(&cursor);
  auto* v = static_cast<int32_t*>(t->data);
  t->step_size = 3;
  t->step_size_q = 4;
  giOverflow = 0;
  // Zero is a special target: the difference from step_size_q would be 4, yet the values are only
  // multiplied, so 100 becomes 300.
  tensor_set_step_size(t, 0);  // q 0: multiply by step_size, no shift
  EXPECT_EQ(v[0], 300);
  EXPECT_EQ(v[1], -300);
  EXPECT_EQ(v[2], INT32_MAX);
  EXPECT_EQ(giOverflow, 1);
  EXPECT_EQ(t->step_size, 3);
  // The shift is step_size_q minus the target, 4 - 2 = 2, applied to the data left by the first
  // call.
  tensor_set_step_size(t, 2);  // shift 2 with rounding: (300 * 3 + 2) >> 2
  EXPECT_EQ(v[0], 225);
  // -21 is the -7 scaled by the first call. (-63 + 2) / 4 is -15.25 and floors to -16, where plain
  // C++ division would give -15.
  EXPECT_EQ(v[3], static_cast<int32_t>(floor_div(-21 * 3 + 2, 4)));
  t->step_size = 1;
  // With step_size 1 and equal formats there is neither a factor nor a shift to apply.
  tensor_set_step_size(t, 4);  // already in that format: nothing
  EXPECT_EQ(v[0], 225);
  t->step_size = 2;
  tensor_set_step_size(t, 100);  // a negative shift of 96: saturates
  EXPECT_EQ(v[0], INT32_MAX);
  EXPECT_EQ(v[1] < 0 ? INT32_MIN : 0, v[1]);
  t->data_type = DATATYPE_FLOAT32;
  v[0] = 5;
  // Data not marked as INT32 is left alone, so the 5 survives although step_size is still 2.
  tensor_set_step_size(t, 0);
  EXPECT_EQ(v[0], 5);
}

}  // namespace
