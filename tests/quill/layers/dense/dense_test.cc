// Dense layers: the shared core (product bounds, bias additions, batched MatMul with
// broadcasting), then InnerProduct, Gemm and MatMul of both revisions in networks built by the
// model builder, against plain double-precision references computed here.
#include "quill/layers/dense/dense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "model_builder.h"
#include "quill/math/blas_cpu.h"
#include "quill/layers/dense/dense_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

// Values depend on the seed alone, so a failing case repeats exactly. Callers give each operand
// its own seed, which keeps two equal-sized operands from holding the same numbers. The bound of 1
// on the magnitude is what the comparison tolerances further down rely on.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Contiguous byte strides of a float tensor.
std::vector<int32_t> strides_of(const std::vector<int32_t>& dims) {
  // Filled from the innermost dimension outwards: dims {2, 3, 4} give {48, 16, 4}. A zero
  // dimension makes the strides outside it 0, so {2, 3, 0} gives {0, 0, 4}.
  std::vector<int32_t> s(dims.size());
  int32_t st = 4;
  // The decrement sits in the condition because i is unsigned: the loop ends after index 0 without
  // a test for a negative value, and an empty shape skips the body.
  for (size_t i = dims.size(); i-- > 0;) {
    s[i] = st;
    st *= dims[i];
  }
  return s;
}

// An empty shape counts as 1 element, and a single zero dimension makes the result 0, which is how
// the K = 0 cases get empty operands.
int64_t count_of(const std::vector<int32_t>& dims) {
  int64_t n = 1;
  for (int32_t d : dims) n *= d;
  return n;
}

// Reference broadcast product: C takes A's batch dimensions; B's batch dimensions, aligned at
// the innermost, are either missing, 1 (reused) or equal to A's.
std::vector<float> ref_batched(const std::vector<int32_t>& ad, const std::vector<int32_t>& bd,
                               const std::vector<float>& a, const std::vector<float>& b) {
  // Both shapes need at least two dimensions, since the last two are taken as the matrix and
  // whatever precedes them as batches.
  const int an = static_cast<int>(ad.size()), bn = static_cast<int>(bd.size());
  const int M = ad[an - 2], K = ad[an - 1], N = bd[bn - 1];
  const int batch_dims = an - 2;
  int64_t batches = 1;
  for (int i = 0; i < batch_dims; ++i) batches *= ad[i];
  std::vector<float> c(static_cast<size_t>(batches * M * N));
  for (int64_t bi = 0; bi < batches; ++bi) {
    // Index tuple of this batch in A's batch dimensions, then B's flat batch index.
    std::vector<int64_t> idx(batch_dims);
    // Peels the flat index apart from the innermost batch dimension. With A's batch dimensions {3,
    // 2}, batch 5 gives idx[1] = 5 % 2 = 1 and then idx[0] = 2.
    int64_t r = bi;
    for (int i = batch_dims - 1; i >= 0; --i) {
      idx[i] = r % ad[i];
      r /= ad[i];
    }
    int64_t bflat = 0;
    for (int j = 0; j < bn - 2; ++j) {
      // Shifts B's batch dimension j to the A dimension it lines up with. For A {2, 2, 2, 1, 3}
      // and B {2, 3, 2}, j = 0 maps to 3 - 1 + 0 = 2, A's innermost batch dimension.
      const int ai = batch_dims - (bn - 2) + j;
      // A dimension of 1 pins the index to 0, so the same matrix serves all of A's steps there.
      // With B {3, 1, 4, 5} and index tuple (2, 1), bflat becomes 2 and then 2 * 1 + 0 = 2, the
      // same as for (2, 0).
      const int64_t v = bd[j] == 1 ? 0 : idx[ai];
      bflat = bflat * bd[j] + v;
    }
    const float* A = a.data() + bi * M * K;
    const float* B = b.data() + bflat * K * N;
    for (int m = 0; m < M; ++m)
      for (int n = 0; n < N; ++n) {
        // Summing in double keeps the rounding of the reference well below that of the float
        // kernel it is compared with. For K = 0 the sum stays 0, so the reference product is all
        // zeros.
        double s = 0;
        for (int k = 0; k < K; ++k) s += static_cast<double>(A[m * K + k]) * B[k * N + n];
        c[bi * M * N + m * N + n] = static_cast<float>(s);
      }
  }
  return c;
}

