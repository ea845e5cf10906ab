// Broadcasting arithmetic of both runtime revisions: constructors, loaders and forwards of
// Add, Sub, Mul, Div and Pow. Every forward is one template over the revision's header access
// (layer_record::Current, V2P1) and its step-size rules; the walks and their bounds are
// arithmetic_core.h. Revision 2.1 differs in its log texts and in Add's step rule (the one
// Sub has). Step sizes are applied while reading: the operand tensors are never written.
#include "quill/layers/arithmetic/arithmetic.h"

#include <cstdint>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor_copy.h"
#include "quill/layers/arithmetic/arithmetic_core.h"

namespace arithmetic_adapter {

using arithmetic_core::Op;
using arithmetic_core::Reader;
using arithmetic_core::Refusal;

// Bridges either revision's tensor to the planner, which sees only this description and no tensor
// type.
template <class T>
arithmetic_core::Shape shape_of(const T* t) {
  arithmetic_core::Shape s;
  s.ndim = static_cast<int32_t>(t->ndim);
  // Dimensions and strides are borrowed, not copied, so the Shape must not outlive the tensor.
  s.dims = t->dims;
  s.strides = t->strides;
  s.elems = static_cast<uint64_t>(t->num_elems);
  // The byte size comes from the buffer's capacity at four bytes per float, independently of the
  // stored element count: room for 6 floats gives 24.
  s.bytes = float_capacity(t) * 4;
  return s;
}

// The stored rank is not bounded by loading: 0 to MAX_NDIM is what the shape arrays hold.
template <class T>
bool rank_ok(const T* t) {
  // Widening to 64 bits makes the test hold for a signed or an unsigned rank field: -1 fails the
  // first comparison, 4294967295 the second.
  return static_cast<int64_t>(t->ndim) >= 0 && static_cast<int64_t>(t->ndim) <= MAX_NDIM;
}

template <class T>
int32_t last_dim(const T* t) {
  // A rank of 0 counts as width 1, which also avoids reading dims[-1].
  return t->ndim > 0 ? t->dims[t->ndim - 1] : 1;
}

// a (input 0), b (the record's input 1) and c (output 0), each with a float buffer.
template <class Rev>
struct Operands {
  // The pointers start null and ok starts false, so each early return below leaves the operands
  // marked unfit.
  typename Rev::T *a = nullptr, *b = nullptr, *c = nullptr;
  FloatBuf ab, bb, cb;
  bool ok = false;
  explicit Operands(typename Rev::L* layer) {
    a = Rev::in(layer);
    // b is taken from the binary record itself and not from the input list, so the layer passed in
    // must be the head of a Rev::BL record.
    b = reinterpret_cast<typename Rev::BL*>(layer)->b;
    c = Rev::out(layer);
    // This test has to precede rank_ok, which dereferences the tensors.
    if (!Rev::usable(a) || !Rev::usable(b) || !Rev::usable(c)) return;
    if (!rank_ok(a) || !rank_ok(b) || !rank_ok(c)) return;  // before any dims[ndim - k]
    ab = float_buf(a), bb = float_buf(b), cb = float_buf(c);
    // Only the presence of the three buffers is settled here. How their sizes relate is left to
    // the planner or, for the flat forms of Add, to a minimum over the counts.
    ok = ab.p && bb.p && cb.p;
  }
};

template <class Rev>
void log_refusal(const typename Rev::L* layer, const char* type, Refusal r) {
  // The numeric value of the Refusal is the index, so these texts must follow the order of its
  // enumerators, and a new enumerator needs a text at the matching place.
  static const char* const kWhy[] = {"", "bad shape", "operand extent neither 1 nor the output's",
                                     "leading dimensions broadcast in part", "more work than output elements",
                                     "access outside a tensor"};
  vok_log(kLogError, kTagQuill, "%s[%d]: refused, %s\n", type, static_cast<int>(layer->index),
          kWhy[static_cast<int>(r)]);
}

// The row scheme's checks on the last dimension (logged as the text has them); the walk
// itself refuses what they would make unsafe.
template <class T>
void log_row_widths(const T* a, const T* b, const T* c) {
  // A width of 1 means the operand is repeated along the row and is exempt. Widths 8, 1 and 8 for
  // a, b and c pass, 8, 4 and 8 are logged, and when a and b are both 1 nothing is checked.
  const int32_t wa = last_dim(a), wb = last_dim(b), wc = last_dim(c);
  // The branches have no braces, so QUILL_ASSERT_TEXT must stay a macro that expands to a single
  // statement, or the else chain would break.
  if (wa != 1 && wb != 1)
    QUILL_ASSERT_TEXT(wa == wc && wb == wc, "DIM_W(a) == DIM_W(c) && DIM_W(b) == DIM_W(c)");
  else if (wa != 1)
    QUILL_ASSERT_TEXT(wa == wc, "DIM_W(a) == DIM_W(c)");
  else if (wb != 1)
    QUILL_ASSERT_TEXT(wb == wc, "DIM_W(b) == DIM_W(c)");
}

// Sub's and Pow's contiguity checks.
template <class T>
void log_rows_contiguous(const T* a, const T* b, const T* c) {
  auto contiguous = [](const T* t) {
    // Strides are in bytes: a 2 x 3 tensor of 4-byte elements needs strides[0] = 12. The rank test
    // comes first because strides[ndim - 2] does not exist below rank 2, and the product is formed
    // in 64 bits so that it cannot wrap at 32.
    return t->ndim < 2 || static_cast<int64_t>(t->strides[t->ndim - 2]) ==
                              static_cast<int64_t>(last_dim(t)) * static_cast<int64_t>(t->elem_size);
  };
  QUILL_ASSERT_TEXT(contiguous(a), "a->ndim == 1 || STRIDE_H(a) == DIM_W(a) * a->elem_size");
  QUILL_ASSERT_TEXT(contiguous(b), "b->ndim == 1 || STRIDE_H(b) == DIM_W(b) * b->elem_size");
  QUILL_ASSERT_TEXT(contiguous(c), "c->ndim == 1 || STRIDE_H(c) == DIM_W(c) * c->elem_size");
}

// Rev::reader(layer-type, operand, c): the revision's step rule for the type.
template <class Rev, Op O>
int32_t walk_forward(typename Rev::L* layer, const char* type, bool rows) {
  // Shared path of the broadcasting forwards: collect the operands, log mismatches, plan, then
  // run. A return of 1 always comes before the walk, so the layer's forward count stays unchanged
  // and no output has been written.
  Operands<Rev> o(layer);
  if (!o.a || !o.b || !o.c) return 1;
  if (!o.ok) return 1;
  // Add and Div pass rows as true; Sub, Mul and Pow pass false and skip these width checks. The
  // same flag also selects the scheme inside plan_walk.
  if (rows) log_row_widths(o.a, o.b, o.c);
  if (O == Op::kSub || O == Op::kPow) log_rows_contiguous(o.a, o.b, o.c);
  if (O == Op::kPow) QUILL_ASSERT_TEXT(o.a->data_type == DATATYPE_FLOAT32, "a->data_type == DATATYPE_FLOAT32");
  arithmetic_core::Walk w;
  // The planner works on shapes alone and fills w, so it must accept them before run_walk touches
  // a float; w is not used after a refusal.
  const Refusal r = arithmetic_core::plan_walk(shape_of(o.a), shape_of(o.b), shape_of(o.c), rows, &w);
  if (r != Refusal::kNone) {
    log_refusal<Rev>(layer, type, r);
    return 1;
  }
  // Each reader is built from an operand and the output, because the step rules compare the
  // operand's step_size_q with that of c.
  const Reader ra = Rev::template reader<O>(o.a, o.c), rb = Rev::template reader<O>(o.b, o.c);
  arithmetic_core::run_walk<O>(w, o.ab.p, ra, o.bb.p, rb, o.cb.p);
  layer_record::count_forward(layer);
  return 0;
}

// Add without broadcasting: elements are paired by their position in the buffers, so no walk is
// planned and strides are not consulted. It relies on add_form having picked this forward for
// suitable shapes.
template <class Rev>
int32_t add_flat_forward(typename Rev::L* layer, bool scalar) {
  Operands<Rev> o(layer);
  if (!o.a || !o.b || !o.c) return 1;
  if (!o.ok) return 1;
  const Reader ra = Rev::template reader<Op::kAdd>(o.a, o.c), rb = Rev::template reader<Op::kAdd>(o.b, o.c);
  // Every element of c that a (and b, element by element) also holds.
  uint64_t n = o.cb.n < o.ab.n ? o.cb.n : o.ab.n;
  // In the scalar form b does not limit n. With 12 floats in a and c and one in b, all 12 are
  // written.
  if (scalar) {
    QUILL_ASSERT_TEXT(o.b->ndim == 1, "binary->input->ndim == 1");
    // The single value is read below, so an empty b has to be turned away first.
    if (o.bb.n == 0) return 1;
    // b goes through its reader once, before the loop, so its step rule is applied a single time
    // and the result is added to each element of a.
    arithmetic_core::add_scalar(o.ab.p, ra, arithmetic_core::read(rb, o.bb.p), o.cb.p, n);
  } else {
    QUILL_ASSERT_TEXT(o.a->num_elems == o.b->num_elems, "binary->input->num_elems == a->num_elems");
    // In the flat form b limits the count too: 12 floats in a and c but 10 in b give 10 sums, and
    // the elements of c past those keep their old values.
    if (o.bb.n < n) n = o.bb.n;
    arithmetic_core::add_flat(o.ab.p, ra, o.bb.p, rb, o.cb.p, n);
  }
  layer_record::count_forward(layer);
  return 0;
}

// Equal element counts are not enough: 2 x 3 and 3 x 2 both hold 6 but pair different positions,
// so each dimension is compared.
template <class T>
bool same_shape(const T* a, const T* b) {
  if (a->ndim != b->ndim || a->num_elems != b->num_elems) return false;
  // This runs at load, before any rank_ok test, so the loop stops at MAX_NDIM to stay inside the
  // dims arrays.
  for (int32_t i = 0; i < static_cast<int32_t>(a->ndim) && i < MAX_NDIM; ++i)
    if (a->dims[i] != b->dims[i]) return false;
  return true;
}

// The outcome is turned into a forward pointer by the Add loaders and is not worked out again on
// later calls.
enum class AddForm { kFlat, kScalar, kRows };

// Add's choice of forward at load. The arrangements the row scheme was not meant for (a
// one-element a, or b of higher rank) are logged and still take the row scheme: its checks
// refuse what it cannot broadcast.
template <class T>
AddForm add_form(const T* a, const T* b, const T* c) {
  // The order of the tests matters: two one-element tensors of rank 1 match both this case and the
  // next and take the flat form.
  if (same_shape(a, b)) return AddForm::kFlat;
  // Only rank 1 qualifies. A b of shape 1 x 1 against an a of 4 x 5 also holds one element but
  // falls through to the row scheme.
  if (b->ndim == 1 && b->num_elems == 1) {
    QUILL_ASSERT_TEXT(a->ndim == c->ndim, "a->ndim == c->ndim");
    return AddForm::kScalar;
  }
  // The lower-rank operand here is b, for example a of 2 x 3 x 4 with b of 3 x 4.
  if (a->ndim >= b->ndim) {
    QUILL_ASSERT_TEXT(a->ndim == c->ndim, "a->ndim == c->ndim");
    return AddForm::kRows;
  }
  QUILL_ASSERT_TEXT(b->ndim == c->ndim, "b->ndim == c->ndim");
  QUILL_ASSERT_TEXT(false, "0");
  return AddForm::kRows;
}

}  // namespace arithmetic_adapter

