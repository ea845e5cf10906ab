// Convolution layers: Conv's direct, 1x1 and im2col paths and Conv1d's two paths of both
// revisions in networks built by the model builder, against plain double-precision direct
// convolutions computed here; the streaming (incremental) Conv fed frame by frame against the
// whole-tensor convolution of the same frames; refusals of records and shapes that do not fit;
// the exported building blocks; and the fuzz seeds of this family.
#include "quill/layers/conv/conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/conv/conv_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;
constexpr int32_t F32 = DATATYPE_FLOAT32;

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

uint32_t u32(int v) { return static_cast<uint32_t>(v); }

// One two-axis convolution of an image [C, H, W] with weight [M, C/G, KH, KW].
struct Geo {
  int C, H, W, G, M, KH, KW;
  int sh, sw, dh, dw;
  int pt, pb, pl, pr;  // pads top, bottom, left, right
  int Cg() const { return C / G; }
  int OH() const { return (H + pt + pb - dh * (KH - 1) - 1) / sh + 1; }
  int OW() const { return (W + pl + pr - dw * (KW - 1) - 1) / sw + 1; }
  int K() const { return Cg() * KH * KW; }
  int N() const { return OH() * OW(); }
};

// Direct convolution in double, y [M, OH, OW]; taps outside the image read `pad`.
std::vector<double> ref_conv(const Geo& g, const std::vector<float>& x, const std::vector<float>& w,
                             const std::vector<float>& bias, double pad, bool relu) {
  const int OH = g.OH(), OW = g.OW(), Cg = g.Cg(), Mg = g.M / g.G;
  std::vector<double> y(static_cast<size_t>(g.M) * OH * OW);
  for (int m = 0; m < g.M; ++m)
    for (int oh = 0; oh < OH; ++oh)
      for (int ow = 0; ow < OW; ++ow) {
        double s = bias.empty() ? 0.0 : bias[m];
        for (int c = 0; c < Cg; ++c)
          for (int kh = 0; kh < g.KH; ++kh)
            for (int kw = 0; kw < g.KW; ++kw) {
              const int ch = (m / Mg) * Cg + c, ih = oh * g.sh - g.pt + kh * g.dh, iw = ow * g.sw - g.pl + kw * g.dw;
              const bool in = ih >= 0 && ih < g.H && iw >= 0 && iw < g.W;
              const double v = in ? x[(static_cast<size_t>(ch) * g.H + ih) * g.W + iw] : pad;
              s += v * w[((static_cast<size_t>(m) * Cg + c) * g.KH + kh) * g.KW + kw];
            }
        y[(static_cast<size_t>(m) * OH + oh) * OW + ow] = relu && s < 0 ? 0.0 : s;
      }
  return y;
}

// An M x N result as the product writes it: N x M with trans-C.
std::vector<double> laid_out(const std::vector<double>& y, int M, int N, bool tc) {
  if (!tc) return y;
  std::vector<double> t(y.size());
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) t[static_cast<size_t>(n) * M + m] = y[static_cast<size_t>(m) * N + n];
  return t;
}

// The weight as stored for trans-A: K x M.
std::vector<float> transposed(const std::vector<float>& w, int M, int K) {
  std::vector<float> t(w.size());
  for (int m = 0; m < M; ++m)
    for (int k = 0; k < K; ++k) t[static_cast<size_t>(k) * M + m] = w[static_cast<size_t>(m) * K + k];
  return t;
}

template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

// Float sums of at most a few hundred products of magnitude <= 1.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol = 1e-4) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

// ---- Records of both revisions ----

template <class R>
struct Rec;
template <>
struct Rec<Current> {
  static constexpr bool kGroupsAndRelu = true;
  static constexpr LayerOp kDirect = conv_forward_f32_f32;
  static constexpr LayerOp kIm2col = conv_forward_with_im2col_f32_f32;
  static constexpr LayerOp k1dDirect = conv1d_forward_f32;
  static constexpr LayerOp k1dIm2col = conv1d_forward_with_im2col_f32;
  static std::vector<uint8_t> conv(const Geo& g, uint32_t flags, uint32_t options) {
    // The depth entries are unused with two axes; 1 keeps a 1x1 record a 1x1 convolution.
    const uint32_t k[3] = {1, u32(g.KH), u32(g.KW)}, s[3] = {1, u32(g.sh), u32(g.sw)},
                   d[3] = {1, u32(g.dh), u32(g.dw)}, b[3] = {0, u32(g.pt), u32(g.pl)}, e[3] = {0, u32(g.pb), u32(g.pr)};
    return vokb::make_record(conv_new, flags, g.G, 2, k, s, d, b, e, options);
  }
  static std::vector<uint8_t> conv1d(uint32_t k, uint32_t s, uint32_t d, uint32_t pb, uint32_t pe, uint32_t flags,
                                     uint32_t options) {
    const uint32_t pads[2] = {pb, pe};
    return vokb::make_record(conv1d_new, flags, k, s, d, pads, options);
  }
};
template <>
struct Rec<V2P1> {
  static constexpr bool kGroupsAndRelu = false;
  static constexpr LayerOp_V2P1 kDirect = conv_forward_V2p1;
  static constexpr LayerOp_V2P1 kIm2col = conv_with_im2col_forward_v2p1;
  static constexpr LayerOp_V2P1 k1dDirect = conv1d_forward_v2p1;
  static constexpr LayerOp_V2P1 k1dIm2col = conv1d_with_im2col_forward_v2p1;
  static std::vector<uint8_t> conv(const Geo& g, uint32_t flags, uint32_t options) {
    const uint32_t k[2] = {u32(g.KH), u32(g.KW)}, s[2] = {u32(g.sh), u32(g.sw)}, d[2] = {u32(g.dh), u32(g.dw)},
                   p[4] = {u32(g.pt), u32(g.pl), u32(g.pb), u32(g.pr)};
    return vokb::make_record(conv_new_v2p1, flags, k, s, d, p, options, 0u);
  }
  static std::vector<uint8_t> conv1d(uint32_t k, uint32_t s, uint32_t d, uint32_t pb, uint32_t pe, uint32_t flags,
                                     uint32_t options) {
    const uint32_t pads[2] = {pb, pe};
    return vokb::make_record(conv1d_new_v2p1, flags, k, s, d, pads, options, 0u);
  }
};

template <class R>
class ConvLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(ConvLayer, Revisions);

// A one-layer Conv network: x [1, C, H, W] stored, weight, bias, and for the im2col path col
// and colbuf (inputs 3 and 4); y planned (persistent: a streaming output is a ring).
struct ConvTensors {
  int x = -1, w = -1, b = -1, col = -1, colbuf = -1, y = -1;
};
template <class R>
ConvTensors conv_network(vokb::NetBuilder& nb, const Geo& g, const std::vector<uint8_t>& rec, bool im2col,
                         const std::vector<float>& x, const std::vector<float>& w_stored,
                         const std::vector<float>& bias) {
  ConvTensors t;
  t.x = nb.tensor({1, g.C, g.H, g.W}, F32, x);
  t.w = nb.tensor({g.M, g.Cg(), g.KH, g.KW}, F32, w_stored);
  t.b = nb.tensor({g.M}, F32, bias);
  t.y = nb.planned({1, 1, 1, 1}, F32, TENSOR_FLAG_PERSISTENT);
  std::vector<int> ins = {t.x, t.w, t.b};
  if (im2col) {
    t.col = nb.planned({1, 1}, F32);
    t.colbuf = nb.planned({1, 1, 1}, F32);
    ins.push_back(t.col);
    ins.push_back(t.colbuf);
  }
  nb.layer(rec, ins, {t.y});
  nb.inputs({t.x});
  nb.outputs({t.y});
  return t;
}

