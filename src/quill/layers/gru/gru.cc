// GRU, RNN and SVDRNN layers of both runtime revisions: constructors, loaders, inits and
// forwards. The GRU is the vanilla form in the current revision and the concatenated form in
// revision 2.1, so each revision has its own GRU adapter; RNN and SVDRNN are one template
// each over the revision's header access (layer_record.h) extended with the few rules the
// revisions differ in. The arithmetic is gru_core.h. Revision 2.1 differs in this: tensors
// from the layer's input list, no type check before a product (the result buffer's element
// size is asserted instead), the concatenated RNN's bias optional, and its own log texts.
#include "quill/layers/gru/gru.h"

#include <cstdint>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor_copy.h"
#include "quill/layers/gru/gru_core.h"
#include "quill/layers/lstm/recurrent_tensors.h"
#include "quill/math/blas_cpu.h"

// ==== Adapters shared by the revisions ====
namespace {
namespace gru_adapter {

using recurrent_core::Vec;
using namespace recurrent_tensors;

// Shared by both revisions. The index is widened to long long so that one format string serves
// whichever index type a revision's header has.
void log_misfit(const char* type, long long index, int32_t H, int32_t I) {
  vok_log(kLogError, kTagQuill, "%s[%lld]: tensors do not fit %d cells of %d inputs\n", type, index, H, I);
}

// ---- rnn_do_gemm ----
// The product is planned (its extents from A's shape checked against every tensor) before
// anything is written, and run afterwards.

template <class Rev>
struct Gemv {
  // The tensors are kept beside their views because gemv_run still needs them: the current
  // revision reads the data types of A and B, revision 2.1 the element size of C. A null bias is
  // legal.
  const typename Rev::T *a = nullptr, *b = nullptr, *bias = nullptr;
  typename Rev::T* c = nullptr;
  rnn_core::Gemv dims;
  // Views taken once, by gemv_plan. gemv_run uses them without looking at the tensors' buffers
  // again, so no tensor of a plan may be reshaped or given another buffer between the two calls.
  Vec av, bv, biasv, cv;
};

// A, B and C present with buffers; A and B large enough when A will be multiplied.
template <class Rev>
bool gemv_plan(const typename Rev::T* a, const typename Rev::T* b, const typename Rev::T* bias,
               typename Rev::T* c, Gemv<Rev>* g) {
  // The bias is not part of this test or of the fit test below: it may be null or empty, and
  // rnn_core::gemv receives its length along with its pointer.
  if (!a || !b || !c) return false;
  g->a = a;
  g->b = b;
  g->bias = bias;
  g->c = c;
  g->dims = rnn_core::gemv_dims(static_cast<int32_t>(a->ndim), a->dims);
  g->av = vec_of(a);
  g->bv = vec_of(b);
  g->biasv = vec_of(bias);
  g->cv = vec_of(c);
  // float_weights is asked here rather than multiplies, because multiplies logs or asserts and
  // planning should stay silent. When A will not be multiplied, A and B need no buffers, but C
  // still does, since the bias is written to it.
  const bool multiply = Rev::float_weights(a) && g->dims.M > 0;
  if (!g->cv.p || (multiply && (!g->av.p || !g->bv.p))) return false;
  return rnn_core::gemv_fits(g->dims, multiply, g->av.n, g->bv.n, g->cv.n);
}

// Runs a product that gemv_plan has accepted; it has no checks of its own and cannot fail. The
// transposes come from the layer's flags, so all products of one layer share the same three bits.
template <class Rev>
void gemv_run(const Gemv<Rev>& g, uint32_t layer_flags) {
  const bool multiply = Rev::multiplies(g.a, g.b, g.c);
  // A null A pointer tells rnn_core::gemv to leave the product out. This is how weights of an
  // unsupported type end up with a result made from the bias alone instead of with an error code.
  rnn_core::gemv(g.dims, multiply ? g.av.p : nullptr, g.bv.p, g.biasv.p, g.biasv.n, g.cv.p, g.cv.n,
                 Rev::product(layer_flags & RNN_FLAG_TRANS_A, layer_flags & RNN_FLAG_TRANS_B,
                              layer_flags & RNN_FLAG_TRANS_C));
}

// Standalone form of the product for callers outside a forward pass: plan and run in one call.
// There is no result code, so a refused product shows only in the log, and C is then left as it
// was.
template <class Rev>
void do_gemm(int32_t ta, int32_t tb, int32_t tc, const typename Rev::T* a, const typename Rev::T* b,
             const typename Rev::T* bias, typename Rev::T* c) {
  // A tensor that Rev::usable refuses is replaced by null. For A, B or C that makes gemv_plan
  // fail; for the bias it only means that the product is made without one.
  Gemv<Rev> g;
  if (!gemv_plan<Rev>(Rev::usable(a) ? a : nullptr, Rev::usable(b) ? b : nullptr,
                      Rev::usable(bias) ? bias : nullptr, Rev::usable(c) ? c : nullptr, &g)) {
    vok_log(kLogError, kTagQuill, "rnn_do_gemm: the product does not fit its tensors\n");
    return;
  }
  // Only the lowest bit of each argument counts: 1 and 3 ask for a transpose, 0 and 2 do not. The
  // bits are turned into layer flags so that gemv_run reads them as it does for a layer.
  const uint32_t flags = ((ta & 1) ? RNN_FLAG_TRANS_A : 0) | ((tb & 1) ? RNN_FLAG_TRANS_B : 0) |
                         ((tc & 1) ? RNN_FLAG_TRANS_C : 0);
  gemv_run(g, flags);
}

// Every value of `t` times its step when that differs from `other`'s step.
template <class Rev>
void rescale(const Vec& v, const typename Rev::T* t, const typename Rev::T* other) {
  // The factor comes from the step of `t` alone; the step of `other` only decides whether scaling
  // happens at all. `v` must be the view of `t`, and it is scaled in place, so this may run only
  // once after each product.
  if (t->step_size != other->step_size)
    recurrent_core::scale(v.p, v.n, recurrent_core::step_factor(t->step_size));
}

// ---- RNN, vanilla layout ----

enum RnnVanilla : int32_t { kVX = 0, kVW = 1, kVR = 2, kVWb = 3, kVRb = 4, kVInitH = 5, kVGx = 6, kVGh = 7,
                            // Input 8 is given its shape by the init, but the forward only counts
                            // it and never reads it.
                            kVVector = 8 };

template <class Rev>
void check_rnn_weights(const typename Rev::T* w, const typename Rev::T* r, const typename Rev::T* wb,
                       const typename Rev::T* rb, int32_t H, int32_t I) {
  if (w->ndim >= 3) QUILL_ASSERT_TEXT(dim_c(w) == 1, "DIM_C(W) == 1");
  QUILL_ASSERT_TEXT(dim_h(w) == H && dim_w(w) == I, "DIM_H(W) == rnn->num_nodes && DIM_W(W) == rnn->num_inputs");
  if (r->ndim >= 3) QUILL_ASSERT_TEXT(dim_c(r) == 1, "DIM_C(R) == 1");
  QUILL_ASSERT_TEXT(dim_h(r) == H && dim_w(r) == H, "DIM_H(R) == rnn->num_nodes && DIM_W(R) == rnn->num_nodes");
  QUILL_ASSERT_TEXT(!wb || wb->dims[0] == 0 || dim_w(wb) == H,
                    "!bias_x || bias_x->dims[0] == 0 || (DIM_W(bias_x) == rnn->num_nodes)");
  QUILL_ASSERT_TEXT(!rb || rb->dims[0] == 0 || dim_w(rb) == H,
                    "!bias_h || bias_h->dims[0] == 0 || (DIM_W(bias_h) == rnn->num_nodes)");
}

// Shapes the output and the work buffers and restarts the sequence. Nothing is shaped until the
// required tensors are present and the unit counts are accepted, so a refusal leaves all extents
// as they were.
template <class Rev>
int32_t rnn_init_vanilla(typename Rev::L* layer) {
  const typename Rev::Rnn* rec = reinterpret_cast<const typename Rev::Rnn*>(layer);
  typename Rev::T* x = in<Rev>(layer, kVX);
  typename Rev::T* w = in<Rev>(layer, kVW);
  typename Rev::T* r = in<Rev>(layer, kVR);
  typename Rev::T* gx = in<Rev>(layer, kVGx);
  typename Rev::T* gh = in<Rev>(layer, kVGh);
  typename Rev::T* h = out<Rev>(layer);
  if (!x || !w || !r || !gx || !gh || !h) return 1;
  const int32_t H = rec->num_nodes, I = rec->num_inputs;
  check_rnn_weights<Rev>(w, r, in<Rev>(layer, kVWb), in<Rev>(layer, kVRb), H, I);
  if (!recurrent_core::units_ok(H, I)) {
    log_misfit("RNN", index_of(layer), H, I);
    return 1;
  }
  // With x of [5, 1, 64], W of [1, 128, 64] and H = 128 the output becomes [5, 1, 1, 128]. The two
  // work buffers hold H values each, one product per step.
  shape<Rev>(h, {x->dims[0], w->dims[0], x->dims[1], H});
  shape<Rev>(gx, {H});
  shape<Rev>(gh, {H});
  shape<Rev>(in<Rev>(layer, kVVector), {H});
  h->run_counter = 0;
  // A zero count makes the next forward load the initial h again, so calling the init also resets
  // the recurrent state.
  layer->forward_count = 0;
  return 0;
}

// One step: R times the previous h into gh, W times x into gx, then their sum through the
// activation into h. The output buffer is itself the recurrent state, so its contents must survive
// from one call to the next.
template <class Rev>
int32_t rnn_forward_vanilla(typename Rev::L* layer) {
  const typename Rev::Rnn* rec = reinterpret_cast<const typename Rev::Rnn*>(layer);
  QUILL_ASSERT_TEXT(Rev::input_count(layer) == 9, Rev::kRnnInputsText);
  QUILL_ASSERT_TEXT(Rev::output_count(layer) == 1, Rev::kRnnOutputsText);
  typename Rev::T* x = in<Rev>(layer, kVX);
  typename Rev::T* gx = in<Rev>(layer, kVGx);
  typename Rev::T* gh = in<Rev>(layer, kVGh);
  typename Rev::T* h = out<Rev>(layer);
  const int64_t H = rec->num_nodes;
  Gemv<Rev> rh, wx;
  // Both products are planned before either is run, so a misfit in the second one returns 1 with
  // h, gh and gx untouched. The output h is the operand of the first product, which is how the
  // previous state enters the step.
  if (!gemv_plan<Rev>(in<Rev>(layer, kVR), h, in<Rev>(layer, kVRb), gh, &rh) ||
      !gemv_plan<Rev>(in<Rev>(layer, kVW), x, in<Rev>(layer, kVWb), gx, &wx))
    return 1;
  const Vec hv = vec_of(h);
  // The plans were checked against the extents of the weights, whereas the sum below works on
  // num_nodes values from the record. The two need not agree, so each buffer is measured against H
  // here as well.
  if (!recurrent_core::units_ok(H, rec->num_inputs) || hv.n < static_cast<uint64_t>(H) ||
      rh.cv.n < static_cast<uint64_t>(H) || wx.cv.n < static_cast<uint64_t>(H))
    return 1;
  // Without an initial h the first step starts from zeros (never from what the buffer held).
  if (layer->forward_count == 0) copy_or_zero<Rev>(h, in<Rev>(layer, kVInitH));
  // This product reads the previous h and therefore has to run before the sum, which overwrites h.
  // The product with W does not touch h and depends on no such order.
  gemv_run(rh, layer->flags);
  rescale<Rev>(rh.cv, gh, h);
  gemv_run(wx, layer->flags);
  rescale<Rev>(wx.cv, gx, x);
  rnn_core::sum(wx.cv.p, rh.cv.p, hv.p, H);
  // Any activation value other than RNN_ACTIVATION_RELU selects the other function; an unknown
  // value is not refused.
  rnn_core::activate(rec->activation == RNN_ACTIVATION_RELU, hv.p, hv.n, H);
  count_forward(layer);
  return 0;
}

// ---- RNN, concatenated layout ----

enum RnnConcat : int32_t { kCX = 0, kCW = 1, kCBuf = 2, kCBias = 3 };

// With 5 inputs, input 4 is the hidden-state tensor; with 6 or more, 4 is the initial h and 5
// the hidden-state tensor.
template <class Rev>
typename Rev::T* rnn_initial_h(const typename Rev::L* l) {
  // A null result makes copy_or_zero start from zeros, so a layer with 5 inputs has no way to
  // supply an initial state.
  return Rev::input_count(l) >= 6 ? in<Rev>(l, 4) : nullptr;
}
template <class Rev>
typename Rev::T* rnn_hidden_state(const typename Rev::L* l) {
  // The caller must have refused fewer than 5 inputs already: every count other than 5 asks for
  // input 5.
  return in<Rev>(l, Rev::input_count(l) == 5 ? 4 : 5);
}

// Prepares the form in which one weight matrix of H x (H + I) is applied to the previous h and x
// laid end to end. The hidden-state tensor is required and shaped here, but the forward does not
// use it: the state is carried by the output.
template <class Rev>
int32_t rnn_init_concat(typename Rev::L* layer) {
  const typename Rev::Rnn* rec = reinterpret_cast<const typename Rev::Rnn*>(layer);
  if (Rev::input_count(layer) < 5) {
    Rev::log_input_count();
    return 1;
  }
  typename Rev::T* w = in<Rev>(layer, kCW);
  typename Rev::T* buf = in<Rev>(layer, kCBuf);
  typename Rev::T* bias = in<Rev>(layer, kCBias);
  typename Rev::T* hidden = rnn_hidden_state<Rev>(layer);
  typename Rev::T* h = out<Rev>(layer);
  if (!w || !buf || !hidden || (Rev::kRnnConcatBiasRequired && !bias)) return 1;
  const int32_t H = rec->num_nodes, I = rec->num_inputs;
  // Widened before adding, because units_ok has not run yet and two large 32-bit counts could
  // overflow. For 128 cells of 64 inputs K is 192, and the weight has to be 128 x 192.
  const int64_t K = static_cast<int64_t>(H) + I;
  if (w->ndim >= 3) QUILL_ASSERT_TEXT(dim_c(w) == 1, "DIM_C(weight) == 1");
  QUILL_ASSERT_TEXT(dim_h(w) == H && dim_w(w) == K,
                    "DIM_H(weight) == rnn->num_nodes && DIM_W(weight) == rnn->num_nodes+rnn->num_inputs");
  QUILL_ASSERT_TEXT(dim_w(buf) == K, "DIM_W(B) == rnn->num_nodes+rnn->num_inputs");
  QUILL_ASSERT_TEXT(!bias || bias->dims[0] == 0 || (dim_w(bias) == H),
                    "!bias || bias->dims[0] == 0 || (DIM_W(bias) == rnn->num_nodes)");
  if (!recurrent_core::units_ok(H, I)) {
    log_misfit("RNN", index_of(layer), H, I);
    return 1;
  }
  shape<Rev>(h, {1, 1, 1, H});
  shape<Rev>(buf, {K});
  // A tensor without elements is only a placeholder and keeps its shape.
  if (hidden->num_elems != 0) shape<Rev>(hidden, {1, 1, H});
  // A planned buffer has no memory yet at init: it starts from zeros once the planner gives
  // it one (the first forward writes the initial h again).
  copy_or_zero<Rev>(buf, rnn_initial_h<Rev>(layer));
  if (h) h->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

// One step: the previous h goes to the head of the buffer, x behind it, and the weight times the
// buffer plus the bias gives the new h, which is then activated in place.
template <class Rev>
int32_t rnn_forward_concat(typename Rev::L* layer) {
  const typename Rev::Rnn* rec = reinterpret_cast<const typename Rev::Rnn*>(layer);
  if (Rev::input_count(layer) < 5) {
    Rev::log_input_count();
    return 1;
  }
  typename Rev::T* x = in<Rev>(layer, kCX);
  typename Rev::T* buf = in<Rev>(layer, kCBuf);
  typename Rev::T* bias = in<Rev>(layer, kCBias);
  typename Rev::T* h = out<Rev>(layer);
  const int64_t H = rec->num_nodes;
  if (!x || (Rev::kRnnConcatBiasRequired && !bias)) return 1;
  Gemv<Rev> wb;
  // Planned before the buffer is filled, so a refused step changes neither the buffer nor h. A
  // missing weight, buffer or output is also caught here, since only x and the bias are tested
  // above.
  if (!gemv_plan<Rev>(in<Rev>(layer, kCW), buf, bias, h, &wb)) return 1;
  if (!recurrent_core::units_ok(H, rec->num_inputs) || wb.cv.n < static_cast<uint64_t>(H)) return 1;
  // The buffer's head is the previous h: the initial one (or zeros) on the first step, so
  // that the step never reads memory the planner may have lent to another tensor since init.
  if (layer->forward_count == 0) copy_or_zero<Rev>(buf, rnn_initial_h<Rev>(layer));
  else Rev::copy(buf, h, 0);
  // x starts right behind the H state values: with H = 128 and 64 inputs it takes places 128 to
  // 191. It is copied after the state so that whatever the state copy left beyond H is replaced.
  Rev::copy(buf, x, static_cast<int32_t>(H));
  // The result goes straight into h, so the previous h must have been copied into the buffer by
  // now.
  gemv_run(wb, layer->flags);
  rnn_core::activate(rec->activation == RNN_ACTIVATION_RELU, wb.cv.p, wb.cv.n, H);
  count_forward(layer);
  return 0;
}

// ---- SVDRNN ----

// Resolves inputs 1-16 into the record's references and logs every shape that differs from
// the table; false when a required reference is missing.
template <class Rev>
bool svdrnn_resolve(typename Rev::Svd* rec, const typename Rev::L* l) {
  // The order of this table is the order of the layer's inputs: slot i is bound to input i + 1,
  // and input 0 is x. Moving an entry would bind a tensor to the wrong role, and only a differing
  // shape would show it in the log.
  auto& f = rec->refs;
  typename Rev::T** slots[] = {&f.hidden,     &f.output32,   &f.weight_h_p, &f.buf_h_p_32, &f.buf_h_p,   &f.bias_h_p,
                               &f.weight_h_z, &f.buf_h_z,    &f.bias_h_z,   &f.weight_i_p, &f.buf_i_p_32,
                               &f.buf_i_p,    &f.bias_i_p,   &f.weight_i_z, &f.buf_i_z,    &f.bias_i_z};
  for (int32_t i = 0; i < 16; ++i) *slots[i] = in<Rev>(l, i + 1);
  const int32_t H = rec->num_nodes, R = rec->svd_rank, I = rec->num_inputs;
  // Optional tensors may be null or present without elements; both skip the shape test. The
  // required ones are tested for null only, so an empty one still has its extents compared.
  auto filled = [](const typename Rev::T* t) { return t && t->num_elems != 0; };
  auto is2 = [](const typename Rev::T* t, int32_t d0, int32_t d1) { return t->dims[0] == d0 && t->dims[1] == d1; };
  if (f.hidden) QUILL_ASSERT_TEXT(dim_w(f.hidden) == H, "DIM_W(rnn->hidden) == rnn->num_nodes");
  if (filled(f.output32)) QUILL_ASSERT_TEXT(dim_w(f.output32) == H, "DIM_W(rnn->output32) == rnn->num_nodes");
  if (f.weight_h_p)
    QUILL_ASSERT_TEXT(is2(f.weight_h_p, R, H),
                      "rnn->weight_h_p->dims[0] == rnn->svd_rank && rnn->weight_h_p->dims[1] == rnn->num_nodes");
  if (filled(f.buf_h_p_32)) QUILL_ASSERT_TEXT(f.buf_h_p_32->dims[0] == R, "rnn->buf_h_p_32->dims[0] == rnn->svd_rank");
  if (f.buf_h_p) QUILL_ASSERT_TEXT(f.buf_h_p->dims[0] == R, "rnn->buf_h_p->dims[0] == rnn->svd_rank");
  if (filled(f.bias_h_p)) QUILL_ASSERT_TEXT(f.bias_h_p->dims[0] == R, "rnn->bias_h_p->dims[0] == rnn->svd_rank");
  if (f.weight_h_z)
    QUILL_ASSERT_TEXT(is2(f.weight_h_z, H, R),
                      "rnn->weight_h_z->dims[0] == rnn->num_nodes && rnn->weight_h_z->dims[1] == rnn->svd_rank");
  if (f.buf_h_z) QUILL_ASSERT_TEXT(f.buf_h_z->dims[0] == H, "rnn->buf_h_z->dims[0] == rnn->num_nodes");
  if (filled(f.bias_h_z)) QUILL_ASSERT_TEXT(f.bias_h_z->dims[0] == H, "rnn->bias_h_z->dims[0] == rnn->num_nodes");
  if (f.weight_i_p)
    QUILL_ASSERT_TEXT(is2(f.weight_i_p, R, I),
                      "rnn->weight_i_p->dims[0] == rnn->svd_rank && rnn->weight_i_p->dims[1] == rnn->num_inputs");
  if (filled(f.buf_i_p_32)) QUILL_ASSERT_TEXT(f.buf_i_p_32->dims[0] == R, "rnn->buf_i_p_32->dims[0] == rnn->svd_rank");
  if (f.buf_i_p) QUILL_ASSERT_TEXT(f.buf_i_p->dims[0] == R, "rnn->buf_i_p->dims[0] == rnn->svd_rank");
  if (filled(f.bias_i_p)) QUILL_ASSERT_TEXT(f.bias_i_p->dims[0] == R, "rnn->bias_i_p->dims[0] == rnn->svd_rank");
  if (f.weight_i_z)
    QUILL_ASSERT_TEXT(is2(f.weight_i_z, H, R),
                      "rnn->weight_i_z->dims[0] == rnn->num_nodes && rnn->weight_i_z->dims[1] == rnn->svd_rank");
  if (f.buf_i_z) QUILL_ASSERT_TEXT(f.buf_i_z->dims[0] == H, "rnn->buf_i_z->dims[0] == rnn->num_nodes");
  if (filled(f.bias_i_z)) QUILL_ASSERT_TEXT(f.bias_i_z->dims[0] == H, "rnn->bias_i_z->dims[0] == rnn->num_nodes");
  // A shape that differs does not change the result; only the nine required references do. The
  // assertion stands to the left of `&& ok` on purpose: with `ok` first, the first missing
  // reference would short-circuit the rest and they would not be logged.
  bool ok = true;
  ok = QUILL_ASSERT_TEXT(f.hidden, "rnn->hidden") && ok;
  ok = QUILL_ASSERT_TEXT(f.weight_h_p, "rnn->weight_h_p") && ok;
  ok = QUILL_ASSERT_TEXT(f.buf_h_p, "rnn->buf_h_p") && ok;
  ok = QUILL_ASSERT_TEXT(f.weight_h_z, "rnn->weight_h_z") && ok;
  ok = QUILL_ASSERT_TEXT(f.buf_h_z, "rnn->buf_h_z") && ok;
  ok = QUILL_ASSERT_TEXT(f.weight_i_p, "rnn->weight_i_p") && ok;
  ok = QUILL_ASSERT_TEXT(f.buf_i_p, "rnn->buf_i_p") && ok;
  ok = QUILL_ASSERT_TEXT(f.weight_i_z, "rnn->weight_i_z") && ok;
  ok = QUILL_ASSERT_TEXT(f.buf_i_z, "rnn->buf_i_z") && ok;
  return ok;
}

// units_ok covers only the cells and inputs, so the rank gets its own range of 1 to kMaxUnits. The
// forward asks again, because it takes the counts from the record on every call.
template <class Rev>
bool svdrnn_units_ok(const typename Rev::Svd* rec) {
  return recurrent_core::units_ok(rec->num_nodes, rec->num_inputs) && rec->svd_rank > 0 &&
         rec->svd_rank <= recurrent_core::kMaxUnits;
}

// Works on the references that svdrnn_resolve stored at load time; only x and the output are taken
// from the layer's lists. A record that never went through the loader has null references and is
// refused here.
template <class Rev>
int32_t svdrnn_init(typename Rev::L* layer) {
  const typename Rev::Svd* rec = reinterpret_cast<const typename Rev::Svd*>(layer);
  const auto& f = rec->refs;
  typename Rev::T* x = in<Rev>(layer, 0);
  typename Rev::T* h = out<Rev>(layer);
  if (!x || !h || !f.hidden || !f.weight_h_p || !f.buf_h_p || !f.weight_h_z || !f.buf_h_z || !f.weight_i_p ||
      !f.buf_i_p || !f.weight_i_z || !f.buf_i_z)
    return 1;
  const int64_t H = rec->num_nodes, R = rec->svd_rank;
  if (!svdrnn_units_ok<Rev>(rec)) {
    log_misfit("SVDRNN", index_of(layer), rec->num_nodes, rec->num_inputs);
    return 1;
  }
  shape<Rev>(h, {1, leading_product(x), H});
  // The three *_32 tensors are optional: they are shaped when present with elements and otherwise
  // left alone. The forward does not use them.
  if (f.output32 && f.output32->num_elems != 0) shape<Rev>(f.output32, {H});
  shape<Rev>(f.buf_h_z, {H});
  shape<Rev>(f.buf_i_z, {H});
  if (f.buf_h_p_32 && f.buf_h_p_32->num_elems != 0) shape<Rev>(f.buf_h_p_32, {R});
  shape<Rev>(f.buf_h_p, {R});
  if (f.buf_i_p_32 && f.buf_i_p_32->num_elems != 0) shape<Rev>(f.buf_i_p_32, {R});
  shape<Rev>(f.buf_i_p, {R});
  // The first step after init has no recurrent contribution. Without a buffer yet the fill
  // waits for the planner, which performs it once its own bookkeeping is no longer needed.
  Rev::zero(f.buf_h_z);
  h->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

// One step in two chains: the previous h through hidden, buf_h_p and buf_h_z, and x through
// buf_i_p and buf_i_z. The ends of both chains are added and activated into h. Unlike the RNN,
// this layer takes no initial h.
template <class Rev>
int32_t svdrnn_forward(typename Rev::L* layer) {
  const typename Rev::Svd* rec = reinterpret_cast<const typename Rev::Svd*>(layer);
  const auto& f = rec->refs;
  typename Rev::T* x = in<Rev>(layer, 0);
  typename Rev::T* h = out<Rev>(layer);
  Gemv<Rev> hp, hz, ip, iz;
  // All four products are planned before any runs, so a refusal leaves the state as it was.
  // buf_h_p and buf_i_p are the result of one plan and the operand of the next; that is fine here
  // because a plan records pointers and extents, not values.
  if (!h || !svdrnn_units_ok<Rev>(rec) || !gemv_plan<Rev>(f.weight_h_p, f.hidden, f.bias_h_p, f.buf_h_p, &hp) ||
      !gemv_plan<Rev>(f.weight_h_z, f.buf_h_p, f.bias_h_z, f.buf_h_z, &hz) ||
      !gemv_plan<Rev>(f.weight_i_p, x, f.bias_i_p, f.buf_i_p, &ip) ||
      !gemv_plan<Rev>(f.weight_i_z, f.buf_i_p, f.bias_i_z, f.buf_i_z, &iz))
    return 1;
  const int64_t H = rec->num_nodes;
  const Vec hv = vec_of(h);
  if (hv.n < static_cast<uint64_t>(H) || hz.cv.n < static_cast<uint64_t>(H) || iz.cv.n < static_cast<uint64_t>(H))
    return 1;
  // From the second step on, the previous output is copied to `hidden` before the sum overwrites
  // it. The first step skips both recurrent products, so their biases do not contribute to it
  // either.
  if (layer->forward_count >= 1) {
    Rev::copy(f.hidden, h, 0);
    gemv_run(hp, layer->flags);
    gemv_run(hz, layer->flags);
  } else {
    // Zeroed by the init; zeroed again here because a planned buffer may have been shared
    // with another tensor between the init and this first step.
    recurrent_core::zero(hz.cv.p, static_cast<uint64_t>(H));
  }
  // The order matters: the second product reads buf_i_p, which the first one writes.
  gemv_run(ip, layer->flags);
  gemv_run(iz, layer->flags);
  rnn_core::sum(hz.cv.p, iz.cv.p, hv.p, H);
  rnn_core::activate(rec->activation == RNN_ACTIVATION_RELU, hv.p, hv.n, H);
  count_forward(layer);
  return 0;
}

}  // namespace gru_adapter

using layer_record::new_record;

// ==== Current revision ====

struct RevCurrent : layer_record::Current {
  using Rnn = ::Rnn;
  using Svd = ::Svdrnn;
  // A concatenated RNN without a bias tensor is refused by both its init and its forward in this
  // revision. With false, as in revision 2.1, a null bias goes on to gemv_plan, which accepts it.
  static constexpr bool kRnnConcatBiasRequired = true;
  static constexpr const char* kRnnInputsText = "layer_get_input_count(layer) == 9";
  static constexpr const char* kRnnOutputsText = "layer_get_output_count(layer) == 1";
  static int32_t output_count(const Layer* l) { return layer_get_output_count(l); }
  // Binds the revision's matrix kernel to the three transposes, so that the shared arithmetic can
  // call it without knowing which revision it works for.
  static recurrent_core::KernelProduct<dw_sgemm> product(bool ta, bool tb, bool tc) { return {ta, tb, tc}; }
  static bool float_weights(const Tensor* a) { return a->data_type == DATATYPE_FLOAT32; }
  // Only float weights are multiplied; others leave the result to the bias.
  static bool multiplies(const Tensor* a, const Tensor* b, const Tensor*) {
    // Only the type of A decides; the type of B is merely printed. The message appears once per
    // product, so a layer with unsupported weights logs it on every forward call.
    if (float_weights(a)) return true;
    vok_log(kLogError, kTagQuill, "Not supported GEMM inputs A:%d, B:%d!!!", static_cast<int>(a->data_type),
            static_cast<int>(b->data_type));
    return false;
  }
  static void log_input_count() { vok_log(kLogError, kTagQuill, "%s", "unexpect number of input tensors"); }
  static void copy(Tensor* dst, const Tensor* src, int32_t offset) { copy_tensor(dst, src, offset); }
  static void zero(Tensor* t) { tensor_set_zero(t); }
};

using recurrent_tensors::in;
using recurrent_tensors::out;
using recurrent_tensors::vec_of;

// The weights are not in the order of the vanilla RNN: here the bias of W comes before R (2, then
// 3), there R comes first. The two enums cannot stand in for each other. Input 8 is shaped by the
// init and not read by the forward.
enum GruInput : int32_t { kGX = 0, kGW = 1, kGWb = 2, kGR = 3, kGRb = 4, kGInitH = 5, kGGx = 6, kGGh = 7,
                          kGExtra = 8 };

}  // namespace

// ---- GRU (vanilla form) ----

Gru* gru_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs, int32_t unused,
             int32_t reset_after) {
  // The counts are stored as given. Their range is tested by gru_init_vanilla through units_ok, so
  // a record with impossible counts can be built but not initialised.
  Gru* g = new_record<Gru>(buffer, size, flags, kLayerTypeGru);
  if (!g) return nullptr;
  g->num_nodes = num_nodes;
  g->num_inputs = num_inputs;
  g->unused = unused;
  g->reset_after = reset_after;
  return g;
}

namespace {

Layer* gru_read_f32(BlobReader& r) {
  // The pointer is not used afterwards. The view is taken for its result alone, so that a record
  // that cannot be viewed as a Gru is refused before anything is attached.
  Gru* g = nullptr;
  if (!r.view_at(0, &g)) return nullptr;
  return layer_attach(r, gru_init_vanilla, gru_forward_vanilla_f32_f32_f32, nullptr);
}

// The registry's loader: x, W and the output present and float32.
Layer* gru_read(BlobReader& r) {
  // Viewed as a plain Layer first, because only the header's tensor lists are needed to test the
  // types. Nothing has been attached at this point; gru_read_f32 then starts again from offset 0.
  Layer* l = nullptr;
  if (!r.view_at(0, &l)) return nullptr;
  const Tensor* x = layer_get_input(l, kGX);
  const Tensor* w = layer_get_input(l, kGW);
  const Tensor* h = layer_get_output(l, 0);
  if (!x || !w || !h || x->data_type != DATATYPE_FLOAT32 || w->data_type != DATATYPE_FLOAT32 ||
      h->data_type != DATATYPE_FLOAT32)
    return nullptr;
  return gru_read_f32(r);
}

}  // namespace

Layer* gru_load(uint8_t** cursor) { return layer_load_bounded<gru_read>(cursor); }
// Goes directly to gru_read_f32, so the presence and type tests of gru_read are not made: a caller
// has to know that x, W and the output are float32.
Layer* gru_load_f32_f32_f32(uint8_t** cursor) { return layer_load_bounded<gru_read_f32>(cursor); }

// Shapes the output and the gate buffers and restarts the sequence. Calling it again makes the
// next forward load the initial h once more.
int32_t gru_init_vanilla(Layer* layer) {
  using R = RevCurrent;
  const Gru* g = reinterpret_cast<const Gru*>(layer);
  Tensor* x = in<R>(layer, kGX);
  Tensor* w = in<R>(layer, kGW);
  Tensor* r = in<R>(layer, kGR);
  Tensor* gx = in<R>(layer, kGGx);
  Tensor* gh = in<R>(layer, kGGh);
  Tensor* h = out<R>(layer);
  if (!x || !w || !r || !gx || !gh || !h) return 1;
  const int64_t H = g->num_nodes, I = g->num_inputs;
  if (!recurrent_core::units_ok(H, I)) {
    gru_adapter::log_misfit("GRU", layer->index, g->num_nodes, g->num_inputs);
    return 1;
  }
  const int64_t d0 = x->dims[0], d1 = x->dims[1];
  recurrent_tensors::shape<R>(h, {d0, 1, d1, H});
  // Three blocks of H values per step: the two gates and the candidate of a GRU. With x of [10, 1,
  // 64] and H = 128 the output is [10, 1, 1, 128] and each gate buffer [10, 1, 384]. H is 64-bit,
  // so 3 * H cannot overflow.
  recurrent_tensors::shape<R>(gx, {d0, d1, 3 * H});
  recurrent_tensors::shape<R>(gh, {d0, d1, 3 * H});
  recurrent_tensors::shape<R>(in<R>(layer, kGExtra), {d0, 1, d1, H});
  h->run_counter = 0;
  layer->forward_count = 0;
  // Uses capacities and not data pointers; the forward repeats the test with the lengths of its
  // actual views. A refusal here comes after the shapes and counters were set, so those changes
  // remain.
  if (!gru_core::vanilla_fits(H, I, float_capacity(w), float_capacity(x), float_capacity(r), float_capacity(gx),
                              float_capacity(gh), float_capacity(h))) {
    gru_adapter::log_misfit("GRU", layer->index, g->num_nodes, g->num_inputs);
    return 1;
  }
  return 0;
}

int32_t gru_forward_vanilla_f32_f32_f32(Layer* layer) {
  using R = RevCurrent;
  const Gru* g = reinterpret_cast<const Gru*>(layer);
  Tensor* gx = in<R>(layer, kGGx);
  Tensor* gh = in<R>(layer, kGGh);
  Tensor* h = out<R>(layer);
  const recurrent_core::Vec x = vec_of(in<R>(layer, kGX)), w = vec_of(in<R>(layer, kGW)),
                            wb = vec_of(in<R>(layer, kGWb)), r = vec_of(in<R>(layer, kGR)),
                            rb = vec_of(in<R>(layer, kGRb)), gxv = vec_of(gx), ghv = vec_of(gh), hv = vec_of(h);
  const int64_t H = g->num_nodes, I = g->num_inputs;
  // The two biases are left out of the null test on purpose: they are optional and travel with
  // their lengths into the step.
  if (!x.p || !w.p || !r.p || !gxv.p || !ghv.p || !hv.p ||
      !gru_core::vanilla_fits(H, I, w.n, x.n, r.n, gxv.n, ghv.n, hv.n))
    return 1;
  // h is both the previous state and the result, so it is seeded once after an init and then
  // carries itself. A step refused above does not count, so the initial h is still applied by the
  // next one that succeeds.
  if (layer->forward_count == 0) recurrent_tensors::copy_or_zero<R>(h, in<R>(layer, kGInitH));
  gru_core::VanillaStep s;
  s.H = H;
  s.I = I;
  s.w = w.p;
  s.x = x.p;
  s.wb = wb.p;
  s.wb_n = wb.n;
  s.r = r.p;
  s.rb = rb.p;
  s.rb_n = rb.n;
  s.gx = gxv.p;
  s.gx_n = gxv.n;
  s.gh = ghv.p;
  s.gh_n = ghv.n;
  // Both factors are handed to the step unconditionally, whereas the RNN scales a product only
  // when its step differs from that of its operand.
  s.gx_scale = recurrent_core::step_factor(gx->step_size);
  s.gh_scale = recurrent_core::step_factor(gh->step_size);
  s.reset_after = g->reset_after != 0;
  s.h = hv.p;
  // The transposes are fixed to false: the layer flags that steer the products of the RNN and
  // SVDRNN have no effect on the GRU.
  gru_core::vanilla_step(s, RevCurrent::product(false, false, false));
  recurrent_tensors::count_forward(layer);
  return 0;
}

// ---- RNN ----

Rnn* rnn_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs, int32_t activation,
             int32_t layout_type) {
  // Activation and layout are stored without a check. An unknown layout is refused by rnn_read at
  // load time; the activation is first looked at in the forward.
  Rnn* n = new_record<Rnn>(buffer, size, flags, kLayerTypeRnn);
  if (!n) return nullptr;
  n->num_nodes = num_nodes;
  n->num_inputs = num_inputs;
  n->activation = activation;
  n->layout_type = layout_type;
  return n;
}

