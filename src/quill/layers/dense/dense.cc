// Dense layers of both runtime revisions: InnerProduct, Gemm and MatMul constructors,
// loaders, inits and forwards. The inits and forwards are one template each (the adapters
// below), over the revision's header access extended with its records, its kernel (dw_sgemm,
// dw_sgemm_v2p1) and the few rules the revisions differ in; the shape rules, bounds and bias
// additions are dense_core.h. Revision 2.1 differs in this: no type checks, MatMul's N always
// from B's last dimension, and MatMul's flag bits 2 and 1 passed as the kernel's transpose-A
// and transpose-B.
#include "quill/layers/dense/dense.h"

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor_copy.h"
#include "quill/layers/dense/dense_core.h"
#include "quill/math/blas_cpu.h"

#include <cstdint>

// ==== Adapters shared by the revisions ====
namespace dense_adapter {

// True when the layer has at least one of the bits in `bit` set. The layer type is a template
// parameter so that records of both revisions can use it.
template <class L>
bool flag(const L* l, uint32_t bit) {
  return (l->flags & bit) != 0;
}

// The three inits call this before their size or rank tests, so an init that fails one of those
// tests still leaves both counters at zero.
template <class L, class T>
void clear_counts(L* layer, T* out) {
  out->run_counter = 0;
  layer->forward_count = 0;
}

// Tells whether init may write the output's dims. Without the flag, the inits leave the shape the
// tensor already has and only measure the product against it.
template <class T>
bool shape_set_by_layer(const T* t) {
  return (t->flags & TENSOR_FLAG_NO_STORAGE) != 0;
}

// Adds `add` to `to` element by element over the elements both have (the counts only logged).
template <class T>
void add_tensor(T* to, const T* add) {
  // Missing data on either side makes this a silent no-op, so a caller that must treat it as an
  // error has to test for it first.
  const FloatBuf t = float_buf(to), a = float_buf(add);
  if (!t.p || !a.p) return;
  dense_core::add_bias(t.p, t.n, a.p, a.n, static_cast<uint64_t>(add->num_elems));
}

// ---- InnerProduct ----

template <class Rev>
dense_core::Mnk ip_dims_of(const typename Rev::IP* ip) {
  // M, N and K come from the weight's shape alone. Init and forward both go through here, so they
  // measure and multiply with the same sizes.
  return dense_core::ip_dims(static_cast<int32_t>(ip->weight->ndim), ip->weight->dims);
}

// Only the weights the revision multiplies must fit (the others leave the output to the bias).
template <class Rev>
bool ip_fits(const typename Rev::IP* ip, const typename Rev::T* x, const typename Rev::T* y) {
  // A weight type that is not multiplied counts as fitting, because no element of the weight or
  // input will be read for it.
  if (!Rev::multiplies(ip->weight)) return true;
  return dense_core::product_fits(ip_dims_of<Rev>(ip), float_capacity(ip->weight), float_capacity(x),
                                  float_capacity(y));
}

// The bias may be absent, but x, y and the weight may not: callers test those three for null
// before calling this.
template <class Rev>
bool ip_ready(const typename Rev::IP* ip, const typename Rev::T* x, const typename Rev::T* y) {
  return Rev::usable(x) && Rev::usable(y) && Rev::usable(ip->weight) && (!ip->bias || Rev::usable(ip->bias));
}

template <class Rev>
int32_t ip_init(typename Rev::L* layer) {
  // The layer header sits at the start of the record, so both pointers hold the same address.
  // Moving the header inside the record would break this cast and the similar ones below.
  typename Rev::IP* ip = reinterpret_cast<typename Rev::IP*>(layer);
  const typename Rev::T* x = Rev::in(layer);
  typename Rev::T* y = Rev::out(layer);
  if (!x || !y || !ip->weight || !ip_ready<Rev>(ip, x, y)) return 1;
  const dense_core::Mnk d = ip_dims_of<Rev>(ip);
  // The output becomes one row of M values: a weight giving M = 10 yields dims {1, 10}. This is
  // written before the fit test, so the new shape stays even when init then returns 1.
  if (shape_set_by_layer(y)) {
    const int32_t dims[2] = {1, d.M};
    Rev::set_dims(y, 2, dims);
  }
  clear_counts(layer, y);
  if (!ip_fits<Rev>(ip, x, y)) {
    Rev::log_misfit("InnerProduct", layer, d);
    return 1;
  }
  return 0;
}

// Runs in a fixed order: checks, product into the output, bias on top, then the forward count. The
// early returns come before the count, so a failed call is not counted.
template <class Rev>
int32_t ip_forward(typename Rev::L* layer) {
  typename Rev::IP* ip = reinterpret_cast<typename Rev::IP*>(layer);
  const typename Rev::T* x = Rev::in(layer);
  typename Rev::T* y = Rev::out(layer);
  if (!x || !y || !ip->weight || !ip_ready<Rev>(ip, x, y)) return 1;
  Rev::check_output(y);
  const FloatBuf xb = float_buf(x), yb = float_buf(y), wb = float_buf(ip->weight);
  // The sizes are tested again here instead of relying on init, since the tensors are looked up
  // anew on each call. A null output fails at once, while null input or weight data is judged
  // further down.
  if (!yb.p || !ip_fits<Rev>(ip, x, y)) return 1;
  const dense_core::Mnk d = ip_dims_of<Rev>(ip);
  if (Rev::multiplies(ip->weight)) {
    // Null input or weight data is an error only when there is something to multiply. With M or K
    // at zero the product has no factors to read.
    if (d.M > 0 && d.K > 0 && (!xb.p || !wb.p)) return 1;
    // The weight is the left operand and the input the right one, with transpose-B fixed to true.
    // Flag bit 1 sets transpose-A, and DENSE_FLAG_TRANS_C is handed on for the result.
    dense_core::product(Rev::kernel, flag(layer, DENSE_FLAG_BIT1), true, flag(layer, DENSE_FLAG_TRANS_C), d,
                        wb.p, xb.p, yb.p);
  } else {
    Rev::log_unsupported(ip->weight, x);
  }
  // A bias that is absent, has zero elements or has no data is skipped and the forward still
  // succeeds. Otherwise M is the number of values asked for, one per output, with the lengths of
  // both buffers passed along as bounds.
  if (ip->bias && ip->bias->num_elems != 0) {
    const FloatBuf bb = float_buf(ip->bias);
    if (bb.p) dense_core::add_bias(yb.p, yb.n, bb.p, bb.n, static_cast<uint64_t>(d.M));
  }
  layer_record::count_forward(layer);
  return 0;
}

// ---- Gemm ----

// A and B are inputs 0 and 1, C input 2 (optional at init), Y the output.
template <class Rev>
struct GemmOperands {
  // Operands are fetched from the layer when the struct is built, and init and forward each build
  // their own. The pointers are borrowed, and nothing here releases them.
  typename Rev::T *a = nullptr, *b = nullptr, *c = nullptr, *y = nullptr;
  explicit GemmOperands(const typename Rev::L* l)
      : a(Rev::input(l, 0)), b(Rev::input(l, 1)), c(Rev::input(l, 2)), y(Rev::out(l)) {}
  // Lets an absent C through but does not replace the null tests on a, b and y, which both callers
  // make first.
  bool usable() const { return Rev::usable(a) && Rev::usable(b) && Rev::usable(y) && (!c || Rev::usable(c)); }
};

// Works out the product's sizes from A and B, gives Y its shape if the layer owns that, and
// refuses tensors too small for the product.
template <class Rev>
int32_t gemm_init(typename Rev::L* layer) {
  const typename Rev::G* g = reinterpret_cast<const typename Rev::G*>(layer);
  const GemmOperands<Rev> o(layer);
  if (!o.a || !o.b || !o.y || !o.usable()) return 1;
  clear_counts(layer, o.y);
  // The size rules below read two dimensions from each operand, so the rank is checked before
  // them.
  QUILL_ASSERT_TEXT(o.a->ndim == 2 && o.b->ndim == 2, "a->ndim==2 && b->ndim==2");
  const dense_core::Mnk d = dense_core::gemm_dims(o.a->dims, o.b->dims, g->transa != 0, g->transb != 0);
  // A and B must agree on K. With no transposes, A of 2 x 3 and B of 3 x 4 give K = 3 on both
  // sides and an output of 2 x 4. With transb set, B would have to be 4 x 3, as its K is then
  // dims[1].
  QUILL_ASSERT_TEXT(d.K == dense_core::gemm_b_k(o.b->dims, g->transb != 0),
                    "k==(gemm->transb ? b->dims[1] : b->dims[0])");
  if (shape_set_by_layer(o.y)) {
    const int32_t dims[2] = {d.M, d.N};
    Rev::set_dims(o.y, 2, dims);
  }
  if (!dense_core::product_fits(d, float_capacity(o.a), float_capacity(o.b), float_capacity(o.y))) {
    Rev::log_misfit("Gemm", layer, d);
    return 1;
  }
  return 0;
}

// Stricter than init about C: without it the forward returns 1 before anything is written to Y.
template <class Rev>
int32_t gemm_forward(typename Rev::L* layer) {
  const typename Rev::G* g = reinterpret_cast<const typename Rev::G*>(layer);
  const GemmOperands<Rev> o(layer);
  if (!o.a || !o.b || !o.c || !o.y || !o.usable()) return 1;
  Rev::check_output(o.y);
  const dense_core::Mnk d = dense_core::gemm_dims(o.a->dims, o.b->dims, g->transa != 0, g->transb != 0);
  const FloatBuf a = float_buf(o.a), b = float_buf(o.b), y = float_buf(o.y);
  // Same test as in init, made on the buffers about to be used, so a tensor swapped for a smaller
  // one after init is refused here.
  if (!y.p || !dense_core::product_fits(d, a.n, b.n, y.n)) return 1;
  dense_core::product(Rev::kernel, g->transa != 0, g->transb != 0, flag(layer, DENSE_FLAG_TRANS_C), d, a.p, b.p,
                      y.p);
  // C is added to the product already in Y, so this must stay after the kernel call.
  Rev::gemm_add_c(o.y, o.c);
  layer_record::count_forward(layer);
  return 0;
}

// ---- MatMul ----

// Rev::matmul_n_from_rows: whether N comes from B's rows (the current revision's transpose-B).
template <class Rev>
dense_core::Mnk matmul_dims_of(const typename Rev::L* layer, const typename Rev::T* a, const typename Rev::T* b) {
  // The last argument picks which dimension of B is N. For B of 4 x 6, N is 6 by default and 4
  // when it is taken from the rows.
  return dense_core::matmul_dims(static_cast<int32_t>(a->ndim), a->dims, static_cast<int32_t>(b->ndim), b->dims,
                                 Rev::matmul_n_from_rows(layer));
}

// Step 4 of both MatMul forwards: input 2, when the layer has one, is added to C.
template <class Rev>
int32_t matmul_bias(typename Rev::L* layer, typename Rev::T* c) {
  // Fewer than three inputs means there is no bias, which counts as success. A third input that is
  // present but unusable fails the forward instead.
  if (Rev::input_count(layer) < 3) return 0;
  const typename Rev::T* bias = Rev::input(layer, 2);
  if (!Rev::usable(bias)) return 1;
  // The result of this check is not used, so where execution continues after a mismatch, the
  // addition covers just the elements both tensors have.
  QUILL_ASSERT(bias->num_elems == c->num_elems);
  add_tensor(c, bias);
  return 0;
}

// A, B and C with the checks both forwards start with (a false return fails the forward).
template <class Rev>
bool matmul_operands(typename Rev::L* layer, const typename Rev::T** a, const typename Rev::T** b,
                     typename Rev::T** c) {
  *a = Rev::in(layer);
  *b = reinterpret_cast<const typename Rev::MM*>(layer)->b;
  *c = Rev::out(layer);
  // A needs two dimensions to be read as a matrix. The null tests come first because the usability
  // and rank tests look at the tensors themselves, and the output check after this line needs a
  // valid C.
  if (!*a || !*b || !*c || !Rev::usable(*a) || !Rev::usable(*b) || !Rev::usable(*c) || (*a)->ndim < 2) return false;
  Rev::check_output(*c);
  return true;
}

// Sets the output shape but does not compare buffer sizes. Both forwards do that, so a successful
// init does not mean that the product will fit.
template <class Rev>
int32_t matmul_init(typename Rev::L* layer) {
  const typename Rev::T* a = Rev::in(layer);
  const typename Rev::T* b = reinterpret_cast<const typename Rev::MM*>(layer)->b;
  typename Rev::T* c = Rev::out(layer);
  // A missing A or B is reported through the assertion, while a missing C just fails.
  if (!QUILL_ASSERT(a && b) || !c) return 1;
  if (!Rev::usable(a) || !Rev::usable(b) || !Rev::usable(c)) return 1;
  clear_counts(layer, c);
  if (a->ndim < 2) {
    Rev::log_matmul_ndim(layer, a);
    return 1;
  }
  const dense_core::Mnk d = matmul_dims_of<Rev>(layer, a, b);
  int32_t dims[MAX_NDIM];
  // The output takes A's number of dimensions. If no output shape can be formed, `dims` is not
  // used, the tensor keeps its shape and init still returns 0.
  if (shape_set_by_layer(c) && dense_core::matmul_out_shape(static_cast<int32_t>(a->ndim), a->dims, d, dims))
    Rev::set_dims(c, static_cast<int32_t>(a->ndim), dims);
  return 0;
}

// Rev::matmul_ta and matmul_tb: the kernel's transpose flags from the layer's flag bits.
template <class Rev>
int32_t matmul_forward(typename Rev::L* layer) {
  // Treats the operands as a single product for the revision's kernel. Layers whose A broadcasts
  // are switched to the other forward when they are loaded.
  const typename Rev::T *a = nullptr, *b = nullptr;
  typename Rev::T* c = nullptr;
  if (!matmul_operands<Rev>(layer, &a, &b, &c)) return 1;
  const dense_core::Mnk d = matmul_dims_of<Rev>(layer, a, b);
  const FloatBuf ab = float_buf(a), bb = float_buf(b), cb = float_buf(c);
  if (!cb.p || !dense_core::product_fits(d, ab.n, bb.n, cb.n)) return 1;
  dense_core::product(Rev::kernel, Rev::matmul_ta(layer), Rev::matmul_tb(layer), flag(layer, DENSE_FLAG_TRANS_C), d,
                      ab.p, bb.p, cb.p);
  // The bias goes on after the product. If it is unusable, C already holds the product, but the
  // call returns 1 and is not counted.
  if (matmul_bias<Rev>(layer, c) != 0) return 1;
  layer_record::count_forward(layer);
  return 0;
}

// Walks batches of matrices by each tensor's own strides. It uses neither the revision's kernel
// nor the layer's transpose flags.
template <class Rev>
int32_t matmul_broadcasting_forward(typename Rev::L* layer) {
  const typename Rev::T *a = nullptr, *b = nullptr;
  typename Rev::T* c = nullptr;
  if (!matmul_operands<Rev>(layer, &a, &b, &c)) return 1;
  // C's dims and strides are read as well as those of A and B, so the output shape must be settled
  // before this runs.
  const dense_core::Batches g = dense_core::matmul_batches(
      static_cast<int32_t>(a->ndim), a->dims, a->strides, static_cast<int32_t>(b->ndim), b->dims, b->strides,
      static_cast<int32_t>(c->ndim), c->dims, c->strides);
  const FloatBuf ab = float_buf(a), bb = float_buf(b), cb = float_buf(c);
  // Capacities are turned from floats into bytes, matching the byte pointers passed below: a
  // buffer of 24 floats counts as 96 bytes. Unlike the plain forward, null data in any of the
  // three tensors is refused here.
  if (!ab.p || !bb.p || !cb.p || !dense_core::batches_fit(g, ab.n * 4, bb.n * 4, cb.n * 4)) return 1;
  dense_core::matmul_batched(g, reinterpret_cast<const uint8_t*>(ab.p), reinterpret_cast<const uint8_t*>(bb.p),
                             reinterpret_cast<uint8_t*>(cb.p));
  if (matmul_bias<Rev>(layer, c) != 0) return 1;
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace dense_adapter

// ==== Current revision ====

namespace {

using layer_record::new_record;

// Compile-time set of rules that the templates above take as `Rev`. The base supplies header
// access, and this struct adds record types, kernel, logging and flag rules. A hook that a
// template calls must exist here and in the 2.1 struct under the same name.
struct RevCurrent : layer_record::Current {
  using IP = InnerProduct;
  using G = Gemm;
  using MM = MatMul;
  static constexpr dense_core::GemmKernel kernel = dw_sgemm;
  // Only float weights are multiplied; others leave the output to the bias.
  static bool multiplies(const Tensor* w) { return w->data_type == DATATYPE_FLOAT32; }
  // Empty because this revision makes no element-size check on the output, but the shared forwards
  // still call the hook.
  static void check_output(const Tensor*) {}
  static void log_misfit(const char* type, const Layer* l, const dense_core::Mnk& d) {
    vok_log(kLogError, kTagQuill, "%s[%d]: product %d x %d x %d does not fit its tensors\n", type, l->index, d.M,
            d.N, d.K);
  }
  static void log_unsupported(const Tensor* w, const Tensor* x) {
    vok_log(kLogError, kTagQuill, "Not supported GEMM inputs A:%d, B:%d!!!", static_cast<int>(w->data_type),
            static_cast<int>(x->data_type));
  }
  // Goes through the public function, which tests for null and compares the element counts before
  // adding.
  static void gemm_add_c(Tensor* y, const Tensor* c) { gemm_add_bias_f32(y, c); }
  static void log_matmul_ndim(const Layer* l, const Tensor* a) {
    vok_log(kLogError, kTagQuill, "MatMul[%d]: A has %d dimensions, needs 2 to 5\n", l->index,
            static_cast<int>(a->ndim));
  }
  // MatMul: flag bit 2 is both the kernel's transpose-B and the rule that N is B's rows.
  static bool matmul_n_from_rows(const Layer* l) { return dense_adapter::flag(l, DENSE_FLAG_BIT2); }
  static bool matmul_ta(const Layer* l) { return dense_adapter::flag(l, DENSE_FLAG_BIT1); }
  // Must read the same bit as the rule for N. With bit 2 set, B of 4 x 6 is taken as N = 4 rows of
  // K = 6. Changing one without the other would give the kernel sizes that do not match its
  // transpose flag.
  static bool matmul_tb(const Layer* l) { return dense_adapter::flag(l, DENSE_FLAG_BIT2); }
};

}  // namespace

// ---- InnerProduct ----

InnerProduct* ip_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<InnerProduct>(buffer, size, flags, kLayerTypeInnerProduct);
}

namespace {

// Attaches the init and forward, then stores inputs 1 and 2 in the record as weight and bias. The
// forward reads those fields, so replacing an entry in the input list later does not change the
// weight in use.
Layer* ip_read(BlobReader& r) {
  InnerProduct* ip = nullptr;
  if (!r.view_at(0, &ip)) return nullptr;
  Layer* l = layer_attach(r, ip_init, ip_forward, nullptr);
  QUILL_ASSERT(layer_get_input_count(l) == 3);
  ip->weight = layer_get_input(l, 1);
  ip->bias = layer_get_input(l, 2);
  return l;
}

// Gemm and MatMul take float operands only: the registry's loaders check, then read the
// record as their float variants do.
bool float_operands(const Layer* l, bool assert_present) {
  const Tensor* a = layer_get_input(l, 0);
  const Tensor* b = layer_get_input(l, 1);
  // `assert_present` decides how a missing operand is treated: MatMul reports it through the
  // assertion, Gemm just fails to load. Both return before the types are read.
  if (assert_present ? !QUILL_ASSERT(a && b) : (!a || !b)) return false;
  if (a->data_type != DATATYPE_FLOAT32 || b->data_type != DATATYPE_FLOAT32) {
    // The condition is a constant false, so this serves purely to report the type mismatch before
    // the load is refused.
    QUILL_ASSERT_TEXT(false, "layer_load");
    return false;
  }
  return true;
}

// Stores no operand pointers in the record, since the Gemm init and forward fetch theirs from the
// input list on each call.
Layer* gemm_read_f32(BlobReader& r) {
  Gemm* g = nullptr;
  if (!r.view_at(0, &g)) return nullptr;
  return layer_attach(r, gemm_init, gemm_forward_f32_f32_f32, nullptr);
}

// The types are checked before anything is attached, so a refused layer gets no init or forward.
// The record is then viewed a second time at the same offset by the float reader.
Layer* gemm_read(BlobReader& r) {
  Layer* l = nullptr;
  if (!r.view_at(0, &l) || !float_operands(l, false)) return nullptr;
  return gemm_read_f32(r);
}

Layer* matmul_read_f32(BlobReader& r) {
  MatMul* m = nullptr;
  if (!r.view_at(0, &m)) return nullptr;
  Layer* l = reinterpret_cast<Layer*>(m);
  // Installs the plain forward first. The broadcasting one can replace it below, so this call has
  // to come before that assignment.
  if (!binary_attach(r, matmul_init, matmul_forward_f32_f32)) return nullptr;
  const Tensor* a = layer_get_input(l, 0);
  // The choice is made once, from A's shape at load time. A change of shape afterwards does not
  // switch the forward, and a missing A keeps the plain one.
  if (a && dense_core::matmul_broadcasts(static_cast<int32_t>(a->ndim), a->dims))
    l->forward = matmul_broadcasting_forward_f32_f32;
  return l;
}

Layer* matmul_read(BlobReader& r) {
  Layer* l = nullptr;
  if (!r.view_at(0, &l) || !float_operands(l, true)) return nullptr;
  return matmul_read_f32(r);
}

}  // namespace

Layer* ip_load(uint8_t** cursor) { return layer_load_bounded<ip_read>(cursor); }

// Plain function around the template, giving ip_read an address to attach. The `dense_adapter::`
// prefix is needed to reach the template of the same name.
int32_t ip_init(Layer* layer) { return dense_adapter::ip_init<RevCurrent>(layer); }

int32_t ip_forward(Layer* layer) { return dense_adapter::ip_forward<RevCurrent>(layer); }

// ---- Gemm ----

Gemm* gemm_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t transa, uint32_t transb, float alpha,
               float beta) {
  // The four parameters can be written only once a record exists, so a null result is passed
  // straight back.
  Gemm* g = new_record<Gemm>(buffer, size, flags, kLayerTypeGemm);
  if (!g) return nullptr;
  g->alpha = alpha;
  g->beta = beta;
  // Stored as given. Init and forward test for nonzero, so 1 and 2 both mean transposed.
  g->transa = transa;
  g->transb = transb;
  return g;
}

