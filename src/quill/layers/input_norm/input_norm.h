// InputNorm layer (type 106) of the current revision and of revision 2.1
// (input_norm.cc): every row (channel) of the input loses the mean stored for it in a
// constant tensor, input 1. The arithmetic is input_norm_core.h.
#ifndef VOK_QUILL_LAYERS_INPUT_NORM_H
#define VOK_QUILL_LAYERS_INPUT_NORM_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor_copy.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeInputNorm = 106;

// The two-input record: the header and the mean (input 1), set at load.
struct InputNorm {
  Layer layer;
  Tensor* mean;
};
static_assert(sizeof(InputNorm) == 56 && offsetof(InputNorm, mean) == 48, "stored layout");
static_assert(sizeof(InputNorm) == sizeof(BinaryLayer) && offsetof(InputNorm, mean) == offsetof(BinaryLayer, b),
              "loaded by binary_load");

struct InputNorm_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* mean;
};
static_assert(sizeof(InputNorm_V2P1) == 104 && offsetof(InputNorm_V2P1, mean) == 96, "stored layout");
static_assert(sizeof(InputNorm_V2P1) == sizeof(BinaryLayer_V2P1) &&
                  offsetof(InputNorm_V2P1, mean) == offsetof(BinaryLayer_V2P1, b),
              "loaded by binary_load_v2p1");

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/input_norm/input_norm.inc"
#include "quill/core/family_declare.h"

extern "C" {

VOK_API InputNorm* inputnormalize_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t inputnormalize_forward(Layer* layer);

VOK_API InputNorm_V2P1* inputnormalize_new_v2p1(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t inputnormalize_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_INPUT_NORM_H
