// Pooling layers on DS-CNN-like feature maps (64 channels, 5 frequency rows, 25 frames of
// time on the innermost axis): the per-frame cost of an incremental MaxPool (one new time
// column per pass) next to recomputing the whole map, and whole-tensor MaxPool and
// AveragePool, each as a one-layer network pass and as a plain loop written here for the same
// windows. Rates are frames/s (one pass per frame) and output elements/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "model_builder.h"
#include "quill/core/network.h"
#include "quill/layers/pool/pool.h"

namespace {

// Feature map [1, C, H, W] with W the time axis, and one pooling window (H, W entries).
struct Shape {
  int C, H, W;
  int kh, kw, sh, sw;
  int Ho() const { return (H - kh) / sh + 1; }
  int Wo() const { return (W - kw) / sw + 1; }
};
Shape shape_of(const benchmark::State& s) {
  return {int(s.range(0)), int(s.range(1)), int(s.range(2)), int(s.range(3)), int(s.range(4)), int(s.range(5)),
          int(s.range(6))};
}

void ds_cnn_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"C", "H", "W", "kh", "kw", "sh", "sw"});
  b->Args({64, 5, 25, 2, 2, 2, 1});   // pool over pairs of frames, halve the frequency rows
  b->Args({64, 5, 25, 1, 3, 1, 1});   // three frames, every row
  b->Args({172, 5, 25, 2, 2, 2, 1});  // the wider DS-CNN (172 channels)
}

std::vector<float> feature_map(const Shape& s) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(size_t(s.C) * s.H * s.W);
  for (float& v : x) v = d(rng);
  return x;
}

// A loaded, initialised one-layer network over the feature map; pass() runs it once.
class OneLayer {
 public:
  OneLayer(const Shape& s, std::vector<uint8_t> record) {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    in_ = b.tensor({1, s.C, s.H, s.W}, DATATYPE_FLOAT32, feature_map(s));
    const int out = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
    b.layer(std::move(record), {in_}, {out});
    b.inputs({in_});
    b.outputs({out});
    const std::vector<uint8_t> net = b.finish();
    blob_.assign(net.size() / 8 + 1, 0);
    memcpy(blob_.data(), net.data(), net.size());
    uint8_t* c = reinterpret_cast<uint8_t*>(blob_.data());
    net_ = network_load(&c, uint32_t(net.size()));
    scratch_bytes_ = b.scratch_bytes();
    scratch_.assign(scratch_bytes_ / 8 + 17, 0);
    uint8_t* base = reinterpret_cast<uint8_t*>(scratch_.data());
    base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
    if (!net_ || network_set_scratch_buffer(net_, base, scratch_bytes_) != 0 || network_init(net_) != 0) net_ = nullptr;
  }
  bool ok() const { return net_ != nullptr; }
  float* input() { return static_cast<float*>(net_->tensors->plist[in_]->data); }
  bool pass() { return network_forward(net_) != nullptr; }
  uint32_t scratch_bytes() const { return scratch_bytes_; }

 private:
  std::vector<uint64_t> blob_, scratch_;
  Network* net_ = nullptr;
  int in_ = 0;
  uint32_t scratch_bytes_ = 0;
};

std::vector<uint8_t> maxpool_record(const Shape& s, uint32_t flags) {
  const int32_t k[3] = {1, s.kh, s.kw}, st[3] = {1, s.sh, s.sw}, d[3] = {1, 1, 1};
  return vokb::make_record(maxpool_new, flags, 2, k, st, d);
}

// Rates per pass; the network passes also report their scratch and record sizes.
void report(benchmark::State& state, int64_t outputs_per_pass) {
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["outputs/s"] =
      benchmark::Counter(double(state.iterations()) * double(outputs_per_pass), benchmark::Counter::kIsRate);
}
void report_sizes(benchmark::State& state, uint32_t scratch, size_t record) {
  state.counters["scratch_B"] = scratch;
  state.counters["record_B"] = double(record);
}

// ---- Incremental MaxPool: one new frame per pass ----

void BM_MaxPoolIncrementalPass(benchmark::State& state) {
  const Shape s = shape_of(state);
  OneLayer net(s, maxpool_record(s, LAYER_FLAG_INCREMENTAL));
  if (!net.ok()) return state.SkipWithError("network did not initialise");
  net.pass();  // the first pass after init computes the whole map
  float* x = net.input();
  uint64_t frame = 0;
  for (auto _ : state) {
    const int col = int(frame++ % uint64_t(s.W));  // the newest frame overwrites the oldest column
    for (int q = 0; q < s.C * s.H; ++q) x[q * s.W + col] = float(q + col) * 1e-3f;
    benchmark::DoNotOptimize(net.pass());
  }
  report(state, int64_t(s.C) * s.Ho());
  report_sizes(state, net.scratch_bytes(), sizeof(MaxPool));
}
BENCHMARK(BM_MaxPoolIncrementalPass)->Apply(ds_cnn_shapes);

