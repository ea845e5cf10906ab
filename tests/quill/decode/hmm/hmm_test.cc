// HmmOP beyond what it shares with SmmOP (tests/quill/decode/segment_test.cc): a unit that
// repeats merges into its last run (weighted by the run's sub-segments) and may decay, the
// extra table, and the record functions called without a layer.
#include "quill/decode/hmm/hmm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder_records.h"
#include "quill/decode/decoder_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;

// One unit that starts, ends and repeats itself, segments of exactly 2 frames, W 2, K 10.
// Scores 2, 2, 5, 5: at frame 3 the repeat merges the 5-segment into the first run, which
// counts its 2 frames as 2 sub-segments: (5 + 2 * 2) / 3 = 3 (against 2.5 for a start after
// the zero filler); with decay 3 * 0.99.
vokb::DecoderModel repeating(bool decay) {
  vokb::DecoderModel m;
  m.ring_len = 2;
  m.max_duration = 10;
  m.min_duration = 1;
  m.units = {{2, 2, true, {0}, {0}}};
  m.finals = {0};
  m.threshold = 100.0f;
  m.self_loop_decay = decay;
  return m;
}

template <class R>
class HmmLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(HmmLayer, Revisions);

TYPED_TEST(HmmLayer, RepeatMergesIntoTheRun) {
  using R = TypeParam;
  struct Case {
    bool decay;
    float frame3;
  };
  for (const Case& c : {Case{false, 3.0f}, Case{true, 3.0f * 0.99f}}) {
    SCOPED_TRACE(c.decay);
    decnet::DecoderNet<decnet::Hmm, R> net(repeating(c.decay), 2);
    ASSERT_TRUE(net.ok());
    const auto seen = net.run({{2, 0}, {2, 0}, {5, 0}, {5, 0}});
    EXPECT_EQ(seen[1].out_current, 2.0f);
    EXPECT_EQ(seen[2].out_current, 3.5f);  // the start after a filler frame, filler removed
    EXPECT_EQ(seen[3].out_current, c.frame3);
    const HmmCell& cell = net.record()->lattice[3 % 3];
    EXPECT_EQ(cell.run_count, 3);
    EXPECT_EQ(cell.segments, 1);
    EXPECT_EQ(cell.duration, 4);
  }
}

// The extra table follows H and is stepped over by its length word; one that claims more than
// the record holds, or less than its own word, is refused.
TYPED_TEST(HmmLayer, ExtraTable) {
  using R = TypeParam;
  LogCapture quiet;
  vokb::DecoderModel m = repeating(false);
  m.extra = {1, 2, 3, 4, 5, 6, 7, 8};
  m.aux = {0.5f, 0.25f};
  {
    decnet::DecoderNet<decnet::Hmm, R> net(m, 2);
    ASSERT_TRUE(net.ok());
    const HmmRecord* h = net.record();
    EXPECT_EQ(h->extra[0], 12);
    EXPECT_EQ(h->aux[1], 0.25f);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(h->extra), reinterpret_cast<const uint8_t*>(h->unit_scores + 2));
  }
  std::vector<uint8_t> rec = vokb::hmm_record(m);
  const size_t at = rec.size() - 16;  // 12 bytes of table I, then 4 of padding
  for (int32_t len : {3, 17, -4}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> bad = rec;
    memcpy(bad.data() + at, &len, 4);
    EXPECT_EQ((decnet::outcome<decnet::Hmm, R>(bad, 2)), decnet::Outcome::kRefusedAtLoad);
  }
}

// Without a layer: hmm_load over a record in memory, hmm_forward over a scores tensor's
// pending rows (the run counter), cut to the tensor's buffer; a tensor narrower than M is not
// read.
TEST(HmmRecordFunctions, LoadInitForward) {
  std::vector<uint8_t> bytes = vokb::hmm_record(repeating(false));
  std::vector<uint64_t> mem(bytes.size() / 8 + 1);
  memcpy(mem.data(), bytes.data(), bytes.size());
  uint8_t* cursor = reinterpret_cast<uint8_t*>(mem.data());
  HmmRecord* h = hmm_load(&cursor);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cursor, reinterpret_cast<uint8_t*>(h->unit_scores + 2));

  const int32_t dims[2] = {4, 2};
  const float rows[8] = {2, 0, 2, 0, 5, 0, 5, 0};
  std::vector<uint64_t> tmem(tensor_new(nullptr, 0, 0, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr) / 8 + 1);
  tensor_new(tmem.data(), static_cast<uint32_t>(tmem.size() * 8), 0, 2, dims, nullptr, DATATYPE_FLOAT32, rows);
  uint8_t* tc = reinterpret_cast<uint8_t*>(tmem.data());
  Tensor* t = tensor_load(&tc);
  ASSERT_NE(t, nullptr);

  t->run_counter = 9;  // more rows than the tensor holds: its four are processed
  EXPECT_EQ(hmm_forward(h, t), 2);
  EXPECT_EQ(t->run_counter, 0u);
  EXPECT_EQ(h->frame_index, 4);
  EXPECT_EQ(h->current_score, 3.0f);

  hmm_init(h);
  EXPECT_EQ(h->frame_index, 0);
  EXPECT_EQ(h->current_score, -1e10f);
  EXPECT_EQ(h->lattice[1].score, -1e10f);
  EXPECT_EQ(h->lattice[1].segments, -2000);
  EXPECT_EQ(h->lattice[1].duration, -1000);

  h->num_units = 3;  // wider than the tensor: nothing read
  t->run_counter = 1;
  EXPECT_EQ(hmm_forward(h, t), 2);
  EXPECT_EQ(h->frame_index, 0);
  EXPECT_EQ(t->run_counter, 0u);

  // A refused record leaves the cursor where it was.
  h->num_units = -1;
  uint8_t* again = reinterpret_cast<uint8_t*>(mem.data());
  EXPECT_EQ(hmm_load(&again), nullptr);
  EXPECT_EQ(again, reinterpret_cast<uint8_t*>(mem.data()));
}

}  // namespace
