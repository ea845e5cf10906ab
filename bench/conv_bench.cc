// Convolution: dw_sgemm on the im2col products of a DS-CNN-like keyword network and on those the
// streaming convolutions of this library run per frame, next to OpenBLAS's cblas_sgemm on one
// thread for the same product (GFLOP/s, 2*M*N*K per call); and the per-frame cost of a
// streaming DS-CNN-like stack of incremental Conv layers run through the forward pass, as
// frames/s and multiples of real time (one frame is 10 ms of audio), with its scratch need.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "model_builder.h"
#include "quill/core/network.h"
#include "quill/layers/conv/conv.h"
#include "quill/math/blas_cpu.h"

#ifdef VOK_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

std::vector<float> seeded(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// (M, N, K): the DS-CNN im2col products, then this library's own: the stack below's first layer
// whole (64 x 580 x 40) and per streaming step (64 x 20 x 40), a depthwise step (1 x 20 x 9),
// a pointwise layer (64 x 540 x 64), and the first layer of a 40-band keyword network.
void conv_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K"});
  for (const auto& s : std::vector<std::vector<int64_t>>{{64, 49, 576},
                                                        {64, 98, 90},
                                                        {16, 400, 40},
                                                        {64, 580, 40},
                                                        {64, 20, 40},
                                                        {1, 20, 9},
                                                        {64, 540, 64},
                                                        {8, 108, 40}})
    b->Args(s);
}

struct Product {
  explicit Product(const benchmark::State& s)
      : M(static_cast<int32_t>(s.range(0))), N(static_cast<int32_t>(s.range(1))), K(static_cast<int32_t>(s.range(2))),
        A(seeded(static_cast<size_t>(M) * K, 1)), B(seeded(static_cast<size_t>(K) * N, 2)),
        C(static_cast<size_t>(M) * N) {}
  void count(benchmark::State& s) const {
    s.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * N * K * static_cast<double>(s.iterations()) * 1e-9,
                                               benchmark::Counter::kIsRate);
  }
  int32_t M, N, K;
  std::vector<float> A, B, C;
};

void BM_DwSgemm(benchmark::State& state) {
  Product p(state);
  for (auto _ : state) {
    dw_sgemm(0, 0, 0, p.M, p.N, p.K, p.A.data(), p.B.data(), 1.0f, 0.0f, p.C.data());
    benchmark::DoNotOptimize(p.C.data());
    benchmark::ClobberMemory();
  }
  p.count(state);
}
BENCHMARK(BM_DwSgemm)->Apply(conv_shapes);

#ifdef VOK_HAVE_OPENBLAS
void BM_OpenBlasSgemm(benchmark::State& state) {
  Product p(state);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, p.M, p.N, p.K, 1.0f, p.A.data(), p.K, p.B.data(), p.N,
                0.0f, p.C.data(), p.N);
    benchmark::DoNotOptimize(p.C.data());
    benchmark::ClobberMemory();
  }
  p.count(state);
}
BENCHMARK(BM_OpenBlasSgemm)->Apply(conv_shapes);
#endif

