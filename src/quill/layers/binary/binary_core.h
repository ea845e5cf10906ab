// Arithmetic of the binary layers on plain pointers and counts: packing floats into 1- and
// 2-bit codes, the packed-run layout of BinaryQuantize, and the XNOR / population-count
// product. It knows no records (the revision 2.1 adapters in binary.cc, and a legacy one,
// pass bounds they have checked).
#ifndef VOK_QUILL_LAYERS_BINARY_CORE_H
#define VOK_QUILL_LAYERS_BINARY_CORE_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace binary_core {

// One bit of a 1-bit code: v >= threshold, or with a threshold of exactly 0 the complement of
// the sign bit (so -0.0 gives 0 and +0.0 gives 1; a NaN follows its sign bit).
inline bool bit_of(float v, float threshold) {
  if (threshold == 0.0f) return !std::signbit(v);
  return v >= threshold;
}

inline uint32_t code_of(float v, const float* th) {
  if (v >= th[2]) return 3;
  if (v >= th[1]) return 2;
  if (v >= th[0]) return 1;
  return 0;
}

inline uint64_t packed_bytes(uint64_t n) { return (n + 7) / 8; }

inline void pack_1bit(const float* src, uint64_t n, uint8_t* dst, float threshold) {
  for (uint64_t b = 0; b < packed_bytes(n); ++b) {
    uint8_t byte = 0;
    for (uint64_t j = 0; j < 8 && b * 8 + j < n; ++j) byte |= static_cast<uint8_t>(bit_of(src[b * 8 + j], threshold)) << j;
    dst[b] = byte;
  }
}

inline void pack_2bit(const float* src, uint64_t n, const float* th, uint8_t* high, uint8_t* low) {
  for (uint64_t b = 0; b < packed_bytes(n); ++b) {
    uint8_t hi = 0, lo = 0;
    for (uint64_t j = 0; j < 8 && b * 8 + j < n; ++j) {
      const uint32_t c = code_of(src[b * 8 + j], th);
      hi |= static_cast<uint8_t>((c >> 1) & 1) << j;
      lo |= static_cast<uint8_t>(c & 1) << j;
    }
    high[b] = hi;
    low[b] = lo;
  }
}

// BinaryQuantize's runs: the aligned axis (last index of the leading run of dimensions whose
// alignment is a multiple of 8; 0 when the first is not), values per run and the run count.
struct Runs {
  int32_t axis = 0;
  uint64_t inner = 1, outer = 1;
};
inline Runs runs_of(int32_t ndim, const int32_t* in_dims, const int32_t* out_alignments) {
  Runs r;
  int32_t a = 0;
  while (a + 1 < ndim && out_alignments[a] % 8 == 0 && out_alignments[a + 1] % 8 == 0) ++a;
  r.axis = a;
  for (int32_t d = 0; d < ndim; ++d) (d >= a ? r.inner : r.outer) *= static_cast<uint64_t>(in_dims[d]);
  return r;
}

// Byte position of run `index` (a counter over dims 0..axis-1, last fastest): the sum of the
// indices times the output's bit strides, divided by 8.
inline uint64_t run_byte(uint64_t index, int32_t axis, const int32_t* dims, const int32_t* bit_strides) {
  uint64_t bits = 0;
  for (int32_t d = axis - 1; d >= 0; --d) {
    const uint64_t ext = static_cast<uint64_t>(dims[d]);
    bits += (index % ext) * static_cast<uint64_t>(bit_strides[d]);
    index /= ext;
  }
  return bits / 8;
}

// Bits set in v. Written out rather than __builtin_popcountll, which without a POPCNT target
// calls libgcc's __popcountdi2 and would make the library depend on libgcc_s.
inline uint64_t popcount64(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (v * 0x0101010101010101ull) >> 56;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Equal bits of a and b over `words` 64-bit words.
inline uint64_t equal_bits(const uint8_t* a, const uint8_t* b, uint64_t words) {
  uint64_t n = 0;
  for (uint64_t w = 0; w < words; ++w) n += 64 - popcount64(load64(a + 8 * w) ^ load64(b + 8 * w));
  return n;
}

// The XNOR product over checked buffers: A rows a_step bytes apart, B rows b_step bytes apart
// with its high plane `plane` bytes after the low one; K a multiple of 64.
struct Xnor {
  uint64_t M, N, K, K_filled;
  uint64_t a_step, b_step, plane;
  float s;
  bool trans_c;
};
inline void xnor_product(const Xnor& p, const uint8_t* A, const uint8_t* B, float* C) {
  const uint64_t words = p.K / 64;
  for (uint64_t m = 0; m < p.M; ++m)
    for (uint64_t n = 0; n < p.N; ++n) {
      const uint8_t* a = A + m * p.a_step;
      const uint8_t* b = B + n * p.b_step;
      const double lo = static_cast<double>(equal_bits(a, b, words));
      const double hi = static_cast<double>(equal_bits(a, b + p.plane, words));
      const float v = p.s * static_cast<float>(2.0 * lo + 4.0 * hi - 3.0 * static_cast<double>(p.K_filled));
      C[p.trans_c ? m + n * p.M : m * p.N + n] = v;
    }
}

// ---- BinaryConv2d patches ----

// Output extent along one axis: (in + pads - dilation * (kernel - 1) - 1) / stride + 1,
// truncating; a stride of 0 counts as 1.
inline int64_t conv_out_size(int64_t in, int64_t kernel, int64_t stride, int64_t pads, int64_t dilation) {
  return (in + pads - dilation * (kernel - 1) - 1) / (stride == 0 ? 1 : stride) + 1;
}

// The taps of one kernel row from a word already shifted to the row's first tap: bit
// j * dil_w of the word becomes bit j.
inline uint32_t taps_of(uint64_t word, uint32_t kernel_w, uint32_t dil_w) {
  uint32_t t = 0;
  for (uint32_t j = 0; j < kernel_w; ++j) t |= static_cast<uint32_t>((word >> (j * dil_w)) & 1u) << j;
  return t;
}

// Writes n bits of `taps` at bit `at` of a row, least significant bit first in each byte.
inline void put_bits(uint8_t* row, uint64_t at, uint32_t taps, uint32_t n) {
  for (uint32_t j = 0; j < n; ++j)
    if ((taps >> j) & 1u) row[(at + j) / 8] |= static_cast<uint8_t>(1u << ((at + j) % 8));
}

// XNOR value of one weight row against one position's two plane rows (K bits each).
inline float xnor_value(const uint8_t* w, const uint8_t* low, const uint8_t* high, uint64_t K, uint64_t K_filled,
                        float s) {
  const double lo = static_cast<double>(equal_bits(w, low, K / 64));
  const double hi = static_cast<double>(equal_bits(w, high, K / 64));
  return s * static_cast<float>(2.0 * lo + 4.0 * hi - 3.0 * static_cast<double>(K_filled));
}

}  // namespace binary_core

#endif  // VOK_QUILL_LAYERS_BINARY_CORE_H
