// Dense layers of the current revision and of revision 2.1 (dense.cc):
// InnerProduct (type 101), MatMul (117) and Gemm (153). The products run on the float kernels
// of quill/math/blas_cpu.h (dw_sgemm, dw_sgemm_v2p1); the shape rules, bounds and bias
// additions are dense_core.h. The registries (registry.cc, registry_v2p1.cc) list the loaders.
//
// Records are stored in the network blob byte for byte as used here; pointer slots hold
// garbage in the blob and are set by the loaders.
#ifndef VOK_QUILL_LAYERS_DENSE_H
#define VOK_QUILL_LAYERS_DENSE_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeInnerProduct = 101;
constexpr uint32_t kLayerTypeMatMul = 117;
constexpr uint32_t kLayerTypeGemm = 153;

// Layer flag bits of the dense layers (header flags).
// Bits 1 and 2 are named by position: their roles differ between the revisions. Current
// revision: bit 1 is the kernel's transpose-A, bit 2 its transpose-B (and, for MatMul, N read
// from B's rows). Revision 2.1's MatMul passes bit 2 as transpose-A and bit 1 as transpose-B.
constexpr uint32_t DENSE_FLAG_BIT1 = 0x2;
constexpr uint32_t DENSE_FLAG_BIT2 = 0x4;
constexpr uint32_t DENSE_FLAG_TRANS_C = 0x8;  // output written N x M

// ---- Current revision ----

struct InnerProduct {
  Layer base;
  Tensor* weight;  // input 1, [M, K] row-major; set at load
  Tensor* bias;    // input 2, M elements or none; set at load
};
static_assert(sizeof(InnerProduct) == 64, "stored size");
static_assert(offsetof(InnerProduct, weight) == 48 && offsetof(InnerProduct, bias) == 56, "offsets");

struct Gemm {
  Layer base;
  float alpha;      // stored, not applied (the kernels take 1)
  float beta;       // stored, not applied (the kernels take 0)
  uint32_t transa;  // nonzero: A is stored K x M
  uint32_t transb;  // nonzero: B is stored N x K
};
static_assert(sizeof(Gemm) == 64, "stored size");
static_assert(offsetof(Gemm, alpha) == 48 && offsetof(Gemm, beta) == 52 && offsetof(Gemm, transa) == 56 &&
                  offsetof(Gemm, transb) == 60,
              "offsets");

// The two-input record (BinaryLayer, tensor_copy.h).
struct MatMul {
  Layer base;
  Tensor* b;  // input 1; set at load
};
static_assert(sizeof(MatMul) == 56, "stored size");
static_assert(offsetof(MatMul, b) == 48, "offsets");

// ---- Revision 2.1 ----

struct InnerProduct_V2P1 {
  Layer_V2P1 base;
  Tensor_V2P1* weight;  // input 1; set at load
  Tensor_V2P1* bias;    // input 2; set at load
};
static_assert(sizeof(InnerProduct_V2P1) == 112, "stored size");
static_assert(offsetof(InnerProduct_V2P1, weight) == 96 && offsetof(InnerProduct_V2P1, bias) == 104, "offsets");

struct Gemm_V2P1 {
  Layer_V2P1 base;
  float alpha;
  float beta;
  uint32_t transa;
  uint32_t transb;
};
static_assert(sizeof(Gemm_V2P1) == 112, "stored size");
static_assert(offsetof(Gemm_V2P1, alpha) == 96 && offsetof(Gemm_V2P1, beta) == 100 &&
                  offsetof(Gemm_V2P1, transa) == 104 && offsetof(Gemm_V2P1, transb) == 108,
              "offsets");

struct MatMul_V2P1 {
  Layer_V2P1 base;
  Tensor_V2P1* b;  // input 1; set at load
};
static_assert(sizeof(MatMul_V2P1) == 104, "stored size");
static_assert(offsetof(MatMul_V2P1, b) == 96, "offsets");

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/dense/dense.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h. The 2.1 ones take the header word
// as their last argument.
VOK_API InnerProduct* ip_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t ip_init(Layer* layer);
VOK_API int32_t ip_forward(Layer* layer);

VOK_API Gemm* gemm_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t transa, uint32_t transb, float alpha,
                       float beta);
VOK_API Layer* gemm_load_f32_f32_f32(uint8_t** cursor);
VOK_API int32_t gemm_init(Layer* layer);
VOK_API int32_t gemm_forward_f32_f32_f32(Layer* layer);
// output[i] += c[i] for every element of c that output also has.
VOK_API void gemm_add_bias_f32(Tensor* output, const Tensor* c);

VOK_API MatMul* matmul_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API Layer* matmul_load_f32_f32(uint8_t** cursor);
VOK_API int32_t matmul_init(Layer* layer);
VOK_API int32_t matmul_forward_f32_f32(Layer* layer);
VOK_API int32_t matmul_broadcasting_forward_f32_f32(Layer* layer);
// c[i] += bias[i] for every element of bias that c also has.
VOK_API void matmul_add_bias(Tensor* c, const Tensor* bias);

VOK_API InnerProduct_V2P1* ip_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API int32_t ip_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t ip_forward_v2p1(Layer_V2P1* layer);

VOK_API Gemm_V2P1* gemm_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t transa, uint32_t transb,
                                 float alpha, float beta, uint32_t word);
VOK_API int32_t gemm_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t gemm_forward_v2p1(Layer_V2P1* layer);

VOK_API MatMul_V2P1* matmul_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API int32_t matmul_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t matmul_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t matmul_broadcasting_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_DENSE_H
