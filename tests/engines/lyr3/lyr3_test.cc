// The legacy engine: init checks, the per-buffer loop, parameters and the detection record.
#include "engines/lyr3/lyr3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "decoder_records.h"
#include "legacy_builder.h"
#include "quill/decode/smm/smm.h"
#include "quill/v1/network_v1.h"
#include "quill/v1/records_v1.h"
#include "support/log_capture.h"

using namespace vokb;

namespace {

// A model blob in 8-byte aligned storage.
struct Model {
  std::vector<uint64_t> mem;
  uint32_t size;
  explicit Model(const Bytes& b) : mem(b.size() / 8 + 1), size(static_cast<uint32_t>(b.size())) {
    memcpy(mem.data(), b.data(), b.size());
  }
  void* data() { return mem.data(); }
};

struct Engine {
  Model model;
  Vok_V3* s = nullptr;
  int32_t init_status;
  explicit Engine(const Lyr3SampleOptions& o = {}) : model(lyr3_sample_model(o)) {
    init_status = vok_v3_init(&s, nullptr, nullptr, nullptr, model.data(), model.size);
  }
  int32_t process(const std::vector<int16_t>& pcm) {
    return vok_v3_process(s, nullptr, pcm.data(), nullptr, static_cast<uint32_t>(pcm.size() * 2));
  }
  uint32_t net_runs() const { return s->network->layers[0]->forward_count; }
};

std::vector<int16_t> tone(size_t n, double amplitude = 8000.0) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(amplitude * std::sin(0.05 * static_cast<double>(i)));
  return v;
}

TEST(Lyr3Engine, SampleModelInitialises) {
  Engine e;
  ASSERT_TRUE(legacy_builder_error().empty()) << legacy_builder_error();
  ASSERT_EQ(e.init_status, 0);
  EXPECT_EQ(static_cast<void*>(e.s), static_cast<uint8_t*>(e.model.data()) + 16);
  EXPECT_FLOAT_EQ(e.s->smm->decision.threshold, -3.0f);
  EXPECT_EQ(e.s->mfcc.frame_index, -3);
  EXPECT_EQ(e.s->mfcc.num_channels, 22);
}

