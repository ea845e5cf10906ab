// Shape layers of the current revision and of revision 2.1 (shape.cc): Reshape (107),
// Transpose (112), Constant (119), NoOp (120), Slice (124), Shape (125), Squeeze (126),
// Unsqueeze (127), Concat (130), Gather (141) and ConstantFill (144). They move or describe
// data without arithmetic: init gives an output without storage its shape, forward copies;
// the shape rules and copies are shape_core.h.
#ifndef VOK_QUILL_LAYERS_SHAPE_H
#define VOK_QUILL_LAYERS_SHAPE_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "quill/core/tensor_copy.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeReshape = 107;
constexpr uint32_t kLayerTypeTranspose = 112;
constexpr uint32_t kLayerTypeConstant = 119;
constexpr uint32_t kLayerTypeNoOp = 120;
constexpr uint32_t kLayerTypeSlice = 124;
constexpr uint32_t kLayerTypeShape = 125;
constexpr uint32_t kLayerTypeSqueeze = 126;
constexpr uint32_t kLayerTypeUnsqueeze = 127;
constexpr uint32_t kLayerTypeConcat = 130;
constexpr uint32_t kLayerTypeGather = 141;
constexpr uint32_t kLayerTypeConstantFill = 144;

// Concat's working list of read positions: u32 count, 4 bytes of padding, int64 items.
struct Int64List {
  uint32_t count;
  uint32_t pad;
  int64_t items[];
};
static_assert(sizeof(Int64List) == 8, "list header");

// ---- Current revision (fields after the 48-byte header) ----
// Reshape is the two-input record (BinaryLayer, tensor_copy.h): `b` is the target shape.
// Shape, NoOp and Constant records are the bare header.

struct Squeeze {
  Layer base;
  uint32_t axes_flags;  // bit i: axis i may be dropped; 0: every axis of extent 1
  uint32_t pad;
};
static_assert(sizeof(Squeeze) == 56, "stored size");
static_assert(offsetof(Squeeze, axes_flags) == 48, "offsets");

struct Unsqueeze {
  Layer base;
  uint32_t axes_flags;  // bit p: an axis of extent 1 at output position p; non-zero
  uint32_t pad;
};
static_assert(sizeof(Unsqueeze) == 56, "stored size");
static_assert(offsetof(Unsqueeze, axes_flags) == 48, "offsets");

// The permutation list follows at 64 (its size is part of the record's size).
struct Transpose {
  Layer base;
  uint32_t frame;      // rows per incremental call
  uint32_t pad;
  Int32List* perm;     // the list at 64; set at load (null when the input has fewer axes than the output)
};
static_assert(sizeof(Transpose) == 64, "fixed part");
static_assert(offsetof(Transpose, frame) == 48 && offsetof(Transpose, perm) == 56, "offsets");

// The axes, starts and ends lists follow at 112, one after the other, each 8-aligned.
struct Slice {
  Layer base;
  int32_t starts[MAX_NDIM];  // normalised start of each input axis; written by init
  int32_t ends[MAX_NDIM];    // normalised end; written by init
  Int32List* axes;           // set at load
  Int32List* starts_list;
  Int32List* ends_list;
};
static_assert(sizeof(Slice) == 112, "fixed part");
static_assert(offsetof(Slice, starts) == 48 && offsetof(Slice, ends) == 68 && offsetof(Slice, axes) == 88 &&
                  offsetof(Slice, starts_list) == 96 && offsetof(Slice, ends_list) == 104,
              "offsets");

struct Gather {
  Layer base;
  int32_t axis;  // negative: counted from the end
  uint32_t pad;
};
static_assert(sizeof(Gather) == 56, "stored size");
static_assert(offsetof(Gather, axis) == 48, "offsets");

// n inputs: the stride list (int32, 5 entries per input) at 72, then, 8-aligned, the cursor
// list (int64, 5 entries per input).
struct Concat {
  Layer base;
  int32_t axis;       // negative: counted from the end
  uint32_t pad;
  Int64List* data;    // the cursor list; set at load
  Int32List* strides; // the list at 72; set at load, filled by init
};
static_assert(sizeof(Concat) == 72, "fixed part");
static_assert(offsetof(Concat, axis) == 48 && offsetof(Concat, data) == 56 && offsetof(Concat, strides) == 64,
              "offsets");

