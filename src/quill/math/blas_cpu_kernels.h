// The vectorised float matrix products behind dw_sgemm / sgemm and matrix_mult_neon, written
// once for every instruction set. Each translation unit that includes this file is compiled
// for one set (blas_cpu_simd.cc: the build's own flags; blas_cpu_avx2.cc: AVX2+FMA;
// blas_cpu_avx512.cc: AVX-512F) and publishes the kernels below through a BlasKernels table;
// blas_cpu.cc picks one table at run time. Everything here has internal linkage, so the copies
// compiled with different flags never meet at link time.
//
// Register-tiled kernels read the operands in place: no packing and no buffers beyond a few
// vectors on the stack. AVX2+FMA, AVX-512F and arm64 NEON get intrinsics; other targets use
// 4-lane GCC vectors, and the narrowest edges plain scalar code.
//
// Two kernel shapes cover every flag combination of dw_sgemm:
//  - outer: one operand is contiguous along an output index j; a tile of MR x (NV vectors)
//    results accumulates broadcast(S[i][k]) * V[k][j..] for k ascending, so every result is
//    one k-ascending chain as in the plain loop (fused where the target fuses). k runs in
//    chunks that keep the vector operand's slice in L1; partial sums wait in C in between;
//  - dot: both operands are contiguous along k; a tile of MR x NR vector accumulators sums
//    8 lanes over k, reduced and finished with the K mod 8 remaining products.
// Edges along j are covered by one last tile shifted back to end at the edge: its overlap is
// recomputed with identical operations, so the values written twice are the same.
// matrix_mult_neon's fixed blocking uses the dot kernel for its leftover elements and a
// 4-lane block kernel (block4) for the rest.
#ifndef VOK_QUILL_MATH_BLAS_CPU_KERNELS_H
#define VOK_QUILL_MATH_BLAS_CPU_KERNELS_H

#include <cstddef>

#include "quill/math/blas_cpu_core.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define VOK_BLAS_AVX2 1
#if defined(__AVX512F__)
#define VOK_BLAS_AVX512 1
#endif
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VOK_BLAS_NEON 1
#endif

