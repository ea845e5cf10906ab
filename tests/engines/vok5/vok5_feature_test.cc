// Mel front end: call patterns of vok5_feature_process, the FFTs against a direct DFT, the
// constant tables against the rules they come from, and whole frames against a plain
// double-precision reference of the pipeline.
#include "engines/vok5/vok5_feature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/log_capture.h"

namespace {

// Checks the mel front end against references computed inside the tests, so no recorded output is
// needed. Frontend wraps the product calls in sample and float counts, while noise supplies
// repeatable input. The direct DFT judges the product FFTs through snr_db and also feeds
// reference_mel, the double-precision pipeline that whole frames are compared with. That pipeline
// reads the product's own window and filter tables, so a wrong table entry would pass there; the
// table tests close that gap by rebuilding the entries from formulas.
constexpr double kPi = 3.14159265358979323846;
using cd = std::complex<double>;

// Samples cover the full int16 range, both extremes included. The same seed gives the same stream
// within one standard library, but the distribution's mapping may differ between libraries, so
// expectations must not depend on particular sample values.
std::vector<int16_t> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(d(rng));
  return v;
}

// Direct DFT in double precision.
std::vector<cd> dft(const std::vector<cd>& x) {
  const size_t n = x.size();
  std::vector<cd> X(n);
  for (size_t k = 0; k < n; ++k) {
    cd acc = 0;
    // Reducing k * t modulo n keeps the angle within one turn, which changes nothing
    // mathematically but avoids the rounding error of large arguments to the sine and cosine.
    for (size_t t = 0; t < n; ++t) acc += x[t] * std::polar(1.0, -2.0 * kPi * static_cast<double>((k * t) % n) / n);
    X[k] = acc;
  }
  return X;
}

// Signal-to-error ratio in dB of got against want over bins [0, count).
double snr_db(const std::vector<cd>& want, const float* got_interleaved, size_t count) {
  double sig = 0, err = 0;
  for (size_t k = 0; k < count; ++k) {
    const cd g(got_interleaved[2 * k], got_interleaved[2 * k + 1]);
    sig += std::norm(want[k]);
    err += std::norm(want[k] - g);
  }
  // An exact match would divide by zero, so it reports 300 dB, well above the 120 dB the tests ask
  // for. 120 dB means the error power is below 1e-12 of the signal power.
  return err == 0 ? 300.0 : 10.0 * std::log10(sig / err);
}

// The whole pipeline in double: window, 512-point DFT, magnitude, filterbank.
std::vector<double> reference_mel(const int16_t* s) {
  // Starting from 512 zeros leaves entries 480 to 511 as the zero padding behind the 480 windowed
  // samples.
  std::vector<cd> x(kVok5FftSize, 0.0);
  for (int i = 0; i < kVok5FrameSamples; ++i) x[i] = s[i] / 32768.0 * vok5_hamming_window[i];
  const std::vector<cd> X = dft(x);
  std::vector<double> mel(kVok5MelBands);
  // Each band sums magnitudes, not powers, over its own run of bins. The weights of all bands lie
  // in one flat array, so the band's offset selects its weights and its start selects the first
  // bin.
  for (int m = 0; m < kVok5MelBands; ++m)
    for (int j = 0; j < vok5_mel_filter_len_40[m]; ++j)
      mel[m] += std::abs(X[vok5_mel_filter_start_40[m] + j]) * vok5_mel_filter_40[vok5_mel_filter_offset_40[m] + j];
  return mel;
}

// A front end in its own record, fed the way the engine feeds it.
struct Frontend {
  Vok_feature rec;
  // Init points this handle at rec in the same object, so a copied Frontend would go on using the
  // record of the one it was copied from.
  Vok_feature* f = nullptr;
  float out[kVok5MelBands] = {};
  Frontend() { EXPECT_EQ(vok5_feature_init(&f, nullptr, nullptr, &rec, sizeof rec), 0); }
  // Converts counts to the byte lengths the product takes: 4 per float and 2 per sample. Returns
  // the product's status: 0 when a frame was written to out, 2 when more samples are needed.
  int32_t call(const int16_t* in, uint32_t samples, uint32_t out_floats = kVok5MelBands) {
    return vok5_feature_process(f, out, in, out_floats * 4, samples * 2);
  }
};

