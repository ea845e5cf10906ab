// Convolution arithmetic shared by every runtime revision (conv.cc now, the legacy runtime's
// convolution later): the geometry that a record's parameters and the input's shape define,
// checked once; the direct loops; the patch copies and column matrices (im2col) with padding
// and a ring-buffer time axis; the per-group products through a GemmKernel; the bias, the
// fused ReLU and the streaming step with its ring arithmetic. It knows nothing about records
// or tensors: the adapters pass plain parameters, pointers and element counts, and check the
// counts against what a routine reads and writes (the `*_elems` helpers) before calling it.
//
// Layout. The image is the first batch item of the input, [C, H, W] row-major: C channels (the
// depth axis), H rows, W columns (time). Group g of G reads the channels from g*Cg and writes
// the output channels [g*Mg, (g+1)*Mg). Tap (kd, kh, kw) of output position (oh, ow) reads
//     channel g*Cg - pd + kd*dd,  row oh*sh - ph + kh*dh,  column ow*sw - pw + kw*dw
// and the pad value wherever one of them lies outside the image. The output is [M, OH, OW]
// (channel-major), or [OH*OW, M] where a product writes it transposed. Row k of a column
// matrix is tap (kd*KH + kh)*KW + kw; column n is output position oh*OW + ow (transposed: row
// n, column k). A ring time axis stores logical column j (0 the oldest) at
// (ring_start + j) mod W.
//
// Element moves go through memcpy so that revision 2.1's raw elements (RawElem) of any size
// and the current revision's floats share one copy path without type punning.
#ifndef VOK_QUILL_LAYERS_CONV_CONV_CORE_H
#define VOK_QUILL_LAYERS_CONV_CONV_CORE_H

#include <cstdint>
#include <cstring>

