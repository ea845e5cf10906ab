// LSTM layer of both runtime revisions: constructors, loaders, inits and forwards of the
// concatenated and vanilla layouts. The inits and forwards are one template each over the
// revision's header access (layer_record.h) extended with the few rules the revisions differ
// in; the cell arithmetic is lstm_core.h. Revision 2.1 differs in this: tensors from the
// layer's input list, the concatenated bias optional, the concatenated initial states applied
// by the init, no type check before a product (the gate buffer's element size is asserted
// instead), and smaller sets of tensors required at init.
#include "quill/layers/lstm/lstm.h"

#include <cstdint>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor_copy.h"
#include "quill/layers/lstm/lstm_core.h"
#include "quill/layers/lstm/recurrent_tensors.h"
#include "quill/math/blas_cpu.h"

// ==== Adapters shared by the revisions ====
namespace {
namespace lstm_adapter {

using recurrent_core::Vec;
using namespace recurrent_tensors;

// Input positions.
enum Concat : int32_t { kCX = 0, kCW = 1, kCBias = 2, kCState = 3, kCGates = 4, kCBuf = 5, kCInitH = 6, kCInitC = 7,
                        // A layer with six inputs ends at kCBuf. Positions 6 to 8 belong to the
                        // form with ten, and position 9 is not read by this code.
                        kCVector = 8 };
// Position 7 has no name and is not read. The initial cell state comes before the initial output
// here, the reverse of the concatenated order, so the two enums cannot be swapped.
enum Vanilla : int32_t { kVX = 0, kVW = 1, kVR = 2, kVWb = 3, kVRb = 4, kVInitC = 5, kVInitH = 6, kVState = 8,
                         kVGx = 9, kVGh = 10, kVVector = 11, kVTrace = 12 };

// Valid only for a layer whose header starts an LSTM record of the same revision, since the cast
// itself checks nothing.
template <class Rev>
const typename Rev::Rec* record(const typename Rev::L* l) {
  return reinterpret_cast<const typename Rev::Rec*>(l);
}

// Only reports; the caller still has to return 1.
template <class Rev>
void log_misfit(const typename Rev::L* l) {
  const typename Rev::Rec* r = record<Rev>(l);
  vok_log(kLogError, kTagQuill, "LSTM[%lld]: tensors do not fit %d cells of %d inputs\n", index_of(l), r->num_nodes,
          r->num_inputs);
}

// ---- Concatenated layout ----

template <class Rev>
bool concat_trace(const typename Rev::T* gates) {
  // The leading dimension alone selects trace mode. The ndim test keeps dims[0] from being read on
  // a tensor without dimensions.
  return gates->ndim >= 1 && gates->dims[0] == 12;
}

template <class Rev>
int32_t init_concat(typename Rev::L* layer) {
  const typename Rev::Rec* rec = record<Rev>(layer);
  typename Rev::T* x = in<Rev>(layer, kCX);
  typename Rev::T* c = in<Rev>(layer, kCState);
  typename Rev::T* gates = in<Rev>(layer, kCGates);
  typename Rev::T* buf = in<Rev>(layer, kCBuf);
  typename Rev::T* h = out<Rev>(layer);
  if (!c || !buf) return 1;
  // Where the revision does not require them, x, gates and h can still be null below, which is why
  // the shape calls and the capacity check test them.
  if (Rev::kInitRequiresAll && (!x || !gates || !h)) return 1;
  const int64_t H = rec->num_nodes, I = rec->num_inputs;
  if (!recurrent_core::units_ok(H, I)) {
    log_misfit<Rev>(layer);
    return 1;
  }
  // With x of {1, 1, 3}, H = 4 and I = 3, the state becomes {1, 1, 4}, the gates {4, 1, 4}, the
  // buffer {1, 1, 7} and the output {1, 1, 1, 4}.
  if (x) shape<Rev>(c, {1, x->dims[1], H});
  if (gates) shape<Rev>(gates, {4, 1, H});
  shape<Rev>(buf, {1, 1, H + I});
  shape<Rev>(in<Rev>(layer, kCVector), {H});
  if (x && h) shape<Rev>(h, {x->dims[0], 1, x->dims[1], H});
  if (h) h->run_counter = 0;
  // A count of zero makes the next forward treat its call as the first step, so running init again
  // restarts the sequence.
  layer->forward_count = 0;
  if (Rev::kConcatStatesAtInit) {
    // The first forward does not copy the output over this buffer, so what is placed at its front
    // now serves as h_prev for step one.
    copy_or_zero<Rev>(buf, Rev::initial_state(in<Rev>(layer, kCInitH)));
    copy_or_zero<Rev>(c, Rev::initial_state(in<Rev>(layer, kCInitC)));
  }
  // The arguments false and 0 leave the weights out of this check; forward checks them once it
  // knows whether a product will run.
  if (gates && h &&
      !lstm_core::concat_fits(H, I, false, 0, float_capacity(buf), float_capacity(gates), concat_trace<Rev>(gates),
                              float_capacity(c), float_capacity(h))) {
    log_misfit<Rev>(layer);
    return 1;
  }
  return 0;
}

// Runs one step: checks every buffer, loads the initial states if this is the first call and the
// revision does it here, gathers [h_prev; x] and hands the pointers to the core. All refusals come
// before the first write, so a failed call leaves the sequence where it was.
template <class Rev>
int32_t forward_concat(typename Rev::L* layer) {
  const typename Rev::Rec* rec = record<Rev>(layer);
  typename Rev::T* x = in<Rev>(layer, kCX);
  typename Rev::T* w = in<Rev>(layer, kCW);
  typename Rev::T* bias = in<Rev>(layer, kCBias);
  typename Rev::T* c = in<Rev>(layer, kCState);
  typename Rev::T* gates = in<Rev>(layer, kCGates);
  typename Rev::T* buf = in<Rev>(layer, kCBuf);
  typename Rev::T* h = out<Rev>(layer);
  if (!x || !w || !c || !gates || !buf || !h || (Rev::kConcatBiasRequired && !bias)) return 1;
  const int64_t H = rec->num_nodes, I = rec->num_inputs;
  const bool trace = concat_trace<Rev>(gates);
  const Vec wv = vec_of(w), bv = vec_of(bias), cv = vec_of(c), gv = vec_of(gates), kv = vec_of(buf),
            hv = vec_of(h);
  // The working buffers are checked first without weights, because they are used even when the
  // product is skipped.
  if (!cv.p || !gv.p || !kv.p || !hv.p || !lstm_core::concat_fits(H, I, false, 0, kv.n, gv.n, trace, cv.n, hv.n))
    return 1;
  // Evaluated once and kept, since the revision's test may log or assert. Weights without data
  // also skip the product.
  const bool multiply = Rev::multiplies(w, buf, gates) && wv.p;
  // Only a step that multiplies needs enough weights, so their count is checked separately.
  if (multiply && !lstm_core::concat_fits(H, I, true, wv.n, kv.n, gv.n, trace, cv.n, hv.n)) return 1;
  // This has to come before x is copied in, because loading the initial state may zero the buffer.
  if (!Rev::kConcatStatesAtInit && layer->forward_count == 0) {
    copy_or_zero<Rev>(buf, in<Rev>(layer, kCInitH));
    copy_or_zero<Rev>(c, in<Rev>(layer, kCInitC));
  }
  // From the second call on, the last output becomes h_prev. On the first call this copy would
  // replace the initial state just loaded.
  if (layer->forward_count >= 1) Rev::copy(buf, h, 0);
  // The offset H puts x right behind the state: with H = 4 and I = 3, h_prev takes floats 0 to 3
  // and x takes 4 to 6.
  Rev::copy(buf, x, static_cast<int32_t>(H));
  lstm_core::ConcatStep s;
  s.H = H;
  s.I = I;
  // A null weight pointer tells the core to skip the product and use the gate buffer as it stands.
  s.w = multiply ? wv.p : nullptr;
  s.buf = kv.p;
  s.bias = bv.p;
  s.bias_n = bv.n;
  s.gates = gv.p;
  s.gates_n = gv.n;
  s.trace = trace;
  s.gate_scale = recurrent_core::step_factor(gates->step_size);
  s.c = cv.p;
  s.h = hv.p;
  // The concatenated layout does not transpose; the layer's flags are not consulted, unlike in the
  // vanilla forward.
  lstm_core::concat_step(s, Rev::product(false, false, false));
  // Reached only after a completed step, so a refused first call is still treated as the first one
  // when repeated.
  count_forward(layer);
  return 0;
}

// ---- Vanilla layout ----

template <class Rev>
int32_t init_vanilla(typename Rev::L* layer) {
  const typename Rev::Rec* rec = record<Rev>(layer);
  typename Rev::T* x = in<Rev>(layer, kVX);
  typename Rev::T* w = in<Rev>(layer, kVW);
  typename Rev::T* c = in<Rev>(layer, kVState);
  typename Rev::T* gx = in<Rev>(layer, kVGx);
  typename Rev::T* gh = in<Rev>(layer, kVGh);
  typename Rev::T* v = in<Rev>(layer, kVVector);
  typename Rev::T* h = out<Rev>(layer);
  // The weights are needed even at init, because their leading dimension also leads the state's
  // shape and is the second one of the output's.
  if (!w) return 1;
  if (Rev::kInitRequiresAll && (!x || !c || !gx || !gh || !v || !h)) return 1;
  const int64_t H = rec->num_nodes, I = rec->num_inputs;
  if (!recurrent_core::units_ok(H, I)) {
    log_misfit<Rev>(layer);
    return 1;
  }
  if (x) shape<Rev>(c, {w->dims[0], x->dims[1], H});
  // Each product buffer holds four gate blocks of H values, so H = 4 gives 16 floats in gx and 16
  // in gh.
  shape<Rev>(gx, {4 * H});
  shape<Rev>(gh, {4 * H});
  shape<Rev>(v, {H});
  if (x) shape<Rev>(h, {x->dims[0], w->dims[0], x->dims[1], H});
  if (h) h->run_counter = 0;
  // In both revisions the vanilla initial states are loaded by the forward that sees this zero,
  // not by init.
  layer->forward_count = 0;
  const typename Rev::T* trace = in<Rev>(layer, kVTrace);
  // The weights are again left out. A layer without a trace tensor is checked without trace space.
  if (c && gx && gh && h &&
      !lstm_core::vanilla_fits(H, I, false, 0, 0, false, 0, float_capacity(gx), float_capacity(gh), trace != nullptr,
                               float_capacity(trace), float_capacity(c), float_capacity(h))) {
    log_misfit<Rev>(layer);
    return 1;
  }
  return 0;
}

// Runs one step with separate products: w with x goes into gx, and r with the previous output goes
// into gh, before the cell combines them. The output tensor carries h_prev between calls, so
// nothing else may change it during a sequence.
template <class Rev>
int32_t forward_vanilla(typename Rev::L* layer) {
  const typename Rev::Rec* rec = record<Rev>(layer);
  typename Rev::T* x = in<Rev>(layer, kVX);
  typename Rev::T* w = in<Rev>(layer, kVW);
  typename Rev::T* r = in<Rev>(layer, kVR);
  typename Rev::T* wb = in<Rev>(layer, kVWb);
  typename Rev::T* rb = in<Rev>(layer, kVRb);
  typename Rev::T* c = in<Rev>(layer, kVState);
  typename Rev::T* gx = in<Rev>(layer, kVGx);
  typename Rev::T* gh = in<Rev>(layer, kVGh);
  typename Rev::T* trace = in<Rev>(layer, kVTrace);
  typename Rev::T* h = out<Rev>(layer);
  // kVVector is tested only for being there; its data is not used in this step. The bias wb is not
  // required, while rb is.
  if (!x || !w || !r || !rb || !c || !gx || !gh || !in<Rev>(layer, kVVector) || !h) return 1;
  const int64_t H = rec->num_nodes, I = rec->num_inputs;
  const Vec xv = vec_of(x), wv = vec_of(w), rv = vec_of(r), wbv = vec_of(wb), rbv = vec_of(rb), cv = vec_of(c),
            gxv = vec_of(gx), ghv = vec_of(gh), tv = vec_of(trace), hv = vec_of(h);
  // A trace tensor that is present but has no data is refused, not treated as absent.
  if (!cv.p || !gxv.p || !ghv.p || !hv.p || (trace && !tv.p) ||
      !lstm_core::vanilla_fits(H, I, false, 0, 0, false, 0, gxv.n, ghv.n, trace != nullptr, tv.n, cv.n, hv.n))
    return 1;
  // The two products are decided separately, so one can run while the other leaves its buffer as
  // it is.
  const bool mul_r = Rev::multiplies(r, h, gh) && rv.p;
  const bool mul_w = Rev::multiplies(w, x, gx) && wv.p && xv.p;
  // The second check adds the operands of the products that will really run; a skipped product
  // sets no demand on its weights.
  if (!lstm_core::vanilla_fits(H, I, mul_w, wv.n, xv.n, mul_r, rv.n, gxv.n, ghv.n, trace != nullptr, tv.n, cv.n,
                               hv.n))
    return 1;
  // The initial output goes into h itself, because the recurrent product reads h_prev from there.
  // Later calls find the previous step's result in place.
  if (layer->forward_count == 0) {
    copy_or_zero<Rev>(h, in<Rev>(layer, kVInitH));
    copy_or_zero<Rev>(c, in<Rev>(layer, kVInitC));
  }
  lstm_core::VanillaStep s;
  s.H = H;
  s.I = I;
  s.w = mul_w ? wv.p : nullptr;
  s.r = mul_r ? rv.p : nullptr;
  s.wb = wbv.p;
  s.wb_n = wbv.n;
  s.rb = rbv.p;
  s.rb_n = rbv.n;
  s.x = xv.p;
  s.gx = gxv.p;
  s.gx_n = gxv.n;
  s.gh = ghv.p;
  s.gh_n = ghv.n;
  s.gx_scale = recurrent_core::step_factor(gx->step_size);
  s.gh_scale = recurrent_core::step_factor(gh->step_size);
  s.trace = trace ? tv.p : nullptr;
  s.c = cv.p;
  s.h = hv.p;
  const uint32_t f = layer->flags;
  // The three transpose flags are reduced to booleans and apply to both products, since the core
  // gets a single product object.
  lstm_core::vanilla_step(s, Rev::product(f & RNN_FLAG_TRANS_A, f & RNN_FLAG_TRANS_B, f & RNN_FLAG_TRANS_C));
  count_forward(layer);
  return 0;
}

}  // namespace lstm_adapter

using layer_record::new_record;

// ==== Current revision ====

struct RevCurrent : layer_record::Current {
  using Rec = Lstm;
  // Init refuses a layer that lacks a required working tensor, so the null tests in the shared
  // init matter only to the other revision.
  static constexpr bool kInitRequiresAll = true;
  static constexpr bool kConcatBiasRequired = true;
  // The initial states wait for the first forward, which recognizes itself by a forward_count of
  // zero.
  static constexpr bool kConcatStatesAtInit = false;
  static recurrent_core::KernelProduct<dw_sgemm> product(bool ta, bool tb, bool tc) { return {ta, tb, tc}; }
  // Only float weights are multiplied; others leave the product's buffer as it is.
  static bool multiplies(const Tensor* a, const Tensor* b, const Tensor*) {
    // Only the type of the weights decides; the type of the second operand appears in the log line
    // but is not tested.
    if (a->data_type == DATATYPE_FLOAT32) return true;
    vok_log(kLogError, kTagQuill, "Not supported GEMM inputs A:%d, B:%d!!!", static_cast<int>(a->data_type),
            static_cast<int>(b->data_type));
    return false;
  }
  static void copy(Tensor* dst, const Tensor* src, int32_t offset) { copy_tensor(dst, src, offset); }
  static void zero(Tensor* t) { tensor_set_zero(t); }
  // The shared init names this function in an ordinary if, so it has to compile here although that
  // branch is not taken in this revision.
  static const Tensor* initial_state(const Tensor* t) { return t; }
};

}  // namespace

