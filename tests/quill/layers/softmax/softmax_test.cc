// Softmax and LogSoftmax: the shared core (one block, the split at an axis, the row appending
// of the output), then both layer types of both revisions in networks built by the model
// builder, against plain double-precision references computed here.
#include "quill/layers/softmax/softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model_builder.h"
#include "ref/revision_net.h"
#include "quill/layers/softmax/softmax_core.h"
#include "support/log_capture.h"

namespace {

// Softmax of one whole block in double precision. Subtracting the maximum m first keeps each
// exponent at or below 0, so exp cannot overflow: {-100, 0, 100} becomes exp(-200), exp(-100) and
// 1. x must not be empty, since x[0] seeds m.
std::vector<double> ref_block(const std::vector<float>& x, bool log) {
  double m = x[0];
  for (float v : x) m = std::max(m, static_cast<double>(v));
  double s = 0;
  for (float v : x) s += std::exp(v - m);
  std::vector<double> y;
  // The log form subtracts log(s) directly instead of taking the log of the quotient, so an
  // element whose share underflows to 0 still gets a finite result.
  for (float v : x) y.push_back(log ? v - m - std::log(s) : std::exp(v - m) / s);
  return y;
}

struct BlockCase {
  std::vector<float> x;
};
// Ties, a wide spread, a single element and a length of 8. In the last case exp(-1e3 - 7.25)
// underflows to 0 for Softmax, while LogSoftmax must still give about -1007.95.
const BlockCase kBlocks[] = {
    {{1, 2, 3}},
    {{5, 5, 5, 5}},
    {{-100, 0, 100}},
    {{0.5f}},
    {{3, -2, 7.25f, 7.25f, -1e3f, 0.125f, 2, 1}},
};

TEST(SoftmaxCore, BlockMatchesReference) {
  for (const auto& c : kBlocks) {
    for (bool log : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n " << c.x.size() << " log " << log);
      // No case here yields -9, so an element left unwritten fails the comparison.
      std::vector<float> y(c.x.size(), -9.0f);
      const float s = softmax_core::block(c.x.data(), y.data(), c.x.size(), log);
      const auto want = ref_block(c.x, log);
      // The tolerance grows with the expected value: 2e-6 near 0, but about 0.002 at -1007.95,
      // where float spacing is coarser.
      for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], want[i], 2e-6 * (1 + std::fabs(want[i]))) << i;
      EXPECT_GE(s, 1.0f);  // the maximum contributes exp(0)
      // In place gives the same values (LogSoftmax reads the input again in its last pass).
      std::vector<float> t = c.x;
      softmax_core::block(t.data(), t.data(), t.size(), log);
      EXPECT_EQ(t, y);
    }
  }
}

// Fixed literals, so this test does not depend on ref_block. The shifted sum is exp(-2) + exp(-1)
// + 1 = 1.503215, and 1 / 1.503215 = 0.665241, whose log is -0.407606.
TEST(SoftmaxCore, KnownValues) {
  const std::vector<float> x = {1, 2, 3};
  std::vector<float> y(3);
  softmax_core::block(x.data(), y.data(), 3, false);
  EXPECT_NEAR(y[0], 0.0900306f, 1e-6);
  EXPECT_NEAR(y[1], 0.244728f, 1e-6);
  EXPECT_NEAR(y[2], 0.665241f, 1e-6);
  softmax_core::block(x.data(), y.data(), 3, true);
  EXPECT_NEAR(y[0], -2.40761f, 1e-5);
  EXPECT_NEAR(y[1], -1.40761f, 1e-5);
  EXPECT_NEAR(y[2], -0.407606f, 1e-5);
}

TEST(SoftmaxCore, EmptyBlockWritesNothing) {
  float x = 1.0f, y = 7.0f;
  EXPECT_EQ(softmax_core::block(&x, &y, 0, false), 0.0f);
  EXPECT_EQ(y, 7.0f);
}

