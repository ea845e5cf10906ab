// Dense layers of revision 2.1: InnerProduct, Gemm and MatMul over Tensor_V2P1, with the
// products on dw_sgemm_v2p1. The arithmetic is dense_core.h, shared with the current revision.
// What differs from it: no type checks, MatMul's N always from B's last dimension, and
// MatMul's flag bits 2 and 1 passed as the kernel's transpose-A and transpose-B.
#include <cstring>

#include "platform/log.h"
#include "quill/math/blas_cpu.h"
#include "quill/nn/dense.h"
#include "quill/nn/dense_core.h"
#include "quill/nn/float_view.h"
#include "quill/nn/network.h"
#include "quill/nn/quill_assert.h"
#include "quill/nn/tensor_copy.h"

namespace {

// Callers use it in two steps: a null buffer or a size below sizeof(R) only writes the needed size
// to *size and returns null; a second call with enough room builds the record. R has to begin with
// its Layer_V2P1 part, because one address serves as both types.
template <class R>
R* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t word) {
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!buffer || *size < sizeof(R)) {
    *size = sizeof(R);
    return nullptr;
  }
  // Clearing first means pointers such as InnerProduct's weight and bias read as null until a
  // loader sets them.
  memset(buffer, 0, sizeof(R));
  layer_new_v2p1(buffer, size, flags, type, word);
  *size = sizeof(R);
  // A larger buffer is accepted, but *size and the record's own size both end up as exactly
  // sizeof(R).
  static_cast<Layer_V2P1*>(buffer)->size = sizeof(R);
  return static_cast<R*>(buffer);
}

// The inits call this after their null checks, since both pointers are dereferenced.
void clear_counts(Layer_V2P1* layer, Tensor_V2P1* out) {
  out->run_counter = 0;
  layer->forward_count = 0;
}

// The inits write an output's shape only when this holds; otherwise the output keeps the
// dimensions it came with.
bool shape_set_by_layer(const Tensor_V2P1* t) { return (t->flags & TENSOR_FLAG_NO_STORAGE) != 0; }

bool flag(const Layer_V2P1* l, uint32_t bit) { return (l->flags & bit) != 0; }

// Bit-packed tensors are not float data: these layers refuse them.
bool plain(const Tensor_V2P1* t) { return float_view_plain(t); }

void log_misfit(const char* type, uint32_t index, const dense_core::Mnk& d) {
  vok_log(kLogError, kTagQuill, "%s[%u]: product %d x %d x %d does not fit its tensors\n", type, index, d.M, d.N,
          d.K);
}

void check_output_elem_size(const Tensor_V2P1* c) { QUILL_ASSERT_TEXT(c->elem_size == 4, "C->elem_size == 4"); }

// Does nothing if either tensor has no buffer, which leaves the caller with the bare product.
void add_tensor(Tensor_V2P1* to, const Tensor_V2P1* add) {
  const FloatBuf t = float_buf(to), a = float_buf(add);
  if (!t.p || !a.p) return;
  dense_core::add_bias(t.p, t.n, a.p, a.n, static_cast<uint64_t>(add->num_elems));
}

// ---- InnerProduct ----

dense_core::Mnk ip_dims_of(const InnerProduct_V2P1* ip) { return dense_core::ip_dims(ip->weight->ndim, ip->weight->dims); }

// The weight is the left factor and the input the right one. Dimensions come from the weight
// alone, so the input is judged by how many floats it holds, not by its shape.
bool ip_fits(const InnerProduct_V2P1* ip, const Tensor_V2P1* x, const Tensor_V2P1* y) {
  return dense_core::product_fits(ip_dims_of(ip), float_capacity(ip->weight), float_capacity(x), float_capacity(y));
}

// Callers rule out a null input, output and weight first; only the bias may be null here.
bool ip_ready(const InnerProduct_V2P1* ip) {
  const Layer_V2P1* l = &ip->base;
  return plain(l->input) && plain(l->output) && plain(ip->weight) && (!ip->bias || plain(ip->bias));
}

// ---- Gemm ----

struct GemmOperands {
  Tensor_V2P1 *a = nullptr, *b = nullptr, *c = nullptr, *y = nullptr;
  // A missing C is accepted, as init can run without it. The :: is needed because this member
  // hides the free function of the same name.
  bool plain() const { return ::plain(a) && ::plain(b) && ::plain(y) && (!c || ::plain(c)); }
};
// The braces fill a, b, c, y in declaration order, so reordering the struct's fields would
// silently swap operands.
GemmOperands gemm_operands(const Layer_V2P1* l) {
  return {layer_get_input_v2p1(l, 0), layer_get_input_v2p1(l, 1), layer_get_input_v2p1(l, 2), l->output};
}

