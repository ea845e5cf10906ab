// Host entry points through the operation table: pointer checks, property handling, the
// folding of dispatcher statuses into 0/1/4, and the exact log lines.
#include "vok/dorn_v2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/vok5/vok5.h"
#include "module/vok_stage2_record.h"
#include "platform/alloc.h"
#include "platform/log.h"
#include "support/container_blob.h"
#include "support/log_capture.h"

namespace {

// Every log query below filters on this tag, so the exact message lists and counts compare only
// lines logged under it.
const std::string kTag = "vok_dorn_wrapper";

// A host: one module instance, zeroed as a careful host leaves it, and the model blob.
struct Host {
  // Value-initialised so that stage2 starts null; the failed-init checks and detach() both rely on
  // that.
  dorn_v2_module m{};
  // Kept in the host because the dispatcher record points into these bytes; they must stay alive
  // and unmoved while a record is attached.
  std::vector<uint8_t> blob;

  // Dereferences the table pointer, so init() or attach() has to come first. A failed init will
  // do, as long as its pointers were good, because the table is stored before the properties are
  // examined.
  const dorn_v2_vtbl& ops() const { return *m.vtbl; }

  // Passes the blob as the one property of a one-element list, with actual and maximum length
  // equal. The property and the list are locals and live only for the call.
  uint32_t init(std::vector<uint8_t> b, uint32_t id = DORN_V2_PROPERTY_MODEL) {
    blob = std::move(b);
    dorn_v2_property p{id, 0, {blob.data(), static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(blob.size())}};
    dorn_v2_property_list list{1, 0, &p};
    return dorn_v2_init(&m, &list);
  }
  // Stands in for a successful init: a dispatcher record over `b` (engines that cannot load
  // a network yet still answer routing and size checks).
  void attach(std::vector<uint8_t> b) {
    // Moved in before its address is taken below, so the record points at the host's own copy.
    blob = std::move(b);
    dorn_v2_property_list none{0, 0, nullptr};
    dorn_v2_init(&m, &none);  // sets the operation table only
    // Comes from the platform allocator because free_vok_stage2_mem or the end entry point
    // releases it later, and the live-allocation count in the last test includes it.
    auto* s = static_cast<vok_stage2_struct*>(platform_alloc(sizeof(vok_stage2_struct)));
    s->model = blob.data();
    m.stage2 = s;
  }
  // Frees the record directly instead of through the end entry point, so it also works for blobs
  // no engine owns. Clearing the pointer makes a second call harmless.
  void detach() {
    if (m.stage2) free_vok_stage2_mem(static_cast<vok_stage2_struct*>(m.stage2));
    m.stage2 = nullptr;
  }
  // The maximum length is separate from the payload size so that a case can make the two disagree,
  // such as 8 bytes sent with a maximum of 16.
  uint32_t set(uint32_t id, std::vector<uint8_t> payload, uint32_t max_len) {
    dorn_v2_buffer b{payload.data(), static_cast<uint32_t>(payload.size()), max_len};
    return ops().set_param(&m, id, nullptr, &b);
  }
  uint32_t get(uint32_t id, std::vector<uint8_t>* reply) {
    // The actual length goes in as 0, so a nonzero last_reply_len can only have been written by
    // get_param.
    dorn_v2_buffer b{reply->data(), 0, static_cast<uint32_t>(reply->size())};
    uint32_t st = ops().get_param(&m, id, nullptr, &b);
    last_reply_len = b.actual_len;
    return st;
  }
  uint32_t last_reply_len = 0;
};

std::vector<uint8_t> level_payload(uint32_t first, uint32_t level) {
  std::vector<uint8_t> p(8);
  memcpy(p.data(), &first, 4);
  memcpy(p.data() + 4, &level, 4);
  return p;
}

// Copies the bytes, so the offset need not be aligned; the caller must make sure that off + 4 lies
// within the vector.
uint32_t u32_at(const std::vector<uint8_t>& v, size_t off) {
  uint32_t x;
  memcpy(&x, v.data() + off, 4);
  return x;
}

// The size field is 16 + 480 + 8 = 504 and the record word is 480. Passing version 3 gives a blob
// that no engine owns, which makes dispatcher calls fail on purpose.
std::vector<uint8_t> vok4_blob(uint16_t version = 4) {
  return container_blob({kMagicVok4, version, 16 + 480 + 8, 480});
}
// Here the size is 16 + 232 + 8 = 256, the length written out by hand in the property test below.
std::vector<uint8_t> vok5_blob() { return container_blob({kMagicVok5, 0, 16 + 232 + 8, 232}); }

TEST(DornV2, UnsupportedQueriesReturnFour) {
  EXPECT_EQ(dorn_v2_get_static_properties(nullptr, nullptr), 4u);
  Host h;
  h.attach(vok4_blob());
  dorn_v2_property_list list{0, 0, nullptr};
  EXPECT_EQ(h.ops().set_properties(&h.m, &list), 4u);
  EXPECT_EQ(h.ops().get_properties(&h.m, nullptr), 4u);
  h.detach();
}

TEST(DornV2, InitRefusesBadPointersAndProperties) {
  LogCapture log;
  dorn_v2_property_list empty{0, 0, nullptr};
  EXPECT_EQ(dorn_v2_init(nullptr, &empty), 1u);
  dorn_v2_module m{};
  EXPECT_EQ(dorn_v2_init(&m, nullptr), 1u);
  EXPECT_EQ(m.vtbl, nullptr);  // the table is stored only after the pointer check
  EXPECT_TRUE(log.has(kTag, "dorn_v2_init: Enter", kLogDebug));
  EXPECT_TRUE(log.has(kTag, "dorn_v2_init: Received bad pointer", kLogError));

  // Only the first property counts, even when a later one carries the model.
  std::vector<uint8_t> blob = vok5_blob();
  dorn_v2_property props[2] = {{0x10005, 0, {blob.data(), 256, 256}}, {DORN_V2_PROPERTY_MODEL, 0, {blob.data(), 256, 256}}};
  dorn_v2_property_list list{2, 0, props};
  log.clear();
  EXPECT_EQ(dorn_v2_init(&m, &list), 1u);
  // Unlike the null-list call, this one passed the pointer check, so the table is in place even
  // though init failed.
  EXPECT_NE(m.vtbl, nullptr);
  EXPECT_EQ(m.stage2, nullptr);
  EXPECT_TRUE(log.has(kTag, "dorn_v2_init: Received bad property id", kLogError));
}

struct InitCase {
  const char* name;
  std::vector<uint8_t> blob;
  int status;  // the dispatcher's, seen only in the log
};

TEST(DornV2, InitFailuresReportTheDispatcherStatus) {
  // The rows that alter only the record word keep a matching size: 256 with 233 instead of 232,
  // and 504 with 481 instead of 480. That leaves the word itself as the reason for status 5. An
  // unknown magic gives 6.
  const InitCase cases[] = {
      {"15 bytes", std::vector<uint8_t>(15, 0), 5},
      {"unknown magic", container_blob({0x12345678, 0, 16, 0}), 6},
      {"size field differs", container_blob({kMagicVok5, 0, 256, 232, 1, false}), 5},
      {"VOK5 record word 233", container_blob({kMagicVok5, 0, 256, 233}), 5},
      {"VOK5 record cut short", container_blob({kMagicVok5, 0, 100, 232}), 5},
      {"VOK4 record word 481", container_blob({kMagicVok4, 4, 504, 481}), 5},
      {"LYR3 record word 0", container_blob({kMagicLyr3, 1, 9448, 0}), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host h;
    // The host sees 1 whether the dispatcher said 5 or 6; only the log line tells them apart.
    EXPECT_EQ(h.init(c.blob), 1u);
    EXPECT_EQ(h.m.stage2, nullptr);
    EXPECT_TRUE(log.has(kTag, "dorn_v2_init: vok_stage2_init FAILED " + std::to_string(c.status))) << log.dump();
  }
}

TEST(DornV2, FailedInitLeavesAnInstanceThatRefusesEverything) {
  LogCapture log;
  Host h;
  ASSERT_EQ(h.init(std::vector<uint8_t>(15, 0)), 1u);
  // The stream is empty, yet process still fails: a missing record is reported even when there is
  // no audio to handle.
  dorn_v2_stream stream{};
  dorn_v2_stream* in[1] = {&stream};
  EXPECT_EQ(h.ops().process(&h.m, in, nullptr), 1u);
  EXPECT_TRUE(log.has(kTag, "dorn_v2_process: vok_stage2_struct is NULL"));
  EXPECT_EQ(h.ops().end(&h.m), 1u);
  EXPECT_TRUE(log.has(kTag, "dorn_v2_end: vok_stage2_struct is NULL"));
  EXPECT_EQ(h.set(4, level_payload(0, 50), 8), 1u);
  std::vector<uint8_t> reply(8);
  EXPECT_EQ(h.get(4, &reply), 1u);
}

TEST(DornV2, ProcessWalksBuffersUntilAFailure) {
  LogCapture log;
  Host h;
  h.attach(vok4_blob(3));  // version 3: no engine owns it
  // attach() runs init with an empty list, which logs its own lines; they are dropped here so the
  // exact comparison below sees only process.
  log.clear();
  std::vector<int16_t> pcm(160, 100);
  // Both buffers share the same 160 samples, 320 bytes each; the content is irrelevant because no
  // engine takes them.
  dorn_v2_buffer bufs[2] = {{pcm.data(), 320, 320}, {pcm.data(), 320, 320}};
  dorn_v2_stream stream{};
  stream.buffers = bufs;
  dorn_v2_stream* in[1] = {&stream};

  stream.num_buffers = 0;  // nothing to do, no engine is asked
  EXPECT_EQ(h.ops().process(&h.m, in, nullptr), 0u);
  stream.num_buffers = 2;
  EXPECT_EQ(h.ops().process(&h.m, in, nullptr), 1u);
  // Exactly one line for two buffers shows that the walk stopped at the first failure. The list
  // also covers the zero-buffer call, which therefore logged nothing.
  EXPECT_EQ(log.messages(kTag), std::vector<std::string>{"dorn_v2_process: vok_stage2_process failed, result = 1"});

  log.clear();
  EXPECT_EQ(h.ops().process(nullptr, in, nullptr), 1u);
  EXPECT_EQ(h.ops().process(&h.m, nullptr, nullptr), 1u);
  dorn_v2_stream* null_stream[1] = {nullptr};
  EXPECT_EQ(h.ops().process(&h.m, null_stream, nullptr), 1u);
  // num_buffers is still 2 here, so the null array is refused while there are buffers to walk.
  stream.buffers = nullptr;
  EXPECT_EQ(h.ops().process(&h.m, in, nullptr), 1u);
  // One line for each of the four refused calls since the clear.
  EXPECT_EQ(log.messages(kTag).size(), 4u);
  EXPECT_TRUE(log.has(kTag, "dorn_v2_process: Received bad property pointer"));
  h.detach();
}

struct SetCase {
  const char* name;
  // A function pointer instead of a stored blob, so each case builds fresh bytes for its host.
  std::vector<uint8_t> (*blob)();
  uint32_t id;
  std::vector<uint8_t> payload;
  uint32_t max_len;
  uint32_t host_status;
  int inner_status;  // -1: nothing logged beyond the traces
};

TEST(DornV2, SetParamPassesTheMaximumLength) {
  // The wrapper is needed for vok4_blob: its default argument is not part of its type, so it
  // cannot convert to a pointer taking no arguments. Captureless lambdas can.
  auto v4 = [] { return vok4_blob(); };
  auto v5 = [] { return vok5_blob(); };
  // Id 9 shows the folding: the dispatcher answers 4 on VOK5 and 1 on VOK4, and the host gets 1
  // both times. In the second row the payload is 8 bytes but the maximum is 16, and the call is
  // refused.
  const SetCase cases[] = {
      {"level 100", v4, 4, level_payload(0, 100), 8, 1, 4},
      {"max length 16", v4, 4, level_payload(0, 50), 16, 1, 4},
      {"id 9 on VOK5", v5, 9, std::vector<uint8_t>(8), 8, 1, 4},
      {"id 9 on VOK4", v4, 9, std::vector<uint8_t>(8), 8, 1, 1},
      {"id 7 accepted", v4, 7, std::vector<uint8_t>(4), 4, 0, -1},
      {"id 1 accepted", v5, 1, std::vector<uint8_t>(8), 8, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host h;
    h.attach(c.blob());
    log.clear();
    EXPECT_EQ(h.set(c.id, c.payload, c.max_len), c.host_status);
    const std::string enter = "dorn_v2_set_param: Enter: [" + std::to_string(c.id) + "]";
    EXPECT_TRUE(log.has(kTag, enter, kLogDebug));
    EXPECT_TRUE(log.has(kTag, "dorn_v2_set_param: Exit", kLogDebug));
    // A refused call must log the inner status with the id. An accepted one must log just the
    // Enter and Exit traces, hence the count of two.
    if (c.inner_status >= 0)
      EXPECT_TRUE(log.has(kTag, "dorn_v2_set_param: vok set param failed status = " + std::to_string(c.inner_status) +
                                    " and param_id = " + std::to_string(c.id)))
          << log.dump();
    else
      EXPECT_EQ(log.messages(kTag).size(), 2u) << log.dump();
    h.detach();
  }
}

TEST(DornV2, SetParamNullPayloadOnlyForReset) {
  LogCapture log;
  Host h;
  // With an unowned blob, reset fails inside the dispatcher, and that failure line proves the null
  // payload got past the wrapper's own pointer check.
  h.attach(vok4_blob(3));
  EXPECT_EQ(h.ops().set_param(&h.m, 4, nullptr, nullptr), 1u);
  EXPECT_TRUE(log.has(kTag, "dorn_v2_set_param: Received bad property pointer", kLogError));
  log.clear();
  // Reset needs no payload: it reaches the dispatcher, which refuses the unowned blob.
  EXPECT_EQ(h.ops().set_param(&h.m, 5, nullptr, nullptr), 1u);
  EXPECT_TRUE(log.has(kTag, "dorn_v2_set_param: vok set param failed status = 1 and param_id = 5"));
  EXPECT_EQ(h.ops().set_param(nullptr, 5, nullptr, nullptr), 1u);
  h.detach();
}

TEST(DornV2, GetParamVersionAndRefusedIds) {
  LogCapture log;
  Host h;
  h.attach(std::vector<uint8_t>(16, 0));  // no recognised model
  // Filled with 0xAA so that the zero expected in the first word must really have been written.
  // The version query succeeds even though no model is recognised.
  std::vector<uint8_t> reply(8, 0xAA);
  EXPECT_EQ(h.get(1, &reply), 0u);
  EXPECT_EQ(u32_at(reply, 0), 0u);
  EXPECT_EQ(u32_at(reply, 4), 0x05010203u);
  EXPECT_EQ(h.last_reply_len, 8u);

  // The whole log is compared in order: the refusal is logged first with the id, then with inner
  // status 4, while the host receives 1.
  for (uint32_t id : {2u, 3u, 5u, 9u}) {
    log.clear();
    EXPECT_EQ(h.get(id, &reply), 1u);
    const std::string n = std::to_string(id);
    EXPECT_EQ(log.messages(kTag), (std::vector<std::string>{"dorn_v2_get_param: Enter: [" + n + "]",
                                                           "dorn_v2_get_param: unexpected param_id = " + n,
                                                           "dorn_v2_get_param: vok stage2 get param status = 4 and param_id = " + n,
                                                           "dorn_v2_get_param: Exit"}));
  }
  log.clear();
  EXPECT_EQ(h.ops().get_param(&h.m, 7, nullptr, nullptr), 1u);
  EXPECT_TRUE(log.has(kTag, "dorn_v2_get_param: Received bad property pointer for param_id property, 0x7"));
  h.detach();
}

TEST(DornV2, GetParamLevelTableSizes) {
  Host h;
  h.attach(vok5_blob());
  std::vector<uint8_t> table(400), short_table(399);
  EXPECT_EQ(h.get(10, &table), 1u);        // VOK5 has no level table
  // One byte less gives the same host status, so on VOK5 the reply size makes no difference.
  EXPECT_EQ(h.get(10, &short_table), 1u);
  h.detach();
}

TEST(DornV2, EndOnAnOverwrittenBlobFreesNothing) {
  LogCapture log;
  Host h;
  h.attach(vok4_blob());
  log.clear();
  // Read after attach(), so the record is already counted in it.
  const long live = platform_alloc_live();
  // The record points at these bytes, so the dispatcher meets the changed magic on its next call.
  memcpy(h.blob.data(), "XXXX", 4);  // the host overwrote the model
  EXPECT_EQ(h.ops().end(&h.m), 1u);
  EXPECT_EQ(platform_alloc_live(), live);
  EXPECT_EQ(log.messages(kTag), (std::vector<std::string>{"dorn_v2_end: Enter", "dorn_v2_end: vok stage2 end status = 1",
                                                         "dorn_v2_end: Exit"}));
  // Puts back the VOK4 magic in its in-memory byte order, which reads reversed as text. The
  // refused end left the record attached, so the same instance can now be ended properly.
  memcpy(h.blob.data(), "4KOV", 4);
  log.clear();
  EXPECT_EQ(h.ops().end(&h.m), 0u);
  // One allocation fewer: the record from attach(). No detach() follows, because end has already
  // released it.
  EXPECT_EQ(platform_alloc_live(), live - 1);
  EXPECT_EQ(log.messages(kTag), (std::vector<std::string>{"dorn_v2_end: Enter", "dorn_v2_end: Exit"}));
  EXPECT_EQ(h.ops().end(nullptr), 1u);
}

}  // namespace
