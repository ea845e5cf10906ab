// Float matrix kernels against a plain double-precision triple loop: every flag combination
// on all sizes 0..9 and on the shapes keyword networks run per frame, matrix_mult_neon's
// vectorised blocking against its lane-by-lane scalar form, the argument contracts and
// messages, the vector updates and the tensor wrappers. The kernel tests run every build of
// the vectorised kernels the processor supports (the portable one always).
#include "quill/math/blas_cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quill/math/blas_cpu_core.h"
#include "quill/core/tensor.h"
#include "support/log_capture.h"

namespace {

constexpr float kCanary = -12345.0f;
constexpr int kGuard = 16;  // floats checked on each side of C

struct Flags {
  bool ta, tb, tc;
};
constexpr Flags kAllFlags[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                               {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};

// Shapes (M, N, K) of keyword networks: dense layers and the im2col products of convolutions.
struct Shape {
  int32_t M, N, K;
};
constexpr Shape kNetworkShapes[] = {
    {1, 128, 1200}, {1, 128, 128}, {1, 256, 256}, {128, 1, 1200}, {64, 98, 90},  {64, 49, 576},
    {16, 400, 40},  {13, 37, 21},  {7, 70, 33},   {33, 9, 17},    {1, 2, 128},   {2, 1, 64},
    {64, 1, 2560},  {2, 2, 300},   {3, 1, 77},    {1, 3, 129},    {2, 3, 45},    {5, 2, 250}};

// Runs body(build) with the exported kernels forced to each build this processor supports,
// then goes back to the processor's choice.
template <class F>
void each_build(F&& body) {
  struct Restore {
    ~Restore() { blas_kernels_force(nullptr); }
  } restore;
  for (int i = 0; const BlasKernels* k = blas_kernels_supported(i); ++i) {
    SCOPED_TRACE(k->name);
    blas_kernels_force(k);
    body(*k);
  }
}

// Values i/8 with |i| <= 8: every product and partial sum below is exact in float, so any
// summation order must reproduce the reference bit for bit.
std::vector<float> eighths(size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(-8, 8);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng) / 8.0f;
  return v;
}
std::vector<float> reals(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// op(A)*op(B) in double, with the sum of |products| of each element for the error bound.
void reference(const Flags& f, int32_t M, int32_t N, int32_t K, const float* A, const float* B,
               std::vector<double>* c, std::vector<double>* mag) {
  c->assign(static_cast<size_t>(std::max(M, 0)) * std::max(N, 0), 0.0);
  mag->assign(c->size(), 0.0);
  for (int32_t m = 0; m < M; ++m)
    for (int32_t n = 0; n < N; ++n) {
      double s = 0, a = 0;
      for (int32_t k = 0; k < K; ++k) {
        const double p = double(f.ta ? A[k * M + m] : A[m * K + k]) * (f.tb ? B[n * K + k] : B[k * N + n]);
        s += p;
        a += std::fabs(p);
      }
      const size_t at = f.tc ? size_t(n) * M + m : size_t(m) * N + n;
      (*c)[at] = s;
      (*mag)[at] = a;
    }
}

// C with canaries on both sides; view() is the M*N region the kernel may write.
struct Output {
  explicit Output(size_t n) : buf(n + 2 * kGuard, kCanary) {}
  float* view() { return buf.data() + kGuard; }
  bool guards_intact(size_t n) const {
    for (int i = 0; i < kGuard; ++i)
      if (buf[i] != kCanary || buf[kGuard + n + i] != kCanary) return false;
    return true;
  }
  std::vector<float> buf;
};

using GemmFn = void (*)(const Flags&, int32_t, int32_t, int32_t, const float*, const float*, float*);
struct Kernel {
  const char* name;
  GemmFn run;
};
const Kernel kGemmKernels[] = {
    {"dw_sgemm",
     [](const Flags& f, int32_t M, int32_t N, int32_t K, const float* A, const float* B, float* C) {
       dw_sgemm(f.ta, f.tb, f.tc, M, N, K, A, B, 1.0f, 0.0f, C);
     }},
    {"dw_sgemm_v2p1",
     [](const Flags& f, int32_t M, int32_t N, int32_t K, const float* A, const float* B, float* C) {
       dw_sgemm_v2p1(f.ta, f.tb, f.tc, M, N, K, A, B, 1.0f, 0.0f, C);
     }},
    {"sgemm",
     [](const Flags& f, int32_t M, int32_t N, int32_t K, const float* A, const float* B, float* C) {
       sgemm(f.ta, f.tb, f.tc, M, N, K, A, B, 1.0f, 0.0f, C);
     }},
    {"reference loop",
     [](const Flags& f, int32_t M, int32_t N, int32_t K, const float* A, const float* B, float* C) {
       blas_sgemm_ref(f.ta, f.tb, f.tc, M, N, K, A, B, C);
     }},
};

// Runs one kernel on one case; exact inputs demand equality, real ones the float error bound.
void check_gemm(const Kernel& kern, const Flags& f, int32_t M, int32_t N, int32_t K, bool exact,
                std::mt19937& rng) {
  const size_t mk = size_t(M) * K, kn = size_t(K) * N, mn = size_t(M) * N;
  const auto A = exact ? eighths(mk, rng) : reals(mk, rng);
  const auto B = exact ? eighths(kn, rng) : reals(kn, rng);
  std::vector<double> want, mag;
  reference(f, M, N, K, A.data(), B.data(), &want, &mag);
  Output out(mn);
  kern.run(f, M, N, K, A.data(), B.data(), out.view());
  ASSERT_TRUE(out.guards_intact(mn)) << "wrote outside C";
  for (size_t i = 0; i < mn; ++i) {
    // Plain summation error: at most K units of 2^-24 times the sum of |products|.
    const double tol = exact ? 0.0 : 2.0 * (K + 1) * std::ldexp(mag[i], -24);
    ASSERT_NEAR(out.view()[i], want[i], tol) << "element " << i;
  }
}

TEST(Sgemm, TheWidestSupportedBuildRuns) {
  const BlasKernels* widest = blas_kernels_supported(0);
  ASSERT_NE(widest, nullptr);
  for (int i = 1; blas_kernels_supported(i) != nullptr; ++i) widest = blas_kernels_supported(i);
  EXPECT_EQ(blas_kernels_active(), widest) << widest->name;
  each_build([](const BlasKernels& k) { EXPECT_EQ(blas_kernels_active(), &k); });
  EXPECT_EQ(blas_kernels_active(), widest);
}

TEST(Sgemm, SmallSizesEveryFlag) {
  std::mt19937 rng(1);
  each_build([&](const BlasKernels&) {
    for (const auto& kern : kGemmKernels)
      for (const auto& f : kAllFlags)
        for (int32_t M = 0; M <= 9; ++M)
          for (int32_t N = 0; N <= 9; ++N)
            for (int32_t K = 0; K <= 9; ++K) {
              SCOPED_TRACE(testing::Message() << kern.name << " flags " << f.ta << f.tb << f.tc
                                              << " M" << M << " N" << N << " K" << K);
              check_gemm(kern, f, M, N, K, true, rng);
            }
  });
}

TEST(Sgemm, NetworkShapesEveryFlag) {
  std::mt19937 rng(2);
  each_build([&](const BlasKernels&) {
    for (const auto& kern : kGemmKernels)
      for (const auto& f : kAllFlags)
        for (const auto& s : kNetworkShapes)
          for (bool exact : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << kern.name << " flags " << f.ta << f.tb << f.tc << " " << s.M << "x"
                         << s.N << "x" << s.K << " exact " << exact);
            check_gemm(kern, f, s.M, s.N, s.K, exact, rng);
          }
  });
}

// Tile edges of the vectorised kernels: one below, at and above each multiple of the widths.
TEST(Sgemm, TileEdges) {
  std::mt19937 rng(3);
  const int32_t sizes[] = {1, 2, 3, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65};
  each_build([&](const BlasKernels&) {
    for (const auto& f : kAllFlags)
      for (int32_t M : sizes)
        for (int32_t N : sizes)
          for (int32_t K : {7, 8, 17}) {
            SCOPED_TRACE(testing::Message() << "flags " << f.ta << f.tb << f.tc << " M" << M << " N"
                                            << N << " K" << K);
            check_gemm(kGemmKernels[0], f, M, N, K, true, rng);
          }
  });
}

TEST(Sgemm, ZeroAndNegativeSizes) {
  const std::vector<float> A(64, 1.0f), B(64, 1.0f);
  struct Case {
    int32_t M, N, K;
    float want;  // value of the M*N region afterwards (canary: untouched)
  };
  const Case cases[] = {{0, 5, 3, kCanary},  {5, 0, 3, kCanary}, {-1, 5, 3, kCanary},
                        {5, -2, 3, kCanary}, {3, 5, 0, 0.0f},    {3, 5, -4, 0.0f}};
  each_build([&](const BlasKernels&) {
    for (const auto& kern : kGemmKernels)
      for (const auto& f : kAllFlags)
        for (const auto& c : cases) {
          SCOPED_TRACE(testing::Message()
                       << kern.name << " M" << c.M << " N" << c.N << " K" << c.K);
          Output out(15);
          kern.run(f, c.M, c.N, c.K, A.data(), B.data(), out.view());
          EXPECT_TRUE(out.guards_intact(15));
          for (int i = 0; i < 15; ++i) EXPECT_EQ(out.view()[i], c.want);
        }
  });
}

TEST(Sgemm, TransposedOutputOfOneRowIsTheSameMemory) {
  std::mt19937 rng(4);
  const auto A = reals(40, rng), B = reals(40 * 30, rng);
  std::vector<float> plain(30), transposed(30);
  each_build([&](const BlasKernels&) {
    for (bool tb : {false, true}) {
      dw_sgemm(0, tb, 0, 1, 30, 40, A.data(), B.data(), 1.0f, 0.0f, plain.data());
      dw_sgemm(0, tb, 1, 1, 30, 40, A.data(), B.data(), 1.0f, 0.0f, transposed.data());
      EXPECT_EQ(plain, transposed);
    }
  });
}

TEST(Sgemm, OnlyBitZeroOfTheFlagsCounts) {
  std::mt19937 rng(5);
  const auto A = reals(6 * 5, rng), B = reals(5 * 7, rng);
  std::vector<float> want(42), got(42);
  each_build([&](const BlasKernels&) {
    dw_sgemm(1, 0, 1, 6, 7, 5, A.data(), B.data(), 1.0f, 0.0f, want.data());
    dw_sgemm(3, 2, 0x11, 6, 7, 5, A.data(), B.data(), 1.0f, 0.0f, got.data());
    EXPECT_EQ(want, got);
  });
}

TEST(Sgemm, AlphaBetaOtherThanOneAndZeroAreReportedAndIgnored) {
  std::mt19937 rng(6);
  const auto A = eighths(3 * 4, rng), B = eighths(4 * 5, rng);
  std::vector<float> want(15), got(15);
  blas_sgemm_ref(false, false, false, 3, 5, 4, A.data(), B.data(), want.data());
  const std::string dw = "assert(alpha==1.f && beta==0.f) FAILED\n";
  const std::string legacy =
      "quill/math/blas_cpu:1490 sgemm assert(alpha == 1.f && beta == 0.f) FAILED\n";
  struct Case {
    float alpha, beta;
  };
  for (const Case c : {Case{0.5f, 0.0f}, Case{1.0f, 1.0f}, Case{NAN, 0.0f}}) {
    for (auto* fn : {&dw_sgemm, &dw_sgemm_v2p1, &sgemm}) {
      LogCapture log;
      std::fill(got.begin(), got.end(), kCanary);
      fn(0, 0, 0, 3, 5, 4, A.data(), B.data(), c.alpha, c.beta, got.data());
      EXPECT_EQ(got, want);
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].tag, "Quill");
      EXPECT_EQ(log.lines()[0].prio, 6);
      EXPECT_EQ(log.lines()[0].message, fn == &sgemm ? legacy : dw);
    }
  }
  LogCapture log;
  dw_sgemm(0, 0, 0, 3, 5, 4, A.data(), B.data(), 1.0f, 0.0f, got.data());
  sgemm(0, 0, 0, 3, 5, 4, A.data(), B.data(), 1.0f, 0.0f, got.data());
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The legacy kernel hands A times B-transposed products to matrix_mult_neon: same bits.
TEST(Sgemm, LegacyRoutesTransposedBProductsToMatrixMult) {
  std::mt19937 rng(7);
  each_build([&](const BlasKernels&) {
    for (const Shape s : {Shape{5, 6, 7}, Shape{9, 1, 23}, Shape{64, 49, 576}}) {
      const auto A = reals(size_t(s.M) * s.K, rng), B = reals(size_t(s.N) * s.K, rng);
      std::vector<float> want(size_t(s.M) * s.N), got(want.size());
      matrix_mult_neon(A.data(), B.data(), want.data(), s.M, s.N, s.K);
      sgemm(0, 1, 0, s.M, s.N, s.K, A.data(), B.data(), 1.0f, 0.0f, got.data());
      EXPECT_EQ(got, want);
      if (s.N == 1) {
        sgemm(0, 0, 0, s.M, s.N, s.K, A.data(), B.data(), 1.0f, 0.0f, got.data());
        EXPECT_EQ(got, want);
      }
    }
  });
}

