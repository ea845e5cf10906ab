// FeatureNorm: the layer of both revisions in networks built by the model builder, called
// the way the forward pass calls it (again while it answers 3), against an unbounded
// reference over streams whose backlog outlives the history ring (M = N, bursts shorter
// than N); the warm-up burst through a built network's forward pass; the statistics' edge
// cases; the parameters and record sizes refused at load; several rows during a backlog.
#include "quill/layers/feature_norm/feature_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/activation/activation.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;

struct Cfg {
  uint32_t type;
  int32_t d, n, m, burst, stride;
  float floor_value = 0.01f, alpha = 0.9f, decay = 0.8f;
};

std::string name_of(const Cfg& c) {
  return "type " + std::to_string(c.type) + " N=" + std::to_string(c.n) + " M=" + std::to_string(c.m) +
         " burst=" + std::to_string(c.burst) + " stride=" + std::to_string(c.stride);
}

template <class R>
std::vector<uint8_t> norm_record(const Cfg& c, uint32_t flags = 0) {
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return vokb::make_record(normalizer_new, flags, c.type, c.d, c.n, c.m, c.burst, c.stride, c.floor_value, c.alpha,
                             c.decay);
  else
    return vokb::make_record(normalizer_new_v2p1, flags, c.type, c.d, c.n, c.m, c.burst, c.stride, c.floor_value,
                             c.alpha, c.decay, 0u);
}

// Input [rows, D] stored (tensor 0), output planned (tensor 1).
template <class R>
void build(vokb::NetBuilder& b, const Cfg& c, int rows = 1) {
  const int in = b.tensor({rows, c.d}, DATATYPE_FLOAT32, std::vector<float>(rows * c.d, 0.0f));
  const int out = b.planned({rows, c.d}, DATATYPE_FLOAT32);
  b.layer(norm_record<R>(c), {in}, {out});
  b.inputs({in});
  b.outputs({out});
}

// Frame t of a stream: dimension 0 varies, dimension 1 is constant, others vary slowly.
std::vector<float> frame_at(int t, int d) {
  std::vector<float> x(d);
  for (int k = 0; k < d; ++k)
    x[k] = k == 1 ? 2.5f : static_cast<float>((t * (7 + 3 * k) + 5 * k) % 23) * 0.37f - 3.0f + 0.05f * t;
  return x;
}

// Unbounded reference: every normalised frame kept; emitted frame k is frame k itself while
// k < M - 1, else the mean of frames k - M + 1 .. k.
struct Reference {
  Cfg c;
  std::vector<std::vector<float>> normed;
  std::vector<float> sum, mean, scale, ms, lo, hi, lo_t, hi_t;
  std::vector<std::vector<float>> raw;
  explicit Reference(const Cfg& cfg) : c(cfg) {}
  float floored(float s) const { return s > c.floor_value ? s : c.floor_value; }
  void add(const std::vector<float>& x) {
    const int D = c.d;
    if (static_cast<int>(raw.size()) < c.n) {
      raw.push_back(x);
      if (static_cast<int>(raw.size()) < c.n) return;
      sum.assign(D, 0.0f), ms.assign(D, 0.0f), mean.assign(D, 0.0f), scale.assign(D, 0.0f);
      lo = hi = raw[0];
      for (const auto& f : raw)
        for (int k = 0; k < D; ++k) {
          sum[k] += f[k], ms[k] += f[k] * f[k];
          lo[k] = std::min(lo[k], f[k]), hi[k] = std::max(hi[k], f[k]);
        }
      for (int k = 0; k < D; ++k) {
        mean[k] = sum[k] / c.n;
        ms[k] = ms[k] / c.n;
        scale[k] = floored(c.type == 0 ? hi[k] - lo[k] : std::sqrt(ms[k] - mean[k] * mean[k]));
      }
      lo_t = lo, hi_t = hi;
      for (const auto& f : raw) normed.push_back(norm(f));
      return;
    }
    for (int k = 0; k < D; ++k) {
      mean[k] = c.alpha * mean[k] + (1.0f - c.alpha) * x[k];
      if (c.type == 0) {
        if (x[k] < lo_t[k]) lo_t[k] = lo[k] = x[k];
        else lo_t[k] = c.decay * lo_t[k];
        if (x[k] > hi_t[k]) hi_t[k] = hi[k] = x[k];
        else hi_t[k] = c.decay * hi_t[k];
        scale[k] = floored(hi[k] - lo[k]);
      } else {
        ms[k] = c.alpha * ms[k] + (1.0f - c.alpha) * (x[k] * x[k]);
        scale[k] = floored(std::sqrt(ms[k] - mean[k] * mean[k]));
      }
    }
    normed.push_back(norm(x));
  }
  std::vector<float> norm(const std::vector<float>& x) const {
    std::vector<float> y(c.d);
    for (int k = 0; k < c.d; ++k) y[k] = (x[k] - mean[k]) / scale[k];
    return y;
  }
  std::vector<double> emitted(int k) const {
    std::vector<double> y(c.d, 0.0);
    if (k < c.m - 1) {
      for (int j = 0; j < c.d; ++j) y[j] = normed[k][j];
      return y;
    }
    for (int i = k - c.m + 1; i <= k; ++i)
      for (int j = 0; j < c.d; ++j) y[j] += normed[i][j];
    for (int j = 0; j < c.d; ++j) y[j] /= c.m;
    return y;
  }
};

