// The arithmetic of the shape layers, shared by both revisions' adapters (shape.cc): the
// shape rule of each type (plain extents in, extents out, false when the shape cannot be
// made) and the copies of the forwards on byte views. It knows no records: an adapter fills
// a View from its revision's tensor and checks every size here before a forward runs.
#ifndef VOK_QUILL_LAYERS_SHAPE_CORE_H
#define VOK_QUILL_LAYERS_SHAPE_CORE_H

#include <cstdint>
#include <cstring>

namespace shape_core {

constexpr int32_t kMaxNdim = 5;

// Extents, outermost first.
struct Dims {
  int32_t n = 0;
  int32_t d[kMaxNdim] = {0, 0, 0, 0, 0};
};

// A tensor as bytes: its buffer (null before planning), shape, byte strides, element size and
// the bytes its buffer holds (the least of num_elems x elem_size and dims[0] x strides[0]).
struct View {
  uint8_t* p = nullptr;
  Dims dims;
  int32_t strides[kMaxNdim] = {0, 0, 0, 0, 0};
  uint32_t elem = 0;
  uint64_t bytes = 0;
};

inline uint64_t count_of(const Dims& s) {
  uint64_t n = 1;
  for (int32_t i = 0; i < s.n; ++i) n *= static_cast<uint64_t>(s.d[i] < 0 ? 0 : s.d[i]);
  return n;
}

// 1 to 5 axes, none negative, at most `max_elems` elements in all.
inline bool extents_fit(const Dims& s, uint64_t max_elems) {
  if (s.n < 1 || s.n > kMaxNdim) return false;
  uint64_t n = 1;
  for (int32_t i = 0; i < s.n; ++i) {
    if (s.d[i] < 0) return false;
    n *= static_cast<uint64_t>(s.d[i]);
    if (n > max_elems) return false;
  }
  return true;
}

// ---- Shape rules ----

enum class ReshapeResult { kOk, kTooManyAxes, kNegative, kZeroInferred };

// Reshape: target 0 takes the input's extent at the same position; the last negative target
// becomes -(input count / product of all targets). An inferred extent of 0 (a zero product
// or a count below the product) is refused, and so is any extent left negative.
inline ReshapeResult reshape_dims(const Dims& in, const int64_t* target, int32_t n, Dims* out) {
  if (n < 1 || n > kMaxNdim) return ReshapeResult::kTooManyAxes;
  int64_t t[kMaxNdim];
  int32_t negative = -1;
  for (int32_t i = 0; i < n; ++i) {
    t[i] = target[i];
    if (t[i] == 0) t[i] = i < in.n ? in.d[i] : 0;
    if (t[i] < 0) negative = i;
  }
  if (negative >= 0) {
    // Products past the element limit of either revision cannot make a valid tensor: stop
    // before they overflow.
    int64_t product = 1;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t v = t[i] < 0 ? -t[i] : t[i];
      if (v > (int64_t{1} << 31)) return ReshapeResult::kNegative;
      const int64_t magnitude = product < 0 ? -product : product;
      if (v != 0 && magnitude > (int64_t{1} << 40) / v) return ReshapeResult::kNegative;
      product *= t[i];
      if (product > (int64_t{1} << 40) || product < -(int64_t{1} << 40)) return ReshapeResult::kNegative;
    }
    if (product == 0) return ReshapeResult::kZeroInferred;
    const int64_t v = -(static_cast<int64_t>(count_of(in)) / product);
    if (v == 0) return ReshapeResult::kZeroInferred;
    t[negative] = v;
  }
  out->n = n;
  for (int32_t i = 0; i < n; ++i) {
    if (t[i] < 0 || t[i] > 0x7FFFFFFF) return ReshapeResult::kNegative;
    out->d[i] = static_cast<int32_t>(t[i]);
  }
  return ReshapeResult::kOk;
}