// ---- matrix_mult_neon ----

void check_matrix_mult(const BlasKernels& build, int32_t M, int32_t N, int32_t K,
                       std::mt19937& rng) {
  const Flags f{false, true, false};
  const size_t mn = size_t(M) * N;
  const auto A = reals(size_t(M) * K, rng), B = reals(size_t(N) * K, rng);
  Output ref(mn), got(mn);
  blas_matrix_mult_ref(A.data(), B.data(), ref.view(), M, N, K, build.fused);
  matrix_mult_neon(A.data(), B.data(), got.view(), M, N, K);
  ASSERT_TRUE(got.guards_intact(mn));
  // The blocking fixes the summation order: the vectorised form must match bit for bit.
  ASSERT_EQ(0, std::memcmp(ref.view(), got.view(), mn * sizeof(float)));
  std::vector<double> want, mag;
  reference(f, M, N, K, A.data(), B.data(), &want, &mag);
  for (size_t i = 0; i < mn; ++i)
    ASSERT_NEAR(got.view()[i], want[i], 2.0 * (K + 1) * std::ldexp(mag[i], -24)) << i;
  // Exact inputs: any order gives the exact sums.
  const auto Ae = eighths(size_t(M) * K, rng), Be = eighths(size_t(N) * K, rng);
  reference(f, M, N, K, Ae.data(), Be.data(), &want, &mag);
  matrix_mult_neon(Ae.data(), Be.data(), got.view(), M, N, K);
  for (size_t i = 0; i < mn; ++i) ASSERT_EQ(got.view()[i], want[i]) << i;
}

