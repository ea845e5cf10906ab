// Tensor access shared by the recurrent layers' adapters (lstm.cc, gru.cc), templated over a
// revision's header access (quill/core/layer_record.h) extended with its copy and zero-fill:
// inputs by position, float views, shapes given at init, initial states and the forward
// count. Internal: included by those two files only.
#ifndef VOK_QUILL_LAYERS_LSTM_RECURRENT_TENSORS_H
#define VOK_QUILL_LAYERS_LSTM_RECURRENT_TENSORS_H

#include <cstdint>
#include <initializer_list>

#include "quill/core/float_view.h"
#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "quill/layers/lstm/lstm_core.h"

namespace recurrent_tensors {

using recurrent_core::Vec;

template <class T>
Vec vec_of(const T* t) {
  const FloatBuf b = float_buf(t);
  return {b.p, b.n};
}

template <class T>
bool no_storage(const T* t) {
  return t && (t->flags & TENSOR_FLAG_NO_STORAGE);
}

// Input i of the layer's group when present and usable by the float layers (2.1: not
// bit-packed, whose record has no float data); output 0 likewise.
template <class Rev>
typename Rev::T* in(const typename Rev::L* l, int32_t i) {
  typename Rev::T* t = Rev::input(l, i);
  return Rev::usable(t) ? t : nullptr;
}
template <class Rev>
typename Rev::T* out(const typename Rev::L* l) {
  typename Rev::T* t = Rev::out(l);
  return Rev::usable(t) ? t : nullptr;
}

// Gives a tensor without storage of its own the shape `dims`. An extent outside the 32-bit
// range leaves it empty, which the size checks then refuse.
template <class Rev>
void shape(typename Rev::T* t, std::initializer_list<int64_t> dims) {
  if (!no_storage(t)) return;
  int32_t d[MAX_NDIM] = {0, 0, 0, 0, 0};
  int32_t n = 0;
  for (int64_t v : dims)
    if (n < MAX_NDIM) d[n++] = v < 0 || v > INT32_MAX ? -1 : static_cast<int32_t>(v);
  Rev::set_dims(t, n, d);
}

// Extents counted from the innermost (DIM_W, DIM_H, DIM_C); 1 where the tensor has fewer
// dimensions, as for a vector read as one row.
template <class T>
int32_t dim_from_end(const T* t, int32_t k) {
  const int32_t nd = static_cast<int32_t>(t->ndim);
  return nd >= k && nd <= MAX_NDIM ? t->dims[nd - k] : 1;
}
template <class T>
int32_t dim_w(const T* t) {
  return dim_from_end(t, 1);
}
template <class T>
int32_t dim_h(const T* t) {
  return dim_from_end(t, 2);
}
template <class T>
int32_t dim_c(const T* t) {
  return dim_from_end(t, 3);
}

// The product of x's leading ndim - 3 extents (1 for at most three dimensions): the middle
// extent of the [1, P, H] outputs. Past the 32-bit range it stays just above it, which the
// shape then refuses.
template <class T>
int64_t leading_product(const T* x) {
  int64_t p = 1;
  const int32_t nd = static_cast<int32_t>(x->ndim);
  for (int32_t i = 0; i + 3 < nd && i < MAX_NDIM; ++i) {
    p *= x->dims[i] < 0 ? 0 : x->dims[i];
    if (p > INT32_MAX) return int64_t{INT32_MAX} + 1;
  }
  return p;
}

// A state's initial value: a copy of `src` when there is one and both tensors have their
// buffers, zeros otherwise (at once, or when the planner gives `dst` its buffer).
template <class Rev>
void copy_or_zero(typename Rev::T* dst, const typename Rev::T* src) {
  if (src && src->data && dst->data) Rev::copy(dst, src, 0);
  else Rev::zero(dst);
}

// One more successful forward. The count saturates instead of wrapping: a wrap to 0 would
// apply the initial states again in the middle of a stream.
inline void count_forward(Layer* l) {
  if (l->forward_count < INT16_MAX) ++l->forward_count;
}
inline void count_forward(Layer_V2P1* l) {
  if (l->forward_count < UINT32_MAX) ++l->forward_count;
}

inline long long index_of(const Layer* l) { return l->index; }
inline long long index_of(const Layer_V2P1* l) { return l->index; }

}  // namespace recurrent_tensors

#endif  // VOK_QUILL_LAYERS_LSTM_RECURRENT_TENSORS_H
