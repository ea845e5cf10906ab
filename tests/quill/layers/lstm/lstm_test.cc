// LSTM layer of both revisions in networks built by the model builder: both weight layouts,
// the plain and trace forms, initial states, buffer steps and kernel transposes, run over
// several frames with the state carried and after a re-init, against a double-precision
// reference computed here; the records and shapes that are refused; the fuzz seeds.
#include "quill/layers/lstm/lstm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/lstm/lstm_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;

std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// ---- Reference: one LSTM step in double precision ----

enum class Layout { kConcat, kVanilla };

struct LstmWeights {
  int H = 0, I = 0;
  std::vector<float> w, r, wb, rb, bias;  // concat: w and bias; vanilla: w, r, wb (maybe empty), rb
  bool trans_a = false;                   // vanilla: W stored I x 4H and R H x 4H
};

struct LstmState {
  std::vector<double> h, c;
};

// Element (m, k) of a 4H x K matrix stored row-major, or K x 4H when transposed.
double at(const std::vector<float>& m, bool trans, int rows, int K, int row, int k) {
  return trans ? m[static_cast<size_t>(k) * rows + row] : m[static_cast<size_t>(row) * K + k];
}

// The gate sums a (4H, in the layout's block order) turned into the new state.
void ref_cell(Layout layout, const std::vector<double>& a, LstmState& s) {
  const size_t H = s.h.size();
  const int g = layout == Layout::kConcat ? 0 : 3, i = layout == Layout::kConcat ? 1 : 0,
            o = layout == Layout::kConcat ? 2 : 1, f = layout == Layout::kConcat ? 3 : 2;
  for (size_t j = 0; j < H; ++j) {
    const double gg = std::tanh(a[g * H + j]), ii = sig(a[i * H + j]), oo = sig(a[o * H + j]),
                 ff = sig(a[f * H + j]);
    s.c[j] = ff * s.c[j] + ii * gg;
    s.h[j] = oo * std::tanh(s.c[j]);
  }
}

void ref_step(Layout layout, const LstmWeights& wt, const std::vector<float>& x, double gate_step, double gh_step,
              LstmState& s) {
  const int H = wt.H, I = wt.I, G = 4 * H;
  std::vector<double> a(G, 0.0);
  if (layout == Layout::kConcat) {
    std::vector<double> buf(s.h.begin(), s.h.end());
    buf.insert(buf.end(), x.begin(), x.end());
    for (int r = 0; r < G; ++r) {
      double sum = 0;
      for (int k = 0; k < H + I; ++k) sum += static_cast<double>(wt.w[static_cast<size_t>(r) * (H + I) + k]) * buf[k];
      a[r] = (sum + wt.bias[r]) * gate_step;
    }
  } else {
    for (int r = 0; r < G; ++r) {
      double gx = wt.wb.empty() ? 0.0 : wt.wb[r], gh = wt.rb[r];
      for (int k = 0; k < I; ++k) gx += at(wt.w, wt.trans_a, G, I, r, k) * x[k];
      for (int k = 0; k < H; ++k) gh += at(wt.r, wt.trans_a, G, H, r, k) * s.h[k];
      a[r] = gx * gate_step + gh * gh_step;
    }
  }
  ref_cell(layout, a, s);
}

// ---- Networks ----

template <class R>
struct Rev;
template <>
struct Rev<Current> {
  static std::vector<uint8_t> record(uint32_t flags, int H, int I, int layout) {
    return vokb::make_record(lstm_new, flags, H, I, layout);
  }
  // Concatenated layout: the first forward applies the stored initial states.
  static constexpr bool kConcatUsesStoredInitialStates = true;
  static const char* bad_layout_text() { return "unexpect LSTM layout type"; }
};
template <>
struct Rev<V2P1> {
  static std::vector<uint8_t> record(uint32_t flags, int H, int I, int layout) {
    return vokb::make_record(lstm_new_v2p1, flags, H, I, layout, 0u);
  }
  // The init copies an initial state only from a tensor without stored data of its own.
  static constexpr bool kConcatUsesStoredInitialStates = false;
  static const char* bad_layout_text() { return "assert(0 && \"unexpect LSTM layout type\") FAILED\n"; }
};

