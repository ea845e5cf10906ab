// CLP: the layer of both revisions in networks built by the model builder, on the small
// spectra whose results can be written down, against a double reference on a larger one,
// and the sizes its fixed scratch positions or its tensors cannot hold, refused at init and
// forward with the buffer's assertion text or a line naming the sizes. Fuzz seeds at the end.
#include "quill/layers/clp/clp.h"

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

// Builds one-layer networks around CLP for both revisions, runs them, and compares the layer's
// scratch buffer, output and log lines with values computed here. A Model holds the sizes and
// data, build turns it into tensors and a layer record, and RevNet loads the result and runs its
// passes. The tests then read tensors back by number, so the order in which build creates them is
// part of the contract. The last two tests look at the record constructors and at assembled
// network bytes without running a pass.
template <class R>
std::vector<uint8_t> clp_record() {
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return vokb::make_record(clp_new, 0u);
  else
    return vokb::make_record(clp_new_v2p1, 0u, 0u);
}

struct Model {
  std::vector<float> x;
  std::vector<int32_t> w1_dims;
  std::vector<float> w1;
  std::vector<int32_t> w2_dims;
  std::vector<float> w2;
  // Added to each filterbank sum before the logarithm. With the default 1, a silent band gives
  // ln(1) = 0 instead of ln(0).
  float floor_value = 1.0f;
  // The smallest size the tests see accepted; the refusal table uses 1000 to fall below it.
  int buffer_floats = 1027;
  int stored_out = 0;  // > 0: a stored output of this many floats instead of a planned one
};

// Tensors: 0 spectrum, 1 W1, 2 W2, 3 floor, 4 buffer, 5 output.
template <class R>
void build(vokb::NetBuilder& b, const Model& m) {
  // Creation order fixes the tensor numbers: the tests fetch the buffer as tensor 4 and the output
  // as tensor 5, so a tensor added before those shifts both.
  const int x = b.tensor({static_cast<int32_t>(m.x.size())}, DATATYPE_FLOAT32, m.x);
  const int w1 = b.tensor(m.w1_dims, DATATYPE_FLOAT32, m.w1);
  const int w2 = b.tensor(m.w2_dims, DATATYPE_FLOAT32, m.w2);
  const int f = b.tensor({1}, DATATYPE_FLOAT32, std::vector<float>{m.floor_value});
  const int buf = b.planned({m.buffer_floats}, DATATYPE_FLOAT32);
  // A planned output starts as [1, 1, 1] and takes its real shape from init. A stored one keeps
  // its size, which is how a test gets an output with too little room.
  const int out = m.stored_out > 0 ? b.tensor({m.stored_out}, DATATYPE_FLOAT32, std::vector<float>(m.stored_out, 0.f))
                                   : b.planned({1, 1, 1}, DATATYPE_FLOAT32);
  b.layer(clp_record<R>(), {x, w1, w2, f, buf}, {out});
  b.inputs({x});
  b.outputs({out});
  // The scratch size is set by hand so that networks whose init refuses their shapes still load
  // with memory behind the buffer and the output.
  b.scratch_override(16384);
}

// Copies the first n floats, so a snapshot stays unchanged by later passes. n is not checked
// against the tensor; the caller must know how many it holds.
template <class T>
std::vector<float> floats(const T* t, int n) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + n);
}

template <class R>
class ClpLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(ClpLayer, Revisions);

// x = [a, b, c, d]: bin powers a^2 + c^2 and b^2 + d^2; W1 the identity, floor 1, W2 [[1, 1]]
// give ln(a^2 + c^2 + 1) + ln(b^2 + d^2 + 1). A one-dimensional W2 is one row: one output.
TYPED_TEST(ClpLayer, SmallSpectra) {
  using R = TypeParam;
  const float a = 1.5f, bb = -2.0f, c = 0.5f, d = 3.0f;
  // p0 = 2.25 + 0.25 = 2.5 and p1 = 4 + 9 = 13, both exact in float, so the buffer can be compared
  // with EXPECT_EQ. The wanted output is ln(3.5) + ln(14), about 3.89.
  const float p0 = a * a + c * c, p1 = bb * bb + d * d;
  const float want = logf(p0 + 1.0f) + logf(p1 + 1.0f);
  for (const std::vector<int32_t>& w2_dims : {std::vector<int32_t>{1, 2}, std::vector<int32_t>{2}}) {
    SCOPED_TRACE(w2_dims.size());
    Model m;
    m.x = {a, bb, c, d};
    m.w1_dims = {2, 2};
    m.w1 = {1, 0, 0, 1};
    m.w2_dims = w2_dims;
    m.w2 = {1, 1};
    vokb::NetBuilder b(R::kRev);
    build<R>(b, m);
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const std::vector<float> buf = floats(net.tensor(4), 1027);
    // Powers start at float 514 and have room for 257 values, which puts the filterbank sums at
    // 514 + 257 = 771. These positions do not move with the small N of 4 used here.
    EXPECT_EQ(buf[514], p0);
    EXPECT_EQ(buf[515], p1);
    EXPECT_EQ(buf[771], p0 + 1.0f);
    // Only element 0 is compared: a W2 of shape {2} gives the output a last dimension of 2,
    // although its two weights form a single row.
    EXPECT_EQ(floats(net.tensor(5), 1)[0], want);
    EXPECT_EQ(net.tensor(5)->ndim, 3);
    EXPECT_EQ(net.tensor(5)->dims[2], w2_dims[0]);  // [1, 1, first dimension of W2]
    EXPECT_EQ(R::forward_count(net.layer(0)), 1);
  }
}

