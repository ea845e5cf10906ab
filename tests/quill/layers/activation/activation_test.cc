// Pointwise activations: the shared core (Relu rules, pre-scaled transcendental functions,
// the HardTanh/Clip passes over the C x H x W view), then the eight layer types of both
// revisions in networks built by the model builder, against plain references computed here.
#include "quill/layers/activation/activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/activation/activation_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using activation_core::Fn;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Float equality that treats NaN as equal to NaN and tells -0.0 from +0.0.
bool same(float a, float b) {
  // NaN compares unequal even to itself, so it is settled before the comparison below. One NaN
  // against a number is a mismatch, and NaN payloads and signs are ignored.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // -0.0 == 0.0 holds, so the sign bits are what separate the two zeros. The expected -0.0 entries
  // in the Relu tables rest on this.
  return a == b && std::signbit(a) == std::signbit(b);
}

TEST(ActivationCore, ReluRules) {
  const std::vector<float> in = {-1.0f, -0.0f, 0.0f, 1.5f, 4.5f, kNaN};
  std::vector<float> out(in.size());
  activation_core::relu_zero_point(in.data(), out.data(), in.size(), 3.0f);
  // The zero point 3 is both the threshold and the replacement: 0 and 1.5 are positive and still
  // become 3, while 4.5 passes. NaN is passed on, not raised to 3.
  const float want_z3[] = {3, 3, 3, 3, 4.5f, kNaN};
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(out[i], want_z3[i])) << i;
  activation_core::relu_zero_point(in.data(), out.data(), in.size(), 0.0f);
  // With zero point 0 the input -0.0 keeps its sign, because it is not less than zero.
  const float want_z0[] = {0, -0.0f, 0, 1.5f, 4.5f, kNaN};
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(out[i], want_z0[i])) << i;
  activation_core::relu_fmax(in.data(), out.data(), in.size());
  // The fmax form treats NaN as a missing operand and yields 0 for it, and it must give +0.0 for
  // the input -0.0. These are the two places where it departs from the table above.
  const float want_fmax[] = {0, 0, 0, 1.5f, 4.5f, 0};
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(out[i], want_fmax[i])) << i;
  // relu_in_place overwrites its argument, so it works on a copy and the index-by-index comparison
  // still refers to the original inputs.
  std::vector<float> t = in;
  activation_core::relu_in_place(t.data(), t.size());
  const float want_inplace[] = {0, -0.0f, 0, 1.5f, 4.5f, kNaN};
  for (size_t i = 0; i < t.size(); ++i) EXPECT_TRUE(same(t[i], want_inplace[i])) << i;
}

// The function is a template argument of map_prescaled, so a value known at run time has to be
// turned into one of these instantiations by a switch.
template <Fn F>
void run_map(const std::vector<float>& in, std::vector<float>& out, int32_t step) {
  activation_core::map_prescaled<F>(in.data(), out.data(), in.size(), step);
}

// Pairs the tag of a function with its reference in double. The lambdas in the table capture
// nothing and therefore convert to plain function pointers.
struct MapCase {
  Fn fn;
  double (*ref)(double);
};
double ref_sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }
const MapCase kMaps[] = {{Fn::kTanh, [](double x) { return std::tanh(x); }},
                         {Fn::kSigmoid, ref_sigmoid},
                         {Fn::kLog, [](double x) { return std::log(x); }},
                         {Fn::kSqrt, [](double x) { return std::sqrt(x); }},
                         {Fn::kExp, [](double x) { return std::exp(x); }}};

