// Arithmetic of the GRU, RNN and SVDRNN layers shared by every runtime revision (gru.cc and
// the legacy runtime's GRU and RNN): the GRU in its vanilla form (current revision) and its
// concatenated form (revision 2.1 and the legacy runtime), and the simple recurrent step of
// RNN and SVDRNN (one matrix-vector product with bias, the sum of two contributions, ReLU or
// tanh). Plain pointers and sizes; it knows no records. The vector helpers, the sigmoid and
// the product convention (`product(A, x, y, M, K)`) are those of lstm_core.h.
#ifndef VOK_QUILL_LAYERS_GRU_GRU_CORE_H
#define VOK_QUILL_LAYERS_GRU_GRU_CORE_H

#include <cmath>
#include <cstdint>

#include "quill/layers/lstm/lstm_core.h"

namespace gru_core {

using recurrent_core::sigmoid;

constexpr int64_t kGateBlocks = 3;  // vanilla form: z, r, n

// ---- Vanilla form (current revision) ----
// gx = W x + Wb; gh from R and h_prev; then h = (1 - z) n + z h_prev. With reset_after the
// candidate's recurrent product is formed first and then multiplied by r; without it, r
// multiplies h_prev and the candidate rows of R are applied to that.
struct VanillaStep {
  int64_t H = 0, I = 0;
  const float* w = nullptr;  // 3H x I
  const float* x = nullptr;
  const float* wb = nullptr;  // optional
  uint64_t wb_n = 0;
  const float* r = nullptr;  // 3H x H
  const float* rb = nullptr;  // optional
  uint64_t rb_n = 0;
  float* gx = nullptr;  // 3H
  uint64_t gx_n = 0;
  float* gh = nullptr;  // 3H
  uint64_t gh_n = 0;
  float gx_scale = 1.0f;  // the buffers' steps: multiply when not 1
  float gh_scale = 1.0f;  // (reset_after only)
  bool reset_after = false;
  float* h = nullptr;  // h_prev on entry, the new h on return
};

inline bool vanilla_fits(int64_t H, int64_t I, uint64_t w_n, uint64_t x_n, uint64_t r_n, uint64_t gx_n,
                         uint64_t gh_n, uint64_t h_n) {
  if (!recurrent_core::units_ok(H, I)) return false;
  const uint64_t h = static_cast<uint64_t>(H), i = static_cast<uint64_t>(I), g = kGateBlocks * h;
  return w_n >= g * i && x_n >= i && r_n >= g * h && gx_n >= g && gh_n >= g && h_n >= h;
}

template <class Product>
void vanilla_step(const VanillaStep& s, Product&& product) {
  const int64_t H = s.H, G = kGateBlocks * H;
  float* z = s.gx;
  float* rg = s.gx + H;
  float* n = s.gx + 2 * H;
  product(s.w, s.x, s.gx, static_cast<int32_t>(G), static_cast<int32_t>(s.I));
  recurrent_core::add_bounded(s.gx, s.gx_n, s.wb, s.wb_n, s.wb_n);
  if (s.gx_scale != 1.0f) recurrent_core::scale(s.gx, static_cast<uint64_t>(G), s.gx_scale);
  float* gh2 = s.gh + 2 * H;
  if (s.reset_after) {
    product(s.r, s.h, s.gh, static_cast<int32_t>(G), static_cast<int32_t>(H));
    recurrent_core::add_bounded(s.gh, s.gh_n, s.rb, s.rb_n, s.rb_n);
    if (s.gh_scale != 1.0f) recurrent_core::scale(s.gh, static_cast<uint64_t>(G), s.gh_scale);
    for (int64_t j = 0; j < 2 * H; ++j) s.gx[j] += s.gh[j];
    for (int64_t j = 0; j < H; ++j) {
      z[j] = sigmoid(z[j]);
      rg[j] = sigmoid(rg[j]);
    }
    for (int64_t j = 0; j < H; ++j) gh2[j] = rg[j] * gh2[j];
  } else {
    product(s.r, s.h, s.gh, static_cast<int32_t>(2 * H), static_cast<int32_t>(H));
    recurrent_core::add_bounded(s.gh, s.gh_n, s.rb, s.rb_n, static_cast<uint64_t>(2 * H));
    for (int64_t j = 0; j < 2 * H; ++j) s.gx[j] += s.gh[j];
    for (int64_t j = 0; j < H; ++j) {
      z[j] = sigmoid(z[j]);
      rg[j] = sigmoid(rg[j]);
    }
    float* gh1 = s.gh + H;
    for (int64_t j = 0; j < H; ++j) gh1[j] = rg[j] * s.h[j];
    product(s.r + 2 * H * H, gh1, gh2, static_cast<int32_t>(H), static_cast<int32_t>(H));
    if (s.rb && s.rb_n > static_cast<uint64_t>(2 * H))
      recurrent_core::add_bounded(gh2, static_cast<uint64_t>(H), s.rb + 2 * H, s.rb_n - 2 * H,
                                  static_cast<uint64_t>(H));
  }
  for (int64_t j = 0; j < H; ++j) {
    n[j] += gh2[j];
    n[j] = tanhf(n[j]);
  }
  // h = z h_prev; h = n + h; z = n z; h = h - z: (1 - z) n + z h_prev in exactly this order.
  for (int64_t j = 0; j < H; ++j) {
    s.h[j] = z[j] * s.h[j];
    s.h[j] = n[j] + s.h[j];
    z[j] = n[j] * z[j];
    s.h[j] = s.h[j] - z[j];
  }
}

// ---- Concatenated form (revision 2.1, legacy runtime) ----
// The buffer holds [h_prev; x] on entry (the adapter fills it). Gate blocks: reset r first,
// update z second. r multiplies h_prev inside the buffer, the candidate weights are applied
// to [r h_prev; x], and h = z h_prev + (1 - z) tanh(candidate).
struct ConcatStep {
  int64_t H = 0, I = 0;
  const float* gate_w = nullptr;  // 2H rows of H + I
  const float* gate_b = nullptr;  // added over its gate_b_n values
  uint64_t gate_b_n = 0;
  const float* cand_w = nullptr;  // H rows of H + I
  const float* cand_b = nullptr;
  uint64_t cand_b_n = 0;
  float* buf = nullptr;  // H + I
  float* gates = nullptr;  // 2H
  uint64_t gates_n = 0;
  float* cand = nullptr;  // H
  uint64_t cand_n = 0;
  float* h = nullptr;  // h_prev on entry
};

inline bool concat_fits(int64_t H, int64_t I, uint64_t gate_w_n, uint64_t cand_w_n, uint64_t buf_n,
                        uint64_t gates_n, uint64_t cand_n, uint64_t h_n) {
  if (!recurrent_core::units_ok(H, I)) return false;
  const uint64_t h = static_cast<uint64_t>(H), k = static_cast<uint64_t>(H + I);
  return gate_w_n >= 2 * h * k && cand_w_n >= h * k && buf_n >= k && gates_n >= 2 * h && cand_n >= h && h_n >= h;
}

template <class Product>
void concat_step(const ConcatStep& s, Product&& product) {
  const int64_t H = s.H;
  const int32_t K = static_cast<int32_t>(s.H + s.I);
  product(s.gate_w, s.buf, s.gates, static_cast<int32_t>(2 * H), K);
  recurrent_core::add_bounded(s.gates, s.gates_n, s.gate_b, s.gate_b_n, s.gate_b_n);
  float* z = s.gates + H;
  for (int64_t i = 0; i < H; ++i) {
    s.buf[i] = s.buf[i] * sigmoid(s.gates[i]);
    z[i] = sigmoid(z[i]);
  }
  product(s.cand_w, s.buf, s.cand, static_cast<int32_t>(H), K);
  recurrent_core::add_bounded(s.cand, s.cand_n, s.cand_b, s.cand_b_n, s.cand_b_n);
  for (int64_t i = 0; i < H; ++i) s.h[i] = z[i] * s.h[i] + (1.0f - z[i]) * tanhf(s.cand[i]);
}

}  // namespace gru_core

