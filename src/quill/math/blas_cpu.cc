// Float matrix kernels: the exported entry points with their argument checks and messages,
// the run-time choice of the vectorised build they call, and the plain reference loops that
// every vectorised build (blas_cpu_kernels.h) is tested against.
#include "quill/math/blas_cpu.h"

#include <atomic>
#include <cstddef>

#include "platform/log.h"
#include "quill/math/blas_cpu_core.h"

void blas_sgemm_ref(bool ta, bool tb, bool tc, int32_t M, int32_t N, int32_t K, const float* A,
                    const float* B, float* C) {
  // Element (m, k) of op(A) is A[m*a_m + k*a_k], and so on; indices are computed in ptrdiff_t
  // so that large operands cannot overflow 32-bit products.
  const ptrdiff_t a_m = ta ? 1 : K, a_k = ta ? M : 1;
  const ptrdiff_t b_k = tb ? 1 : N, b_n = tb ? K : 1;
  const ptrdiff_t c_m = tc ? 1 : N, c_n = tc ? M : 1;
  for (ptrdiff_t m = 0; m < M; ++m) {
    for (ptrdiff_t n = 0; n < N; ++n) {
      float sum = 0.0f;
      for (ptrdiff_t k = 0; k < K; ++k) sum += A[m * a_m + k * a_k] * B[k * b_k + n * b_n];
      C[m * c_m + n * c_n] = sum;
    }
  }
}

namespace {

float madd(float acc, float a, float b, bool fused) {
  return fused ? __builtin_fmaf(a, b, acc) : acc + a * b;
}

// One element of the 4 x 4 blocks: four lane sums over k in steps of 4.
float dot_lanes4(const float* a, const float* b, int32_t K, bool fused) {
  float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int32_t k = 0;
  for (; k + 4 <= K; k += 4)
    for (int i = 0; i < 4; ++i) l[i] = madd(l[i], a[k + i], b[k + i], fused);
  float s = (l[0] + l[1]) + (l[2] + l[3]);
  for (; k < K; ++k) s = madd(s, a[k], b[k], fused);
  return s;
}

// Every other element: two four-lane sums over k in steps of 8.
float dot_lanes8(const float* a, const float* b, int32_t K, bool fused) {
  float l[8] = {};
  int32_t k = 0;
  for (; k + 8 <= K; k += 8)
    for (int i = 0; i < 8; ++i) l[i] = madd(l[i], a[k + i], b[k + i], fused);
  const float q0 = l[0] + l[4], q1 = l[1] + l[5], q2 = l[2] + l[6], q3 = l[3] + l[7];
  float s = (q0 + q1) + (q2 + q3);
  for (; k < K; ++k) s = madd(s, a[k], b[k], fused);
  return s;
}

}  // namespace

void blas_matrix_mult_ref(const float* A, const float* B, float* C, int32_t M, int32_t N,
                          int32_t K, bool fused) {
  if (M <= 0 || N <= 0) return;
  const ptrdiff_t M4 = N >= 4 ? (M & ~3) : 0;
  const ptrdiff_t N4 = N >= 4 ? (N & ~3) : 0;
  for (ptrdiff_t m = 0; m < M; ++m) {
    for (ptrdiff_t n = 0; n < N; ++n) {
      const float* a = A + m * K;
      const float* b = B + n * K;
      C[m * N + n] = (m < M4 && n < N4) ? dot_lanes4(a, b, K, fused) : dot_lanes8(a, b, K, fused);
    }
  }
}

namespace {

#if defined(__x86_64__)
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && cpu_has_avx2();
}
#endif

// The build the exported kernels run; set at first use (every thread that races there stores
// the same value, so relaxed order suffices: the tables themselves are constants).
std::atomic<const BlasKernels*> g_active{nullptr};

const BlasKernels* widest_supported() {
  const BlasKernels* widest = &kBlasPortable;
  for (int i = 1; const BlasKernels* k = blas_kernels_supported(i); ++i) widest = k;
  return widest;
}

inline const BlasKernels& active() {
  const BlasKernels* k = g_active.load(std::memory_order_relaxed);
  if (__builtin_expect(k == nullptr, 0)) {
    k = widest_supported();
    g_active.store(k, std::memory_order_relaxed);
  }
  return *k;
}

void check_alpha_beta(float alpha, float beta) {
  if (!(alpha == 1.f && beta == 0.f))
    vok_log(kLogError, kTagQuill, "assert(%s) FAILED\n", "alpha==1.f && beta==0.f");
}

}  // namespace

const BlasKernels* blas_kernels_supported(int index) {
  if (index == 0) return &kBlasPortable;
#if defined(__x86_64__)
  if (index == 1 && cpu_has_avx2()) return &kBlasAvx2;
  if (index == 2 && cpu_has_avx512()) return &kBlasAvx512;
#endif
  return nullptr;
}

const BlasKernels* blas_kernels_active() { return &active(); }

void blas_kernels_force(const BlasKernels* k) { g_active.store(k, std::memory_order_relaxed); }

void dw_sgemm(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
              const float* A, const float* B, float alpha, float beta, float* C) {
  check_alpha_beta(alpha, beta);
  active().sgemm(transA & 1, transB & 1, transC & 1, M, N, K, A, B, C);
}

void dw_sgemm_v2p1(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                   int32_t K, const float* A, const float* B, float alpha, float beta, float* C) {
  check_alpha_beta(alpha, beta);
  active().sgemm(transA & 1, transB & 1, transC & 1, M, N, K, A, B, C);
}

void sgemm(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
           const float* A, const float* B, float alpha, float beta, float* C) {
  if (!(alpha == 1.f && beta == 0.f))
    vok_log(kLogError, kTagQuill, "%s:%d %s assert(alpha == 1.f && beta == 0.f) FAILED\n",
            "quill/math/blas_cpu", 1490, "sgemm");
  const bool ta = transA & 1, tb = transB & 1, tc = transC & 1;
  // B (K x 1) is the same array as B (1 x K), so these two are both A times B transposed.
  if (!ta && !tc && (tb || N == 1)) {
    active().matrix_mult(A, B, C, M, N, K);
    return;
  }
  active().sgemm(ta, tb, tc, M, N, K, A, B, C);
}

void matrix_mult_neon(const float* A, const float* B, float* C, int32_t M, int32_t N,
                      int32_t K) {
  active().matrix_mult(A, B, C, M, N, K);
}

void saxpy(int32_t n, const float* x, float* y, float a) {
  if (a == 1.0f) {
    for (int32_t i = 0; i < n; ++i) y[i] += x[i];
  } else {
    for (int32_t i = 0; i < n; ++i) y[i] += a * x[i];
  }
}

void dw_saxpy_v2p1(int32_t n, const float* x, float* y, float a) { saxpy(n, x, y, a); }

void axpy(int32_t n, int32_t a, const int32_t* x, int32_t* y) {
  // Unsigned arithmetic: overflow wraps instead of being undefined.
  const uint32_t ua = static_cast<uint32_t>(a);
  if (a == 1) {
    for (int32_t i = 0; i < n; ++i)
      y[i] = static_cast<int32_t>(static_cast<uint32_t>(y[i]) + static_cast<uint32_t>(x[i]));
  } else {
    for (int32_t i = 0; i < n; ++i)
      y[i] = static_cast<int32_t>(static_cast<uint32_t>(y[i]) + ua * static_cast<uint32_t>(x[i]));
  }
}

void dw_axpy_v2p1(int32_t n, int32_t a, const int32_t* x, int32_t* y) { axpy(n, a, x, y); }
