// Quantisation family: the element rules of quant_core.h (rounding, clamping, NaN and
// infinities, saturation), then Quantize, Dequantize, BatchNormalization and Accumulate in
// networks built by the model builder in the revisions that have them, against plain
// references computed here; every refusal at init; copy_tensor's bounds; fuzz seeds.
#include "quill/layers/quant/quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/core/tensor_copy.h"
#include "quill/layers/quant/quant_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

// The special inputs and int32 limits shared by the tests below. NaN never compares equal, not
// even to itself, so code here must detect it with std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();

// Reference of the whole-tensor rule: round half away from zero of s * v, plus zero, clamped.
int32_t ref_quantize(double v, double s, int32_t zero, int32_t lo, int32_t hi) {
  // The product is taken in float, not double, because rounding it to float can decide whether a
  // value sits exactly on a half. From here on double is used, so adding the half and a zero as
  // large as kI32Max stays exact.
  const float p = static_cast<float>(s) * static_cast<float>(v);
  // Adding a half of the product's own sign before truncating rounds halves away from zero: -2.5
  // becomes trunc(-3.0) = -3, and 2.49 becomes trunc(2.99) = 2. NaN is kept out because it would
  // pass through trunc and then defeat both comparisons of the clamp.
  const double r = std::isnan(p) ? 0.0 : std::trunc(static_cast<double>(p) + (p < 0 ? -0.5 : 0.5)) + zero;
  // A NaN product gives the code of zero, which is still clamped afterwards: with zero 300 and
  // bounds -128 to 127 the result is 127. Converting to int32 only after the clamp keeps the cast
  // in range.
  const double z = std::isnan(p) ? zero : r;
  return z < lo ? lo : (z > hi ? hi : static_cast<int32_t>(z));
}

// Each row has a hand-written result, and ordinary values are also run through ref_quantize, so
// the table and the reference check each other before the layer tests rely on the reference.
TEST(QuantCore, QuantizeRoundsHalfAwayAndClampsEveryValue) {
  struct Case {
    float v;
    int32_t scale;
    uint32_t exp;
    int32_t zero, lo, hi, want;
  };
  // Rows give value, scale, exponent, zero, bounds and result. {0.75, 3, 1, 5} means 0.75 * 3/2 =
  // 1.125, rounded to 1, plus 5 = 6. An infinity times scale 0 is NaN and so yields the zero 7,
  // while a negative scale sends +infinity to the lower bound. In the last row 1 + kI32Max has to
  // clamp instead of wrapping.
  const Case cases[] = {
      {2.5f, 1, 0, 0, -128, 127, 3},     {-2.5f, 1, 0, 0, -128, 127, -3},  {2.49f, 1, 0, 0, -128, 127, 2},
      {300.0f, 1, 0, 0, 0, 255, 255},    {-7.0f, 1, 0, 0, 0, 255, 0},      {0.75f, 3, 1, 5, -128, 127, 6},
      {kNaN, 1, 0, 4, -128, 127, 4},     {kNaN, 1, 0, 300, -128, 127, 127}, {kInf, 1, 0, 0, -128, 127, 127},
      {-kInf, 1, 0, 0, -128, 127, -128}, {kInf, -2, 0, 0, -9, 9, -9},      {1e30f, 1, 0, 0, -32768, 32767, 32767},
      {kInf, 0, 0, 7, -128, 127, 7},     {1.0f, 1, 0, kI32Max, kI32Min, kI32Max, kI32Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " scale " << c.scale << "/2^" << c.exp << " zero " << c.zero);
    const float s = quant_core::quantize_scale(c.scale, c.exp);
    EXPECT_EQ(quant_core::quantize_round(c.v, s, c.zero, c.lo, c.hi), c.want);
    // NaN fails the comparison with 1e20 as well, so NaN rows, like the infinite and 1e30 ones,
    // are checked only against the result written in the table.
    if (!std::isinf(c.v) && c.v < 1e20f) {
      EXPECT_EQ(c.want, ref_quantize(c.v, c.scale / std::ldexp(1.0, static_cast<int>(c.exp)), c.zero, c.lo, c.hi));
    }
  }
}

