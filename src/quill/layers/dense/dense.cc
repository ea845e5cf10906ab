// Dense layers of the current revision: InnerProduct, Gemm and MatMul records, loaders, inits
// and forwards. Thin entry points: the inits and forwards are dense_adapter.h (shared with
// revision 2.1), the shape rules and bounds dense_core.h, the products dw_sgemm.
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

struct Rev : layer_record::Current {
  using IP = InnerProduct;
  using G = Gemm;
  using MM = MatMul;
  static constexpr dense_core::GemmKernel kernel = dw_sgemm;
  // Only float weights are multiplied; others leave the output to the bias.
  static bool multiplies(const Tensor* w) { return w->data_type == DATATYPE_FLOAT32; }
  static void check_output(const Tensor*) {}
  static void log_misfit(const char* type, const Layer* l, const dense_core::Mnk& d) {
    vok_log(kLogError, kTagQuill, "%s[%d]: product %d x %d x %d does not fit its tensors\n", type, l->index, d.M,
            d.N, d.K);
  }
  static void log_unsupported(const Tensor* w, const Tensor* x) {
    vok_log(kLogError, kTagQuill, "Not supported GEMM inputs A:%d, B:%d!!!", static_cast<int>(w->data_type),
            static_cast<int>(x->data_type));
  }
  static void gemm_add_c(Tensor* y, const Tensor* c) { gemm_add_bias_f32(y, c); }
  static void log_matmul_ndim(const Layer* l, const Tensor* a) {
    vok_log(kLogError, kTagQuill, "MatMul[%d]: A has %d dimensions, needs 2 to 5\n", l->index,
            static_cast<int>(a->ndim));
  }
  // MatMul: flag bit 2 is both the kernel's transpose-B and the rule that N is B's rows.
  static bool matmul_n_from_rows(const Layer* l) { return dense_adapter::flag(l, DENSE_FLAG_TRANS_B); }
  static bool matmul_ta(const Layer* l) { return dense_adapter::flag(l, DENSE_FLAG_TRANS_A); }
  static bool matmul_tb(const Layer* l) { return dense_adapter::flag(l, DENSE_FLAG_TRANS_B); }
};

}  // namespace

// ---- InnerProduct ----

InnerProduct* ip_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<InnerProduct>(buffer, size, flags, kLayerTypeInnerProduct);
}

Layer* ip_load(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  if (!layer_record_fits(l, sizeof(InnerProduct))) return nullptr;
  layer_load_base(cursor, ip_init, ip_forward, nullptr);
  InnerProduct* ip = reinterpret_cast<InnerProduct*>(l);
  QUILL_ASSERT(layer_get_input_count(l) == 3);
  ip->weight = layer_get_input(l, 1);
  ip->bias = layer_get_input(l, 2);
  return l;
}

int32_t ip_init(Layer* layer) { return dense_adapter::ip_init<Rev>(layer); }

int32_t ip_forward(Layer* layer) { return dense_adapter::ip_forward<Rev>(layer); }

// ---- Gemm ----

Gemm* gemm_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t transa, uint32_t transb, float alpha,
               float beta) {
  Gemm* g = new_record<Gemm>(buffer, size, flags, kLayerTypeGemm);
  if (!g) return nullptr;
  g->alpha = alpha;
  g->beta = beta;
  g->transa = transa;
  g->transb = transb;
  return g;
}

Layer* gemm_load(uint8_t** cursor) {
  const Layer* l = reinterpret_cast<Layer*>(*cursor);
  const Tensor* a = layer_get_input(l, 0);
  const Tensor* b = layer_get_input(l, 1);
  if (!a || !b) return nullptr;
  if (a->data_type != DATATYPE_FLOAT32 || b->data_type != DATATYPE_FLOAT32) {
    QUILL_ASSERT_TEXT(false, "layer_load");
    return nullptr;
  }
  return gemm_load_f32_f32_f32(cursor);
}

Layer* gemm_load_f32_f32_f32(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  if (!layer_record_fits(l, sizeof(Gemm))) return nullptr;
  return layer_load_base(cursor, gemm_init, gemm_forward_f32_f32_f32, nullptr);
}

int32_t gemm_init(Layer* layer) { return dense_adapter::gemm_init<Rev>(layer); }

int32_t gemm_forward_f32_f32_f32(Layer* layer) { return dense_adapter::gemm_forward<Rev>(layer); }

void gemm_add_bias_f32(Tensor* output, const Tensor* c) {
  if (!output || !c) return;
  QUILL_ASSERT(c->num_elems == output->num_elems);
  dense_adapter::add_tensor(output, c);
}

// ---- MatMul ----

MatMul* matmul_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<MatMul>(buffer, size, flags, kLayerTypeMatMul);
}

Layer* matmul_load(uint8_t** cursor) {
  const Layer* l = reinterpret_cast<Layer*>(*cursor);
  const Tensor* a = layer_get_input(l, 0);
  const Tensor* b = layer_get_input(l, 1);
  if (!QUILL_ASSERT(a && b)) return nullptr;
  if (a->data_type != DATATYPE_FLOAT32 || b->data_type != DATATYPE_FLOAT32) {
    QUILL_ASSERT_TEXT(false, "layer_load");
    return nullptr;
  }
  return matmul_load_f32_f32(cursor);
}

Layer* matmul_load_f32_f32(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  if (!layer_record_fits(l, sizeof(MatMul))) return nullptr;
  BinaryLayer* r = binary_load(cursor, matmul_init, matmul_forward_f32_f32);
  if (!r) return nullptr;
  const Tensor* a = layer_get_input(l, 0);
  if (a && dense_core::matmul_broadcasts(static_cast<int32_t>(a->ndim), a->dims))
    l->forward = matmul_broadcasting_forward_f32_f32;
  return l;
}

int32_t matmul_init(Layer* layer) { return dense_adapter::matmul_init<Rev>(layer); }

int32_t matmul_forward_f32_f32(Layer* layer) { return dense_adapter::matmul_forward<Rev>(layer); }

int32_t matmul_broadcasting_forward_f32_f32(Layer* layer) {
  return dense_adapter::matmul_broadcasting_forward<Rev>(layer);
}

void matmul_add_bias(Tensor* c, const Tensor* bias) {
  if (!c || !bias) return;
  QUILL_ASSERT(bias->num_elems == c->num_elems);
  dense_adapter::add_tensor(c, bias);
}
