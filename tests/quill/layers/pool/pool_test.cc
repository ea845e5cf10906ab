// Pooling and selection layers: the shared core (output sizes, the time ring, bounds), then
// MaxPool, MaxOut and Max of both revisions and AveragePool, GlobalAvgPool, ArgMax and ArgMin
// of the current one, in networks built by the model builder, against plain references
// computed here. Incremental MaxPool and MaxOut are fed frame by frame and compared with the
// whole-tensor result on the same frames. With VOK_WRITE_FUZZ_SEEDS naming a directory, the
// last test writes small networks of these types there as network_load fuzz seeds.
#include "quill/layers/pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/pool/pool_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;
using Triple = std::array<int32_t, 3>;  // D, H, W
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

int count_of(const std::vector<int32_t>& dims) {
  int n = 1;
  for (int32_t d : dims) n *= d;
  return n;
}

template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

template <class T>
std::vector<int32_t> dims_of(const T* t) {
  return std::vector<int32_t>(t->dims, t->dims + t->ndim);
}

// Exact equality (maxima select values), NaN equal to NaN.
void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
    else EXPECT_EQ(got[i], want[i]) << "element " << i;
  }
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  // float sums of at most a few dozen terms of magnitude <= 1
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "element " << i;
}

// ---- References ----

struct Win {
  int k, s, d;
};

// MaxPool over `blocks` contiguous blocks of D x H x W, Do x Ho x Wo outputs per block: output
// (d, h, j) is the maximum of the window with first tap at plane d·s, row h·s, column j·s,
// columns taken modulo W; a later tap replaces the maximum only when strictly greater.
std::vector<float> ref_maxpool(const std::vector<float>& x, int blocks, int D, int H, int W, int Do, int Ho, int Wo,
                               const Win (&w)[3]) {
  std::vector<float> out;
  for (int n = 0; n < blocks; ++n)
    for (int d = 0; d < Do; ++d)
      for (int h = 0; h < Ho; ++h)
        for (int j = 0; j < Wo; ++j) {
          float m = 0;
          bool first = true;
          for (int i = 0; i < w[0].k; ++i)
            for (int a = 0; a < w[1].k; ++a)
              for (int q = 0; q < w[2].k; ++q) {
                const int pd = d * w[0].s + i * w[0].d, ph = h * w[1].s + a * w[1].d;
                const int pw = (j * w[2].s + q * w[2].d) % W;
                const float v = x[((static_cast<size_t>(n) * D + pd) * H + ph) * W + pw];
                if (first || v > m) m = v;
                first = false;
              }
          out.push_back(m);
        }
  return out;
}

int pool_size(int in, const Win& w) { return (in - w.d * (w.k - 1) - 1) / w.s + 1; }

// AveragePool of a D x H x W input: windows from -pad_begin in steps of the stride while the
// start is below in + pad_end - (kernel - 1); the mean of the elements inside the input
// (padded), or their sum over the kernel size (no padding); a window wholly in the padding is 0.
struct AvgWin {
  int k, s, pb, pe;
};
std::vector<double> ref_avgpool(const std::vector<float>& x, const int (&n)[3], const AvgWin (&w)[3]) {
  bool padded = false;
  for (const AvgWin& a : w) padded = padded || a.pb != 0 || a.pe != 0;
  std::vector<int> starts[3];
  for (int a = 0; a < 3; ++a)
    for (int s = -w[a].pb; s < n[a] + w[a].pe - (w[a].k - 1); s += w[a].s) starts[a].push_back(s);
  std::vector<double> out;
  for (int s0 : starts[0])
    for (int s1 : starts[1])
      for (int s2 : starts[2]) {
        double sum = 0;
        int count = 0;
        for (int d = s0; d < s0 + w[0].k; ++d)
          for (int h = s1; h < s1 + w[1].k; ++h)
            for (int c = s2; c < s2 + w[2].k; ++c) {
              if (d < 0 || d >= n[0] || h < 0 || h >= n[1] || c < 0 || c >= n[2]) continue;
              sum += x[(static_cast<size_t>(d) * n[1] + h) * n[2] + c];
              ++count;
            }
        if (!padded) out.push_back(sum / (w[0].k * w[1].k * w[2].k));
        else out.push_back(count == 0 ? 0.0 : sum / count);
      }
  return out;
}

// ---- Core ----

TEST(PoolCore, PoolingSize) {
  struct Case {
    int32_t in, kernel, stride, pad, dilation, want;
  };
  const Case cases[] = {
      {4, 2, 2, 0, 1, 2},  {9, 3, 1, 0, 2, 5}, {7, 3, 2, 2, 1, 4},
      {5, 3, 0, 0, 1, 1},   // stride 0 gives 1
      {2, 3, 2, 0, 1, 1},   // truncation toward zero: (2 - 3) / 2 + 1
      {1, 4, 1, 0, 1, 0},   // a window longer than the input: none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " " << c.kernel << " " << c.stride << " " << c.pad << " " << c.dilation);
    EXPECT_EQ(pool_core::pooling_size(c.in, c.kernel, c.stride, c.pad, c.dilation), c.want);
  }
}

TEST(PoolCore, RingStepOfTheIncrementalForward) {
  // W = 4, W' = 3, stride 1, forward count 5: the newest window starts at (5 mod 4) + 2 = 3,
  // and its taps wrap to column 0; it lands in output column (5 - 1) mod 3 = 1.
  const pool_core::RingStep s = pool_core::ring_step(5, 4, 3, 1);
  EXPECT_EQ(s.start, 3u);
  EXPECT_EQ(s.t, 1u);
  pool_core::MaxPool2d g;
  g.planes = 1, g.rows = 1, g.cols = 4, g.out_rows = 1, g.out_cols = 3;
  g.h = {1, 1, 1};
  g.w = {2, 1, 1};
  const float in[4] = {9, 1, 2, 3};
  float out[3] = {-1, -1, -1};
  ASSERT_TRUE(pool_core::maxpool2d_fits(g, 4, 3));
  pool_core::maxpool2d_column(g, 5, in, out);
  EXPECT_EQ(out[1], 9.0f);  // max(column 3, column 0)
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[2], -1.0f);
}

TEST(PoolCore, WindowsThatLeaveTheInputDoNotFit) {
  pool_core::MaxPool2d g;
  g.planes = 2, g.rows = 4, g.cols = 4, g.out_rows = 2, g.out_cols = 2;
  g.h = g.w = {2, 2, 1};
  EXPECT_TRUE(pool_core::maxpool2d_fits(g, 32, 8));
  EXPECT_FALSE(pool_core::maxpool2d_fits(g, 31, 8));  // input short by one float
  EXPECT_FALSE(pool_core::maxpool2d_fits(g, 32, 7));
  g.out_rows = 3;  // third row of windows reads rows 4 and 5
  EXPECT_FALSE(pool_core::maxpool2d_fits(g, 32, 12));
  g.out_rows = 2;
  g.h.kernel = 0;
  EXPECT_FALSE(pool_core::maxpool2d_fits(g, 32, 8));
  // Columns wrap, so a window wider than the row still stays inside it.
  g.h = {2, 2, 1};
  g.w = {9, 5, 3};
  EXPECT_TRUE(pool_core::maxpool2d_fits(g, 32, 8));
  // MaxOut's pair partner must exist.
  pool_core::MaxOut m;
  m.channels = 3, m.out_channels = 2, m.rows = 2, m.cols = 2;
  EXPECT_FALSE(pool_core::maxout_fits(m, 1000, 1000));
  m.out_channels = 1;
  EXPECT_TRUE(pool_core::maxout_fits(m, 12, 4));
  EXPECT_FALSE(pool_core::maxout_fits(m, 11, 4));
}

