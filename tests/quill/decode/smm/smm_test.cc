// SmmOP beyond what it shares with HmmOP (tests/quill/decode/segment_test.cc): the two-unit
// keyword, a unit that follows itself adding a segment, and the revision-1 functions the
// LYR3 engine calls on its record and the legacy network's last tensor.
#include "quill/decode/smm/smm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder_records.h"
#include "quill/decode/decoder_net.h"
#include "support/log_capture.h"

namespace {

using revnet::Current;
using revnet::V2P1;

// a (can start) then b (final, after a), both 1 to 2 frames; W 2, K 10, keywords of 1 frame on.
vokb::DecoderModel a_then_b() {
  vokb::DecoderModel m;
  m.ring_len = 2;
  m.max_duration = 10;
  m.min_duration = 1;
  m.units = {{1, 2, true, {}, {0, 0}}, {1, 2, false, {0}, {0, 0}}};
  m.finals = {1};
  m.threshold = 100.0f;
  return m;
}

// A unit listed as its own predecessor, one frame per segment.
vokb::DecoderModel self_loop() {
  vokb::DecoderModel m;
  m.ring_len = 1;
  m.max_duration = 10;
  m.min_duration = 1;
  m.units = {{1, 1, true, {0}, {0}}};
  m.finals = {0};
  m.threshold = 100.0f;
  return m;
}

template <class R>
class SmmLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(SmmLayer, Revisions);

TYPED_TEST(SmmLayer, WorkedExamples) {
  using R = TypeParam;
  {
    SCOPED_TRACE("a at frame 0, b at frame 1: (3 + 5) / 2");
    decnet::DecoderNet<decnet::Smm, R> net(a_then_b(), 2);
    ASSERT_TRUE(net.ok());
    const auto seen = net.run({{3, 0}, {3, 5}});
    EXPECT_EQ(seen[1].out_current, 4.0f);
    const SmmCell& b = net.record()->lattice[1 * 3 + 1];
    EXPECT_EQ(b.segments, 2);
    EXPECT_EQ(b.duration, 2);
  }
  {
    SCOPED_TRACE("repeats of 2 and 4: two segments, mean 3");
    decnet::DecoderNet<decnet::Smm, R> net(self_loop(), 1);
    ASSERT_TRUE(net.ok());
    const auto seen = net.run({{2}, {4}});
    EXPECT_EQ(seen[1].out_current, 3.0f);
    EXPECT_EQ(net.record()->lattice[1].segments, 2);
  }
}

// The legacy runtime's tensor as its loader leaves it (header, 64-bit dims and fill counters,
// data), written here field by field: its byte layout is what smm_forward_v1 reads.
struct LegacyScores {
  explicit LegacyScores(int64_t rows, int64_t cols, int32_t ndim = 2) : words(6 + 4 + rows * cols) {
    uint8_t* p = bytes();
    const int32_t head[6] = {ndim, static_cast<int32_t>(rows * cols), 4, 0, 0, 1};
    memcpy(p, head, sizeof head);
    int64_t* dims = reinterpret_cast<int64_t*>(p + 48);
    dims[0] = rows, dims[1] = cols;
    int64_t* filled = dims + 2;
    filled[0] = filled[1] = 0;
    float* data = reinterpret_cast<float*>(filled + 2);
    void* ptrs[3] = {dims, filled, data};
    memcpy(p + 24, ptrs, sizeof ptrs);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
  int64_t* filled() { return reinterpret_cast<int64_t*>(bytes() + 64); }
  float* data() { return reinterpret_cast<float*>(bytes() + 80); }
  Tensor_V1* tensor() { return reinterpret_cast<Tensor_V1*>(bytes()); }
  std::vector<uint64_t> words;
};

// The legacy model keeps its records on 4-byte boundaries only: the record works at either.
TEST(SmmRevision1, NewInitForward) {
  for (const size_t offset : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> bytes = vokb::smm_record_v1(a_then_b());
    std::vector<uint64_t> mem(bytes.size() / 8 + 2);
    memcpy(reinterpret_cast<uint8_t*>(mem.data()) + offset, bytes.data(), bytes.size());
    uint8_t* cursor = reinterpret_cast<uint8_t*>(mem.data()) + offset;
    SmmRecord_V1* s = smm_new_v1(&cursor);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cursor, reinterpret_cast<uint8_t*>(s->unit_scores + 2 * 2));

    // Two rows appended by the network's last layer during one push.
    LegacyScores t(4, 2);
    const float rows[4] = {3, 0, 3, 5};
    memcpy(t.data(), rows, sizeof rows);
    t.filled()[0] = 2, t.filled()[1] = 2;
    EXPECT_EQ(smm_forward_v1(s, t.tensor()), 2);
    EXPECT_EQ(t.filled()[0], 0);
    EXPECT_EQ(s->frame_index, 2);
    EXPECT_EQ(s->current_score, 4.0f);

    // Fill counters beyond the buffer: only the rows it holds are read.
    smm_init_v1(s);
    EXPECT_EQ(s->frame_index, 0);
    EXPECT_EQ(s->decision.peak, -1e10f);
    t.filled()[0] = 1000;
    EXPECT_EQ(smm_forward_v1(s, t.tensor()), 2);
    EXPECT_EQ(s->frame_index, 4);

    // Rows narrower than M: none read.
    t.filled()[0] = 1, t.filled()[1] = 1;
    EXPECT_EQ(smm_forward_v1(s, t.tensor()), 2);
    EXPECT_EQ(s->frame_index, 4);
    EXPECT_EQ(t.filled()[0], 0);
  }
}

// A tensor that is not two-dimensional is reported in the legacy runtime's form; one of a
// single dimension has no row width and is not read.
TEST(SmmRevision1, NotTwoDimensional) {
  std::vector<uint8_t> bytes = vokb::smm_record_v1(a_then_b());
  std::vector<uint64_t> mem(bytes.size() / 8 + 1);
  memcpy(mem.data(), bytes.data(), bytes.size());
  uint8_t* cursor = reinterpret_cast<uint8_t*>(mem.data());
  SmmRecord_V1* s = smm_new_v1(&cursor);
  ASSERT_NE(s, nullptr);
  LegacyScores t(2, 2, 1);
  t.filled()[0] = 2;
  LogCapture log;
  EXPECT_EQ(smm_forward_v1(s, t.tensor()), 2);
  EXPECT_EQ(s->frame_index, 0);
  const std::vector<std::string> lines = log.messages("Quill");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("quill/smm/smm:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" smm_forward_v1 assert(batch_inputs->ndim == 2) FAILED\n"), std::string::npos) << lines[0];
}

// The bounded form refuses a record cut short; the revision-1 record has no table A.
TEST(SmmRevision1, BoundedBinding) {
  std::vector<uint8_t> bytes = vokb::smm_record_v1(a_then_b());
  std::vector<uint64_t> mem(bytes.size() / 8 + 1);
  memcpy(mem.data(), bytes.data(), bytes.size());
  uint8_t* base = reinterpret_cast<uint8_t*>(mem.data());
  BlobReader whole(base, bytes.size());
  SmmRecord_V1* s = smm_bind_v1(whole);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(s->units), base + sizeof(SmmRecord_V1));
  const size_t used = whole.offset();
  BlobReader cut(base, used - 1);
  EXPECT_EQ(smm_bind_v1(cut), nullptr);
}

}  // namespace
