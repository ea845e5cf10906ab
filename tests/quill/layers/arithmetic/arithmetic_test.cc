// Broadcasting arithmetic: Add, Sub, Mul, Div and Pow of both revisions in networks built by
// the model builder, against a plain double-precision broadcasting reference computed here;
// the refusals of shapes the walks cannot serve; the step-size rules (applied while reading,
// the operands left unchanged); the loaders' checks; and the fuzz seeds of the family.
#include "quill/layers/arithmetic/arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/arithmetic/arithmetic_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using arithmetic_core::Op;
using Dims = std::vector<int32_t>;

// A fixed seed gives the same values on every run, so a failure can be repeated. Callers use
// different seeds for the two operands to keep them from being equal.
std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// An empty shape counts as one element, and a zero dimension makes the count zero. The product is
// formed in 64 bits.
int64_t count_of(const Dims& d) {
  int64_t n = 1;
  for (int32_t x : d) n *= x;
  return n;
}

double ref_op(Op op, double a, double b) {
  switch (op) {
    case Op::kAdd: return a + b;
    case Op::kSub: return a - b;
    case Op::kMul: return a * b;
    // Division by zero yields 2^31 with a positive sign whatever the numerator, so 1/0, -1/0 and
    // 0/0 all give 2147483648 instead of an infinity or NaN.
    case Op::kDiv: return b == 0.0 ? 2147483648.0 : a / b;
    case Op::kPow: return std::pow(a, b);
  }
  return 0.0;
}

// numpy-style broadcasting over c's shape (dimensions aligned from the last).
std::vector<double> ref_broadcast(Op op, const std::vector<float>& a, const Dims& ad, const std::vector<float>& b,
                                  const Dims& bd, const Dims& cd, double sa = 1.0, double sb = 1.0) {
  const int64_t n = count_of(cd);
  std::vector<double> c(static_cast<size_t>(n));
  // Maps an index in c to the flat offset in an operand. A dimension of size 1 contributes 0,
  // which repeats its element. For shape {2, 1} under c = {2, 3}, index (1, 2) gives 0 * 2 + 1 =
  // 1, then 1 * 1 + 0 = 1.
  auto offset = [&](const Dims& d, const std::vector<int64_t>& idx) {
    int64_t o = 0;
    // Leading dimensions the operand lacks are skipped: shape {3} under {2, 3} has extra = 1 and
    // uses just the last index. The operand's rank must not exceed that of c, or this unsigned
    // subtraction wraps.
    const size_t extra = cd.size() - d.size();
    for (size_t i = 0; i < d.size(); ++i) o = o * d[i] + (d[i] == 1 ? 0 : idx[i + extra]);
    return o;
  };
  std::vector<int64_t> idx(cd.size(), 0);
  for (int64_t i = 0; i < n; ++i) {
    int64_t r = i;
    // Unwinds the flat index from the last dimension. In {2, 3}, i = 4 gives 4 % 3 = 1 for the
    // column and 4 / 3 = 1 for the row. The test with k-- lets the unsigned counter stop after
    // dimension 0.
    for (size_t k = cd.size(); k-- > 0;) idx[k] = r % cd[k], r /= cd[k];
    c[static_cast<size_t>(i)] = ref_op(op, a[offset(ad, idx)] * sa, b[offset(bd, idx)] * sb);
  }
  return c;
}

bool close(float got, double want) {
  // A NaN reference demands a NaN result; the comparison below would be false for any value.
  if (std::isnan(want)) return std::isnan(got);
  return std::fabs(got - want) <= 2e-6 * std::fabs(want) + 1e-6;  // a few float ulps
}

template <class R>
std::vector<uint8_t> record_of(Op op, uint32_t flags = 0) {
  // Picks the constructors at compile time. Those of 2.1 take one more argument, so the two
  // switches cannot share their calls.
  if constexpr (R::kRev == vokb::Revision::kCurrent) {
    switch (op) {
      case Op::kAdd: return vokb::make_record(add_new, flags);
      case Op::kSub: return vokb::make_record(sub_new, flags);
      case Op::kMul: return vokb::make_record(mul_new, flags);
      case Op::kDiv: return vokb::make_record(div_new, flags);
      case Op::kPow: return vokb::make_record(pow_new, flags);
    }
  } else {
    switch (op) {
      case Op::kAdd: return vokb::make_record(add_new_v2p1, flags, 0u);
      case Op::kSub: return vokb::make_record(sub_new_v2p1, flags, 0u);
      case Op::kMul: return vokb::make_record(mul_new_v2p1, flags, 0u);
      case Op::kDiv: return vokb::make_record(div_new_v2p1, flags, 0u);
      case Op::kPow: return vokb::make_record(pow_new_v2p1, flags, 0u);
    }
  }
  return {};
}