// Found by the network_load fuzz target: a one-column pass of an output without time columns
// (a window longer than the input) wrote a column all the same. It must touch nothing.
TEST(PoolCore, OneColumnPassesWithoutOutputColumnsWriteNothing) {
  const std::vector<float> x = random_floats(12, 1);
  pool_core::MaxPool3d g;
  g.blocks = 1;
  g.in[0] = {2, 24};
  g.in[1] = {2, 12};
  g.in[2] = {3, 4};
  g.out_n[0] = g.out_n[1] = 2;
  g.out_n[2] = 0;
  g.out_inner = 4;
  g.out_row = 0;
  g.win[2].kernel = 5;
  ASSERT_TRUE(pool_core::maxpool3d_fits(g, 48, 0, true));
  pool_core::maxpool3d_column(g, 1, reinterpret_cast<const uint8_t*>(x.data()), nullptr);
  pool_core::MaxPool2d g2;
  g2.planes = 2, g2.rows = 2, g2.cols = 3, g2.out_rows = 2, g2.out_cols = 0;
  g2.w.kernel = 5;
  ASSERT_TRUE(pool_core::maxpool2d_fits(g2, 12, 0));
  pool_core::maxpool2d_column(g2, 1, x.data(), nullptr);
  pool_core::MaxOut m;
  m.channels = 2, m.out_channels = 1, m.rows = 2, m.cols = 0;
  ASSERT_TRUE(pool_core::maxout_fits(m, 0, 0));
  pool_core::maxout_column(m, 1, x.data(), nullptr);
}

// ---- Records per revision ----

template <class R>
struct Pool;
template <>
struct Pool<Current> {
  static std::vector<uint8_t> maxpool(uint32_t flags, int32_t axes, Triple k, Triple s, Triple d) {
    return vokb::make_record(maxpool_new, flags, axes, k.data(), s.data(), d.data());
  }
  static std::vector<uint8_t> maxout(uint32_t flags) { return vokb::make_record(maxout_new, flags); }
  static std::vector<uint8_t> max(int32_t n) { return vokb::make_record(max_new, 0u, n); }
  static constexpr LayerOp kMaxPool2d = maxpool2d_forward_f32;
  static constexpr LayerOp kMaxPool3d = maxpool_forward_f32;
  static constexpr bool kChannelsLast = true;  // MaxOut's flag bit 2 is read
  static const char* maxout_elem_text() { return "assert(input->elem_size==sizeof(accu_type)) FAILED\n"; }
  static const char* max_count_text() {
    return "assert(layer_get_input_count(layer) * MAX_NDIM == max->data->count) FAILED\n";
  }
};
template <>
struct Pool<V2P1> {
  static std::vector<uint8_t> maxpool(uint32_t flags, int32_t axes, Triple k, Triple s, Triple d) {
    return vokb::make_record(maxpool_new_v2p1, flags, axes, k.data(), s.data(), d.data(), 0u);
  }
  static std::vector<uint8_t> maxout(uint32_t flags) { return vokb::make_record(maxout_new_v2p1, flags, 0u); }
  static std::vector<uint8_t> max(int32_t n) { return vokb::make_record(max_new_v2p1, 0u, n, 0u); }
  static constexpr LayerOp_V2P1 kMaxPool2d = maxpool_2d_forward_v2p1;
  static constexpr LayerOp_V2P1 kMaxPool3d = maxpool_forward_v2p1;
  static constexpr bool kChannelsLast = false;  // the mark lives in an auxiliary record 2.1 leaves empty
  static const char* maxout_elem_text() { return "assert(input->elem_size==sizeof(accu_type_v2p1)) FAILED\n"; }
  static const char* max_count_text() {
    return "assert(layer->inputs->count * MAX_NDIM == max->data->count) FAILED\n";
  }
};

template <class R>
class PoolLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(PoolLayer, Revisions);

// ---- MaxPool ----

struct MaxPoolCase {
  int axes;
  std::vector<int32_t> in;  // input dims
  Triple k, s, d;
};
const MaxPoolCase kMaxPoolCases[] = {
    {2, {1, 1, 4, 4}, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}},
    {2, {1, 3, 7, 9}, {1, 3, 2}, {1, 2, 3}, {1, 1, 2}},
    {2, {1, 2, 5, 6}, {1, 2, 3}, {1, 1, 1}, {1, 2, 1}},
    {2, {1, 2, 4, 5}, {1, 1000, 2}, {1, 1, 1}, {1, 0, 1}},  // dilation 0: a thousand taps on one row
    {1, {1, 4, 9}, {1, 1, 3}, {1, 1, 2}, {1, 1, 1}},       // one axis: channels walked as rows
    {3, {1, 2, 4, 5, 6}, {2, 2, 3}, {1, 2, 2}, {2, 1, 1}},
    {3, {2, 2, 3, 4, 5}, {3, 2, 2}, {1, 1, 3}, {1, 2, 1}},  // batch 2: four blocks
};

TYPED_TEST(PoolLayer, MaxPoolMatchesReference) {
  using R = TypeParam;
  for (const auto& c : kMaxPoolCases) {
    SCOPED_TRACE(testing::Message() << "axes " << c.axes << " input rank " << c.in.size() << " kernel " << c.k[1]
                                    << "x" << c.k[2]);
    const auto x = random_floats(count_of(c.in), 3);
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor(c.in, DATATYPE_FLOAT32, x);
    const int out = b.planned(std::vector<int32_t>(c.axes + 2, 1), DATATYPE_FLOAT32);
    b.layer(Pool<R>::maxpool(0, c.axes, c.k, c.s, c.d), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    LogCapture quiet;  // dilation 0 is logged
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net.layer(0)->forward, c.axes == 3 ? Pool<R>::kMaxPool3d : Pool<R>::kMaxPool2d);
    const int nd = static_cast<int>(c.in.size());
    const Win w[3] = {{c.k[0], c.s[0], c.d[0]}, {c.k[1], c.s[1], c.d[1]}, {c.k[2], c.s[2], c.d[2]}};
    const int W = c.in[nd - 1], H = nd >= 2 ? c.in[nd - 2] : 1, D = c.axes == 3 ? c.in[nd - 3] : 1;
    const int blocks = count_of(c.in) / (D * H * W);
    const int Wo = pool_size(W, w[2]), Ho = c.axes >= 2 ? pool_size(H, w[1]) : H;
    const int Do = c.axes == 3 ? pool_size(D, w[0]) : 1;
    std::vector<int32_t> want_dims = {c.in[0], c.in[1]};
    if (c.axes == 3) want_dims.push_back(Do);
    if (c.axes >= 2) want_dims.push_back(Ho);
    want_dims.push_back(Wo);
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(dims_of(net.tensor(out)), want_dims);
    const Win w2[3] = {{1, 1, 1}, w[1], w[2]};
    expect_same(values_of(net.tensor(out)), ref_maxpool(x, blocks, D, H, W, Do, Ho, Wo, c.axes == 3 ? w : w2));
    EXPECT_EQ(R::forward_count(net.layer(0)), 2);
  }
}