// The same newest column as a plain loop over a ring (oldest frame at column `count mod W`).
void BM_MaxPoolIncrementalPlainLoop(benchmark::State& state) {
  const Shape s = shape_of(state);
  std::vector<float> x = feature_map(s), y(size_t(s.C) * s.Ho() * s.Wo());
  uint64_t count = 1;
  for (auto _ : state) {
    const int W = s.W, Wo = s.Wo();
    const int col = int((count - 1) % uint64_t(W));
    for (int q = 0; q < s.C * s.H; ++q) x[q * W + col] = float(q + col) * 1e-3f;
    const int start = int((count % uint64_t(W) + uint64_t(Wo - 1) * s.sw) % uint64_t(W));
    const int t = int((count - 1) % uint64_t(Wo));
    for (int c = 0; c < s.C; ++c)
      for (int r = 0; r < s.Ho(); ++r) {
        const float* row = x.data() + (size_t(c) * s.H + size_t(r) * s.sh) * W;
        float m = row[start];
        for (int i = 0; i < s.kh; ++i)
          for (int j = 0; j < s.kw; ++j) {
            const float v = row[i * W + (start + j) % W];
            if (v > m) m = v;
          }
        y[(size_t(c) * s.Ho() + r) * Wo + t] = m;
      }
    ++count;
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  report(state, int64_t(s.C) * s.Ho());
}
BENCHMARK(BM_MaxPoolIncrementalPlainLoop)->Apply(ds_cnn_shapes);

// ---- Whole-tensor MaxPool (what every frame would cost without the ring) ----

void BM_MaxPoolWholePass(benchmark::State& state) {
  const Shape s = shape_of(state);
  OneLayer net(s, maxpool_record(s, 0));
  if (!net.ok()) return state.SkipWithError("network did not initialise");
  for (auto _ : state) benchmark::DoNotOptimize(net.pass());
  report(state, int64_t(s.C) * s.Ho() * s.Wo());
  report_sizes(state, net.scratch_bytes(), sizeof(MaxPool));
}
BENCHMARK(BM_MaxPoolWholePass)->Apply(ds_cnn_shapes);

void BM_MaxPoolWholePlainLoop(benchmark::State& state) {
  const Shape s = shape_of(state);
  const std::vector<float> x = feature_map(s);
  std::vector<float> y(size_t(s.C) * s.Ho() * s.Wo());
  for (auto _ : state) {
    float* o = y.data();
    for (int c = 0; c < s.C; ++c)
      for (int r = 0; r < s.Ho(); ++r)
        for (int j = 0; j < s.Wo(); ++j) {
          const float* w = x.data() + (size_t(c) * s.H + size_t(r) * s.sh) * s.W + size_t(j) * s.sw;
          float m = w[0];
          for (int i = 0; i < s.kh; ++i)
            for (int q = 0; q < s.kw; ++q) m = w[i * s.W + q] > m ? w[i * s.W + q] : m;
          *o++ = m;
        }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  report(state, int64_t(s.C) * s.Ho() * s.Wo());
}
BENCHMARK(BM_MaxPoolWholePlainLoop)->Apply(ds_cnn_shapes);

// ---- Whole-tensor AveragePool (no padding) ----

void BM_AveragePoolWholePass(benchmark::State& state) {
  const Shape s = shape_of(state);
  const int32_t k[3] = {1, s.kh, s.kw}, st[3] = {1, s.sh, s.sw}, z[3] = {0, 0, 0};
  OneLayer net(s, vokb::make_record(averagepool_new, 0u, 2, k, st, z, z, 0, 0));
  if (!net.ok()) return state.SkipWithError("network did not initialise");
  for (auto _ : state) benchmark::DoNotOptimize(net.pass());
  report(state, int64_t(s.C) * s.Ho() * s.Wo());
  report_sizes(state, net.scratch_bytes(), sizeof(AveragePool));
}
BENCHMARK(BM_AveragePoolWholePass)->Apply(ds_cnn_shapes);

void BM_AveragePoolWholePlainLoop(benchmark::State& state) {
  const Shape s = shape_of(state);
  const std::vector<float> x = feature_map(s);
  std::vector<float> y(size_t(s.C) * s.Ho() * s.Wo());
  const float n = float(s.kh * s.kw);
  for (auto _ : state) {
    float* o = y.data();
    for (int c = 0; c < s.C; ++c)
      for (int r = 0; r < s.Ho(); ++r)
        for (int j = 0; j < s.Wo(); ++j) {
          const float* w = x.data() + (size_t(c) * s.H + size_t(r) * s.sh) * s.W + size_t(j) * s.sw;
          float sum = 0.0f;
          for (int i = 0; i < s.kh; ++i)
            for (int q = 0; q < s.kw; ++q) sum += w[i * s.W + q];
          *o++ = sum / n;
        }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  report(state, int64_t(s.C) * s.Ho() * s.Wo());
}
BENCHMARK(BM_AveragePoolWholePlainLoop)->Apply(ds_cnn_shapes);

}  // namespace

BENCHMARK_MAIN();
