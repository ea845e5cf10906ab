// Convolution layers of the current revision and of revision 2.1 (conv.cc): Conv (type 100),
// with its direct, 1x1 and im2col paths and the streaming (incremental) step of the im2col
// path, and Conv1d (type 135). The geometry, the patch copies, the bias and the ring buffers
// are conv_core.h; the products run on dw_sgemm / dw_sgemm_v2p1 (quill/math/blas_cpu.h).
//
// Records are stored in the network blob byte for byte as used here. Every layer works on the
// contiguous element order of its tensors (the planner and the builder lay them out so); the
// shapes and counts a model gives are checked against each tensor's buffer before any access.
#ifndef VOK_QUILL_LAYERS_CONV_H
#define VOK_QUILL_LAYERS_CONV_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeConv = 100;
constexpr uint32_t kLayerTypeConv1d = 135;

// Layer flag bits of both types (header flags): the transpositions of the matrix product.
// Trans-B also stores the column matrix transposed (N rows of K).
constexpr uint32_t CONV_FLAG_TRANS_A = 0x2;  // weight read as K x M
constexpr uint32_t CONV_FLAG_TRANS_B = 0x4;  // column matrix N x K
constexpr uint32_t CONV_FLAG_TRANS_C = 0x8;  // output written N x M (channels last)

// `options` bits.
constexpr uint32_t CONV_OPTION_COL_SUPPLIED = 0x1;  // the model supplies the column matrix: no im2col
constexpr uint32_t CONV_OPTION_RELU = 0x100;        // fused ReLU after the bias (current revision)

// ---- Current revision ----

// The convolution parameters, one 64-byte block. Axis 0 is depth (the input's channel axis,
// dims[ndim-3]), 1 height (dims[ndim-2]), 2 width (dims[ndim-1], time).
struct ConvParam {
  int16_t num_axes;          // convolved axes counted from the end: 1, 2 or 3 (checked at load)
  int16_t group;             // groups, >= 1 (checked at load)
  uint32_t kernel_shape[3];  // >= 1 on every convolved axis (checked at load)
  uint32_t strides[3];
  uint32_t dilations[3];
  uint32_t pads_begin[3];
  uint32_t pads_end[3];
};
static_assert(sizeof(ConvParam) == 64, "stored size");
static_assert(offsetof(ConvParam, group) == 2 && offsetof(ConvParam, kernel_shape) == 4 &&
                  offsetof(ConvParam, strides) == 16 && offsetof(ConvParam, dilations) == 28 &&
                  offsetof(ConvParam, pads_begin) == 40 && offsetof(ConvParam, pads_end) == 52,
              "offsets");

// Tensors by position: input 0 x, 1 weight [M, KD, KH, KW], 2 bias [M]; the column matrix
// `col` and the column buffer `colbuf` are inputs 3 and 4 when the layer has one output, else
// outputs 1 and 2; output 0 y.
struct Conv {
  Layer base;
  uint32_t options;  // CONV_OPTION_*
  uint32_t pad;      // zero
  ConvParam param;
};
static_assert(sizeof(Conv) == 120, "stored size");
static_assert(offsetof(Conv, options) == 48 && offsetof(Conv, param) == 56 &&
                  offsetof(Conv, param.num_axes) == 56 && offsetof(Conv, param.group) == 58 &&
                  offsetof(Conv, param.kernel_shape) == 60 && offsetof(Conv, param.strides) == 72 &&
                  offsetof(Conv, param.dilations) == 84 && offsetof(Conv, param.pads_begin) == 96 &&
                  offsetof(Conv, param.pads_end) == 108,
              "offsets");

// Tensors: input 0 x [N, C, W], 1 weight [M, C, K], 2 bias [M]; col and colbuf as Conv's;
// output 0 y [N, M, W_out].
struct Conv1d {
  Layer base;
  uint32_t kernel;     // taps, >= 1 (checked at load)
  uint32_t stride;
  uint32_t dilation;
  uint32_t pad_begin;
  uint32_t pad_end;
  uint32_t reserved0;  // zero
  uint32_t options;    // CONV_OPTION_*
  uint32_t reserved[7];
};
static_assert(sizeof(Conv1d) == 104, "stored size");
static_assert(offsetof(Conv1d, kernel) == 48 && offsetof(Conv1d, stride) == 52 && offsetof(Conv1d, dilation) == 56 &&
                  offsetof(Conv1d, pad_begin) == 60 && offsetof(Conv1d, pad_end) == 64 &&
                  offsetof(Conv1d, options) == 72 && offsetof(Conv1d, reserved) == 76,
              "offsets");

// ---- Revision 2.1: height and width only, no groups, no fused ReLU ----

