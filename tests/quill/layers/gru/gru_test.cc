// GRU, RNN and SVDRNN layers of both revisions in networks built by the model builder, run
// over several frames with the state carried and after a re-init, against double-precision
// references computed here: the GRU's two formulations (vanilla in the current revision,
// concatenated in 2.1), both RNN layouts and activations, SVDRNN's rank-R products; the
// starts from zeros that no stored state supplies; the refusals; the fuzz seeds.
#include "quill/layers/gru/gru.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "model_builder.h"
#include "quill/layers/activation/activation.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;
using Vec = std::vector<double>;

// The fixed seed makes a run repeatable, and the references read the same vectors the tensors are
// built from, so the actual numbers never matter. Values lie in [-scale, scale). A count of 0
// gives an empty vector, which the cases with I = 0 rely on for W and x.
std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Copies all num_elems elements out, so the result may be longer than the reference vector it is
// compared with. The data is read as float without a look at the tensor's type, so the caller must
// pass a float tensor. A template because the two revisions have different tensor structs.
template <class T>
std::vector<float> values_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

template <class T>
void set_values(T* t, const std::vector<float>& v) {
  std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// y = M v + b for an M stored rows x K (row-major), b optional; rows from `first`.
Vec matvec(const std::vector<float>& m, int rows, int K, const Vec& v, const std::vector<float>& b = {},
           int first = 0) {
  // The bias is indexed by first + r just like the matrix, so a call that starts at a later block
  // also gets that block's bias: with H = 4, first = 8 reads rows 8 to 11 of the matrix and
  // entries 8 to 11 of b. With K = 0 the inner loop does nothing and y is the bias alone.
  Vec y(rows, 0.0);
  for (int r = 0; r < rows; ++r) {
    double s = b.empty() ? 0.0 : b[first + r];
    for (int k = 0; k < K; ++k) s += static_cast<double>(m[static_cast<size_t>(first + r) * K + k]) * v[k];
    y[r] = s;
  }
  return y;
}

Vec as_double(const std::vector<float>& v) { return Vec(v.begin(), v.end()); }

// Only the first want.size() values are compared; extra elements in got are ignored, too few are a
// failure. The ASSERT returns from this helper only, so the calling test goes on after it.
void expect_values(const std::vector<float>& got, const Vec& want, const char* what) {
  ASSERT_GE(got.size(), want.size()) << what;
  // float sums of at most a dozen terms of magnitude <= 0.5, carried over a few steps
  for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 2e-5) << what << " " << j;
}

// A float tensor whose step_size is `step` (planned when `values` is empty).
template <class R>
int stepped_tensor(vokb::NetBuilder& b, const std::vector<int32_t>& dims, int32_t step,
                   const std::vector<float>& values = {}) {
  const uint32_t flags = values.empty() ? TENSOR_FLAG_NO_STORAGE : 0;
  const void* src = values.empty() ? nullptr : values.data();
  const int32_t nd = static_cast<int32_t>(dims.size());
  std::vector<uint8_t> rec;
  if constexpr (std::is_same_v<R, Current>) {
    // A first call with a null buffer yields the record's size, the second writes the record into
    // the buffer of that size. The constructor takes no step argument, so step_size is patched
    // into the finished record before it goes to the builder.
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

// The blob is a by-value copy that dies when the function returns, so whatever the load does to
// the bytes stays out of the caller's vector, and the returned pointer is only tested for null,
// never kept.
template <class R>
bool loads(std::vector<uint8_t> blob) {
  return R::load(blob) != nullptr;
}

constexpr int kFrames = 5;

// Runs `frames` passes twice (after load, after a re-init), writing frame f's x first and
// checking h against `step(f, h)` each time; `start()` gives h before the first step.
template <class R, class Start, class Step>
void run_frames(revnet::RevNet<R>& net, int x, int out, const std::vector<std::vector<float>>& xs, Start start,
                Step step) {
  // The second round repeats the same frames with the same expectations, so it passes only if the
  // re-init drops the state the first round left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after load" : "after re-init");
    if (round == 1) {
      ASSERT_EQ(net.reinit(), 0);
    }
    Vec h = start();
    for (size_t f = 0; f < xs.size(); ++f) {
      SCOPED_TRACE(testing::Message() << "frame " << f);
      set_values(net.tensor(x), xs[f]);
      h = step(xs[f], h);
      ASSERT_EQ(net.pass(), 0);
      expect_values(values_of(net.tensor(out)), h, "h");
    }
    // The last layer is asked because a network may have other layers in front of the recurrent
    // one. The count must be the frames of this round alone: 5 after the second round and not 10,
    // so the re-init has to reset it.
    EXPECT_EQ(R::forward_count(net.layer(static_cast<int>(net.net()->layers->count) - 1)),
              static_cast<int64_t>(xs.size()));
  }
}

// Frame f draws from seed + f, so a call occupies kFrames consecutive seeds. The scale of 1 gives
// inputs of both signs up to magnitude 1, twice the range of the weights.
std::vector<std::vector<float>> frames_of(int I, uint32_t seed) {
  std::vector<std::vector<float>> xs;
  for (int f = 0; f < kFrames; ++f) xs.push_back(random_floats(I, seed + f, 1.0f));
  return xs;
}

// ==== GRU, current revision (vanilla form) ====

struct GruCase {
  int H, I;
  bool reset_after, wb, rb, initial_h;
  int32_t gx_step, gh_step;
};
// The reference applies gh_step only in its reset_after branch, so the rows with reset_after false
// keep it at 1. The row with I = 0 has an empty W and an empty x: the input product is then just
// Wb and the state evolves through R alone.
const GruCase kGruCases[] = {
    {4, 3, true, true, true, false, 1, 1},   {4, 3, false, true, true, false, 1, 1},
    {5, 2, true, false, false, true, 1, 1},  {3, 6, false, false, true, true, 1, 1},
    {2, 1, true, true, true, true, 2, 3},    {3, 2, false, true, false, false, 2, 1},  // gh unscaled here
    {1, 0, false, true, true, false, 1, 1},
};

// Host copies of what goes into the tensors, for the reference to read. w and r hold 3H rows in
// three blocks of H, in the order z, r, candidate, and the biases are split the same way. An empty
// vector means that the tensor is absent, which matvec treats as a zero bias.
struct GruWeights {
  int H, I;
  std::vector<float> w, wb, r, rb, init_h;
};

// One vanilla step: z, r, n blocks; h = (1 - z) n + z h_prev.
Vec ref_gru(const GruCase& k, const GruWeights& g, const std::vector<float>& x, const Vec& h) {
  const int H = k.H;
  Vec gx = matvec(g.w, 3 * H, k.I, as_double(x), g.wb);
  for (double& v : gx) v *= k.gx_step;
  Vec out(H);
  // The two branches differ in where the reset gate acts. After the product, it scales R h + Rb,
  // bias included; before it, it scales h and the bias stays whole. With H = 1, R = 2, Rb = 1, h =
  // 3 and r = 0.5, the first gives 0.5 * (6 + 1) = 3.5 and the second 2 * 1.5 + 1 = 4.
  if (k.reset_after) {
    Vec gh = matvec(g.r, 3 * H, H, h, g.rb);
    for (double& v : gh) v *= k.gh_step;
    for (int j = 0; j < H; ++j) {
      const double z = sig(gx[j] + gh[j]), r = sig(gx[H + j] + gh[H + j]);
      const double n = std::tanh(gx[2 * H + j] + r * gh[2 * H + j]);
      out[j] = (1 - z) * n + z * h[j];
    }
  } else {
    // Only the z and r blocks can be computed here, because the candidate block needs the gated
    // state, which depends on the r block. The third block follows as a separate product starting
    // at row 2H.
    const Vec gh = matvec(g.r, 2 * H, H, h, g.rb);
    Vec rh(H);
    for (int j = 0; j < H; ++j) rh[j] = sig(gx[H + j] + gh[H + j]) * h[j];
    const Vec cand = matvec(g.r, H, H, rh, g.rb, 2 * H);
    for (int j = 0; j < H; ++j) {
      const double z = sig(gx[j] + gh[j]);
      out[j] = (1 - z) * std::tanh(gx[2 * H + j] + cand[j]) + z * h[j];
    }
  }
  return out;
}

struct GruNet {
  int x, out;
  GruWeights g;
};

// Adds one vanilla GRU layer to the builder and returns the tensor indices with the weights the
// reference needs. Each optional tensor has a seed of its own, so switching one off leaves the
// values of the others as they were. The position of an input in the list decides its role, so an
// absent one is passed as -1 and not left out.
GruNet build_gru(vokb::NetBuilder& b, const GruCase& k, uint32_t seed) {
  GruNet n{};
  const int H = k.H, I = k.I;
  n.g = {H, I, random_floats(3 * H * I, seed), {}, random_floats(3 * H * H, seed + 1), {}, {}};
  if (k.wb) n.g.wb = random_floats(3 * H, seed + 2);
  if (k.rb) n.g.rb = random_floats(3 * H, seed + 3);
  if (k.initial_h) n.g.init_h = random_floats(H, seed + 4);
  n.x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, std::vector<float>(I, 0.0f));
  const int w = b.tensor({3 * H, I}, DATATYPE_FLOAT32, n.g.w);
  const int wb = k.wb ? b.tensor({3 * H}, DATATYPE_FLOAT32, n.g.wb) : -1;
  const int r = b.tensor({3 * H, H}, DATATYPE_FLOAT32, n.g.r);
  const int rb = k.rb ? b.tensor({3 * H}, DATATYPE_FLOAT32, n.g.rb) : -1;
  const int h0 = k.initial_h ? b.tensor({1, 1, H}, DATATYPE_FLOAT32, n.g.init_h) : -1;
  const int gx = stepped_tensor<Current>(b, {1}, k.gx_step);
  const int gh = stepped_tensor<Current>(b, {1}, k.gh_step);
  // Declared with a single element although the tests expect H values from it: the load has to
  // give the output its real shape, and expect_values fails if it stays too short.
  n.out = b.planned({1}, DATATYPE_FLOAT32);
  b.layer(vokb::make_record(gru_new, 0u, H, I, 0, k.reset_after ? 1 : 0), {n.x, w, wb, r, rb, h0, gx, gh,
                                                                           b.planned({1}, DATATYPE_FLOAT32)},
          {n.out});
  b.inputs({n.x});
  b.outputs({n.out});
  return n;
}