// Shapes of the two operands. The output shape is left out because it follows from them: A's batch
// dimensions, then M from A and N from B.
struct BatchCase {
  std::vector<int32_t> a, b;
};
// Shared by the core test and the layer test of broadcasting. Each A needs a batch dimension of 2
// or more, because both tests demand that the broadcasting path is taken; a row without one would
// fail there and belongs in kMatMulCases.
const BatchCase kBatchCases[] = {
    {{2, 3, 4}, {4, 5}},           // B reused for both batches
    {{2, 3, 4}, {2, 4, 5}},        // one B per batch
    {{2, 3, 4}, {1, 4, 5}},        // batch dimension 1: reused
    {{3, 2, 3, 4}, {4, 5}},        // two batch levels, B reused
    {{3, 2, 3, 4}, {3, 1, 4, 5}},  // outer level stepped, inner reused
    {{3, 2, 3, 4}, {3, 2, 4, 5}},
    {{2, 2, 2, 1, 3}, {2, 3, 2}},  // five dimensions, M = 1
    {{2, 3, 0}, {0, 5}},           // K = 0: zeros
};

// Follows the order a caller of the core uses: dimensions, output shape, batch geometry, bounds
// check, and the product last. The reference never sees the geometry, so an error in the strides
// or batch steps shows up as wrong values.
TEST(DenseCore, BatchedMatMulMatchesBroadcastReference) {
  for (const auto& c : kBatchCases) {
    SCOPED_TRACE(testing::Message() << "A ndim " << c.a.size() << " B ndim " << c.b.size() << " A[0] " << c.a[0]);
    ASSERT_TRUE(dense_core::matmul_broadcasts(static_cast<int32_t>(c.a.size()), c.a.data()));
    const auto as = strides_of(c.a), bs = strides_of(c.b);
    const auto a = random_floats(count_of(c.a), 1), b = random_floats(count_of(c.b), 2);
    // The last argument false takes N from B's last dimension, the layout ref_batched assumes.
    dense_core::Mnk d = dense_core::matmul_dims(static_cast<int32_t>(c.a.size()), c.a.data(),
                                                static_cast<int32_t>(c.b.size()), c.b.data(), false);
    // Five entries match the largest rank in the table. The callee is given no capacity, so a row
    // of higher rank needs a larger array here.
    int32_t cd[5];
    ASSERT_TRUE(dense_core::matmul_out_shape(static_cast<int32_t>(c.a.size()), c.a.data(), d, cd));
    std::vector<int32_t> cdims(cd, cd + c.a.size());
    const auto cs = strides_of(cdims);
    const auto want = ref_batched(c.a, c.b, a, b);
    ASSERT_EQ(static_cast<int64_t>(want.size()), count_of(cdims));
    // The fill also covers the part to be written. Results are at most 4 in magnitude, so an
    // element left unwritten cannot pass for a result, and the K = 0 case has to store its zeros
    // explicitly.
    std::vector<float> out(want.size() + 4, 99.0f);  // canaries after the end
    const auto g = dense_core::matmul_batches(static_cast<int32_t>(c.a.size()), c.a.data(), as.data(),
                                              static_cast<int32_t>(c.b.size()), c.b.data(), bs.data(),
                                              static_cast<int32_t>(cdims.size()), cdims.data(), cs.data());
    // Sizes are in bytes, hence the factor 4. The check has to come before the product, because
    // matmul_batched receives bare pointers and no lengths.
    ASSERT_TRUE(dense_core::batches_fit(g, a.size() * 4, b.size() * 4, want.size() * 4));
    dense_core::matmul_batched(g, reinterpret_cast<const uint8_t*>(a.data()),
                               reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<uint8_t*>(out.data()));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-5) << i;  // float sums of <= 4 terms
    for (size_t i = want.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 99.0f);
  }
}

TEST(DenseCore, BatchedMatMulRefusesOperandsTooSmall) {
  // A [2, 3, 4] with one B per batch, but B holds only one matrix: the walk would read past it.
  const std::vector<int32_t> ad = {2, 3, 4}, bd = {2, 4, 5}, cd = {2, 3, 5};
  const auto as = strides_of(ad), bs = strides_of(bd), cs = strides_of(cd);
  const auto g = dense_core::matmul_batches(3, ad.data(), as.data(), 3, bd.data(), bs.data(), 3, cd.data(), cs.data());
  // The exact needs are 2 * 3 * 4 = 24 elements for A, 2 * 4 * 5 = 40 for B and 2 * 3 * 5 = 30 for
  // C. The calls below shorten one operand at a time, so each refusal can be pinned to that
  // operand.
  EXPECT_TRUE(dense_core::batches_fit(g, 24 * 4, 40 * 4, 30 * 4));
  EXPECT_FALSE(dense_core::batches_fit(g, 24 * 4, 20 * 4, 30 * 4));
  EXPECT_FALSE(dense_core::batches_fit(g, 23 * 4, 40 * 4, 30 * 4));
  EXPECT_FALSE(dense_core::batches_fit(g, 24 * 4, 40 * 4, 29 * 4));
}

