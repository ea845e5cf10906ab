// The graph-model engine on scripted models: init statuses and their log lines, the level
// normalisation (into the network's pcm tensor, saturated), framing, the parameter set with
// its size rules, the level mapping, the detection record and the model information.
#include "engines/vok4/vok4.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engines/vok4/vok4_test_model.h"
#include "quill/core/network.h"
#include "support/log_capture.h"

namespace {

using vok4test::ModelOptions;

// The two ends of the i32 range, expected where a raw 16.16 score is too large or too small to
// fit.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// A scripted model with the engine initialised inside its own blob. The state lives in that blob,
// so a copied Engine would keep `s` pointing at the first object's memory; tests build one in
// place and keep it for the whole case.
struct Engine {
  std::vector<uint8_t> blob;
  Vok_V4* s = nullptr;
  // Starts at -1, so a model that came out empty and was never initialised cannot pass a check for
  // status 0.
  int32_t status = -1;

  explicit Engine(const ModelOptions& o = {}) : blob(vok4test::model(o)) {
    if (!blob.empty()) status = init();
  }
  int32_t init() {
    return vok_v4_init_by_loaders(&s, blob.data(), static_cast<uint32_t>(blob.size()), vok4test::loaders().data(),
                                  static_cast<int32_t>(vok4test::loaders().size()));
  }
  // Finds the engine state from the blob and not from `s`, which lets a test check that init
  // handed out exactly this address, 16 bytes in.
  Vok_V4* rec() { return reinterpret_cast<Vok_V4*>(blob.data() + 16); }
  // The decoder's decision state, reached through a pointer that init fills in, so it is usable
  // only after status 0. Tests write to it to script a detection without needing real speech.
  SegmentDecisionState* hmm() { return &rec()->hmm->decision; }
  HmmRecord* hmm_record() { return rec()->hmm; }
  // The decoder's frame counter stands for the number of network passes since init or the last
  // reset.
  int32_t passes() { return hmm_record()->frame_index; }
  const int16_t* pcm() { return static_cast<const int16_t*>(rec()->pcm->data); }
  // The engine takes its length in bytes, two for a sample. `extra_bytes` raises that length
  // without adding to the vector.
  int32_t process(const std::vector<int16_t>& v, uint32_t extra_bytes = 0) {
    return vok_v4_process(s, nullptr, v.data(), nullptr, static_cast<uint32_t>(2 * v.size()) + extra_bytes);
  }
  // The detection record; word 1 asks for raw scores when `raw`.
  std::vector<int32_t> detection(bool raw = false) {
    // The fill pattern makes a word that the call leaves alone recognisable; RecordWords relies on
    // it for word 0. Word 1 is input to the call, so it has to be set after the fill.
    std::vector<int32_t> w(7, 0x55555555);
    w[1] = raw ? 0x574152 : 0;
    uint32_t len = 0;
    EXPECT_EQ(vok_v4_get(s, 7, w.data(), 28, &len), 0);
    EXPECT_EQ(len, 28u);
    return w;
  }
};

// The footer is the blob's last eight bytes. `footer` must supply eight characters; the terminator
// is not copied.
std::vector<uint8_t> footer_patched(const char* footer) {
  std::vector<uint8_t> b = vok4test::model();
  memcpy(b.data() + b.size() - 8, footer, 8);
  return b;
}

// The model with its decoder layer's type word replaced (a type no registry knows).
std::vector<uint8_t> unknown_layer_type() {
  std::vector<uint8_t> b = vok4test::model();
  // Type and size are matched as a pair, so that a stray word equal to the type alone is not taken
  // for the layer.
  const uint32_t pattern[2] = {kLayerTypeHmmOp, sizeof(vok4test::StandInHmm_V2P1)};
  // The scan starts at the network and moves in steps of eight, so it finds the layer only at such
  // an offset. Without a match the blob comes back unchanged, init succeeds and the test case
  // fails, so a miss does not go unnoticed.
  for (size_t off = 496; off + 8 <= b.size(); off += 8)
    if (memcmp(b.data() + off, pattern, 8) == 0) {
      // Only the type word changes. The size after it stays right, leaving the type as the one
      // thing wrong with the layer.
      const uint32_t unknown = 159;
      memcpy(b.data() + off, &unknown, 4);
    }
  return b;
}

TEST(Vok4Init, StatusesAndLogLines) {
  ModelOptions no_pcm, float_pcm, no_decoder, level_100;
  no_pcm.pcm_name = "audio";
  float_pcm.pcm_type = DATATYPE_FLOAT32;
  no_decoder.decoder = false;
  level_100.params.level = 100;
  std::vector<uint8_t> extra = vok4test::model();
  // One byte is added and the size word at offset 8 is raised to match, so the declared and real
  // sizes agree and the footer check is what rejects the blob.
  extra.push_back(0);
  const uint32_t size = static_cast<uint32_t>(extra.size());
  memcpy(extra.data() + 8, &size, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    int32_t status;
    std::string message;  // the last "Quill" line; empty: no line
  };
  // Status 6 covers several different failures, so the log line is what tells them apart. Level
  // 100 gives 4 and a misplaced footer gives 5.
  const Case cases[] = {
      {"good", vok4test::model(), 0, ""},
      {"no pcm tensor", vok4test::model(no_pcm), 6, "network has no input tensor named \"pcm\"\n"},
      {"float pcm", vok4test::model(float_pcm), 6, "input tensor \"pcm\" is not 16-bit PCM (type 1)\n"},
      {"no HmmOP layer", vok4test::model(no_decoder), 6, "network has no HmmOP layer\n"},
      {"level 100", vok4test::model(level_100), 4, "level 100 is above 99\n"},
      {"unknown layer type", unknown_layer_type(), 6, "Error in network_load_v2p1\n"},
      {"VOK5 footer", footer_patched("VOK5MODE"), 6, "Unexpected footer VOK5MODE, 'VOK_MODE' expected\n"},
      {"byte after the footer", extra, 5, "Unexpected footer size in model file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.blob.empty());
    // Init builds its state inside the blob, so it gets a writable copy and the table's own stays
    // as it was.
    std::vector<uint8_t> blob = c.blob;
    LogCapture log;
    Vok_V4* s = nullptr;
    const int32_t st = vok_v4_init_by_loaders(&s, blob.data(), static_cast<uint32_t>(blob.size()),
                                              vok4test::loaders().data(),
                                              static_cast<int32_t>(vok4test::loaders().size()));
    EXPECT_EQ(st, c.status);
    const std::vector<std::string> lines = log.messages("Quill");
    if (c.message.empty()) {
      // A good model must log nothing at all under "Quill". For a failure only the last line is
      // compared, so lower layers may log lines of their own before it.
      EXPECT_TRUE(lines.empty()) << log.dump();
      EXPECT_EQ(s, reinterpret_cast<Vok_V4*>(blob.data() + 16));
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.message);
      EXPECT_EQ(s, nullptr);
    }
  }
  // A network whose declared size runs past the blob.
  std::vector<uint8_t> blob = vok4test::model();
  int32_t net_size = 0;
  memcpy(&net_size, blob.data() + 496 + 4, 4);
  // The network's size grows by nine, one more than the eight bytes of footer that close the blob.
  net_size += 8 + 1;
  memcpy(blob.data() + 496 + 4, &net_size, 4);
  LogCapture log;
  Vok_V4* s = nullptr;
  // This goes through vok_v4_init, which takes no loader table, unlike the cases above. The status
  // and message are those of the unknown layer type.
  EXPECT_EQ(vok_v4_init(&s, nullptr, nullptr, nullptr, blob.data(), static_cast<uint32_t>(blob.size())), 6);
  EXPECT_TRUE(log.has("Quill", "Error in network_load_v2p1\n"));
}

TEST(Vok4Init, PublishesTheStateAndTheLevelsThreshold) {
  ModelOptions o;
  o.params.level = 42;
  // The default table maps each level to its own number. 7.25 at level 42 therefore shows that the
  // threshold comes from the table and is not the level itself.
  o.params.level_table[42] = 7.25f;
  o.info = R"({"name":"t"})";
  Engine e(o);
  ASSERT_EQ(e.status, 0);
  Vok_V4* r = e.rec();
  EXPECT_EQ(e.s, r);
  EXPECT_EQ(r->pending, 0);
  // Both scores start far below the default table's entries, which is why a fresh engine reports
  // level 0.
  EXPECT_EQ(r->score_best, -1e9f);
  EXPECT_EQ(r->score_current, -1e9f);
  EXPECT_EQ(r->peak, 0);
  EXPECT_NE(r->pcm, nullptr);
  EXPECT_NE(r->info, nullptr);
  EXPECT_NE(r->network, nullptr);
  EXPECT_EQ(e.hmm()->threshold, 7.25f);
  Engine plain;
  EXPECT_EQ(plain.rec()->info, nullptr);
}

TEST(Vok4Normalise, SampleArithmetic) {
  struct Case {
    int32_t sample, peak, out;
  };
  // The result is sample * 8192 / peak, cut toward zero and then saturated to 16 bits. 3 at peak 7
  // is 3510.86 and gives 3510, while -3 gives -3510 and not -3511. At peak 100, 399 gives 32686,
  // but 400 would be 32768 and is held at 32767; -400 lands exactly on -32768. Peak 0 means no
  // factor is known yet, and the sample passes unchanged.
  const Case cases[] = {
      {4096, 4096, 8192}, {-4096, 4096, -8192}, {1000, 0, 1000},   {3, 7, 3510},      {-3, 7, -3510},
      {399, 100, 32686},  {400, 100, 32767},    {-400, 100, -32768}, {-401, 100, -32768}, {32767, 1, 32767},
      {-32768, 1, -32768}, {32767, 32768, 8191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sample << " at peak " << c.peak);
    EXPECT_EQ(vok4_normalise(c.sample, c.peak), c.out);
  }
}

TEST(Vok4Normalise, FramesAreNormalisedIntoThePcmTensor) {
  struct Case {
    const char* name;
    std::vector<int16_t> first, second;  // two full frames
    int32_t peak;
    std::vector<int16_t> want;           // the pcm frame after the second buffer
  };
  // Pads to 160 samples, the default frame, so one buffer is exactly one pass and nothing stays
  // pending between the two.
  auto frame = [](std::initializer_list<int16_t> head) {
    std::vector<int16_t> v(160, 0);
    std::copy(head.begin(), head.end(), v.begin());
    return v;
  };
  // The peak is taken once and then kept: in the second case it stays 100 although the next frame
  // reaches 401, so 200 becomes 16384 and 400 saturates. Silence does not fix it: in the third
  // case it is set by the second frame's 300, which becomes 8192, and -7 becomes -191.
  const Case cases[] = {
      {"4096 doubles", frame({4096, -2048, 1}), frame({100, -4096, 3}), 4096, frame({200, -8192, 6})},
      {"peak 100, then 400 saturates", frame({100, -50}), frame({400, -400, 401, 200}), 100,
       frame({32767, -32768, 32767, 16384})},
      {"silence keeps the factor unknown", frame({}), frame({300, -7}), 300, frame({8192, -191})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    ASSERT_EQ(e.status, 0);
    const std::vector<int16_t> host = c.second;
    EXPECT_EQ(e.process(c.first), 0);
    EXPECT_EQ(e.process(c.second), 0);
    EXPECT_EQ(e.rec()->peak, c.peak);
    EXPECT_EQ(std::vector<int16_t>(e.pcm(), e.pcm() + 160), c.want);
    EXPECT_EQ(c.second, host);  // the host's buffer is never written
    // A silent frame still counts as a pass, although it sets no peak.
    EXPECT_EQ(e.passes(), 2);
  }
}

TEST(Vok4Framing, PendingSamplesAndPasses) {
  struct Step {
    uint32_t samples;
    uint32_t extra_bytes;  // an odd last byte is ignored
    int32_t pending, passes;
  };
  struct Case {
    const char* name;
    int32_t frame;
    std::vector<Step> steps;
  };
  // Pending is what remains after whole frames are taken out. With frames of 160, 400 samples make
  // two passes and leave 80; 79 more leave 159, and a single sample then completes the third. With
  // frames of 16, 100 samples make six passes and leave 4.
  const Case cases[] = {
      {"100 + 60 samples", 160, {{100, 0, 100, 0}, {60, 0, 0, 1}}},
      {"empty buffers", 160, {{0, 0, 0, 0}, {0, 1, 0, 0}, {160, 1, 0, 1}}},
      {"several frames in one buffer", 160, {{400, 0, 80, 2}, {79, 0, 159, 2}, {1, 0, 0, 3}, {480, 0, 0, 6}}},
      {"short frames", 16, {{100, 0, 4, 6}, {12, 0, 0, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelOptions o;
    o.frame = c.frame;
    Engine e(o);
    ASSERT_EQ(e.status, 0);
    // The count runs on across the steps, so a sample's value follows its place in the stream.
    int16_t next = 1;
    std::vector<int16_t> all;
    for (const Step& st : c.steps) {
      // The odd byte is backed by a whole extra sample, which keeps the read inside the vector.
      // That sample is left out of `used`, since the engine must ignore it.
      std::vector<int16_t> buf(st.samples + (st.extra_bytes ? 1 : 0));
      for (int16_t& v : buf) v = next++;
      std::vector<int16_t> used(buf.begin(), buf.begin() + st.samples);
      all.insert(all.end(), used.begin(), used.end());
      EXPECT_EQ(vok_v4_process(e.s, nullptr, buf.data(), nullptr, 2 * st.samples + st.extra_bytes), 0);
      EXPECT_EQ(e.rec()->pending, st.pending);
      EXPECT_EQ(e.passes(), st.passes);
    }
    // The pcm tensor holds the last complete frame's samples, then the pending ones, in order
    // (normalised against the first sample value 1: times 8192).
    const size_t done = static_cast<size_t>(e.passes()) * static_cast<size_t>(c.frame);
    for (int32_t i = 0; i < c.frame && done > 0; ++i) {
      // New samples overwrite the frame from its start, so indexes below `pending` hold the
      // samples after `done` and the rest still hold the previous frame. The short-frame case ends
      // with 7 passes and nothing pending: `done` is 112, and index 0 is compared with sample 96.
      const size_t from = static_cast<size_t>(i) < static_cast<size_t>(e.rec()->pending)
                              ? done + static_cast<size_t>(i)
                              : done - static_cast<size_t>(c.frame) + static_cast<size_t>(i);
      if (from >= all.size()) continue;
      EXPECT_EQ(e.pcm()[i], vok4_normalise(all[from], e.rec()->peak)) << i;
    }
  }
}

TEST(Vok4Process, ResultCodes) {
  Engine e;
  ASSERT_EQ(e.status, 0);
  std::vector<int16_t> frame(160, 100);
  EXPECT_EQ(vok_v4_process(nullptr, nullptr, frame.data(), nullptr, 320), 1);
  EXPECT_EQ(vok_v4_process(e.s, nullptr, nullptr, nullptr, 320), 4);
  // A pass that reports nothing makes the call return 2 and the buffer is still consumed.
  e.hmm_record()->reserved1[0] = 1;
  // Two frames and 10 samples: the count left pending shows that the failing passes did not stop
  // the call from taking the whole buffer.
  std::vector<int16_t> two(330, 100);
  EXPECT_EQ(e.process(two), 2);
  EXPECT_EQ(e.rec()->pending, 10);
  e.hmm_record()->reserved1[0] = 0;
  EXPECT_EQ(e.process(frame), 0);
  // The scores follow the network's output, and the detected flag makes every call return 3.
  e.hmm()->peak = 2.5f;
  EXPECT_EQ(e.process(frame), 0);
  EXPECT_EQ(e.rec()->score_best, 2.5f);
  e.hmm()->detected = 1;
  // An empty buffer completes no frame, so the 3 comes from the detected flag alone.
  EXPECT_EQ(e.process({}), 3);
  EXPECT_EQ(e.process(frame), 3);
}

TEST(Vok4Params, SizeRulesAndUnknownIds) {
  ModelOptions o;
  o.info = R"({"k":"v"})";
  Engine e(o);
  ASSERT_EQ(e.status, 0);
  uint8_t p[400] = {};
  uint32_t len = 0;
  struct Case {
    bool set;
    uint32_t id, size;
    int32_t status;
  };
  // Status 1 means the id is not served in that direction, and 4 means it is but the size is
  // wrong. Id 9 can be read but not set, and 5 can be set but not read. Set 7 is unknown to the
  // engine itself, while the dispatcher answers it with 0.
  const Case cases[] = {
      {true, 2, 0, 1},    {true, 3, 8, 4},    {true, 4, 4, 4},    {true, 4, 9, 4},     {true, 5, 8, 4},
      {true, 6, 0, 1},    {true, 7, 28, 1},   {true, 8, 0, 1},    {true, 9, 8, 1},     {true, 10, 399, 4},
      {true, 11, 24, 1},  {true, 0, 0, 1},    {false, 0, 8, 1},   {false, 1, 7, 4},    {false, 2, 8, 1},
      {false, 3, 8, 4},   {false, 4, 16, 4},  {false, 5, 0, 1},   {false, 6, 8, 1},    {false, 7, 292, 4},
      {false, 8, 8, 1},   {false, 9, 4, 4},   {false, 10, 401, 4}, {false, 11, 16, 4}, {false, 12, 28, 4},
      {false, 13, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.set ? "set " : "get ") << c.id << " size " << c.size);
    memset(p, 0, sizeof p);
    const int32_t st = c.set ? vok_v4_set(e.s, c.id, p, c.size) : vok_v4_get(e.s, c.id, p, c.size, &len);
    EXPECT_EQ(st, c.status);
  }
  EXPECT_EQ(vok_v4_set(nullptr, 4, p, 8), 1);
  EXPECT_EQ(vok_v4_get(nullptr, 1, p, 8, &len), 1);
  // A null payload with the right size is a bad argument; get 7 still reports its length.
  for (uint32_t id : {1u, 3u, 4u, 9u, 10u, 11u, 12u}) {
    // The size is the right one for the id, so the null payload is the only reason left for status
    // 4.
    const uint32_t size = id == 10 ? 400 : (id >= 11 ? 24 : (id == 3 ? 16 : 8));
    EXPECT_EQ(vok_v4_get(e.s, id, nullptr, size, &len), 4) << id;
  }
  len = 0;
  EXPECT_EQ(vok_v4_get(e.s, 7, nullptr, 28, &len), 4);
  EXPECT_EQ(len, 28u);
  for (uint32_t id : {3u, 4u, 10u}) EXPECT_EQ(vok_v4_set(e.s, id, nullptr, id == 3 ? 16 : (id == 4 ? 8 : 400)), 4);
}

// The steps build on one another: the level set first is checked again after the table change and
// after the reset, and the scratch buffer given midway is the one the last pass runs on.
TEST(Vok4Params, EverySetAndGet) {
  ModelOptions o;
  o.hold_frames = 9;
  Engine e(o);
  ASSERT_EQ(e.status, 0);
  uint32_t w[4] = {};
  uint32_t len = 0;

  EXPECT_EQ(vok_v4_get(e.s, 1, w, 8, &len), 0);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 0x01000101u);
  EXPECT_EQ(len, 8u);

  // Level: stored with its threshold; 100 changes nothing.
  uint32_t level[2] = {7, 63};
  EXPECT_EQ(vok_v4_set(e.s, 4, level, 8), 0);
  EXPECT_EQ(e.rec()->level, 63u);
  EXPECT_EQ(e.hmm()->threshold, 63.0f);
  level[1] = 100;
  EXPECT_EQ(vok_v4_set(e.s, 4, level, 8), 4);
  EXPECT_EQ(e.rec()->level, 63u);
  EXPECT_EQ(e.hmm()->threshold, 63.0f);
  w[0] = 0xAAAAAAAA, len = 0;
  EXPECT_EQ(vok_v4_get(e.s, 4, w, 8, &len), 0);
  EXPECT_EQ(w[0], 0xAAAAAAAAu);  // bytes 0-3 are not written
  EXPECT_EQ(w[1], 63u);
  EXPECT_EQ(len, 8u);

  EXPECT_EQ(vok_v4_get(e.s, 9, w, 8, &len), 0);
  EXPECT_EQ(w[1], 9u);

  // Level table: replaced as given; the threshold waits for the next set 4.
  float table[100], back[100];
  // In this table level 63 stands for 31.5, so a threshold still at 63 proves that replacing the
  // table does not apply it.
  for (int i = 0; i < 100; ++i) table[i] = 0.5f * static_cast<float>(i);
  EXPECT_EQ(vok_v4_set(e.s, 10, table, 400), 0);
  EXPECT_EQ(e.hmm()->threshold, 63.0f);
  len = 0;
  EXPECT_EQ(vok_v4_get(e.s, 10, back, 400, &len), 0);
  EXPECT_EQ(memcmp(back, table, 400), 0);
  EXPECT_EQ(len, 400u);

  // Scratch: this network keeps its scratch region in the blob.
  uint8_t sc[16] = {};
  len = 0;
  EXPECT_EQ(vok_v4_get(e.s, 3, sc, 16, &len), 0);
  uint32_t need = 0;
  void* where = nullptr;
  // The reply holds the needed size at byte 0 and the address at byte 8. They are copied out
  // because a byte array need not be aligned for either.
  memcpy(&need, sc, 4);
  memcpy(&where, sc + 8, 8);
  EXPECT_EQ(need, e.rec()->network->scratch_size);
  EXPECT_EQ(where, e.rec()->network->scratch);
  EXPECT_EQ(len, 0u);  // not written
  // The network keeps this address, so the vector must stay alive and unresized until the last
  // process call.
  std::vector<uint8_t> mine(need + 64);
  void* p = mine.data();
  memcpy(sc + 8, &p, 8);
  EXPECT_EQ(vok_v4_set(e.s, 3, sc, 16), 0);
  EXPECT_EQ(e.rec()->network->scratch, mine.data());
  memset(sc + 8, 0, 8);
  // A null address inside a well-formed payload gives 1, whereas a null payload gives 4.
  EXPECT_EQ(vok_v4_set(e.s, 3, sc, 16), 1);

  // Reset: fresh normalisation, empty frame, scores cleared, network (and decoder) re-initialised;
  // the level stays.
  // A new scratch buffer is planned by the next initialisation: until then passes fail.
  std::vector<int16_t> buf(200, 50);
  // 200 samples are one frame and 40 over, which leaves the reset something to clear.
  EXPECT_EQ(e.process(buf), 2);
  e.hmm()->detected = 1;
  EXPECT_EQ(vok_v4_set(e.s, 5, nullptr, 0), 0);
  EXPECT_EQ(e.rec()->pending, 0);
  EXPECT_EQ(e.rec()->peak, 0);
  EXPECT_EQ(e.rec()->score_best, -1e9f);
  EXPECT_EQ(e.rec()->score_current, -1e9f);
  EXPECT_EQ(e.hmm()->detected, 0);
  EXPECT_EQ(e.passes(), 0);
  EXPECT_EQ(e.rec()->level, 63u);
  EXPECT_EQ(e.process(buf), 0);  // runs on the caller's scratch buffer
  EXPECT_EQ(e.passes(), 1);
}

TEST(Vok4Detection, ScoreLevels) {
  Engine e;  // level table 0, 1, ..., 99
  ASSERT_EQ(e.status, 0);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    float score;
    int32_t level, raw;
  };
  // The level is the number of table entries at or below the score: 41.5 passes entries 0 to 41
  // and gives 42, 0.0 gives 1, and 99.0 gives 100, one more than the highest level that can be
  // set. The raw form is the score times 65536, saturated to i32. NaN gives 0 in both forms.
  const Case cases[] = {
      {41.5f, 42, 41 * 65536 + 32768}, {-0.5f, 0, -32768}, {99.0f, 100, 99 * 65536}, {0.0f, 1, 0},
      {0.5f, 1, 32768},               {98.99f, 99, static_cast<int32_t>(98.99f * 65536.0)},
      {1e9f, 100, kMax},              {-1e9f, 0, kMin},  {-1e10f, 0, kMin},        {nan, 0, 0},
      {-inf, 0, kMin},                {inf, 100, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    e.rec()->score_best = c.score;
    e.rec()->score_current = c.score;
    std::vector<int32_t> w = e.detection();
    EXPECT_EQ(w[3], c.level);
    EXPECT_EQ(w[6], c.level);
    w = e.detection(true);
    EXPECT_EQ(w[3], c.raw);
    EXPECT_EQ(w[6], c.raw);
  }
}

TEST(Vok4Detection, RecordWords) {
  struct Case {
    const char* name;
    int32_t detected;
    float peak, threshold;
    int32_t start, peak_frame;
    int8_t scale, start_offset, end_offset, end_extra;
    int32_t flag, word4, word5;
  };
  // Positions are frame * scale plus offsets. In the "detected" row the start is 30 * 4 - 8 = 112
  // and the end is 75 * 4 + 3 + 2 = 305. A peak frame of 0 gives zero for both, whatever the
  // offsets. The flag is the detected value if it is not zero, otherwise 1 only when the peak is
  // strictly above the threshold. Positions are filled in even while the flag is 0.
  const Case cases[] = {
      {"searching", 0, 1.0f, 2.0f, 3, 10, 1, 0, 0, 0, 0, 3, 10},
      {"peak above the threshold", 0, 2.5f, 2.0f, 3, 10, 1, 0, 0, 0, 1, 3, 10},
      {"peak equal to the threshold", 0, 2.0f, 2.0f, 3, 10, 1, 0, 0, 0, 0, 3, 10},
      {"detected", 1, 1.0f, 2.0f, 30, 75, 4, -8, 3, 2, 1, 112, 305},
      {"detected flag reported as it is", 2, 1.0f, 2.0f, 30, 75, 1, 0, 0, 0, 2, 30, 75},
      {"peak frame 0: no positions", 1, 3.0f, 2.0f, 5, 0, 4, 1, 1, 1, 1, 0, 0},
      {"peak frame 1", 0, 3.0f, 2.0f, 0, 1, 2, 5, -1, -1, 1, 5, 0},
      {"negative scale", 1, 3.0f, 2.0f, 10, 20, -1, 0, 0, 0, 1, -10, -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scale and offsets are part of the model, so each row needs an engine of its own; the
    // decision state is written after init.
    ModelOptions o;
    o.params.position_scale = c.scale;
    o.params.start_offset = c.start_offset;
    o.params.end_offset = c.end_offset;
    o.params.end_extra = c.end_extra;
    Engine e(o);
    ASSERT_EQ(e.status, 0);
    SegmentDecisionState* h = e.hmm();
    h->detected = c.detected;
    h->peak = c.peak;
    h->threshold = c.threshold;
    h->keyword_start = c.start;
    h->peak_frame = c.peak_frame;
    // The two scores have different levels, 42 and 1, so words 3 and 6 could not be swapped
    // unnoticed.
    e.rec()->score_best = 41.5f;
    e.rec()->score_current = 0.5f;
    const std::vector<int32_t> w = e.detection();
    EXPECT_EQ(w[0], 0x55555555);  // word 0 is not written
    EXPECT_EQ(w[2], c.flag);
    EXPECT_EQ(w[3], 42);
    EXPECT_EQ(w[4], c.word4);
    EXPECT_EQ(w[5], c.word5);
    EXPECT_EQ(w[6], 1);
  }
}

// Unlike ScoreLevels, this reads the scores that init itself left, before a single pass has run.
TEST(Vok4Detection, FreshEngineSaturatesItsRawScores) {
  Engine e;
  ASSERT_EQ(e.status, 0);
  std::vector<int32_t> w = e.detection(true);
  EXPECT_EQ(w[2], 0);
  EXPECT_EQ(w[3], kMin);  // -1e9 * 65536 is far below the i32 range
  EXPECT_EQ(w[6], kMin);
  EXPECT_EQ(w[4], 0);
  EXPECT_EQ(w[5], 0);
}

TEST(Vok4Info, CopyAndLookup) {
  const std::string text = R"({"name":"demo","rate":16000})";
  ModelOptions o;
  o.info = text;
  Engine e(o);
  ASSERT_EQ(e.status, 0);
  Engine none;
  ASSERT_EQ(none.status, 0);
  char dest[64];
  struct Case {
    const char* name;
    Engine* engine;
    uint32_t id;
    const char* key;
    char* dest;
    int32_t capacity;
    int32_t status;
    uint32_t len;         // reply length after the call (0xFFFF: not written)
    std::string value;    // destination contents on success
  };
  // A copied text may fill the destination exactly, so it needs no room for a terminator, but a
  // looked-up value does: "demo" does not fit in 4 bytes. The 24 reported for a copy is the size
  // of the request, not of the text. A model without info succeeds with length 0 for the whole
  // text and fails with 1 for a key.
  const Case cases[] = {
      {"whole text", &e, 11, nullptr, dest, 64, 0, 24, text},
      {"exactly the text's size", &e, 11, nullptr, dest, static_cast<int32_t>(text.size()), 0, 24, text},
      {"one byte short", &e, 11, nullptr, dest, static_cast<int32_t>(text.size()) - 1, 5, 0xFFFF, ""},
      {"null destination", &e, 11, nullptr, nullptr, 64, 4, 0xFFFF, ""},
      {"no info tensor", &none, 11, nullptr, dest, 64, 0, 0, ""},
      {"string value", &e, 12, "name", dest, 64, 0, 0xFFFF, "demo"},
      {"number value", &e, 12, "rate", dest, 64, 0, 0xFFFF, "16000"},
      {"missing key", &e, 12, "size", dest, 64, 1, 0xFFFF, ""},
      {"value too long", &e, 12, "name", dest, 4, 1, 0xFFFF, ""},
      {"null key", &e, 12, nullptr, dest, 64, 4, 0xFFFF, ""},
      {"null destination for a value", &e, 12, "name", nullptr, 64, 4, 0xFFFF, ""},
      {"no info for a value", &none, 12, "name", dest, 64, 1, 0xFFFF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one destination. Clearing it removes the previous text and ends a copied one
    // that carries no terminator.
    memset(dest, 0, sizeof dest);
    Vok4InfoRequest req = {c.key, c.dest, c.capacity, 0};
    uint32_t len = 0xFFFF;
    EXPECT_EQ(vok_v4_get(c.engine->s, c.id, &req, sizeof req, &len), c.status);
    EXPECT_EQ(len, c.len);
    // The model without info succeeds but has no text to compare, so the contents are checked only
    // when a value is expected.
    if (c.status == 0 && !c.value.empty()) {
      EXPECT_EQ(std::string(dest, strnlen(dest, sizeof dest)), c.value);
    }
  }
}

}  // namespace