TEST(GruLayerCurrent, VanillaStepsMatchReference) {
  uint32_t seed = 300;
  for (const GruCase& k : kGruCases) {
    // Weights take the seeds from seed to seed + 4 and the frames those from seed + 5 to seed + 9,
    // so a stride of 10 keeps the random streams of the cases apart.
    seed += 10;
    SCOPED_TRACE(testing::Message() << "H " << k.H << " I " << k.I << " reset_after " << k.reset_after << " h0 "
                                    << k.initial_h << " steps " << k.gx_step << "/" << k.gh_step);
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const GruNet n = build_gru(b, k, seed);
    revnet::RevNet<Current> net(b);
    ASSERT_TRUE(net.ok());
    // Pins which kernel the loader picked, since matching numbers alone would not show that the
    // float kernel ran.
    EXPECT_EQ(net.layer(0)->forward, &gru_forward_vanilla_f32_f32_f32);
    run_frames(
        net, n.x, n.out, frames_of(k.I, seed + 5),
        [&] { return k.initial_h ? as_double(n.g.init_h) : Vec(k.H, 0.0); },
        [&](const std::vector<float>& x, const Vec& h) { return ref_gru(k, n.g, x, h); });
  }
}

// All weights 0: z = r = 0.5 and n = 0, so every step halves h; reset_after makes no
// difference when R's candidate rows and Rb's candidate block are 0.
TEST(GruLayerCurrent, ZeroWeightsHalveTheStateEitherWay) {
  for (int reset_after = 0; reset_after < 2; ++reset_after) {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int H = 3, I = 2;
    const std::vector<float> h0 = {1.0f, -0.5f, 0.25f};
    const int x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, std::vector<float>{0.3f, -0.7f});
    const int w = b.tensor({3 * H, I}, DATATYPE_FLOAT32, std::vector<float>(3 * H * I, 0.0f));
    const int r = b.tensor({3 * H, H}, DATATYPE_FLOAT32, std::vector<float>(3 * H * H, 0.0f));
    const int init = b.tensor({H}, DATATYPE_FLOAT32, h0);
    const int out = b.planned({1}, DATATYPE_FLOAT32);
    b.layer(vokb::make_record(gru_new, 0u, H, I, 0, reset_after),
            {x, w, -1, r, -1, init, b.planned({1}, DATATYPE_FLOAT32), b.planned({1}, DATATYPE_FLOAT32), -1}, {out});
    b.inputs({x});
    b.outputs({out});
    revnet::RevNet<Current> net(b);
    ASSERT_TRUE(net.ok());
    Vec want = as_double(h0);
    // The expected state is 0.5 * 0 + 0.5 * h, so the first cell goes 1, 0.5, 0.25, 0.125 over the
    // three passes. The input is non-zero but has no effect because W is 0.
    for (int f = 0; f < 3; ++f) {
      for (double& v : want) v *= 0.5;
      ASSERT_EQ(net.pass(), 0);
      expect_values(values_of(net.tensor(out)), want, "h");
    }
  }
}

