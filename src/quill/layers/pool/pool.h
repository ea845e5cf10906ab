// Pooling and selection layers of the current revision and of revision 2.1 (pool.cc):
// MaxOut (type 104), MaxPool (105), Max (129), GlobalAvgPool (156), AveragePool (157), ArgMax
// (158) and ArgMin (159). MaxOut, MaxPool and Max exist in both revisions, the other four in
// the current one only. The arithmetic is pool_core.h.
//
// MaxPool and MaxOut stream: an incremental layer (IS_INCREMENTAL) computes the whole tensor
// on its first call after init and from then on only the newest time column, the innermost
// axis W of input and output being rings: the call made after c earlier ones (c >= 1) finds
// the input's oldest frame at column c mod W and writes output column (c - 1) mod W'.
//
// Records are stored in the network blob byte for byte as used here; pointer slots hold
// garbage (zero) in the blob and are set by the loaders.
#ifndef VOK_QUILL_LAYERS_POOL_H
#define VOK_QUILL_LAYERS_POOL_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeMaxOut = 104;
constexpr uint32_t kLayerTypeMaxPool = 105;
constexpr uint32_t kLayerTypeMax = 129;
constexpr uint32_t kLayerTypeGlobalAvgPool = 156;
constexpr uint32_t kLayerTypeAveragePool = 157;
constexpr uint32_t kLayerTypeArgMax = 158;
constexpr uint32_t kLayerTypeArgMin = 159;

// MaxOut (current revision): layer flag bit 2 marks an input stored channels-last (H x W x C).
constexpr uint32_t MAXOUT_FLAG_CHANNELS_LAST = 0x4;

// ---- Current revision ----

// Triples are D, H, W. num_axes (1 to 3) counts the pooled axes from the end; with 1 the
// forward is still the two-dimensional one and walks the channels as rows (H entries 1).
struct MaxPool {
  Layer base;
  int32_t num_axes;
  int32_t kernel_d, kernel_h, kernel_w;
  int32_t stride_d, stride_h, stride_w;
  int32_t dilation_d, dilation_h, dilation_w;  // taps apart; h and w must be > 0
};
static_assert(sizeof(MaxPool) == 88, "stored size");
static_assert(offsetof(MaxPool, num_axes) == 48 && offsetof(MaxPool, kernel_d) == 52 &&
                  offsetof(MaxPool, kernel_h) == 56 && offsetof(MaxPool, kernel_w) == 60 &&
                  offsetof(MaxPool, stride_d) == 64 && offsetof(MaxPool, stride_h) == 68 &&
                  offsetof(MaxPool, stride_w) == 72 && offsetof(MaxPool, dilation_d) == 76 &&
                  offsetof(MaxPool, dilation_h) == 80 && offsetof(MaxPool, dilation_w) == 84,
              "offsets");

// Arrays are D, H, W; for fewer than three pooled axes the used entries are the last
// num_axes ones (entry 0 of a two-dimensional pooling is kernel 1, stride 1, no padding).
struct AveragePool {
  Layer base;
  int32_t num_axes;        // 1 to 3
  int32_t word_a;          // the constructor's ninth argument; not read
  int32_t word_b;          // the constructor's tenth argument; not read
  int32_t reserved;        // zero
  int32_t kernel_shape[3];
  int32_t strides[3];
  int32_t pads_begin[3];
  int32_t pads_end[3];
};
static_assert(sizeof(AveragePool) == 112, "stored size");
static_assert(offsetof(AveragePool, num_axes) == 48 && offsetof(AveragePool, word_a) == 52 &&
                  offsetof(AveragePool, word_b) == 56 && offsetof(AveragePool, reserved) == 60 &&
                  offsetof(AveragePool, kernel_shape) == 64 && offsetof(AveragePool, strides) == 76 &&
                  offsetof(AveragePool, pads_begin) == 88 && offsetof(AveragePool, pads_end) == 100,
              "offsets");

