// The segmental keyword decoders: one frame through the record functions (hmm_forward,
// smm_forward) and through a one-layer network around HmmOP (which binds and checks its
// record again on every forward), for keywords of `units` units of 2 to `max_len` frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "decoder_records.h"
#include "model_builder.h"
#include "quill/core/network.h"
#include "quill/decode/hmm/hmm.h"
#include "quill/decode/smm/smm.h"

namespace {

// A chain of units, each repeating itself, the first starting, the last final.
vokb::DecoderModel chain(int units, int max_len) {
  vokb::DecoderModel m;
  // All limits follow from the arguments: 8 units of at most 10 frames give a ring_len of 10, a
  // max_duration of 80 and a min_duration of 8, which is looser than the 16 frames that 8 units of
  // 2 need.
  m.ring_len = max_len;
  m.max_duration = units * max_len;
  m.min_duration = units;
  for (int u = 0; u < units; ++u) {
    vokb::DecoderUnit un{2, max_len, u == 0, {}, {}};
    if (u > 0) un.preds.push_back(u - 1);
    // Unit 0 has just itself as predecessor and unit 3 gets {2, 3}, so a path repeats a unit or
    // moves on by one and cannot skip.
    un.preds.push_back(u);
    m.units.push_back(un);
  }
  m.finals = {units - 1};
  m.threshold = 1e9f;
  return m;
}

struct Frames {
  Frames(int units, int J) : J(J) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-3.0f, 0.0f);
    rows.resize(64 * J);
    for (float& v : rows) v = d(rng);
    const int32_t dims[2] = {1, J};
    // The call with a null buffer and size 0 yields the byte count; the second call writes the
    // tensor. The extra word covers the remainder of the division. t comes out of mem, so mem must
    // not be resized afterwards.
    mem.resize(tensor_new(nullptr, 0, 0, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr) / 8 + 1);
    tensor_new(mem.data(), static_cast<uint32_t>(mem.size() * 8), 0, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr);
    uint8_t* c = reinterpret_cast<uint8_t*>(mem.data());
    t = tensor_load(&c);
    (void)units;
  }
  // The next of 64 rows into the tensor, pending.
  Tensor* next() {
    memcpy(t->data, &rows[(i++ % 64) * J], J * sizeof(float));
    t->run_counter = 1;
    return t;
  }
  int J;
  size_t i = 0;
  std::vector<float> rows;
  std::vector<uint64_t> mem;
  Tensor* t = nullptr;
};

template <class Rec, Rec* (*Load)(uint8_t**), int32_t (*Forward)(Rec*, Tensor*)>
void record_forward(benchmark::State& state, std::vector<uint8_t> (*bytes)(const vokb::DecoderModel&)) {
  const int units = static_cast<int>(state.range(0)), max_len = static_cast<int>(state.range(1));
  const std::vector<uint8_t> b = bytes(chain(units, max_len));
  // Copying into 64-bit words gives the record 8-byte alignment. Load runs once, before timing, so
  // state held in the record carries on from frame to frame.
  std::vector<uint64_t> mem(b.size() / 8 + 1);
  memcpy(mem.data(), b.data(), b.size());
  uint8_t* c = reinterpret_cast<uint8_t*>(mem.data());
  Rec* rec = Load(&c);
  Frames f(units, units + 1);
  // next() is inside the timed expression, so each frame also pays for copying J floats, 9 of them
  // for 8 units.
  for (auto _ : state) benchmark::DoNotOptimize(Forward(rec, f.next()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["record_bytes"] = static_cast<double>(b.size());
}

void BM_HmmForward(benchmark::State& state) { record_forward<HmmRecord, hmm_load, hmm_forward>(state, vokb::hmm_record); }
void BM_SmmForward(benchmark::State& state) { record_forward<SmmRecord, smm_load, smm_forward>(state, vokb::smm_record); }

void BM_HmmOpNetworkPass(benchmark::State& state) {
  const int units = static_cast<int>(state.range(0)), max_len = static_cast<int>(state.range(1));
  const std::vector<uint8_t> rec = vokb::hmm_record(chain(units, max_len));
  vokb::NetBuilder nb(vokb::Revision::kCurrent);
  const int J = units + 1;
  // The scores stay at -1 for every pass; unlike record_forward, the timed loop copies no row.
  const int scores = nb.tensor({1, J}, DATATYPE_FLOAT32, std::vector<float>(J, -1.0f));
  const int r = nb.tensor({static_cast<int32_t>(rec.size())}, DATATYPE_UINT8, rec.data());
  const int out = nb.planned({2}, DATATYPE_FLOAT32);
  nb.layer(vokb::make_record(hmm_op_new, 0u), {scores, r}, {out});
  nb.inputs({scores});
  nb.outputs({out});
  std::vector<uint8_t> blob = nb.finish();
  // The 32 extra words are 256 bytes: aligning base to 128 uses at most 127 of them and the
  // division by 8 drops at most 7.
  std::vector<uint64_t> mem(blob.size() / 8 + 1), scratch(nb.scratch_bytes() / 8 + 32);
  memcpy(mem.data(), blob.data(), blob.size());
  uint8_t* c = reinterpret_cast<uint8_t*>(mem.data());
  Network* net = network_load(&c, static_cast<uint32_t>(blob.size()));
  uint8_t* base = reinterpret_cast<uint8_t*>(scratch.data());
  base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
  // The order matters: load, scratch buffer, then init. The chain stops at the first failure, so
  // network_init runs only once the buffer is accepted.
  if (!net || network_set_scratch_buffer(net, base, nb.scratch_bytes()) != 0 || network_init(net) != 0) {
    state.SkipWithError("network did not initialise");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(network_forward(net));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each pair is units, max_len. The three benchmarks share the sizes so that their rows compare;
// {30, 30} means 31 score columns and a max_duration of 900.
BENCHMARK(BM_HmmForward)->Args({8, 10})->Args({12, 20})->Args({30, 30});
BENCHMARK(BM_SmmForward)->Args({8, 10})->Args({12, 20})->Args({30, 30});
BENCHMARK(BM_HmmOpNetworkPass)->Args({8, 10})->Args({12, 20})->Args({30, 30});

}  // namespace

BENCHMARK_MAIN();
