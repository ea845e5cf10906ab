// Legacy runtime LogSoftmax (type 103, "SoftMax"): every input row log-softmaxed into the
// output rows from dims_filled[0] on, over the softmax core; the fill counters tell the
// consumer (the legacy engine's decoder) how many rows wait.
#include "quill/layers/softmax/softmax.h"
#include "quill/layers/softmax/softmax_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

Layer_V1* logsoftmax_read_v1(BlobReader& r) {
  return layer_build_v1<Layer_V1>(r, layer_init_v1, logsoftmax_forward_v1);
}
Layer_V1* logsoftmax_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<logsoftmax_read_v1>(cursor, limit);
}

// Rows that would pass the output's first dimension are refused (1, nothing written): the
// output must hold every row one push produces. Output rows are its own width apart; an input
// row wider than that is refused too.
int32_t logsoftmax_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  Tensor_V1* out = layer->output;
  V1_ASSERT(kV1PathLayer, input->ndim == 2, "input->ndim == 2");
  V1_ASSERT(kV1PathLayer, input->ndim == out->ndim, "input->ndim == layer->output->ndim");
  if (input->ndim != 2 || out->ndim != 2) return 1;
  const int64_t rows = input->dims[0], width = input->dims[1], stride = out->dims[1];
  V1_ASSERT(kV1PathLayer, width == stride,
            "input->dims[input->ndim - 1] == layer->output->dims[layer->output->ndim - 1]");
  const int64_t filled = out->dims_filled[0];
  V1_ASSERT(kV1PathLayer, filled <= out->dims[0], "layer->output->dims_filled[0] <= layer->output->dims[0]");
  const FloatsV1 x = floats_v1(input), y = floats_v1(out);
  const uint64_t in_n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(width);
  if (filled < 0 || filled + rows > out->dims[0] || width > stride || !x.p || !y.p || in_n > x.n ||
      static_cast<uint64_t>(filled + rows) * static_cast<uint64_t>(stride) > y.n)
    return 1;
  if (input->step_size != 1) {
    V1_ASSERT(kV1PathLayer, input->Q >= 16, "input->Q >= 16");
    if (input->Q != 16 && input->Q != 24) V1_ASSERT(kV1PathLayer, false, "input->Q == 16");
    softmax_core::prescale(x.p, in_n, input->step_size);
  }
  for (int64_t i = 0; i < rows; ++i)
    softmax_core::block(x.p + i * width, y.p + (filled + i) * stride, static_cast<uint64_t>(width), true);
  out->dims_filled[0] = filled + rows;
  out->dims_filled[1] = width;
  return layer_pass_on_v1(layer);
}