// The buffer holds 480 samples and moves on by 160 per frame, and a call takes no more than 160.
// With 100-sample calls the fifth has room for only 80 and completes a frame; the next call shifts
// 160 out and adds 100 to reach 420, so the one after takes just 60.
TEST(Vok5Feature, CallPatterns) {
  struct Case {
    const char* name;
    uint32_t chunk;  // samples offered per call; the stream advances by num_consumed
    std::vector<int32_t> status;
    std::vector<uint32_t> consumed;
  };
  const Case cases[] = {
      {"160-sample calls", 160, {2, 2, 0, 0, 0}, {160, 160, 160, 160, 160}},
      {"100-sample calls", 100, {2, 2, 2, 2, 0, 2, 0}, {100, 100, 100, 100, 80, 100, 60}},
      {"400-sample calls take 160", 400, {2, 2, 0, 0}, {160, 160, 160, 160}},
      {"479-sample calls", 479, {2, 2, 0}, {160, 160, 160}},
      {"1-sample calls", 1, {2, 2}, {1, 1}},
  };
  const std::vector<int16_t> stream = noise(4000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frontend fe;
    size_t pos = 0;
    // The record's frame count starts at 2 after init, not at 0, and rises only when a frame is
    // produced.
    uint64_t frames = 2;
    for (size_t i = 0; i < c.status.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fe.call(stream.data() + pos, c.chunk), c.status[i]);
      EXPECT_EQ(fe.rec.num_consumed, c.consumed[i]);
      // Advance by what was taken, not by what was offered: a 400-sample call consumes 160, and
      // the other 240 must be offered again.
      pos += fe.rec.num_consumed;
      if (c.status[i] == 0) ++frames;
      EXPECT_EQ(fe.rec.frame_count, frames);
      // The buffer always holds the stream's latest samples.
      const size_t held = fe.rec.num_samples;
      // Must stop the test on failure, because pos - held below is unsigned and would wrap to a
      // huge offset.
      ASSERT_LE(held, pos);
      EXPECT_EQ(0, memcmp(fe.rec.samples, stream.data() + pos - held, held * 2));
    }
  }
}

// Any chunking of the stream gives bit for bit the frames of 160-sample calls.
TEST(Vok5Feature, ChunkingDoesNotChangeFrames) {
  const std::vector<int16_t> stream = noise(160 * 20, 8);
  auto frames = [&](auto next_chunk) {
    Frontend fe;
    std::vector<std::vector<float>> got;
    // The stream moves by num_consumed, so samples refused by one call begin the next. Chunks are
    // at least 1 sample, which keeps the loop advancing.
    for (size_t pos = 0; pos < stream.size(); pos += fe.rec.num_consumed) {
      const uint32_t n = std::min<uint32_t>(next_chunk(), static_cast<uint32_t>(stream.size() - pos));
      if (fe.call(stream.data() + pos, n) == 0) got.emplace_back(fe.out, fe.out + kVok5MelBands);
    }
    return got;
  };
  const auto whole = frames([] { return 160u; });
  // 3200 samples give (3200 - 480) / 160 + 1 = 18 full windows.
  ASSERT_EQ(whole.size(), 18u);
  const uint32_t seed = 9;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> size(1, 500);
  EXPECT_EQ(frames([&] { return size(rng); }), whole);
}

TEST(Vok5Feature, ZeroSampleCalls) {
  const std::vector<int16_t> stream = noise(480, 2);
  Frontend fe;
  EXPECT_EQ(fe.call(stream.data(), 0), 2);  // empty buffer: nothing to give
  EXPECT_EQ(fe.rec.num_consumed, 0u);
  // The third call fills the 480-sample buffer and yields the first frame, taking the count from 2
  // to 3. The repeated frame below counts as well, hence the 4.
  for (int i = 0; i < 3; ++i) fe.call(stream.data() + 160 * i, 160);
  float first[kVok5MelBands];
  memcpy(first, fe.out, sizeof first);
  // Clearing the output ensures that the later match comes from the second computation and not
  // from values left behind.
  memset(fe.out, 0, sizeof fe.out);
  // Full buffer: no shift, the same frame again, nothing consumed.
  EXPECT_EQ(fe.call(nullptr, 0), 0);
  EXPECT_EQ(fe.rec.num_consumed, 0u);
  EXPECT_EQ(fe.rec.num_samples, 480u);
  EXPECT_EQ(fe.rec.frame_count, 4u);
  EXPECT_EQ(0, memcmp(first, fe.out, sizeof first));
}

