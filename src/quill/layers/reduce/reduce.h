// Reductions of the current revision and of revision 2.1 (reduce.cc): ReduceMean (type 121)
// averages a float tensor over a set of axes, Reduce (134) sums it, sums its squares or takes
// its Euclidean norm. Both are whole-tensor layers. The walk and its bounds are
// reduce_core.h; the registries list the loaders.
//
// Records are stored in the network blob byte for byte as used here.
#ifndef VOK_QUILL_LAYERS_REDUCE_H
#define VOK_QUILL_LAYERS_REDUCE_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeReduceMean = 121;
constexpr uint32_t kLayerTypeReduce = 134;

// Reduce's operation codes; any other value leaves the output at zero.
constexpr uint32_t REDUCE_OP_SUM = 1;
constexpr uint32_t REDUCE_OP_NORM = 2;  // square root of the sum of squares
constexpr uint32_t REDUCE_OP_SUM_ALT = 3;
constexpr uint32_t REDUCE_OP_SUM_SQUARES = 4;

// ---- Current revision ----

struct ReduceMean {
  Layer base;
  uint32_t keepdims;  // non-zero: reduced axes stay with extent 1
  uint32_t axes;      // bit i: axis i is reduced; 0: every axis
};
static_assert(sizeof(ReduceMean) == 56, "stored size");
static_assert(offsetof(ReduceMean, keepdims) == 48 && offsetof(ReduceMean, axes) == 52, "offsets");

struct Reduce {
  Layer base;
  uint32_t operation;  // REDUCE_OP_*
  uint32_t reserved;   // 0
  uint32_t keepdims;
  uint32_t axes;
};
static_assert(sizeof(Reduce) == 64, "stored size");
static_assert(offsetof(Reduce, operation) == 48 && offsetof(Reduce, reserved) == 52 &&
                  offsetof(Reduce, keepdims) == 56 && offsetof(Reduce, axes) == 60,
              "offsets");

// ---- Revision 2.1 ----

struct ReduceMean_V2P1 {
  Layer_V2P1 base;
  uint32_t keepdims;
  uint32_t axes;
};
static_assert(sizeof(ReduceMean_V2P1) == 104, "stored size");
static_assert(offsetof(ReduceMean_V2P1, keepdims) == 96 && offsetof(ReduceMean_V2P1, axes) == 100, "offsets");

struct Reduce_V2P1 {
  Layer_V2P1 base;
  uint32_t operation;
  uint32_t reserved;
  uint32_t keepdims;
  uint32_t axes;
};
static_assert(sizeof(Reduce_V2P1) == 112, "stored size");
static_assert(offsetof(Reduce_V2P1, operation) == 96 && offsetof(Reduce_V2P1, reserved) == 100 &&
                  offsetof(Reduce_V2P1, keepdims) == 104 && offsetof(Reduce_V2P1, axes) == 108,
              "offsets");

#define QUILL_FAMILY_TABLE "quill/layers/reduce/reduce.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h; the 2.1 ones write 0 as the header
// word.
VOK_API ReduceMean* reducemean_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t keepdims, uint32_t axes);
VOK_API Reduce* reduce_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t operation, uint32_t keepdims,
                           uint32_t axes);
VOK_API ReduceMean_V2P1* reducemean_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t keepdims,
                                             uint32_t axes);
VOK_API Reduce_V2P1* reduce_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t operation,
                                     uint32_t keepdims, uint32_t axes);

// Inits: 1 without input or output; an output without storage takes reduce_dimension's shape.
VOK_API int32_t reducemean_init(Layer* layer);
VOK_API int32_t reduce_init(Layer* layer);
VOK_API int32_t reducemean_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t reduce_init_v2p1(Layer_V2P1* layer);

// Forwards: 1 without input or output, or when the shapes would take the walk outside a
// tensor; otherwise the output is computed and 0 returned.
VOK_API int32_t reducemean_forward(Layer* layer);
VOK_API int32_t reduce_forward(Layer* layer);
VOK_API int32_t reducemean_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t reduce_forward_v2p1(Layer_V2P1* layer);

// The output shape of a reduction: axes 0 gives one dimension of extent 1; otherwise each
// input axis keeps its extent, or becomes 1 (keepdims) or is dropped when flagged, and a shape
// left without dimensions becomes one dimension of extent 1.
VOK_API void reduce_dimension(Tensor* output, const Tensor* input, uint32_t axes, uint32_t keepdims);
VOK_API void reduce_dimension_v2p1(Tensor_V2P1* output, const Tensor_V2P1* input, uint32_t axes, uint32_t keepdims);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_REDUCE_H