// The incremental rule differs from the whole-tensor rule in two ways: it drops the fraction
// instead of rounding, and it subtracts zero instead of adding it.
TEST(QuantCore, IncrementalRuleTruncatesAndGivesNaNTheCodeOfZero) {
  EXPECT_EQ(quant_core::quantize_trunc(2.9f, 1.0f, 0, -128, 127), 2);
  EXPECT_EQ(quant_core::quantize_trunc(-2.9f, 1.0f, 0, -128, 127), -2);
  EXPECT_EQ(quant_core::quantize_trunc(1.5f, 2.0f, 1, -128, 127), 2);   // 1.5 * 2 - 1
  // A NaN product counts as 0 and zero is then subtracted, 0 - 3 = -3. The rounding rule would
  // give +3 for the same input.
  EXPECT_EQ(quant_core::quantize_trunc(kNaN, 2.0f, 3, -128, 127), -3);
  EXPECT_EQ(quant_core::quantize_trunc(kInf, 1.0f, 0, -128, 127), 127);
  EXPECT_EQ(quant_core::quantize_trunc(-kInf, 1.0f, 0, -128, 127), -128);
  // The arguments are call number, frame length and row width. Call 1 starts at column 0, and each
  // later call moves on by one frame length, modulo the width.
  EXPECT_EQ(quant_core::first_column(1, 3, 10), 0u);
  EXPECT_EQ(quant_core::first_column(5, 3, 10), 2u);                      // 12 mod 10
  // The product of the two largest int32 values needs 64 bits before the modulo; worked out in 32
  // bits the column would be wrong.
  EXPECT_EQ(quant_core::first_column(0x7FFFFFFF, 0x7FFFFFFF, 7), (uint64_t((0x7FFFFFFELL * 0x7FFFFFFFLL) % 7)));
}

TEST(QuantCore, Int32SumsAndDifferencesSaturate) {
  uint8_t a[4], b[4];
  // The element functions take byte pointers, so int32 values go in and out through memcpy, which
  // needs neither alignment nor an aliasing cast.
  const auto put = [](uint8_t* p, int32_t v) { memcpy(p, &v, 4); };
  const auto get = [](const uint8_t* p) { int32_t v; memcpy(&v, p, 4); return v; };
  struct Case { int32_t in, sum, want; };
  for (const Case& c : {Case{kI32Max, 1, kI32Max}, Case{kI32Min, -1, kI32Min}, Case{5, -7, -2}}) {
    put(a, c.in), put(b, c.sum);
    // Adds the element at a into the running sum at b. At either int32 limit the sum must stay
    // put: kI32Max + 1 remains kI32Max.
    quant_core::accumulate_elem(quant_core::Elem::kI32, a, b);
    EXPECT_EQ(get(b), c.want);
  }
  put(a, kI32Min);
  // Divides the sum at a by the count and stores the result at b. kI32Min / -1 does not fit in
  // int32 and would be undefined behaviour as a plain division, so the expected answer is kI32Max.
  quant_core::mean_elem(quant_core::Elem::kI32, a, b, -1);
  EXPECT_EQ(get(b), kI32Max);
  // A count of 0 must give a mean of 0 and not divide. The int8 check below starts m8 at 1, so the
  // 0 found afterwards has to have been written.
  quant_core::mean_elem(quant_core::Elem::kI32, a, b, 0);
  EXPECT_EQ(get(b), 0);
  const int8_t s8 = 100;
  int8_t m8 = 1;
  quant_core::mean_elem(quant_core::Elem::kI8, reinterpret_cast<const uint8_t*>(&s8), reinterpret_cast<uint8_t*>(&m8), 0);
  EXPECT_EQ(m8, 0);
  const int32_t in[] = {kI32Max, kI32Min, 10};
  float out[3];
  // The zero is subtracted in int32 with saturation: kI32Max - (-5) stays kI32Max, where a wrapped
  // difference would turn negative. The ordinary value gives 10 - (-5) = 15.
  quant_core::dequantize_i32(in, out, 3, 1.0f, -5);
  EXPECT_EQ(out[0], static_cast<float>(kI32Max));
  EXPECT_EQ(out[2], 15.0f);
  quant_core::dequantize_i32(in, out, 3, 1.0f, 5);
  EXPECT_EQ(out[1], static_cast<float>(kI32Min));
}

// ---- Layers in networks ----

using revnet::Current;
using revnet::V2P1;

// Selects between the two revisions at compile time. The record helpers below use it so that one
// typed test body can build its layer with the constructor belonging to its revision.
template <class R>
constexpr bool kCur = R::kRev == vokb::Revision::kCurrent;

template <class R>
std::vector<uint8_t> quantize_record(uint32_t flags, int32_t zero, int32_t scale, uint32_t exp, int32_t frame,
                                     int32_t lo, int32_t hi) {
  if constexpr (kCur<R>) return vokb::make_record(quantize_new, flags, zero, scale, exp, frame, lo, hi);
  else return vokb::make_record(quantize_new_v2p1, flags, zero, scale, exp, frame, lo, hi);
}
template <class R>
std::vector<uint8_t> batchnorm_record() {
  if constexpr (kCur<R>) return vokb::make_record(batchnormalize_new, 0u);
  else return vokb::make_record(batchnormalize_new_v2p1, 0u);
}
template <class R>
std::vector<uint8_t> accumulate_record() {
  if constexpr (kCur<R>) return vokb::make_record(accumulate_new, 0u);
  else return vokb::make_record(accumulate_new_v2p1, 0u);
}

