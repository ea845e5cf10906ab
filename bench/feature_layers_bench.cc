// The in-graph feature layers, one frame per pass of a one-layer network (current revision):
// PCEN over 40 channels, CLP over a 512-point spectrum (40 x 257 filterbank, 13 x 40
// projection), and FeatureNorm in its steady state (40 dimensions, 100 frames of history,
// a 5-frame average), both normalisation types. Rates are frames/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "model_builder.h"
#include "quill/core/network.h"
#include "quill/layers/clp/clp.h"
#include "quill/layers/feature_norm/feature_norm.h"
#include "quill/layers/pcen/pcen.h"

namespace {

std::vector<float> ramp(int n, float scale, float offset) {
  // Repeatable data without a generator: 37 and 101 share no factor, so the first 101 entries all
  // differ. With scale 0.5 and offset 0.01 it starts 0.01, 18.51, 37.01, 5.01, and no value falls
  // below the offset.
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = offset + scale * float((i * 37) % 101);
  return v;
}

// A loaded, initialised network; frame() runs one pass.
class Net {
 public:
  // Calls finish() on the builder, so layers, inputs and outputs must be set before. Any failing
  // step leaves net_ null, which ok() reports.
  explicit Net(vokb::NetBuilder& b) {
    const std::vector<uint8_t> net = b.finish();
    blob_.assign(net.size() / 8 + 1, 0);
    memcpy(blob_.data(), net.data(), net.size());
    uint8_t* c = reinterpret_cast<uint8_t*>(blob_.data());
    net_ = network_load(&c, uint32_t(net.size()));
    // 17 spare words are 136 bytes, enough for the up to 127 bytes skipped to align base to 128
    // and the up to 7 lost in the division.
    scratch_.assign(b.scratch_bytes() / 8 + 17, 0);
    uint8_t* base = reinterpret_cast<uint8_t*>(scratch_.data());
    base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
    if (!net_ || network_set_scratch_buffer(net_, base, b.scratch_bytes()) != 0 || network_init(net_) != 0)
      net_ = nullptr;
  }
  bool ok() const { return net_ != nullptr; }
  // Takes the index the builder returned for the tensor. Needs ok() to be true and a float tensor,
  // as neither is checked here.
  float* tensor(int i) { return static_cast<float*>(net_->tensors->plist[i]->data); }
  bool frame() { return network_forward(net_) != nullptr; }

 private:
  std::vector<uint64_t> blob_, scratch_;
  Network* net_ = nullptr;
};

void rate(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PcenPass(benchmark::State& state) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  std::vector<int> ins;
  ins.push_back(b.tensor({1, 40}, DATATYPE_FLOAT32, ramp(40, 0.5f, 0.01f)));
  ins.push_back(b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 0.98f)));
  ins.push_back(b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 2.0f)));
  ins.push_back(b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 0.5f)));
  // 1.41421356 is 2.0 to the power 0.5, the values of the two tensors before it, so the three have
  // to change together.
  ins.push_back(b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 1.41421356f)));
  // Persistent, unlike the buffer after it: its contents have to last from one pass to the next.
  ins.push_back(b.planned({1, 40}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT));
  ins.push_back(b.planned({1, 40}, DATATYPE_FLOAT32));
  const int out = b.planned({1, 40}, DATATYPE_FLOAT32);
  b.layer(vokb::make_record(pcen_new, 0u), ins, {out});
  b.inputs({ins[0]});
  b.outputs({out});
  Net net(b);
  if (!net.ok()) return state.SkipWithError("network did not initialise");
  for (auto _ : state) benchmark::DoNotOptimize(net.frame());
  rate(state);
}
BENCHMARK(BM_PcenPass);

void BM_ClpPass(benchmark::State& state) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  // A 512-point real transform has 512 / 2 + 1 = 257 bins, and two floats per bin make 514. The
  // 257 has to match the columns of w1, as the 40 rows of w1 match the columns of w2.
  const int x = b.tensor({514}, DATATYPE_FLOAT32, ramp(514, 0.01f, -0.5f));
  const int w1 = b.tensor({40, 257}, DATATYPE_FLOAT32, ramp(40 * 257, 0.001f, 0.0f));
  const int w2 = b.tensor({13, 40}, DATATYPE_FLOAT32, ramp(13 * 40, 0.01f, -0.5f));
  const int f = b.tensor({1}, DATATYPE_FLOAT32, std::vector<float>{1e-3f});
  const int buf = b.planned({1027}, DATATYPE_FLOAT32);
  const int out = b.planned({1, 1, 13}, DATATYPE_FLOAT32);
  b.layer(vokb::make_record(clp_new, 0u), {x, w1, w2, f, buf}, {out});
  b.inputs({x});
  b.outputs({out});
  Net net(b);
  if (!net.ok()) return state.SkipWithError("network did not initialise");
  for (auto _ : state) benchmark::DoNotOptimize(net.frame());
  rate(state);
}
BENCHMARK(BM_ClpPass);

void BM_FeatureNormSteadyPass(benchmark::State& state) {
  const uint32_t type = uint32_t(state.range(0));
  constexpr int D = 40, N = 100;
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int in = b.tensor({1, D}, DATATYPE_FLOAT32, ramp(D, 0.1f, -2.0f));
  const int out = b.planned({1, D}, DATATYPE_FLOAT32);
  b.layer(vokb::make_record(normalizer_new, 0u, type, D, N, 5, N, 1, 1e-3f, 0.99f, 0.999f), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  Net net(b);
  if (!net.ok()) return state.SkipWithError("network did not initialise");
  float* x = net.tensor(in);
  // Fills the 100 frames of history before timing starts, so that the loop below measures the
  // steady state alone. One dimension moves per frame: over 100 frames dimensions 0 to 19 gain 1.5
  // and the other 20 gain 1.0, which keeps the history from being constant.
  for (int t = 0; t < N; ++t) {
    x[t % D] += 0.5f;
    net.frame();
  }
  int t = 0;
  for (auto _ : state) {
    // The input goes on changing while timed, and the steps add up: 40,000 passes raise each
    // dimension by 250.
    x[t++ % D] += 0.25f;
    benchmark::DoNotOptimize(net.frame());
  }
  rate(state);
}
BENCHMARK(BM_FeatureNormSteadyPass)->ArgName("norm_type")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
