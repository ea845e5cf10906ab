// The stored records of the legacy layer types beyond the bare header (one struct per type;
// the tensors follow the fixed part back to back in slot order). Types whose record is the
// header alone (RELU, SoftMax, MaxOut, Transpose) use Layer_V1 itself.
#ifndef VOK_QUILL_V1_RECORDS_V1_H
#define VOK_QUILL_V1_RECORDS_V1_H

#include <cstddef>
#include <cstdint>

#include "quill/v1/layer_v1.h"

V1_RECORDS_BEGIN

// 100 Convolution.
struct Conv_V1 {
  Layer_V1 layer;
  int32_t kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w;
  Tensor_V1* weight;   // [M, C, KH, KW] or M rows of C*KH*KW
  Tensor_V1* bias;     // M
  Tensor_V1* col;      // two-dimensional column matrix, one row of K taps per output position
  Tensor_V1* product;  // weight times col, M x N
};
static_assert(sizeof(Conv_V1) == 112, "stored size");
static_assert(offsetof(Conv_V1, kernel_h) == 56 && offsetof(Conv_V1, dilation_w) == 76 &&
                  offsetof(Conv_V1, weight) == 80 && offsetof(Conv_V1, product) == 104,
              "offsets");

// 101 InnerProduct.
struct Ip_V1 {
  Layer_V1 layer;
  Tensor_V1* weight;  // [M, K]
  Tensor_V1* bias;    // M
};
static_assert(sizeof(Ip_V1) == 72 && offsetof(Ip_V1, weight) == 56 && offsetof(Ip_V1, bias) == 64, "layout");

// 105 MaxPool.
struct MaxPool_V1 {
  Layer_V1 layer;
  int32_t kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w;
};
static_assert(sizeof(MaxPool_V1) == 80 && offsetof(MaxPool_V1, dilation_w) == 76, "layout");

// 106 InputNorm.
struct InputNorm_V1 {
  Layer_V1 layer;
  Tensor_V1* mean;  // one-dimensional
};
static_assert(sizeof(InputNorm_V1) == 64 && offsetof(InputNorm_V1, mean) == 56, "layout");

// 108 LSTM (concatenated form).
struct Lstm_V1 {
  Layer_V1 layer;
  int32_t num_nodes;   // H
  int32_t num_inputs;  // I
  Tensor_V1* weight;   // 4H rows of H + I
  Tensor_V1* bias;     // 4H
  Tensor_V1* cell;     // H
  Tensor_V1* gates;    // 4H
  Tensor_V1* concat;   // H + I
};
static_assert(sizeof(Lstm_V1) == 104 && offsetof(Lstm_V1, num_nodes) == 56 && offsetof(Lstm_V1, weight) == 64 &&
                  offsetof(Lstm_V1, concat) == 96,
              "layout");

// 110 GRU.
struct Gru_V1 {
  Layer_V1 layer;
  int32_t num_nodes;        // H
  int32_t num_inputs;       // I
  Tensor_V1* gate_weight;   // 2H rows of H + I (reset block first, update second)
  Tensor_V1* gate_bias;     // 2H
  Tensor_V1* cand_weight;   // H rows of H + I
  Tensor_V1* cand_bias;     // H
  Tensor_V1* cand;          // H
  Tensor_V1* gates;         // 2H
  Tensor_V1* concat;        // H + I
};
static_assert(sizeof(Gru_V1) == 120 && offsetof(Gru_V1, gate_weight) == 64 && offsetof(Gru_V1, cand) == 96 &&
                  offsetof(Gru_V1, concat) == 112,
              "layout");

// 111 RNN.
struct Rnn_V1 {
  Layer_V1 layer;
  int32_t num_nodes;   // H
  int32_t num_inputs;  // I
  int32_t activation;  // 0 ReLU, any other value tanh
  int32_t reserved;
  Tensor_V1* weight;   // H rows of H + I
  Tensor_V1* bias;     // H
  Tensor_V1* concat;   // H + I
};
static_assert(sizeof(Rnn_V1) == 96 && offsetof(Rnn_V1, activation) == 64 && offsetof(Rnn_V1, weight) == 72 &&
                  offsetof(Rnn_V1, concat) == 88,
              "layout");

// 113 HardTanh.
struct HardTanh_V1 {
  Layer_V1 layer;
  int32_t min_value;  // compared as floats
  int32_t max_value;
};
static_assert(sizeof(HardTanh_V1) == 64 && offsetof(HardTanh_V1, max_value) == 60, "layout");