Layer* gemm_load(uint8_t** cursor) { return layer_load_bounded<gemm_read>(cursor); }

// Skips the operand type check that gemm_load makes, so the caller must already know that the
// operands are floats.
Layer* gemm_load_f32_f32_f32(uint8_t** cursor) { return layer_load_bounded<gemm_read_f32>(cursor); }

int32_t gemm_init(Layer* layer) { return dense_adapter::gemm_init<RevCurrent>(layer); }

int32_t gemm_forward_f32_f32_f32(Layer* layer) { return dense_adapter::gemm_forward<RevCurrent>(layer); }

// Tolerates a null output or C by doing nothing, and gives no sign of it to the caller. Differing
// element counts are reported through the assertion.
void gemm_add_bias_f32(Tensor* output, const Tensor* c) {
  if (!output || !c) return;
  QUILL_ASSERT(c->num_elems == output->num_elems);
  dense_adapter::add_tensor(output, c);
}

// ---- MatMul ----

MatMul* matmul_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<MatMul>(buffer, size, flags, kLayerTypeMatMul);
}

Layer* matmul_load(uint8_t** cursor) { return layer_load_bounded<matmul_read>(cursor); }

// As with Gemm, this entry does no type check, but it still picks the broadcasting forward where
// A's shape calls for it.
Layer* matmul_load_f32_f32(uint8_t** cursor) { return layer_load_bounded<matmul_read_f32>(cursor); }