template <class R>
class FeatureNormLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(FeatureNormLayer, Revisions);

// One network step as the forward pass takes it: the layer is called again while it answers
// 3, and every call that answers 0 or 3 has emitted a frame. Returns the results.
template <class R>
std::vector<int32_t> step(revnet::RevNet<R>& net, std::vector<std::vector<float>>* emitted, int d) {
  typename R::L* l = net.layer(0);
  std::vector<int32_t> results;
  for (;;) {
    const int32_t r = l->forward(l);
    results.push_back(r);
    if (r == 0 || r == 3) {
      const float* o = static_cast<const float*>(net.tensor(1)->data);
      emitted->emplace_back(o, o + d);
    }
    if (r != 3) return results;
  }
}

// The backlog after a short burst (burst_frames < N) stays behind by up to N - burst + 1
// frames, and with M = N every average needs the frame that the newest input has just
// overwritten in the ring: the averages still match the unbounded reference.
TYPED_TEST(FeatureNormLayer, StreamsMatchTheUnboundedReference) {
  using R = TypeParam;
  const Cfg cfgs[] = {
      {1, 3, 3, 1, 3, 1},  {1, 3, 4, 2, 4, 1},  {1, 3, 5, 5, 5, 1}, {0, 3, 5, 5, 5, 1},
      {1, 3, 6, 3, 2, 1},  {0, 3, 6, 3, 2, 1},  {0, 3, 6, 2, 0, 2}, {1, 3, 8, 4, 3, 3},
      {1, 2, 1, 1, 1, 1},  {0, 4, 7, 7, 9, 1},  {1, 3, 6, 2, 1, 1},
  };
  for (const Cfg& c : cfgs) {
    SCOPED_TRACE(name_of(c));
    vokb::NetBuilder b(R::kRev);
    build<R>(b, c);
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    Reference ref(c);
    std::vector<std::vector<float>> emitted;
    float* in = static_cast<float*>(net.tensor(0)->data);
    for (int t = 0; t < 60; ++t) {
      const std::vector<float> x = frame_at(t, c.d);
      std::copy(x.begin(), x.end(), in);
      ref.add(x);
      step(net, &emitted, c.d);
      ASSERT_EQ(std::vector<float>(in, in + c.d), x) << "the input is never written";
    }
    ASSERT_GT(emitted.size(), 50u);
    for (size_t k = 0; k < emitted.size(); ++k) {
      const std::vector<double> want = ref.emitted(static_cast<int>(k));
      for (int j = 0; j < c.d; ++j)
        ASSERT_NEAR(emitted[k][j], want[j], 1e-4 * (1.0 + std::fabs(want[j]))) << "frame " << k << " dim " << j;
    }
  }
}

