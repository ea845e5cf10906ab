// Reductions: ReduceMean and Reduce of both revisions in networks built by the model builder,
// against a plain double-precision reference computed here: the output-shape rule, every
// operation code, the refusals of outputs too small for the walk, an empty reduction, the
// incremental-flag check, the records, and the fuzz seeds of the family.
#include "quill/layers/reduce/reduce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/reduce/reduce_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using Dims = std::vector<int32_t>;
constexpr uint32_t kMean = 0;  // in the cases below: ReduceMean; 1..5 are Reduce's codes

// The generator is seeded explicitly, so the same n and seed give the same values on each call.
// The range spans both signs, so sums can cancel while sums of squares cannot.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// An empty shape counts as 1, which gives ref_reduce one accumulator when every axis is reduced. A
// zero extent makes the count 0.
int64_t count_of(const Dims& d) {
  int64_t n = 1;
  for (int32_t x : d) n *= x;
  return n;
}

// Bit i selects axis i and a mask of 0 selects every axis, so 0b101 on three axes reduces axes 0
// and 2. Bits past the rank are never looked at, because callers stop at the last axis.
bool is_reduced(uint32_t axes, size_t i) { return axes == 0 || ((axes >> i) & 1u) != 0; }

// The expected output: dense over the kept dimensions in input order.
std::vector<double> ref_reduce(const std::vector<float>& x, const Dims& d, uint32_t axes, uint32_t op) {
  Dims kept;
  for (size_t i = 0; i < d.size(); ++i)
    if (!is_reduced(axes, i)) kept.push_back(d[i]);
  std::vector<double> out(static_cast<size_t>(count_of(kept)), 0.0);
  // Number of inputs folded into each output. It stays 1 when no axis is reduced, so a mean then
  // returns its input unchanged.
  double n_reduced = 1;
  for (size_t i = 0; i < d.size(); ++i)
    if (is_reduced(axes, i)) n_reduced *= d[i];
  std::vector<int64_t> idx(d.size());
  for (int64_t e = 0; e < count_of(d); ++e) {
    int64_t r = e;
    // Splits the flat position into indices from the innermost axis outwards. With dims {2, 3}, e
    // = 4 gives idx[1] = 1, then idx[0] = 1.
    for (size_t k = d.size(); k-- > 0;) idx[k] = r % d[k], r /= d[k];
    int64_t o = 0;
    // Folds only the kept indices into a row-major output position. For {2, 3} with axes 0b10, e =
    // 4 lands in o = 1, the second row.
    for (size_t i = 0; i < d.size(); ++i)
      if (!is_reduced(axes, i)) o = o * d[i] + idx[i];
    const double v = x[static_cast<size_t>(e)];
    // Codes 1 and 3 share the plain sum, and 2 and 4 the sum of squares, with 2 taking the root
    // afterwards. A code outside these leaves the output at 0.
    if (op == kMean || op == 1 || op == 3) out[static_cast<size_t>(o)] += v;
    if (op == 2 || op == 4) out[static_cast<size_t>(o)] += v * v;
  }
  for (double& v : out) {
    // A reduced axis of extent 0 makes n_reduced 0; the guard then leaves the 0 sum instead of
    // producing NaN.
    if (op == kMean && n_reduced > 0) v /= n_reduced;
    if (op == 2) v = std::sqrt(v);
  }
  return out;
}

// kMean selects the ReduceMean constructor, which takes no operation code; any other value goes to
// Reduce as its code, ahead of keepdims and axes.
template <class R>
std::vector<uint8_t> record_of(uint32_t op, uint32_t keepdims, uint32_t axes, uint32_t flags = 0) {
  if constexpr (R::kRev == vokb::Revision::kCurrent) {
    if (op == kMean) return vokb::make_record(reducemean_new, flags, keepdims, axes);
    return vokb::make_record(reduce_new, flags, op, keepdims, axes);
  } else {
    if (op == kMean) return vokb::make_record(reducemean_new_v2p1, flags, keepdims, axes);
    return vokb::make_record(reduce_new_v2p1, flags, op, keepdims, axes);
  }
}