namespace {

Layer* rnn_read_vanilla(BlobReader& r) {
  Rnn* rnn = nullptr;
  if (!r.view_at(0, &rnn)) return nullptr;
  // Matters when rnn_load_vanilla is called directly, since rnn_read has already tested the
  // layout. rnn_read_concat has no such assertion; in revision 2.1 it is the concatenated reader
  // that asserts and the vanilla one that does not.
  QUILL_ASSERT(rnn->layout_type == RNN_LAYOUT_VANILLA);
  return layer_attach(r, rnn_init_vanilla, rnn_forward_vanilla, nullptr);
}

Layer* rnn_read_concat(BlobReader& r) {
  Rnn* rnn = nullptr;
  if (!r.view_at(0, &rnn)) return nullptr;
  return layer_attach(r, rnn_init_concat, rnn_forward_concat, nullptr);
}

// Picks the init and forward pair by the stored layout. Each reader takes its own view from offset
// 0, so nothing has to be handed over, and an unknown layout is refused before anything is
// attached.
Layer* rnn_read(BlobReader& r) {
  Rnn* rnn = nullptr;
  if (!r.view_at(0, &rnn)) return nullptr;
  if (rnn->layout_type == RNN_LAYOUT_VANILLA) return rnn_read_vanilla(r);
  if (rnn->layout_type == RNN_LAYOUT_CONCAT) return rnn_read_concat(r);
  vok_log(kLogError, kTagQuill, "%s", "unexpect RNN layout type");
  return nullptr;
}

}  // namespace