// A float tensor record with the given step size (the builder writes 1).
template <class R>
std::vector<uint8_t> tensor_record(const Dims& d, int32_t type, const void* data, int32_t step_size,
                                   int32_t step_size_q = 0) {
  const int32_t nd = static_cast<int32_t>(d.size());
  if constexpr (R::kRev == vokb::Revision::kCurrent) {
    // The first call has no buffer and returns the size needed; the second writes the record into
    // a buffer of exactly that size.
    std::vector<uint8_t> rec(tensor_new(nullptr, 0, 0, nd, d.data(), nullptr, type, nullptr));
    tensor_new(rec.data(), static_cast<uint32_t>(rec.size()), 0, nd, d.data(), nullptr, type, data);
    // The constructor takes no step sizes, so they are written into the finished record. The
    // exponent is unsigned in the current tensor, hence the cast, which the 2.1 branch does
    // without.
    reinterpret_cast<Tensor*>(rec.data())->step_size = step_size;
    reinterpret_cast<Tensor*>(rec.data())->step_size_q = static_cast<uint32_t>(step_size_q);
    return rec;
  } else {
    std::vector<uint8_t> rec(tensor_new_v2p1(nullptr, 0, 0, nd, d.data(), nullptr, type, nullptr));
    tensor_new_v2p1(rec.data(), static_cast<uint32_t>(rec.size()), 0, nd, d.data(), nullptr, type, data);
    reinterpret_cast<Tensor_V2P1*>(rec.data())->step_size = step_size;
    reinterpret_cast<Tensor_V2P1*>(rec.data())->step_size_q = step_size_q;
    return rec;
  }
}

// One layer c = op(a, b); c is stored (zero-filled) so that it keeps its shape, unless
// `planned_c` asks for a buffer from the planner (it then takes a's shape at init).
template <class R>
struct OneLayer {
  vokb::NetBuilder b{R::kRev};
  // Indices handed out by the builder; the tests use them to find the same tensors in the loaded
  // network.
  int ia = -1, ib = -1, ic = -1;
  OneLayer(Op op, const Dims& ad, const std::vector<float>& av, const Dims& bd, const std::vector<float>& bv,
           const Dims& cd, bool planned_c = false) {
    ia = b.tensor(ad, DATATYPE_FLOAT32, av, 0, "a");
    ib = b.tensor(bd, DATATYPE_FLOAT32, bv, 0, "b");
    finish(op, cd, planned_c);
  }
  // Takes ready-made tensor records, for operands whose step size differs from what the builder
  // writes.
  OneLayer(Op op, std::vector<uint8_t> a_rec, std::vector<uint8_t> b_rec, const Dims& cd) {
    ia = b.raw_tensor(std::move(a_rec), "a");
    ib = b.raw_tensor(std::move(b_rec), "b");
    finish(op, cd, false);
  }
  // The common end of both constructors. It must run after ia and ib are set, since the layer
  // refers to the operands by index.
  void finish(Op op, const Dims& cd, bool planned_c) {
    ic = planned_c ? b.planned(cd, DATATYPE_FLOAT32, 0, "c")
                   : b.tensor(cd, DATATYPE_FLOAT32, std::vector<float>(static_cast<size_t>(count_of(cd)), 0.0f), 0, "c");
    b.layer(record_of<R>(op), {ia, ib}, {ic}, "l0");
    b.inputs({ia});
    b.outputs({ic});
    // Stored outputs leave the planner only its bookkeeping, which the size search skips.
    if (!planned_c) b.scratch_override(4096);
  }
};

template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