struct Conv_V2P1 {
  Layer_V2P1 base;
  uint32_t kernel_h;  // >= 1 (checked at load)
  uint32_t kernel_w;  // >= 1 (checked at load)
  uint32_t stride_h;
  uint32_t stride_w;
  uint32_t dilation_h;
  uint32_t dilation_w;
  uint32_t pad_left;
  uint32_t pad_top;
  uint32_t pad_right;
  uint32_t pad_bottom;
  uint32_t options;       // bit 0 only
  uint32_t reserved[7];   // zero
};
static_assert(sizeof(Conv_V2P1) == 168, "stored size");
static_assert(offsetof(Conv_V2P1, kernel_h) == 96 && offsetof(Conv_V2P1, kernel_w) == 100 &&
                  offsetof(Conv_V2P1, stride_h) == 104 && offsetof(Conv_V2P1, stride_w) == 108 &&
                  offsetof(Conv_V2P1, dilation_h) == 112 && offsetof(Conv_V2P1, dilation_w) == 116 &&
                  offsetof(Conv_V2P1, pad_left) == 120 && offsetof(Conv_V2P1, pad_top) == 124 &&
                  offsetof(Conv_V2P1, pad_right) == 128 && offsetof(Conv_V2P1, pad_bottom) == 132 &&
                  offsetof(Conv_V2P1, options) == 136 && offsetof(Conv_V2P1, reserved) == 140,
              "offsets");

struct Conv1d_V2P1 {
  Layer_V2P1 base;
  uint32_t kernel;     // >= 1 (checked at load)
  uint32_t stride;
  uint32_t dilation;
  uint32_t pad_begin;
  uint32_t pad_end;
  uint32_t reserved0;  // zero
  uint32_t options;    // bit 0 only
  uint32_t reserved[7];
};
static_assert(sizeof(Conv1d_V2P1) == 152, "stored size");
static_assert(offsetof(Conv1d_V2P1, kernel) == 96 && offsetof(Conv1d_V2P1, stride) == 100 &&
                  offsetof(Conv1d_V2P1, dilation) == 104 && offsetof(Conv1d_V2P1, pad_begin) == 108 &&
                  offsetof(Conv1d_V2P1, pad_end) == 112 && offsetof(Conv1d_V2P1, options) == 120 &&
                  offsetof(Conv1d_V2P1, reserved) == 124,
              "offsets");

// The loaders of the family's types (conv_load, conv1d_load and their _v2p1 forms) come from
// its table.
#define QUILL_FAMILY_TABLE "quill/layers/conv/conv.inc"
#include "quill/core/family_declare.h"

extern "C" {

// ---- Conv, current revision ----

// Constructor (size-query protocol of layer.h). The five arrays hold depth, height, width.
VOK_API Conv* conv_new(void* buffer, uint32_t* size, uint32_t flags, int32_t group, int32_t num_axes,
                       const uint32_t* kernel, const uint32_t* strides, const uint32_t* dilations,
                       const uint32_t* pads_begin, const uint32_t* pads_end, uint32_t options);
// The path loaders conv_load chooses from (they make no type check).
VOK_API Layer* conv_load_1x1_f32_f32(uint8_t** cursor);
VOK_API Layer* conv_load_with_im2col_f32_f32(uint8_t** cursor);
VOK_API Layer* conv_load_f32_f32(uint8_t** cursor);
VOK_API int32_t conv_init(Layer* layer);
VOK_API int32_t conv_forward_f32_f32(Layer* layer);
VOK_API int32_t conv_forward_1x1_f32_f32(Layer* layer);
VOK_API int32_t conv_forward_with_im2col_f32_f32(Layer* layer);

// Building blocks over tensors. Each computes the first batch item of x and returns 0, or 1
// (writing nothing) when the tensors do not fit the parameters or hold too little.
// Direct loops; padded taps contribute weight x the input's zero point.
VOK_API int32_t conv2d_f32_f32(const Tensor* x, Tensor* y, const Tensor* weight, const ConvParam* param);
// Pointwise convolution as one product per group.
VOK_API int32_t conv_1x1_f32_f32(const Tensor* x, Tensor* y, const Tensor* weight, const ConvParam* param,
                                 int32_t transA, int32_t transB, int32_t transC);
// im2col and one product per group; `skip`: col already holds the column matrix.
VOK_API int32_t conv2d_with_im2col_f32_f32(const Tensor* x, Tensor* col, Tensor* y, const Tensor* weight,
                                           const ConvParam* param, int32_t transA, int32_t transB,
                                           int32_t transC, int32_t skip);
// The column matrix of one group: K rows (taps, kernel column fastest) by N columns (output
// positions, row-major); `transposed`: N rows of K.
VOK_API int32_t im2col_f32(const Tensor* x, Tensor* col, const ConvParam* param, int32_t group_index,
                           int32_t transposed);
// The columns of output columns [first_column, end_column) only, with x's last axis read as a
// ring whose oldest column is `ring_start`; col holds out_h x (end - first) columns.
VOK_API int32_t im2col_helper_f32(const Tensor* x, Tensor* col, const ConvParam* param, int32_t group_index,
                                  int32_t ring_start, int32_t first_column, int32_t end_column,
                                  int32_t transposed);
// The streaming step's column matrix: the newest output column, K x out_h (out_h x K).
VOK_API int32_t im2col_incremental_f32(const Tensor* x, Tensor* col, const ConvParam* param, int32_t transposed,
                                       int32_t ring_start, int32_t group_index);
// The K taps of output position (oh, ow) of one group into dst[k * dst_step] (dst_floats
// floats available). The _with_mod form reads x's last axis as a ring from `ring_start`.
VOK_API int32_t copy_a_kernel_f32(const Tensor* x, float* dst, uint32_t dst_floats, uint32_t dst_step,
                                  const ConvParam* param, int32_t group_index, int32_t oh, int32_t ow);
VOK_API int32_t copy_a_kernel_with_mod_f32(const Tensor* x, float* dst, uint32_t dst_floats, uint32_t dst_step,
                                           const ConvParam* param, int32_t group_index, int32_t oh, int32_t ow,
                                           int32_t ring_start);
// y seen as [dims[0], dims[1], rest]: the run of each (n, m) gets b[m] added, for the m both
// have ("y->dims[1] == b->num_elems" logged when the counts differ).
VOK_API void add_bias(Tensor* y, const Tensor* b);
// Every kernel extent, stride and dilation 1 and no padding.
VOK_API int32_t is_1x1_conv(const ConvParam* param);
// out[i] = (in + pad_begin + pad_end - dilation (kernel - 1) - 1) / stride + 1 for i < n;
// a stride of 0 gives 1, a dilated kernel longer than the padded input gives 0.
VOK_API void get_pooling_shape(int32_t n, int32_t* out, const int32_t* in, const uint32_t* kernel,
                               const uint32_t* stride, const uint32_t* pad_begin, const uint32_t* pad_end,
                               const uint32_t* dilation);

// ---- Conv, revision 2.1 ----

// kernel, strides, dilations: {height, width}; pads: top, left, bottom, right.
VOK_API Conv_V2P1* conv_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, const uint32_t* kernel,
                                 const uint32_t* strides, const uint32_t* dilations, const uint32_t* pads,
                                 uint32_t options, uint32_t word);
