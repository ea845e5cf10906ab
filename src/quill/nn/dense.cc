// Dense layers of the current revision: InnerProduct, Gemm and MatMul records, loaders, inits
// and forwards. Thin adapters: the tensors' shapes and buffers go to dense_core.h, the
// products to dw_sgemm.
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

// The constructor protocol: a size query, or a zeroed record with its header.
template <class R>
R* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type) {
  // Without a size pointer there is nowhere to report the needed size, so this case fails instead
  // of acting as a query.
  if (!QUILL_ASSERT(size)) return nullptr;
  // An offer even one byte short is answered like a query: the needed size goes out and the buffer
  // is left untouched.
  if (!buffer || *size < sizeof(R)) {
    *size = sizeof(R);
    return nullptr;
  }
  // Pointer fields such as the weight and bias of InnerProduct start out null through this
  // clearing, which must precede layer_new so that the header survives.
  memset(buffer, 0, sizeof(R));
  layer_new(buffer, size, flags, type);  // logs an offered size that is not a multiple of 8
  *size = sizeof(R);
  // Stores the exact record size even when the caller's buffer is larger.
  static_cast<Layer*>(buffer)->size = sizeof(R);
  return static_cast<R*>(buffer);
}

// The forwards call this last, so a pass that returns 1 is not counted. The unsigned step lets the
// 16-bit value wrap from 32767 to -32768.
void count_forward(Layer* layer) {
  layer->forward_count = static_cast<int16_t>(static_cast<uint16_t>(layer->forward_count) + 1);
}

// Used by the three inits, after their null tests because `out` is dereferenced. A repeated init
// therefore starts counting from zero again.
void clear_counts(Layer* layer, Tensor* out) {
  out->run_counter = 0;
  layer->forward_count = 0;
}

// Tensors with this flag get their dimensions from the layer's init; others keep the shape they
// came with.
bool shape_set_by_layer(const Tensor* t) { return (t->flags & TENSOR_FLAG_NO_STORAGE) != 0; }

bool flag(const Layer* l, uint32_t bit) { return (l->flags & bit) != 0; }

void log_misfit(const char* type, int32_t index, const dense_core::Mnk& d) {
  vok_log(kLogError, kTagQuill, "%s[%d]: product %d x %d x %d does not fit its tensors\n", type, index, d.M, d.N,
          d.K);
}

// Adds `add` to `to` element by element over the elements both have (the counts only logged).
void add_tensor(Tensor* to, const Tensor* add) {
  const FloatBuf t = float_buf(to), a = float_buf(add);
  // A missing float buffer on either side makes the addition a silent no-op, and callers get no
  // status back.
  if (!t.p || !a.p) return;
  dense_core::add_bias(t.p, t.n, a.p, a.n, static_cast<uint64_t>(add->num_elems));
}

// ---- InnerProduct ----

dense_core::Mnk ip_dims_of(const InnerProduct* ip) {
  // The sizes come from the weight alone, so callers must have tested ip->weight for null first.
  return dense_core::ip_dims(static_cast<int32_t>(ip->weight->ndim), ip->weight->dims);
}

// Only float weights are multiplied (others leave the output to the bias), so only they must fit.
bool ip_fits(const InnerProduct* ip, const Tensor* x, const Tensor* y) {
  if (ip->weight->data_type != DATATYPE_FLOAT32) return true;
  const dense_core::Mnk d = ip_dims_of(ip);
  return dense_core::product_fits(d, float_capacity(ip->weight), float_capacity(x), float_capacity(y));
}

// ---- Gemm ----

struct GemmOperands {
  // `c` may be null: gemm_init accepts that, while the forward refuses to run without it.
  Tensor *a = nullptr, *b = nullptr, *c = nullptr, *y = nullptr;
};
GemmOperands gemm_operands(const Layer* layer) {
  return {layer_get_input(layer, 0), layer_get_input(layer, 1), layer_get_input(layer, 2), layer_get_output(layer, 0)};
}

// ---- MatMul ----

dense_core::Mnk matmul_dims_of(const Layer* layer, const Tensor* a, const Tensor* b) {
  // Callers check that A has at least two dimensions before asking for the sizes.
  return dense_core::matmul_dims(static_cast<int32_t>(a->ndim), a->dims, static_cast<int32_t>(b->ndim), b->dims,
                                 flag(layer, DENSE_FLAG_TRANS_B));
}