template <class R>
class Arithmetic : public ::testing::Test {};
using Revisions = ::testing::Types<revnet::Current, revnet::V2P1>;
// Puts the name of the revision into the test names, where gtest would otherwise show a bare
// index.
struct RevName {
  template <class R>
  static std::string GetName(int) {
    return R::kName;
  }
};
TYPED_TEST_SUITE(Arithmetic, Revisions, RevName);

// The order matters: ConstructorsAnswerTheSizeQuery pairs entry i with entry i of its list of
// layer types.
constexpr Op kOps[] = {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kPow};
const char* name_of(Op op) {
  static const char* const kNames[] = {"Add", "Sub", "Mul", "Div", "Pow"};
  // Indexes by the numeric value of the enumerator, so the names must stand in the order in which
  // Op declares its operations, starting from 0.
  return kNames[static_cast<int>(op)];
}

struct ShapeCase {
  Dims a, b, c;
};
// The shape of c is written out instead of being derived, because c may be larger than either
// operand: {2, 1, 4, 1} with {1, 3, 1, 5} fills {2, 3, 4, 5}.
const ShapeCase kShapes[] = {
    {{2, 3}, {2, 3}, {2, 3}},                              // equal shapes
    {{2, 3}, {1}, {2, 3}},                                 // one-element b
    {{2, 3}, {1, 3}, {2, 3}},                              // b a row
    {{2, 3}, {2, 1}, {2, 3}},                              // b a column
    {{2, 3}, {3}, {2, 3}},                                 // b of lower rank
    {{2, 2, 3}, {2, 1, 3}, {2, 2, 3}},                     // broadcast in H
    {{2, 3, 2, 4}, {1, 3, 1, 4}, {2, 3, 2, 4}},            // in N and H
    {{1, 3}, {2, 3}, {2, 3}},                              // a broadcast
    {{2, 1, 4, 1}, {1, 3, 1, 5}, {2, 3, 4, 5}},            // both, in different dimensions
    {{2, 1, 2, 3, 2}, {1, 1, 1, 3, 1}, {2, 1, 2, 3, 2}},   // five dimensions
    {{1}, {7}, {7}},                                       // one-element a
};

TYPED_TEST(Arithmetic, EveryOperationAndShapeMatchesTheReference) {
  using R = TypeParam;
  for (Op op : kOps) {
    for (const ShapeCase& s : kShapes) {
      SCOPED_TRACE(testing::Message() << name_of(op) << " a " << testing::PrintToString(s.a) << " b "
                                      << testing::PrintToString(s.b));
      // Pow gets positive bases (and one negative row through the NaN case below).
      const float lo = op == Op::kPow ? 0.1f : -2.0f;
      // A negative base with a fractional exponent gives NaN, so Pow draws its bases from 0.1 up.
      // Exponents may still be negative: 0.1 to the power -2 is 100.
      const std::vector<float> av = random_floats(static_cast<size_t>(count_of(s.a)), 1, lo, 2.0f);
      const std::vector<float> bv = random_floats(static_cast<size_t>(count_of(s.b)), 2);
      OneLayer<R> l(op, s.a, av, s.b, bv, s.c);
      revnet::RevNet<R> net(l.b);
      ASSERT_TRUE(net.ok());
      // The second pass must repeat the first. A layer that scaled or overwrote an operand would
      // show up here as a changed result or in the operand checks.
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(net.pass(), 0);
        const std::vector<float> got = values_of(net.tensor(l.ic));
        const std::vector<double> want = ref_broadcast(op, av, s.a, bv, s.b, s.c);
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(close(got[i], want[i])) << i << ": " << got[i] << " vs " << want[i];
        EXPECT_EQ(values_of(net.tensor(l.ia)), av);  // operands untouched
        EXPECT_EQ(values_of(net.tensor(l.ib)), bv);
      }
      EXPECT_EQ(R::forward_count(net.layer(0)), 2);
    }
  }
}

