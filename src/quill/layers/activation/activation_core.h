// Arithmetic of the pointwise activation layers (Relu, HardTanh, Clip, Tanh, Sigmoid, Log,
// Sqrt, Exp) shared by every runtime revision (activation.cc and the
// legacy Relu and HardTanh): plain loops over contiguous floats. The adapters pass the number
// of elements that both buffers hold, so nothing here reads or writes past either.
#ifndef VOK_QUILL_LAYERS_ACTIVATION_ACTIVATION_CORE_H
#define VOK_QUILL_LAYERS_ACTIVATION_ACTIVATION_CORE_H

#include <cmath>
#include <cstdint>

namespace activation_core {

// out[i] = z when in[i] < z, else in[i] (the current revision's Relu with the input's zero
// point z; a NaN is copied unchanged).
inline void relu_zero_point(const float* in, float* out, uint64_t n, float z) {
  for (uint64_t i = 0; i < n; ++i) out[i] = in[i] < z ? z : in[i];
}

// out[i] = fmax(in[i], 0) (revision 2.1 and the legacy runtime: -0.0 becomes +0.0 and a NaN
// becomes 0).
inline void relu_fmax(const float* in, float* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = fmaxf(in[i], 0.0f);
}

// Negative elements become 0; -0.0 and NaN stay as they are.
inline void relu_in_place(float* t, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (t[i] < 0.0f) t[i] = 0.0f;
}

// The transcendental functions, each from the platform mathematics library.
enum class Fn { kTanh, kSigmoid, kLog, kSqrt, kExp };

inline float sigmoid(float x) { return 1.0f / (expf(-x) + 1.0f); }

template <Fn F>
inline float apply(float x) {
  if constexpr (F == Fn::kTanh) return tanhf(x);
  else if constexpr (F == Fn::kSigmoid) return sigmoid(x);
  else if constexpr (F == Fn::kLog) return logf(x);
  else if constexpr (F == Fn::kSqrt) return __builtin_sqrtf(x);  // the hardware instruction
  else return expf(x);
}

// out[i] = f(in[i]); with a step size of 2 or more the input is first scaled by it (one pass
// writing in[i]·step into out, then f in place). `in` and `out` may be the same buffer.
template <Fn F>
inline void map_prescaled(const float* in, float* out, uint64_t n, int32_t step_size) {
  if (step_size < 2) {
    for (uint64_t i = 0; i < n; ++i) out[i] = apply<F>(in[i]);
    return;
  }
  const float s = static_cast<float>(step_size);
  for (uint64_t i = 0; i < n; ++i) out[i] = in[i] * s;
  for (uint64_t i = 0; i < n; ++i) out[i] = apply<F>(out[i]);
}

// f over a buffer in place (revision 2.1 Sigmoid after its tensor copy).
template <Fn F>
inline void map_in_place(float* t, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) t[i] = apply<F>(t[i]);
}

// ---- HardTanh and Clip ----

// lo if x < lo, else hi if x > hi, else x (a NaN is copied unchanged).
inline float clamp(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// The tensor viewed as C x H x W from its innermost three dimensions (missing ones count 1).
struct ChwView {
  uint64_t C = 1, H = 1, W = 1;
  uint64_t total() const { return C * H * W; }
};

inline ChwView chw_of(int32_t ndim, const int32_t* dims) {
  ChwView v;
  auto dim = [&](int32_t k) -> uint64_t {  // k-th from the innermost, 1 when missing
    return ndim >= k ? static_cast<uint64_t>(dims[ndim - k] < 0 ? 0 : dims[ndim - k]) : 1;
  };
  v.W = dim(1);
  v.H = dim(2);
  v.C = dim(3);
  return v;
}

// Which elements one HardTanh/Clip call visits.
struct ClampPass {
  bool column = false;         // incremental after the first call: one time column only
  uint64_t t = 0;              // that column
  bool channels_last = false;  // the input is stored channels-last (layer flag bit 2)
};

// Incremental layers clip everything on the first call after init (forward count 0) and
// column (count - 1) mod W on the call with forward count `count` from then on.
inline ClampPass clamp_pass(bool incremental, uint64_t count, bool channels_last, const ChwView& v) {
  ClampPass p;
  p.channels_last = channels_last;
  if (incremental && count >= 1 && v.W > 0) {
    p.column = true;
    p.t = (count - 1) % v.W;
  }
  return p;
}

// Runs one pass over `n` elements (the count both buffers hold). The plain whole-tensor pass
// visits i < n; the other passes need the C x H x W view inside n and report false (writing
// nothing) when it is not.
inline bool clamp_run(const float* in, float* out, uint64_t n, const ChwView& v, const ClampPass& p, float lo,
                      float hi) {
  if (!p.column && !p.channels_last) {
    for (uint64_t i = 0; i < n; ++i) out[i] = clamp(in[i], lo, hi);
    return true;
  }
  if (v.total() > n) return false;
  // The loops below run over C, H and W separately: an empty view (one factor 0, another
  // huge) must cost nothing rather than billions of empty iterations.
  if (v.total() == 0) return true;
  const uint64_t C = v.C, H = v.H, W = v.W, HW = v.H * v.W;
  if (!p.column) {  // transposing pass: channels-last in, channels-first out
    for (uint64_t k = 0; k < C; ++k)
      for (uint64_t q = 0; q < HW; ++q) out[k * HW + q] = clamp(in[q * C + k], lo, hi);
  } else if (!p.channels_last) {
    for (uint64_t r = 0; r < C * H; ++r) out[r * W + p.t] = clamp(in[r * W + p.t], lo, hi);
  } else {
    for (uint64_t h = 0; h < H; ++h)
      for (uint64_t k = 0; k < C; ++k)
        out[k * HW + h * W + p.t] = clamp(in[p.t * C + h * W * C + k], lo, hi);
  }
  return true;
}

}  // namespace activation_core

#endif  // VOK_QUILL_LAYERS_ACTIVATION_ACTIVATION_CORE_H
