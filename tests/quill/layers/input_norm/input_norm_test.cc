// InputNorm: the mean-removal core against a plain reference (whole block, newest column of
// a ring), its refusal of blocks outside their buffers, then the layer of both revisions in
// networks built by the model builder, alone and behind a streaming Framer.
#include "quill/layers/input_norm/input_norm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/framer/framer.h"
#include "quill/layers/input_norm/input_norm_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using input_norm_core::InputNormBlock;

constexpr float kUntouched = -777.0f;

// Plain reference: the columns a call processes get in - mean; the others keep `prev`.
std::vector<float> reference(const std::vector<float>& in, const std::vector<float>& mean,
                             const std::vector<float>& prev, int H, int W, int column) {
  std::vector<float> out = prev;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      if (column < 0 || c == column) out[r * W + c] = in[r * W + c] - mean[r];
  return out;
}

TEST(InputNormCore, WholeBlockOnEveryCallWhenNotStreaming) {
  const std::vector<float> in = {1, 2, 3, 4}, mean = {1, 3};
  for (uint32_t call = 0; call < 4; ++call) {
    std::vector<float> out(4, kUntouched);
    input_norm_core::normalize({in.data(), out.data(), mean.data(), 2, 2}, call, false);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 0, 1})) << "call " << call;
  }
}