TEST(GruLayerCurrent, LoaderRefusesNonFloatTensors) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int x = b.tensor({1, 1, 2}, DATATYPE_FLOAT32, std::vector<float>{1, 2});
  // W is the only tensor of another type here; its shape [3H, I] = [3, 2] is right for H = 1 and I
  // = 2, so the type is what the load refuses.
  const int w = b.tensor({3, 2}, DATATYPE_INT16, std::vector<int16_t>(6, 1));
  const int r = b.tensor({3, 1}, DATATYPE_FLOAT32, std::vector<float>(3, 0));
  const int out = b.planned({1}, DATATYPE_FLOAT32);
  const std::vector<int> ins = {x, w, -1, r, -1, -1, b.planned({1}, DATATYPE_FLOAT32), b.planned({1}, DATATYPE_FLOAT32)};
  b.layer(vokb::make_record(gru_new, 0u, 1, 2, 0, 0), ins, {out});
  b.inputs({x});
  b.outputs({out});
  LogCapture quiet;
  EXPECT_FALSE(loads<Current>(b.assemble(4096)));
  // The loader without checks takes it.
  const LayerEntry* loaders = nullptr;
  const int32_t count = layer_get_all_loaders(&loaders);
  // The library's loader table is const, so a copy is patched: only the GRU entry gets another
  // load function. That the same network then loads shows that the refusal above came from the
  // type check of the registered loader and not from a malformed blob.
  std::vector<LayerEntry> table(loaders, loaders + count);
  for (LayerEntry& e : table)
    if (e.type == static_cast<int32_t>(kLayerTypeGru)) e.load = gru_load_f32_f32_f32;
  std::vector<uint8_t> blob = b.assemble(4096);
  // The load takes the address of a cursor, so it gets a separate pointer and not the vector's
  // own. The blob is assembled anew because the one used above was handed to the earlier load.
  uint8_t* c = blob.data();
  EXPECT_NE(network_load_by_loaders(&c, static_cast<uint32_t>(blob.size()), table.data(), count), nullptr);
}

// ==== GRU, revision 2.1 (concatenated form) ====

struct Gru21Case {
  int H, I;
};
const Gru21Case kGru21Cases[] = {{4, 3}, {1, 1}, {6, 2}, {3, 0}};

TEST(GruLayerV2P1, ConcatenatedStepsMatchReference) {
  uint32_t seed = 500;
  for (const Gru21Case& k : kGru21Cases) {
    seed += 10;
    SCOPED_TRACE(testing::Message() << "H " << k.H << " I " << k.I);
    const int H = k.H, K = k.H + k.I;
    const auto gw = random_floats(2 * H * K, seed), gb = random_floats(2 * H, seed + 1),
               cw = random_floats(H * K, seed + 2), cb = random_floats(H, seed + 3);
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    const int x = b.tensor({1, 1, k.I}, DATATYPE_FLOAT32, std::vector<float>(k.I, 0.0f), 0, "x");
    const std::vector<int> ins = {x,
                                  b.tensor({2 * H, K}, DATATYPE_FLOAT32, gw, 0, "gate_w"),
                                  b.tensor({2 * H}, DATATYPE_FLOAT32, gb, 0, "gate_b"),
                                  b.tensor({H, K}, DATATYPE_FLOAT32, cw, 0, "cand_w"),
                                  b.tensor({H}, DATATYPE_FLOAT32, cb, 0, "cand_b"),
                                  b.planned({H}, DATATYPE_FLOAT32, 0, "cand"),
                                  b.planned({2 * H}, DATATYPE_FLOAT32, 0, "gates"),
                                  b.planned({K}, DATATYPE_FLOAT32, 0, "buf")};
    const int out = b.planned({1}, DATATYPE_FLOAT32, 0, "h");
    b.layer(vokb::make_record(gru_new_v2p1, 0u, H, k.I, 0u), ins, {out}, "gru");
    b.inputs({x});
    b.outputs({out});
    revnet::RevNet<V2P1> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net.tensor(out)->dims[1], 1);  // [1, P, H]
    run_frames(
        net, x, out, frames_of(k.I, seed + 5), [&] { return Vec(H, 0.0); },
        [&](const std::vector<float>& xv, const Vec& h) {
          // The order matters: the gates are computed from the unmodified [h; x], then the state
          // part of the same buffer is scaled by the reset gate, and only then is the candidate
          // computed from it. The x part is never scaled.
          Vec buf = h;
          buf.insert(buf.end(), xv.begin(), xv.end());
          const Vec gates = matvec(gw, 2 * H, K, buf, gb);
          for (int i = 0; i < H; ++i) buf[i] *= sig(gates[i]);
          const Vec cand = matvec(cw, H, K, buf, cb);
          Vec out_h(H);
          for (int i = 0; i < H; ++i) {
            // The gate blocks are stacked the other way round from the vanilla form: rows 0 to H -
            // 1 are the reset gate, rows H to 2H - 1 the update gate z. As there, z is the share
            // of the old state that is kept.
            const double z = sig(gates[H + i]);
            out_h[i] = z * h[i] + (1 - z) * std::tanh(cand[i]);
          }
          return out_h;
        });
  }
}

TEST(GruLayerV2P1, ShortCandidateWeightsFailThePass) {
  vokb::NetBuilder b(vokb::Revision::kV2P1);
  const int H = 2, K = 3;
  const int x = b.tensor({1, 1, 1}, DATATYPE_FLOAT32, std::vector<float>{1}, 0, "x");
  const std::vector<int> ins = {x,
                                b.tensor({2 * H, K}, DATATYPE_FLOAT32, random_floats(2 * H * K, 1), 0, "gw"),
                                b.tensor({2 * H}, DATATYPE_FLOAT32, random_floats(2 * H, 2), 0, "gb"),
                                b.tensor({H - 1, K}, DATATYPE_FLOAT32, random_floats((H - 1) * K, 3), 0, "cw"),
                                b.tensor({H}, DATATYPE_FLOAT32, random_floats(H, 4), 0, "cb"),
                                b.planned({H}, DATATYPE_FLOAT32, 0, "cand"),
                                b.planned({2 * H}, DATATYPE_FLOAT32, 0, "gates"),
                                b.planned({K}, DATATYPE_FLOAT32, 0, "buf")};
  const int out = b.planned({1}, DATATYPE_FLOAT32, 0, "h");
  b.layer(vokb::make_record(gru_new_v2p1, 0u, H, 1, 0u), ins, {out}, "gru");
  b.inputs({x});
  b.outputs({out});
  revnet::RevNet<V2P1> net(b);
  ASSERT_TRUE(net.ok());
  // Started after the load, so that the text checked below can only come from the pass.
  LogCapture log;
  EXPECT_EQ(net.pass(), -1);
  EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
}