// A float tensor whose step_size is `step` (a planned one when `values` is empty).
template <class R>
int stepped_tensor(vokb::NetBuilder& b, const std::vector<int32_t>& dims, int32_t step,
                   const std::vector<float>& values) {
  const uint32_t flags = values.empty() ? TENSOR_FLAG_NO_STORAGE : 0;
  const void* src = values.empty() ? nullptr : values.data();
  const int32_t nd = static_cast<int32_t>(dims.size());
  std::vector<uint8_t> rec;
  if constexpr (std::is_same_v<R, Current>) {
    rec.resize(tensor_new(nullptr, 0, flags, nd, dims.data(), nullptr, DATATYPE_FLOAT32, src));
    tensor_new(rec.data(), static_cast<uint32_t>(rec.size()), flags, nd, dims.data(), nullptr, DATATYPE_FLOAT32, src);
    reinterpret_cast<Tensor*>(rec.data())->step_size = step;
  } else {
    rec.resize(tensor_new_v2p1(nullptr, 0, flags, nd, dims.data(), nullptr, DATATYPE_FLOAT32, src));
    tensor_new_v2p1(rec.data(), static_cast<uint32_t>(rec.size()), flags, nd, dims.data(), nullptr,
                    DATATYPE_FLOAT32, src);
    reinterpret_cast<Tensor_V2P1*>(rec.data())->step_size = step;
  }
  return b.raw_tensor(rec);
}

struct LstmCase {
  Layout layout;
  int H, I;
  bool initial_states;
  bool trace;
  int32_t gate_step;  // concat: the gate buffer's; vanilla: gx's
  int32_t gh_step;    // vanilla: gh's
  uint32_t flags;     // vanilla: kernel transposes
  bool wb;            // vanilla: input bias present
};

const LstmCase kCases[] = {
    {Layout::kConcat, 4, 3, false, false, 1, 1, 0, true},
    {Layout::kConcat, 5, 7, true, false, 1, 1, 0, true},
    {Layout::kConcat, 3, 2, true, true, 1, 1, 0, true},     // 12H trace buffer
    {Layout::kConcat, 6, 1, false, false, 2, 1, 0, true},   // gate buffer step 2
    {Layout::kConcat, 1, 0, false, false, 1, 1, 0, true},   // no input values
    {Layout::kVanilla, 4, 3, false, false, 1, 1, 0, true},
    {Layout::kVanilla, 5, 6, true, false, 1, 1, 0, false},  // no Wb
    {Layout::kVanilla, 3, 4, true, true, 1, 1, 0, true},    // trace buffer (input 12)
    {Layout::kVanilla, 4, 2, false, false, 1, 2, 0, true},  // gh step 2
    {Layout::kVanilla, 3, 5, true, false, 1, 1, RNN_FLAG_TRANS_A, true},
    {Layout::kVanilla, 2, 3, false, false, 1, 1, RNN_FLAG_TRANS_A | RNN_FLAG_TRANS_B | RNN_FLAG_TRANS_C, true},
};

struct LstmNet {
  int x = -1, out = -1, c = -1, trace = -1;
  LstmWeights wt;
  std::vector<float> init_h, init_c;
};

