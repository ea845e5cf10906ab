// Framing arithmetic shared by the Framer layers of every runtime revision (framer.cc): a window of the most recent R input frames kept in a caller's buffer,
// either as a sliding buffer (the plain forward) or as a ring (the incremental forward).
// It knows nothing about records: the adapters describe the window with FramerWindow.
//
// Window geometry, in bytes. Row layout: frame j is row j, rows `row_stride` apart, and a
// frame is `row_bytes` bytes copied as they are. Column layout: frame j is column j; the
// window has `rows` rows `row_stride` apart, the elements of a row are `elem_stride` apart,
// and a frame is `column_values` values of `elem_bytes` bytes each, read densely from the
// input and written down column j (value i into row i).
#ifndef VOK_QUILL_LAYERS_FRAMER_FRAMER_CORE_H
#define VOK_QUILL_LAYERS_FRAMER_FRAMER_CORE_H

#include <cstdint>
#include <cstring>

namespace framer_core {

// Forward results (the layer result codes of the forward pass).
constexpr int32_t kReady = 0;      // a window is ready
constexpr int32_t kNeedMore = 2;   // more input frames are needed
constexpr int32_t kBadWindow = 1;  // the geometry does not describe a usable window

struct FramerWindow {
  uint8_t* out = nullptr;         // window buffer (the layer's output data)
  uint64_t out_bytes = 0;         // bytes available at `out`
  const uint8_t* in = nullptr;    // the new frame (the layer's input data)
  uint64_t in_bytes = 0;          // bytes available at `in`
  int32_t window = 0;             // R: frames per window
  int32_t shift = 0;              // frames between two reported windows
  bool columns = false;           // column layout
  int32_t rows = 0;               // column layout: rows of the window (values per column)
  int64_t row_stride = 0;         // bytes between rows
  int64_t elem_stride = 0;        // column layout: bytes between the elements of a row
  uint32_t elem_bytes = 0;        // column layout: bytes per value
  uint64_t row_bytes = 0;         // row layout: bytes of one frame
  int32_t column_values = 0;      // column layout: values written per frame
};

// True when every read and write of a forward call would stay inside `in_bytes` and
// `out_bytes` (the buffers themselves may not exist yet). The sliding buffer also needs
// 1 <= shift <= R (with shift 0 it would write row R, past the window); the ring accepts
// shift 0 (one window only).
inline bool geometry_ok(const FramerWindow& w, bool ring) {
  if (w.window < 1) return false;
  if (ring ? w.shift < 0 : (w.shift < 1 || w.shift > w.window)) return false;
  const uint64_t r = static_cast<uint64_t>(w.window);
  if (!w.columns) {
    if (w.row_stride < 0 || w.row_bytes > static_cast<uint64_t>(w.row_stride)) return false;
    if (w.row_bytes > w.in_bytes) return false;
    return r * static_cast<uint64_t>(w.row_stride) <= w.out_bytes;
  }
  if (w.rows < 0 || w.column_values < 0 || w.column_values > w.rows || w.elem_bytes == 0) return false;
  if (w.row_stride < 0 || w.elem_stride < static_cast<int64_t>(w.elem_bytes)) return false;
  if (static_cast<uint64_t>(w.column_values) * w.elem_bytes > w.in_bytes) return false;
  if (w.rows == 0) return true;
  // Rows must not overlap, or a move in one row would corrupt the next.
  if (w.rows > 1 && static_cast<uint64_t>(w.row_stride) < (r - 1) * w.elem_stride + w.elem_bytes)
    return false;
  const uint64_t last = static_cast<uint64_t>(w.rows - 1) * static_cast<uint64_t>(w.row_stride) +
                        (r - 1) * static_cast<uint64_t>(w.elem_stride) + w.elem_bytes;
  return last <= w.out_bytes;
}

inline bool window_ok(const FramerWindow& w, bool ring) { return w.out && w.in && geometry_ok(w, ring); }

// Describes the window that an output tensor holds for frames read from an input tensor. T is
// Tensor or Tensor_V2P1 (the records name their fields alike); the byte counts are the
// tensors' buffer sizes. `layout` 0: rows; otherwise columns. A frame is what fits both
// tensors: a row copies at most one row stride and at most the input's bytes; a column gets
// `column_values` values (-1: one per window row), never more than the window has rows or
// the input holds. A tensor of fewer than two dimensions gives an empty (refused) window.
template <class T>
FramerWindow window_of(const T* in, uint64_t in_bytes, const T* out, uint64_t out_bytes, uint32_t layout,
                       int32_t shift, int64_t column_values) {
  FramerWindow w;
  const int32_t nd = out ? static_cast<int32_t>(out->ndim) : 0;
  if (!in || nd < 2 || nd > 5) return w;
  w.out = static_cast<uint8_t*>(out->data);
  w.out_bytes = out_bytes;
  w.in = static_cast<const uint8_t*>(in->data);
  w.in_bytes = in_bytes;
  w.shift = shift;
  w.columns = layout != 0;
  w.row_stride = out->strides[nd - 2];
  if (!w.columns) {
    w.window = out->dims[nd - 2];
    w.row_bytes = w.row_stride > 0 ? static_cast<uint64_t>(w.row_stride) : 0;
    if (w.row_bytes > in_bytes) w.row_bytes = in_bytes;
    return w;
  }
  w.window = out->dims[nd - 1];
  w.rows = out->dims[nd - 2];
  w.elem_stride = out->strides[nd - 1];
  const int32_t es = static_cast<int32_t>(out->elem_size);
  w.elem_bytes = es > 0 ? static_cast<uint32_t>(es) : 0;
  int64_t n = column_values < 0 ? w.rows : column_values;
  if (n > w.rows) n = w.rows;
  if (w.elem_bytes != 0 && static_cast<uint64_t>(n) > in_bytes / w.elem_bytes)
    n = static_cast<int64_t>(in_bytes / w.elem_bytes);
  w.column_values = static_cast<int32_t>(n < 0 ? 0 : n);
  return w;
}

// Writes the new frame at window position `pos` (0 <= pos < R).
inline void write_frame(const FramerWindow& w, int32_t pos) {
  if (!w.columns) {
    memcpy(w.out + pos * w.row_stride, w.in, w.row_bytes);
    return;
  }
  uint8_t* dst = w.out + pos * w.elem_stride;
  for (int32_t i = 0; i < w.column_values; ++i)
    memcpy(dst + i * w.row_stride, w.in + static_cast<uint64_t>(i) * w.elem_bytes, w.elem_bytes);
}

// Drops the oldest `shift` frames of a full sliding window: the newest R - shift frames move
// to positions 0 .. R - shift - 1; the freed positions keep their old contents.
inline void drop_oldest(const FramerWindow& w) {
  const int32_t keep = w.window - w.shift;
  if (keep <= 0) return;
  if (!w.columns) {
    memmove(w.out, w.out + w.shift * w.row_stride, static_cast<size_t>(keep) * w.row_stride);
    return;
  }
  for (int32_t i = 0; i < w.rows; ++i) {
    uint8_t* row = w.out + i * w.row_stride;
    if (w.elem_stride == static_cast<int64_t>(w.elem_bytes)) {
      memmove(row, row + w.shift * w.elem_stride, static_cast<size_t>(keep) * w.elem_bytes);
    } else {
      // Destination below the source: a forward walk never reads a value it has overwritten.
      for (int32_t j = 0; j < keep; ++j)
        memmove(row + j * w.elem_stride, row + (j + w.shift) * w.elem_stride, w.elem_bytes);
    }
  }
}

// Sliding buffer. `position` is the slot of the next frame (0 .. R). `every_frame`: report a
// window after every frame rather than only when the window is full. Returns kReady (the
// caller counts the window), kNeedMore, or kBadWindow without touching anything.
inline int32_t slide(const FramerWindow& w, int32_t* position, bool every_frame) {
  int32_t pos = *position;
  if (!window_ok(w, false) || pos < 0 || pos > w.window) return kBadWindow;
  if (pos == w.window) {
    drop_oldest(w);
    pos -= w.shift;
  }
  write_frame(w, pos);
  ++pos;
  *position = pos;
  return (pos < w.window && !every_frame) ? kNeedMore : kReady;
}

// Ring buffer. `position` is the slot of the next frame (0 .. R - 1, the oldest frame of a
// full ring); `count` the frames seen so far. A window is reported after R frames and then
// every `shift` frames (shift 0: only after the R-th). The count is folded so that it never
// exceeds `count_limit` (which must be at least R + max(shift, 1)); folding keeps the rule's
// outcome, so the emission pattern continues unchanged for ever.
inline int32_t ring(const FramerWindow& w, int32_t* position, int64_t* count, int64_t count_limit) {
  const int32_t pos = *position;
  if (!window_ok(w, true) || pos < 0 || pos >= w.window) return kBadWindow;
  const int64_t r = w.window;
  if (count_limit < r + (w.shift > 0 ? w.shift : 1) || *count < 0 || *count > count_limit)
    return kBadWindow;
  write_frame(w, pos);
  *position = pos + 1 == w.window ? 0 : pos + 1;
  int64_t c = *count + 1;
  if (c > count_limit) c = w.shift > 0 ? c - w.shift : r + 1;
  *count = c;
  if (c < r) return kNeedMore;
  if (w.shift == 0) return c == r ? kReady : kNeedMore;
  return (c - r) % w.shift == 0 ? kReady : kNeedMore;
}

}  // namespace framer_core

#endif  // VOK_QUILL_LAYERS_FRAMER_FRAMER_CORE_H