// Copies num_elems floats out of the tensor, so the result does not change with later passes. It
// is valid only for float32 tensors.
template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

template <class T>
Dims dims_of(const T* t) {
  return Dims(t->dims, t->dims + t->ndim);
}

template <class R>
class Reduction : public ::testing::Test {};
using Revisions = ::testing::Types<revnet::Current, revnet::V2P1>;
struct RevName {
  template <class R>
  static std::string GetName(int) {
    return R::kName;
  }
};
TYPED_TEST_SUITE(Reduction, Revisions, RevName);

struct Case {
  Dims in;
  uint32_t op, keepdims, axes;
  Dims out;
};
const Case kCases[] = {
    {{2, 3}, kMean, 0, 0b10, {2}},             // row means
    {{2, 3}, kMean, 1, 0b10, {2, 1}},
    {{2, 3}, kMean, 1, 0, {1}},                // every axis, whatever keepdims says
    {{2, 3, 4}, kMean, 0, 0b101, {3}},
    {{2, 3, 4}, kMean, 1, 0b101, {1, 3, 1}},
    {{2, 3}, kMean, 0, 0b1000, {2, 3}},        // a flag past the rank reduces nothing
    {{2, 1, 3, 2, 2}, kMean, 0, 0b01010, {2, 3, 2}},
    {{2, 3, 4}, 1, 0, 0b010, {2, 4}},
    {{2, 3, 4}, 2, 1, 0b110, {2, 1, 1}},
    {{2, 3, 4}, 3, 0, 0, {1}},
    {{2, 3, 4}, 4, 0, 0b001, {3, 4}},
};

TYPED_TEST(Reduction, ShapesAndValuesMatchTheReference) {
  using R = TypeParam;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.in) << " op " << c.op << " keep " << c.keepdims
                                    << " axes " << c.axes);
    vokb::NetBuilder b(R::kRev);
    const std::vector<float> x = random_floats(static_cast<size_t>(count_of(c.in)), 1);
    const int in = b.tensor(c.in, DATATYPE_FLOAT32, x, 0, "x");
    // The planned extent of 1 is only a starting shape. Cases such as {2, 4} pass only if building
    // the network replaces it, since the dimensions are compared before the first pass.
    const int out = b.planned({1}, DATATYPE_FLOAT32, 0, "y");
    b.layer(record_of<R>(c.op, c.keepdims, c.axes), {in}, {out}, "l0");
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(dims_of(net.tensor(out)), c.out);
    // The second pass runs on the same input and must give the same values; a sum that was not
    // cleared between passes would come out doubled.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(net.pass(), 0);
      const std::vector<float> got = values_of(net.tensor(out));
      const std::vector<double> want = ref_reduce(x, c.in, c.axes, c.op);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << i;  // float sums of <= 24 terms
    }
    EXPECT_EQ(R::forward_count(net.layer(0)), 2);
  }
}

TYPED_TEST(Reduction, OperationCodesOnAPair) {
  using R = TypeParam;
  // On the pair 3, 4 the sums are 3 + 4 = 7 and 9 + 16 = 25, with root 5. All are exact in float,
  // so the comparison needs no tolerance. Codes 5 and 0xFFFFFFFF must give 0.
  const struct {
    uint32_t op;
    float want;
  } cases[] = {{1, 7}, {2, 5}, {3, 7}, {4, 25}, {5, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{3, 4}, 0, "x");
    const int out = b.planned({1}, DATATYPE_FLOAT32, 0, "y");
    b.layer(record_of<R>(c.op, 0, 1), {in}, {out}, "l0");
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(values_of(net.tensor(out)), std::vector<float>{c.want});
  }
}

// An output with storage of its own keeps its shape: one too small for the kept elements is
// refused and left as it was.
TYPED_TEST(Reduction, RefusesOutputsTooSmallForTheWalk) {
  using R = TypeParam;
  {
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({2, 3}, DATATYPE_FLOAT32, random_floats(6, 2), 0, "x");
    const int out = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{9, 9}, 0, "y");  // needs 3
    b.layer(record_of<R>(kMean, 0, 0b01), {in}, {out}, "l0");
    b.inputs({in});
    b.outputs({out});
    b.scratch_override(4096);
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    // The network loads, and the refusal shows only in the result of the pass. The two 9s checked
    // next prove that nothing was written before the layer gave up.
    EXPECT_NE(net.pass(), 0);
    EXPECT_EQ(values_of(net.tensor(out)), (std::vector<float>{9, 9}));
    // A rank past the shape arrays (loading leaves the stored rank as it is) fails too.
    net.tensor(in)->ndim = 9;
    EXPECT_NE(net.pass(), 0);
  }
}

