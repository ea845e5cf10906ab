// The newest engine through the dispatcher and directly: threshold mapping, score to level
// with saturation, the silence gate, latched detections, disabled detection, the parameter
// set with its size rules, reset, several keywords, and the container's footer checks.
#include "engines/vok5/vok5.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "module/vok_stage2_record.h"
#include "platform/alloc.h"
#include "support/log_capture.h"
#include "support/vok5_model.h"
#include "vok/dorn_v2.h"
#include "vok/vok_stage2.h"

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// One module over a test model: the dispatcher record and the engine state inside the blob.
struct Engine {
  std::vector<uint8_t> blob;
  vok_stage2_struct* s = nullptr;
  int32_t status = -1;

  explicit Engine(const Vok5ModelOptions& opts = {}) : blob(vok5_test_model(opts)) {
    status = vok_stage2_init(&s, nullptr, nullptr, nullptr, blob.data(), static_cast<uint32_t>(blob.size()));
  }
  ~Engine() {
    if (s) vok_stage2_end(s);
  }
  Vok5_network* net() { return reinterpret_cast<Vok5_network*>(blob.data() + 16); }

  // One feature frame whose first values are the keywords' confidences.
  int32_t frame(std::initializer_list<float> conf) {
    float v[40] = {};
    int k = 0;
    for (float c : conf) v[k++] = c;
    return vok5_network_process(net(), nullptr, v, 0, sizeof v);
  }
  int32_t set_level(uint32_t keyword, uint32_t level) {
    uint32_t p[2] = {keyword, level};
    return vok5_set(net(), 4, p, sizeof p);
  }
  std::vector<int32_t> detection() {
    std::vector<int32_t> rec(kVok5DetectionBytes / 4, 0);
    uint32_t len = 0;
    EXPECT_EQ(vok5_get(net(), 7, rec.data(), kVok5DetectionBytes, &len), 0);
    EXPECT_EQ(len, kVok5DetectionBytes);
    return rec;
  }
};

// Words of the detection record for keyword k.
struct Det {
  int32_t flag, start, detected, level, threshold_q20, curr_level, curr_q20, best_level, best_q20;
};
Det det(const std::vector<int32_t>& r, int k) {
  return {r[1 + k], r[9 + k], r[17 + k], r[25 + k], r[33 + k], r[41 + k], r[49 + k], r[57 + k], r[65 + k]};
}