TEST(SoftmaxCore, BlocksAtAnAxis) {
  const int32_t dims[] = {2, 3, 4};
  struct Case {
    int32_t axis;
    uint64_t outer, inner;
  };
  // outer is the product of the dims before the axis, inner the product from the axis on: axis 1
  // of {2, 3, 4} gives 2 and 12. Axis 3 equals ndim and leaves blocks of one element. Out-of-range
  // axes are clamped, -1 to 0 and 4 to 3.
  const Case cases[] = {{0, 1, 24}, {1, 2, 12}, {2, 6, 4}, {3, 24, 1}, {-1, 1, 24}, {4, 24, 1}};
  for (const auto& c : cases) {
    const auto b = softmax_core::blocks_of(3, dims, c.axis);
    EXPECT_EQ(b.outer, c.outer) << c.axis;
    EXPECT_EQ(b.inner, c.inner) << c.axis;
  }
}

TEST(SoftmaxCore, RowsAppendUntilOutRowsThenRestart) {
  // out_rows 4, one row of 12 bytes per call: rows 0..3, then row 0 again.
  const uint64_t want[] = {0, 12, 24, 36, 0, 0};
  // c counts the earlier calls. The offset stays at 0 once c reaches out_rows instead of wrapping:
  // c = 5 gives 0, where 5 % 4 would give 12.
  for (uint32_t c = 0; c < 6; ++c) EXPECT_EQ(softmax_core::write_offset(c, 4, 12), want[c]) << c;
  EXPECT_EQ(softmax_core::write_offset(0, 1, 12), 0u);
  EXPECT_EQ(softmax_core::write_offset(1, 1, 12), 0u);
  // Zero or negative out_rows means no appending, so the offset is 0 whatever the count.
  EXPECT_EQ(softmax_core::write_offset(3, 0, 12), 0u);
  EXPECT_EQ(softmax_core::write_offset(3, -2, 12), 0u);
}

TEST(SoftmaxCore, ExportedBlockFunctions) {
  const float x[] = {1, 2, 3};
  float y[3];
  // The output comes first here, the reverse of softmax_core::block. The 7 and 9 must not change
  // the result for three elements.
  const float sum = softmax(y, x, 7, 9, 3);
  EXPECT_NEAR(sum, std::exp(-2.0) + std::exp(-1.0) + 1.0, 1e-6);
  EXPECT_NEAR(y[2], 0.665241f, 1e-6);
  logsoftmax(y, x, 0, 0, 3);
  EXPECT_NEAR(y[0], -2.40761f, 1e-5);
  // A marker value: neither a count of 0 nor a negative one may write to y.
  y[0] = 5;
  EXPECT_EQ(softmax(y, x, 0, 0, 0), 0.0f);
  logsoftmax(y, x, 0, 0, -1);
  EXPECT_EQ(y[0], 5.0f);
}

// ---- The layers, in networks built by the model builder ----

using revnet::Current;
using revnet::V2P1;
using revnet::loads_with_record_cut_to_header;

// Builds the layer record for revision R. The V2P1 constructors take one more trailing argument,
// passed as 0 here.
template <class R>
std::vector<uint8_t> record(bool log, int32_t axis, int32_t out_rows) {
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return log ? vokb::make_record(logsoftmax_new, 0u, axis, out_rows) : vokb::make_record(softmax_new, 0u, axis, out_rows);
  else
    return log ? vokb::make_record(logsoftmax_new_v2p1, 0u, axis, out_rows, 0u)
               : vokb::make_record(softmax_new_v2p1, 0u, axis, out_rows, 0u);
}