// Squeeze: an axis of extent 1 is dropped when the flags are 0 or its flag is set; any other
// axis stays (*flagged_kept tells whether a flagged one of another extent was kept). A
// squeeze that would leave no axis keeps one of extent 1: the runtime has no scalars.
inline void squeeze_dims(const Dims& in, uint32_t flags, Dims* out, bool* flagged_kept) {
  *flagged_kept = false;
  out->n = 0;
  for (int32_t i = 0; i < in.n; ++i) {
    const bool flagged = i < 32 && (flags & (1u << i)) != 0;
    if (in.d[i] != 1) {
      *flagged_kept = *flagged_kept || flagged;
      out->d[out->n++] = in.d[i];
    } else if (flags != 0 && !flagged) {
      out->d[out->n++] = 1;
    }
  }
  if (out->n == 0) out->d[out->n++] = 1;
}

// Unsqueeze: one extent 1 is inserted at output position p before each input axis whose
// check finds flag p set, and one after the last axis. False past 5 axes.
inline bool unsqueeze_dims(const Dims& in, uint32_t flags, Dims* out) {
  int32_t p = 0;
  auto flag = [&](int32_t at) { return at < 32 && (flags & (1u << at)) != 0; };
  for (int32_t i = 0; i < in.n; ++i) {
    if (flag(p)) {
      if (p >= kMaxNdim) return false;
      out->d[p++] = 1;
    }
    if (p >= kMaxNdim) return false;
    out->d[p++] = in.d[i];
  }
  if (flag(p)) {
    if (p >= kMaxNdim) return false;
    out->d[p++] = 1;
  }
  out->n = p;
  return true;
}

// Transpose: the full permutation of an n-axis input from a stored list (count 0 or no list:
// the axes reversed). False when the list has fewer than n entries or an entry is not an axis
// of the input.
inline bool transpose_perm(int32_t n, const int32_t* list, uint32_t count, int32_t* perm) {
  for (int32_t i = 0; i < n; ++i) {
    if (count == 0 || !list) {
      perm[i] = n - 1 - i;
      continue;
    }
    if (static_cast<uint32_t>(i) >= count || list[i] < 0 || list[i] >= n) return false;
    perm[i] = list[i];
  }
  return true;
}
inline void transpose_dims(const Dims& in, const int32_t* perm, Dims* out) {
  out->n = in.n;
  for (int32_t i = 0; i < in.n; ++i) out->d[i] = in.d[perm[i]];
}

// Slice: the bounds of every input axis d. By default [0, extent); with an empty axes list,
// entry d of the starts and ends lists (where they have one); otherwise the entries at the
// position where the axes list holds d (the last such one). A negative bound has the extent
// added, a non-negative one is capped at it. False when a start is still negative or an end
// lies before its start: such a slice has no place in the input.
struct Span {
  const int32_t* p = nullptr;
  uint32_t n = 0;
};
inline bool slice_bounds(const Dims& in, Span axes, Span starts, Span ends, int32_t* start, int32_t* end,
                         Dims* out) {
  out->n = in.n;
  for (int32_t d = 0; d < in.n; ++d) {
    int64_t s = 0, e = in.d[d];
    if (axes.n == 0) {
      if (static_cast<uint32_t>(d) < starts.n) s = starts.p[d];
      if (static_cast<uint32_t>(d) < ends.n) e = ends.p[d];
    } else {
      for (uint32_t j = 0; j < axes.n; ++j)
        if (axes.p[j] == d) s = starts.p[j], e = ends.p[j];  // the caller checked the counts
    }
    s = s < 0 ? s + in.d[d] : (s > in.d[d] ? in.d[d] : s);
    e = e < 0 ? e + in.d[d] : (e > in.d[d] ? in.d[d] : e);
    if (s < 0 || e < s) return false;
    start[d] = static_cast<int32_t>(s);
    end[d] = static_cast<int32_t>(e);
    out->d[d] = static_cast<int32_t>(e - s);
  }
  return true;
}