template <class R>
LstmNet build(vokb::NetBuilder& b, const LstmCase& k, uint32_t seed) {
  LstmNet n;
  const int H = k.H, I = k.I, G = 4 * H;
  n.wt.H = H;
  n.wt.I = I;
  n.wt.trans_a = k.flags & RNN_FLAG_TRANS_A;
  n.x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, std::vector<float>(I, 0.0f));
  if (k.initial_states) {
    n.init_h = random_floats(H, seed + 10);
    n.init_c = random_floats(H, seed + 11);
  }
  if (k.layout == Layout::kConcat) {
    n.wt.w = random_floats(static_cast<size_t>(G) * (H + I), seed);
    n.wt.bias = random_floats(G, seed + 1);
    const int w = b.tensor({G, H + I}, DATATYPE_FLOAT32, n.wt.w);
    const int bias = b.tensor({G}, DATATYPE_FLOAT32, n.wt.bias);
    n.c = b.planned({1}, DATATYPE_FLOAT32);
    int gates;
    if (k.trace) gates = n.trace = b.tensor({12, 1, H}, DATATYPE_FLOAT32, std::vector<float>(12 * H, 0.0f));
    else if (k.gate_step != 1) gates = stepped_tensor<R>(b, {1}, k.gate_step, {});
    else gates = b.planned({1}, DATATYPE_FLOAT32);
    const int buf = b.planned({1}, DATATYPE_FLOAT32);
    std::vector<int> ins = {n.x, w, bias, n.c, gates, buf};
    if (k.initial_states) {
      ins.push_back(b.tensor({1, 1, H}, DATATYPE_FLOAT32, n.init_h));
      ins.push_back(b.tensor({1, 1, H}, DATATYPE_FLOAT32, n.init_c));
      ins.push_back(b.planned({1}, DATATYPE_FLOAT32));
      ins.push_back(-1);
    }
    n.out = b.planned({1}, DATATYPE_FLOAT32);
    b.layer(Rev<R>::record(k.flags, H, I, RNN_LAYOUT_CONCAT), ins, {n.out});
  } else {
    n.wt.w = random_floats(static_cast<size_t>(G) * I, seed);
    n.wt.r = random_floats(static_cast<size_t>(G) * H, seed + 2);
    if (k.wb) n.wt.wb = random_floats(G, seed + 3);
    n.wt.rb = random_floats(G, seed + 4);
    const int w = b.tensor(n.wt.trans_a ? std::vector<int32_t>{1, I, G} : std::vector<int32_t>{1, G, I},
                           DATATYPE_FLOAT32, n.wt.w);
    const int r = b.tensor(n.wt.trans_a ? std::vector<int32_t>{1, H, G} : std::vector<int32_t>{1, G, H},
                           DATATYPE_FLOAT32, n.wt.r);
    const int wb = k.wb ? b.tensor({G}, DATATYPE_FLOAT32, n.wt.wb) : -1;
    const int rb = b.tensor({G}, DATATYPE_FLOAT32, n.wt.rb);
    const int init_c = k.initial_states ? b.tensor({1, 1, H}, DATATYPE_FLOAT32, n.init_c) : -1;
    const int init_h = k.initial_states ? b.tensor({1, 1, H}, DATATYPE_FLOAT32, n.init_h) : -1;
    n.c = b.planned({1}, DATATYPE_FLOAT32);
    const int gx = k.gate_step != 1 ? stepped_tensor<R>(b, {1}, k.gate_step, {}) : b.planned({1}, DATATYPE_FLOAT32);
    const int gh = k.gh_step != 1 ? stepped_tensor<R>(b, {1}, k.gh_step, {}) : b.planned({1}, DATATYPE_FLOAT32);
    const int vec = b.planned({1}, DATATYPE_FLOAT32);
    if (k.trace) n.trace = b.tensor({12 * H}, DATATYPE_FLOAT32, std::vector<float>(12 * H, 0.0f));
    n.out = b.planned({1}, DATATYPE_FLOAT32);
    b.layer(Rev<R>::record(k.flags, H, I, RNN_LAYOUT_VANILLA),
            {n.x, w, r, wb, rb, init_c, init_h, -1, n.c, gx, gh, vec, n.trace}, {n.out});
  }
  b.inputs({n.x});
  b.outputs({n.out});
  return n;
}

template <class R>
LstmState initial_state(const LstmCase& k, const LstmNet& n) {
  LstmState s{std::vector<double>(k.H, 0.0), std::vector<double>(k.H, 0.0)};
  const bool applied =
      k.initial_states && (k.layout == Layout::kVanilla || Rev<R>::kConcatUsesStoredInitialStates);
  if (applied) {
    s.h.assign(n.init_h.begin(), n.init_h.end());
    s.c.assign(n.init_c.begin(), n.init_c.end());
  }
  return s;
}

