// Init and forward adapters of the dense layers (InnerProduct, Gemm, MatMul) shared by both
// runtime revisions (dense.cc, dense_v2p1.cc). Templated over Rev: layer_record::Current or
// layer_record::V2P1, extended by each file with its records (IP, G, MM), its kernel, and the
// few rules the revisions differ in (which weights are multiplied, the output check, MatMul's
// flag bits, the log texts). Constructors and loaders stay in the revision files. The shape
// rules, bounds and bias additions are dense_core.h.
#ifndef VOK_QUILL_NN_DENSE_ADAPTER_H
#define VOK_QUILL_NN_DENSE_ADAPTER_H

#include <cstdint>

#include "quill/layers/dense/dense.h"
#include "quill/layers/dense/dense_core.h"
#include "quill/core/layer_record.h"
#include "quill/core/quill_assert.h"

namespace dense_adapter {

template <class L>
bool flag(const L* l, uint32_t bit) {
  return (l->flags & bit) != 0;
}

template <class L, class T>
void clear_counts(L* layer, T* out) {
  out->run_counter = 0;
  layer->forward_count = 0;
}

template <class T>
bool shape_set_by_layer(const T* t) {
  return (t->flags & TENSOR_FLAG_NO_STORAGE) != 0;
}

// Adds `add` to `to` element by element over the elements both have (the counts only logged).
template <class T>
void add_tensor(T* to, const T* add) {
  const FloatBuf t = float_buf(to), a = float_buf(add);
  if (!t.p || !a.p) return;
  dense_core::add_bias(t.p, t.n, a.p, a.n, static_cast<uint64_t>(add->num_elems));
}

// ---- InnerProduct ----

template <class Rev>
dense_core::Mnk ip_dims_of(const typename Rev::IP* ip) {
  return dense_core::ip_dims(static_cast<int32_t>(ip->weight->ndim), ip->weight->dims);
}

// Only the weights the revision multiplies must fit (the others leave the output to the bias).
template <class Rev>
bool ip_fits(const typename Rev::IP* ip, const typename Rev::T* x, const typename Rev::T* y) {
  if (!Rev::multiplies(ip->weight)) return true;
  return dense_core::product_fits(ip_dims_of<Rev>(ip), float_capacity(ip->weight), float_capacity(x),
                                  float_capacity(y));
}

template <class Rev>
bool ip_ready(const typename Rev::IP* ip, const typename Rev::T* x, const typename Rev::T* y) {
  return Rev::usable(x) && Rev::usable(y) && Rev::usable(ip->weight) && (!ip->bias || Rev::usable(ip->bias));
}

template <class Rev>
int32_t ip_init(typename Rev::L* layer) {
  typename Rev::IP* ip = reinterpret_cast<typename Rev::IP*>(layer);
  const typename Rev::T* x = Rev::in(layer);
  typename Rev::T* y = Rev::out(layer);
  if (!x || !y || !ip->weight || !ip_ready<Rev>(ip, x, y)) return 1;
  const dense_core::Mnk d = ip_dims_of<Rev>(ip);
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

template <class Rev>
int32_t ip_forward(typename Rev::L* layer) {
  typename Rev::IP* ip = reinterpret_cast<typename Rev::IP*>(layer);
  const typename Rev::T* x = Rev::in(layer);
  typename Rev::T* y = Rev::out(layer);
  if (!x || !y || !ip->weight || !ip_ready<Rev>(ip, x, y)) return 1;
  Rev::check_output(y);
  const FloatBuf xb = float_buf(x), yb = float_buf(y), wb = float_buf(ip->weight);
  if (!yb.p || !ip_fits<Rev>(ip, x, y)) return 1;
  const dense_core::Mnk d = ip_dims_of<Rev>(ip);
  if (Rev::multiplies(ip->weight)) {
    if (d.M > 0 && d.K > 0 && (!xb.p || !wb.p)) return 1;
    dense_core::product(Rev::kernel, flag(layer, DENSE_FLAG_TRANS_A), true, flag(layer, DENSE_FLAG_TRANS_C), d,
                        wb.p, xb.p, yb.p);
  } else {
    Rev::log_unsupported(ip->weight, x);
  }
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
  typename Rev::T *a = nullptr, *b = nullptr, *c = nullptr, *y = nullptr;
  explicit GemmOperands(const typename Rev::L* l)
      : a(Rev::input(l, 0)), b(Rev::input(l, 1)), c(Rev::input(l, 2)), y(Rev::out(l)) {}
  bool usable() const { return Rev::usable(a) && Rev::usable(b) && Rev::usable(y) && (!c || Rev::usable(c)); }
};

template <class Rev>
int32_t gemm_init(typename Rev::L* layer) {
  const typename Rev::G* g = reinterpret_cast<const typename Rev::G*>(layer);
  const GemmOperands<Rev> o(layer);
  if (!o.a || !o.b || !o.y || !o.usable()) return 1;
  clear_counts(layer, o.y);
  QUILL_ASSERT_TEXT(o.a->ndim == 2 && o.b->ndim == 2, "a->ndim==2 && b->ndim==2");
  const dense_core::Mnk d = dense_core::gemm_dims(o.a->dims, o.b->dims, g->transa != 0, g->transb != 0);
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

template <class Rev>
int32_t gemm_forward(typename Rev::L* layer) {
  const typename Rev::G* g = reinterpret_cast<const typename Rev::G*>(layer);
  const GemmOperands<Rev> o(layer);
  if (!o.a || !o.b || !o.c || !o.y || !o.usable()) return 1;
  Rev::check_output(o.y);
  const dense_core::Mnk d = dense_core::gemm_dims(o.a->dims, o.b->dims, g->transa != 0, g->transb != 0);
  const FloatBuf a = float_buf(o.a), b = float_buf(o.b), y = float_buf(o.y);
  if (!y.p || !dense_core::product_fits(d, a.n, b.n, y.n)) return 1;
  dense_core::product(Rev::kernel, g->transa != 0, g->transb != 0, flag(layer, DENSE_FLAG_TRANS_C), d, a.p, b.p,
                      y.p);
  Rev::gemm_add_c(o.y, o.c);
  layer_record::count_forward(layer);
  return 0;
}

// ---- MatMul ----

// Rev::matmul_n_from_rows: whether N comes from B's rows (the current revision's transpose-B).
template <class Rev>
dense_core::Mnk matmul_dims_of(const typename Rev::L* layer, const typename Rev::T* a, const typename Rev::T* b) {
  return dense_core::matmul_dims(static_cast<int32_t>(a->ndim), a->dims, static_cast<int32_t>(b->ndim), b->dims,
                                 Rev::matmul_n_from_rows(layer));
}

// Step 4 of both MatMul forwards: input 2, when the layer has one, is added to C.
template <class Rev>
int32_t matmul_bias(typename Rev::L* layer, typename Rev::T* c) {
  if (Rev::input_count(layer) < 3) return 0;
  const typename Rev::T* bias = Rev::input(layer, 2);
  if (!Rev::usable(bias)) return 1;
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
  if (!*a || !*b || !*c || !Rev::usable(*a) || !Rev::usable(*b) || !Rev::usable(*c) || (*a)->ndim < 2) return false;
  Rev::check_output(*c);
  return true;
}

template <class Rev>
int32_t matmul_init(typename Rev::L* layer) {
  const typename Rev::T* a = Rev::in(layer);
  const typename Rev::T* b = reinterpret_cast<const typename Rev::MM*>(layer)->b;
  typename Rev::T* c = Rev::out(layer);
  if (!QUILL_ASSERT(a && b) || !c) return 1;
  if (!Rev::usable(a) || !Rev::usable(b) || !Rev::usable(c)) return 1;
  clear_counts(layer, c);
  if (a->ndim < 2) {
    Rev::log_matmul_ndim(layer, a);
    return 1;
  }
  const dense_core::Mnk d = matmul_dims_of<Rev>(layer, a, b);
  int32_t dims[MAX_NDIM];
  if (shape_set_by_layer(c) && dense_core::matmul_out_shape(static_cast<int32_t>(a->ndim), a->dims, d, dims))
    Rev::set_dims(c, static_cast<int32_t>(a->ndim), dims);
  return 0;
}

// Rev::matmul_ta and matmul_tb: the kernel's transpose flags from the layer's flag bits.
template <class Rev>
int32_t matmul_forward(typename Rev::L* layer) {
  const typename Rev::T *a = nullptr, *b = nullptr;
  typename Rev::T* c = nullptr;
  if (!matmul_operands<Rev>(layer, &a, &b, &c)) return 1;
  const dense_core::Mnk d = matmul_dims_of<Rev>(layer, a, b);
  const FloatBuf ab = float_buf(a), bb = float_buf(b), cb = float_buf(c);
  if (!cb.p || !dense_core::product_fits(d, ab.n, bb.n, cb.n)) return 1;
  dense_core::product(Rev::kernel, Rev::matmul_ta(layer), Rev::matmul_tb(layer), flag(layer, DENSE_FLAG_TRANS_C), d,
                      ab.p, bb.p, cb.p);
  if (matmul_bias<Rev>(layer, c) != 0) return 1;
  layer_record::count_forward(layer);
  return 0;
}

template <class Rev>
int32_t matmul_broadcasting_forward(typename Rev::L* layer) {
  const typename Rev::T *a = nullptr, *b = nullptr;
  typename Rev::T* c = nullptr;
  if (!matmul_operands<Rev>(layer, &a, &b, &c)) return 1;
  const dense_core::Batches g = dense_core::matmul_batches(
      static_cast<int32_t>(a->ndim), a->dims, a->strides, static_cast<int32_t>(b->ndim), b->dims, b->strides,
      static_cast<int32_t>(c->ndim), c->dims, c->strides);
  const FloatBuf ab = float_buf(a), bb = float_buf(b), cb = float_buf(c);
  if (!ab.p || !bb.p || !cb.p || !dense_core::batches_fit(g, ab.n * 4, bb.n * 4, cb.n * 4)) return 1;
  dense_core::matmul_batched(g, reinterpret_cast<const uint8_t*>(ab.p), reinterpret_cast<const uint8_t*>(bb.p),
                             reinterpret_cast<uint8_t*>(cb.p));
  if (matmul_bias<Rev>(layer, c) != 0) return 1;
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace dense_adapter

#endif  // VOK_QUILL_NN_DENSE_ADAPTER_H