// ---- A streaming DS-CNN-like stack ----
// Input: 40 mel bands x 32 frames, a ring the benchmark writes one frame into per pass. Then
// Conv 10x4 (1 -> 64 channels, stride 2 over the bands, padded to 20 rows), and two blocks of a
// depthwise 3x3 (64 groups, rows padded) and a pointwise 64 -> 64; every layer streaming, every
// output a persistent ring. The pointwise layers run the 1x1 path, which recomputes all of its
// columns every frame; with `streamed_pointwise` they are given a dilation of 2 (meaningless for
// a 1-tap kernel) so that the im2col path computes the newest column only, which shows what that
// costs.
struct Stack {
  explicit Stack(bool streamed_pointwise) {
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    const int bands = 40, frames = 32, C = 64;
    x = b.tensor({1, 1, bands, frames}, DATATYPE_FLOAT32, seeded(bands * frames, 3));
    int in = x, h = bands, w = frames, ch = 1;
    uint32_t seed = 10;
    const auto conv = [&](int M, int G, uint32_t kh, uint32_t kw, uint32_t sh, uint32_t ph0, uint32_t ph1,
                          uint32_t dil) {
      const int K = ch / G * static_cast<int>(kh * kw);
      const int wt = b.tensor({M, ch / G, static_cast<int>(kh), static_cast<int>(kw)}, DATATYPE_FLOAT32,
                              seeded(static_cast<size_t>(M) * K, seed++));
      const int bias = b.tensor({M}, DATATYPE_FLOAT32, seeded(M, seed++));
      const int y = b.planned({1, 1, 1, 1}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
      const int col = b.planned({1, 1}, DATATYPE_FLOAT32), colbuf = b.planned({1, 1, 1}, DATATYPE_FLOAT32);
      const uint32_t k[3] = {1, kh, kw}, s[3] = {1, sh, 1}, d[3] = {1, dil, dil}, p0[3] = {0, ph0, 0},
                     p1[3] = {0, ph1, 0};
      b.layer(vokb::make_record(conv_new, LAYER_FLAG_INCREMENTAL, G, 2, k, s, d, p0, p1, CONV_OPTION_RELU),
              {in, wt, bias, col, colbuf}, {y});
      h = (h + static_cast<int>(ph0 + ph1) - static_cast<int>(dil * (kh - 1)) - 1) / static_cast<int>(sh) + 1;
      w = w - static_cast<int>(dil * (kw - 1));
      ch = M;
      in = y;
      macs += static_cast<int64_t>(M) * K * h;  // one output column per frame
    };
    conv(C, 1, 10, 4, 2, 4, 5, 1);
    for (int block = 0; block < 2; ++block) {
      conv(C, C, 3, 3, 1, 1, 1, 1);
      conv(C, 1, 1, 1, 1, 0, 0, streamed_pointwise ? 2 : 1);
    }
    b.inputs({x});
    b.outputs({in});
    blob = b.finish();
    scratch_bytes = b.scratch_bytes();
    scratch.assign(scratch_bytes / 8 + 17, 0);
    uint8_t* base = reinterpret_cast<uint8_t*>(scratch.data());
    base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
    uint8_t* cursor = blob.data();
    net = network_load(&cursor, static_cast<uint32_t>(blob.size()));
    ok = net && network_set_scratch_buffer(net, base, scratch_bytes) == 0 && network_init(net) == 0;
    if (ok) ok = network_forward(net) != nullptr;  // step 0: everything in natural order
    frame = seeded(40, 4);
  }
  // The newest frame into the input ring, then one pass.
  bool step() {
    Tensor* t = net->tensors->plist[x];
    float* d = static_cast<float*>(t->data);
    const int32_t W = t->dims[3];
    const int32_t col = static_cast<int32_t>(pass % W);
    for (int r = 0; r < 40; ++r) d[r * W + col] = frame[r];
    ++pass;
    return network_forward(net) != nullptr;
  }
  std::vector<uint8_t> blob;
  std::vector<uint64_t> scratch;
  uint32_t scratch_bytes = 0;
  Network* net = nullptr;
  int x = -1;
  bool ok = false;
  int64_t pass = 0;
  int64_t macs = 0;  // multiply-adds of the streaming steps (the 1x1 path's full recompute aside)
  std::vector<float> frame;
};

void BM_StreamingStack(benchmark::State& state) {
  Stack s(state.range(0) != 0);
  if (!s.ok) {
    state.SkipWithError("stack did not initialise");
    return;
  }
  for (auto _ : state)
    if (!s.step()) {
      state.SkipWithError("pass failed");
      return;
    }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
  state.counters["scratch_bytes"] = s.scratch_bytes;
  state.counters["model_bytes"] = static_cast<double>(s.blob.size());
  state.counters["step_macs"] = static_cast<double>(s.macs);
}
BENCHMARK(BM_StreamingStack)->ArgName("streamed_pointwise")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
#ifdef VOK_HAVE_OPENBLAS
  openblas_set_num_threads(1);
  benchmark::AddCustomContext("openblas_config", openblas_get_config());
  benchmark::AddCustomContext("openblas_core", openblas_get_corename());
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