namespace {

// The vector unit fuses multiply-adds on these targets; the scalar edges fuse them too, so that
// matrix_mult_neon's results match its lane-by-lane reference for the same instruction set.
#if VOK_BLAS_AVX2 || VOK_BLAS_NEON
constexpr bool kFused = true;
inline float madd(float acc, float a, float b) { return __builtin_fmaf(a, b, acc); }
#else
constexpr bool kFused = false;
inline float madd(float acc, float a, float b) { return acc + a * b; }
#endif

// ---------------------------------------------------------------------------------------------
// Lane types. Each provides V, W (lanes), load/store (unaligned), set1, zero, fma(acc, a, b) =
// acc + a*b (fused on AVX2 and NEON, as madd), and for the dot kernel hsum.

struct S1 {  // one lane, for the narrowest edges
  using V = float;
  static constexpr int W = 1;
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  static V set1(float x) { return x; }
  static V zero() { return 0.0f; }
  static V fma(V acc, V a, V b) { return madd(acc, a, b); }
};

#if VOK_BLAS_AVX2
struct F4 {
  using V = __m128;
  static constexpr int W = 4;
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_storeu_ps(p, v); }
  static V set1(float x) { return _mm_set1_ps(x); }
  static V zero() { return _mm_setzero_ps(); }
  static V fma(V acc, V a, V b) { return _mm_fmadd_ps(a, b, acc); }
};
struct F8 {
  using V = __m256;
  static constexpr int W = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V zero() { return _mm256_setzero_ps(); }
  static V fma(V acc, V a, V b) { return _mm256_fmadd_ps(a, b, acc); }
  // Lanes i and i+4 added, then ((s0+s1)+(s2+s3)).
  static float hsum(V v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_hadd_ps(s, s);
    s = _mm_hadd_ps(s, s);
    return _mm_cvtss_f32(s);
  }
};
#if VOK_BLAS_AVX512
struct F16 {
  using V = __m512;
  static constexpr int W = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V zero() { return _mm512_setzero_ps(); }
  static V fma(V acc, V a, V b) { return _mm512_fmadd_ps(a, b, acc); }
};
#endif
#elif VOK_BLAS_NEON
struct F4 {
  using V = float32x4_t;
  static constexpr int W = 4;
  static V load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, V v) { vst1q_f32(p, v); }
  static V set1(float x) { return vdupq_n_f32(x); }
  static V zero() { return vdupq_n_f32(0.0f); }
  static V fma(V acc, V a, V b) { return vfmaq_f32(acc, a, b); }
  // ((l0+l1)+(l2+l3)).
  static float hsum(V v) {
    const float32x4_t p = vpaddq_f32(v, v);
    return vgetq_lane_f32(vpaddq_f32(p, p), 0);
  }
};
struct F8 {  // two 4-lane registers: lanes 0-3 and 4-7
  struct V {
    float32x4_t lo, hi;
  };
  static constexpr int W = 8;
  static V load(const float* p) { return {vld1q_f32(p), vld1q_f32(p + 4)}; }
  static void store(float* p, V v) {
    vst1q_f32(p, v.lo);
    vst1q_f32(p + 4, v.hi);
  }
  static V set1(float x) { return {vdupq_n_f32(x), vdupq_n_f32(x)}; }
  static V zero() { return {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)}; }
  static V fma(V acc, V a, V b) { return {vfmaq_f32(acc.lo, a.lo, b.lo), vfmaq_f32(acc.hi, a.hi, b.hi)}; }
  static float hsum(V v) { return F4::hsum(vaddq_f32(v.lo, v.hi)); }
};
#else
typedef float v4f __attribute__((vector_size(16)));
struct F4 {
  using V = v4f;
  static constexpr int W = 4;
  static V load(const float* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(float* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
  static V set1(float x) { return V{x, x, x, x}; }
  static V zero() { return V{0.0f, 0.0f, 0.0f, 0.0f}; }
  static V fma(V acc, V a, V b) { return acc + a * b; }
  static float hsum(V v) { return (v[0] + v[1]) + (v[2] + v[3]); }
};
struct F8 {
  struct V {
    v4f lo, hi;
  };
  static constexpr int W = 8;
  static V load(const float* p) { return {F4::load(p), F4::load(p + 4)}; }
  static void store(float* p, V v) {
    F4::store(p, v.lo);
    F4::store(p + 4, v.hi);
  }
  static V set1(float x) { return {F4::set1(x), F4::set1(x)}; }
  static V zero() { return {F4::zero(), F4::zero()}; }
  static V fma(V acc, V a, V b) { return {acc.lo + a.lo * b.lo, acc.hi + a.hi * b.hi}; }
  static float hsum(V v) { return F4::hsum(v.lo + v.hi); }
};
#endif

// Widest vector of the outer kernel and its tile: MR rows by NV vectors, chosen so that the
// accumulators, the NV loaded vectors and one broadcast fit the register file.
#if VOK_BLAS_AVX512
using TMain = F16;  // 32 registers: 8 x 2 accumulators, 2 loaded, 1 broadcast
constexpr int kOuterNV = 2;
constexpr int kOuterMR = 8;
#elif VOK_BLAS_AVX2
using TMain = F8;  // 16 registers: 6 x 2 accumulators, 2 loaded, 1 broadcast
constexpr int kOuterNV = 2;
constexpr int kOuterMR = 6;
#elif VOK_BLAS_NEON
using TMain = F4;  // 32 registers: 6 x 4 accumulators
constexpr int kOuterNV = 4;
constexpr int kOuterMR = 6;
#else
using TMain = F4;
constexpr int kOuterNV = 2;
constexpr int kOuterMR = 6;
#endif

// ---------------------------------------------------------------------------------------------
// Outer kernel: R(i, j) = sum_k S[i*s_i + k*s_k] * V[k*v_k + j], stored at c[i*c_i + j*c_j].

struct Outer {
  const float* s;
  ptrdiff_t s_i, s_k;
  const float* v;
  ptrdiff_t v_k;
  float* c;
  ptrdiff_t c_i, c_j;
  int32_t I, J, K;
};

// Rows [i0, i0+MR), columns [j0, j0+NV*W), products k0 <= k < k1. The first chunk of k
// starts the sums at zero; later ones continue from the partial sums stored in C, so the
// chain of every result is the same as in one pass.
template <class T, int MR, int NV>
void outer_tile(const Outer& p, ptrdiff_t i0, ptrdiff_t j0, int32_t k0, int32_t k1, bool first) {
  using V = typename T::V;
  constexpr int W = T::W;
  V acc[MR][NV];
  if (first) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) acc[r][v] = T::zero();
  } else if (p.c_j == 1) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) acc[r][v] = T::load(p.c + (i0 + r) * p.c_i + j0 + v * W);
  } else {
    for (int r = 0; r < MR; ++r) {
      for (int v = 0; v < NV; ++v) {
        float tmp[W];
        for (int l = 0; l < W; ++l) tmp[l] = p.c[(i0 + r) * p.c_i + (j0 + v * W + l) * p.c_j];
        acc[r][v] = T::load(tmp);
      }
    }
  }
  const float* sp = p.s + i0 * p.s_i + k0 * p.s_k;
  const float* vp = p.v + j0 + k0 * p.v_k;
  const ptrdiff_t s_i = p.s_i;
  for (int32_t k = k0; k < k1; ++k) {
    V b[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) b[v] = T::load(vp + v * W);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const V a = T::set1(sp[r * s_i]);
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) acc[r][v] = T::fma(acc[r][v], a, b[v]);
    }
    sp += p.s_k;
    vp += p.v_k;
  }
  if (p.c_j == 1) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) T::store(p.c + (i0 + r) * p.c_i + j0 + v * W, acc[r][v]);
  } else {
    for (int r = 0; r < MR; ++r) {
      for (int v = 0; v < NV; ++v) {
        float tmp[W];
        T::store(tmp, acc[r][v]);
        for (int l = 0; l < W; ++l) p.c[(i0 + r) * p.c_i + (j0 + v * W + l) * p.c_j] = tmp[l];
      }
    }
  }
}

