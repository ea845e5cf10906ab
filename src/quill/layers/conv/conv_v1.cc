// Legacy runtime Convolution over the convolution core: on every call the column matrix is
// filled from the input read as a time ring starting at column (forward count mod W), the
// weight times the columns goes to the record's product tensor through matrix_mult_neon, the
// bias is added and the product is copied to the output.
#include <cstring>

#include "quill/layers/conv/conv.h"
#include "quill/layers/conv/conv_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

Layer_V1* conv_read_v1(BlobReader& r) {
  Conv_V1* rec = layer_build_v1<Conv_V1>(r, layer_init_v1, conv_forward_v1, &Conv_V1::weight, &Conv_V1::bias,
                                         &Conv_V1::col, &Conv_V1::product);
  if (!rec) return nullptr;
  V1_ASSERT(kV1PathLayer, rec->col->ndim == 2, "conv->col->ndim == 2");
  return &rec->layer;
}
Layer_V1* conv_new_v1(uint8_t** cursor, uint32_t limit) { return layer_new_bounded_v1<conv_read_v1>(cursor, limit); }

int32_t conv_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  Conv_V1* c = reinterpret_cast<Conv_V1*>(layer);
  conv_core::Params p;
  const int32_t v[6] = {c->kernel_h, c->kernel_w, c->stride_h, c->stride_w, c->dilation_h, c->dilation_w};
  for (int32_t e : v)
    if (e < 0) return 1;
  p.num_axes = 2;
  p.kernel[1] = static_cast<uint32_t>(c->kernel_h);
  p.kernel[2] = static_cast<uint32_t>(c->kernel_w);
  p.stride[1] = static_cast<uint32_t>(c->stride_h);
  p.stride[2] = static_cast<uint32_t>(c->stride_w);
  p.dilation[1] = static_cast<uint32_t>(c->dilation_h);
  p.dilation[2] = static_cast<uint32_t>(c->dilation_w);
  Dims32V1 xd, wd;
  if (!dims32_v1(input, &xd) || !dims32_v1(c->weight, &wd)) return 1;
  conv_core::Geometry g;
  if (conv_core::build(p, xd.n, xd.d, wd.n, wd.d, conv_core::Channels::kGroup, &g) != conv_core::Fault::kNone)
    return 1;
  const FloatsV1 x = floats_v1(input), w = floats_v1(c->weight), b = floats_v1(c->bias), col = floats_v1(c->col),
                 prod = floats_v1(c->product), y = floats_v1(layer->output);
  V1_ASSERT(kV1PathLayer, c->product->elem_size == 4, "C->elem_size == 4");
  const uint64_t K = static_cast<uint64_t>(g.K()), N = static_cast<uint64_t>(g.N()),
                 M = static_cast<uint64_t>(g.M);
  if (!x.p || !w.p || !col.p || !prod.p || !y.p || conv_core::image_elems(g) > x.n ||
      conv_core::weight_elems(g) > w.n || conv_core::mul_sat(K, N) > col.n || conv_core::mul_sat(M, N) > prod.n ||
      M * N > y.n || g.W <= 0)
    return 1;
  const int64_t start = static_cast<int64_t>(layer->forward_count % static_cast<uint32_t>(g.W));
  // matrix_mult_neon multiplies by the transpose of its second operand: the columns are
  // stored one output position per row (N rows of K taps).
  conv_core::im2col(g, x.p, 0, start, 0, g.OW, col.p, static_cast<int64_t>(N), 0, true, 0.0f);
  conv_core::gemm(matrix_mult_neon_gemm_v1, false, false, false, g.M, g.N(), g.K(), w.p, col.p, prod.p);
  conv_core::Epilogue e;
  e.bias = b.p;
  e.bias_n = static_cast<int64_t>(b.n);
  conv_core::finish(e, prod.p, g.M, g.N(), false);
  memcpy(y.p, prod.p, static_cast<size_t>(M * N) * sizeof(float));
  return layer_pass_on_v1(layer);
}