TYPED_TEST(Reduction, IncrementalLayersAreLoggedAndStillLoad) {
  using R = TypeParam;
  for (uint32_t op : {kMean, 1u}) {
    // The capture must exist before the network is built: the message is expected without any pass
    // being run.
    LogCapture log;
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({2, 3}, DATATYPE_FLOAT32, random_floats(6, 3), 0, "x");
    const int out = b.planned({1}, DATATYPE_FLOAT32, 0, "y");
    b.layer(record_of<R>(op, 0, 0b10, LAYER_FLAG_INCREMENTAL), {in}, {out}, "l0");
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(log.has("Quill", op == kMean ? "assert(!IS_INCREMENTAL(reducemean)) FAILED\n"
                                             : "assert(!IS_INCREMENTAL(reduce)) FAILED\n"))
        << log.dump();
  }
}

TYPED_TEST(Reduction, RecordsAndTheirSizeQuery) {
  using R = TypeParam;
  constexpr bool cur = R::kRev == vokb::Revision::kCurrent;
  const std::vector<uint8_t> mean = record_of<R>(kMean, 1, 0b101, LAYER_FLAG_IN_PLACE);
  const std::vector<uint8_t> red = record_of<R>(2, 1, 0b110);
  // ReduceMean adds two words to a header of 48 or 96 bytes, giving 56 or 104. Reduce takes 16
  // bytes after the header, giving 64 or 112.
  ASSERT_EQ(mean.size(), cur ? 56u : 104u);
  ASSERT_EQ(red.size(), cur ? 64u : 112u);
  uint32_t w[4];
  memcpy(w, mean.data(), 16);
  EXPECT_EQ(w[0], kLayerTypeReduceMean);
  EXPECT_EQ(w[1], mean.size());
  // Revision 2.1 has an extra word before the flags, so they move from the third word to the
  // fourth.
  if (cur) {
    EXPECT_EQ(w[2], LAYER_FLAG_IN_PLACE);
  } else {
    EXPECT_EQ(w[2], 0u);  // the header word
    EXPECT_EQ(w[3], LAYER_FLAG_IN_PLACE);
  }
  const size_t h = cur ? 48 : 96;
  uint32_t f[4];
  memcpy(f, mean.data() + h, 8);
  EXPECT_EQ(f[0], 1u);
  EXPECT_EQ(f[1], 0b101u);
  memcpy(f, red.data() + h, 16);
  EXPECT_EQ(f[0], 2u);
  // The word after the operation code is 0, so keepdims begins 8 bytes past the header and axes 12
  // bytes past it.
  EXPECT_EQ(f[1], 0u);
  EXPECT_EQ(f[2], 1u);
  EXPECT_EQ(f[3], 0b110u);
}

TEST(ReduceCore, OutputShapeRule) {
  int32_t out[5];
  const int32_t d[] = {2, 3, 4};
  EXPECT_EQ(reduce_core::out_shape(0, d, 0b1, false, out), 1);  // no dimensions: one of extent 1
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(reduce_core::out_shape(3, d, 0b111, false, out), 1);  // every axis dropped: the same
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(reduce_core::out_shape(3, d, 0, true, out), 1);  // axes 0: one of extent 1
  EXPECT_EQ(out[0], 1);
  // Rank 6 exceeds the five entries of out, and d holds only three extents, so the refusal has to
  // come before either array is walked that far.
  EXPECT_EQ(reduce_core::out_shape(6, d, 1, false, out), -1);
}