TEST(Vok5Feature, RefusesWrongOutputLengthAndNullRecord) {
  const std::vector<int16_t> stream = noise(480, 3);
  Frontend fe;
  fe.call(stream.data(), 160);
  for (uint32_t floats : {0u, 39u, 41u}) {
    SCOPED_TRACE(floats);
    LogCapture log;
    // A marker value: reading 0 afterwards proves that the refused call itself cleared the field,
    // so a caller advancing by num_consumed stays in place.
    fe.rec.num_consumed = 77;
    EXPECT_EQ(fe.call(stream.data() + 160, 160, floats), 5);
    EXPECT_EQ(fe.rec.num_consumed, 0u);
    EXPECT_EQ(fe.rec.num_samples, 160u);
    char want[128];
    snprintf(want, sizeof want, "Output length(%u) is not matched to the feature dimension(40)\n", floats);
    EXPECT_TRUE(log.has("Quill", want, 6)) << log.dump();
  }
  LogCapture log;
  EXPECT_EQ(vok5_feature_process(nullptr, fe.out, stream.data(), 160, 320), 1);
  EXPECT_TRUE(log.has("Quill", "Null vok5_feature pointer.\n", 6)) << log.dump();
  // Null buffers behind a length are refused instead of dereferenced.
  EXPECT_EQ(fe.call(nullptr, 160), 1);
  EXPECT_EQ(vok5_feature_process(fe.f, nullptr, stream.data(), 160, 320), 1);
  // None of the refused calls touched the buffered samples, so the stream can continue after an
  // error.
  EXPECT_EQ(fe.rec.num_samples, 160u);
}

TEST(Vok5Feature, InitChecksSizeAndReinitResets) {
  Vok_feature rec;
  // A recognisable pointer that must survive the failed init, showing that the handle is written
  // only on success.
  Vok_feature* handle = reinterpret_cast<Vok_feature*>(0x1234);
  {
    LogCapture log;
    EXPECT_EQ(vok5_feature_init(&handle, nullptr, nullptr, &rec, sizeof rec - 1), 5);
    EXPECT_EQ(handle, reinterpret_cast<Vok_feature*>(0x1234));
    EXPECT_TRUE(log.has("Quill", "Static memory size(5247) is not matched to the size of Vok_feature(5248)\n", 6))
        << log.dump();
  }
  // Fills the record with garbage so that the zeros and defaults checked next must have been set
  // by init.
  memset(&rec, 0xA5, sizeof rec);
  EXPECT_EQ(vok5_feature_init(&handle, nullptr, nullptr, &rec, sizeof rec), 0);
  EXPECT_EQ(handle, &rec);
  EXPECT_EQ(rec.frame_count, 2u);
  EXPECT_EQ(rec.skip_silence, 1);
  EXPECT_EQ(rec.num_samples, 0u);
  EXPECT_EQ(rec.mel[39], 0.0f);
  const std::vector<int16_t> stream = noise(480, 4);
  // Dirties the record before the reinit: 960 bytes offer 480 samples, of which one call takes
  // 160, leaving num_samples nonzero.
  vok5_feature_process(&rec, rec.mel, stream.data(), 160, 960);
  rec.skip_silence = 0;
  EXPECT_EQ(vok5_feature_reinit(&rec), 0);
  EXPECT_EQ(rec.num_samples, 0u);
  EXPECT_EQ(rec.skip_silence, 1);
  EXPECT_EQ(vok5_feature_reinit(nullptr), 1);
}

// Every frame equals the double-precision pipeline on samples 160 j .. 160 j + 479.
TEST(Vok5Feature, FramesMatchDoubleReference) {
  std::vector<int16_t> stream = noise(160 * 8, 5);
  // The tone begins at sample 800, so frames 0 to 2 are pure noise, frames 3 and 4 mix both, and
  // frame 5 is tone alone.
  for (size_t i = 160 * 5; i < stream.size(); ++i)  // then a loud tone
    stream[i] = static_cast<int16_t>(30000 * std::sin(2 * kPi * 1234.5 * i / 16000.0));
  Frontend fe;
  int frame = 0;
  for (size_t pos = 0; pos < stream.size(); pos += fe.rec.num_consumed) {
    if (fe.call(stream.data() + pos, 160) != 0) continue;
    SCOPED_TRACE(frame);
    const std::vector<double> want = reference_mel(stream.data() + 160 * frame);
    double peak = 0;
    for (double v : want) peak = std::max(peak, v);
    // The tolerance has a part set by the loudest band, since rounding error from a strong tone
    // reaches the quiet bands too, and a part relative to the band itself.
    for (int m = 0; m < kVok5MelBands; ++m)  // single-precision sums of about 500 terms
      EXPECT_NEAR(fe.out[m], want[m], 2e-6 * peak + 1e-5 * want[m]) << "band " << m;
    ++frame;
  }
  // Eight calls of 160 samples, of which the first two only fill the buffer.
  EXPECT_EQ(frame, 6);
  std::vector<int16_t> zeros(480, 0);
  Frontend silent;
  for (int i = 0; i < 3; ++i) silent.call(zeros.data() + 160 * i, 160);
  for (float v : silent.out) EXPECT_EQ(v, 0.0f);
}