// Input (stored, tensor 0) of `dims`, output planned (tensor 1).
template <class R>
revnet::RevNet<R> one_layer(vokb::NetBuilder& b, bool log, const std::vector<int32_t>& dims,
                            const std::vector<float>& x, int32_t axis, int32_t out_rows) {
  const int in = b.tensor(dims, DATATYPE_FLOAT32, x);
  // Planned with the input's dims even when out_rows is larger; the tests below expect dims[0] to
  // have become out_rows once the net is loaded.
  const int out = b.planned(dims, DATATYPE_FLOAT32);
  b.layer(record<R>(log, axis, out_rows), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  return revnet::RevNet<R>(b);
}

// Copies the elements out, so a later pass cannot change the result. The cast is unchecked: the
// tensor must hold float32 data.
template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

// Applies ref_block to each run of inner values. x.size() must be a multiple of inner, or the last
// slice would read past the end.
std::vector<double> ref_blocks(const std::vector<float>& x, size_t inner, bool log) {
  std::vector<double> y;
  for (size_t k = 0; k < x.size(); k += inner) {
    const auto b = ref_block(std::vector<float>(x.begin() + k, x.begin() + k + inner), log);
    y.insert(y.end(), b.begin(), b.end());
  }
  return y;
}

template <class R>
class SoftmaxLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(SoftmaxLayer, Revisions);

TYPED_TEST(SoftmaxLayer, BlocksFromTheAxisInwards) {
  using R = TypeParam;
  struct Case {
    std::vector<int32_t> dims;
    int32_t axis;
    size_t inner;
  };
  // inner is written out by hand as the product of the dims from the axis on: {2, 2, 3} at axis 1
  // gives 2 * 3 = 6.
  const Case cases[] = {{{2, 3}, 1, 3}, {{2, 3}, 0, 6}, {{2, 3}, 2, 1}, {{2, 2, 3}, 1, 6}, {{1, 10}, 1, 10}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  for (const auto& c : cases) {
    for (bool log : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ndim " << c.dims.size() << " axis " << c.axis << " log " << log);
      size_t n = 1;
      for (int32_t d : c.dims) n *= d;
      std::vector<float> x(n);
      for (float& v : x) v = u(rng);
      vokb::NetBuilder b(R::kRev);
      auto net = one_layer<R>(b, log, c.dims, x, c.axis, 1);
      ASSERT_TRUE(net.ok());
      ASSERT_EQ(net.pass(), 0);
      const auto y = values_of(net.tensor(1));
      const auto want = ref_blocks(x, c.inner, log);
      ASSERT_EQ(y.size(), want.size());
      for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], want[i], 2e-6 * (1 + std::fabs(want[i]))) << i;
    }
  }
}

// With out_rows 4 and a one-row input, calls fill rows 0-3 of the output, then row 0 again.
TYPED_TEST(SoftmaxLayer, RowsAppendAcrossCalls) {
  using R = TypeParam;
  constexpr int W = 3;
  for (bool log : {false, true}) {
    SCOPED_TRACE(log ? "LogSoftmax" : "Softmax");
    vokb::NetBuilder b(R::kRev);
    // The stored zeros are placeholders; each call overwrites them through x before its pass.
    auto net = one_layer<R>(b, log, {1, W}, std::vector<float>(W, 0.0f), 1, 4);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net.tensor(1)->dims[0], 4);
    float* x = static_cast<float*>(net.tensor(0)->data);
    float* y = static_cast<float*>(net.tensor(1)->data);
    std::vector<std::vector<float>> rows(4);
    for (int call = 0; call < 6; ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      const std::vector<float> xs = {static_cast<float>(call), 1.0f, -0.5f * call};
      std::copy(xs.begin(), xs.end(), x);
      ASSERT_EQ(net.pass(), 0);
      const auto r = ref_block(xs, log);
      // Mirrors the restart rule: calls 4 and 5 both land in row 0, so rows 1-3 keep the results
      // of calls 1-3.
      rows[call < 4 ? call : 0].assign(r.begin(), r.end());
      // Rows from earlier calls are checked again, so a pass that disturbs them is caught; rows
      // not yet written are skipped.
      for (int row = 0; row < 4 && row <= call; ++row)
        for (int i = 0; i < W; ++i) EXPECT_NEAR(y[row * W + i], rows[row][i], 2e-6) << "row " << row;
    }
    // The counter keeps growing after the rows restart.
    EXPECT_EQ(net.tensor(1)->run_counter, 6u);
  }
}

// Two-row inputs into three output rows: the second call's rows would end past the output,
// so the pass stops with an error rather than writing there.
TYPED_TEST(SoftmaxLayer, RowsThatDoNotFitStopThePass) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  // Each pass yields 2 * 2 floats, 16 bytes, and the output holds 24. The second pass would cover
  // bytes 16 to 32.
  auto net = one_layer<R>(b, true, {2, 2}, {1, 2, 3, 4}, 1, 3);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.tensor(1)->dims[0], 3);
  EXPECT_EQ(net.pass(), 0);
  // Capturing starts after the first pass, so the message must come from the second.
  LogCapture log;
  EXPECT_EQ(net.pass(), -1);
  EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
}