void expect_state(const std::vector<float>& got, const std::vector<double>& want, const char* what) {
  ASSERT_GE(got.size(), want.size()) << what;
  // float sums of at most a dozen terms of magnitude <= 0.5 per gate, carried over a few steps
  for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 2e-5) << what << " " << j;
}

template <class R>
class LstmLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(LstmLayer, Revisions);

constexpr int kFrames = 5;

TYPED_TEST(LstmLayer, StepsMatchReferenceWithStateCarriedAndReset) {
  using R = TypeParam;
  uint32_t seed = 100;
  for (const LstmCase& k : kCases) {
    seed += 20;
    SCOPED_TRACE(testing::Message() << (k.layout == Layout::kConcat ? "concat" : "vanilla") << " H " << k.H << " I "
                                    << k.I << " init " << k.initial_states << " trace " << k.trace << " flags "
                                    << k.flags);
    vokb::NetBuilder b(R::kRev);
    const LstmNet n = build<R>(b, k, seed);
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    std::vector<std::vector<float>> xs;
    for (int f = 0; f < kFrames; ++f) xs.push_back(random_floats(k.I, seed + 50 + f, 1.0f));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "after load" : "after re-init");
      if (round == 1) {
        ASSERT_EQ(net.reinit(), 0);
      }
      LstmState s = initial_state<R>(k, n);
      for (int f = 0; f < kFrames; ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        std::copy(xs[f].begin(), xs[f].end(), static_cast<float*>(net.tensor(n.x)->data));
        const std::vector<double> c_prev = s.c;
        ref_step(k.layout, n.wt, xs[f], k.gate_step, k.gh_step, s);
        ASSERT_EQ(net.pass(), 0);
        expect_state(values_of(net.tensor(n.out)), s.h, "h");
        expect_state(values_of(net.tensor(n.c)), s.c, "c");
        if (k.trace) {
          // Block 8 keeps c_prev, block 11 tanh of the new c.
          const std::vector<float> t = values_of(net.tensor(n.trace));
          for (int j = 0; j < k.H; ++j) {
            EXPECT_NEAR(t[8 * k.H + j], c_prev[j], 2e-5);
            EXPECT_NEAR(t[11 * k.H + j], std::tanh(s.c[j]), 2e-5);
          }
        }
      }
      EXPECT_EQ(R::forward_count(net.layer(0)), kFrames);
    }
    EXPECT_EQ(static_cast<int64_t>(net.tensor(n.out)->num_elems), k.H);
  }
}

// With all weights and biases 0 the first step gives g = 0, i = o = f = 0.5, c = 0, h = 0; the
// concatenated case H = I = 1 with row g reading x = 2 gives c = 0.5 tanh 2 and
// h = 0.5 tanh(0.5 tanh 2), and its second step uses both.
TYPED_TEST(LstmLayer, ConcatenatedWorkedExamples) {
  using R = TypeParam;
  struct Example {
    std::vector<float> w;
    std::vector<double> c1, h1;
  };
  const double c1 = 0.5 * std::tanh(2.0);
  const Example examples[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0.0}, {0.0}},
      {{0, 1, 0, 0, 0, 0, 0, 0}, {c1}, {0.5 * std::tanh(c1)}},
  };
  for (const Example& e : examples) {
    vokb::NetBuilder b(R::kRev);
    const int x = b.tensor({1, 1, 1}, DATATYPE_FLOAT32, std::vector<float>{2.0f});
    const int w = b.tensor({4, 2}, DATATYPE_FLOAT32, e.w);
    const int bias = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>(4, 0.0f));
    const int c = b.planned({1}, DATATYPE_FLOAT32);
    const int gates = b.planned({1}, DATATYPE_FLOAT32);
    const int buf = b.planned({1}, DATATYPE_FLOAT32);
    const int out = b.planned({1}, DATATYPE_FLOAT32);
    b.layer(Rev<R>::record(0, 1, 1, RNN_LAYOUT_CONCAT), {x, w, bias, c, gates, buf}, {out});
    b.inputs({x});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    expect_state(values_of(net.tensor(c)), e.c1, "c");
    expect_state(values_of(net.tensor(out)), e.h1, "h");
    EXPECT_NEAR(values_of(net.tensor(gates))[2], 0.5, 1e-7);  // block o: sigmoid(0)
    LstmWeights wt;
    wt.H = wt.I = 1;
    wt.w = e.w;
    wt.bias = {0, 0, 0, 0};
    LstmState s{e.h1, e.c1};
    ref_step(Layout::kConcat, wt, {2.0f}, 1, 1, s);
    ASSERT_EQ(net.pass(), 0);
    expect_state(values_of(net.tensor(c)), s.c, "c, second step");
    expect_state(values_of(net.tensor(out)), s.h, "h, second step");
  }
}