Lstm* lstm_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
               int32_t layout_type) {
  Lstm* l = new_record<Lstm>(buffer, size, flags, kLayerTypeLstm);
  // A null record is passed on before any field is written.
  if (!l) return nullptr;
  l->num_nodes = num_nodes;
  l->num_inputs = num_inputs;
  l->layout_type = layout_type;
  return l;
}

namespace {

// A forward call handles a single step, so the leading dimension of the input has to be 1.
// Position 0 is the input in both layouts, which lets both loaders use this check.
void check_first_dim(const Layer* l) {
  const Tensor* x = layer_get_input(l, lstm_adapter::kCX);
  if (x) QUILL_ASSERT_TEXT(x->dims[0] == 1, "input->dims[0] == 1");
}

Layer* read_vanilla(BlobReader& r) {
  Lstm* rec = nullptr;
  // The view is taken only to make sure a whole LSTM record can be read at the start of the blob;
  // the pointer is not used further.
  if (!r.view_at(0, &rec)) return nullptr;
  Layer* l = layer_attach(r, lstm_init_vanilla, lstm_forward_vanilla, nullptr);
  check_first_dim(l);
  // Thirteen inputs cover positions 0 to 12, the last being the trace.
  QUILL_ASSERT_TEXT(layer_get_input_count(l) == 13, "layer_get_input_count(layer) == 13");
  return l;
}

Layer* read_concat(BlobReader& r) {
  Lstm* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  Layer* l = layer_attach(r, lstm_init_concat, lstm_forward_concat, nullptr);
  check_first_dim(l);
  const int32_t n = layer_get_input_count(l);
  // Six inputs stop at the concatenation buffer; ten add the optional initial states and vector.
  QUILL_ASSERT_TEXT(n == 6 || n == 10, "(layer_get_input_count(layer) == 6) || (layer_get_input_count(layer) == 10)");
  return l;
}

// Looks at the stored layout and then gives the same reader to the matching loader, which views
// the record again from offset 0. An unknown layout attaches nothing.
Layer* read(BlobReader& r) {
  Lstm* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  if (rec->layout_type == RNN_LAYOUT_VANILLA) return read_vanilla(r);
  if (rec->layout_type == RNN_LAYOUT_CONCAT) return read_concat(r);
  vok_log(kLogError, kTagQuill, "%s", "unexpect LSTM layout type");
  return nullptr;
}

}  // namespace

