// Every keyword reaches the host: get_param/set_param DORN_V2_PARAM_KEYWORD_LEVEL (one
// keyword's level) and get_param DORN_V2_PARAM_DETECTIONS (every keyword's detection), beside
// ids 4 and 7, which keep answering for keyword 0.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engines/vok5/vok5.h"
#include "support/vok5_model.h"
#include "vok/dorn_v2.h"

namespace {

// The engine works inside the blob, as frame() shows by reaching the network there, so `blob` must
// not be resized or replaced after start() and has to outlive the module.
struct Host {
  std::vector<uint8_t> blob;
  dorn_v2_module m{};
  explicit Host(int keywords) {
    Vok5ModelOptions opts;  // anchors -30, -20, -10: level 24 -> -30, 49 -> -20, 74 -> -10
    opts.keywords = keywords;
    start(vok5_test_model(opts));
  }
  explicit Host(std::vector<uint8_t> model) { start(std::move(model)); }
  void start(std::vector<uint8_t> model) {
    // The move comes first because the property below takes the address of the member's storage,
    // not the parameter's.
    blob = std::move(model);
    // The blob stays 8-byte aligned: vector storage comes from operator new.
    dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()), 0}};
    dorn_v2_property_list list{1, 0, &p};
    EXPECT_EQ(dorn_v2_init(&m, &list), 0u);
  }
  // The destructor body runs before the members are destroyed, so the blob still exists while the
  // module ends.
  ~Host() { m.vtbl->end(&m); }
  // `size` is only what the buffer claims; the payload is two words whatever it says. A size above
  // 8 therefore suits just calls that must be refused on size.
  uint32_t set(uint32_t id, uint32_t a, uint32_t b, uint32_t size = 8) {
    uint32_t p[2] = {a, b};
    dorn_v2_buffer buf{p, size, size};
    return m.vtbl->set_param(&m, id, nullptr, &buf);
  }
  // Level of one keyword through id 0x100, or -1 when refused.
  int level(uint32_t keyword) {
    // The request travels in the reply buffer: the first word names the keyword going in, and the
    // second holds the level coming back.
    uint32_t p[2] = {keyword, 0};
    dorn_v2_buffer buf{p, 0, 8};
    return m.vtbl->get_param(&m, DORN_V2_PARAM_KEYWORD_LEVEL, nullptr, &buf) == 0 ? static_cast<int>(p[1]) : -1;
  }
  uint32_t detections(dorn_v2_detections* d, uint32_t capacity, uint32_t* len) {
    // The fill pattern lets a test tell entries the module wrote from those it left alone.
    // `capacity` may be less than the struct but must not exceed it.
    memset(d, 0x5A, sizeof *d);
    dorn_v2_buffer buf{d, 0, capacity};
    uint32_t st = m.vtbl->get_param(&m, DORN_V2_PARAM_DETECTIONS, nullptr, &buf);
    *len = buf.actual_len;
    return st;
  }
  // One feature frame straight into the engine: feature k is keyword k's confidence.
  void frame(std::initializer_list<float> conf) {
    // Features not listed stay 0, which is above the top anchor of -10, so give a value for every
    // keyword of the model, even one meant to stay silent.
    float v[40] = {};
    int k = 0;
    for (float c : conf) v[k++] = c;
    vok5_network_process(reinterpret_cast<Vok5_network*>(blob.data() + 16), nullptr, v, 0, sizeof v);
  }
};

TEST(PerKeyword, LevelsAreSetAndReadPerKeyword) {
  Host h(3);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(h.level(k), 75) << k;  // every keyword starts at 75
  EXPECT_EQ(h.set(DORN_V2_PARAM_KEYWORD_LEVEL, 2, 24), 0u);
  EXPECT_EQ(h.set(DORN_V2_PARAM_LEVEL, 2, 49), 0u);  // id 4: keyword 0, whatever the first word
  EXPECT_EQ(h.level(0), 49);
  EXPECT_EQ(h.level(1), 75);
  EXPECT_EQ(h.level(2), 24);

  // With three keywords, 3 is the first index out of range; 100 is one past the highest level; 7
  // and 16 show that the size must be exactly 8.
  const struct {
    uint32_t keyword, level, size;
  } refused[] = {{3, 50, 8}, {8, 50, 8}, {1, 100, 8}, {1, 50, 7}, {1, 50, 16}};
  for (const auto& c : refused)
    EXPECT_EQ(h.set(DORN_V2_PARAM_KEYWORD_LEVEL, c.keyword, c.level, c.size), 1u)
        << c.keyword << " " << c.level << " " << c.size;
  EXPECT_EQ(h.level(3), -1);
  EXPECT_EQ(h.level(1), 75);  // nothing refused changed anything
}

