// Bit-packed tensors of revision 2.1: strides in bits, quantisation tables for 1 and 2 bits,
// construction, loading in place and buffer attachment.
#include <cmath>
#include <cstring>

#include "quill/core/binarytensor.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor_core.h"

namespace {

// The divisor a must not be zero. It need not be a power of two: 13 rounded to 8 gives 20 / 8 * 8
// = 16.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The outermost stride already spans the inner dimensions, so one multiplication gives the size.
// Each outer row takes whole bytes: 3 rows of 12 bits count as 3 * 16 / 8 = 6 bytes.
uint64_t bytes_of(int32_t dim0, int32_t stride0) {
  if (dim0 < 0 || stride0 < 0) return 0;
  return static_cast<uint64_t>(dim0) * round_up(static_cast<uint64_t>(stride0), 8) / 8;
}

int32_t bits_of(int32_t data_type) {
  if (data_type == DATATYPE_1BIT) return 1;
  if (data_type == DATATYPE_2BIT) return 2;
  return 0;
}

}  // namespace

// Works from the innermost dimension outwards, padding each extent to its alignment before it
// becomes the next stride. Dims {3, 10} with alignments {8, 32} give strides {32, 1}. On failure
// (1) some strides may already be written.
int32_t binarytensor_calculate_strides_v2p1(const int32_t* dims, const int32_t* alignments, int32_t ndim,
                                            int32_t* strides) {
  uint64_t s = 1;
  for (int32_t d = ndim - 1; d >= 0; --d) {
    // Checked before the cast and the division: an alignment of 0 would divide by zero, and s must
    // fit the int32_t stride.
    if (alignments[d] < 1 || s > 0x7FFFFFFF) return 1;
    strides[d] = static_cast<int32_t>(s);
    const uint64_t extent = static_cast<uint64_t>(dims[d] < 0 ? 0 : dims[d]) * s;
    s = round_up(extent, static_cast<uint64_t>(alignments[d]));
  }
  return 0;
}

uint64_t binarytensor_bytes_u64_v2p1(const BinaryTensor_V2P1* t) {
  if (t->ndim < 1 || t->ndim > MAX_NDIM) return 0;
  return bytes_of(t->dims[0], t->strides[0]);
}

// Returns the record's size in bytes, or 0xFFFFFFFF for a shape it cannot represent. A null buffer
// is a size query, so a caller can ask first, allocate, then call again.
uint32_t binarytensor_new_v2p1(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                               const int32_t* alignments, int32_t data_type, const void* src) {
  QUILL_ASSERT(flags & TENSOR_FLAG_BINARY_TENSOR);
  const int32_t bits = bits_of(data_type);
  if (bits == 0) QUILL_ASSERT_TEXT(false, "0");
  if (ndim < 1 || ndim > MAX_NDIM || !dims || !alignments) {
    QUILL_ASSERT(ndim <= MAX_NDIM);
    return 0xFFFFFFFFu;
  }
  if ((flags & TENSOR_FLAG_NO_STORAGE) && buffer && buffer_len < kBinaryTensorHeaderBytes)
    return kBinaryTensorHeaderBytes;
  int32_t strides[MAX_NDIM] = {0, 0, 0, 0, 0};
  if (binarytensor_calculate_strides_v2p1(dims, alignments, ndim, strides) != 0) return 0xFFFFFFFFu;
  uint64_t num = 1;
  for (int32_t i = 0; i < ndim; ++i) {
    if (dims[i] < 0) return 0xFFFFFFFFu;
    num *= static_cast<uint64_t>(dims[i]);
    // Tested at each step, so the 64-bit product cannot wrap before it is checked.
    if (num > 0x7FFFFFFF) return 0xFFFFFFFFu;
  }
  const uint64_t data_bytes = bytes_of(dims[0], strides[0]);
  // The limit leaves room for the 176-byte header and the rounding, and keeps data_bytes within
  // int32_t.
  if (data_bytes > 0x7FFFFF00u) return 0xFFFFFFFFu;
  const uint64_t total64 =
      round_up(kBinaryTensorHeaderBytes + ((flags & TENSOR_FLAG_NO_STORAGE) ? 0 : data_bytes), 8);
  const uint32_t total = static_cast<uint32_t>(total64);
  if (!buffer) return total;
  // The needed size is returned here too, with nothing written, so the caller must compare the
  // result with buffer_len to tell this from success.
  if (!QUILL_ASSERT_TEXT(buffer_len >= total, "buffer_len >= total")) return total;
  memset(buffer, 0, total);
  BinaryTensor_V2P1* t = static_cast<BinaryTensor_V2P1*>(buffer);
  t->size = total;
  t->flags = flags;
  t->ndim = ndim;
  t->num_elems = static_cast<int32_t>(num);
  t->elem_size = 1;
  t->data_type = data_type;
  for (int32_t i = 0; i < ndim; ++i) {
    t->dims[i] = dims[i];
    t->strides[i] = strides[i];
    t->alignments[i] = alignments[i];
  }
  // Each threshold is the midpoint of two neighbouring levels.
  if (bits == 1) {
    t->thresholds[0] = 0.0f;
    t->levels[0] = -0.5f;
    t->levels[1] = 0.5f;
  } else if (bits == 2) {
    t->thresholds[0] = -0.5f;
    t->thresholds[1] = 0.0f;
    t->thresholds[2] = 0.5f;
    t->levels[0] = -0.75f;
    t->levels[1] = -0.25f;
    t->levels[2] = 0.25f;
    t->levels[3] = 0.75f;
  }
  // Gives the levels a root mean square of 1 when they are equally frequent: sqrt(3 * 4/3) = 2 for
  // 1 bit, about 1.789 for 2 bits. With bits at 0 the divisor would be 0.
  if (bits > 0) t->scale = static_cast<float>(std::sqrt(3.0 * (1.0 / (std::pow(2.0, 2 * bits) - 1) + 1.0)));
  t->data_bytes = static_cast<int32_t>(data_bytes);
  if (src && !(flags & TENSOR_FLAG_NO_STORAGE))
    memcpy(static_cast<uint8_t*>(buffer) + kBinaryTensorHeaderBytes, src, data_bytes);
  return total;
}