// The shape list follows at 72.
struct ConstantFill {
  Layer base;
  int32_t dtype;            // element type; DATATYPE_FLOAT32
  float value;
  uint32_t input_as_shape;  // non-zero: input 0 holds the extents
  uint32_t pad;
  Int32List* shape;         // the list at 72; set at load
};
static_assert(sizeof(ConstantFill) == 72, "fixed part");
static_assert(offsetof(ConstantFill, dtype) == 48 && offsetof(ConstantFill, value) == 52 &&
                  offsetof(ConstantFill, input_as_shape) == 56 && offsetof(ConstantFill, shape) == 64,
              "offsets");

// ---- Revision 2.1: the same fields in the same order after the 96-byte header ----
// Reshape is BinaryLayer_V2P1; Shape, NoOp and Constant are the bare header.

struct Squeeze_V2P1 {
  Layer_V2P1 base;
  uint32_t axes_flags;
  uint32_t pad;
};
static_assert(sizeof(Squeeze_V2P1) == 104, "stored size");
static_assert(offsetof(Squeeze_V2P1, axes_flags) == 96, "offsets");

struct Unsqueeze_V2P1 {
  Layer_V2P1 base;
  uint32_t axes_flags;
  uint32_t pad;
};
static_assert(sizeof(Unsqueeze_V2P1) == 104, "stored size");
static_assert(offsetof(Unsqueeze_V2P1, axes_flags) == 96, "offsets");

struct Transpose_V2P1 {
  Layer_V2P1 base;
  uint32_t frame;
  uint32_t pad;
  Int32List* perm;  // the list at 112
};
static_assert(sizeof(Transpose_V2P1) == 112, "fixed part");
static_assert(offsetof(Transpose_V2P1, frame) == 96 && offsetof(Transpose_V2P1, perm) == 104, "offsets");

struct Slice_V2P1 {
  Layer_V2P1 base;
  int32_t starts[MAX_NDIM];
  int32_t ends[MAX_NDIM];
  Int32List* axes;  // lists from 160
  Int32List* starts_list;
  Int32List* ends_list;
};
static_assert(sizeof(Slice_V2P1) == 160, "fixed part");
static_assert(offsetof(Slice_V2P1, starts) == 96 && offsetof(Slice_V2P1, ends) == 116 &&
                  offsetof(Slice_V2P1, axes) == 136 && offsetof(Slice_V2P1, starts_list) == 144 &&
                  offsetof(Slice_V2P1, ends_list) == 152,
              "offsets");

struct Gather_V2P1 {
  Layer_V2P1 base;
  int32_t axis;
  uint32_t pad;
};
static_assert(sizeof(Gather_V2P1) == 104, "stored size");
static_assert(offsetof(Gather_V2P1, axis) == 96, "offsets");

struct Concat_V2P1 {
  Layer_V2P1 base;
  int32_t axis;
  uint32_t pad;
  Int64List* data;
  Int32List* strides;  // the list at 120
};
static_assert(sizeof(Concat_V2P1) == 120, "fixed part");
static_assert(offsetof(Concat_V2P1, axis) == 96 && offsetof(Concat_V2P1, data) == 104 &&
                  offsetof(Concat_V2P1, strides) == 112,
              "offsets");

struct ConstantFill_V2P1 {
  Layer_V2P1 base;
  int32_t dtype;
  float value;
  uint32_t input_as_shape;
  uint32_t pad;
  Int32List* shape;  // the list at 120
};
static_assert(sizeof(ConstantFill_V2P1) == 120, "fixed part");
static_assert(offsetof(ConstantFill_V2P1, dtype) == 96 && offsetof(ConstantFill_V2P1, value) == 100 &&
                  offsetof(ConstantFill_V2P1, input_as_shape) == 104 && offsetof(ConstantFill_V2P1, shape) == 112,
              "offsets");