// All rows of one column block for one chunk of k: tiles of MR rows, the rest in tiles of
// 4, 2 and 1.
template <class T, int MR, int NV>
void outer_rows(const Outer& p, ptrdiff_t j0, int32_t k0, int32_t k1, bool first) {
  ptrdiff_t i = 0;
  for (; i + MR <= p.I; i += MR) outer_tile<T, MR, NV>(p, i, j0, k0, k1, first);
  if constexpr (MR > 4)
    for (; i + 4 <= p.I; i += 4) outer_tile<T, 4, NV>(p, i, j0, k0, k1, first);
  if constexpr (MR > 2)
    for (; i + 2 <= p.I; i += 2) outer_tile<T, 2, NV>(p, i, j0, k0, k1, first);
  if constexpr (MR > 1)
    if (i < p.I) outer_tile<T, 1, NV>(p, i, j0, k0, k1, first);
}

// One column block, k in chunks whose slice of the vector operand stays in the L1 cache
// while every row tile passes over it. A single row tile reuses nothing: one chunk.
constexpr int32_t kOuterKc = 256;
template <class T, int MR, int NV>
void outer_block(const Outer& p, ptrdiff_t j0) {
  const int32_t kc = p.I > MR ? kOuterKc : p.K;
  for (int32_t k0 = 0; k0 < p.K; k0 += kc)
    outer_rows<T, MR, NV>(p, j0, k0, p.K - k0 > kc ? k0 + kc : p.K, k0 == 0);
}

// Rows per tile of the single-vector column tail: more rows keep enough sums in flight.
constexpr int kOuterTailMR = 12;

// Columns [0, J) in blocks of NV*W; needs J >= NV*W. The columns left over are covered by one
// block shifted back to end at J (its overlap is recomputed from scratch, with the same
// operations, so the values written twice are equal), or by a single vector when that is
// enough.
template <class T, int MR, int NV>
void outer_cols(const Outer& p) {
  constexpr ptrdiff_t kBlock = NV * T::W;
  ptrdiff_t j = 0;
  for (; j + kBlock <= p.J; j += kBlock) outer_block<T, MR, NV>(p, j);
  if (j == p.J) return;
  if constexpr (NV > 1) {
    if (p.J - j <= T::W) {
      outer_block<T, kOuterTailMR, 1>(p, p.J - T::W);
      return;
    }
  }
  outer_block<T, MR, NV>(p, p.J - kBlock);
}

