// Binary layers of revision 2.1 (binary.cc): BinaryQuantize (type 147) packs float values
// into 1- or 2-bit codes of a bit-packed tensor (quill/core/binarytensor.h), BinaryIp (149)
// and BinaryConv2d (148) multiply 1-bit weights with 2-bit activations by XNOR and
// population count into floats, and BinaryConcat (155) joins bit-packed tensors along a
// byte-aligned axis.
// The packing and the product are binary_core.h. These types exist only in revision 2.1.
//
// Records are stored in the network blob byte for byte as used here; pointer slots hold
// garbage in the blob and are set by the loaders.
#ifndef VOK_QUILL_LAYERS_BINARY_H
#define VOK_QUILL_LAYERS_BINARY_H

#include <cstddef>
#include <cstdint>

#include "quill/core/binarytensor.h"
#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeBinaryQuantize = 147;
constexpr uint32_t kLayerTypeBinaryConv2d = 148;
constexpr uint32_t kLayerTypeBinaryIp = 149;
constexpr uint32_t kLayerTypeBinaryConcat = 155;
constexpr uint32_t kBinaryMaxBitsize = 2;  // MAX_BITSIZE

// Layer flag bit of BinaryIp: passed to the product as its transpose-A (not supported there:
// every output row then uses weight row 0).
constexpr uint32_t BINARY_FLAG_TRANS_A = 0x2;
// BinaryConv2d: output written [N, M] (position-major) instead of [M, N].
constexpr uint32_t BINARY_FLAG_TRANS_C = 0x8;
// A patch row holds at most 480 bits of taps (MAX_COL_SIZE); the row buffer is that rounded
// up to whole 64-bit words, and layers whose rows need more are refused at init.
constexpr uint32_t kBinaryMaxColBits = 480;
constexpr uint32_t kBinaryColWords = 8;
constexpr uint32_t kBinaryMaxKernelSpan = 32;  // BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION

struct BinaryQuantize_V2P1 {
  Layer_V2P1 base;
  uint32_t bitsize;       // 1 or 2
  uint32_t aligned_axis;  // computed by init
  uint32_t inner_count;   // computed by init: values per packed run
  uint32_t outer_count;   // computed by init: number of runs
};
static_assert(sizeof(BinaryQuantize_V2P1) == 112, "stored size");
static_assert(offsetof(BinaryQuantize_V2P1, bitsize) == 96 && offsetof(BinaryQuantize_V2P1, aligned_axis) == 100 &&
                  offsetof(BinaryQuantize_V2P1, inner_count) == 104 && offsetof(BinaryQuantize_V2P1, outer_count) == 108,
              "offsets");

struct BinaryIp_V2P1 {
  Layer_V2P1 base;
  BinaryTensor_V2P1* weight;  // input 1, 1-bit [M, K filled]; set at load
  Tensor_V2P1* bias;          // input 2 (float, M values) or null; set at load
};
static_assert(sizeof(BinaryIp_V2P1) == 112, "stored size");
static_assert(offsetof(BinaryIp_V2P1, weight) == 96 && offsetof(BinaryIp_V2P1, bias) == 104, "offsets");

struct BinaryConv2d_V2P1 {
  Layer_V2P1 base;
  uint32_t kernel_h;
  uint32_t kernel_w;
  uint32_t stride_h;
  uint32_t stride_w;
  uint32_t dilation_h;
  uint32_t dilation_w;
  uint32_t pad_left;
  uint32_t pad_top;
  uint32_t pad_right;
  uint32_t pad_bottom;
  uint32_t tap_mask;             // bit j * dilation_w for j < kernel_w; computed by init
  uint32_t pad;
  BinaryTensor_V2P1* weight;     // input 1, 1-bit [M, C * kernel_h * kernel_w]; set at load
  Tensor_V2P1* bias;             // input 2 with four inputs, else null; set at load
  BinaryTensor_V2P1* col;        // the last input with three or four inputs, else null
};
static_assert(sizeof(BinaryConv2d_V2P1) == 168, "stored size");
static_assert(offsetof(BinaryConv2d_V2P1, kernel_h) == 96 && offsetof(BinaryConv2d_V2P1, stride_h) == 104 &&
                  offsetof(BinaryConv2d_V2P1, dilation_h) == 112 && offsetof(BinaryConv2d_V2P1, pad_left) == 120 &&
                  offsetof(BinaryConv2d_V2P1, pad_bottom) == 132 && offsetof(BinaryConv2d_V2P1, tap_mask) == 136 &&
                  offsetof(BinaryConv2d_V2P1, weight) == 144 && offsetof(BinaryConv2d_V2P1, bias) == 152 &&
                  offsetof(BinaryConv2d_V2P1, col) == 160,
              "offsets");

