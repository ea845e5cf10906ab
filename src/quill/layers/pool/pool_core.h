// Arithmetic of the pooling and selection layers (MaxPool, AveragePool, GlobalAvgPool, Max,
// MaxOut, ArgMax, ArgMin), shared by every runtime revision (pool.cc, and the legacy MaxPool
// and MaxOut adapters). It knows no records: the adapters pass extents, byte steps, window
// parameters and the bytes (or floats) each buffer holds.
//
// Every walk comes with a `*_fits` check that proves, from the shapes and the real buffer
// sizes alone, that the walk stays inside both buffers; the walks themselves trust that check.
// Work is bounded by the real tensors: a window never takes more taps than the distinct
// positions it can reach (see `taps_along`), and every output position written lies inside
// the output buffer.
//
// Maxima keep their first tap and take a later value x only when x > current, so a NaN at
// the first tap gives NaN and a NaN elsewhere is ignored. Repeated taps therefore never change
// a maximum, which is what lets `taps_along` drop them.
#ifndef VOK_QUILL_LAYERS_POOL_POOL_CORE_H
#define VOK_QUILL_LAYERS_POOL_POOL_CORE_H

#include <cstdint>
#include <cstring>

namespace pool_core {

// ---- Small helpers ----

constexpr uint64_t kTooBig = ~0ull;  // a saturated count: never fits any buffer

inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kTooBig : r;
}
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kTooBig : r;
}
inline uint64_t sat_mul3(uint64_t a, uint64_t b, uint64_t c) { return sat_mul(sat_mul(a, b), c); }

// Byte offset of the last element of an axis walked `n` times with `step` (0 for n <= 1).
inline uint64_t last_offset(uint64_t n, uint64_t step) { return n <= 1 ? 0 : sat_mul(n - 1, step); }