TEST(Vok5, InitPublishesTheDefaultLevelAndResetState) {
  Engine e;
  ASSERT_EQ(e.status, 0);
  EXPECT_EQ(e.net()->frame_count, 2u);
  Det d = det(e.detection(), 0);
  EXPECT_EQ(d.level, 75);
  EXPECT_EQ(d.detected, -1);
  EXPECT_EQ(d.start, -1);
  EXPECT_EQ(d.flag, 0);
  // -1e9 scaled by 2^20 is far below the i32 range: it saturates, as on 64-bit ARM.
  EXPECT_EQ(d.curr_q20, kMin);
  EXPECT_EQ(d.best_q20, kMin);
  EXPECT_EQ(d.curr_level, kMin);
  uint32_t count = 0, len = 0;
  EXPECT_EQ(vok5_get(e.net(), 13, &count, 4, &len), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(len, 4u);
}

TEST(Vok5, ThresholdLevelsMapOntoTheAnchors) {
  Engine e;  // anchors -30, -20, -10 at levels 24, 49, 74
  struct Case {
    uint32_t level;
    float score;
  };
  const Case cases[] = {{24, -30.0f}, {49, -20.0f}, {0, -39.6f}, {60, -15.6f}, {74, -10.0f},
                        {75, -10.0f * 25 / 26}, {99, -10.0f / 26}, {100, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_EQ(e.set_level(0, c.level), 0);
    EXPECT_FLOAT_EQ(e.net()->p_threshold_score[0], c.score);
    Det d = det(e.detection(), 0);
    EXPECT_EQ(d.level, static_cast<int32_t>(c.level));
    EXPECT_EQ(d.threshold_q20, static_cast<int32_t>(c.score * 1048576.0f));
  }
}

TEST(Vok5, ScoreToLevelIsTruncatedAndSaturated) {
  Engine e;
  struct Case {
    float conf;
    int32_t level;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{-20.0f, 49}, {-10.0f, 74}, {-15.0f, 61}, {-25.0f, 36}, {-5.0f, 87}, {0.0f, 100},
                        {-1e9f, kMin}, {-inf, kMin}, {nan, 0}, {inf, std::numeric_limits<int32_t>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    ASSERT_EQ(vok_stage2_set(e.s, 5, nullptr, 0), 0);
    e.frame({c.conf});
    Det d = det(e.detection(), 0);
    EXPECT_EQ(d.curr_level, c.level);
    const double q = std::isnan(c.conf) ? 0.0 : static_cast<double>(c.conf) * 1048576.0;
    const int32_t want_q = q >= 2147483647.0 ? std::numeric_limits<int32_t>::max()
                                             : (q <= -2147483648.0 ? kMin : static_cast<int32_t>(q));
    EXPECT_EQ(d.curr_q20, want_q);
  }
}

TEST(Vok5, DetectionLatchesTheFirstCrossing) {
  Engine e;  // keyword frames 20
  ASSERT_EQ(e.set_level(0, 49), 0);  // threshold -20
  int32_t r = 0;
  for (int f = 3; f < 10; ++f) EXPECT_EQ(e.frame({-25.0f}), 0);
  r = e.frame({-20.0f});  // equal to the threshold: a detection, at frame count 10
  EXPECT_EQ(r, 3);
  Det d = det(e.detection(), 0);
  EXPECT_EQ(d.detected, 10);
  EXPECT_EQ(d.start, 0);  // 10 - 20 + 1, clamped
  EXPECT_EQ(d.flag, 1);
  EXPECT_EQ(e.frame({-30.0f}), 0);
  EXPECT_EQ(e.frame({-5.0f}), 3);  // a second crossing reports again, the frames stay
  d = det(e.detection(), 0);
  EXPECT_EQ(d.detected, 10);
  EXPECT_EQ(d.best_q20, static_cast<int32_t>(-5.0f * 1048576.0f));
  EXPECT_EQ(d.curr_level, 87);

  // Reset clears the decision state but keeps the level.
  ASSERT_EQ(vok_stage2_set(e.s, 5, nullptr, 0), 0);
  d = det(e.detection(), 0);
  EXPECT_EQ(d.detected, -1);
  EXPECT_EQ(d.level, 49);
  EXPECT_EQ(e.net()->frame_count, 2u);
  for (int f = 3; f < 40; ++f) e.frame({-25.0f});
  EXPECT_EQ(e.frame({-1.0f}), 3);
  d = det(e.detection(), 0);
  EXPECT_EQ(d.detected, 40);
  EXPECT_EQ(d.start, 21);
}

TEST(Vok5, DisabledDetectionStillTracksConfidence) {
  Engine e;
  EXPECT_EQ(vok5_set(e.net(), 14, nullptr, 0), 0);
  EXPECT_EQ(e.frame({-1.0f}), 0);
  Det d = det(e.detection(), 0);
  EXPECT_EQ(d.detected, -1);
  EXPECT_EQ(d.best_q20, static_cast<int32_t>(-1.0f * 1048576.0f));
  EXPECT_EQ(d.flag, 1);  // the flag compares the best confidence only
}

TEST(Vok5, SilenceGateWaitsForTheFirstAudibleBuffer) {
  Engine e;
  std::vector<int16_t> silent(160, 0), quiet(160, 1), tone(160);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i % 2 ? 1000 : -1000);
  EXPECT_EQ(vok_stage2_process(e.s, nullptr, silent.data(), nullptr, 320), 2);
  EXPECT_EQ(vok_stage2_process(e.s, nullptr, silent.data(), nullptr, 0), 2);  // empty: silent too
  EXPECT_EQ(e.net()->frame_count, 2u);
  EXPECT_EQ(e.s->feature->num_samples, 0u);
  // RMS exactly 1 opens the gate; the front end then needs 480 samples for its first frame.
  EXPECT_EQ(vok_stage2_process(e.s, nullptr, quiet.data(), nullptr, 320), 2);
  EXPECT_EQ(e.s->feature->skip_silence, 0);
  EXPECT_EQ(vok_stage2_process(e.s, nullptr, silent.data(), nullptr, 320), 2);
  // The third buffer completes a frame: the network runs (this model turns mel energy into
  // confidence, so it may well detect).
  EXPECT_NE(vok_stage2_process(e.s, nullptr, tone.data(), nullptr, 320), 2);
  EXPECT_EQ(e.net()->frame_count, 3u);
  // Reset re-arms the gate.
  ASSERT_EQ(vok_stage2_set(e.s, 5, nullptr, 0), 0);
  EXPECT_EQ(e.s->feature->skip_silence, 1);
  EXPECT_EQ(vok_stage2_process(e.s, nullptr, silent.data(), nullptr, 320), 2);
}

TEST(Vok5, WrongFeatureLengthIsRefused) {
  Engine e;
  LogCapture log;
  float v[41] = {};
  EXPECT_EQ(vok5_network_process(e.net(), nullptr, v, 0, 41 * 4), 5);
  EXPECT_TRUE(log.has("Quill", "Input length(41) is not matched to the feature dimension(40)\n"));
  EXPECT_EQ(vok5_network_process(nullptr, nullptr, v, 0, 160), 1);
}

TEST(Vok5, ParameterSizeRules) {
  Vok5ModelOptions opts;
  opts.info = R"({"name":"test","keyword":"computer"})";
  Engine e(opts);
  ASSERT_EQ(e.status, 0);
  Vok5_network* n = e.net();
  uint8_t buf[300] = {};
  uint32_t len = 0;
  struct Case {
    bool set;
    uint32_t id, size;
    int32_t status;
  };
  const Case cases[] = {
      {true, 2, 0, 1},    {true, 7, 0, 1},   {true, 13, 0, 1},  {true, 15, 0, 1},  {true, 3, 8, 4},
      {true, 4, 4, 4},    {true, 5, 8, 4},   {true, 6, 1, 4},   {true, 14, 4, 4},  {true, 6, 0, 0},
      {false, 0, 8, 1},   {false, 2, 8, 1},  {false, 5, 8, 1},  {false, 10, 8, 1}, {false, 14, 8, 1},
      {false, 1, 4, 4},   {false, 3, 8, 4},  {false, 4, 4, 4},  {false, 7, 28, 4}, {false, 11, 16, 4},
      {false, 12, 16, 4}, {false, 13, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.set ? "set " : "get ") << c.id << " size " << c.size);
    int32_t st = c.set ? vok5_set(n, c.id, buf, c.size) : vok5_get(n, c.id, buf, c.size, &len);
    EXPECT_EQ(st, c.status);
  }
  EXPECT_EQ(vok5_set(nullptr, 4, buf, 8), 1);
  EXPECT_EQ(vok5_get(nullptr, 1, buf, 8, &len), 1);

  // Version.
  uint32_t v[2] = {};
  EXPECT_EQ(vok5_get(n, 1, v, 8, &len), 0);
  EXPECT_EQ(v[1], 0x05000500u);
  // Scratch: the dispatcher's buffer and the network's need.
  uint8_t sd[16] = {};
  EXPECT_EQ(vok5_get(n, 3, sd, 16, &len), 0);
  uint32_t need;
  void* ptr;
  memcpy(&need, sd + 4, 4);
  memcpy(&ptr, sd + 8, 8);
  EXPECT_EQ(need, e.s->scratch.size_bytes);
  EXPECT_EQ(ptr, e.s->scratch.buffer);
  // A scratch buffer smaller than the need is refused.
  Vok5ScratchDesc small = {0, need - 1, e.s->scratch.buffer};
  ASSERT_GT(need, 0u);
  EXPECT_EQ(vok5_set(n, 3, &small, 16), 1);
  // Keyword index: the model has one keyword.
  uint32_t q[2] = {1, 50};
  EXPECT_EQ(vok5_get(n, 4, q, 8, &len), 4);
  EXPECT_EQ(vok5_set(n, 4, q, 8), 4);
  q[0] = 8;
  EXPECT_EQ(vok5_set(n, 4, q, 8), 4);
  q[0] = 0;
  EXPECT_EQ(vok5_get(n, 4, q, 8, &len), 0);
  EXPECT_EQ(q[1], 75u);
  // Detection record: a null buffer gets 4 but the reply length.
  len = 0;
  EXPECT_EQ(vok5_get(n, 7, nullptr, 292, &len), 4);
  EXPECT_EQ(len, 292u);

  // Model information: the whole text, then one key.
  char text[128] = {};
  Vok5InfoRequest req = {nullptr, text, static_cast<int32_t>(sizeof text), 0};
  EXPECT_EQ(vok5_get(n, 11, &req, 24, &len), 0);
  EXPECT_EQ(std::string(text), opts.info);
  EXPECT_EQ(len, 24u);
  req.capacity = static_cast<int32_t>(opts.info.size()) - 1;
  EXPECT_EQ(vok5_get(n, 11, &req, 24, &len), 5);
  req.dest = nullptr;
  EXPECT_EQ(vok5_get(n, 11, &req, 24, &len), 4);
  char value[32] = {};
  Vok5InfoRequest key = {"keyword", value, static_cast<int32_t>(sizeof value), 0};
  EXPECT_EQ(vok5_get(n, 12, &key, 24, &len), 0);
  EXPECT_STREQ(value, "computer");
  key.key = "missing";
  EXPECT_EQ(vok5_get(n, 12, &key, 24, &len), 1);
  key.key = nullptr;
  EXPECT_EQ(vok5_get(n, 12, &key, 24, &len), 4);
}

TEST(Vok5, ModelWithoutInformation) {
  Engine e;
  char text[8];
  uint32_t len = 99;
  Vok5InfoRequest req = {nullptr, text, 8, 0};
  EXPECT_EQ(vok5_get(e.net(), 11, &req, 24, &len), 0);
  EXPECT_EQ(len, 0u);
  req.key = "name";
  EXPECT_EQ(vok5_get(e.net(), 12, &req, 24, &len), 1);
}

TEST(Vok5, TwoKeywordsHaveTheirOwnLevelsAndFrames) {
  Vok5ModelOptions opts;
  opts.keywords = 2;
  Engine e(opts);
  ASSERT_EQ(e.status, 0);
  ASSERT_EQ(e.set_level(1, 24), 0);  // keyword 1: threshold -30; keyword 0 stays at 75
  EXPECT_EQ(e.frame({-20.0f, -29.0f}), 3);
  EXPECT_EQ(e.frame({-9.0f, -40.0f}), 3);
  std::vector<int32_t> r = e.detection();
  EXPECT_EQ(det(r, 0).detected, 4);
  EXPECT_EQ(det(r, 1).detected, 3);
  EXPECT_EQ(det(r, 0).level, 75);
  EXPECT_EQ(det(r, 1).level, 24);
  ASSERT_EQ(vok_stage2_set(e.s, 5, nullptr, 0), 0);
  r = e.detection();
  EXPECT_EQ(det(r, 1).detected, -1);
  EXPECT_EQ(det(r, 1).level, 24);
}

TEST(Vok5, HostSeesKeywordZeroThroughTheOperationTable) {
  Vok5ModelOptions opts;
  Engine e(opts);
  // A second module instance on its own copy, driven as a host drives it.
  std::vector<uint8_t> blob = vok5_test_model(opts);
  dorn_v2_module m{};
  dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()), 0}};
  dorn_v2_property_list list{1, 0, &p};
  ASSERT_EQ(dorn_v2_init(&m, &list), 0u);
  uint32_t lv[2] = {5, 49};  // the first word is ignored: keyword 0 is set
  dorn_v2_buffer b{lv, 8, 8};
  EXPECT_EQ(m.vtbl->set_param(&m, 4, nullptr, &b), 0u);
  auto* net = reinterpret_cast<Vok5_network*>(blob.data() + 16);
  float v[40] = {-19.0f};
  EXPECT_EQ(vok5_network_process(net, nullptr, v, 0, sizeof v), 3);
  int32_t reply[7];
  memset(reply, 0x5A, sizeof reply);
  dorn_v2_buffer r{reply, 0, sizeof reply};
  EXPECT_EQ(m.vtbl->get_param(&m, 7, nullptr, &r), 0u);
  EXPECT_EQ(r.actual_len, 292u);
  EXPECT_EQ(reply[0], 0x5A5A5A5A);  // bytes 0 to 7 are not written
  EXPECT_EQ(reply[2], 1);           // detected
  EXPECT_EQ(reply[4], 0);           // starting frame: 3 - 20 + 1, clamped
  EXPECT_EQ(reply[5], 3);           // detected frame
  EXPECT_EQ(reply[6], 51);          // -19 between anchors -20 and -10: 74 - 25 * 9 / 10
  lv[1] = 0;
  b.max_len = 8;
  EXPECT_EQ(m.vtbl->get_param(&m, 4, nullptr, &b), 0u);
  EXPECT_EQ(lv[1], 49u);
  EXPECT_EQ(m.vtbl->end(&m), 0u);
}

