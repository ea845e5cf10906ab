// The dispatcher called directly: init's refusals and their cleanup, the container checks each
// engine makes before its network, kind recognition on every call and the engine table's rows,
// size rules, the media query.
#include "vok/vok_stage2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/vok5/vok5.h"
#include "engines/lyr3/lyr3.h"
#include "engines/vok4/vok4.h"
#include "module/engine_table.h"
#include "module/vok_stage2_record.h"
#include "platform/alloc.h"
#include "support/container_blob.h"
#include "support/log_capture.h"

namespace {

// Narrows vok_stage2_init to what the refusal tests vary: the out pointer, the blob and the
// claimed length. The three optional arguments stay null, and the blob is not const because the
// call takes a writable pointer.
int32_t init(std::vector<uint8_t>& blob, vok_stage2_struct** out, uint32_t len) {
  return vok_stage2_init(out, nullptr, nullptr, nullptr, blob.data(), len);
}

// The count of live allocations is taken once, before the loop, so whatever one refusal leaves
// behind fails that case and those after it. In these cases 5 marks a bad pointer or length and 6
// a container that no engine takes.
TEST(Stage2Init, RefusesHeadersWithoutLeaking) {
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    int32_t status;
  };
  const Case cases[] = {
      {"15 bytes", std::vector<uint8_t>(15, 0), 5},
      {"unknown magic", container_blob({0x4B4F5636, 0, 64, 0}), 6},
      {"size field off by one", container_blob({kMagicVok4, 4, 600, 480, 1, false}), 5},
      {"VOK4 engine refuses", container_blob({kMagicVok4, 4, 600, 480}), 6},
      // Versions no engine runs: such an instance could answer nothing, nor be ended.
      {"VOK4 version 3", container_blob({kMagicVok4, 3, 600, 480}), 6},
      {"LYR3 version 2", container_blob({kMagicLyr3, 2, 9500, 9432}), 6},
  };
  const long live = platform_alloc_live();
  // Copies each case, since cases is const and init needs a writable blob.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null marker that is only compared, not dereferenced. Starting from nullptr would hide
    // an init that clears the out pointer when it fails.
    auto* sentinel = reinterpret_cast<vok_stage2_struct*>(0x1234);
    vok_stage2_struct* out = sentinel;
    EXPECT_EQ(init(c.blob, &out, static_cast<uint32_t>(c.blob.size())), c.status);
    EXPECT_EQ(out, sentinel);  // not written on failure
    EXPECT_EQ(platform_alloc_live(), live);
  }
  vok_stage2_struct* out = nullptr;
  // Length 100 is well above the 15 bytes refused for size, so the null blob is what decides here.
  EXPECT_EQ(vok_stage2_init(&out, nullptr, nullptr, nullptr, nullptr, 100), 5);
}

