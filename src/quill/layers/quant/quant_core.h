// Arithmetic of the quantisation family (Quantize, Dequantize, BatchNormalization,
// Accumulate), on plain pointers and counts, shared by every revision's adapters in quant.cc
// (and ready for a legacy one). It knows no records: callers pass bounds they have checked.
#ifndef VOK_QUILL_LAYERS_QUANT_CORE_H
#define VOK_QUILL_LAYERS_QUANT_CORE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quant_core {

// Clamp of a real value into [lo, hi], lower bound first (so lo wins when lo > hi), then
// conversion. NaN gives `nan_code` (the caller's code for a real 0); infinities clamp like
// any large value. Everything stays in double, so no float-to-int conversion overflows.
inline int32_t clamp_to_code(double v, int32_t lo, int32_t hi, int32_t nan_code) {
  if (std::isnan(v)) v = nan_code;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int32_t>(v);
}

// Whole-tensor path: r = round(s * v) + zero, half away from zero (0.5 with the sign of the
// single-precision product added in double, the sum rounded back to single and truncated),
// then clamped to [lo, hi]. A NaN input gives the code of 0 (zero, clamped).
inline int32_t quantize_round(float v, float s, int32_t zero, int32_t lo, int32_t hi) {
  const float p = s * v;
  if (std::isnan(p)) return clamp_to_code(static_cast<double>(zero), lo, hi, 0);
  const float r = static_cast<float>(static_cast<double>(p) + (p < 0 ? -0.5 : 0.5));
  return clamp_to_code(std::trunc(static_cast<double>(r)) + zero, lo, hi, zero);
}

// Incremental path: clamp(v * scale - zero, lo, hi) in single precision, truncated towards
// zero. A NaN input gives the code of 0 (-zero, clamped).
inline int32_t quantize_trunc(float v, float scale, int32_t zero, int32_t lo, int32_t hi) {
  const float r = v * scale - static_cast<float>(zero);
  if (std::isnan(r)) return clamp_to_code(-static_cast<double>(zero), lo, hi, 0);
  return clamp_to_code(std::trunc(static_cast<double>(r)), lo, hi, 0);
}

// The scale of the whole-tensor path: scale / 2^exp (exponents past the float range give 0).
inline float quantize_scale(int32_t scale, uint32_t exp) {
  return std::ldexp(static_cast<float>(scale), -static_cast<int32_t>(exp > 255 ? 255 : exp));
}

// Stores a code as a byte (elem_bytes 1) or a 16-bit integer (2), keeping the low bits.
inline void store_code(void* out, uint64_t i, int32_t code, int32_t elem_bytes) {
  if (elem_bytes == 2) {
    const int16_t c = static_cast<int16_t>(code);
    memcpy(static_cast<uint8_t*>(out) + i * 2, &c, 2);
  } else {
    static_cast<int8_t*>(out)[i] = static_cast<int8_t>(code);
  }
}

// Whole-tensor quantisation of n floats.
inline void quantize_all(const float* in, void* out, uint64_t n, int elem_bytes, float s, int32_t zero, int32_t lo,
                         int32_t hi) {
  for (uint64_t i = 0; i < n; ++i) store_code(out, i, quantize_round(in[i], s, zero, lo, hi), elem_bytes);
}

// Incremental quantisation of a rows x W view (rows = P * H): in every row, `cols` columns
// from column `first` on, wrapping at the row end. cols is at most W (a longer frame only
// revisits the same columns with the same values).
inline void quantize_columns(const float* in, void* out, uint64_t rows, uint64_t W, uint64_t first, uint64_t cols,
                             int elem_bytes, float scale, int32_t zero, int32_t lo, int32_t hi) {
  if (W == 0) return;
  if (cols > W) cols = W;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t j = 0; j < cols; ++j) {
      const uint64_t i = r * W + (first + j) % W;
      store_code(out, i, quantize_trunc(in[i], scale, zero, lo, hi), elem_bytes);
    }
}

// First column of an incremental call: ((count - 1) * frame_len) mod W, without overflow.
inline uint64_t first_column(int64_t count, int32_t frame_len, uint64_t W) {
  if (W == 0) return 0;
  const int64_t w = static_cast<int64_t>(W);
  const int64_t a = (count - 1) % w, b = static_cast<int64_t>(frame_len) % w;
  int64_t c = (a * b) % w;  // |a|, |b| < 2^31: the product fits
  if (c < 0) c += w;
  return static_cast<uint64_t>(c);
}

// Saturating 32-bit add and subtract.
inline int32_t sat32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}
inline int32_t add_sat32(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) + b); }
inline int32_t sub_sat32(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) - b); }

