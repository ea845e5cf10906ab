// The legacy layer types: each adapter against a plain double-precision reference or the
// worked values of its behaviour, and the push chain through several of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "legacy_builder.h"
#include "quill/v1/network_v1.h"
#include "quill/v1/records_v1.h"
#include "quill/v1/v1_test_util.h"
#include "support/log_capture.h"

using namespace vokb;

namespace {

// Fills n floats with scale * sin(0.7 * i + offset): repeatable values of mixed sign, none larger
// in magnitude than scale. The same vector can go into a layer record and into the
// double-precision reference, so both sides start from identical floats.
std::vector<float> ramp(size_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.7f * static_cast<float>(i) + offset);
  return v;
}

// One layer fed once with `in`; the output's first `n` floats.
std::vector<float> run_once(const Bytes& layer, const Bytes& in, size_t n, int calls = 1) {
  NetV1 net(network_v1({layer}));
  EXPECT_NE(net.net, nullptr);
  // EXPECT_NE records the failure but does not stop the function, so this return keeps a failed
  // load from being dereferenced; the caller then gets an empty vector.
  if (!net.net) return {};
  TensorBox x(in);
  // Every repeat pushes the same tensor, and only what the output holds after the last call is
  // read.
  for (int i = 0; i < calls; ++i) network_forward_v1(net.net, x.t);
  // Copied out because the output lies inside the blob that net owns, which is destroyed on
  // return.
  return std::vector<float>(net.out(0), net.out(0) + n);
}

TEST(ActivationV1, HardTanhClampsToItsIntegerBounds) {
  // 2.5 stops at 1 and -7 at -1; 0.25 passes unchanged and -1, already on the bound, stays.
  const auto y = run_once(layer_v1(113, {-1, 1}, {tensor_v1({1, 4})}), tensor_v1({1, 4}, {2.5f, -7.0f, 0.25f, -1.0f}), 4);
  EXPECT_EQ(y, (std::vector<float>{1.0f, -1.0f, 0.25f, -1.0f}));
}

TEST(QuantizeV1, TruncatesAndClampsEveryElementOnTheFirstCall) {
  // zero 1, scale 2, scale_q 16, minimum 0, maximum 255; float output.
  const auto y = run_once(layer_v1(115, {1, 2, 16, 0, 0, 255}, {tensor_v1({1, 1, 4})}),
                          tensor_v1({1, 1, 4}, {3.7f, -4.0f, 200.0f, 0.5f}), 4);
  // The output is float yet its values are whole numbers. 200 is itself below 255, so the result
  // 255 shows that the clamp acts after scaling; -4 stops at the minimum 0.
  EXPECT_EQ(y, (std::vector<float>{6.0f, 0.0f, 255.0f, 0.0f}));
}

TEST(QuantizeV1, LaterCallsConvertTheNewestColumnInTheOutputsElementSize) {
  LogCapture log;
  // The output elements are 2 bytes wide, hence the int16_t view below. A scale_q of 16 is
  // reported as a failed assert, but the layer still loads and converts.
  NetV1 net(network_v1({layer_v1(115, {0, 1, 16, 0, -100, 100}, {tensor_v1_raw({1, 2, 4}, 2)})}));
  ASSERT_NE(net.net, nullptr);
  TensorBox x(tensor_v1({1, 2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}));
  network_forward_v1(net.net, x.t);
  EXPECT_TRUE(log.messages("Quill").size() == 1 &&
              log.messages("Quill")[0].find("assert(scale_q == 24) FAILED") != std::string::npos)
      << log.dump();
  const int16_t* y = static_cast<int16_t*>(net.layer(0)->output->data);
  // The last element is already converted after one call, so the first call covers the whole 2 x 4
  // block.
  EXPECT_EQ(y[7], 8);
  // All eight inputs change, so a conversion wider than one column would show up in y[1].
  for (int i = 0; i < 8; ++i) x.data()[i] = 50.5f + static_cast<float>(i);
  network_forward_v1(net.net, x.t);  // count 1: column 0 only
  // Column 0 of the two rows is elements 0 and 4: 50.5 becomes 50 and 54.5 becomes 54. Element 1
  // keeps 2 from the first call although its input is now 51.5.
  EXPECT_EQ(y[0], 50);
  EXPECT_EQ(y[4], 54);
  EXPECT_EQ(y[1], 2);
}