// ==== RNN, both revisions ====

template <class R>
struct Rev;
// The specializations hide what differs between the revisions in the typed tests: the record
// constructors, where 2.1 takes one more trailing argument, and the wording of the log texts. The
// primary template has no body, so using a revision without a specialization does not compile.
template <>
struct Rev<Current> {
  static std::vector<uint8_t> rnn(uint32_t flags, int H, int I, int act, int layout) {
    return vokb::make_record(rnn_new, flags, H, I, act, layout);
  }
  static std::vector<uint8_t> svd(uint32_t flags, int H, int I, int act, int rank) {
    return vokb::make_record(svdrnn_new, flags, H, I, act, rank);
  }
  static const char* bad_layout_text() { return "unexpect RNN layout type"; }
  static const char* svd_count_text() { return "assert(layer_get_input_count(layer) == 17) FAILED\n"; }
};
template <>
struct Rev<V2P1> {
  static std::vector<uint8_t> rnn(uint32_t flags, int H, int I, int act, int layout) {
    return vokb::make_record(rnn_new_v2p1, flags, H, I, act, layout, 0u);
  }
  static std::vector<uint8_t> svd(uint32_t flags, int H, int I, int act, int rank) {
    return vokb::make_record(svdrnn_new_v2p1, flags, H, I, act, rank, 0u);
  }
  static const char* bad_layout_text() { return "assert(0 && \"unexpect RNN layout type\") FAILED\n"; }
  static const char* svd_count_text() { return "assert(info->inputs->count == 17) FAILED\n"; }
};

// An empty fixture that exists only to carry the revision: each TYPED_TEST on it is built and run
// once for Current and once for V2P1, with the revision as TypeParam.
template <class R>
class RnnLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(RnnLayer, Revisions);

// Every activation value other than RNN_ACTIVATION_RELU is treated as tanh, so a case with an
// unusual code expects the library to fall back to tanh too. The vector is taken by value and
// changed in place.
Vec activate(int activation, Vec v) {
  for (double& x : v) x = activation == RNN_ACTIVATION_RELU ? (x < 0 ? 0.0 : x) : std::tanh(x);
  return v;
}

// The concatenated layout has no separate gh product and its tests pass no transpose flag, so
// those rows leave gh_step at 1 and transpose at false; other values there would be ignored.
struct RnnCase {
  int layout, H, I, activation;
  bool initial_h;
  int32_t gh_step;  // vanilla: gh's step (h's is 1)
  bool transpose;   // vanilla: W and R stored transposed (flag bit 1)
};
const RnnCase kRnnCases[] = {
    {RNN_LAYOUT_VANILLA, 4, 3, 1, false, 1, false},  {RNN_LAYOUT_VANILLA, 4, 3, 0, true, 1, false},
    {RNN_LAYOUT_VANILLA, 3, 5, 7, false, 3, false},  {RNN_LAYOUT_VANILLA, 5, 2, 0, true, 1, true},
    {RNN_LAYOUT_CONCAT, 4, 3, 1, false, 1, false},   {RNN_LAYOUT_CONCAT, 3, 4, 0, true, 1, false},
    {RNN_LAYOUT_CONCAT, 2, 1, 7, true, 1, false},
};

// Vanilla: h = act(W x + Wb + s (R h_prev + Rb)), s the gh step; concatenated:
// h = act(W [h_prev; x] + bias). Without an initial h the first step starts from zeros.
TYPED_TEST(RnnLayer, StepsMatchReference) {
  using R = TypeParam;
  uint32_t seed = 700;
  for (const RnnCase& k : kRnnCases) {
    seed += 10;
    SCOPED_TRACE(testing::Message() << (k.layout == RNN_LAYOUT_CONCAT ? "concat" : "vanilla") << " H " << k.H << " I "
                                    << k.I << " act " << k.activation << " h0 " << k.initial_h << " gh step "
                                    << k.gh_step << " transposed " << k.transpose);
    const int H = k.H, I = k.I;
    vokb::NetBuilder b(R::kRev);
    const int x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, std::vector<float>(I, 0.0f));
    const auto h0 = random_floats(H, seed + 9);
    const int init = k.initial_h ? b.tensor({H}, DATATYPE_FLOAT32, h0) : -1;
    const int out = b.planned({1}, DATATYPE_FLOAT32);
    std::function<Vec(const std::vector<float>&, const Vec&)> step;
    // Declared outside the branches because `step` captures them by reference and is called from
    // run_frames, long after the branch that filled them has ended. Moving them into a branch
    // would leave the callback with dangling references.
    std::vector<float> w, r, wb, rb, bias;
    if (k.layout == RNN_LAYOUT_VANILLA) {
      w = random_floats(H * I, seed), r = random_floats(H * H, seed + 1);
      wb = random_floats(H, seed + 2), rb = random_floats(H, seed + 3);
      // Transposed (flag bit 1), the data is laid out K x M while the shape still says
      // [M, K], from which rnn_do_gemm takes the product's extents.
      auto stored = [&](const std::vector<float>& m, int rows, int cols) {
        // Element (i, j) moves from i * cols + j to j * rows + i. For the transposed case's W with
        // 5 rows and 2 columns, element (3, 1) goes from index 7 to index 8. The reference keeps
        // using the untransposed w and r.
        if (!k.transpose) return m;
        std::vector<float> t(m.size());
        for (int i = 0; i < rows; ++i)
          for (int j = 0; j < cols; ++j) t[static_cast<size_t>(j) * rows + i] = m[static_cast<size_t>(i) * cols + j];
        return t;
      };
      const int wt = b.tensor({1, H, I}, DATATYPE_FLOAT32, stored(w, H, I));
      const int rt = b.tensor({1, H, H}, DATATYPE_FLOAT32, stored(r, H, H));
      const int gh = stepped_tensor<R>(b, {1}, k.gh_step);
      // The one flag covers both W and R, so the two tensors must be stored in the same way.
      b.layer(Rev<R>::rnn(k.transpose ? RNN_FLAG_TRANS_A : 0, H, I, k.activation, k.layout),
              {x, wt, rt, b.tensor({H}, DATATYPE_FLOAT32, wb), b.tensor({H}, DATATYPE_FLOAT32, rb), init,
               b.planned({1}, DATATYPE_FLOAT32), gh, b.planned({1}, DATATYPE_FLOAT32)},
              {out});
      step = [&, H, I](const std::vector<float>& xv, const Vec& h) {
        const Vec gx = matvec(w, H, I, as_double(xv), wb), ghv = matvec(r, H, H, h, rb);
        Vec s(H);
        // The step multiplies the recurrent product after its bias was added, so Rb is scaled as
        // well: with a step of 3, R h = 0.2 and Rb = 0.1, the term is 0.9 and not 0.7.
        for (int j = 0; j < H; ++j) s[j] = gx[j] + k.gh_step * ghv[j];
        return activate(k.activation, s);
      };
    } else {
      w = random_floats(H * (H + I), seed), bias = random_floats(H, seed + 2);
      std::vector<int> ins = {x, b.tensor({1, H, H + I}, DATATYPE_FLOAT32, w), b.planned({H + I}, DATATYPE_FLOAT32),
                              b.tensor({H}, DATATYPE_FLOAT32, bias)};
      // Unlike the vanilla list, this one has no -1 for an absent initial state: the tensor is
      // left out and the list is 5 entries long in place of 6. The hidden-state tensor has to stay
      // the last one in both forms.
      if (k.initial_h) ins.push_back(init);
      ins.push_back(b.planned({1}, DATATYPE_FLOAT32));  // hidden-state tensor
      b.layer(Rev<R>::rnn(0, H, I, k.activation, k.layout), ins, {out});
      step = [&, H, I](const std::vector<float>& xv, const Vec& h) {
        Vec buf = h;
        buf.insert(buf.end(), xv.begin(), xv.end());
        return activate(k.activation, matvec(w, H, H + I, buf, bias));
      };
    }
    b.inputs({x});
    b.outputs({out});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    run_frames(
        net, x, out, frames_of(I, seed + 5), [&] { return k.initial_h ? as_double(h0) : Vec(H, 0.0); }, step);
  }
}

