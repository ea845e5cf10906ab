// Arithmetic of the recurrent layers shared by every runtime revision (lstm.cc, gru.cc and
// the legacy runtime's recurrent layers): the float vector helpers and the gate
// nonlinearities (recurrent_core, also used by gru_core.h), and the LSTM cell in both weight
// layouts with its plain and trace forms (lstm_core). It knows nothing about records: the
// adapters pass float pointers, the number of floats each buffer holds, and the sizes.
//
// Matrix-vector products go through the caller's `product(A, x, y, M, K)`, which stores
// y[m] = sum_k A(m, k) * x[k] for m < M (A is M x K): dw_sgemm with the layer's transpose
// flags, dw_sgemm_v2p1, or the legacy runtime's matrix_mult_neon. A, x and y never overlap.
#ifndef VOK_QUILL_LAYERS_LSTM_LSTM_CORE_H
#define VOK_QUILL_LAYERS_LSTM_LSTM_CORE_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace recurrent_core {

// A float buffer and the number of floats it holds (0 without a buffer).
struct Vec {
  float* p = nullptr;
  uint64_t n = 0;
};
inline bool holds(const Vec& v, uint64_t n) { return v.p != nullptr && v.n >= n; }

// Cells and inputs a layer may have: H + I and 12 H stay far inside 32-bit kernel dimensions,
// and every size product below is formed in 64 bits.
constexpr int64_t kMaxUnits = int64_t{1} << 24;
inline bool units_ok(int64_t H, int64_t I) { return H > 0 && I >= 0 && H + I <= kMaxUnits; }

inline float sigmoid(float v) { return 1.0f / (expf(-v) + 1.0f); }

// y[i] += b[i] for i < n, never past either buffer.
inline void add_bounded(float* y, uint64_t y_n, const float* b, uint64_t b_n, uint64_t n) {
  if (!y || !b) return;
  if (n > y_n) n = y_n;
  if (n > b_n) n = b_n;
  for (uint64_t i = 0; i < n; ++i) y[i] += b[i];
}

inline void scale(float* y, uint64_t n, float s) {
  for (uint64_t i = 0; i < n; ++i) y[i] *= s;
}

// A step_size field as the factor it applies (1 leaves values alone).
inline float step_factor(int32_t step_size) { return static_cast<float>(step_size); }

// Copies min(src_n, dst_n) floats (the byte copies of the 2.1 GRU and the legacy runtime).
inline void copy_bounded(float* dst, uint64_t dst_n, const float* src, uint64_t src_n) {
  if (!dst || !src) return;
  const uint64_t n = src_n < dst_n ? src_n : dst_n;
  memmove(dst, src, static_cast<size_t>(n) * sizeof(float));
}

inline void zero(float* y, uint64_t n) {
  if (y) memset(y, 0, static_cast<size_t>(n) * sizeof(float));
}

// A matrix kernel with dw_sgemm's contract (quill/math/blas_cpu.h) as the product above,
// y = op(A) x with N = 1 and the given transpose flags.
using GemmKernel = void (*)(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
                            const float* A, const float* B, float alpha, float beta, float* C);
template <GemmKernel Kernel>
struct KernelProduct {
  bool ta = false, tb = false, tc = false;
  void operator()(const float* a, const float* x, float* y, int32_t M, int32_t K) const {
    Kernel(ta ? 1 : 0, tb ? 1 : 0, tc ? 1 : 0, M, 1, K, a, x, 1.0f, 0.0f, y);
  }
};

}  // namespace recurrent_core