// The loaders of every type come from the family table.
#define QUILL_FAMILY_TABLE "quill/layers/shape/shape.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h; list arguments may be null (an
// empty list). The 2.1 constructors take the header word last.
VOK_API BinaryLayer* reshape_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t reshape_init(Layer* layer);
VOK_API int32_t reshape_forward(Layer* layer);
VOK_API Squeeze* squeeze_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags);
VOK_API int32_t squeeze_init(Layer* layer);
VOK_API int32_t squeeze_forward(Layer* layer);
VOK_API Unsqueeze* unsqueeze_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags);
VOK_API int32_t unsqueeze_init(Layer* layer);
VOK_API int32_t unsqueeze_forward(Layer* layer);
VOK_API Transpose* transpose_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t frame, const Int32List* perm);
VOK_API int32_t transpose_init(Layer* layer);
VOK_API int32_t transpose_forward(Layer* layer);
VOK_API Slice* slice_new(void* buffer, uint32_t* size, uint32_t flags, const Int32List* axes, const Int32List* starts,
                         const Int32List* ends);
VOK_API int32_t slice_init(Layer* layer);
VOK_API int32_t slice_forward(Layer* layer);
VOK_API Gather* gather_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis);
VOK_API int32_t gather_init(Layer* layer);
VOK_API int32_t gather_forward(Layer* layer);
VOK_API Concat* concat_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t input_count);
VOK_API int32_t concat_init(Layer* layer);
VOK_API int32_t concat_forward(Layer* layer);
VOK_API Layer* shape_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t shape_init(Layer* layer);
VOK_API int32_t shape_forward(Layer* layer);
VOK_API ConstantFill* constantfill_new(void* buffer, uint32_t* size, uint32_t flags, int32_t dtype,
                                       uint32_t input_as_shape, const Int32List* shape, float value);
VOK_API int32_t constantfill_init(Layer* layer);
VOK_API int32_t constantfill_forward(Layer* layer);
// NoOp and Constant (type 120; a Constant record is the same with type 119).
VOK_API Layer* no_op_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t no_op_forward(Layer* layer);

VOK_API BinaryLayer_V2P1* reshape_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API int32_t reshape_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t reshape_forward_v2p1(Layer_V2P1* layer);
VOK_API Squeeze_V2P1* squeeze_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags,
                                       uint32_t word);
VOK_API int32_t squeeze_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t squeeze_forward_v2p1(Layer_V2P1* layer);
VOK_API Unsqueeze_V2P1* unsqueeze_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags,
                                           uint32_t word);
VOK_API int32_t unsqueeze_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t unsqueeze_forward_v2p1(Layer_V2P1* layer);
VOK_API Transpose_V2P1* transpose_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t frame,
                                           const Int32List* perm, uint32_t word);
VOK_API int32_t transpose_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t transpose_forward_v2p1(Layer_V2P1* layer);
VOK_API Slice_V2P1* slice_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, const Int32List* axes,
                                   const Int32List* starts, const Int32List* ends, uint32_t word);
VOK_API int32_t slice_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t slice_forward_v2p1(Layer_V2P1* layer);
VOK_API Gather_V2P1* gather_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, uint32_t word);
VOK_API int32_t gather_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t gather_forward_v2p1(Layer_V2P1* layer);
VOK_API Concat_V2P1* concat_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis,
                                     int32_t input_count, uint32_t word);
VOK_API int32_t concat_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t concat_forward_v2p1(Layer_V2P1* layer);
VOK_API Layer_V2P1* shape_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API int32_t shape_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t shape_forward_v2p1(Layer_V2P1* layer);
VOK_API ConstantFill_V2P1* constantfill_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t dtype,
                                                 uint32_t input_as_shape, const Int32List* shape, float value,
                                                 uint32_t word);
VOK_API int32_t constantfill_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t constantfill_forward_v2p1(Layer_V2P1* layer);
VOK_API Layer_V2P1* no_op_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API int32_t no_op_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_SHAPE_H