TEST(MatrixMult, SmallSizes) {
  std::mt19937 rng(8);
  each_build([&](const BlasKernels& build) {
    for (int32_t M = 0; M <= 9; ++M)
      for (int32_t N = 0; N <= 9; ++N)
        for (int32_t K = 0; K <= 17; ++K) {
          SCOPED_TRACE(testing::Message() << "M" << M << " N" << N << " K" << K);
          check_matrix_mult(build, M, N, K, rng);
        }
  });
}

TEST(MatrixMult, NetworkShapesAndEdges) {
  std::mt19937 rng(9);
  std::vector<Shape> shapes(std::begin(kNetworkShapes), std::end(kNetworkShapes));
  for (int32_t M : {4, 5, 8, 11, 12, 13})
    for (int32_t N : {4, 6, 7, 8, 10, 12, 14, 15, 18}) shapes.push_back({M, N, 37});
  each_build([&](const BlasKernels& build) {
    for (const auto& s : shapes) {
      SCOPED_TRACE(testing::Message() << s.M << "x" << s.N << "x" << s.K);
      check_matrix_mult(build, s.M, s.N, s.K, rng);
    }
  });
}

// Sums whose rounding shows the order: with t = 2^-24, 1 + t rounds back to 1 but
// 1 + (t + t) does not. M = 5, N = 6, K = 7 has one 4 x 4 block (pairwise lanes, then the
// K mod 4 rest), two leftover columns and a leftover row (K < 8: all products one by one).
TEST(MatrixMult, BlockingFixesTheOrder) {
  const float t = std::ldexp(1.0f, -24);
  each_build([&](const BlasKernels&) {
    {
      std::vector<float> A(5 * 7, 1.0f), B;
      for (int n = 0; n < 6; ++n) B.insert(B.end(), {1.0f, t, t, t, 0.0f, 0.0f, 0.0f});
      std::vector<float> C(30);
      matrix_mult_neon(A.data(), B.data(), C.data(), 5, 6, 7);
      for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 6; ++n)
          EXPECT_EQ(C[m * 6 + n], m < 4 && n < 4 ? 1.0f + 2 * t : 1.0f) << m << "," << n;
    }
    {
      // Eight lanes: lanes i and i+4 added first, then pairwise, then the ninth product.
      const std::vector<float> A(9, 1.0f), B = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, t, t, t, t};
      float c = 0.0f;
      matrix_mult_neon(A.data(), B.data(), &c, 1, 1, 9);
      // ((1 + t) + (t + t)) = 1 + 2t; adding t ties to the even neighbour 1 + 4t. One by one
      // the sum would stay 1.
      EXPECT_EQ(c, 1.0f + 4 * t);
    }
  });
}