// ==== Current revision ====

namespace {

using arithmetic_core::Op;
using arithmetic_core::Reader;
using layer_record::new_record;

// Binds the shared templates to the current records: BL lets Operands reach b, and reader holds
// the step rule of each operation.
struct RevCurrent : layer_record::Current {
  using BL = BinaryLayer;
  template <Op O>
  static Reader reader(const Tensor* x, const Tensor* c) {
    if (O == Op::kSub)
      return arithmetic_core::step_reader(x->step_size, static_cast<int32_t>(x->step_size_q),
                                          static_cast<int32_t>(c->step_size_q));
    // Add differs from Sub in also telling its reader whether this operand is DATATYPE_INT32. The
    // answer can differ between a and b, as each gets its own reader.
    if (O == Op::kAdd)
      return arithmetic_core::int32_reader(x->data_type == DATATYPE_INT32, x->step_size,
                                           static_cast<int32_t>(x->step_size_q), static_cast<int32_t>(c->step_size_q));
    // Mul, Div and Pow get a default reader that is given no step sizes, so differing steps have
    // no influence on their result.
    return Reader{};
  }
};

// The record is attached with add_forward as a provisional choice, since the shapes that decide
// the form can only be examined once the tensors are reachable.
Layer* add_read(BlobReader& r) {
  BinaryLayer* bl = binary_attach(r, layer_init_with_same_output_type, add_forward);
  if (!bl) return nullptr;
  Layer* l = &bl->base;
  const Tensor* a = layer_get_input(l, 0);
  const Tensor* c = layer_get_output(l, 0);
  // All three tensors are needed from here on, as add_form dereferences each of them.
  if (!a || !bl->b || !c) return nullptr;
  QUILL_ASSERT_TEXT(a->data_type == DATATYPE_ACCU_TYPE, "a->data_type==DATATYPE_ACCU_TYPE");
  // The enumerators are all listed, so a new AddForm needs a case here and in add_read_v2p1;
  // without one the layer would keep the provisional add_forward.
  switch (arithmetic_adapter::add_form(a, bl->b, c)) {
    case arithmetic_adapter::AddForm::kFlat: l->forward = add_forward; break;
    case arithmetic_adapter::AddForm::kScalar: l->forward = add_scalar_forward; break;
    case arithmetic_adapter::AddForm::kRows: l->forward = add_broadcasting_forward; break;
  }
  return l;
}

// Div has a single forward, so nothing is selected here. The forward ignores step sizes, which
// makes this the place where a difference between the three tensors is reported.
Layer* div_read(BlobReader& r) {
  BinaryLayer* bl = binary_attach(r, layer_init_with_same_output_type, div_broadcasting_forward);
  if (!bl) return nullptr;
  Layer* l = &bl->base;
  const Tensor* a = layer_get_input(l, 0);
  const Tensor* c = layer_get_output(l, 0);
  if (!a || !bl->b || !c) return nullptr;
  QUILL_ASSERT_TEXT(a->step_size_q == c->step_size_q, "input->step_size_q == output->step_size_q");
  QUILL_ASSERT_TEXT(a->step_size_q == bl->b->step_size_q, "input->step_size_q == input1->step_size_q");
  QUILL_ASSERT_TEXT(a->data_type == DATATYPE_ACCU_TYPE, "input->data_type==DATATYPE_ACCU_TYPE");
  return l;
}

// Sub, Mul and Pow: input 0 must exist; its type is checked (logged only).
template <LayerOp Forward>
Layer* walk_read(BlobReader& r, const char* type_check) {
  BinaryLayer* bl = binary_attach(r, layer_init_with_same_output_type, Forward);
  if (!bl) return nullptr;
  // Only input 0 is looked at while loading. A missing b or output is caught on each call, where
  // Operands leaves ok false and the forward returns 1.
  const Tensor* a = layer_get_input(&bl->base, 0);
  if (!a) return nullptr;
  QUILL_ASSERT_TEXT(a->data_type == DATATYPE_ACCU_TYPE, type_check);
  return &bl->base;
}
// layer_load_bounded takes its reader as a template argument and calls it without a text, so these
// wrappers bind both the forward and the message.
Layer* sub_read(BlobReader& r) { return walk_read<sub_forward>(r, "input->data_type == DATATYPE_ACCU_TYPE"); }
Layer* mul_read(BlobReader& r) { return walk_read<mul_forward>(r, "input->data_type == DATATYPE_ACCU_TYPE"); }
Layer* pow_read(BlobReader& r) {
  return walk_read<pow_forward>(r, "tensor_input->data_type == DATATYPE_ACCU_TYPE");
}

}  // namespace

