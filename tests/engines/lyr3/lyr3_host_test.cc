// An LYR3 model driven through the host interface: init with the model property, buffers of
// audio through the operation table, the detection record through get_param 7.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "legacy_builder.h"
#include "vok/dorn_v2.h"

namespace {

TEST(Lyr3Host, DetectsThroughTheOperationTable) {
  // Kept in a named, writable vector until end: vok_v3_init builds its engine inside the model
  // bytes, 16 bytes in.
  std::vector<uint8_t> blob = vokb::lyr3_sample_model();
  dorn_v2_module m{};
  dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0,
                     {blob.data(), static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(blob.size())}};
  dorn_v2_property_list props{1, 0, &p};
  ASSERT_EQ(dorn_v2_init(&m, &props), 0u);
  // m starts zeroed, so vtbl is only usable once init has filled it; the ASSERT above stops the
  // test before a null dereference.
  const dorn_v2_vtbl& ops = *m.vtbl;
  std::vector<int16_t> pcm(1600);
  uint32_t detected = 0;
  // Three silent calls, then up to seven of tone, stopping at the first detection; each call is
  // 1600 samples, 3200 bytes.
  for (int call = 0; call < 10 && !detected; ++call) {
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(call < 3 ? 0 : 8000.0 * std::sin(0.05 * static_cast<double>(i)));
    dorn_v2_buffer buf{pcm.data(), static_cast<uint32_t>(pcm.size() * 2), static_cast<uint32_t>(pcm.size() * 2)};
    dorn_v2_stream s{};
    s.buffers = &buf;
    s.num_buffers = 1;
    dorn_v2_stream* in = &s;
    // The status is 0 even on the call that detects, so the outcome has to be read from word 2 of
    // the record.
    ASSERT_EQ(ops.process(&m, &in, nullptr), 0u);
    uint32_t rec[7] = {};
    dorn_v2_buffer r{rec, 0, sizeof rec};
    ASSERT_EQ(ops.get_param(&m, DORN_V2_PARAM_DETECTION, nullptr, &r), 0u);
    detected = rec[2];
    if (call < 3) {
      EXPECT_EQ(rec[2], 0u) << call;  // digital silence never passes the gate
    }
  }
  EXPECT_EQ(detected, 1u);
  // The level travels in word 1; back starts zeroed, so reading 7 proves the round trip.
  uint32_t level[2] = {0, 7};
  dorn_v2_buffer lb{level, 8, 8};
  EXPECT_EQ(ops.set_param(&m, DORN_V2_PARAM_LEVEL, nullptr, &lb), 0u);
  uint32_t back[2] = {};
  dorn_v2_buffer bb{back, 0, 8};
  EXPECT_EQ(ops.get_param(&m, DORN_V2_PARAM_LEVEL, nullptr, &bb), 0u);
  EXPECT_EQ(back[1], 7u);
  EXPECT_EQ(ops.end(&m), 0u);
}

}  // namespace