// ---- vector updates ----

TEST(Saxpy, AddsScaledVector) {
  struct Case {
    int32_t n;
    float a;
  };
  for (const Case c : {Case{0, 2.0f}, Case{1, 1.0f}, Case{7, 1.0f}, Case{9, -0.5f}, Case{33, 3.0f}}) {
    for (auto* fn : {&saxpy, &dw_saxpy_v2p1}) {
      std::vector<float> x(40), y(40);
      for (int i = 0; i < 40; ++i) x[i] = 0.25f * i, y[i] = 10.0f - i;
      std::vector<float> want = y;
      for (int i = 0; i < c.n; ++i) want[i] += c.a * x[i];
      fn(c.n, x.data(), y.data(), c.a);
      EXPECT_EQ(y, want) << "n " << c.n << " a " << c.a;
    }
  }
}

TEST(Axpy, AddsScaledIntegersWrapping) {
  struct Case {
    int32_t n, a;
  };
  for (const Case c : {Case{0, 5}, Case{5, 1}, Case{6, -3}, Case{6, 2147483647}}) {
    for (auto* fn : {&axpy, &dw_axpy_v2p1}) {
      std::vector<int32_t> x = {1, -2, 3, 2147483647, -2147483647 - 1, 7, 99};
      std::vector<int32_t> y = {10, 20, 30, 40, 50, 60, 70};
      std::vector<int32_t> want = y;
      for (int i = 0; i < c.n; ++i)
        want[i] = int32_t(uint32_t(want[i]) + uint32_t(c.a) * uint32_t(x[i]));
      fn(c.n, c.a, x.data(), y.data());
      EXPECT_EQ(y, want) << "n " << c.n << " a " << c.a;
    }
  }
}