// Refusals: a layout that does not exist, a record too short for its fields, tensors too
// small for the cell, and a layer missing a required tensor.
TYPED_TEST(LstmLayer, UnknownLayoutFailsTheLoad) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int x = b.tensor({1, 1, 1}, DATATYPE_FLOAT32, std::vector<float>{0});
  const int out = b.planned({1}, DATATYPE_FLOAT32);
  b.layer(Rev<R>::record(0, 1, 1, 2), {x, x, x, x, x, x}, {out});
  b.inputs({x});
  b.outputs({out});
  std::vector<uint8_t> blob = b.assemble(4096);
  LogCapture log;
  uint8_t* cursor = blob.data();
  if constexpr (std::is_same_v<R, Current>)
    EXPECT_EQ(network_load(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
  else
    EXPECT_EQ(network_load_v2p1(&cursor, static_cast<uint32_t>(blob.size())), nullptr);
  EXPECT_TRUE(log.has("Quill", Rev<R>::bad_layout_text())) << log.dump();
}

// Input counts that do not match the layout and a first input dimension other than 1 are
// logged at load; the network still loads.
TYPED_TEST(LstmLayer, LoadLogsCountsAndShapesThatDoNotMatch) {
  using R = TypeParam;
  constexpr bool cur = std::is_same_v<R, Current>;
  struct Row {
    int layout, inputs, x_dim0;
    const char* text;
  };
  const Row rows[] = {
      {RNN_LAYOUT_VANILLA, 12, 1,
       cur ? "assert(layer_get_input_count(layer) == 13) FAILED\n" : "assert(info->inputs->count == 13) FAILED\n"},
      {RNN_LAYOUT_CONCAT, 7, 1,
       cur ? "assert((layer_get_input_count(layer) == 6) || (layer_get_input_count(layer) == 10)) FAILED\n"
           : "assert((info->inputs->count == 6) || (info->inputs->count == 10)) FAILED\n"},
      {RNN_LAYOUT_CONCAT, 6, 2,
       cur ? "assert(input->dims[0] == 1) FAILED\n" : "assert(layer->layer.input->dims[0] == 1) FAILED\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    vokb::NetBuilder b(R::kRev);
    const int x = b.tensor({row.x_dim0, 1, 1}, DATATYPE_FLOAT32, std::vector<float>(row.x_dim0, 0.0f));
    const int out = b.planned({1}, DATATYPE_FLOAT32);
    b.layer(Rev<R>::record(0, 1, 1, row.layout), std::vector<int>(row.inputs, x), {out});
    b.inputs({x});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(4096);
    LogCapture log;
    EXPECT_NE(R::load(blob), nullptr);
    EXPECT_TRUE(log.has("Quill", row.text)) << log.dump();
  }
}

TYPED_TEST(LstmLayer, RecordsTooShortForTheirFieldsAreRefused) {
  using R = TypeParam;
  LogCapture quiet;
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(Rev<R>::record(0, 2, 2, RNN_LAYOUT_CONCAT), {2, 16, 8, 2, 8, 4}));
}

struct Misfit {
  const char* what;
  Layout layout;
  int H, I;
  int w_rows;  // rows of W actually stored (4H fits)
  bool drop_state;
};
const Misfit kMisfits[] = {
    {"concat W one row short", Layout::kConcat, 3, 2, 11, false},
    {"vanilla W one row short", Layout::kVanilla, 3, 2, 11, false},
    {"concat no cells", Layout::kConcat, 0, 2, 0, false},
    {"vanilla negative cells", Layout::kVanilla, -2, 2, 0, false},
    {"concat without cell state", Layout::kConcat, 2, 2, 8, true},
    {"vanilla without cell state", Layout::kVanilla, 2, 2, 8, true},
};

// Every refused shape fails the pass (an error result), never touching memory past a tensor.
TYPED_TEST(LstmLayer, TensorsThatDoNotFitFailThePass) {
  using R = TypeParam;
  for (const Misfit& m : kMisfits) {
    SCOPED_TRACE(m.what);
    const int H = m.H, I = m.I, hp = H > 0 ? H : 1;
    vokb::NetBuilder b(R::kRev);
    const int x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, random_floats(I, 1));
    const int out = b.planned({1}, DATATYPE_FLOAT32);
    const int c = m.drop_state ? -1 : b.planned({1}, DATATYPE_FLOAT32);
    if (m.layout == Layout::kConcat) {
      const int w = b.tensor({m.w_rows > 0 ? m.w_rows : 1, hp + I}, DATATYPE_FLOAT32,
                             random_floats(static_cast<size_t>(m.w_rows > 0 ? m.w_rows : 1) * (hp + I), 2));
      const int bias = b.tensor({4 * hp}, DATATYPE_FLOAT32, random_floats(4 * hp, 3));
      b.layer(Rev<R>::record(0, H, I, RNN_LAYOUT_CONCAT),
              {x, w, bias, c, b.planned({4 * hp}, DATATYPE_FLOAT32), b.planned({hp + I}, DATATYPE_FLOAT32)}, {out});
    } else {
      const int rows = m.w_rows > 0 ? m.w_rows : 1;
      const int w = b.tensor({1, rows, I}, DATATYPE_FLOAT32, random_floats(static_cast<size_t>(rows) * I, 2));
      const int r = b.tensor({1, 4 * hp, hp}, DATATYPE_FLOAT32, random_floats(4 * hp * hp, 4));
      const int rb = b.tensor({4 * hp}, DATATYPE_FLOAT32, random_floats(4 * hp, 5));
      std::vector<int> ins = {x, w, r, -1, rb, -1, -1, -1, c};
      for (int i = 0; i < 3; ++i) ins.push_back(b.planned({4 * hp}, DATATYPE_FLOAT32));
      ins.push_back(-1);
      b.layer(Rev<R>::record(0, H, I, RNN_LAYOUT_VANILLA), ins, {out});
    }
    b.inputs({x});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(8192);
    LogCapture log;
    typename R::Net* net = R::load(blob);
    ASSERT_NE(net, nullptr);
    std::vector<uint64_t> scratch(1024, 0);
    ASSERT_TRUE(R::set_scratch(net, scratch.data(), 8192));
    R::init(net);
    EXPECT_EQ(R::forward(net), nullptr);
    EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
  }
}

