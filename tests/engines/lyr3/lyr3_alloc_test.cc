// Processing audio through an LYR3 model allocates nothing: after init, process, get_param and
// reset run with an interposed allocator that counts every heap call. (Sanitizer builds bring
// their own allocator, so the count is taken only in plain builds.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "legacy_builder.h"
#include "vok/dorn_v2.h"

#include "support/heap_call_counter.h"

namespace {

// Two seconds of tone in 10 ms buffers, the detection read after each and a reset after each
// detection; returns the heap calls made meanwhile.
long processing_allocations(std::vector<uint8_t> blob, long* detections) {
  dorn_v2_module m{};
  dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0,
                     {blob.data(), static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(blob.size())}};
  dorn_v2_property_list props{1, 0, &p};
  if (dorn_v2_init(&m, &props) != 0) return -1;
  std::vector<int16_t> pcm(160);
  uint32_t rec[7];
  g_calls = 0;
  g_armed = true;
  for (int f = 0; f < 200; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(7000.0 * std::sin(0.05 * static_cast<double>(f * 160 + i)));
    dorn_v2_buffer buf{pcm.data(), 320, 320};
    dorn_v2_stream s{};
    s.buffers = &buf;
    s.num_buffers = 1;
    dorn_v2_stream* in = &s;
    m.vtbl->process(&m, &in, nullptr);
    dorn_v2_buffer r{rec, 0, sizeof rec};
    m.vtbl->get_param(&m, DORN_V2_PARAM_DETECTION, nullptr, &r);
    if (rec[2] == 1) {
      ++*detections;
      dorn_v2_buffer none{nullptr, 0, 0};
      m.vtbl->set_param(&m, DORN_V2_PARAM_RESET, nullptr, &none);
    }
  }
  g_armed = false;
  m.vtbl->end(&m);
  return g_calls;
}

TEST(Lyr3Allocation, ProcessingAudioAllocatesNothing) {
#if VOK_COUNT_ALLOCATIONS
  g_calls = 0;
  g_armed = true;
  void* probe = malloc(16);
  g_armed = false;
  free(probe);
  ASSERT_EQ(g_calls, 1);
#endif
  for (const auto& blob : {vokb::lyr3_sample_model(), vokb::lyr3_representative_model()}) {
    long detections = 0;
    const long calls = processing_allocations(blob, &detections);
    ASSERT_GE(calls, 0) << "init failed";
#if VOK_COUNT_ALLOCATIONS
    EXPECT_EQ(calls, 0);
#else
    (void)calls;
#endif
    if (blob.size() < 20000) {
      EXPECT_GT(detections, 0);  // the sample model takes the detection path
    }
  }
}

}  // namespace