TYPED_TEST(RnnLayer, UnknownLayoutFailsTheLoad) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int x = b.tensor({1}, DATATYPE_FLOAT32, std::vector<float>{0});
  const int out = b.planned({1}, DATATYPE_FLOAT32);
  // Layout 2 is neither of the two known ones. One tensor serves as all five inputs since the
  // layout alone should decide the outcome, and the log text confirms that it did.
  b.layer(Rev<R>::rnn(0, 1, 1, 0, 2), {x, x, x, x, x}, {out});
  b.inputs({x});
  b.outputs({out});
  LogCapture log;
  EXPECT_FALSE(loads<R>(b.assemble(4096)));
  EXPECT_TRUE(log.has("Quill", Rev<R>::bad_layout_text())) << log.dump();
}

TYPED_TEST(RnnLayer, RecordsTooShortForTheirFieldsAreRefused) {
  using R = TypeParam;
  LogCapture quiet;
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(Rev<R>::rnn(0, 2, 2, 0, RNN_LAYOUT_VANILLA), {2, 4, 4}));
  EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(Rev<R>::svd(0, 2, 2, 0, 1), {2, 2, 2}));
}

// A weight matrix whose shape promises more than it holds, or a product buffer shorter than
// the cells, fails the pass.
TYPED_TEST(RnnLayer, ProductsThatDoNotFitFailThePass) {
  using R = TypeParam;
  // In both layouts the load is expected to accept the shapes; the mismatch is found when the
  // product is about to run and turns into a result of 1 from the layer and -1 from the pass.
  for (int layout : {RNN_LAYOUT_VANILLA, RNN_LAYOUT_CONCAT}) {
    SCOPED_TRACE(layout);
    vokb::NetBuilder b(R::kRev);
    const int H = 3, I = 2;
    const int x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, random_floats(I, 1));
    const int out = b.planned({1}, DATATYPE_FLOAT32);
    if (layout == RNN_LAYOUT_VANILLA) {
      // R says [H, H + 1]: K exceeds h's H values.
      b.layer(Rev<R>::rnn(0, H, I, 0, layout),
              {x, b.tensor({1, H, I}, DATATYPE_FLOAT32, random_floats(H * I, 2)),
               b.tensor({1, H, H + 1}, DATATYPE_FLOAT32, random_floats(H * (H + 1), 3)), -1, -1, -1,
               b.planned({1}, DATATYPE_FLOAT32), b.planned({1}, DATATYPE_FLOAT32), -1},
              {out});
    } else {
      // W has H + I + 1 columns: one more than the buffer holds.
      b.layer(Rev<R>::rnn(0, H, I, 0, layout),
              {x, b.tensor({H, H + I + 1}, DATATYPE_FLOAT32, random_floats(H * (H + I + 1), 2)),
               b.planned({1}, DATATYPE_FLOAT32), b.tensor({H}, DATATYPE_FLOAT32, random_floats(H, 3)),
               b.planned({1}, DATATYPE_FLOAT32)},
              {out});
    }
    b.inputs({x});
    b.outputs({out});
    LogCapture log;
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net.pass(), -1);
    EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]")) << log.dump();
  }
}

TYPED_TEST(RnnLayer, ConcatenatedWithTooFewInputsIsRefused) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int x = b.tensor({1, 1, 1}, DATATYPE_FLOAT32, std::vector<float>{1});
  const int out = b.planned({1}, DATATYPE_FLOAT32);
  // Four inputs: x, W, the concatenation buffer and the bias, without the hidden-state tensor that
  // the shortest valid list also has. The load accepts this, and the count is refused in the pass.
  b.layer(Rev<R>::rnn(0, 1, 1, 0, RNN_LAYOUT_CONCAT),
          {x, b.tensor({1, 2}, DATATYPE_FLOAT32, std::vector<float>{1, 1}), b.planned({2}, DATATYPE_FLOAT32),
           b.tensor({1}, DATATYPE_FLOAT32, std::vector<float>{0})},
          {out});
  b.inputs({x});
  b.outputs({out});
  LogCapture log;
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net.pass(), -1);
  const char* text = std::is_same_v<R, Current> ? "unexpect number of input tensors"
                                                : "assert(0 && \"unexpect number of input tensors\") FAILED\n";
  EXPECT_TRUE(log.has("Quill", text)) << log.dump();
}