// Counts here are elements, unlike the bytes that batches_fit takes.
TEST(DenseCore, ProductFitsChecksEveryOperand) {
  // The members are in the order M, N, K. So A needs 3 * 4 = 12 elements, B 4 * 2 = 8 and C 3 * 2
  // = 6, and each refusal below is exactly one element short in one operand.
  const dense_core::Mnk d{3, 2, 4};
  EXPECT_TRUE(dense_core::product_fits(d, 12, 8, 6));
  EXPECT_FALSE(dense_core::product_fits(d, 11, 8, 6));
  EXPECT_FALSE(dense_core::product_fits(d, 12, 7, 6));
  EXPECT_FALSE(dense_core::product_fits(d, 12, 8, 5));
  EXPECT_TRUE(dense_core::product_fits({0, 2, 4}, 0, 0, 0));   // M = 0 touches nothing
  EXPECT_TRUE(dense_core::product_fits({3, 2, 0}, 0, 0, 6));   // K = 0 writes C only
  EXPECT_FALSE(dense_core::product_fits({3, 2, 0}, 0, 0, 5));
}

TEST(DenseCore, AddBiasStopsAtTheShorterBuffer) {
  std::vector<float> y = {1, 2, 3, 4};
  const std::vector<float> b = {10, 20};
  // Three outputs against two bias values: two additions are made, 1 + 10 and 2 + 20, and the
  // third output stays 3.
  dense_core::add_bias(y.data(), 3, b.data(), 2, 4);
  EXPECT_EQ(y, (std::vector<float>{11, 22, 3, 4}));
  // Works on the result of the first call. With one output allowed, y[0] goes from 11 to 21 and
  // the second bias value is left unused.
  dense_core::add_bias(y.data(), 1, b.data(), 2, 4);
  EXPECT_EQ(y, (std::vector<float>{21, 22, 3, 4}));
}

TEST(DenseCore, ShapesOfTheThreeLayers) {
  const int32_t w[] = {5, 7};
  // The weight's shape alone fixes the product: its rows are M, its columns K, and N is 1 because
  // the input is a single vector.
  const auto ip = dense_core::ip_dims(2, w);
  EXPECT_EQ(ip.M, 5);
  EXPECT_EQ(ip.N, 1);
  EXPECT_EQ(ip.K, 7);
  const int32_t a[] = {4, 3}, b[] = {6, 4};
  // With both operands transposed, A {4, 3} is stored K x M and B {6, 4} is stored N x K.
  const auto g = dense_core::gemm_dims(a, b, /*transa=*/true, /*transb=*/true);
  EXPECT_EQ(g.M, 3);
  EXPECT_EQ(g.K, 4);
  EXPECT_EQ(g.N, 6);
  // K as seen from B. It matches g.K here; the two values come from different operands, so
  // agreement has to be compared and cannot be assumed.
  EXPECT_EQ(dense_core::gemm_b_k(b, true), 4);
  const int32_t ma[] = {2, 3, 4}, mb[] = {5, 4};
  EXPECT_EQ(dense_core::matmul_dims(3, ma, 2, mb, true).N, 5);   // rows of B
  EXPECT_EQ(dense_core::matmul_dims(3, ma, 2, mb, false).N, 4);  // last dimension of B
  // Ranks too small to hold a matrix give 1 for the dimensions that do not exist. Rank 0 is passed
  // for B, so the contents of mb play no part in the result.
  EXPECT_EQ(dense_core::matmul_dims(1, ma, 0, mb, false).M, 1);
  EXPECT_EQ(dense_core::matmul_dims(1, ma, 0, mb, false).N, 1);
  int32_t out[5];
  // A one-dimensional A has no row dimension to place M in, so no output shape can be formed and
  // the call reports failure.
  EXPECT_FALSE(dense_core::matmul_out_shape(1, ma, {1, 1, 2}, out));
  const int32_t one_batch[] = {1, 3, 4};
  // A leading batch dimension of 1 does not count as broadcasting. The layers rely on this to
  // choose the plain forward for such shapes.
  EXPECT_FALSE(dense_core::matmul_broadcasts(3, one_batch));
  EXPECT_TRUE(dense_core::matmul_broadcasts(3, ma));
}

// ---- The layers, in networks built by the model builder ----

using revnet::Current;
using revnet::V2P1;
using revnet::loads_with_record_cut_to_header;

// Reference product with the kernel's layout flags: A M x K (K x M with ta), B K x N (N x K
// with tb), result M x N (N x M with tc), summed in double.
std::vector<float> ref_gemm(bool ta, bool tb, bool tc, int M, int N, int K, const std::vector<float>& A,
                            const std::vector<float>& B) {
  // The size is the same with or without tc; that flag changes only the order in which the
  // elements are stored.
  std::vector<float> C(static_cast<size_t>(M) * N);
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      double s = 0;
      for (int k = 0; k < K; ++k) s += static_cast<double>(ta ? A[k * M + m] : A[m * K + k]) * (tb ? B[n * K + k] : B[k * N + n]);
      // For M = 4 and N = 2, element (1, 0) is stored at 1 * 2 + 0 = 2 normally and at 0 * 4 + 1 =
      // 1 with tc.
      C[tc ? n * M + m : m * N + n] = static_cast<float>(s);
    }
  return C;
}

