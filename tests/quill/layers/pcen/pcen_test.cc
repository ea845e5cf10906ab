// PCEN: the layer of both revisions in networks built by the model builder against a double
// reference over a stream of frames (first call seeds the smoothed energy), the 40-channel
// refusal at init for every tensor, the input-count check, and the forward count's wrap
// (16 bits in the current revision, which re-seeds; 32 bits in 2.1). Fuzz seeds at the end.
#include "quill/layers/pcen/pcen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "model_builder.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;

constexpr int kC = 40;

template <class R>
std::vector<uint8_t> pcen_record() {
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return vokb::make_record(pcen_new, 0u);
  else
    return vokb::make_record(pcen_new_v2p1, 0u, 0u);
}

struct Params {
  std::vector<float> alpha, delta, r, delta_r;
};

Params params() {
  Params p;
  for (int c = 0; c < kC; ++c) {
    p.alpha.push_back(0.5f + 0.01f * c);
    p.delta.push_back(1.0f + 0.1f * (c % 7));
    p.r.push_back(0.25f + 0.005f * c);
    p.delta_r.push_back(static_cast<float>(std::pow(static_cast<double>(p.delta[c]), static_cast<double>(p.r[c]))));
  }
  return p;
}

std::vector<float> energies(int frame) {
  std::vector<float> e(kC);
  for (int c = 0; c < kC; ++c) e[c] = 0.01f + static_cast<float>((frame * 37 + c * 11) % 101) * 0.73f;
  return e;
}

// Double reference of one stream: out = (E / (M + 1e-6)^alpha + delta)^r - delta^r.
struct Reference {
  std::vector<double> m = std::vector<double>(kC, 0.0);
  std::vector<double> step(const Params& p, const std::vector<float>& e, bool first) {
    std::vector<double> out(kC);
    for (int c = 0; c < kC; ++c) {
      m[c] = first ? e[c] : 0.975 * m[c] + 0.025 * e[c];
      const double g = std::pow(m[c] + 1e-6, static_cast<double>(p.alpha[c]));
      out[c] = std::pow(e[c] / g + p.delta[c], static_cast<double>(p.r[c])) - p.delta_r[c];
    }
    return out;
  }
};

// Inputs 0..6 with `sizes` floats each (E, alpha, delta, r, delta^r, M, scratch), output
// planned with `out_floats` (stored when `stored_out`: init then leaves its shape alone).
// Tensor i is input i, tensor 7 the output.
template <class R>
void build(vokb::NetBuilder& b, const Params& p, std::vector<int> sizes, int out_floats, int inputs = 7,
           bool stored_out = false) {
  const std::vector<float>* vals[7] = {nullptr, &p.alpha, &p.delta, &p.r, &p.delta_r, nullptr, nullptr};
  std::vector<int> ins;
  for (int i = 0; i < inputs; ++i) {
    std::vector<float> v(sizes[i], 0.0f);
    if (vals[i])
      for (int k = 0; k < sizes[i] && k < kC; ++k) v[k] = (*vals[i])[k];
    ins.push_back(b.tensor({1, sizes[i]}, DATATYPE_FLOAT32, v));
  }
  const int out = stored_out ? b.tensor({1, out_floats}, DATATYPE_FLOAT32, std::vector<float>(out_floats, 0.0f))
                             : b.planned({1, out_floats}, DATATYPE_FLOAT32);
  b.layer(pcen_record<R>(), ins, {out});
  b.inputs({ins[0]});
  b.outputs({out});
}

template <class R>
class PcenLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(PcenLayer, Revisions);

TYPED_TEST(PcenLayer, MatchesTheDoubleReferenceOverAStream) {
  using R = TypeParam;
  const Params p = params();
  vokb::NetBuilder b(R::kRev);
  build<R>(b, p, std::vector<int>(7, kC), kC);
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  Reference ref;
  for (int round = 0; round < 2; ++round) {  // the second round after a re-init seeds again
    for (int f = 0; f < 30; ++f) {
      SCOPED_TRACE("round " + std::to_string(round) + " frame " + std::to_string(f));
      const std::vector<float> e = energies(f + round);
      std::copy(e.begin(), e.end(), static_cast<float*>(net.tensor(0)->data));
      ASSERT_EQ(net.pass(), 0);
      const std::vector<double> want = ref.step(p, e, f == 0);
      const float* out = static_cast<const float*>(net.tensor(7)->data);
      const float* m = static_cast<const float*>(net.tensor(5)->data);
      for (int c = 0; c < kC; ++c) {
        ASSERT_NEAR(m[c], ref.m[c], 2e-6 * std::fabs(ref.m[c]) + 1e-6) << "channel " << c;
        ASSERT_NEAR(out[c], want[c], 1e-5 * std::fabs(want[c]) + 1e-5) << "channel " << c;
      }
      if (f == 0) {
        for (int c = 0; c < kC; ++c) EXPECT_EQ(m[c], e[c]) << "first call seeds M with E";
      }
    }
    EXPECT_EQ(R::forward_count(net.layer(0)), 30);
    ASSERT_EQ(net.reinit(), 0);
    EXPECT_EQ(R::forward_count(net.layer(0)), 0);
  }
}

