// InputNorm layer of the current revision: constructor, loader (the two-input loader step
// with the mean as input 1) and forward over input_norm_core.h. Found by the network loader
// through the registry (registry.cc).
#include "quill/layers/input_norm/input_norm.h"

#include "quill/layers/input_norm/input_norm_core.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace {

constexpr uint32_t kCountLimit = 32767;  // the header's forward count is a signed 16-bit field

uint64_t floats_of(const Tensor* t) { return t->elem_size == 4 ? tensor_size_u64(t) / 4 : 0; }

}  // namespace

InputNorm* inputnormalize_new(void* buffer, uint32_t* size, uint32_t flags) {
  return reinterpret_cast<InputNorm*>(binary_new(buffer, size, flags, kLayerTypeInputNorm));
}

Layer* inputnormalize_load(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  if (!layer_record_fits(l, sizeof(InputNorm))) return nullptr;
  InputNorm* n = reinterpret_cast<InputNorm*>(
      binary_load(cursor, layer_init_with_same_output_type, inputnormalize_forward));
  if (n && n->mean) QUILL_ASSERT_TEXT(n->mean->ndim == 1, "mean->ndim == 1");
  return n ? &n->layer : nullptr;
}

int32_t inputnormalize_forward(Layer* layer) {
  InputNorm* n = reinterpret_cast<InputNorm*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  const Tensor* out = layer_get_output(layer, 0);
  const Tensor* mean = n->mean;
  if (!in || !out || !mean || in->ndim < 2) return 1;
  // A mean of more dimensions is used as a flat array.
  const input_norm_core::InputNormBlock b{static_cast<const float*>(in->data), static_cast<float*>(out->data),
                                          static_cast<const float*>(mean->data), DIM_H(in), DIM_W(in)};
  if (!input_norm_core::block_ok(b, floats_of(in), floats_of(out), floats_of(mean))) return 1;
  const uint32_t calls = static_cast<uint16_t>(layer->forward_count);
  layer->forward_count = static_cast<int16_t>(input_norm_core::step(b, calls, IS_INCREMENTAL(layer), kCountLimit));
  return 0;
}
