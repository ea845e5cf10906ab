// Test fixture shared by the HmmOP and SmmOP tests: a one-layer network of either runtime
// revision around a decoder record built from a readable description (builder/
// decoder_records.h), fed one frame of scores per pass; it reports what the layer's output and
// record show after each frame.
#ifndef VOK_TESTS_QUILL_DECODE_DECODER_NET_H
#define VOK_TESTS_QUILL_DECODE_DECODER_NET_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decoder_records.h"
#include "model_builder.h"
#include "quill/decode/hmm/hmm.h"
#include "quill/decode/smm/smm.h"
#include "ref/revision_net.h"

namespace decnet {

struct Hmm {
  using Record = HmmRecord;
  static constexpr bool kHmm = true;
  static std::vector<uint8_t> bytes(const vokb::DecoderModel& m) { return vokb::hmm_record(m); }
  template <class R>
  static std::vector<uint8_t> op() {
    if constexpr (R::kRev == vokb::Revision::kCurrent) return vokb::make_record(hmm_op_new, 0u);
    else return vokb::make_record(hmm_op_new_v2p1, 0u);
  }
  template <class L>
  static Record* record(L* layer) {
    if constexpr (sizeof(L) == sizeof(Layer)) return reinterpret_cast<HmmOp*>(layer)->record;
    else return reinterpret_cast<HmmOp_V2P1*>(layer)->record;
  }
};

struct Smm {
  using Record = SmmRecord;
  static constexpr bool kHmm = false;
  static std::vector<uint8_t> bytes(const vokb::DecoderModel& m) { return vokb::smm_record(m); }
  template <class R>
  static std::vector<uint8_t> op() {
    if constexpr (R::kRev == vokb::Revision::kCurrent) return vokb::make_record(smm_op_new, 0u);
    else return vokb::make_record(smm_op_new_v2p1, 0u);
  }
  template <class L>
  static Record* record(L* layer) {
    if constexpr (sizeof(L) == sizeof(Layer)) return reinterpret_cast<SmmOp*>(layer)->record;
    else return reinterpret_cast<SmmOp_V2P1*>(layer)->record;
  }
};

// What one frame leaves.
struct Seen {
  float out_peak, out_current;  // output 0
  SegmentDecisionState decision;
  int32_t frame_index;
};

// Tensors: 0 the scores [rows, J] (stored, written by the test), 1 the record, 2 the output.
template <class D>
void build(vokb::NetBuilder& b, const std::vector<uint8_t>& record, int32_t rows, int32_t J,
           const std::vector<uint8_t>& op, int32_t out_floats = 2) {
  const int scores = b.tensor({rows, J}, DATATYPE_FLOAT32, std::vector<float>(static_cast<size_t>(rows * J), 0.0f));
  const int rec = b.tensor({static_cast<int32_t>(record.size())}, DATATYPE_UINT8, record.data());
  const int out = b.planned({out_floats}, DATATYPE_FLOAT32);
  b.layer(op, {scores, rec}, {out});
  b.inputs({scores});
  b.outputs({out});
}

template <class D, class R>
class DecoderNet {
 public:
  DecoderNet(const vokb::DecoderModel& m, int32_t J, int32_t rows = 1) : b_(R::kRev), rows_(rows), J_(J) {
    build<D>(b_, D::bytes(m), rows, J, D::template op<R>());
    net_ = std::make_unique<revnet::RevNet<R>>(b_);
  }
  bool ok() const { return net_->ok(); }
  typename D::Record* record() { return D::record(net_->layer(0)); }
  // One pass over `rows` frames (rows x J values).
  Seen pass(const std::vector<float>& frames) {
    EXPECT_EQ(frames.size(), static_cast<size_t>(rows_ * J_));
    memcpy(net_->tensor(0)->data, frames.data(), frames.size() * sizeof(float));
    EXPECT_EQ(net_->pass(), 0);
    const float* o = static_cast<const float*>(net_->tensor(2)->data);
    return {o[0], o[1], record()->decision, record()->frame_index};
  }
  std::vector<Seen> run(const std::vector<std::vector<float>>& frames) {
    std::vector<Seen> seen;
    for (const auto& f : frames) seen.push_back(pass(f));
    return seen;
  }
  int32_t reinit() { return net_->reinit(); }
  revnet::RevNet<R>& net() { return *net_; }

