// The vectorised kernels compiled with the build's own flags: 4-lane vectors on a baseline
// x86-64 build (or whatever -march the build gives), NEON on arm64.
#include "quill/math/blas_cpu_kernels.h"

#if defined(__x86_64__) && !(defined(__AVX2__) && defined(__FMA__))
extern const BlasKernels kBlasPortable = kernels_table("portable");
#elif defined(__aarch64__)
extern const BlasKernels kBlasPortable = kernels_table("NEON");
#elif defined(__AVX512F__)
extern const BlasKernels kBlasPortable = kernels_table("AVX-512F (build flags)");
#elif defined(__AVX2__)
extern const BlasKernels kBlasPortable = kernels_table("AVX2+FMA (build flags)");
#else
extern const BlasKernels kBlasPortable = kernels_table("portable");
#endif