Layer* rnn_load(uint8_t** cursor) { return layer_load_bounded<rnn_read>(cursor); }
Layer* rnn_load_vanilla(uint8_t** cursor) { return layer_load_bounded<rnn_read_vanilla>(cursor); }
Layer* rnn_load_concat(uint8_t** cursor) { return layer_load_bounded<rnn_read_concat>(cursor); }

// The exported functions share their names with the templates, so the gru_adapter:: qualification
// is needed to reach the template. The readers attach these exported functions, not the templates.
int32_t rnn_init_vanilla(Layer* layer) { return gru_adapter::rnn_init_vanilla<RevCurrent>(layer); }
int32_t rnn_forward_vanilla(Layer* layer) { return gru_adapter::rnn_forward_vanilla<RevCurrent>(layer); }
int32_t rnn_init_concat(Layer* layer) { return gru_adapter::rnn_init_concat<RevCurrent>(layer); }
int32_t rnn_forward_concat(Layer* layer) { return gru_adapter::rnn_forward_concat<RevCurrent>(layer); }

void rnn_do_gemm(int32_t transA, int32_t transB, int32_t transC, const Tensor* A, const Tensor* B, const Tensor* bias,
                 Tensor* C) {
  gru_adapter::do_gemm<RevCurrent>(transA, transB, transC, A, B, bias, C);
}