// N = 3, M = 1, burst 3, stride 1, type 1: two frames answer 2, the third 3, 3, 0 on three
// consecutive calls with the three normalised frames, the fourth 0 with one frame. The
// constant dimension gets the scale floor.
TYPED_TEST(FeatureNormLayer, WarmUpBurstCallByCall) {
  using R = TypeParam;
  const Cfg c{1, 3, 3, 1, 3, 1, 0.125f};
  vokb::NetBuilder b(R::kRev);
  build<R>(b, c);
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  float* in = static_cast<float*>(net.tensor(0)->data);
  const std::vector<std::vector<int32_t>> want = {{2}, {2}, {3, 3, 0}, {0}};
  std::vector<std::vector<float>> emitted;
  for (int t = 0; t < 4; ++t) {
    const std::vector<float> x = frame_at(t, c.d);
    std::copy(x.begin(), x.end(), in);
    EXPECT_EQ(step(net, &emitted, c.d), want[t]) << "frame " << t + 1;
  }
  EXPECT_EQ(emitted.size(), 4u);
  const auto* n = reinterpret_cast<const std::conditional_t<R::kRev == vokb::Revision::kCurrent, Normalizer,
                                                            Normalizer_V2P1>*>(net.layer(0));
  EXPECT_EQ(n->scale[1], 0.125f);
  EXPECT_EQ(R::forward_count(net.layer(0)), 2) << "one per input frame that produced output";
}

// The burst through a built network's forward pass: behind the normaliser a Relu runs once
// per emitted frame; the passes of the first two frames end with 2 and call nothing after
// the normaliser.
TYPED_TEST(FeatureNormLayer, BurstThroughTheForwardPass) {
  using R = TypeParam;
  const Cfg c{0, 2, 3, 2, 3, 1};
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, c.d}, DATATYPE_FLOAT32, std::vector<float>(c.d, 0.0f));
  const int mid = b.planned({1, c.d}, DATATYPE_FLOAT32);
  const int out = b.planned({1, c.d}, DATATYPE_FLOAT32);
  b.layer(norm_record<R>(c), {in}, {mid});
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    b.layer(vokb::make_record(relu_new, 0u), {mid}, {out});
  else
    b.layer(vokb::make_record(relu_new_v2p1, 0u, 0u), {mid}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  Reference ref(c);
  struct Want {
    int32_t status;
    int64_t relu_calls;
  };
  const Want want[] = {{2, 0}, {2, 0}, {0, 3}, {0, 4}, {0, 5}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));  // the second after a network re-init
    Reference fresh(c);
    ref = fresh;
    for (int t = 0; t < 5; ++t) {
      const std::vector<float> x = frame_at(t, c.d);
      std::copy(x.begin(), x.end(), static_cast<float*>(net.tensor(in)->data));
      ref.add(x);
      EXPECT_EQ(net.pass(), want[t].status) << "frame " << t + 1;
      EXPECT_EQ(R::forward_count(net.layer(1)), want[t].relu_calls) << "frame " << t + 1;
      if (want[t].status != 0) continue;
      const std::vector<double> last = ref.emitted(static_cast<int>(want[t].relu_calls) - 1);
      const float* o = static_cast<const float*>(net.tensor(out)->data);
      for (int j = 0; j < c.d; ++j) EXPECT_NEAR(o[j], std::max(0.0, last[j]), 1e-5) << "frame " << t + 1;
    }
    ASSERT_EQ(net.reinit(), 0);
  }
}

