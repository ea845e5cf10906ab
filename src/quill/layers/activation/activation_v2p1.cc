// Pointwise activation layers of revision 2.1 over activation_core.h. As the current revision,
// except: Relu is fmax(x, 0); Sigmoid takes its argument through copy_tensor_v2p1 (so the
// input is scaled only when the two tensors' steps differ); HardTanh and Clip always see the
// plain layout (the channels-last option lives in an auxiliary record that loading leaves
// empty). Bit-packed tensors are refused.
#include "quill/layers/activation/activation.h"
#include "quill/layers/activation/activation_adapter.h"
#include "quill/layers/activation/activation_core.h"
#include "quill/core/float_view.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor_copy.h"

namespace {

using activation_core::Fn;

using layer_record::count_forward;
using layer_record::new_record;

// Supplies the two hooks clamp_forward asks for. An incremental layer clamps everything at count 0
// and then one column per call: with W = 4, counts 1 to 5 visit columns 0, 1, 2, 3, 0.
struct Rev : layer_record::V2P1 {
  static uint64_t clamp_count(const Layer_V2P1* l) { return l->forward_count; }
  static bool channels_last(const Layer_V2P1*) { return false; }  // see the file comment
};

bool plain(const Tensor_V2P1* t) { return float_view_plain(t); }

template <class R>
Layer_V2P1* load(uint8_t** cursor, LayerDesc_V2P1* desc, LayerOp_V2P1 forward, void (*check)(const Layer_V2P1* l)) {
  // The record is used in place, so its address is taken before the base loader receives the
  // cursor by address and may move it.
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  // The size tested is that of the full record, 104 bytes for HardTanh and Clip, so that the
  // bounds behind the 96-byte header are covered as well.
  if (!layer_record_fits_v2p1(l, sizeof(R))) return nullptr;
  layer_load_base_v2p1(cursor, desc, layer_init_with_same_output_type_v2p1, forward, nullptr);
  // The checks read tensor fields, so they run only when both tensors are plain. Otherwise loading
  // still returns the layer, and the forward decides through operands() whether it can run.
  if (check && plain(l->input) && plain(l->output)) check(l);
  return l;
}

// Passed to load() by Relu only; a mismatch does not change which elements the forward visits,
// since that count comes from the buffers.
void check_same_dimension(const Layer_V2P1* l) {
  QUILL_ASSERT_TEXT(is_same_dimension_v2p1(l->input, l->output), "is_same_dimension_v2p1(layer->input, layer->output)");
}
void check_accu_type(const Layer_V2P1* l) {
  QUILL_ASSERT_TEXT(l->input->data_type == DATATYPE_ACCU_TYPE, "input->data_type == DATATYPE_ACCU_TYPE");
}

using activation_adapter::common_count;

bool operands(const Layer_V2P1* l, FloatBuf* in, FloatBuf* out) {
  return activation_adapter::operands<Rev>(l, in, out);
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
  // No zero point enters here, unlike the current revision: -3 gives 0, 2.5 stays, and a NaN gives
  // 0 because fmaxf prefers the number. With 12 input and 10 output floats, 10 are written.
  activation_core::relu_fmax(ib.p, ob.p, common_count(ib, ob));
  count_forward(layer);
  return 0;
}

// ---- HardTanh and Clip ----

HardTanh_V2P1* hardtanh_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t min_value, int32_t max_value,
                                 uint32_t word) {
  // The bounds are stored only once new_record has returned a record; a null result is handed
  // straight back with nothing written through it.
  return activation_adapter::bounds_new<HardTanh_V2P1>(buffer, size, flags, kLayerTypeHardTanh, min_value, max_value,
                                                       word);
}
Layer_V2P1* hardtanh_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  // No load-time check is passed, so a shape or type mismatch first matters in the forward.
  return load<HardTanh_V2P1>(cursor, desc, hardtanh_forward_v2p1, nullptr);
}
int32_t hardtanh_forward_v2p1(Layer_V2P1* layer) {
  const HardTanh_V2P1* h = reinterpret_cast<const HardTanh_V2P1*>(layer);
  // The integer bounds are converted on each call. Floats hold integers exactly only up to 2^24,
  // so a bound of 16777217 compares as 16777216.
  return activation_adapter::clamp_forward<Rev>(layer, static_cast<float>(h->min_value),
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
  return activation_adapter::clamp_forward<Rev>(layer, c->min_value, c->max_value);
}

// ---- Tanh, Sigmoid, Log, Sqrt, Exp ----

Layer_V2P1* tanh_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeTanh, word);
}
Layer_V2P1* tanh_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, tanh_forward_v2p1, check_accu_type);
}
// The input's step size multiplies the argument when it is 2 or more: 0.5 with step 4 gives
// tanh(2), while steps 0 and 1 give tanh(0.5).
int32_t tanh_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<Rev, Fn::kTanh>(layer); }

Layer_V2P1* sigmoid_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeSigmoid, word);
}
Layer_V2P1* sigmoid_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, sigmoid_forward_v2p1, check_accu_type);
}
int32_t sigmoid_forward_v2p1(Layer_V2P1* layer) {
  FloatBuf ib, ob;
  if (!operands(layer, &ib, &ob)) return 1;
  // The copy must come before the map, which reads its arguments from the output buffer and
  // overwrites them there: a copied 0 becomes 0.5. Running the map twice would apply the sigmoid
  // twice.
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
// There is no domain check: an input of 0 yields minus infinity and a negative one NaN, and both
// go to the output while the call returns 0.
int32_t log_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<Rev, Fn::kLog>(layer); }

Layer_V2P1* sqrt_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeSqrt, word);
}
Layer_V2P1* sqrt_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, sqrt_forward_v2p1, check_accu_type);
}
int32_t sqrt_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<Rev, Fn::kSqrt>(layer); }

Layer_V2P1* exp_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeExp, word);
}
Layer_V2P1* exp_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load<Layer_V2P1>(cursor, desc, exp_forward_v2p1, check_accu_type);
}
// Scaling by the step brings overflow closer: 30 with step 3 becomes exp(90), which exceeds the
// float range and is stored as infinity.
int32_t exp_forward_v2p1(Layer_V2P1* layer) { return activation_adapter::map_forward<Rev, Fn::kExp>(layer); }