// ---- SVDRNN ----

Svdrnn* svdrnn_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                   int32_t activation, int32_t svd_rank) {
  // The tensor references are not filled here. They are resolved when the record is loaded, and
  // the init returns 1 as long as a required one is null.
  Svdrnn* s = new_record<Svdrnn>(buffer, size, flags, kLayerTypeSvdrnn);
  if (!s) return nullptr;
  s->num_nodes = num_nodes;
  s->num_inputs = num_inputs;
  s->activation = activation;
  s->svd_rank = svd_rank;
  return s;
}

namespace {

// A missing required reference refuses the record and leaves the cursor where it was.
Layer* svdrnn_read(BlobReader& r) {
  Svdrnn* s = nullptr;
  if (!r.view_at(0, &s)) return nullptr;
  // Attached before the references are resolved, because svdrnn_resolve reads the tensors through
  // the layer's input list. The 17 inputs are x and the 16 tensors of its table.
  Layer* l = layer_attach(r, svdrnn_init, svdrnn_forward, nullptr);
  QUILL_ASSERT_TEXT(layer_get_input_count(l) == 17, "layer_get_input_count(layer) == 17");
  if (!gru_adapter::svdrnn_resolve<RevCurrent>(s, l)) {
    r.seek(0);
    return nullptr;
  }
  return l;
}

}  // namespace