// Walks the core refuses, and an empty reduction, whose mean stays 0 rather than 0 / 0.
TEST(ReduceCore, PlanBoundsAndEmptyMean) {
  // Strides are in bytes: 4 between floats and 12 between rows of three. The last element starts
  // at 12 + 8 = 20 and ends at 24, exactly the buffer size accepted below, while 20 bytes is too
  // short.
  const int32_t d[] = {2, 3}, s[] = {12, 4};
  reduce_core::Plan p;
  EXPECT_TRUE(reduce_core::plan_reduce(2, d, s, 24, 6, 0b10, 2, &p));
  EXPECT_FALSE(reduce_core::plan_reduce(2, d, s, 24, 6, 0b10, 1, &p));   // output holds 1 of 2
  EXPECT_FALSE(reduce_core::plan_reduce(2, d, s, 20, 6, 0b10, 2, &p));   // input buffer short
  EXPECT_FALSE(reduce_core::plan_reduce(2, d, s, 24, 5, 0b10, 2, &p));   // more indices than elements
  const int32_t neg[] = {-12, 4}, odd[] = {12, 2}, big[] = {2, 300};
  EXPECT_FALSE(reduce_core::plan_reduce(2, d, neg, 24, 6, 0b10, 2, &p));  // reads before the buffer
  EXPECT_FALSE(reduce_core::plan_reduce(2, d, odd, 24, 6, 0b10, 2, &p));  // misaligned floats
  // Extents 2 and 300 make 600 indices over 6 elements, and the last read would end at byte 12 +
  // 1196 + 4 = 1212 of a 24-byte buffer.
  EXPECT_FALSE(reduce_core::plan_reduce(2, big, s, 24, 6, 0b10, 2, &p));
  const int32_t empty[] = {2, 0}, es[] = {0, 4};
  ASSERT_TRUE(reduce_core::plan_reduce(2, empty, es, 0, 0, 0b10, 2, &p));
  float out[2] = {0, 0};
  // The null input is never read because the reduced axis has extent 0. The kept axis still has
  // extent 2, so there are two outputs to check.
  reduce_core::run_reduce(p, reduce_core::Kind::kMean, nullptr, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

// ---- Fuzz seeds ----

struct Seed {
  std::string name;
  vokb::Revision rev;
  std::vector<uint8_t> net;
};

// Chains two reductions so that the second works on a shape the first produced: {2, 3, 4} becomes
// {2, 3} and then {3}, or with keep {2, 3, 1} and then {1, 3, 1}.
template <class R>
std::vector<uint8_t> seed_net(bool keep) {
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({2, 3, 4}, DATATYPE_FLOAT32, random_floats(24, 4), 0, "x");
  const int m = b.planned({1}, DATATYPE_FLOAT32, 0, "m");
  const int s = b.planned({1}, DATATYPE_FLOAT32, 0, "s");
  b.layer(record_of<R>(kMean, keep ? 1 : 0, 0b100), {in}, {m}, "l0");
  b.layer(record_of<R>(2, keep ? 1 : 0, 0b01), {m}, {s}, "l1");
  b.inputs({in});
  b.outputs({s});
  return b.finish();
}

TEST(ReduceFuzzSeeds, SmallNetworksOfTheFamily) {
  std::vector<Seed> seeds;
  seeds.push_back({"current", vokb::Revision::kCurrent, seed_net<revnet::Current>(false)});
  seeds.push_back({"current_keepdims", vokb::Revision::kCurrent, seed_net<revnet::Current>(true)});
  seeds.push_back({"v2p1", vokb::Revision::kV2P1, seed_net<revnet::V2P1>(false)});
  // Without this variable the test still builds each network and checks its size, but writes no
  // files.
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.net.empty());
    // The added 1 accounts for the revision byte written in front of the network.
    EXPECT_LT(s.net.size() + 1, 8192u);
    if (dir) {
      std::ofstream f(std::string(dir) + "/reduce_" + s.name, std::ios::binary);
      const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
      f.write(&rev, 1);
      f.write(reinterpret_cast<const char*>(s.net.data()), static_cast<std::streamsize>(s.net.size()));
      // Opening the stream does not create the directory, so a missing one leaves the stream
      // failed and is reported here.
      ASSERT_TRUE(f.good());
    }
  }
}

}  // namespace