TEST(Vok5, ContainerFooterAndInformationSize) {
  struct Case {
    const char* name;
    void (*mutate)(std::vector<uint8_t>&);
    int32_t status;
    const char* message;
  };
  const Case cases[] = {
      {"extra byte after the footer",
       [](std::vector<uint8_t>& b) {
         b.push_back(0);
         uint32_t n = static_cast<uint32_t>(b.size());
         memcpy(b.data() + 8, &n, 4);
       },
       5, "Unexpected footer size in model file\n"},
      {"footer VOK_MODE", [](std::vector<uint8_t>& b) { memcpy(b.data() + b.size() - 8, "VOK_MODE", 8); }, 6,
       "Unexpected footer VOK_MODE, 'VOK5MODE' expected\n"},
      {"network size over the limit",
       [](std::vector<uint8_t>& b) {
         int32_t size;
         memcpy(&size, b.data() + 248 + 4, 4);
         size += 9;
         memcpy(b.data() + 248 + 4, &size, 4);
       },
       6, "Error in network_load\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = vok5_test_model({});
    c.mutate(blob);
    LogCapture log;
    vok_stage2_struct* s = nullptr;
    EXPECT_EQ(vok_stage2_init(&s, nullptr, nullptr, nullptr, blob.data(), static_cast<uint32_t>(blob.size())),
              c.status);
    EXPECT_TRUE(log.has("Quill", c.message)) << log.dump();
  }
  // Model information of 513 bytes does not fit the 512 a host is promised.
  Vok5ModelOptions big;
  big.info = std::string(513, ' ');
  Engine e(big);
  EXPECT_EQ(e.status, 5);
  big.info = std::string(512, ' ');
  Engine ok(big);
  EXPECT_EQ(ok.status, 0);
}

TEST(Vok5, InitFailuresReleaseEverything) {
  std::vector<uint8_t> blob = vok5_test_model({});
  const long live = platform_alloc_live();
  ASSERT_GT(vok5_test_model({}).size(), 0u);
  for (int n = 0; n < 9; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> copy = blob;
    LogCapture log;
    vok_stage2_struct* s = nullptr;
    platform_alloc_fail_at(n);
    int32_t st = vok_stage2_init(&s, nullptr, nullptr, nullptr, copy.data(), static_cast<uint32_t>(copy.size()));
    platform_alloc_fail_at(-1);
    EXPECT_EQ(st, 1);  // record, feature state, six arrays, scratch buffer
    EXPECT_EQ(platform_alloc_live(), live);
  }
}

}  // namespace