TYPED_TEST(Arithmetic, EdgeValues) {
  using R = TypeParam;
  struct Case {
    Op op;
    Dims ad, bd;
    std::vector<float> a, b, want;
  };
  const float nan = std::nanf("");
  // The second Div case divides by a column: row {2, 4, 6} by 2 and row {3, 6, 9} by 3 both give
  // {1, 2, 3}. In the Pow case the square root of -2 must be NaN, next to 2 cubed = 8.
  const Case cases[] = {
      {Op::kDiv, {3}, {3}, {1, -1, 0}, {0, 0, 0}, {2147483648.0f, 2147483648.0f, 2147483648.0f}},
      {Op::kDiv, {2, 3}, {2, 1}, {2, 4, 6, 3, 6, 9}, {2, 3}, {1, 2, 3, 1, 2, 3}},
      {Op::kAdd, {2, 3}, {1}, {1, 2, 3, 4, 5, 6}, {10}, {11, 12, 13, 14, 15, 16}},
      {Op::kMul, {2, 3}, {1, 3}, {1, 2, 3, 4, 5, 6}, {10, 20, 30}, {10, 40, 90, 40, 100, 180}},
      {Op::kPow, {2}, {2}, {-2, 2}, {0.5f, 3}, {nan, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.op));
    // The shape of a also serves as that of c, so in this table a has to be the operand with the
    // full shape.
    OneLayer<R> l(c.op, c.ad, c.a, c.bd, c.b, c.ad);
    revnet::RevNet<R> net(l.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const std::vector<float> got = values_of(net.tensor(l.ic));
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_TRUE(close(got[i], c.want[i])) << i << ": " << got[i];
  }
}

TYPED_TEST(Arithmetic, PlannedOutputTakesTheShapeOfA) {
  using R = TypeParam;
  const std::vector<float> av = random_floats(6, 3), bv = random_floats(3, 4);
  // The planned output is declared as {1, 1}, a shape that matches neither operand, so finding {2,
  // 3} afterwards shows that init replaced it. The buffer must then hold 6 elements rather than
  // the declared 1.
  OneLayer<R> l(Op::kMul, {2, 3}, av, {1, 3}, bv, {1, 1}, /*planned_c=*/true);
  revnet::RevNet<R> net(l.b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  const auto* c = net.tensor(l.ic);
  ASSERT_EQ(c->ndim, 2);
  EXPECT_EQ(c->dims[0], 2);
  EXPECT_EQ(c->dims[1], 3);
  const std::vector<double> want = ref_broadcast(Op::kMul, av, {2, 3}, bv, {1, 3}, {2, 3});
  const std::vector<float> got = values_of(c);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(close(got[i], want[i])) << i;
}

// Shapes the walks refuse (the pass fails and c is left as it was), and the one the general
// scheme serves where the row scheme refuses.
TYPED_TEST(Arithmetic, RefusesShapesItCannotBroadcast) {
  using R = TypeParam;
  struct Case {
    const char* what;
    Dims a, b, c;
    // Add and Div walk by rows while Sub, Mul and Pow use the general scheme, and each shape
    // records the expected answer of both.
    bool rows_refuse, general_refuse;
    const char* row_log;  // logged by Add and Div, or null
  };
  // In the last case b repeats along dimension 1 but not along dimension 0, so the leading
  // dimensions are neither all equal nor all 1. The row scheme refuses this and the general one
  // computes it.
  const Case cases[] = {
      {"last widths differ", {2, 3}, {2, 4}, {2, 3}, true, true,
       "assert(DIM_W(a) == DIM_W(c) && DIM_W(b) == DIM_W(c)) FAILED\n"},
      {"b wider than c", {2, 1}, {2, 4}, {2, 3}, true, true, "assert(DIM_W(b) == DIM_W(c)) FAILED\n"},
      {"a wider than c", {2, 5}, {2, 1}, {2, 3}, true, true, "assert(DIM_W(a) == DIM_W(c)) FAILED\n"},
      {"b has more rows than c", {2, 3}, {4, 3}, {2, 3}, true, true, nullptr},
      {"b above c's rank", {2, 3}, {2, 2, 3}, {2, 3}, true, true, nullptr},
      {"leading dimensions broadcast in part", {2, 3, 1, 1, 2}, {2, 1, 1, 1, 2}, {2, 3, 1, 1, 2}, true, false,
       nullptr},
  };
  for (Op op : kOps) {
    const bool rows = op == Op::kAdd || op == Op::kDiv;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << name_of(op) << ": " << c.what);
      // Both operands stay at 0.5 or above, which keeps Pow and Div clear of their special cases.
      // For all operations but Sub the results are then well away from zero, the value that c is
      // filled with.
      const std::vector<float> av = random_floats(static_cast<size_t>(count_of(c.a)), 5, 0.5f, 2.0f);
      const std::vector<float> bv = random_floats(static_cast<size_t>(count_of(c.b)), 6, 0.5f, 2.0f);
      OneLayer<R> l(op, c.a, av, c.b, bv, c.c);
      revnet::RevNet<R> net(l.b);
      // Loading succeeds even for shapes that cannot be broadcast; the refusal comes from the
      // forward pass.
      ASSERT_TRUE(net.ok());
      LogCapture log;
      const bool refuse = rows ? c.rows_refuse : c.general_refuse;
      if (refuse) {
        EXPECT_NE(net.pass(), 0);
        // The refusal has to come before the first write: c was stored as zeros, and a partly
        // computed result would leave other values in it.
        for (float v : values_of(net.tensor(l.ic))) EXPECT_EQ(v, 0.0f);
        if (rows && c.row_log) {
          EXPECT_TRUE(log.has("Quill", c.row_log)) << log.dump();
        }
      } else {
        ASSERT_EQ(net.pass(), 0);
        const std::vector<double> want = ref_broadcast(op, av, c.a, bv, c.b, c.c);
        const std::vector<float> got = values_of(net.tensor(l.ic));
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(close(got[i], want[i])) << i;
      }
    }
  }
}