// 114 BatchNorm.
struct BatchNorm_V1 {
  Layer_V1 layer;
  Tensor_V1* scale;  // one value per channel
  Tensor_V1* shift;  // one value per channel
};
static_assert(sizeof(BatchNorm_V1) == 72 && offsetof(BatchNorm_V1, shift) == 64, "layout");

// 115 Quantize.
struct Quantize_V1 {
  Layer_V1 layer;
  int32_t zero;
  int32_t scale;
  int32_t scale_q;
  int32_t reserved;
  int32_t minimum;
  int32_t maximum;
};
static_assert(sizeof(Quantize_V1) == 80 && offsetof(Quantize_V1, scale_q) == 64 &&
                  offsetof(Quantize_V1, minimum) == 72 && offsetof(Quantize_V1, maximum) == 76,
              "layout");


// 109 FeatureNorm: all state inline, D = 38, a 30-frame history, a 5-frame output average.
constexpr int32_t kNormDimV1 = 38;
constexpr int32_t kNormHistoryV1 = 30;
constexpr int32_t kNormAverageV1 = 5;
struct Normalizer_V1 {
  Layer_V1 layer;
  uint32_t norm_type;     // 0 range, 1 mean and deviation, 2 pass-through
  int32_t init_frames;    // N, at most 30
  int32_t output_stride;  // must be 1
  uint32_t ready;
  int32_t write_index;
  float scale_floor;
  float history[kNormHistoryV1 * kNormDimV1];
  float sum[kNormDimV1];
  float mean_alpha;
  int32_t output_row;     // the output row the next emitted frame goes to
  float mean[kNormDimV1];
  float scale[kNormDimV1];
  float sum_sq[kNormDimV1];  // the mean square once ready
  float decay;
  uint32_t reserved;
  float minimum[kNormDimV1];
  float maximum[kNormDimV1];
  float max_tracker[kNormDimV1];
  float min_tracker[kNormDimV1];
  float moving_sum[kNormDimV1];
  float scratch[kNormDimV1];
};
static_assert(sizeof(Normalizer_V1) == 6176, "stored size");
static_assert(offsetof(Normalizer_V1, norm_type) == 56 && offsetof(Normalizer_V1, scale_floor) == 76 &&
                  offsetof(Normalizer_V1, history) == 80 && offsetof(Normalizer_V1, sum) == 4640 &&
                  offsetof(Normalizer_V1, mean_alpha) == 4792 && offsetof(Normalizer_V1, output_row) == 4796 &&
                  offsetof(Normalizer_V1, mean) == 4800 && offsetof(Normalizer_V1, scale) == 4952 &&
                  offsetof(Normalizer_V1, sum_sq) == 5104 && offsetof(Normalizer_V1, decay) == 5256 &&
                  offsetof(Normalizer_V1, minimum) == 5264 && offsetof(Normalizer_V1, maximum) == 5416 &&
                  offsetof(Normalizer_V1, max_tracker) == 5568 && offsetof(Normalizer_V1, min_tracker) == 5720 &&
                  offsetof(Normalizer_V1, moving_sum) == 5872 && offsetof(Normalizer_V1, scratch) == 6024,
              "offsets");

V1_RECORDS_END

// Inits of the types that keep state (the others use layer_init_v1).
extern "C" {
VOK_API int32_t lstm_init_v1(Layer_V1* layer);
VOK_API int32_t gru_init_v1(Layer_V1* layer);
VOK_API int32_t rnn_init_v1(Layer_V1* layer);
VOK_API int32_t normalizer_init_v1(Layer_V1* layer);
VOK_API void normalize_v1(Layer_V1* layer, const float* in, float* out);
VOK_API void normalizer_output_v1(Layer_V1* layer, const float* values, int32_t count);
VOK_API void normalizer_output_moving_sum_v1(Layer_V1* layer);
}

// matrix_mult_neon (C = A B^T, B stored N x K) as a dw_sgemm-style kernel and as the recurrent families'
// product(A, x, y, M, K): the legacy runtime's only matrix product.
void matrix_mult_neon_gemm_v1(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
                              const float* A, const float* B, float alpha, float beta, float* C);
struct NeonProductV1 {
  void operator()(const float* a, const float* x, float* y, int32_t M, int32_t K) const;
};

// Extents as the int32 arrays the family cores take: up to five dimensions, each in range.
struct Dims32V1 {
  int32_t n = 0;
  int32_t d[5] = {0, 0, 0, 0, 0};
};
bool dims32_v1(const Tensor_V1* t, Dims32V1* out);
#endif  // VOK_QUILL_V1_RECORDS_V1_H