int32_t matmul_init(Layer* layer) { return dense_adapter::matmul_init<RevCurrent>(layer); }

int32_t matmul_forward_f32_f32(Layer* layer) { return dense_adapter::matmul_forward<RevCurrent>(layer); }

int32_t matmul_broadcasting_forward_f32_f32(Layer* layer) {
  return dense_adapter::matmul_broadcasting_forward<RevCurrent>(layer);
}

// Standalone form of the bias step for callers that hold the tensors themselves. The forwards use
// matmul_bias instead, which finds the bias in the layer's inputs and can report failure.
void matmul_add_bias(Tensor* c, const Tensor* bias) {
  if (!c || !bias) return;
  QUILL_ASSERT(bias->num_elems == c->num_elems);
  dense_adapter::add_tensor(c, bias);
}

// ==== Revision 2.1 ====

namespace {

using layer_record::new_record;

// The 2.1 counterpart of RevCurrent, with the same hook names, so one template body serves both. A
// change to a shared template has to be checked against both structs.
struct RevV2P1 : layer_record::V2P1 {
  using IP = InnerProduct_V2P1;
  using G = Gemm_V2P1;
  using MM = MatMul_V2P1;
  static constexpr dense_core::GemmKernel kernel = dw_sgemm_v2p1;
  // As a result, the InnerProduct fit test measures the weight whatever its type, and the forward
  // takes the product branch.
  static bool multiplies(const Tensor_V2P1*) { return true; }  // no type checks in this revision
  static void check_output(const Tensor_V2P1* c) { QUILL_ASSERT_TEXT(c->elem_size == 4, "C->elem_size == 4"); }
  static void log_misfit(const char* type, const Layer_V2P1* l, const dense_core::Mnk& d) {
    vok_log(kLogError, kTagQuill, "%s[%u]: product %d x %d x %d does not fit its tensors\n", type, l->index, d.M,
            d.N, d.K);
  }
  static void log_unsupported(const Tensor_V2P1*, const Tensor_V2P1*) {}  // never reached: multiplies()
  // Needs no null test on C because gemm_forward has already returned 1 when C is missing.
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
  // The two revisions read the same flag word in opposite ways. With bit 1 alone set, this
  // revision transposes B and the current one transposes A, so flags cannot be carried over
  // between them unchanged.
  static bool matmul_ta(const Layer_V2P1* l) { return dense_adapter::flag(l, DENSE_FLAG_BIT2); }
  static bool matmul_tb(const Layer_V2P1* l) { return dense_adapter::flag(l, DENSE_FLAG_BIT1); }
};

}  // namespace