// The vanilla forward logs an input group other than 9; the pass goes on.
TYPED_TEST(RnnLayer, VanillaForwardLogsAnUnexpectedInputCount) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int H = 2, I = 2;
  const int x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, random_floats(I, 1));
  const int out = b.planned({1}, DATATYPE_FLOAT32);
  // The first nine entries form a complete vanilla list, and the extra tenth is -1. This is why
  // the pass can still return 0 while the count is logged.
  b.layer(Rev<R>::rnn(0, H, I, 0, RNN_LAYOUT_VANILLA),
          {x, b.tensor({1, H, I}, DATATYPE_FLOAT32, random_floats(H * I, 2)),
           b.tensor({1, H, H}, DATATYPE_FLOAT32, random_floats(H * H, 3)), -1, -1, -1, b.planned({H}, DATATYPE_FLOAT32),
           b.planned({H}, DATATYPE_FLOAT32), b.planned({H}, DATATYPE_FLOAT32), -1},
          {out});
  b.inputs({x});
  b.outputs({out});
  revnet::RevNet<R> net(b);
  ASSERT_TRUE(net.ok());
  LogCapture log;
  EXPECT_EQ(net.pass(), 0);
  EXPECT_TRUE(log.has("Quill", std::is_same_v<R, Current> ? "assert(layer_get_input_count(layer) == 9) FAILED\n"
                                                           : "assert(layer->inputs->count == 9) FAILED\n"))
      << log.dump();
}

// With weights of an integer type the product is skipped and logged, but the bias still goes onto
// what C already holds: 10 + 0.5 = 10.5 and 20 - 1 = 19. Had the product 1 + 2 and 3 + 4 been
// added, the result would be 13.5 and 26. The values are exact in float, hence the plain equality.
TEST(RnnLayerCurrent, DoGemmWithIntegerWeightsAddsTheBiasOnly) {
  // Aligned because a tensor record begins with a Tensor struct and the bytes are used as one. The
  // buffers are locals of the test and not of the lambda, so they outlive the pointers that `make`
  // returns.
  alignas(8) uint8_t a_rec[256], b_rec[256], bias_rec[256], c_rec[256];
  const int32_t ad[2] = {2, 2}, bd[1] = {2}, cd[1] = {2};
  const int16_t a_vals[4] = {1, 2, 3, 4};
  const float b_vals[2] = {1, 1}, bias_vals[2] = {0.5f, -1}, c_vals[2] = {10, 20};
  auto make = [](uint8_t* buf, int32_t nd, const int32_t* dims, int32_t type, const void* vals) {
    tensor_new(buf, 256, 0, nd, dims, nullptr, type, vals);
    uint8_t* cursor = buf;
    return tensor_load(&cursor);
  };
  const Tensor* A = make(a_rec, 2, ad, DATATYPE_INT16, a_vals);
  const Tensor* B = make(b_rec, 1, bd, DATATYPE_FLOAT32, b_vals);
  const Tensor* bias = make(bias_rec, 1, cd, DATATYPE_FLOAT32, bias_vals);
  Tensor* C = make(c_rec, 1, cd, DATATYPE_FLOAT32, c_vals);
  LogCapture log;
  rnn_do_gemm(0, 0, 0, A, B, bias, C);
  EXPECT_TRUE(log.has("Quill", "Not supported GEMM inputs A:5, B:1!!!")) << log.dump();
  EXPECT_EQ(values_of(C), (std::vector<float>{10.5f, 19}));
}

// ==== SVDRNN, both revisions ====

struct SvdNet {
  int x, out, buf_h_z, relu_mid;
  int H, I, R;
  std::vector<float> whp, bhp, whz, bhz, wip, bip, wiz, biz;
};

// SVDRNN (optionally after two element-wise layers, whose planned tensors the lifetime
// planner may hand on to the SVDRNN's buffers).
template <class R>
SvdNet build_svd(vokb::NetBuilder& b, int H, int I, int rank, int activation, bool biases, bool chain,
                 uint32_t seed) {
  SvdNet n{};
  n.H = H, n.I = I, n.R = rank;
  n.whp = random_floats(rank * H, seed), n.whz = random_floats(H * rank, seed + 1);
  n.wip = random_floats(rank * I, seed + 2), n.wiz = random_floats(H * rank, seed + 3);
  if (biases) {
    n.bhp = random_floats(rank, seed + 4), n.bhz = random_floats(H, seed + 5);
    n.bip = random_floats(rank, seed + 6), n.biz = random_floats(H, seed + 7);
  }
  n.x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, std::vector<float>(I, 0.0f));
  int in = n.x;
  n.relu_mid = -1;
  // The network input stays n.x in both forms; with the chain the SVDRNN reads mid2, so the
  // reference must be given x after Relu. The intermediate tensors are created before those of the
  // SVDRNN and are free for reuse once the layers ahead of it have run.
  if (chain) {
    n.relu_mid = b.planned({1, 1, I}, DATATYPE_FLOAT32);
    const int mid2 = b.planned({1, 1, I}, DATATYPE_FLOAT32);
    if constexpr (std::is_same_v<R, Current>) {
      b.layer(vokb::make_record(relu_new, 0u), {n.x}, {n.relu_mid});
      b.layer(vokb::make_record(relu_new, 0u), {n.relu_mid}, {mid2});
    } else {
      b.layer(vokb::make_record(relu_new_v2p1, 0u, 0u), {n.x}, {n.relu_mid});
      b.layer(vokb::make_record(relu_new_v2p1, 0u, 0u), {n.relu_mid}, {mid2});
    }
    in = mid2;
  }
  // Maps an empty vector to index -1, the mark for an absent input, so no tensor is added to the
  // network for it.
  auto opt = [&](const std::vector<float>& v) { return v.empty() ? -1 : b.tensor({static_cast<int32_t>(v.size())}, DATATYPE_FLOAT32, v); };
  const int hidden = b.planned({H}, DATATYPE_FLOAT32);
  const int whp = b.tensor({rank, H}, DATATYPE_FLOAT32, n.whp), buf_h_p = b.planned({rank}, DATATYPE_FLOAT32),
            bhp = opt(n.bhp), whz = b.tensor({H, rank}, DATATYPE_FLOAT32, n.whz), bhz = opt(n.bhz),
            wip = b.tensor({rank, I}, DATATYPE_FLOAT32, n.wip), buf_i_p = b.planned({rank}, DATATYPE_FLOAT32),
            bip = opt(n.bip), wiz = b.tensor({H, rank}, DATATYPE_FLOAT32, n.wiz),
            buf_i_z = b.planned({H}, DATATYPE_FLOAT32), biz = opt(n.biz);
  n.out = b.planned({1}, DATATYPE_FLOAT32);
  // Last, so that the lifetime planner places it after every other tensor of the layer (into
  // the chunk an earlier layer's tensor left, when the scratch buffer is tight).
  n.buf_h_z = b.planned({H}, DATATYPE_FLOAT32);
  // The 17 positions are fixed, and MissingRequiredReferenceFailsTheLoad addresses them by number:
  // 3 whp, 5 buf_h_p, 7 whz, 8 buf_h_z, 10 wip, 12 buf_i_p, 14 wiz, 15 buf_i_z. Positions 2, 4 and
  // 11 stay empty in these networks.
  const std::vector<int> ins = {in,  hidden,    -1,  whp, -1,      buf_h_p, bhp, whz, n.buf_h_z,
                                bhz, wip,       -1,  buf_i_p, bip, wiz,     buf_i_z, biz};
  b.layer(Rev<R>::svd(0, H, I, activation, rank), ins, {n.out});
  b.inputs({n.x});
  b.outputs({n.out});
  return n;
}