// Streaming: the first call processes the block, each later one the newest ring column.
TEST(InputNormCore, NewestColumnOfTheRing) {
  struct Case {
    int H, W;
    std::vector<int> columns;  // column processed by calls 0, 1, ...; -1 all
  };
  const Case cases[] = {
      {2, 3, {-1, 0, 1, 2, 0, 1}},
      {3, 1, {-1, 0, 0, 0}},
      {1, 4, {-1, 0, 1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("H=" + std::to_string(c.H) + " W=" + std::to_string(c.W));
    std::vector<float> mean(c.H), in(c.H * c.W), out(c.H * c.W, kUntouched);
    for (int r = 0; r < c.H; ++r) mean[r] = 0.5f + r;
    for (size_t call = 0; call < c.columns.size(); ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(call * 10 + i);
      const std::vector<float> want = reference(in, mean, out, c.H, c.W, c.columns[call]);
      EXPECT_EQ(input_norm_core::newest_column(static_cast<uint32_t>(call), c.W), c.columns[call]);
      input_norm_core::normalize({in.data(), out.data(), mean.data(), c.H, c.W},
                                 static_cast<uint32_t>(call), true);
      EXPECT_EQ(out, want);
    }
  }
}

TEST(InputNormCore, InPlace) {
  std::vector<float> buf = {5, 6, 7, 8, 9, 10}, mean = {1, 2};
  input_norm_core::normalize({buf.data(), buf.data(), mean.data(), 2, 3}, 0, true);
  EXPECT_EQ(buf, (std::vector<float>{4, 5, 6, 6, 7, 8}));
}

TEST(InputNormCore, BlockBounds) {
  float in[6] = {}, out[6] = {}, mean[2] = {};
  const InputNormBlock b{in, out, mean, 2, 3};
  EXPECT_TRUE(input_norm_core::block_ok(b, 6, 6, 2));
  EXPECT_FALSE(input_norm_core::block_ok(b, 5, 6, 2));
  EXPECT_FALSE(input_norm_core::block_ok(b, 6, 5, 2));
  EXPECT_FALSE(input_norm_core::block_ok(b, 6, 6, 1));
  EXPECT_FALSE(input_norm_core::block_ok({in, out, nullptr, 2, 3}, 6, 6, 2));
  EXPECT_FALSE(input_norm_core::block_ok({in, out, mean, -1, 3}, 6, 6, 2));
  EXPECT_FALSE(input_norm_core::block_ok({in, out, mean, 0x10000, 0x10000}, 6, 6, 0x10000));
}

// A bounded call counter changes nothing: fed a ring in which each call writes only the
// newest column, a layer counting up to 20 gives what an unbounded count gives, call after call.
TEST(InputNormCore, BoundedCountGivesTheUnboundedResult) {
  for (int32_t W : {1, 3, 7, 20, 21, 98}) {
    SCOPED_TRACE("W=" + std::to_string(W));
    constexpr int H = 2;
    const std::vector<float> mean = {0.25f, -1.0f};
    std::vector<float> in(H * W), bounded(H * W, kUntouched), plain(H * W, kUntouched);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    uint32_t count = 0;
    for (uint32_t c = 0; c < 300; ++c) {
      const int32_t k = input_norm_core::newest_column(c, W);
      if (k >= 0)
        for (int r = 0; r < H; ++r) in[r * W + k] = static_cast<float>(c * 3 + r);
      input_norm_core::normalize({in.data(), plain.data(), mean.data(), H, W}, c, true);
      count = input_norm_core::step({in.data(), bounded.data(), mean.data(), H, W}, count, true, 20);
      ASSERT_LE(count, 20u);
      ASSERT_EQ(bounded, plain) << "call " << c;
    }
  }
}

// ---- The layer, in networks built by the model builder ----

using revnet::Current;
using revnet::V2P1;

template <class R>
std::vector<uint8_t> input_norm_record(uint32_t flags) {
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return vokb::make_record(inputnormalize_new, flags);
  else
    return vokb::make_record(inputnormalize_new_v2p1, flags);
}

// Input [H, W] stored (the test writes it), the mean stored, the output planned and
// persistent (in streaming use it keeps the columns of earlier calls). Tensors 0, 1, 2.
template <class R>
revnet::RevNet<R> make_net(vokb::NetBuilder& b, int H, int W, const std::vector<float>& mean,
                           const std::vector<int32_t>& mean_dims, uint32_t flags) {
  const int in = b.tensor({H, W}, DATATYPE_FLOAT32, std::vector<float>(H * W, 0.0f));
  const int m = b.tensor(mean_dims, DATATYPE_FLOAT32, mean);
  const int out = b.planned({H, W}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  b.layer(input_norm_record<R>(flags), {in, m}, {out});
  b.inputs({in});
  b.outputs({out});
  return revnet::RevNet<R>(b);
}

template <class T>
std::vector<float> values(T* t, int n) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + n);
}

template <class R>
class InputNormLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(InputNormLayer, Revisions);

TYPED_TEST(InputNormLayer, WholeBlockOnEveryCall) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  auto net = make_net<R>(b, 2, 2, {1, 3}, {2}, 0);
  ASSERT_TRUE(net.ok());
  float* in = static_cast<float*>(net.tensor(0)->data);
  for (int call = 0; call < 3; ++call) {
    const float x[4] = {1, 2, 3, 4};
    std::copy(x, x + 4, in);
    EXPECT_EQ(net.pass(), 0);
    EXPECT_EQ(values(net.tensor(2), 4), (std::vector<float>{0, 1, 0, 1})) << "call " << call;
  }
  EXPECT_EQ(R::forward_count(net.layer(0)), 3);
}

TYPED_TEST(InputNormLayer, StreamingProcessesTheNewestColumn) {
  using R = TypeParam;
  constexpr int H = 2, W = 3;
  const std::vector<float> mean = {0.5f, -2.0f};
  const int columns[] = {-1, 0, 1, 2, 0, 1};
  vokb::NetBuilder b(R::kRev);
  auto net = make_net<R>(b, H, W, mean, {H}, LAYER_FLAG_INCREMENTAL);
  ASSERT_TRUE(net.ok());
  float* in = static_cast<float*>(net.tensor(0)->data);
  std::vector<float> want = values(net.tensor(2), H * W);  // the planned buffer's garbage
  for (int call = 0; call < 6; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    std::vector<float> x(H * W);
    for (int i = 0; i < H * W; ++i) x[i] = in[i] = static_cast<float>(call * 10 + i);
    want = reference(x, mean, want, H, W, columns[call]);
    EXPECT_EQ(net.pass(), 0);
    EXPECT_EQ(values(net.tensor(2), H * W), want);
  }
}