TYPED_TEST(PoolLayer, MaxPoolOfTheSixteenValuesAndNaN) {
  using R = TypeParam;
  std::vector<float> x(16);
  for (int i = 0; i < 16; ++i) x[i] = static_cast<float>(i);
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, 1, 4, 4}, DATATYPE_FLOAT32, x);
  const int out = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32);
  b.layer(Pool<R>::maxpool(0, 2, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  expect_same(values_of(net.tensor(out)), {5, 7, 13, 15});
  float* xt = static_cast<float*>(net.tensor(in)->data);
  xt[8] = kNaN;  // first tap of window (1, 0): the window gives NaN
  xt[3] = kNaN;  // a later tap of window (0, 1): ignored
  ASSERT_EQ(net.pass(), 0);
  expect_same(values_of(net.tensor(out)), {5, 7, kNaN, 15});
}

// An incremental layer keeps the input's time axis as a ring: before pass p (p >= 1) the
// newest frame overwrites column (p - 1) mod W. Pass p's newest output column must be the
// last column of the whole-tensor result over the last W frames, and with stride 1 the whole
// output ring is that result, rotated.
struct RingCase {
  int axes;
  std::vector<int32_t> in;
  Triple k, s, d;
};
const RingCase kRingCases[] = {
    {2, {1, 3, 4, 8}, {1, 2, 3}, {1, 1, 1}, {1, 1, 1}},
    {2, {1, 2, 5, 7}, {1, 2, 2}, {1, 2, 1}, {1, 1, 2}},
    {2, {1, 2, 4, 9}, {1, 3, 2}, {1, 1, 3}, {1, 1, 1}},  // stride 3 along time
    {1, {1, 5, 6}, {1, 1, 3}, {1, 1, 1}, {1, 1, 1}},
    {3, {1, 2, 3, 4, 6}, {2, 2, 2}, {1, 1, 1}, {1, 1, 2}},
    {3, {1, 1, 4, 3, 7}, {2, 1, 3}, {2, 1, 2}, {1, 1, 1}},
};

template <class R>
void run_ring_case(const RingCase& c) {
  const int nd = static_cast<int>(c.in.size());
  const int W = c.in[nd - 1], frame = count_of(c.in) / W;
  const int passes = 3 * W + 2;
  const auto frames = random_floats(static_cast<size_t>(frame) * (W + passes), 17);  // frame f at f·frame
  // The input in time order for the window of frames [first, first + W).
  auto window = [&](int first) {
    std::vector<float> x(count_of(c.in));
    for (int q = 0; q < frame; ++q)
      for (int j = 0; j < W; ++j) x[q * W + j] = frames[(first + j) * frame + q];
    return x;
  };
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor(c.in, DATATYPE_FLOAT32, window(0));
  const int out = b.planned(std::vector<int32_t>(c.axes + 2, 1), DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  b.layer(Pool<R>::maxpool(LAYER_FLAG_INCREMENTAL, c.axes, c.k, c.s, c.d), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  const Win w[3] = {{c.axes == 3 ? c.k[0] : 1, c.axes == 3 ? c.s[0] : 1, c.axes == 3 ? c.d[0] : 1},
                    {c.k[1], c.s[1], c.d[1]},
                    {c.k[2], c.s[2], c.d[2]}};
  const int H = nd >= 2 ? c.in[nd - 2] : 1, D = c.axes == 3 ? c.in[nd - 3] : 1;
  const int blocks = count_of(c.in) / (D * H * W);
  const int Wo = pool_size(W, w[2]), Ho = c.axes >= 2 ? pool_size(H, w[1]) : H, Do = pool_size(D, w[0]);
  const int rows = blocks * Do * Ho;
  float* x = static_cast<float*>(net.tensor(in)->data);
  for (int p = 0; p <= passes; ++p) {
    SCOPED_TRACE(testing::Message() << "pass " << p);
    if (p > 0)
      for (int q = 0; q < frame; ++q) x[q * W + (p - 1) % W] = frames[(W - 1 + p) * frame + q];
    ASSERT_EQ(net.pass(), 0);
    const auto want = ref_maxpool(window(p), blocks, D, H, W, Do, Ho, Wo, w);
    const auto got = values_of(net.tensor(out));
    ASSERT_EQ(got.size(), want.size());
    const int t = p == 0 ? Wo - 1 : (p - 1) % Wo;  // where the newest output lies
    for (int r = 0; r < rows; ++r) {
      EXPECT_EQ(got[r * Wo + t], want[r * Wo + Wo - 1]) << "row " << r;
      if (c.s[2] != 1) continue;
      for (int j = 0; j < Wo; ++j) EXPECT_EQ(got[r * Wo + (p + j) % Wo], want[r * Wo + j]) << "row " << r << " j " << j;
    }
  }
}

TYPED_TEST(PoolLayer, IncrementalMaxPoolFollowsTheWholeTensorFrameByFrame) {
  for (const auto& c : kRingCases) {
    SCOPED_TRACE(testing::Message() << "axes " << c.axes << " input rank " << c.in.size() << " stride_w " << c.s[2]);
    run_ring_case<TypeParam>(c);
  }
}

// Columns are a ring: an output with its own storage, wider than the windows that fit, takes
// its last windows across the end of the row back to column 0.
TYPED_TEST(PoolLayer, MaxPoolColumnsWrap) {
  using R = TypeParam;
  const auto x = random_floats(10, 8);
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, 2, 1, 5}, DATATYPE_FLOAT32, x);
  const int out = b.tensor({1, 2, 1, 5}, DATATYPE_FLOAT32, std::vector<float>(10, 0.0f));
  b.layer(Pool<R>::maxpool(0, 2, {1, 1, 3}, {1, 1, 2}, {1, 1, 2}), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  b.scratch_override(4096);  // no planned tensor; the planner's own records need room
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  const Win w[3] = {{1, 1, 1}, {1, 1, 1}, {3, 2, 2}};
  expect_same(values_of(net.tensor(out)), ref_maxpool(x, 2, 1, 1, 5, 1, 1, 5, w));
}

// An output with its own storage keeps its shape; one whose rows of windows would leave the
// input planes is refused (init logs it, every pass fails) and left as it was.
TYPED_TEST(PoolLayer, MaxPoolRefusesWindowsOutsideTheInput) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, 1, 4, 4}, DATATYPE_FLOAT32, random_floats(16, 1));
  const int out = b.tensor({1, 1, 3, 2}, DATATYPE_FLOAT32, std::vector<float>(6, 42.0f));
  b.layer(Pool<R>::maxpool(0, 2, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  b.scratch_override(4096);  // no planned tensor; the planner's own records need room
  LogCapture log;
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  EXPECT_FALSE(log.messages("Quill").empty()) << log.dump();
  EXPECT_EQ(net.pass(), -1);
  expect_same(values_of(net.tensor(out)), std::vector<float>(6, 42.0f));
}

TEST(PoolLayerCurrent, MaxPoolLoaderWantsAFloatInput) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "int16 input" : "no input");
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int in = b.tensor({1, 1, 2, 2}, DATATYPE_INT16, std::vector<int16_t>{1, 2, 3, 4});
    const int out = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32);
    b.layer(Pool<Current>::maxpool(0, 2, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}), {present ? in : -1}, {out});
    b.inputs({in});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(4096);
    LogCapture log;
    uint8_t* cursor = blob.data();
    EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_EQ(log.has("Quill", "assert(layer_load) FAILED\n"), present) << log.dump();
  }
}