TEST(PerKeyword, EveryKeywordsDetectionReachesTheHost) {
  Host h(2);
  // Set before any frame, as the first one must already be judged against the lowered threshold:
  // -25 passes -30 but would not pass the default level's.
  ASSERT_EQ(h.set(DORN_V2_PARAM_KEYWORD_LEVEL, 1, 24), 0u);  // keyword 1: threshold -30
  h.frame({-40.0f, -25.0f});                                  // frame 3: keyword 1 crosses
  // Weaker than the frame before, so that the best confidence (-25) and the current one (-28)
  // differ and cannot be mistaken for each other.
  h.frame({-40.0f, -28.0f});
  dorn_v2_detections d;
  uint32_t len = 0;
  ASSERT_EQ(h.detections(&d, sizeof d, &len), 0u);
  // 72 bytes: an 8-byte head and 32 per keyword. The length follows the keyword count, not the
  // capacity offered.
  EXPECT_EQ(len, 8u + 2 * 32u);
  EXPECT_EQ(d.count, 2u);
  const dorn_v2_keyword_detection& k0 = d.keywords[0];
  const dorn_v2_keyword_detection& k1 = d.keywords[1];
  EXPECT_EQ(k0.keyword, 0u);
  EXPECT_EQ(k0.detected, 0u);
  EXPECT_EQ(k0.detected_frame, -1);
  EXPECT_EQ(k0.threshold_level, 75);
  EXPECT_EQ(k1.keyword, 1u);
  EXPECT_EQ(k1.detected, 1u);
  EXPECT_EQ(k1.detected_frame, 3);
  EXPECT_EQ(k1.start_frame, 0);  // 3 - 20 + 1, clamped
  EXPECT_EQ(k1.threshold_level, 24);
  // Q20 fixed point: 1048576 is 2^20, so -25 is stored as -26214400.
  EXPECT_EQ(k1.best_confidence_q20, -25 * 1048576);
  // The exact value is 49 - 12.5 = 36.5, reported as 36; doing the division in integers first
  // would give 37.
  EXPECT_EQ(k1.best_level, 36);     // -25 between anchors -30 and -20: 49 - 25 * 5 / 10
  EXPECT_EQ(k1.current_level, 29);  // -28: 49 - 25 * 8 / 10
  EXPECT_EQ(d.keywords[2].keyword, 0x5A5A5A5Au);  // entries past the count are not written

  // Id 7 still answers for keyword 0 alone.
  uint32_t rec[7] = {};
  // Seven words, 28 bytes. Word 2 is the detected flag and word 5 the detected frame, where -1
  // means none.
  dorn_v2_buffer buf{rec, 0, sizeof rec};
  ASSERT_EQ(h.m.vtbl->get_param(&h.m, DORN_V2_PARAM_DETECTION, nullptr, &buf), 0u);
  EXPECT_EQ(rec[2], 0u);
  EXPECT_EQ(static_cast<int32_t>(rec[5]), -1);
}

TEST(PerKeyword, DetectionsNeedRoomForEveryKeyword) {
  Host h(2);
  dorn_v2_detections d;
  uint32_t len = 0;
  // One byte short of the 72 needed is refused outright; the list is not cut to the keywords that
  // fit.
  EXPECT_EQ(h.detections(&d, 8 + 2 * 32 - 1, &len), 1u);
  EXPECT_EQ(h.detections(&d, 8 + 2 * 32, &len), 0u);
  EXPECT_EQ(len, 72u);
  dorn_v2_buffer null_data{nullptr, 0, sizeof d};
  EXPECT_EQ(h.m.vtbl->get_param(&h.m, DORN_V2_PARAM_DETECTIONS, nullptr, &null_data), 1u);
}

// A generation of one keyword (the bundled VOK4 demo): keyword 0 is ids 4 and 7.
TEST(PerKeyword, SingleKeywordGenerationsAnswerForKeywordZero) {
  const std::filesystem::path root = std::filesystem::path(VOK_TEST_DATA_DIR).parent_path().parent_path();
  std::ifstream f(root / "data/demo/vok4_demo.bin", std::ios::binary);
  std::vector<uint8_t> model((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Checked before Host is built, since its constructor expects init to succeed.
  if (model.empty()) GTEST_SKIP() << "no data/demo/vok4_demo.bin";
  Host h(std::move(model));
  ASSERT_NE(h.m.stage2, nullptr);
  // Written through the per-keyword id and read back through id 4, then through the per-keyword id
  // again, to show that both reach the same level.
  EXPECT_EQ(h.set(DORN_V2_PARAM_KEYWORD_LEVEL, 0, 30), 0u);
  uint32_t lv[2] = {0, 0};
  dorn_v2_buffer b{lv, 0, 8};
  ASSERT_EQ(h.m.vtbl->get_param(&h.m, DORN_V2_PARAM_LEVEL, nullptr, &b), 0u);
  EXPECT_EQ(lv[1], 30u);
  EXPECT_EQ(h.level(0), 30);
  EXPECT_EQ(h.level(1), -1);
  EXPECT_EQ(h.set(DORN_V2_PARAM_KEYWORD_LEVEL, 1, 30), 1u);

  dorn_v2_detections d;
  uint32_t len = 0;
  // One keyword needs 8 + 32 = 40 bytes, so 39 is refused.
  EXPECT_EQ(h.detections(&d, 8 + 32 - 1, &len), 1u);
  ASSERT_EQ(h.detections(&d, sizeof d, &len), 0u);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(d.count, 1u);
  uint32_t rec[7] = {};
  dorn_v2_buffer r{rec, 0, sizeof rec};
  ASSERT_EQ(h.m.vtbl->get_param(&h.m, DORN_V2_PARAM_DETECTION, nullptr, &r), 0u);
  // No audio has been processed, so no fixed result is expected beyond the level set above: the
  // fields are compared with words 2 to 6 of the id 7 record, which must describe the same state.
  const dorn_v2_keyword_detection& k = d.keywords[0];
  EXPECT_EQ(k.keyword, 0u);
  EXPECT_EQ(k.detected, rec[2]);
  EXPECT_EQ(k.best_level, static_cast<int32_t>(rec[3]));
  EXPECT_EQ(k.start_frame, static_cast<int32_t>(rec[4]));
  EXPECT_EQ(k.detected_frame, static_cast<int32_t>(rec[5]));
  EXPECT_EQ(k.current_level, static_cast<int32_t>(rec[6]));
  EXPECT_EQ(k.threshold_level, 30);
}

}  // namespace