// ---- MatMul ----

// N is always B's last dimension in this revision.
dense_core::Mnk matmul_dims_of(const Tensor_V2P1* a, const Tensor_V2P1* b) {
  // Init and the plain forward both take their dimensions here, so the shape given to the output
  // matches the product that is later written to it.
  return dense_core::matmul_dims(a->ndim, a->dims, b->ndim, b->dims, false);
}

// Fewer than three inputs means no bias and counts as success. A bit-packed bias returns 1, and by
// then the caller has already written the product into c.
int32_t matmul_bias(Layer_V2P1* layer, Tensor_V2P1* c) {
  if (layer_get_input_count_v2p1(layer) < 3) return 0;
  const Tensor_V2P1* bias = layer_get_input_v2p1(layer, 2);
  if (!plain(bias)) return 1;
  // The bias is a full tensor, one value per output element: an output of 6 elements goes with a
  // bias of 6.
  QUILL_ASSERT(bias->num_elems == c->num_elems);
  add_tensor(c, bias);
  return 0;
}

}  // namespace

// ---- InnerProduct ----

InnerProduct_V2P1* ip_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<InnerProduct_V2P1>(buffer, size, flags, kLayerTypeInnerProduct, word);
}

// The layer is used in place: the returned pointer is the address the cursor had on entry, so that
// memory must outlive the layer.
Layer_V2P1* ip_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  // Has to come before weight and bias are written, or a short record would be overrun.
  if (!layer_record_fits_v2p1(l, sizeof(InnerProduct_V2P1))) return nullptr;
  layer_load_base_v2p1(cursor, desc, ip_init_v2p1, ip_forward_v2p1, nullptr);
  InnerProduct_V2P1* ip = reinterpret_cast<InnerProduct_V2P1*>(l);
  // The weight is entry 1 and the bias entry 2. The bias entry may still be null, which init and
  // forward take as no bias.
  QUILL_ASSERT_TEXT(l->inputs && l->inputs->count == 3, "info->inputs->count == 3");
  ip->weight = layer_get_input_v2p1(l, 1);
  ip->bias = layer_get_input_v2p1(l, 2);
  return l;
}

// Returns 0 when the layer can run and 1 otherwise. The output is shaped before the fit check, so
// the check sees the tensor as forward will use it.
int32_t ip_init_v2p1(Layer_V2P1* layer) {
  InnerProduct_V2P1* ip = reinterpret_cast<InnerProduct_V2P1*>(layer);
  Tensor_V2P1* y = layer->output;
  if (!layer->input || !y || !ip->weight) return 1;
  if (!ip_ready(ip)) return 1;
  const dense_core::Mnk d = ip_dims_of(ip);
  if (shape_set_by_layer(y)) {
    // One row with a value per M: a weight giving M = 8 makes the output 1 x 8.
    const int32_t dims[2] = {1, d.M};
    tensor_set_dimension_v2p1(y, 2, dims, nullptr);
  }
  clear_counts(layer, y);
  if (!ip_fits(ip, layer->input, y)) {
    log_misfit("InnerProduct", layer->index, d);
    return 1;
  }
  return 0;
}

// Repeats init's checks on the current tensors before writing. An error returns 1, which ends the
// network's pass, and forward_count moves only on success.
int32_t ip_forward_v2p1(Layer_V2P1* layer) {
  InnerProduct_V2P1* ip = reinterpret_cast<InnerProduct_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!x || !y || !ip->weight || !ip_ready(ip)) return 1;
  check_output_elem_size(y);
  const FloatBuf xb = float_buf(x), yb = float_buf(y), wb = float_buf(ip->weight);
  const dense_core::Mnk d = ip_dims_of(ip);
  // With M or K at 0 there is nothing to multiply, so null input and weight buffers are let
  // through; the output buffer is required in any case.
  if (!yb.p || !ip_fits(ip, x, y) || (d.M > 0 && d.K > 0 && (!xb.p || !wb.p))) return 1;
  // The input is always passed as transposed; only the weight's and the output's transposes follow
  // the layer's flags.
  dense_core::product(dw_sgemm_v2p1, flag(layer, DENSE_FLAG_TRANS_A), true, flag(layer, DENSE_FLAG_TRANS_C), d,
                      wb.p, xb.p, yb.p);
  // A bias tensor with no elements is treated like no bias at all.
  if (ip->bias && ip->bias->num_elems != 0) {
    const FloatBuf bb = float_buf(ip->bias);
    // The count is M, one bias value per output of the product, not the bias tensor's own element
    // count.
    if (bb.p) dense_core::add_bias(yb.p, yb.n, bb.p, bb.n, static_cast<uint64_t>(d.M));
  }
  ++layer->forward_count;
  return 0;
}