// ---- MaxOut ----

// out[c] = a > b ? a : b with a = channel c, b = channel c + C' (C x H x W), or the pixel's
// elements c and C' + c when the input is H x W x C.
std::vector<float> ref_maxout(const std::vector<float>& x, int C, int H, int W, bool channels_last) {
  const int Co = C / 2;
  std::vector<float> out(static_cast<size_t>(Co) * H * W);
  for (int c = 0; c < Co; ++c)
    for (int p = 0; p < H * W; ++p) {
      const float a = channels_last ? x[p * C + c] : x[c * H * W + p];
      const float b = channels_last ? x[p * C + Co + c] : x[(c + Co) * H * W + p];
      out[c * H * W + p] = a > b ? a : b;
    }
  return out;
}

struct MaxOutCase {
  std::vector<int32_t> in;
  bool channels_last;
};
const MaxOutCase kMaxOutCases[] = {
    {{1, 4, 3, 5}, false}, {{6, 2, 3}, false}, {{1, 5, 2, 2}, false},  // C = 5: the last channel unpaired
    {{1, 4, 3, 5}, true},  {{2, 2, 3, 4}, false},                   // batch 2: the first block only
};

TYPED_TEST(PoolLayer, MaxOutMatchesReference) {
  using R = TypeParam;
  for (const auto& c : kMaxOutCases) {
    SCOPED_TRACE(testing::Message() << "rank " << c.in.size() << " C " << c.in[c.in.size() - 3] << " last "
                                    << c.channels_last);
    const int nd = static_cast<int>(c.in.size());
    const int C = c.in[nd - 3], H = c.in[nd - 2], W = c.in[nd - 1];
    auto x = random_floats(count_of(c.in), 5);
    x[0] = kNaN;   // a NaN in a never wins
    x[C / 2 * H * W + 1] = kNaN;  // a NaN in b always does (channel C' of the plain layout)
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor(c.in, DATATYPE_FLOAT32, x);
    const int out = b.planned(std::vector<int32_t>(c.in.size(), 1), DATATYPE_FLOAT32);
    b.layer(Pool<R>::maxout(c.channels_last ? MAXOUT_FLAG_CHANNELS_LAST : 0), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    std::vector<int32_t> want_dims = c.in;
    want_dims[nd - 3] /= 2;
    EXPECT_EQ(dims_of(net.tensor(out)), want_dims);
    const auto got = values_of(net.tensor(out));
    const auto want = ref_maxout(x, C, H, W, c.channels_last && Pool<R>::kChannelsLast);
    expect_same(std::vector<float>(got.begin(), got.begin() + want.size()), want);
  }
}

TYPED_TEST(PoolLayer, MaxOutOfFourChannels) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, 4, 1, 2}, DATATYPE_FLOAT32, std::vector<float>{1, 8, 5, 2, 3, 4, 7, 6});
  const int out = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32);
  b.layer(Pool<R>::maxout(0), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  expect_same(values_of(net.tensor(out)), {3, 8, 7, 6});  // max(in0, in2), max(in1, in3)
}

TYPED_TEST(PoolLayer, IncrementalMaxOutFollowsTheWholeTensorFrameByFrame) {
  using R = TypeParam;
  const int C = 6, H = 3, W = 5, frame = C * H, passes = 2 * W + 3;
  const auto frames = random_floats(static_cast<size_t>(frame) * (W + passes), 23);
  std::vector<float> x(static_cast<size_t>(C) * H * W);
  for (int q = 0; q < frame; ++q)
    for (int j = 0; j < W; ++j) x[q * W + j] = frames[j * frame + q];
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, C, H, W}, DATATYPE_FLOAT32, x);
  const int out = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  b.layer(Pool<R>::maxout(LAYER_FLAG_INCREMENTAL), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  float* xt = static_cast<float*>(net.tensor(in)->data);
  for (int p = 0; p <= passes; ++p) {
    SCOPED_TRACE(testing::Message() << "pass " << p);
    if (p > 0)
      for (int q = 0; q < frame; ++q) xt[q * W + (p - 1) % W] = frames[(W - 1 + p) * frame + q];
    ASSERT_EQ(net.pass(), 0);
    // Every column was recomputed when its frame arrived: the ring is MaxOut of the ring.
    const std::vector<float> ring(xt, xt + x.size());
    expect_same(values_of(net.tensor(out)), ref_maxout(ring, C, H, W, false));
  }
}

TYPED_TEST(PoolLayer, MaxOutRefusesInputsWithoutChannelPairs) {
  using R = TypeParam;
  for (const std::vector<int32_t>& dims : {std::vector<int32_t>{4, 6}, std::vector<int32_t>{8}}) {
    SCOPED_TRACE(testing::Message() << "rank " << dims.size());
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor(dims, DATATYPE_FLOAT32, random_floats(count_of(dims), 2));
    const int out = b.planned(dims, DATATYPE_FLOAT32);
    b.layer(Pool<R>::maxout(0), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(4096);
    LogCapture log;
    uint8_t* cursor = blob.data();
    if constexpr (R::kRev == vokb::Revision::kCurrent)
      EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
    else
      EXPECT_EQ(network_load_v2p1(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_FALSE(log.messages("Quill").empty());
  }
}

// An output with its own storage and more channels than half the input's: the assertion is
// logged and the pass fails instead of reading partners past the input.
TYPED_TEST(PoolLayer, MaxOutWithTooManyOutputChannelsFails) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, 4, 2, 2}, DATATYPE_FLOAT32, random_floats(16, 4));
  const int out = b.tensor({1, 3, 2, 2}, DATATYPE_FLOAT32, std::vector<float>(12, 42.0f));
  b.layer(Pool<R>::maxout(0), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  b.scratch_override(4096);  // no planned tensor; the planner's own records need room
  LogCapture log;
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net.pass(), -1);
  EXPECT_TRUE(log.has("Quill", "assert(num_output_channels == num_input_channels / 2) FAILED\n")) << log.dump();
  expect_same(values_of(net.tensor(out)), std::vector<float>(12, 42.0f));
}

TYPED_TEST(PoolLayer, MaxOutLogsANonFloatElementSize) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, 4, 1, 2}, DATATYPE_INT16, std::vector<int16_t>(8, 1));
  const int out = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32);
  b.layer(Pool<R>::maxout(0), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  LogCapture log;
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net.pass(), -1);  // the int16 buffer holds only half the floats the shape asks for
  EXPECT_TRUE(log.has("Quill", Pool<R>::maxout_elem_text())) << log.dump();
}