// The five constructors produce the same record type, and the layer type constant is all that
// tells the results apart.
BinaryLayer* add_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<BinaryLayer>(buffer, size, flags, kLayerTypeAdd);
}
BinaryLayer* sub_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<BinaryLayer>(buffer, size, flags, kLayerTypeSub);
}
BinaryLayer* mul_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<BinaryLayer>(buffer, size, flags, kLayerTypeMul);
}
BinaryLayer* div_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<BinaryLayer>(buffer, size, flags, kLayerTypeDiv);
}
BinaryLayer* pow_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<BinaryLayer>(buffer, size, flags, kLayerTypePow);
}

// The public loaders add nothing of their own: the reader named in the template argument attaches
// the record and picks or fixes its forward.
Layer* add_load(uint8_t** cursor) { return layer_load_bounded<add_read>(cursor); }
Layer* sub_load(uint8_t** cursor) { return layer_load_bounded<sub_read>(cursor); }
Layer* mul_load(uint8_t** cursor) { return layer_load_bounded<mul_read>(cursor); }
Layer* div_load(uint8_t** cursor) { return layer_load_bounded<div_read>(cursor); }
Layer* pow_load(uint8_t** cursor) { return layer_load_bounded<pow_read>(cursor); }

// The flag selects how b is used: false pairs it element by element, true reads one value from it
// for the whole of a.
int32_t add_forward(Layer* layer) { return arithmetic_adapter::add_flat_forward<RevCurrent>(layer, false); }
int32_t add_scalar_forward(Layer* layer) { return arithmetic_adapter::add_flat_forward<RevCurrent>(layer, true); }
int32_t add_broadcasting_forward(Layer* layer) {
  // The text serves only to name the layer in a refusal message, while true asks for the row
  // scheme.
  return arithmetic_adapter::walk_forward<RevCurrent, Op::kAdd>(layer, "Add", true);
}
int32_t div_broadcasting_forward(Layer* layer) {
  return arithmetic_adapter::walk_forward<RevCurrent, Op::kDiv>(layer, "Div", true);
}
// Sub, Mul and Pow plan their walk with rows set to false, so they differ from each other in the
// operation, in its reader and in the extra checks that walk_forward makes for Sub and Pow.
int32_t sub_forward(Layer* layer) { return arithmetic_adapter::walk_forward<RevCurrent, Op::kSub>(layer, "Sub", false); }
int32_t mul_forward(Layer* layer) { return arithmetic_adapter::walk_forward<RevCurrent, Op::kMul>(layer, "Mul", false); }
int32_t pow_forward(Layer* layer) { return arithmetic_adapter::walk_forward<RevCurrent, Op::kPow>(layer, "Pow", false); }