// Fails the first and then the second allocation of the same valid-looking VOK5 blob. In the
// second case the record already exists when the feature state fails, so the final live count
// shows whether init gave the record back.
TEST(Stage2Init, AllocationFailures) {
  const long live = platform_alloc_live();
  std::vector<uint8_t> blob = container_blob({kMagicVok5, 0, 256, 232});
  vok_stage2_struct* out = nullptr;
  {
    LogCapture log;
    platform_alloc_fail_at(0);  // the record itself: nothing is logged
    EXPECT_EQ(init(blob, &out, 256), 1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  {
    LogCapture log;
    platform_alloc_fail_at(1);  // the feature state
    EXPECT_EQ(init(blob, &out, 256), 1);
    EXPECT_EQ(log.messages("vok_wrapper"), std::vector<std::string>{"\nvok_stage2_init: vok5 buffer_feature malloc failed"});
  }
  // Disarms the injected failure, which would otherwise stay set for later allocations and tests.
  platform_alloc_fail_at(-1);
  EXPECT_EQ(platform_alloc_live(), live);
}

// Steps 1 to 4 of the container checks, the same for every engine.
struct EngineSpec {
  // Also the name the engine prints in its structure size message, so it has to match the log text
  // exactly.
  const char* name;
  uint32_t magic;
  uint16_t version;
  // Record size in bytes that the engine expects to find stated in the container.
  uint32_t record;
  // Captureless lambdas convert to this one pointer type, which hides that each engine's init
  // writes a different state type. The state pointer is dropped on return, so the wrappers suit
  // only calls expected to be refused.
  int32_t (*init)(void* blob, uint32_t len);
};

const EngineSpec kEngines[] = {
    {"Vok5_network", kMagicVok5, 0, 232,
     [](void* b, uint32_t n) {
       Vok5_network* s = nullptr;
       return vok5_network_init(&s, nullptr, nullptr, nullptr, b, n);
     }},
    {"Vok_V4", kMagicVok4, 4, 480,
     [](void* b, uint32_t n) {
       Vok_V4* s = nullptr;
       return vok_v4_init(&s, nullptr, nullptr, nullptr, b, n);
     }},
    {"Vok_V3", kMagicLyr3, 1, 9432,
     [](void* b, uint32_t n) {
       Vok_V3* s = nullptr;
       return vok_v3_init(&s, nullptr, nullptr, nullptr, b, n);
     }},
};

// Lower case without padding, as in the expected log text: 0x1f, not 0x0000001F. The longest
// result is 2 + 8 characters and the terminator, 11 of the 16 bytes.
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

TEST(ContainerChecks, HeaderAndRecordSize) {
  for (const auto& e : kEngines) {
    SCOPED_TRACE(e.name);
    // 16 header bytes, the record and 8 bytes after it: 16 + 232 + 8 = 256 for Vok5_network, 504
    // for Vok_V4 and 9456 for Vok_V3.
    const size_t whole = 16 + e.record + 8;
    const std::string n = std::to_string(whole);
    const std::string rec = std::to_string(e.record);
    struct Case {
      std::vector<uint8_t> blob;
      uint32_t len;
      int32_t status;
      std::string message;
    };
    // Each of the first four rows spoils one thing: length, magic, size field, then the record's
    // stated size. The last two cut the blob short: 19 bytes leave 3 after the header, less than a
    // 4-byte word, and for Vok5_network 16 + 232 - 1 = 247 is one byte short of the full record.
    std::vector<Case> cases = {
        {container_blob({e.magic, e.version, 15, e.record}), 15, 5, "buffer size(15) is too small\n"},
        {container_blob({e.magic ^ 1u, e.version, whole, e.record}), static_cast<uint32_t>(whole), 6,
         "mismatched start code " + hex(e.magic ^ 1u) + ", but " + hex(e.magic) + " expected\n"},
        {container_blob({e.magic, e.version, whole, e.record, 1, false}), static_cast<uint32_t>(whole), 5,
         "buffer size(" + n + ") is mismatched to model size(" + std::to_string(whole + 1) + ")\n"},
        {container_blob({e.magic, e.version, whole, e.record + 1}), static_cast<uint32_t>(whole), 5,
         std::string(e.name) + " structure size mismatch, sizeof(" + e.name + ")=" + rec + ", but " +
             std::to_string(e.record + 1) + " given\n"},
        // Shorter than the record: refused before its size word is read.
        {container_blob({e.magic, e.version, 19, e.record}), 19, 5, ""},
        {container_blob({e.magic, e.version, 16 + e.record - 1, e.record}), 16 + e.record - 1, 5, ""},
    };
    for (auto& c : cases) {
      LogCapture log;
      EXPECT_EQ(e.init(c.blob.data(), c.len), c.status) << c.message;
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].tag, "Quill");
      EXPECT_EQ(log.lines()[0].prio, 6);
      // An empty message means that only the status, the tag, the priority and the single log line
      // are checked.
      if (!c.message.empty()) {
        EXPECT_EQ(log.lines()[0].message, c.message);
      }
    }
    EXPECT_EQ(e.init(nullptr, 100), 5);
  }
}

TEST(ContainerChecks, Vok5KeywordCountMustFitTheRecord) {
  // Covers both sides of the range. 1 << 30 also catches a check made on a 32-bit byte product:
  // times 4 it is 2^32, which wraps to 0 and would seem to fit.
  for (int32_t count : {0, -1, 9, 1 << 30}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> blob = container_blob({kMagicVok5, 0, 256, 232, count});
    LogCapture log;
    Vok5_network* s = nullptr;
    EXPECT_EQ(vok5_network_init(&s, nullptr, nullptr, nullptr, blob.data(), 256), 6);
    EXPECT_EQ(s, nullptr);
  }
}

