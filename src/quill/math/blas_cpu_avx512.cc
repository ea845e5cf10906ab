// The vectorised kernels for x86-64 processors with AVX-512F (which implies AVX2 and FMA).
// CMakeLists.txt compiles this file alone with -mavx512f -mavx2 -mfma; blas_cpu.cc runs it
// only where the processor and the operating system support AVX-512F.
#if defined(__x86_64__)
#if !(defined(__AVX512F__) && defined(__AVX2__) && defined(__FMA__))
#error "blas_cpu_avx512.cc must be compiled with -mavx512f -mavx2 -mfma"
#endif
#include "quill/math/blas_cpu_kernels.h"

extern const BlasKernels kBlasAvx512 = kernels_table("AVX-512F");
#endif