// ==== Revision 2.1 ====

namespace {

// The 2.1 counterpart of RevCurrent. The data type of an operand plays no part in its choice of
// reader.
struct RevV2P1 : layer_record::V2P1 {
  using BL = BinaryLayer_V2P1;
  template <Op O>
  static Reader reader(const Tensor_V2P1* x, const Tensor_V2P1* c) {
    if (O == Op::kSub || O == Op::kAdd) return arithmetic_core::step_reader(x->step_size, x->step_size_q, c->step_size_q);
    return Reader{};
  }
};

Layer_V2P1* add_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  BinaryLayer_V2P1* bl = binary_attach_v2p1(r, desc, layer_init_with_same_output_type_v2p1, add_forward_v2p1);
  if (!bl) return nullptr;
  Layer_V2P1* l = &bl->base;
  const Tensor_V2P1 *a = l->input, *c = l->output;
  // Usable asks for more than a non-null pointer: a bit-packed tensor also fails it, so such an
  // Add is refused at load instead of on its first call.
  if (!RevV2P1::usable(a) || !RevV2P1::usable(bl->b) || !RevV2P1::usable(c)) return nullptr;
  QUILL_ASSERT_TEXT(a->data_type == DATATYPE_ACCU_TYPE, "a->data_type == DATATYPE_ACCU_TYPE");
  // Same decision as in the current revision, with the 2.1 forwards stored in the record; add_form
  // is a template and reads only fields that both tensor types have.
  switch (arithmetic_adapter::add_form(a, bl->b, c)) {
    case arithmetic_adapter::AddForm::kFlat: l->forward = add_forward_v2p1; break;
    case arithmetic_adapter::AddForm::kScalar: l->forward = add_scalar_forward_v2p1; break;
    case arithmetic_adapter::AddForm::kRows: l->forward = add_broadcasting_forward_v2p1; break;
  }
  return l;
}

