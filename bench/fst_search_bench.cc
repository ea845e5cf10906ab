// FST search per frame: a letter tree of W words (random spellings of 4 to 8 of 26 letters,
// added through a dynamic slot, so about 5.5 W + W arcs) from a start state with a fresh
// token every frame, decoded over log-softmax frame scores (27 columns, blank first) at beam
// widths 5, 10 and 20. The rate is frames/s; the counters give the tokens kept per frame and
// the arcs of the transducer. The decoder is re-initialised every 256 frames, as a detector
// that has just reported would be.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fst_block.h"
#include "quill/decode/fst/fst.h"

namespace {

constexpr int kCols = 27;
constexpr int kFrames = 1024;

struct Decoder {
  std::vector<uint64_t> store;
  Fst* fst = nullptr;
  FstHeader h() const {
    FstHeader x;
    memcpy(&x, fst->raw, sizeof x);
    return x;
  }
};

Decoder make_decoder(int words, float beam) {
  vokb::FstBlockDesc d;
  d.isyms = {"<eps>", "_"};
  for (char c = 'a'; c <= 'z'; ++c) d.isyms.push_back(std::string(1, c));
  d.osyms = {""};
  d.states = 2;
  d.finals = {1};
  d.slots = {{1, 0, 1}};
  d.free_states = words * 8, d.free_arcs = words * 9;
  d.osym_free_slots = words, d.osym_free_text = words * 10;
  d.max_tokens = 2048, d.hash_mask = 2047, d.max_paths = 8192, d.max_frames = 512, d.max_results = 16;
  d.beam = beam;
  d.detect_threshold = 100.0f;  // never finishes: every frame is searched
  d.reentry = 1;
  const std::vector<uint8_t> b = vokb::fst_block(d);
  Decoder dec;
  dec.store.assign(b.size() / 8 + 1, 0);
  memcpy(dec.store.data(), b.data(), b.size());
  uint8_t* c = reinterpret_cast<uint8_t*>(dec.store.data());
  dec.fst = fst_load(&c);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> len(4, 8), letter(0, 25);
  for (int w = 0; w < words; ++w) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s += static_cast<char>('a' + letter(rng));
    char word[16];
    snprintf(word, sizeof word, "w%d", w);
    fst_add_dynamic_slot(dec.fst, 1, s.c_str(), word);
  }
  fst_init(dec.fst);
  return dec;
}

std::vector<float> score_rows() {
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 2.0f);
  std::vector<float> rows(static_cast<size_t>(kFrames) * kCols);
  for (int t = 0; t < kFrames; ++t) {
    float* r = rows.data() + static_cast<size_t>(t) * kCols;
    float mx = -1e30f;
    for (int c = 0; c < kCols; ++c) mx = std::max(mx, r[c] = n(rng) + (c == 0 ? 2.0f : 0.0f));
    double sum = 0;
    for (int c = 0; c < kCols; ++c) sum += std::exp(r[c] - mx);
    const float lse = mx + static_cast<float>(std::log(sum));
    for (int c = 0; c < kCols; ++c) r[c] -= lse;
  }
  return rows;
}

void BM_FstSearchFrame(benchmark::State& state) {
  const int words = static_cast<int>(state.range(0));
  const float beam = static_cast<float>(state.range(1));
  Decoder dec = make_decoder(words, beam);
  const std::vector<float> rows = score_rows();
  int t = 0;
  int64_t tokens = 0, frames = 0;
  for (auto _ : state) {
    if (t % 256 == 0) fst_init(dec.fst);
    const float* row = rows.data() + static_cast<size_t>(t % kFrames) * kCols;
    fst_check_pause(dec.fst, row, kCols);
    fst_forward_once(dec.fst, row, 1);
    tokens += dec.h().cur_tokens;
    ++frames;
    ++t;
  }
  state.SetItemsProcessed(frames);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(frames ? frames : 1);
  state.counters["arcs"] = dec.h().used_arcs;
}
BENCHMARK(BM_FstSearchFrame)
    ->ArgNames({"words", "beam"})
    ->ArgsProduct({{100, 300, 1000}, {5, 10, 20}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