// Fewer than four columns over one to three rows: vectors along j would be mostly empty and a
// single chain per result waits on every multiply-add, so each result is a dot product along k
// in four interleaved partial sums, ((l0+l1)+(l2+l3)) and then the K mod 4 rest.
void outer_narrow(const Outer& p) {
  for (ptrdiff_t i = 0; i < p.I; ++i) {
    for (ptrdiff_t j = 0; j < p.J; ++j) {
      const float* s = p.s + i * p.s_i;
      const float* v = p.v + j;
      const ptrdiff_t s_k = p.s_k, v_k = p.v_k;
      float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
      int32_t k = 0;
      for (; k + 4 <= p.K; k += 4) {
        l0 = madd(l0, s[k * s_k], v[k * v_k]);
        l1 = madd(l1, s[(k + 1) * s_k], v[(k + 1) * v_k]);
        l2 = madd(l2, s[(k + 2) * s_k], v[(k + 2) * v_k]);
        l3 = madd(l3, s[(k + 3) * s_k], v[(k + 3) * v_k]);
      }
      float r = (l0 + l1) + (l2 + l3);
      for (; k < p.K; ++k) r = madd(r, s[k * s_k], v[k * v_k]);
      p.c[i * p.c_i + j * p.c_j] = r;
    }
  }
}

#if VOK_BLAS_AVX2
// Two packed columns (V is K x 2, row k at 2k) and rows contiguous along k: V is read as one
// flat array, against S's values each repeated twice, so the even lanes sum column 0 and the
// odd ones column 1; four interleaved accumulators over k in steps of 16.
void outer_pair(const Outer& p) {
  const __m256i dup = _mm256_set_epi32(3, 3, 2, 2, 1, 1, 0, 0);
  for (ptrdiff_t i = 0; i < p.I; ++i) {
    const float* s = p.s + i * p.s_i;
    const float* v = p.v;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    int32_t k = 0;
    for (; k + 16 <= p.K; k += 16) {
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) {
        const __m256 a =
            _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(s + k + 4 * u)), dup);
        acc[u] = _mm256_fmadd_ps(a, _mm256_loadu_ps(v + 2 * (k + 4 * u)), acc[u]);
      }
    }
    for (; k + 4 <= p.K; k += 4) {
      const __m256 a = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(s + k)), dup);
      acc[0] = _mm256_fmadd_ps(a, _mm256_loadu_ps(v + 2 * k), acc[0]);
    }
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));  // lane 0: column 0, lane 1: column 1
    float r0 = _mm_cvtss_f32(h), r1 = _mm_cvtss_f32(_mm_shuffle_ps(h, h, 1));
    for (; k < p.K; ++k) {
      r0 = madd(r0, s[k], v[2 * k]);
      r1 = madd(r1, s[k], v[2 * k + 1]);
    }
    p.c[i * p.c_i] = r0;
    p.c[i * p.c_i + p.c_j] = r1;
  }
}
#endif

void outer(const Outer& p) {
  constexpr int W = TMain::W;
  if (p.I == 1 && p.J >= 4 * kOuterNV * W) {
    // A single row or two: more vectors per tile keep enough independent sums in flight.
    outer_cols<TMain, 1, 4 * kOuterNV>(p);
  } else if (p.I == 2 && p.J >= 2 * kOuterNV * W) {
    outer_cols<TMain, 2, 2 * kOuterNV>(p);
  } else if (W > 8 && p.I == 1 && p.J >= 64) {
    outer_cols<F8, 1, 8>(p);
  } else if (W > 8 && p.I == 2 && p.J >= 32) {
    outer_cols<F8, 2, 4>(p);
  } else if (p.J >= kOuterNV * W) {
    outer_cols<TMain, kOuterMR, kOuterNV>(p);
  } else if (p.J >= W) {
    outer_cols<TMain, kOuterTailMR, 1>(p);
  } else if (W > 8 && p.J >= 8) {
    outer_cols<F8, kOuterTailMR, 1>(p);
  } else if (W > 4 && p.J >= 4) {
    outer_cols<F4, kOuterTailMR, 1>(p);
  } else if (p.I < 4) {
#if VOK_BLAS_AVX2
    if (p.J == 2 && p.v_k == 2 && p.s_k == 1) {
      outer_pair(p);
      return;
    }
#endif
    outer_narrow(p);
  } else {
    outer_cols<S1, kOuterTailMR, 1>(p);
  }
}