// A rank past the shape arrays (loading leaves the stored rank as it is) fails the pass.
TYPED_TEST(Arithmetic, RefusesRanksPastTheShapeArrays) {
  using R = TypeParam;
  for (Op op : kOps) {
    SCOPED_TRACE(name_of(op));
    OneLayer<R> l(op, {2, 3}, random_floats(6, 1), {2, 3}, random_floats(6, 2), {2, 3});
    revnet::RevNet<R> net(l.b);
    ASSERT_TRUE(net.ok());
    for (int which : {l.ia, l.ib, l.ic}) {
      // The rank is changed in the loaded tensor and put back before the next one is tried, so
      // each of a, b and c is refused on its own account. The final pass shows that the refusals
      // left the network usable.
      net.tensor(which)->ndim = 9;
      EXPECT_NE(net.pass(), 0);
      net.tensor(which)->ndim = 2;
    }
    EXPECT_EQ(net.pass(), 0);
  }
}

// Sub (both revisions) and Add (2.1) read an operand with step size s as s times its words;
// the operands keep their values, so every pass gives the same result.
TYPED_TEST(Arithmetic, StepSizesScaleWhileReadingOnly) {
  using R = TypeParam;
  const bool v2p1 = R::kRev == vokb::Revision::kV2P1;
  const std::vector<float> av = {1, 2, 3, 4}, bv = {0.5f, 0.25f, 1, 2};
  struct Case {
    Op op;
    double sa;  // expected factor on a
  };
  // Step size 2 on a doubles it for Sub in both revisions and for Add in 2.1. Mul and the current
  // Add ignore it for float operands. For Sub, the third element is 3 * 2 - 1 = 5.
  const Case cases[] = {{Op::kSub, 2.0}, {Op::kAdd, v2p1 ? 2.0 : 1.0}, {Op::kMul, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.op));
    OneLayer<R> l(c.op, tensor_record<R>({4}, DATATYPE_FLOAT32, av.data(), 2),
                  tensor_record<R>({4}, DATATYPE_FLOAT32, bv.data(), 1), {4});
    revnet::RevNet<R> net(l.b);
    ASSERT_TRUE(net.ok());
    // Scaling written back into the operand would build up: a would be read at 2, 4 and then 8
    // times its stored values. Three passes with equal results rule that out.
    for (int pass = 0; pass < 3; ++pass) {
      ASSERT_EQ(net.pass(), 0);
      const std::vector<float> got = values_of(net.tensor(l.ic));
      for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(close(got[i], ref_op(c.op, av[i] * c.sa, bv[i]))) << pass << "," << i;
      EXPECT_EQ(values_of(net.tensor(l.ia)), av);
    }
  }
}

