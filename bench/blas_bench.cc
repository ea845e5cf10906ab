// Float matrix kernels on the per-frame shapes of keyword networks: dw_sgemm in every build of
// the vectorised kernels this processor runs (portable, AVX2+FMA, AVX-512F; each forced in
// turn and called through the exported entry point), the plain reference loop and
// matrix_mult_neon, next to OpenBLAS's cblas_sgemm on one thread for the same product.
// Rates are in GFLOP/s (2*M*N*K per call).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quill/math/blas_cpu.h"
#include "quill/math/blas_cpu_core.h"

#ifdef VOK_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

// (M, N, K, transA, transB): the thin products networks end with (dense layers with one or two
// outputs, either transposition), dense layers over one vector per frame and the im2col
// products of convolutions.
struct Shape {
  int64_t M, N, K, ta, tb;
};
constexpr Shape kShapes[] = {
    {1, 2, 128, 0, 0},  {1, 2, 128, 0, 1},  {1, 2, 128, 1, 0},   {1, 2, 128, 1, 1},
    {2, 1, 64, 0, 0},   {2, 1, 64, 0, 1},   {2, 1, 64, 1, 0},    {2, 1, 64, 1, 1},
    {64, 1, 2560, 0, 0}, {64, 1, 2560, 0, 1}, {64, 1, 2560, 1, 0}, {64, 1, 2560, 1, 1},
    {1, 128, 1200, 0, 0}, {1, 256, 256, 0, 0}, {128, 1, 1200, 0, 1},
    {64, 49, 576, 0, 0}, {64, 98, 90, 0, 0},  {16, 400, 40, 0, 0}};

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K", "tA", "tB"});
  for (const Shape& s : kShapes) b->Args({s.M, s.N, s.K, s.ta, s.tb});
}

struct Operands {
  explicit Operands(const benchmark::State& s)
      : M(int32_t(s.range(0))), N(int32_t(s.range(1))), K(int32_t(s.range(2))),
        ta(s.range(3) != 0), tb(s.range(4) != 0), A(size_t(M) * K), B(size_t(K) * N),
        C(size_t(M) * N) {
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
  bool ta, tb;
  std::vector<float> A, B, C;
};

// dw_sgemm with the exported kernels forced to one build.
void BM_DwSgemm(benchmark::State& state, const BlasKernels* build) {
  Operands o(state);
  blas_kernels_force(build);
  for (auto _ : state) {
    dw_sgemm(o.ta, o.tb, 0, o.M, o.N, o.K, o.A.data(), o.B.data(), 1.0f, 0.0f, o.C.data());
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  blas_kernels_force(nullptr);
  o.count(state);
}

void BM_DwSgemmReference(benchmark::State& state) {
  Operands o(state);
  for (auto _ : state) {
    blas_sgemm_ref(o.ta, o.tb, false, o.M, o.N, o.K, o.A.data(), o.B.data(), o.C.data());
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  o.count(state);
}

// matrix_mult_neon always reads B as N x K (A times B transposed); the shape's flags are
// ignored.
void BM_MatrixMultNeon(benchmark::State& state, const BlasKernels* build) {
  Operands o(state);
  blas_kernels_force(build);
  for (auto _ : state) {
    matrix_mult_neon(o.A.data(), o.B.data(), o.C.data(), o.M, o.N, o.K);
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  blas_kernels_force(nullptr);
  o.count(state);
}

#ifdef VOK_HAVE_OPENBLAS
// The product dw_sgemm computes above, with the same transpositions.
void BM_OpenBlasSgemm(benchmark::State& state) {
  Operands o(state);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, o.ta ? CblasTrans : CblasNoTrans, o.tb ? CblasTrans : CblasNoTrans,
                o.M, o.N, o.K, 1.0f, o.A.data(), o.ta ? o.M : o.K, o.B.data(), o.tb ? o.K : o.N,
                0.0f, o.C.data(), o.N);
    benchmark::DoNotOptimize(o.C.data());
    benchmark::ClobberMemory();
  }
  o.count(state);
}
#endif

void register_all() {
  for (int i = 0; const BlasKernels* k = blas_kernels_supported(i); ++i) {
    benchmark::RegisterBenchmark((std::string("DwSgemm/") + k->name).c_str(), BM_DwSgemm, k)
        ->Apply(shapes);
  }
#ifdef VOK_HAVE_OPENBLAS
  benchmark::RegisterBenchmark("OpenBlasSgemm", BM_OpenBlasSgemm)->Apply(shapes);
#endif
  benchmark::RegisterBenchmark("DwSgemmReference", BM_DwSgemmReference)->Apply(shapes);
  for (int i = 0; const BlasKernels* k = blas_kernels_supported(i); ++i) {
    benchmark::RegisterBenchmark((std::string("MatrixMultNeon/") + k->name).c_str(),
                                 BM_MatrixMultNeon, k)
        ->Apply(shapes);
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VOK_HAVE_OPENBLAS
  openblas_set_num_threads(1);
  benchmark::AddCustomContext("openblas_config", openblas_get_config());
  benchmark::AddCustomContext("openblas_core", openblas_get_corename());
#endif
  benchmark::AddCustomContext("vok_blas_default", blas_kernels_active()->name);
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
