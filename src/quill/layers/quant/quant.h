// Quantisation family of both runtime revisions (quant.cc): Quantize (type 115),
// Dequantize (160, current revision only), BatchNormalization (114) and Accumulate (131).
// The element rules (rounding, clamping, saturation) are quant_core.h; the registries
// (registry.cc, registry_v2p1.cc) list the loaders from quant.inc.
//
// Records are stored in the network blob byte for byte as used here; pointer slots hold
// garbage in the blob and are set by the loaders.
#ifndef VOK_QUILL_LAYERS_QUANT_H
#define VOK_QUILL_LAYERS_QUANT_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeBatchNormalization = 114;
constexpr uint32_t kLayerTypeQuantize = 115;
constexpr uint32_t kLayerTypeAccumulate = 131;
constexpr uint32_t kLayerTypeDequantize = 160;

// ---- Current revision ----

struct Quantize {
  Layer base;
  int32_t zero;          // zero point
  int32_t scale;         // scale numerator
  uint32_t scale_exp;    // whole-tensor path: the scale is divided by 2^scale_exp
  int32_t frame_len;     // incremental path: columns quantised per call
  int32_t min;           // lower clamp
  int32_t max;           // upper clamp
};
static_assert(sizeof(Quantize) == 72, "stored size");
static_assert(offsetof(Quantize, zero) == 48 && offsetof(Quantize, scale) == 52 &&
                  offsetof(Quantize, scale_exp) == 56 && offsetof(Quantize, frame_len) == 60 &&
                  offsetof(Quantize, min) == 64 && offsetof(Quantize, max) == 68,
              "offsets");

// Dequantize is the bare header; its parameters are the input tensor's own.
struct Dequantize {
  Layer base;
};
static_assert(sizeof(Dequantize) == 48, "stored size");

struct BatchNormalization {
  Layer base;
  Tensor* scale;  // input 1, one float per channel; set at load
  Tensor* bias;   // input 2, one float per channel; set at load
};
static_assert(sizeof(BatchNormalization) == 64, "stored size");
static_assert(offsetof(BatchNormalization, scale) == 48 && offsetof(BatchNormalization, bias) == 56, "offsets");

struct Accumulate {
  Layer base;
  Tensor* mean;  // output 1, or null with a single output; set at load
};
static_assert(sizeof(Accumulate) == 56, "stored size");
static_assert(offsetof(Accumulate, mean) == 48, "offsets");

// ---- Revision 2.1 (the same fields after the 96-byte header) ----

struct Quantize_V2P1 {
  Layer_V2P1 base;
  int32_t zero;
  int32_t scale;
  uint32_t scale_exp;
  int32_t frame_len;
  int32_t min;
  int32_t max;
};
static_assert(sizeof(Quantize_V2P1) == 120, "stored size");
static_assert(offsetof(Quantize_V2P1, zero) == 96 && offsetof(Quantize_V2P1, scale) == 100 &&
                  offsetof(Quantize_V2P1, scale_exp) == 104 && offsetof(Quantize_V2P1, frame_len) == 108 &&
                  offsetof(Quantize_V2P1, min) == 112 && offsetof(Quantize_V2P1, max) == 116,
              "offsets");

struct BatchNormalization_V2P1 {
  Layer_V2P1 base;
  Tensor_V2P1* scale;  // input 1; set at load
  Tensor_V2P1* bias;   // input 2; set at load
};
static_assert(sizeof(BatchNormalization_V2P1) == 112, "stored size");
static_assert(offsetof(BatchNormalization_V2P1, scale) == 96 && offsetof(BatchNormalization_V2P1, bias) == 104,
              "offsets");

struct Accumulate_V2P1 {
  Layer_V2P1 base;
  Tensor_V2P1* mean;  // output 1 or null; set at load
};
static_assert(sizeof(Accumulate_V2P1) == 104, "stored size");
static_assert(offsetof(Accumulate_V2P1, mean) == 96, "offsets");

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/quant/quant.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h. The 2.1 constructors write 0 into
// the header word (offset 8) and take no word argument.
VOK_API Quantize* quantize_new(void* buffer, uint32_t* size, uint32_t flags, int32_t zero, int32_t scale,
                               uint32_t scale_exp, int32_t frame_len, int32_t min, int32_t max);
VOK_API int32_t quantize_init(Layer* layer);
VOK_API int32_t quantize_forward(Layer* layer);
VOK_API Dequantize* dequantize_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t dequantize_init(Layer* layer);
VOK_API int32_t dequantize_forward(Layer* layer);
VOK_API BatchNormalization* batchnormalize_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t batchnormalize_init(Layer* layer);
VOK_API int32_t batchnormalize_forward(Layer* layer);
VOK_API Accumulate* accumulate_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t accumulate_init(Layer* layer);
VOK_API int32_t accumulate_forward(Layer* layer);

VOK_API Quantize_V2P1* quantize_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t zero, int32_t scale,
                                         uint32_t scale_exp, int32_t frame_len, int32_t min, int32_t max);
VOK_API int32_t quantize_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t quantize_forward_v2p1(Layer_V2P1* layer);
VOK_API BatchNormalization_V2P1* batchnormalize_new_v2p1(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t batchnormalize_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t batchnormalize_forward_v2p1(Layer_V2P1* layer);
VOK_API Accumulate_V2P1* accumulate_new_v2p1(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t accumulate_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t accumulate_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_QUANT_H