TEST(LstmLayerCurrent, IntegerWeightsAreLoggedAndLeaveTheGatesToTheBias) {
  // Concatenated, H = 1, I = 1: the gates hold only the bias (0), so g = 0 and c = h = 0.
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int x = b.tensor({1, 1, 1}, DATATYPE_FLOAT32, std::vector<float>{2.0f});
  const int w = b.tensor({4, 2}, DATATYPE_INT16, std::vector<int16_t>{0, 1, 0, 0, 0, 0, 0, 0});
  const int bias = b.tensor({4}, DATATYPE_FLOAT32, std::vector<float>{0.25f, 0, 0, 0});
  const int c = b.planned({1}, DATATYPE_FLOAT32);
  const int gates = b.tensor({4, 1, 1}, DATATYPE_FLOAT32, std::vector<float>{0, 0, 0, 0});
  const int buf = b.planned({1}, DATATYPE_FLOAT32);
  const int out = b.planned({1}, DATATYPE_FLOAT32);
  b.layer(vokb::make_record(lstm_new, 0u, 1, 1, RNN_LAYOUT_CONCAT), {x, w, bias, c, gates, buf}, {out});
  b.inputs({x});
  b.outputs({out});
  revnet::RevNet<Current> net(b);
  ASSERT_TRUE(net.ok());
  LogCapture log;
  ASSERT_EQ(net.pass(), 0);
  EXPECT_TRUE(log.has("Quill", "Not supported GEMM inputs A:5, B:1!!!")) << log.dump();
  const double c1 = 0.5 * std::tanh(0.25);  // g = tanh(0 + 0.25), i = f = o = 0.5, c_prev = 0
  expect_state(values_of(net.tensor(c)), {c1}, "c");
  expect_state(values_of(net.tensor(out)), {0.5 * std::tanh(c1)}, "h");
}

