// Cost of the newest engine per 10 ms frame on the bundled models (the trained keyword model
// and the hand-weighted demo): the front end alone, the network side alone (one feature vector
// per pass) and the whole engine through the host's operation table; the engine's own
// bookkeeping is the whole engine less the two parts. "x_realtime" is seconds of audio
// processed per CPU second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "engines/vok5/vok5.h"
#include "engines/vok5/vok5_feature.h"
#include "platform/log.h"
#include "quill/core/network.h"
#include "vok/dorn_v2.h"

namespace {

// Measures CPU time for one 10 ms hop in three settings: the mel front end alone, the network fed
// one constant vector, and the full engine driven through its vtable. The two model benchmarks
// build a Module, which reads a model file into memory and initialises the engine on it, and they
// skip with an error if that fails. Synthetic audio is replayed from its start when it runs out.
// Setup stays outside the timed loops, and set_realtime converts the iteration count into the
// reported speed.
constexpr double kFrameSeconds = 0.01;

constexpr const char* kKeywordModel = VOK_DATA_DIR "/computer/computer.bin";
constexpr const char* kDemoModel = VOK_DATA_DIR "/demo/vok5_demo.bin";

// A file that cannot be opened gives an empty blob, which Module turns into ok == false.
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

// The seed is fixed, so each run gets the same samples. The tone stays within 6000 and the noise
// within 400 either way, so the sum fits int16_t.
std::vector<int16_t> speechlike(size_t n) {
  std::vector<int16_t> pcm(n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
    pcm[i] = static_cast<int16_t>(6000 * std::sin(0.07 * i) * std::sin(0.0004 * i) + 800 * noise);
  }
  return pcm;
}

void set_realtime(benchmark::State& state) {
  // kIsRate divides by CPU time: 1000 iterations stand for 10 s of audio, and if they take 0.1 s
  // the counter shows 100.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
}

struct Module {
  std::vector<uint8_t> blob;
  dorn_v2_module m{};
  bool ok = false;
  // init receives a pointer into blob, and net() later reads the network from those same bytes, so
  // blob must not be resized while the engine is in use.
  explicit Module(const char* path) : blob(read_model(path)) {
    platform_log_set_quiet(true);
    dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()), 0}};
    dorn_v2_property_list list{1, 0, &p};
    ok = !blob.empty() && dorn_v2_init(&m, &list) == 0;
  }
  ~Module() {
    // end runs only after a successful init, and while blob still exists, since members are
    // destroyed after the destructor body.
    if (ok) m.vtbl->end(&m);
  }
  Vok5_network* net() { return reinterpret_cast<Vok5_network*>(blob.data() + 16); }
};

void BM_FrontEnd(benchmark::State& state) {
  Vok_feature f;
  Vok_feature* h = nullptr;
  vok5_feature_init(&h, nullptr, nullptr, &f, sizeof f);
  std::vector<int16_t> pcm = speechlike(16000);
  size_t off = 0;
  // Three untimed hops of 160 samples (320 bytes each) put 480 samples in before timing starts, so
  // the start-up calls are not measured.
  for (int i = 0; i < 3; ++i, off += 160) vok5_feature_process(&f, f.mel, pcm.data() + off, sizeof f.mel, 320);
  for (auto _ : state) {
    if (off + 160 > pcm.size()) off = 0;
    benchmark::DoNotOptimize(vok5_feature_process(&f, f.mel, pcm.data() + off, sizeof f.mel, 320));
    off += 160;
  }
  set_realtime(state);
}
BENCHMARK(BM_FrontEnd);

void BM_NetworkSide(benchmark::State& state, const char* path) {
  Module mod(path);
  if (!mod.ok) {
    state.SkipWithError("the model did not load");
    return;
  }
  std::vector<float> v(40);
  for (int i = 0; i < 40; ++i) v[i] = 0.5f + 0.1f * i;
  for (auto _ : state) benchmark::DoNotOptimize(vok5_network_process(mod.net(), nullptr, v.data(), 0, 160));
  set_realtime(state);
  state.counters["scratch_bytes"] = static_cast<double>(mod.net()->network->scratch_size_needed);
}
BENCHMARK_CAPTURE(BM_NetworkSide, keyword_model, kKeywordModel);
BENCHMARK_CAPTURE(BM_NetworkSide, demo_model, kDemoModel);

void BM_WholeEngine(benchmark::State& state, const char* path) {
  Module mod(path);
  if (!mod.ok) {
    state.SkipWithError("the model did not load");
    return;
  }
  std::vector<int16_t> pcm = speechlike(160000);
  dorn_v2_buffer buf{};
  dorn_v2_stream stream{};
  stream.buffers = &buf;
  stream.num_buffers = 1;
  dorn_v2_stream* in[1] = {&stream};
  uint8_t reply[28];
  dorn_v2_buffer det{reply, 0, sizeof reply};
  size_t off = 0;
  for (auto _ : state) {
    if (off + 160 > pcm.size()) off = 0;
    buf = {pcm.data() + off, 320, 320};
    mod.m.vtbl->process(&mod.m, in, nullptr);
    mod.m.vtbl->get_param(&mod.m, 7, nullptr, &det);
    // The poll above and this call, made when byte 8 of the reply is nonzero, are inside the timed
    // loop, so both count towards the engine's cost.
    if (reply[8]) mod.m.vtbl->set_param(&mod.m, 5, nullptr, nullptr);
    off += 160;
  }
  set_realtime(state);
  state.counters["model_bytes"] = static_cast<double>(mod.blob.size());
}
BENCHMARK_CAPTURE(BM_WholeEngine, keyword_model, kKeywordModel);
BENCHMARK_CAPTURE(BM_WholeEngine, demo_model, kDemoModel);

}  // namespace

BENCHMARK_MAIN();