// A template because the tensor type differs between the revisions. It copies the elements, so a
// snapshot taken before a pass stays unchanged when the pass writes the tensor. The data must be
// float32.
template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

// The size check comes first so the loop cannot index past the shorter vector. A failed ASSERT
// leaves just this helper, and the calling test carries on.
void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  // float sums of at most a few dozen terms of magnitude <= 1
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-5) << "element " << i;
}

// Records and forwards per revision.
template <class R>
struct Dense;
// The primary template is declared but not defined, so a revision added to the typed tests without
// its own specialisation fails to compile.
template <>
struct Dense<Current> {
  static std::vector<uint8_t> ip(uint32_t flags) { return vokb::make_record(ip_new, flags); }
  static std::vector<uint8_t> gemm(uint32_t flags, uint32_t ta, uint32_t tb, float alpha) {
    return vokb::make_record(gemm_new, flags, ta, tb, alpha, 0.0f);
  }
  static std::vector<uint8_t> matmul(uint32_t flags) { return vokb::make_record(matmul_new, flags); }
  // Compared with the forward pointer that a loaded layer holds, to see which path was chosen.
  // Matching numbers alone would not reveal a layer that took the other one.
  static constexpr LayerOp kPlain = matmul_forward_f32_f32;
  static constexpr LayerOp kBroadcasting = matmul_broadcasting_forward_f32_f32;
  // Kernel flags and N of a plain MatMul with layer flags f.
  static bool ta(uint32_t f) { return f & DENSE_FLAG_BIT1; }
  static bool tb(uint32_t f) { return f & DENSE_FLAG_BIT2; }
  // The expected text differs by revision: this one compares the addend with the output, the 2.1
  // text compares it with the operand b. Tests match on the string, so it has to follow the
  // assertion's wording, newline included.
  static const char* gemm_bias_text() { return "assert(c->num_elems == output->num_elems) FAILED\n"; }
};
template <>
struct Dense<V2P1> {
  // The 2.1 constructors take one more trailing argument than the current ones; these tests pass 0
  // for it.
  static std::vector<uint8_t> ip(uint32_t flags) { return vokb::make_record(ip_new_v2p1, flags, 0u); }
  static std::vector<uint8_t> gemm(uint32_t flags, uint32_t ta, uint32_t tb, float alpha) {
    return vokb::make_record(gemm_new_v2p1, flags, ta, tb, alpha, 0.0f, 0u);
  }
  static std::vector<uint8_t> matmul(uint32_t flags) { return vokb::make_record(matmul_new_v2p1, flags, 0u); }
  static constexpr LayerOp_V2P1 kPlain = matmul_forward_v2p1;
  static constexpr LayerOp_V2P1 kBroadcasting = matmul_broadcasting_forward_v2p1;
  static bool ta(uint32_t f) { return f & DENSE_FLAG_BIT2; }  // bits 2 and 1 swap roles
  static bool tb(uint32_t f) { return f & DENSE_FLAG_BIT1; }
  static const char* gemm_bias_text() { return "assert(c->num_elems == b->num_elems) FAILED\n"; }
};

template <class R>
class DenseLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
// Has to precede the TYPED_TESTs of this suite. Each of them is then instantiated once per
// revision, with TypeParam naming the revision.
TYPED_TEST_SUITE(DenseLayer, Revisions);

// Two ways of having no bias are told apart: kAbsent passes index -1 as the input, kEmpty passes a
// real tensor with zero elements. Neither may change the product.
enum class Bias { kAbsent, kEmpty, kFull };
struct IpCase {
  int M, K;
  uint32_t flags;
  Bias bias;
};
const IpCase kIpCases[] = {
    {4, 6, 0, Bias::kFull},
    {5, 3, DENSE_FLAG_BIT1, Bias::kFull},   // weight read as K x M
    {3, 7, DENSE_FLAG_TRANS_C, Bias::kFull},   // N = 1: the same memory as plain
    {6, 6, DENSE_FLAG_BIT1 | DENSE_FLAG_TRANS_C, Bias::kEmpty},
    {1, 9, 0, Bias::kAbsent},
    {3, 0, 0, Bias::kFull},                    // K = 0: bias only
};