// Step 4 of both MatMul forwards: input 2, when the layer has one, is added to C.
int32_t matmul_bias(Layer* layer, Tensor* c) {
  if (layer_get_input_count(layer) < 3) return 0;
  const Tensor* bias = layer_get_input(layer, 2);
  // The layer claims a third input but has none. The product is already in C at this point; the
  // forward returns 1 and the pass is not counted.
  if (!bias) return 1;
  matmul_add_bias(c, bias);
  return 0;
}

}  // namespace

// ---- InnerProduct ----

InnerProduct* ip_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<InnerProduct>(buffer, size, flags, kLayerTypeInnerProduct);
}

// Caches inputs 1 and 2 in the record, where ip_init and ip_forward read them. Input 0 is looked
// up afresh on each call.
Layer* ip_load(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  if (!layer_record_fits(l, sizeof(InnerProduct))) return nullptr;
  // `l` was taken from the cursor beforehand because this call moves it on; the record is then
  // completed in place.
  layer_load_base(cursor, ip_init, ip_forward, nullptr);
  InnerProduct* ip = reinterpret_cast<InnerProduct*>(l);
  QUILL_ASSERT(layer_get_input_count(l) == 3);
  ip->weight = layer_get_input(l, 1);
  ip->bias = layer_get_input(l, 2);
  return l;
}

// Shapes the output if that is left to the layer, resets the counters and tests the fit, returning
// 1 when a needed tensor is missing or the product does not fit. A missing bias is accepted.
int32_t ip_init(Layer* layer) {
  InnerProduct* ip = reinterpret_cast<InnerProduct*>(layer);
  const Tensor* x = layer_get_input(layer, 0);
  Tensor* y = layer_get_output(layer, 0);
  if (!x || !y || !ip->weight) return 1;
  const dense_core::Mnk d = ip_dims_of(ip);
  // The output is a single row, so M = 10 gives 1 x 10. This precedes the fit test so that the
  // test sees the output with its final shape.
  if (shape_set_by_layer(y)) {
    const int32_t dims[2] = {1, d.M};
    tensor_set_dimension(y, 2, dims, nullptr);
  }
  clear_counts(layer, y);
  if (!ip_fits(ip, x, y)) {
    log_misfit("InnerProduct", layer->index, d);
    return 1;
  }
  return 0;
}

int32_t ip_forward(Layer* layer) {
  InnerProduct* ip = reinterpret_cast<InnerProduct*>(layer);
  const Tensor* x = layer_get_input(layer, 0);
  Tensor* y = layer_get_output(layer, 0);
  if (!x || !y || !ip->weight) return 1;
  const FloatBuf xb = float_buf(x), yb = float_buf(y), wb = float_buf(ip->weight);
  // The fit is tested again on each pass, so the forward does not depend on ip_init having
  // succeeded.
  if (!yb.p || !ip_fits(ip, x, y)) return 1;
  const dense_core::Mnk d = ip_dims_of(ip);
  if (ip->weight->data_type == DATATYPE_FLOAT32) {
    // The fit test goes by tensor capacities, so null buffers need their own test. With M or K at
    // 0 there are no operand elements to read, and null is let through.
    if (d.M > 0 && d.K > 0 && (!xb.p || !wb.p)) return 1;
    // The weight is the first operand and the input the second, with the second transpose argument
    // fixed to true. Swapping the buffers would no longer match the sizes taken from the weight.
    dense_core::product(dw_sgemm, flag(layer, DENSE_FLAG_TRANS_A), true, flag(layer, DENSE_FLAG_TRANS_C), d, wb.p,
                        xb.p, yb.p);
  } else {
    vok_log(kLogError, kTagQuill, "Not supported GEMM inputs A:%d, B:%d!!!", static_cast<int>(ip->weight->data_type),
            static_cast<int>(x->data_type));
  }
  // The bias is optional: a null tensor, an empty one or one without a float buffer is skipped
  // without failing the pass. It must follow the product, since it is added to the values in y.
  if (ip->bias && ip->bias->num_elems != 0) {
    const FloatBuf bb = float_buf(ip->bias);
    if (bb.p) dense_core::add_bias(yb.p, yb.n, bb.p, bb.n, static_cast<uint64_t>(d.M));
  }
  count_forward(layer);
  return 0;
}

// ---- Gemm ----

Gemm* gemm_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t transa, uint32_t transb, float alpha,
               float beta) {
  Gemm* g = new_record<Gemm>(buffer, size, flags, kLayerTypeGemm);
  // Null covers both a size query and a failed call; the parameters are stored only in a finished
  // record.
  if (!g) return nullptr;
  g->alpha = alpha;
  g->beta = beta;
  // Kept as given; the init and the forward treat any nonzero value as transposed.
  g->transa = transa;
  g->transb = transb;
  return g;
}