TEST(ActivationCore, TranscendentalWithAndWithoutPrescale) {
  // All inputs are above zero because Log and Sqrt share the list, and a NaN would fail
  // EXPECT_NEAR. The largest argument is 3 * 4 = 12, where exp is about 162755 and still far from
  // float overflow.
  const std::vector<float> in = {0.05f, 0.25f, 0.5f, 1.0f, 2.0f, 3.0f};
  for (const auto& c : kMaps) {
    for (int32_t step : {0, 1, 4}) {
      SCOPED_TRACE(testing::Message() << "fn " << static_cast<int>(c.fn) << " step " << step);
      std::vector<float> out(in.size());
      switch (c.fn) {
        case Fn::kTanh: run_map<Fn::kTanh>(in, out, step); break;
        case Fn::kSigmoid: run_map<Fn::kSigmoid>(in, out, step); break;
        case Fn::kLog: run_map<Fn::kLog>(in, out, step); break;
        case Fn::kSqrt: run_map<Fn::kSqrt>(in, out, step); break;
        case Fn::kExp: run_map<Fn::kExp>(in, out, step); break;
      }
      // Steps 0 and 1 must give the same results. With step 4 the input 0.05 is evaluated at 0.2.
      const double s = step >= 2 ? step : 1.0;  // steps below 2 apply f unscaled
      for (size_t i = 0; i < in.size(); ++i) {
        const double want = c.ref(in[i] * s);
        // The relative term follows large results such as exp(12). The absolute term is needed
        // where the result is zero, as for log(1), since the relative term vanishes there.
        EXPECT_NEAR(out[i], want, 4e-7 * std::fabs(want) + 1e-7) << i;  // a few float ulps
      }
    }
  }
}

// Log of zero is minus infinity, not a large finite number, and negative arguments of both
// functions give NaN. The core must neither clamp nor replace these.
TEST(ActivationCore, LogAndSqrtOfEdgeValues) {
  const std::vector<float> in = {0.0f, -1.0f};
  std::vector<float> out(2);
  activation_core::map_prescaled<Fn::kLog>(in.data(), out.data(), 2, 1);
  EXPECT_EQ(out[0], -kInf);
  EXPECT_TRUE(std::isnan(out[1]));
  activation_core::map_prescaled<Fn::kSqrt>(in.data(), out.data(), 2, 1);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_TRUE(std::isnan(out[1]));
}

TEST(ActivationCore, ClampWholeTensor) {
  const std::vector<float> in = {2.5f, -7.0f, 0.25f, kNaN, -1.0f, 1.0f};
  std::vector<float> out(in.size());
  const int32_t dims[] = {6};
  const auto v = activation_core::chw_of(1, dims);
  // The arguments are the incremental flag, the forward count, the channels-last flag and the
  // view. Without the incremental flag the pass covers the whole tensor.
  const auto p = activation_core::clamp_pass(false, 0, false, v);
  ASSERT_TRUE(activation_core::clamp_run(in.data(), out.data(), in.size(), v, p, -1.0f, 1.0f));
  // Values equal to a bound stay as they are, and NaN passes through instead of becoming a bound.
  const float want[] = {1.0f, -1.0f, 0.25f, kNaN, -1.0f, 1.0f};
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(out[i], want[i])) << i;
}

TEST(ActivationCore, ClampChannelsLastTransposes) {
  // C = 2, H = 1, W = 3 stored channels-last, bounds 0 and 5.
  const int32_t dims[] = {2, 1, 3};
  // Channels alternate in memory: channel 0 holds 2, 4, 6 and channel 1 holds 9, 9, 9. The output
  // is stored channel by channel, so after clamping to 5 it reads 2, 4, 5 and then 5, 5, 5.
  const std::vector<float> in = {2, 9, 4, 9, 6, 9};
  // The fill of -1 lies outside the bounds 0 to 5, so an element that was never written cannot
  // pass for a clamped one.
  std::vector<float> out(6, -1.0f);
  const auto v = activation_core::chw_of(3, dims);
  const auto p = activation_core::clamp_pass(false, 0, true, v);
  ASSERT_TRUE(activation_core::clamp_run(in.data(), out.data(), 6, v, p, 0.0f, 5.0f));
  EXPECT_EQ(out, (std::vector<float>{2, 4, 5, 5, 5, 5}));
}

