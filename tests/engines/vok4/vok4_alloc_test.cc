// The graph-model engine allocates nothing while it processes audio: after init, process,
// get_param and reset run with an interposed allocator that counts every heap call. (Sanitizer builds bring their own
// allocator, so the count is taken only in plain builds.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include <filesystem>
#include <fstream>

#include "platform/log.h"
#include "vok/dorn_v2.h"

#include "support/heap_call_counter.h"

namespace {

// VOK_TEST_DATA_DIR is <root>/tests/data.
std::vector<uint8_t> demo_model() {
  const auto root = std::filesystem::path(VOK_TEST_DATA_DIR).parent_path().parent_path();
  std::ifstream f(root / "data/demo/vok4_demo.bin", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Three seconds of swelling tone through the module in 10 ms buffers, reading the detection
// after each and resetting after each detection as a host does; the heap calls made then.
long processing_allocations(std::vector<uint8_t> blob, long* detections) {
  dorn_v2_module m{};
  dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()), 0}};
  dorn_v2_property_list list{1, 0, &p};
  EXPECT_EQ(dorn_v2_init(&m, &list), 0u);
  if (!m.vtbl) return -1;
  platform_log_set_quiet(true);
  std::vector<int16_t> pcm(48000);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(8000 * std::sin(0.05 * i) * std::fabs(std::sin(0.0002 * i)));
  uint32_t reply[7] = {};
  dorn_v2_buffer buf{};
  dorn_v2_stream stream{};
  stream.buffers = &buf;
  stream.num_buffers = 1;
  dorn_v2_stream* in[1] = {&stream};
  dorn_v2_buffer det{reply, 0, sizeof reply};
  *detections = 0;
  g_calls = 0;
  g_armed = true;
  for (size_t off = 0; off + 160 <= pcm.size(); off += 160) {
    buf = {pcm.data() + off, 320, 320};
    if (m.vtbl->process(&m, in, nullptr) != 0) break;
    m.vtbl->get_param(&m, 7, nullptr, &det);
    if (reply[2] != 0) {
      ++*detections;
      m.vtbl->set_param(&m, 5, nullptr, nullptr);
    }
  }
  g_armed = false;
  platform_log_set_quiet(false);
  EXPECT_EQ(m.vtbl->end(&m), 0u);
  return g_calls;
}

// Under the sanitizers the model still runs (its processing is checked for memory faults);
// only the count is left out.
TEST(Vok4Allocation, ProcessingAudioAllocatesNothing) {
#if VOK_COUNT_ALLOCATIONS
  // The interposition itself must work, or a zero below would prove nothing.
  g_calls = 0;
  g_armed = true;
  void* probe = malloc(16);
  g_armed = false;
  free(probe);
  ASSERT_EQ(g_calls, 1);
#endif
  const std::vector<uint8_t> demo = demo_model();
  ASSERT_FALSE(demo.empty()) << "data/demo/vok4_demo.bin";
  long detections = 0;
  const long calls = processing_allocations(demo, &detections);
  EXPECT_GT(detections, 0);  // the path through detection and reset was taken
#if VOK_COUNT_ALLOCATIONS
  EXPECT_EQ(calls, 0);
#else
  (void)calls;
  GTEST_SKIP() << "the sanitizer's allocator is in place: allocations not counted";
#endif
}

}  // namespace