// ---- Max ----

// Element-wise maximum with broadcasting aligned at the innermost axis; the value starts as
// input 0's element and takes a later input's x when current < x.
std::vector<float> ref_max(const std::vector<int32_t>& od, const std::vector<std::vector<int32_t>>& dims,
                           const std::vector<std::vector<float>>& xs) {
  const int nd = static_cast<int>(od.size());
  std::vector<float> out(count_of(od));
  for (int flat = 0; flat < count_of(od); ++flat) {
    std::vector<int> idx(nd);
    for (int k = nd - 1, r = flat; k >= 0; --k) idx[k] = r % od[k], r /= od[k];
    float v = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
      const int ind = static_cast<int>(dims[i].size());
      int off = 0;
      for (int a = 0; a < ind; ++a) off = off * dims[i][a] + (dims[i][a] == 1 ? 0 : idx[a + nd - ind]);
      const float x = xs[i][off];
      if (i == 0) v = x;
      if (v < x) v = x;
    }
    out[flat] = v;
  }
  return out;
}

TYPED_TEST(PoolLayer, MaxBroadcastsItsInputs) {
  using R = TypeParam;
  struct Case {
    std::vector<std::vector<int32_t>> dims;  // input 0 first: the output's shape
  };
  const Case cases[] = {
      {{{2, 3}, {1, 3}}},
      {{{2, 3, 4}, {3, 1}, {4}, {2, 3, 4}}},
      {{{3, 1, 2, 5}, {1, 1, 2, 1}}},
      {{{7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dims.size() << " inputs, output rank " << c.dims[0].size());
    std::vector<std::vector<float>> xs;
    for (size_t i = 0; i < c.dims.size(); ++i)
      xs.push_back(random_floats(count_of(c.dims[i]), 30 + static_cast<uint32_t>(i)));
    xs[0][0] = kNaN;                         // input 0's NaN stays
    xs.back()[xs.back().size() - 1] = kNaN;  // a later NaN never replaces
    vokb::NetBuilder b(R::kRev);
    std::vector<int> ins;
    for (size_t i = 0; i < c.dims.size(); ++i) ins.push_back(b.tensor(c.dims[i], DATATYPE_FLOAT32, xs[i]));
    const int out = b.planned(std::vector<int32_t>(c.dims[0].size(), 1), DATATYPE_FLOAT32);
    b.layer(Pool<R>::max(static_cast<int32_t>(c.dims.size())), ins, {out});
    b.inputs({ins[0]});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(dims_of(net.tensor(out)), c.dims[0]);
    expect_same(values_of(net.tensor(out)), ref_max(c.dims[0], c.dims, xs));
  }
}

TYPED_TEST(PoolLayer, MaxOfTheBroadcastRow) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int a = b.tensor({2, 3}, DATATYPE_FLOAT32, std::vector<float>{1, 5, 2, 4, 0, 6});
  const int c = b.tensor({1, 3}, DATATYPE_FLOAT32, std::vector<float>{3, 3, 3});
  const int out = b.planned({2, 3}, DATATYPE_FLOAT32);
  b.layer(Pool<R>::max(2), {a, c}, {out});
  b.inputs({a});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  expect_same(values_of(net.tensor(out)), {3, 5, 3, 4, 3, 6});
}

// A record made for one input on a layer with two: the count checks are logged at load, and
// the pass fails rather than writing positions past the record's lists.
TYPED_TEST(PoolLayer, MaxWithListsShorterThanItsInputsFails) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int a = b.tensor({2, 3}, DATATYPE_FLOAT32, random_floats(6, 1));
  const int c = b.tensor({2, 3}, DATATYPE_FLOAT32, random_floats(6, 2));
  const int out = b.tensor({2, 3}, DATATYPE_FLOAT32, std::vector<float>(6, 42.0f));
  b.layer(Pool<R>::max(1), {a, c}, {out});
  b.inputs({a});
  b.outputs({out});
  b.scratch_override(4096);  // no planned tensor; the planner's own records need room
  LogCapture log;
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  EXPECT_TRUE(log.has("Quill", Pool<R>::max_count_text())) << log.dump();
  EXPECT_EQ(net.pass(), -1);
  expect_same(values_of(net.tensor(out)), std::vector<float>(6, 42.0f));
}

// An input shorter than the output along an axis it does not broadcast would be read past.
TYPED_TEST(PoolLayer, MaxRefusesAnInputShorterThanTheOutput) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int a = b.tensor({2, 4}, DATATYPE_FLOAT32, random_floats(8, 1));
  const int c = b.tensor({2, 3}, DATATYPE_FLOAT32, random_floats(6, 2));
  const int out = b.planned({2, 4}, DATATYPE_FLOAT32);
  b.layer(Pool<R>::max(2), {a, c}, {out});
  b.inputs({a});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  LogCapture quiet;
  EXPECT_EQ(net.pass(), -1);
}

TYPED_TEST(PoolLayer, RecordsTooShortForTheirFieldsAreRefused) {
  using R = TypeParam;
  LogCapture quiet;
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(Pool<R>::maxpool(0, 2, {1, 2, 2}, {1, 1, 1}, {1, 1, 1}), {4}));
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(Pool<R>::max(2), {4, 4}));
}

// ---- AveragePool ----

std::vector<uint8_t> avgpool_record(int32_t axes, Triple k, Triple s, Triple pb, Triple pe) {
  return vokb::make_record(averagepool_new, 0u, axes, k.data(), s.data(), pb.data(), pe.data(), 7, 9);
}

struct AvgCase {
  int axes;
  std::vector<int32_t> in;
  Triple k, s, pb, pe;
  bool ones;  // an input of ones: every output is 1
};
// The forward walks the input's last three axes only: three pooled axes take one channel.
const AvgCase kAvgCases[] = {
    {2, {1, 1, 3, 3}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, true},  // padded positions not counted
    {2, {1, 1, 3, 3}, {1, 3, 3}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, true},  // one window
    {2, {1, 3, 6, 7}, {1, 2, 3}, {1, 2, 2}, {0, 1, 0}, {0, 0, 2}, false},
    {2, {1, 2, 5, 5}, {1, 2, 2}, {1, 3, 3}, {0, 3, 3}, {0, 3, 3}, false},  // windows wholly in the padding: 0
    {1, {1, 4, 9}, {1, 1, 4}, {1, 1, 3}, {0, 0, 2}, {0, 0, 1}, false},
    {3, {1, 1, 4, 5, 6}, {2, 3, 2}, {2, 1, 2}, {1, 0, 1}, {0, 1, 1}, false},
    {2, {1, 2, 4, 6}, {1, 2, 3}, {1, 1, 2}, {0, 0, 0}, {0, 0, 0}, false},
};

