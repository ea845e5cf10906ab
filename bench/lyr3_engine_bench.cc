// Cost of the legacy engine per second of audio on a model of realistic size (the builder's
// representative LYR3 model: FeatureNorm, a 96-cell LSTM, InnerProduct, LogSoftmax and a
// six-unit SMM): the whole engine through vok_v3_process in 10 ms buffers, and the network's
// push alone. "x_realtime" is seconds of audio processed per CPU second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engines/lyr3/lyr3.h"
#include "legacy_builder.h"
#include "platform/log.h"
#include "quill/decode/smm/smm.h"
#include "quill/v1/network_v1.h"

namespace {

constexpr int kBuffersPerSecond = 100;

struct Loaded {
  std::vector<uint64_t> mem;
  Vok_V3* s = nullptr;
  Loaded() {
    const std::vector<uint8_t> b = vokb::lyr3_representative_model();
    mem.resize(b.size() / 8 + 1);
    memcpy(mem.data(), b.data(), b.size());
    vok_v3_init(&s, nullptr, nullptr, nullptr, mem.data(), static_cast<uint32_t>(b.size()));
  }
};

std::vector<int16_t> speechlike(size_t n) {
  std::vector<int16_t> pcm(n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
    pcm[i] = static_cast<int16_t>(6000 * std::sin(0.07 * i) * std::sin(0.0004 * i) + 800 * noise);
  }
  return pcm;
}

void BM_Lyr3EngineSecond(benchmark::State& state) {
  platform_log_set_quiet(true);
  Loaded l;
  if (!l.s) {
    state.SkipWithError("model refused");
    return;
  }
  const std::vector<int16_t> pcm = speechlike(160 * kBuffersPerSecond);
  for (auto _ : state) {
    for (int b = 0; b < kBuffersPerSecond; ++b)
      benchmark::DoNotOptimize(vok_v3_process(l.s, nullptr, pcm.data() + 160 * b, nullptr, 320));
    // The model keeps detecting after its first keyword; a host resets then.
    if (l.s->smm->decision.detected) vok_v3_set(l.s, 5, nullptr, 0);
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Lyr3EngineSecond)->Unit(benchmark::kMillisecond);

// One push of a feature frame through the network (after the FeatureNorm warm-up), 100 per second.
void BM_Lyr3NetworkSecond(benchmark::State& state) {
  platform_log_set_quiet(true);
  Loaded l;
  if (!l.s) {
    state.SkipWithError("model refused");
    return;
  }
  float* row = static_cast<float*>(l.s->input->data);
  for (int i = 0; i < 38; ++i) row[i] = std::sin(0.3f * static_cast<float>(i));
  Tensor_V1* last = l.s->network->layers[l.s->network->num_layers - 1]->output;
  for (int i = 0; i < 30; ++i) {
    network_forward_v1(l.s->network, l.s->input);
    last->dims_filled[0] = 0;
  }
  for (auto _ : state) {
    for (int b = 0; b < kBuffersPerSecond; ++b) {
      row[b % 38] += 0.01f;
      benchmark::DoNotOptimize(network_forward_v1(l.s->network, l.s->input));
      last->dims_filled[0] = 0;
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Lyr3NetworkSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