// The current revision's Add rescales int32 operands: sat32((v*s + r) >> k), k the operand's
// step exponent minus c's, read as values.
TEST(ArithmeticCurrent, AddRescalesInt32Operands) {
  const std::vector<float> av = {1, 2, 3, 4};
  const std::vector<int32_t> bv = {8, -8, 5, 2147483647};
  struct Case {
    // s and q are the step size and step exponent of b, and cq is the exponent of c, so k = q -
    // cq.
    int32_t s, q, cq;
    std::vector<double> b_as;
  };
  // In the second row, 5 becomes (5 + 1) >> 1 = 3 and -8 becomes (-8 + 1) >> 1 = -4. There
  // 2147483647 + 1 must not wrap at 32 bits before the shift, which then gives 1073741824. In the
  // third row, 8 * 2 * 4 = 64.
  const Case cases[] = {
      {3, 0, 0, {24, -24, 15, 2147483647}},   // k = 0 (c's exponent 0): v*s, saturated
      {1, 2, 1, {4, -4, 3, 1073741824}},      // k = 1: rounded halving
      {2, 1, 3, {64, -64, 40, 2147483647}},   // k = -2: v*s times 4, saturated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "s " << c.s << " q " << c.q);
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int ia = b.tensor({4}, DATATYPE_FLOAT32, av);
    const int ib = b.raw_tensor(tensor_record<revnet::Current>({4}, DATATYPE_INT32, bv.data(), c.s, c.q));
    const int ic = b.raw_tensor(tensor_record<revnet::Current>({4}, DATATYPE_FLOAT32, std::vector<float>(4).data(),
                                                               1, c.cq));
    b.layer(vokb::make_record(add_new, 0u), {ia, ib}, {ic});
    b.inputs({ia});
    b.outputs({ic});
    b.scratch_override(4096);
    revnet::RevNet<revnet::Current> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const std::vector<float> got = values_of(net.tensor(ic));
    // The saturated value 2147483647 rounds to 2^31 as a float. Neighbouring floats are 256 apart
    // there, so adding 4 from a changes nothing and the tolerance covers the rounding.
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(close(got[i], av[i] + static_cast<float>(c.b_as[i]))) << i;
    // Rescaling happens while reading: the stored integers of b must be the same after the pass.
    const int32_t* stored = static_cast<const int32_t*>(net.tensor(ib)->data);
    EXPECT_EQ(std::vector<int32_t>(stored, stored + 4), bv);
  }
}