// Picks the loader by the types of A and B. Each null return in this function leaves the cursor
// unmoved, since advancing is left to the typed loader. The type of C plays no part in the choice.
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

// Can be called directly when the types are known. It checks just the record size; missing tensors
// are caught later by gemm_init.
Layer* gemm_load_f32_f32_f32(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  if (!layer_record_fits(l, sizeof(Gemm))) return nullptr;
  return layer_load_base(cursor, gemm_init, gemm_forward_f32_f32_f32, nullptr);
}

// Works out M, N and K from the shapes of A and B. For example, A of 2 x 3 and B of 3 x 4, neither
// transposed, give M = 2, N = 4, K = 3 and an output of 2 x 4.
int32_t gemm_init(Layer* layer) {
  const Gemm* g = reinterpret_cast<const Gemm*>(layer);
  const GemmOperands o = gemm_operands(layer);
  if (!o.a || !o.b || !o.y) return 1;
  clear_counts(layer, o.y);
  QUILL_ASSERT_TEXT(o.a->ndim == 2 && o.b->ndim == 2, "a->ndim==2 && b->ndim==2");
  const dense_core::Mnk d = dense_core::gemm_dims(o.a->dims, o.b->dims, g->transa != 0, g->transb != 0);
  // K is checked against the matching side of B. This result is not used; what makes the init
  // return 1 is the fit test below.
  QUILL_ASSERT_TEXT(d.K == dense_core::gemm_b_k(o.b->dims, g->transb != 0),
                    "k==(gemm->transb ? b->dims[1] : b->dims[0])");
  if (shape_set_by_layer(o.y)) {
    const int32_t dims[2] = {d.M, d.N};
    tensor_set_dimension(o.y, 2, dims, nullptr);
  }
  // Runs after the output has been shaped, so that its capacity is read with the new dimensions in
  // place.
  if (!dense_core::product_fits(d, float_capacity(o.a), float_capacity(o.b), float_capacity(o.y))) {
    log_misfit("Gemm", layer->index, d);
    return 1;
  }
  return 0;
}

// Recomputes the sizes from the current dimensions instead of keeping them from gemm_init, then
// multiplies and adds C.
int32_t gemm_forward_f32_f32_f32(Layer* layer) {
  const Gemm* g = reinterpret_cast<const Gemm*>(layer);
  const GemmOperands o = gemm_operands(layer);
  if (!o.a || !o.b || !o.c || !o.y) return 1;
  const dense_core::Mnk d = dense_core::gemm_dims(o.a->dims, o.b->dims, g->transa != 0, g->transb != 0);
  const FloatBuf a = float_buf(o.a), b = float_buf(o.b), y = float_buf(o.y);
  // The counts come from the float buffers themselves, so an operand too short for M, N and K
  // stops the pass before anything is written.
  if (!y.p || !dense_core::product_fits(d, a.n, b.n, y.n)) return 1;
  dense_core::product(dw_sgemm, g->transa != 0, g->transb != 0, flag(layer, DENSE_FLAG_TRANS_C), d, a.p, b.p, y.p);
  // Adds onto the product just stored in Y, so it cannot move ahead of it. A size mismatch is
  // asserted inside and does not fail the pass.
  gemm_add_bias_f32(o.y, o.c);
  count_forward(layer);
  return 0;
}

// Adds element by element without broadcasting: for an output of 2 x 4, a C of 4 values reaches
// the first 4 elements, not each row. Null arguments are a no-op.
void gemm_add_bias_f32(Tensor* output, const Tensor* c) {
  if (!output || !c) return;
  QUILL_ASSERT(c->num_elems == output->num_elems);
  add_tensor(output, c);
}

// ---- MatMul ----

MatMul* matmul_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<MatMul>(buffer, size, flags, kLayerTypeMatMul);
}

// Both inputs must exist and be float32 before the typed loader runs; otherwise the result is null
// and the cursor stays on this record.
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
  // Installs the plain forward first; the choice below may replace it. `l` still points at the
  // record after the cursor has moved.
  BinaryLayer* r = binary_load(cursor, matmul_init, matmul_forward_f32_f32);
  if (!r) return nullptr;
  const Tensor* a = layer_get_input(l, 0);
  // The shape of A alone decides between the two forwards, once, at load. If A is missing, the
  // plain forward stays and returns 1 when run.
  if (a && dense_core::matmul_broadcasts(static_cast<int32_t>(a->ndim), a->dims))
    l->forward = matmul_broadcasting_forward_f32_f32;
  return l;
}

