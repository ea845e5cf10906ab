// Arithmetic of the dense layers (InnerProduct, Gemm, MatMul) shared by every runtime revision
// (dense.cc and the legacy inner product): the product dimensions read from the
// operands' shapes, the bounds every product must respect, the element-wise bias additions and
// the batched MatMul product. It knows nothing about records: the adapters pass float pointers,
// the number of floats each buffer holds, and the shape arrays (dims, byte strides).
//
// The products themselves go to the float kernels of quill/math/blas_cpu.h through a
// GemmKernel pointer (dw_sgemm, dw_sgemm_v2p1, or a legacy wrapper around matrix_mult_neon).
#ifndef VOK_QUILL_LAYERS_DENSE_DENSE_CORE_H
#define VOK_QUILL_LAYERS_DENSE_DENSE_CORE_H

#include <cstdint>

namespace dense_core {

// C := op(A)·op(B) with the kernel contract of dw_sgemm (alpha 1, beta 0 always passed).
using GemmKernel = void (*)(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
                            const float* A, const float* B, float alpha, float beta, float* C);

// Product dimensions; all three are >= 0 once a shape has been read.
struct Mnk {
  int32_t M = 0, N = 0, K = 0;
};

inline int32_t non_negative(int32_t v) { return v < 0 ? 0 : v; }

// True when an M x K operand, a K x N operand and an M x N result fit the float counts given
// (the layout flags do not change the element counts).
inline bool product_fits(const Mnk& d, uint64_t a_floats, uint64_t b_floats, uint64_t c_floats) {
  const uint64_t m = static_cast<uint64_t>(non_negative(d.M));
  const uint64_t n = static_cast<uint64_t>(non_negative(d.N));
  const uint64_t k = static_cast<uint64_t>(non_negative(d.K));
  // A product with M or N of 0 touches no operand; K of 0 only writes C.
  if (m == 0 || n == 0) return true;
  return m * n <= c_floats && m * k <= a_floats && k * n <= b_floats;
}

// One kernel call, after product_fits. A, B and C must be distinct buffers.
inline void product(GemmKernel kernel, bool ta, bool tb, bool tc, const Mnk& d, const float* a, const float* b,
                    float* c) {
  kernel(ta ? 1 : 0, tb ? 1 : 0, tc ? 1 : 0, d.M, d.N, d.K, a, b, 1.0f, 0.0f, c);
}

// y[i] += bias[i] for i < n, never past either buffer.
inline void add_bias(float* y, uint64_t y_floats, const float* bias, uint64_t bias_floats, uint64_t n) {
  if (n > y_floats) n = y_floats;
  if (n > bias_floats) n = bias_floats;
  for (uint64_t i = 0; i < n; ++i) y[i] += bias[i];
}

// ---- Shapes ----

// InnerProduct: weight [M, K] (M = dims[0], K = dims[1]); x is a K-vector, y an M-vector.
inline Mnk ip_dims(int32_t w_ndim, const int32_t* w_dims) {
  Mnk d;
  d.M = w_ndim >= 1 ? non_negative(w_dims[0]) : 0;
  d.K = w_ndim >= 2 ? non_negative(w_dims[1]) : 0;
  d.N = 1;
  return d;
}

// Gemm: A [M, K] (or [K, M] with transa), B [K, N] (or [N, K] with transb). K is A's.
inline Mnk gemm_dims(const int32_t* a_dims, const int32_t* b_dims, bool transa, bool transb) {
  Mnk d;
  d.M = non_negative(transa ? a_dims[1] : a_dims[0]);
  d.K = non_negative(transa ? a_dims[0] : a_dims[1]);
  d.N = non_negative(transb ? b_dims[0] : b_dims[1]);
  return d;
}
// B's own K, which init compares with A's.
inline int32_t gemm_b_k(const int32_t* b_dims, bool transb) { return transb ? b_dims[1] : b_dims[0]; }

// MatMul: M and K from A's last two dimensions (M 1 for fewer than two, K 1 for a 0-D A); N
// from B's last dimension, or its second-to-last when `n_from_rows` (the current revision's
// transpose-B bit) and B has two or more dimensions.
inline Mnk matmul_dims(int32_t a_ndim, const int32_t* a_dims, int32_t b_ndim, const int32_t* b_dims,
                       bool n_from_rows) {
  Mnk d;
  d.M = a_ndim >= 2 ? non_negative(a_dims[a_ndim - 2]) : 1;
  d.K = a_ndim >= 1 ? non_negative(a_dims[a_ndim - 1]) : 1;
  if (n_from_rows && b_ndim >= 2) d.N = non_negative(b_dims[b_ndim - 2]);
  else if (b_ndim >= 1) d.N = non_negative(b_dims[b_ndim - 1]);
  else d.N = 1;
  return d;
}

// MatMul's output shape: A's number of dimensions and leading dimensions, then M and N.
// Needs 2 <= a_ndim <= 5; `out_dims` has room for five entries.
inline bool matmul_out_shape(int32_t a_ndim, const int32_t* a_dims, const Mnk& d, int32_t* out_dims) {
  if (a_ndim < 2 || a_ndim > 5) return false;
  for (int32_t i = 0; i < 5; ++i) out_dims[i] = i < a_ndim ? a_dims[i] : 0;
  out_dims[a_ndim - 2] = d.M;
  out_dims[a_ndim - 1] = d.N;
  return true;
}

// True when A has a batch dimension of 2 or more (third from last): the broadcasting forward.
inline bool matmul_broadcasts(int32_t a_ndim, const int32_t* a_dims) { return a_ndim >= 3 && a_dims[a_ndim - 3] >= 2; }

// ---- Batched MatMul ----

// Walk of the broadcasting product. Steps are in bytes; a step of 0 reuses one matrix for
// every batch of the other operand.
struct Batches {
  Mnk d;
  int64_t a_inner = 0, a_outer = 0, b_inner = 0, b_outer = 0, c_step = 0;
  int64_t outer = 1, inner = 1;
};

// The inner step is strides[ndim-3] unless that dimension is missing or 1; the outer step is
// strides[ndim-4] unless the dimensions before ndim-3 are missing or multiply to 1.
inline void batch_steps(int32_t ndim, const int32_t* dims, const int32_t* strides, int64_t* inner, int64_t* outer) {
  *inner = (ndim >= 3 && dims[ndim - 3] != 1) ? strides[ndim - 3] : 0;
  int64_t lead = 1;
  for (int32_t i = 0; i + 3 < ndim; ++i) lead *= dims[i];
  *outer = (ndim >= 4 && lead != 1) ? strides[ndim - 4] : 0;
}

inline Batches matmul_batches(int32_t a_ndim, const int32_t* a_dims, const int32_t* a_strides, int32_t b_ndim,
                              const int32_t* b_dims, const int32_t* b_strides, int32_t c_ndim, const int32_t* c_dims,
                              const int32_t* c_strides) {
  Batches g;
  g.d = matmul_dims(a_ndim, a_dims, b_ndim, b_dims, false);
  batch_steps(a_ndim, a_dims, a_strides, &g.a_inner, &g.a_outer);
  batch_steps(b_ndim, b_dims, b_strides, &g.b_inner, &g.b_outer);
  g.c_step = c_ndim >= 3 ? c_strides[c_ndim - 3] : (c_ndim >= 1 ? c_strides[0] : 0);
  g.outer = 1;
  for (int32_t i = 0; i + 3 < c_ndim; ++i) g.outer *= non_negative(c_dims[i]);
  g.inner = c_ndim >= 3 ? non_negative(c_dims[c_ndim - 3]) : 1;
  return g;
}

// True when every matrix the walk reads or writes lies inside the byte counts given, and the
// steps keep floats aligned.
inline bool batches_fit(const Batches& g, uint64_t a_bytes, uint64_t b_bytes, uint64_t c_bytes) {
  if (g.outer <= 0 || g.inner <= 0) return g.outer == 0 || g.inner == 0;
  if (g.outer > 0x7FFFFFFF || g.inner > 0x7FFFFFFF || g.outer * g.inner > 0x7FFFFFFF) return false;
  const int64_t steps[] = {g.a_inner, g.a_outer, g.b_inner, g.b_outer, g.c_step};
  for (int64_t s : steps)
    if (s < 0 || s % 4 != 0) return false;
  const uint64_t m = static_cast<uint64_t>(g.d.M), n = static_cast<uint64_t>(g.d.N), k = static_cast<uint64_t>(g.d.K);
  const uint64_t o = static_cast<uint64_t>(g.outer - 1), i = static_cast<uint64_t>(g.inner - 1);
  const uint64_t a_last = o * static_cast<uint64_t>(g.a_outer) + i * static_cast<uint64_t>(g.a_inner);
  const uint64_t b_last = o * static_cast<uint64_t>(g.b_outer) + i * static_cast<uint64_t>(g.b_inner);
  const uint64_t c_last = (static_cast<uint64_t>(g.outer) * static_cast<uint64_t>(g.inner) - 1) *
                          static_cast<uint64_t>(g.c_step);
  if (m == 0 || n == 0) return true;
  if (c_last + m * n * 4 > c_bytes) return false;
  if (k == 0) return true;
  return a_last + m * k * 4 <= a_bytes && b_last + k * n * 4 <= b_bytes;
}

// C[m, n] = sum_k A[m, k]·B[k, n] (k ascending, from 0) for every batch, after batches_fit.
inline void matmul_batched(const Batches& g, const uint8_t* a, const uint8_t* b, uint8_t* c) {
  const int32_t M = g.d.M, N = g.d.N, K = g.d.K;
  if (M <= 0 || N <= 0) return;  // empty products: nothing to write in any batch
  for (int64_t o = 0; o < g.outer; ++o) {
    const uint8_t* ao = a + o * g.a_outer;
    const uint8_t* bo = b + o * g.b_outer;
    for (int64_t i = 0; i < g.inner; ++i) {
      const float* A = reinterpret_cast<const float*>(ao + i * g.a_inner);
      const float* B = reinterpret_cast<const float*>(bo + i * g.b_inner);
      float* C = reinterpret_cast<float*>(c + (o * g.inner + i) * g.c_step);
      for (int32_t m = 0; m < M; ++m)
        for (int32_t n = 0; n < N; ++n) {
          float s = 0.0f;
          for (int32_t k = 0; k < K; ++k) s += A[m * K + k] * B[k * N + n];
          C[m * N + n] = s;
        }
    }
  }
}

}  // namespace dense_core

#endif  // VOK_QUILL_LAYERS_DENSE_DENSE_CORE_H