TEST(LstmLayerCurrent, ConstructorsAnswerTheSizeQuery) {
  uint32_t size = 0;
  EXPECT_EQ(lstm_new(nullptr, &size, 0, 1, 1, 0), nullptr);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(lstm_new_v2p1(nullptr, &size, 0, 1, 1, 0, 0), nullptr);
  EXPECT_EQ(size, 144u);
  const std::vector<uint8_t> rec = vokb::make_record(lstm_new_v2p1, 0x6u, 8, 3, RNN_LAYOUT_VANILLA, 9u);
  const Lstm_V2P1* l = reinterpret_cast<const Lstm_V2P1*>(rec.data());
  EXPECT_EQ(l->base.type, kLayerTypeLstm);
  EXPECT_EQ(l->base.size, 144u);
  EXPECT_EQ(l->base.word, 9u);
  EXPECT_EQ(l->base.flags, 0x6u);
  EXPECT_EQ(l->num_nodes, 8);
  EXPECT_EQ(l->num_inputs, 3);
  EXPECT_EQ(l->layout_type, RNN_LAYOUT_VANILLA);
}

// The forward count saturates: a stream longer than the 16-bit count never re-applies the
// initial states.
TEST(LstmLayerCurrent, ForwardCountSaturatesInsteadOfRestartingTheSequence) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const LstmCase k = {Layout::kConcat, 2, 1, true, false, 1, 1, 0, true};
  build<Current>(b, k, 7);
  revnet::RevNet<Current> net(b);
  ASSERT_TRUE(net.ok());
  net.layer(0)->forward_count = INT16_MAX - 1;
  for (int f = 0; f < 3; ++f) ASSERT_EQ(net.pass(), 0);
  EXPECT_EQ(net.layer(0)->forward_count, INT16_MAX);
}

// Fuzz seeds of fuzz/network_load_fuzz (first byte 0: current revision, 1: revision 2.1): with
// VOK_WRITE_FUZZ_SEEDS naming a directory, the small networks below are written there.
TEST(LstmFuzzSeeds, SmallNetworksOfBothLayouts) {
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  struct Seed {
    const char* name;
    vokb::Revision rev;
    LstmCase k;
  };
  const Seed seeds[] = {
      {"lstm_concat_current", vokb::Revision::kCurrent, {Layout::kConcat, 2, 2, true, false, 1, 1, 0, true}},
      {"lstm_vanilla_current", vokb::Revision::kCurrent, {Layout::kVanilla, 2, 2, true, true, 1, 2, 0, true}},
      {"lstm_concat_v2p1", vokb::Revision::kV2P1, {Layout::kConcat, 2, 2, false, true, 1, 1, 0, true}},
      {"lstm_vanilla_v2p1", vokb::Revision::kV2P1, {Layout::kVanilla, 2, 3, true, false, 1, 1, RNN_FLAG_TRANS_A, false}},
  };
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    vokb::NetBuilder b(s.rev);
    if (s.rev == vokb::Revision::kCurrent) build<Current>(b, s.k, 3);
    else build<V2P1>(b, s.k, 3);
    const std::vector<uint8_t> blob = b.finish();
    ASSERT_FALSE(blob.empty()) << b.error();
    EXPECT_LT(blob.size() + 1, 8192u);
    if (!dir) continue;
    std::ofstream f(std::string(dir) + "/" + s.name, std::ios::binary);
    const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
    f.write(&rev, 1);
    f.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    ASSERT_TRUE(f.good());
  }
}

}  // namespace