TYPED_TEST(SoftmaxLayer, StepSizeDoublesTheInputInPlace) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  auto net = one_layer<R>(b, false, {1, 3}, {0.5f, 1.0f, 1.5f}, 1, 1);
  ASSERT_TRUE(net.ok());
  // The input is scaled before Softmax runs: the unscaled values would give y[2] near 0.506 rather
  // than 0.665.
  net.tensor(0)->step_size = 2;
  ASSERT_EQ(net.pass(), 0);
  EXPECT_EQ(values_of(net.tensor(0)), (std::vector<float>{1, 2, 3}));
  const auto y = values_of(net.tensor(1));
  EXPECT_NEAR(y[0], 0.0900306f, 1e-6);
  EXPECT_NEAR(y[2], 0.665241f, 1e-6);
}

TYPED_TEST(SoftmaxLayer, AxisOutOfRangeIsLogged) {
  using R = TypeParam;
  constexpr bool cur = R::kRev == vokb::Revision::kCurrent;
  for (bool log : {false, true}) {
    vokb::NetBuilder b(R::kRev);
    // Must exist before the net is built, since the message is expected before any pass runs. The
    // failed check only logs; the net still loads.
    LogCapture capture;
    auto net = one_layer<R>(b, log, {2, 3}, std::vector<float>(6, 1.0f), 3, 1);
    ASSERT_TRUE(net.ok());
    const char* want = log ? (cur ? "assert(logsoftmax->axis >= 0 && logsoftmax->axis <= input->ndim) FAILED\n"
                                  : "assert(logsoftmax->axis >= 0 && logsoftmax->axis <= layer->input->ndim) FAILED\n")
                           : (cur ? "assert(softmax->axis>=0 && softmax->axis <= input->ndim) FAILED\n"
                                  : "assert(softmax->axis >= 0 && softmax->axis <= layer->input->ndim) FAILED\n");
    EXPECT_TRUE(capture.has("Quill", want)) << capture.dump();
    ASSERT_EQ(net.pass(), 0);  // the axis is clamped to ndim: blocks of one element
    EXPECT_EQ(values_of(net.tensor(1)), std::vector<float>(6, log ? 0.0f : 1.0f));
  }
}

TYPED_TEST(SoftmaxLayer, RecordsTooShortForTheirFieldsAreRefused) {
  using R = TypeParam;
  for (bool log : {false, true}) {
    LogCapture capture;
    // Unlike the axis check, this one must make loading fail as well as log.
    EXPECT_FALSE(loads_with_record_cut_to_header<R>(record<R>(log, 1, 1), {4}));
    EXPECT_TRUE(capture.has("Quill", log ? "assert(p == ((int8_t *) layer) + layer->size) FAILED\n"
                                         : "assert(p == ((int8_t*)layer) + layer->size) FAILED\n"))
        << capture.dump();
  }
}

TEST(SoftmaxLayerSizes, ConstructorsAnswerTheSizeQuery) {
  uint32_t size = 0;
  // With a null buffer the constructor only reports the bytes needed through size and returns
  // null.
  EXPECT_EQ(softmax_new(nullptr, &size, 0, 1, 1), nullptr);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(logsoftmax_new_v2p1(nullptr, &size, 0, 1, 1, 0), nullptr);
  EXPECT_EQ(size, 104u);
  alignas(8) uint8_t buf[104];
  // On entry size holds the buffer's capacity, here exactly the 104 bytes needed. The arguments 1,
  // 2, 5 and 77 all differ, so swapped fields would show.
  size = sizeof(buf);
  Softmax_V2P1* s = softmax_new_v2p1(buf, &size, 0x1, 2, 5, 77);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(size, 104u);
  EXPECT_EQ(s->base.type, kLayerTypeSoftmax);
  EXPECT_EQ(s->base.word, 77u);
  EXPECT_EQ(s->base.flags, 1u);
  EXPECT_EQ(s->axis, 2);
  EXPECT_EQ(s->out_rows, 5);
}

}  // namespace