TEST(TransposeV1, FollowsARingOfRowsOneRowPerCall) {
  NetV1 net(network_v1({layer_v1(112, {}, {tensor_v1({2, 3})})}));
  ASSERT_NE(net.net, nullptr);
  TensorBox x(tensor_v1({3, 2}, {1, 2, 3, 4, 5, 6}));
  network_forward_v1(net.net, x.t);
  // The first call transposes the whole block: the input rows {1,2}, {3,4}, {5,6} become the
  // output rows {1,3,5} and {2,4,6}.
  EXPECT_EQ(std::vector<float>(net.out(0), net.out(0) + 6), (std::vector<float>{1, 3, 5, 2, 4, 6}));
  const float fresh[6] = {10, 20, 30, 40, 50, 60};
  memcpy(x.data(), fresh, sizeof fresh);
  network_forward_v1(net.net, x.t);  // input row 0 into column 0
  // Only output elements 0 and 3 change, to 10 and 20. The other four still hold the first call's
  // values even though the whole input was overwritten, so each later call picks up one row.
  EXPECT_EQ(std::vector<float>(net.out(0), net.out(0) + 6), (std::vector<float>{10, 3, 5, 20, 4, 6}));
  network_forward_v1(net.net, x.t);  // row 1
  EXPECT_EQ(std::vector<float>(net.out(0), net.out(0) + 6), (std::vector<float>{10, 30, 5, 20, 40, 6}));
}

TEST(InputNormV1, WholeBlockFirstThenTheNewestColumn) {
  NetV1 net(network_v1({layer_v1(106, {}, {tensor_v1({2, 3}), tensor_v1({2}, {1.0f, 3.0f})})}));
  ASSERT_NE(net.net, nullptr);
  TensorBox x(tensor_v1({2, 3}, {1, 2, 3, 4, 5, 6}));
  network_forward_v1(net.net, x.t);
  // The second tensor holds one mean per row, which is subtracted: row 0 loses 1 and row 1 loses
  // 3, so 4, 5, 6 become 1, 2, 3.
  EXPECT_EQ(std::vector<float>(net.out(0), net.out(0) + 6), (std::vector<float>{0, 1, 2, 1, 2, 3}));
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 6; ++i) x.data()[i] = 100.0f;
    network_forward_v1(net.net, x.t);
    // c counts the calls after the whole-block one, so c = 0 updates column 0 and c = 3 is back at
    // column 0. The expected values are 100 - 1 and 100 - 3.
    const int col = c % 3;
    EXPECT_EQ(net.out(0)[col], 99.0f) << c;
    EXPECT_EQ(net.out(0)[3 + col], 97.0f) << c;
  }
}

TEST(BatchNormV1, ScalesAndShiftsEachChannel) {
  const auto y = run_once(layer_v1(114, {}, {tensor_v1({2, 2}), tensor_v1({2}, {2, -1}), tensor_v1({2}, {0.5f, 1})}),
                          tensor_v1({2, 2}, {1, 2, 3, 4}), 4);
  // Each channel is multiplied by its entry in the second tensor, then shifted by its entry in the
  // third: channel 0 gives 1 * 2 + 0.5 = 2.5, channel 1 gives 3 * -1 + 1 = -2.
  EXPECT_EQ(y, (std::vector<float>{2.5f, 4.5f, -2.0f, -3.0f}));
}

TEST(PoolV1, MaxOutPairsChannelsAndMaxPoolWrapsTime) {
  const auto m = run_once(layer_v1(104, {}, {tensor_v1({1, 1, 2})}), tensor_v1({2, 1, 2}, {1, 5, 3, 2}), 2);
  // Channel 0 is {1, 5} and channel 1 is {3, 2}; the larger value at each position is kept.
  EXPECT_EQ(m, (std::vector<float>{3, 5}));
  // kernel 1 x 2, stride 1 x 1, dilation 1 x 1 over one row of four: the last window wraps.
  const auto p = run_once(layer_v1(105, {1, 2, 1, 1, 1, 1}, {tensor_v1({1, 1, 4})}),
                          tensor_v1({1, 1, 4}, {1, 4, 2, 3}), 4);
  // The windows are (1,4), (4,2), (2,3) and (3,1). The last one takes its second element from the
  // start of the row, which is why four inputs give four outputs.
  EXPECT_EQ(p, (std::vector<float>{4, 4, 3, 3}));
}

