// Pointwise activation layers of the current revision and of revision 2.1
// (activation.cc): Relu (102), HardTanh (113), Tanh (133), Clip (138), Sigmoid (139),
// Log (142), Sqrt (143) and Exp (150). Every type uses layer_init_with_same_output_type(_v2p1)
// as its init; the arithmetic is activation_core.h.
#ifndef VOK_QUILL_LAYERS_ACTIVATION_H
#define VOK_QUILL_LAYERS_ACTIVATION_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeRelu = 102;
constexpr uint32_t kLayerTypeHardTanh = 113;
constexpr uint32_t kLayerTypeTanh = 133;
constexpr uint32_t kLayerTypeClip = 138;
constexpr uint32_t kLayerTypeSigmoid = 139;
constexpr uint32_t kLayerTypeLog = 142;
constexpr uint32_t kLayerTypeSqrt = 143;
constexpr uint32_t kLayerTypeExp = 150;

// HardTanh and Clip: layer flag bit 2 marks an input stored channels-last.
constexpr uint32_t ACTIVATION_FLAG_CHANNELS_LAST = 0x4;

// Relu, Tanh, Sigmoid, Log, Sqrt and Exp records are the bare header.
struct HardTanh {
  Layer base;
  int32_t min_value;  // lower bound, converted to float when compared
  int32_t max_value;  // upper bound
};
static_assert(sizeof(HardTanh) == 56, "stored size");
static_assert(offsetof(HardTanh, min_value) == 48 && offsetof(HardTanh, max_value) == 52, "offsets");

struct Clip {
  Layer base;
  float min_value;
  float max_value;
};
static_assert(sizeof(Clip) == 56, "stored size");
static_assert(offsetof(Clip, min_value) == 48 && offsetof(Clip, max_value) == 52, "offsets");

struct HardTanh_V2P1 {
  Layer_V2P1 base;
  int32_t min_value;
  int32_t max_value;
};
static_assert(sizeof(HardTanh_V2P1) == 104, "stored size");
static_assert(offsetof(HardTanh_V2P1, min_value) == 96 && offsetof(HardTanh_V2P1, max_value) == 100, "offsets");

struct Clip_V2P1 {
  Layer_V2P1 base;
  float min_value;
  float max_value;
};
static_assert(sizeof(Clip_V2P1) == 104, "stored size");
static_assert(offsetof(Clip_V2P1, min_value) == 96 && offsetof(Clip_V2P1, max_value) == 100, "offsets");

// The loaders of every type, and constructors and forwards of the plain ones (Relu, Tanh,
// Sigmoid, Log, Sqrt, Exp: 48-byte records, 96 in 2.1), come from the family table.
#define QUILL_FAMILY_TABLE "quill/layers/activation/activation.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h (56 bytes; 104 in 2.1). The 2.1
// constructors take the header word as their last argument.
VOK_API HardTanh* hardtanh_new(void* buffer, uint32_t* size, uint32_t flags, int32_t min_value, int32_t max_value);
VOK_API int32_t hardtanh_forward(Layer* layer);
VOK_API Clip* clip_new(void* buffer, uint32_t* size, uint32_t flags, float min_value, float max_value);
VOK_API int32_t clip_forward(Layer* layer);

// Whole-tensor Relu with the source's zero point (over the elements both hold); returns 0.
VOK_API int32_t relu(Tensor* dst, const Tensor* src);
// Every negative element of t becomes 0 (-0.0 and NaN stay).
VOK_API void relu_inplace(Tensor* t);

VOK_API HardTanh_V2P1* hardtanh_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t min_value,
                                         int32_t max_value, uint32_t word);
VOK_API int32_t hardtanh_forward_v2p1(Layer_V2P1* layer);
VOK_API Clip_V2P1* clip_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, float min_value, float max_value,
                                 uint32_t word);
VOK_API int32_t clip_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_ACTIVATION_H