// A network whose first layer the init checks refuse: network initialisation does not
// examine layer inits, so the layer's own init must answer 1 and its forward must fail the
// pass (status 1) without touching anything. Returns the init result; `pass` gets the
// forward's pass result (null: failed).
template <class R>
int32_t refused(vokb::NetBuilder& b, const void** pass) {
  // Static, like scratch below, so both buffers still exist when the caller looks at the pass
  // result. The next call for the same R overwrites them, so nothing from an earlier call may be
  // used after it.
  static std::vector<uint8_t> blob;
  blob = b.assemble(1 << 16);
  typename R::Net* net = R::load(blob);
  // Failures of the setup return -1 or -2, which callers can tell apart from the layer's own
  // answer of 1 and from a success of 0.
  if (!net) return -1;
  static std::vector<uint64_t> scratch;
  // Sized in 8-byte words, with 16 extra words (128 bytes) so that the start can be moved up to a
  // 128-byte boundary and 1 << 16 bytes still remain.
  scratch.assign((1 << 16) / 8 + 16, 0);
  uint8_t* base = reinterpret_cast<uint8_t*>(scratch.data());
  // The outer modulo leaves an aligned address where it is: remainder 0 gives 128 % 128 = 0, while
  // remainder 16 moves the base by 112.
  base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
  if (!R::set_scratch(net, base, 1 << 16) || R::init(net) != 0) return -2;
  typename R::L* l = R::layer(net, 0);
  // The layer's init is called directly because its answer does not show in the result of R::init,
  // which must already have succeeded above.
  const int32_t r = l->init(l);
  *pass = R::forward(net);
  return r;
}
template <class R>
void expect_refused(vokb::NetBuilder& b) {
  // Starts out non-null so that a null afterwards proves the forward pass ran and failed. If the
  // setup stops early, pass keeps this address and the second check fails too.
  const void* pass = &b;
  EXPECT_EQ(refused<R>(b, &pass), 1);
  EXPECT_EQ(pass, nullptr) << "the refused layer's forward fails the pass";
}

// Copies the elements out, so a result taken before a pass can be compared with the tensor
// afterwards. The data pointer is untyped: E must match the tensor's element type, since nothing
// here checks it.
template <class T, class E>
std::vector<E> values(const T* t) {
  const E* p = static_cast<const E*>(t->data);
  return std::vector<E>(p, p + t->num_elems);
}

template <class R>
class QuantLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
// Every TYPED_TEST of this suite runs once for the current revision and once for V2P1, with R
// supplying the matching network, layer and tensor types.
TYPED_TEST_SUITE(QuantLayer, Revisions);

TYPED_TEST(QuantLayer, QuantizeWholeTensorIntoBytesAndShorts) {
  using R = TypeParam;
  const std::vector<float> x = {2.5f, -2.5f, 2.49f, 300.0f, -7.0f, kNaN, kInf, -kInf, 0.3f, -1.26f};
  struct Case { int32_t type, zero, scale; uint32_t exp; int32_t lo, hi; };
  // The scales are 1, 5/2, 300/4 and 1. For the second case 2.5 * 2.5 = 6.25 gives 6 + 3 = 9, and
  // -2.5 gives -6 + 3 = -3, clamped to 0. The last case puts bounds of 0 to 255 on a signed byte
  // tensor, so the clamp must follow the record and not the element type.
  const Case cases[] = {{DATATYPE_INT8, 0, 1, 0, -128, 127}, {DATATYPE_UINT8, 3, 5, 1, 0, 255},
                        {DATATYPE_INT16, -2, 300, 2, -32768, 32767}, {DATATYPE_INT8, 0, 1, 0, 0, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " zero " << c.zero << " scale " << c.scale);
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({2, 5}, DATATYPE_FLOAT32, x);
    const int out = b.planned({2, 5}, c.type);
    b.layer(quantize_record<R>(0, c.zero, c.scale, c.exp, 0, c.lo, c.hi), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const double s = c.scale / std::ldexp(1.0, static_cast<int>(c.exp));
    for (size_t i = 0; i < x.size(); ++i) {
      // Infinities are decided here by sign alone, which holds because every scale in the table is
      // positive.
      const int32_t want = std::isinf(x[i]) ? (x[i] > 0 ? c.hi : c.lo) : ref_quantize(x[i], s, c.zero, c.lo, c.hi);
      const void* p = net.tensor(out)->data;
      const int32_t got = c.type == DATATYPE_INT16 ? static_cast<const int16_t*>(p)[i] : static_cast<const int8_t*>(p)[i];
      // Bytes are read as signed whatever the tensor type, and the expected value is narrowed the
      // same way, so the comparison is of stored bits: 255 and a byte read as -1 match.
      EXPECT_EQ(got, c.type == DATATYPE_INT16 ? static_cast<int16_t>(want) : static_cast<int8_t>(want)) << i;
    }
    EXPECT_EQ(R::forward_count(net.layer(0)), 1);
  }
}

// An output with 4-byte elements passes init, and the forward pass still returns 0. Only the log
// line and the unchanged output show that the layer did nothing.
TYPED_TEST(QuantLayer, QuantizeIntoFourByteElementsIsLoggedAndWritesNothing) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>{1, 2, 3, 4});
  const int out = b.planned({4}, DATATYPE_INT32);
  b.layer(quantize_record<R>(0, 0, 1, 0, 0, -128, 127), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  LogCapture log;
  const std::vector<int32_t> before = values<typename R::T, int32_t>(net.tensor(out));
  ASSERT_EQ(net.pass(), 0);
  EXPECT_TRUE(log.has("Quill", "unexpected elem size:4\n")) << log.dump();
  EXPECT_EQ((values<typename R::T, int32_t>(net.tensor(out))), before);
}

