// Internal kernels behind blas_cpu.h: the plain reference loops (blas_cpu.cc) and the
// vectorised paths the exported functions run (blas_cpu_simd.cc). Tests hold the vectorised
// paths against the reference ones. Nothing here is exported from the shared library.
#ifndef VOK_QUILL_MATH_BLAS_CPU_CORE_H
#define VOK_QUILL_MATH_BLAS_CPU_CORE_H

#include <cstdint>

// The vectorised path fuses multiply-adds on these targets; blas_madd does the same in the
// scalar code, so that matrix_mult_neon's reference and vectorised results agree bit for bit.
#if (defined(__AVX2__) && defined(__FMA__)) || defined(__aarch64__)
#define VOK_BLAS_FUSED 1
#else
#define VOK_BLAS_FUSED 0
#endif

inline float blas_madd(float acc, float a, float b) {
#if VOK_BLAS_FUSED
  return __builtin_fmaf(a, b, acc);
#else
  return acc + a * b;
#endif
}

// Plain triple loop (m, n, k ascending, one float accumulator per element) for every flag
// combination; flags are already reduced to bit 0. M or N <= 0 writes nothing, K <= 0 zeros.
void blas_sgemm_ref(bool ta, bool tb, bool tc, int32_t M, int32_t N, int32_t K, const float* A,
                    const float* B, float* C);
// Register-tiled equivalent of blas_sgemm_ref (another summation order, same contract).
void blas_sgemm_simd(bool ta, bool tb, bool tc, int32_t M, int32_t N, int32_t K, const float* A,
                     const float* B, float* C);

// matrix_mult_neon's blocking written out lane by lane in scalar code.
void blas_matrix_mult_ref(const float* A, const float* B, float* C, int32_t M, int32_t N,
                          int32_t K);
// The same blocking on the target's vector unit: identical results.
void blas_matrix_mult_simd(const float* A, const float* B, float* C, int32_t M, int32_t N,
                           int32_t K);

#endif  // VOK_QUILL_MATH_BLAS_CPU_CORE_H