// Gather: the axis (negative: from the end) as an index of an n-axis input, or -1.
inline int32_t axis_of(int32_t axis, int32_t n) {
  const int32_t a = axis < 0 ? axis + n : axis;
  return a >= 0 && a < n ? a : -1;
}
inline void gather_dims(const Dims& in, int32_t a, int32_t count, Dims* out) {
  *out = in;
  out->d[a] = count;
}

// Concat: the inputs' shapes along axis a. Every input has the output's number of axes; off
// the axis its extent is the output's or 1 (repeated). The axis extent is the sum. False
// when the shapes do not line up so.
inline bool concat_dims(const Dims* in, int32_t n, int32_t a, Dims* out) {
  if (n < 1) return false;
  out->n = in[0].n;
  int64_t sum = 0;
  for (int32_t k = 0; k < out->n; ++k) out->d[k] = 1;
  for (int32_t i = 0; i < n; ++i) {
    if (in[i].n != out->n) return false;
    sum += in[i].d[a];
    for (int32_t k = 0; k < out->n; ++k)
      if (k != a && in[i].d[k] != 1) out->d[k] = in[i].d[k];
  }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < out->n; ++k)
      if (k != a && in[i].d[k] != 1 && in[i].d[k] != out->d[k]) return false;
  if (sum > 0x7FFFFFFF) return false;
  out->d[a] = static_cast<int32_t>(sum);
  return true;
}

// An input's read strides for Concat: off the axis an extent of 1 reads stride 0 (the input
// repeats); along the axis the input's own stride always stands, so that an input of axis
// extent 1 is still copied.
inline void concat_strides(const View& in, int32_t a, int32_t* out) {
  for (int32_t k = 0; k < kMaxNdim; ++k) out[k] = 0;
  for (int32_t k = 0; k < in.dims.n; ++k) out[k] = (in.dims.d[k] == 1 && k != a) ? 0 : in.strides[k];
}

// ---- Copies ----

// Byte offset of the last element of a view's shape walked with `strides`, plus one element:
// the bytes a walk needs (0 for an empty shape).
inline uint64_t span_bytes(const Dims& s, const int32_t* strides, uint32_t elem) {
  uint64_t last = 0;
  for (int32_t k = 0; k < s.n; ++k) {
    if (s.d[k] <= 0) return 0;
    if (strides[k] < 0) return UINT64_MAX;
    last += static_cast<uint64_t>(s.d[k] - 1) * static_cast<uint64_t>(strides[k]);
  }
  return last + elem;
}

inline void copy_elem(uint8_t* dst, const uint8_t* src, uint32_t elem) { memcpy(dst, src, elem); }

// Reshape, Squeeze, Unsqueeze: the input's bytes into the output, unless they share a buffer.
inline void copy_all(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
  if (dst != src && bytes) memmove(dst, src, bytes);
}

// Transpose of the elements whose index on input axis `row_axis` lies in the ring window
// [row_begin, row_begin + rows) modulo that axis's extent (rows < 0: every element). Output
// index k is input index perm[k]. The caller has checked both walks against the buffers.
inline void transpose_copy(const View& in, const View& out, const int32_t* perm, int32_t row_axis, int64_t row_begin,
                           int64_t rows) {
  const int32_t n = in.dims.n;
  int64_t ostep[kMaxNdim] = {0, 0, 0, 0, 0};  // output stride of each input axis
  for (int32_t k = 0; k < n; ++k) ostep[perm[k]] = out.strides[k];
  int32_t lo[kMaxNdim] = {0, 0, 0, 0, 0}, cnt[kMaxNdim];
  for (int32_t k = 0; k < n; ++k) cnt[k] = in.dims.d[k];
  if (rows >= 0) {
    const int64_t h = in.dims.d[row_axis];
    if (h <= 0 || rows == 0) return;
    cnt[row_axis] = static_cast<int32_t>(rows < h ? rows : h);
    lo[row_axis] = static_cast<int32_t>(((row_begin % h) + h) % h);
  }
  for (int32_t k = 0; k < n; ++k)
    if (cnt[k] <= 0) return;
  int32_t idx[kMaxNdim] = {0, 0, 0, 0, 0};
  for (;;) {
    int64_t io = 0, oo = 0;
    for (int32_t k = 0; k < n; ++k) {
      int64_t v = idx[k] + lo[k];
      if (v >= in.dims.d[k]) v -= in.dims.d[k];  // the ring window wraps
      io += v * in.strides[k];
      oo += v * ostep[k];
    }
    copy_elem(out.p + oo, in.p + io, in.elem);
    int32_t k = n - 1;
    while (k >= 0 && ++idx[k] == cnt[k]) idx[k--] = 0;
    if (k < 0) return;
  }
}