Layer_V2P1* div_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  BinaryLayer_V2P1* bl =
      binary_attach_v2p1(r, desc, layer_init_with_same_output_type_v2p1, div_broadcasting_forward_v2p1);
  if (!bl) return nullptr;
  Layer_V2P1* l = &bl->base;
  const Tensor_V2P1 *a = l->input, *c = l->output;
  // Each of the three is dereferenced by the checks that follow, so all must pass first.
  if (!RevV2P1::usable(a) || !RevV2P1::usable(bl->b) || !RevV2P1::usable(c)) return nullptr;
  QUILL_ASSERT_TEXT(a->step_size_q == c->step_size_q, "layer->input->step_size_q == layer->output->step_size_q");
  QUILL_ASSERT_TEXT(a->step_size_q == bl->b->step_size_q,
                    "layer->input->step_size_q == layer->inputs->plist[1]->tensor->step_size_q");
  QUILL_ASSERT_TEXT(a->data_type == DATATYPE_ACCU_TYPE, "layer->input->data_type == DATATYPE_ACCU_TYPE");
  return l;
}

// The three users share one message text, so this template can serve directly as the reader and
// needs no wrapper for each type.
template <LayerOp_V2P1 Forward>
Layer_V2P1* walk_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  BinaryLayer_V2P1* bl = binary_attach_v2p1(r, desc, layer_init_with_same_output_type_v2p1, Forward);
  if (!bl) return nullptr;
  const Tensor_V2P1* a = bl->base.input;
  // As in walk_read, b and the output are not examined until the forward runs.
  if (!RevV2P1::usable(a)) return nullptr;
  QUILL_ASSERT_TEXT(a->data_type == DATATYPE_ACCU_TYPE, "layer->input->data_type == DATATYPE_ACCU_TYPE");
  return &bl->base;
}

}  // namespace

