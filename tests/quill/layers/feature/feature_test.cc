// Feature layer of both revisions in networks made by the model builder: rows through the
// forward pass equal the extractor's own output block by block, the output shape init gives,
// re-initialisation, the silence gate; the PCEN constructor; and the refusals of tensors a pass
// would read or write past (a mode without features, input that is not int16 blocks of 160,
// an output too small for the rows), plus the fuzz seeds of the family.
#include "quill/layers/feature/feature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "frontend/mfcc/mfcc_tables.h"
#include "model_builder.h"
#include "quill/core/network.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;
using vokb::make_record;

template <class R>
std::vector<uint8_t> feature_record(int32_t mode, int32_t frames_per_call, int32_t threshold) {
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return make_record(feature_new, 0u, mode, frames_per_call, threshold);
  else
    return make_record(feature_new_v2p1, 0u, mode, frames_per_call, threshold);
}

// The legacy models' PCEN parameters as a 4 x 40 tensor view (alpha, delta, r, delta^r).
struct PcenParams {
  std::vector<float> values;
  PcenParams() {
    for (const float* t : {table_pcen_alpha, table_pcen_delta, table_pcen_r}) values.insert(values.end(), t, t + 40);
    for (int c = 0; c < 40; ++c) values.push_back(std::pow(table_pcen_delta[c], table_pcen_r[c]));
  }
  template <class T>
  T tensor(int32_t rows) {
    T t{};
    t.ndim = 2;
    t.dims[0] = rows;
    t.dims[1] = 40;
    t.num_elems = rows * 40;
    t.elem_size = 4;
    t.data_type = DATATYPE_FLOAT32;
    t.data = values.data();
    return t;
  }
};

template <class R>
std::vector<uint8_t> pcen_record(PcenParams& p, int32_t frames_per_call, int32_t rows = 4) {
  auto t = p.tensor<typename R::T>(rows);
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return make_record(feature_pcen_new, 0u, static_cast<const Tensor*>(&t), frames_per_call, 0);
  else
    return make_record(feature_pcen_new_v2p1, 0u, static_cast<const Tensor_V2P1*>(&t), frames_per_call, 0);
}

// Tensor 0: the input (stored, zeros), tensor 1: the output (planned unless dims are given
// for a stored one, filled with 7.0).
void add_feature(vokb::NetBuilder& b, std::vector<uint8_t> record, const std::vector<int32_t>& in_dims,
                 int32_t in_type, const std::vector<int32_t>& out_dims, bool planned) {
  const int in = b.tensor(in_dims, in_type, nullptr, 0, "pcm");
  size_t n = 1;
  for (int32_t d : out_dims) n *= static_cast<size_t>(d);
  const int out = planned ? b.planned(out_dims, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT, "feat")
                          : b.tensor(out_dims, DATATYPE_FLOAT32, std::vector<float>(n, 7.0f), 0, "feat");
  b.layer(std::move(record), {in}, {out});
  b.inputs({in});
  b.outputs({out});
}

std::vector<int16_t> test_signal(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-4000, 4000);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(d(rng));
  return v;
}

// The extractor of the layer's revision on its own, for the rows the layer must write.
template <class R>
struct Standalone {
  std::vector<uint64_t> mem = std::vector<uint64_t>(sizeof(MfccState) / 8, 0);
  MfccState* s = reinterpret_cast<MfccState*>(mem.data());
  explicit Standalone(const MfccState& stored) {
    memcpy(s, &stored, sizeof stored);
    R::kRev == vokb::Revision::kCurrent ? mfcc_init(s) : mfcc_init_v2p1(s);
  }
  int32_t process(const int16_t* x, float* out) {
    return R::kRev == vokb::Revision::kCurrent ? mfcc_process(s, x, out) : mfcc_process_v2p1(s, x, out);
  }
};

template <class R>
MfccState& state_of(typename R::L* layer) {
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return reinterpret_cast<Feature*>(layer)->mfcc;
  else
    return reinterpret_cast<Feature_V2P1*>(layer)->mfcc;
}

template <class R>
class FeatureLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(FeatureLayer, Revisions);

struct StreamCase {
  int32_t mode;
  int32_t blocks;  // DIM_H of the input; 0 for a one-dimensional [160] input
  int32_t dim;
};