Layer* lstm_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }
// This entry and the next fix the layout themselves and do not look at the stored layout_type, so
// the caller has to know it.
Layer* lstm_load_vanilla(uint8_t** cursor) { return layer_load_bounded<read_vanilla>(cursor); }
Layer* lstm_load_concat(uint8_t** cursor) { return layer_load_bounded<read_concat>(cursor); }

// These plain functions give each template instance an address that the loaders can attach to the
// layer.
int32_t lstm_init_concat(Layer* layer) { return lstm_adapter::init_concat<RevCurrent>(layer); }
int32_t lstm_init_vanilla(Layer* layer) { return lstm_adapter::init_vanilla<RevCurrent>(layer); }
int32_t lstm_forward_concat(Layer* layer) { return lstm_adapter::forward_concat<RevCurrent>(layer); }
int32_t lstm_forward_vanilla(Layer* layer) { return lstm_adapter::forward_vanilla<RevCurrent>(layer); }

// ==== Revision 2.1 ====

namespace {

struct RevV2P1 : layer_record::V2P1 {
  using Rec = Lstm_V2P1;
  // Init goes ahead without some working tensors; forward then refuses the call if one it needs is
  // still missing.
  static constexpr bool kInitRequiresAll = false;
  static constexpr bool kConcatBiasRequired = false;
  // The states are in place after init, so the concatenated forward must not load them again at
  // count zero.
  static constexpr bool kConcatStatesAtInit = true;
  static recurrent_core::KernelProduct<dw_sgemm_v2p1> product(bool ta, bool tb, bool tc) { return {ta, tb, tc}; }
  // No type check in this revision: the product is always computed.
  static bool multiplies(const Tensor_V2P1*, const Tensor_V2P1*, const Tensor_V2P1* c) {
    // The element size checked is that of the product's destination; the weights' type is not
    // looked at. The product is then skipped only when an operand has no data.
    QUILL_ASSERT_TEXT(c->elem_size == 4, "C->elem_size == 4");
    return true;
  }
  static void copy(Tensor_V2P1* dst, const Tensor_V2P1* src, int32_t offset) { copy_tensor_v2p1(dst, src, offset); }
  static void zero(Tensor_V2P1* t) { tensor_set_zero_v2p1(t); }
  // The concatenated init copies an initial state only from a tensor without stored data of
  // its own (flag bit 2); one with stored data leaves the state to start from zeros.
  static const Tensor_V2P1* initial_state(const Tensor_V2P1* t) {
    return t && (t->flags & TENSOR_FLAG_NO_STORAGE) ? t : nullptr;
  }
};

}  // namespace