namespace lstm_core {

using recurrent_core::sigmoid;

// Where each gate's block of H values sits among the 4H gate values (in units of H).
struct Blocks {
  int32_t g, i, o, f;
};
constexpr Blocks kConcatBlocks = {0, 1, 2, 3};   // g, i, o, f
constexpr Blocks kVanillaBlocks = {3, 0, 1, 2};  // i, o, f, g
constexpr int64_t kGateBlocks = 4;
constexpr int64_t kTraceBlocks = 12;

// Plain form over the 4H gate sums `a`, in place: g = tanh g, i, o, f = sigmoid; then
// f = f * c_prev, i = g * i, c = f + i, f = tanh c, h = o * f (element by element, in exactly
// this order). c holds c_prev on entry and the new cell state on return.
inline void cell(const Blocks& b, float* a, float* c, float* h, int64_t H) {
  float* g = a + b.g * H;
  float* i = a + b.i * H;
  float* o = a + b.o * H;
  float* f = a + b.f * H;
  for (int64_t j = 0; j < H; ++j) {
    g[j] = tanhf(g[j]);
    i[j] = sigmoid(i[j]);
    o[j] = sigmoid(o[j]);
    f[j] = sigmoid(f[j]);
    f[j] = f[j] * c[j];
    i[j] = g[j] * i[j];
    c[j] = f[j] + i[j];
    f[j] = tanhf(c[j]);
    h[j] = o[j] * f[j];
  }
}

// Trace form: blocks 0-3 of the 12H buffer `t` hold the gate sums (layout order); the other
// blocks receive, in units of H: 4 tanh g, 5 sigmoid i, 6 sigmoid o, 7 sigmoid f, 8 c_prev,
// 9 f * c_prev, 10 i * g, 11 tanh c; then c = block 9 + block 10 and h = block 6 * block 11.
inline void cell_trace(const Blocks& b, float* t, float* c, float* h, int64_t H) {
  float* tg = t + 4 * H;
  float* ti = t + 5 * H;
  float* to = t + 6 * H;
  float* tf = t + 7 * H;
  float* tc = t + 8 * H;
  float* tfc = t + 9 * H;
  float* tig = t + 10 * H;
  float* tt = t + 11 * H;
  for (int64_t j = 0; j < H; ++j) {
    tg[j] = tanhf(t[b.g * H + j]);
    ti[j] = sigmoid(t[b.i * H + j]);
    to[j] = sigmoid(t[b.o * H + j]);
    tf[j] = sigmoid(t[b.f * H + j]);
    tc[j] = c[j];
    tfc[j] = tf[j] * tc[j];
    tig[j] = ti[j] * tg[j];
    c[j] = tfc[j] + tig[j];
    tt[j] = tanhf(c[j]);
    h[j] = to[j] * tt[j];
  }
}

// ---- Concatenated layout ----
// One weight matrix W (4H rows of H + I) applied to the buffer [h_prev; x], which the adapter
// has filled. The gate values live in `gates` (4H, or 12H in the trace form).
struct ConcatStep {
  int64_t H = 0, I = 0;
  const float* w = nullptr;  // null: no product, the gate values stay as they are
  const float* buf = nullptr;
  const float* bias = nullptr;  // added over its bias_n values (none when null)
  uint64_t bias_n = 0;
  float* gates = nullptr;
  uint64_t gates_n = 0;
  bool trace = false;
  float gate_scale = 1.0f;  // the gate buffer's step: multiplies the sums when not 1
  float* c = nullptr;
  float* h = nullptr;
};

// True when every buffer holds what one step reads or writes (w only when multiplied).
inline bool concat_fits(int64_t H, int64_t I, bool multiply, uint64_t w_n, uint64_t buf_n, uint64_t gates_n,
                        bool trace, uint64_t c_n, uint64_t h_n) {
  if (!recurrent_core::units_ok(H, I)) return false;
  const uint64_t h = static_cast<uint64_t>(H), k = static_cast<uint64_t>(H + I);
  if (multiply && w_n < kGateBlocks * h * k) return false;
  return buf_n >= k && gates_n >= (trace ? kTraceBlocks : kGateBlocks) * h && c_n >= h && h_n >= h;
}

template <class Product>
void concat_step(const ConcatStep& s, Product&& product) {
  const int64_t G = kGateBlocks * s.H;
  if (s.w) product(s.w, s.buf, s.gates, static_cast<int32_t>(G), static_cast<int32_t>(s.H + s.I));
  recurrent_core::add_bounded(s.gates, s.gates_n, s.bias, s.bias_n, s.bias_n);
  if (s.gate_scale != 1.0f) recurrent_core::scale(s.gates, static_cast<uint64_t>(G), s.gate_scale);
  if (s.trace) cell_trace(kConcatBlocks, s.gates, s.c, s.h, s.H);
  else cell(kConcatBlocks, s.gates, s.c, s.h, s.H);
}

// ---- Vanilla layout ----
// gh = R h_prev + Rb, gx = W x + Wb (each scaled by its buffer's step), gate sums gx + gh.
struct VanillaStep {
  int64_t H = 0, I = 0;
  const float* w = nullptr;  // 4H x I; null: gx keeps its values
  const float* r = nullptr;  // 4H x H; null: gh keeps its values
  const float* wb = nullptr;  // optional
  uint64_t wb_n = 0;
  const float* rb = nullptr;
  uint64_t rb_n = 0;
  const float* x = nullptr;
  float* gx = nullptr;
  uint64_t gx_n = 0;
  float* gh = nullptr;
  uint64_t gh_n = 0;
  float gx_scale = 1.0f, gh_scale = 1.0f;
  float* trace = nullptr;  // 12H, or null for the plain form
  float* c = nullptr;
  float* h = nullptr;  // h_prev on entry
};

inline bool vanilla_fits(int64_t H, int64_t I, bool mul_w, uint64_t w_n, uint64_t x_n, bool mul_r, uint64_t r_n,
                         uint64_t gx_n, uint64_t gh_n, bool trace, uint64_t trace_n, uint64_t c_n, uint64_t h_n) {
  if (!recurrent_core::units_ok(H, I)) return false;
  const uint64_t h = static_cast<uint64_t>(H), i = static_cast<uint64_t>(I), g = kGateBlocks * h;
  if (mul_w && (w_n < g * i || x_n < i)) return false;
  if (mul_r && r_n < g * h) return false;
  if (trace && trace_n < kTraceBlocks * h) return false;
  return gx_n >= g && gh_n >= g && c_n >= h && h_n >= h;
}

template <class Product>
void vanilla_step(const VanillaStep& s, Product&& product) {
  const int64_t G = kGateBlocks * s.H;
  if (s.r) product(s.r, s.h, s.gh, static_cast<int32_t>(G), static_cast<int32_t>(s.H));
  recurrent_core::add_bounded(s.gh, s.gh_n, s.rb, s.rb_n, s.rb_n);
  if (s.gh_scale != 1.0f) recurrent_core::scale(s.gh, static_cast<uint64_t>(G), s.gh_scale);
  if (s.w) product(s.w, s.x, s.gx, static_cast<int32_t>(G), static_cast<int32_t>(s.I));
  recurrent_core::add_bounded(s.gx, s.gx_n, s.wb, s.wb_n, s.wb_n);
  if (s.gx_scale != 1.0f) recurrent_core::scale(s.gx, static_cast<uint64_t>(G), s.gx_scale);
  if (s.trace) {
    for (int64_t j = 0; j < G; ++j) s.trace[j] = s.gx[j] + s.gh[j];
    cell_trace(kVanillaBlocks, s.trace, s.c, s.h, s.H);
  } else {
    for (int64_t j = 0; j < G; ++j) s.gx[j] += s.gh[j];
    cell(kVanillaBlocks, s.gx, s.c, s.h, s.H);
  }
}

}  // namespace lstm_core

#endif  // VOK_QUILL_LAYERS_LSTM_LSTM_CORE_H