namespace {

bool logged(const LogCapture& log, const std::string& tag, const std::string& part) {
  for (const std::string& m : log.messages(tag))
    if (m.find(part) != std::string::npos) return true;
  return false;
}

// What the dispatcher owns and what it does not: a scratch region stored in the blob is the
// blob's (never freed, even when the model declares it needs no scratch), a declared need
// above the ceiling is refused rather than allocated, and a blob at an address unfit for its
// records is refused rather than read.
TEST(Vok5, ScratchAndPlacementRules) {
  Vok5ModelOptions stored;
  stored.stored_scratch = true;
  stored.scratch_override = 0;
  {
    const long live = platform_alloc_live();
    Engine e(stored);
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.s->scratch.buffer, nullptr);
    EXPECT_EQ(vok_stage2_end(e.s), 0);  // frees only what it allocated (ASan checks the rest)
    e.s = nullptr;
    EXPECT_EQ(platform_alloc_live(), live);
  }
  for (const int64_t declared : {int64_t{kVok5MaxScratchBytes}, int64_t{kVok5MaxScratchBytes} + 1,
                                 int64_t{0xE0000000}}) {
    SCOPED_TRACE(declared);
    Vok5ModelOptions big;
    big.scratch_override = declared;
    LogCapture log;
    const long live = platform_alloc_live();
    Engine e(big);
    if (declared <= kVok5MaxScratchBytes) {
      EXPECT_EQ(e.status, 0);
    } else {
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(e.s, nullptr);
      EXPECT_TRUE(logged(log, "vok_wrapper", "is above the limit")) << log.dump();
      EXPECT_EQ(platform_alloc_live(), live);
    }
  }
  {
    const std::vector<uint8_t> model = vok5_test_model({});
    std::vector<uint64_t> words(model.size() / 8 + 2);
    uint8_t* odd = reinterpret_cast<uint8_t*>(words.data()) + 1;
    memcpy(odd, model.data(), model.size());
    LogCapture log;
    vok_stage2_struct* s = nullptr;
    EXPECT_EQ(vok_stage2_init(&s, nullptr, nullptr, nullptr, odd, static_cast<uint32_t>(model.size())), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(logged(log, "Quill", "is not 8-byte aligned")) << log.dump();
  }
}

TEST(Vok5, EightKeywordsEachDecideAlone) {
  Vok5ModelOptions opts;
  opts.keywords = 8;
  Engine e(opts);
  ASSERT_EQ(e.status, 0);
  for (uint32_t k = 0; k < 8; ++k) ASSERT_EQ(e.set_level(k, 49), 0);  // threshold -20 each
  EXPECT_EQ(e.frame({-30, -30, -30, -30, -30, -30, -30, -19}), 3);
  EXPECT_EQ(e.frame({-19, -30, -30, -30, -30, -30, -30, -30}), 3);
  std::vector<int32_t> r = e.detection();
  EXPECT_EQ(det(r, 7).detected, 3);
  EXPECT_EQ(det(r, 0).detected, 4);
  for (int k = 1; k < 7; ++k) EXPECT_EQ(det(r, k).detected, -1) << k;
  uint32_t count = 0, len = 0;
  EXPECT_EQ(vok5_get(e.net(), 13, &count, 4, &len), 0);
  EXPECT_EQ(count, 8u);
}

}  // namespace