// Edits the record in place, so the blob must be writable and must outlive the tensor, whose data
// pointer leads into it.
BinaryTensor_V2P1* binarytensor_load_record_v2p1(BlobReader& record) {
  QUILL_ASSERT_TEXT(IS_ALIGNED(record.base(), 8), "IS_ALIGNED(*buffer_double_ptr, 8)");
  BinaryTensor_V2P1* tensor = nullptr;
  if (!record.view_at(0, &tensor)) return nullptr;
  QUILL_ASSERT(tensor->ndim > 0);
  QUILL_ASSERT((tensor->dims[0] > 0) || (tensor->num_elems == 0 && tensor->dims[0] == 0));
  tensor->flags &= ~TENSOR_FLAG_ZERO_PENDING;  // runtime-only, as for plain tensors
  if (tensor->flags & TENSOR_FLAG_NO_STORAGE)
    tensor->data = nullptr;
  else
    tensor->data = record.at(kBinaryTensorHeaderBytes + static_cast<uint32_t>(tensor->padding_size));
  tensor->run_counter = 0;
  // Leaves the reader at the record's end, which binarytensor_load_v2p1 stores as the cursor for
  // the next record.
  record.seek(record.size());
  return tensor;
}

BinaryTensor_V2P1* binarytensor_load_v2p1(uint8_t** cursor) {
  BlobReader record = tensor_core::record_reader(*cursor);
  BinaryTensor_V2P1* tensor = binarytensor_load_record_v2p1(record);
  *cursor = record.here();
  return tensor;
}

bool binarytensor_record_valid_v2p1(const BinaryTensor_V2P1* t) {
  if (t->size < kBinaryTensorHeaderBytes || t->size % 8 != 0) return false;
  if (!IS_BINARY_TENSOR(t) || t->ndim < 1 || t->ndim > MAX_NDIM) return false;
  if (bits_of(t->data_type) == 0 || t->elem_size != 1) return false;
  uint64_t n = 1;
  for (int32_t i = 0; i < t->ndim; ++i) {
    if (t->dims[i] < 0 || t->strides[i] < 0) return false;
    n *= static_cast<uint64_t>(t->dims[i]);
    if (n > 0x7FFFFFFF) return false;
  }
  // A negative num_elems converts to a huge value and so fails here as well.
  if (n != static_cast<uint64_t>(t->num_elems)) return false;
  // Every row of every dimension must lie inside the bytes the record counts.
  if (n > 0) {
    // Offset of the last element plus one. Dims {3, 10} with strides {32, 1} reach 1 + 64 + 9 = 74
    // bits, 10 bytes of the 12 counted. An empty tensor is skipped because dims - 1 would be
    // negative.
    uint64_t extent_bits = 1;
    for (int32_t i = 0; i < t->ndim; ++i)
      extent_bits += static_cast<uint64_t>(t->dims[i] - 1) * static_cast<uint64_t>(t->strides[i]);
    if (round_up(extent_bits, 8) / 8 > bytes_of(t->dims[0], t->strides[0])) return false;
  }
  const uint64_t bytes = bytes_of(t->dims[0], t->strides[0]);
  if (bytes > 0x7FFFFF00u) return false;
  if (t->flags & TENSOR_FLAG_NO_STORAGE) return true;
  if (t->padding_size < 0) return false;
  return kBinaryTensorHeaderBytes + static_cast<uint64_t>(t->padding_size) + bytes <= t->size;
}

