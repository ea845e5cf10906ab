// Softmax (type 132) and LogSoftmax (type 103) of the current revision and of
// revision 2.1 (softmax.cc). Both normalise contiguous blocks of their input (everything
// from `axis` inwards) and append the result rows to their output, so that successive calls
// fill an output of `out_rows` rows. The arithmetic is softmax_core.h.
#ifndef VOK_QUILL_LAYERS_SOFTMAX_H
#define VOK_QUILL_LAYERS_SOFTMAX_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeLogSoftmax = 103;
constexpr uint32_t kLayerTypeSoftmax = 132;

// One record layout for both types.
struct Softmax {
  Layer base;
  int32_t axis;      // first dimension of each normalised block; 0: the whole tensor
  int32_t out_rows;  // rows of the output buffer; 1: the input's row count
};
static_assert(sizeof(Softmax) == 56, "stored size");
static_assert(offsetof(Softmax, axis) == 48 && offsetof(Softmax, out_rows) == 52, "offsets");
using LogSoftmax = Softmax;

struct Softmax_V2P1 {
  Layer_V2P1 base;
  int32_t axis;
  int32_t out_rows;
};
static_assert(sizeof(Softmax_V2P1) == 104, "stored size");
static_assert(offsetof(Softmax_V2P1, axis) == 96 && offsetof(Softmax_V2P1, out_rows) == 100, "offsets");
using LogSoftmax_V2P1 = Softmax_V2P1;

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/softmax/softmax.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h; the 2.1 ones take the header word
// as their last argument.
VOK_API Softmax* softmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows);
VOK_API LogSoftmax* logsoftmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows);
VOK_API int32_t softmax_init(Layer* layer);
VOK_API int32_t logsoftmax_init(Layer* layer);
VOK_API int32_t softmax_forward(Layer* layer);
VOK_API int32_t logsoftmax_forward(Layer* layer);
// Pre-scales `in` in place by its step size (when not 1), normalises its blocks into `out`
// from the write position of out's run counter, and advances the counter by in's rows.
// Returns 0, or 1 (writing nothing) when the rows do not fit the output.
VOK_API int32_t softmax_forward_base(Tensor* out, Tensor* in, int32_t axis, int32_t out_rows, int32_t log);

// One block of n floats (a and b are ignored); softmax returns the sum of the exponentials.
VOK_API float softmax(float* dst, const float* src, int32_t a, int32_t b, int32_t n);
VOK_API void logsoftmax(float* dst, const float* src, int32_t a, int32_t b, int32_t n);

VOK_API Softmax_V2P1* softmax_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows,
                                       uint32_t word);
VOK_API LogSoftmax_V2P1* logsoftmax_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis,
                                             int32_t out_rows, uint32_t word);
VOK_API int32_t softmax_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t logsoftmax_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t softmax_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t logsoftmax_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_SOFTMAX_H
