// The GRU (type 110), RNN (111) and SVDRNN (140) layers of the current revision and of
// revision 2.1 (gru.cc): like the LSTM (quill/layers/lstm/lstm.h) they advance their state
// by one time step per forward call and keep the hidden output h in their output tensor
// between calls. The arithmetic is gru_core.h; the products go to dw_sgemm (dw_sgemm_v2p1).
//
// Tensors by position in the layer's input group; output 0 is h (H values) in every case.
//  - GRU, current revision (vanilla form): 0 x (I), 1 W (3H x I), 2 Wb (3H, optional), 3 R
//    (3H x H), 4 Rb (3H, optional), 5 initial h (optional), 6 gx (3H), 7 gh (3H), 8 shaped, not
//    read. Gate blocks z, r, n.
//  - GRU, revision 2.1 (concatenated form), exactly 8 inputs: 0 x, 1 gate weights (2H rows of
//    H + I), 2 gate bias (2H), 3 candidate weights (H rows of H + I), 4 candidate bias (H),
//    5 candidate buffer (H), 6 gate buffer (2H), 7 concatenation buffer (H + I). Gate blocks
//    r, z.
//  - RNN vanilla (layout_type 1), 9 inputs: 0 x, 1 W (H x I), 2 R (H x H), 3 Wb, 4 Rb,
//    5 initial h, 6 gx (H), 7 gh (H), 8 shaped, not read.
//  - RNN concatenated (layout_type 0), 5 or more inputs: 0 x, 1 W (H x (H + I)), 2 the
//    buffer [h; x], 3 bias (H); with 5 inputs 4 is a hidden-state tensor, with 6 or more 4 is
//    the initial h and 5 the hidden-state tensor (shaped, not read).
//  - SVDRNN, 17 inputs: 0 x, then the record's references in their order (Svdrnn below). The
//    input matrix is weight_i_z * weight_i_p (H x I through rank R), the recurrent one
//    weight_h_z * weight_h_p (H x H through rank R).
// RNN and SVDRNN multiply through rnn_do_gemm with layer flag bits 1, 2 and 3 (RNN_FLAG_*,
// lstm.h) as the kernel's transpose flags; activation 1 is ReLU, any other value tanh.
//
// Records are stored in the network blob byte for byte as used here; reference slots hold
// garbage in the blob and are set by the loaders.
#ifndef VOK_QUILL_LAYERS_GRU_H
#define VOK_QUILL_LAYERS_GRU_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "quill/layers/lstm/lstm.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeGru = 110;
constexpr uint32_t kLayerTypeRnn = 111;
constexpr uint32_t kLayerTypeSvdrnn = 140;

// activation values of the RNN and SVDRNN records.
constexpr int32_t RNN_ACTIVATION_RELU = 1;  // any other value: tanh

// ---- Current revision ----

struct Gru {
  Layer base;
  int32_t num_nodes;    // H; > 0, checked by the init
  int32_t num_inputs;   // I; >= 0
  int32_t unused;       // stored, never read
  int32_t reset_after;  // nonzero: R's candidate rows multiply h_prev before the reset gate
};
static_assert(sizeof(Gru) == 64, "stored size");
static_assert(offsetof(Gru, num_nodes) == 48 && offsetof(Gru, num_inputs) == 52 && offsetof(Gru, unused) == 56 &&
                  offsetof(Gru, reset_after) == 60,
              "offsets");

struct Rnn {
  Layer base;
  int32_t num_nodes;
  int32_t num_inputs;
  int32_t activation;    // RNN_ACTIVATION_RELU, or tanh
  int32_t layout_type;   // RNN_LAYOUT_CONCAT or RNN_LAYOUT_VANILLA; another value fails the load
  uint32_t reserved[10];  // zero
};
static_assert(sizeof(Rnn) == 104, "stored size");
static_assert(offsetof(Rnn, num_nodes) == 48 && offsetof(Rnn, num_inputs) == 52 && offsetof(Rnn, activation) == 56 &&
                  offsetof(Rnn, layout_type) == 60 && offsetof(Rnn, reserved) == 64,
              "offsets");

// The references are inputs 1-16 in this order, set at load (null for an absent optional one);
// output32, buf_h_p_32 and buf_i_p_32 are only checked and shaped.
template <class T>
struct SvdrnnRefs {
  T* hidden;      // h of the previous step (last dim H)
  T* output32;    // optional
  T* weight_h_p;  // [R, H]
  T* buf_h_p_32;  // optional
  T* buf_h_p;     // R values
  T* bias_h_p;    // optional, R
  T* weight_h_z;  // [H, R]
  T* buf_h_z;     // H values: the recurrent contribution
  T* bias_h_z;    // optional, H
  T* weight_i_p;  // [R, I]
  T* buf_i_p_32;  // optional
  T* buf_i_p;     // R values
  T* bias_i_p;    // optional, R
  T* weight_i_z;  // [H, R]
  T* buf_i_z;     // H values: the input contribution
  T* bias_i_z;    // optional, H
};
static_assert(sizeof(SvdrnnRefs<Tensor>) == 128, "sixteen references");

struct Svdrnn {
  Layer base;
  int32_t num_nodes;
  int32_t num_inputs;
  int32_t activation;
  int32_t svd_rank;  // R
  SvdrnnRefs<Tensor> refs;
};
static_assert(sizeof(Svdrnn) == 192, "stored size");
static_assert(offsetof(Svdrnn, num_nodes) == 48 && offsetof(Svdrnn, num_inputs) == 52 &&
                  offsetof(Svdrnn, activation) == 56 && offsetof(Svdrnn, svd_rank) == 60 &&
                  offsetof(Svdrnn, refs) == 64,
              "offsets");

// ---- Revision 2.1 ----