// Each pass gives the extractor the input's blocks in order and writes a row per frame it
// produces; the pass returns what the last block gave. Init shapes the planned output
// [frames_per_call, dim] and restarts the extractor.
TYPED_TEST(FeatureLayer, RowsAreTheExtractorsFramesThroughTheForwardPass) {
  using R = TypeParam;
  const StreamCase cases[] = {{3, 1, 40}, {3, 3, 40}, {3, 0, 40}, {0, 1, 38}, {0, 2, 38}, {1, 3, 40},
                              {2, 1, 40}, {4, 2, 514}};
  PcenParams params;
  for (const StreamCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", blocks " + std::to_string(c.blocks));
    const int32_t blocks = c.blocks == 0 ? 1 : c.blocks;
    vokb::NetBuilder b(R::kRev);
    const std::vector<int32_t> in_dims = c.blocks == 0 ? std::vector<int32_t>{160} : std::vector<int32_t>{blocks, 160};
    add_feature(b, c.mode == 2 ? pcen_record<R>(params, blocks) : feature_record<R>(c.mode, blocks, 0), in_dims,
                DATATYPE_INT16, {1, 1}, true);
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    auto* in = net.tensor(0);
    auto* out = net.tensor(1);
    EXPECT_EQ(out->ndim, 2);
    EXPECT_EQ(out->dims[0], blocks);
    EXPECT_EQ(out->dims[1], c.dim);
    const std::vector<int16_t> x = test_signal(160 * blocks * 10, 17);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first run" : "after re-init");
      if (round == 1) {
        ASSERT_EQ(net.reinit(), 0);
      }
      Standalone<R> alone(state_of<R>(net.layer(0)));
      int64_t done = 0;
      const int passes = round == 0 ? 10 : 4;
      for (int p = 0; p < passes; ++p) {
        SCOPED_TRACE("pass " + std::to_string(p));
        memcpy(in->data, x.data() + 160 * blocks * p, 160 * blocks * sizeof(int16_t));
        std::vector<float> rows;
        int32_t last = 2;
        for (int k = 0; k < blocks; ++k) {
          std::vector<float> row(c.dim);
          last = alone.process(x.data() + 160 * (blocks * p + k), row.data());
          if (last == 0) rows.insert(rows.end(), row.begin(), row.end());
        }
        EXPECT_EQ(net.pass(), last);
        done += last == 0;
        const float* got = static_cast<const float*>(out->data);
        for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(got[i], rows[i]) << "value " << i;
      }
      EXPECT_EQ(R::forward_count(net.layer(0)), done);
    }
  }
}

// With a threshold of 10 a silent stream never gets past the gate: every pass returns 2.
TYPED_TEST(FeatureLayer, SilenceKeepsTheGateShut) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  add_feature(b, feature_record<R>(3, 1, 10), {1, 160}, DATATYPE_INT16, {1, 1}, true);
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  for (int p = 0; p < 5; ++p) EXPECT_EQ(net.pass(), 2);
  EXPECT_EQ(state_of<R>(net.layer(0)).discarded_frames, 5);
}

struct Refusal {
  const char* what;
  int32_t mode;
  std::vector<int32_t> in_dims;
  int32_t in_type;
  std::vector<int32_t> out_dims;
  bool v2p1_only;
};

// What would make a pass read past the input or write past the output is reported by init
// (which returns 1), and every pass then stops with an error before the layer writes. Every
// tensor is stored, so no scratch is needed.
TYPED_TEST(FeatureLayer, RefusesTensorsAPassWouldGoPast) {
  using R = TypeParam;
  const Refusal cases[] = {
      {"unknown mode", 7, {1, 160}, DATATYPE_INT16, {1, 40}, false},
      {"mode 5 in revision 2.1", 5, {1, 160}, DATATYPE_INT16, {1, 512}, true},
      {"int32 input", 3, {1, 160}, DATATYPE_INT32, {1, 40}, false},
      {"int8 input", 3, {1, 160}, DATATYPE_INT8, {1, 40}, false},
      {"blocks of 100 samples", 3, {1, 100}, DATATYPE_INT16, {1, 40}, false},
      {"one row for three blocks", 3, {3, 160}, DATATYPE_INT16, {1, 40}, false},
      {"two rows of 38 for three blocks", 0, {3, 160}, DATATYPE_INT16, {2, 38}, false},
      {"rows of 40 for mode 4", 4, {1, 160}, DATATYPE_INT16, {1, 40}, false},
  };
  for (const Refusal& c : cases) {
    if (c.v2p1_only && R::kRev != vokb::Revision::kV2P1) continue;
    SCOPED_TRACE(c.what);
    vokb::NetBuilder b(R::kRev);
    add_feature(b, feature_record<R>(c.mode, c.in_dims[0], 0), c.in_dims, c.in_type, c.out_dims, false);
    std::vector<uint8_t> blob = b.assemble(0);
    LogCapture log;
    typename R::Net* net = R::load(blob);
    ASSERT_NE(net, nullptr) << log.dump();
    R::init(net);
    bool said = false;
    for (const std::string& m : log.messages("Quill")) said = said || m.rfind("Feature[0]: ", 0) == 0;
    EXPECT_TRUE(said) << log.dump();
    for (int p = 0; p < 4; ++p) EXPECT_EQ(R::forward(net), nullptr);
    EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
    const float* o = static_cast<const float*>(R::tensor(net, 1)->data);
    for (int i = 0; i < c.out_dims[0] * c.out_dims[1]; ++i) ASSERT_EQ(o[i], 7.0f) << i;
  }
}

