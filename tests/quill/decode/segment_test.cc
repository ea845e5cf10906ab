// The segmental keyword decoders HmmOP and SmmOP, in both runtime revisions: the peak-picking
// decision (a case table through the shared state machine), the worked examples both share,
// a double-precision reference on random models, the records refused at load, and the
// guards against what a model or the network's data could make the search read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "decoder_records.h"
#include "quill/layers/activation/activation.h"
#include "quill/decode/decoder_net.h"
#include "quill/decode/segment_decision.h"
#include "ref/segment_ref.h"
#include "support/log_capture.h"

namespace {

using decnet::DecoderNet;
using revnet::Current;
using revnet::V2P1;
constexpr float kNo = -1e10f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- The decision state machine ----

struct DecisionCase {
  const char* what;
  int32_t hold;
  std::vector<float> scores;          // keyword score per frame (threshold 5)
  std::vector<int32_t> states;        // decision state after each frame
  std::vector<float> peaks;
  int32_t last_peak_frame;
};
const DecisionCase kDecision[] = {
    {"hold 2: fires two frames below the peak", 2, {4, 6, 7, 6.5f, 6.2f}, {0, 1, 1, 1, 2}, {4, 6, 7, 7, 7}, 2},
    {"hold 0: the next frame fires, higher", 0, {4, 6, 7}, {0, 1, 2}, {4, 6, 7}, 2},
    {"hold 0: the next frame fires, lower", 0, {4, 6, 4}, {0, 1, 2}, {4, 6, 6}, 1},
    {"falling below the threshold fires at once", 5, {6, 7, 4.5f}, {1, 1, 2}, {6, 7, 7}, 1},
    {"a higher peak after detection is taken", 1, {6, 5.5f, 8, 9}, {1, 2, 2, 2}, {6, 6, 8, 9}, 3},
    {"never above the threshold", 2, {kNo, 3, 5}, {0, 0, 0}, {kNo, 3, 5}, 0},
};

TEST(SegmentDecision, PeakPicking) {
  for (const DecisionCase& c : kDecision) {
    SCOPED_TRACE(c.what);
    SegmentDecisionState s{};
    s.threshold = 5.0f;
    s.hold_frames = c.hold;
    segment_decision::reset(s);
    for (size_t t = 0; t < c.scores.size(); ++t) {
      segment_decision::step(s, c.scores[t], 100 + static_cast<int32_t>(t), static_cast<int32_t>(t));
      EXPECT_EQ(s.state, c.states[t]) << "frame " << t;
      EXPECT_EQ(s.detected, c.states[t] == 2 ? 1 : 0) << "frame " << t;
      EXPECT_EQ(s.peak, c.peaks[t]) << "frame " << t;
    }
    EXPECT_EQ(s.peak_frame, c.last_peak_frame);
    if (c.states.back() != 0) {
      EXPECT_EQ(s.keyword_start, 100 + c.last_peak_frame);
    }
  }
}

TEST(SegmentDecision, ExtremeHoldStaysInRange) {
  SegmentDecisionState s{};
  s.threshold = 0.0f;
  s.hold_frames = INT32_MIN;
  segment_decision::reset(s);
  for (float v : {1.0f, 0.5f, 0.25f}) segment_decision::step(s, v, 0, 0);
  EXPECT_EQ(s.state, segment_decision::kDetected);
}

// ---- Both decoders, both revisions ----

template <class D, class R>
struct Combo {
  using Dec = D;
  using Rev = R;
};

template <class C>
class SegmentDecoder : public testing::Test {};
using Combos = testing::Types<Combo<decnet::Hmm, Current>, Combo<decnet::Hmm, V2P1>, Combo<decnet::Smm, Current>,
                              Combo<decnet::Smm, V2P1>>;
TYPED_TEST_SUITE(SegmentDecoder, Combos);

// One unit that starts and ends a keyword, 2 to 3 frames, W 4, K 10, zero duration scores,
// keywords of at least 2 frames; J 2 with a zero filler.
vokb::DecoderModel one_unit() {
  vokb::DecoderModel m;
  m.ring_len = 4;
  m.max_duration = 10;
  m.min_duration = 2;
  m.units = {{2, 3, true, {}, {0, 0}}};
  m.finals = {0};
  m.threshold = 100.0f;
  return m;
}

// Frames 0-2 of the one-unit keyword: frame 1 reports the plain mean; at frame 2 the 2-frame
// segment after a filler frame, (seg2 + 0) / 2, competes with the 3-frame mean, and when it
// wins (ties included) the report removes the filler half again.
TYPED_TEST(SegmentDecoder, OneUnitKeywordFirstFrames) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  struct Case {
    float x0, x1, x2;
    float frame2;
    int32_t start2;
  };
  const Case cases[] = {
      {1, 4, 4, 3, 0},        // seg3 = 3 beats seg2 / 2 = 2
      {-10, 4, 4, 4, 1},      // seg2 / 2 = 2 beats seg3 = -2 / 3: reported as seg2
      {-1.5f, 3, 3, 3, 1},    // a tie (1.5 each) keeps the shorter segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << ", " << c.x1 << ", " << c.x2);
    vokb::DecoderModel m = one_unit();
    m.threshold = -1e9f;  // triggered from frame 1: every new peak records its start
    m.hold_frames = 100;
    DecoderNet<D, R> net(m, 2);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net.pass({c.x0, 0}).out_current, kNo);  // no segment of 2 frames yet
    const decnet::Seen f1 = net.pass({c.x1, 0});
    EXPECT_EQ(f1.out_current, (c.x0 + c.x1) / 2);
    EXPECT_EQ(f1.decision.peak, (c.x0 + c.x1) / 2);
    const decnet::Seen f2 = net.pass({c.x2, 0});
    EXPECT_EQ(f2.out_current, c.frame2);
    EXPECT_EQ(f2.decision.keyword_start, c.start2);
    EXPECT_EQ(f2.frame_index, 3);
  }
}