TYPED_TEST(ClpLayer, MatchesADoubleReference) {
  using R = TypeParam;
  constexpr int N = 514, R1 = 128, C1 = 257, R2 = 13, C2 = 128;  // the largest sizes
  Model m;
  // Values run from -1 to 1 in steps of 0.125; for i = 1, 29 % 17 = 12 gives 0.5.
  for (int i = 0; i < N; ++i) m.x.push_back(static_cast<float>((i * 29) % 17) * 0.125f - 1.0f);
  m.w1_dims = {R1, C1};
  // These weights are never negative, so every sum stays at or above the floor of 0.25 and its
  // logarithm is defined. The W2 weights below run from -0.4 to 0.4, so both signs reach the
  // output.
  for (int i = 0; i < R1 * C1; ++i) m.w1.push_back(static_cast<float>((i * 7) % 11) * 0.01f);
  m.w2_dims = {R2, C2};
  for (int i = 0; i < R2 * C2; ++i) m.w2.push_back(static_cast<float>((i * 5) % 9) * 0.1f - 0.4f);
  m.floor_value = 0.25f;
  vokb::NetBuilder b(R::kRev);
  build<R>(b, m);
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  std::vector<double> power(N / 2), logs(R1);
  // Bin k pairs value k with value k + 257: the first half of the spectrum holds one component of
  // each bin and the second half the other.
  for (int k = 0; k < N / 2; ++k)
    power[k] = static_cast<double>(m.x[k]) * m.x[k] + static_cast<double>(m.x[k + N / 2]) * m.x[k + N / 2];
  for (int j = 0; j < R1; ++j) {
    double e = m.floor_value;
    for (int i = 0; i < C1; ++i) e += power[i] * m.w1[j * C1 + i];
    logs[j] = std::log(e);
  }
  const std::vector<float> out = floats(net.tensor(5), R2);
  for (int k = 0; k < R2; ++k) {
    double want = 0.0;
    for (int i = 0; i < C2; ++i) want += logs[i] * m.w2[k * C2 + i];
    // The tolerance has an absolute and a relative part: 1e-4 for a result of 0, 1e-3 for one of
    // magnitude 9.
    EXPECT_NEAR(out[k], want, 1e-4 * (1.0 + std::fabs(want))) << "feature " << k;
  }
}