// Max's working memory: the read positions of its forward (entry 5i + k: input i at loop
// depth k), rewritten by every forward.
struct MaxDataList {
  uint32_t count;     // 5 x input count
  uint32_t reserved;  // zero
  const uint8_t* items[];
};
static_assert(sizeof(MaxDataList) == 8, "list header");

// Max, n inputs: the fixed part below, the strides entries (i32, 5n: input i's byte stride
// on output axis k, 0 where broadcast) right after it at offset 72, then at S, the first
// multiple of 8 at or after 72 + 20n, the data list (MaxDataList). The record's size is
// S + 8 + 40n. The strides list is the Int32List at offset 64.
struct Max {
  Layer base;
  MaxDataList* data;         // the list at S; set at load
  Int32List* strides;        // the list at offset 64; set at load
  uint32_t strides_count;    // 5 x input count (the Int32List's count)
  uint32_t strides_reserved; // zero
};
static_assert(sizeof(Max) == 72, "fixed part");
static_assert(offsetof(Max, data) == 48 && offsetof(Max, strides) == 56 && offsetof(Max, strides_count) == 64 &&
                  offsetof(Max, strides_reserved) == 68,
              "offsets");
constexpr uint32_t kMaxStridesListOffset = 64;

// ArgMax and ArgMin share one layout.
struct ArgMinMax {
  Layer base;
  int32_t axis;      // the reduced axis, 0 .. ndim - 1
  int32_t keepdims;  // non-zero: the reduced axis stays with length 1; zero: it is removed
};
static_assert(sizeof(ArgMinMax) == 56, "stored size");
static_assert(offsetof(ArgMinMax, axis) == 48 && offsetof(ArgMinMax, keepdims) == 52, "offsets");

// GlobalAvgPool and MaxOut records are the bare 48-byte header.

// ---- Revision 2.1 (every offset 48 bytes further) ----

struct MaxPool_V2P1 {
  Layer_V2P1 base;
  int32_t num_axes;
  int32_t kernel_d, kernel_h, kernel_w;
  int32_t stride_d, stride_h, stride_w;
  int32_t dilation_d, dilation_h, dilation_w;
};
static_assert(sizeof(MaxPool_V2P1) == 136, "stored size");
static_assert(offsetof(MaxPool_V2P1, num_axes) == 96 && offsetof(MaxPool_V2P1, kernel_d) == 100 &&
                  offsetof(MaxPool_V2P1, kernel_h) == 104 && offsetof(MaxPool_V2P1, kernel_w) == 108 &&
                  offsetof(MaxPool_V2P1, stride_d) == 112 && offsetof(MaxPool_V2P1, stride_h) == 116 &&
                  offsetof(MaxPool_V2P1, stride_w) == 120 && offsetof(MaxPool_V2P1, dilation_d) == 124 &&
                  offsetof(MaxPool_V2P1, dilation_h) == 128 && offsetof(MaxPool_V2P1, dilation_w) == 132,
              "offsets");

// Max, n inputs: strides entries at 120, the data list at the first multiple of 8 at or after
// 120 + 20n.
struct Max_V2P1 {
  Layer_V2P1 base;
  MaxDataList* data;
  Int32List* strides;        // the list at offset 112
  uint32_t strides_count;
  uint32_t strides_reserved;
};
static_assert(sizeof(Max_V2P1) == 120, "fixed part");
static_assert(offsetof(Max_V2P1, data) == 96 && offsetof(Max_V2P1, strides) == 104 &&
                  offsetof(Max_V2P1, strides_count) == 112 && offsetof(Max_V2P1, strides_reserved) == 116,
              "offsets");
constexpr uint32_t kMaxStridesListOffsetV2P1 = 112;

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/pool/pool.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h. Triples (kernel, strides,
// dilations, pads) are D, H, W; the 2.1 constructors take the header word last.
VOK_API MaxPool* maxpool_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_axes, const int32_t* kernel,
                             const int32_t* strides, const int32_t* dilations);
