// Internal form of the integer matrix products (igemm.h): one strided description of a
// product, the plain triple loop every member is defined by, and the faster loop orders the
// exported kernels run (contiguous dot products on the vector unit, igemm_simd.cc, or row /
// column blocks, which the compiler vectorises). All sums are taken modulo 2^32, so every order
// gives the triple loop's result bit for bit; tests hold one against the other. Nothing here
// is exported from the shared library.
#ifndef VOK_QUILL_MATH_IGEMM_IGEMM_CORE_H
#define VOK_QUILL_MATH_IGEMM_IGEMM_CORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace igemm {

// C[m*c_m + n*c_n] = sum_k A(m, k) * B(k, n), with A(m, k) at A + m*a_m + k*a_k and B(k, n)
// at B + n*b_n + k*b_k (byte offsets, any alignment) and the C steps in elements.
struct Product {
  int32_t M, N, K;
  const uint8_t* A;
  ptrdiff_t a_m, a_k;
  const uint8_t* B;
  ptrdiff_t b_n, b_k;
  int32_t* C;
  ptrdiff_t c_m, c_n;
};

// One element, widened by its signedness, read without any alignment assumption.
template <class T>
inline int64_t load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The low 32 bits of the exact product (the sums below are modulo 2^32).
template <class TA, class TB>
inline uint32_t product(const uint8_t* a, const uint8_t* b) {
  return static_cast<uint32_t>(load<TA>(a) * load<TB>(b));
}

// The plain triple loop: m, n, then k ascending into one accumulator, stored once.
template <class TA, class TB>
void gemm_portable(const Product& g) {
  for (ptrdiff_t m = 0; m < g.M; ++m) {
    for (ptrdiff_t n = 0; n < g.N; ++n) {
      uint32_t acc = 0;
      for (ptrdiff_t k = 0; k < g.K; ++k) acc += product<TA, TB>(g.A + m * g.a_m + k * g.a_k, g.B + n * g.b_n + k * g.b_k);
      g.C[m * g.c_m + n * g.c_n] = static_cast<int32_t>(acc);
    }
  }
}

// Dot product of K contiguous elements, modulo 2^32: the plain loop, and the form the
// kernels run (the vector unit's for s16 x s16, the plain loop for every other pair).
template <class TA, class TB>
uint32_t dot_portable(const uint8_t* a, const uint8_t* b, int32_t K) {
  uint32_t acc = 0;
  for (ptrdiff_t k = 0; k < K; ++k) acc += product<TA, TB>(a + k * ptrdiff_t{sizeof(TA)}, b + k * ptrdiff_t{sizeof(TB)});
  return acc;
}
template <class TA, class TB>
uint32_t dot_simd(const uint8_t* a, const uint8_t* b, int32_t K);  // igemm_simd.cc

// The loop order the exported kernels take (igemm.cc): dot products when both operands run
// along k contiguously, blocks of a C row when B runs along n, blocks of a C column when A
// runs along m, the plain loop otherwise.
template <class TA, class TB>
void gemm_fast(const Product& g);

}  // namespace igemm

#endif  // VOK_QUILL_MATH_IGEMM_IGEMM_CORE_H
