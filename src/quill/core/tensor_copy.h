// Two pieces shared by many layer families: the whole-tensor copy with optional rescaling
// (copy_tensor) and the two-input layer record with its constructor and loader step, used by
// the broadcasting arithmetic layers, MatMul and Reshape.
#ifndef VOK_QUILL_CORE_TENSOR_COPY_H
#define VOK_QUILL_CORE_TENSOR_COPY_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

// Current revision: header + input 1 (set by binary_load).
struct BinaryLayer {
  Layer base;
  Tensor* b;
};
static_assert(sizeof(BinaryLayer) == 56 && offsetof(BinaryLayer, b) == 48, "stored layout");

struct BinaryLayer_V2P1 {
  Layer_V2P1 base;
  Tensor_V2P1* b;
};
static_assert(sizeof(BinaryLayer_V2P1) == 104 && offsetof(BinaryLayer_V2P1, b) == 96, "stored layout");

extern "C" {

// Copies all of src's elements into dst from element `offset` on. Equal element sizes copy
// bytes, except between 4-byte tensors whose step_size or step_size_q differ, where each
// element becomes the float src[i] * src.step_size. Never writes past dst.
VOK_API void copy_tensor(Tensor* dst, const Tensor* src, int32_t offset);
VOK_API void copy_tensor_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src, int32_t offset);

VOK_API BinaryLayer* binary_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type);
VOK_API BinaryLayer* binary_load(uint8_t** cursor, LayerOp init, LayerOp forward);
VOK_API BinaryLayer_V2P1* binary_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t type,
                                          uint32_t word);
VOK_API BinaryLayer_V2P1* binary_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc, LayerOp_V2P1 init,
                                           LayerOp_V2P1 forward);

}  // extern "C"

// The loader step of the two-input record over the record's reader (layer.h, bounded
// loading): attaches the operations, then takes input 1 as `b`. Null, with the record
// consumed, when the record is too short for `b`.
BinaryLayer* binary_attach(BlobReader& record, LayerOp init, LayerOp forward);
BinaryLayer_V2P1* binary_attach_v2p1(BlobReader& record, LayerDesc_V2P1* desc, LayerOp_V2P1 init,
                                     LayerOp_V2P1 forward);

#endif  // VOK_QUILL_CORE_TENSOR_COPY_H