// The float operations, without the registry loader's data-type check.
VOK_API Layer* maxpool_load_f32(uint8_t** cursor);
VOK_API int32_t maxpool_init(Layer* layer);
VOK_API int32_t maxpool2d_forward_f32(Layer* layer);  // num_axes <= 2
VOK_API int32_t maxpool_forward_f32(Layer* layer);    // num_axes 3
// Maximum over the MaxPool window whose first tap is at block n, plane d0, row h0 and column
// w0 of `input` (columns wrap). NaN when the window does not lie inside the input.
VOK_API float get_max_from_cube_f32(const Tensor* input, int32_t n, int32_t d0, int32_t h0, int32_t w0,
                                    const MaxPool* layer);
// The same over a plane stored row after row, `width` floats per row, from row `row`: the
// caller guarantees kernel_h rows dilation_h apart. NaN for a width, kernel or dilation that
// gives no window.
VOK_API float get_max_from_a_square_f32(const float* row, int32_t width, int32_t w0, int32_t kernel_h,
                                        int32_t kernel_w, int32_t dilation_h, int32_t dilation_w);

VOK_API AveragePool* averagepool_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_axes,
                                     const int32_t* kernel_shape, const int32_t* strides, const int32_t* pads_begin,
                                     const int32_t* pads_end, int32_t word_a, int32_t word_b);
VOK_API Layer* averagepool_load_f32(uint8_t** cursor);
VOK_API int32_t averagepool_init(Layer* layer);
VOK_API int32_t averagepool_forward_f32(Layer* layer);
// The forward's pass on tensors: 0, or 1 (nothing written) when the windows do not fit.
VOK_API int32_t averagepool2d_f32(const Tensor* input, Tensor* output, const AveragePool* layer);

VOK_API Layer* globalavgpool_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t globalavgpool_init(Layer* layer);
VOK_API int32_t globalavgpool_forward(Layer* layer);

// A record for `input_count` inputs (S + 8 + 40 x input_count bytes).
VOK_API Max* max_new(void* buffer, uint32_t* size, uint32_t flags, int32_t input_count);
VOK_API int32_t max_forward(Layer* layer);

VOK_API Layer* maxout_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t maxout_init(Layer* layer);
VOK_API int32_t maxout_forward(Layer* layer);

VOK_API ArgMinMax* argmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t keepdims);
VOK_API ArgMinMax* argmin_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t keepdims);
VOK_API int32_t argminmax_init(Layer* layer);
VOK_API int32_t argmax_forward(Layer* layer);
VOK_API int32_t argmin_forward(Layer* layer);
// Index of the greatest (smallest) element along `axis`, as int64, at every other position:
// 0, or 1 (nothing written) when the shapes cannot be walked inside both tensors.
VOK_API int32_t argmax(const Tensor* input, Tensor* output, int32_t axis, int32_t keepdims);
VOK_API int32_t argmin(const Tensor* input, Tensor* output, int32_t axis, int32_t keepdims);

VOK_API MaxPool_V2P1* maxpool_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_axes,
                                       const int32_t* kernel, const int32_t* strides, const int32_t* dilations,
                                       uint32_t word);
VOK_API int32_t maxpool_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t maxpool_2d_forward_v2p1(Layer_V2P1* layer);  // num_axes < 3
VOK_API int32_t maxpool_forward_v2p1(Layer_V2P1* layer);
VOK_API float get_max_from_cube(const Tensor_V2P1* input, int32_t n, int32_t d0, int32_t h0, int32_t w0,
                                const MaxPool_V2P1* layer);

VOK_API Max_V2P1* max_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t input_count, uint32_t word);
VOK_API int32_t max_forward_v2p1(Layer_V2P1* layer);

VOK_API Layer_V2P1* maxout_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API int32_t maxout_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t maxout_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_POOL_H
