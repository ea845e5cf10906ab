// Cost of the graph-model engine on the bundled VOK4 demo (Feature -> Clip -> InnerProduct ->
// LogSoftmax -> HmmOP): one network pass alone (a frame of samples already in the pcm tensor),
// and the whole engine per 10 ms buffer through the host's operation table (normalisation,
// framing, the pass, the detection read, with or without a reset after each detection).
// "us_per_audio_second" is the CPU time one second of audio costs (shown with Google
// Benchmark's "s" suffix of inverted rates); "x_realtime" seconds of audio per CPU second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "engines/vok4/vok4.h"
#include "platform/log.h"
#include "quill/core/network.h"
#include "vok/dorn_v2.h"

namespace {

constexpr double kFrameSeconds = 0.01;
constexpr const char* kDemoModel = VOK_DATA_DIR "/demo/vok4_demo.bin";

std::vector<uint8_t> read_model(const char* path) {
  std::vector<uint8_t> blob;
  FILE* f = fopen(path, "rb");
  if (!f) return blob;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) blob.insert(blob.end(), buf, buf + n);
  fclose(f);
  return blob;
}

// Voiced-like sound: a tone whose loudness swells and fades, with a little noise.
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

void set_counters(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
  // Seconds per frame x 100 frames x 1e6: the inverted rate of iterations x 1e-8.
  state.counters["us_per_audio_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameSeconds * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Module {
  std::vector<uint8_t> blob;
  dorn_v2_module m{};
  bool ok = false;
  explicit Module(const char* path) : blob(read_model(path)) {
    platform_log_set_quiet(true);
    dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()), 0}};
    dorn_v2_property_list list{1, 0, &p};
    ok = !blob.empty() && dorn_v2_init(&m, &list) == 0;
  }
  ~Module() {
    if (ok) m.vtbl->end(&m);
  }
  Vok_V4* engine() { return reinterpret_cast<Vok_V4*>(blob.data() + 16); }
};

void BM_NetworkPass(benchmark::State& state) {
  Module mod(kDemoModel);
  if (!mod.ok) {
    state.SkipWithError("the model did not load (build it: see data/demo/README.md)");
    return;
  }
  Vok_V4* e = mod.engine();
  const std::vector<int16_t> pcm = speechlike(16000);
  int16_t* frame = static_cast<int16_t*>(e->pcm->data);
  size_t off = 0;
  for (auto _ : state) {
    if (off + 160 > pcm.size()) off = 0;
    for (int i = 0; i < 160; ++i) frame[i] = pcm[off + i];
    benchmark::DoNotOptimize(network_forward_from_v2p1(e->network, 0));
    off += 160;
  }
  set_counters(state);
  state.counters["scratch_bytes"] = static_cast<double>(e->network->scratch_size);
}
BENCHMARK(BM_NetworkPass);

// With `reset`, a reset after each detection as vokrun does (the decoder then idles until its
// shortest keyword fits again); without, the decoder searches every frame.
void BM_WholeEngine(benchmark::State& state, bool reset) {
  Module mod(kDemoModel);
  if (!mod.ok) {
    state.SkipWithError("the model did not load (build it: see data/demo/README.md)");
    return;
  }
  const std::vector<int16_t> pcm = speechlike(160000);
  dorn_v2_buffer buf{};
  dorn_v2_stream stream{};
  stream.buffers = &buf;
  stream.num_buffers = 1;
  dorn_v2_stream* in[1] = {&stream};
  uint32_t reply[7] = {};
  dorn_v2_buffer det{reply, 0, sizeof reply};
  size_t off = 0;
  int64_t detections = 0;
  for (auto _ : state) {
    if (off + 160 > pcm.size()) off = 0;
    buf = {const_cast<int16_t*>(pcm.data()) + off, 320, 320};
    mod.m.vtbl->process(&mod.m, in, nullptr);
    mod.m.vtbl->get_param(&mod.m, 7, nullptr, &det);
    if (reply[2] && reset) {
      ++detections;
      mod.m.vtbl->set_param(&mod.m, 5, nullptr, nullptr);
    }
    off += 160;
  }
  set_counters(state);
  state.counters["model_bytes"] = static_cast<double>(mod.blob.size());
  state.counters["detections"] = static_cast<double>(detections);
}
BENCHMARK_CAPTURE(BM_WholeEngine, host_loop, true);
BENCHMARK_CAPTURE(BM_WholeEngine, no_reset, false);

}  // namespace

BENCHMARK_MAIN();