// A record over a blob without going through init: the kind is re-read on every call.
struct Attached {
  // Owned here because s->model points into it. Tests patch its bytes in place and must not resize
  // it, which could move the storage.
  std::vector<uint8_t> blob;
  vok_stage2_struct* s;
  explicit Attached(std::vector<uint8_t> b) : blob(std::move(b)) {
    s = static_cast<vok_stage2_struct*>(platform_alloc(sizeof(vok_stage2_struct)));
    s->model = blob.data();
  }
  ~Attached() {
    // Frees the record directly, since vok_stage2_end returns 1 and frees nothing when the blob's
    // kind is not recognised.
    if (s) free_vok_stage2_mem(s);
  }
};

TEST(Stage2Routing, KindIsRecomputedFromTheBlob) {
  Attached v4(container_blob({kMagicVok4, 3, 504, 480}));  // VOK4 must be version 4
  std::vector<uint8_t> reply(8);
  uint32_t len = 0;
  int16_t pcm[160] = {};
  EXPECT_EQ(vok_stage2_process(v4.s, nullptr, pcm, nullptr, sizeof pcm), 1);
  EXPECT_EQ(vok_stage2_set(v4.s, 7, reply.data(), 8), 1);
  EXPECT_EQ(vok_stage2_get(v4.s, 3, reply.data(), 8, &len), 1);
  EXPECT_EQ(vok_stage2_end(v4.s), 1);  // frees nothing
  uint16_t four = 4;
  // Patches the 16-bit version at offset 4 from 3 to 4. The same record then accepts the call it
  // has just refused, so no kind was remembered from before.
  memcpy(v4.blob.data() + 4, &four, 2);
  EXPECT_EQ(vok_stage2_set(v4.s, 7, reply.data(), 8), 0);

  Attached v5(container_blob({kMagicVok5, 0xBEEF, 256, 232}));  // any VOK5 version
  EXPECT_EQ(vok_stage2_set(v5.s, 7, reply.data(), 8), 0);
  // Size 8 is allowed for set 9, and size 400 for get 10, so those two 4s are the engine's own
  // refusals. The 4 for size 399 comes from the size rule.
  EXPECT_EQ(vok_stage2_set(v5.s, 9, reply.data(), 8), 4);
  EXPECT_EQ(vok_stage2_get(v5.s, 10, reply.data(), 400, &len), 4);
  EXPECT_EQ(vok_stage2_get(v5.s, 10, reply.data(), 399, &len), 4);
  // The host buffer receives bytes 8 to 27: a smaller one is refused.
  EXPECT_EQ(vok_stage2_get(v5.s, 7, reply.data(), 27, &len), 4);

  EXPECT_EQ(vok_stage2_process(nullptr, nullptr, pcm, nullptr, 320), 1);
  EXPECT_EQ(vok_stage2_set(nullptr, 7, nullptr, 0), 1);
  EXPECT_EQ(vok_stage2_get(nullptr, 1, reply.data(), 8, &len), 1);
  EXPECT_EQ(vok_stage2_end(nullptr), 1);
}

TEST(Stage2Routing, OneTableRowPerGeneration) {
  struct Row {
    EngineKind kind;
    uint32_t magic;
    uint16_t version;
  };
  for (const Row& r : {Row{EngineKind::kLyr3, kMagicLyr3, 1}, Row{EngineKind::kVok4, kMagicVok4, 4},
                       Row{EngineKind::kVok5, kMagicVok5, 0}}) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    const EngineOps* ops = engine_ops_for_kind(r.kind);
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->kind, r.kind);
    EXPECT_EQ(ops->magic, r.magic);
    // Compares addresses: lookup by magic and lookup by kind must reach the same row, not two
    // equal ones.
    EXPECT_EQ(engine_ops_for_magic(r.magic), ops);
    EXPECT_TRUE(ops->init && ops->process && ops->set && ops->get && ops->end);
    // A record finds its row from the blob, and loses it when the blob changes generation.
    Attached a(container_blob({r.magic, r.version, 64, 0}));
    EXPECT_EQ(engine_ops_of(a.s), ops);
    memset(a.blob.data(), 0, 4);
    EXPECT_EQ(engine_ops_of(a.s), nullptr);
  }
  EXPECT_EQ(engine_ops_for_kind(EngineKind::kNone), nullptr);
  EXPECT_EQ(engine_ops_for_magic(0x4B4F5636), nullptr);
}