TEST(RecurrentV1, RnnActivationWordSelectsReluOrTanh) {
  // H 2, I 1; weight rows [h0 h1 x]; bias; starting from h = 0 the first step is W_x x + b.
  const std::vector<float> w = {0, 0, 1, 0, 0, -1};
  for (int32_t act : {0, 1}) {
    const auto y = run_once(layer_v1(111, {2, 1, act, 0},
                                     {tensor_v1({1, 2}), tensor_v1({2, 3}, w), tensor_v1({2}, {0.0f, 0.0f}),
                                      tensor_v1({4})}),
                            tensor_v1({1, 2}, {0.5f, 0}), 2);
    if (act == 0) EXPECT_EQ(y, (std::vector<float>{0.5f, 0.0f}));
    else EXPECT_NEAR(y[1], std::tanh(-0.5), 1e-6);
  }
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The reference keeps its own h, c and hg across four steps, as the layers keep theirs, so an
// error in carried state would also reach the later steps. The tolerance covers float against
// double arithmetic.
TEST(RecurrentV1, LstmAndGruStepsMatchAReferenceOverCarriedState) {
  const int H = 3, I = 2, K = H + I;
  const auto w4 = ramp(4 * H * K, 0.4f, 0.1f), b4 = ramp(4 * H, 0.2f, 1.0f);
  const auto wg = ramp(2 * H * K, 0.5f, 0.3f), bg = ramp(2 * H, 0.1f, 2.0f);
  const auto wc = ramp(H * K, 0.6f, 0.7f), bc = ramp(H, 0.3f, 0.2f);
  NetV1 lstm(network_v1({layer_v1(108, {H, I},
                                  {tensor_v1({1, H}), tensor_v1({4 * H, K}, w4), tensor_v1({4 * H}, b4),
                                   tensor_v1({H + 1}), tensor_v1({4 * H}), tensor_v1({K + 1})})}));
  // The GRU output record is one element wider than H; the comparison reads its first H values.
  NetV1 gru(network_v1({layer_v1(110, {H, I},
                                 {tensor_v1({1, H + 1}), tensor_v1({2 * H, K}, wg), tensor_v1({2 * H}, bg),
                                  tensor_v1({H, K}, wc), tensor_v1({H + 1}, bc), tensor_v1({H + 1}),
                                  tensor_v1({2 * H}), tensor_v1({K + 1})})}));
  ASSERT_NE(lstm.net, nullptr);
  ASSERT_NE(gru.net, nullptr);
  std::vector<double> h(H, 0), c(H, 0), hg(H, 0);
  for (int step = 0; step < 4; ++step) {
    const auto xv = ramp(I, 1.0f, static_cast<float>(step));
    TensorBox x(tensor_v1({1, I}, xv));
    network_forward_v1(lstm.net, x.t);
    network_forward_v1(gru.net, x.t);
    std::vector<double> cat(K), a(4 * H);
    for (int i = 0; i < H; ++i) cat[i] = h[i];
    for (int i = 0; i < I; ++i) cat[H + i] = xv[i];
    // All 4 * H sums are formed before h changes, so every gate sees the state of the previous
    // step.
    for (int r = 0; r < 4 * H; ++r) {
      a[r] = b4[r];
      for (int k = 0; k < K; ++k) a[r] += w4[r * K + k] * cat[k];
    }
    for (int j = 0; j < H; ++j) {  // blocks g, i, o, f
      // The forget gate scales the old cell and the input gate scales the new candidate. With H =
      // 3, the forget sum of cell 1 is a[10]. The output below uses the cell just updated, so c[j]
      // must come first.
      c[j] = sig(a[3 * H + j]) * c[j] + sig(a[H + j]) * std::tanh(a[j]);
      h[j] = sig(a[2 * H + j]) * std::tanh(c[j]);
      EXPECT_NEAR(lstm.out(0)[j], h[j], 2e-5) << step;
    }
    std::vector<double> cg(K), g(2 * H);
    for (int i = 0; i < H; ++i) cg[i] = hg[i];
    for (int i = 0; i < I; ++i) cg[H + i] = xv[i];
    for (int r = 0; r < 2 * H; ++r) {
      g[r] = bg[r];
      for (int k = 0; k < K; ++k) g[r] += wg[r * K + k] * cg[k];
    }
    // The first gate block is the reset gate. It scales only the state part of cg, not the inputs,
    // and must wait until the gate sums above have read the unscaled state.
    for (int i = 0; i < H; ++i) cg[i] *= sig(g[i]);
    for (int j = 0; j < H; ++j) {
      double s = bc[j];
      for (int k = 0; k < K; ++k) s += wc[j * K + k] * cg[k];
      const double z = sig(g[H + j]);
      // z near 1 keeps the old state. Overwriting hg[j] inside the loop is harmless because the
      // candidate sums read the copy in cg.
      hg[j] = z * hg[j] + (1 - z) * std::tanh(s);
    }
    for (int j = 0; j < H; ++j) EXPECT_NEAR(gru.out(0)[j], hg[j], 2e-5) << step;
  }
  // Initialising must clear both halves of the LSTM's carried state, the output and the cell, so
  // that a new sequence starts from zero.
  network_init_v1(lstm.net);
  EXPECT_EQ(lstm.out(0)[0], 0.0f);
  EXPECT_EQ(static_cast<float*>(reinterpret_cast<Lstm_V1*>(lstm.layer(0))->cell->data)[0], 0.0f);
}

TEST(ConvV1, ReadsItsInputAsATimeRingFromTheForwardCount) {
  // C 2, H 3, W 4; kernel 2 x 2, stride 1, dilation 1: M 2 outputs of 2 x 3.
  const int C = 2, H = 3, W = 4, KH = 2, KW = 2, M = 2, OH = 2, OW = 3, K = C * KH * KW, N = OH * OW;
  const auto xv = ramp(C * H * W, 1.0f, 0.0f), wv = ramp(M * K, 0.5f, 1.0f);
  const std::vector<float> bias = {0.25f, -0.5f};
  NetV1 net(network_v1({layer_v1(100, {KH, KW, 1, 1, 1, 1},
                                 {tensor_v1({M, OH, OW}), tensor_v1({M, C, KH, KW}, wv), tensor_v1({M}, bias),
                                  tensor_v1({N, K}), tensor_v1({M, N})})}));
  ASSERT_NE(net.net, nullptr);
  TensorBox x(tensor_v1({C, H, W}, xv));
  for (int call = 0; call < 3; ++call) {
    network_forward_v1(net.net, x.t);
    // The input data stays the same, but each call moves the logical first column one step on. At
    // call 2, ow = 2 and kw = 1 read column (2 + 2 + 1) % 4 = 1. Only the time axis wraps; oh + kh
    // stays within H.
    const int start = call % W;
    for (int m = 0; m < M; ++m)
      for (int oh = 0; oh < OH; ++oh)
        for (int ow = 0; ow < OW; ++ow) {
          double s = bias[m];
          for (int c = 0; c < C; ++c)
            for (int kh = 0; kh < KH; ++kh)
              for (int kw = 0; kw < KW; ++kw)
                s += wv[((m * C + c) * KH + kh) * KW + kw] * xv[(c * H + oh + kh) * W + (start + ow + kw) % W];
          EXPECT_NEAR(net.out(0)[(m * OH + oh) * OW + ow], s, 1e-5) << call;
        }
  }
}

// InnerProduct, RELU and LogSoftmax pushed as a chain: the rows of successive pushes append to
// the LogSoftmax output, whose fill counters say how many wait; a push that would pass its
// rows is refused.
TEST(ChainV1, InnerProductReluLogSoftmaxAppendRows) {
  const int M = 3, Kin = 4;
  const auto w = ramp(M * Kin, 0.8f, 0.5f), b = ramp(M, 0.3f, 0.0f);
  // The last layer's output has two rows, exactly enough for the two pushes of the loop.
  NetV1 net(network_v1({layer_v1(101, {}, {tensor_v1({1, M}), tensor_v1({M, Kin}, w), tensor_v1({M}, b)}),
                        layer_v1(102, {}, {tensor_v1({1, M})}), layer_v1(103, {}, {tensor_v1({2, M})})}));
  ASSERT_NE(net.net, nullptr);
  Tensor_V1* out = net.layer(2)->output;
  for (int push = 0; push < 2; ++push) {
    const auto xv = ramp(Kin, 1.0f, static_cast<float>(push));
    TensorBox x(tensor_v1({1, Kin}, xv));
    ASSERT_EQ(network_forward_v1(net.net, x.t), out);
    // Nothing resets the counter between pushes, so it reads 1 and then 2.
    EXPECT_EQ(int64_t{out->dims_filled[0]}, push + 1);
    EXPECT_EQ(int64_t{out->dims_filled[1]}, M);
    // The reference takes the maximum out before exponentiating, so the largest exponent is 0 and
    // the sum cannot overflow. The start value -1e30 lies below any ReLU result.
    double y[M], mx = -1e30, s = 0;
    for (int m = 0; m < M; ++m) {
      y[m] = b[m];
      for (int k = 0; k < Kin; ++k) y[m] += w[m * Kin + k] * xv[k];
      y[m] = std::max(y[m], 0.0);
      mx = std::max(mx, y[m]);
    }
    for (int m = 0; m < M; ++m) s += std::exp(y[m] - mx);
    for (int m = 0; m < M; ++m)
      EXPECT_NEAR(static_cast<float*>(out->data)[push * M + m], y[m] - mx - std::log(s), 1e-5);
  }
  LogCapture log;
  // Both rows are taken, so this third push must leave the fill counter, the stored data and the
  // LogSoftmax forward count as they were.
  TensorBox x(tensor_v1({1, Kin}, ramp(Kin, 1.0f, 5.0f)));
  const float before = static_cast<float*>(out->data)[0];
  network_forward_v1(net.net, x.t);
  EXPECT_EQ(int64_t{out->dims_filled[0]}, 2);
  EXPECT_EQ(static_cast<float*>(out->data)[0], before);
  EXPECT_EQ(net.layer(2)->forward_count, 2u);
}

TEST(ChainV1, LogSoftmaxScalesByTheStepSize) {
  LogCapture log;
  const auto y = run_once(layer_v1(103, {}, {tensor_v1({1, 2})}), tensor_v1({1, 2}, {1, 2}, 20, 2), 2);
  // With a step size of 2 the inputs 1 and 2 count as 2 and 4. The log of the sum of exponentials
  // is 4 + log(1 + exp(-2)), so y[0] is about -2.127. The Q of 20 is reported but does not stop
  // the computation.
  EXPECT_NEAR(y[0], 2 - (4 + std::log(1 + std::exp(-2.0))), 1e-6);
  EXPECT_TRUE(log.messages("Quill").size() == 1 &&
              log.messages("Quill")[0].find("assert(input->Q == 16) FAILED") != std::string::npos)
      << log.dump();
}

// FeatureNorm of N = 6 feeding a one-row ring into a LogSoftmax of 6 rows: nothing for five
// frames, the sixth pushes all six normalised frames down, then one per frame.
TEST(FeatureNormV1, BurstAtTheEndOfTheWarmUpThenOneFramePerPush) {
  // Both types must follow the same emission schedule; the normalised values are checked for type
  // 1 only.
  for (uint32_t type : {0u, 1u}) {
    Bytes params(6176 - 56, 0);
    // Offsets count from the start of the layer record, while params begins at byte 56, hence the
    // subtraction. memcpy writes a typed value into the byte vector without an alignment
    // requirement.
    auto put = [&](size_t off, auto v) { memcpy(params.data() + off - 56, &v, sizeof v); };
    put(56, type);
    put(60, int32_t{6});
    put(64, int32_t{1});
    put(76, 0.01f);
    put(4792, 0.9f);
    put(5256, 0.99f);
    // Eight output rows leave room for the burst of six.
    NetV1 net(network_v1({layer_v1_bytes(109, params, {tensor_v1({1, 38})}), layer_v1(103, {}, {tensor_v1({8, 38})})}));
    ASSERT_NE(net.net, nullptr);
    Tensor_V1* out = net.layer(1)->output;
    std::vector<std::vector<float>> frames;
    for (int f = 0; f < 8; ++f) {
      frames.push_back(ramp(38, 2.0f, static_cast<float>(f)));
      TensorBox x(tensor_v1({1, 38}, frames.back()));
      Tensor_V1* r = network_forward_v1(net.net, x.t);
      // While the warm-up lasts, the push stops at the first layer: the result is null and the
      // LogSoftmax output stays empty.
      if (f < 5) {
        EXPECT_EQ(r, nullptr) << f;
        EXPECT_EQ(int64_t{out->dims_filled[0]}, 0);
        continue;
      }
      ASSERT_EQ(r, out);
      EXPECT_EQ(int64_t{out->dims_filled[0]}, f == 5 ? 6 : 1) << type << " " << f;
      if (f == 5 && type == 1) {
        // The first emitted frame is frame 0 normalised by the statistics of frames 0-5.
        for (int d = 0; d < 38; d += 7) {
          double m = 0, sq = 0;
          for (int k = 0; k < 6; ++k) m += frames[k][d], sq += frames[k][d] * frames[k][d];
          m /= 6;
          // Population deviation over the six frames, as mean square minus squared mean, with a
          // floor of 0.01, the same value as written at offset 76.
          const double sd = std::max(std::sqrt(sq / 6 - m * m), 0.01);
          EXPECT_NEAR(reinterpret_cast<Normalizer_V1*>(net.layer(0))->history[d], (frames[0][d] - m) / sd, 1e-4);
        }
      }
      // Without this reset the counter would read 7 at frame 6 instead of 1.
      out->dims_filled[0] = 0;  // consumed, as the legacy engine's decoder does
    }
  }
}

}  // namespace
