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

// The common loader step. `check` runs on the input and output before the cursor moves on;
// `needs_tensors`: a missing input or output makes the load return null (after advancing).
template <class R>
Layer* load(uint8_t** cursor, LayerOp forward, void (*check)(const Tensor* in, const Tensor* out),
            bool needs_tensors) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  if (!layer_record_fits(l, sizeof(R))) return nullptr;
  const Tensor* in = layer_get_input(l, 0);
  const Tensor* out = layer_get_output(l, 0);
  layer_load_base(cursor, layer_init_with_same_output_type, forward, nullptr);
  if (needs_tensors && (!in || !out)) return nullptr;
  if (check && in && out) check(in, out);
  return l;
}

void check_same_dimension(const Tensor* in, const Tensor* out) {
  QUILL_ASSERT_TEXT(is_same_dimension(in, out), "is_same_dimension(input, output)");
}
void check_accu_type(const Tensor* in, const Tensor*) {
  QUILL_ASSERT_TEXT(in->data_type == DATATYPE_ACCU_TYPE, "input->data_type == DATATYPE_ACCU_TYPE");
}

using activation_adapter::common_count;

}  // namespace

// ---- Relu ----

Layer* relu_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeRelu);
}
Layer* relu_load(uint8_t** cursor) { return load<Layer>(cursor, relu_forward, check_same_dimension, true); }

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
Layer* hardtanh_load(uint8_t** cursor) { return load<HardTanh>(cursor, hardtanh_forward, nullptr, false); }
int32_t hardtanh_forward(Layer* layer) {
  const HardTanh* h = reinterpret_cast<const HardTanh*>(layer);
  return activation_adapter::clamp_forward<RevCurrent>(layer, static_cast<float>(h->min_value),
                                                static_cast<float>(h->max_value));
}

Clip* clip_new(void* buffer, uint32_t* size, uint32_t flags, float min_value, float max_value) {
  return activation_adapter::bounds_new<Clip>(buffer, size, flags, kLayerTypeClip, min_value, max_value);
}
Layer* clip_load(uint8_t** cursor) { return load<Clip>(cursor, clip_forward, nullptr, false); }
int32_t clip_forward(Layer* layer) {
  const Clip* c = reinterpret_cast<const Clip*>(layer);
  return activation_adapter::clamp_forward<RevCurrent>(layer, c->min_value, c->max_value);
}

// ---- Tanh, Sigmoid, Log, Sqrt, Exp ----

Layer* tanh_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeTanh);
}
Layer* tanh_load(uint8_t** cursor) { return load<Layer>(cursor, tanh_forward, check_accu_type, true); }
int32_t tanh_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kTanh>(layer); }

Layer* sigmoid_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeSigmoid);
}
Layer* sigmoid_load(uint8_t** cursor) { return load<Layer>(cursor, sigmoid_forward, check_accu_type, true); }
int32_t sigmoid_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kSigmoid>(layer); }

Layer* log_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeLog);
}
Layer* log_load(uint8_t** cursor) { return load<Layer>(cursor, log_forward, check_accu_type, true); }
int32_t log_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kLog>(layer); }

Layer* sqrt_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeSqrt);
}
Layer* sqrt_load(uint8_t** cursor) { return load<Layer>(cursor, sqrt_forward, check_accu_type, true); }
int32_t sqrt_forward(Layer* layer) { return activation_adapter::map_forward<RevCurrent, Fn::kSqrt>(layer); }

Layer* exp_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeExp);
}
Layer* exp_load(uint8_t** cursor) { return load<Layer>(cursor, exp_forward, check_accu_type, true); }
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

bool plain(const Tensor_V2P1* t) { return float_view_plain(t); }

template <class R>
Layer_V2P1* load(uint8_t** cursor, LayerDesc_V2P1* desc, LayerOp_V2P1 forward, void (*check)(const Layer_V2P1* l)) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  if (!layer_record_fits_v2p1(l, sizeof(R))) return nullptr;
  layer_load_base_v2p1(cursor, desc, layer_init_with_same_output_type_v2p1, forward, nullptr);
  if (check && plain(l->input) && plain(l->output)) check(l);
  return l;
}

void check_same_dimension(const Layer_V2P1* l) {
  QUILL_ASSERT_TEXT(is_same_dimension_v2p1(l->input, l->output), "is_same_dimension_v2p1(layer->input, layer->output)");
}
void check_accu_type(const Layer_V2P1* l) {
  QUILL_ASSERT_TEXT(l->input->data_type == DATATYPE_ACCU_TYPE, "input->data_type == DATATYPE_ACCU_TYPE");
}

using activation_adapter::common_count;

bool operands(const Layer_V2P1* l, FloatBuf* in, FloatBuf* out) {
  return activation_adapter::operands<RevV2P1>(l, in, out);
}

}  // namespace

// ---- Relu ----

Layer_V2P1* relu_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeRelu, word);
}
Layer_V2P1* relu_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, relu_forward_v2p1, check_same_dimension);
}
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
  return load<HardTanh_V2P1>(cursor, desc, hardtanh_forward_v2p1, nullptr);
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
  return load<Clip_V2P1>(cursor, desc, clip_forward_v2p1, nullptr);
}
int32_t clip_forward_v2p1(Layer_V2P1* layer) {
  const Clip_V2P1* c = reinterpret_cast<const Clip_V2P1*>(layer);
  return activation_adapter::clamp_forward<RevV2P1>(layer, c->min_value, c->max_value);
}

// ---- Tanh, Sigmoid, Log, Sqrt, Exp ----

Layer_V2P1* tanh_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeTanh, word);
}
Layer_V2P1* tanh_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, tanh_forward_v2p1, check_accu_type);
}
int32_t tanh_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<RevV2P1, Fn::kTanh>(layer); }

Layer_V2P1* sigmoid_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeSigmoid, word);
}
Layer_V2P1* sigmoid_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, sigmoid_forward_v2p1, check_accu_type);
}
int32_t sigmoid_forward_v2p1(Layer_V2P1* layer) {
  FloatBuf ib, ob;
  if (!operands(layer, &ib, &ob)) return 1;
  copy_tensor_v2p1(layer->output, layer->input, 0);
  activation_core::map_in_place<Fn::kSigmoid>(ob.p, ob.n);
  count_forward(layer);
  return 0;
}

Layer_V2P1* log_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeLog, word);
}
Layer_V2P1* log_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, log_forward_v2p1, check_accu_type);
}
int32_t log_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<RevV2P1, Fn::kLog>(layer); }

Layer_V2P1* sqrt_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeSqrt, word);
}
Layer_V2P1* sqrt_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, sqrt_forward_v2p1, check_accu_type);
}
int32_t sqrt_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<RevV2P1, Fn::kSqrt>(layer); }

Layer_V2P1* exp_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeExp, word);
}
Layer_V2P1* exp_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, exp_forward_v2p1, check_accu_type);
}
int32_t exp_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<RevV2P1, Fn::kExp>(layer); }
