// Exported integer matrix products: each member maps its arguments onto one strided product
// (igemm_core.h) and runs gemm_fast, whose loop order depends on which operand is contiguous.
#include "quill/math/igemm/igemm.h"

#include "quill/math/igemm/igemm_core.h"

namespace igemm {

namespace {

// Multiplies integer matrices of mixed element widths into 32-bit results, overwriting C. The two
// front ends, packed and strided, only translate their arguments into a Product of sizes, base
// pointers and steps; gemm_fast then picks a loop order from the steps. Steps for A and B count
// bytes, while steps for C count 32-bit elements, and mixing the two up reads or writes the wrong
// places. The block loops here sum in unsigned 32-bit arithmetic, so overflow wraps and the order
// of summation cannot change a result.
constexpr int kBlock = 64;  // outputs accumulated together on the stack (256 bytes)

// B contiguous along n: for each row m, blocks of C[m][n0 .. n0+63] += A(m, k) * B(k, n0 ..).
template <class TA, class TB>
void gemm_rows(const Product& g) {
  // Unsigned, because signed overflow would be undefined. Negative inputs still work modulo 2^32:
  // -2 * 3 is 0xFFFFFFFE * 3, which wraps to 0xFFFFFFFA, or -6.
  uint32_t acc[kBlock];
  for (ptrdiff_t m = 0; m < g.M; ++m) {
    for (ptrdiff_t n0 = 0; n0 < g.N; n0 += kBlock) {
      // The last block may be short: N = 100 runs as 64 and then 36.
      const int nb = g.N - n0 < kBlock ? static_cast<int>(g.N - n0) : kBlock;
      for (int j = 0; j < nb; ++j) acc[j] = 0;
      for (ptrdiff_t k = 0; k < g.K; ++k) {
        // One element of A stays fixed while the inner loop walks adjacent elements of B, which
        // suits vectorisation. That inner loop steps by sizeof(TB), not by b_n, so calling this
        // with any other b_n would read the wrong elements.
        const uint32_t a = static_cast<uint32_t>(load<TA>(g.A + m * g.a_m + k * g.a_k));
        const uint8_t* b = g.B + n0 * g.b_n + k * g.b_k;
        for (int j = 0; j < nb; ++j) acc[j] += a * static_cast<uint32_t>(load<TB>(b + j * ptrdiff_t{sizeof(TB)}));
      }
      // C is touched once per output, after all K terms are summed, so its steps need not be
      // contiguous.
      for (int j = 0; j < nb; ++j) g.C[m * g.c_m + (n0 + j) * g.c_n] = static_cast<int32_t>(acc[j]);
    }
  }
}

// A contiguous along m: for each column n, blocks of C[m0 .. m0+63][n] += A(m0 .., k) * B(k, n).
template <class TA, class TB>
void gemm_cols(const Product& g) {
  // The mirror image of gemm_rows: B supplies the fixed factor and the inner loop steps through A
  // by sizeof(TA), which requires a_m to equal that size.
  uint32_t acc[kBlock];
  for (ptrdiff_t n = 0; n < g.N; ++n) {
    for (ptrdiff_t m0 = 0; m0 < g.M; m0 += kBlock) {
      const int mb = g.M - m0 < kBlock ? static_cast<int>(g.M - m0) : kBlock;
      for (int i = 0; i < mb; ++i) acc[i] = 0;
      for (ptrdiff_t k = 0; k < g.K; ++k) {
        const uint32_t b = static_cast<uint32_t>(load<TB>(g.B + n * g.b_n + k * g.b_k));
        const uint8_t* a = g.A + m0 * g.a_m + k * g.a_k;
        for (int i = 0; i < mb; ++i) acc[i] += static_cast<uint32_t>(load<TA>(a + i * ptrdiff_t{sizeof(TA)})) * b;
      }
      for (int i = 0; i < mb; ++i) g.C[(m0 + i) * g.c_m + n * g.c_n] = static_cast<int32_t>(acc[i]);
    }
  }
}

}  // namespace

template <class TA, class TB>
void gemm_fast(const Product& g) {
  // Empty outputs return before anything is written. An empty K is different: the outputs exist
  // and each is an empty sum, so C is still filled with zeros.
  if (g.M <= 0 || g.N <= 0) return;
  if (g.K <= 0) {
    gemm_portable<TA, TB>(g);  // zeros
  } else if (g.a_k == ptrdiff_t{sizeof(TA)} && g.b_k == ptrdiff_t{sizeof(TB)}) {
    // Both operands are contiguous along k, so each output is one dot product. This test precedes
    // the other two and wins when several hold, as for a plain packed A with N = 1. Packed calls
    // with K > 0 always match one of the three contiguous cases, so only strided calls reach the
    // general loop there.
    for (ptrdiff_t m = 0; m < g.M; ++m)
      for (ptrdiff_t n = 0; n < g.N; ++n)
        g.C[m * g.c_m + n * g.c_n] = static_cast<int32_t>(dot_simd<TA, TB>(g.A + m * g.a_m, g.B + n * g.b_n, g.K));
  } else if (g.b_n == ptrdiff_t{sizeof(TB)}) {
    gemm_rows<TA, TB>(g);
  } else if (g.a_m == ptrdiff_t{sizeof(TA)}) {
    gemm_cols<TA, TB>(g);
  } else {
    gemm_portable<TA, TB>(g);
  }
}

// Explicit instantiation emits both templates for the listed pairs, so other translation units can
// link against them. The list holds the same thirteen pairs as the strided exports at the end.
#define VOK_IGEMM_PAIR(TA, TB)                                \
  template void gemm_portable<TA, TB>(const Product&);        \
  template void gemm_fast<TA, TB>(const Product&);
VOK_IGEMM_PAIR(int8_t, int8_t)
VOK_IGEMM_PAIR(int8_t, uint8_t)
VOK_IGEMM_PAIR(int8_t, int16_t)
VOK_IGEMM_PAIR(int8_t, int32_t)
VOK_IGEMM_PAIR(int16_t, int8_t)
VOK_IGEMM_PAIR(int16_t, int16_t)
VOK_IGEMM_PAIR(int16_t, int32_t)
VOK_IGEMM_PAIR(uint8_t, int8_t)
VOK_IGEMM_PAIR(uint8_t, int16_t)
VOK_IGEMM_PAIR(uint8_t, int32_t)
VOK_IGEMM_PAIR(uint16_t, int8_t)
VOK_IGEMM_PAIR(uint16_t, int16_t)
VOK_IGEMM_PAIR(uint16_t, int32_t)
#undef VOK_IGEMM_PAIR

}  // namespace igemm

