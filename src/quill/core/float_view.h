// Float views of tensors for the float layer families (dense, activation, softmax): how many
// floats a tensor's shape covers, and its data as floats once it has a usable buffer. T is
// Tensor or Tensor_V2P1 (the records name their fields alike). Network loading has checked
// that num_elems elements of elem_size bytes fit each tensor's buffer.
#ifndef VOK_QUILL_CORE_FLOAT_VIEW_H
#define VOK_QUILL_CORE_FLOAT_VIEW_H

#include <cstdint>

#include "quill/core/tensor.h"

template <class T>
inline bool float_view_plain(const T* t) {
  return t && !IS_BINARY_TENSOR(t);  // bit-packed 2.1 tensors have another record
}

// Floats that fit the bytes of the tensor's elements (whatever its element type).
template <class T>
inline uint64_t float_capacity(const T* t) {
  if (!float_view_plain(t) || t->elem_size <= 0) return 0;
  return static_cast<uint64_t>(t->num_elems) * static_cast<uint64_t>(t->elem_size) / 4;
}

// The tensor's buffer as floats, or null when it has none, is bit-packed or is not aligned
// for floats.
template <class T>
inline float* float_data(const T* t) {
  if (!float_view_plain(t) || !t->data || !IS_ALIGNED(t->data, 4)) return nullptr;
  return static_cast<float*>(t->data);
}

// Data and capacity together, for the forwards (capacity 0 without data).
struct FloatBuf {
  float* p = nullptr;
  uint64_t n = 0;
};
template <class T>
inline FloatBuf float_buf(const T* t) {
  FloatBuf b;
  b.p = float_data(t);
  b.n = b.p ? float_capacity(t) : 0;
  return b;
}

#endif  // VOK_QUILL_CORE_FLOAT_VIEW_H