// The loaders: missing operands, and the checks they log.
TYPED_TEST(Arithmetic, LoadersRefuseMissingOperandsAndLogTheirChecks) {
  using R = TypeParam;
  const bool cur = R::kRev == vokb::Revision::kCurrent;
  // Add and Div cannot load without b, while Sub, Mul and Pow cannot load without a. Sub without b
  // does load, and its forward has to report the failure.
  struct Case {
    Op op;
    bool drop_a, drop_b;
    bool loads;
  };
  const Case cases[] = {
      {Op::kAdd, false, true, false}, {Op::kDiv, false, true, false}, {Op::kSub, true, false, false},
      {Op::kMul, true, false, false}, {Op::kPow, true, false, false}, {Op::kSub, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << name_of(c.op) << " a " << c.drop_a << " b " << c.drop_b);
    vokb::NetBuilder b(R::kRev);
    const int ia = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>(4, 1.0f), 0, "a");
    const int ib = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>(4, 1.0f), 0, "b");
    const int ic = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>(4, 0.0f), 0, "c");
    // An index of -1 leaves the operand out of the layer while its tensor stays in the network.
    b.layer(record_of<R>(c.op), {c.drop_a ? -1 : ia, c.drop_b ? -1 : ib}, {ic}, "l0");
    b.inputs({ia});
    b.outputs({ic});
    std::vector<uint8_t> blob = b.assemble(4096);
    // Loads directly instead of through RevNet, since a null result is the expected answer for
    // most of these cases.
    typename R::Net* net = R::load(blob);
    EXPECT_EQ(net != nullptr, c.loads);
    if (net) {  // Sub without b: the forward fails
      // Held as 64-bit words for 8-byte alignment: 512 words make the 4096 bytes the blob was
      // assembled for. The scratch is set before init, and init runs before any forward.
      std::vector<uint64_t> scratch(4096 / 8);
      ASSERT_TRUE(R::set_scratch(net, scratch.data(), 4096));
      ASSERT_EQ(R::init(net), 0);
      EXPECT_NE(R::layer(net, 0)->forward(R::layer(net, 0)), 0);
    }
  }
  // Logged checks: a non-float a, Div's step exponents, Add's unsupported arrangement.
  {
    LogCapture log;
    vokb::NetBuilder b(R::kRev);
    const std::vector<int32_t> words = {1, 2, 3, 4};
    // A single operand trips both kinds of check: its int32 type, and its step exponent of 1,
    // which differs from those of b and c.
    const int ia = b.raw_tensor(tensor_record<R>({4}, DATATYPE_INT32, words.data(), 1, 1), "a");
    const int ib = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>(4, 1.0f), 0, "b");
    const int ic = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>(4, 0.0f), 0, "c");
    b.layer(record_of<R>(Op::kDiv), {ia, ib}, {ic}, "l0");
    b.layer(record_of<R>(Op::kAdd), {ia, ib}, {ic}, "l1");
    b.layer(record_of<R>(Op::kPow), {ia, ib}, {ic}, "l2");
    b.inputs({ia});
    b.outputs({ic});
    std::vector<uint8_t> blob = b.assemble(4096);
    // The network loads in spite of the failed checks, which are logged and do not refuse it. No
    // pass is run.
    ASSERT_NE(R::load(blob), nullptr);
    // The first two lines are Div's step exponents against the output and against b. The other
    // three are the type check in its different wordings, which Div, Add and Pow raise on the same
    // a.
    const char* const want[] = {
        cur ? "assert(input->step_size_q == output->step_size_q) FAILED\n"
            : "assert(layer->input->step_size_q == layer->output->step_size_q) FAILED\n",
        cur ? "assert(input->step_size_q == input1->step_size_q) FAILED\n"
            : "assert(layer->input->step_size_q == layer->inputs->plist[1]->tensor->step_size_q) FAILED\n",
        cur ? "assert(input->data_type==DATATYPE_ACCU_TYPE) FAILED\n"
            : "assert(layer->input->data_type == DATATYPE_ACCU_TYPE) FAILED\n",
        cur ? "assert(a->data_type==DATATYPE_ACCU_TYPE) FAILED\n" : "assert(a->data_type == DATATYPE_ACCU_TYPE) FAILED\n",
        cur ? "assert(tensor_input->data_type == DATATYPE_ACCU_TYPE) FAILED\n"
            : "assert(layer->input->data_type == DATATYPE_ACCU_TYPE) FAILED\n",
    };
    for (const char* w : want) EXPECT_TRUE(log.has("Quill", w)) << w << log.dump();
  }
  {  // b of higher rank than a: logged, then served by the row scheme
    LogCapture log;
    const std::vector<float> av = {1, 2, 3}, bv = {1, 2, 3, 4, 5, 6};
    // Here a has rank 1 and is repeated for both rows of b: {1, 2, 3} + {1, 2, 3} gives {2, 4, 6},
    // and {1, 2, 3} + {4, 5, 6} gives {5, 7, 9}.
    OneLayer<R> l(Op::kAdd, {3}, av, {2, 3}, bv, {2, 3});
    revnet::RevNet<R> net(l.b);
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(log.has("Quill", "assert(0) FAILED\n")) << log.dump();
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(values_of(net.tensor(l.ic)), (std::vector<float>{2, 4, 6, 5, 7, 9}));
  }
}

TYPED_TEST(Arithmetic, ConstructorsAnswerTheSizeQuery) {
  using R = TypeParam;
  // The record size is the same for all five operations of a revision and is not changed by the
  // in-place flag. A change here would alter the stored layout that the loaders read.
  const uint32_t want = R::kRev == vokb::Revision::kCurrent ? 56u : 104u;
  const uint32_t types[] = {kLayerTypeAdd, kLayerTypeSub, kLayerTypeMul, kLayerTypeDiv, kLayerTypePow};
  for (size_t i = 0; i < 5; ++i) {
    const std::vector<uint8_t> rec = record_of<R>(kOps[i], LAYER_FLAG_IN_PLACE);
    ASSERT_EQ(rec.size(), want);
    uint32_t w[3];
    // Copied out as words because the record is a plain byte vector. The first word is the layer
    // type and the second the record's own size.
    memcpy(w, rec.data(), sizeof(w));
    EXPECT_EQ(w[0], types[i]);
    EXPECT_EQ(w[1], want);
  }
}