TYPED_TEST(InputNormLayer, MeanOfTwoDimensionsIsLoggedAndUsedFlat) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  LogCapture log;
  auto net = make_net<R>(b, 2, 2, {1, 3}, {1, 2}, 0);
  ASSERT_TRUE(net.ok());
  EXPECT_TRUE(log.has("Quill", "assert(mean->ndim == 1) FAILED\n")) << log.dump();
  float* in = static_cast<float*>(net.tensor(0)->data);
  const float x[4] = {1, 2, 3, 4};
  std::copy(x, x + 4, in);
  EXPECT_EQ(net.pass(), 0);
  EXPECT_EQ(values(net.tensor(2), 4), (std::vector<float>{0, 1, 0, 1}));
}

// Fewer means than rows would read past the mean tensor: init refuses the layer with a log
// line, and every pass then stops with an error and leaves the output alone.
TYPED_TEST(InputNormLayer, ShortMeanIsRefusedAtInit) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  LogCapture init_log;
  auto net = make_net<R>(b, 3, 2, {1, 3}, {2}, 0);
  ASSERT_TRUE(net.ok());
  EXPECT_TRUE(init_log.has("Quill", "InputNorm[0]: refused, 2 means for 3 rows\n")) << init_log.dump();
  const std::vector<float> before = values(net.tensor(2), 6);
  LogCapture log;
  EXPECT_EQ(net.pass(), -1);
  EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
  const std::vector<float> after = values(net.tensor(2), 6);
  EXPECT_EQ(memcmp(before.data(), after.data(), before.size() * sizeof(float)), 0);
}

// The streaming front of a network: an incremental Framer fills a ring of R columns and the
// incremental InputNorm behind it normalises the newest column on each reported window.
// With shift 1 the whole output then equals ring - mean after every window.
TYPED_TEST(InputNormLayer, BehindAnIncrementalFramer) {
  using R = TypeParam;
  constexpr int F = 3, RW = 4;
  const std::vector<float> mean = {1.0f, 2.5f, -4.0f};
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, F}, DATATYPE_FLOAT32, std::vector<float>(F, 0.0f));
  const int ring = b.planned({1, F, RW}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  const int m = b.tensor({F}, DATATYPE_FLOAT32, mean);
  const int out = b.planned({1, F, RW}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    b.layer(vokb::make_record(framer_new, LAYER_FLAG_INCREMENTAL, RW, 1, 1u, 0u), {in}, {ring});
  else
    b.layer(vokb::make_record(framer_new_v2p1, LAYER_FLAG_INCREMENTAL, RW, 1, 1u), {in}, {ring});
  b.layer(input_norm_record<R>(LAYER_FLAG_INCREMENTAL), {ring, m}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  float* x = static_cast<float*>(net.tensor(in)->data);
  std::vector<std::vector<float>> frames(RW, std::vector<float>(F, 0.0f));  // ring slot -> frame
  for (int k = 0; k < 11; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k + 1));
    for (int c = 0; c < F; ++c) frames[k % RW][c] = x[c] = static_cast<float>((k + 1) * 10 + c);
    const bool ready = k + 1 >= RW;
    EXPECT_EQ(net.pass(), ready ? 0 : 2);
    EXPECT_EQ(R::forward_count(net.layer(1)), ready ? k + 2 - RW : 0) << "called only on a ready window";
    if (!ready) continue;
    for (int c = 0; c < F; ++c)
      for (int j = 0; j < RW; ++j)
        EXPECT_EQ(revnet::at3(net.tensor(out), 0, c, j), frames[j][c] - mean[c]) << "channel " << c << " slot " << j;
  }
}

TEST(InputNormConstructor, SizeQuery) {
  uint32_t size = 0;
  EXPECT_EQ(inputnormalize_new(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 56u);
  size = 0;
  EXPECT_EQ(inputnormalize_new_v2p1(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 104u);
  alignas(8) uint8_t buf[104];
  size = sizeof(buf);
  InputNorm_V2P1* n = inputnormalize_new_v2p1(buf, &size, LAYER_FLAG_INCREMENTAL);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(size, 104u);
  EXPECT_EQ(n->layer.type, 106u);
  EXPECT_EQ(n->layer.flags, LAYER_FLAG_INCREMENTAL);
}

}  // namespace
