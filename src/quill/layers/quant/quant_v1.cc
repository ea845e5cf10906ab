// Legacy runtime BatchNorm (114) and Quantize (115) over the quantisation core.
//
// Quantize stores its codes in the output's element size: 4 bytes as floats, 2 as 16-bit
// and 1 as 8-bit integers, on the first call (every element) and on later ones (the newest
// time column (count - 1) mod W) alike, so that one model's output keeps one format.
#include <cstring>

#include "quill/layers/quant/quant.h"
#include "quill/layers/quant/quant_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

Layer_V1* batchnormalize_read_v1(BlobReader& r) {
  BatchNorm_V1* rec = layer_build_v1<BatchNorm_V1>(r, layer_init_v1, batchnormalize_forward_v1,
                                                   &BatchNorm_V1::scale, &BatchNorm_V1::shift);
  return rec ? &rec->layer : nullptr;
}
Layer_V1* batchnormalize_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<batchnormalize_read_v1>(cursor, limit);
}

// K channels (the scale's values) of L = num_elems / K floats: out = scale[j] * in + shift[j].
int32_t batchnormalize_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  const BatchNorm_V1* b = reinterpret_cast<const BatchNorm_V1*>(layer);
  const FloatsV1 x = floats_v1(input), y = floats_v1(layer->output), s = floats_v1(b->scale),
                 t = floats_v1(b->shift);
  const int64_t K = b->scale->num_elems;
  if (!x.p || !y.p || !s.p || !t.p || K <= 0 || input->num_elems < 0) return 1;
  const int64_t L = input->num_elems / K;
  const uint64_t n = static_cast<uint64_t>(K) * static_cast<uint64_t>(L);
  if (static_cast<uint64_t>(K) > s.n || static_cast<uint64_t>(K) > t.n || n > x.n || n > y.n) return 1;
  quant_core::batchnorm(reinterpret_cast<const uint8_t*>(x.p), reinterpret_cast<uint8_t*>(y.p), 1, K, L, 0, L * 4,
                        0, L * 4, s.p, t.p);
  return layer_pass_on_v1(layer);
}

Layer_V1* quantize_read_v1(BlobReader& r) {
  Quantize_V1* rec = layer_build_v1<Quantize_V1>(r, layer_init_v1, quantize_forward_v1);
  if (!rec) return nullptr;
  V1_ASSERT(kV1PathLayer, rec->layer.output->ndim == 3, "layer->layer.output->ndim == 3");
  return &rec->layer;
}
Layer_V1* quantize_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<quantize_read_v1>(cursor, limit);
}

int32_t quantize_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  const Quantize_V1* q = reinterpret_cast<const Quantize_V1*>(layer);
  Tensor_V1* out = layer->output;
  const int32_t es = out->elem_size;
  const uint32_t f = layer->forward_count;
  if (f == 0) {
    if (es == 2) V1_ASSERT(kV1PathLayer, q->scale_q == 24, "scale_q == 24");
    else V1_ASSERT(kV1PathLayer, q->scale_q == 16, "scale_q == 16");
  }
  const FloatsV1 x = floats_v1(input);
  const uint64_t W = static_cast<uint64_t>(dim_from_end_v1(input, 1) < 0 ? 0 : dim_from_end_v1(input, 1));
  const uint64_t rows = W ? x.n / W : 0;  // every D x H row of the input
  const uint64_t n = rows * W;
  const uint64_t out_elems = es > 0 ? static_cast<uint64_t>(tensor_size_v1(out)) / static_cast<uint64_t>(es) : 0;
  if (!x.p || !out->data || (es != 1 && es != 2 && es != 4) || n > out_elems) return 1;
  const float scale = static_cast<float>(q->scale);
  const uint64_t first = f == 0 ? 0 : (f - 1) % (W ? W : 1);
  const uint64_t cols = f == 0 ? W : 1;
  if (es == 4) {
    float* y = static_cast<float*>(out->data);
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t j = 0; j < cols; ++j) {
        const uint64_t i = r * W + first + j;
        y[i] = static_cast<float>(quant_core::quantize_trunc(x.p[i], scale, q->zero, q->minimum, q->maximum));
      }
  } else {
    quant_core::quantize_columns(x.p, out->data, rows, W, first, cols, es, scale, q->zero, q->minimum, q->maximum);
  }
  return layer_pass_on_v1(layer);
}
