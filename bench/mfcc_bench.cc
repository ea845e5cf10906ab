// MFCC extractor per 10 ms frame: mfcc_process in mode 0 (cepstra with deltas) and mode 1 (log
// mel) next to an FFTW-based equivalent that runs the same core (frontend/mfcc/mfcc_core.h)
// with FFTW's 512-point real transform in place of the library's: the buffer shift, window,
// spectrum, filterbank, logarithms, DCT and deltas are the same code, plus one deinterleave
// pass to planes. Compare the "_min" rows: the fastest repetition is the one least disturbed by
// other load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "frontend/fft.h"
#include "frontend/mfcc/mfcc.h"
#include "frontend/mfcc/mfcc_core.h"
#include "frontend/mfcc/mfcc_fields.h"

#ifdef VOK_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

constexpr size_t kStreamSamples = 160 * 100;

std::vector<int16_t> noise(size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> d(-20000, 20000);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(d(rng));
  return v;
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void set_counters(benchmark::State& state) {
  state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A state of the given mode, past its gate and its filling calls.
struct Extractor {
  std::vector<uint64_t> mem = std::vector<uint64_t>(sizeof(MfccState) / 8, 0);
  MfccState* s = reinterpret_cast<MfccState*>(mem.data());
  explicit Extractor(int32_t mode) {
    uint32_t size = sizeof(MfccState);
    mfcc_new(s, &size, mode, 0);
    mfcc_init(s);
  }
};

template <class Step>
void run(benchmark::State& state, int32_t mode, Step step) {
  const std::vector<int16_t> stream = noise(kStreamSamples);
  Extractor e(mode);
  float out[600];  // room for any mode
  for (int i = 0; i < 8; ++i) step(e.s, stream.data() + 160 * i, out);
  size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(step(e.s, stream.data() + pos, out));
    benchmark::DoNotOptimize(out);
    pos = (pos + 160) % kStreamSamples;
  }
  set_counters(state);
}

void BM_MfccProcess(benchmark::State& state) {
  run(state, static_cast<int32_t>(state.range(0)),
      [](MfccState* s, const int16_t* x, float* out) { return mfcc_process(s, x, out); });
}
BENCHMARK(BM_MfccProcess)->Arg(0)->Arg(1)->ArgName("mode")->ComputeStatistics("min", fastest);

#ifdef VOK_HAVE_FFTW
// FFTW's r2c transform (FFTW_PATIENT plan, interleaved output) as the core's transform.
struct FftwTransform {
  float* in = nullptr;
  fftwf_complex* bins = nullptr;
  fftwf_plan plan = nullptr;
  FftwTransform() {
    in = fftwf_alloc_real(512);
    bins = fftwf_alloc_complex(257);
    plan = fftwf_plan_dft_r2c_1d(512, in, bins, FFTW_PATIENT);
    memset(in, 0, 512 * sizeof(float));
  }
  ~FftwTransform() {
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(bins);
  }
  void operator()(const float* frame, FftPlanes* b) const {
    memcpy(in, frame, kFftFrameSamples * sizeof(float));
    fftwf_execute(plan);
    for (int k = 0; k < kFftBins; ++k) {
      b->re[k] = bins[k][0];
      b->im[k] = bins[k][1];
    }
  }
};

void BM_FftwMfccProcess(benchmark::State& state) {
  FftwTransform fftw;
  run(state, static_cast<int32_t>(state.range(0)), [&](MfccState* s, const int16_t* x, float* out) {
    mfcc_core::MfccFields f = mfcc_fields_of(s);
    return mfcc_core::process<mfcc_core::Revision::kCurrent>(f, x, out, fftw);
  });
}
BENCHMARK(BM_FftwMfccProcess)->Arg(0)->Arg(1)->ArgName("mode")->ComputeStatistics("min", fastest);

void BM_FftwR2c512(benchmark::State& state) {
  FftwTransform fftw;
  for (int i = 0; i < 512; ++i) fftw.in[i] = static_cast<float>(i % 7);
  for (auto _ : state) {
    fftwf_execute(fftw.plan);
    benchmark::DoNotOptimize(fftw.bins);
  }
  set_counters(state);
}
BENCHMARK(BM_FftwR2c512)->ComputeStatistics("min", fastest);
#endif

void BM_FftReal512(benchmark::State& state) {
  std::vector<float> frame(512);
  for (int i = 0; i < 480; ++i) frame[i] = static_cast<float>(i % 7);
  FftPlanes b;
  for (auto _ : state) {
    fft_real512(frame.data(), &b);
    benchmark::DoNotOptimize(b);
  }
  set_counters(state);
}
BENCHMARK(BM_FftReal512)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