// ---------------------------------------------------------------------------------------------
// Dot kernel: R(i, j) = sum_k a[i*a_i + k] * b[j*b_j + k], stored at c[i*c_i + j*c_j]. The
// 8-lane sums and their reduction are those of matrix_mult_neon's leftover elements.

struct Dot {
  const float* a;
  ptrdiff_t a_i;
  const float* b;
  ptrdiff_t b_j;
  float* c;
  ptrdiff_t c_i, c_j;
  int32_t K;
};

template <int MR, int NR>
void dot_tile(const Dot& p, ptrdiff_t i0, ptrdiff_t j0) {
  using T = F8;
  using V = T::V;
  V acc[MR][NR];
  const float* ap[MR];
  const float* bp[NR];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) ap[r] = p.a + (i0 + r) * p.a_i;
#pragma GCC unroll 16
  for (int c = 0; c < NR; ++c) bp[c] = p.b + (j0 + c) * p.b_j;
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 16
    for (int c = 0; c < NR; ++c) acc[r][c] = T::zero();
  int32_t k = 0;
  for (; k + 8 <= p.K; k += 8) {
    V a[MR];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) a[r] = T::load(ap[r] + k);
#pragma GCC unroll 16
    for (int c = 0; c < NR; ++c) {
      const V b = T::load(bp[c] + k);
#pragma GCC unroll 16
      for (int r = 0; r < MR; ++r) acc[r][c] = T::fma(acc[r][c], a[r], b);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (int c = 0; c < NR; ++c) {
      float s = T::hsum(acc[r][c]);
      for (int32_t kk = k; kk < p.K; ++kk) s = madd(s, ap[r][kk], bp[c][kk]);
      p.c[(i0 + r) * p.c_i + (j0 + c) * p.c_j] = s;
    }
  }
}

// Columns [j0, j1) of rows [i0, i0+MR): tiles of NR columns, then 4, 2, 1.
template <int MR, int NR>
void dot_cols(const Dot& p, ptrdiff_t i0, ptrdiff_t j0, ptrdiff_t j1) {
  ptrdiff_t j = j0;
  for (; j + NR <= j1; j += NR) dot_tile<MR, NR>(p, i0, j);
  if constexpr (NR > 4) {
    if (j + 4 <= j1) {
      dot_tile<MR, 4>(p, i0, j);
      j += 4;
    }
  }
  if constexpr (NR > 2) {
    if (j + 2 <= j1) {
      dot_tile<MR, 2>(p, i0, j);
      j += 2;
    }
  }
  if constexpr (NR > 1) {
    if (j < j1) dot_tile<MR, 1>(p, i0, j);
  }
}

// The rectangle of rows [i0, i1) and columns [j0, j1).
template <int MR, int NR>
void dot_rect(const Dot& p, ptrdiff_t i0, ptrdiff_t i1, ptrdiff_t j0, ptrdiff_t j1) {
  ptrdiff_t i = i0;
  for (; i + MR <= i1; i += MR) dot_cols<MR, NR>(p, i, j0, j1);
  if constexpr (MR > 4) {
    if (i + 4 <= i1) {
      dot_cols<4, NR>(p, i, j0, j1);
      i += 4;
    }
  }
  if constexpr (MR > 2) {
    if (i + 2 <= i1) {
      dot_cols<2, NR>(p, i, j0, j1);
      i += 2;
    }
  }
  if constexpr (MR > 1) {
    if (i < i1) dot_cols<1, NR>(p, i, j0, j1);
  }
}

void dot(const Dot& p, ptrdiff_t i0, ptrdiff_t i1, ptrdiff_t j0, ptrdiff_t j1) {
  if (i1 <= i0 || j1 <= j0) return;
  if (j1 - j0 == 1) {
    dot_rect<8, 1>(p, i0, i1, j0, j1);
  } else if (i1 - i0 == 1) {
    dot_rect<1, 8>(p, i0, i1, j0, j1);
  } else {
    dot_rect<3, 4>(p, i0, i1, j0, j1);
  }
}