// ---- tensor wrappers ----

template <class T>
T tensor_over(std::vector<float>& data, int32_t rows, int32_t cols, int32_t type = DATATYPE_FLOAT32) {
  T t{};
  t.ndim = 2;
  t.elem_size = 4;
  t.data_type = type;
  t.num_elems = rows * cols;
  t.dims[0] = rows;
  t.dims[1] = cols;
  t.strides[0] = cols * 4;
  t.strides[1] = 4;
  t.data = data.data();
  return t;
}

TEST(DoGemm, ComputesTheTensorsProduct) {
  std::mt19937 rng(10);
  auto A = reals(12, rng), B = reals(20, rng);
  std::vector<float> want(15), c(15), c2(15 + 3);
  dw_sgemm(1, 0, 1, 3, 5, 4, A.data(), B.data(), 1.0f, 0.0f, want.data());
  auto ta = tensor_over<Tensor>(A, 4, 3), tb = tensor_over<Tensor>(B, 4, 5), tc = tensor_over<Tensor>(c, 3, 5);
  do_gemm(3, 0, 1, 3, 5, 4, &ta, &tb, &tc);
  EXPECT_EQ(c, want);
  std::fill(c.begin(), c.end(), 0.0f);
  do_gemm_f32_f32_f32(1, 0, 1, 3, 5, 4, &ta, &tb, &tc);
  EXPECT_EQ(c, want);
  // Offsets: C three floats in, A and B unshifted.
  auto tc2 = tensor_over<Tensor>(c2, 1, 18);
  do_gemm_with_offset(1, 0, 1, 3, 5, 4, &ta, &tb, &tc2, 0, 0, 12);
  EXPECT_EQ(std::vector<float>(c2.begin() + 3, c2.end()), want);
  auto va = tensor_over<Tensor_V2P1>(A, 4, 3), vb = tensor_over<Tensor_V2P1>(B, 4, 5),
       vc = tensor_over<Tensor_V2P1>(c, 3, 5);
  std::fill(c.begin(), c.end(), 0.0f);
  LogCapture log;
  do_gemm_v2p1(1, 0, 1, 3, 5, 4, &va, &vb, &vc);
  EXPECT_EQ(c, want);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(DoGemm, RefusesNonFloatA) {
  std::vector<float> A(12, 1.0f), B(20, 1.0f), c(15, kCanary);
  auto ta = tensor_over<Tensor>(A, 4, 3, DATATYPE_INT16), tb = tensor_over<Tensor>(B, 4, 5),
       tc = tensor_over<Tensor>(c, 3, 5);
  LogCapture log;
  do_gemm(0, 0, 0, 3, 5, 4, &ta, &tb, &tc);
  do_gemm_with_offset(0, 0, 0, 3, 5, 4, &ta, &tb, &tc, 0, 0, 0);
  EXPECT_EQ(log.messages("Quill"), std::vector<std::string>(2, "Not supported GEMM inputs A:5, B:1!!!"));
  EXPECT_EQ(c, std::vector<float>(15, kCanary));
}

TEST(DoGemm, ReportsNarrowOutputOfRevision2p1) {
  std::vector<float> A(12, 1.0f), B(20, 1.0f), c(15, kCanary);
  auto va = tensor_over<Tensor_V2P1>(A, 3, 4), vb = tensor_over<Tensor_V2P1>(B, 4, 5),
       vc = tensor_over<Tensor_V2P1>(c, 3, 5);
  vc.elem_size = 2;
  LogCapture log;
  do_gemm_with_offset_v2p1(0, 0, 0, 3, 5, 4, &va, &vb, &vc, 0, 0, 0);
  EXPECT_EQ(log.messages("Quill"), std::vector<std::string>{"assert(C->elem_size == 4) FAILED\n"});
  EXPECT_EQ(c, std::vector<float>(15, 4.0f));  // computed anyway
}

// A product reaching past a tensor's buffer is refused, and C keeps its contents.
TEST(DoGemm, RefusesOperandsThatDoNotHoldTheProduct) {
  std::vector<float> A(12, 1.0f), B(20, 1.0f), c(15, kCanary);
  auto ta = tensor_over<Tensor>(A, 3, 4), tb = tensor_over<Tensor>(B, 4, 5), tc = tensor_over<Tensor>(c, 3, 5);
  struct Case {
    const char* name;
    int32_t M, N, K, off_a, off_b, off_c;
  };
  const Case cases[] = {
      {"K too large for A", 3, 5, 5, 0, 0, 0},
      {"N too large for C", 3, 6, 4, 0, 0, 0},
      {"B offset", 3, 5, 4, 0, 4, 0},
      {"negative C offset", 3, 5, 4, 0, 0, -4},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    LogCapture log;
    do_gemm_with_offset(0, 0, 0, cs.M, cs.N, cs.K, &ta, &tb, &tc, cs.off_a, cs.off_b, cs.off_c);
    EXPECT_EQ(log.messages("Quill").size(), 1u) << log.dump();  // one line says why
    EXPECT_EQ(c, std::vector<float>(15, kCanary));
  }
  Tensor none{};
  LogCapture log;
  do_gemm_f32_f32_f32(0, 0, 0, 3, 5, 4, &ta, &tb, &none);
  do_gemm_f32_f32_f32(0, 0, 0, 3, 5, 4, &ta, &tb, nullptr);
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
