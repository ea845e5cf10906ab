// The bundled VOK4 demo (data/demo/vok4_demo.bin, packed by vokpack from vok4_demo.json)
// through the host's operation table on the bundled sample, as vokrun drives it: it detects
// each of the sample's three words once, and the detection record and the decoder agree. Then
// the real HmmOP decoder behind the engine: its detected flag, positions and the reset.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engines/vok4/vok4.h"
#include "platform/log.h"
#include "quill/decode/hmm/hmm.h"
#include "vok/dorn_v2.h"
#include "vok/vok_stage2.h"

namespace {

namespace fs = std::filesystem;

// VOK_TEST_DATA_DIR is <root>/tests/data.
fs::path repo_root() { return fs::path(VOK_TEST_DATA_DIR).parent_path().parent_path(); }

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The samples of a 16-bit mono WAV file (its data chunk).
std::vector<int16_t> wav_samples(const fs::path& p) {
  const std::vector<uint8_t> b = read_file(p);
  std::vector<int16_t> out;
  for (size_t off = 12; off + 8 <= b.size();) {
    uint32_t len = 0;
    memcpy(&len, b.data() + off + 4, 4);
    if (memcmp(b.data() + off, "data", 4) == 0) {
      const size_t n = std::min<size_t>(len, b.size() - off - 8) / 2;
      out.resize(n);
      memcpy(out.data(), b.data() + off + 8, n * 2);
      break;
    }
    off += 8 + len + (len & 1);
  }
  return out;
}

struct Host {
  std::vector<uint8_t> blob;
  dorn_v2_module m{};
  bool ok = false;
  explicit Host(std::vector<uint8_t> b) : blob(std::move(b)) {
    dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()), 0}};
    dorn_v2_property_list list{1, 0, &p};
    ok = !blob.empty() && dorn_v2_init(&m, &list) == 0;
  }
  ~Host() {
    if (ok) m.vtbl->end(&m);
  }
  Vok_V4* engine() { return reinterpret_cast<Vok_V4*>(blob.data() + 16); }
  uint32_t process(const int16_t* pcm, uint32_t samples) {
    dorn_v2_buffer buf{const_cast<int16_t*>(pcm), 2 * samples, 2 * samples};
    dorn_v2_stream stream{};
    stream.buffers = &buf;
    stream.num_buffers = 1;
    dorn_v2_stream* in[1] = {&stream};
    return m.vtbl->process(&m, in, nullptr);
  }
  uint32_t detection(uint32_t record[7]) {
    memset(record, 0, 28);
    dorn_v2_buffer reply{record, 0, 28};
    return m.vtbl->get_param(&m, 7, nullptr, &reply);
  }
  uint32_t reset() { return m.vtbl->set_param(&m, 5, nullptr, nullptr); }
};

struct Detection {
  double at_seconds;
  uint32_t record[7];
};

// vokrun's loop: 10 ms buffers, the record after each, a reset after each detection.
std::vector<Detection> run(Host& h, const std::vector<int16_t>& pcm) {
  std::vector<Detection> out;
  for (size_t pos = 0; pos + 160 <= pcm.size(); pos += 160) {
    EXPECT_EQ(h.process(pcm.data() + pos, 160), 0u);
    Detection d{static_cast<double>(pos + 160) / 16000.0, {}};
    EXPECT_EQ(h.detection(d.record), 0u);
    if (d.record[2] != 0) {
      out.push_back(d);
      EXPECT_EQ(h.reset(), 0u);
    }
  }
  return out;
}

TEST(Vok4Demo, DetectsEachWordOfTheSampleOnce) {
  Host h(read_file(repo_root() / "data/demo/vok4_demo.bin"));
  ASSERT_TRUE(h.ok) << "data/demo/vok4_demo.bin";
  const std::vector<int16_t> pcm = wav_samples(repo_root() / "data/demo/sample.wav");
  ASSERT_GT(pcm.size(), 7u * 16000u);
  const std::vector<Detection> found = run(h, pcm);
  // Three times 0.5 s of silence, the word, 1 s of silence: each word begins 0.5 s into its third.
  ASSERT_EQ(found.size(), 3u);
  const double third = static_cast<double>(pcm.size()) / 3.0 / 16000.0;
  const double starts[3] = {0.5, 0.5 + third, 0.5 + 2 * third};
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    const Detection& d = found[i];
    EXPECT_GT(d.at_seconds, starts[i] + 0.3);
    EXPECT_LT(d.at_seconds, starts[i] + 1.3);
    EXPECT_EQ(d.record[2], 1u);
    EXPECT_GE(d.record[3], 50u);  // the best score's level reaches the model's level
    EXPECT_LE(d.record[3], 100u);
    // Start and end positions: frames since the last reset, the keyword 40 to 60 frames long.
    const int32_t start = static_cast<int32_t>(d.record[4]), end = static_cast<int32_t>(d.record[5]);
    EXPECT_GE(end - start + 1, 40);
    EXPECT_LE(end - start + 1, 60);
  }
}

