// Pointwise activation layers of both runtime revisions: constructors, loaders and forwards of
// Relu, HardTanh, Clip, Tanh, Sigmoid, Log, Sqrt and Exp, and the exported relu /
// relu_inplace. One forward template per rule serves both record layouts (the adapters
// below); the arithmetic is activation_core.h, and each forward covers the elements both
// tensors hold. Revision 2.1 differs in this: Relu is fmax(x, 0); Sigmoid takes its argument
// through copy_tensor_v2p1 (the input is scaled only when the two tensors' steps differ);
// HardTanh and Clip always see the plain layout (the channels-last option lives in an
// auxiliary record that loading leaves empty); bit-packed tensors are refused.
#include "quill/layers/activation/activation.h"

#include "quill/core/float_view.h"
#include "quill/core/network.h"
#include "quill/core/plain_layer.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor_copy.h"
#include "quill/layers/activation/activation_core.h"

#include <cstdint>
#include "quill/core/layer_record.h"

// ==== Adapters shared by the revisions ====
namespace activation_adapter {

// HardTanh and Clip records (R) with their bounds (V: int32_t or float); `word` is the 2.1
// header word.
template <class R, class V, class... Word>
R* bounds_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, V min_value, V max_value, Word... word) {
  R* r = layer_record::new_record<R>(buffer, size, flags, type, word...);
  if (!r) return nullptr;
  r->min_value = min_value;
  r->max_value = max_value;
  return r;
}

// Elements of the pass: what both buffers hold (0 when either has no float buffer).
inline uint64_t common_count(const FloatBuf& in, const FloatBuf& out) { return in.n < out.n ? in.n : out.n; }

// Input and output as floats; false when either is missing (or, in 2.1, bit-packed).
template <class Rev>
bool operands(const typename Rev::L* l, FloatBuf* in, FloatBuf* out) {
  const typename Rev::T* i = Rev::in(l);
  const typename Rev::T* o = Rev::out(l);
  if (!Rev::usable(i) || !Rev::usable(o)) return false;
  *in = float_buf(i);
  *out = float_buf(o);
  return true;
}

// Tanh, Sigmoid, Log, Sqrt and Exp with the input's step size as prescale.
template <class Rev, activation_core::Fn F>
int32_t map_forward(typename Rev::L* layer) {
  FloatBuf ib, ob;
  if (!operands<Rev>(layer, &ib, &ob)) return 1;
  const typename Rev::T* in = Rev::in(layer);
  QUILL_ASSERT_TEXT(in->data_type == DATATYPE_ACCU_TYPE, "input->data_type==DATATYPE_ACCU_TYPE");
  activation_core::map_prescaled<F>(ib.p, ob.p, common_count(ib, ob), in->step_size);
  layer_record::count_forward(layer);
  return 0;
}

// HardTanh and Clip. Rev::clamp_count gives the forward count the pass is chosen by and
// Rev::channels_last whether the input is stored channels-last.
template <class Rev>
int32_t clamp_forward(typename Rev::L* layer, float lo, float hi) {
  FloatBuf ib, ob;
  if (!operands<Rev>(layer, &ib, &ob)) return 1;
  const typename Rev::T* in = Rev::in(layer);
  const activation_core::ChwView v = activation_core::chw_of(static_cast<int32_t>(in->ndim), in->dims);
  const activation_core::ClampPass p =
      activation_core::clamp_pass(IS_INCREMENTAL(layer), Rev::clamp_count(layer), Rev::channels_last(layer), v);
  if (!activation_core::clamp_run(ib.p, ob.p, common_count(ib, ob), v, p, lo, hi)) return 1;
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace activation_adapter

// ==== Current revision ====

namespace {

using activation_core::Fn;

using layer_record::count_forward;
using layer_record::new_record;

struct RevCurrent : layer_record::Current {
  // The 16-bit count wraps; read unsigned so that the column stays inside the tensor.
  static uint64_t clamp_count(const Layer* l) { return static_cast<uint16_t>(l->forward_count); }
  static bool channels_last(const Layer* l) { return (l->flags & ACTIVATION_FLAG_CHANNELS_LAST) != 0; }
};

// HardTanh and Clip records: the bounds follow the header.
template <class R, LayerOp Forward>
Layer* read_bounds(BlobReader& r) {
  R* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  return layer_attach(r, layer_init_with_same_output_type, Forward, nullptr);
}

using activation_adapter::common_count;

}  // namespace

// ---- Relu ----

int32_t relu_forward(Layer* layer) {
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  QUILL_ASSERT_TEXT(in->num_elems == out->num_elems, "input->num_elems == output->num_elems");
  relu(out, in);
  count_forward(layer);
  return 0;
}

int32_t relu(Tensor* dst, const Tensor* src) {
  if (!dst || !src) return 0;
  QUILL_ASSERT_TEXT(src->data_type == DATATYPE_ACCU_TYPE, "src->data_type == DATATYPE_ACCU_TYPE");
  const FloatBuf ib = float_buf(src), ob = float_buf(dst);
  activation_core::relu_zero_point(ib.p, ob.p, common_count(ib, ob), static_cast<float>(src->zero));
  return 0;
}

void relu_inplace(Tensor* t) {
  const FloatBuf b = float_buf(t);
  activation_core::relu_in_place(b.p, b.n);
}

// ---- HardTanh and Clip ----

HardTanh* hardtanh_new(void* buffer, uint32_t* size, uint32_t flags, int32_t min_value, int32_t max_value) {
  return activation_adapter::bounds_new<HardTanh>(buffer, size, flags, kLayerTypeHardTanh, min_value, max_value);
}
Layer* hardtanh_load(uint8_t** cursor) { return layer_load_bounded<read_bounds<HardTanh, hardtanh_forward>>(cursor); }
int32_t hardtanh_forward(Layer* layer) {
  const HardTanh* h = reinterpret_cast<const HardTanh*>(layer);
  return activation_adapter::clamp_forward<RevCurrent>(layer, static_cast<float>(h->min_value),
                                                static_cast<float>(h->max_value));
}

Clip* clip_new(void* buffer, uint32_t* size, uint32_t flags, float min_value, float max_value) {
  return activation_adapter::bounds_new<Clip>(buffer, size, flags, kLayerTypeClip, min_value, max_value);
}
Layer* clip_load(uint8_t** cursor) { return layer_load_bounded<read_bounds<Clip, clip_forward>>(cursor); }
int32_t clip_forward(Layer* layer) {
  const Clip* c = reinterpret_cast<const Clip*>(layer);
  return activation_adapter::clamp_forward<RevCurrent>(layer, c->min_value, c->max_value);
}

// ---- Tanh, Sigmoid, Log, Sqrt, Exp (constructors and loaders: the plain rows below) ----

int32_t tanh_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kTanh>(layer); }