// As for the current revision, except that the caller's header word is handed on as the last
// argument.
BinaryLayer_V2P1* add_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<BinaryLayer_V2P1>(buffer, size, flags, kLayerTypeAdd, word);
}
BinaryLayer_V2P1* sub_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<BinaryLayer_V2P1>(buffer, size, flags, kLayerTypeSub, word);
}
BinaryLayer_V2P1* mul_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<BinaryLayer_V2P1>(buffer, size, flags, kLayerTypeMul, word);
}
BinaryLayer_V2P1* div_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<BinaryLayer_V2P1>(buffer, size, flags, kLayerTypeDiv, word);
}
BinaryLayer_V2P1* pow_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<BinaryLayer_V2P1>(buffer, size, flags, kLayerTypePow, word);
}

Layer_V2P1* add_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<add_read_v2p1>(cursor, desc);
}
Layer_V2P1* div_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<div_read_v2p1>(cursor, desc);
}
Layer_V2P1* sub_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  // The inner template fixes the forward at compile time, and the resulting function becomes the
  // reader of the bounded loader.
  return layer_load_bounded_v2p1<walk_read_v2p1<sub_forward_v2p1>>(cursor, desc);
}
Layer_V2P1* mul_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<walk_read_v2p1<mul_forward_v2p1>>(cursor, desc);
}
Layer_V2P1* pow_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<walk_read_v2p1<pow_forward_v2p1>>(cursor, desc);
}

int32_t add_forward_v2p1(Layer_V2P1* layer) { return arithmetic_adapter::add_flat_forward<RevV2P1>(layer, false); }
int32_t add_scalar_forward_v2p1(Layer_V2P1* layer) {
  return arithmetic_adapter::add_flat_forward<RevV2P1>(layer, true);
}
int32_t add_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  // The name is the same as in the current revision, so a refusal message does not show which
  // revision the layer belongs to.
  return arithmetic_adapter::walk_forward<RevV2P1, Op::kAdd>(layer, "Add", true);
}
int32_t div_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  return arithmetic_adapter::walk_forward<RevV2P1, Op::kDiv>(layer, "Div", true);
}
int32_t sub_forward_v2p1(Layer_V2P1* layer) {
  return arithmetic_adapter::walk_forward<RevV2P1, Op::kSub>(layer, "Sub", false);
}
int32_t mul_forward_v2p1(Layer_V2P1* layer) {
  return arithmetic_adapter::walk_forward<RevV2P1, Op::kMul>(layer, "Mul", false);
}
int32_t pow_forward_v2p1(Layer_V2P1* layer) {
  // Pow makes the most checks on each call: contiguous rows for all three tensors and
  // DATATYPE_FLOAT32 for a, both ahead of planning.
  return arithmetic_adapter::walk_forward<RevV2P1, Op::kPow>(layer, "Pow", false);
}