// Keyword score = the unit score of each frame: a one-frame unit after a zero filler.
vokb::DecoderModel direct_unit(float threshold, int32_t hold) {
  vokb::DecoderModel m;
  m.ring_len = 1;
  m.max_duration = 10;
  m.min_duration = 1;
  m.units = {{1, 1, true, {}, {0}}};
  m.finals = {0};
  m.threshold = threshold;
  m.hold_frames = hold;
  return m;
}

TYPED_TEST(SegmentDecoder, DetectionThroughTheNetwork) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  for (const DecisionCase& c : kDecision) {
    if (c.scores[0] == kNo) continue;  // the unit scores are the keyword scores here
    SCOPED_TRACE(c.what);
    DecoderNet<D, R> net(direct_unit(5.0f, c.hold), 2);
    ASSERT_TRUE(net.ok());
    for (size_t t = 0; t < c.scores.size(); ++t) {
      const decnet::Seen s = net.pass({c.scores[t], 0});
      EXPECT_EQ(s.out_current, c.scores[t]) << "frame " << t;
      EXPECT_EQ(s.out_peak, c.peaks[t]) << "frame " << t;
      EXPECT_EQ(s.decision.state, c.states[t]) << "frame " << t;
    }
    const decnet::Seen last = net.pass({-50, 0});
    EXPECT_EQ(last.decision.peak_frame, c.last_peak_frame);
    if (c.states.back() != 0) {
      EXPECT_EQ(last.decision.keyword_start, c.last_peak_frame);
    }
    // The detected flag stays until init; init returns to searching at frame 0.
    EXPECT_EQ(last.decision.detected, c.states.back() == 2 ? 1 : 0);
    ASSERT_EQ(net.reinit(), 0);
    EXPECT_EQ(net.record()->decision.detected, 0);
    EXPECT_EQ(net.record()->decision.state, 0);
    EXPECT_EQ(net.record()->decision.peak, kNo);
    EXPECT_EQ(net.record()->frame_index, 0);
    EXPECT_EQ(net.pass({c.scores[0], 0}).out_current, c.scores[0]);
  }
}