// Reference for one incremental call: which output elements change, and to what.
std::vector<float> ref_column(const std::vector<float>& in, std::vector<float> out, int C, int H, int W, int t,
                              bool channels_last, float lo, float hi) {
  // Column t is one position along W, taken in every row of every channel, so a call touches C * H
  // elements. The vector out arrives by value, which keeps the untouched elements at their values
  // from before the call.
  for (int k = 0; k < C; ++k)
    for (int h = 0; h < H; ++h) {
      // The output index is channel-major in both layouts; only the input index changes. For C =
      // 2, H = 3, W = 4 and k = 1, h = 0, t = 1, the output element is 13, while the channels-last
      // input element is (0 + 1) * 2 + 1 = 3.
      const int o = k * H * W + h * W + t;
      const int i = channels_last ? (h * W + t) * C + k : o;
      out[o] = std::min(std::max(in[i], lo), hi);
    }
  return out;
}

TEST(ActivationCore, IncrementalClampVisitsOneColumnPerCall) {
  struct Case {
    int C, H, W;
    bool channels_last;
  };
  // The shapes cover a single channel, several channels in both layouts, and a width of 2 where
  // the column wraps after two calls.
  const Case cases[] = {{1, 4, 10, false}, {2, 3, 4, false}, {2, 3, 4, true}, {3, 1, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.C << "x" << c.H << "x" << c.W << " cl " << c.channels_last);
    const int n = c.C * c.H * c.W;
    std::vector<float> in(n);
    // The values cycle through -3 to 3 and so lie on both sides of the bounds -1.5 and 1.5.
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i % 7) - 3.0f;
    const int32_t dims[] = {c.C, c.H, c.W};
    const auto v = activation_core::chw_of(3, dims);
    std::vector<float> out(n, 100.0f);
    // Count 0 is the full pass, counts 1 to 2 * W walk the columns twice, and the last one wraps
    // once more. For W = 4 the last count is 9, which visits column 0.
    for (int count = 0; count < 2 * c.W + 2; ++count) {
      const auto p = activation_core::clamp_pass(true, static_cast<uint64_t>(count), c.channels_last, v);
      // Fresh input values per call, so that a missed or extra column shows.
      for (float& x : in) x += 0.125f;
      // The expected output is built before clamp_run, because it starts from what out held before
      // this call.
      std::vector<float> want;
      if (count == 0) {  // first call after init: the whole tensor
        want = out;
        for (int t = 0; t < c.W; ++t) want = ref_column(in, want, c.C, c.H, c.W, t, c.channels_last, -1.5f, 1.5f);
      } else {
        // The count is one ahead of the column, since count 0 was spent on the full pass. For W =
        // 10, count 1 visits column 0, count 10 visits column 9 and count 11 returns to column 0.
        want = ref_column(in, out, c.C, c.H, c.W, (count - 1) % c.W, c.channels_last, -1.5f, 1.5f);
      }
      ASSERT_TRUE(activation_core::clamp_run(in.data(), out.data(), n, v, p, -1.5f, 1.5f));
      ASSERT_EQ(out, want) << "call with forward count " << count;
    }
  }
}

// The refusal goes by the size of the whole view, 24, against the 23 elements passed. Count 3
// selects column 2, whose highest index is 12 + 8 + 2 = 22 and would fit, yet the call must still
// return false and write nothing.
TEST(ActivationCore, ClampRefusesAViewLargerThanTheBuffers) {
  const int32_t dims[] = {2, 3, 4};
  const auto v = activation_core::chw_of(3, dims);
  std::vector<float> in(24, 9.0f), out(24, 0.0f);
  const auto p = activation_core::clamp_pass(true, 3, false, v);
  EXPECT_FALSE(activation_core::clamp_run(in.data(), out.data(), 23, v, p, 0.0f, 1.0f));
  EXPECT_EQ(out, std::vector<float>(24, 0.0f));
}

