// Float matrix kernels of the runtime: dw_sgemm (current revision), dw_sgemm_v2p1 (revision
// 2.1), sgemm and matrix_mult_neon (legacy runtime), the vector updates saxpy / axpy and the
// tensor-level do_gemm wrappers. Called by the dense, convolution and recurrent layers.
//
// Matrices are plain row-major float arrays without a leading dimension: an M x K matrix has
// row m at element m*K. Transposition flags are read from bit 0 only. The kernels hold no
// state, allocate nothing and take all memory from the caller; C must not overlap A or B.
// Dimensions are signed: a negative M or N is treated as 0, and so is a negative K.
// On x86-64 the vectorised kernels are picked once, at first use, from what the processor has
// (portable SSE2, AVX2+FMA or AVX-512F); every choice meets the same contract.
#ifndef VOK_QUILL_MATH_BLAS_CPU_H
#define VOK_QUILL_MATH_BLAS_CPU_H

#include <cstdint>

#include "vok/export.h"

// C := op(A) * op(B), C overwritten (never accumulated into).
//   A: M x K (A[m*K + k]), or K x M (A[k*M + m]) with transA.
//   B: K x N (B[k*N + n]), or N x K (B[n*K + k]) with transB.
//   C: M x N (C[m*N + n]), or N x M (C[n*M + m]) with transC.
// M or N of 0 writes nothing; K of 0 writes zeros. alpha must be 1 and beta 0: other values
// log "assert(alpha==1.f && beta==0.f) FAILED" and the product is computed unscaled.
// Each result equals the plain k-ascending loop to within float rounding (the vectorised
// path sums in another order).
VOK_API void dw_sgemm(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                      int32_t K, const float* A, const float* B, float alpha, float beta,
                      float* C);
// Revision 2.1 twin: same contract and messages.
VOK_API void dw_sgemm_v2p1(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                           int32_t K, const float* A, const float* B, float alpha, float beta,
                           float* C);

// Legacy kernel, same contract as dw_sgemm (its alpha/beta message names its source line).
// With all flags clear and N == 1, or with only transB set, the product is matrix_mult_neon's.
VOK_API void sgemm(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                   int32_t K, const float* A, const float* B, float alpha, float beta, float* C);

// C[m*N + n] = sum_k A[m*K + k] * B[n*K + k]: A (M x K) times the transpose of B (N x K).
// Blocked for 4-lane vectors, which fixes the summation order of every element:
//  - rows below M rounded down to 4 and columns below N rounded down to 4 (only when N >= 4):
//    four lane sums over k in steps of 4, reduced pairwise ((l0+l1)+(l2+l3)), then the
//    remaining K mod 4 products added one by one;
//  - every other element: eight lane sums over k in steps of 8, lanes i and i+4 added, the
//    four results reduced pairwise, then the remaining K mod 8 products one by one.
// Products are fused multiply-adds where the vector unit fuses them (arm64; x86-64 processors
// with AVX2+FMA, whose kernels are chosen at run time), so the last bits depend on the processor.
VOK_API void matrix_mult_neon(const float* A, const float* B, float* C, int32_t M, int32_t N,
                              int32_t K);

// y[i] += a * x[i] for i < n (a == 1 adds x[i] directly).
VOK_API void saxpy(int32_t n, const float* x, float* y, float a);
VOK_API void dw_saxpy_v2p1(int32_t n, const float* x, float* y, float a);
// The same on 32-bit integers, wrapping on overflow (two's complement).
VOK_API void axpy(int32_t n, int32_t a, const int32_t* x, int32_t* y);
VOK_API void dw_axpy_v2p1(int32_t n, int32_t a, const int32_t* x, int32_t* y);

// Tensor wrappers (blas_cpu_tensor.cc): the product of the tensors' float data, alpha 1 and
// beta 0, flags reduced to bit 0. The _with_offset forms add byte offsets to the three data
// pointers. A product that would reach outside a tensor's buffer (or a tensor without one)
// is refused: it logs "assert(%s) FAILED" naming the operand and leaves C untouched.
struct Tensor;
struct Tensor_V2P1;
// A whose data_type is not float32 logs "Not supported GEMM inputs A:%d, B:%d!!!" and
// computes nothing.
VOK_API void do_gemm(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                     int32_t K, const Tensor* A, const Tensor* B, Tensor* C);
VOK_API void do_gemm_with_offset(int32_t transA, int32_t transB, int32_t transC, int32_t M,
                                 int32_t N, int32_t K, const Tensor* A, const Tensor* B,
                                 Tensor* C, int32_t offset_a, int32_t offset_b, int32_t offset_c);
// The same without the type check.
VOK_API void do_gemm_f32_f32_f32(int32_t transA, int32_t transB, int32_t transC, int32_t M,
                                 int32_t N, int32_t K, const Tensor* A, const Tensor* B,
                                 Tensor* C);
VOK_API void do_gemm_with_offset_f32_f32_f32(int32_t transA, int32_t transB, int32_t transC,
                                             int32_t M, int32_t N, int32_t K, const Tensor* A,
                                             const Tensor* B, Tensor* C, int32_t offset_a,
                                             int32_t offset_b, int32_t offset_c);
// Revision 2.1: no type check; C's element size other than 4 logs "C->elem_size == 4" and
// the product is still computed (within C's buffer).
VOK_API void do_gemm_v2p1(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                          int32_t K, const Tensor_V2P1* A, const Tensor_V2P1* B, Tensor_V2P1* C);
VOK_API void do_gemm_with_offset_v2p1(int32_t transA, int32_t transB, int32_t transC, int32_t M,
                                      int32_t N, int32_t K, const Tensor_V2P1* A,
                                      const Tensor_V2P1* B, Tensor_V2P1* C, int32_t offset_a,
                                      int32_t offset_b, int32_t offset_c);

#endif  // VOK_QUILL_MATH_BLAS_CPU_H