// J = M: no filler column, the filler mean is -1e10 on every frame; keywords from frame 0 on
// still score.
TYPED_TEST(SegmentDecoder, NoFillerColumns) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  DecoderNet<D, R> net(one_unit(), 1);
  ASSERT_TRUE(net.ok());
  net.pass({1});
  EXPECT_EQ(net.pass({3}).out_current, 2.0f);
  for (int t = 0; t <= net.record()->max_duration; ++t) EXPECT_EQ(net.record()->filler[t] <= kNo, t < 2) << t;
}

// A keyword of K frames or more is never reported.
TYPED_TEST(SegmentDecoder, KeywordsShorterThanK) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  for (int32_t K : {3, 4}) {
    SCOPED_TRACE(K);
    vokb::DecoderModel m;
    m.ring_len = 3;
    m.max_duration = K;
    m.min_duration = 1;
    m.units = {{1, 3, true, {}, {}}};
    m.finals = {0};
    DecoderNet<D, R> net(m, 2);
    ASSERT_TRUE(net.ok());
    net.pass({5, -100});
    net.pass({5, -100});
    // The best path at frame 2 is the 3-frame segment from frame 0 (5 against -47.5).
    EXPECT_EQ(net.pass({5, -100}).out_current, K == 3 ? kNo : 5.0f);
  }
}

// Random models against the double-precision reference, frame by frame, and the same frames
// in one pass of several rows.
TYPED_TEST(SegmentDecoder, MatchesReference) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  constexpr int T = 40;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const vokb::DecoderModel m = decnet::random_model(seed, D::kHmm && seed % 2 == 0);
    const int M = static_cast<int>(m.units.size());
    // At least one filler column: with none, a path that begins after frame 0 carries the
    // -1e10 filler mean, whose removal in single precision keeps nothing of the path's score.
    const int J = M + 1 + static_cast<int>(seed % 2);
    const auto frames = decnet::random_scores(seed, T, M, J);
    const std::vector<segref::Frame> want = segref::decode(m, frames, D::kHmm);
    DecoderNet<D, R> net(m, J);
    ASSERT_TRUE(net.ok());
    for (int t = 0; t < T; ++t) {
      const decnet::Seen s = net.pass(frames[t]);
      // Means of a few dozen float terms: 1e-4 covers their rounding.
      if (want[t].best == segref::kNone) {
        EXPECT_EQ(s.out_current, kNo) << "frame " << t;
      } else {
        EXPECT_NEAR(s.out_current, want[t].best, 1e-4) << "frame " << t;
      }
      EXPECT_EQ(s.decision.state, want[t].state) << "frame " << t;
      EXPECT_EQ(s.decision.keyword_start, want[t].keyword_start) << "frame " << t;
      EXPECT_EQ(s.decision.peak_frame, want[t].peak_frame) << "frame " << t;
    }
    DecoderNet<D, R> batch(m, J, T);
    ASSERT_TRUE(batch.ok());
    std::vector<float> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    const decnet::Seen b = batch.pass(all);
    EXPECT_EQ(b.frame_index, T);
    EXPECT_EQ(b.out_current, net.record()->current_score);
    EXPECT_EQ(b.out_peak, net.record()->decision.peak);
  }
}

// A frame where a final unit has no path reports no keyword, whatever its cell held W + 1
// frames before: here the one-frame path of frame 0 (one segment), and filler means of -inf
// that would make its "filler removal" +inf.
TYPED_TEST(SegmentDecoder, NoPathIsNoKeyword) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  vokb::DecoderModel m = direct_unit(0.0f, 1);
  DecoderNet<D, R> net(m, 2);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net.pass({0, -kInf}).out_current, 0.0f);
  for (int t = 1; t < 5; ++t) {
    const decnet::Seen s = net.pass({-kInf, 0});
    EXPECT_EQ(s.out_current, kNo) << "frame " << t;
    EXPECT_EQ(s.decision.detected, 0) << "frame " << t;
  }
}

// ---- Records refused at load ----

void set_i32(std::vector<uint8_t>& rec, size_t off, int32_t v) {
  ASSERT_LE(off + 4, rec.size());
  memcpy(rec.data() + off, &v, 4);
}

