// Pointwise activation layers of the current revision: constructors, loaders and forwards of
// Relu, HardTanh, Clip, Tanh, Sigmoid, Log, Sqrt and Exp, and the exported relu /
// relu_inplace. Thin adapters over activation_core.h; each forward covers the elements that
// both its input and its output hold.
#include <cstring>

#include "quill/nn/activation.h"
#include "quill/nn/activation_core.h"
#include "quill/nn/float_view.h"
#include "quill/nn/network.h"
#include "quill/nn/quill_assert.h"

namespace {

using activation_core::Fn;

// Callers use it twice: a null buffer or too small an offer returns null with the needed byte
// count in *size, and a second call with enough room builds the record. The memory stays the
// caller's. R must start with its Layer header, because the same address is used as both types.
template <class R>
R* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type) {
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!buffer || *size < sizeof(R)) {
    *size = sizeof(R);
    return nullptr;
  }
  // The clearing has to come before layer_new, or it would wipe the header written there. Payload
  // fields stay zero until the typed constructor sets them.
  memset(buffer, 0, sizeof(R));
  layer_new(buffer, size, flags, type);  // logs an offered size that is not a multiple of 8
  *size = sizeof(R);
  // The header records the size of the record itself, not the possibly larger size that was
  // offered.
  static_cast<Layer*>(buffer)->size = sizeof(R);
  return static_cast<R*>(buffer);
}

// Adding in unsigned form gives a clean 16-bit wrap: 32767 becomes 32768, stored as -32768, and
// clamp_forward reads it back as 32768. After 65535 comes 0.
void count_forward(Layer* layer) {
  layer->forward_count = static_cast<int16_t>(static_cast<uint16_t>(layer->forward_count) + 1);
}

// The common loader step. `check` runs on the input and output before the cursor moves on;
// `needs_tensors`: a missing input or output makes the load return null (after advancing).
template <class R>
Layer* load(uint8_t** cursor, LayerOp forward, void (*check)(const Tensor* in, const Tensor* out),
            bool needs_tensors) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  // This test comes before the tensors are looked up, and a record that fails it leaves the cursor
  // where it was.
  if (!layer_record_fits(l, sizeof(R))) return nullptr;
  const Tensor* in = layer_get_input(l, 0);
  const Tensor* out = layer_get_output(l, 0);
  layer_load_base(cursor, layer_init_with_same_output_type, forward, nullptr);
  // The forward is installed and the cursor has moved by now, so a null return here does not
  // rewind to this record.
  if (needs_tensors && (!in || !out)) return nullptr;
  // The checks dereference both tensors without testing them, hence the guard. They return
  // nothing, so a mismatch does not change what the loader returns.
  if (check && in && out) check(in, out);
  return l;
}

void check_same_dimension(const Tensor* in, const Tensor* out) {
  QUILL_ASSERT_TEXT(is_same_dimension(in, out), "is_same_dimension(input, output)");
}
void check_accu_type(const Tensor* in, const Tensor*) {
  QUILL_ASSERT_TEXT(in->data_type == DATATYPE_ACCU_TYPE, "input->data_type == DATATYPE_ACCU_TYPE");
}

// Elements of the pass: what both buffers hold (0 when either has no float buffer).
uint64_t common_count(const FloatBuf& in, const FloatBuf& out) { return in.n < out.n ? in.n : out.n; }

// F is fixed at compile time, so Tanh, Sigmoid, Log, Sqrt and Exp share this body. With 6 input
// and 4 output elements, 4 are mapped. A tensor without a float buffer gives a count of 0, and the
// pass still returns 0 and is counted.
template <Fn F>
int32_t map_forward(Layer* layer) {
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  QUILL_ASSERT_TEXT(in->data_type == DATATYPE_ACCU_TYPE, "input->data_type==DATATYPE_ACCU_TYPE");
  const FloatBuf ib = float_buf(in), ob = float_buf(out);
  activation_core::map_prescaled<F>(ib.p, ob.p, common_count(ib, ob), in->step_size);
  count_forward(layer);
  return 0;
}

// Shared by HardTanh and Clip, which differ just in where the bounds come from. The layer's flags
// and its forward count select the part of the tensor that this call clamps.
int32_t clamp_forward(Layer* layer, float lo, float hi) {
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  const FloatBuf ib = float_buf(in), ob = float_buf(out);
  // The layout is taken from the input alone; the output contributes its buffer and element count.
  const activation_core::ChwView v = activation_core::chw_of(static_cast<int32_t>(in->ndim), in->dims);
  // The 16-bit count wraps; read unsigned so that the column stays inside the tensor.
  const uint64_t count = static_cast<uint16_t>(layer->forward_count);
  const activation_core::ClampPass p =
      activation_core::clamp_pass(IS_INCREMENTAL(layer), count, (layer->flags & ACTIVATION_FLAG_CHANNELS_LAST) != 0, v);
  // A refused pass leaves forward_count alone, so the next call works out the same position again.
  // The count must therefore be advanced after the clamp, not before it.
  if (!activation_core::clamp_run(ib.p, ob.p, common_count(ib, ob), v, p, lo, hi)) return 1;
  count_forward(layer);
  return 0;
}

}  // namespace