namespace {

template <class TA, class TB>
void packed(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
            const TA* A, const TB* B, int32_t* C) {
  if (M <= 0 || N <= 0) return;
  constexpr ptrdiff_t sa = sizeof(TA), sb = sizeof(TB);
  igemm::Product g;
  g.M = M;
  g.N = N;
  g.K = K;
  g.A = reinterpret_cast<const uint8_t*>(A);
  // Only bit 0 of a transpose argument counts. For int16_t with M = 2 and K = 3, a plain A has a_m
  // = 6 and a_k = 2 bytes; a transposed one has a_m = 2 and a_k = 4. The ptrdiff_t element size
  // makes these products wider than 32 bits on 64-bit targets.
  g.a_m = (transA & 1) ? sa : K * sa;
  g.a_k = (transA & 1) ? M * sa : sa;
  g.B = reinterpret_cast<const uint8_t*>(B);
  g.b_n = (transB & 1) ? K * sb : sb;
  g.b_k = (transB & 1) ? sb : N * sb;
  g.C = C;
  // No element size here, since C is indexed as int32_t: N elements to the next row, or M to the
  // next column when transposed.
  g.c_m = (transC & 1) ? 1 : N;
  g.c_n = (transC & 1) ? M : 1;
  igemm::gemm_fast<TA, TB>(g);
}

template <class TA, class TB>
void strided(int32_t M, int32_t N, int32_t K, const TA* A, int32_t a_row_step, int32_t a_k_step,
             const TB* B, int32_t b_k_step, int32_t b_col_step, int32_t* C, int32_t c_row_step,
             int32_t c_col_step) {
  if (M < 1 || N < 1) return;
  // The initialiser is positional, and B's steps swap places: the caller gives the k step first,
  // while Product takes the column step first. Steps pass through unscaled, so callers give bytes
  // for A and B and elements for C.
  const igemm::Product g{M, N, K, reinterpret_cast<const uint8_t*>(A), a_row_step, a_k_step,
                         reinterpret_cast<const uint8_t*>(B), b_col_step, b_k_step, C, c_row_step,
                         c_col_step};
  igemm::gemm_fast<TA, TB>(g);
}

}  // namespace

// The name tokens shape only the exported symbol, while the element types select the template by
// deduction, so each entry must keep the two in agreement, such as s16 with int16_t.
#define VOK_GEMM_S32(a_name, a_type, b_name, b_type)                                              \
  void gemm_s32_##a_name##_##b_name(int32_t transA, int32_t transB, int32_t transC, int32_t M,     \
                                    int32_t N, int32_t K, const a_type* A, const b_type* B,         \
                                    int32_t* C) {                                                  \
    packed(transA, transB, transC, M, N, K, A, B, C);                                              \
  }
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

#define VOK_DW_IGEMM_S32(a_name, a_type, b_name, b_type)                                          \
  void dw_igemm_s32_##a_name##_v2p1##b_name(int32_t M, int32_t N, int32_t K, const a_type* A,     \
                                            int32_t a_row_step, int32_t a_k_step, const b_type* B, \
                                            int32_t b_k_step, int32_t b_col_step, int32_t* C,      \
                                            int32_t c_row_step, int32_t c_col_step) {              \
    strided(M, N, K, A, a_row_step, a_k_step, B, b_k_step, b_col_step, C, c_row_step, c_col_step); \
  }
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