TEST(PoolLayerCurrent, AveragePoolMatchesReference) {
  for (const auto& c : kAvgCases) {
    SCOPED_TRACE(testing::Message() << "axes " << c.axes << " kernel " << c.k[0] << "x" << c.k[1] << "x" << c.k[2]
                                    << " pads " << c.pb[1] << "," << c.pb[2]);
    const auto x = c.ones ? std::vector<float>(9, 1.0f) : random_floats(count_of(c.in), 7);
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int in = b.tensor(c.in, DATATYPE_FLOAT32, x);
    const int out = b.planned(std::vector<int32_t>(c.axes + 2, 1), DATATYPE_FLOAT32);
    b.layer(avgpool_record(c.axes, c.k, c.s, c.pb, c.pe), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<Current> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    // The forward pools the input's last three axes (D is the channel axis below three pooled axes).
    const int nd = static_cast<int>(c.in.size());
    const int n[3] = {nd >= 3 ? c.in[nd - 3] : 1, c.in[nd - 2], c.in[nd - 1]};
    const AvgWin w[3] = {{c.k[0], c.s[0], c.pb[0], c.pe[0]},
                         {c.k[1], c.s[1], c.pb[1], c.pe[1]},
                         {c.k[2], c.s[2], c.pb[2], c.pe[2]}};
    const auto want = ref_avgpool(x, n, w);
    expect_close(values_of(net.tensor(out)), want);
    for (float v : values_of(net.tensor(out))) EXPECT_FALSE(std::isnan(v));
    if (c.ones) expect_close(values_of(net.tensor(out)), std::vector<double>(want.size(), 1.0));
  }
}

TEST(PoolLayerCurrent, AveragePoolLoaderWantsAFloatInput) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int in = b.tensor({1, 1, 2, 2}, DATATYPE_INT16, std::vector<int16_t>{1, 2, 3, 4});
  const int out = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32);
  b.layer(avgpool_record(2, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  std::vector<uint8_t> blob = b.assemble(4096);
  LogCapture log;
  uint8_t* cursor = blob.data();
  EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
  EXPECT_TRUE(log.has("Quill", "Unsupported data_type:5\n")) << log.dump();
  EXPECT_TRUE(log.has("Quill", "assert(layer_load) FAILED\n")) << log.dump();
}

// Stride 0 along an axis: one window there (the output size is 1), not an endless walk.
TEST(PoolLayerCurrent, AveragePoolWithStrideZeroTakesOneWindow) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const auto x = random_floats(12, 3);
  const int in = b.tensor({1, 1, 3, 4}, DATATYPE_FLOAT32, x);
  const int out = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32);
  b.layer(avgpool_record(2, {1, 2, 2}, {1, 0, 2}, {0, 0, 0}, {0, 0, 0}), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<Current> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  EXPECT_EQ(dims_of(net.tensor(out)), (std::vector<int32_t>{1, 1, 1, 2}));
  const double w0 = (x[0] + x[1] + x[4] + x[5]) / 4.0, w1 = (x[2] + x[3] + x[6] + x[7]) / 4.0;
  expect_close(values_of(net.tensor(out)), {w0, w1});
}

// ---- GlobalAvgPool ----

TEST(PoolLayerCurrent, GlobalAvgPoolMatchesReference) {
  for (const std::vector<int32_t>& dims : {std::vector<int32_t>{2, 2, 2}, std::vector<int32_t>{2, 3, 4, 5},
                                           std::vector<int32_t>{3, 7}}) {
    SCOPED_TRACE(testing::Message() << "rank " << dims.size());
    std::vector<float> x = random_floats(count_of(dims), 9);
    if (dims.size() == 3) x = {1, 2, 3, 4, 5, 6, 7, 8};  // (2.5, 6.5)
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int in = b.tensor(dims, DATATYPE_FLOAT32, x);
    const int out = b.planned(std::vector<int32_t>(dims.size(), 1), DATATYPE_FLOAT32);
    b.layer(vokb::make_record(globalavgpool_new, 0u), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<Current> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    std::vector<int32_t> want_dims = dims;
    want_dims[dims.size() - 1] = want_dims[dims.size() - 2] = 1;
    EXPECT_EQ(dims_of(net.tensor(out)), want_dims);
    const int plane = dims[dims.size() - 1] * dims[dims.size() - 2];
    std::vector<double> want;
    for (size_t s = 0; s < x.size(); s += plane) {
      double sum = 0;
      for (int i = 0; i < plane; ++i) sum += x[s + i];
      want.push_back(sum / plane);
    }
    expect_close(values_of(net.tensor(out)), want);
    if (dims.size() == 3) expect_close(values_of(net.tensor(out)), {2.5, 6.5});
  }
}

TEST(PoolLayerCurrent, GlobalAvgPoolLogsNonFloatTensorsAndNeedsBoth) {
  {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int in = b.tensor({1, 2, 2}, DATATYPE_INT32, std::vector<int32_t>{1, 2, 3, 4});
    const int out = b.planned({1, 1, 1}, DATATYPE_INT32);
    b.layer(vokb::make_record(globalavgpool_new, 0u), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    LogCapture log;
    revnet::RevNet<Current> net(b);
    EXPECT_TRUE(net.ok());  // logged, not refused
    EXPECT_TRUE(log.has("Quill", "assert(input->data_type == DATATYPE_ACCU_TYPE) FAILED\n")) << log.dump();
    EXPECT_TRUE(log.has("Quill", "assert(output->data_type == DATATYPE_ACCU_TYPE) FAILED\n")) << log.dump();
  }
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int in = b.tensor({1, 2, 2}, DATATYPE_FLOAT32, std::vector<float>{1, 2, 3, 4});
  b.layer(vokb::make_record(globalavgpool_new, 0u), {in}, {});
  b.inputs({in});
  b.outputs({in});
  std::vector<uint8_t> blob = b.assemble(4096);
  LogCapture quiet;
  uint8_t* cursor = blob.data();
  EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
}

// ---- ArgMax and ArgMin ----

template <class T>
std::vector<int64_t> indices_of(const T* t) {
  const int64_t* p = static_cast<const int64_t*>(t->data);
  return std::vector<int64_t>(p, p + t->num_elems);
}

// Index of the first strictly greatest (smallest) element along `axis` at every other position.
std::vector<int64_t> ref_arg(const std::vector<float>& x, const std::vector<int32_t>& dims, int axis, bool is_max) {
  int outer = 1, inner = 1;
  for (int a = 0; a < axis; ++a) outer *= dims[a];
  for (size_t a = axis + 1; a < dims.size(); ++a) inner *= dims[a];
  std::vector<int64_t> out;
  for (int o = 0; o < outer; ++o)
    for (int i = 0; i < inner; ++i) {
      int best = 0;
      for (int k = 1; k < dims[axis]; ++k) {
        const float v = x[(o * dims[axis] + k) * inner + i], b = x[(o * dims[axis] + best) * inner + i];
        if (is_max ? v > b : v < b) best = k;
      }
      out.push_back(best);
    }
  return out;
}

TEST(PoolLayerCurrent, ArgMaxAndArgMinMatchReference) {
  struct Case {
    std::vector<int32_t> dims;
    int axis, keepdims;
  };
  const Case cases[] = {{{2, 3}, 1, 0}, {{2, 3}, 0, 1}, {{3, 4, 5}, 1, 0}, {{3, 4, 5}, 2, 1},
                        {{2, 3, 2, 4}, 0, 0}, {{1, 2, 2, 3, 2}, 3, 1}};
  for (bool is_max : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (is_max ? "ArgMax" : "ArgMin") << " rank " << c.dims.size() << " axis "
                                      << c.axis << " keepdims " << c.keepdims);
      auto x = random_floats(count_of(c.dims), 11);
      for (size_t i = 0; i < x.size(); i += 3) x[i] = std::round(x[i] * 2);  // ties
      x[1] = kNaN;
      vokb::NetBuilder b(vokb::Revision::kCurrent);
      const int in = b.tensor(c.dims, DATATYPE_FLOAT32, x);
      const int out = b.planned({1}, DATATYPE_INT64);
      auto rec = is_max ? vokb::make_record(argmax_new, 0u, c.axis, c.keepdims)
                        : vokb::make_record(argmin_new, 0u, c.axis, c.keepdims);
      b.layer(rec, {in}, {out});
      b.inputs({in});
      b.outputs({out});
      revnet::RevNet<Current> net(b);
      ASSERT_TRUE(net.ok());
      ASSERT_EQ(net.pass(), 0);
      std::vector<int32_t> want_dims = c.dims;
      if (c.keepdims) want_dims[c.axis] = 1;
      else want_dims.erase(want_dims.begin() + c.axis);
      EXPECT_EQ(dims_of(net.tensor(out)), want_dims);
      EXPECT_EQ(indices_of(net.tensor(out)), ref_arg(x, c.dims, c.axis, is_max));
    }
}

TEST(PoolLayerCurrent, ArgMaxOfTheTwoRows) {
  for (bool is_max : {true, false}) {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int in = b.tensor({2, 3}, DATATYPE_FLOAT32, std::vector<float>{1, 3, 3, 2, 0, -1});
    const int nan = b.tensor({2, 3}, DATATYPE_FLOAT32, std::vector<float>{kNaN, 3, 5, 2, kNaN, 7});
    // The first result must survive the second layer's pass: its own buffer.
    const int out = b.planned({1}, DATATYPE_INT64, TENSOR_FLAG_PERSISTENT), out_nan = b.planned({1}, DATATYPE_INT64);
    auto rec = [&] { return is_max ? vokb::make_record(argmax_new, 0u, 1, 0) : vokb::make_record(argmin_new, 0u, 1, 0); };
    b.layer(rec(), {in}, {out});
    b.layer(rec(), {nan}, {out_nan});
    b.inputs({in, nan});
    b.outputs({out_nan});
    revnet::RevNet<Current> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(indices_of(net.tensor(out)), is_max ? (std::vector<int64_t>{1, 0}) : (std::vector<int64_t>{0, 2}));
    // A NaN at index 0 gives 0; elsewhere it never replaces the best value.
    EXPECT_EQ(indices_of(net.tensor(out_nan)), is_max ? (std::vector<int64_t>{0, 2}) : (std::vector<int64_t>{0, 0}));
  }
}

// A one-dimensional input leaves no axis to walk, and an axis the input lacks cannot be
// scanned: both are refused at load.
TEST(PoolLayerCurrent, ArgMaxAndArgMinRefuseAxesTheInputLacks) {
  struct Case {
    std::vector<int32_t> dims;
    int axis, keepdims;
  };
  const Case cases[] = {{{6}, 0, 0}, {{6}, 0, 1}, {{2, 3}, 2, 0}, {{2, 3}, -1, 1}};
  for (bool is_max : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "rank " << c.dims.size() << " axis " << c.axis);
      vokb::NetBuilder b(vokb::Revision::kCurrent);
      const int in = b.tensor(c.dims, DATATYPE_FLOAT32, random_floats(count_of(c.dims), 1));
      const int out = b.planned({1}, DATATYPE_INT64);
      b.layer(is_max ? vokb::make_record(argmax_new, 0u, c.axis, c.keepdims)
                     : vokb::make_record(argmin_new, 0u, c.axis, c.keepdims),
              {in}, {out});
      b.inputs({in});
      b.outputs({out});
      std::vector<uint8_t> blob = b.assemble(4096);
      LogCapture log;
      uint8_t* cursor = blob.data();
      EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
      EXPECT_FALSE(log.messages("Quill").empty());
    }
}