// ---------------------------------------------------------------------------------------------
// matrix_mult_neon's 4 x 4 region: four lane sums per element over k in steps of 4.

#if VOK_BLAS_AVX2
// 2*RP rows by four columns. A 256-bit accumulator holds the four lanes of two elements of one
// column, row 2p below and row 2p+1 above; the four values of B are repeated in both halves.
// Lane for lane this is the 4-lane computation, and two rounds of hadd give each element's
// ((l0+l1)+(l2+l3)) with row 2p's four columns below and row 2p+1's above.
template <int RP>
void block4_tile(const float* A, const float* B, float* C, ptrdiff_t N, ptrdiff_t K,
                 ptrdiff_t m0, ptrdiff_t n0) {
  __m256 acc[RP][4];
#pragma GCC unroll 16
  for (int p = 0; p < RP; ++p)
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) acc[p][c] = _mm256_setzero_ps();
  const float* ap[2 * RP];
  const float* bp[4];
#pragma GCC unroll 16
  for (int r = 0; r < 2 * RP; ++r) ap[r] = A + (m0 + r) * K;
#pragma GCC unroll 16
  for (int c = 0; c < 4; ++c) bp[c] = B + (n0 + c) * K;
  ptrdiff_t k = 0;
  for (; k + 4 <= K; k += 4) {
    __m256 a[RP];
#pragma GCC unroll 16
    for (int p = 0; p < RP; ++p)
      a[p] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(ap[2 * p] + k)),
                                  _mm_loadu_ps(ap[2 * p + 1] + k), 1);
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
      const __m256 b = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(bp[c] + k));
#pragma GCC unroll 16
      for (int p = 0; p < RP; ++p) acc[p][c] = _mm256_fmadd_ps(a[p], b, acc[p][c]);
    }
  }
  __m256 h[RP];
#pragma GCC unroll 16
  for (int p = 0; p < RP; ++p)
    h[p] = _mm256_hadd_ps(_mm256_hadd_ps(acc[p][0], acc[p][1]), _mm256_hadd_ps(acc[p][2], acc[p][3]));
  // The K mod 4 remaining products, one by one, for all eight elements of a row pair at once.
  for (; k < K; ++k) {
    const __m128 b4 = _mm_set_ps(bp[3][k], bp[2][k], bp[1][k], bp[0][k]);
    const __m256 b = _mm256_set_m128(b4, b4);
#pragma GCC unroll 16
    for (int p = 0; p < RP; ++p) {
      const __m256 a = _mm256_set_m128(_mm_set1_ps(ap[2 * p + 1][k]), _mm_set1_ps(ap[2 * p][k]));
      h[p] = _mm256_fmadd_ps(a, b, h[p]);
    }
  }
#pragma GCC unroll 16
  for (int p = 0; p < RP; ++p) {
    _mm_storeu_ps(C + (m0 + 2 * p) * N + n0, _mm256_castps256_ps128(h[p]));
    _mm_storeu_ps(C + (m0 + 2 * p + 1) * N + n0, _mm256_extractf128_ps(h[p], 1));
  }
}

// Rows in tiles of six (three pairs) and four. M4 is a multiple of 4: six-row tiles go in
// pairs (12 rows) so that the rest stays a multiple of 4 (64 = 10 x 6 + 4, 20 = 12 + 2 x 4).
void block4(const float* A, const float* B, float* C, ptrdiff_t M4, ptrdiff_t N4, ptrdiff_t N,
            ptrdiff_t K) {
  const ptrdiff_t m6 = M4 / 12 * 12;
  ptrdiff_t m = 0;
  for (; m < m6; m += 6)
    for (ptrdiff_t n = 0; n < N4; n += 4) block4_tile<3>(A, B, C, N, K, m, n);
  for (; m < M4; m += 4)
    for (ptrdiff_t n = 0; n < N4; n += 4) block4_tile<2>(A, B, C, N, K, m, n);
}
#else
// Four rows by four columns, one 4-lane accumulator per element.
void block4_tile(const float* A, const float* B, float* C, ptrdiff_t N, ptrdiff_t K,
                 ptrdiff_t m0, ptrdiff_t n0) {
  using V = F4::V;
  V acc[4][4];
#pragma GCC unroll 16
  for (int r = 0; r < 4; ++r)
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) acc[r][c] = F4::zero();
  const float* ap[4];
  const float* bp[4];