Layer* svdrnn_load(uint8_t** cursor) { return layer_load_bounded<svdrnn_read>(cursor); }
int32_t svdrnn_init(Layer* layer) { return gru_adapter::svdrnn_init<RevCurrent>(layer); }
int32_t svdrnn_forward(Layer* layer) { return gru_adapter::svdrnn_forward<RevCurrent>(layer); }

// ==== Revision 2.1 ====

namespace {

struct RevV2P1 : layer_record::V2P1 {
  using Rnn = Rnn_V2P1;
  using Svd = Svdrnn_V2P1;
  static constexpr bool kRnnConcatBiasRequired = false;
  static constexpr const char* kRnnInputsText = "layer->inputs->count == 9";
  static constexpr const char* kRnnOutputsText = "layer->outputs->count == 1";
  static int32_t output_count(const Layer_V2P1* l) { return layer_get_output_count_v2p1(l); }
  static recurrent_core::KernelProduct<dw_sgemm_v2p1> product(bool ta, bool tb, bool tc) { return {ta, tb, tc}; }
  // Since this is constant, gemv_plan demands buffers for A and B whenever A has rows to multiply,
  // whatever their data type.
  static bool float_weights(const Tensor_V2P1*) { return true; }  // no type check in this revision
  static bool multiplies(const Tensor_V2P1*, const Tensor_V2P1*, const Tensor_V2P1* c) {
    // The outcome of the assertion is not used: the product is made in either case.
    QUILL_ASSERT_TEXT(c->elem_size == 4, "C->elem_size == 4");
    return true;
  }
  static void log_input_count() { QUILL_ASSERT_TEXT(false, "0 && \"unexpect number of input tensors\""); }
  static void copy(Tensor_V2P1* dst, const Tensor_V2P1* src, int32_t offset) { copy_tensor_v2p1(dst, src, offset); }
  static void zero(Tensor_V2P1* t) { tensor_set_zero_v2p1(t); }
};

// Only x is looked up by index in this form; the forward takes the other seven inputs from the
// references stored at load time.
enum GruInputV2P1 : int32_t { kG2X = 0 };

}  // namespace

