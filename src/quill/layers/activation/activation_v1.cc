// Legacy runtime RELU and HardTanh over the activation core: the whole tensor on every call,
// over the input's element count (never past either buffer).
#include "quill/layers/activation/activation.h"
#include "quill/layers/activation/activation_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

namespace {
// Elements both buffers hold of the input's count.
uint64_t pointwise_count(const Tensor_V1* in, const FloatsV1& x, const FloatsV1& y) {
  // A negative stored count becomes 0 here, because a plain cast would turn -1 into 2^64-1. The
  // two buffer sizes then lower it: a count of 10 with buffers of 8 and 12 floats gives 8.
  uint64_t n = in->num_elems < 0 ? 0 : static_cast<uint64_t>(in->num_elems);
  if (n > x.n) n = x.n;
  if (n > y.n) n = y.n;
  return n;
}
}  // namespace

Layer_V1* relu_read_v1(BlobReader& r) { return layer_build_v1<Layer_V1>(r, layer_init_v1, relu_forward_v1); }
Layer_V1* relu_new_v1(uint8_t** cursor, uint32_t limit) { return layer_new_bounded_v1<relu_read_v1>(cursor, limit); }

int32_t relu_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  V1_ASSERT(kV1PathLayer, input->num_elems == layer->output->num_elems,
            "input->num_elems == layer->output->num_elems");
  const FloatsV1 x = floats_v1(input), y = floats_v1(layer->output);
  // Without a float buffer on either side the arithmetic is skipped, yet the layer still passes on
  // and returns that call's result.
  if (x.p && y.p) activation_core::relu_fmax(x.p, y.p, pointwise_count(input, x, y));
  return layer_pass_on_v1(layer);
}

Layer_V1* hardtanh_read_v1(BlobReader& r) {
  HardTanh_V1* rec = layer_build_v1<HardTanh_V1>(r, layer_init_v1, hardtanh_forward_v1);
  return rec ? &rec->layer : nullptr;
}
Layer_V1* hardtanh_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<hardtanh_read_v1>(cursor, limit);
}

int32_t hardtanh_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  // The bounds lie behind the header, so this cast holds only for a layer that hardtanh_read_v1
  // built as a HardTanh_V1.
  const HardTanh_V1* h = reinterpret_cast<const HardTanh_V1*>(layer);
  const FloatsV1 x = floats_v1(input), y = floats_v1(layer->output);
  if (x.p && y.p) {
    const uint64_t n = pointwise_count(input, x, y);
    // A default ClampPass has column and channels_last both false, so clamp_run takes its plain
    // loop, ignores the empty view and returns true; that is why the result is not looked at.
    activation_core::clamp_run(x.p, y.p, n, activation_core::ChwView{}, activation_core::ClampPass{},
                               static_cast<float>(h->min_value), static_cast<float>(h->max_value));
  }
  return layer_pass_on_v1(layer);
}
