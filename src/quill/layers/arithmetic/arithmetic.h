// Broadcasting arithmetic of the current revision and of revision 2.1 (arithmetic.cc): Add
// (type 116), Sub (136), Mul (128), Div (118) and Pow (137) on float32 tensors. Every type
// stores the two-input record (BinaryLayer, quill/core/tensor_copy.h): operand a is input 0,
// operand b is input 1 (`b`, set at load) and c is output 0. The element loops and the
// broadcast checks are arithmetic_core.h; the registries list the loaders.
#ifndef VOK_QUILL_LAYERS_ARITHMETIC_H
#define VOK_QUILL_LAYERS_ARITHMETIC_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "quill/core/tensor_copy.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeAdd = 116;
constexpr uint32_t kLayerTypeDiv = 118;
constexpr uint32_t kLayerTypeMul = 128;
constexpr uint32_t kLayerTypeSub = 136;
constexpr uint32_t kLayerTypePow = 137;

// The records are the two-input record of each revision: header, then `b` (input 1).
static_assert(sizeof(BinaryLayer) == 56 && offsetof(BinaryLayer, b) == 48, "stored size");
static_assert(sizeof(BinaryLayer_V2P1) == 104 && offsetof(BinaryLayer_V2P1, b) == 96, "stored size");

#define QUILL_FAMILY_TABLE "quill/layers/arithmetic/arithmetic.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h (56 bytes; 104 for revision 2.1,
// whose last argument is the header word).
VOK_API BinaryLayer* add_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API BinaryLayer* sub_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API BinaryLayer* mul_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API BinaryLayer* div_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API BinaryLayer* pow_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API BinaryLayer_V2P1* add_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API BinaryLayer_V2P1* sub_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API BinaryLayer_V2P1* mul_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API BinaryLayer_V2P1* div_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API BinaryLayer_V2P1* pow_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);

// Forwards: 1 when a, b or c is missing, or when the shapes would make the pass read or
// write outside a tensor (an extent that is neither 1 nor c's, leading dimensions that only
// partly broadcast in the row scheme); otherwise c is computed and 0 returned.
VOK_API int32_t add_forward(Layer* layer);              // equal shapes
VOK_API int32_t add_scalar_forward(Layer* layer);       // b one element
VOK_API int32_t add_broadcasting_forward(Layer* layer); // row scheme
VOK_API int32_t div_broadcasting_forward(Layer* layer); // row scheme
VOK_API int32_t sub_forward(Layer* layer);              // general scheme
VOK_API int32_t mul_forward(Layer* layer);
VOK_API int32_t pow_forward(Layer* layer);
VOK_API int32_t add_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t add_scalar_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t add_broadcasting_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t div_broadcasting_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t sub_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t mul_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t pow_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_ARITHMETIC_H