// ---- GRU (concatenated form) ----

Gru_V2P1* gru_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                       uint32_t word) {
  Gru_V2P1* g = new_record<Gru_V2P1>(buffer, size, flags, kLayerTypeGru, word);
  if (!g) return nullptr;
  g->num_nodes = num_nodes;
  g->num_inputs = num_inputs;
  return g;
}

namespace {

Layer_V2P1* gru_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Gru_V2P1* g = nullptr;
  if (!r.view_at(0, &g)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, gru_init_v2p1, gru_forward_v2p1, nullptr);
  QUILL_ASSERT_TEXT(layer_get_input_count_v2p1(l) == 8, "info->inputs->count == 8");
  // The table follows the input order, from input 1 to input 7; note that the candidate buffer
  // comes before the gate buffer. A missing tensor does not refuse the record, unlike in the
  // SVDRNN: the forward returns 1 when one of them has no buffer.
  Tensor_V2P1** refs[] = {&g->gate_weight, &g->gate_bias, &g->cand_weight, &g->cand_bias,
                          &g->cand_buf,    &g->gate_buf,  &g->concat_buf};
  for (int32_t i = 0; i < 7; ++i) *refs[i] = in<RevV2P1>(l, i + 1);
  return l;
}

}  // namespace

Layer_V2P1* gru_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<gru_read_v2p1>(cursor, desc);
}