// Floats at any byte address (strided views need not be aligned for floats).
inline float load_f32(const uint8_t* p) {
  float v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store_f32(uint8_t* p, float v) { memcpy(p, &v, sizeof v); }

// One axis of a tensor: extent and byte step. A missing axis has extent 1 and step 0.
struct Axis {
  uint64_t n = 1;
  uint64_t step = 0;
};

// Axis k counted from the innermost (k = 1: W, 2: H, 3: D or C) of a shape whose extents and
// byte strides are `dims` and `strides` (negative values read as 0: a valid tensor has none).
inline Axis axis_from_end(int32_t ndim, const int32_t* dims, const int32_t* strides, int32_t k) {
  Axis a;
  if (k < 1 || ndim < k) return a;
  const int32_t d = dims[ndim - k], s = strides ? strides[ndim - k] : 0;
  a.n = d < 0 ? 0 : static_cast<uint64_t>(d);
  a.step = s < 0 ? 0 : static_cast<uint64_t>(s);
  return a;
}

// Output size along one pooled axis: (in + pad - dilation·(kernel - 1) - 1) / stride + 1,
// dividing with truncation toward zero; a stride of 0 gives 1. A negative size (a window
// longer than the padded input) becomes 0.
inline int32_t pooling_size(int64_t in, int64_t kernel, int64_t stride, int64_t pad, int64_t dilation) {
  if (stride == 0) return 1;
  const int64_t span = dilation * (kernel - 1) + 1;
  const int64_t v = (in + pad - span) / stride + 1;
  if (v < 0) return 0;
  return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(v);
}

// ---- MaxPool ----

// The window along one axis: `kernel` taps `dilation` apart; windows start `stride` apart.
struct Window {
  int32_t kernel = 1;
  int32_t stride = 1;
  int32_t dilation = 1;
};

inline bool window_valid(const Window& w) { return w.kernel >= 1 && w.stride >= 0 && w.dilation >= 0; }

// Taps a window needs along an axis that does not wrap: with dilation 0 every tap is the first.
inline uint64_t taps_along(const Window& w) { return w.dilation == 0 ? 1 : static_cast<uint64_t>(w.kernel); }

// Taps along the wrapping time axis of `cols` columns: positions repeat after `cols` taps, and
// a dilation that is a multiple of `cols` revisits the first column only.
inline uint64_t taps_wrapped(const Window& w, uint64_t cols) {
  if (cols == 0) return 0;
  if (static_cast<uint64_t>(w.dilation) % cols == 0) return 1;
  const uint64_t k = static_cast<uint64_t>(w.kernel);
  return k < cols ? k : cols;
}

// True when `out_n` windows along a non-wrapping axis of `in_n` positions keep every tap inside
// the axis.
inline bool windows_inside(uint64_t out_n, uint64_t in_n, const Window& w) {
  if (out_n == 0) return true;
  if (in_n == 0) return false;
  const uint64_t last = sat_add(sat_mul(out_n - 1, static_cast<uint64_t>(w.stride)),
                                sat_mul(taps_along(w) - 1, static_cast<uint64_t>(w.dilation)));
  return last <= in_n - 1;
}

// Column arithmetic of the wrapping time axis: `start` and `step` reduced modulo the column
// count, so one subtraction keeps every tap in 0 .. cols - 1.
struct Wrap {
  uint64_t cols = 1;
  uint64_t step = 0;  // dilation mod cols
  uint64_t taps = 1;
  uint64_t at(uint64_t col) const { return col % cols; }
  uint64_t next(uint64_t col) const {
    col += step;
    return col >= cols ? col - cols : col;
  }
};
inline Wrap wrap_of(const Window& w, uint64_t cols) {
  Wrap r;
  r.cols = cols == 0 ? 1 : cols;
  r.step = static_cast<uint64_t>(w.dilation) % r.cols;
  r.taps = taps_wrapped(w, cols);
  return r;
}

// Maximum over a two-dimensional window of a plane stored row after row, `width` floats per
// row: `rows` rows `row_step` floats apart, in each `wrap.taps` columns from column `w0`
// (already below the width).
inline float square_max(const float* row, uint64_t w0, uint64_t rows, uint64_t row_step, const Wrap& wrap) {
  float m = row[w0];
  if (w0 + (wrap.taps - 1) * wrap.step < wrap.cols) {  // the window does not wrap: plain steps
    for (uint64_t i = 0; i < rows; ++i, row += row_step) {
      const float* r = row + w0;
      for (uint64_t j = 0; j < wrap.taps; ++j) {
        const float x = r[j * wrap.step];
        if (x > m) m = x;
      }
    }
    return m;
  }
  for (uint64_t i = 0; i < rows; ++i, row += row_step) {
    uint64_t col = w0;
    for (uint64_t j = 0; j < wrap.taps; ++j) {
      const float x = row[col];
      if (x > m) m = x;
      col = wrap.next(col);
    }
  }
  return m;
}

// Two-dimensional MaxPool: `planes` planes of rows x cols contiguous floats in, planes x
// out_rows x out_cols contiguous floats out. Rows never wrap; columns (the time axis) do.
struct MaxPool2d {
  uint64_t planes = 0, rows = 0, cols = 0;
  uint64_t out_rows = 0, out_cols = 0;
  Window h, w;
};

inline bool maxpool2d_fits(const MaxPool2d& g, uint64_t in_floats, uint64_t out_floats) {
  if (!window_valid(g.h) || !window_valid(g.w)) return false;
  const uint64_t outs = sat_mul3(g.planes, g.out_rows, g.out_cols);
  if (outs == 0) return true;
  if (outs > out_floats || g.cols == 0) return false;
  if (!windows_inside(g.out_rows, g.rows, g.h)) return false;
  return sat_mul3(g.planes, g.rows, g.cols) <= in_floats;
}

// Output (p, r, t) from the window whose first tap is row r·stride_h, column `start`.
inline void maxpool2d_column_at(const MaxPool2d& g, const float* in, float* out, uint64_t start, uint64_t t) {
  const Wrap wrap = wrap_of(g.w, g.cols);
  const uint64_t rows = taps_along(g.h), row_step = static_cast<uint64_t>(g.h.dilation) * g.cols;
  const uint64_t plane_in = g.rows * g.cols, plane_out = g.out_rows * g.out_cols;
  for (uint64_t p = 0; p < g.planes; ++p) {
    const float* pi = in + p * plane_in;
    float* po = out + p * plane_out;
    for (uint64_t r = 0; r < g.out_rows; ++r) {
      const float* row = pi + r * static_cast<uint64_t>(g.h.stride) * g.cols;
      po[r * g.out_cols + t] = square_max(row, start, rows, row_step, wrap);
    }
  }
}

// Every output: output column j starts its window at input column j·stride_w.
inline void maxpool2d_whole(const MaxPool2d& g, const float* in, float* out) {
  if (sat_mul3(g.planes, g.out_rows, g.out_cols) == 0) return;
  const Wrap wrap = wrap_of(g.w, g.cols);
  const uint64_t rows = taps_along(g.h), row_step = static_cast<uint64_t>(g.h.dilation) * g.cols;
  const uint64_t plane_in = g.rows * g.cols;
  for (uint64_t p = 0; p < g.planes; ++p) {
    const float* pi = in + p * plane_in;
    for (uint64_t r = 0; r < g.out_rows; ++r) {
      const float* row = pi + r * static_cast<uint64_t>(g.h.stride) * g.cols;
      uint64_t start = 0;  // j·stride_w modulo the columns
      const uint64_t start_step = static_cast<uint64_t>(g.w.stride) % wrap.cols;
      for (uint64_t j = 0; j < g.out_cols; ++j) {
        *out++ = square_max(row, start, rows, row_step, wrap);
        start += start_step;
        if (start >= wrap.cols) start -= wrap.cols;
      }
    }
  }
}

// The incremental step of a time ring: after `count` earlier calls the input's columns hold
// the last `cols` frames, the oldest at column count mod cols, and the output's newest column
// is (count - 1) mod out_cols. `start` is the input column where the newest window begins.
struct RingStep {
  uint64_t start = 0;
  uint64_t t = 0;
};
inline RingStep ring_step(uint64_t count, uint64_t cols, uint64_t out_cols, int32_t stride) {
  RingStep s;
  if (cols == 0 || out_cols == 0) return s;
  const uint64_t newest = out_cols - 1;
  s.start = (count % cols + (newest % cols) * (static_cast<uint64_t>(stride) % cols) % cols) % cols;
  s.t = (count - 1) % out_cols;
  return s;
}

// Only the newest output column, for the call after `count` (>= 1) earlier ones.
inline void maxpool2d_column(const MaxPool2d& g, uint64_t count, const float* in, float* out) {
  if (sat_mul3(g.planes, g.out_rows, g.out_cols) == 0) return;
  const RingStep s = ring_step(count, g.cols, g.out_cols, g.w.stride);
  maxpool2d_column_at(g, in, out, s.start, s.t);
}

// Three-dimensional MaxPool over byte-addressed tensors: `blocks` blocks `block_step` bytes
// apart, each D x H x W with the input's byte steps; the output D' x H' x W' per block,
// written in order `out_inner` bytes apart (rows `out_row` apart for the one-column pass).
struct MaxPool3d {
  uint64_t blocks = 0;
  uint64_t block_step = 0;
  Axis in[3];                // D, H, W
  uint64_t out_n[3] = {0, 0, 0};
  uint64_t out_inner = 0, out_row = 0;
  Window win[3];             // D, H, W
};

inline bool maxpool3d_fits(const MaxPool3d& g, uint64_t in_bytes, uint64_t out_bytes, bool column) {
  for (const Window& w : g.win)
    if (!window_valid(w)) return false;
  const uint64_t rows = sat_mul3(g.blocks, g.out_n[0], g.out_n[1]);
  const uint64_t outs = sat_mul(rows, g.out_n[2]);
  if (outs == 0) return true;
  if (!windows_inside(g.out_n[0], g.in[0].n, g.win[0]) || !windows_inside(g.out_n[1], g.in[1].n, g.win[1]))
    return false;
  if (g.in[2].n == 0) return false;
  uint64_t in_last = last_offset(g.blocks, g.block_step);
  for (const Axis& a : g.in) in_last = sat_add(in_last, last_offset(a.n, a.step));
  if (sat_add(in_last, 4) > in_bytes) return false;
  const uint64_t out_last = column ? sat_add(last_offset(rows, g.out_row), last_offset(g.out_n[2], g.out_inner))
                                   : last_offset(outs, g.out_inner);
  return sat_add(out_last, 4) <= out_bytes;
}

// Maximum over the window whose first tap is plane d0, row h0 and column w0 of `block`.
inline float cube_max(const MaxPool3d& g, const uint8_t* block, uint64_t d0, uint64_t h0, uint64_t w0) {
  const Wrap wrap = wrap_of(g.win[2], g.in[2].n);
  const uint64_t nd = taps_along(g.win[0]), nh = taps_along(g.win[1]);
  const uint64_t dd = static_cast<uint64_t>(g.win[0].dilation), dh = static_cast<uint64_t>(g.win[1].dilation);
  const uint64_t c0 = wrap.at(w0);
  float m = load_f32(block + d0 * g.in[0].step + h0 * g.in[1].step + c0 * g.in[2].step);
  for (uint64_t i = 0; i < nd; ++i) {
    const uint8_t* plane = block + (d0 + i * dd) * g.in[0].step;
    for (uint64_t j = 0; j < nh; ++j) {
      const uint8_t* row = plane + (h0 + j * dh) * g.in[1].step;
      uint64_t col = c0;
      for (uint64_t k = 0; k < wrap.taps; ++k) {
        const float x = load_f32(row + col * g.in[2].step);
        if (x > m) m = x;
        col = wrap.next(col);
      }
    }
  }
  return m;
}

// True when the single window whose first tap is at block n, plane d0, row h0 (any column)
// lies inside an input of `in_bytes`.
inline bool cube_fits(const MaxPool3d& g, uint64_t n, uint64_t d0, uint64_t h0, uint64_t in_bytes) {
  for (const Window& w : g.win)
    if (!window_valid(w)) return false;
  if (g.in[0].n == 0 || g.in[1].n == 0 || g.in[2].n == 0) return false;
  const uint64_t d_last = sat_add(d0, sat_mul(taps_along(g.win[0]) - 1, static_cast<uint64_t>(g.win[0].dilation)));
  const uint64_t h_last = sat_add(h0, sat_mul(taps_along(g.win[1]) - 1, static_cast<uint64_t>(g.win[1].dilation)));
  if (d_last >= g.in[0].n || h_last >= g.in[1].n) return false;
  uint64_t last = sat_mul(n, g.block_step);
  for (const Axis& a : g.in) last = sat_add(last, last_offset(a.n, a.step));
  return sat_add(last, 4) <= in_bytes;
}

inline void maxpool3d_whole(const MaxPool3d& g, const uint8_t* in, uint8_t* out) {
  const uint64_t sd = static_cast<uint64_t>(g.win[0].stride), sh = static_cast<uint64_t>(g.win[1].stride);
  const uint64_t sw = static_cast<uint64_t>(g.win[2].stride);
  for (uint64_t n = 0; n < g.blocks; ++n) {
    const uint8_t* block = in + n * g.block_step;
    for (uint64_t d = 0; d < g.out_n[0]; ++d)
      for (uint64_t h = 0; h < g.out_n[1]; ++h)
        for (uint64_t w = 0; w < g.out_n[2]; ++w) {
          // w·stride_w modulo the columns, without forming a product that could wrap
          const uint64_t w0 = (w % g.in[2].n) * (sw % g.in[2].n) % g.in[2].n;
          store_f32(out, cube_max(g, block, d * sd, h * sh, w0));
          out += g.out_inner;
        }
  }
}

inline void maxpool3d_column(const MaxPool3d& g, uint64_t count, const uint8_t* in, uint8_t* out) {
  if (sat_mul(sat_mul3(g.blocks, g.out_n[0], g.out_n[1]), g.out_n[2]) == 0) return;  // no column to write
  const RingStep s = ring_step(count, g.in[2].n, g.out_n[2], g.win[2].stride);
  const uint64_t sd = static_cast<uint64_t>(g.win[0].stride), sh = static_cast<uint64_t>(g.win[1].stride);
  out += s.t * g.out_inner;
  for (uint64_t n = 0; n < g.blocks; ++n) {
    const uint8_t* block = in + n * g.block_step;
    for (uint64_t d = 0; d < g.out_n[0]; ++d)
      for (uint64_t h = 0; h < g.out_n[1]; ++h) {
        store_f32(out, cube_max(g, block, d * sd, h * sh, s.start));
        out += g.out_row;
      }
  }
}

// ---- AveragePool ----

// Windows along one axis: starts run from -pad_begin in steps of `stride` while
// start < in + pad_end - (kernel - 1); a stride of 0 or less gives at most the first window.
inline uint64_t avg_windows(uint64_t in, int32_t kernel, int32_t stride, int32_t pad_begin, int32_t pad_end) {
  const int64_t room = static_cast<int64_t>(in) + pad_begin + pad_end - kernel + 1;  // starts before the bound
  if (room <= 0) return 0;
  if (stride <= 0) return 1;
  return static_cast<uint64_t>((room + stride - 1) / stride);
}

// D, H, W of input and output (extents and byte steps) and the window of each axis.
struct AvgPool {
  Axis in[3];
  Axis out[3];
  int32_t kernel[3] = {1, 1, 1};
  int32_t stride[3] = {1, 1, 1};
  int32_t pad_begin[3] = {0, 0, 0};
  int32_t pad_end[3] = {0, 0, 0};
  uint64_t windows(int a) const { return avg_windows(in[a].n, kernel[a], stride[a], pad_begin[a], pad_end[a]); }
  bool padded() const {
    for (int a = 0; a < 3; ++a)
      if (pad_begin[a] != 0 || pad_end[a] != 0) return true;
    return false;
  }
};

inline bool avgpool_fits(const AvgPool& g, uint64_t in_bytes, uint64_t out_bytes) {
  uint64_t outs = 1, out_last = 0, in_last = 0;
  for (int a = 0; a < 3; ++a) {
    if (g.kernel[a] < 1) return false;
    const uint64_t n = g.windows(a);
    if (n > g.out[a].n) return false;  // each axis's windows fit the output's extent there
    outs = sat_mul(outs, n);
    out_last = sat_add(out_last, last_offset(n, g.out[a].step));
    in_last = sat_add(in_last, last_offset(g.in[a].n, g.in[a].step));
  }
  if (outs == 0) return true;
  if (sat_add(out_last, 4) > out_bytes) return false;
  const bool reads = g.in[0].n != 0 && g.in[1].n != 0 && g.in[2].n != 0;
  return !reads || sat_add(in_last, 4) <= in_bytes;
}

// The part of a window [start, start + kernel) inside 0 .. n - 1.
struct Span {
  uint64_t lo = 0, hi = 0;
  uint64_t len() const { return hi - lo; }
};
inline Span clip(int64_t start, int32_t kernel, uint64_t n) {
  Span s;
  const int64_t end = start + kernel;
  const int64_t lo = start < 0 ? 0 : start;
  const int64_t hi = end > static_cast<int64_t>(n) ? static_cast<int64_t>(n) : end;
  if (hi > lo) {
    s.lo = static_cast<uint64_t>(lo);
    s.hi = static_cast<uint64_t>(hi);
  }
  return s;
}

// Each output is the float sum (from 0.0, in D, H, W order) of the window's elements inside
// the input, divided by the kernel's size when the record has no padding and by the number
// of those elements when it has some; a window wholly in the padding gives 0.
inline void avgpool(const AvgPool& g, const uint8_t* in, uint8_t* out) {
  // Locals, not the struct's fields: the byte stores below may alias anything, and the
  // compiler would reload every field after each one.
  const uint64_t n0 = g.windows(0), n1 = g.windows(1), n2 = g.windows(2);
  const uint64_t d_n = g.in[0].n, h_n = g.in[1].n, w_n = g.in[2].n;
  const uint64_t d_step = g.in[0].step, h_step = g.in[1].step, w_step = g.in[2].step;
  const uint64_t o0 = g.out[0].step, o1 = g.out[1].step, o2 = g.out[2].step;
  const int32_t k0 = g.kernel[0], k1 = g.kernel[1], k2 = g.kernel[2];
  const int64_t st0 = g.stride[0], st1 = g.stride[1], st2 = g.stride[2];
  const int64_t b0 = -static_cast<int64_t>(g.pad_begin[0]), b1 = -static_cast<int64_t>(g.pad_begin[1]);
  const int64_t b2 = -static_cast<int64_t>(g.pad_begin[2]);
  const bool padded = g.padded();
  // The kernel's size as a float (a double holds the product exactly wherever it matters).
  const float kernel_size = static_cast<float>(static_cast<double>(k0) * k1 * k2);
  for (uint64_t i0 = 0; i0 < n0; ++i0) {
    const Span s0 = clip(b0 + static_cast<int64_t>(i0) * st0, k0, d_n);
    for (uint64_t i1 = 0; i1 < n1; ++i1) {
      const Span s1 = clip(b1 + static_cast<int64_t>(i1) * st1, k1, h_n);
      uint8_t* o = out + i0 * o0 + i1 * o1;
      for (uint64_t i2 = 0; i2 < n2; ++i2, o += o2) {
        const Span s2 = clip(b2 + static_cast<int64_t>(i2) * st2, k2, w_n);
        float sum = 0.0f;
        const uint8_t* plane = in + s0.lo * d_step + s1.lo * h_step + s2.lo * w_step;
        for (uint64_t d = s0.lo; d < s0.hi; ++d, plane += d_step) {
          const uint8_t* row = plane;
          for (uint64_t h = s1.lo; h < s1.hi; ++h, row += h_step) {
            const uint8_t* p = row;
            for (uint64_t w = s2.lo; w < s2.hi; ++w, p += w_step) sum += load_f32(p);
          }
        }
        const uint64_t count = s0.len() * s1.len() * s2.len();
        float v;
        if (!padded) v = sum / kernel_size;
        else v = count == 0 ? 0.0f : sum / static_cast<float>(count);
        store_f32(o, v);
      }
    }
  }
}

// ---- GlobalAvgPool ----

// True when `blocks` contiguous planes of `plane` floats fit the input and one float per
// block fits the output.
inline bool global_avg_fits(uint64_t blocks, uint64_t plane, uint64_t in_floats, uint64_t out_floats) {
  return blocks <= out_floats && sat_mul(blocks, plane) <= in_floats;
}

// out[b] = (sum of plane b, from 0.0 in memory order) / plane (an empty plane gives 0 / 0).
inline void global_avg(const float* in, float* out, uint64_t blocks, uint64_t plane) {
  const float n = static_cast<float>(plane);
  for (uint64_t b = 0; b < blocks; ++b) {
    float sum = 0.0f;
    for (uint64_t i = 0; i < plane; ++i) sum += in[i];
    in += plane;
    out[b] = sum / n;
  }
}

// ---- MaxOut ----

// Channel pairs: output channel c is the larger of input channels c and c + out_channels.
// The input is C x H x W, or H x W x C (channel innermost) when `channels_last`; the output
// is always out_channels x H x W.
struct MaxOut {
  uint64_t channels = 0, out_channels = 0, rows = 0, cols = 0;
  bool channels_last = false;
};

inline bool maxout_fits(const MaxOut& g, uint64_t in_floats, uint64_t out_floats) {
  const uint64_t outs = sat_mul3(g.out_channels, g.rows, g.cols);
  if (outs == 0) return true;
  // The second channel of a pair must exist: 2·C' <= C.
  if (sat_mul(g.out_channels, 2) > g.channels) return false;
  return outs <= out_floats && sat_mul3(g.channels, g.rows, g.cols) <= in_floats;
}

// a if a > b, else b: a NaN in b always passes, a NaN in a never does.
inline float pair_max(float a, float b) { return a > b ? a : b; }

// Columns [w_lo, w_hi) of every channel and row.
inline void maxout_columns(const MaxOut& g, const float* in, float* out, uint64_t w_lo, uint64_t w_hi) {
  const uint64_t C = g.channels, Co = g.out_channels, H = g.rows, W = g.cols, HW = H * W;
  if (!g.channels_last) {
    for (uint64_t c = 0; c < Co; ++c) {
      const float* a = in + c * HW;
      const float* b = in + (c + Co) * HW;
      float* o = out + c * HW;
      for (uint64_t h = 0; h < H; ++h)
        for (uint64_t w = w_lo; w < w_hi; ++w) o[h * W + w] = pair_max(a[h * W + w], b[h * W + w]);
    }
    return;
  }
  for (uint64_t h = 0; h < H; ++h)
    for (uint64_t w = w_lo; w < w_hi; ++w) {
      const float* px = in + (h * W + w) * C;
      for (uint64_t c = 0; c < Co; ++c) out[c * HW + h * W + w] = pair_max(px[c], px[Co + c]);
    }
}

inline void maxout_whole(const MaxOut& g, const float* in, float* out) {
  if (sat_mul3(g.out_channels, g.rows, g.cols) == 0) return;
  maxout_columns(g, in, out, 0, g.cols);
}

// The column the call after `count` (>= 1) earlier ones computes: (count - 1) mod W.
inline void maxout_column(const MaxOut& g, uint64_t count, const float* in, float* out) {
  if (sat_mul3(g.out_channels, g.rows, g.cols) == 0) return;
  const uint64_t t = (count - 1) % g.cols;
  maxout_columns(g, in, out, t, t + 1);
}

// ---- Max (element-wise over n inputs, with broadcasting) ----

constexpr int32_t kMaxAxes = 5;  // MAX_NDIM: one entry per input per output axis

// The output's axes: extents and byte steps (0 where the extent is 1).
struct MaxOutput {
  int32_t ndim = 0;
  uint64_t n[kMaxAxes] = {0, 0, 0, 0, 0};
  uint64_t step[kMaxAxes] = {0, 0, 0, 0, 0};
};

// Strides entry of input axis alignment: the input's byte stride on the input axis aligned
// with output axis k from the innermost, or 0 where the input has no such axis or extent 1.
inline int32_t broadcast_step(int32_t out_ndim, int32_t k, int32_t in_ndim, const int32_t* dims, const int32_t* strides) {
  const int32_t a = k - (out_ndim - in_ndim);
  if (a < 0 || a >= in_ndim || dims[a] == 1) return 0;
  return strides[a];
}

// True when input i, read with its strides entries `steps` over the output's axes, stays in
// its `bytes`: every stepped axis of the input is at least as long as the output's.
inline bool max_input_fits(const MaxOutput& o, int32_t in_ndim, const int32_t* dims, const int32_t* steps,
                           uint64_t bytes) {
  uint64_t last = 0;
  for (int32_t k = 0; k < o.ndim; ++k) {
    if (steps[k] < 0) return false;
    if (steps[k] == 0) continue;
    const int32_t a = k - (o.ndim - in_ndim);
    if (a < 0 || dims[a] < 0 || static_cast<uint64_t>(dims[a]) < o.n[k]) return false;
    last = sat_add(last, last_offset(o.n[k], static_cast<uint64_t>(steps[k])));
  }
  return sat_add(last, 4) <= bytes;
}

inline bool max_output_fits(const MaxOutput& o, uint64_t bytes) {
  if (o.ndim < 1 || o.ndim > kMaxAxes) return false;
  uint64_t last = 0;
  for (int32_t k = 0; k < o.ndim; ++k) {
    if (o.n[k] == 0) return true;  // nothing to write
    last = sat_add(last, last_offset(o.n[k], o.step[k]));
  }
  return sat_add(last, 4) <= bytes;
}

// The odometer walk over the output's axes (innermost fastest). `steps` holds kMaxAxes
// entries per input (entry kMaxAxes·i + k: input i's byte step on output axis k); `pos` holds
// as many read positions, of which entry kMaxAxes·i must be input i's data. Entering a depth
// copies the positions of the depth above; stepping an axis adds its step. At each position
// the value starts as input 0's element and takes input i's element x when current < x.
inline void max_walk(uint32_t inputs, const MaxOutput& o, const int32_t* steps, const uint8_t** pos, uint8_t* out) {
  const int32_t nd = o.ndim;
  if (nd < 1 || inputs == 0) return;
  for (int32_t k = 0; k < nd; ++k)
    if (o.n[k] == 0) return;
  uint8_t* opos[kMaxAxes];
  uint64_t idx[kMaxAxes] = {0, 0, 0, 0, 0};
  opos[0] = out;
  auto enter = [&](int32_t from) {  // depths from .. nd - 1 start at their first index
    for (int32_t k = from; k < nd; ++k) {
      idx[k] = 0;
      opos[k] = opos[k - 1];
      for (uint32_t i = 0; i < inputs; ++i) pos[kMaxAxes * i + k] = pos[kMaxAxes * i + k - 1];
    }
  };
  enter(1);
  const int32_t inner = nd - 1;
  for (;;) {
    float v = load_f32(pos[inner]);
    for (uint32_t i = 0; i < inputs; ++i) {
      const float x = load_f32(pos[kMaxAxes * i + inner]);
      if (v < x) v = x;
    }
    store_f32(opos[inner], v);
    int32_t k = inner;
    while (++idx[k] >= o.n[k]) {
      if (k == 0) return;
      --k;
    }
    opos[k] += o.step[k];
    for (uint32_t i = 0; i < inputs; ++i) pos[kMaxAxes * i + k] += steps[kMaxAxes * i + k];
    enter(k + 1);
  }
}

// ---- ArgMax and ArgMin ----

// The walk of a reduction along one axis: up to four other axes (lengths, input and output
// byte steps) and the scanned axis.
struct ArgWalk {
  int32_t axes = 0;
  uint64_t n[4] = {0, 0, 0, 0};
  uint64_t in_step[4] = {0, 0, 0, 0};
  uint64_t out_step[4] = {0, 0, 0, 0};
  uint64_t scan_n = 0, scan_step = 0;
};

inline uint64_t non_negative(int32_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The walk for `axis` of an input of 2 to 5 dimensions: the input's other axes in order, with
// their lengths from the output (its axes in order when `keepdims` is zero, all but `axis`
// when it is non-zero). False when the shapes cannot be walked: an axis outside the input, an
// output with too few axes, or a walked length longer than the input's axis.
inline bool arg_walk_of(int32_t in_ndim, const int32_t* in_dims, const int32_t* in_strides, int32_t out_ndim,
                        const int32_t* out_dims, const int32_t* out_strides, int32_t axis, bool keepdims,
                        ArgWalk* w) {
  if (in_ndim < 2 || in_ndim > 5 || axis < 0 || axis >= in_ndim) return false;
  if (out_ndim < (keepdims ? in_ndim : in_ndim - 1) || out_ndim > 5) return false;
  ArgWalk r;
  for (int32_t a = 0, q = 0; a < in_ndim; ++a) {
    if (a == axis) continue;
    const int32_t o = keepdims ? a : q;
    r.n[q] = non_negative(out_dims[o]);
    if (r.n[q] > non_negative(in_dims[a])) return false;
    r.in_step[q] = non_negative(in_strides[a]);
    r.out_step[q] = non_negative(out_strides[o]);
    r.axes = ++q;
  }
  r.scan_n = non_negative(in_dims[axis]);
  r.scan_step = non_negative(in_strides[axis]);
  *w = r;
  return true;
}

inline bool arg_fits(const ArgWalk& w, uint64_t in_bytes, uint64_t out_bytes) {
  uint64_t in_last = last_offset(w.scan_n, w.scan_step), out_last = 0;
  for (int32_t q = 0; q < w.axes; ++q) {
    if (w.n[q] == 0) return true;  // nothing to walk
    in_last = sat_add(in_last, last_offset(w.n[q], w.in_step[q]));
    out_last = sat_add(out_last, last_offset(w.n[q], w.out_step[q]));
  }
  if (sat_add(out_last, 8) > out_bytes) return false;
  return w.scan_n == 0 || sat_add(in_last, 4) <= in_bytes;
}

// Writes, at every position of the walk, the index along the scanned axis of the first
// strictly greatest (kMax) or strictly smallest element as a signed 64-bit integer. Ties go
// to the lowest index; a NaN never replaces the best value, so a NaN at index 0 gives 0. An
// empty scanned axis gives 0 without reading.
template <bool kMax>
inline void arg_walk(const ArgWalk& w, const uint8_t* in, uint8_t* out) {
  for (int32_t q = 0; q < w.axes; ++q)
    if (w.n[q] == 0) return;
  uint64_t idx[4] = {0, 0, 0, 0};
  for (;;) {
    const uint8_t* p = in;
    uint8_t* o = out;
    for (int32_t q = 0; q < w.axes; ++q) {
      p += idx[q] * w.in_step[q];
      o += idx[q] * w.out_step[q];
    }
    int64_t best_i = 0;
    if (w.scan_n > 0) {
      float best = load_f32(p);
      for (uint64_t k = 1; k < w.scan_n; ++k) {
        const float x = load_f32(p + k * w.scan_step);
        if (kMax ? x > best : x < best) {
          best = x;
          best_i = static_cast<int32_t>(k);
        }
      }
    }
    memcpy(o, &best_i, sizeof best_i);
    int32_t q = w.axes - 1;
    for (; q >= 0; --q) {
      if (++idx[q] < w.n[q]) break;
      idx[q] = 0;
    }
    if (q < 0) return;
  }
}

}  // namespace pool_core

#endif  // VOK_QUILL_LAYERS_POOL_POOL_CORE_H