// Resets the counters and shapes the output but does not test whether the product fits; each
// forward does that for itself. B comes from the record, not from the input list.
int32_t matmul_init(Layer* layer) {
  const MatMul* mm = reinterpret_cast<const MatMul*>(layer);
  const Tensor* a = layer_get_input(layer, 0);
  const Tensor* b = mm->b;
  Tensor* c = layer_get_output(layer, 0);
  if (!QUILL_ASSERT(a && b) || !c) return 1;
  clear_counts(layer, c);
  // The matrix sizes need at least two dimensions, so this must come before matmul_dims_of.
  if (a->ndim < 2) {
    vok_log(kLogError, kTagQuill, "MatMul[%d]: A has %d dimensions, needs 2 to 5\n", layer->index,
            static_cast<int>(a->ndim));
    return 1;
  }
  const dense_core::Mnk d = matmul_dims_of(layer, a, b);
  int32_t dims[MAX_NDIM];
  // `dims` starts uninitialised and is used only if matmul_out_shape returns true. The output gets
  // the same number of dimensions as A.
  if (shape_set_by_layer(c) && dense_core::matmul_out_shape(static_cast<int32_t>(a->ndim), a->dims, d, dims))
    tensor_set_dimension(c, static_cast<int32_t>(a->ndim), dims, nullptr);
  return 0;
}

// Does the whole multiplication as one product call, with the sizes taken afresh from A and B.
int32_t matmul_forward_f32_f32(Layer* layer) {
  const MatMul* mm = reinterpret_cast<const MatMul*>(layer);
  const Tensor* a = layer_get_input(layer, 0);
  Tensor* c = layer_get_output(layer, 0);
  if (!a || !mm->b || !c || a->ndim < 2) return 1;
  const dense_core::Mnk d = matmul_dims_of(layer, a, mm->b);
  const FloatBuf ab = float_buf(a), bb = float_buf(mm->b), cb = float_buf(c);
  // Tested before the product, so a pass refused here leaves C as it was.
  if (!cb.p || !dense_core::product_fits(d, ab.n, bb.n, cb.n)) return 1;
  dense_core::product(dw_sgemm, flag(layer, DENSE_FLAG_TRANS_A), flag(layer, DENSE_FLAG_TRANS_B),
                      flag(layer, DENSE_FLAG_TRANS_C), d, ab.p, bb.p, cb.p);
  // A failure here comes after the product was written, so a return of 1 does not mean that C is
  // unchanged.
  if (matmul_bias(layer, c) != 0) return 1;
  count_forward(layer);
  return 0;
}

// Walks batches of matrices using the dimensions and strides of all three tensors, in place of the
// single dw_sgemm call of the plain forward.
int32_t matmul_broadcasting_forward_f32_f32(Layer* layer) {
  const MatMul* mm = reinterpret_cast<const MatMul*>(layer);
  const Tensor* a = layer_get_input(layer, 0);
  const Tensor* b = mm->b;
  Tensor* c = layer_get_output(layer, 0);
  if (!a || !b || !c || a->ndim < 2) return 1;
  const dense_core::Batches g = dense_core::matmul_batches(
      static_cast<int32_t>(a->ndim), a->dims, a->strides, static_cast<int32_t>(b->ndim), b->dims, b->strides,
      static_cast<int32_t>(c->ndim), c->dims, c->strides);
  const FloatBuf ab = float_buf(a), bb = float_buf(b), cb = float_buf(c);
  // The batches are addressed in bytes, so the float counts are scaled by 4: 6 floats are passed
  // as 24 bytes. Any missing buffer ends the pass before C is touched.
  if (!ab.p || !bb.p || !cb.p || !dense_core::batches_fit(g, ab.n * 4, bb.n * 4, cb.n * 4)) return 1;
  dense_core::matmul_batched(g, reinterpret_cast<const uint8_t*>(ab.p), reinterpret_cast<const uint8_t*>(bb.p),
                             reinterpret_cast<uint8_t*>(cb.p));
  if (matmul_bias(layer, c) != 0) return 1;
  count_forward(layer);
  return 0;
}

// Reached through matmul_bias from both forwards. Unequal element counts are asserted, and the
// addition then covers the elements both tensors have.
void matmul_add_bias(Tensor* c, const Tensor* bias) {
  if (!c || !bias) return;
  QUILL_ASSERT(bias->num_elems == c->num_elems);
  add_tensor(c, bias);
}