TYPED_TEST(DenseLayer, InnerProductMatchesReference) {
  using R = TypeParam;
  for (const auto& c : kIpCases) {
    SCOPED_TRACE(testing::Message() << "M " << c.M << " K " << c.K << " flags " << c.flags);
    const auto x = random_floats(c.K, 3), w = random_floats(c.M * c.K, 4), bias = random_floats(c.M, 5);
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({1, c.K}, DATATYPE_FLOAT32, x);
    const int wt = b.tensor({c.M, c.K}, DATATYPE_FLOAT32, w);
    // An index of -1 keeps the third input slot in the layer's list but leaves it unconnected.
    int bt = -1;
    if (c.bias == Bias::kFull) bt = b.tensor({c.M}, DATATYPE_FLOAT32, bias);
    if (c.bias == Bias::kEmpty) bt = b.tensor({0}, DATATYPE_FLOAT32, std::vector<float>{});
    const int out = b.planned({1, c.M}, DATATYPE_FLOAT32);
    b.layer(Dense<R>::ip(c.flags), {in, wt, bt}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    // The weight takes the place of A and the input that of B. With N = 1, B[n * K + k] and B[k *
    // N + n] are both B[k], so the value given for tb makes no difference. With bit 1 and the 5 x
    // 3 weight, element (m, k) is read from k * 5 + m, not m * 3 + k.
    auto want = ref_gemm(c.flags & DENSE_FLAG_BIT1, true, c.flags & DENSE_FLAG_TRANS_C, c.M, 1, c.K, w, x);
    if (c.bias == Bias::kFull)
      for (int i = 0; i < c.M; ++i) want[i] += bias[i];
    // The second pass shows that the output is written afresh. A product accumulated into the old
    // contents, or a bias added on top of them, would pass once and differ the second time.
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(net.tensor(out)->ndim, 2);
    expect_close(values_of(net.tensor(out)), want);
    EXPECT_EQ(R::forward_count(net.layer(0)), 2);
  }
}

// An input shorter than the weight's K would be read past its end: the pass stops with an
// error and the output keeps its contents.
TYPED_TEST(DenseLayer, InnerProductRefusesAShortInput) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  // Five values against a weight with K = 6, one short of what each row needs.
  const int in = b.tensor({1, 5}, DATATYPE_FLOAT32, random_floats(5, 1));
  const int wt = b.tensor({3, 6}, DATATYPE_FLOAT32, random_floats(18, 2));
  const int out = b.planned({1, 3}, DATATYPE_FLOAT32);
  b.layer(Dense<R>::ip(0), {in, wt, -1}, {out});
  b.inputs({in});
  b.outputs({out});
  // Must exist before the network is built, because the message is expected from init. The network
  // still loads; the failure comes with the pass.
  LogCapture log;
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  EXPECT_FALSE(log.messages("Quill").empty()) << log.dump();  // init says why it refuses
  const auto before = values_of(net.tensor(out));
  EXPECT_EQ(net.pass(), -1);
  const auto after = values_of(net.tensor(out));
  // A bytewise comparison, because the test never sets the output: it may hold any bit pattern,
  // and a NaN would not compare equal to itself as a float.
  EXPECT_EQ(memcmp(before.data(), after.data(), before.size() * 4), 0);
}

// The unsupported product is logged and skipped without failing the pass, and the bias step still
// runs on whatever the output already holds.
TEST(DenseLayerCurrent, InnerProductWithIntegerWeightsAddsTheBiasOnly) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int in = b.tensor({1, 2}, DATATYPE_FLOAT32, std::vector<float>{1, 2});
  const int wt = b.tensor({2, 2}, DATATYPE_INT16, std::vector<int16_t>{1, 2, 3, 4});
  const int bt = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{0.5f, -1});
  const int out = b.planned({1, 2}, DATATYPE_FLOAT32);
  b.layer(vokb::make_record(ip_new, 0u), {in, wt, bt}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<Current> net(b);
  ASSERT_TRUE(net.ok());
  // Known contents make the skipped product visible: 10 + 0.5 = 10.5 and 20 - 1 = 19. A product
  // that zeroed the output first would leave 0.5 and -1.
  float* y = static_cast<float*>(net.tensor(out)->data);
  y[0] = 10;
  y[1] = 20;
  LogCapture log;
  EXPECT_EQ(net.pass(), 0);
  EXPECT_TRUE(log.has("Quill", "Not supported GEMM inputs A:5, B:1!!!")) << log.dump();
  EXPECT_EQ(values_of(net.tensor(out)), (std::vector<float>{10.5f, 19}));
}

// M, N and K describe the product, not the stored shapes: with transa or transb set, the test
// swaps the dimensions of the tensor it builds.
struct GemmCase {
  int M, N, K;
  uint32_t transa, transb, flags;
  int c_elems;  // elements of C (M * N, or fewer: added to the first ones)
  float alpha;
};
const GemmCase kGemmCases[] = {
    {3, 4, 5, 0, 0, 0, 12, 1.0f},
    {3, 4, 5, 1, 0, 0, 12, 2.0f},  // A stored [K, M]; alpha is stored only
    {2, 5, 3, 0, 1, 0, 10, 1.0f},
    {4, 2, 6, 1, 1, DENSE_FLAG_TRANS_C, 8, 1.0f},
    {3, 3, 0, 0, 0, 0, 9, 1.0f},   // K = 0: C only
};