// Incremental: the first call after init quantises everything with the rounding rule; call
// k > 1 quantises frame_len columns from ((k - 1) * frame_len) mod W in every row, truncating
// v * scale - zero.
TYPED_TEST(QuantLayer, QuantizeIncrementalVisitsFrameColumns) {
  using R = TypeParam;
  constexpr int P = 2, H = 1, W = 5, kFrame = 2;
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({P, H, W}, DATATYPE_FLOAT32, std::vector<float>(P * H * W, 0.0f));
  const int out = b.planned({P, H, W}, DATATYPE_INT8);
  // Scale 2 with exponent 3 tells the two rules apart: the first call multiplies by 2/8 = 0.25,
  // while the later calls are expected to multiply by 2 itself, without the exponent.
  b.layer(quantize_record<R>(LAYER_FLAG_INCREMENTAL, 1, 2, 3, kFrame, -128, 127), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  float* x = static_cast<float*>(net.tensor(in)->data);
  int8_t* y = static_cast<int8_t*>(net.tensor(out)->data);
  // With width 5 and frame 2, calls 2 to 6 start at columns 0, 2, 4, 1 and 3, and call 7 is back
  // at 0. Seven calls therefore cover every start, including the frames that wrap around the end
  // of a row.
  for (int call = 1; call <= 7; ++call) {
    SCOPED_TRACE(call);
    // The input changes with every call, so a column quantised when it should have been left alone
    // cannot pass by holding an old result.
    for (int i = 0; i < P * H * W; ++i) x[i] = 1.75f * call + 0.5f * i;
    // Marks every output byte before the pass. The largest value computed in this test is 32, so
    // 0x55 (85) can only mean a column that was not visited.
    memset(y, 0x55, P * H * W);
    ASSERT_EQ(net.pass(), 0);
    for (int r = 0; r < P * H; ++r)
      for (int w = 0; w < W; ++w) {
        const int i = r * W + w;
        const int first = ((call - 2) * kFrame) % W;
        // Measures the distance from the first column, wrapping at the row end: on call 4 first is
        // 4, so columns 4 and 0 have distances 0 and 1 and are visited. On call 1 first is
        // negative, but the left side of the condition already settles it.
        const bool visited = call == 1 || (w - first + W) % W < kFrame;
        int want = 0x55;
        if (call == 1) want = ref_quantize(x[i], 2.0 / 8.0, 1, -128, 127);
        else if (visited) want = static_cast<int>(std::trunc(x[i] * 2.0f - 1.0f));
        EXPECT_EQ(y[i], static_cast<int8_t>(want)) << "row " << r << " column " << w;
      }
  }
}

TYPED_TEST(QuantLayer, QuantizeRefusesANonFloatInputOrASmallOutput) {
  using R = TypeParam;
  LogCapture log;
  {
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({4}, DATATYPE_INT32, std::vector<int32_t>{1, 2, 3, 4});
    const int out = b.planned({4}, DATATYPE_INT8);
    b.layer(quantize_record<R>(0, 0, 1, 0, 0, -128, 127), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    expect_refused<R>(b);
    EXPECT_TRUE(log.has("Quill", "Quantize[0]: input type 6 is not float32\n")) << log.dump();
  }
  {
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>{1, 2, 3, 4});
    // Built with data of its own and only three elements, one fewer than the input, so init has to
    // refuse it before a forward could write a fourth.
    const int out = b.tensor({3}, DATATYPE_INT8, std::vector<int8_t>{0, 0, 0});
    b.layer(quantize_record<R>(0, 0, 1, 0, 0, -128, 127), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    expect_refused<R>(b);
    EXPECT_TRUE(log.has("Quill", "Quantize[0]: output holds 3 elements, input 4\n")) << log.dump();
  }
}

TEST(QuantLayerCurrent, DequantizeInt8AndInt32) {
  struct Case { int32_t type; std::vector<int32_t> q; int16_t zero; int32_t step; uint32_t exp; };
  // In the first case zero is -128 and the scale 1/128, so -128 maps to 0 and 127 to 255/128 =
  // 1.9921875. The other two place zero so that the difference overflows at one end each: kI32Max
  // + 7 and kI32Min - 9.
  const Case cases[] = {{DATATYPE_INT8, {-128, 127, 0, -1}, -128, 1, 7},
                        {DATATYPE_INT32, {kI32Max, kI32Min, 1000, -3}, -7, 3, 2},
                        {DATATYPE_INT32, {kI32Min, 0, 5, 6}, 9, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    std::vector<int8_t> q8(c.q.begin(), c.q.end());
    const int in = c.type == DATATYPE_INT8 ? b.tensor({4}, c.type, q8) : b.tensor({4}, c.type, c.q);
    const int out = b.planned({4}, DATATYPE_FLOAT32);
    b.layer(vokb::make_record(dequantize_new, 0u), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<Current> net(b);
    ASSERT_TRUE(net.ok());
    // Zero, step and exponent belong to the input tensor, not to the layer record, which carries
    // only flags. They are set after the network is ready and before the pass, so the layer must
    // pick them up when it runs.
    net.tensor(in)->zero = c.zero;
    net.tensor(in)->step_size = c.step;
    net.tensor(in)->step_size_q = c.exp;
    ASSERT_EQ(net.pass(), 0);
    const auto y = values<Tensor, float>(net.tensor(out));
    for (size_t i = 0; i < 4; ++i) {
      // A double holds the difference of an int32 and an int16 exactly, so the saturation can be
      // applied afterwards as a plain clamp.
      double d = static_cast<double>(c.q[i]) - c.zero;
      d = d > kI32Max ? kI32Max : (d < kI32Min ? kI32Min : d);  // the difference saturates
      EXPECT_FLOAT_EQ(y[i], static_cast<float>(c.step / std::ldexp(1.0, static_cast<int>(c.exp)) * d)) << i;
    }
  }
}

TEST(QuantLayerCurrent, DequantizeOfOtherTypesOrIntoNonFloatWritesNothing) {
  LogCapture log;
  // The two rounds break one condition each: first a float input with a valid float output, then a
  // valid int8 input with an int8 output. In both, the pass itself still returns 0.
  for (bool float_in : {true, false}) {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int in = float_in ? b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{1, 2})
                            : b.tensor({2}, DATATYPE_INT8, std::vector<int8_t>{1, 2});
    const int out = b.planned({2}, float_in ? DATATYPE_FLOAT32 : DATATYPE_INT8);
    b.layer(vokb::make_record(dequantize_new, 0u), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<Current> net(b);
    ASSERT_TRUE(net.ok());
    const Tensor* y = net.tensor(out);
    std::vector<uint8_t> before(static_cast<const uint8_t*>(y->data), static_cast<const uint8_t*>(y->data) + 8);
    ASSERT_EQ(net.pass(), 0);
    EXPECT_TRUE(log.has("Quill", float_in ? "unexpected input data type:1\n"
                                          : "assert(out->data_type == DATATYPE_FLOAT32) FAILED\n"))
        << log.dump();
    EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(y->data), static_cast<const uint8_t*>(y->data) + 8),
              before);
  }
}

TYPED_TEST(QuantLayer, BatchNormalizationScalesEachChannel) {
  using R = TypeParam;
  struct Case { std::vector<int32_t> dims; };
  // The shapes have three, four and two dimensions, and dimension 1 is the channel count each
  // time. The two-dimensional one is outside what the layer asserts, yet the result must still be
  // right.
  for (const Case& c : {Case{{1, 2, 3}}, Case{{2, 3, 2, 2}}, Case{{3, 2}}}) {
    vokb::NetBuilder b(R::kRev);
    int n = 1;
    for (int d : c.dims) n *= d;
    std::vector<float> x(n), scale(c.dims[1]), bias(c.dims[1]);
    for (int i = 0; i < n; ++i) x[i] = 0.25f * i - 1.0f;
    for (int k = 0; k < c.dims[1]; ++k) scale[k] = 2.0f + k, bias[k] = k == 0 ? 1.0f : -0.5f * k;
    const int in = b.tensor(c.dims, DATATYPE_FLOAT32, x);
    const int sc = b.tensor({c.dims[1]}, DATATYPE_FLOAT32, scale);
    const int bi = b.tensor({c.dims[1]}, DATATYPE_FLOAT32, bias);
    const int out = b.planned(c.dims, DATATYPE_FLOAT32);
    b.layer(batchnorm_record<R>(), {in, sc, bi}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    LogCapture log;
    ASSERT_EQ(net.pass(), 0);
    // The failed assertion is only logged: it must appear for the two-dimensional shape and for no
    // other, and the values below are checked in either case.
    EXPECT_EQ(log.has("Quill", "assert(input->ndim > 2 && c == batchnorm->scale->num_elems) FAILED\n"),
              c.dims.size() == 2);
    const auto y = values<typename R::T, float>(net.tensor(out));
    const int S = n / (c.dims[0] * c.dims[1]);
    for (int i = 0; i < n; ++i) {
      // S is the number of elements per channel within one batch entry. For {2, 3, 2, 2} S is 4,
      // so element 17 lies in block 4, and 4 % 3 makes it channel 1.
      const int k = (i / S) % c.dims[1];
      // Exact equality works because inputs, scales and biases are small multiples of a quarter,
      // so neither the product nor the sum is rounded.
      EXPECT_EQ(y[i], scale[k] * x[i] + bias[k]) << i;
    }
  }
}

TYPED_TEST(QuantLayer, BatchNormalizationRefusals) {
  using R = TypeParam;
  struct Case { const char* what; int scale_n, bias_n, in_type, out_dim1; bool with_bias; };
  // Each row departs in one respect from a valid setup of two channels, two scales, two biases,
  // float input, matching output and a bias present. A refusal can thus be traced to the single
  // condition named in the row.
  const Case cases[] = {{"scale count", 3, 2, DATATYPE_FLOAT32, 2, true},
                        {"bias count", 2, 1, DATATYPE_FLOAT32, 2, true},
                        {"int input", 2, 2, DATATYPE_INT32, 2, true},
                        {"output shape", 2, 2, DATATYPE_FLOAT32, 3, true},
                        {"no bias", 2, 2, DATATYPE_FLOAT32, 2, false}};
  LogCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vokb::NetBuilder b(R::kRev);
    const int in = c.in_type == DATATYPE_FLOAT32 ? b.tensor({1, 2, 3}, c.in_type, std::vector<float>(6, 1.0f))
                                                 : b.tensor({1, 2, 3}, c.in_type, std::vector<int32_t>(6, 1));
    const int sc = b.tensor({c.scale_n}, DATATYPE_FLOAT32, std::vector<float>(c.scale_n, 1.0f));
    const int bi = b.tensor({c.bias_n}, DATATYPE_FLOAT32, std::vector<float>(c.bias_n, 1.0f));
    const int out = b.tensor({1, c.out_dim1, 3}, DATATYPE_FLOAT32, std::vector<float>(3 * c.out_dim1, 0.0f));
    // An index of -1 stands for an input that is absent.
    b.layer(batchnorm_record<R>(), {in, sc, c.with_bias ? bi : -1}, {out});
    b.inputs({in});
    b.outputs({out});
    expect_refused<R>(b);
  }
}

TYPED_TEST(QuantLayer, AccumulateSumsAndMeans) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, 3}, DATATYPE_FLOAT32, std::vector<float>(3, 0.0f));
  const int sum = b.planned({1, 3}, DATATYPE_FLOAT32);
  const int mean = b.planned({1, 3}, DATATYPE_FLOAT32);
  b.layer(accumulate_record<R>(), {in}, {sum, mean});
  b.inputs({in});
  b.outputs({sum, mean});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  float* x = static_cast<float*>(net.tensor(in)->data);
  for (int call = 1; call <= 3; ++call) {
    // Over three calls element i receives 1, 2 and 3 times (i + 1), so its sum is 6 * (i + 1) and
    // its mean 2 * (i + 1).
    for (int i = 0; i < 3; ++i) x[i] = static_cast<float>(call * (i + 1));
    ASSERT_EQ(net.pass(), 0);
  }
  EXPECT_EQ((values<typename R::T, float>(net.tensor(sum))), (std::vector<float>{6, 12, 18}));
  EXPECT_EQ((values<typename R::T, float>(net.tensor(mean))), (std::vector<float>{2, 4, 6}));
  // Initialising again must clear the sum; otherwise later passes would go on adding to the old
  // run.
  ASSERT_EQ(net.reinit(), 0);
  EXPECT_EQ((values<typename R::T, float>(net.tensor(sum))), (std::vector<float>{0, 0, 0}));
}