// Clearing the output here is the only reset of the recurrent state: this form has no initial h,
// and its forward does not look at forward_count. x may be missing at this point, in which case
// the middle extent is 1.
int32_t gru_init_v2p1(Layer_V2P1* layer) {
  using R = RevV2P1;
  const Gru_V2P1* g = reinterpret_cast<const Gru_V2P1*>(layer);
  const Tensor_V2P1* x = in<R>(layer, kG2X);
  Tensor_V2P1* h = out<R>(layer);
  if (!h) return 1;
  const int64_t H = g->num_nodes, I = g->num_inputs;
  if (!recurrent_core::units_ok(H, I)) {
    gru_adapter::log_misfit("GRU", layer->index, g->num_nodes, g->num_inputs);
    return 1;
  }
  recurrent_tensors::shape<R>(h, {1, x ? recurrent_tensors::leading_product(x) : 1, H});
  R::zero(h);
  h->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

int32_t gru_forward_v2p1(Layer_V2P1* layer) {
  using R = RevV2P1;
  const Gru_V2P1* g = reinterpret_cast<const Gru_V2P1*>(layer);
  const Tensor_V2P1* gate_buf = g->gate_buf;
  const recurrent_core::Vec x = vec_of(in<R>(layer, kG2X)), h = vec_of(out<R>(layer)), gw = vec_of(g->gate_weight),
                            gb = vec_of(g->gate_bias), cw = vec_of(g->cand_weight), cb = vec_of(g->cand_bias),
                            cand = vec_of(g->cand_buf), gates = vec_of(gate_buf), buf = vec_of(g->concat_buf);
  const int64_t H = g->num_nodes, I = g->num_inputs;
  // Both biases are required in this form, while the vanilla GRU runs without them.
  if (!x.p || !h.p || !gw.p || !gb.p || !cw.p || !cb.p || !cand.p || !gates.p || !buf.p ||
      !gru_core::concat_fits(H, I, gw.n, cw.n, buf.n, gates.n, cand.n, h.n))
    return 1;
  // Builds the previous h followed by x, for example values 0 to 127 and 128 to 191 for 128 cells
  // of 64 inputs. The state goes first because its view may be longer than H; x then replaces the
  // surplus.
  recurrent_core::copy_bounded(buf.p, buf.n, h.p, h.n);
  // The subtraction is unsigned and would wrap for a buffer shorter than H, so this line has to
  // stay behind the concat_fits test.
  recurrent_core::copy_bounded(buf.p + H, buf.n - static_cast<uint64_t>(H), x.p, x.n);
  QUILL_ASSERT_TEXT(gate_buf->elem_size == 4, "C->elem_size == 4");
  gru_core::ConcatStep s;
  s.H = H;
  s.I = I;
  s.gate_w = gw.p;
  s.gate_b = gb.p;
  s.gate_b_n = gb.n;
  s.cand_w = cw.p;
  s.cand_b = cb.p;
  s.cand_b_n = cb.n;
  s.buf = buf.p;
  s.gates = gates.p;
  s.gates_n = gates.n;
  s.cand = cand.p;
  s.cand_n = cand.n;
  s.h = h.p;
  gru_core::concat_step(s, R::product(false, false, false));
  recurrent_tensors::count_forward(layer);
  return 0;
}

// ---- RNN ----

Rnn_V2P1* rnn_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                       int32_t activation, int32_t layout_type, uint32_t word) {
  // `word` is only passed on to new_record; the other values are stored unchecked, as in the
  // current revision.
  Rnn_V2P1* n = new_record<Rnn_V2P1>(buffer, size, flags, kLayerTypeRnn, word);
  if (!n) return nullptr;
  n->num_nodes = num_nodes;
  n->num_inputs = num_inputs;
  n->activation = activation;
  n->layout_type = layout_type;
  return n;
}