TYPED_TEST(DenseLayer, GemmMatchesReference) {
  using R = TypeParam;
  for (const auto& c : kGemmCases) {
    SCOPED_TRACE(testing::Message() << c.M << "x" << c.N << "x" << c.K << " ta " << c.transa << " tb " << c.transb);
    const auto a = random_floats(c.M * c.K, 6), bm = random_floats(c.K * c.N, 7), cm = random_floats(c.c_elems, 8);
    vokb::NetBuilder b(R::kRev);
    // Only the declared shape changes with the flag. The flat values stay as generated, and
    // ref_gemm reads them through the same flag.
    const int at = b.tensor(c.transa ? std::vector<int32_t>{c.K, c.M} : std::vector<int32_t>{c.M, c.K},
                            DATATYPE_FLOAT32, a);
    const int bt = b.tensor(c.transb ? std::vector<int32_t>{c.N, c.K} : std::vector<int32_t>{c.K, c.N},
                            DATATYPE_FLOAT32, bm);
    const int ct = b.tensor({c.c_elems}, DATATYPE_FLOAT32, cm);
    const int out = b.planned({1, 1}, DATATYPE_FLOAT32);  // init gives it [M, N]
    b.layer(Dense<R>::gemm(c.flags, c.transa, c.transb, c.alpha), {at, bt, ct}, {out});
    b.inputs({at});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    // Alpha is left out of the reference on purpose: the row with alpha 2 has to give the unscaled
    // product.
    auto want = ref_gemm(c.transa, c.transb, c.flags & DENSE_FLAG_TRANS_C, c.M, c.N, c.K, a, bm);
    // The addend goes on by flat position, after the product has its final layout. With
    // DENSE_FLAG_TRANS_C, cm[1] therefore lands on element (1, 0) of the product, not on (0, 1).
    for (int i = 0; i < c.c_elems; ++i) want[i] += cm[i];
    ASSERT_EQ(net.pass(), 0);
    // The reported shape stays [M, N] even when DENSE_FLAG_TRANS_C stores the elements in N x M
    // order.
    EXPECT_EQ(net.tensor(out)->dims[0], c.M);
    EXPECT_EQ(net.tensor(out)->dims[1], c.N);
    expect_close(values_of(net.tensor(out)), want);
  }
}

TYPED_TEST(DenseLayer, GemmWithAShortAddendLogsAndAddsWhatItHas) {
  using R = TypeParam;
  const auto a = random_floats(6, 1), bm = random_floats(6, 2);
  vokb::NetBuilder b(R::kRev);
  const int at = b.tensor({2, 3}, DATATYPE_FLOAT32, a);
  const int bt = b.tensor({3, 2}, DATATYPE_FLOAT32, bm);
  // Three values for an output of four: the first three elements get 1, 2 and 3 added, and the
  // last keeps the bare product. The mismatch is logged but the pass still returns 0.
  const int ct = b.tensor({3}, DATATYPE_FLOAT32, std::vector<float>{1, 2, 3});
  const int out = b.planned({2, 2}, DATATYPE_FLOAT32);
  b.layer(Dense<R>::gemm(0, 0, 0, 1.0f), {at, bt, ct}, {out});
  b.inputs({at});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  // Created after the load, so the text checked below has to come from the pass.
  LogCapture log;
  ASSERT_EQ(net.pass(), 0);
  EXPECT_TRUE(log.has("Quill", Dense<R>::gemm_bias_text())) << log.dump();
  auto want = ref_gemm(false, false, false, 2, 2, 3, a, bm);
  for (int i = 0; i < 3; ++i) want[i] += static_cast<float>(i + 1);
  expect_close(values_of(net.tensor(out)), want);
}

struct MatMulCase {
  std::vector<int32_t> a, b;
  uint32_t flags;
  bool bias;
};
// Plain forwards (no batch dimension of 2 or more). With flag bit 2 the current revision reads
// B as N x K (N from its rows) and 2.1 reads A as K x M (N from B's last dimension); B's
// shape is chosen so that both readings are consistent.
const MatMulCase kMatMulCases[] = {
    {{3, 4}, {4, 5}, 0, false},
    {{3, 4}, {4, 5}, 0, true},
    {{1, 3, 4}, {4, 2}, 0, true},               // batch dimension 1: the plain forward
    {{4, 3}, {4, 5}, DENSE_FLAG_BIT1, false},  // current: A as K x M; 2.1: B as N x K
    {{2, 2}, {2, 2}, DENSE_FLAG_BIT2, false},
    {{3, 3}, {3, 3}, DENSE_FLAG_BIT1 | DENSE_FLAG_BIT2 | DENSE_FLAG_TRANS_C, true},
};

