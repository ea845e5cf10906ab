// Legacy runtime GRU and RNN over the recurrent cores: [h_prev; x] gathered into the
// record's concatenation buffer, products through matrix_mult_neon. The GRU is the
// concatenated form (reset block first, update second); the RNN's activation word is 0 for
// ReLU and anything else for tanh.
#include "quill/layers/gru/gru.h"
#include "quill/layers/gru/gru_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

// Builds GRU and RNN records from a bounded blob and runs one recurrent step for each forward
// call. The layer's output tensor doubles as the hidden state: init zeroes it, a forward copies it
// to the front of the concatenation buffer as h_prev, puts the input behind it and then overwrites
// it with the new state. Init therefore has to run before the first forward. Both forwards compare
// the stored sizes with the real float counts before they write anything, and end in
// layer_pass_on_v1.
Layer_V1* gru_read_v1(BlobReader& r) {
  Gru_V1* rec = layer_build_v1<Gru_V1>(r, gru_init_v1, gru_forward_v1, &Gru_V1::gate_weight, &Gru_V1::gate_bias,
                                       &Gru_V1::cand_weight, &Gru_V1::cand_bias, &Gru_V1::cand, &Gru_V1::gates,
                                       &Gru_V1::concat);
  return rec ? &rec->layer : nullptr;
}
Layer_V1* gru_new_v1(uint8_t** cursor, uint32_t limit) { return layer_new_bounded_v1<gru_read_v1>(cursor, limit); }

int32_t gru_init_v1(Layer_V1* layer) {
  if (!layer) return 1;
  layer_init_v1(layer);
  // The first step reads this tensor as h_prev, so leftover values here would enter the sequence.
  tensor_set_zero_v1(layer->output);
  return 0;
}

int32_t gru_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  Gru_V1* l = reinterpret_cast<Gru_V1*>(layer);
  const int64_t H = l->num_nodes, I = l->num_inputs;
  const FloatsV1 gw = floats_v1(l->gate_weight), gb = floats_v1(l->gate_bias), cw = floats_v1(l->cand_weight),
                 cb = floats_v1(l->cand_bias), cand = floats_v1(l->cand), gates = floats_v1(l->gates),
                 buf = floats_v1(l->concat), h = floats_v1(layer->output), x = floats_v1(input);
  V1_ASSERT(kV1PathLayer, l->gates->elem_size == 4, "C->elem_size == 4");
  V1_ASSERT(kV1PathLayer, l->cand->elem_size == 4, "C->elem_size == 4");
  // The biases are not tested here; their pointers and counts go to the core as they are.
  if (!gw.p || !cw.p || !cand.p || !gates.p || !buf.p || !h.p || !x.p ||
      !gru_core::concat_fits(H, I, gw.n, cw.n, buf.n, gates.n, cand.n, h.n))
    return 1;
  // The old state has to be copied out before the step writes h. With H = 2 and I = 3 the buffer
  // holds h0 h1 x0 x1 x2.
  recurrent_core::copy_bounded(buf.p, static_cast<uint64_t>(H), h.p, h.n);
  recurrent_core::copy_bounded(buf.p + H, static_cast<uint64_t>(I), x.p, x.n);
  gru_core::ConcatStep s;
  s.H = H;
  s.I = I;
  s.gate_w = gw.p;
  s.gate_b = gb.p;
  s.gate_b_n = gb.n;
  s.cand_w = cw.p;
  s.cand_b = cb.p;
  s.cand_b_n = cb.n;
  s.buf = buf.p;
  s.gates = gates.p;
  s.gates_n = gates.n;
  s.cand = cand.p;
  s.cand_n = cand.n;
  s.h = h.p;
  gru_core::concat_step(s, NeonProductV1{});
  return layer_pass_on_v1(layer);
}

Layer_V1* rnn_read_v1(BlobReader& r) {
  Rnn_V1* rec = layer_build_v1<Rnn_V1>(r, rnn_init_v1, rnn_forward_v1, &Rnn_V1::weight, &Rnn_V1::bias,
                                       &Rnn_V1::concat);
  return rec ? &rec->layer : nullptr;
}
Layer_V1* rnn_new_v1(uint8_t** cursor, uint32_t limit) { return layer_new_bounded_v1<rnn_read_v1>(cursor, limit); }

// The RNN also keeps its state in the output tensor, so the same zeroing starts it.
int32_t rnn_init_v1(Layer_V1* layer) { return gru_init_v1(layer); }

int32_t rnn_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  Rnn_V1* l = reinterpret_cast<Rnn_V1*>(layer);
  const int64_t H = l->num_nodes, I = l->num_inputs;
  const FloatsV1 w = floats_v1(l->weight), b = floats_v1(l->bias), buf = floats_v1(l->concat),
                 h = floats_v1(layer->output), x = floats_v1(input);
  if (!recurrent_core::units_ok(H, I) || !w.p || !buf.p || !h.p || !x.p) return 1;
  rnn_core::Gemv g;
  g.M = H;
  g.K = H + I;
  if (buf.n < static_cast<uint64_t>(H + I) || !rnn_core::gemv_fits(g, true, w.n, buf.n, h.n)) return 1;
  recurrent_core::copy_bounded(buf.p, static_cast<uint64_t>(H), h.p, h.n);
  recurrent_core::copy_bounded(buf.p + H, static_cast<uint64_t>(I), x.p, x.n);
  // The product reads the copy in buf, so h can take the result directly.
  rnn_core::gemv(g, w.p, buf.p, b.p, b.n, h.p, h.n, NeonProductV1{});
  // Activation works in place, so the next step's h_prev is the activated value.
  rnn_core::activate(l->activation == 0, h.p, static_cast<uint64_t>(H), H);
  return layer_pass_on_v1(layer);
}
