// The exported integer matrix products and vector kernels against plain loops written here
// (the code a caller would otherwise write): rates in multiply-adds or elements per second.
// Seeded synthetic data; nothing is allocated inside the timed loops.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "quill/math/fixed/fixed_point.h"
#include "quill/math/igemm/igemm.h"
#include "quill/math/vector/vector.h"

namespace {

template <class T>
std::vector<T> synth(size_t n, uint32_t seed) {
  // The cast keeps the low bits of each 32-bit draw, so values spread over the whole range of T,
  // extremes included. A fixed seed gives a kernel and its plain loop the same operands.
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(rng());
  return v;
}

// ---- Integer matrix products: M x K times K x N (transB: B stored N x K) ----------------
template <class TA, class TB>
void plain_gemm(bool tb, int M, int N, int K, const TA* A, const TB* B, int32_t* C) {
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      // Sums wrap modulo 2^32; in a signed accumulator the overflow would be undefined. Three
      // products of -32768 * -32768 add up to 3221225472, which is stored as -1073741824. Each
      // product is formed in 64 bits because int16_t times int32_t can need 47.
      uint32_t acc = 0;
      for (int k = 0; k < K; ++k)
        acc += static_cast<uint32_t>(int64_t{A[m * K + k]} * (tb ? B[n * K + k] : B[k * N + n]));
      C[m * N + n] = static_cast<int32_t>(acc);
    }
}

// kPlain picks the loop at compile time. The plain variant still receives fn, which it does not
// call, but which lets one macro write both variants with the same arguments.
template <class TA, class TB, bool kPlain>
void BM_Gemm(benchmark::State& state, void (*fn)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                 const TA*, const TB*, int32_t*)) {
  const int M = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)),
            K = static_cast<int>(state.range(2));
  const bool tb = state.range(3) != 0;
  const auto A = synth<TA>(size_t(M) * K, 1);
  const auto B = synth<TB>(size_t(N) * K, 2);
  std::vector<int32_t> C(size_t(M) * N);
  for (auto _ : state) {
    if (kPlain)
      plain_gemm(tb, M, N, K, A.data(), B.data(), C.data());
    else
      fn(0, tb, 0, M, N, K, A.data(), B.data(), C.data());
    // Makes the result count as used, and the clobber makes its stores count as read; otherwise
    // the compiler could drop the work of the plain loop.
    benchmark::DoNotOptimize(C.data());
    benchmark::ClobberMemory();
  }
  // Starting with a double keeps the whole product in floating point. A 64 x 64 x 256 call counts
  // 1,048,576 multiply-adds.
  state.counters["MAC/s"] = benchmark::Counter(double(M) * N * K * state.iterations(), benchmark::Counter::kIsRate);
}