TYPED_TEST(QuantLayer, AccumulateIntegerSumsWrapOrSaturate) {
  using R = TypeParam;
  {
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({2}, DATATYPE_INT8, std::vector<int8_t>{100, -100});
    const int sum = b.planned({2}, DATATYPE_INT8);
    const int mean = b.planned({2}, DATATYPE_INT8);
    b.layer(accumulate_record<R>(), {in}, {sum, mean});
    b.inputs({in});
    b.outputs({sum});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ((values<typename R::T, int8_t>(net.tensor(sum))), (std::vector<int8_t>{-56, 56}));  // 200 wraps
    // The mean comes from the wrapped sum, not from the true one: -56 / 2 = -28, although both
    // inputs were 100.
    EXPECT_EQ((values<typename R::T, int8_t>(net.tensor(mean))), (std::vector<int8_t>{-28, 28}));
  }
  {
    vokb::NetBuilder b(R::kRev);
    // The first two values lie just beyond half the range, so the second pass already overflows:
    // 2^30 + 2^30 = 2^31 saturates to kI32Max. The third pass checks that a saturated sum stays at
    // its limit.
    const int in = b.tensor({3}, DATATYPE_INT32, std::vector<int32_t>{kI32Max / 2 + 1, kI32Min / 2 - 1, 7});
    const int sum = b.planned({3}, DATATYPE_INT32);
    // The mean output is left out here, so the layer must also work with a sum alone.
    b.layer(accumulate_record<R>(), {in}, {sum});
    b.inputs({in});
    b.outputs({sum});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ((values<typename R::T, int32_t>(net.tensor(sum))), (std::vector<int32_t>{kI32Max, kI32Min, 21}));
  }
}