// Every tensor must hold 40 floats, whatever its shape: the layer's init refuses a short one
// with a line naming it (the network does not look at layer inits), and every forward
// refuses it too, so the pass stops before anything is read or written.
TYPED_TEST(PcenLayer, TensorsUnderFortyFloatsAreRefused) {
  using R = TypeParam;
  const Params p = params();
  struct Case {
    int short_tensor;  // 0..6 an input, 7 the output
    const char* line;
  };
  const Case cases[] = {
      {0, "PCEN[0]: input 0 (energy) holds 39 floats, 40 needed\n"},
      {1, "PCEN[0]: input 1 (alpha) holds 39 floats, 40 needed\n"},
      {4, "PCEN[0]: input 4 (delta^r) holds 39 floats, 40 needed\n"},
      {5, "PCEN[0]: input 5 (smoothed energy) holds 39 floats, 40 needed\n"},
      {6, "PCEN[0]: input 6 (scratch) holds 39 floats, 40 needed\n"},
      {7, "PCEN[0]: the output holds 39 floats, 40 needed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.short_tensor);
    std::vector<int> sizes(7, kC);
    if (c.short_tensor < 7) sizes[c.short_tensor] = kC - 1;
    // A planned output takes the energies' shape; a short one is a stored tensor.
    vokb::NetBuilder b(R::kRev);
    build<R>(b, p, sizes, c.short_tensor == 0 || c.short_tensor == 7 ? kC - 1 : kC, 7, c.short_tensor == 7);
    b.scratch_override(4096);  // a network without planned tensors still gets a scratch buffer
    LogCapture log;
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok()) << log.dump();
    EXPECT_TRUE(log.has("Quill", c.line)) << log.dump();
    typename R::L* l = net.layer(0);
    EXPECT_EQ(l->init(l), 1);
    float* out = static_cast<float*>(net.tensor(7)->data);
    std::vector<float> before(out, out + (c.short_tensor == 7 ? kC - 1 : kC));
    EXPECT_EQ(net.pass(), -1);
    EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
    EXPECT_EQ(memcmp(before.data(), out, before.size() * sizeof(float)), 0);
    EXPECT_EQ(R::forward_count(l), 0);
  }
}

TYPED_TEST(PcenLayer, SixInputsAreLoggedAndThePassStops) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  build<R>(b, params(), std::vector<int>(7, kC), kC, 6);
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  LogCapture log;
  EXPECT_EQ(net.pass(), -1);
  EXPECT_TRUE(log.has("Quill", "assert(layer_get_input_count(layer) > 6) FAILED\n")) << log.dump();
  EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
}

// After 65536 calls the current revision's 16-bit count is 0 again, and that call seeds M
// from its frame's energies; revision 2.1 counts on and keeps smoothing.
TYPED_TEST(PcenLayer, ForwardCountWrap) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  build<R>(b, params(), std::vector<int>(7, kC), kC);
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  float* e = static_cast<float*>(net.tensor(0)->data);
  for (int c = 0; c < kC; ++c) e[c] = 2.0f;
  for (int k = 0; k < 65536; ++k) ASSERT_EQ(net.pass(), 0);
  const bool wraps = R::kRev == vokb::Revision::kCurrent;
  EXPECT_EQ(R::forward_count(net.layer(0)), wraps ? 0 : 65536);
  for (int c = 0; c < kC; ++c) e[c] = 100.0f;
  ASSERT_EQ(net.pass(), 0);
  const float* m = static_cast<const float*>(net.tensor(5)->data);
  EXPECT_FLOAT_EQ(m[0], wraps ? 100.0f : 0.975f * 2.0f + 0.025f * 100.0f);
}

TEST(PcenConstructor, SizeQueryAndRecord) {
  uint32_t size = 0;
  EXPECT_EQ(pcen_new(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 64u);
  size = 0;
  EXPECT_EQ(pcen_new_v2p1(nullptr, &size, 0, 0), nullptr);
  EXPECT_EQ(size, 112u);
  const std::vector<uint8_t> rec = vokb::make_record(pcen_new_v2p1, 0u, 7u);
  const Pcen_V2P1* p = reinterpret_cast<const Pcen_V2P1*>(rec.data());
  EXPECT_EQ(p->layer.type, 154u);
  EXPECT_EQ(p->layer.size, 112u);
  EXPECT_EQ(p->layer.word, 7u);
}

TEST(PcenFuzzSeeds, SmallNetworksOfBothRevisions) {
  struct Seed {
    const char* name;
    vokb::Revision rev;
    std::vector<uint8_t> net;
  };
  std::vector<Seed> seeds;
  {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    build<Current>(b, params(), std::vector<int>(7, kC), kC);
    seeds.push_back({"pcen_current", vokb::Revision::kCurrent, b.finish()});
  }
  {
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    build<V2P1>(b, params(), std::vector<int>(7, kC), kC);
    seeds.push_back({"pcen_v2p1", vokb::Revision::kV2P1, b.finish()});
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