// ---- InnerProduct ----

InnerProduct_V2P1* ip_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  // `word` is an extra value that the 2.1 constructors take and hand unchanged to new_record.
  return new_record<InnerProduct_V2P1>(buffer, size, flags, kLayerTypeInnerProduct, word);
}

namespace {

Layer_V2P1* ip_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  InnerProduct_V2P1* ip = nullptr;
  if (!r.view_at(0, &ip)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, ip_init_v2p1, ip_forward_v2p1, nullptr);
  // The list pointer is tested before its count, so a layer with no input list fails the check
  // instead of being read through null.
  QUILL_ASSERT_TEXT(l->inputs && l->inputs->count == 3, "info->inputs->count == 3");
  ip->weight = layer_get_input_v2p1(l, 1);
  ip->bias = layer_get_input_v2p1(l, 2);
  return l;
}

// Does no type check on the operands, in contrast to gemm_read.
Layer_V2P1* gemm_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Gemm_V2P1* g = nullptr;
  if (!r.view_at(0, &g)) return nullptr;
  return layer_attach_v2p1(r, desc, gemm_init_v2p1, gemm_forward_v2p1, nullptr);
}

Layer_V2P1* matmul_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  MatMul_V2P1* m = nullptr;
  if (!r.view_at(0, &m)) return nullptr;
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(m);
  if (!binary_attach_v2p1(r, desc, matmul_init_v2p1, matmul_forward_v2p1)) return nullptr;
  const Tensor_V2P1* a = l->input;
  // A is tested for usability before its rank and dims are read. An unusable A leaves the plain
  // forward installed, and init and forward then return 1 for it.
  if (RevV2P1::usable(a) && dense_core::matmul_broadcasts(a->ndim, a->dims)) l->forward = matmul_broadcasting_forward_v2p1;
  return l;
}

}  // namespace

