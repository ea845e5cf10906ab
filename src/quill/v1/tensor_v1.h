// Tensors of the legacy runtime: self-describing records stored back to back in the model
// blob (no alignment between them), with 64-bit dimensions and per-dimension fill counters.
// The three addresses are written when the record is built in place.
#ifndef VOK_QUILL_V1_TENSOR_V1_H
#define VOK_QUILL_V1_TENSOR_V1_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "vok/export.h"

// Records follow each other without padding, so a record may start on any 4-byte boundary
// (the data of float tensors keeps that): the legacy records are laid out with 4-byte
// alignment, and their 64-bit fields and addresses are read as such.
typedef int64_t I64A4_V1 __attribute__((aligned(4)));
#define V1_RECORDS_BEGIN _Pragma("pack(push, 4)")
#define V1_RECORDS_END _Pragma("pack(pop)")

V1_RECORDS_BEGIN
struct Tensor_V1 {
  int32_t ndim;          // > 0 (asserted; 0 is still loaded)
  int32_t num_elems;
  int32_t elem_size;     // 4 for every float tensor
  int32_t Q;             // fraction bits (LogSoftmax only)
  int32_t reserved;
  int32_t step_size;     // scale factor; 1: none
  I64A4_V1* dims;         // address slot, set at load: the ndim extents after the header
  I64A4_V1* dims_filled;  // address slot, set at load: how far each dimension is filled
  void* data;             // address slot, set at load: product(dims) x elem_size bytes
};
V1_RECORDS_END
static_assert(alignof(Tensor_V1) == 4, "records on 4-byte boundaries");
static_assert(sizeof(Tensor_V1) == 48, "stored size");
static_assert(offsetof(Tensor_V1, step_size) == 20 && offsetof(Tensor_V1, dims) == 24 &&
                  offsetof(Tensor_V1, dims_filled) == 32 && offsetof(Tensor_V1, data) == 40,
              "offsets");

extern "C" {
// Builds the tensor at *cursor within `limit` bytes; advances the cursor past its data. Null
// (cursor unchanged) when the record does not fit or cannot be laid out.
VOK_API Tensor_V1* tensor_new_v1(uint8_t** cursor, uint32_t limit);
VOK_API int64_t tensor_size_v1(const Tensor_V1* t);
VOK_API int64_t dims_size_v1(int32_t n, const I64A4_V1* dims);
VOK_API int32_t tensor_init_v1(Tensor_V1* t);
VOK_API int32_t tensor_set_zero_v1(Tensor_V1* t);
}

// The same construction through a reader (every legacy loader uses this one).
Tensor_V1* tensor_read_v1(BlobReader& r);

// A tensor's data as floats: the pointer and how many whole floats its buffer holds.
struct FloatsV1 {
  float* p = nullptr;
  uint64_t n = 0;
};
FloatsV1 floats_v1(const Tensor_V1* t);

// Extent k counted from the innermost (k = 1: last), 1 when the tensor has fewer dimensions.
int64_t dim_from_end_v1(const Tensor_V1* t, int32_t k);

#endif  // VOK_QUILL_V1_TENSOR_V1_H