// A view with one huge factor and an empty one holds nothing: no pass may loop over the
// huge factor alone (2^31 empty iterations per call would stall the audio thread).
TEST(ActivationCore, ClampOfAnEmptyViewCostsNothing) {
  const int32_t dims[] = {0x7FFFFFFF, 0, 0};
  const auto v = activation_core::chw_of(3, dims);
  // The buffers exist to give valid pointers, as the element count passed is 0. Any write would
  // turn out[0] into 1, the clamped 9.
  float in[1] = {9.0f}, out[1] = {0.0f};
  for (bool channels_last : {false, true})
    for (uint64_t count : {0u, 1u, 5u}) {
      const auto p = activation_core::clamp_pass(true, count, channels_last, v);
      EXPECT_TRUE(activation_core::clamp_run(in, out, 0, v, p, 0.0f, 1.0f));
    }
  EXPECT_EQ(out[0], 0.0f);
}

// ---- The layers, in networks built by the model builder ----

using revnet::Current;
using revnet::V2P1;
using revnet::loads_with_record_cut_to_header;

// The tests print these as numbers in their traces: type 0 is kRelu, type 5 is kLog and type 7 is
// kExp.
enum class Type { kRelu, kHardTanh, kClip, kTanh, kSigmoid, kLog, kSqrt, kExp };

// Records per revision; HardTanh bounds are -1 and 2, Clip bounds -0.5 and 1.5.
template <class R>
std::vector<uint8_t> record(Type t, uint32_t flags) {
  // The constructors of the two revisions take different arguments, 2.1 having one more at the
  // end. The condition depends on R, so if constexpr leaves the call for the other revision
  // uninstantiated.
  constexpr bool cur = R::kRev == vokb::Revision::kCurrent;
  using vokb::make_record;
  switch (t) {
    case Type::kRelu: if constexpr (cur) return make_record(relu_new, flags); else return make_record(relu_new_v2p1, flags, 0u);
    case Type::kHardTanh:
      if constexpr (cur) return make_record(hardtanh_new, flags, -1, 2);
      else return make_record(hardtanh_new_v2p1, flags, -1, 2, 0u);
    case Type::kClip:
      if constexpr (cur) return make_record(clip_new, flags, -0.5f, 1.5f);
      else return make_record(clip_new_v2p1, flags, -0.5f, 1.5f, 0u);
    case Type::kTanh: if constexpr (cur) return make_record(tanh_new, flags); else return make_record(tanh_new_v2p1, flags, 0u);
    case Type::kSigmoid:
      if constexpr (cur) return make_record(sigmoid_new, flags); else return make_record(sigmoid_new_v2p1, flags, 0u);
    case Type::kLog: if constexpr (cur) return make_record(log_new, flags); else return make_record(log_new_v2p1, flags, 0u);
    case Type::kSqrt: if constexpr (cur) return make_record(sqrt_new, flags); else return make_record(sqrt_new_v2p1, flags, 0u);
    case Type::kExp: if constexpr (cur) return make_record(exp_new, flags); else return make_record(exp_new_v2p1, flags, 0u);
  }
  return {};
}

// The element rule of each type, in double; `current` selects the current revision's Relu.
double ref(Type t, double x, bool current) {
  switch (t) {
    case Type::kRelu:
      // NaN is where the two Relu rules part visibly: the current revision keeps it and 2.1 turns
      // it into 0, in line with the in-place and fmax forms of the core.
      if (std::isnan(x)) return current ? x : 0.0;
      return current ? (x < 0 ? 0.0 : x) : std::fmax(x, 0.0);
    // Both comparisons are false for NaN, so it falls through to x. The layers are expected to
    // pass it on in the same way, here and in Clip.
    case Type::kHardTanh: return x < -1 ? -1 : (x > 2 ? 2 : x);
    case Type::kClip: return x < -0.5 ? -0.5 : (x > 1.5 ? 1.5 : x);
    case Type::kTanh: return std::tanh(x);
    case Type::kSigmoid: return 1.0 / (std::exp(-x) + 1.0);
    case Type::kLog: return std::log(x);
    case Type::kSqrt: return std::sqrt(x);
    case Type::kExp: return std::exp(x);
  }
  return 0;
}