TYPED_TEST(DenseLayer, MatMulMatchesReference) {
  using R = TypeParam;
  for (const auto& c : kMatMulCases) {
    SCOPED_TRACE(testing::Message() << "A ndim " << c.a.size() << " flags " << c.flags << " bias " << c.bias);
    const int an = static_cast<int>(c.a.size()), bn = static_cast<int>(c.b.size());
    // M and K come from A's stored shape whatever the flags say. For A {4, 3}, B {4, 5} and bit 1,
    // M = 4, K = 3 and N = 5: the current revision reads A as 3 x 4 and B as 3 x 5, 2.1 reads B as
    // 5 x 3. Either way 15 of B's 20 values are used.
    const int M = c.a[an - 2], K = c.a[an - 1];
    const bool rows_n = R::kRev == vokb::Revision::kCurrent && (c.flags & DENSE_FLAG_BIT2);
    const int N = rows_n ? c.b[bn - 2] : c.b[bn - 1];
    const auto a = random_floats(count_of(c.a), 9), bm = random_floats(count_of(c.b), 10),
               bias = random_floats(M * N, 11);
    vokb::NetBuilder b(R::kRev);
    const int at = b.tensor(c.a, DATATYPE_FLOAT32, a);
    const int bt = b.tensor(c.b, DATATYPE_FLOAT32, bm);
    // MatMul takes its bias as an optional third input, so without one the list simply has two
    // entries, unlike the -1 placeholder of InnerProduct.
    std::vector<int> ins = {at, bt};
    if (c.bias) ins.push_back(b.tensor({M * N}, DATATYPE_FLOAT32, bias));
    // Only the rank is right at this point. The checks on dims after the pass show that the real
    // shape was filled in by the layer.
    const int out = b.planned(std::vector<int32_t>(c.a.size(), 1), DATATYPE_FLOAT32);
    b.layer(Dense<R>::matmul(c.flags), ins, {out});
    b.inputs({at});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    // Also covers the {1, 3, 4} row, where A has a batch dimension but the plain forward must
    // still be picked.
    EXPECT_EQ(net.layer(0)->forward, Dense<R>::kPlain);
    auto want = ref_gemm(Dense<R>::ta(c.flags), Dense<R>::tb(c.flags), c.flags & DENSE_FLAG_TRANS_C, M, N, K, a, bm);
    if (c.bias)
      for (int i = 0; i < M * N; ++i) want[i] += bias[i];
    ASSERT_EQ(net.pass(), 0);
    const auto* t = net.tensor(out);
    EXPECT_EQ(t->ndim, an);
    EXPECT_EQ(t->dims[an - 2], M);
    EXPECT_EQ(t->dims[an - 1], N);
    expect_close(values_of(t), want);
  }
}

TYPED_TEST(DenseLayer, MatMulBroadcastsBatches) {
  using R = TypeParam;
  for (const auto& c : kBatchCases) {
    SCOPED_TRACE(testing::Message() << "A ndim " << c.a.size() << " B ndim " << c.b.size() << " A[0] " << c.a[0]);
    const auto a = random_floats(count_of(c.a), 12), bm = random_floats(count_of(c.b), 13);
    auto want = ref_batched(c.a, c.b, a, bm);
    const auto bias = random_floats(want.size(), 14);
    vokb::NetBuilder b(R::kRev);
    const int at = b.tensor(c.a, DATATYPE_FLOAT32, a);
    const int bt = b.tensor(c.b, DATATYPE_FLOAT32, bm);
    // One flat bias as long as the whole output, so each batch gets its own values, not a repeated
    // M * N block. In the K = 0 row the output is the bias alone.
    const int bi = b.tensor({static_cast<int32_t>(want.size())}, DATATYPE_FLOAT32, bias);
    const int out = b.planned(std::vector<int32_t>(c.a.size(), 1), DATATYPE_FLOAT32);
    b.layer(Dense<R>::matmul(0), {at, bt, bi}, {out});
    b.inputs({at});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net.layer(0)->forward, Dense<R>::kBroadcasting);
    for (size_t i = 0; i < want.size(); ++i) want[i] += bias[i];
    ASSERT_EQ(net.pass(), 0);
    expect_close(values_of(net.tensor(out)), want);
  }
}