Lstm_V2P1* lstm_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                         int32_t layout_type, uint32_t word) {
  Lstm_V2P1* l = new_record<Lstm_V2P1>(buffer, size, flags, kLayerTypeLstm, word);
  if (!l) return nullptr;
  l->num_nodes = num_nodes;
  l->num_inputs = num_inputs;
  l->layout_type = layout_type;
  return l;
}

namespace {

void check_first_dim_v2p1(const Layer_V2P1* l) {
  // The input comes from the layer header and is checked only if usable, so other inputs pass
  // without this assertion.
  if (RevV2P1::usable(l->input)) QUILL_ASSERT_TEXT(l->input->dims[0] == 1, "layer->layer.input->dims[0] == 1");
}

// Works like the current revision's vanilla loader, with the layer's description passed along so
// that the attach step can use it.
Layer_V2P1* read_vanilla_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Lstm_V2P1* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, lstm_init_vanilla_v2p1, lstm_forward_vanilla_v2p1, nullptr);
  check_first_dim_v2p1(l);
  QUILL_ASSERT_TEXT(layer_get_input_count_v2p1(l) == 13, "info->inputs->count == 13");
  return l;
}

Layer_V2P1* read_concat_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Lstm_V2P1* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, lstm_init_concat_v2p1, lstm_forward_concat_v2p1, nullptr);
  check_first_dim_v2p1(l);
  const int32_t n = layer_get_input_count_v2p1(l);
  QUILL_ASSERT_TEXT(n == 6 || n == 10, "(info->inputs->count == 6) || (info->inputs->count == 10)");
  return l;
}

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Lstm_V2P1* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  if (rec->layout_type == RNN_LAYOUT_VANILLA) return read_vanilla_v2p1(r, desc);
  if (rec->layout_type == RNN_LAYOUT_CONCAT) return read_concat_v2p1(r, desc);
  // An unknown layout raises an assertion here instead of a log line; the null return covers the
  // case where execution continues after it.
  QUILL_ASSERT_TEXT(false, "0 && \"unexpect LSTM layout type\"");
  return nullptr;
}

}  // namespace

Layer_V2P1* lstm_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}
// As in the current revision, the loaders that name a layout bypass the check of layout_type.
Layer_V2P1* lstm_load_vanilla_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_vanilla_v2p1>(cursor, desc);
}
Layer_V2P1* lstm_load_concat_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_concat_v2p1>(cursor, desc);
}

// For this revision the concatenated init also fills the buffer and the cell state, so calling it
// in mid-sequence discards both.
int32_t lstm_init_concat_v2p1(Layer_V2P1* layer) { return lstm_adapter::init_concat<RevV2P1>(layer); }
int32_t lstm_init_vanilla_v2p1(Layer_V2P1* layer) { return lstm_adapter::init_vanilla<RevV2P1>(layer); }
int32_t lstm_forward_concat_v2p1(Layer_V2P1* layer) { return lstm_adapter::forward_concat<RevV2P1>(layer); }
int32_t lstm_forward_vanilla_v2p1(Layer_V2P1* layer) { return lstm_adapter::forward_vanilla<RevV2P1>(layer); }
