// Dense layers of revision 2.1: InnerProduct, Gemm and MatMul over Tensor_V2P1, with the
// products on dw_sgemm_v2p1. The inits and forwards are dense_adapter.h and the arithmetic
// dense_core.h, both shared with the current revision.
// What differs from it: no type checks, MatMul's N always from B's last dimension, and
// MatMul's flag bits 2 and 1 passed as the kernel's transpose-A and transpose-B.
#include "platform/log.h"
#include "quill/math/blas_cpu.h"
#include "quill/layers/dense/dense.h"
#include "quill/layers/dense/dense_adapter.h"
#include "quill/layers/dense/dense_core.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor_copy.h"

namespace {

using layer_record::new_record;

struct Rev : layer_record::V2P1 {
  using IP = InnerProduct_V2P1;
  using G = Gemm_V2P1;
  using MM = MatMul_V2P1;
  static constexpr dense_core::GemmKernel kernel = dw_sgemm_v2p1;
  static bool multiplies(const Tensor_V2P1*) { return true; }  // no type checks in this revision
  static void check_output(const Tensor_V2P1* c) { QUILL_ASSERT_TEXT(c->elem_size == 4, "C->elem_size == 4"); }
  static void log_misfit(const char* type, const Layer_V2P1* l, const dense_core::Mnk& d) {
    vok_log(kLogError, kTagQuill, "%s[%u]: product %d x %d x %d does not fit its tensors\n", type, l->index, d.M,
            d.N, d.K);
  }
  static void log_unsupported(const Tensor_V2P1*, const Tensor_V2P1*) {}  // never reached: multiplies()
  static void gemm_add_c(Tensor_V2P1* y, const Tensor_V2P1* c) {
    // The message names b, as this revision always has; the check compares C with the output.
    QUILL_ASSERT_TEXT(c->num_elems == y->num_elems, "c->num_elems == b->num_elems");
    dense_adapter::add_tensor(y, c);
  }
  static void log_matmul_ndim(const Layer_V2P1* l, const Tensor_V2P1* a) {
    vok_log(kLogError, kTagQuill, "MatMul[%u]: A has %d dimensions, needs 2 to 5\n", l->index, a->ndim);
  }
  // MatMul: N is always B's last dimension, and flag bit 2 is the kernel's transpose-A, bit 1
  // its transpose-B.
  static bool matmul_n_from_rows(const Layer_V2P1*) { return false; }
  static bool matmul_ta(const Layer_V2P1* l) { return dense_adapter::flag(l, DENSE_FLAG_TRANS_B); }
  static bool matmul_tb(const Layer_V2P1* l) { return dense_adapter::flag(l, DENSE_FLAG_TRANS_A); }
};

}  // namespace

// ---- InnerProduct ----

InnerProduct_V2P1* ip_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<InnerProduct_V2P1>(buffer, size, flags, kLayerTypeInnerProduct, word);
}

Layer_V2P1* ip_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  if (!layer_record_fits_v2p1(l, sizeof(InnerProduct_V2P1))) return nullptr;
  layer_load_base_v2p1(cursor, desc, ip_init_v2p1, ip_forward_v2p1, nullptr);
  InnerProduct_V2P1* ip = reinterpret_cast<InnerProduct_V2P1*>(l);
  QUILL_ASSERT_TEXT(l->inputs && l->inputs->count == 3, "info->inputs->count == 3");
  ip->weight = layer_get_input_v2p1(l, 1);
  ip->bias = layer_get_input_v2p1(l, 2);
  return l;
}

int32_t ip_init_v2p1(Layer_V2P1* layer) { return dense_adapter::ip_init<Rev>(layer); }

int32_t ip_forward_v2p1(Layer_V2P1* layer) { return dense_adapter::ip_forward<Rev>(layer); }

// ---- Gemm ----

Gemm_V2P1* gemm_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t transa, uint32_t transb, float alpha,
                         float beta, uint32_t word) {
  Gemm_V2P1* g = new_record<Gemm_V2P1>(buffer, size, flags, kLayerTypeGemm, word);
  if (!g) return nullptr;
  g->alpha = alpha;
  g->beta = beta;
  g->transa = transa;
  g->transb = transb;
  return g;
}

Layer_V2P1* gemm_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  if (!layer_record_fits_v2p1(l, sizeof(Gemm_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, desc, gemm_init_v2p1, gemm_forward_v2p1, nullptr);
}

int32_t gemm_init_v2p1(Layer_V2P1* layer) { return dense_adapter::gemm_init<Rev>(layer); }

int32_t gemm_forward_v2p1(Layer_V2P1* layer) { return dense_adapter::gemm_forward<Rev>(layer); }

// ---- MatMul ----

MatMul_V2P1* matmul_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<MatMul_V2P1>(buffer, size, flags, kLayerTypeMatMul, word);
}

Layer_V2P1* matmul_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  if (!layer_record_fits_v2p1(l, sizeof(MatMul_V2P1))) return nullptr;
  if (!binary_load_v2p1(cursor, desc, matmul_init_v2p1, matmul_forward_v2p1)) return nullptr;
  const Tensor_V2P1* a = l->input;
  if (Rev::usable(a) && dense_core::matmul_broadcasts(a->ndim, a->dims)) l->forward = matmul_broadcasting_forward_v2p1;
  return l;
}

int32_t matmul_init_v2p1(Layer_V2P1* layer) { return dense_adapter::matmul_init<Rev>(layer); }

int32_t matmul_forward_v2p1(Layer_V2P1* layer) { return dense_adapter::matmul_forward<Rev>(layer); }

int32_t matmul_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  return dense_adapter::matmul_broadcasting_forward<Rev>(layer);
}