struct ConvCase {
  Geo g;
  uint32_t flags;
  bool relu;
};
// Geo: C, H, W, G, M, KH, KW, sh, sw, dh, dw, pads top, bottom, left, right.
const ConvCase kConvCases[] = {
    {{2, 5, 8, 1, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, 0, false},  // 3x3 over 8 columns: 6
    {{2, 5, 8, 1, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, 0, false},  // pads 1, stride 2: 4 columns
    {{3, 7, 9, 1, 2, 3, 2, 1, 1, 2, 3, 2, 1, 0, 3}, 0, true},   // dilations, uneven pads, ReLU
    {{4, 6, 6, 2, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, 0, false},  // two groups
    {{4, 5, 7, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0}, 0, true},   // depthwise
    {{3, 4, 6, 1, 5, 2, 3, 1, 2, 1, 1, 0, 1, 1, 0}, CONV_FLAG_TRANS_B, false},
    {{3, 4, 6, 1, 5, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0}, CONV_FLAG_TRANS_C, false},
    {{2, 3, 5, 1, 4, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, CONV_FLAG_TRANS_A | CONV_FLAG_TRANS_B | CONV_FLAG_TRANS_C, false},
    {{2, 4, 6, 2, 4, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0}, CONV_FLAG_TRANS_B, false},  // groups with trans-B
    {{1, 40, 12, 1, 8, 10, 4, 2, 1, 1, 1, 4, 5, 0, 0}, 0, true},              // a keyword network's first layer
};

// Every case through the direct and the im2col path (the direct path has no product: the
// transposition flags leave it channel-major).
TYPED_TEST(ConvLayer, PathsMatchTheDirectReference) {
  using R = TypeParam;
  for (const ConvCase& c : kConvCases) {
    const Geo& g = c.g;
    if (!Rec<R>::kGroupsAndRelu && (g.G > 1 || c.relu)) continue;
    for (bool im2col : {false, true}) {
      SCOPED_TRACE(testing::Message() << "C " << g.C << " H " << g.H << " W " << g.W << " G " << g.G << " flags "
                                      << c.flags << (im2col ? " im2col" : " direct"));
      const auto x = random_floats(static_cast<size_t>(g.C) * g.H * g.W, 1);
      const auto w = random_floats(static_cast<size_t>(g.M) * g.K(), 2);
      const auto bias = random_floats(g.M, 3);
      const bool ta = im2col && (c.flags & CONV_FLAG_TRANS_A), tc = im2col && (c.flags & CONV_FLAG_TRANS_C);
      vokb::NetBuilder nb(R::kRev);
      LogCapture quiet;  // revision 2.1 logs padding on its im2col path at load
      const ConvTensors t = conv_network<R>(nb, g, Rec<R>::conv(g, c.flags, c.relu ? CONV_OPTION_RELU : 0), im2col,
                                            x, ta ? transposed(w, g.M, g.K()) : w, bias);
      revnet::RevNet<R> net(nb);
      ASSERT_TRUE(net.ok());
      EXPECT_EQ(net.layer(0)->forward, im2col ? Rec<R>::kIm2col : Rec<R>::kDirect);
      for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(net.pass(), 0);
      const auto* y = net.tensor(t.y);
      ASSERT_EQ(y->ndim, 4);
      EXPECT_EQ(y->dims[1], g.M);
      EXPECT_EQ(y->dims[2], g.OH());
      EXPECT_EQ(y->dims[3], g.OW());
      expect_close(values_of(y), laid_out(ref_conv(g, x, w, bias, 0.0, c.relu), g.M, g.N(), tc));
      EXPECT_EQ(R::forward_count(net.layer(0)), 2);
    }
  }
}

// A 1x1 record takes the 1x1 path even with col and colbuf present; with trans-C the bias is
// added where each channel was written (per position, not per row).
TEST(ConvLayerCurrent, PointwisePathWithGroupsAndTransposedOutput) {
  struct Case {
    int C, M, G;
    uint32_t flags;
  };
  for (const Case& c : {Case{4, 6, 1, 0u}, Case{4, 6, 2, 0u}, Case{3, 5, 1, CONV_FLAG_TRANS_C},
                        Case{3, 5, 1, CONV_FLAG_TRANS_A}}) {
    SCOPED_TRACE(testing::Message() << "C " << c.C << " M " << c.M << " G " << c.G << " flags " << c.flags);
    const Geo g{c.C, 3, 5, c.G, c.M, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
    const auto x = random_floats(static_cast<size_t>(g.C) * g.H * g.W, 4);
    const auto w = random_floats(static_cast<size_t>(g.M) * g.K(), 5);
    const auto bias = random_floats(g.M, 6);
    vokb::NetBuilder nb(vokb::Revision::kCurrent);
    const bool ta = c.flags & CONV_FLAG_TRANS_A;
    const ConvTensors t = conv_network<Current>(nb, g, Rec<Current>::conv(g, c.flags, 0), true, x,
                                                ta ? transposed(w, g.M, g.K()) : w, bias);
    revnet::RevNet<Current> net(nb);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net.layer(0)->forward, conv_forward_1x1_f32_f32);
    ASSERT_EQ(net.pass(), 0);
    expect_close(values_of(net.tensor(t.y)),
                 laid_out(ref_conv(g, x, w, bias, 0.0, false), g.M, g.N(), c.flags & CONV_FLAG_TRANS_C));
  }
}

// Padded taps read the input's zero point in both current paths: 3 x weight per padded tap.
TEST(ConvLayerCurrent, PaddingReadsTheInputsZeroPoint) {
  const Geo g{2, 4, 5, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  const auto x = random_floats(static_cast<size_t>(g.C) * g.H * g.W, 7);
  const auto w = random_floats(static_cast<size_t>(g.M) * g.K(), 8);
  const auto bias = random_floats(g.M, 9);
  for (bool im2col : {false, true}) {
    SCOPED_TRACE(im2col ? "im2col" : "direct");
    vokb::NetBuilder nb(vokb::Revision::kCurrent);
    const int32_t dims[4] = {1, g.C, g.H, g.W};
    std::vector<uint8_t> xr(tensor_new(nullptr, 0, 0, 4, dims, nullptr, F32, nullptr));
    tensor_new(xr.data(), static_cast<uint32_t>(xr.size()), 0, 4, dims, nullptr, F32, x.data());
    reinterpret_cast<Tensor*>(xr.data())->zero = 3;
    const int xi = nb.raw_tensor(xr);
    const int wi = nb.tensor({g.M, g.C, g.KH, g.KW}, F32, w);
    const int bi = nb.tensor({g.M}, F32, bias);
    const int yi = nb.planned({1, 1, 1, 1}, F32);
    std::vector<int> ins = {xi, wi, bi};
    if (im2col) {
      ins.push_back(nb.planned({1, 1}, F32));
      ins.push_back(nb.planned({1, 1, 1}, F32));
    }
    nb.layer(Rec<Current>::conv(g, 0, 0), ins, {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    revnet::RevNet<Current> net(nb);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    expect_close(values_of(net.tensor(yi)), ref_conv(g, x, w, bias, 3.0, false));
  }
}

// One and three convolved axes: x [1, C, W] with a kernel spanning every row of the
// [1, C, W] image (as Conv1d), and a depth axis of one position (5-D output).
TEST(ConvLayerCurrent, OneAndThreeConvolvedAxes) {
  const auto x = random_floats(3 * 4 * 9, 10);
  const auto bias = random_floats(2, 11);
  {
    // num_axes 1 over x [1, 4, 9]: depth 1, the 4 rows are the channels of a 1-D convolution.
    const auto w = random_floats(2 * 4 * 3, 12);
    vokb::NetBuilder nb(vokb::Revision::kCurrent);
    const int xi = nb.tensor({1, 4, 9}, F32, std::vector<float>(x.begin(), x.begin() + 36));
    const int wi = nb.tensor({2, 4, 3}, F32, w);
    const int bi = nb.tensor({2}, F32, bias);
    const int yi = nb.planned({1, 1, 1}, F32);
    const uint32_t k[3] = {1, 1, 3}, s[3] = {1, 1, 2}, d[3] = {1, 1, 1}, b[3] = {0, 0, 1}, e[3] = {0, 0, 0};
    nb.layer(vokb::make_record(conv_new, 0u, 1, 1, k, s, d, b, e, 0u), {xi, wi, bi}, {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    revnet::RevNet<Current> net(nb);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const Geo g{1, 4, 9, 1, 2, 4, 3, 1, 2, 1, 1, 0, 0, 1, 0};  // the same as a 4-row kernel
    const auto* y = net.tensor(yi);
    ASSERT_EQ(y->ndim, 3);
    EXPECT_EQ(y->dims[2], g.OW());
    expect_close(values_of(y), ref_conv(g, std::vector<float>(x.begin(), x.begin() + 36), w, bias, 0.0, false));
  }
  {
    // num_axes 3 over x [1, 3, 4, 9] with a depth kernel of all 3 channels: output [1, M, 1, OH, OW].
    const Geo g{3, 4, 9, 1, 2, 2, 3, 1, 1, 1, 1, 0, 0, 0, 0};
    const auto w = random_floats(static_cast<size_t>(g.M) * g.K(), 13);
    for (bool im2col : {false, true}) {
      vokb::NetBuilder nb(vokb::Revision::kCurrent);
      const int xi = nb.tensor({1, 3, 4, 9}, F32, x);
      const int wi = nb.tensor({2, 3, 2, 3}, F32, w);
      const int bi = nb.tensor({2}, F32, bias);
      const int yi = nb.planned({1, 1, 1, 1, 1}, F32);
      std::vector<int> ins = {xi, wi, bi};
      if (im2col) {
        ins.push_back(nb.planned({1, 1}, F32));
        ins.push_back(nb.planned({1, 1, 1}, F32));
      }
      const uint32_t k[3] = {3, 2, 3}, one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
      nb.layer(vokb::make_record(conv_new, 0u, 1, 3, k, one, one, zero, zero, 0u), ins, {yi});
      nb.inputs({xi});
      nb.outputs({yi});
      revnet::RevNet<Current> net(nb);
      ASSERT_TRUE(net.ok());
      ASSERT_EQ(net.pass(), 0);
      const auto* y = net.tensor(yi);
      ASSERT_EQ(y->ndim, 5);
      EXPECT_EQ(y->dims[2], 1);
      expect_close(values_of(y), ref_conv(g, x, w, bias, 0.0, false));
    }
  }
}

// ---- Streaming ----

// Frame f of a stream: channel c, row h.
float frame_value(int64_t f, int c, int h) {
  return static_cast<float>(std::sin(0.37 * static_cast<double>(f) + 1.3 * c + 0.71 * h));
}

// Feeds a streaming Conv frame by frame: before pass p >= 1 the sw newest frames go into x's
// ring (frame f at column f mod W); after pass p the output ring holds the whole-tensor
// convolution of frames p*sw .. p*sw + W - 1, logical column j at (p + j) mod OW. `check(p)`
// says which passes to compare.
template <class R, class Check>
void stream_and_compare(const Geo& g, uint32_t flags, int64_t passes, Check check) {
  const auto w = random_floats(static_cast<size_t>(g.M) * g.K(), 14);
  const auto bias = random_floats(g.M, 15);
  std::vector<float> x(static_cast<size_t>(g.C) * g.H * g.W);
  for (int c = 0; c < g.C; ++c)
    for (int h = 0; h < g.H; ++h)
      for (int f = 0; f < g.W; ++f) x[(static_cast<size_t>(c) * g.H + h) * g.W + f] = frame_value(f, c, h);
  vokb::NetBuilder nb(R::kRev);
  LogCapture quiet;  // as above
  const bool ta = flags & CONV_FLAG_TRANS_A, tc = flags & CONV_FLAG_TRANS_C;
  const ConvTensors t = conv_network<R>(nb, g, Rec<R>::conv(g, flags | LAYER_FLAG_INCREMENTAL, 0), true, x,
                                        ta ? transposed(w, g.M, g.K()) : w, bias);
  revnet::RevNet<R> net(nb);
  ASSERT_TRUE(net.ok());
  float* xd = static_cast<float*>(net.tensor(t.x)->data);
  const int OH = g.OH(), OW = g.OW();
  std::vector<float> window(x.size());
  for (int64_t p = 0; p < passes; ++p) {
    for (int64_t i = 0; p > 0 && i < g.sw; ++i) {
      const int64_t f = g.W + (p - 1) * g.sw + i;
      for (int c = 0; c < g.C; ++c)
        for (int h = 0; h < g.H; ++h) xd[(static_cast<size_t>(c) * g.H + h) * g.W + f % g.W] = frame_value(f, c, h);
    }
    ASSERT_EQ(net.pass(), 0) << "pass " << p;
    if (!check(p)) continue;
    for (int c = 0; c < g.C; ++c)
      for (int h = 0; h < g.H; ++h)
        for (int j = 0; j < g.W; ++j)
          window[(static_cast<size_t>(c) * g.H + h) * g.W + j] = frame_value(p * g.sw + j, c, h);
    const auto want = ref_conv(g, window, w, bias, 0.0, false);
    const float* y = static_cast<const float*>(net.tensor(t.y)->data);
    for (int m = 0; m < g.M; ++m)
      for (int oh = 0; oh < OH; ++oh)
        for (int j = 0; j < OW; ++j) {
          const int64_t col = (p + j) % OW;
          const float got = tc ? y[(oh * OW + col) * g.M + m] : y[(static_cast<int64_t>(m) * OH + oh) * OW + col];
          ASSERT_NEAR(got, want[(static_cast<size_t>(m) * OH + oh) * OW + j], 1e-4)
              << "pass " << p << " m " << m << " oh " << oh << " column " << j;
        }
  }
}

// Height padding and dilation are read inside the input (padded rows read zeros); time
// dilation makes taps cross the end of the ring; a time stride of 2 takes two frames a step.
const ConvCase kStreamCases[] = {
    {{1, 8, 6, 1, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, 0, false},
    {{2, 6, 7, 1, 2, 3, 2, 2, 1, 2, 2, 2, 1, 0, 0}, 0, false},
    {{2, 5, 7, 1, 2, 3, 2, 1, 1, 3, 3, 4, 3, 0, 0}, 0, false},  // dilated rows past both edges
    {{3, 5, 9, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0}, 0, false},  // depthwise
    {{2, 4, 8, 1, 4, 2, 3, 1, 2, 1, 1, 0, 0, 0, 0}, CONV_FLAG_TRANS_B | CONV_FLAG_TRANS_C, false},
    {{2, 5, 7, 1, 2, 3, 2, 1, 1, 1, 3, 0, 0, 0, 0}, CONV_FLAG_TRANS_A, false},
};

TYPED_TEST(ConvLayer, StreamingStepsEqualTheWholeTensorConvolution) {
  using R = TypeParam;
  for (const ConvCase& c : kStreamCases) {
    if (!Rec<R>::kGroupsAndRelu && c.g.G > 1) continue;
    SCOPED_TRACE(testing::Message() << "C " << c.g.C << " H " << c.g.H << " W " << c.g.W << " flags " << c.flags);
    stream_and_compare<R>(c.g, c.flags, 3 * c.g.W + 5, [](int64_t) { return true; });
  }
}

// The current header's 16-bit count is folded by whole ring periods: the rings stay in step
// past 32767 steps.
TEST(ConvLayerCurrent, StreamingContinuesPastTheSixteenBitCount) {
  const Geo g{1, 2, 5, 1, 1, 1, 2, 1, 1, 1, 1, 0, 0, 0, 0};  // ring periods 5 and 4
  stream_and_compare<Current>(g, 0, 33000, [](int64_t p) { return p % 4096 == 0 || (p > 32760 && p < 32780); });
}

// A layer that does not stream keeps working when its 16-bit count wraps.
TEST(ConvLayerCurrent, WholeTensorPathPastTheSixteenBitCount) {
  const Geo g{1, 2, 3, 1, 1, 1, 2, 1, 1, 1, 1, 0, 0, 0, 0};
  vokb::NetBuilder nb(vokb::Revision::kCurrent);
  conv_network<Current>(nb, g, Rec<Current>::conv(g, 0, 0), true, random_floats(6, 47), random_floats(2, 48),
                        random_floats(1, 49));
  revnet::RevNet<Current> net(nb);
  ASSERT_TRUE(net.ok());
  for (int p = 0; p < 33000; ++p) ASSERT_EQ(net.pass(), 0) << "pass " << p;
}

// A bias shorter than the output channels is added to the channels it has, never read past;
// the paths that add it as add_bias does log the mismatch.
TEST(ConvLayerCurrent, ShortBiasIsNotReadPast) {
  const Geo g{2, 3, 4, 1, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0};
  const auto x = random_floats(24, 50), w = random_floats(24, 51);
  const std::vector<float> bias = {0.5f, -0.25f};
  for (bool im2col : {false, true}) {
    SCOPED_TRACE(im2col ? "im2col" : "direct");
    vokb::NetBuilder nb(vokb::Revision::kCurrent);
    const int xi = nb.tensor({1, 2, 3, 4}, F32, x);
    const int wi = nb.tensor({3, 2, 2, 2}, F32, w);
    const int bi = nb.tensor({2}, F32, bias);
    const int yi = nb.planned({1, 1, 1, 1}, F32);
    std::vector<int> ins = {xi, wi, bi};
    if (im2col) {
      ins.push_back(nb.planned({1, 1}, F32));
      ins.push_back(nb.planned({1, 1, 1}, F32));
    }
    nb.layer(Rec<Current>::conv(g, 0, 0), ins, {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    revnet::RevNet<Current> net(nb);
    ASSERT_TRUE(net.ok());
    LogCapture log;
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(!im2col, log.has("Quill", "assert(y->dims[1] == b->num_elems) FAILED\n")) << log.dump();
    expect_close(values_of(net.tensor(yi)), ref_conv(g, x, w, {0.5f, -0.25f, 0.0f}, 0.0, false));
  }
}

// Revision 2.1's direct path has no streaming step: after the first call it logs and computes
// nothing. The current revision's logs and computes the whole output.
TYPED_TEST(ConvLayer, StreamingDirectPath) {
  using R = TypeParam;
  const Geo g{1, 3, 4, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0};
  const auto x = random_floats(12, 16), w = random_floats(4, 17), bias = random_floats(1, 18);
  vokb::NetBuilder nb(R::kRev);
  const ConvTensors t = conv_network<R>(nb, g, Rec<R>::conv(g, LAYER_FLAG_INCREMENTAL, 0), false, x, w, bias);
  revnet::RevNet<R> net(nb);
  ASSERT_TRUE(net.ok());
  LogCapture log;
  ASSERT_EQ(net.pass(), 0);
  const auto first = values_of(net.tensor(t.y));
  expect_close(first, ref_conv(g, x, w, bias, 0.0, false));
  static_cast<float*>(net.tensor(t.x)->data)[0] += 1.0f;
  ASSERT_EQ(net.pass(), 0);
  EXPECT_EQ(R::forward_count(net.layer(0)), 2);
  if constexpr (R::kRev == vokb::Revision::kV2P1) {
    EXPECT_TRUE(log.has("Quill", "assert(0 && \"Not implemented\") FAILED\n")) << log.dump();
    EXPECT_EQ(values_of(net.tensor(t.y)), first);
  } else {
    EXPECT_TRUE(log.has("Quill", "assert(!IS_INCREMENTAL(layer)) FAILED\n")) << log.dump();
    EXPECT_NE(values_of(net.tensor(t.y)), first);
  }
}

// ---- Refusals ----

// Records whose parameters no tensor could fit are refused at load.
TEST(ConvLayerCurrent, RecordsOutOfRangeAreRefusedAtLoad) {
  struct Case {
    const char* what;
    int group, num_axes;
    uint32_t kernel_w;
  };
  const Case cases[] = {{"num_axes 0", 1, 0, 3}, {"num_axes 4", 1, 4, 3}, {"group 0", 0, 2, 3}, {"kernel 0", 1, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vokb::NetBuilder nb(vokb::Revision::kCurrent);
    const int xi = nb.tensor({1, 1, 4, 4}, F32, std::vector<float>(16, 1.0f));
    const int wi = nb.tensor({1, 1, 3, 3}, F32, std::vector<float>(9, 1.0f));
    const int bi = nb.tensor({1}, F32, std::vector<float>(1, 0.0f));
    const int yi = nb.planned({1, 1, 2, 2}, F32);
    const uint32_t k[3] = {1, 3, c.kernel_w}, one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    nb.layer(vokb::make_record(conv_new, 0u, c.group, c.num_axes, k, one, one, zero, zero, 0u), {xi, wi, bi}, {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    std::vector<uint8_t> blob = nb.assemble(4096);
    LogCapture log;
    uint8_t* cursor = blob.data();
    EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_FALSE(log.messages("Quill").empty());
  }
}

TEST(ConvLayerCurrent, NonFloatInputsAreRefusedAtLoad) {
  for (bool conv1d : {false, true}) {
    SCOPED_TRACE(conv1d ? "Conv1d" : "Conv");
    vokb::NetBuilder nb(vokb::Revision::kCurrent);
    const int xi = nb.tensor({1, 1, 4}, DATATYPE_INT16, std::vector<int16_t>(4, 1));
    const int wi = nb.tensor({1, 1, 2}, F32, std::vector<float>(2, 1.0f));
    const int bi = nb.tensor({1}, F32, std::vector<float>(1, 0.0f));
    const int yi = nb.planned({1, 1, 3}, F32);
    const uint32_t k[3] = {1, 1, 2}, one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    nb.layer(conv1d ? Rec<Current>::conv1d(2, 1, 1, 0, 0, 0, 0)
                    : vokb::make_record(conv_new, 0u, 1, 1, k, one, one, zero, zero, 0u),
             {xi, wi, bi}, {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    std::vector<uint8_t> blob = nb.assemble(4096);
    LogCapture log;
    uint8_t* cursor = blob.data();
    EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_TRUE(log.has("Quill", "Unsupported data_type:5, input:3 tensors, output:1 tensor\n")) << log.dump();
  }
}

TYPED_TEST(ConvLayer, RecordsTooShortForTheirFieldsAreRefused) {
  using R = TypeParam;
  LogCapture quiet;
  const Geo g{1, 4, 4, 1, 1, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(Rec<R>::conv(g, 0, 0), {16, 9, 1}));
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(Rec<R>::conv1d(3, 1, 1, 0, 0, 0, 0), {16, 9, 1}));
}

// Shapes that do not fit: init reports why and every pass fails without touching the output.
struct MisfitCase {
  const char* what;
  Geo g;
  std::vector<int32_t> w_dims;  // empty: [M, Cg, KH, KW]
  std::vector<int32_t> y_dims;  // non-empty: a stored output of this shape
  bool im2col;
  int32_t col_elems;  // > 0: a stored column matrix of this many values
  uint32_t flags;
  bool current_only;
};
const MisfitCase kMisfits[] = {
    {"weight taps do not match the kernel", {2, 5, 5, 1, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, {3, 2, 2, 3}, {}, true, 0, 0,
     false},
    {"kernel longer than the input", {1, 5, 3, 1, 2, 3, 5, 1, 1, 1, 1, 0, 0, 0, 0}, {}, {}, false, 0, 0, false},
    {"dilated kernel longer than the input", {1, 5, 6, 1, 2, 3, 3, 1, 1, 3, 3, 0, 0, 0, 0}, {}, {}, true, 0, 0, false},
    {"stored output too small", {2, 5, 5, 1, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, {}, {1, 3, 2, 3}, false, 0, 0, false},
    {"stored column matrix too small", {2, 5, 5, 1, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, {}, {}, true, 17, 0, false},
    {"channels not a multiple of the groups", {3, 4, 4, 2, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, {2, 1, 3, 3}, {}, true, 0,
     0, true},
    {"weight channels other than the group's", {3, 4, 4, 1, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, {2, 2, 3, 3}, {}, false,
     0, 0, true},
    {"groups with a transposed weight", {4, 4, 4, 2, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0}, {}, {}, true, 0,
     CONV_FLAG_TRANS_A, true},
};

TYPED_TEST(ConvLayer, ShapesThatDoNotFitAreRefused) {
  using R = TypeParam;
  for (const MisfitCase& c : kMisfits) {
    if (c.current_only && R::kRev != vokb::Revision::kCurrent) continue;
    SCOPED_TRACE(c.what);
    const Geo& g = c.g;
    std::vector<int32_t> wd = c.w_dims.empty() ? std::vector<int32_t>{g.M, g.Cg(), g.KH, g.KW} : c.w_dims;
    int64_t wn = 1;
    for (int32_t d : wd) wn *= d;
    vokb::NetBuilder nb(R::kRev);
    const int xi = nb.tensor({1, g.C, g.H, g.W}, F32, random_floats(static_cast<size_t>(g.C) * g.H * g.W, 19));
    const int wi = nb.tensor(wd, F32, random_floats(wn, 20));
    const int bi = nb.tensor({g.M}, F32, random_floats(g.M, 21));
    int yi;
    if (c.y_dims.empty()) {
      yi = nb.planned({1, 1, 1, 1}, F32);
    } else {
      int64_t n = 1;
      for (int32_t d : c.y_dims) n *= d;
      yi = nb.tensor(c.y_dims, F32, std::vector<float>(n, 7.0f));
    }
    std::vector<int> ins = {xi, wi, bi};
    if (c.im2col) {
      ins.push_back(c.col_elems > 0 ? nb.tensor({c.col_elems}, F32, std::vector<float>(c.col_elems, 0.0f))
                                    : nb.planned({1, 1}, F32));
      ins.push_back(nb.planned({1, 1, 1}, F32));
    }
    nb.layer(Rec<R>::conv(g, c.flags, 0), ins, {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    // Zero-sized planned tensors would make the builder's search settle on no scratch at all.
    nb.scratch_override(4096);
    LogCapture log;
    revnet::RevNet<R> net(nb);
    ASSERT_TRUE(net.ok());
    bool reported = false;
    for (const std::string& m : log.messages("Quill")) reported = reported || m.rfind("Conv[0]: ", 0) == 0;
    EXPECT_TRUE(reported) << log.dump();
    const auto* y = net.tensor(yi);
    const uint8_t* data = static_cast<const uint8_t*>(y->data);
    const std::vector<uint8_t> before(data, data ? data + static_cast<size_t>(y->num_elems) * 4 : data);
    EXPECT_EQ(net.pass(), -1);
    EXPECT_TRUE(before.empty() || memcmp(before.data(), data, before.size()) == 0);
  }
}

// A fuzz finding: pads near 2^31 on every axis made init's shape products overflow. The shapes
// are capped, the geometry refused, and nothing is read or written.
TYPED_TEST(ConvLayer, HugePadsAreRefusedWithoutOverflow) {
  using R = TypeParam;
  const int big = 0x7FFFFFFF;
  vokb::NetBuilder nb(R::kRev);
  const int xi = nb.tensor({1, 2, 2, 2}, F32, random_floats(8, 52));
  const int wi = nb.tensor({1, 1, 1, 1}, F32, random_floats(1, 53));
  const int bi = nb.tensor({1}, F32, random_floats(1, 54));
  const int yi = nb.planned({1, 1, 1, 1, 1}, F32);
  std::vector<uint8_t> rec;
  if constexpr (R::kRev == vokb::Revision::kCurrent) {
    const uint32_t one[3] = {1, 1, 1}, pads[3] = {u32(big), u32(big), u32(big)};
    rec = vokb::make_record(conv_new, 0u, 1, 3, one, one, one, pads, pads, 0u);
  } else {
    rec = Rec<R>::conv(Geo{1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, big, big, big, big}, 0, 0);
  }
  nb.layer(rec, {xi, wi, bi, nb.planned({1, 1}, F32), nb.planned({1, 1, 1}, F32)}, {yi});
  nb.inputs({xi});
  nb.outputs({yi});
  nb.scratch_override(4096);
  LogCapture log;
  revnet::RevNet<R> net(nb);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net.pass(), -1);
}

// Revision 2.1's direct path takes its channel taps from the weight: fewer channels than the
// input's are logged and convolved over the first ones.
TEST(ConvLayerV2P1, DirectPathWithFewerWeightChannels) {
  const Geo g{2, 4, 5, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};  // the weight's two channels
  const auto x = random_floats(3 * 4 * 5, 22), w = random_floats(2 * 2 * 9, 23), bias = random_floats(2, 24);
  vokb::NetBuilder nb(vokb::Revision::kV2P1);
  const int xi = nb.tensor({1, 3, 4, 5}, F32, x);
  const int wi = nb.tensor({2, 2, 3, 3}, F32, w);
  const int bi = nb.tensor({2}, F32, bias);
  const int yi = nb.planned({1, 1, 1, 1}, F32);
  nb.layer(Rec<V2P1>::conv(g, 0, 0), {xi, wi, bi}, {yi});
  nb.inputs({xi});
  nb.outputs({yi});
  revnet::RevNet<V2P1> net(nb);
  ASSERT_TRUE(net.ok());
  LogCapture log;
  ASSERT_EQ(net.pass(), 0);
  EXPECT_TRUE(log.has("Quill", "assert(DIM_C(x) == DIM_C(w)) FAILED\n")) << log.dump();
  expect_close(values_of(net.tensor(yi)), ref_conv(g, std::vector<float>(x.begin(), x.begin() + 40), w, bias, 0, false));
}

// ---- Conv1d ----

struct Conv1dCase {
  int N, C, W, M, K, stride, dilation, pb, pe;
  uint32_t flags;
  bool relu;
};
const Conv1dCase kConv1dCases[] = {
    {1, 2, 10, 3, 3, 1, 2, 0, 0, 0, false},  // W_out 6
    {1, 3, 8, 2, 3, 1, 1, 1, 1, 0, false},
    {1, 2, 9, 4, 2, 2, 1, 0, 1, CONV_FLAG_TRANS_B | CONV_FLAG_TRANS_C, true},
    {1, 4, 7, 3, 3, 1, 2, 2, 2, CONV_FLAG_TRANS_A, false},
    {2, 2, 6, 2, 3, 1, 1, 1, 1, 0, false},  // batch 2
};

// y[n, m, p] = bias[m] + sum over c, j of x[n, c, p*stride - pb + j*dilation] * w[m, c, j],
// taps outside the input skipped; with relu negatives become 0.
std::vector<double> ref_conv1d(const Conv1dCase& c, const std::vector<float>& x, const std::vector<float>& w,
                               const std::vector<float>& bias, bool relu) {
  const int wout = (c.W + c.pb + c.pe - c.dilation * (c.K - 1) - 1) / c.stride + 1;
  std::vector<double> y(static_cast<size_t>(c.N) * c.M * wout);
  for (int n = 0; n < c.N; ++n)
    for (int m = 0; m < c.M; ++m)
      for (int p = 0; p < wout; ++p) {
        double s = bias[m];
        for (int ch = 0; ch < c.C; ++ch)
          for (int j = 0; j < c.K; ++j) {
            const int i = p * c.stride - c.pb + j * c.dilation;
            if (i >= 0 && i < c.W) s += static_cast<double>(x[(n * c.C + ch) * c.W + i]) * w[(m * c.C + ch) * c.K + j];
          }
        y[(static_cast<size_t>(n) * c.M + m) * wout + p] = relu && s < 0 ? 0.0 : s;
      }
  return y;
}

// The im2col product writes y as M x (N * W_out) (transposed with trans-C).
std::vector<double> as_product(const std::vector<double>& y, int N, int M, int wout, bool tc) {
  std::vector<double> out(y.size());
  const int cols = N * wout;
  for (int n = 0; n < N; ++n)
    for (int m = 0; m < M; ++m)
      for (int p = 0; p < wout; ++p) {
        const double v = y[(static_cast<size_t>(n) * M + m) * wout + p];
        const int col = n * wout + p;
        out[tc ? static_cast<size_t>(col) * M + m : static_cast<size_t>(m) * cols + col] = v;
      }
  return out;
}

TYPED_TEST(ConvLayer, Conv1dPathsMatchTheReference) {
  using R = TypeParam;
  for (const Conv1dCase& c : kConv1dCases) {
    if (!Rec<R>::kGroupsAndRelu && c.relu) continue;
    for (bool im2col : {false, true}) {
      SCOPED_TRACE(testing::Message() << "N " << c.N << " C " << c.C << " W " << c.W << " K " << c.K << " flags "
                                      << c.flags << (im2col ? " im2col" : " direct"));
      const int wout = (c.W + c.pb + c.pe - c.dilation * (c.K - 1) - 1) / c.stride + 1;
      const auto x = random_floats(static_cast<size_t>(c.N) * c.C * c.W, 25);
      const auto w = random_floats(static_cast<size_t>(c.M) * c.C * c.K, 26);
      const auto bias = random_floats(c.M, 27);
      const bool ta = im2col && (c.flags & CONV_FLAG_TRANS_A), tc = im2col && (c.flags & CONV_FLAG_TRANS_C);
      vokb::NetBuilder nb(R::kRev);
      const int xi = nb.tensor({c.N, c.C, c.W}, F32, x);
      const int wi = nb.tensor({c.M, c.C, c.K}, F32, ta ? transposed(w, c.M, c.C * c.K) : w);
      const int bi = nb.tensor({c.M}, F32, bias);
      // Without col and colbuf init keeps the shapes the model stored: the direct path's
      // output is planned at its full size.
      const int yo = im2col ? nb.planned({1, 1, 1}, F32) : nb.planned({c.N, c.M, wout}, F32);
      std::vector<int> ins = {xi, wi, bi};
      if (im2col) {
        ins.push_back(nb.planned({1, 1}, F32));
        ins.push_back(nb.planned({1, 1, 1}, F32));
      }
      nb.layer(Rec<R>::conv1d(c.K, c.stride, c.dilation, c.pb, c.pe, c.flags, c.relu ? CONV_OPTION_RELU : 0), ins,
               {yo});
      nb.inputs({xi});
      nb.outputs({yo});
      LogCapture log;
      revnet::RevNet<R> net(nb);
      ASSERT_TRUE(net.ok());
      EXPECT_EQ(net.layer(0)->forward, im2col ? Rec<R>::k1dIm2col : Rec<R>::k1dDirect);
      ASSERT_EQ(net.pass(), 0);
      auto want = ref_conv1d(c, x, w, bias, c.relu);
      if (im2col) want = as_product(want, c.N, c.M, wout, tc);
      expect_close(values_of(net.tensor(yo)), want);
      EXPECT_EQ(im2col && c.N != 1, log.has("Quill", "assert(x->dims[0] == 1) FAILED\n")) << log.dump();
    }
  }
}

// A zero point of 5: the direct path logs it on every call and still skips padded taps; the
// im2col path pads with it.
TEST(Conv1dLayerCurrent, ZeroPointOfTheInput) {
  const Conv1dCase c{1, 2, 6, 2, 3, 1, 1, 1, 1, 0, false};
  const auto x = random_floats(12, 28), w = random_floats(12, 29), bias = random_floats(2, 30);
  for (bool im2col : {false, true}) {
    SCOPED_TRACE(im2col ? "im2col" : "direct");
    vokb::NetBuilder nb(vokb::Revision::kCurrent);
    const int32_t dims[3] = {1, 2, 6};
    std::vector<uint8_t> xr(tensor_new(nullptr, 0, 0, 3, dims, nullptr, F32, nullptr));
    tensor_new(xr.data(), static_cast<uint32_t>(xr.size()), 0, 3, dims, nullptr, F32, x.data());
    reinterpret_cast<Tensor*>(xr.data())->zero = 5;
    const int xi = nb.raw_tensor(xr);
    const int wi = nb.tensor({2, 2, 3}, F32, w);
    const int bi = nb.tensor({2}, F32, bias);
    const int yi = nb.planned({1, 2, 6}, F32);
    std::vector<int> ins = {xi, wi, bi};
    if (im2col) {
      ins.push_back(nb.planned({1, 1}, F32));
      ins.push_back(nb.planned({1, 1, 1}, F32));
    }
    nb.layer(Rec<Current>::conv1d(3, 1, 1, 1, 1, 0, 0), ins, {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    revnet::RevNet<Current> net(nb);
    ASSERT_TRUE(net.ok());
    LogCapture log;
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(net.pass(), 0);
    int zero_lines = 0;
    for (const std::string& m : log.messages("Quill")) zero_lines += m == "Unexpected zero:5, input data type:1 !!!";
    EXPECT_EQ(zero_lines, im2col ? 0 : 2);
    auto want = ref_conv1d(c, x, w, bias, false);
    if (im2col) {
      // Output 0 uses tap -1 and output 5 tap 6: both read 5.
      for (int m = 0; m < 2; ++m)
        for (int ch = 0; ch < 2; ++ch) {
          want[m * 6 + 0] += 5.0 * w[(m * 2 + ch) * 3 + 0];
          want[m * 6 + 5] += 5.0 * w[(m * 2 + ch) * 3 + 2];
        }
    }
    expect_close(values_of(net.tensor(yi)), want);
  }
}

// Options bit 0: the model supplies the column matrix, and im2col leaves it as it is.
TYPED_TEST(ConvLayer, SuppliedColumnMatrixIsUsedAsItIs) {
  using R = TypeParam;
  const int M = 2, K = 6, N = 4;  // Conv1d C 2, kernel 3, W 6
  const auto col = random_floats(K * N, 31), w = random_floats(M * K, 32), bias = random_floats(M, 33);
  vokb::NetBuilder nb(R::kRev);
  const int xi = nb.tensor({1, 2, 6}, F32, random_floats(12, 34));
  const int wi = nb.tensor({M, 2, 3}, F32, w);
  const int bi = nb.tensor({M}, F32, bias);
  const int ci = nb.tensor({K, N}, F32, col);
  const int yi = nb.planned({1, 1, 1}, F32);
  nb.layer(Rec<R>::conv1d(3, 1, 1, 0, 0, 0, CONV_OPTION_COL_SUPPLIED), {xi, wi, bi, ci, nb.planned({1, 1, 1}, F32)},
           {yi});
  nb.inputs({xi});
  nb.outputs({yi});
  revnet::RevNet<R> net(nb);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  std::vector<double> want(M * N);
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      double s = bias[m];
      for (int k = 0; k < K; ++k) s += static_cast<double>(w[m * K + k]) * col[k * N + n];
      want[m * N + n] = s;
    }
  expect_close(values_of(net.tensor(yi)), want);
  EXPECT_EQ(values_of(net.tensor(ci)), col);
}

TYPED_TEST(ConvLayer, Conv1dShapesThatDoNotFitAreRefused) {
  using R = TypeParam;
  struct Case {
    const char* what;
    std::vector<int32_t> w_dims;
    uint32_t kernel;
  };
  for (const Case& c : {Case{"weight channels differ", {2, 3, 3}, 3}, Case{"weight taps differ", {2, 2, 2}, 3},
                        Case{"kernel longer than the input", {2, 2, 7}, 7}}) {
    SCOPED_TRACE(c.what);
    vokb::NetBuilder nb(R::kRev);
    const int xi = nb.tensor({1, 2, 6}, F32, random_floats(12, 35));
    const int wi = nb.tensor(c.w_dims, F32, random_floats(c.w_dims[0] * c.w_dims[1] * c.w_dims[2], 36));
    const int bi = nb.tensor({2}, F32, random_floats(2, 37));
    const int yi = nb.planned({1, 2, 4}, F32);
    nb.layer(Rec<R>::conv1d(c.kernel, 1, 1, 0, 0, 0, 0), {xi, wi, bi, nb.planned({1, 1}, F32), nb.planned({1, 1, 1}, F32)},
             {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    nb.scratch_override(4096);  // as above
    LogCapture log;
    revnet::RevNet<R> net(nb);
    ASSERT_TRUE(net.ok());
    bool reported = false;
    for (const std::string& m : log.messages("Quill")) reported = reported || m.rfind("Conv1d[0]: ", 0) == 0;
    EXPECT_TRUE(reported) << log.dump();
    EXPECT_EQ(net.pass(), -1);
  }
  // A zero kernel is refused at load.
  vokb::NetBuilder nb(R::kRev);
  const int xi = nb.tensor({1, 2, 6}, F32, random_floats(12, 38));
  const int yi = nb.planned({1, 2, 4}, F32);
  nb.layer(Rec<R>::conv1d(0, 1, 1, 0, 0, 0, 0), {xi, nb.tensor({2, 2, 1}, F32, random_floats(4, 39))}, {yi});
  nb.inputs({xi});
  nb.outputs({yi});
  std::vector<uint8_t> blob = nb.assemble(4096);
  LogCapture log;
  uint8_t* cursor = blob.data();
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
  else
    EXPECT_EQ(network_load_v2p1(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
}

// ---- Building blocks ----

TEST(ConvBlocks, OutputExtents) {
  struct Case {
    int32_t in;
    uint32_t kernel, stride, pb, pe, dilation;
    int32_t want;
  };
  const Case cases[] = {
      {8, 3, 1, 0, 0, 1, 6}, {8, 3, 2, 1, 1, 1, 4}, {10, 3, 1, 0, 0, 2, 6}, {5, 3, 0, 0, 0, 1, 1},
      {3, 4, 2, 0, 0, 1, 0},  // the kernel does not fit (truncation would say 1)
      {2, 5, 1, 0, 0, 1, 0}, {1, 1, 1, 0, 0, 1, 1}, {4, 2, 1, 0, 0, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " " << c.kernel << " " << c.stride << " " << c.dilation);
    int32_t out = -1;
    get_pooling_shape(1, &out, &c.in, &c.kernel, &c.stride, &c.pb, &c.pe, &c.dilation);
    EXPECT_EQ(out, c.want);
    if (c.dilation < 1000) {
      EXPECT_EQ(conv_output_size_v2p1(c.in, static_cast<int32_t>(c.kernel), static_cast<int32_t>(c.stride),
                                      static_cast<int32_t>(c.pb + c.pe), static_cast<int32_t>(c.dilation)),
                c.want);
    }
  }
  ConvParam p{};
  p.num_axes = 2;
  p.group = 1;
  for (int i = 0; i < 3; ++i) p.kernel_shape[i] = p.strides[i] = p.dilations[i] = 1;
  EXPECT_EQ(is_1x1_conv(&p), 1);
  p.pads_end[0] = 1;
  EXPECT_EQ(is_1x1_conv(&p), 0);
}

// A float tensor record built and loaded in caller memory.
class OwnedTensor {
 public:
  OwnedTensor(const std::vector<int32_t>& dims, const std::vector<float>& values) {
    const uint32_t n = tensor_new(nullptr, 0, 0, static_cast<int32_t>(dims.size()), dims.data(), nullptr, F32, nullptr);
    words_.assign(n / 8 + 1, 0);
    tensor_new(words_.data(), n, 0, static_cast<int32_t>(dims.size()), dims.data(), nullptr, F32,
               values.empty() ? nullptr : values.data());
    uint8_t* c = reinterpret_cast<uint8_t*>(words_.data());
    t_ = tensor_load(&c);
  }
  Tensor* get() { return t_; }
  float* data() { return static_cast<float*>(t_->data); }

 private:
  std::vector<uint64_t> words_;
  Tensor* t_ = nullptr;
};

// The column matrix of a ring equals that of the unrolled input, taps crossing the ring's end
// included; the transposed matrix is its transpose; the streaming column is the last one.
TEST(ConvBlocks, RingColumnsEqualTheUnrolledInput) {
  ConvParam p{};
  p.num_axes = 2;
  p.group = 1;
  const uint32_t k[3] = {2, 2, 3}, s[3] = {1, 1, 1}, d[3] = {1, 2, 2};
  for (int i = 0; i < 3; ++i) {
    p.kernel_shape[i] = k[i];
    p.strides[i] = s[i];
    p.dilations[i] = d[i];
  }
  p.pads_begin[1] = 1;
  const int C = 2, H = 4, W = 7, start = 5;
  const auto x = random_floats(C * H * W, 40);
  std::vector<float> unrolled(x.size());
  for (int r = 0; r < C * H; ++r)
    for (int j = 0; j < W; ++j) unrolled[r * W + j] = x[r * W + (start + j) % W];
  OwnedTensor xr({1, C, H, W}, x), xu({1, C, H, W}, unrolled);
  const int OH = 3, OW = 3, K = 12;  // rows (4 + 1 - 2 - 1) + 1, columns 7 - 4 - 1 + 1
  OwnedTensor ring({K, OH * OW}, {}), plain({K, OH * OW}, {}), tr({OH * OW, K}, {}), last({K, OH}, {});
  ASSERT_EQ(im2col_helper_f32(xr.get(), ring.get(), &p, 0, start, 0, OW, 0), 0);
  ASSERT_EQ(im2col_f32(xu.get(), plain.get(), &p, 0, 0), 0);
  ASSERT_EQ(im2col_helper_f32(xr.get(), tr.get(), &p, 0, start, 0, OW, 1), 0);
  ASSERT_EQ(im2col_incremental_f32(xr.get(), last.get(), &p, 0, start, 0), 0);
  for (int kk = 0; kk < K; ++kk)
    for (int n = 0; n < OH * OW; ++n) {
      ASSERT_EQ(ring.data()[kk * OH * OW + n], plain.data()[kk * OH * OW + n]) << kk << " " << n;
      ASSERT_EQ(tr.data()[n * K + kk], plain.data()[kk * OH * OW + n]);
    }
  for (int kk = 0; kk < K; ++kk)
    for (int oh = 0; oh < OH; ++oh) EXPECT_EQ(last.data()[kk * OH + oh], plain.data()[kk * OH * OW + oh * OW + OW - 1]);
  // One patch, and the refusals of a destination too small and of a position outside.
  std::vector<float> patch(K);
  ASSERT_EQ(copy_a_kernel_with_mod_f32(xr.get(), patch.data(), K, 1, &p, 0, 1, 2, start), 0);
  for (int kk = 0; kk < K; ++kk) EXPECT_EQ(patch[kk], plain.data()[kk * OH * OW + 1 * OW + 2]);
  EXPECT_EQ(copy_a_kernel_f32(xr.get(), patch.data(), K - 1, 1, &p, 0, 0, 0), 1);
  EXPECT_EQ(copy_a_kernel_f32(xr.get(), patch.data(), K, 1, &p, 0, OH, 0), 1);
  EXPECT_EQ(im2col_f32(xr.get(), last.get(), &p, 0, 0), 1);  // K x OH holds too few for K x N
}

// Revision 2.1's column matrices copy raw elements of x's size: the same taps whatever the size.
TEST(ConvBlocks, RawElementColumnsOfEverySize) {
  Conv_V2P1 c{};
  c.kernel_h = 2;
  c.kernel_w = 2;
  c.stride_h = c.stride_w = c.dilation_h = 1;
  c.dilation_w = 2;
  c.pad_top = 1;
  const int C = 1, H = 3, W = 5, OH = 3, OW = 3, K = 4;
  const int32_t types[] = {DATATYPE_INT8, DATATYPE_INT16, DATATYPE_INT32};
  for (int32_t type : types) {
    SCOPED_TRACE(type);
    const int32_t xd[4] = {1, C, H, W}, cd[2] = {K, OH * OW};
    std::vector<uint64_t> xs(64), cs(64);
    tensor_new_v2p1(xs.data(), 512, 0, 4, xd, nullptr, type, nullptr);
    tensor_new_v2p1(cs.data(), 512, 0, 2, cd, nullptr, type, nullptr);
    uint8_t* p = reinterpret_cast<uint8_t*>(xs.data());
    Tensor_V2P1* x = tensor_load_v2p1(&p);
    p = reinterpret_cast<uint8_t*>(cs.data());
    Tensor_V2P1* col = tensor_load_v2p1(&p);
    const int es = x->elem_size;
    for (int i = 0; i < C * H * W; ++i) {
      const int32_t v = i + 1;
      memcpy(static_cast<uint8_t*>(x->data) + i * es, &v, es);  // little-endian: the value's low bytes
    }
    ASSERT_EQ(im2col_v2p1(x, col, &c, 0), 0);
    for (int kk = 0; kk < K; ++kk)
      for (int n = 0; n < OH * OW; ++n) {
        const int kh = kk / 2, kw = kk % 2, ih = n / OW - 1 + kh, iw = n % OW + 2 * kw;
        const int32_t want = ih < 0 || ih >= H ? 0 : ih * W + iw + 1;
        int32_t got = 0;
        memcpy(&got, static_cast<uint8_t*>(col->data) + (kk * OH * OW + n) * es, es);
        EXPECT_EQ(got, want) << kk << " " << n;
      }
    std::vector<uint8_t> patch(K * 4);
    EXPECT_EQ(copy_a_kernel_v2p1(x, patch.data(), K * es, 1, &c, 1, 1, 0), 0);
    EXPECT_EQ(copy_a_kernel_byte_v2p1(x, patch.data(), K * es, 1, &c, 1, 1, 0), es == 1 ? 0 : 1);
    EXPECT_EQ(copy_a_kernel_short_v2p1(x, patch.data(), K * es, 1, &c, 1, 1, 0), es == 2 ? 0 : 1);
    EXPECT_EQ(copy_a_kernel_word_v2p1(x, patch.data(), K * es, 1, &c, 1, 1, 0), es == 4 ? 0 : 1);
  }
}

TEST(ConvConstructors, SizeQueryAndFields) {
  uint32_t size = 0;
  EXPECT_EQ(conv_new(nullptr, &size, 0, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(size, 120u);
  EXPECT_EQ(conv_new_v2p1(nullptr, &size, 0, nullptr, nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(size, 168u);
  EXPECT_EQ(conv1d_new(nullptr, &size, 0, 3, 1, 1, nullptr, 0), nullptr);
  EXPECT_EQ(size, 104u);
  EXPECT_EQ(conv1d_new_v2p1(nullptr, &size, 0, 3, 1, 1, nullptr, 0, 0), nullptr);
  EXPECT_EQ(size, 152u);
  const uint32_t pads[4] = {1, 2, 3, 4}, k[2] = {3, 5};
  const auto rec = vokb::make_record(conv_new_v2p1, 0x8u, k, nullptr, nullptr, pads, 1u, 9u);
  const Conv_V2P1* c = reinterpret_cast<const Conv_V2P1*>(rec.data());
  EXPECT_EQ(c->base.type, kLayerTypeConv);
  EXPECT_EQ(c->base.word, 9u);
  EXPECT_EQ(c->base.flags, 0x8u);
  EXPECT_EQ(c->kernel_h, 3u);
  EXPECT_EQ(c->kernel_w, 5u);
  EXPECT_EQ(c->pad_top, 1u);
  EXPECT_EQ(c->pad_left, 2u);
  EXPECT_EQ(c->pad_bottom, 3u);
  EXPECT_EQ(c->pad_right, 4u);
  EXPECT_EQ(c->options, 1u);
}

// ---- Fuzz seeds ----

// With VOK_WRITE_FUZZ_SEEDS naming a directory, small networks of this family are written there
// in the network_load fuzz target's format (first byte: 0 current revision, 1 revision 2.1).
TEST(ConvFuzzSeeds, SmallNetworksOfBothRevisions) {
  struct Seed {
    std::string name;
    vokb::Revision rev;
    std::vector<uint8_t> blob;
  };
  std::vector<Seed> seeds;
  const Geo g{2, 4, 6, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0};
  const Geo dw{2, 4, 6, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0};
  const auto add_conv = [&](const std::string& name, auto rev_tag, const Geo& geo, bool im2col, uint32_t flags) {
    using R = decltype(rev_tag);
    vokb::NetBuilder nb(R::kRev);
    conv_network<R>(nb, geo, Rec<R>::conv(geo, flags, 0), im2col, random_floats(geo.C * geo.H * geo.W, 41),
                    random_floats(geo.M * geo.K(), 42), random_floats(geo.M, 43));
    seeds.push_back({name, R::kRev, nb.finish()});
  };
  const auto add_conv1d = [&](const std::string& name, auto rev_tag, bool im2col) {
    using R = decltype(rev_tag);
    vokb::NetBuilder nb(R::kRev);
    const int xi = nb.tensor({1, 2, 6}, F32, random_floats(12, 44));
    const int yi = nb.planned({1, 2, 6}, F32);
    std::vector<int> ins = {xi, nb.tensor({2, 2, 3}, F32, random_floats(12, 45)), nb.tensor({2}, F32, random_floats(2, 46))};
    if (im2col) {
      ins.push_back(nb.planned({1, 1}, F32));
      ins.push_back(nb.planned({1, 1, 1}, F32));
    }
    nb.layer(Rec<R>::conv1d(3, 1, 1, 1, 1, 0, 0), ins, {yi});
    nb.inputs({xi});
    nb.outputs({yi});
    seeds.push_back({name, R::kRev, nb.finish()});
  };
  add_conv("conv_direct", Current{}, g, false, 0);
  add_conv("conv_im2col_stream", Current{}, dw, true, LAYER_FLAG_INCREMENTAL | CONV_FLAG_TRANS_B);
  add_conv("conv_1x1", Current{}, Geo{2, 3, 4, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}, true, CONV_FLAG_TRANS_C);
  add_conv1d("conv_conv1d_im2col", Current{}, true);
  add_conv("conv_v2p1_direct", V2P1{}, g, false, 0);
  add_conv("conv_v2p1_im2col_stream", V2P1{}, g, true, LAYER_FLAG_INCREMENTAL);
  add_conv1d("conv_v2p1_conv1d_direct", V2P1{}, false);
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.blob.empty());
    EXPECT_LT(s.blob.size() + 1, 8192u);
    if (!dir) continue;
    std::ofstream f(std::string(dir) + "/" + s.name, std::ios::binary);
    const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
    f.write(&rev, 1);
    f.write(reinterpret_cast<const char*>(s.blob.data()), static_cast<std::streamsize>(s.blob.size()));
    ASSERT_TRUE(f.good());
  }
}

}  // namespace