// Mutations of a valid two-unit model (a: start, 1-2 frames; b: after a or itself, 1-2
// frames, final; W 2, K 4). Each is refused: the network does not load.
struct Refusal {
  const char* what;
  void (*edit)(vokb::DecoderModel&);
};
const Refusal kRefusals[] = {
    {"segment longer than W", [](vokb::DecoderModel& m) { m.units[1].max_len = 3; }},
    {"segment longer than K", [](vokb::DecoderModel& m) { m.max_duration = 1; }},
    {"minimum length 0", [](vokb::DecoderModel& m) { m.units[0].min_len = 0; }},
    {"predecessor past M", [](vokb::DecoderModel& m) { m.units[1].preds = {2}; }},
    {"negative predecessor", [](vokb::DecoderModel& m) { m.units[1].preds = {-1}; }},
    {"final past M", [](vokb::DecoderModel& m) { m.finals = {1, 2}; }},
    {"negative final", [](vokb::DecoderModel& m) { m.finals = {-1}; }},
    {"W of 0", [](vokb::DecoderModel& m) { m.ring_len = 0; }},
    {"negative K", [](vokb::DecoderModel& m) { m.max_duration = -1; }},
};

vokb::DecoderModel two_units() {
  vokb::DecoderModel m;
  m.ring_len = 2;
  m.max_duration = 4;
  m.min_duration = 1;
  m.units = {{1, 2, true, {}, {0, 0}}, {1, 2, false, {0, 1}, {0, 0}}};
  m.finals = {1};
  return m;
}

template <class D>
size_t counts_at() {
  return D::kHmm ? offsetof(HmmRecord, ring_len) : offsetof(SmmRecord, ring_len);
}

TYPED_TEST(SegmentDecoder, RefusedRecords) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  LogCapture quiet;
  ASSERT_EQ((decnet::outcome<D, R>(D::bytes(two_units()), 2)), decnet::Outcome::kRuns);
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.what);
    vokb::DecoderModel m = two_units();
    c.edit(m);
    EXPECT_EQ((decnet::outcome<D, R>(D::bytes(m), 2)), decnet::Outcome::kRefusedAtLoad);
  }
  // Fields set by hand (the builder writes consistent ones): the counts W, -, K, M, P, D, E
  // from ring_len on, and unit b's first predecessor (P holds 2; b's row follows a's at the
  // start of the tables).
  const size_t counts = counts_at<D>();
  const size_t b_first_pred = (D::kHmm ? sizeof(HmmRecord) : sizeof(SmmRecord)) + sizeof(SegmentUnit) + 4;
  struct Patch {
    const char* what;
    size_t offset;
    int32_t value;
  };
  const Patch patches[] = {
      {"negative M", counts + 12, -1},          {"M past the data", counts + 12, 1000},
      {"huge M", counts + 12, INT32_MAX},       {"negative P", counts + 16, -2},
      {"P past the data", counts + 16, 1 << 20}, {"negative D", counts + 20, -1},
      {"D short of an offset", counts + 20, 3}, {"negative E", counts + 24, -1},
      {"E past the data", counts + 24, 1 << 24}, {"huge W", counts, INT32_MAX},
      {"huge K", counts + 8, INT32_MAX},        {"first predecessor past P", b_first_pred, 1},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    std::vector<uint8_t> rec = D::bytes(two_units());
    set_i32(rec, p.offset, p.value);
    EXPECT_EQ((decnet::outcome<D, R>(rec, 2)), decnet::Outcome::kRefusedAtLoad);
  }
  // No input 1 at all.
  {
    vokb::NetBuilder b(R::kRev);
    const int scores = b.tensor({1, 2}, DATATYPE_FLOAT32, std::vector<float>(2, 0.0f));
    const int out = b.planned({2}, DATATYPE_FLOAT32);
    b.layer(D::template op<R>(), {scores}, {out});
    b.inputs({scores});
    b.outputs({out});
    EXPECT_EQ(decnet::outcome<R>(b.assemble(4096)), decnet::Outcome::kRefusedAtLoad);
  }
  // Every cut of the record short of its tables.
  const std::vector<uint8_t> full = D::bytes(two_units());
  for (size_t n = 0; n < full.size(); n += 8) {
    SCOPED_TRACE(n);
    EXPECT_EQ((decnet::outcome<D, R>(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)), 2)),
              decnet::Outcome::kRefusedAtLoad);
  }
}