// One layer from a stored [2, 4] input to a planned output; tensors 0 and 1.
template <class R>
revnet::RevNet<R> one_layer(vokb::NetBuilder& b, Type t, const std::vector<float>& x, uint32_t flags = 0,
                            std::vector<int32_t> dims = {2, 4}) {
  // The input is added before the output, which fixes their indices at 0 and 1; the tests reach
  // them as net.tensor(0) and net.tensor(1). The number of values in x must match the product of
  // dims.
  const int in = b.tensor(dims, DATATYPE_FLOAT32, x);
  const int out = b.planned(dims, DATATYPE_FLOAT32);
  b.layer(record<R>(t, flags), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  return revnet::RevNet<R>(b);
}

// Reads the data as float without looking at the tensor's type, so it suits float tensors alone.
// The result is a copy that later passes do not change.
template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

template <class R>
class ActivationLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(ActivationLayer, Revisions);

// Drives the loop over the types. A new type needs an entry here as well as cases in record and
// ref.
constexpr Type kAllTypes[] = {Type::kRelu, Type::kHardTanh, Type::kClip, Type::kTanh,
                              Type::kSigmoid, Type::kLog, Type::kSqrt, Type::kExp};

TYPED_TEST(ActivationLayer, EveryTypeMatchesItsElementRule) {
  using R = TypeParam;
  // The inputs separate the bounds: -0.75 is below Clip's -0.5 but inside HardTanh's -1, while -7
  // and 2.5 lie outside both ranges. The negative values and zeros also bring out NaN and minus
  // infinity from Log.
  const std::vector<float> x = {-7.0f, -0.75f, -0.0f, 0.0f, 0.25f, 1.0f, 2.5f, kNaN};
  for (Type t : kAllTypes) {
    SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(t));
    vokb::NetBuilder b(R::kRev);
    auto net = one_layer<R>(b, t, x);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const auto y = values_of(net.tensor(1));
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = ref(t, x[i], R::kRev == vokb::Revision::kCurrent);
      // EXPECT_NEAR cannot accept NaN, nor two equal infinities, whose difference is NaN. Such
      // results are compared exactly.
      if (std::isnan(want) || std::isinf(want)) {
        EXPECT_TRUE(same(y[i], static_cast<float>(want))) << i << ": " << y[i];
      } else {
        EXPECT_NEAR(y[i], want, 4e-7 * std::fabs(want) + 1e-7) << i;  // a few float ulps
      }
    }
    // One pass counts once. The incremental Clip picks its column from this count.
    EXPECT_EQ(R::forward_count(net.layer(0)), 1);
  }
}

// Tanh, Log, Sqrt, Exp (and the current Sigmoid) scale their argument by a step size of 2 or
// more; the 2.1 Sigmoid scales it only when input and output steps differ (its tensor copy).
TYPED_TEST(ActivationLayer, StepSizeScalesTheArgument) {
  using R = TypeParam;
  constexpr bool cur = R::kRev == vokb::Revision::kCurrent;
  const std::vector<float> x = {0.125f, 0.5f, 1.0f, 1.5f, 0.25f, 0.75f, 2.0f, 0.0625f};
  struct Case {
    Type t;
    int32_t in_step, out_step;
    double scale;
  };
  // The two Sigmoid rows tell the revisions apart. With steps 2 and 2 the input 0.5 is evaluated
  // at 1.0 by the current revision (about 0.731) and at 0.5 by 2.1 (about 0.622).
  const Case cases[] = {
      {Type::kTanh, 4, 1, 4},   {Type::kTanh, 1, 1, 1},   {Type::kTanh, 0, 1, 1},
      {Type::kExp, 2, 1, 2},    {Type::kLog, 3, 1, 3},    {Type::kSqrt, 5, 1, 5},
      {Type::kSigmoid, 2, 1, 2}, {Type::kSigmoid, 2, 2, cur ? 2.0 : 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.t) << " steps " << c.in_step << "/" << c.out_step);
    vokb::NetBuilder b(R::kRev);
    auto net = one_layer<R>(b, c.t, x);
    ASSERT_TRUE(net.ok());
    // The builder's step sizes are replaced on the loaded tensors before the pass, so the layer
    // has to read them during forward.
    net.tensor(0)->step_size = c.in_step;
    net.tensor(1)->step_size = c.out_step;
    ASSERT_EQ(net.pass(), 0);
    const auto y = values_of(net.tensor(1));
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = ref(c.t, x[i] * c.scale, cur);
      EXPECT_NEAR(y[i], want, 4e-7 * std::fabs(want) + 1e-7) << i;
    }
  }
}