struct Gru_V2P1 {
  Layer_V2P1 base;
  int32_t num_nodes;
  int32_t num_inputs;
  Tensor_V2P1* gate_weight;  // inputs 1-7, set at load
  Tensor_V2P1* gate_bias;
  Tensor_V2P1* cand_weight;
  Tensor_V2P1* cand_bias;
  Tensor_V2P1* cand_buf;
  Tensor_V2P1* gate_buf;
  Tensor_V2P1* concat_buf;
};
static_assert(sizeof(Gru_V2P1) == 160, "stored size");
static_assert(offsetof(Gru_V2P1, num_nodes) == 96 && offsetof(Gru_V2P1, num_inputs) == 100 &&
                  offsetof(Gru_V2P1, gate_weight) == 104 && offsetof(Gru_V2P1, concat_buf) == 152,
              "offsets");

struct Rnn_V2P1 {
  Layer_V2P1 base;
  int32_t num_nodes;
  int32_t num_inputs;
  int32_t activation;
  int32_t layout_type;
  uint32_t reserved[10];
};
static_assert(sizeof(Rnn_V2P1) == 152, "stored size");
static_assert(offsetof(Rnn_V2P1, num_nodes) == 96 && offsetof(Rnn_V2P1, num_inputs) == 100 &&
                  offsetof(Rnn_V2P1, activation) == 104 && offsetof(Rnn_V2P1, layout_type) == 108 &&
                  offsetof(Rnn_V2P1, reserved) == 112,
              "offsets");

struct Svdrnn_V2P1 {
  Layer_V2P1 base;
  int32_t num_nodes;
  int32_t num_inputs;
  int32_t activation;
  int32_t svd_rank;
  SvdrnnRefs<Tensor_V2P1> refs;
};
static_assert(sizeof(Svdrnn_V2P1) == 240, "stored size");
static_assert(offsetof(Svdrnn_V2P1, num_nodes) == 96 && offsetof(Svdrnn_V2P1, num_inputs) == 100 &&
                  offsetof(Svdrnn_V2P1, activation) == 104 && offsetof(Svdrnn_V2P1, svd_rank) == 108 &&
                  offsetof(Svdrnn_V2P1, refs) == 112,
              "offsets");

// The loaders gru_load, rnn_load, svdrnn_load and their _v2p1 forms come from the table.
#define QUILL_FAMILY_TABLE "quill/layers/gru/gru.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h with the record sizes above; the
// 2.1 ones take the header word as their last argument.
VOK_API Gru* gru_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                     int32_t unused, int32_t reset_after);
// gru_load without its checks (x, W and the output present and float32).
VOK_API Layer* gru_load_f32_f32_f32(uint8_t** cursor);
VOK_API int32_t gru_init_vanilla(Layer* layer);
VOK_API int32_t gru_forward_vanilla_f32_f32_f32(Layer* layer);

VOK_API Rnn* rnn_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                     int32_t activation, int32_t layout_type);
// One layout's loader each; rnn_load_vanilla logs a record whose layout_type says otherwise.
VOK_API Layer* rnn_load_vanilla(uint8_t** cursor);
VOK_API Layer* rnn_load_concat(uint8_t** cursor);
VOK_API int32_t rnn_init_vanilla(Layer* layer);
VOK_API int32_t rnn_forward_vanilla(Layer* layer);
VOK_API int32_t rnn_init_concat(Layer* layer);
VOK_API int32_t rnn_forward_concat(Layer* layer);
// C = op(A) * B with M = A's second-to-last extent (1 below two dimensions) and K = A's last
// (1 without dimensions), N = 1; then C[i] += bias[i] for i < M when bias is given and not
// empty. A that is not float32 logs "Not supported GEMM inputs A:%d, B:%d!!!" and only the
// bias is added. A product that would reach outside a tensor is logged and not computed.
VOK_API void rnn_do_gemm(int32_t transA, int32_t transB, int32_t transC, const Tensor* A, const Tensor* B,
                         const Tensor* bias, Tensor* C);

VOK_API Svdrnn* svdrnn_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                           int32_t activation, int32_t svd_rank);
VOK_API int32_t svdrnn_init(Layer* layer);
VOK_API int32_t svdrnn_forward(Layer* layer);

VOK_API Gru_V2P1* gru_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                               uint32_t word);
VOK_API int32_t gru_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t gru_forward_v2p1(Layer_V2P1* layer);

VOK_API Rnn_V2P1* rnn_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                               int32_t activation, int32_t layout_type, uint32_t word);
// rnn_load_concat_v2p1 logs a record whose layout_type says otherwise.
VOK_API Layer_V2P1* rnn_load_vanilla_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc);
VOK_API Layer_V2P1* rnn_load_concat_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc);
VOK_API int32_t rnn_init_vanilla_v2p1(Layer_V2P1* layer);
VOK_API int32_t rnn_forward_vanilla_v2p1(Layer_V2P1* layer);
VOK_API int32_t rnn_init_concat_v2p1(Layer_V2P1* layer);
VOK_API int32_t rnn_forward_concat_v2p1(Layer_V2P1* layer);
// As rnn_do_gemm, without the type check: a result buffer of other than 4-byte elements logs
// "C->elem_size == 4" and the product is still computed.
VOK_API void rnn_do_gemm_v2p1(int32_t transA, int32_t transB, int32_t transC, const Tensor_V2P1* A,
                              const Tensor_V2P1* B, const Tensor_V2P1* bias, Tensor_V2P1* C);

VOK_API Svdrnn_V2P1* svdrnn_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes,
                                     int32_t num_inputs, int32_t activation, int32_t svd_rank, uint32_t word);
VOK_API int32_t svdrnn_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t svdrnn_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_GRU_H