struct BinaryConcat_V2P1 {
  Layer_V2P1 base;
  uint32_t axis;  // < ndim; its bit stride a multiple of 8 (checked by init)
  uint32_t pad;
};
static_assert(sizeof(BinaryConcat_V2P1) == 104, "stored size");
static_assert(offsetof(BinaryConcat_V2P1, axis) == 96, "offsets");

#define QUILL_FAMILY_TABLE "quill/layers/binary/binary.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h and write 0 into the header word.
VOK_API BinaryQuantize_V2P1* binaryquantize_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t bitsize);
VOK_API int32_t binaryquantize_init(Layer_V2P1* layer);
VOK_API int32_t binaryquantize_forward(Layer_V2P1* layer);
// Packs n floats, value i into bit (i mod 8) of byte i / 8: 1 when v >= threshold (with a
// threshold of exactly 0, the complement of the sign bit). A last partial byte has the
// remaining values in its low bits and zeros above.
VOK_API void quantize_1bit(const float* src, int32_t n, uint8_t* dst, float threshold);
// 2-bit codes (3 at or above thresholds[2], 2 at or above [1], 1 at or above [0], else 0):
// the high code bit into `high`, the low one into `low`, packed as quantize_1bit does.
VOK_API void quantize_2bit(const float* src, int32_t reserved, int32_t n, const float* thresholds, uint8_t* high,
                           uint8_t* low);

VOK_API BinaryIp_V2P1* binaryip_new_v2p1(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t binaryip_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t binaryip_forward_v2p1(Layer_V2P1* layer);

// pads in the order top, left, bottom, right.
VOK_API BinaryConv2d_V2P1* binaryconv2d_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, const int32_t* kernel,
                                                 const int32_t* strides, const int32_t* dilations, const int32_t* pads);
VOK_API int32_t binaryconv2d_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t binaryconv2d_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t binaryconv2d_with_im2col_forward_v2p1(Layer_V2P1* layer);
// Fills the column matrix rows of output positions [first_col, end_col) of every output row
// (transposed layout only). Returns 1, filling nothing, unless x is 2-bit and col has data.
VOK_API int32_t binary_im2col_v2p1(const BinaryTensor_V2P1* x, BinaryTensor_V2P1* col, const Layer_V2P1* layer,
                                   int32_t transposed, int32_t col_w, int32_t out_h, int32_t first_col,
                                   int32_t end_col);
// One patch row per plane of output position (oh, ow) into rows[plane] (kBinaryColWords words
// each). Returns the filled bits, or -1 for a layer or input it cannot read.
VOK_API int32_t binary_copy_a_patch_v2p1(const BinaryTensor_V2P1* x, const Layer_V2P1* layer, int32_t oh, int32_t ow,
                                         uint64_t* rows);
VOK_API int32_t binaryconv_output_size_v2p1(int32_t in, int32_t kernel, int32_t stride, int32_t pads,
                                            int32_t dilation);

VOK_API BinaryConcat_V2P1* binaryconcat_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t axis);
VOK_API int32_t binaryconcat_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t binaryconcat_forward_v2p1(Layer_V2P1* layer);

// C = s * (2 * P_low + 4 * P_high - 3 * K_filled) for each row m of A (1-bit, M rows of K
// bits) and row n of B (2-bit, N rows of K bits per plane), s = A.scale * B.scale / 8; P the
// equal bits of the two rows in each plane. C[m + n * M] with transC, else C[m * N + n].
// Nothing is computed unless A, B and C hold every row and value the call names.
VOK_API void do_gemm_xnor_and_popcount_v2p1(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                                            int32_t K, int32_t K_filled, int32_t b_bits, const BinaryTensor_V2P1* A,
                                            const BinaryTensor_V2P1* B, Tensor_V2P1* C);
// Equal bits of a and b over `words` 64-bit words (read unaligned, little-endian).
VOK_API int32_t xnor_and_popcount_v2p1(const uint8_t* a, const uint8_t* b, int32_t words);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_BINARY_H
