// The vectorised kernels for x86-64 processors with AVX2 and FMA. CMakeLists.txt compiles this
// file alone with -mavx2 -mfma; blas_cpu.cc runs it only where the processor has both.
#if defined(__x86_64__)
#if !(defined(__AVX2__) && defined(__FMA__))
#error "blas_cpu_avx2.cc must be compiled with -mavx2 -mfma"
#endif
#include "quill/math/blas_cpu_kernels.h"

extern const BlasKernels kBlasAvx2 = kernels_table("AVX2+FMA");
#endif