// ---- Gemm ----

Gemm_V2P1* gemm_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t transa, uint32_t transb, float alpha,
                         float beta, uint32_t word) {
  Gemm_V2P1* g = new_record<Gemm_V2P1>(buffer, size, flags, kLayerTypeGemm, word);
  // Null also covers a plain size query, where there is no record to fill in.
  if (!g) return nullptr;
  g->alpha = alpha;
  g->beta = beta;
  g->transa = transa;
  g->transb = transb;
  return g;
}

// Unlike InnerProduct, no tensor pointers are stored in the record; init and forward look up the
// operands through gemm_operands each time.
Layer_V2P1* gemm_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  if (!layer_record_fits_v2p1(l, sizeof(Gemm_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, desc, gemm_init_v2p1, gemm_forward_v2p1, nullptr);
}

int32_t gemm_init_v2p1(Layer_V2P1* layer) {
  const Gemm_V2P1* g = reinterpret_cast<const Gemm_V2P1*>(layer);
  const GemmOperands o = gemm_operands(layer);
  // C is left out of the null check on purpose of order only: init needs just A, B and the output,
  // while forward insists on C too.
  if (!o.a || !o.b || !o.y || !o.plain()) return 1;
  clear_counts(layer, o.y);
  // gemm_dims is given the dims arrays without their ndim, so it relies on both operands being
  // matrices.
  QUILL_ASSERT_TEXT(o.a->ndim == 2 && o.b->ndim == 2, "a->ndim==2 && b->ndim==2");
  const dense_core::Mnk d = dense_core::gemm_dims(o.a->dims, o.b->dims, g->transa != 0, g->transb != 0);
  // The inner sizes must agree: for a 3 x 4 B, K has to be 3 without transb and 4 with it.
  QUILL_ASSERT_TEXT(d.K == dense_core::gemm_b_k(o.b->dims, g->transb != 0),
                    "k==(gemm->transb ? b->dims[1] : b->dims[0])");
  if (shape_set_by_layer(o.y)) {
    const int32_t dims[2] = {d.M, d.N};
    tensor_set_dimension_v2p1(o.y, 2, dims, nullptr);
  }
  if (!dense_core::product_fits(d, float_capacity(o.a), float_capacity(o.b), float_capacity(o.y))) {
    log_misfit("Gemm", layer->index, d);
    return 1;
  }
  return 0;
}

// The product overwrites the output first and C is added afterwards, so the order of the two steps
// cannot be swapped.
int32_t gemm_forward_v2p1(Layer_V2P1* layer) {
  const Gemm_V2P1* g = reinterpret_cast<const Gemm_V2P1*>(layer);
  const GemmOperands o = gemm_operands(layer);
  if (!o.a || !o.b || !o.c || !o.y || !o.plain()) return 1;
  check_output_elem_size(o.y);
  const dense_core::Mnk d = dense_core::gemm_dims(o.a->dims, o.b->dims, g->transa != 0, g->transb != 0);
  const FloatBuf a = float_buf(o.a), b = float_buf(o.b), y = float_buf(o.y);
  // Fit is tested on the buffers about to be used, before the kernel writes through y.p.
  if (!y.p || !dense_core::product_fits(d, a.n, b.n, y.n)) return 1;
  dense_core::product(dw_sgemm_v2p1, g->transa != 0, g->transb != 0, flag(layer, DENSE_FLAG_TRANS_C), d, a.p, b.p,
                      y.p);
  // The message names b, as this revision always has; the check compares C with the output.
  QUILL_ASSERT_TEXT(o.c->num_elems == o.y->num_elems, "c->num_elems == b->num_elems");
  add_tensor(o.y, o.c);
  ++layer->forward_count;
  return 0;
}

// ---- MatMul ----

MatMul_V2P1* matmul_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<MatMul_V2P1>(buffer, size, flags, kLayerTypeMatMul, word);
}