TYPED_TEST(QuantLayer, AccumulateRefusesASumOfAnotherShapeOrType) {
  using R = TypeParam;
  LogCapture log;
  struct Case { std::vector<int32_t> sum_dims; int32_t sum_type; bool mean_wrong; };
  // The first sum has the same six elements as the input but swapped dimensions, so comparing
  // element counts would not be enough. The last case has a correct sum and a flat mean, which
  // shows that the mean is checked too.
  for (const Case& c : {Case{{3, 2}, DATATYPE_FLOAT32, false}, Case{{2, 3}, DATATYPE_INT32, false},
                        Case{{2, 3}, DATATYPE_FLOAT32, true}}) {
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({2, 3}, DATATYPE_FLOAT32, std::vector<float>(6, 1.0f));
    const int sum = b.tensor(c.sum_dims, c.sum_type, std::vector<float>(6, 0.0f));
    const int mean = b.tensor({6}, DATATYPE_FLOAT32, std::vector<float>(6, 0.0f));
    b.layer(accumulate_record<R>(), {in}, c.mean_wrong ? std::vector<int>{sum, mean} : std::vector<int>{sum});
    b.inputs({in});
    b.outputs({sum});
    expect_refused<R>(b);
    EXPECT_TRUE(log.has("Quill", "Accumulate[0]: sum and mean need the input's shape and type\n")) << log.dump();
  }
}