TEST(PoolLayerCurrent, RecordsTooShortForTheirFieldsAreRefused) {
  LogCapture quiet;
  const Triple one = {1, 1, 1}, zero = {0, 0, 0};
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<Current>(avgpool_record(2, one, one, zero, zero), {4}));
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<Current>(vokb::make_record(argmax_new, 0u, 0, 0), {4}));
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<Current>(vokb::make_record(argmin_new, 0u, 0, 0), {4}));
}

TEST(PoolLayerCurrent, ConstructorsAnswerTheSizeQuery) {
  uint32_t size = 0;
  const Triple t = {1, 2, 3};
  EXPECT_EQ(maxpool_new(nullptr, &size, 0, 2, t.data(), t.data(), t.data()), nullptr);
  EXPECT_EQ(size, 88u);
  EXPECT_EQ(averagepool_new(nullptr, &size, 0, 2, t.data(), t.data(), t.data(), t.data(), 0, 0), nullptr);
  EXPECT_EQ(size, 112u);
  EXPECT_EQ(argmax_new(nullptr, &size, 0, 0, 0), nullptr);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(maxout_new(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(globalavgpool_new(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 48u);
  // Max: S = first multiple of 8 at or after 72 + 20n, then 8 + 40n.
  EXPECT_EQ(max_new(nullptr, &size, 0, 1), nullptr);
  EXPECT_EQ(size, 96u + 8 + 40);
  EXPECT_EQ(max_new(nullptr, &size, 0, 3), nullptr);
  EXPECT_EQ(size, 136u + 8 + 120);
  EXPECT_EQ(maxpool_new_v2p1(nullptr, &size, 0, 2, t.data(), t.data(), t.data(), 0), nullptr);
  EXPECT_EQ(size, 136u);
  EXPECT_EQ(max_new_v2p1(nullptr, &size, 0, 1, 0), nullptr);
  EXPECT_EQ(size, 144u + 8 + 40);
  EXPECT_EQ(maxout_new_v2p1(nullptr, &size, 0, 0), nullptr);
  EXPECT_EQ(size, 96u);
  // The Max record: both counts written, everything else zero.
  const std::vector<uint8_t> rec = vokb::make_record(max_new, 0u, 3);
  ASSERT_EQ(rec.size(), 264u);
  uint32_t w[2];
  memcpy(w, rec.data(), 8);
  EXPECT_EQ(w[0], kLayerTypeMax);
  EXPECT_EQ(w[1], 264u);
  uint32_t strides_count, data_count;
  memcpy(&strides_count, rec.data() + 64, 4);
  memcpy(&data_count, rec.data() + 136, 4);
  EXPECT_EQ(strides_count, 15u);
  EXPECT_EQ(data_count, 15u);
  alignas(8) uint8_t buf[96];
  size = 89;  // room enough, but not a multiple of 8: logged, the record is still written
  LogCapture log;
  MaxPool* mp = maxpool_new(buf, &size, LAYER_FLAG_INCREMENTAL, 3, t.data(), t.data(), t.data());
  ASSERT_EQ(static_cast<void*>(mp), buf);
  EXPECT_TRUE(log.has("Quill", "assert(buffer && *size >= sizeof(Layer) && IS_ALIGNED(*size, 8u)) FAILED\n"));
  EXPECT_EQ(size, 88u);
  EXPECT_EQ(mp->base.size, 88u);
  EXPECT_EQ(mp->num_axes, 3);
  EXPECT_EQ(mp->kernel_d, 1);
  EXPECT_EQ(mp->stride_h, 2);
  EXPECT_EQ(mp->dilation_w, 3);
}

TEST(PoolLayerCurrent, WindowFunctionsOnTheirOwn) {
  std::vector<float> x(2 * 3 * 4);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7) % 11);
  // A plane of 3 rows of 4: window 2 x 3 from row 1, column 2, wrapping to columns 3 and 0.
  const float* plane = x.data();
  float want = plane[4 + 2];
  for (int r = 1; r <= 2; ++r)
    for (int c : {2, 3, 0}) want = std::max(want, plane[r * 4 + c]);
  EXPECT_EQ(get_max_from_a_square_f32(plane + 4, 4, 2, 2, 3, 1, 1), want);
  EXPECT_TRUE(std::isnan(get_max_from_a_square_f32(plane, 0, 0, 1, 1, 1, 1)));
  // The cube function on a tensor [2, 3, 4] (D = 2, H = 3, W = 4) with a 2 x 2 x 2 MaxPool.
  std::vector<uint8_t> buf(tensor_new(nullptr, 0, 0, 3, std::array<int32_t, 3>{2, 3, 4}.data(), nullptr,
                                      DATATYPE_FLOAT32, nullptr) + 8);
  const int32_t dims[3] = {2, 3, 4};
  ASSERT_LE(tensor_new(buf.data(), static_cast<uint32_t>(buf.size()), 0, 3, dims, nullptr, DATATYPE_FLOAT32, x.data()),
            buf.size());
  uint8_t* cursor = buf.data();
  Tensor* t = tensor_load(&cursor);
  const Triple k = {2, 2, 2}, one = {1, 1, 1};
  const std::vector<uint8_t> rec = Pool<Current>::maxpool(0, 3, k, one, one);
  const MaxPool* mp = reinterpret_cast<const MaxPool*>(rec.data());
  float cube = x[1 * 4 + 3];
  for (int d = 0; d < 2; ++d)
    for (int h = 1; h < 3; ++h)
      for (int c : {3, 0}) cube = std::max(cube, x[(d * 3 + h) * 4 + c]);
  EXPECT_EQ(get_max_from_cube_f32(t, 0, 0, 1, 3, mp), cube);
  EXPECT_TRUE(std::isnan(get_max_from_cube_f32(t, 0, 1, 0, 0, mp)));  // planes 1 and 2: past D
  EXPECT_TRUE(std::isnan(get_max_from_cube_f32(t, 1, 0, 0, 0, mp)));  // no second block
}

// ---- Fuzz seeds ----

// Small networks of this family in the network_load fuzz target's format (first byte 0: the
// current revision, 1: revision 2.1, then the network blob), written as pool_<name> when
// VOK_WRITE_FUZZ_SEEDS names a directory.
struct Seed {
  std::string name;
  vokb::Revision rev;
  std::vector<uint8_t> net;
};

std::vector<Seed> fuzz_seeds() {
  std::vector<Seed> seeds;
  {  // incremental two-dimensional MaxPool, then MaxOut and a padded AveragePool
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int in = b.tensor({1, 4, 3, 6}, DATATYPE_FLOAT32, random_floats(72, 1));
    const int p = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
    const int m = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32);
    const int a = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32);
    b.layer(Pool<Current>::maxpool(LAYER_FLAG_INCREMENTAL, 2, {1, 2, 2}, {1, 1, 1}, {1, 1, 1}), {in}, {p});
    b.layer(Pool<Current>::maxout(LAYER_FLAG_INCREMENTAL), {p}, {m});
    b.layer(avgpool_record(2, {1, 2, 2}, {1, 1, 2}, {0, 1, 1}, {0, 1, 1}), {m}, {a});
    b.inputs({in});
    b.outputs({a});
    seeds.push_back({"current_stream", vokb::Revision::kCurrent, b.finish()});
  }
  {  // three-dimensional MaxPool, GlobalAvgPool, Max with broadcasting, ArgMax and ArgMin
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int in = b.tensor({1, 2, 3, 4, 5}, DATATYPE_FLOAT32, random_floats(120, 2));
    const int row = b.tensor({1}, DATATYPE_FLOAT32, std::vector<float>{0.25f});
    const int p = b.planned({1, 1, 1, 1, 1}, DATATYPE_FLOAT32);
    const int g = b.planned({1, 1, 1, 1, 1}, DATATYPE_FLOAT32);
    const int mx = b.planned({1, 1, 1, 1, 1}, DATATYPE_FLOAT32);
    const int am = b.planned({1}, DATATYPE_INT64), an = b.planned({1}, DATATYPE_INT64);
    b.layer(Pool<Current>::maxpool(0, 3, {2, 2, 2}, {1, 1, 2}, {1, 1, 1}), {in}, {p});
    b.layer(vokb::make_record(globalavgpool_new, 0u), {p}, {g});
    b.layer(Pool<Current>::max(2), {p, row}, {mx});
    b.layer(vokb::make_record(argmax_new, 0u, 4, 0), {mx}, {am});
    b.layer(vokb::make_record(argmin_new, 0u, 2, 1), {mx}, {an});
    b.inputs({in});
    b.outputs({am, an, g});
    seeds.push_back({"current_select", vokb::Revision::kCurrent, b.finish()});
  }
  {  // revision 2.1: incremental MaxPool, MaxOut and Max
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    const int in = b.tensor({1, 4, 3, 6}, DATATYPE_FLOAT32, random_floats(72, 3), 0, "in");
    const int bias = b.tensor({2}, DATATYPE_FLOAT32, random_floats(2, 4), 0, "bias");
    const int p = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT, "pool");
    const int m = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32, 0, "maxout");
    const int mx = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32, 0, "max");
    b.layer(Pool<V2P1>::maxpool(LAYER_FLAG_INCREMENTAL, 2, {1, 2, 3}, {1, 1, 1}, {1, 1, 2}), {in}, {p}, "l0");
    b.layer(Pool<V2P1>::maxout(LAYER_FLAG_INCREMENTAL), {p}, {m}, "l1");
    b.layer(Pool<V2P1>::max(2), {m, bias}, {mx}, "l2");
    b.inputs({in});
    b.outputs({mx});
    seeds.push_back({"v2p1_stream", vokb::Revision::kV2P1, b.finish()});
  }
  return seeds;
}

TEST(PoolFuzzSeeds, SmallNetworksOfTheFamily) {
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (Seed& s : fuzz_seeds()) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.net.empty());
    EXPECT_LT(s.net.size() + 1, 8192u);
    if (dir) {
      std::ofstream f(std::string(dir) + "/pool_" + s.name, std::ios::binary);
      const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
      f.write(&rev, 1);
      f.write(reinterpret_cast<const char*>(s.net.data()), static_cast<std::streamsize>(s.net.size()));
      ASSERT_TRUE(f.good());
    }
  }
}

}  // namespace