TEST(ActivationLayerCurrent, ReluUsesTheInputZeroPoint) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  auto net = one_layer<Current>(b, Type::kRelu, {1.5f, 4.5f, -2, 3, 0, 2.9f, 3.1f, 10}, 0);
  ASSERT_TRUE(net.ok());
  // Set after loading and before the pass. With zero point 3, the inputs 2.9 and -2 both become 3,
  // while 3.1 passes unchanged.
  net.tensor(0)->zero = 3;
  ASSERT_EQ(net.pass(), 0);
  EXPECT_EQ(values_of(net.tensor(1)), (std::vector<float>{3, 4.5f, 3, 3, 3, 3, 3.1f, 10}));
}

TEST(ActivationLayerCurrent, ClipChannelsLastIsTransposed) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int in = b.tensor({2, 1, 3}, DATATYPE_FLOAT32, std::vector<float>{2, 9, 4, 9, 6, 9});
  const int out = b.planned({2, 1, 3}, DATATYPE_FLOAT32);
  // Built by hand because record fixes Clip's bounds at -0.5 and 1.5, and this case needs 0 and 5.
  // The data are those of the channels-last test of the core, so both must give the same
  // transposed result.
  b.layer(vokb::make_record(clip_new, ACTIVATION_FLAG_CHANNELS_LAST, 0.0f, 5.0f), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<Current> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  EXPECT_EQ(values_of(net.tensor(out)), (std::vector<float>{2, 4, 5, 5, 5, 5}));
}

// An incremental Clip on 1 x 4 x 10 clips all 40 elements on the first call after init, then
// column 0, 1, ... on the following calls, and column 0 again on the twelfth.
TYPED_TEST(ActivationLayer, IncrementalClipFollowsTheForwardCount) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  auto net = one_layer<R>(b, Type::kClip, std::vector<float>(40, 0.0f), LAYER_FLAG_INCREMENTAL, {1, 4, 10});
  ASSERT_TRUE(net.ok());
  float* x = static_cast<float*>(net.tensor(0)->data);
  float* y = static_cast<float*>(net.tensor(1)->data);
  for (int call = 1; call <= 12; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    std::fill(y, y + 40, -9.0f);  // marks what the call leaves alone
    std::fill(x, x + 40, 7.0f);   // clipped to 1.5
    ASSERT_EQ(net.pass(), 0);
    for (int r = 0; r < 4; ++r)
      for (int w = 0; w < 10; ++w) {
        // Call 1 covers everything. Call 2 visits column 0, call 11 visits column 9, and call 12
        // gives (12 - 2) % 10 = 0.
        const bool visited = call == 1 || w == (call - 2) % 10;
        EXPECT_EQ(y[r * 10 + w], visited ? 1.5f : -9.0f) << "row " << r << " column " << w;
      }
  }
  // Without the reset, the thirteenth call would clip column 1 alone, 4 elements. All 40 being
  // clipped shows that init returned the count to zero.
  EXPECT_EQ(net.reinit(), 0);
  std::fill(y, y + 40, -9.0f);
  ASSERT_EQ(net.pass(), 0);
  EXPECT_EQ(std::count(y, y + 40, 1.5f), 40) << "the first call after init covers the whole tensor";
}