void binarytensor_init_v2p1(BinaryTensor_V2P1* t) { t->run_counter = 0; }

// Counts the packed data without the header, unlike the size field, and saturates instead of
// wrapping.
uint32_t binarytensor_size_v2p1(const BinaryTensor_V2P1* t) {
  const uint64_t b = binarytensor_bytes_u64_v2p1(t);
  return b > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(b);
}

// Attaches the data at the next 8-byte boundary and moves the cursor past it. On failure (1) the
// cursor and data stay as they were, but data_bytes is already updated.
int32_t binarytensor_set_buffer_v2p1(BinaryTensor_V2P1* t, uint8_t** cursor, uint32_t available) {
  uint8_t* pos = *cursor;
  uint8_t* p = pos + (8 - reinterpret_cast<uintptr_t>(pos) % 8) % 8;
  const uint64_t bytes = binarytensor_bytes_u64_v2p1(t);
  t->data_bytes = bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(bytes);
  const uint64_t pad = static_cast<uint64_t>(p - pos);
  // The padding is tested first so that available - pad cannot wrap.
  if (pad > available || bytes > available - pad) return 1;
  t->data = p;
  *cursor = p + bytes;
  return 0;
}

void binarytensor_set_zero_v2p1(BinaryTensor_V2P1* t) {
  if (t->data) memset(t->data, 0, binarytensor_bytes_u64_v2p1(t));
}

void binarytensor_set_dimension_v2p1(BinaryTensor_V2P1* t, int32_t ndim, const int32_t* dims,
                                     const int32_t* strides) {
  // The cast relies on both record types keeping the fields this setter touches at the same
  // offsets.
  tensor_set_dimension_v2p1(reinterpret_cast<Tensor_V2P1*>(t), ndim, dims, strides);
}

// Copies the bytes straight across without converting the layout, so src must use the same strides
// and hold the row padding too.
void binarytensor_copy_data_v2p1(BinaryTensor_V2P1* t, const void* src, const int32_t* src_strides) {
  for (int32_t d = 0; d < t->ndim && d < MAX_NDIM; ++d)
    if (src_strides) QUILL_ASSERT_TEXT(t->strides[d] == src_strides[d], "tensor->strides[d] == src_strides[d]");
  if (t->data && src) memcpy(t->data, src, binarytensor_bytes_u64_v2p1(t));
}

// Describes the packed layout as a byte array. Dims {3, 10, 4} with alignments {8, 32, 1} have
// strides {64, 4, 1} and give {3, 8, 1}: dimensions from the first one not byte-aligned are folded
// into the one before.
void binarytensor_calculate_byte_dims_v2p1(const int32_t* dims, const int32_t* alignments, int32_t ndim,
                                           int32_t* out) {
  if (ndim < 1 || ndim > MAX_NDIM) return;
  int32_t aligned_ndim = ndim;
  for (int32_t d = 0; d < ndim; ++d) {
    if (alignments[d] == 0) break;
    if (alignments[d] % 8 != 0) {
      aligned_ndim = d;
      break;
    }
  }
  QUILL_ASSERT(aligned_ndim >= 2);
  int32_t strides[MAX_NDIM] = {0, 0, 0, 0, 0};
  if (binarytensor_calculate_strides_v2p1(dims, alignments, ndim, strides) != 0) return;
  for (int32_t d = 0; d < ndim; ++d) out[d] = 1;
  for (int32_t d = 0; d + 1 < aligned_ndim; ++d) {
    // Padded extent of dimension d: its bits rounded up to its alignment, in strides of d.
    const uint64_t bits = round_up(static_cast<uint64_t>(dims[d] < 0 ? 0 : dims[d]) * strides[d],
                                   static_cast<uint64_t>(alignments[d] < 1 ? 1 : alignments[d]));
    // A stride is 0 when a dimension further in is empty, hence the guard on the division.
    out[d] = strides[d] > 0 ? static_cast<int32_t>(bits / static_cast<uint64_t>(strides[d])) : 0;
  }
  if (aligned_ndim >= 2) out[aligned_ndim - 1] = strides[aligned_ndim - 2] / 8;
}