// h = act(Whz (Whp h_prev + bhp) + bhz + Wiz (Wip x + bip) + biz); the first step after init
// has no recurrent part at all (not even its bias).
Vec ref_svd(const SvdNet& n, int activation, const std::vector<float>& x, const Vec* h_prev) {
  Vec in = matvec(n.wiz, n.H, n.R, matvec(n.wip, n.R, n.I, as_double(x), n.bip), n.biz);
  // A null h_prev is not the same as a state of zeros: with zeros the recurrent part would still
  // contribute Whz bhp + bhz. Callers must therefore pass null for the first step after a load or
  // re-init.
  if (h_prev) {
    const Vec rec = matvec(n.whz, n.H, n.R, matvec(n.whp, n.R, n.H, *h_prev, n.bhp), n.bhz);
    for (int j = 0; j < n.H; ++j) in[j] += rec[j];
  }
  return activate(activation, in);
}

template <class R>
class SvdrnnLayer : public testing::Test {};
TYPED_TEST_SUITE(SvdrnnLayer, Revisions);

struct SvdCase {
  int H, I, rank, activation;
  bool biases, chain;
};
// The cases cover a rank below H and one equal to it, both activations, networks without biases,
// and chains. The 64-wide chain has the same shape as the network in
// SharedRecurrentBufferStillStartsFromZero.
const SvdCase kSvdCases[] = {
    {4, 3, 2, 0, true, false}, {5, 4, 1, 1, true, false}, {3, 3, 3, 0, false, false}, {4, 4, 2, 0, true, true},
    {64, 64, 2, 0, true, true},
};

TYPED_TEST(SvdrnnLayer, StepsMatchReferenceAndRestartWithoutRecurrence) {
  using R = TypeParam;
  uint32_t seed = 900;
  for (const SvdCase& k : kSvdCases) {
    seed += 10;
    SCOPED_TRACE(testing::Message() << "H " << k.H << " I " << k.I << " rank " << k.rank << " act " << k.activation
                                    << " chain " << k.chain);
    vokb::NetBuilder b(R::kRev);
    const SvdNet n = build_svd<R>(b, k.H, k.I, k.rank, k.activation, k.biases, k.chain, seed);
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    // Shared by the two callbacks: `start` raises it at the beginning of a round, the first `step`
    // sees it and drops the recurrent part, then lowers it. The zeros returned by `start` only
    // have the right size; they are never used as a state.
    bool first = true;
    run_frames(
        net, n.x, n.out, frames_of(k.I, seed + 5),
        [&] {
          first = true;
          return Vec(k.H, 0.0);
        },
        [&](const std::vector<float>& xv, const Vec& h) {
          // The chained networks run x through two Relu layers first.
          std::vector<float> in = xv;
          if (k.chain)
            for (float& v : in) v = v < 0 ? 0.0f : v;
          const Vec out = ref_svd(n, k.activation, in, first ? nullptr : &h);
          first = false;
          return out;
        });
  }
}

// With lifetime planning the SVDRNN's recurrent product buffer may share memory with a
// tensor of an earlier layer: the first step after init must still have no recurrent part.
TEST(SvdrnnLayerCurrent, SharedRecurrentBufferStillStartsFromZero) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const SvdNet n = build_svd<Current>(b, 64, 64, 2, 0, true, true, 77);
  revnet::RevNet<Current> net(b);
  ASSERT_TRUE(net.ok());
  const Tensor* mid = net.tensor(n.relu_mid);
  const Tensor* bhz = net.tensor(n.buf_h_z);
  const uint8_t *m0 = static_cast<const uint8_t*>(mid->data), *b0 = static_cast<const uint8_t*>(bhz->data);
  // Two byte ranges overlap exactly when each begins before the other ends. Without the overlap
  // the rest of the test would still pass but prove nothing about sharing, so a change in the
  // planner is made to fail here.
  EXPECT_TRUE(m0 < b0 + tensor_size(bhz) && b0 < m0 + tensor_size(mid)) << "the plan no longer shares the buffer";
  const std::vector<float> x = random_floats(64, 78, 1.0f);
  // Relu applied twice equals Relu applied once, so a single clamp stands for both layers.
  std::vector<float> relu_x = x;  // what the two Relu layers hand on
  for (float& v : relu_x) v = v < 0 ? 0.0f : v;
  // On a shared buffer the first Relu writes its output there in the same pass, before the SVDRNN
  // runs, so clearing the buffer at init is not enough for a clean first step. The second pass
  // leaves a real recurrent product behind, and the round after the re-init checks that it is not
  // picked up.
  for (int round = 0; round < 2; ++round) {
    set_values(net.tensor(n.x), x);
    ASSERT_EQ(net.pass(), 0);
    expect_values(values_of(net.tensor(n.out)), ref_svd(n, 0, relu_x, nullptr), "first step");
    ASSERT_EQ(net.pass(), 0);
    ASSERT_EQ(net.reinit(), 0);
  }
}

TYPED_TEST(SvdrnnLayer, MissingRequiredReferenceFailsTheLoad) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  const int H = 2, I = 2, rank = 1;
  const int x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, random_floats(I, 1));
  std::vector<int> ins(17, -1);
  ins[0] = x;
  ins[1] = b.planned({H}, DATATYPE_FLOAT32);
  ins[3] = b.tensor({rank, H}, DATATYPE_FLOAT32, random_floats(rank * H, 2));
  ins[5] = b.planned({rank}, DATATYPE_FLOAT32);
  ins[7] = b.tensor({H, rank}, DATATYPE_FLOAT32, random_floats(H * rank, 3));
  ins[8] = b.planned({H}, DATATYPE_FLOAT32);
  ins[10] = b.tensor({rank, I + 1}, DATATYPE_FLOAT32, random_floats(rank * (I + 1), 4));  // shape logged only
  ins[12] = b.planned({rank}, DATATYPE_FLOAT32);
  ins[14] = b.tensor({H, rank}, DATATYPE_FLOAT32, random_floats(H * rank, 5));
  // ins[15], buf_i_z, is missing.
  const int out = b.planned({1}, DATATYPE_FLOAT32);
  b.layer(Rev<R>::svd(0, H, I, 0, rank), ins, {out});
  b.inputs({x});
  b.outputs({out});
  LogCapture log;
  EXPECT_FALSE(loads<R>(b.assemble(4096)));
  EXPECT_TRUE(log.has("Quill", "assert(rnn->weight_i_p->dims[0] == rnn->svd_rank && rnn->weight_i_p->dims[1] == "
                               "rnn->num_inputs) FAILED\n"))
      << log.dump();
  EXPECT_TRUE(log.has("Quill", "assert(rnn->buf_i_z) FAILED\n")) << log.dump();
  // Sixteen inputs: the count is logged.
  vokb::NetBuilder b16(R::kRev);
  const int x16 = b16.tensor({1, 1, I}, DATATYPE_FLOAT32, random_floats(I, 1));
  const int out16 = b16.planned({1}, DATATYPE_FLOAT32);
  b16.layer(Rev<R>::svd(0, H, I, 0, rank), std::vector<int>(16, x16), {out16});
  b16.inputs({x16});
  b16.outputs({out16});
  // Cleared so that the count text must come from this second load. Its result is ignored on
  // purpose; only the logging of 16 inputs is under test.
  log.clear();
  loads<R>(b16.assemble(4096));
  EXPECT_TRUE(log.has("Quill", Rev<R>::svd_count_text())) << log.dump();
}