// These records must already be turned away when the network is loaded, unlike the refusals above,
// which come from a layer's init.
TYPED_TEST(QuantLayer, RecordsCutToTheHeaderAreRefused) {
  using R = TypeParam;
  LogCapture quiet;
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(quantize_record<R>(0, 0, 1, 0, 0, 0, 1), {4}));
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(batchnorm_record<R>(), {4, 2, 2}));
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(accumulate_record<R>(), {4}));
}

TEST(QuantLayerRegistry, RevisionsHaveTheirTypes) {
  const LayerEntry* cur = nullptr;
  const LayerEntry_V2P1* v21 = nullptr;
  const int32_t nc = layer_get_all_loaders(&cur), nv = layer_get_all_loaders_v2p1(&v21);
  EXPECT_EQ(layer_find_loader(kLayerTypeDequantize, cur, nc), &dequantize_load);
  // Revision 2.1 has no Dequantize, which is why the Dequantize tests are plain tests on the
  // current revision and not part of the typed suite.
  EXPECT_EQ(layer_find_loader_v2p1(kLayerTypeDequantize, v21, nv), nullptr);
  for (uint32_t t : {kLayerTypeQuantize, kLayerTypeBatchNormalization, kLayerTypeAccumulate}) {
    EXPECT_NE(layer_find_loader(t, cur, nc), nullptr) << t;
    EXPECT_NE(layer_find_loader_v2p1(t, v21, nv), nullptr) << t;
  }
  uint32_t size = 0;
  // Called without memory, the constructor builds nothing and returns null but still reports the
  // bytes a record needs.
  EXPECT_EQ(quantize_new_v2p1(nullptr, &size, 0, 0, 0, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(size, 120u);
  std::vector<uint8_t> rec = vokb::make_record(quantize_new_v2p1, 5u, 1, 2, 3u, 4, 5, 6);
  const Layer_V2P1* h = reinterpret_cast<const Layer_V2P1*>(rec.data());
  EXPECT_EQ(h->flags, 5u);
  EXPECT_EQ(h->word, 0u);
}

// copy_tensor never writes past the destination: a narrowing copy (1- and 2-byte elements
// from 4-byte ones) is refused, and a long source is cut at the destination's end.
TEST(QuantCopyTensor, NeverWritesPastTheDestination) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int src = b.tensor({6}, DATATYPE_FLOAT32, std::vector<float>{1, 2, 3, 4, 5, 6});
  const int d8 = b.tensor({4}, DATATYPE_INT8, std::vector<int8_t>(4, 7));
  const int d16 = b.tensor({4}, DATATYPE_INT16, std::vector<int16_t>(4, 7));
  const int f4 = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>(4, 7.0f));
  // Holds known values, so a write that runs out of another tensor into this one shows up as
  // something other than 99.
  const int canary = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{99, 99});
  b.layer(accumulate_record<Current>(), {src}, {b.planned({6}, DATATYPE_FLOAT32)});
  b.inputs({src});
  b.outputs({f4});
  revnet::RevNet<Current> net(b);
  ASSERT_TRUE(net.ok());
  LogCapture log;
  for (int d : {d8, d16}) {
    copy_tensor(net.tensor(d), net.tensor(src), 0);
    copy_tensor(net.tensor(d), net.tensor(src), 3);
  }
  EXPECT_TRUE(log.has("Quill", "assert(dst->elem_size == src->elem_size) FAILED\n")) << log.dump();
  EXPECT_EQ((values<Tensor, int8_t>(net.tensor(d8))), std::vector<int8_t>(4, 7));
  EXPECT_EQ((values<Tensor, int16_t>(net.tensor(d16))), std::vector<int16_t>(4, 7));
  // What these offsets leave in f4 is not checked, only that canary keeps its values. The copy at
  // offset 0 further down overwrites all four elements of f4 anyway.
  for (int offset : {2, 4, 9, -1}) copy_tensor(net.tensor(f4), net.tensor(src), offset);
  EXPECT_EQ((values<Tensor, float>(net.tensor(canary))), (std::vector<float>{99, 99}));
  // A shape grown past the planned bytes does not widen the copy.
  net.tensor(f4)->dims[0] = 6;
  // The tensor now claims 24 bytes while its data still has 16, so the limit of the copy has to
  // come from the stored byte size and not from the shape.
  net.tensor(f4)->num_elems = 6;
  copy_tensor(net.tensor(f4), net.tensor(src), 0);
  // Put back before reading, because values() takes its length from num_elems and would otherwise
  // read two elements past the data.
  net.tensor(f4)->num_elems = 4;
  EXPECT_EQ((values<Tensor, float>(net.tensor(f4))), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ((values<Tensor, float>(net.tensor(canary))), (std::vector<float>{99, 99}));
}