TEST(Fft, MatchesDirectDft) {
  std::mt19937 rng(6);
  std::normal_distribution<float> d;
  // Up to 512 points the twiddles come from a table, above they are computed per butterfly.
  for (int32_t n = 2; n <= 2048; n *= 2) {
    SCOPED_TRACE(n);
    for (bool real : {true, false}) {
      std::vector<float> data(2 * n), scratch(2 * n);
      std::vector<cd> x(n);
      for (int32_t t = 0; t < n; ++t) {
        data[2 * t] = d(rng);
        data[2 * t + 1] = real ? 0.0f : d(rng);
        x[t] = cd(data[2 * t], data[2 * t + 1]);
      }
      const std::vector<cd> X = dft(x);
      fft(data.data(), n, scratch.data());
      // Complex input: bins 0..n/2 are the DFT, the rest mirrors them.
      const size_t valid = real ? n : n / 2 + 1;
      EXPECT_GT(snr_db(X, data.data(), valid), 120.0) << (real ? "real" : "complex");
      // The mirror is the complex conjugate and must be bit-exact. For complex input this means
      // the upper half is not the true DFT, so callers may use only bins 0 to n/2.
      for (int32_t j = 1; j < n / 2; ++j) {
        EXPECT_EQ(data[2 * (n - j)], data[2 * j]);
        EXPECT_EQ(data[2 * (n - j) + 1], -data[2 * j + 1]);
      }
    }
  }
  // Worked by hand: the inputs 3+i and 2-5i give the sum 5-4i and the difference 1+6i.
  float two[4] = {3, 1, 2, -5}, scratch[8];
  fft(two, 2, scratch);
  EXPECT_EQ(two[0], 5.0f);
  EXPECT_EQ(two[1], -4.0f);
  EXPECT_EQ(two[2], 1.0f);
  EXPECT_EQ(two[3], 6.0f);
  // Sizes that are not powers of two from 2 up are left alone.
  for (int32_t n : {-4, 0, 1, 3, 6}) {
    float data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    fft(data, n, scratch);
    EXPECT_EQ(data[0], 1.0f) << n;
    EXPECT_EQ(data[5], 6.0f) << n;
  }
}

TEST(Fft, RealFftIsTheZeroPaddedTransform) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  // data starts as zeros, which supplies both the imaginary parts and the padding from sample 480
  // to 511.
  std::vector<float> frame(480), bins(512), data(1024), scratch(1024);
  std::vector<cd> x(512, 0.0);
  for (int t = 0; t < 480; ++t) {
    frame[t] = d(rng);
    x[t] = frame[t];
    data[2 * t] = frame[t];
  }
  const std::vector<cd> X = dft(x);
  realfft(frame.data(), bins.data());
  EXPECT_GT(snr_db(X, bins.data(), 256), 120.0);
  fft(data.data(), 512, scratch.data());
  std::vector<cd> general(256);
  for (int k = 0; k < 256; ++k) general[k] = cd(data[2 * k], data[2 * k + 1]);
  // Also compares the two product transforms with each other, so a difference in bin order or
  // scaling between them would show.
  EXPECT_GT(snr_db(general, bins.data(), 256), 120.0);
}

