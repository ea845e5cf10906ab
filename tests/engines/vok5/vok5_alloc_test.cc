// Processing audio allocates nothing: after init, process, get_param and reset run with an
// interposed allocator that counts every heap call. (Sanitizer builds bring their own
// allocator, so the count is taken only in plain builds.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/log.h"
#include "quill/layers/families.h"
#include "support/vok5_model.h"
#include "vok/dorn_v2.h"

#include "support/heap_call_counter.h"

namespace {

// Runs two seconds of a tone through the module in 10 ms buffers, reading the detection after
// each and resetting after each detection as a host does; returns the heap calls made then.
long processing_allocations(std::vector<uint8_t> blob, long* detections) {
  dorn_v2_module m{};
  dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()), 0}};
  dorn_v2_property_list list{1, 0, &p};
  EXPECT_EQ(dorn_v2_init(&m, &list), 0u);
  if (!m.vtbl) return -1;
  platform_log_set_quiet(true);
  std::vector<int16_t> pcm(32000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(0.05 * i));
  std::vector<uint8_t> reply(28);
  dorn_v2_buffer buf{};
  dorn_v2_stream stream{};
  stream.buffers = &buf;
  stream.num_buffers = 1;
  dorn_v2_stream* in[1] = {&stream};
  dorn_v2_buffer det{reply.data(), 0, static_cast<uint32_t>(reply.size())};
  *detections = 0;
  g_calls = 0;
  g_armed = true;
  for (size_t off = 0; off + 160 <= pcm.size(); off += 160) {
    buf = {pcm.data() + off, 320, 320};
    if (m.vtbl->process(&m, in, nullptr) != 0) break;
    m.vtbl->get_param(&m, 7, nullptr, &det);
    if (reply[8] != 0) {
      ++*detections;
      m.vtbl->set_param(&m, 5, nullptr, nullptr);
    }
  }
  g_armed = false;
  platform_log_set_quiet(false);
  EXPECT_EQ(m.vtbl->end(&m), 0u);
  return g_calls;
}

// A streaming network: an incremental Framer keeps the last 6 mel frames as columns, a
// streaming Conv (kernel 40 bands x 3 frames) writes the newest of its 4 output columns into
// its ring, a streaming MaxPool over those columns, a GRU stepping once a frame, then the
// scores (LogSoftmax over [other, keyword], the keyword strongly favoured so that it detects).
std::vector<uint8_t> streaming_model() {
  constexpr int32_t kM = 4, kH = 5, kFrames = 6;
  constexpr uint32_t F32 = DATATYPE_FLOAT32;
  auto ramp = [](size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(std::sin(0.7 * static_cast<double>(i) + 0.3));
    return v;
  };
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int feat = b.tensor({1, 40}, F32, std::vector<float>(40, 0.0f));
  const int window = b.planned({1, 40, kFrames}, F32, TENSOR_FLAG_PERSISTENT);
  b.layer(vokb::make_record(framer_new, LAYER_FLAG_INCREMENTAL, kFrames, 1, 1u, kFramerFillWhenFull), {feat}, {window});
  const uint32_t k[3] = {1, 40, 3}, one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
  const int cw = b.tensor({kM, 1, 40, 3}, F32, ramp(kM * 120, 0.01f));
  const int cb = b.tensor({kM}, F32, ramp(kM, 0.1f));
  const int conv = b.planned({1, kM, 1, 4}, F32, TENSOR_FLAG_PERSISTENT);
  b.layer(vokb::make_record(conv_new, LAYER_FLAG_INCREMENTAL, 1, 2, k, one, one, zero, zero, CONV_OPTION_RELU),
          {window, cw, cb, b.planned({120, 4}, F32), b.planned({kM, 1, 1}, F32)}, {conv});
  const int32_t pk[3] = {1, 1, 2}, ps[3] = {1, 1, 1}, pd[3] = {1, 1, 1};
  const int pool = b.planned({1, kM, 1, 3}, F32, TENSOR_FLAG_PERSISTENT);
  b.layer(vokb::make_record(maxpool_new, LAYER_FLAG_INCREMENTAL, 2, pk, ps, pd), {conv}, {pool});
  // The GRU reads the pooled ring as its input vector (kM x 3 values).
  const int w = b.tensor({3 * kH, 3 * kM}, F32, ramp(3 * kH * 3 * kM, 0.3f));
  const int r = b.tensor({3 * kH, kH}, F32, ramp(3 * kH * kH, 0.2f));
  const int h = b.planned({1, 1, kH}, F32, TENSOR_FLAG_PERSISTENT);
  b.layer(vokb::make_record(gru_new, 0u, kH, 3 * kM, 0, 1),
          {pool, w, -1, r, -1, -1, b.planned({3 * kH}, F32), b.planned({3 * kH}, F32), b.planned({1}, F32)}, {h});
  const int ow = b.tensor({2, kH}, F32, ramp(2 * kH, 0.5f));
  const int ob = b.tensor({2}, F32, std::vector<float>{-4.0f, 4.0f});
  const int logits = b.planned({1, 2}, F32);
  b.layer(vokb::make_record(ip_new, 0u), {h, ow, ob}, {logits});
  const int scores = b.planned({1, 2}, F32);
  b.layer(vokb::make_record(logsoftmax_new, 0u, 1, 1), {logits}, {scores});
  b.inputs({feat});
  b.outputs({scores});
  const std::vector<uint8_t> net = b.finish();
  EXPECT_FALSE(net.empty()) << b.error();
  vokb::Vok5Params params;
  params.keyword_frames = 20;
  params.anchors[0][0] = -30.0f, params.anchors[0][1] = -20.0f, params.anchors[0][2] = -10.0f;
  return net.empty() ? net : vokb::vok5_container(net, params);
}

// Under the sanitizers the models still run (their processing is checked for memory faults);
// only the count is left out.
TEST(Vok5Allocation, ProcessingAudioAllocatesNothing) {
#if VOK_COUNT_ALLOCATIONS
  // The interposition itself must work, or a zero below would prove nothing.
  g_calls = 0;
  g_armed = true;
  void* probe = malloc(16);
  g_armed = false;
  free(probe);
  ASSERT_EQ(g_calls, 1);
#endif
  Vok5ModelOptions opts;
  opts.info = R"({"name":"alloc"})";
  const std::vector<uint8_t> dense = vok5_test_model(opts);
  ASSERT_FALSE(dense.empty());
  const std::vector<uint8_t> streaming = streaming_model();
  ASSERT_FALSE(streaming.empty());
  for (const auto* blob : {&dense, &streaming}) {
    SCOPED_TRACE(blob == &dense ? "dense model" : "streaming Conv, MaxPool and GRU");
    long detections = 0;
    const long calls = processing_allocations(*blob, &detections);
    EXPECT_GT(detections, 0);  // the path through detection and reset was taken
#if VOK_COUNT_ALLOCATIONS
    EXPECT_EQ(calls, 0);
#else
    (void)calls;
#endif
  }
#if !VOK_COUNT_ALLOCATIONS
  GTEST_SKIP() << "the sanitizer's allocator is in place: allocations not counted";
#endif
}

}  // namespace