// ---- Fuzz seeds ----

// Small networks of this family in the network_load fuzz target's format (first byte 0: the
// current revision, 1: revision 2.1, then the network blob), written as arith_<name> when
// VOK_WRITE_FUZZ_SEEDS names a directory.
struct Seed {
  // The name becomes the end of the file name, and rev becomes the byte written ahead of the blob.
  std::string name;
  vokb::Revision rev;
  std::vector<uint8_t> net;
};

template <class R>
std::vector<uint8_t> chain_net() {
  vokb::NetBuilder b(R::kRev);
  // The values start at 0.5, so the first Div meets no zero divisor: col is at least 0.5
  // throughout.
  const int x = b.tensor({2, 1, 3, 4}, DATATYPE_FLOAT32, random_floats(24, 7, 0.5f, 2.0f), 0, "x");
  const int row = b.tensor({1, 4}, DATATYPE_FLOAT32, random_floats(4, 8, 0.5f, 2.0f), 0, "row");
  const int col = b.tensor({3, 1}, DATATYPE_FLOAT32, random_floats(3, 9, 0.5f, 2.0f), 0, "col");
  const int one = b.tensor({1}, DATATYPE_FLOAT32, std::vector<float>{0.5f}, 0, "one");
  int prev = x;
  // Entry i of ops, operands and names describes layer i, so the three arrays must keep the same
  // length of six. The operands alternate between a row, a column and a single element, which
  // sends both schemes through different broadcasts.
  const Op ops[] = {Op::kAdd, Op::kDiv, Op::kSub, Op::kMul, Op::kPow, Op::kAdd};
  const int operands[] = {row, col, row, col, one, one};
  const char* const names[][2] = {{"t0", "l0"}, {"t1", "l1"}, {"t2", "l2"}, {"t3", "l3"}, {"t4", "l4"}, {"t5", "l5"}};
  for (int i = 0; i < 6; ++i) {
    // Each output has the shape of x. It becomes operand a of the next layer, so that shape holds
    // through the whole chain.
    const int next = b.planned({2, 1, 3, 4}, DATATYPE_FLOAT32, 0, names[i][0]);
    b.layer(record_of<R>(ops[i]), {prev, operands[i]}, {next}, names[i][1]);
    prev = next;
  }
  b.inputs({x});
  b.outputs({prev});
  return b.finish();
}

TEST(ArithmeticFuzzSeeds, SmallNetworksOfTheFamily) {
  std::vector<Seed> seeds;
  seeds.push_back({"current_chain", vokb::Revision::kCurrent, chain_net<revnet::Current>()});
  seeds.push_back({"v2p1_chain", vokb::Revision::kV2P1, chain_net<revnet::V2P1>()});
  {  // a five-dimensional general broadcast
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    // The leading dimensions broadcast in part, the arrangement that the row scheme refuses, so
    // this seed uses Mul to reach the general walk.
    const int x = b.tensor({2, 3, 1, 1, 2}, DATATYPE_FLOAT32, random_floats(12, 10));
    const int y = b.tensor({2, 1, 1, 1, 2}, DATATYPE_FLOAT32, random_floats(4, 11));
    const int c = b.planned({2, 3, 1, 1, 2}, DATATYPE_FLOAT32);
    b.layer(record_of<revnet::Current>(Op::kMul), {x, y}, {c});
    b.inputs({x});
    b.outputs({c});
    seeds.push_back({"current_mul5d", vokb::Revision::kCurrent, b.finish()});
  }
  // Without the variable the test still builds every seed and checks its size; it just writes no
  // files.
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.net.empty());
    // The extra 1 stands for the revision byte in front of the blob, so the whole file stays under
    // 8192 bytes.
    EXPECT_LT(s.net.size() + 1, 8192u);
    if (dir) {
      std::ofstream f(std::string(dir) + "/arith_" + s.name, std::ios::binary);
      const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
      f.write(&rev, 1);
      f.write(reinterpret_cast<const char*>(s.net.data()), static_cast<std::streamsize>(s.net.size()));
      // A directory that does not exist or a short write leaves the stream in a failed state, and
      // this is where it is noticed; the writes themselves raise nothing.
      ASSERT_TRUE(f.good());
    }
  }
}

}  // namespace
