// Internal kernels behind blas_cpu.h: the plain reference loops (blas_cpu.cc) and the
// vectorised paths the exported functions run (blas_cpu_kernels.h, compiled once per
// instruction set). Tests hold every vectorised path against the reference ones. Nothing here
// is exported from the shared library.
#ifndef VOK_QUILL_MATH_BLAS_CPU_CORE_H
#define VOK_QUILL_MATH_BLAS_CPU_CORE_H

#include <cstdint>

// One build of the vectorised kernels.
struct BlasKernels {
  const char* name;  // "portable", "AVX2+FMA", "AVX-512F" (or the build's own set)
  bool fused;        // multiply-adds are fused (matrix_mult's exact results depend on it)
  // Register-tiled equivalent of blas_sgemm_ref (another summation order, same contract).
  void (*sgemm)(bool ta, bool tb, bool tc, int32_t M, int32_t N, int32_t K, const float* A,
                const float* B, float* C);
  // matrix_mult_neon's blocking on the vector unit: blas_matrix_mult_ref's results.
  void (*matrix_mult)(const float* A, const float* B, float* C, int32_t M, int32_t N,
                      int32_t K);
};

// The builds in this library: the one compiled with the build's own flags (always there and
// always runnable) and, on x86-64, the AVX2+FMA and AVX-512F builds.
extern const BlasKernels kBlasPortable;
#if defined(__x86_64__)
extern const BlasKernels kBlasAvx2;
extern const BlasKernels kBlasAvx512;
#endif

// The builds this processor can run, kBlasPortable first, then ever wider; nullptr past the end.
const BlasKernels* blas_kernels_supported(int index);
// The build the exported kernels run: the widest supported one, chosen at first use.
const BlasKernels* blas_kernels_active();
// For tests and benchmarks: makes the exported kernels run `k` (one of the supported builds);
// nullptr goes back to the processor's choice. Not for use while products run on other threads.
void blas_kernels_force(const BlasKernels* k);

// Plain triple loop (m, n, k ascending, one float accumulator per element) for every flag
// combination; flags are already reduced to bit 0. M or N <= 0 writes nothing, K <= 0 zeros.
void blas_sgemm_ref(bool ta, bool tb, bool tc, int32_t M, int32_t N, int32_t K, const float* A,
                    const float* B, float* C);

// matrix_mult_neon's blocking written out lane by lane in scalar code, with fused or separate
// multiply-adds as the build being checked has them.
void blas_matrix_mult_ref(const float* A, const float* B, float* C, int32_t M, int32_t N,
                          int32_t K, bool fused);

#endif  // VOK_QUILL_MATH_BLAS_CPU_CORE_H
