// Sixteen module instances in sixteen threads, each on its own copy of the keyword model and
// each hearing different audio (the keyword sample rotated and repeated to a minute), driven
// as vokrun drives the module: 10 ms buffers, get_param 7 after each, reset after each
// detection. Every instance must report exactly what one instance alone reports for the same
// audio. Costly, so it runs only in sanitizer builds, where it looks for races on shared state
// and for memory errors that only long runs reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/alloc.h"
#include "platform/log.h"
#include "vok/dorn_v2.h"

#if defined(__SANITIZE_ADDRESS__)
#define VOK_SOAK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_SOAK 1
#endif
#endif

namespace {

constexpr int kThreads = 16;
constexpr size_t kRate = 16000;
constexpr size_t kBufferSamples = 160;
constexpr size_t kSeconds = 60;

#if defined(VOK_SOAK)

// VOK_TEST_DATA_DIR is <root>/tests/data (which need not exist).
std::string root() { return std::filesystem::path(VOK_TEST_DATA_DIR).parent_path().parent_path().string(); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The samples of a 16 kHz mono 16-bit PCM WAV file; empty if the file is anything else.
std::vector<int16_t> read_wav(const std::string& path) {
  const std::vector<uint8_t> f = read_file(path);
  if (f.size() < 12 || memcmp(f.data(), "RIFF", 4) != 0 || memcmp(f.data() + 8, "WAVE", 4) != 0) return {};
  bool pcm16 = false;
  for (size_t at = 12; at + 8 <= f.size();) {
    const uint32_t size = le32(f.data() + at + 4);
    const uint8_t* body = f.data() + at + 8;
    if (size > f.size() - at - 8) return {};
    if (memcmp(f.data() + at, "fmt ", 4) == 0 && size >= 16)
      pcm16 = le16(body) == 1 && le16(body + 2) == 1 && le32(body + 4) == kRate && le16(body + 14) == 16;
    if (memcmp(f.data() + at, "data", 4) == 0) {
      if (!pcm16) return {};
      std::vector<int16_t> s(size / 2);
      for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(le16(body + 2 * i));
      return s;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

struct Detection {
  size_t end_sample;  // end of the buffer that brought it
  int32_t start_frame, end_frame;
  uint32_t level;
  bool operator==(const Detection&) const = default;
};

struct Outcome {
  std::vector<Detection> detections;
  std::string error;  // the first failing call, if any
};

// One instance over `audio` on its own copy of `model`, exactly as vokrun runs it.
Outcome run_instance(const std::vector<uint8_t>& model, const std::vector<int16_t>& audio) {
  Outcome out;
  std::vector<uint8_t> blob(model);
  dorn_v2_module m;
  memset(&m, 0xA5, sizeof m);
  dorn_v2_property p{DORN_V2_PROPERTY_MODEL, 0, {blob.data(), static_cast<uint32_t>(blob.size()),
                                                 static_cast<uint32_t>(blob.size())}};
  dorn_v2_property_list list{1, 0, &p};
  if (dorn_v2_init(&m, &list) != 0) return {{}, "init"};
  const dorn_v2_vtbl* ops = m.vtbl;
  std::vector<int16_t> buffer(kBufferSamples);
  for (size_t pos = 0; pos < audio.size() && out.error.empty(); pos += kBufferSamples) {
    const size_t n = std::min(kBufferSamples, audio.size() - pos);
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(pos), n, buffer.begin());
    dorn_v2_buffer b{buffer.data(), static_cast<uint32_t>(n * 2), static_cast<uint32_t>(n * 2)};
    dorn_v2_stream s{};
    s.buffers = &b;
    s.num_buffers = 1;
    dorn_v2_stream* in[1] = {&s};
    uint32_t record[7] = {};
    dorn_v2_buffer reply{record, sizeof record, sizeof record};
    if (ops->process(&m, in, nullptr) != 0) out.error = "process at sample " + std::to_string(pos);
    else if (ops->get_param(&m, DORN_V2_PARAM_DETECTION, nullptr, &reply) != 0)
      out.error = "get_param 7 at sample " + std::to_string(pos);
    else if (record[2] != 0) {
      out.detections.push_back({pos + n, static_cast<int32_t>(record[4]), static_cast<int32_t>(record[5]), record[3]});
      dorn_v2_buffer none{nullptr, 0, 0};
      if (ops->set_param(&m, DORN_V2_PARAM_RESET, nullptr, &none) != 0)
        out.error = "reset at sample " + std::to_string(pos);
    }
  }
  if (ops->end(&m) != 0 && out.error.empty()) out.error = "end";
  return out;
}

#endif  // VOK_SOAK

TEST(Soak, SixteenInstancesInThreadsMatchOneInstanceAlone) {
#ifndef VOK_SOAK
  GTEST_SKIP() << "runs in sanitizer builds only";
#else
  const std::vector<uint8_t> model = read_file(root() + "/data/computer/computer.bin");
  const std::vector<int16_t> sample = read_wav(root() + "/data/computer/sample.wav");
  ASSERT_FALSE(model.empty());
  ASSERT_FALSE(sample.empty()) << "data/computer/sample.wav is not 16 kHz mono 16-bit PCM";
  platform_log_set_quiet(true);

  // Thread k hears the sample from a point 3.7 k seconds in, over and over, for a minute.
  std::vector<std::vector<int16_t>> audio(kThreads, std::vector<int16_t>(kSeconds * kRate));
  for (int k = 0; k < kThreads; ++k)
    for (size_t i = 0; i < audio[k].size(); ++i) audio[k][i] = sample[(i + k * 59200) % sample.size()];

  std::vector<Outcome> alone(kThreads), together(kThreads);
  for (int k = 0; k < kThreads; ++k) {
    alone[k] = run_instance(model, audio[k]);
    ASSERT_EQ(alone[k].error, "") << "thread " << k << " alone";
    ASSERT_FALSE(alone[k].detections.empty()) << "thread " << k << ": the keyword was never found";
  }
  const long live = platform_alloc_live();
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] { together[k] = run_instance(model, audio[k]); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(platform_alloc_live(), live);

  for (int k = 0; k < kThreads; ++k) {
    SCOPED_TRACE("thread " + std::to_string(k));
    EXPECT_EQ(together[k].error, "");
    ASSERT_EQ(together[k].detections.size(), alone[k].detections.size());
    for (size_t i = 0; i < alone[k].detections.size(); ++i) {
      const Detection &a = alone[k].detections[i], &t = together[k].detections[i];
      EXPECT_EQ(t, a) << "detection " << i << ": at sample " << t.end_sample << " frames " << t.start_frame << "-"
                      << t.end_frame << " level " << t.level << ", alone at sample " << a.end_sample << " frames "
                      << a.start_frame << "-" << a.end_frame << " level " << a.level;
    }
  }
#endif
}

}  // namespace
