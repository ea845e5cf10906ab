// Float matrix kernels on the per-frame shapes of keyword networks: dw_sgemm (vectorised and
// the plain reference loop) and matrix_mult_neon, next to OpenBLAS's cblas_sgemm on one thread
// for the same product. Rates are in GFLOP/s (2*M*N*K per call).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "quill/math/blas_cpu.h"
#include "quill/math/blas_cpu_core.h"

#ifdef VOK_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

// (M, N, K, transB): dense layers (one vector per frame) and im2col convolution products.
void network_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K", "tB"});
  b->Args({1, 128, 1200, 0});
  b->Args({1, 128, 128, 0});
  b->Args({1, 256, 256, 0});
  b->Args({128, 1, 1200, 1});
  b->Args({64, 98, 90, 0});
  b->Args({64, 49, 576, 0});
  b->Args({16, 400, 40, 0});
}

struct Operands {
  explicit Operands(const benchmark::State& s)
      : M(int32_t(s.range(0))), N(int32_t(s.range(1))), K(int32_t(s.range(2))), tb(s.range(3) != 0),
        A(size_t(M) * K), B(size_t(K) * N), C(size_t(M) * N) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& x : A) x = d(rng);
    for (auto& x : B) x = d(rng);
  }
  void count(benchmark::State& s) const {
    s.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * N * K * double(s.iterations()) * 1e-9,
                                               benchmark::Counter::kIsRate);
  }
  int32_t M, N, K;
  bool tb;
  std::vector<float> A, B, C;
};

void BM_DwSgemm(benchmark::State& state) {
  Operands o(state);
  for (auto _ : state) {
    dw_sgemm(0, o.tb, 0, o.M, o.N, o.K, o.A.data(), o.B.data(), 1.0f, 0.0f, o.C.data());
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  o.count(state);
}
BENCHMARK(BM_DwSgemm)->Apply(network_shapes);

void BM_DwSgemmReference(benchmark::State& state) {
  Operands o(state);
  for (auto _ : state) {
    blas_sgemm_ref(false, o.tb, false, o.M, o.N, o.K, o.A.data(), o.B.data(), o.C.data());
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  o.count(state);
}
BENCHMARK(BM_DwSgemmReference)->Apply(network_shapes);

// matrix_mult_neon always reads B as N x K (A times B transposed).
void BM_MatrixMultNeon(benchmark::State& state) {
  Operands o(state);
  for (auto _ : state) {
    matrix_mult_neon(o.A.data(), o.B.data(), o.C.data(), o.M, o.N, o.K);
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  o.count(state);
}
BENCHMARK(BM_MatrixMultNeon)->Apply(network_shapes);

#ifdef VOK_HAVE_OPENBLAS
void openblas_product(Operands& o, bool tb) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, tb ? CblasTrans : CblasNoTrans, o.M, o.N, o.K, 1.0f,
              o.A.data(), o.K, o.B.data(), tb ? o.K : o.N, 0.0f, o.C.data(), o.N);
}

// The product dw_sgemm computes above (B transposed only where the shape says so).
void BM_OpenBlasSgemm(benchmark::State& state) {
  Operands o(state);
  for (auto _ : state) {
    openblas_product(o, o.tb);
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  o.count(state);
}
BENCHMARK(BM_OpenBlasSgemm)->Apply(network_shapes);

// The product matrix_mult_neon computes: B always transposed.
void BM_OpenBlasSgemmBt(benchmark::State& state) {
  Operands o(state);
  for (auto _ : state) {
    openblas_product(o, true);
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  o.count(state);
}
BENCHMARK(BM_OpenBlasSgemmBt)->Apply(network_shapes);
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef VOK_HAVE_OPENBLAS
  openblas_set_num_threads(1);
  benchmark::AddCustomContext("openblas_config", openblas_get_config());
  benchmark::AddCustomContext("openblas_core", openblas_get_corename());
#endif
#if defined(__AVX2__) && defined(__FMA__)
  benchmark::AddCustomContext("vok_blas_path", "AVX2+FMA");
#elif defined(__aarch64__)
  benchmark::AddCustomContext("vok_blas_path", "NEON");
#else
  benchmark::AddCustomContext("vok_blas_path", "generic 4-lane");
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