// Dequantize factor: step / 2^q, the exponent read as unsigned.
inline float dequant_factor(int32_t step, uint32_t q) { return static_cast<float>(step) / std::exp2f(static_cast<float>(q)); }

inline void dequantize_i8(const int8_t* in, float* out, uint64_t n, float f, int32_t zero) {
  for (uint64_t i = 0; i < n; ++i) out[i] = f * static_cast<float>(static_cast<int32_t>(in[i]) - zero);
}
// The difference saturates in 32 bits (it would overflow for a value and zero point of
// opposite extremes).
inline void dequantize_i32(const int32_t* in, float* out, uint64_t n, float f, int32_t zero) {
  for (uint64_t i = 0; i < n; ++i) out[i] = f * static_cast<float>(sub_sat32(in[i], zero));
}

// BatchNormalization of N x K blocks of S contiguous floats: block (n, k) starts at byte
// n * in_st0 + k * in_st1 of the input (out_st0, out_st1 in the output) and becomes
// scale[k] * v + bias[k].
inline void batchnorm(const uint8_t* in, uint8_t* out, int64_t N, int64_t K, int64_t S, int64_t in_st0,
                      int64_t in_st1, int64_t out_st0, int64_t out_st1, const float* scale, const float* bias) {
  for (int64_t n = 0; n < N; ++n)
    for (int64_t k = 0; k < K; ++k) {
      const float* x = reinterpret_cast<const float*>(in + n * in_st0 + k * in_st1);
      float* y = reinterpret_cast<float*>(out + n * out_st0 + k * out_st1);
      for (int64_t s = 0; s < S; ++s) {
        const float p = scale[k] * x[s];
        y[s] = p + bias[k];
      }
    }
}

// Accumulate element rules: floats add, int8 wraps modulo 256, int32 saturates.
enum class Elem { kF32, kI8, kI32 };
inline void accumulate_elem(Elem e, const uint8_t* in, uint8_t* sum) {
  switch (e) {
    case Elem::kF32: {
      float a, b;
      memcpy(&a, in, 4), memcpy(&b, sum, 4);
      b += a;
      memcpy(sum, &b, 4);
      break;
    }
    case Elem::kI8:
      *reinterpret_cast<int8_t*>(sum) = static_cast<int8_t>(static_cast<uint8_t>(*sum + *in));
      break;
    case Elem::kI32: {
      int32_t a, b;
      memcpy(&a, in, 4), memcpy(&b, sum, 4);
      b = add_sat32(a, b);
      memcpy(sum, &b, 4);
      break;
    }
  }
}

// mean = sum / k: float division, or truncating integer division (k == 0 gives 0; the
// quotient saturates, which matters only for INT32_MIN / -1).
inline void mean_elem(Elem e, const uint8_t* sum, uint8_t* mean, int64_t k) {
  switch (e) {
    case Elem::kF32: {
      float s;
      memcpy(&s, sum, 4);
      s = s / static_cast<float>(k);
      memcpy(mean, &s, 4);
      break;
    }
    case Elem::kI8: {
      const int64_t s = *reinterpret_cast<const int8_t*>(sum);
      *reinterpret_cast<int8_t*>(mean) = static_cast<int8_t>(k == 0 ? 0 : s / k);
      break;
    }
    case Elem::kI32: {
      int32_t s;
      memcpy(&s, sum, 4);
      const int32_t q = k == 0 ? 0 : sat32(static_cast<int64_t>(s) / k);
      memcpy(mean, &q, 4);
      break;
    }
  }
}

// Walks every index tuple of `dims` (innermost fastest) and calls f(a, b, c) with the byte
// offsets of the element in three tensors of the same shape (their own strides).
template <class F>
void walk3(int32_t ndim, const int32_t* dims, const int32_t* sa, const int32_t* sb, const int32_t* sc, F f) {
  int64_t count = 1;
  for (int32_t d = 0; d < ndim; ++d) count *= dims[d];
  if (count <= 0) return;
  int32_t idx[8] = {0};
  int64_t a = 0, b = 0, c = 0;
  for (int64_t e = 0; e < count; ++e) {
    f(a, b, c);
    for (int32_t d = ndim - 1; d >= 0; --d) {
      if (++idx[d] < dims[d]) {
        a += sa[d], b += sb[d], c += sc[d];
        break;
      }
      a -= static_cast<int64_t>(idx[d] - 1) * sa[d];
      b -= static_cast<int64_t>(idx[d] - 1) * sb[d];
      c -= static_cast<int64_t>(idx[d] - 1) * sc[d];
      idx[d] = 0;
    }
  }
}

}  // namespace quant_core

#endif  // VOK_QUILL_LAYERS_QUANT_CORE_H