// Refused at init, so that every pass fails: scores with fewer than M columns, an output too
// small for its two floats.
TYPED_TEST(SegmentDecoder, RefusedTensors) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  LogCapture log;
  EXPECT_EQ((decnet::outcome<D, R>(D::bytes(two_units()), 2)), decnet::Outcome::kRuns);
  EXPECT_EQ((decnet::outcome<D, R>(D::bytes(two_units()), 1)), decnet::Outcome::kFailsToRun);
  EXPECT_NE(log.dump().find("scores have fewer than 2 float columns"), std::string::npos) << log.dump();
  EXPECT_EQ((decnet::outcome<D, R>(D::bytes(two_units()), 2, 1)), decnet::Outcome::kFailsToRun);
  EXPECT_NE(log.dump().find("output holds fewer than two floats"), std::string::npos) << log.dump();
}

// A record that another layer writes (here a Clip in front of the decoder) is refused at
// init: that layer could rewrite counts and tables after the checks.
TYPED_TEST(SegmentDecoder, RecordWrittenByALayerRefused) {
  using D = typename TypeParam::Dec;
  using R = typename TypeParam::Rev;
  LogCapture log;
  vokb::NetBuilder b(R::kRev);
  const std::vector<uint8_t> rec = D::bytes(two_units());
  const int scores = b.tensor({1, 2}, DATATYPE_FLOAT32, std::vector<float>(2, 0.0f));
  const int r = b.tensor({static_cast<int32_t>(rec.size())}, DATATYPE_UINT8, rec.data());
  const int out = b.planned({2}, DATATYPE_FLOAT32);
  if constexpr (R::kRev == vokb::Revision::kCurrent) b.layer(vokb::make_record(clip_new, 0u, 0.0f, 1.0f), {scores}, {r});
  else b.layer(vokb::make_record(clip_new_v2p1, 0u, 0.0f, 1.0f, 0u), {scores}, {r});
  b.layer(D::template op<R>(), {scores, r}, {out});
  b.inputs({scores});
  b.outputs({out});
  EXPECT_EQ(decnet::outcome<R>(b.assemble(4096)), decnet::Outcome::kFailsToRun);
  EXPECT_NE(log.dump().find("written by a layer"), std::string::npos) << log.dump();
}

// With VOK_WRITE_FUZZ_SEEDS=DIR, small decoder networks of both kinds and revisions for the
// network_load fuzz target (fuzz/README.md): first byte the revision, then the blob.
template <class D, class R>
std::vector<uint8_t> seed_network() {
  vokb::NetBuilder b(R::kRev);
  decnet::build<D>(b, D::bytes(decnet::random_model(3, D::kHmm)), 2, 4, D::template op<R>());
  return b.finish();
}

TEST(DecoderFuzzSeeds, WrittenWhenAsked) {
  struct Seed {
    const char* name;
    char rev;
    std::vector<uint8_t> blob;
  };
  const Seed seeds[] = {
      {"decode_hmm_current", 0, seed_network<decnet::Hmm, Current>()},
      {"decode_hmm_v2p1", 1, seed_network<decnet::Hmm, V2P1>()},
      {"decode_smm_current", 0, seed_network<decnet::Smm, Current>()},
      {"decode_smm_v2p1", 1, seed_network<decnet::Smm, V2P1>()},
  };
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.blob.empty());
    EXPECT_LT(s.blob.size() + 1, 4096u);
    if (!dir) continue;
    std::ofstream f(std::string(dir) + "/" + s.name, std::ios::binary);
    f.write(&s.rev, 1);
    f.write(reinterpret_cast<const char*>(s.blob.data()), static_cast<std::streamsize>(s.blob.size()));
    ASSERT_TRUE(f.good());
  }
}

}  // namespace