namespace {

Layer_V2P1* rnn_read_vanilla_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Rnn_V2P1* rnn = nullptr;
  if (!r.view_at(0, &rnn)) return nullptr;
  return layer_attach_v2p1(r, desc, rnn_init_vanilla_v2p1, rnn_forward_vanilla_v2p1, nullptr);
}

Layer_V2P1* rnn_read_concat_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Rnn_V2P1* rnn = nullptr;
  if (!r.view_at(0, &rnn)) return nullptr;
  // Reached with another layout only through rnn_load_concat_v2p1, because rnn_read_v2p1
  // dispatches on the same field.
  QUILL_ASSERT(rnn->layout_type == RNN_LAYOUT_CONCAT);
  return layer_attach_v2p1(r, desc, rnn_init_concat_v2p1, rnn_forward_concat_v2p1, nullptr);
}

Layer_V2P1* rnn_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Rnn_V2P1* rnn = nullptr;
  if (!r.view_at(0, &rnn)) return nullptr;
  if (rnn->layout_type == RNN_LAYOUT_VANILLA) return rnn_read_vanilla_v2p1(r, desc);
  if (rnn->layout_type == RNN_LAYOUT_CONCAT) return rnn_read_concat_v2p1(r, desc);
  // This revision reports the unknown layout through an assertion that is always false; the null
  // result is what refuses the record.
  QUILL_ASSERT_TEXT(false, "0 && \"unexpect RNN layout type\"");
  return nullptr;
}

}  // namespace

Layer_V2P1* rnn_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<rnn_read_v2p1>(cursor, desc);
}
Layer_V2P1* rnn_load_vanilla_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<rnn_read_vanilla_v2p1>(cursor, desc);
}
Layer_V2P1* rnn_load_concat_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<rnn_read_concat_v2p1>(cursor, desc);
}

// Both revisions instantiate the same templates, so a change to one of them alters this revision
// too. A difference between the two belongs in RevCurrent and RevV2P1.
int32_t rnn_init_vanilla_v2p1(Layer_V2P1* layer) { return gru_adapter::rnn_init_vanilla<RevV2P1>(layer); }
int32_t rnn_forward_vanilla_v2p1(Layer_V2P1* layer) { return gru_adapter::rnn_forward_vanilla<RevV2P1>(layer); }
int32_t rnn_init_concat_v2p1(Layer_V2P1* layer) { return gru_adapter::rnn_init_concat<RevV2P1>(layer); }
int32_t rnn_forward_concat_v2p1(Layer_V2P1* layer) { return gru_adapter::rnn_forward_concat<RevV2P1>(layer); }

void rnn_do_gemm_v2p1(int32_t transA, int32_t transB, int32_t transC, const Tensor_V2P1* A, const Tensor_V2P1* B,
                      const Tensor_V2P1* bias, Tensor_V2P1* C) {
  gru_adapter::do_gemm<RevV2P1>(transA, transB, transC, A, B, bias, C);
}

// ---- SVDRNN ----

Svdrnn_V2P1* svdrnn_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                             int32_t activation, int32_t svd_rank, uint32_t word) {
  Svdrnn_V2P1* s = new_record<Svdrnn_V2P1>(buffer, size, flags, kLayerTypeSvdrnn, word);
  if (!s) return nullptr;
  s->num_nodes = num_nodes;
  s->num_inputs = num_inputs;
  s->activation = activation;
  s->svd_rank = svd_rank;
  return s;
}

namespace {

Layer_V2P1* svdrnn_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Svdrnn_V2P1* s = nullptr;
  if (!r.view_at(0, &s)) return nullptr;
  // The same order as in the current revision: attach, then resolve through the attached layer,
  // and on a missing reference go back to offset 0 so that the record is not consumed.
  Layer_V2P1* l = layer_attach_v2p1(r, desc, svdrnn_init_v2p1, svdrnn_forward_v2p1, nullptr);
  QUILL_ASSERT_TEXT(layer_get_input_count_v2p1(l) == 17, "info->inputs->count == 17");
  if (!gru_adapter::svdrnn_resolve<RevV2P1>(s, l)) {
    r.seek(0);
    return nullptr;
  }
  return l;
}

}  // namespace

Layer_V2P1* svdrnn_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<svdrnn_read_v2p1>(cursor, desc);
}
int32_t svdrnn_init_v2p1(Layer_V2P1* layer) { return gru_adapter::svdrnn_init<RevV2P1>(layer); }
int32_t svdrnn_forward_v2p1(Layer_V2P1* layer) { return gru_adapter::svdrnn_forward<RevV2P1>(layer); }