// ---- Relu ----

Layer* relu_new(void* buffer, uint32_t* size, uint32_t flags) {
  // Relu has no parameters, so its record is the bare Layer header.
  return new_record<Layer>(buffer, size, flags, kLayerTypeRelu);
}
// Loading compares shapes but not the element type; the type is asserted in relu() on each pass.
Layer* relu_load(uint8_t** cursor) { return load<Layer>(cursor, relu_forward, check_same_dimension, true); }

int32_t relu_forward(Layer* layer) {
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  QUILL_ASSERT_TEXT(in->num_elems == out->num_elems, "input->num_elems == output->num_elems");
  // The return value can be dropped: relu() returns 0 on every path, and both tensors are known to
  // exist here.
  relu(out, in);
  count_forward(layer);
  return 0;
}

// Works without a layer record. Null arguments are a no-op returning 0, where relu_forward reports
// 1. The zero point is the source's; the destination's own is not consulted.
int32_t relu(Tensor* dst, const Tensor* src) {
  if (!dst || !src) return 0;
  QUILL_ASSERT_TEXT(src->data_type == DATATYPE_ACCU_TYPE, "src->data_type == DATATYPE_ACCU_TYPE");
  const FloatBuf ib = float_buf(src), ob = float_buf(dst);
  activation_core::relu_zero_point(ib.p, ob.p, common_count(ib, ob), static_cast<float>(src->zero));
  return 0;
}

// Covers the whole float buffer and, unlike relu(), takes no account of the tensor's zero point.
void relu_inplace(Tensor* t) {
  const FloatBuf b = float_buf(t);
  activation_core::relu_in_place(b.p, b.n);
}

// ---- HardTanh and Clip ----

HardTanh* hardtanh_new(void* buffer, uint32_t* size, uint32_t flags, int32_t min_value, int32_t max_value) {
  HardTanh* h = new_record<HardTanh>(buffer, size, flags, kLayerTypeHardTanh);
  // Null is also the normal answer to a size query, so the bounds are written only once a record
  // exists.
  if (!h) return nullptr;
  h->min_value = min_value;
  h->max_value = max_value;
  return h;
}
// With no check and no tensors required, a layer with a missing input or output still loads;
// clamp_forward then returns 1 when it runs.
Layer* hardtanh_load(uint8_t** cursor) { return load<HardTanh>(cursor, hardtanh_forward, nullptr, false); }
int32_t hardtanh_forward(Layer* layer) {
  const HardTanh* h = reinterpret_cast<const HardTanh*>(layer);
  // Float holds integers exactly up to 2^24 in magnitude; a larger bound may round, as 16777217
  // does to 16777216.
  return clamp_forward(layer, static_cast<float>(h->min_value), static_cast<float>(h->max_value));
}

// Same protocol as hardtanh_new, but the bounds are floats and reach the clamp unconverted. Their
// order is not checked here.
Clip* clip_new(void* buffer, uint32_t* size, uint32_t flags, float min_value, float max_value) {
  Clip* c = new_record<Clip>(buffer, size, flags, kLayerTypeClip);
  if (!c) return nullptr;
  c->min_value = min_value;
  c->max_value = max_value;
  return c;
}
Layer* clip_load(uint8_t** cursor) { return load<Clip>(cursor, clip_forward, nullptr, false); }
int32_t clip_forward(Layer* layer) {
  const Clip* c = reinterpret_cast<const Clip*>(layer);
  return clamp_forward(layer, c->min_value, c->max_value);
}

// ---- Tanh, Sigmoid, Log, Sqrt, Exp ----

Layer* tanh_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeTanh);
}
// The type check made at load is repeated by map_forward on each pass, so a tensor whose type
// changes in between is still noticed.
Layer* tanh_load(uint8_t** cursor) { return load<Layer>(cursor, tanh_forward, check_accu_type, true); }
int32_t tanh_forward(Layer* layer) { return map_forward<Fn::kTanh>(layer); }

Layer* sigmoid_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeSigmoid);
}
Layer* sigmoid_load(uint8_t** cursor) { return load<Layer>(cursor, sigmoid_forward, check_accu_type, true); }
int32_t sigmoid_forward(Layer* layer) { return map_forward<Fn::kSigmoid>(layer); }

Layer* log_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeLog);
}
Layer* log_load(uint8_t** cursor) { return load<Layer>(cursor, log_forward, check_accu_type, true); }
int32_t log_forward(Layer* layer) { return map_forward<Fn::kLog>(layer); }

Layer* sqrt_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeSqrt);
}
Layer* sqrt_load(uint8_t** cursor) { return load<Layer>(cursor, sqrt_forward, check_accu_type, true); }
int32_t sqrt_forward(Layer* layer) { return map_forward<Fn::kSqrt>(layer); }

// As with the four layers above, the type id is all that sets this record apart; the function
// itself is bound by exp_load through exp_forward.
Layer* exp_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeExp);
}
Layer* exp_load(uint8_t** cursor) { return load<Layer>(cursor, exp_forward, check_accu_type, true); }
int32_t exp_forward(Layer* layer) { return map_forward<Fn::kExp>(layer); }