// Type 0 with decay 0.5: a maximum tracker of 4 not exceeded for two frames drops to 1, so a
// later value of 2 becomes the new maximum (and the scale 2 - 0).
TEST(FeatureNormCore, RangeTrackersDecay) {
  using namespace normalizer_core;
  Params p;
  p.norm_type = kRange, p.dim = 1, p.frames = 2, p.avg = 1, p.decay = 0.5f, p.mean_alpha = 0.5f;
  std::vector<float> v(2 + 9, 0.0f);
  Arrays a;
  a.history = &v[0], a.sum = &v[2], a.mean = &v[3], a.scale = &v[4], a.minimum = &v[5], a.maximum = &v[6];
  a.max_tracker = &v[7], a.min_tracker = &v[8], a.moving_sum = &v[9], a.scratch = &v[10];
  const float warm[2] = {0.0f, 4.0f};
  warmup_add(p, a, &warm[0], 0);
  warmup_add(p, a, &warm[1], 1);
  fix_statistics(p, a);
  EXPECT_EQ(*a.max_tracker, 4.0f);
  EXPECT_EQ(*a.scale, 4.0f);
  float y = 0.0f;
  const float xs[3] = {0.0f, 0.0f, 2.0f};
  const float trackers[3] = {2.0f, 1.0f, 2.0f};
  for (int i = 0; i < 3; ++i) {
    steady_update(p, a, &xs[i], &y);
    EXPECT_EQ(*a.max_tracker, trackers[i]) << i;
  }
  EXPECT_EQ(*a.maximum, 2.0f);
  EXPECT_EQ(*a.scale, 2.0f);
}