#pragma GCC unroll 16
  for (int r = 0; r < 4; ++r) ap[r] = A + (m0 + r) * K;
#pragma GCC unroll 16
  for (int c = 0; c < 4; ++c) bp[c] = B + (n0 + c) * K;
  ptrdiff_t k = 0;
  for (; k + 4 <= K; k += 4) {
    V a[4], b[4];
#pragma GCC unroll 16
    for (int r = 0; r < 4; ++r) a[r] = F4::load(ap[r] + k);
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) b[c] = F4::load(bp[c] + k);
#pragma GCC unroll 16
    for (int r = 0; r < 4; ++r)
#pragma GCC unroll 16
      for (int c = 0; c < 4; ++c) acc[r][c] = F4::fma(acc[r][c], a[r], b[c]);
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float s = F4::hsum(acc[r][c]);
      for (ptrdiff_t kk = k; kk < K; ++kk) s = madd(s, ap[r][kk], bp[c][kk]);
      C[(m0 + r) * N + n0 + c] = s;
    }
  }
}

void block4(const float* A, const float* B, float* C, ptrdiff_t M4, ptrdiff_t N4, ptrdiff_t N,
            ptrdiff_t K) {
  for (ptrdiff_t m = 0; m < M4; m += 4)
    for (ptrdiff_t n = 0; n < N4; n += 4) block4_tile(A, B, C, N, K, m, n);
}
#endif

void sgemm_kernel(bool ta, bool tb, bool tc, int32_t M, int32_t N, int32_t K, const float* A,
                     const float* B, float* C) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    const ptrdiff_t n = static_cast<ptrdiff_t>(M) * N;
    for (ptrdiff_t i = 0; i < n; ++i) C[i] = 0.0f;
    return;
  }
  // A single row or column reads the same memory either way round: pick the layout that
  // lets the better kernel run.
  if (M == 1) ta = false;
  if (N == 1) tb = true;
  if (M == 1 || N == 1) tc = false;
  const ptrdiff_t c_m = tc ? 1 : N, c_n = tc ? M : 1;
  if (!ta && tb) {
    const Dot p{A, K, B, K, C, c_m, c_n, K};
    dot(p, 0, M, 0, N);
  } else if (!tb && !(ta && tc)) {
    // Vectors along n of B, broadcasts of A.
    const Outer p{A, ta ? 1 : K, ta ? M : 1, B, N, C, c_m, c_n, M, N, K};
    outer(p);
  } else if (tb) {
    // ta && tb: vectors along m of A, broadcasts of B.
    const Outer p{B, K, 1, A, M, C, c_n, c_m, N, M, K};
    outer(p);
  } else {
    // ta && !tb && tc: C is contiguous along m, so vectors along m of A.
    const Outer p{B, 1, N, A, M, C, c_n, c_m, N, M, K};
    outer(p);
  }
}

void matrix_mult_kernel(const float* A, const float* B, float* C, int32_t M, int32_t N,
                           int32_t K) {
  if (M <= 0 || N <= 0) return;
  const ptrdiff_t M4 = N >= 4 ? (M & ~3) : 0;
  const ptrdiff_t N4 = N >= 4 ? (N & ~3) : 0;
  const int32_t k = K > 0 ? K : 0;
  if (M4 > 0 && N4 > 0) block4(A, B, C, M4, N4, N, k);
  const Dot p{A, k, B, k, C, N, 1, k};
  dot(p, 0, M4, N4, N);  // columns right of the blocks
  dot(p, M4, M, 0, N);   // rows below them
}

// The table a translation unit publishes for its instruction set.
constexpr BlasKernels kernels_table(const char* name) {
  return BlasKernels{name, kFused, &sgemm_kernel, &matrix_mult_kernel};
}

}  // namespace

#endif  // VOK_QUILL_MATH_BLAS_CPU_KERNELS_H
