// Mel front end per 10 ms frame: vok5_feature_process next to an FFTW-based equivalent doing
// the same work (buffer shift, int16 to float with the window, 512-point real FFT, magnitude,
// the same filterbank), plus the bare transforms. Compare the "_min" rows: the fastest
// repetition is the one least disturbed by other load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engines/vok5/vok5_feature.h"
#include "engines/vok5/vok5_feature_core.h"
#include "frontend/fft.h"

#ifdef VOK_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

std::vector<int16_t> noise(size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> d(-20000, 20000);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(d(rng));
  return v;
}

constexpr size_t kStreamSamples = 160 * 100;

// The fastest repetition: the least disturbed by other load on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void set_counters(benchmark::State& state) {
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Vok5FeatureProcess(benchmark::State& state) {
  const std::vector<int16_t> stream = noise(kStreamSamples);
  Vok_feature rec;
  Vok_feature* f = nullptr;
  vok5_feature_init(&f, nullptr, nullptr, &rec, sizeof rec);
  for (int i = 0; i < 3; ++i) vok5_feature_process(f, f->mel, stream.data() + 160 * i, 160, 320);
  size_t pos = 0;
  for (auto _ : state) {
    vok5_feature_process(f, f->mel, stream.data() + pos, 160, 320);
    benchmark::DoNotOptimize(f->mel);
    pos = (pos + 160) % kStreamSamples;
  }
  set_counters(state);
  state.counters["record_bytes"] = sizeof(Vok_feature);
}
BENCHMARK(BM_Vok5FeatureProcess)->ComputeStatistics("min", fastest);

void BM_RealFft(benchmark::State& state) {
  std::vector<float> frame(480), bins(512);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = std::sin(0.1f * i);
  for (auto _ : state) {
    realfft(frame.data(), bins.data());
    benchmark::DoNotOptimize(bins.data());
  }
  set_counters(state);
}
BENCHMARK(BM_RealFft)->ComputeStatistics("min", fastest);

void BM_Fft512(benchmark::State& state) {
  std::vector<float> data(1024), scratch(1024), input(1024);
  for (size_t i = 0; i < 480; ++i) input[2 * i] = std::sin(0.1f * i);
  for (auto _ : state) {
    memcpy(data.data(), input.data(), input.size() * sizeof(float));
    fft(data.data(), 512, scratch.data());
    benchmark::DoNotOptimize(data.data());
  }
  set_counters(state);
}
BENCHMARK(BM_Fft512)->ComputeStatistics("min", fastest);

#ifdef VOK_HAVE_FFTW
// The same front end around FFTW's 512-point real transform (FFTW_PATIENT plan, interleaved
// output: its split-array r2c is much slower), with the library's own window, magnitude and
// filterbank code: only the transform differs, plus one deinterleave pass to planes.
void deinterleave(const float* __restrict b, float* __restrict re, float* __restrict im) {
  for (int k = 0; k < kFftBins; ++k) {
    re[k] = b[2 * k];
    im[k] = b[2 * k + 1];
  }
}

struct FftwFrontend {
  int16_t samples[480] = {};
  uint32_t num_samples = 0;
  float* in = nullptr;
  fftwf_complex* bins = nullptr;
  fftwf_plan plan = nullptr;
  FftPlanes planes;
  alignas(32) float mag[kVok5FilterbankReach] = {};
  float mel[40] = {};
  FftwFrontend() {
    in = fftwf_alloc_real(512);
    bins = fftwf_alloc_complex(257);
    plan = fftwf_plan_dft_r2c_1d(512, in, bins, FFTW_PATIENT);
    memset(in, 0, 512 * sizeof(float));
  }
  ~FftwFrontend() {
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(bins);
  }
  int process(const int16_t* x) {  // 160 new samples
    if (num_samples == 480) {
      memmove(samples, samples + 160, 320 * sizeof(int16_t));
      num_samples = 320;
    }
    memcpy(samples + num_samples, x, 160 * sizeof(int16_t));
    num_samples += 160;
    if (num_samples < 480) return 2;
    vok5_window_frame(samples, in);
    fftwf_execute(plan);
    deinterleave(bins[0], planes.re, planes.im);
    vok5_magnitudes(planes.re, planes.im, mag);
    vok5_filterbank(mag, mel);
    return 0;
  }
};

void BM_FftwFeatureProcess(benchmark::State& state) {
  const std::vector<int16_t> stream = noise(kStreamSamples);
  FftwFrontend fe;
  for (int i = 0; i < 3; ++i) fe.process(stream.data() + 160 * i);
  size_t pos = 0;
  for (auto _ : state) {
    fe.process(stream.data() + pos);
    benchmark::DoNotOptimize(fe.mel);
    pos = (pos + 160) % kStreamSamples;
  }
  set_counters(state);
}
BENCHMARK(BM_FftwFeatureProcess)->ComputeStatistics("min", fastest);

void BM_FftwR2c512(benchmark::State& state) {
  FftwFrontend fe;
  for (int i = 0; i < 480; ++i) fe.in[i] = std::sin(0.1f * i);
  for (auto _ : state) {
    fftwf_execute(fe.plan);
    benchmark::DoNotOptimize(fe.bins);
  }
  set_counters(state);
}
BENCHMARK(BM_FftwR2c512)->ComputeStatistics("min", fastest);
#endif

}  // namespace

BENCHMARK_MAIN();
