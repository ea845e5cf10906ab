// The stored records of the legacy layer types beyond the bare header (one struct per type;
// the tensors follow the fixed part back to back in slot order). Types whose record is the
// header alone (RELU, SoftMax, MaxOut, Transpose) use Layer_V1 itself.
#ifndef VOK_QUILL_V1_RECORDS_V1_H
#define VOK_QUILL_V1_RECORDS_V1_H

#include <cstddef>
#include <cstdint>

#include "quill/v1/layer_v1.h"

// 100 Convolution.
struct Conv_V1 {
  Layer_V1 layer;
  int32_t kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w;
  Tensor_V1* weight;   // [M, C, KH, KW] or M rows of C*KH*KW
  Tensor_V1* bias;     // M
  Tensor_V1* col;      // two-dimensional column matrix, K x N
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


// Inits of the types that keep state (the others use layer_init_v1).
extern "C" {
VOK_API int32_t lstm_init_v1(Layer_V1* layer);
VOK_API int32_t gru_init_v1(Layer_V1* layer);
VOK_API int32_t rnn_init_v1(Layer_V1* layer);
}

// matrix_mult_neon as a dw_sgemm-style kernel (no transposes) and as the recurrent families'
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
