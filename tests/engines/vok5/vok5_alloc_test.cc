// Processing audio allocates nothing: after init, process, get_param and reset run with an
// interposed allocator that counts every heap call. (Sanitizer builds bring their own
// allocator, so the count is taken only in plain builds.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/log.h"
#include "support/vok5_model.h"
#include "vok/dorn_v2.h"

#if defined(__SANITIZE_ADDRESS__)
#define VOK_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef VOK_COUNT_ALLOCATIONS
#define VOK_COUNT_ALLOCATIONS 1
#endif

namespace {
bool g_armed = false;
long g_calls = 0;
}  // namespace

#if VOK_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  if (g_armed) ++g_calls;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  if (g_armed) ++g_calls;
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  if (g_armed) ++g_calls;
  return __libc_realloc(p, n);
}
void free(void* p) {
  if (g_armed && p) ++g_calls;
  __libc_free(p);
}
}
#endif

namespace {

TEST(Vok5Allocation, ProcessingAudioAllocatesNothing) {
#if !VOK_COUNT_ALLOCATIONS
  GTEST_SKIP() << "the sanitizer's allocator is in place";
#else
  Vok5ModelSpec spec;
  spec.info = R"({"name":"alloc"})";
  std::vector<uint8_t> blob = vok5_test_model(spec);
  ASSERT_FALSE(blob.empty());
  dorn_v2_module m{};
  dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()), 0}};
  dorn_v2_property_list list{1, 0, &p};
  ASSERT_EQ(dorn_v2_init(&m, &list), 0u);
  platform_log_set_quiet(true);

  // Two seconds of a tone in 10 ms buffers, reading the detection after each, resetting after
  // each detection, as a host does.
  std::vector<int16_t> pcm(32000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(0.05 * i));
  std::vector<uint8_t> reply(28);
  long detections = 0;
  dorn_v2_buffer buf{};
  dorn_v2_stream stream{};
  stream.buffers = &buf;
  stream.num_buffers = 1;
  dorn_v2_stream* in[1] = {&stream};
  dorn_v2_buffer det{reply.data(), 0, static_cast<uint32_t>(reply.size())};

  // The interposition itself must work, or a zero below would prove nothing.
  g_calls = 0;
  g_armed = true;
  void* probe = malloc(16);
  g_armed = false;
  free(probe);
  ASSERT_EQ(g_calls, 1);

  g_calls = 0;
  g_armed = true;
  for (size_t off = 0; off + 160 <= pcm.size(); off += 160) {
    buf = {pcm.data() + off, 320, 320};
    if (m.vtbl->process(&m, in, nullptr) != 0) break;
    m.vtbl->get_param(&m, 7, nullptr, &det);
    if (reply[8] != 0) {
      ++detections;
      m.vtbl->set_param(&m, 5, nullptr, nullptr);
    }
  }
  g_armed = false;
  platform_log_set_quiet(false);
  EXPECT_EQ(g_calls, 0);
  EXPECT_GT(detections, 0);  // the path through detection and reset was taken
  EXPECT_EQ(m.vtbl->end(&m), 0u);
#endif
}

}  // namespace