// Columns are M, N, K, transB. The text starts with an arrow because it is pasted straight after
// BENCHMARK(...). The two 64 x 64 x 256 entries differ only in how B is stored.
#define VOK_BENCH_SHAPES ->Args({1, 128, 1200, 1})->Args({64, 64, 256, 1})->Args({64, 64, 256, 0})->Args({1, 256, 256, 0})
// name serves both as the function to call and as part of the new identifiers, so it has to be a
// plain, unqualified function name.
#define VOK_BENCH_GEMM(name, TA, TB)                                                        \
  void BM_##name(benchmark::State& s) { BM_Gemm<TA, TB, false>(s, name); }                  \
  void BM_##name##_plain(benchmark::State& s) { BM_Gemm<TA, TB, true>(s, name); }           \
  BENCHMARK(BM_##name) VOK_BENCH_SHAPES;                                                    \
  BENCHMARK(BM_##name##_plain) VOK_BENCH_SHAPES;
// TA and TB must repeat the element types of the function's A and B parameters, or its pointer
// will not convert to the type of fn.
VOK_BENCH_GEMM(gemm_s32_s16_s16, int16_t, int16_t)
VOK_BENCH_GEMM(gemm_s32_u8_s8, uint8_t, int8_t)
VOK_BENCH_GEMM(gemm_s32_s16_s32, int16_t, int32_t)
VOK_BENCH_GEMM(gemm_s32_u16_s16, uint16_t, int16_t)

// ---- Vector kernels --------------------------------------------------------------------
constexpr int kLen = 4096;

// The operands cover all of int32_t, so about a quarter of the sums overflow and saturate. The two
// variants below use the same seeds and so meet the same cases.
void BM_AddVectorSat(benchmark::State& state) {
  const auto a = synth<int32_t>(kLen, 3), b = synth<int32_t>(kLen, 4);
  std::vector<int32_t> out(kLen);
  for (auto _ : state) {
    vector_add_vector_i(out.data(), a.data(), b.data(), kLen);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_AddVectorSatPlain(benchmark::State& state) {
  const auto a = synth<int32_t>(kLen, 3), b = synth<int32_t>(kLen, 4);
  std::vector<int32_t> out(kLen);
  for (auto _ : state) {
    for (int i = 0; i < kLen; ++i) out[i] = s32_add_s32_s32_sat(a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_AddVectorSatInline(benchmark::State& state) {  // what a caller would write inline
  const auto a = synth<int32_t>(kLen, 3), b = synth<int32_t>(kLen, 4);
  std::vector<int32_t> out(kLen);
  for (auto _ : state) {
    for (int i = 0; i < kLen; ++i) {
      // The 64-bit sum cannot overflow, so clamping comes after the addition: 2,000,000,000 +
      // 1,000,000,000 is 3,000,000,000 here and is stored as 2147483647.
      const int64_t s = int64_t{a[i]} + b[i];
      out[i] = s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
// Works in place, so x holds the minima after the first pass and later passes leave it unchanged.
// The plain version settles in the same way, which keeps the two comparable.
void BM_MinVector(benchmark::State& state) {
  auto x = synth<int32_t>(kLen, 5);
  const auto b = synth<int32_t>(kLen, 6);
  for (auto _ : state) {
    vector_min_vector_inplace_i(x.data(), b.data(), kLen);
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_MinVectorPlain(benchmark::State& state) {
  auto x = synth<int32_t>(kLen, 5);
  const auto b = synth<int32_t>(kLen, 6);
  for (auto _ : state) {
    for (int i = 0; i < kLen; ++i) x[i] = x[i] < b[i] ? x[i] : b[i];
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_MulScalarShift(benchmark::State& state) {
  const auto a = synth<int32_t>(kLen, 7);
  std::vector<int32_t> out(kLen);
  for (auto _ : state) {
    vector_mul_scalar_i(out.data(), a.data(), 12345, 15, kLen);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_MulScalarShiftPlain(benchmark::State& state) {
  const auto a = synth<int32_t>(kLen, 7);
  std::vector<int32_t> out(kLen);
  for (auto _ : state) {
    for (int i = 0; i < kLen; ++i) {
      // Scales by 12345 / 32768, about 0.377, and the shift rounds down: 100 gives 37 and -100
      // gives -38. The magnitude stays within 809,041,920, so the clamp below costs time but does
      // not change a value.
      const int64_t p = (int64_t{a[i]} * 12345) >> 15;
      out[i] = p > INT32_MAX ? INT32_MAX : p < INT32_MIN ? INT32_MIN : static_cast<int32_t>(p);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_FloatMulVector(benchmark::State& state) {
  const auto a = synth<int16_t>(kLen, 8), b = synth<int16_t>(kLen, 9);
  // Going through int16_t gives finite whole numbers that float holds exactly, with products of at
  // most 2^30, so neither NaN nor infinity enters the timing.
  std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end()), out(kLen);
  for (auto _ : state) {
    vector_mul_vector_f(out.data(), fa.data(), fb.data(), kLen);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_FloatMulVectorPlain(benchmark::State& state) {
  const auto a = synth<int16_t>(kLen, 8), b = synth<int16_t>(kLen, 9);
  std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end()), out(kLen);
  for (auto _ : state) {
    for (int i = 0; i < kLen; ++i) out[i] = fa[i] * fb[i];
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_TanhI(benchmark::State& state) {
  const auto a = synth<int32_t>(kLen, 10);
  std::vector<int32_t> out(kLen);
  for (auto _ : state) {
    vector_tanh_i(out.data(), a.data(), 27, 15, kLen);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}
// About half of the inputs are negative, so the rate covers those as well as true roots. Like
// BM_TanhI, it has no plain loop beside it.
void BM_SqrtI(benchmark::State& state) {
  const auto a = synth<int32_t>(kLen, 11);
  std::vector<int32_t> out(kLen);
  for (auto _ : state) {
    vector_sqrt_i(out.data(), a.data(), 15, 15, kLen);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["elements/s"] = benchmark::Counter(double(kLen) * state.iterations(), benchmark::Counter::kIsRate);
}

// Benchmarks run in the order of registration, which puts each kernel's row directly above its
// plain loop.
BENCHMARK(BM_AddVectorSat);
BENCHMARK(BM_AddVectorSatPlain);
BENCHMARK(BM_AddVectorSatInline);
BENCHMARK(BM_MinVector);
BENCHMARK(BM_MinVectorPlain);
BENCHMARK(BM_MulScalarShift);
BENCHMARK(BM_MulScalarShiftPlain);
BENCHMARK(BM_FloatMulVector);
BENCHMARK(BM_FloatMulVectorPlain);
BENCHMARK(BM_TanhI);
BENCHMARK(BM_SqrtI);

}  // namespace

BENCHMARK_MAIN();