// Models the engine refuses at init, with the status.
TEST(Lyr3Engine, RefusesUnusableModels) {
  struct Case {
    const char* what;
    Bytes model;
    int32_t status;
    const char* message;  // a line the log must hold, or null
  };
  Lyr3SampleOptions stored_level;
  stored_level.level = 100;
  Lyr3SampleOptions mel_rows;
  mel_rows.mfcc_mode = 1;
  mel_rows.rows = 2;
  Lyr3SampleOptions no_rows;
  no_rows.rows = 0;
  Lyr3SampleOptions burst;  // N = 6 into a one-row ring: six rows in one push, one output row
  burst.feature_norm_frames = 6;
  Bytes one_dim = lyr3_container(tensor_v1({38}), network_v1({layer_v1(102, {}, {tensor_v1({38})})}),
                                 smm_record_v1(DecoderModel{}), Lyr3Params{});
  Bytes reshape = lyr3_container(tensor_v1({1, 38}), network_v1({layer_v1(107, {}, {tensor_v1({1, 38})})}),
                                 smm_record_v1(DecoderModel{}), Lyr3Params{});
  Bytes record_size = lyr3_sample_model();
  const uint32_t bad = 9431;
  memcpy(record_size.data() + 16, &bad, 4);
  const Bytes whole = lyr3_sample_model();
  Bytes cut(whole.begin(), whole.end() - 8);
  const uint32_t cut_size = static_cast<uint32_t>(cut.size());
  memcpy(cut.data() + 8, &cut_size, 4);
  const Case cases[] = {
      {"stored level 100", lyr3_sample_model(stored_level), 4, nullptr},
      {"mel rows on a 38-float stride", lyr3_sample_model(mel_rows), 6, nullptr},
      {"no rows", lyr3_sample_model(no_rows), 6, nullptr},
      {"FeatureNorm burst past the output", lyr3_sample_model(burst), 6, nullptr},
      {"one-dimensional input", one_dim, 6, nullptr},
      {"Reshape layer", reshape, 6, "Error in network_new_v1\n"},
      {"record size", record_size, 5, "Vok_V3 structure size mismatch, sizeof(Vok_V3)=9432, but 9431 given\n"},
      {"SMM record cut", cut, 6, "Error in smm_new_v1\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Model m(c.model);
    Vok_V3* s = nullptr;
    EXPECT_EQ(vok_v3_init(&s, nullptr, nullptr, nullptr, m.data(), m.size), c.status) << c.what;
    EXPECT_EQ(s, nullptr) << c.what;
    if (c.message) {
      EXPECT_TRUE(log.has("Quill", c.message)) << c.what << "\n" << log.dump();
    }
  }
}

TEST(Lyr3Engine, ShortAndNullCallsChangeNothing) {
  Engine e;
  const int16_t one = 1000;
  EXPECT_EQ(vok_v3_process(e.s, nullptr, &one, nullptr, 1), 0);
  EXPECT_EQ(e.s->block_fill, 0u);
  EXPECT_EQ(vok_v3_process(nullptr, nullptr, &one, nullptr, 2), 1);
  EXPECT_EQ(vok_v3_set(nullptr, 4, nullptr, 8), 1);
  EXPECT_EQ(vok_v3_get(nullptr, 4, nullptr, 8, nullptr), 1);
}

// R = 10: warm-up first, then a network run once ten rows are gathered, or at the end of any
// buffer that leaves a partial block while rows wait. R stays 10 after a partial run.
TEST(Lyr3Engine, GathersRowsAndRunsOnFullOrPartialBatches) {
  Lyr3SampleOptions o;
  o.rows = 10;
  o.output_rows = 1;
  Engine e(o);
  ASSERT_EQ(e.init_status, 0);
  EXPECT_EQ(e.process(tone(320)), 2);  // two blocks: MFCC warm-up only
  EXPECT_EQ(e.net_runs(), 0u);
  // Mode 0 gives its first row on the seventh block: blocks 3..16 of the next call give rows
  // 1..10, one full run; the 50 samples left start a block with no row waiting.
  e.process(tone(160 * 14 + 50));
  EXPECT_EQ(e.net_runs(), 1u);
  EXPECT_EQ(e.s->frames_in_batch, 0);
  EXPECT_EQ(e.s->block_fill, 50u);
  // Each of these completes one block (one row) and ends the buffer with it waiting: a run of
  // one row, after which R is still 10.
  for (uint32_t n : {110u, 200u}) {
    const uint32_t runs = e.net_runs();
    e.process(tone(n));
    EXPECT_EQ(e.net_runs(), runs + 1) << n;
    EXPECT_EQ(e.s->frames_in_batch, 0);
    EXPECT_EQ(int64_t{e.s->input->dims[0]}, 10);
  }
  EXPECT_EQ(e.s->block_fill, 40u);
}

// In every MFCC mode (1 and 2 on a single-row input of 40 floats): digital silence stays below
// the gate, a tone detects, the keyword's frames count the discarded blocks, reset clears.
TEST(Lyr3Engine, SilenceNeverDetectsAndToneDetectsUntilReset) {
  for (int32_t mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Lyr3SampleOptions o;
    o.mfcc_mode = mode;
    Engine e(o);
    ASSERT_EQ(e.init_status, 0);
    EXPECT_EQ(e.s->mfcc.num_channels, mode == 0 ? 22 : 40);
    for (int i = 0; i < 20; ++i) EXPECT_NE(e.process(std::vector<int16_t>(1600, 3)), 3);
    EXPECT_EQ(e.net_runs(), 0u);
    EXPECT_EQ(e.s->mfcc.discarded_frames, 200);
    int32_t st = 0;
    for (int i = 0; i < 10 && st != 3; ++i) st = e.process(tone(1600));
    ASSERT_EQ(st, 3);
    EXPECT_EQ(e.process(tone(1)), 3);  // a short call reports the latched detection
    uint32_t rec[7] = {};
    uint32_t len = 0;
    ASSERT_EQ(vok_v3_get(e.s, 7, rec, sizeof rec, &len), 0);
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(rec[2], 1u);
    EXPECT_EQ(rec[4], static_cast<uint32_t>(e.s->smm->decision.keyword_start + 200));
    EXPECT_EQ(rec[5], static_cast<uint32_t>(e.s->smm->decision.peak_frame + (mode == 0 ? 17 : 13) + 200));
    EXPECT_EQ(vok_v3_set(e.s, 5, nullptr, 0), 0);
    EXPECT_EQ(e.s->smm->decision.detected, 0);
    EXPECT_EQ(e.s->mfcc.discarded_frames, 0);
    EXPECT_EQ(e.process(std::vector<int16_t>(1600, 3)), 2);
  }
}

TEST(Lyr3Engine, SetAndGetParameters) {
  Engine e;
  uint32_t w[2] = {0, 100};
  struct Case {
    uint32_t id;
    uint32_t word;
    uint32_t size;
    int32_t status;
  };
  const Case sets[] = {{4, 100, 8, 4}, {4, 5, 4, 4}, {4, 5, 8, 0}, {9, 3, 8, 0}, {9, 3, 7, 4},
                       {6, 0, 8, 1},   {7, 0, 8, 1}, {8, 0, 8, 1}, {3, 0, 8, 1}, {11, 0, 8, 1}};
  for (const Case& c : sets) {
    w[1] = c.word;
    EXPECT_EQ(vok_v3_set(e.s, c.id, w, c.size), c.status) << c.id << " " << c.word;
  }
  uint32_t r[2] = {};
  uint32_t len = 0;
  ASSERT_EQ(vok_v3_get(e.s, 4, r, 8, &len), 0);
  EXPECT_EQ(r[1], 5u);
  EXPECT_EQ(len, 8u);
  EXPECT_FLOAT_EQ(e.s->smm->decision.threshold, e.s->level_table[5]);
  ASSERT_EQ(vok_v3_get(e.s, 9, r, 8, &len), 0);
  EXPECT_EQ(r[1], 3u);
  len = 0;
  ASSERT_EQ(vok_v3_get(e.s, 1, r, 8, &len), 0);
  EXPECT_EQ(r[0], 0u);
  EXPECT_EQ(r[1], 0x01000101u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(vok_v3_get(e.s, 4, r, 7, &len), 4);
  EXPECT_EQ(vok_v3_get(e.s, 2, r, 8, &len), 1);
  EXPECT_EQ(vok_v3_get(e.s, 11, r, 8, &len), 1);
  // The level table: replaced whole; the threshold waits for the next level.
  float table[100];
  for (int i = 0; i < 100; ++i) table[i] = static_cast<float>(i);
  EXPECT_EQ(vok_v3_set(e.s, 10, table, 399), 4);
  EXPECT_EQ(vok_v3_set(e.s, 10, table, 400), 0);
  EXPECT_FLOAT_EQ(e.s->smm->decision.threshold, -7.5f);
  float back[100];
  ASSERT_EQ(vok_v3_get(e.s, 10, back, 400, &len), 0);
  EXPECT_EQ(memcmp(back, table, 400), 0);
}

// The detection record: word 3 and 6 from the peak and current score, as a confidence level
// or (request "RAW") a raw score times 65536, saturated.
TEST(Lyr3Engine, DetectionRecordConfidences) {
  Engine e;
  for (int i = 0; i < 100; ++i) e.s->level_table[i] = static_cast<float>(i) / 100.0f;
  struct Case {
    float peak;
    bool raw;
    uint32_t word3;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.99f, false, 100},
      {-0.5f, false, 0},
      {0.0f, false, 1},
      {0.505f, false, 51},
      {0.5f, true, 32768},
      {-1e10f, true, 0x80000000u},
      {1e10f, true, 0x7FFFFFFFu},
      {nan, true, 0},
      {nan, false, 0},
  };
  for (const Case& c : cases) {
    e.s->smm->decision.peak = c.peak;
    e.s->smm->current_score = c.peak;
    uint32_t rec[7] = {0, c.raw ? kVokV3RawRequest : 0u, 0, 0, 0, 0, 0};
    uint32_t len = 0;
    ASSERT_EQ(vok_v3_get(e.s, 7, rec, sizeof rec, &len), 0);
    EXPECT_EQ(rec[3], c.word3) << c.peak << (c.raw ? " raw" : "");
    EXPECT_EQ(rec[6], c.word3) << c.peak;
    EXPECT_EQ(rec[4], 0u);  // no peak frame yet: start and end are not written
  }
  uint32_t small[6];
  uint32_t len = 0;
  EXPECT_EQ(vok_v3_get(e.s, 7, small, 24, &len), 4);
  EXPECT_EQ(len, 28u);
  EXPECT_EQ(vok_v3_get(e.s, 7, nullptr, 28, &len), 4);
}

}  // namespace