 private:
  vokb::NetBuilder b_;
  int32_t rows_, J_;
  std::unique_ptr<revnet::RevNet<R>> net_;
};

// How far a network around `record` gets in revision R.
enum class Outcome { kRefusedAtLoad, kFailsToRun, kRuns };
inline const char* name(Outcome o) {
  return o == Outcome::kRefusedAtLoad ? "refused at load" : o == Outcome::kFailsToRun ? "fails to run" : "runs";
}

// Loads, initialises and runs one pass of a blob made by the builder (scratch of 4096 bytes).
template <class R>
Outcome outcome(const std::vector<uint8_t>& blob) {
  std::vector<uint64_t> words(blob.size() / 8 + 1), scratch(4096 / 8 + 16);
  memcpy(words.data(), blob.data(), blob.size());
  uint8_t* cursor = reinterpret_cast<uint8_t*>(words.data());
  uint8_t* base = reinterpret_cast<uint8_t*>(scratch.data());
  base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
  constexpr uint32_t kUnset = 0xDEAD;
  if constexpr (R::kRev == vokb::Revision::kCurrent) {
    Network* n = network_load(&cursor, static_cast<uint32_t>(blob.size()));
    if (!n) return Outcome::kRefusedAtLoad;
    if (network_set_scratch_buffer(n, base, 4096) != 0 || network_init(n) != 0) return Outcome::kFailsToRun;
    n->status = kUnset;
    network_forward(n);
    return n->status == kUnset ? Outcome::kFailsToRun : Outcome::kRuns;
  } else {
    Network_V2P1* n = network_load_v2p1(&cursor, static_cast<uint32_t>(blob.size()));
    if (!n) return Outcome::kRefusedAtLoad;
    if (network_set_scratch_buffer_v2p1(n, base, 4096) != 0 || network_init_v2p1(n) != 0 || network_init_v2p1(n) != 0)
      return Outcome::kFailsToRun;
    n->status = kUnset;
    network_forward_v2p1(n);
    return n->status == kUnset ? Outcome::kFailsToRun : Outcome::kRuns;
  }
}

template <class D, class R>
Outcome outcome(const std::vector<uint8_t>& record, int32_t J, int32_t out_floats = 2) {
  vokb::NetBuilder b(R::kRev);
  build<D>(b, record, 1, J, D::template op<R>(), out_floats);
  return outcome<R>(b.assemble(4096));
}

// A random keyword model: 2 to 4 units (unit 0 and maybe others can start, some repeat
// themselves), lengths within W, random duration scores; seeded.
inline vokb::DecoderModel random_model(uint32_t seed, bool decay = false) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::uniform_real_distribution<float> val(-1.0f, 1.0f);
  vokb::DecoderModel m;
  m.ring_len = pick(2, 5);
  m.max_duration = pick(m.ring_len, 14);
  m.min_duration = pick(1, 4);
  const int M = pick(2, 4);
  for (int u = 0; u < M; ++u) {
    vokb::DecoderUnit un;
    un.min_len = pick(1, 2);
    un.max_len = pick(un.min_len, m.ring_len);
    un.can_start = u == 0 || pick(0, 3) == 0;
    if (u > 0) un.preds.push_back(u - 1);
    if (pick(0, 1)) un.preds.push_back(u);
    if (u > 1 && pick(0, 1)) un.preds.push_back(pick(0, u - 2));
    for (int d = un.min_len; d <= un.max_len; ++d) un.dur_scores.push_back(0.25f * val(rng));
    m.units.push_back(un);
  }
  m.finals = {M - 1};
  if (pick(0, 1)) m.finals.push_back(pick(0, M - 2));
  m.threshold = 0.2f;
  m.hold_frames = pick(0, 3);
  m.self_loop_decay = decay;
  return m;
}

// T frames of J scores: unit scores drift so that the keyword's units take turns, fillers noise.
inline std::vector<std::vector<float>> random_scores(uint32_t seed, int T, int M, int J) {
  std::mt19937 rng(seed * 7919u + 1);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<std::vector<float>> f(T, std::vector<float>(J));
  for (int t = 0; t < T; ++t)
    for (int j = 0; j < J; ++j) f[t][j] = j < M ? noise(rng) + ((t / 3) % M == j ? 1.0f : 0.0f) : noise(rng) - 0.5f;
  return f;
}

}  // namespace decnet

#endif  // VOK_TESTS_QUILL_DECODE_DECODER_NET_H