TEST(Vok5Tables, HammingWindowFollowsItsRule) {
  for (int n = 0; n < kVok5FrameSamples; ++n) {
    // The window is rounded down to a multiple of 1/8192. At n = 0, 0.08 * 8192 = 655.36 becomes
    // 655. The peak falls between samples 239 and 240, so the largest entry is 8191/8192 and never
    // 1.
    const double q = std::floor(8192.0 * (0.54 - 0.46 * std::cos(2.0 * kPi * n / 479.0))) / 8192.0;
    char text[32];
    // The table holds decimals of seven significant digits, so the expected value takes the same
    // trip through text, which allows an exact comparison.
    snprintf(text, sizeof text, "%.7g", q);
    ASSERT_EQ(vok5_hamming_window[n], std::strtof(text, nullptr)) << n;
    ASSERT_EQ(vok5_hamming_window[n], vok5_hamming_window[479 - n]) << n;
  }
  const struct {
    int n, q;
  } telling[] = {{0, 655}, {1, 655}, {2, 656}, {3, 658}, {238, 8191}, {239, 8191}, {240, 8191}, {241, 8191}};
  for (auto t : telling) EXPECT_NEAR(vok5_hamming_window[t.n], t.q / 8192.0, 5e-8) << t.n;
}

TEST(Vok5Tables, MelFilterbankFollowsItsRule) {
  const uint32_t start[] = {1,  2,  3,  5,  7,  9,  10, 13, 15,  17,  20,  22,  25,  28,  31,  34,  38,  42,  46,  50,
                            55, 60, 65, 70, 76, 82, 89, 96, 103, 111, 120, 129, 138, 148, 159, 171, 183, 196, 210, 224};
  const int32_t len[] = {2,  3,  4,  4,  3,  4,  5,  4,  5,  5,  5,  6,  6,  6,  7,  8,  8,  8,  9,  10,
                         10, 10, 11, 12, 13, 14, 14, 15, 17, 18, 18, 19, 21, 23, 24, 25, 27, 28, 30, 33};
  const double mel_hi = 1127.0 * std::log(1.0 + 8000.0 / 700.0);
  double edge[42];
  // 42 edges equally spaced on the mel scale serve 40 triangles: band m rises from edge m to edge
  // m + 1 and falls to edge m + 2, so neighbours overlap.
  for (int i = 0; i < 42; ++i) edge[i] = 700.0 * (std::exp(mel_hi * i / 41.0 / 1127.0) - 1.0);
  edge[0] = 0.0;
  // Pinned because the trip through log and exp may land slightly off 8000, and bin 256 at exactly
  // 8000 Hz must still satisfy f <= hi for the last band.
  edge[41] = 8000.0;
  int32_t offset = 0;
  for (int m = 0; m < kVok5MelBands; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(vok5_mel_filter_start_40[m], start[m]);
    EXPECT_EQ(vok5_mel_filter_len_40[m], len[m]);
    // The bands' weights are packed without gaps, so each offset is the sum of the lengths before
    // it.
    EXPECT_EQ(vok5_mel_filter_offset_40[m], offset);
    for (int j = 0; j < len[m]; ++j) {
      // One bin is 16000 / 512 = 31.25 Hz wide.
      const double f = 31.25 * (start[m] + j);
      const double lo = edge[m], mid = edge[m + 1], hi = edge[m + 2];
      // The support is open below and closed above. Bin 0 therefore lies outside band 0, while a
      // bin exactly on the upper edge is stored with weight 0.
      ASSERT_TRUE(lo < f && f <= hi) << j;
      // For band 0 at bin 1, the edges are 0 and about 44.37 Hz, so the rising side gives 31.25 /
      // 44.37, about 0.7042.
      const double w = f <= mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid);
      char text[32];
      snprintf(text, sizeof text, "%.6f", w);
      EXPECT_EQ(vok5_mel_filter_40[offset + j], std::strtof(text, nullptr)) << j;
    }
    // The bins just outside the support are not covered.
    EXPECT_FALSE(31.25 * (start[m] - 1) > edge[m]);
    EXPECT_FALSE(31.25 * (start[m] + len[m]) <= edge[m + 2]);
    offset += len[m];
  }
  EXPECT_EQ(offset, kVok5MelWeights);
  // Telling rows.
  EXPECT_EQ(vok5_mel_filter_40[0], 0.704240f);
  // Bin 2 lies on the falling side of band 0 and the rising side of band 1, so this weight and the
  // next add up to 1.
  EXPECT_NEAR(vok5_mel_filter_40[1], 0.6159, 5e-5);
  EXPECT_NEAR(vok5_mel_filter_40[2], 0.3841, 5e-5);
  EXPECT_NEAR(vok5_mel_filter_40[3], 0.9564, 5e-5);
  EXPECT_NEAR(vok5_mel_filter_40[4], 0.3336, 5e-5);
  EXPECT_EQ(vok5_mel_filter_40[kVok5MelWeights - 1], 0.0f);  // filter 39 at bin 256, 8000 Hz
}

}  // namespace