Layer_V2P1* ip_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) { return layer_load_bounded_v2p1<ip_read_v2p1>(cursor, desc); }

int32_t ip_init_v2p1(Layer_V2P1* layer) { return dense_adapter::ip_init<RevV2P1>(layer); }

int32_t ip_forward_v2p1(Layer_V2P1* layer) { return dense_adapter::ip_forward<RevV2P1>(layer); }

// ---- Gemm ----

Gemm_V2P1* gemm_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t transa, uint32_t transb, float alpha,
                         float beta, uint32_t word) {
  // Same steps as gemm_new, with `word` added. The parameters are written only if the record was
  // made.
  Gemm_V2P1* g = new_record<Gemm_V2P1>(buffer, size, flags, kLayerTypeGemm, word);
  if (!g) return nullptr;
  g->alpha = alpha;
  g->beta = beta;
  g->transa = transa;
  g->transb = transb;
  return g;
}

Layer_V2P1* gemm_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<gemm_read_v2p1>(cursor, desc);
}

int32_t gemm_init_v2p1(Layer_V2P1* layer) { return dense_adapter::gemm_init<RevV2P1>(layer); }

int32_t gemm_forward_v2p1(Layer_V2P1* layer) { return dense_adapter::gemm_forward<RevV2P1>(layer); }

// ---- MatMul ----

MatMul_V2P1* matmul_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<MatMul_V2P1>(buffer, size, flags, kLayerTypeMatMul, word);
}

Layer_V2P1* matmul_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<matmul_read_v2p1>(cursor, desc);
}

int32_t matmul_init_v2p1(Layer_V2P1* layer) { return dense_adapter::matmul_init<RevV2P1>(layer); }

int32_t matmul_forward_v2p1(Layer_V2P1* layer) { return dense_adapter::matmul_forward<RevV2P1>(layer); }

// Attached by matmul_read_v2p1 in place of the plain forward when A's shape broadcasts. Flag bits
// 1 and 2 have no effect on this path.
int32_t matmul_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  return dense_adapter::matmul_broadcasting_forward<RevV2P1>(layer);
}