// What the arrays or the emission cannot honour is refused at load.
TYPED_TEST(FeatureNormLayer, BadParametersAndShortRecordsAreRefusedAtLoad) {
  using R = TypeParam;
  struct Case {
    const char* what;
    Cfg c;
    uint32_t cut;  // bytes taken off the record's end (and its size word)
    const char* line;
  };
  const Case cases[] = {
      {"norm_type 2", {2, 3, 4, 2, 4, 1}, 0,
       "FeatureNorm[0]: norm_type 2, dim 3, init_frames 4, moving_avg_size 2 not supported\n"},
      {"dim 0", {1, 0, 4, 2, 4, 1}, 0,
       "FeatureNorm[0]: norm_type 1, dim 0, init_frames 4, moving_avg_size 2 not supported\n"},
      {"init_frames 0", {0, 3, 0, 0, 4, 1}, 0, "assert(norm->moving_avg_size > 0) FAILED\n"},
      {"moving_avg_size 0", {1, 3, 4, 0, 4, 1}, 0, "assert(norm->moving_avg_size > 0) FAILED\n"},
      {"moving_avg_size above N", {1, 3, 4, 5, 4, 1}, 0,
       "FeatureNorm[0]: norm_type 1, dim 3, init_frames 4, moving_avg_size 5 not supported\n"},
      {"record without its last vector", {0, 4, 4, 2, 4, 1}, 16, nullptr},
      {"backlog beyond the history", {1, 3, 8, 4, 1, 1}, 0,
       "FeatureNorm[0]: burst_frames 1, output_stride 1 leave a backlog that a 4-frame average over 8 frames of "
       "history cannot follow\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> rec = norm_record<R>(k.c);
    ASSERT_FALSE(rec.empty());
    if (k.cut) {
      rec.resize(rec.size() - k.cut);
      const uint32_t size = static_cast<uint32_t>(rec.size());
      memcpy(rec.data() + 4, &size, 4);
    }
    vokb::NetBuilder b(R::kRev);
    const int d = k.c.d > 0 ? k.c.d : 1;
    const int in = b.tensor({1, d}, DATATYPE_FLOAT32, std::vector<float>(d, 0.0f));
    const int out = b.planned({1, d}, DATATYPE_FLOAT32);
    b.layer(rec, {in}, {out});
    b.inputs({in});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(4096);
    LogCapture log;
    EXPECT_EQ(R::load(blob), nullptr);
    if (k.line) EXPECT_TRUE(log.has("Quill", k.line)) << log.dump();
    else EXPECT_TRUE(log.dump().find("its arrays need") != std::string::npos) << log.dump();
  }
}

// Several rows in one input: the rows after the frame that starts a burst are not taken
// (the record keeps no position within an input); once the backlog is out, each row of an
// input is stored and emitted in turn.
TYPED_TEST(FeatureNormLayer, SeveralRowsPerInput) {
  using R = TypeParam;
  const Cfg c{1, 2, 2, 1, 2, 1};
  vokb::NetBuilder b(R::kRev);
  build<R>(b, c, 3);
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  float* in = static_cast<float*>(net.tensor(0)->data);
  for (int i = 0; i < 6; ++i) in[i] = static_cast<float>(i * i);
  std::vector<std::vector<float>> emitted;
  EXPECT_EQ(step(net, &emitted, c.d), (std::vector<int32_t>{3, 0}));
  const auto* n = reinterpret_cast<const std::conditional_t<R::kRev == vokb::Revision::kCurrent, Normalizer,
                                                            Normalizer_V2P1>*>(net.layer(0));
  EXPECT_EQ(n->state.frames_in, 2) << "the third row is not taken";
  EXPECT_EQ(step(net, &emitted, c.d), (std::vector<int32_t>{0}));
  EXPECT_EQ(n->state.frames_in, 5);
  EXPECT_EQ(n->state.frames_out, 5);
  EXPECT_EQ(emitted.size(), 3u);
}

TEST(FeatureNormConstructor, SizesOfBothTypes) {
  struct Case {
    uint32_t type;
    int32_t d, n;
    uint32_t current, v2p1;
  };
  const Case cases[] = {
      {0, 3, 5, 216 + 4 * 3 * 14, 264 + 4 * 3 * 14},
      {1, 3, 5, 216 + 4 * 3 * 11 + 4, 264 + 4 * 3 * 11 + 4},  // rounded up to 8
      {1, 38, 30, 216 + 4 * 38 * 36, 264 + 4 * 38 * 36},
  };
  for (const Case& c : cases) {
    uint32_t size = 0;
    EXPECT_EQ(normalizer_new(nullptr, &size, 0, c.type, c.d, c.n, 1, c.n, 1, 0.1f, 0.9f, 0.5f), nullptr);
    EXPECT_EQ(size, c.current);
    size = 0;
    EXPECT_EQ(normalizer_new_v2p1(nullptr, &size, 0, c.type, c.d, c.n, 1, c.n, 1, 0.1f, 0.9f, 0.5f, 0), nullptr);
    EXPECT_EQ(size, c.v2p1);
  }
  const std::vector<uint8_t> rec = vokb::make_record(normalizer_new, 0u, 1u, 2, 3, 2, 3, 1, 0.5f, 0.25f, 0.75f);
  const Normalizer* n = reinterpret_cast<const Normalizer*>(rec.data());
  EXPECT_EQ(n->layer.type, 109u);
  EXPECT_EQ(n->layer.size, rec.size());
  EXPECT_EQ(n->mean_alpha, 0.25f);
  EXPECT_EQ(n->decay, 0.75f);
}

TEST(FeatureNormFuzzSeeds, SmallNetworksOfBothRevisionsAndTypes) {
  struct Seed {
    std::string name;
    vokb::Revision rev;
    std::vector<uint8_t> net;
  };
  std::vector<Seed> seeds;
  for (uint32_t type : {0u, 1u}) {
    const Cfg c{type, 4, 3, 2, 2, 1};
    vokb::NetBuilder bc(vokb::Revision::kCurrent), bv(vokb::Revision::kV2P1);
    build<Current>(bc, c, 2);
    build<V2P1>(bv, c, 2);
    seeds.push_back({"featurenorm_current_type" + std::to_string(type), vokb::Revision::kCurrent, bc.finish()});
    seeds.push_back({"featurenorm_v2p1_type" + std::to_string(type), vokb::Revision::kV2P1, bv.finish()});
  }
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.net.empty());
    EXPECT_LT(s.net.size() + 1, 4096u);
    if (!dir) continue;
    std::ofstream f(std::string(dir) + "/" + s.name, std::ios::binary);
    const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
    f.write(&rev, 1);
    f.write(reinterpret_cast<const char*>(s.net.data()), static_cast<std::streamsize>(s.net.size()));
    ASSERT_TRUE(f.good());
  }
}

}  // namespace