int32_t sigmoid_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kSigmoid>(layer); }

int32_t log_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kLog>(layer); }

int32_t sqrt_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kSqrt>(layer); }

int32_t exp_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kExp>(layer); }

// ==== Revision 2.1 ====

namespace {

using activation_core::Fn;

using layer_record::count_forward;
using layer_record::new_record;

struct RevV2P1 : layer_record::V2P1 {
  static uint64_t clamp_count(const Layer_V2P1* l) { return l->forward_count; }
  static bool channels_last(const Layer_V2P1*) { return false; }  // see the file comment
};

template <class R, LayerOp_V2P1 Forward>
Layer_V2P1* read_bounds_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  R* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  return layer_attach_v2p1(r, desc, layer_init_with_same_output_type_v2p1, Forward, nullptr);
}

using activation_adapter::common_count;

bool operands(const Layer_V2P1* l, FloatBuf* in, FloatBuf* out) {
  return activation_adapter::operands<RevV2P1>(l, in, out);
}

}  // namespace

// ---- Relu ----
int32_t relu_forward_v2p1(Layer_V2P1* layer) {
  FloatBuf ib, ob;
  if (!operands(layer, &ib, &ob)) return 1;
  activation_core::relu_fmax(ib.p, ob.p, common_count(ib, ob));
  count_forward(layer);
  return 0;
}

// ---- HardTanh and Clip ----

HardTanh_V2P1* hardtanh_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t min_value, int32_t max_value,
                                 uint32_t word) {
  return activation_adapter::bounds_new<HardTanh_V2P1>(buffer, size, flags, kLayerTypeHardTanh, min_value, max_value,
                                                       word);
}
Layer_V2P1* hardtanh_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_bounds_v2p1<HardTanh_V2P1, hardtanh_forward_v2p1>>(cursor, desc);
}
int32_t hardtanh_forward_v2p1(Layer_V2P1* layer) {
  const HardTanh_V2P1* h = reinterpret_cast<const HardTanh_V2P1*>(layer);
  return activation_adapter::clamp_forward<RevV2P1>(layer, static_cast<float>(h->min_value),
                                                static_cast<float>(h->max_value));
}

Clip_V2P1* clip_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, float min_value, float max_value,
                         uint32_t word) {
  return activation_adapter::bounds_new<Clip_V2P1>(buffer, size, flags, kLayerTypeClip, min_value, max_value, word);
}
Layer_V2P1* clip_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_bounds_v2p1<Clip_V2P1, clip_forward_v2p1>>(cursor, desc);
}
int32_t clip_forward_v2p1(Layer_V2P1* layer) {
  const Clip_V2P1* c = reinterpret_cast<const Clip_V2P1*>(layer);
  return activation_adapter::clamp_forward<RevV2P1>(layer, c->min_value, c->max_value);
}

// ---- Tanh, Sigmoid, Log, Sqrt, Exp (constructors and loaders: the plain rows below) ----

int32_t tanh_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<RevV2P1, Fn::kTanh>(layer); }

int32_t sigmoid_forward_v2p1(Layer_V2P1* layer) {
  FloatBuf ib, ob;
  if (!operands(layer, &ib, &ob)) return 1;
  copy_tensor_v2p1(layer->output, layer->input, 0);
  activation_core::map_in_place<Fn::kSigmoid>(ob.p, ob.n);
  count_forward(layer);
  return 0;
}

int32_t log_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<RevV2P1, Fn::kLog>(layer); }

int32_t sqrt_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<RevV2P1, Fn::kSqrt>(layer); }

int32_t exp_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<RevV2P1, Fn::kExp>(layer); }

// ==== Constructors and loaders of the plain types (both revisions) ====

#define QUILL_PLAIN_LAYER(id, Name, stem, check) QUILL_PLAIN_LAYER_DEFINITIONS(id, Name, stem, check)
#include "quill/core/family_table.h"
#include "quill/layers/activation/activation.inc"
#include "quill/core/family_table_end.h"