// Walks every index of `ext` (n axes): for each row of the innermost axis calls
// row(input offset, output offset) with the offsets of its first element.
template <class Row>
inline void walk_rows(const Dims& ext, const int64_t* in_step, const int64_t* out_step, int64_t in0, Row row) {
  const int32_t n = ext.n;
  for (int32_t k = 0; k < n; ++k)
    if (ext.d[k] <= 0) return;
  int32_t idx[kMaxNdim] = {0, 0, 0, 0, 0};
  for (;;) {
    int64_t io = in0, oo = 0;
    for (int32_t k = 0; k + 1 < n; ++k) io += idx[k] * in_step[k], oo += idx[k] * out_step[k];
    row(io, oo);
    int32_t k = n - 2;
    while (k >= 0 && ++idx[k] == ext.d[k]) idx[k--] = 0;
    if (k < 0) return;
  }
}

// Slice: the block [start, end) of every axis of `in` into `out` (same number of axes, the
// output's extents end - start). The innermost axis goes as one run where both views are
// contiguous along it.
inline void slice_copy(const View& in, const View& out, const int32_t* start, const int32_t* end) {
  const int32_t n = in.dims.n;
  if (n < 1 || start[0] >= end[0]) return;
  Dims ext;
  ext.n = n;
  int64_t in0 = 0, is[kMaxNdim], os[kMaxNdim];
  for (int32_t k = 0; k < n; ++k) {
    ext.d[k] = end[k] - start[k];
    in0 += static_cast<int64_t>(start[k]) * in.strides[k];
    is[k] = in.strides[k];
    os[k] = out.strides[k];
  }
  const int32_t w = ext.d[n - 1];
  const bool run = in.strides[n - 1] == static_cast<int32_t>(in.elem) && out.strides[n - 1] == static_cast<int32_t>(out.elem);
  walk_rows(ext, is, os, in0, [&](int64_t io, int64_t oo) {
    if (run) {
      memcpy(out.p + oo, in.p + io, static_cast<size_t>(w) * in.elem);
      return;
    }
    for (int32_t j = 0; j < w; ++j) copy_elem(out.p + oo + j * os[n - 1], in.p + io + j * is[n - 1], in.elem);
  });
}

// Gather: with `outer` blocks of `extent` slices of `slice_bytes` each in the input, slice
// idx[i] of every block goes to slice i of the same output block; each copy is cut at the
// end of the output. False, with nothing written, when an index is outside [0, extent).
inline bool gather_copy(const uint8_t* in, uint64_t in_bytes, uint64_t outer, int64_t extent, uint64_t slice_bytes,
                        const uint8_t* idx, int64_t idx_stride, uint64_t count, uint8_t* out, uint64_t out_bytes) {
  for (uint64_t i = 0; i < count; ++i) {
    int32_t k = 0;
    memcpy(&k, idx + static_cast<int64_t>(i) * idx_stride, sizeof k);
    if (k < 0 || k >= extent) return false;
  }
  for (uint64_t o = 0; o < outer; ++o)
    for (uint64_t i = 0; i < count; ++i) {
      int32_t k = 0;
      memcpy(&k, idx + static_cast<int64_t>(i) * idx_stride, sizeof k);
      const uint64_t src = (o * static_cast<uint64_t>(extent) + static_cast<uint64_t>(k)) * slice_bytes;
      const uint64_t dst = (o * count + i) * slice_bytes;
      if (dst >= out_bytes) return true;
      uint64_t n = slice_bytes;
      if (n > out_bytes - dst) n = out_bytes - dst;
      if (src >= in_bytes) continue;  // the caller's shapes keep this from happening
      if (n > in_bytes - src) n = in_bytes - src;
      memcpy(out + dst, in + src, n);
    }
  return true;
}

