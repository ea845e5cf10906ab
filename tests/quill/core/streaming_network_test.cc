// A streaming keyword-scoring network built with the model builder, Framer -> InnerProduct ->
// Relu -> InnerProduct -> LogSoftmax, run frame by frame through the network forward pass of
// both revisions and compared with a reference computed here in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/activation/activation.h"
#include "quill/layers/dense/dense.h"
#include "quill/layers/framer/framer.h"
#include "ref/revision_net.h"
#include "quill/layers/softmax/softmax.h"

namespace {

using revnet::Current;
using revnet::V2P1;

constexpr int kF = 5;      // values per input frame
constexpr int kR = 4;      // frames per window
constexpr int kShift = 2;  // frames between two windows
constexpr int kH = 7;      // hidden units
constexpr int kC = 3;      // classes
constexpr int kK = kR * kF;

// Weights and frames are drawn from one shared generator, so the order of the calls decides the
// data; an extra call in between changes the values drawn after it.
std::vector<float> random_floats(size_t n, std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

struct Weights {
  std::vector<float> w1, b1, w2, b2;
};

// log_softmax(W2 · relu(W1 · window + b1) + b2), the window being the last R frames, oldest
// first, read flat.
std::vector<double> reference(const Weights& p, const std::deque<std::vector<float>>& frames) {
  // frames must hold at least kR entries: with fewer, x has under 20 values and the loop over kK
  // would read past its end.
  std::vector<double> x;
  for (const auto& f : frames) x.insert(x.end(), f.begin(), f.end());
  std::vector<double> h(kH), z(kC);
  for (int i = 0; i < kH; ++i) {
    double s = p.b1[i];
    for (int k = 0; k < kK; ++k) s += p.w1[i * kK + k] * x[k];
    h[i] = s > 0 ? s : 0;
  }
  double m = -1e300;
  for (int c = 0; c < kC; ++c) {
    double s = p.b2[c];
    for (int i = 0; i < kH; ++i) s += p.w2[c * kH + i] * h[i];
    z[c] = s;
    m = std::max(m, s);
  }
  double sum = 0;
  // The maximum is taken out before exp, so the largest exponent is 0 and nothing overflows.
  // Scores 0, 0, 0 give a sum of 3 and -log 3, about -1.0986, for each class.
  for (double v : z) sum += std::exp(v - m);
  for (double& v : z) v -= m + std::log(sum);
  return z;
}

// Left undefined, so a revision without a specialization below fails to compile.
template <class R>
struct Records;
template <>
struct Records<Current> {
  static std::vector<uint8_t> framer() {
    return vokb::make_record(framer_new, 0u, kR, kShift, 0u, kFramerFillWhenFull);
  }
  static std::vector<uint8_t> ip() { return vokb::make_record(ip_new, 0u); }
  static std::vector<uint8_t> relu() { return vokb::make_record(relu_new, LAYER_FLAG_IN_PLACE); }
  static std::vector<uint8_t> logsoftmax() { return vokb::make_record(logsoftmax_new, 0u, 1, 1); }
};
template <>
struct Records<V2P1> {
  static std::vector<uint8_t> framer() { return vokb::make_record(framer_new_v2p1, 0u, kR, kShift, 0u); }
  static std::vector<uint8_t> ip() { return vokb::make_record(ip_new_v2p1, 0u, 0u); }
  static std::vector<uint8_t> relu() { return vokb::make_record(relu_new_v2p1, LAYER_FLAG_IN_PLACE, 0u); }
  static std::vector<uint8_t> logsoftmax() { return vokb::make_record(logsoftmax_new_v2p1, 0u, 1, 1, 0u); }
};

template <class R>
class StreamingNetwork : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(StreamingNetwork, Revisions);

TYPED_TEST(StreamingNetwork, FrameByFrameMatchesReference) {
  using R = TypeParam;
  std::mt19937 rng(20261222);
  // Elements in braces are evaluated from left to right, so the four draws happen in a fixed
  // order.
  Weights p{random_floats(kH * kK, rng, 0.5f), random_floats(kH, rng, 0.5f), random_floats(kC * kH, rng, 0.5f),
            random_floats(kC, rng, 0.5f)};
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, kF}, DATATYPE_FLOAT32, std::vector<float>(kF, 0.0f));
  // The window is filled over several passes, one frame at a time, so its contents must survive
  // from one pass to the next.
  const int window = b.planned({1, kR, kF}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  const int w1 = b.tensor({kH, kK}, DATATYPE_FLOAT32, p.w1);
  const int b1 = b.tensor({kH}, DATATYPE_FLOAT32, p.b1);
  const int h = b.planned({1, kH}, DATATYPE_FLOAT32);
  const int r = b.planned({1, kH}, DATATYPE_FLOAT32);
  const int w2 = b.tensor({kC, kH}, DATATYPE_FLOAT32, p.w2);
  const int b2 = b.tensor({kC}, DATATYPE_FLOAT32, p.b2);
  const int z = b.planned({1, kC}, DATATYPE_FLOAT32);
  const int out = b.planned({1, kC}, DATATYPE_FLOAT32);
  b.layer(Records<R>::framer(), {in}, {window});
  // The inputs are values, weights and bias, in that order. The 4 x 5 window is read flat as 20
  // values, which matches the columns of w1.
  b.layer(Records<R>::ip(), {window, w1, b1}, {h});
  // This layer is flagged as in place, so its result may overwrite its input; no later layer reads
  // h.
  b.layer(Records<R>::relu(), {h}, {r});
  b.layer(Records<R>::ip(), {r, w2, b2}, {z});
  b.layer(Records<R>::logsoftmax(), {z}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());

  float* x = static_cast<float*>(net.tensor(in)->data);
  std::deque<std::vector<float>> frames;
  int windows = 0;
  for (int n = 1; n <= 17; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const auto f = random_floats(kF, rng, 2.0f);
    std::copy(f.begin(), f.end(), x);
    frames.push_back(f);
    if (frames.size() > kR) frames.pop_front();
    // Windows complete at frames 4, 6, 8, 10, 12, 14 and 16, the 7 counted below; frame 17 does
    // not complete another. On the remaining passes the network returns 2 and the output is not
    // compared.
    const bool ready = n >= kR && (n - kR) % kShift == 0;
    ASSERT_EQ(net.pass(), ready ? 0 : 2);
    if (!ready) continue;
    ++windows;
    const auto want = reference(p, frames);
    const float* y = static_cast<const float*>(net.tensor(out)->data);
    for (int c = 0; c < kC; ++c) EXPECT_NEAR(y[c], want[c], 2e-5) << "class " << c;  // float sums of 20 terms
  }
  EXPECT_EQ(windows, 7);
  // Layer 4 is the softmax, the last one added. Its count equals the number of windows, so passes
  // without a full window stop before reaching it.
  EXPECT_EQ(R::forward_count(net.layer(4)), 7);
}

}  // namespace
