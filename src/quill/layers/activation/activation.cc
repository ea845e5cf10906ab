// Pointwise activation layers of the current revision: constructors, loaders and forwards of
// Relu, HardTanh, Clip, Tanh, Sigmoid, Log, Sqrt and Exp, and the exported relu /
// relu_inplace. Thin adapters: the forwards shared with revision 2.1 are activation_adapter.h,
// the arithmetic activation_core.h; each forward covers the elements both tensors hold.
#include "quill/layers/activation/activation.h"
#include "quill/layers/activation/activation_adapter.h"
#include "quill/layers/activation/activation_core.h"
#include "quill/core/float_view.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace {

using activation_core::Fn;

using layer_record::count_forward;
using layer_record::new_record;

struct Rev : layer_record::Current {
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
  return activation_adapter::clamp_forward<Rev>(layer, static_cast<float>(h->min_value),
                                                static_cast<float>(h->max_value));
}

Clip* clip_new(void* buffer, uint32_t* size, uint32_t flags, float min_value, float max_value) {
  return activation_adapter::bounds_new<Clip>(buffer, size, flags, kLayerTypeClip, min_value, max_value);
}
Layer* clip_load(uint8_t** cursor) { return load<Clip>(cursor, clip_forward, nullptr, false); }
int32_t clip_forward(Layer* layer) {
  const Clip* c = reinterpret_cast<const Clip*>(layer);
  return activation_adapter::clamp_forward<Rev>(layer, c->min_value, c->max_value);
}

// ---- Tanh, Sigmoid, Log, Sqrt, Exp ----

Layer* tanh_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeTanh);
}
Layer* tanh_load(uint8_t** cursor) { return load<Layer>(cursor, tanh_forward, check_accu_type, true); }
int32_t tanh_forward(Layer* layer) { return activation_adapter::map_forward<Rev, Fn::kTanh>(layer); }

Layer* sigmoid_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeSigmoid);
}
Layer* sigmoid_load(uint8_t** cursor) { return load<Layer>(cursor, sigmoid_forward, check_accu_type, true); }
int32_t sigmoid_forward(Layer* layer) { return activation_adapter::map_forward<Rev, Fn::kSigmoid>(layer); }

Layer* log_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeLog);
}
Layer* log_load(uint8_t** cursor) { return load<Layer>(cursor, log_forward, check_accu_type, true); }
int32_t log_forward(Layer* layer) { return activation_adapter::map_forward<Rev, Fn::kLog>(layer); }

Layer* sqrt_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeSqrt);
}
Layer* sqrt_load(uint8_t** cursor) { return load<Layer>(cursor, sqrt_forward, check_accu_type, true); }
int32_t sqrt_forward(Layer* layer) { return activation_adapter::map_forward<Rev, Fn::kSqrt>(layer); }

Layer* exp_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeExp);
}
Layer* exp_load(uint8_t** cursor) { return load<Layer>(cursor, exp_forward, check_accu_type, true); }
int32_t exp_forward(Layer* layer) { return activation_adapter::map_forward<Rev, Fn::kExp>(layer); }