namespace rnn_core {

// The product of rnn_do_gemm: M x K from A's shape (M = its second-to-last extent, 1 below
// two dimensions; K = its last, 1 without dimensions), applied to one vector.
struct Gemv {
  int64_t M = 0, K = 0;
};
inline Gemv gemv_dims(int32_t ndim, const int32_t* dims) {
  Gemv g;
  g.M = ndim >= 2 ? dims[ndim - 2] : 1;
  g.K = ndim >= 1 ? dims[ndim - 1] : 1;
  if (g.M < 0) g.M = 0;
  if (g.K < 0) g.K = 0;
  return g;
}

// True when A (only when multiplied), B and C hold what the product reads and writes, and
// the extents fit the kernel's 32-bit arguments.
inline bool gemv_fits(const Gemv& g, bool multiply, uint64_t a_n, uint64_t b_n, uint64_t c_n) {
  if (g.M > INT32_MAX || g.K > INT32_MAX) return false;
  const uint64_t m = static_cast<uint64_t>(g.M), k = static_cast<uint64_t>(g.K);
  if (c_n < m) return false;
  return !multiply || m == 0 || (a_n >= m * k && b_n >= k);
}

// c = A b (when multiplied), then c[i] += bias[i] for i < M over the bias it has.
template <class Product>
void gemv(const Gemv& g, const float* a, const float* b, const float* bias, uint64_t bias_n, float* c, uint64_t c_n,
          Product&& product) {
  if (a) product(a, b, c, static_cast<int32_t>(g.M), static_cast<int32_t>(g.K));
  if (bias && bias_n != 0) recurrent_core::add_bounded(c, c_n, bias, bias_n, static_cast<uint64_t>(g.M));
}

// h[i] = a[i] + b[i] for i < H.
inline void sum(const float* a, const float* b, float* h, int64_t H) {
  for (int64_t i = 0; i < H; ++i) h[i] = a[i] + b[i];
}

// ReLU over every one of h's relu_n values (negative ones become 0), or tanh over the first H.
inline void activate(bool relu, float* h, uint64_t relu_n, int64_t H) {
  if (relu) {
    for (uint64_t i = 0; i < relu_n; ++i)
      if (h[i] < 0.0f) h[i] = 0.0f;
  } else {
    for (int64_t i = 0; i < H; ++i) h[i] = tanhf(h[i]);
  }
}

}  // namespace rnn_core

#endif  // VOK_QUILL_LAYERS_GRU_GRU_CORE_H