namespace conv_core {

// C := op(A)·op(B) with the kernel contract of dw_sgemm (alpha 1, beta 0 always passed).
using GemmKernel = void (*)(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
                            const float* A, const float* B, float alpha, float beta, float* C);

// An element of S bytes moved as it is (revision 2.1's column matrices of any element size).
template <int S>
struct RawElem {
  unsigned char b[S];
};

template <class E>
inline void move_elem(E* dst, const E* src) {
  memcpy(dst, src, sizeof(E));
}

constexpr int64_t kInt32Max = 0x7FFFFFFF;

// a * b, saturated: element counts built from a model's shapes never wrap past a bounds check.
inline uint64_t mul_sat(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }
// The same for the signed extents of init's shapes, capped at 2^31 (larger than any tensor).
inline int64_t mul_cap(int64_t a, int64_t b) {
  constexpr int64_t kCap = int64_t{1} << 31;
  if (a <= 0 || b <= 0) return 0;
  return a > kCap / b ? kCap : (a * b > kCap ? kCap : a * b);
}

// Output extent along one axis: (in + pads - dilation*(kernel - 1) - 1) / stride + 1. A stride
// of 0 gives 1; a dilated kernel longer than the padded input gives 0 (the formula's
// truncation toward zero would otherwise report one position whose taps leave the input).
// Arguments are non-negative and below 2^32.
inline int64_t output_size(int64_t in, int64_t kernel, int64_t stride, int64_t pads, int64_t dilation) {
  if (in < 0 || kernel < 0 || stride < 0 || pads < 0 || dilation < 0) return 0;
  if (kernel > 1 && dilation > (int64_t{1} << 40) / (kernel - 1)) return 0;  // reach beyond any input
  const int64_t reach = kernel > 0 ? dilation * (kernel - 1) : -dilation;  // both factors < 2^32
  const int64_t span = in + pads - reach - 1;
  if (span < 0) return 0;
  if (stride == 0) return 1;
  return span / stride + 1;
}

// The parameters of one convolution, axis 0 depth, 1 height, 2 width.
struct Params {
  int32_t num_axes = 2;  // convolved axes counted from the end: 1, 2 or 3
  int32_t group = 1;
  uint32_t kernel[3] = {1, 1, 1};
  uint32_t stride[3] = {1, 1, 1};
  uint32_t dilation[3] = {1, 1, 1};
  uint32_t pad_begin[3] = {0, 0, 0};
  uint32_t pad_end[3] = {0, 0, 0};
};

// Why a geometry was refused.
enum class Fault : int32_t {
  kNone = 0,
  kParams,    // num_axes outside 1..3, group below 1, a kernel extent 0, a value above 2^31 - 1
  kInput,     // input rank outside 1..5 or an extent below 1
  kGroups,    // channels or output channels not a multiple of the groups
  kWeight,    // the weight's shape does not match the kernel and the channels
  kDepth,     // three convolved axes whose depth axis yields more than one position
  kEmpty,     // the dilated kernel is longer than the padded input
  kTooLarge,  // taps or output positions beyond 2^31 - 1
};

inline const char* fault_text(Fault f) {
  switch (f) {
    case Fault::kNone: return "fits";
    case Fault::kParams: return "parameters out of range";
    case Fault::kInput: return "input shape out of range";
    case Fault::kGroups: return "channels not a multiple of the groups";
    case Fault::kWeight: return "weight shape does not match the kernel and the channels";
    case Fault::kDepth: return "depth axis yields more than one position";
    case Fault::kEmpty: return "kernel longer than the padded input";
    case Fault::kTooLarge: return "sizes beyond 2^31 - 1";
  }
  return "?";
}

// Where the channel taps come from: the group's channels (KD = Cg, the weight must match), or
// the weight (KD = its taps per output over KH*KW; taps past the input's channels read the pad
// value; revision 2.1's direct path).
enum class Channels { kGroup, kWeight };

struct Geometry {
  int32_t C = 0, H = 0, W = 0;  // image: channels, rows, columns
  int64_t batch = 1;            // product of the input's dimensions before the last three
  int32_t G = 1, Cg = 0;        // groups, channels per group
  int32_t M = 0, Mg = 0;        // output channels (weight dims[0]), per group; 0 without weight
  int32_t KD = 0, KH = 0, KW = 0;
  int64_t dd = 1, pd = 0;       // channel taps
  int64_t sh = 1, dh = 1, ph = 0;
  int64_t sw = 1, dw = 1, pw = 0;
  int32_t OH = 0, OW = 0;       // output rows and columns
  int64_t K() const { return static_cast<int64_t>(KD) * KH * KW; }
  int64_t N() const { return static_cast<int64_t>(OH) * OW; }
  int64_t image() const { return static_cast<int64_t>(C) * H * W; }
};

// Builds and checks the geometry of parameters `p` over an input of shape (x_ndim, x_dims) and a
// weight of shape (w_ndim, w_dims); w_dims may be null (no weight: M = 0, KD = Cg), as for a
// column matrix alone. Missing input dimensions count as 1. With one convolved axis the kernel
// spans every row (KH = H, OH = 1); with fewer than three the depth axis is the group's
// channels. A four-dimensional weight must be [M, KD, KH, KW] exactly, any other one hold KD *
// KH * KW taps per output channel.
// The faults of the parameters alone (what a loader can refuse before any tensor has a shape):
// num_axes outside 1..3, group below 1, a zero kernel extent on a convolved axis, a value
// above 2^31 - 1.
inline bool params_ok(const Params& p) {
  if (p.num_axes < 1 || p.num_axes > 3 || p.group < 1) return false;
  for (int i = 0; i < 3; ++i)
    if (p.kernel[i] > kInt32Max || p.stride[i] > kInt32Max || p.dilation[i] > kInt32Max ||
        p.pad_begin[i] > kInt32Max || p.pad_end[i] > kInt32Max)
      return false;
  for (int i = 3 - p.num_axes; i < 3; ++i)
    if (p.kernel[i] < 1) return false;
  return true;
}

inline Fault build(const Params& p, int32_t x_ndim, const int32_t* x_dims, int32_t w_ndim, const int32_t* w_dims,
                   Channels channels, Geometry* out) {
  Geometry g;
  if (!params_ok(p)) return Fault::kParams;
  if (!x_dims || x_ndim < 1 || x_ndim > 5) return Fault::kInput;
  for (int32_t i = 0; i < x_ndim; ++i)
    if (x_dims[i] < 1) return Fault::kInput;
  g.C = x_ndim >= 3 ? x_dims[x_ndim - 3] : 1;
  g.H = x_ndim >= 2 ? x_dims[x_ndim - 2] : 1;
  g.W = x_dims[x_ndim - 1];
  for (int32_t i = 0; i + 3 < x_ndim; ++i) g.batch *= x_dims[i];
  g.G = p.group;
  if (g.C % g.G != 0) return Fault::kGroups;
  g.Cg = g.C / g.G;

  int64_t w_taps = -1;  // taps per output channel the weight holds
  if (w_dims) {
    if (w_ndim < 1 || w_ndim > 5 || w_dims[0] < 1) return Fault::kWeight;
    g.M = w_dims[0];
    if (g.M % g.G != 0) return Fault::kGroups;
    g.Mg = g.M / g.G;
    w_taps = 1;
    for (int32_t i = 1; i < w_ndim; ++i) {
      if (w_dims[i] < 1) return Fault::kWeight;
      w_taps *= w_dims[i];
      if (w_taps > kInt32Max) return Fault::kTooLarge;
    }
  } else if (channels == Channels::kWeight) {
    return Fault::kWeight;
  }

  // Width (time).
  g.KW = static_cast<int32_t>(p.kernel[2]);
  g.sw = p.stride[2];
  g.dw = p.dilation[2];
  g.pw = p.pad_begin[2];
  const int64_t ow = output_size(g.W, g.KW, g.sw, int64_t{p.pad_begin[2]} + p.pad_end[2], g.dw);
  // Height.
  int64_t oh = 1;
  if (p.num_axes >= 2) {
    g.KH = static_cast<int32_t>(p.kernel[1]);
    g.sh = p.stride[1];
    g.dh = p.dilation[1];
    g.ph = p.pad_begin[1];
    oh = output_size(g.H, g.KH, g.sh, int64_t{p.pad_begin[1]} + p.pad_end[1], g.dh);
  } else {
    g.KH = g.H;
  }
  // Depth (channels).
  if (p.num_axes == 3) {
    g.KD = static_cast<int32_t>(p.kernel[0]);
    g.dd = p.dilation[0];
    g.pd = p.pad_begin[0];
    if (output_size(g.C, g.KD, p.stride[0], int64_t{p.pad_begin[0]} + p.pad_end[0], g.dd) != 1) return Fault::kDepth;
  } else if (channels == Channels::kWeight) {
    const int64_t plane = static_cast<int64_t>(g.KH) * g.KW;
    if (w_taps % plane != 0 || w_taps / plane > kInt32Max) return Fault::kWeight;
    g.KD = static_cast<int32_t>(w_taps / plane);
  } else {
    g.KD = g.Cg;
  }
  const int64_t plane = static_cast<int64_t>(g.KH) * g.KW;
  if (plane > kInt32Max || g.KD * plane > kInt32Max) return Fault::kTooLarge;
  if (w_dims) {
    if (w_taps != g.K()) return Fault::kWeight;
    if (w_ndim == 4 && (w_dims[1] != g.KD || w_dims[2] != g.KH || w_dims[3] != g.KW)) return Fault::kWeight;
  }
  if (oh < 1 || ow < 1) return Fault::kEmpty;
  if (oh > kInt32Max || ow > kInt32Max || oh * ow > kInt32Max) return Fault::kTooLarge;
  g.OH = static_cast<int32_t>(oh);
  g.OW = static_cast<int32_t>(ow);
  *out = g;
  return Fault::kNone;
}

// ---- Elements each routine touches (compare with the buffers before calling) ----

inline uint64_t u(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }
inline uint64_t image_elems(const Geometry& g) { return mul_sat(mul_sat(u(g.C), u(g.H)), u(g.W)); }
inline uint64_t weight_elems(const Geometry& g) { return mul_sat(u(g.M), u(g.K())); }
inline uint64_t output_elems(const Geometry& g) { return mul_sat(u(g.M), u(g.N())); }
// A column matrix of output columns [ow_begin, ow_end) in a matrix of `ld` columns from column
// `first` (transposed: rows of K).
// A layout whose columns would pass `ld` needs more than any buffer holds.
inline uint64_t col_elems(const Geometry& g, int64_t ow_begin, int64_t ow_end, int64_t ld, int64_t first,
                          bool transposed) {
  const uint64_t n = u(first) + mul_sat(u(g.OH), u(ow_end - ow_begin));
  if (n < u(first)) return UINT64_MAX;
  if (transposed) return mul_sat(n, u(g.K()));
  return n > u(ld) ? UINT64_MAX : mul_sat(u(g.K()), u(ld));
}

// True when [a, a + a_bytes) and [b, b + b_bytes) share no byte (empty ranges share none).
inline bool disjoint(const void* a, uint64_t a_bytes, const void* b, uint64_t b_bytes) {
  if (!a || !b || a_bytes == 0 || b_bytes == 0) return true;
  const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa + a_bytes <= pb || pb + b_bytes <= pa;
}

// ---- Ring arithmetic of the streaming step ----

inline int64_t gcd(int64_t a, int64_t b) {
  while (b != 0) {
    const int64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Oldest input column at step t: (t * stride) mod W.
inline int64_t ring_start(int64_t t, int64_t stride, int64_t w) { return (t % w) * (stride % w) % w; }
// Output ring column of step t >= 1: (t - 1) mod OW.
inline int64_t ring_column(int64_t t, int64_t ow) { return (t - 1) % ow; }
// Steps after which both the input ring start and the output ring column repeat.
inline int64_t ring_period(int64_t w, int64_t stride, int64_t ow) {
  const int64_t in_period = w / gcd(w, stride % w);
  return in_period / gcd(in_period, ow) * ow;
}
// The step count after step t, folded back by whole periods so that it never passes `limit`
// and never returns to 0 (which would mean "compute everything"). Needs period < limit.
inline int64_t next_count(int64_t t, int64_t period, int64_t limit) {
  const int64_t c = t + 1;
  return c > limit ? c - period : c;
}

// ---- Direct loops ----

// y[(g*Mg + m)*N + oh*OW + ow] = sum of x[tap] * weight[((g*Mg + m)*KD + kd)*KH + kh)*KW + kw],
// summed kd, kh, kw ascending in float. Taps outside the image add pad * weight, or nothing with
// skip_outside. Reads image_elems(x), weight_elems(w); writes output_elems(y).
inline void direct(const Geometry& g, const float* x, const float* w, float* y, float pad, bool skip_outside) {
  const int64_t K = g.K(), N = g.N();
  for (int32_t grp = 0; grp < g.G; ++grp) {
    for (int32_t m = 0; m < g.Mg; ++m) {
      const int64_t oc = static_cast<int64_t>(grp) * g.Mg + m;
      const float* wm = w + oc * K;
      float* ym = y + oc * N;
      for (int64_t oh = 0; oh < g.OH; ++oh) {
        for (int64_t ow = 0; ow < g.OW; ++ow) {
          float acc = 0.0f;
          for (int64_t kd = 0; kd < g.KD; ++kd) {
            const int64_t c = static_cast<int64_t>(grp) * g.Cg - g.pd + kd * g.dd;
            const bool c_in = c >= 0 && c < g.C;
            for (int64_t kh = 0; kh < g.KH; ++kh) {
              const int64_t ih = oh * g.sh - g.ph + kh * g.dh;
              const bool row_in = c_in && ih >= 0 && ih < g.H;
              const float* wr = wm + (kd * g.KH + kh) * g.KW;
              const float* xr = row_in ? x + (c * g.H + ih) * g.W : nullptr;
              for (int64_t kw = 0; kw < g.KW; ++kw) {
                const int64_t iw = ow * g.sw - g.pw + kw * g.dw;
                if (row_in && iw >= 0 && iw < g.W) acc += xr[iw] * wr[kw];
                else if (!skip_outside) acc += pad * wr[kw];
              }
            }
          }
          ym[oh * g.OW + ow] = acc;
        }
      }
    }
  }
}

// ---- Patches and column matrices ----

// Physical column of logical column lw (0 <= lw < W) of a ring whose oldest column is `start`.
inline int64_t ring_at(int64_t lw, int64_t start, int64_t w) {
  const int64_t p = start + lw;
  return p >= w ? p - w : p;
}

// The K taps of output position (oh, ow) of group grp into dst[k * step], x's columns read as a
// ring from `start` (0 <= start < W). Reads image_elems(x); writes (K - 1) * step + 1 elements.
template <class E>
void patch(const Geometry& g, const E* x, int32_t grp, int64_t oh, int64_t ow, int64_t start, E* dst, int64_t step,
           const E& pad) {
  int64_t k = 0;
  for (int64_t kd = 0; kd < g.KD; ++kd) {
    const int64_t c = static_cast<int64_t>(grp) * g.Cg - g.pd + kd * g.dd;
    const bool c_in = c >= 0 && c < g.C;
    for (int64_t kh = 0; kh < g.KH; ++kh) {
      const int64_t ih = oh * g.sh - g.ph + kh * g.dh;
      const bool row_in = c_in && ih >= 0 && ih < g.H;
      const E* xr = row_in ? x + (c * g.H + ih) * g.W : nullptr;
      for (int64_t kw = 0; kw < g.KW; ++kw, ++k) {
        const int64_t lw = ow * g.sw - g.pw + kw * g.dw;
        if (row_in && lw >= 0 && lw < g.W) move_elem(dst + k * step, xr + ring_at(lw, start, g.W));
        else move_elem(dst + k * step, &pad);
      }
    }
  }
}

// The column matrix of group grp for output columns [ow_begin, ow_end) of every output row:
// output (oh, ow) is column first + oh*(ow_end - ow_begin) + (ow - ow_begin) of a matrix with K
// rows of `ld` columns, or (transposed) that row of a matrix with K columns. x's columns are
// read as a ring from `start`. Reads image_elems(x); writes col_elems(...) elements.
template <class E>
void im2col(const Geometry& g, const E* x, int32_t grp, int64_t start, int64_t ow_begin, int64_t ow_end, E* col,
            int64_t ld, int64_t first, bool transposed, const E& pad) {
  const int64_t width = ow_end - ow_begin;
  if (width <= 0) return;
  if (transposed) {
    const int64_t K = g.K();
    for (int64_t oh = 0; oh < g.OH; ++oh)
      for (int64_t ow = ow_begin; ow < ow_end; ++ow)
        patch(g, x, grp, oh, ow, start, col + (first + oh * width + (ow - ow_begin)) * K, 1, pad);
    return;
  }
  if (width == 1) {
    // The streaming step's single output column: each tap reads one input column, found once.
    int64_t k = 0;
    for (int64_t kd = 0; kd < g.KD; ++kd) {
      const int64_t c = static_cast<int64_t>(grp) * g.Cg - g.pd + kd * g.dd;
      const bool c_in = c >= 0 && c < g.C;
      for (int64_t kh = 0; kh < g.KH; ++kh) {
        for (int64_t kw = 0; kw < g.KW; ++kw, ++k) {
          E* r = col + k * ld + first;
          const int64_t lw = ow_begin * g.sw - g.pw + kw * g.dw;
          if (!c_in || lw < 0 || lw >= g.W) {
            for (int64_t oh = 0; oh < g.OH; ++oh) move_elem(r + oh, &pad);
            continue;
          }
          const E* xc = x + c * g.H * g.W + ring_at(lw, start, g.W);
          int64_t ih = kh * g.dh - g.ph;
          for (int64_t oh = 0; oh < g.OH; ++oh, ih += g.sh)
            move_elem(r + oh, ih >= 0 && ih < g.H ? xc + ih * g.W : &pad);
        }
      }
    }
    return;
  }
  // One matrix row (one tap) at a time, so that every row is written front to back.
  int64_t k = 0;
  for (int64_t kd = 0; kd < g.KD; ++kd) {
    const int64_t c = static_cast<int64_t>(grp) * g.Cg - g.pd + kd * g.dd;
    const bool c_in = c >= 0 && c < g.C;
    for (int64_t kh = 0; kh < g.KH; ++kh) {
      for (int64_t kw = 0; kw < g.KW; ++kw, ++k) {
        E* row = col + k * ld + first;
        for (int64_t oh = 0; oh < g.OH; ++oh) {
          E* r = row + oh * width;
          const int64_t ih = oh * g.sh - g.ph + kh * g.dh;
          if (!c_in || ih < 0 || ih >= g.H) {
            for (int64_t i = 0; i < width; ++i) move_elem(r + i, &pad);
            continue;
          }
          const E* xr = x + (c * g.H + ih) * g.W;
          for (int64_t ow = ow_begin; ow < ow_end; ++ow) {
            const int64_t lw = ow * g.sw - g.pw + kw * g.dw;
            if (lw >= 0 && lw < g.W) move_elem(r + (ow - ow_begin), xr + ring_at(lw, start, g.W));
            else move_elem(r + (ow - ow_begin), &pad);
          }
        }
      }
    }
  }
}

// ---- Products, bias, ReLU ----

inline void gemm(GemmKernel kernel, bool ta, bool tb, bool tc, int64_t M, int64_t N, int64_t K, const float* a,
                 const float* b, float* c) {
  kernel(ta ? 1 : 0, tb ? 1 : 0, tc ? 1 : 0, static_cast<int32_t>(M), static_cast<int32_t>(N),
         static_cast<int32_t>(K), a, b, 1.0f, 0.0f, c);
}

// True when a grouped product is meaningful: a transposed weight or output has no per-group
// block that one kernel call could read or write, so groups take neither.
inline bool groups_fit_flags(const Geometry& g, bool ta, bool tc) { return g.G == 1 || (!ta && !tc); }

// Pointwise convolution (a 1x1 kernel, stride and dilation 1, no padding): per group, the
// group's weight rows times its K x N block of the image. Reads image_elems(x), weight_elems(w);
// writes output_elems(y). Needs OH*OW == the image's positions per tap row (a 1x1 geometry).
inline void pointwise(GemmKernel kernel, bool ta, bool tb, bool tc, const Geometry& g, const float* x,
                      const float* w, float* y) {
  const int64_t K = g.K(), N = g.N();
  for (int32_t grp = 0; grp < g.G; ++grp)
    gemm(kernel, ta, tb, tc, g.Mg, N, K, w + grp * g.Mg * K, x + grp * K * N, y + grp * g.Mg * N);
}

// True when the geometry is that of a 1x1 kernel over every position (what pointwise needs):
// one tap per column, one per row or (one convolved axis) all rows at once, the group's
// channels in order, no padding, stride 1.
inline bool is_pointwise(const Geometry& g) {
  const bool cols = g.KW == 1 && g.pw == 0 && g.OW == g.W && (g.sw == 1 || g.W == 1);
  const bool rows = (g.KH == 1 && g.ph == 0 && g.OH == g.H && (g.sh == 1 || g.H == 1)) ||
                    (g.KH == g.H && g.ph == 0 && g.OH == 1 && g.dh == 1);
  return cols && rows && g.KD == g.Cg && g.pd == 0 && (g.dd == 1 || g.KD == 1);
}

// y seen as M x N (N x M with tc) gets bias[m] added for m < min(M, bias_n).
inline void add_bias_mn(float* y, int64_t M, int64_t N, const float* bias, int64_t bias_n, bool tc) {
  const int64_t mm = M < bias_n ? M : bias_n;
  if (tc) {
    for (int64_t n = 0; n < N; ++n)
      for (int64_t m = 0; m < mm; ++m) y[n * M + m] += bias[m];
  } else {
    for (int64_t m = 0; m < mm; ++m) {
      const float b = bias[m];
      float* r = y + m * N;
      for (int64_t n = 0; n < N; ++n) r[n] += b;
    }
  }
}

inline void relu(float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (y[i] < 0.0f) y[i] = 0.0f;
}

// Bias and fused ReLU of an M x N result (N x M with tc); bias may be null.
struct Epilogue {
  const float* bias = nullptr;
  int64_t bias_n = 0;
  bool relu = false;
};
inline void finish(const Epilogue& e, float* y, int64_t M, int64_t N, bool tc) {
  if (e.bias) add_bias_mn(y, M, N, e.bias, e.bias_n, tc);
  if (e.relu) relu(y, M * N);
}

// The whole output through column matrices, one per group (or `col` as the model supplied it,
// when fill_col is false): col K x N (N x K with tb), y M x N (N x M with tc). Reads
// image_elems(x), weight_elems(w), K*N elements of col; writes output_elems(y).
template <class E>
void im2col_whole(GemmKernel kernel, bool ta, bool tb, bool tc, const Geometry& g, const E* x, const float* w,
                  const E& pad, bool fill_col, E* col, float* y, const Epilogue& e) {
  const int64_t K = g.K(), N = g.N();
  for (int32_t grp = 0; grp < g.G; ++grp) {
    if (fill_col) im2col(g, x, grp, 0, 0, g.OW, col, N, 0, tb, pad);
    gemm(kernel, ta, tb, tc, g.Mg, N, K, w + grp * g.Mg * K, reinterpret_cast<const float*>(col),
         y + grp * g.Mg * N);
  }
  finish(e, y, g.M, N, tc);
}

// Stores the newest output column (colbuf: M x OH, or OH x M with tc) at column c of the output
// ring: y[(m*OH + h)*OW + c] (tc: y[(h*OW + c)*M + m]).
inline void store_column(const float* colbuf, float* y, const Geometry& g, int64_t c, bool tc) {
  if (tc) {
    for (int64_t h = 0; h < g.OH; ++h) memcpy(y + (h * g.OW + c) * g.M, colbuf + h * g.M, sizeof(float) * g.M);
    return;
  }
  const int64_t rows = static_cast<int64_t>(g.M) * g.OH;
  for (int64_t r = 0; r < rows; ++r) y[r * g.OW + c] = colbuf[r];
}

// One streaming step t >= 1: x's columns are a ring whose oldest column is (t * sw) mod W; the
// newest output column (OW - 1) of every output row is computed through col (K x OH, OH x K
// with tb) into colbuf (M x OH, OH x M with tc) and stored at output ring column (t - 1) mod
// OW. Reads image_elems(x), weight_elems(w), K*OH elements of col, M*OH of colbuf; writes those
// and output_elems(y) (one column of it).
template <class E>
void stream_step(GemmKernel kernel, bool ta, bool tb, bool tc, const Geometry& g, const E* x, const float* w,
                 const E& pad, bool fill_col, int64_t t, E* col, float* colbuf, float* y, const Epilogue& e) {
  const int64_t K = g.K();
  const int64_t start = ring_start(t, g.sw, g.W);
  for (int32_t grp = 0; grp < g.G; ++grp) {
    if (fill_col) im2col(g, x, grp, start, g.OW - 1, g.OW, col, g.OH, 0, tb, pad);
    gemm(kernel, ta, tb, tc, g.Mg, g.OH, K, w + grp * g.Mg * K, reinterpret_cast<const float*>(col),
         colbuf + grp * g.Mg * g.OH);
  }
  finish(e, colbuf, g.M, g.OH, tc);
  store_column(colbuf, y, g, ring_column(t, g.OW), tc);
}

}  // namespace conv_core

#endif  // VOK_QUILL_LAYERS_CONV_CONV_CORE_H