// The loader's logged checks: a non-int16 input loads (init refuses it later).
TYPED_TEST(FeatureLayer, LoaderLogsTheInputTypeAndStillLoads) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  add_feature(b, feature_record<R>(3, 1, 0), {1, 160}, DATATYPE_INT32, {1, 40}, false);
  std::vector<uint8_t> blob = b.assemble(0);
  LogCapture log;
  EXPECT_NE(R::load(blob), nullptr);
  EXPECT_TRUE(log.has("Quill", "assert(input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT) FAILED\n"))
      << log.dump();
}

TYPED_TEST(FeatureLayer, RecordCutToItsHeaderIsRefused) {
  using R = TypeParam;
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(feature_record<R>(3, 1, 0), {160}));
}

TEST(FeatureLayerCurrent, MissingOutputFailsToLoad) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int in = b.tensor({1, 160}, DATATYPE_INT16, nullptr);
  b.layer(feature_record<Current>(3, 1, 0), {in}, {-1});
  b.inputs({in});
  b.outputs({in});
  std::vector<uint8_t> blob = b.assemble(0);
  EXPECT_EQ(Current::load(blob), nullptr);
}

// The PCEN constructors store mode 2 and the four parameter rows; a parameter tensor of
// another shape is logged, and only the values it holds are copied.
TYPED_TEST(FeatureLayer, PcenConstructorCopiesTheParameters) {
  using R = TypeParam;
  PcenParams params;
  const std::vector<uint8_t> rec = pcen_record<R>(params, 2);
  const MfccState& s = R::kRev == vokb::Revision::kCurrent ? reinterpret_cast<const Feature*>(rec.data())->mfcc
                                                           : reinterpret_cast<const Feature_V2P1*>(rec.data())->mfcc;
  EXPECT_EQ(s.mode, 2);
  EXPECT_EQ(memcmp(s.pcen_alpha, table_pcen_alpha, sizeof s.pcen_alpha), 0);
  EXPECT_EQ(memcmp(s.pcen_delta, table_pcen_delta, sizeof s.pcen_delta), 0);
  EXPECT_EQ(memcmp(s.pcen_r, table_pcen_r, sizeof s.pcen_r), 0);
  EXPECT_EQ(memcmp(s.pcen_delta_r, params.values.data() + 120, sizeof s.pcen_delta_r), 0);

  PcenParams two_rows;
  two_rows.values.resize(80);  // exactly what the tensor holds
  two_rows.values.shrink_to_fit();
  LogCapture log;
  const std::vector<uint8_t> short_rec = pcen_record<R>(two_rows, 2, 2);
  EXPECT_TRUE(log.has("Quill",
                      "assert(pcen_params->ndim==2 && pcen_params->dims[0]==4 && pcen_params->dims[1]==N_CHANS_MEL) "
                      "FAILED\n"))
      << log.dump();
  const MfccState& t = R::kRev == vokb::Revision::kCurrent ? reinterpret_cast<const Feature*>(short_rec.data())->mfcc
                                                           : reinterpret_cast<const Feature_V2P1*>(short_rec.data())->mfcc;
  EXPECT_EQ(memcmp(t.pcen_delta, table_pcen_delta, sizeof t.pcen_delta), 0);
  EXPECT_EQ(t.pcen_r[0], 0.0f);
}

// ---- Fuzz seeds ----

template <class R>
std::vector<uint8_t> seed_net(int32_t mode, int32_t blocks) {
  vokb::NetBuilder b(R::kRev);
  add_feature(b, feature_record<R>(mode, blocks, 0), {blocks, 160}, DATATYPE_INT16, {1, 1}, true);
  return b.finish();
}

TEST(FeatureFuzzSeeds, SmallNetworksOfBothRevisions) {
  struct Seed {
    const char* name;
    vokb::Revision rev;
    std::vector<uint8_t> net;
  };
  std::vector<Seed> seeds = {
      {"current_mel", vokb::Revision::kCurrent, seed_net<Current>(3, 1)},
      {"current_cepstra", vokb::Revision::kCurrent, seed_net<Current>(0, 2)},
      {"v2p1_logmel", vokb::Revision::kV2P1, seed_net<V2P1>(1, 1)},
      {"v2p1_stft", vokb::Revision::kV2P1, seed_net<V2P1>(4, 1)},
  };
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.net.empty());
    // The layer record alone is 10.8 KB: these seeds need a -max_len of 12288.
    EXPECT_LE(s.net.size() + 1, 12288u);
    if (dir) {
      std::ofstream f(std::string(dir) + "/feature_" + s.name, std::ios::binary);
      const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
      f.write(&rev, 1);
      f.write(reinterpret_cast<const char*>(s.net.data()), static_cast<std::streamsize>(s.net.size()));
      ASSERT_TRUE(f.good());
    }
  }
}

}  // namespace
