// Exported integer matrix products: gemm_s32_<A>_<B> (packed row-major operands with
// transposition flags, indexed as dw_sgemm in blas_cpu.h) and dw_igemm_s32_<A>_v2p1<B> (fully
// strided operands). Raw 32-bit sums of widened products: no requantisation, rounding,
// saturation or zero point. Nothing inside the library calls them.
//
// Elements are widened by their signedness; each output is the sum over k of A * B, computed
// modulo 2^32: a sum or an s32 product beyond the 32-bit range wraps as two's complement
// (identically on every target and for every summation order). C is overwritten, never
// accumulated into, and must not overlap A or B. The kernels allocate nothing.
#ifndef VOK_QUILL_MATH_IGEMM_IGEMM_H
#define VOK_QUILL_MATH_IGEMM_IGEMM_H

#include <cstdint>

#include "vok/export.h"

extern "C" {

// C := op(A) op(B). A is M x K (A[m*K + k]) or, with bit 0 of transA, K x M (A[k*M + m]); B is
// K x N (B[k*N + n]) or, with transB, N x K (B[n*K + k]); C is written M x N (C[m*N + n]) or,
// with transC, N x M (C[n*M + m]). M or N <= 0 writes nothing; K <= 0 writes zeros.
#define VOK_GEMM_S32(a_name, a_type, b_name, b_type)                                         \
  VOK_API void gemm_s32_##a_name##_##b_name(int32_t transA, int32_t transB, int32_t transC,   \
                                            int32_t M, int32_t N, int32_t K, const a_type* A, \
                                            const b_type* B, int32_t* C);
VOK_GEMM_S32(s8, int8_t, s8, int8_t)
VOK_GEMM_S32(s8, int8_t, s16, int16_t)
VOK_GEMM_S32(s8, int8_t, s32, int32_t)
VOK_GEMM_S32(s16, int16_t, s16, int16_t)
VOK_GEMM_S32(s16, int16_t, s32, int32_t)
VOK_GEMM_S32(u8, uint8_t, s8, int8_t)
VOK_GEMM_S32(u8, uint8_t, s16, int16_t)
VOK_GEMM_S32(u8, uint8_t, s32, int32_t)
VOK_GEMM_S32(u16, uint16_t, s8, int8_t)
VOK_GEMM_S32(u16, uint16_t, s16, int16_t)
VOK_GEMM_S32(u16, uint16_t, s32, int32_t)
#undef VOK_GEMM_S32

// For m < M, n < N: C[m*c_row_step + n*c_col_step] =
//   sum over k < K of A[m*a_row_step + k*a_k_step] * B[n*b_col_step + k*b_k_step],
// the A and B steps in bytes (any value, no alignment needed), the C steps in elements.
// M < 1 or N < 1 writes nothing; K < 1 writes zeros.
#define VOK_DW_IGEMM_S32(a_name, a_type, b_name, b_type)                                     \
  VOK_API void dw_igemm_s32_##a_name##_v2p1##b_name(                                          \
      int32_t M, int32_t N, int32_t K, const a_type* A, int32_t a_row_step, int32_t a_k_step, \
      const b_type* B, int32_t b_k_step, int32_t b_col_step, int32_t* C, int32_t c_row_step,  \
      int32_t c_col_step);
VOK_DW_IGEMM_S32(u8, uint8_t, s8, int8_t)
VOK_DW_IGEMM_S32(u8, uint8_t, s16, int16_t)
VOK_DW_IGEMM_S32(u8, uint8_t, s32, int32_t)
VOK_DW_IGEMM_S32(u16, uint16_t, s8, int8_t)
VOK_DW_IGEMM_S32(u16, uint16_t, s16, int16_t)
VOK_DW_IGEMM_S32(u16, uint16_t, s32, int32_t)
VOK_DW_IGEMM_S32(s8, int8_t, u8, uint8_t)
VOK_DW_IGEMM_S32(s8, int8_t, s8, int8_t)
VOK_DW_IGEMM_S32(s8, int8_t, s16, int16_t)
VOK_DW_IGEMM_S32(s8, int8_t, s32, int32_t)
VOK_DW_IGEMM_S32(s16, int16_t, s8, int8_t)
VOK_DW_IGEMM_S32(s16, int16_t, s16, int16_t)
VOK_DW_IGEMM_S32(s16, int16_t, s32, int32_t)
#undef VOK_DW_IGEMM_S32

}  // extern "C"

#endif  // VOK_QUILL_MATH_IGEMM_IGEMM_H
