// Host misuse through the entry points and the operation table: bad pointers, property lists
// and blobs, odd buffer lengths, every get id and capacity, and calls after end. The module
// instance always starts as 0xA5 bytes, as a host that does not clear its memory leaves it,
// and every blob and buffer is an allocation of exactly its size, so that the sanitizers see
// any access outside it. Each row must give its host status and leave nothing allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "support/log_capture.h"
#include "support/vok5_model.h"
#include "vok/dorn_v2.h"

namespace {

std::vector<uint8_t> builder_model() { return vok5_test_model({}); }

std::vector<uint8_t> demo_model() {
  // VOK_TEST_DATA_DIR is <root>/tests/data (which need not exist).
  const auto root = std::filesystem::path(VOK_TEST_DATA_DIR).parent_path().parent_path();
  std::ifstream f(root / "data/demo/vok5_demo.bin", std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(b.empty()) << "data/demo/vok5_demo.bin";
  return b;
}

// Full-scale noise, loud enough to open the silence gate.
std::vector<int16_t> noise(size_t n) {
  std::vector<int16_t> v(n);
  uint32_t x = 12345;
  for (int16_t& s : v) s = static_cast<int16_t>((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

// A host with one instance and one blob.
struct Host {
  dorn_v2_module m;
  std::unique_ptr<uint8_t[]> storage;
  uint8_t* blob = nullptr;
  uint32_t len = 0;
  dorn_v2_property prop{};
  dorn_v2_property_list list{1, 0, &prop};
  bool live = false;  // an init succeeded and no end did since

  Host() { memset(&m, 0xA5, sizeof m); }
  ~Host() {
    if (live) m.vtbl->end(&m);
  }

  // The first `n` bytes of `bytes` (all by default) in an exact allocation, `offset` bytes
  // past an 8-aligned address.
  void place(const std::vector<uint8_t>& bytes, size_t n = SIZE_MAX, size_t offset = 0) {
    n = std::min(n, bytes.size());
    storage.reset(new uint8_t[n + offset]);
    blob = storage.get() + offset;
    memcpy(blob, bytes.data(), n);
    len = static_cast<uint32_t>(n);
    prop = {DORN_V2_PROPERTY_MODEL, 0, {blob, len, len}};
  }
  uint32_t init() {
    const uint32_t st = dorn_v2_init(&m, &list);
    live = st == 0;
    return st;
  }
  // A builder model, initialised.
  Host& ready(const std::vector<uint8_t>& model = builder_model()) {
    place(model);
    EXPECT_EQ(init(), 0u);
    return *this;
  }
  const dorn_v2_vtbl& ops() const { return *m.vtbl; }
  uint32_t end() {
    const uint32_t st = ops().end(&m);
    if (st == 0) live = false;
    return st;
  }
  uint32_t process(std::vector<int16_t> pcm, uint32_t bytes = UINT32_MAX) {
    dorn_v2_buffer b{pcm.empty() ? nullptr : pcm.data(), std::min<uint32_t>(bytes, pcm.size() * 2), 0};
    b.max_len = b.actual_len;
    dorn_v2_stream s{};
    s.buffers = &b;
    s.num_buffers = 1;
    dorn_v2_stream* in[1] = {&s};
    return ops().process(&m, in, nullptr);
  }
  uint32_t set(uint32_t id, uint32_t level, uint32_t actual_len = 8, uint32_t max_len = 8) {
    uint32_t words[4] = {0, level, 0, 0};
    dorn_v2_buffer b{words, actual_len, max_len};
    return ops().set_param(&m, id, nullptr, &b);
  }
  uint32_t get(uint32_t id, uint32_t max_len = 8) {
    std::vector<uint8_t> reply(max_len);
    dorn_v2_buffer b{reply.data(), 0, max_len};
    return ops().get_param(&m, id, nullptr, &b);
  }
};

struct Row {
  const char* name;
  uint32_t status;
  uint32_t (*run)(Host& h);
};

const Row kRows[] = {
    // Init: pointers, property lists, blobs.
    {"init_null_module", 1, [](Host& h) { h.place(builder_model()); return dorn_v2_init(nullptr, &h.list); }},
    {"init_null_property_list", 1, [](Host& h) { return dorn_v2_init(&h.m, nullptr); }},
    {"init_empty_list", 1, [](Host& h) { h.place(builder_model()), h.list.count = 0; return h.init(); }},
    {"init_list_without_properties", 1, [](Host& h) { h.list = {1, 0, nullptr}; return h.init(); }},
    {"init_wrong_property_id", 1, [](Host& h) { h.place(builder_model()), h.prop.id = 0x10005; return h.init(); }},
    {"init_null_blob", 1, [](Host& h) { h.prop = {DORN_V2_PROPERTY_MODEL, 0, {nullptr, 0, 0}}; return h.init(); }},
    {"init_null_blob_with_length", 1,
     [](Host& h) { h.prop = {DORN_V2_PROPERTY_MODEL, 0, {nullptr, 4096, 4096}}; return h.init(); }},
    {"init_blob_0_bytes", 1, [](Host& h) { h.place(builder_model(), 0); return h.init(); }},
    {"init_blob_1_byte", 1, [](Host& h) { h.place(builder_model(), 1); return h.init(); }},
    {"init_blob_15_bytes", 1, [](Host& h) { h.place(builder_model(), 15); return h.init(); }},
    {"init_blob_16_bytes", 1, [](Host& h) { h.place(builder_model(), 16); return h.init(); }},
    {"init_blob_one_byte_short", 1,
     [](Host& h) { h.place(builder_model(), builder_model().size() - 1); return h.init(); }},
    {"init_blob_one_byte_long", 1,
     [](Host& h) {
       std::vector<uint8_t> b = builder_model();
       b.push_back(0);
       h.place(b);
       return h.init();
     }},
    {"init_blob_one_byte_long_with_matching_size_field", 1,
     [](Host& h) {
       std::vector<uint8_t> b = builder_model();
       b.push_back(0);
       const uint32_t size = static_cast<uint32_t>(b.size());
       memcpy(b.data() + 8, &size, 4);
       h.place(b);
       return h.init();
     }},
    {"init_builder_model", 0, [](Host& h) { h.place(builder_model()); return h.init(); }},
    {"init_demo_model", 0, [](Host& h) { h.place(demo_model()); return h.init(); }},
    {"init_builder_model_at_odd_address", 1, [](Host& h) { h.place(builder_model(), SIZE_MAX, 1); return h.init(); }},
    {"init_demo_model_at_odd_address", 1, [](Host& h) { h.place(demo_model(), SIZE_MAX, 1); return h.init(); }},
    {"init_demo_model_4_bytes_off", 1, [](Host& h) { h.place(demo_model(), SIZE_MAX, 4); return h.init(); }},
    // Process: buffer lengths, streams.
    {"process_0_samples", 0, [](Host& h) { return h.ready(demo_model()).process({}); }},
    {"process_1_sample", 0, [](Host& h) { return h.ready(demo_model()).process(noise(1)); }},
    {"process_159_samples", 0, [](Host& h) { return h.ready(demo_model()).process(noise(159)); }},
    {"process_161_samples", 0, [](Host& h) { return h.ready(demo_model()).process(noise(161)); }},
    {"process_65535_samples", 0, [](Host& h) { return h.ready(demo_model()).process(noise(65535)); }},
    {"process_odd_byte_count", 0, [](Host& h) { return h.ready(demo_model()).process(noise(161), 321); }},
    {"process_zero_buffers", 0,
     [](Host& h) {
       dorn_v2_stream s{};
       dorn_v2_stream* in[1] = {&s};
       return h.ready().ops().process(&h.m, in, nullptr);
     }},
    {"process_without_input", 1, [](Host& h) { return h.ready().ops().process(&h.m, nullptr, nullptr); }},
    {"process_count_without_buffers", 1,
     [](Host& h) {
       dorn_v2_stream s{};
       s.num_buffers = 3;
       dorn_v2_stream* in[1] = {&s};
       return h.ready().ops().process(&h.m, in, nullptr);
     }},
    // set_param: the size is the buffer's max_len; unknown ids succeed.
    {"set_level_99", 0, [](Host& h) { return h.ready().set(4, 99); }},
    {"set_level_100", 1, [](Host& h) { return h.ready().set(4, 100); }},
    {"set_level_ffffffff", 1, [](Host& h) { return h.ready().set(4, 0xFFFFFFFFu); }},
    {"set_level_max_len_16", 1, [](Host& h) { return h.ready().set(4, 50, 8, 16); }},
    {"set_level_max_len_4", 1, [](Host& h) { return h.ready().set(4, 50, 8, 4); }},
    {"set_level_actual_len_0_max_len_8", 0, [](Host& h) { return h.ready().set(4, 50, 0, 8); }},
    {"set_level_null_payload", 1, [](Host& h) { return h.ready().ops().set_param(&h.m, 4, nullptr, nullptr); }},
    {"set_level_null_data", 1,
     [](Host& h) {
       dorn_v2_buffer b{nullptr, 8, 8};
       return h.ready().ops().set_param(&h.m, 4, nullptr, &b);
     }},
    {"set_reset_null_payload", 0, [](Host& h) { return h.ready().ops().set_param(&h.m, 5, nullptr, nullptr); }},
    {"set_reset_8_byte_payload", 0, [](Host& h) { return h.ready().set(5, 0); }},
    {"set_9_on_vok5", 1, [](Host& h) { return h.ready().set(9, 0); }},
    {"set_unknown_id_77", 0, [](Host& h) { return h.ready().set(77, 0); }},
    {"set_unknown_id_ffffffff", 0, [](Host& h) { return h.ready().set(0xFFFFFFFFu, 0, 0, 0); }},
    {"set_properties", 4,
     [](Host& h) {
       dorn_v2_property_list none{0, 0, nullptr};
       return h.ready().ops().set_properties(&h.m, &none);
     }},
    {"get_properties", 4, [](Host& h) { return h.ready().ops().get_properties(&h.m, nullptr); }},
    {"static_properties", 4, [](Host&) { return dorn_v2_get_static_properties(nullptr, nullptr); }},
    // Lifecycle: end, calls after end, a failed init on an uncleared instance.
    {"end", 0, [](Host& h) { return h.ready().end(); }},
    {"end_twice", 1, [](Host& h) { return h.ready().end(), h.end(); }},
    {"process_after_end", 1, [](Host& h) { return h.ready().end(), h.process(noise(160)); }},
    {"set_reset_after_end", 1, [](Host& h) { return h.ready().end(), h.ops().set_param(&h.m, 5, nullptr, nullptr); }},
    {"set_level_after_end", 1, [](Host& h) { return h.ready().end(), h.set(4, 50); }},
    {"get_version_after_end", 1, [](Host& h) { return h.ready().end(), h.get(1); }},
    {"get_detection_after_end", 1, [](Host& h) { return h.ready().end(), h.get(7, 28); }},
    {"init_again_after_end", 0, [](Host& h) { return h.ready().end(), h.init(); }},
    {"end_after_failed_init", 1, [](Host& h) { return h.place(builder_model(), 15), h.init(), h.end(); }},
    {"process_after_failed_init", 1,
     [](Host& h) { return h.place(builder_model(), 15), h.init(), h.process(noise(160)); }},
    {"get_version_after_failed_init", 1, [](Host& h) { return h.place(builder_model(), 15), h.init(), h.get(1); }},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class HostMisuse : public testing::TestWithParam<Row> {};

TEST_P(HostMisuse, GivesItsStatusAndFreesEverything) {
  const long live = platform_alloc_live();
  {
    LogCapture log;
    Host h;
    EXPECT_EQ(GetParam().run(h), GetParam().status) << log.dump();
  }
  EXPECT_EQ(platform_alloc_live(), live);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostMisuse, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// get_param over every id 0..15 and every capacity 0..400, with a reply buffer of exactly that
// size. Ids 1 and 4 need 8 bytes exactly, 7 at least 28 (it writes bytes 8 to 27 and reports
// 292, the engine's record length), 10 has no VOK5 table; every other id is refused here.
TEST(HostMisuseGet, EveryIdAndCapacity) {
  LogCapture log;
  Host h;
  h.ready();
  for (uint32_t id = 0; id < 16; ++id) {
    for (uint32_t max_len = 0; max_len <= 400; ++max_len) {
      uint32_t want = 1;
      if ((id == 1 || id == 4) && max_len == 8) want = 0;
      if (id == 7 && max_len >= 28) want = 0;
      std::unique_ptr<uint8_t[]> reply(new uint8_t[max_len]);
      memset(reply.get(), 0xA5, max_len);
      dorn_v2_buffer b{reply.get(), 0, max_len};
      ASSERT_EQ(h.ops().get_param(&h.m, id, nullptr, &b), want) << "id " << id << ", max_len " << max_len;
      if (want != 0) continue;
      const uint32_t reply_len[16] = {0, 8, 0, 0, 8, 0, 0, 292};
      ASSERT_EQ(b.actual_len, reply_len[id]) << "id " << id << ", max_len " << max_len;
      for (uint32_t i = 28; id == 7 && i < max_len; ++i) ASSERT_EQ(reply[i], 0xA5) << "byte " << i << " of " << max_len;
    }
  }
  EXPECT_EQ(h.end(), 0u);
}

}  // namespace