TEST(Vok4Demo, DecoderStateBehindTheRecord) {
  Host h(read_file(repo_root() / "data/demo/vok4_demo.bin"));
  ASSERT_TRUE(h.ok);
  Vok_V4* e = h.engine();
  ASSERT_NE(e->hmm, nullptr);
  EXPECT_EQ(e->hmm->decision.threshold, e->level_table[e->level]);
  const std::vector<int16_t> pcm = wav_samples(repo_root() / "data/demo/sample.wav");
  // Through the first word without resets: the decoder fires and every later call says so.
  uint32_t status = 0;
  size_t pos = 0;
  for (; pos + 160 <= pcm.size() && e->hmm->decision.detected == 0; pos += 160)
    status = vok_v4_process(e, nullptr, pcm.data() + pos, nullptr, 320);
  ASSERT_EQ(e->hmm->decision.detected, 1);
  EXPECT_EQ(status, 3u);
  EXPECT_LT(pos, 3u * 16000u);
  EXPECT_EQ(vok_v4_process(e, nullptr, nullptr, nullptr, 0), 3);
  uint32_t rec[7] = {};
  uint32_t len = 0;
  ASSERT_EQ(vok_v4_get(e, 7, rec, 28, &len), 0);
  EXPECT_EQ(rec[2], 1u);
  EXPECT_EQ(static_cast<int32_t>(rec[4]), e->hmm->decision.keyword_start);  // scale 1, no offsets
  EXPECT_EQ(static_cast<int32_t>(rec[5]), e->hmm->decision.peak_frame);
  EXPECT_EQ(e->score_best, e->hmm->decision.peak);
  // Raw scores are the decoder's scores in 16.16 fixed point.
  rec[1] = 0x574152;
  ASSERT_EQ(vok_v4_get(e, 7, rec, 28, &len), 0);
  EXPECT_EQ(static_cast<int32_t>(rec[3]), static_cast<int32_t>(e->score_best * 65536.0));
  // Reset clears the decoder; silence then reports nothing.
  ASSERT_EQ(vok_v4_set(e, 5, nullptr, 0), 0);
  EXPECT_EQ(e->hmm->decision.detected, 0);
  std::vector<int16_t> silence(1600, 0);
  EXPECT_NE(vok_v4_process(e, nullptr, silence.data(), nullptr, 3200), 3);
  EXPECT_EQ(e->peak, 0);
}

}  // namespace

namespace {

// The dispatcher's routing of a VOK4 model: its size rules first, then the engine's answers.
TEST(Vok4Demo, DispatcherRequests) {
  std::vector<uint8_t> blob = read_file(repo_root() / "data/demo/vok4_demo.bin");
  ASSERT_FALSE(blob.empty());
  vok_stage2_struct* s = nullptr;
  ASSERT_EQ(vok_stage2_init(&s, nullptr, nullptr, nullptr, blob.data(), static_cast<uint32_t>(blob.size())), 0);
  Vok_V4* e = reinterpret_cast<Vok_V4*>(blob.data() + 16);
  uint32_t w[100] = {};
  uint32_t len = 0;
  struct Case {
    bool set;
    uint32_t id, size;
    int32_t status;
  };
  const Case cases[] = {
      {false, 1, 8, 0},  {false, 4, 8, 0},  {false, 7, 28, 0}, {false, 7, 27, 4}, {false, 7, 292, 4},
      {false, 10, 400, 0}, {false, 10, 399, 4}, {false, 9, 8, 0}, {false, 3, 16, 0}, {true, 9, 8, 1},
      {true, 7, 8, 0},   {true, 5, 0, 0},   {true, 5, 8, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.set ? "set " : "get ") << c.id << " size " << c.size);
    memset(w, 0, sizeof w);
    EXPECT_EQ(c.set ? vok_stage2_set(s, c.id, w, c.size) : vok_stage2_get(s, c.id, w, c.size, &len), c.status);
  }
  ASSERT_EQ(vok_stage2_get(s, 1, w, 8, &len), 0);
  EXPECT_EQ(w[1], 0x05010203u);  // the dispatcher's own version, not the engine's
  ASSERT_EQ(vok_stage2_get(s, 10, w, 400, &len), 0);
  EXPECT_EQ(memcmp(w, e->level_table, 400), 0);
  EXPECT_EQ(len, 400u);
  uint32_t level[2] = {0, 99};
  EXPECT_EQ(vok_stage2_set(s, 4, level, 8), 0);
  EXPECT_EQ(e->hmm->decision.threshold, e->level_table[99]);
  level[1] = 100;
  EXPECT_EQ(vok_stage2_set(s, 4, level, 8), 4);
  ASSERT_EQ(vok_stage2_get(s, 4, w, 8, &len), 0);
  EXPECT_EQ(w[1], 99u);
  EXPECT_EQ(vok_stage2_end(s), 0);
}

}  // namespace
