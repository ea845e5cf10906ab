// Recurrent layers per frame: one GRU step (current revision, vanilla form with reset_after)
// and one LSTM step (current revision, both weight layouts) at 64, 128 and 256 cells with as
// many input values, each run as a one-layer network through network_forward, next to the
// same arithmetic on OpenBLAS (cblas_sgemv on one thread, the same element-wise code).
// Rates are frames per second; the counters also give the layer's record size and the
// network's scratch bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "model_builder.h"
#include "quill/core/network.h"
#include "quill/layers/gru/gru.h"
#include "quill/layers/lstm/lstm.h"

#ifdef VOK_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

// A fixed seed gives the same values on each call, so a layer and its OpenBLAS counterpart, which
// build their own Weights, compute on identical numbers.
std::vector<float> seeded(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Selects the weight shapes in Weights and the matching tensor list in StepNet; the two must agree
// on both.
enum class Kind { kGru, kLstmVanilla, kLstmConcat };

// Seeded synthetic weights of one layer with H cells and I = H inputs.
struct Weights {
  int H, I;
  // For kLstmConcat, w holds both weight sets side by side and rb is the only bias, so r and wb
  // stay empty.
  std::vector<float> w, r, wb, rb, x, h0;
  Weights(Kind k, int h) : H(h), I(h) {
    // G is the row count of all gates stacked, H rows per gate: at H = 64 a GRU has 192 rows and
    // an LSTM 256. The concat matrix is then 256 x 128, against two of 256 x 64 in the vanilla
    // layout.
    const int G = (k == Kind::kGru ? 3 : 4) * H;
    if (k == Kind::kLstmConcat) {
      w = seeded(static_cast<size_t>(G) * (H + I), 1);
    } else {
      w = seeded(static_cast<size_t>(G) * I, 1);
      r = seeded(static_cast<size_t>(G) * H, 2);
      wb = seeded(G, 3);
    }
    rb = seeded(G, 4);
    x = seeded(I, 5);
    h0 = seeded(H, 6);
  }
};

// The layer in a one-layer network of the current revision, loaded and initialised.
class StepNet {
 public:
  StepNet(Kind k, const Weights& wt) {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int H = wt.H, I = wt.I, G = (k == Kind::kGru ? 3 : 4) * H;
    const int x = b.tensor({1, 1, I}, DATATYPE_FLOAT32, wt.x);
    const int out = b.planned({1}, DATATYPE_FLOAT32);
    std::vector<uint8_t> rec;
    if (k == Kind::kGru) {
      rec = vokb::make_record(gru_new, 0u, H, I, 0, 1);
      // Inputs go by position, and the order differs between layers: here each bias follows its
      // own matrix (w, wb, r, rb), while the vanilla LSTM below takes both matrices first.
      b.layer(rec,
              {x, b.tensor({G, I}, DATATYPE_FLOAT32, wt.w), b.tensor({G}, DATATYPE_FLOAT32, wt.wb),
               b.tensor({G, H}, DATATYPE_FLOAT32, wt.r), b.tensor({G}, DATATYPE_FLOAT32, wt.rb),
               b.tensor({H}, DATATYPE_FLOAT32, wt.h0), b.planned({G}, DATATYPE_FLOAT32),
               b.planned({G}, DATATYPE_FLOAT32), -1},
              {out});
    } else if (k == Kind::kLstmVanilla) {
      rec = vokb::make_record(lstm_new, 0u, H, I, RNN_LAYOUT_VANILLA);
      b.layer(rec,
              {x, b.tensor({1, G, I}, DATATYPE_FLOAT32, wt.w), b.tensor({1, G, H}, DATATYPE_FLOAT32, wt.r),
               b.tensor({G}, DATATYPE_FLOAT32, wt.wb), b.tensor({G}, DATATYPE_FLOAT32, wt.rb), -1, -1, -1,
               b.planned({H}, DATATYPE_FLOAT32), b.planned({G}, DATATYPE_FLOAT32), b.planned({G}, DATATYPE_FLOAT32),
               b.planned({H}, DATATYPE_FLOAT32), -1},
              {out});
    } else {
      rec = vokb::make_record(lstm_new, 0u, H, I, RNN_LAYOUT_CONCAT);
      b.layer(rec,
              {x, b.tensor({G, H + I}, DATATYPE_FLOAT32, wt.w), b.tensor({G}, DATATYPE_FLOAT32, wt.rb),
               b.planned({H}, DATATYPE_FLOAT32), b.planned({G}, DATATYPE_FLOAT32),
               b.planned({H + I}, DATATYPE_FLOAT32)},
              {out});
    }
    // The record was passed to b.layer as an lvalue rather than moved, so its size can still be
    // read here.
    record_bytes_ = rec.size();
    b.inputs({x});
    b.outputs({out});
    blob_ = b.finish();
    scratch_bytes_ = b.scratch_bytes();
    // 64-bit words give the model 8-byte alignment, and the extra word covers the remainder: 20
    // bytes need 20 / 8 + 1 = 3 words.
    words_.assign(blob_.size() / 8 + 1, 0);
    memcpy(words_.data(), blob_.data(), blob_.size());
    uint8_t* cursor = reinterpret_cast<uint8_t*>(words_.data());
    net_ = network_load(&cursor, static_cast<uint32_t>(blob_.size()));
    // The 32 spare words (256 bytes) cover the bytes lost in the division by 8, at most 7, and
    // those skipped for alignment below, at most 120.
    scratch_.assign(scratch_bytes_ / 8 + 32, 0);
    uint8_t* base = reinterpret_cast<uint8_t*>(scratch_.data());
    // Rounds up to a 128-byte boundary: an address with remainder 16 moves by 112. The outer
    // modulo keeps an aligned address in place instead of moving it by 128.
    base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
    // The order matters: load, then scratch, then init. The first failure stops the chain and
    // leaves ok_ false, and step() must not be called then.
    ok_ = net_ && network_set_scratch_buffer(net_, base, scratch_bytes_) == 0 && network_init(net_) == 0;
  }
  bool ok() const { return ok_; }
  bool step() { return network_forward(net_) != nullptr; }
  size_t record_bytes() const { return record_bytes_; }
  uint32_t scratch_bytes() const { return scratch_bytes_; }

 private:
  std::vector<uint8_t> blob_;
  std::vector<uint64_t> words_, scratch_;
  Network* net_ = nullptr;
  uint32_t scratch_bytes_ = 0;
  size_t record_bytes_ = 0;
  bool ok_ = false;
};

// One iteration is one frame, so 1000 iterations in half a second report 2000 frames/s.
void rates(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Weights and network are built before the loop, so loading and initialisation are not timed.
void run_layer(benchmark::State& state, Kind k) {
  const Weights wt(k, static_cast<int>(state.range(0)));
  StepNet net(k, wt);
  if (!net.ok()) {
    state.SkipWithError("network did not initialise");
    return;
  }
  for (auto _ : state) {
    if (!net.step()) {
      // SkipWithError does not leave the loop by itself, hence the return.
      state.SkipWithError("forward failed");
      return;
    }
    // The output tensor is not read here; the clobber makes the compiler treat the writes to
    // memory as needed.
    benchmark::ClobberMemory();
  }
  rates(state);
  state.counters["record_bytes"] = static_cast<double>(net.record_bytes());
  state.counters["scratch_bytes"] = static_cast<double>(net.scratch_bytes());
}

void BM_GruStep(benchmark::State& state) { run_layer(state, Kind::kGru); }
void BM_LstmVanillaStep(benchmark::State& state) { run_layer(state, Kind::kLstmVanilla); }
void BM_LstmConcatStep(benchmark::State& state) { run_layer(state, Kind::kLstmConcat); }
BENCHMARK(BM_GruStep)->ArgName("H")->Arg(64)->Arg(128)->Arg(256);
BENCHMARK(BM_LstmVanillaStep)->ArgName("H")->Arg(64)->Arg(128)->Arg(256);
BENCHMARK(BM_LstmConcatStep)->ArgName("H")->Arg(64)->Arg(128)->Arg(256);

#ifdef VOK_HAVE_OPENBLAS

// Extreme inputs stay finite: at v = -100 expf overflows to infinity and the quotient is 0.
float sigmoid(float v) { return 1.0f / (expf(-v) + 1.0f); }

// y = A v + y for an M x K row-major A (y preloaded with the bias).
void gemv(const std::vector<float>& a, int M, int K, const float* v, float* y) {
  // The last scale factor, 1.0f, keeps what y already holds, so callers must reload the bias
  // before each step or the results would pile up.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, M, K, 1.0f, a.data(), K, v, 1, 1.0f, y, 1);
}

void BM_GruStepOpenBlas(benchmark::State& state) {
  const Weights wt(Kind::kGru, static_cast<int>(state.range(0)));
  const int H = wt.H, G = 3 * H;
  // h starts at h0 and carries over from one iteration to the next.
  std::vector<float> gx(G), gh(G), h = wt.h0;
  for (auto _ : state) {
    memcpy(gx.data(), wt.wb.data(), G * sizeof(float));
    memcpy(gh.data(), wt.rb.data(), G * sizeof(float));
    gemv(wt.w, G, wt.I, wt.x.data(), gx.data());
    gemv(wt.r, G, H, h.data(), gh.data());
    for (int j = 0; j < H; ++j) {
      // The blocks are update gate, reset gate, candidate: at H = 64 they start at 0, 64 and 128.
      // The products stay in separate buffers because r scales only the recurrent part, its bias
      // included.
      const float z = sigmoid(gx[j] + gh[j]), r = sigmoid(gx[H + j] + gh[H + j]);
      const float n = tanhf(gx[2 * H + j] + r * gh[2 * H + j]);
      // Updating in place is fine, since gh was computed from the old h before this loop. With z =
      // 0.25, n = 0.8 and h = 0.4 the new value is 0.6 + 0.1 = 0.7.
      h[j] = (1.0f - z) * n + z * h[j];
    }
    benchmark::DoNotOptimize(h.data());
    benchmark::ClobberMemory();
  }
  rates(state);
}
BENCHMARK(BM_GruStepOpenBlas)->ArgName("H")->Arg(64)->Arg(128)->Arg(256);

// g, i, o and f are block numbers within a, not offsets, so one function serves both gate orders.
void lstm_cell(const float* a, int H, int g, int i, int o, int f, float* c, float* h) {
  for (int j = 0; j < H; ++j) {
    const float gg = tanhf(a[g * H + j]), ii = sigmoid(a[i * H + j]), oo = sigmoid(a[o * H + j]),
                ff = sigmoid(a[f * H + j]);
    c[j] = ff * c[j] + ii * gg;
    // Reads the cell value just updated above, so these two lines cannot be swapped.
    h[j] = oo * tanhf(c[j]);
  }
}

void BM_LstmVanillaStepOpenBlas(benchmark::State& state) {
  const Weights wt(Kind::kLstmVanilla, static_cast<int>(state.range(0)));
  const int H = wt.H, G = 4 * H;
  std::vector<float> gx(G), gh(G), h(H, 0.0f), c(H, 0.0f);
  for (auto _ : state) {
    memcpy(gx.data(), wt.wb.data(), G * sizeof(float));
    memcpy(gh.data(), wt.rb.data(), G * sizeof(float));
    gemv(wt.r, G, H, h.data(), gh.data());
    gemv(wt.w, G, wt.I, wt.x.data(), gx.data());
    // No LSTM gate scales one product alone, so both can be summed before the activations, unlike
    // in the GRU.
    for (int j = 0; j < G; ++j) gx[j] += gh[j];
    // Vanilla rows are ordered i, o, f, g, so the cell input is block 3.
    lstm_cell(gx.data(), H, 3, 0, 1, 2, c.data(), h.data());
    benchmark::DoNotOptimize(h.data());
    benchmark::ClobberMemory();
  }
  rates(state);
}
BENCHMARK(BM_LstmVanillaStepOpenBlas)->ArgName("H")->Arg(64)->Arg(128)->Arg(256);

void BM_LstmConcatStepOpenBlas(benchmark::State& state) {
  const Weights wt(Kind::kLstmConcat, static_cast<int>(state.range(0)));
  const int H = wt.H, I = wt.I, G = 4 * H;
  std::vector<float> gates(G), buf(H + I), h(H, 0.0f), c(H, 0.0f);
  for (auto _ : state) {
    // The state comes first, matching a matrix whose first H columns are recurrent weights. It is
    // copied each step because lstm_cell changes h.
    memcpy(buf.data(), h.data(), H * sizeof(float));
    memcpy(buf.data() + H, wt.x.data(), I * sizeof(float));
    memcpy(gates.data(), wt.rb.data(), G * sizeof(float));
    gemv(wt.w, G, H + I, buf.data(), gates.data());
    // Concat rows are ordered g, i, o, f, one block later for each gate than in the vanilla
    // layout.
    lstm_cell(gates.data(), H, 0, 1, 2, 3, c.data(), h.data());
    benchmark::DoNotOptimize(h.data());
    benchmark::ClobberMemory();
  }
  rates(state);
}
BENCHMARK(BM_LstmConcatStepOpenBlas)->ArgName("H")->Arg(64)->Arg(128)->Arg(256);

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef VOK_HAVE_OPENBLAS
  // Set before any benchmark runs, so that OpenBLAS does not spread a product over several cores.
  openblas_set_num_threads(1);
  benchmark::AddCustomContext("openblas_config", openblas_get_config());
  benchmark::AddCustomContext("openblas_core", openblas_get_corename());
#endif
#if defined(__AVX2__) && defined(__FMA__)
  // The label follows the instruction sets this file is compiled for, not a check of the CPU at
  // run time.
  benchmark::AddCustomContext("vok_blas_path", "AVX2+FMA");
#elif defined(__aarch64__)
  benchmark::AddCustomContext("vok_blas_path", "NEON");
#else
  benchmark::AddCustomContext("vok_blas_path", "generic 4-lane");
#endif
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows, so a leftover argument, such as a mistyped flag, ends
  // the program with 1 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
