// Legacy runtime LSTM: the concatenated form of the LSTM core, [h_prev; x] gathered into the
// record's concatenation buffer and the gate product through matrix_mult_neon.
#include "quill/layers/lstm/lstm.h"
#include "quill/layers/lstm/lstm_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

// Runs the legacy LSTM one time step per forward call, after its record is read from the blob with
// its five tensors. The cell tensor and the layer's output carry the state: init zeroes both, and
// each forward reads them as the previous step and overwrites them. Init therefore has to come
// before the first forward, and running it again starts a new stream.
Layer_V1* lstm_read_v1(BlobReader& r) {
  Lstm_V1* rec = layer_build_v1<Lstm_V1>(r, lstm_init_v1, lstm_forward_v1, &Lstm_V1::weight, &Lstm_V1::bias,
                                         &Lstm_V1::cell, &Lstm_V1::gates, &Lstm_V1::concat);
  return rec ? &rec->layer : nullptr;
}
Layer_V1* lstm_new_v1(uint8_t** cursor, uint32_t limit) { return layer_new_bounded_v1<lstm_read_v1>(cursor, limit); }

int32_t lstm_init_v1(Layer_V1* layer) {
  if (!layer) return 1;
  Lstm_V1* l = reinterpret_cast<Lstm_V1*>(layer);
  layer_init_v1(layer);
  tensor_set_zero_v1(l->cell);
  tensor_set_zero_v1(layer->output);
  return 0;
}

int32_t lstm_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  Lstm_V1* l = reinterpret_cast<Lstm_V1*>(layer);
  const int64_t H = l->num_nodes, I = l->num_inputs;
  const FloatsV1 w = floats_v1(l->weight), b = floats_v1(l->bias), c = floats_v1(l->cell), g = floats_v1(l->gates),
                 buf = floats_v1(l->concat), h = floats_v1(layer->output), x = floats_v1(input);
  V1_ASSERT(kV1PathLayer, l->gates->elem_size == 4, "C->elem_size == 4");
  // The bias is left out of the test because concat_step skips a null one. With H = 2 and I = 3
  // the step needs 40 weights, 5 buffer floats, 8 gate values and 2 each for c and h.
  if (!w.p || !c.p || !g.p || !buf.p || !h.p || !x.p ||
      !lstm_core::concat_fits(H, I, true, w.n, buf.n, g.n, false, c.n, h.n))
    return 1;
  // The previous h goes first because W's columns are ordered [h; x]; for H = 2, x starts at
  // buf[2]. The copy must precede the step, which overwrites h.
  recurrent_core::copy_bounded(buf.p, static_cast<uint64_t>(H), h.p, h.n);
  recurrent_core::copy_bounded(buf.p + H, static_cast<uint64_t>(I), x.p, x.n);
  lstm_core::ConcatStep s;
  s.H = H;
  s.I = I;
  s.w = w.p;
  s.buf = buf.p;
  s.bias = b.p;
  s.bias_n = b.n;
  s.gates = g.p;
  s.gates_n = g.n;
  s.c = c.p;
  s.h = h.p;
  lstm_core::concat_step(s, NeonProductV1{});
  return layer_pass_on_v1(layer);
}
