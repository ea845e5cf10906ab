// Legacy runtime Transpose (112) over the shape core's ring-window transpose: R rows of M
// values in, M rows of R out; everything on the first call after init, then only input row
// (count - 1) mod R into output column (count - 1) mod R, following a producer that writes
// its rows as a ring.
#include "quill/layers/shape/shape.h"
#include "quill/layers/shape/shape_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

Layer_V1* transpose_read_v1(BlobReader& r) {
  Layer_V1* l = layer_build_v1<Layer_V1>(r, layer_init_v1, transpose_forward_v1);
  if (l) V1_ASSERT(kV1PathLayer, l->output->ndim == 2, "layer->output->ndim == 2");
  return l;
}
Layer_V1* transpose_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<transpose_read_v1>(cursor, limit);
}

int32_t transpose_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input || input->ndim != 2) return 1;
  const int64_t R = input->dims[0], M = input->dims[1];
  const FloatsV1 x = floats_v1(input), y = floats_v1(layer->output);
  if (R < 0 || M < 0 || R > INT32_MAX / 4 || M > INT32_MAX / 4) return 1;
  const uint64_t n = static_cast<uint64_t>(R) * static_cast<uint64_t>(M);
  if (!x.p || !y.p || n > x.n || n > y.n || R * M * 4 > INT32_MAX) return 1;
  shape_core::View in, out;
  in.p = reinterpret_cast<uint8_t*>(x.p);
  out.p = reinterpret_cast<uint8_t*>(y.p);
  in.dims.n = out.dims.n = 2;
  in.dims.d[0] = out.dims.d[1] = static_cast<int32_t>(R);
  in.dims.d[1] = out.dims.d[0] = static_cast<int32_t>(M);
  in.strides[0] = static_cast<int32_t>(M * 4);
  out.strides[0] = static_cast<int32_t>(R * 4);
  in.strides[1] = out.strides[1] = 4;
  in.elem = out.elem = 4;
  in.bytes = out.bytes = n * 4;
  const int32_t perm[2] = {1, 0};
  const uint32_t f = layer->forward_count;
  if (f == 0) shape_core::transpose_copy(in, out, perm, 0, 0, -1);
  else shape_core::transpose_copy(in, out, perm, 0, static_cast<int64_t>((f - 1) % static_cast<uint64_t>(R ? R : 1)), 1);
  return layer_pass_on_v1(layer);
}