// Fuzz seeds for the network_load target (first byte: 0 current revision, 1 revision 2.1).
template <class R>
std::vector<uint8_t> seed_quant_chain() {
  vokb::NetBuilder b(R::kRev);
  const int in = b.tensor({1, 2, 3}, DATATYPE_FLOAT32, std::vector<float>{1, -2, 3, 0.5f, -0.25f, 8});
  const int sc = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{2, 3});
  const int bi = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{1, 0});
  const int bn = b.planned({1, 2, 3}, DATATYPE_FLOAT32);
  const int sum = b.planned({1, 2, 3}, DATATYPE_FLOAT32);
  const int mean = b.planned({1, 2, 3}, DATATYPE_FLOAT32);
  const int q = b.planned({1, 2, 3}, DATATYPE_INT8);
  b.layer(batchnorm_record<R>(), {in, sc, bi}, {bn});
  b.layer(accumulate_record<R>(), {bn}, {sum, mean});
  // Quantises the running mean with scale 3/2 and zero 1, two of the three columns per later call.
  // On the first pass the leading input 1 becomes 2 * 1 + 1 = 3, its mean is 3, and 4.5 rounds to
  // 5, plus 1 = 6.
  b.layer(quantize_record<R>(LAYER_FLAG_INCREMENTAL, 1, 3, 1, 2, -128, 127), {mean}, {q});
  b.inputs({in});
  b.outputs({q});
  return b.finish();
}

std::vector<uint8_t> seed_dequantize() {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  // Both int32 limits are included so that the seed starts near the saturating difference in
  // Dequantize.
  const int in = b.tensor({4}, DATATYPE_INT32, std::vector<int32_t>{kI32Max, kI32Min, 0, 5});
  const int f = b.planned({4}, DATATYPE_FLOAT32);
  const int q = b.planned({4}, DATATYPE_INT16);
  b.layer(vokb::make_record(dequantize_new, 0u), {in}, {f});
  b.layer(vokb::make_record(quantize_new, 0u, 0, 7, 2, 0, -32768, 32767), {f}, {q});
  b.inputs({in});
  b.outputs({q});
  return b.finish();
}

// Does nothing in a normal run. With the variable set it writes one file per seed into that
// directory, which must exist already since opening a file does not create it.
TEST(QuantFuzzSeeds, WrittenWhenAsked) {
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  if (!dir) GTEST_SKIP() << "VOK_WRITE_FUZZ_SEEDS names no directory";
  struct Seed { const char* name; uint8_t rev; std::vector<uint8_t> net; };
  // The number is written as the first byte and must agree with the revision the network was built
  // for.
  const Seed seeds[] = {{"quant_chain", 0, seed_quant_chain<Current>()},
                        {"quant_v2p1_chain", 1, seed_quant_chain<V2P1>()},
                        {"quant_dequantize", 0, seed_dequantize()}};
  for (const Seed& s : seeds) {
    ASSERT_FALSE(s.net.empty()) << s.name;
    // The added 1 counts the revision byte in front of the network, so the limit applies to the
    // whole file.
    ASSERT_LT(s.net.size() + 1, 8192u) << s.name;
    std::ofstream f(std::string(dir) + "/" + s.name, std::ios::binary);
    f.put(static_cast<char>(s.rev));
    f.write(reinterpret_cast<const char*>(s.net.data()), static_cast<std::streamsize>(s.net.size()));
    ASSERT_TRUE(f.good()) << s.name;
  }
}

}  // namespace