// ==== Fuzz seeds ====

// Seeds of fuzz/network_load_fuzz (first byte 0: current revision, 1: revision 2.1): with
// VOK_WRITE_FUZZ_SEEDS naming a directory, the small networks below are written there.
TEST(GruFuzzSeeds, SmallNetworksOfEveryType) {
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  struct Seed {
    std::string name;
    vokb::Revision rev;
    std::vector<uint8_t> blob;
  };
  std::vector<Seed> seeds;
  // The builder is finished into bytes at once, because each one lives only in the block that
  // fills it.
  auto add = [&](const std::string& name, vokb::NetBuilder& b) { seeds.push_back({name, b.revision(), b.finish()}); };
  {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    build_gru(b, {3, 2, true, true, true, true, 1, 2}, 1);
    add("gru_vanilla_current", b);
  }
  {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    build_gru(b, {2, 2, false, false, true, false, 1, 1}, 2);
    add("gru_vanilla_no_reset_after_current", b);
  }
  {
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    const int H = 2, K = 4;
    const int x = b.tensor({1, 1, 2}, DATATYPE_FLOAT32, random_floats(2, 3), 0, "x");
    const std::vector<int> ins = {x,
                                  b.tensor({2 * H, K}, DATATYPE_FLOAT32, random_floats(2 * H * K, 4), 0, "gw"),
                                  b.tensor({2 * H}, DATATYPE_FLOAT32, random_floats(2 * H, 5), 0, "gb"),
                                  b.tensor({H, K}, DATATYPE_FLOAT32, random_floats(H * K, 6), 0, "cw"),
                                  b.tensor({H}, DATATYPE_FLOAT32, random_floats(H, 7), 0, "cb"),
                                  b.planned({H}, DATATYPE_FLOAT32, 0, "cand"),
                                  b.planned({2 * H}, DATATYPE_FLOAT32, 0, "gates"),
                                  b.planned({K}, DATATYPE_FLOAT32, 0, "buf")};
    const int out = b.planned({1}, DATATYPE_FLOAT32, 0, "h");
    b.layer(vokb::make_record(gru_new_v2p1, 0u, H, 2, 0u), ins, {out}, "gru");
    b.inputs({x});
    b.outputs({out});
    add("gru_concat_v2p1", b);
  }
  // For each revision this adds both RNN layouts and one SVDRNN. The two SVDRNN seeds also differ
  // in activation and in the Relu chain, which only the current one has.
  for (int rev = 0; rev < 2; ++rev) {
    const std::string suffix = rev == 0 ? "_current" : "_v2p1";
    for (int layout : {RNN_LAYOUT_VANILLA, RNN_LAYOUT_CONCAT}) {
      vokb::NetBuilder b(rev == 0 ? vokb::Revision::kCurrent : vokb::Revision::kV2P1);
      const int H = 2, I = 2;
      const int x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, random_floats(I, 8));
      const int out = b.planned({1}, DATATYPE_FLOAT32);
      std::vector<int> ins;
      if (layout == RNN_LAYOUT_VANILLA)
        ins = {x, b.tensor({H, I}, DATATYPE_FLOAT32, random_floats(H * I, 9)),
               b.tensor({H, H}, DATATYPE_FLOAT32, random_floats(H * H, 10)),
               b.tensor({H}, DATATYPE_FLOAT32, random_floats(H, 11)), -1, -1, b.planned({1}, DATATYPE_FLOAT32),
               b.planned({1}, DATATYPE_FLOAT32), b.planned({1}, DATATYPE_FLOAT32)};
      else
        ins = {x, b.tensor({H, H + I}, DATATYPE_FLOAT32, random_floats(H * (H + I), 9)),
               b.planned({H + I}, DATATYPE_FLOAT32), b.tensor({H}, DATATYPE_FLOAT32, random_floats(H, 11)),
               b.tensor({H}, DATATYPE_FLOAT32, random_floats(H, 12)), b.planned({1}, DATATYPE_FLOAT32)};
      const int act = layout == RNN_LAYOUT_VANILLA ? RNN_ACTIVATION_RELU : 0;
      b.layer(rev == 0 ? Rev<Current>::rnn(0, H, I, act, layout) : Rev<V2P1>::rnn(0, H, I, act, layout), ins, {out});
      b.inputs({x});
      b.outputs({out});
      add(std::string(layout == RNN_LAYOUT_VANILLA ? "gru_rnn_vanilla" : "gru_rnn_concat") + suffix, b);
    }
    vokb::NetBuilder b(rev == 0 ? vokb::Revision::kCurrent : vokb::Revision::kV2P1);
    if (rev == 0) build_svd<Current>(b, 3, 2, 2, 0, true, true, 13);
    else build_svd<V2P1>(b, 3, 2, 2, 1, true, false, 13);
    add("gru_svdrnn" + suffix, b);
  }
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.blob.empty());
    // The 1 accounts for the revision byte written ahead of the blob, so the limit holds for the
    // whole seed file.
    EXPECT_LT(s.blob.size() + 1, 8192u);
    if (!dir) continue;
    // An existing file of the same name is overwritten. The directory is not created: if it does
    // not exist the stream goes bad, the ASSERT below fails and the remaining seeds are not
    // written.
    std::ofstream f(std::string(dir) + "/" + s.name, std::ios::binary);
    const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
    f.write(&rev, 1);
    f.write(reinterpret_cast<const char*>(s.blob.data()), static_cast<std::streamsize>(s.blob.size()));
    ASSERT_TRUE(f.good());
  }
}

}  // namespace