// The all-zero blob has no kind, which separates the two checks: 4 means the size was refused, 1
// that it passed and the missing kind stopped the call. For set 4, sizes 7 and 9 give 4 while 8
// gives 1. Get 1 with 8 bytes is the exception, answering 0 without any kind.
TEST(Stage2Routing, SizeRulesComeBeforeTheKind) {
  Attached none(std::vector<uint8_t>(16, 0));
  uint8_t payload[16] = {};
  uint32_t len = 0;
  struct Case {
    bool set;
    uint32_t id;
    uint32_t size;
    int32_t status;
  };
  const Case cases[] = {
      {true, 4, 7, 4},   {true, 4, 9, 4},    {true, 4, 8, 1},   {true, 5, 1, 4},    {true, 5, 0, 1},
      {true, 9, 4, 4},   {true, 9, 8, 1},    {true, 3, 16, 1},  {false, 1, 7, 4},   {false, 1, 8, 0},
      {false, 4, 9, 4},  {false, 4, 8, 1},   {false, 7, 292, 1}, {false, 10, 399, 4}, {false, 10, 400, 1},
      {false, 11, 8, 1}, {false, 0, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.set ? "set " : "get ") << c.id << " size " << c.size);
    int32_t st = c.set ? vok_stage2_set(none.s, c.id, payload, c.size)
                       : vok_stage2_get(none.s, c.id, payload, c.size, &len);
    EXPECT_EQ(st, c.status);
  }
  // Level 100 is refused before any engine sees it.
  uint32_t level[2] = {0, 100};
  Attached v5(container_blob({kMagicVok5, 0, 256, 232}));
  // Size 8 satisfies the rule for set 4 and the kind is recognised, so this 4 comes from the value
  // in the payload.
  EXPECT_EQ(vok_stage2_set(v5.s, 4, level, 8), 4);
}

TEST(Stage2MediaRequest, FormatMustBe16BitPcmAt16kHzIn160SampleFrames) {
  struct Case {
    uint32_t request, bits, reserved, size;
    // Two layouts share this array. With 12 bytes, rate and frame length are words 1 and 2, and
    // word 0 is ignored, as 99 shows; with 8 bytes they are words 0 and 1. The dispatcher, vok_v3
    // and vok_v4 take the first form, vok5 only the second.
    uint32_t format[3];
    int32_t dispatcher, vok5;
  };
  const Case cases[] = {
      {2, 16, 0, 12, {99, 16000, 160}, 0, 4},
      {2, 16, 0, 8, {16000, 160, 0}, 4, 0},
      {1, 16, 0, 12, {0, 16000, 160}, 4, 4},
      {2, 8, 0, 12, {0, 16000, 160}, 4, 4},
      {2, 16, 1, 12, {0, 16000, 160}, 4, 4},
      {2, 16, 0, 12, {0, 8000, 160}, 4, 4},
      {2, 16, 0, 12, {0, 16000, 320}, 4, 4},
      {2, 16, 0, 8, {16000, 320, 0}, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request << " " << c.bits << " " << c.size << " " << c.format[1]);
    uint8_t answer[16];
    memset(answer, 0xAA, sizeof answer);
    EXPECT_EQ(vok_stage2_get_req(c.request, answer, c.bits, c.reserved, c.format, c.size), c.dispatcher);
    EXPECT_EQ(vok_v3_get_req(c.request, answer, c.bits, c.reserved, c.format, c.size), c.dispatcher);
    EXPECT_EQ(vok_v4_get_req(c.request, answer, c.bits, c.reserved, c.format, c.size), c.dispatcher);
    EXPECT_EQ(vok5_get_req(c.request, answer, c.bits, c.reserved, c.format, c.size), c.vok5);
    if (c.dispatcher == 0 || c.vok5 == 0) {
      // The initializer zeroes the remaining 12 bytes, so an accepted request must clear bytes 4
      // to 15 and leave the first four at 0xAA. All four calls share the answer buffer, so those
      // four bytes have to survive each of them.
      const uint8_t want[16] = {0xAA, 0xAA, 0xAA, 0xAA};
      EXPECT_EQ(memcmp(answer, want, 16), 0);
    }
  }
}

}  // namespace