VOK_API int32_t conv_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t conv_forward_V2p1(Layer_V2P1* layer);
VOK_API int32_t conv_with_im2col_forward_v2p1(Layer_V2P1* layer);
// The column matrix of any element size (raw elements of x's size; padded taps are zero bytes).
VOK_API int32_t im2col_v2p1(const Tensor_V2P1* x, Tensor_V2P1* col, const Conv_V2P1* conv, int32_t transposed);
VOK_API int32_t im2col_helper_v2p1(const Tensor_V2P1* x, Tensor_V2P1* col, const Conv_V2P1* conv,
                                   int32_t ring_start, int32_t first_column, int32_t end_column,
                                   int32_t transposed);
// The patch of (oh, ow) into dst (dst_bytes bytes) at dst_step elements apart; the sized forms
// take x elements of 1, 2 or 4 bytes, copy_a_kernel_v2p1 any size.
VOK_API int32_t copy_a_kernel_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step,
                                   const Conv_V2P1* conv, int32_t oh, int32_t ow, int32_t ring_start);
VOK_API int32_t copy_a_kernel_byte_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step,
                                        const Conv_V2P1* conv, int32_t oh, int32_t ow, int32_t ring_start);
VOK_API int32_t copy_a_kernel_short_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step,
                                         const Conv_V2P1* conv, int32_t oh, int32_t ow, int32_t ring_start);
VOK_API int32_t copy_a_kernel_word_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step,
                                        const Conv_V2P1* conv, int32_t oh, int32_t ow, int32_t ring_start);
// Output extent along one axis (get_pooling_shape's rule, pads summed); 0 for negative inputs.
VOK_API int32_t conv_output_size_v2p1(int32_t in, int32_t kernel, int32_t stride, int32_t pads, int32_t dilation);

// ---- Conv1d ----

// pads: begin, end.
VOK_API Conv1d* conv1d_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t kernel, uint32_t stride,
                           uint32_t dilation, const uint32_t* pads, uint32_t options);
VOK_API Layer* conv1d_load_with_im2col_f32(uint8_t** cursor);
VOK_API Layer* conv1d_load_f32(uint8_t** cursor);
VOK_API int32_t conv1d_init(Layer* layer);
VOK_API int32_t conv1d_forward_f32(Layer* layer);
VOK_API int32_t conv1d_forward_with_im2col_f32(Layer* layer);
// Fills col with the layer's column matrix (rows c * K + j, columns n * W_out + p; transposed:
// the other way round); 0, or 1 when the tensors do not fit.
VOK_API int32_t conv1d_im2col_f32(Layer* layer, Tensor* col, int32_t transposed);

VOK_API Conv1d_V2P1* conv1d_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t kernel,
                                     uint32_t stride, uint32_t dilation, const uint32_t* pads, uint32_t options,
                                     uint32_t word);
VOK_API int32_t conv1d_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t conv1d_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t conv1d_with_im2col_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_CONV_H