// Installs the plain forward by default, then swaps in the broadcasting one if A's shape calls for
// it.
Layer_V2P1* matmul_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  if (!layer_record_fits_v2p1(l, sizeof(MatMul_V2P1))) return nullptr;
  if (!binary_load_v2p1(cursor, desc, matmul_init_v2p1, matmul_forward_v2p1)) return nullptr;
  const Tensor_V2P1* a = l->input;
  // The choice is made once, from A's dimensions at load time; init does not revisit it.
  if (plain(a) && dense_core::matmul_broadcasts(a->ndim, a->dims)) l->forward = matmul_broadcasting_forward_v2p1;
  return l;
}

int32_t matmul_init_v2p1(Layer_V2P1* layer) {
  const MatMul_V2P1* mm = reinterpret_cast<const MatMul_V2P1*>(layer);
  const Tensor_V2P1* a = layer->input;
  const Tensor_V2P1* b = mm->b;
  Tensor_V2P1* c = layer->output;
  if (!QUILL_ASSERT(a && b) || !c) return 1;
  if (!plain(a) || !plain(b) || !plain(c)) return 1;
  clear_counts(layer, c);
  // Checked before matmul_dims_of, since a matrix product needs at least a row and a column
  // dimension.
  if (a->ndim < 2) {
    vok_log(kLogError, kTagQuill, "MatMul[%u]: A has %d dimensions, needs 2 to 5\n", layer->index, a->ndim);
    return 1;
  }
  const dense_core::Mnk d = matmul_dims_of(a, b);
  int32_t dims[MAX_NDIM];
  // The call fills dims, so it must succeed before they are used; if it returns false the output
  // keeps its shape and init still succeeds. The output takes A's number of dimensions.
  if (shape_set_by_layer(c) && dense_core::matmul_out_shape(a->ndim, a->dims, d, dims))
    tensor_set_dimension_v2p1(c, a->ndim, dims, nullptr);
  // Fit is not tested here; each of the two forwards tests it before writing.
  return 0;
}

int32_t matmul_forward_v2p1(Layer_V2P1* layer) {
  const MatMul_V2P1* mm = reinterpret_cast<const MatMul_V2P1*>(layer);
  const Tensor_V2P1* a = layer->input;
  Tensor_V2P1* c = layer->output;
  if (!a || !mm->b || !c || !plain(a) || !plain(mm->b) || !plain(c) || a->ndim < 2) return 1;
  check_output_elem_size(c);
  const dense_core::Mnk d = matmul_dims_of(a, mm->b);
  const FloatBuf ab = float_buf(a), bb = float_buf(mm->b), cb = float_buf(c);
  if (!cb.p || !dense_core::product_fits(d, ab.n, bb.n, cb.n)) return 1;
  // This revision passes flag bit 2 as the kernel's transpose-A and bit 1 as its transpose-B.
  dense_core::product(dw_sgemm_v2p1, flag(layer, DENSE_FLAG_TRANS_B), flag(layer, DENSE_FLAG_TRANS_A),
                      flag(layer, DENSE_FLAG_TRANS_C), d, ab.p, bb.p, cb.p);
  // A refused bias fails the call after the product is written, so c has changed although
  // forward_count has not.
  if (matmul_bias(layer, c) != 0) return 1;
  ++layer->forward_count;
  return 0;
}

// Used in place of matmul_forward_v2p1 when A broadcasts. It works from the dimensions and strides
// of all three tensors, and the layer's transpose flags play no part.
int32_t matmul_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  const MatMul_V2P1* mm = reinterpret_cast<const MatMul_V2P1*>(layer);
  const Tensor_V2P1* a = layer->input;
  const Tensor_V2P1* b = mm->b;
  Tensor_V2P1* c = layer->output;
  if (!a || !b || !c || !plain(a) || !plain(b) || !plain(c) || a->ndim < 2) return 1;
  check_output_elem_size(c);
  const dense_core::Batches g =
      dense_core::matmul_batches(a->ndim, a->dims, a->strides, b->ndim, b->dims, b->strides, c->ndim, c->dims, c->strides);
  const FloatBuf ab = float_buf(a), bb = float_buf(b), cb = float_buf(c);
  // The views count floats while the batch walk uses byte pointers, hence the factor 4: 10 floats
  // are 40 bytes.
  if (!ab.p || !bb.p || !cb.p || !dense_core::batches_fit(g, ab.n * 4, bb.n * 4, cb.n * 4)) return 1;
  dense_core::matmul_batched(g, reinterpret_cast<const uint8_t*>(ab.p), reinterpret_cast<const uint8_t*>(bb.p),
                             reinterpret_cast<uint8_t*>(cb.p));
  if (matmul_bias(layer, c) != 0) return 1;
  ++layer->forward_count;
  return 0;
}
