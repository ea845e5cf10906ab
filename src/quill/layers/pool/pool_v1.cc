// Legacy runtime MaxOut and MaxPool over the pooling core, the whole tensor on every call.
#include "quill/layers/pool/pool.h"
#include "quill/layers/pool/pool_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

namespace {
uint64_t extent(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }
}  // namespace

Layer_V1* maxout_read_v1(BlobReader& r) { return layer_build_v1<Layer_V1>(r, layer_init_v1, maxout_forward_v1); }
Layer_V1* maxout_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<maxout_read_v1>(cursor, limit);
}

// Output channel c is the larger of input channels c and c + C'; C' from the output.
int32_t maxout_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  pool_core::MaxOut g;
  g.channels = input->ndim > 2 ? extent(dim_from_end_v1(input, 3)) : 1;
  g.rows = extent(dim_from_end_v1(input, 2));
  g.cols = extent(dim_from_end_v1(input, 1));
  g.out_channels = layer->output->ndim > 2 ? extent(dim_from_end_v1(layer->output, 3)) : 1;
  V1_ASSERT(kV1PathLayer, input->elem_size == 4, "input->elem_size==sizeof(accu_type_v1)");
  V1_ASSERT(kV1PathLayer, g.out_channels == g.channels / 2, "num_output_channels == num_input_channels / 2");
  const FloatsV1 x = floats_v1(input), y = floats_v1(layer->output);
  if (!x.p || !y.p || !pool_core::maxout_fits(g, x.n, y.n)) return 1;
  pool_core::maxout_whole(g, x.p, y.p);
  return layer_pass_on_v1(layer);
}

Layer_V1* maxpool_read_v1(BlobReader& r) {
  MaxPool_V1* rec = layer_build_v1<MaxPool_V1>(r, layer_init_v1, maxpool_forward_v1);
  if (!rec) return nullptr;
  V1_ASSERT(kV1PathLayer, rec->dilation_h > 0, "maxpool->dilation_h > 0");
  V1_ASSERT(kV1PathLayer, rec->dilation_w > 0, "maxpool->dilation_w > 0");
  V1_ASSERT(kV1PathLayer, rec->layer.output->ndim == 3, "maxpool->layer.output->ndim == 3");
  return &rec->layer;
}
Layer_V1* maxpool_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<maxpool_read_v1>(cursor, limit);
}

// C planes of H x W in (the input's last three dimensions), C x H' x W' out (the output's);
// the time columns wrap.
int32_t maxpool_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  const MaxPool_V1* p = reinterpret_cast<const MaxPool_V1*>(layer);
  pool_core::MaxPool2d g;
  g.planes = extent(dim_from_end_v1(input, 3));
  g.rows = extent(dim_from_end_v1(input, 2));
  g.cols = extent(dim_from_end_v1(input, 1));
  g.out_rows = extent(dim_from_end_v1(layer->output, 2));
  g.out_cols = extent(dim_from_end_v1(layer->output, 1));
  g.h = pool_core::Window{p->kernel_h, p->stride_h, p->dilation_h};
  g.w = pool_core::Window{p->kernel_w, p->stride_w, p->dilation_w};
  const FloatsV1 x = floats_v1(input), y = floats_v1(layer->output);
  if (!x.p || !y.p || !pool_core::maxpool2d_fits(g, x.n, y.n)) return 1;
  pool_core::maxpool2d_whole(g, x.p, y.p);
  return layer_pass_on_v1(layer);
}
