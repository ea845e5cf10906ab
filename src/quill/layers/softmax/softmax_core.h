// Arithmetic of Softmax and LogSoftmax shared by every runtime revision (softmax.cc,
// the legacy LogSoftmax): one normalised block of contiguous floats, the split
// of a tensor into blocks at an axis, and the row appending of the layers' output.
#ifndef VOK_QUILL_LAYERS_SOFTMAX_SOFTMAX_CORE_H
#define VOK_QUILL_LAYERS_SOFTMAX_SOFTMAX_CORE_H

#include <cmath>
#include <cstdint>

#include "quill/core/float_view.h"

namespace softmax_core {

// Normalises x[0..n) into y[0..n): m = the first maximum of x (a NaN never replaces it),
// s = sum of expf(x[i] - m) in ascending order from 0, then y[i] = e_i / s (Softmax) or
// y[i] = x[i] - (m + logf(s)) (LogSoftmax). Returns s; n of 0 writes nothing and returns 0.
// y may be x: LogSoftmax keeps the input intact until its last pass for that reason (its
// exponentials are summed without being stored, which gives the same sum).
inline float block(const float* x, float* y, uint64_t n, bool log) {
  if (n == 0) return 0.0f;
  float m = x[0];
  for (uint64_t i = 1; i < n; ++i)
    if (x[i] > m) m = x[i];
  float s = 0.0f;
  if (log) {
    for (uint64_t i = 0; i < n; ++i) s += expf(x[i] - m);
    const float L = m + logf(s);
    for (uint64_t i = 0; i < n; ++i) y[i] = x[i] - L;
    return s;
  }
  for (uint64_t i = 0; i < n; ++i) y[i] = expf(x[i] - m);
  for (uint64_t i = 0; i < n; ++i) s += y[i];
  for (uint64_t i = 0; i < n; ++i) y[i] = y[i] / s;
  return s;
}

// Every element multiplied in place by the step size (converted to float).
inline void prescale(float* x, uint64_t n, int32_t step_size) {
  const float s = static_cast<float>(step_size);
  for (uint64_t i = 0; i < n; ++i) x[i] *= s;
}

// Blocks of a tensor: outer = product of dims[0..axis), inner = product of dims[axis..ndim).
// An axis outside [0, ndim] is clamped into it (load has logged it).
struct Blocks {
  uint64_t outer = 1, inner = 1;
  uint64_t total() const { return outer * inner; }
};

inline Blocks blocks_of(int32_t ndim, const int32_t* dims, int32_t axis) {
  Blocks b;
  if (axis < 0) axis = 0;
  if (axis > ndim) axis = ndim;
  for (int32_t i = 0; i < ndim; ++i) {
    const uint64_t d = dims[i] < 0 ? 0 : static_cast<uint64_t>(dims[i]);
    if (i < axis) b.outer *= d;
    else b.inner *= d;
  }
  return b;
}

// Byte offset of the write position in the output: the rows of successive calls are appended
// (call c writes from c · row_bytes) until the run counter reaches out_rows; from then on
// every call writes from the start.
inline uint64_t write_offset(uint32_t run_counter, int32_t out_rows, int32_t row_stride_bytes) {
  if (out_rows <= 0 || static_cast<int64_t>(run_counter) >= out_rows || row_stride_bytes <= 0) return 0;
  return static_cast<uint64_t>(run_counter) * static_cast<uint64_t>(row_stride_bytes);
}

// Normalises every block of x (outer blocks of inner floats) into y, block b from y + b·inner.
inline void run(const float* x, float* y, const Blocks& b, bool log) {
  if (b.inner == 0) return;  // no work, however many (empty) outer blocks the shape names
  for (uint64_t k = 0; k < b.outer; ++k) block(x + k * b.inner, y + k * b.inner, b.inner, log);
}

// The layers' forward on tensors (T is Tensor or Tensor_V2P1): pre-scale the input in place
// when its step size is not 1, normalise its blocks into the output from the write position,
// advance the output's run counter by the input's rows. Returns false, writing nothing, when
// the input's blocks exceed its buffer or the rows at the write position exceed the output.
template <class T>
bool forward_tensors(T* out, T* in, int32_t axis, int32_t out_rows, bool log) {
  const FloatBuf ib = float_buf(in), ob = float_buf(out);
  if (!ib.p || !ob.p) return false;
  const Blocks b = blocks_of(static_cast<int32_t>(in->ndim), in->dims, axis);
  const uint64_t at = write_offset(out->run_counter, out_rows, in->strides[0]);
  if (b.total() > ib.n || at % 4 != 0 || at / 4 > ob.n || b.total() > ob.n - at / 4) return false;
  if (in->step_size != 1) prescale(ib.p, b.total(), in->step_size);
  run(ib.p, ob.p + at / 4, b, log);
  out->run_counter += static_cast<uint32_t>(in->dims[0]);
  return true;
}

}  // namespace softmax_core

#endif  // VOK_QUILL_LAYERS_SOFTMAX_SOFTMAX_CORE_H