// Each layer type reads fields beyond the common header, so a record that ends there has to make
// the load fail before those fields are read.
TYPED_TEST(DenseLayer, RecordsTooShortForTheirFieldsAreRefused) {
  using R = TypeParam;
  LogCapture quiet;  // the loader's refusal is logged
  EXPECT_FALSE(loads_with_record_cut_to_header<R>(Dense<R>::ip(0), {4, 16, 4}));
  EXPECT_FALSE(loads_with_record_cut_to_header<R>(Dense<R>::gemm(0, 0, 0, 1.0f), {4, 4, 4}));
  EXPECT_FALSE(loads_with_record_cut_to_header<R>(Dense<R>::matmul(0), {4, 4}));
}

// A has three batches and B two: stepping B per batch would read past it.
TYPED_TEST(DenseLayer, MatMulBroadcastingRefusesMismatchedBatches) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  // Each pair of 2 x 2 matrices would multiply; only the batch counts disagree. The third step
  // would start at element 8 of B's 8.
  const int at = b.tensor({3, 2, 2}, DATATYPE_FLOAT32, random_floats(12, 1));
  const int bt = b.tensor({2, 2, 2}, DATATYPE_FLOAT32, random_floats(8, 2));
  const int out = b.planned({3, 2, 2}, DATATYPE_FLOAT32);
  b.layer(Dense<R>::matmul(0), {at, bt}, {out});
  b.inputs({at});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  // Loading succeeds, as the mismatch is reported by the forward. Its result of 1 appears in the
  // log, while the pass itself returns -1.
  ASSERT_TRUE(net.ok());
  LogCapture log;
  EXPECT_EQ(net.pass(), -1);
  EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
}

// Unlike InnerProduct, which loads with integer weights and skips the product, these two layers
// make the whole load fail.
TEST(DenseLayerCurrent, GemmAndMatMulRefuseIntegerOperandsAtLoad) {
  for (bool gemm : {true, false}) {
    SCOPED_TRACE(gemm ? "Gemm" : "MatMul");
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int at = b.tensor({2, 2}, DATATYPE_INT16, std::vector<int16_t>{1, 2, 3, 4});
    const int bt = b.tensor({2, 2}, DATATYPE_FLOAT32, std::vector<float>{1, 2, 3, 4});
    const int ct = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>{0, 0, 0, 0});
    const int out = b.planned({2, 2}, DATATYPE_FLOAT32);
    if (gemm) b.layer(vokb::make_record(gemm_new, 0u, 0u, 0u, 1.0f, 0.0f), {at, bt, ct}, {out});
    else b.layer(vokb::make_record(matmul_new, 0u), {at, bt}, {out});
    b.inputs({at});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(4096);
    LogCapture log;
    // The loader takes the address of the pointer, so it gets a separate variable and blob remains
    // the owner of the memory.
    uint8_t* cursor = blob.data();
    EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_TRUE(log.has("Quill", "assert(layer_load) FAILED\n")) << log.dump();
  }
}

TEST(DenseLayerCurrent, ConstructorsAnswerTheSizeQuery) {
  uint32_t size = 0;
  // A null buffer asks for the size: nothing is built, nullptr comes back and the needed byte
  // count is stored through the pointer.
  EXPECT_EQ(ip_new(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(gemm_new(nullptr, &size, 0, 0, 0, 1, 0), nullptr);
  EXPECT_EQ(size, 64u);
  // Starting from a stale value smaller than the answer shows that the query overwrites the size
  // and does not treat it as a limit.
  size = 8;
  EXPECT_EQ(matmul_new(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(ip_new_v2p1(nullptr, &size, 0, 0), nullptr);
  EXPECT_EQ(size, 112u);
  EXPECT_EQ(gemm_new_v2p1(nullptr, &size, 0, 0, 0, 1, 0, 0), nullptr);
  EXPECT_EQ(size, 112u);
  EXPECT_EQ(matmul_new_v2p1(nullptr, &size, 0, 0), nullptr);
  EXPECT_EQ(size, 104u);
  // The record is built in place, so the array needs the alignment of the struct. Its 72 bytes
  // leave room for the 64-byte record and for the odd size passed next.
  alignas(8) uint8_t buf[72];
  size = 69;  // room enough, but not a multiple of 8: logged, the record is still written
  LogCapture log;
  Gemm* g = gemm_new(buf, &size, 0x8, 1, 0, 2.0f, 0.5f);
  // The returned pointer is the buffer itself, so g owns nothing and is valid as long as buf is.
  ASSERT_EQ(static_cast<void*>(g), buf);
  EXPECT_TRUE(log.has("Quill", "assert(buffer && *size >= sizeof(Layer) && IS_ALIGNED(*size, 8u)) FAILED\n"));
  // The size is reduced from the 69 offered to the 64 used, and the same number is stored in the
  // record's own header.
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(g->base.type, kLayerTypeGemm);
  EXPECT_EQ(g->base.size, 64u);
  EXPECT_EQ(g->base.flags, 0x8u);
  EXPECT_EQ(g->transa, 1u);
  EXPECT_EQ(g->alpha, 2.0f);
}

}  // namespace