// Concat: one input as its buffer, its read strides (concat_strides) and its axis extent.
struct ConcatInput {
  const uint8_t* p = nullptr;
  int32_t step[kMaxNdim] = {0, 0, 0, 0, 0};  // concat_strides
  int32_t extent = 0;
};

// Walks the output; along axis a each input's block follows the previous one's, in input
// order. get(i) gives input i; every input has the output's number of axes (concat_dims).
template <class Get>
inline void concat_copy(const View& out, int32_t a, int32_t count, Get get) {
  const int32_t n = out.dims.n;
  if (n < 1) return;
  const uint32_t e = out.elem;
  int32_t idx[kMaxNdim] = {0, 0, 0, 0, 0};
  for (int32_t k = 0; k < n; ++k)
    if (out.dims.d[k] <= 0) return;
  const int32_t w = out.dims.d[n - 1];
  for (;;) {
    // One output row (the innermost axis). Along the axis, input i covers [base_i, base_i + extent_i).
    int64_t oo = 0;
    for (int32_t k = 0; k + 1 < n; ++k) oo += static_cast<int64_t>(idx[k]) * out.strides[k];
    int32_t seg_begin = 0;
    for (int32_t i = 0; i < count; ++i) {
      const ConcatInput c = get(i);
      const int32_t seg_end = seg_begin + c.extent;
      // Outer axes: is the row inside this input's block along the axis?
      bool inside = true;
      int64_t io = 0;
      for (int32_t k = 0; k + 1 < n; ++k) {
        int32_t v = idx[k];
        if (k == a) {
          inside = v >= seg_begin && v < seg_end;
          v -= seg_begin;
        }
        io += static_cast<int64_t>(v) * c.step[k];
      }
      if (a == n - 1) {
        // The axis is the row: this input's run of the row.
        for (int32_t j = 0; j < c.extent; ++j)
          copy_elem(out.p + oo + static_cast<int64_t>(seg_begin + j) * out.strides[n - 1],
                    c.p + io + static_cast<int64_t>(j) * c.step[n - 1], e);
      } else if (inside) {
        const int32_t s = c.step[n - 1];
        if (s == static_cast<int32_t>(e) && out.strides[n - 1] == static_cast<int32_t>(e)) {
          memcpy(out.p + oo, c.p + io, static_cast<size_t>(w) * e);
        } else {
          for (int32_t j = 0; j < w; ++j)
            copy_elem(out.p + oo + static_cast<int64_t>(j) * out.strides[n - 1], c.p + io + static_cast<int64_t>(j) * s,
                      e);
        }
      }
      seg_begin = seg_end;
    }
    int32_t k = n - 2;
    while (k >= 0 && ++idx[k] == out.dims.d[k]) idx[k--] = 0;
    if (k < 0) return;
  }
}

// Shape: the extents as int64 (elem 8) or int32 (elem 4), at most `count` of them.
inline void write_extents(uint8_t* out, uint32_t elem, uint64_t count, const Dims& s) {
  for (int32_t i = 0; i < s.n && static_cast<uint64_t>(i) < count; ++i) {
    if (elem == 8) {
      const int64_t v = s.d[i];
      memcpy(out + 8 * i, &v, 8);
    } else {
      const int32_t v = s.d[i];
      memcpy(out + 4 * i, &v, 4);
    }
  }
}

// ConstantFill: `count` floats of `value`.
inline void fill_f32(uint8_t* out, uint64_t count, float value) {
  for (uint64_t i = 0; i < count; ++i) memcpy(out + 4 * i, &value, 4);
}

}  // namespace shape_core

#endif  // VOK_QUILL_LAYERS_SHAPE_CORE_H
