// Legacy runtime InputNorm: mean removal over the input norm core, the whole block on the
// first call after init and the newest ring column on every later one.
#include "quill/layers/input_norm/input_norm.h"
#include "quill/layers/input_norm/input_norm_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

Layer_V1* inputnormalize_read_v1(BlobReader& r) {
  InputNorm_V1* rec = layer_build_v1<InputNorm_V1>(r, layer_init_v1, inputnormalize_forward_v1, &InputNorm_V1::mean);
  if (!rec) return nullptr;
  V1_ASSERT(kV1PathLayer, rec->mean->ndim == 1, "inputnormalize->mean->ndim == 1");
  return &rec->layer;
}
Layer_V1* inputnormalize_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<inputnormalize_read_v1>(cursor, limit);
}

int32_t inputnormalize_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  const InputNorm_V1* n = reinterpret_cast<const InputNorm_V1*>(layer);
  const FloatsV1 x = floats_v1(input), y = floats_v1(layer->output), m = floats_v1(n->mean);
  input_norm_core::InputNormBlock b;
  b.in = x.p;
  b.out = y.p;
  b.mean = m.p;
  const int64_t rows = dim_from_end_v1(input, 2), cols = dim_from_end_v1(input, 1);
  if (rows > INT32_MAX || cols > INT32_MAX) return 1;
  b.rows = static_cast<int32_t>(rows);
  b.cols = static_cast<int32_t>(cols);
  if (!input_norm_core::block_ok(b, x.n, y.n, m.n)) return 1;
  layer->forward_count = input_norm_core::step(b, layer->forward_count, true, UINT32_MAX) - 1;
  return layer_pass_on_v1(layer);
}
