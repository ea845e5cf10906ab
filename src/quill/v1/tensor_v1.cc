// Legacy tensors: construction in place through the bounded reader, sizes and clearing.
#include "quill/v1/tensor_v1.h"

#include <cstring>

#include "quill/v1/assert_v1.h"

namespace {

// Data bytes of a record with these dims and element size, or -1 when a dimension is negative
// or the product passes what any blob can hold.
int64_t data_bytes(int32_t ndim, const I64A4_V1* dims, int32_t elem_size) {
  constexpr int64_t kCap = int64_t{1} << 40;
  if (elem_size < 0) return -1;
  int64_t n = elem_size;
  for (int32_t i = 0; i < ndim; ++i) {
    if (dims[i] < 0) return -1;
    if (dims[i] != 0 && n > kCap / dims[i]) return -1;
    n *= dims[i];
  }
  return n;
}

}  // namespace

Tensor_V1* tensor_read_v1(BlobReader& r) {
  const size_t start = r.offset();
  Tensor_V1* t = nullptr;
  I64A4_V1* dims = nullptr;
  I64A4_V1* filled = nullptr;
  uint8_t* data = nullptr;
  if (!r.record(&t) || t->ndim < 0) {
    r.seek(start);
    return nullptr;
  }
  V1_ASSERT_IN("tensor_new_v1", kV1PathTensor, t->ndim > 0, "tensor->ndim > 0");
  const size_t n = static_cast<size_t>(t->ndim);
  uint8_t* dims_at = nullptr;
  uint8_t* filled_at = nullptr;
  // (The reader's typed arrays would check 8-byte alignment: these are 4-aligned fields.)
  if (n > r.remaining() / 16 || !r.bytes(n * 8, &dims_at) || !r.bytes(n * 8, &filled_at)) {
    r.seek(start);
    return nullptr;
  }
  dims = reinterpret_cast<I64A4_V1*>(dims_at);
  filled = reinterpret_cast<I64A4_V1*>(filled_at);
  const int64_t bytes = data_bytes(t->ndim, dims, t->elem_size);
  if (bytes < 0 || !r.bytes(static_cast<size_t>(bytes), &data)) {
    r.seek(start);
    return nullptr;
  }
  if (t->ndim > 0)
    V1_ASSERT_IN("tensor_new_v1", kV1PathTensor, dims[0] > 0 || (t->num_elems == 0 && dims[0] == 0),
              "(tensor->dims[0] > 0) || (tensor->num_elems==0 && tensor->dims[0] == 0)");
  t->dims = dims;
  t->dims_filled = filled;
  t->data = data;
  memset(filled, 0, n * sizeof(int64_t));
  return t;
}

Tensor_V1* tensor_new_v1(uint8_t** cursor, uint32_t limit) {
  if (!cursor || !*cursor) return nullptr;
  BlobReader r(*cursor, limit);
  Tensor_V1* t = tensor_read_v1(r);
  if (t) *cursor = r.here();
  return t;
}

int64_t dims_size_v1(int32_t n, const I64A4_V1* dims) {
  if (n < 1 || !dims) return 1;
  int64_t p = 1;
  for (int32_t i = 0; i < n; ++i) p *= dims[i];
  return p;
}

int64_t tensor_size_v1(const Tensor_V1* t) {
  if (!t) return 0;
  if (t->ndim < 1) return t->elem_size;
  const int64_t b = data_bytes(t->ndim, t->dims, t->elem_size);
  return b < 0 ? 0 : b;
}

int32_t tensor_init_v1(Tensor_V1* t) {
  if (t && t->ndim > 0) memset(t->dims_filled, 0, static_cast<size_t>(t->ndim) * sizeof(int64_t));
  return 0;
}

// num_elems x elem_size zero bytes, never past the tensor's own data.
int32_t tensor_set_zero_v1(Tensor_V1* t) {
  if (!t || !t->data || t->num_elems <= 0 || t->elem_size <= 0) return 0;
  uint64_t n = static_cast<uint64_t>(t->num_elems) * static_cast<uint64_t>(t->elem_size);
  const uint64_t cap = static_cast<uint64_t>(tensor_size_v1(t));
  if (n > cap) n = cap;
  memset(t->data, 0, static_cast<size_t>(n));
  return 0;
}

FloatsV1 floats_v1(const Tensor_V1* t) {
  FloatsV1 f;
  if (!t || !t->data) return f;
  f.p = static_cast<float*>(t->data);
  f.n = static_cast<uint64_t>(tensor_size_v1(t)) / sizeof(float);
  return f;
}

int64_t dim_from_end_v1(const Tensor_V1* t, int32_t k) {
  if (!t || k < 1 || t->ndim < k) return 1;
  return t->dims[t->ndim - k];
}