TYPED_TEST(ActivationLayer, LoadChecksAreLogged) {
  using R = TypeParam;
  constexpr bool cur = R::kRev == vokb::Revision::kCurrent;
  {
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({2, 4}, DATATYPE_FLOAT32, std::vector<float>(8, 1.0f));
    const int out = b.planned({4, 2}, DATATYPE_FLOAT32);  // init gives it the input's shape
    b.layer(record<R>(Type::kRelu, 0), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    // The capture must exist before the network is built, because the checks run while it loads. A
    // failed check is logged and the load still succeeds.
    LogCapture log;
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(log.has("Quill", cur ? "assert(is_same_dimension(input, output)) FAILED\n"
                                     : "assert(is_same_dimension_v2p1(layer->input, layer->output)) FAILED\n"))
        << log.dump();
  }
  {
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({4}, DATATYPE_INT32, std::vector<int32_t>{1, 2, 3, 4});
    const int out = b.planned({4}, DATATYPE_FLOAT32);
    b.layer(record<R>(Type::kExp, 0), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    LogCapture log;
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(log.has("Quill", "assert(input->data_type == DATATYPE_ACCU_TYPE) FAILED\n")) << log.dump();
    // Clearing separates the check made at load from the one made by each forward, whose text
    // differs only in the spaces around the comparison.
    log.clear();
    EXPECT_EQ(net.pass(), 0);
    EXPECT_TRUE(log.has("Quill", "assert(input->data_type==DATATYPE_ACCU_TYPE) FAILED\n")) << log.dump();
  }
}

// HardTanh and Clip keep their bounds after the common header, so a record cut to the header would
// have them read past its end. Relu has nothing there and must still load, which shows that the
// cut itself is not what gets refused.
TYPED_TEST(ActivationLayer, BoundedRecordsTooShortForTheirBoundsAreRefused) {
  using R = TypeParam;
  LogCapture quiet;  // the loader's refusal is logged
  EXPECT_FALSE(loads_with_record_cut_to_header<R>(record<R>(Type::kHardTanh, 0), {4}));
  EXPECT_FALSE(loads_with_record_cut_to_header<R>(record<R>(Type::kClip, 0), {4}));
  EXPECT_TRUE(loads_with_record_cut_to_header<R>(record<R>(Type::kRelu, 0), {4}));  // header-only type
}

TEST(ActivationLayerCurrent, ExportedReluFunctions) {
  alignas(8) uint8_t a[128], c[128];
  const int32_t dims[] = {4};
  const float src[] = {-1.0f, -0.0f, kNaN, 2.0f};
  // tensor_new returns the number of bytes the record takes, so the assertion proves that it
  // fitted into the 128 bytes. The output record is made with the same shape but no source data.
  ASSERT_LE(tensor_new(a, sizeof(a), 0, 1, dims, nullptr, DATATYPE_FLOAT32, src), sizeof(a));
  ASSERT_LE(tensor_new(c, sizeof(c), 0, 1, dims, nullptr, DATATYPE_FLOAT32, nullptr), sizeof(c));
  uint8_t* p = a;
  Tensor* ta = tensor_load(&p);
  p = c;
  Tensor* tc = tensor_load(&p);
  // The output comes first and the input second. The input must come through unchanged, as
  // relu_inplace is run on it next.
  EXPECT_EQ(relu(tc, ta), 0);
  const float* y = static_cast<const float*>(tc->data);
  EXPECT_TRUE(same(y[0], 0.0f) && same(y[1], -0.0f) && std::isnan(y[2]) && y[3] == 2.0f);
  relu_inplace(ta);
  const float* z = static_cast<const float*>(ta->data);
  EXPECT_TRUE(same(z[0], 0.0f) && same(z[1], -0.0f) && std::isnan(z[2]) && z[3] == 2.0f);
}

}  // namespace
