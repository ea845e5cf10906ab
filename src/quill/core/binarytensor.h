// Bit-packed tensors of revision 2.1 (176-byte header, then the packed data): 1- and 2-bit
// values, eight to a byte, least significant bit first; strides in bits with per-dimension
// alignment. Used by the 2.1 loader and planners for records flagged
// TENSOR_FLAG_BINARY_TENSOR, and by the binary layers.
#ifndef VOK_QUILL_CORE_BINARYTENSOR_H
#define VOK_QUILL_CORE_BINARYTENSOR_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kBinaryTensorHeaderBytes = 176;

struct BinaryTensor_V2P1 {
  uint32_t size;                 // header plus data, rounded up to 8
  uint32_t reserved0;
  uint32_t flags;                // includes TENSOR_FLAG_BINARY_TENSOR
  int32_t ndim;
  int32_t num_elems;             // values
  int32_t elem_size;             // 1
  int32_t padding_size;          // 0 as written
  uint8_t reserved1[8];
  int32_t data_type;             // DATATYPE_1BIT or DATATYPE_2BIT
  uint8_t reserved2[20];
  uint32_t run_counter;          // offset 60, as in Tensor_V2P1
  int32_t dims[MAX_NDIM];        // values
  int32_t strides[MAX_NDIM];     // bits
  int32_t alignments[MAX_NDIM];  // bits
  float thresholds[3];
  float levels[4];
  float scale;
  uint32_t reserved3;
  int32_t data_bytes;
  uint32_t reserved4;
  void* data;
};
static_assert(sizeof(BinaryTensor_V2P1) == kBinaryTensorHeaderBytes, "stored size");
static_assert(offsetof(BinaryTensor_V2P1, flags) == 8 && offsetof(BinaryTensor_V2P1, ndim) == 12 &&
                  offsetof(BinaryTensor_V2P1, padding_size) == 24 && offsetof(BinaryTensor_V2P1, data_type) == 36 &&
                  offsetof(BinaryTensor_V2P1, run_counter) == 60 && offsetof(BinaryTensor_V2P1, dims) == 64 &&
                  offsetof(BinaryTensor_V2P1, strides) == 84 && offsetof(BinaryTensor_V2P1, alignments) == 104 &&
                  offsetof(BinaryTensor_V2P1, thresholds) == 124 && offsetof(BinaryTensor_V2P1, levels) == 136 &&
                  offsetof(BinaryTensor_V2P1, scale) == 152 && offsetof(BinaryTensor_V2P1, data_bytes) == 160 &&
                  offsetof(BinaryTensor_V2P1, data) == 168,
              "offsets");

extern "C" {

VOK_API uint32_t binarytensor_new_v2p1(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim,
                                       const int32_t* dims, const int32_t* alignments, int32_t data_type,
                                       const void* src);
VOK_API int32_t binarytensor_calculate_strides_v2p1(const int32_t* dims, const int32_t* alignments,
                                                    int32_t ndim, int32_t* strides);
VOK_API BinaryTensor_V2P1* binarytensor_load_v2p1(uint8_t** cursor);
VOK_API void binarytensor_init_v2p1(BinaryTensor_V2P1* t);
VOK_API uint32_t binarytensor_size_v2p1(const BinaryTensor_V2P1* t);
VOK_API int32_t binarytensor_set_buffer_v2p1(BinaryTensor_V2P1* t, uint8_t** cursor, uint32_t available);
VOK_API void binarytensor_set_zero_v2p1(BinaryTensor_V2P1* t);
VOK_API void binarytensor_set_dimension_v2p1(BinaryTensor_V2P1* t, int32_t ndim, const int32_t* dims,
                                             const int32_t* strides);
VOK_API void binarytensor_copy_data_v2p1(BinaryTensor_V2P1* t, const void* src, const int32_t* src_strides);
VOK_API void binarytensor_calculate_byte_dims_v2p1(const int32_t* dims, const int32_t* alignments,
                                                   int32_t ndim, int32_t* out);

}  // extern "C"

// Checks a bit-packed record against its own size before the loader trusts it (internal).
bool binarytensor_record_valid_v2p1(const BinaryTensor_V2P1* t);
// binarytensor_load_v2p1 through a reader over exactly the (validated) record.
BinaryTensor_V2P1* binarytensor_load_record_v2p1(BlobReader& record);
// Packed data bytes in 64 bits from dims and strides (internal; 0 when unrepresentable).
uint64_t binarytensor_bytes_u64_v2p1(const BinaryTensor_V2P1* t);

#endif  // VOK_QUILL_CORE_BINARYTENSOR_H