// Sizes the scratch positions or the tensors cannot hold: init returns 1 with the line, and
// the forward refuses the same way before writing the buffer or the output.
TYPED_TEST(ClpLayer, SizesThatDoNotFitAreRefused) {
  using R = TypeParam;
  const std::string buffer_text =
      R::kRev == vokb::Revision::kCurrent
          ? "assert(buffer->elem_size*buffer->num_elems >= (sizeof(accu_type)*(log1+128-p))) FAILED\n"
          : "assert(buffer->elem_size*buffer->num_elems >= (sizeof(accu_type_v2p1)*(log1+128-p))) FAILED\n";
  struct Case {
    const char* what;
    int n, r1, c1, r2, c2, buffer, stored_out;
    std::string line;
  };
  // The base shape is N = 8, W1 2x4, W2 1x2, which sits exactly on the relations C1 = N/2 and C2 =
  // R1, so raising C1 to 5 or C2 to 3 is enough to be refused. In the last row W2 has 3 rows but
  // the stored output holds 2 floats.
  const Case cases[] = {
      {"buffer of 1000 floats", 8, 2, 4, 1, 2, 1000, 0, buffer_text},
      {"spectrum of 516", 516, 2, 4, 1, 2, 1027, 0,
       "CLP[0]: N=516, W1 2x4, W2 1x2: more than 514 spectrum values\n"},
      {"C1 above N/2", 8, 2, 5, 1, 2, 1027, 0,
       "CLP[0]: N=8, W1 2x5, W2 1x2: filterbank columns beyond 257 or beyond half the spectrum\n"},
      {"C1 of 258", 514, 2, 258, 1, 2, 1027, 0,
       "CLP[0]: N=514, W1 2x258, W2 1x2: filterbank columns beyond 257 or beyond half the spectrum\n"},
      {"R1 of 129", 8, 129, 4, 1, 2, 1027, 0, "CLP[0]: N=8, W1 129x4, W2 1x2: more than 128 filterbank rows\n"},
      {"C2 above R1", 8, 2, 4, 1, 3, 1027, 0,
       "CLP[0]: N=8, W1 2x4, W2 1x3: projection columns beyond 128 or beyond the filterbank rows\n"},
      {"output under R2", 8, 2, 4, 3, 2, 1027, 2,
       "CLP[0]: N=8, W1 2x4, W2 3x2: a matrix, the floor or the output holds too few floats\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m;
    m.x.assign(c.n, 1.0f);
    m.w1_dims = {c.r1, c.c1};
    m.w1.assign(c.r1 * c.c1, 0.5f);
    m.w2_dims = {c.r2, c.c2};
    m.w2.assign(c.r2 * c.c2, 0.5f);
    m.buffer_floats = c.buffer;
    m.stored_out = c.stored_out;
    vokb::NetBuilder b(R::kRev);
    build<R>(b, m);
    // The capture must exist before the network is loaded, because init writes the first refusal
    // line during loading.
    LogCapture log;
    revnet::RevNet<R> net(b);
    // A refusing init does not fail the load; the error shows up when a pass is run.
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(log.has("Quill", c.line)) << log.dump();
    typename R::L* l = net.layer(0);
    // Loading does not hand back init's result, so init is called again here to read it.
    EXPECT_EQ(l->init(l), 1);
    const int out_floats = c.stored_out > 0 ? c.stored_out : c.r2;
    const std::vector<float> buf_before = floats(net.tensor(4), c.buffer);
    const std::vector<float> out_before = floats(net.tensor(5), out_floats);
    // Without this the line from init would satisfy the check after the pass, even if the forward
    // logged nothing.
    log.clear();
    EXPECT_EQ(net.pass(), -1);
    EXPECT_TRUE(log.has("Quill", c.line)) << log.dump();
    EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
    const std::vector<float> buf_after = floats(net.tensor(4), c.buffer);
    const std::vector<float> out_after = floats(net.tensor(5), out_floats);
    // Bytes are compared rather than floats, so whatever the scratch memory holds, NaN patterns
    // included, must be unchanged.
    EXPECT_EQ(memcmp(buf_before.data(), buf_after.data(), buf_before.size() * 4), 0);
    EXPECT_EQ(memcmp(out_before.data(), out_after.data(), out_before.size() * 4), 0);
  }
}

TYPED_TEST(ClpLayer, MissingInputStopsThePass) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int x = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>(4, 1.0f));
  const int w = b.tensor({2, 2}, DATATYPE_FLOAT32, std::vector<float>{1, 0, 0, 1});
  const int out = b.planned({1, 1, 2}, DATATYPE_FLOAT32);
  // Four inputs instead of five: w serves as both matrices and x as the floor, which leaves no
  // buffer. The network still loads, and the pass returns -1.
  b.layer(clp_record<R>(), {x, w, w, x}, {out});
  b.inputs({x});
  b.outputs({out});
  b.scratch_override(4096);
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net.pass(), -1);
}

TEST(ClpConstructor, SizeQuery) {
  uint32_t size = 0;
  // With a null record the constructor only reports the bytes it needs and returns null. The two
  // revisions need different amounts, 64 and 112.
  EXPECT_EQ(clp_new(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 64u);
  size = 0;
  EXPECT_EQ(clp_new_v2p1(nullptr, &size, 0, 0), nullptr);
  EXPECT_EQ(size, 112u);
  const std::vector<uint8_t> rec = vokb::make_record(clp_new, LAYER_FLAG_INCREMENTAL);
  // The record begins with the Clp structure itself, so its header fields can be read in place.
  const Clp* c = reinterpret_cast<const Clp*>(rec.data());
  EXPECT_EQ(c->layer.type, 152u);
  EXPECT_EQ(c->layer.size, 64u);
  EXPECT_EQ(c->layer.flags, LAYER_FLAG_INCREMENTAL);
}

TEST(ClpFuzzSeeds, SmallNetworksOfBothRevisions) {
  // The sizes fit together: 8 spectrum values give 4 bins for the 4 columns of W1, and its 3 rows
  // match the 3 columns of W2.
  Model m;
  m.x = {1.5f, -2.0f, 0.5f, 3.0f, 0.25f, 1.0f, -1.0f, 2.0f};
  m.w1_dims = {3, 4};
  m.w1.assign(12, 0.5f);
  m.w2_dims = {2, 3};
  m.w2 = {1, 0, -1, 0.5f, 0.5f, 0.5f};
  struct Seed {
    const char* name;
    vokb::Revision rev;
    std::vector<uint8_t> net;
  };
  vokb::NetBuilder bc(vokb::Revision::kCurrent), bv(vokb::Revision::kV2P1);
  build<Current>(bc, m);
  build<V2P1>(bv, m);
  const Seed seeds[] = {{"clp_current", vokb::Revision::kCurrent, bc.assemble(4160)},
                        {"clp_v2p1", vokb::Revision::kV2P1, bv.assemble(4160)}};
  // Without the variable the test still checks that both networks assemble and stay small, but
  // writes nothing.
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.net.empty());
    // The extra 1 is the revision byte written ahead of the network, so the limit applies to the
    // whole seed file.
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
