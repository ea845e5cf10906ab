// The elementary functions: the stated values, each function's accuracy against double
// precision over its useful range (the largest error in output units and where it occurs is
// printed, and a bound checked), the exact divisions against 128-bit references, the
// defined answers far outside the tables, and the float bodies with their aliases.
#include "quill/math/elementary/elementary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>

#include "quill/math/fixed/fixed_point.h"

namespace {

using i128 = __int128;

struct Worst {
  double err = 0;  // largest |got - want| in output units (or relative, where said)
  double at = 0;   // the real input where it occurs
};

// Sweeps x over [lo, hi) in steps of `step` raw input units; `want` maps the real input to
// the real output, `got` the raw input to the raw output. The error is in output units, or
// with `relative` relative to the exact value (where that is at least 1024 units).
Worst sweep(const char* name, int64_t lo, int64_t hi, int64_t step, int qin, int qout,
            const std::function<int32_t(int32_t)>& got, const std::function<double(double)>& want,
            bool relative = false) {
  Worst w;
  for (int64_t x = lo; x < hi; x += step) {
    const double real = std::ldexp(static_cast<double>(x), -qin);
    const double exact = std::ldexp(want(real), qout);
    if (relative && std::fabs(exact) < 1024) continue;
    double err = std::fabs(got(static_cast<int32_t>(x)) - exact);
    if (relative) err /= std::fabs(exact);
    if (err > w.err) w = {err, real};
  }
  if (relative)
    std::printf("accuracy %-36s max relative error %.2e at x = %.6g\n", name, w.err, w.at);
  else
    std::printf("accuracy %-36s max error %.2f units of Q%d at x = %.6g\n", name, w.err, qout, w.at);
  return w;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST(Elementary, TextValues) {
  EXPECT_NEAR(sqrt_compute_i(1 << 30, 30, 15), 32768, 1);
  EXPECT_EQ(sqrt_compute_i(0, 30, 15), 0);
  EXPECT_EQ(sqrt_compute_i(-5, 30, 15), 0);
  EXPECT_NEAR(log_compute_i(1 << 20, 20, 16), 0, 1);
  EXPECT_EQ(log_compute_i(0, 20, 16), INT32_MIN);
  EXPECT_EQ(log_compute_i(-1, 20, 16), INT32_MIN);
  EXPECT_EQ(tanh_compute_i(5 * 32768, 15, 15), 32767);
  EXPECT_EQ(tanh_compute_i(-5 * 32768, 15, 15), -32768);
  EXPECT_EQ(sigmoid_compute_i(0, 15, 15), 16384);
  EXPECT_EQ(exp_compute_i(0, 16, 16), 65540);
  EXPECT_EQ(inv_sqrt_65(1), 1073709056);
  EXPECT_EQ(inv_sqrt_65(1 << 30), 32767);
  EXPECT_EQ(inv_sqrt_65((1 << 30) + 1), 32767);
  EXPECT_EQ(inv_sqrt_65(0), 0x3FFFFFFF);
  EXPECT_EQ(divide_qx(5, 5, 15), 32768);
  EXPECT_EQ(divide_qx(-1, 2, 15), -16384);
  EXPECT_EQ(divide_int32(7, -2), -3);
  EXPECT_EQ(divide_int32(1, 2), 0);
  EXPECT_EQ(divide_int32_qx(3, 0, 4), -1);
  EXPECT_EQ(divide_dp(1, 3, 0), 178956971);
  EXPECT_EQ(divide_dp(7, 5, 0), 751619276);
  EXPECT_EQ(divide_dp(-5, 2, 0), -1342177280);
  EXPECT_EQ(divide_dp(9, 0, 0), 0);
  giOverflow = 0;
  EXPECT_EQ(divide_dp(1, 1, 0), 536870912);
  EXPECT_EQ(giOverflow, 1);
  EXPECT_EQ(audio_divide_sp(5, 0, 0), INT32_MAX);
  EXPECT_EQ(audio_divide_sp(-5, 0, 0), INT32_MIN);
  EXPECT_EQ(dsplib_approx_invert(0), -1);
  EXPECT_EQ(dsplib_approx_divide(3, -1), -1);
  EXPECT_EQ(multiply_denom_i(1 << 30, 3), 3);
  EXPECT_EQ(multiply_denom_i(-(1 << 30), 3), -3);
}

// The table rows the library has always shipped (the other rows are fitted).
TEST(Elementary, CubicTableRows) {
  const int16_t tanh_rows[][5] = {{0, -4889, -152, 16395, 0}, {1, -4889, -1986, 16127, 2037},
                                  {10, 1715, -3894, 4594, 13898}, {35, 3, -5, 5, 16380}};
  const int16_t sig_rows[][5] = {{0, -611, -38, 8197, 0}, {1, -611, -496, 8064, 2037},
                                 {10, 214, -974, 2297, 13898}, {35, 1, -3, 5, 16379}};
  for (const auto& r : tanh_rows)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(tanh_LUT_0_to_4pt5_36[4 * r[0] + c], r[c + 1]) << r[0];
  for (const auto& r : sig_rows)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(sigmoid_LUT_symmetric_range8_Q15_36[4 * r[0] + c], r[c + 1]) << r[0];
  EXPECT_EQ(inv_sqrt_table_65[16], 32767);
  EXPECT_EQ(inv_sqrt_table_65[64], 16384);
  EXPECT_EQ(inv_sqrt_table_65[32], 23170);
  EXPECT_EQ(exp_l[0], -1);
  EXPECT_EQ(exp_l[30], 29);
  EXPECT_EQ(exp_r[0], 16);
  EXPECT_EQ(exp_r[30], 1);
  EXPECT_EQ(invTable[0], 32690);
  EXPECT_EQ(invTable[8], 16373);
}

// Accuracy over each function's useful range. The bounds sit just above what the design
// allows: tanh and sigmoid hold about a unit of Q15 inside their tables (beyond them the clip
// 0x3FFFFFFF stands for tanh(4.5) ~ 1 - 2.5e-4 and sigmoid(9) ~ 1 - 1.2e-4); the single cubic
// of 2^u is good to about 1.4e-4 and log2 e in Q13 (11818) costs 4.7e-5 of the exponent.
TEST(Elementary, PiecewiseCubicAccuracy) {
  auto tanh_q15 = [](int32_t x) { return tanh_compute_i(x, 15, 15); };
  auto exact_tanh = [](double v) { return std::tanh(v); };
  EXPECT_LT(sweep("tanh_compute_i Q15->Q15 |x| < 4.5", -(9 << 14) + 1, 9 << 14, 1, 15, 15, tanh_q15, exact_tanh).err, 3.5);
  EXPECT_LT(sweep("tanh_compute_i Q15->Q15 |x| < 6", -6 << 15, 6 << 15, 1, 15, 15, tanh_q15, exact_tanh).err, 8.5);
  auto sig_q15 = [](int32_t x) { return sigmoid_compute_i(x, 15, 15); };
  EXPECT_LT(sweep("sigmoid_compute_i Q15->Q15 |x| < 9", -(9 << 15) + 1, 9 << 15, 1, 15, 15, sig_q15, sigmoid).err, 1.7);
  EXPECT_LT(sweep("sigmoid_compute_i Q15->Q15 |x| < 12", -12 << 15, 12 << 15, 1, 15, 15, sig_q15, sigmoid).err, 4.5);
  EXPECT_LT(sweep("tanh_x32_o16_cubic Q24 >> 15 |x| < 4.5", -(9 << 23) + 32, 9 << 23, 97, 24, 15,
                  [](int32_t x) { return tanh_x32_o16_cubic(x, 24, 15); }, exact_tanh).err, 3.5);
  auto exp_q16 = [](int32_t x) { return exp_compute_i(x, 16, 16); };
  auto exact_exp = [](double v) { return std::exp(v); };
  EXPECT_LT(sweep("exp_compute_i Q16->Q16 x <= 0", -12 << 16, 1, 1, 16, 16, exp_q16, exact_exp).err, 10.0);
  EXPECT_LT(sweep("exp_compute_i Q16->Q16 0 <= x < 10.39", 0, (10 << 16) + 25000, 1, 16, 16, exp_q16, exact_exp, true).err, 6e-4);
}

// The polynomial routines, with the errors of their fixed coefficients: the sqrt cubic is
// good to 2.1e-3 relative, the quartic to about 1e-3, the log2 cubic to 1.9e-3 of log2
// (1.3e-3 of ln), the 2^f cubic to about 1.7e-4.
TEST(Elementary, PolynomialAccuracy) {
  auto exact_sqrt = [](double v) { return std::sqrt(v); };
  EXPECT_LT(sweep("sqrt_compute_i Q30->Q15", 1, int64_t{1} << 31, 4099, 30, 15,
                  [](int32_t x) { return sqrt_compute_i(x, 30, 15); }, exact_sqrt, true).err, 2.5e-3);
  EXPECT_LT(sweep("sqrt_compute_i Q0->Q8", 1, int64_t{1} << 31, 100003, 0, 8,
                  [](int32_t x) { return sqrt_compute_i(x, 0, 8); }, exact_sqrt, true).err, 2.5e-3);
  EXPECT_LT(sweep("sqrt_compute_Nth Q30->Q15", 1, int64_t{1} << 31, 4099, 30, 15,
                  [](int32_t x) { return sqrt_compute_Nth(x, 1, 16); }, exact_sqrt, true).err, 1.1e-3);
  auto exact_log = [](double v) { return std::log(v); };
  EXPECT_LT(sweep("log_compute_i Q16->Q16", 1, int64_t{1} << 31, 1021, 16, 16,
                  [](int32_t x) { return log_compute_i(x, 16, 16); }, exact_log).err, 125.0);
  EXPECT_LT(sweep("log_compute_i Q30->Q24", 1 << 20, int64_t{1} << 31, 4099, 30, 24,
                  [](int32_t x) { return log_compute_i(x, 30, 24); }, exact_log).err, 0.0014 * (1 << 24));
  auto exp_q16 = [](int32_t x) { return exp_compute(x, 15, 15, 11818); };
  auto exact_exp = [](double v) { return std::exp(v); };
  EXPECT_LT(sweep("exp_compute Q16->Q16 x <= 0", -12 << 16, 1, 13, 16, 16, exp_q16, exact_exp).err, 12.0);
  EXPECT_LT(sweep("exp_compute Q16->Q16 0 <= x < 10.39", 0, (10 << 16) + 25000, 7, 16, 16, exp_q16, exact_exp, true).err, 6e-4);
  int16_t k = 0;
  const int32_t m = exp_compute_variable_q(3 << 16, 15, &k, 11818);  // e^3 = 2^4.328
  EXPECT_EQ(k, 4);
  EXPECT_NEAR(std::ldexp(m, k - 29), std::exp(3.0), 6e-4 * std::exp(3.0));
}

// Relative accuracy of the reciprocals and the approximate divisions.
TEST(Elementary, ReciprocalAccuracy) {
  const uint32_t seed = 5;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  double e_isq = 0, e_inv = 0, e_div = 0, e_newton = 0, e_asp = 0, e_dp = 0, r_asp = 0, r_dp = 0;
  for (int i = 0; i < 100000; ++i) {
    const int bits = static_cast<int>(rng() % 31) + 1;
    const int32_t x = static_cast<int32_t>((rng() >> (32 - bits)) | 1u);
    const int32_t y = static_cast<int32_t>((rng() >> (32 - static_cast<int>(rng() % 31) - 1)) | 1u);
    e_isq = std::max(e_isq, std::fabs(inv_sqrt_65(x) / (std::ldexp(1.0, 30) / std::sqrt(x)) - 1));
    const int64_t inv = dsplib_approx_invert(x);
    e_inv = std::max(e_inv, std::fabs(std::ldexp(static_cast<int32_t>(inv), static_cast<int32_t>(inv >> 32) - 30) * x - 1));
    const int64_t dv = dsplib_approx_divide(y, x);
    e_div = std::max(e_div, std::fabs(std::ldexp(static_cast<int32_t>(dv), static_cast<int32_t>(dv >> 32)) / (double(y) / x) - 1));
    const int64_t nw = dsplib_newtons_invert(x);
    e_newton = std::max(e_newton, std::fabs(std::ldexp(static_cast<int32_t>(nw), static_cast<int32_t>(nw >> 32) - 45) * x - 1));
    // audio_divide_sp in Q15 (J = 16) where the quotient is representable and not tiny.
    const double q = double(y) / x;
    // audio_divide_sp in Q15 (J = 16) and divide_dp with q = 0: the error in output units
    // below 2^16 units, relative above.
    auto track = [](double* units, double* rel, double got, double want) {
      const double e = std::fabs(got - want);
      if (std::fabs(want) < 65536) *units = std::max(*units, e);
      else *rel = std::max(*rel, e / std::fabs(want));
    };
    if (q < 60000) track(&e_asp, &r_asp, audio_divide_sp(y, -x, 16), -std::ldexp(q, 15));
    if (q < 3.9) track(&e_dp, &r_dp, divide_dp(y, x, 0), std::ldexp(q, 29));
  }
  std::printf("accuracy %-36s max relative error %.2e\n", "inv_sqrt_65", e_isq);
  std::printf("accuracy %-36s max relative error %.2e\n", "dsplib_approx_invert", e_inv);
  std::printf("accuracy %-36s max relative error %.2e\n", "dsplib_approx_divide", e_div);
  std::printf("accuracy %-36s max relative error %.2e\n", "dsplib_newtons_invert", e_newton);
  std::printf("accuracy %-36s max error %.2f units of Q15 (below 2^16), relative %.2e\n", "audio_divide_sp J=16", e_asp, r_asp);
  std::printf("accuracy %-36s max error %.2f units of Q29 (below 2^16), relative %.2e\n", "divide_dp q=0", e_dp, r_dp);
  EXPECT_LT(e_isq, 5e-4);
  EXPECT_LT(e_inv, 5e-3);
  EXPECT_LT(e_div, 5e-3);
  EXPECT_LT(e_newton, 2e-4);
  EXPECT_LT(e_asp, 1.5);  // truncated: below one unit plus the reciprocal's last bits
  EXPECT_LT(e_dp, 1.5);
  EXPECT_LT(r_asp, 2e-5);  // one unit at 2^16 units
  EXPECT_LT(r_dp, 2e-5);
  // Small quotients keep their bits in a Q31 result (1 / 2^20 is 2048 units, not 0).
  EXPECT_NEAR(audio_divide_sp(1, 1 << 20, 0), 2048, 1);
  EXPECT_NEAR(audio_divide_sp(-3, 1 << 25, 0), -192, 1);
}

// The restoring divisions are exact: against 128-bit references on random operands.
TEST(Elementary, ExactDivisions) {
  const uint32_t seed = 23;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto draw = [&] {
    const int bits = static_cast<int>(rng() % 32) + 1;
    return static_cast<int32_t>(rng()) >> (32 - bits);
  };
  for (int i = 0; i < 100000; ++i) {
    const int32_t num = draw(), den = draw();
    const int32_t q = static_cast<int32_t>(rng() % 40) - 4;
    SCOPED_TRACE(testing::Message() << num << " / " << den << " q " << q);
    if (num == INT32_MIN || den == INT32_MIN) continue;  // magnitudes clip there
    const i128 N = num < 0 ? -i128{num} : num, D = den < 0 ? -i128{den} : den;
    const bool neg = (num < 0) != (den < 0);
    if (den != 0) {
      ASSERT_EQ(divide_int32(num, den), static_cast<int32_t>(i128{num} / den));
      i128 v = q >= 0 ? (N << q) / D : N / (D << -q);
      giOverflow = 0;
      const int32_t want = num == 0 ? 0 : static_cast<int32_t>((v > INT32_MAX ? i128{INT32_MAX} : v) * (neg ? -1 : 1));
      ASSERT_EQ(divide_int32_qx(num, den, q), want);
      ASSERT_EQ(giOverflow, num != 0 && v > INT32_MAX ? 1 : 0);
      const int32_t want_qx = num == 0 ? 0 : (N == D ? (q >= 31 ? INT32_MAX : q < 0 ? 0 : 1 << q) * (neg ? -1 : 1) : want);
      ASSERT_EQ(divide_qx(num, den, q), want_qx);
    }
    const int32_t count = draw() & 0xFF;
    if (count != 0 && q >= 0 && q < 16) {
      const i128 c = i128{count} << q;
      if (c <= INT32_MAX && i128{num < 0 ? -i128{num} : num} != c) {
        const i128 v = ((num < 0 ? -i128{num} : i128{num}) << q) / c;
        ASSERT_EQ(divide_by_count_i(num, count, q), static_cast<int32_t>((v > INT32_MAX ? INT32_MAX : v) * (num < 0 ? -1 : 1)));
      }
    }
    const int32_t s = static_cast<int32_t>(rng() % 140) - 70;
    const i128 p = i128{num} * den;
    i128 r = s >= 0 ? (s >= 100 ? (p < 0 ? -1 : 0) : (p >> s)) : (p == 0 ? 0 : p << (-s < 64 ? -s : 64));
    r = r > INT32_MAX ? INT32_MAX : (r < INT32_MIN ? INT32_MIN : r);
    ASSERT_EQ(multiply_compute_i(num, den, s), static_cast<int32_t>(r)) << s;
  }
  giOverflow = 0;
  EXPECT_EQ(divide_int32(5, 0), INT32_MAX);  // a zero divisor saturates by the numerator's sign
  EXPECT_EQ(divide_int32(-5, 0), INT32_MIN);
  EXPECT_EQ(giOverflow, 1);
  EXPECT_EQ(divide_int32(0, 0), 0);
  EXPECT_EQ(divide_qx(7, -7, 31), -INT32_MAX);
  EXPECT_EQ(multiply_compute_i(3, 5, -32768), INT32_MAX);  // huge left shifts saturate
  EXPECT_EQ(multiply_compute_i(-3, 5, 64), -1);            // shifts past 63 give the sign
  EXPECT_EQ(multiply_compute_i(3, 5, 1000), 0);
}

// Arguments far outside the tables give the saturated or vanishing answers, never a wrapped
// lookup: exponents beyond 16 bits, products that leave 32 bits, shifts past the width.
TEST(Elementary, FarOutsideTheTables) {
  struct Case {
    const char* what;
    int32_t got, want;
  };
  const Case cases[] = {
      // e^x with an integer part beyond 16 bits (x in Q0, e^2^31).
      {"exp_compute huge", exp_compute(INT32_MAX, 31, 15, 11818), INT32_MAX},
      {"exp_compute -huge", exp_compute(INT32_MIN + 1, 31, 15, 11818), 0},
      {"exp_compute 2^20", exp_compute(1 << 20, 31, 0, 11818), INT32_MAX},
      // The cubic evaluator's product x * 11818 leaves 32 bits for x near the limits.
      {"exp_compute_i huge", exp_compute_i(INT32_MAX, 16, 16), INT32_MAX},
      {"exp_compute_i -huge", exp_compute_i(INT32_MIN, 16, 16), 0},
      {"exp_compute_i Q0", exp_compute_i(30, 0, 0), INT32_MAX},
      {"exp_x32_o32_cubic Q0 -", exp_x32_o32_cubic(-300000, 0, 0), 0},
      // Left shifts of the argument by large counts (qin well below the table's 19 bits).
      {"tanh Q0 big", tanh_compute_i(1 << 30, 0, 15), 32767},
      {"tanh Q0 -big", tanh_compute_i(-(1 << 30), 0, 15), -32768},
      {"sigmoid Q0 big", sigmoid_compute_i(INT32_MAX, 0, 15), 32767},
      {"sigmoid Q0 -big", sigmoid_compute_i(INT32_MIN, 0, 15), 0},
      {"tanh Q60 tiny", tanh_compute_i(1 << 30, 60, 15), 0},
      // A negative out_shift saturates like s32_shl_s32_sat, even at -32768.
      {"cubic out_shift -32768", cubic_spline(1 << 16, 3, tanh_LUT_0_to_4pt5_36, 36, 0, 8192, 255, 0, 0, 0, 0,
                                              0x3FFFFFFF, -32768), INT32_MAX},
      {"cubic exp_mode negative k", cubic_spline(-(40 << 16), 0, tanh_LUT_0_to_4pt5_36, 1, 0, 8192, 0, 0, 1, 0, 0,
                                                 0, 0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The flags, one call at a time.
  auto flag_of = [](const std::function<int32_t()>& f) {
    giOverflow = 0;
    f();
    return giOverflow;
  };
  EXPECT_EQ(flag_of([] { return exp_compute(INT32_MAX, 31, 15, 11818); }), 1);
  EXPECT_EQ(flag_of([] { return exp_compute_i(INT32_MAX, 16, 16); }), 1);
  EXPECT_EQ(flag_of([] { return exp_compute_i(INT32_MIN, 16, 16); }), 0);
  EXPECT_EQ(flag_of([] { return tanh_compute_i(1 << 30, 0, 15); }), 0);
  EXPECT_EQ(flag_of([] { return sigmoid_compute_i(INT32_MIN, 0, 15); }), 0);
}

TEST(Elementary, FloatBodiesAndAliases) {
  for (float x : {-20.0f, -1.5f, -0.0f, 0.0f, 0.25f, 3.0f, 50.0f}) {
    EXPECT_EQ(tanh_compute_f(x), tanhf(x));
    EXPECT_EQ(sigmoid_compute_f(x), 1.0f / (expf(-x) + 1.0f));
    EXPECT_EQ(tanh_compute_f_v2p1(x), tanh_compute_f(x));
    EXPECT_EQ(tanh_compute_f_v1(x), tanh_compute_f(x));
    EXPECT_EQ(sigmoid_compute_f_v2p1(x), sigmoid_compute_f(x));
    EXPECT_EQ(sigmoid_compute_f_v1(x), sigmoid_compute_f(x));
    EXPECT_EQ(divide_compute_f(x, 3.0f), x / 3.0f);
    EXPECT_EQ(divide_compute_f_v2p1(x, 3.0f), x / 3.0f);
    EXPECT_EQ(divide_compute_f_v1(x, 3.0f), x / 3.0f);
    EXPECT_EQ(multiply_compute_f(x, 3.0f), x * 3.0f);
    EXPECT_EQ(multiply_compute_f_v2p1(x, 3.0f), x * 3.0f);
  }
  EXPECT_EQ(sqrt_compute_f(2.0f), std::sqrt(2.0f));
  EXPECT_EQ(sqrt_compute_f_v2p1(2.0f), std::sqrt(2.0f));
  EXPECT_EQ(sqrt_compute_f_v1(9.0f), 3.0f);
  EXPECT_TRUE(std::isnan(sqrt_compute_f(-1.0f)));
}

}  // namespace
