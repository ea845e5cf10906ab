// MFCC extractor: the constant tables against their rules, the state records and queries,
// the call patterns of every mode and revision (gate, buffer filling, the cepstral ring), every
// mode against the double-precision reference (tests/ref/mfcc_ref.h), the deltas and the float
// spectral helpers.
#include "frontend/mfcc/mfcc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frontend/mfcc/mfcc_tables.h"
#include "frontend/tables.h"
#include "ref/mfcc_ref.h"
#include "support/log_capture.h"

namespace {

using mfcc_ref::Rev;

// A value of a rule as stored: written with seven significant digits, read back as a float.
float seven_digits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return std::strtof(buf, nullptr);
}

double mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

// ---- Tables ----

TEST(MfccTables, TwentyTwoChannelFilterbankFollowsItsRule) {
  const uint32_t start[22] = {1, 3, 6, 9, 13, 17, 21, 26, 32, 38, 45, 53, 62, 71, 82, 94, 107, 122, 139, 158, 179, 202};
  const int32_t len[22] = {5, 6, 7, 8, 8, 9, 11, 12, 13, 15, 17, 18, 20, 23, 25, 28, 32, 36, 40, 44, 49, 54};
  int32_t offset = 0;
  for (int m = 0; m < 22; ++m) {
    EXPECT_EQ(mel_filter_start[m], start[m]) << m;
    EXPECT_EQ(mel_filter_len[m], len[m]) << m;
    EXPECT_EQ(mel_filter_offset[m], offset) << m;
    offset += len[m];
  }
  EXPECT_EQ(offset, 480);
  EXPECT_EQ(mel_filter_start[21] + mel_filter_len[21] - 1, 255u);

  // Per bin: lo(k) and q(k) from the centres, with the six corrected bins one more.
  const double top = mel(8000.0);
  auto centre = [&](int j) { return j < 0 ? 0.0 : j >= 22 ? top : (j + 1) * top / 23.0; };
  struct Fix {
    int bin, q;
  };
  const Fix fixes[] = {{103, 9150}, {161, 26526}, {197, 5692}, {203, 30391}, {209, 22534}, {249, 7616}};
  EXPECT_EQ(filter_bank_indices[0], -2);
  EXPECT_EQ(mel_weights[0], 0.0f);
  std::vector<std::vector<float>> expect(22);
  for (int k = 1; k < 256; ++k) {
    const double u = mel(31.25 * k);
    int lo = -1;
    for (int j = 0; j < 22; ++j)
      if (centre(j) < u) lo = j;
    int q = static_cast<int>(std::floor(32768.0 * (centre(lo + 1) - u) / (centre(lo + 1) - centre(lo))));
    for (const Fix& f : fixes)
      if (f.bin == k) {
        EXPECT_EQ(q + 1, f.q) << "bin " << k;
        q = f.q;
      }
    EXPECT_EQ(filter_bank_indices[k], lo) << "bin " << k;
    EXPECT_EQ(mel_weights[k], seven_digits(q / 32768.0)) << "bin " << k;
    if (lo >= 0) expect[lo].push_back(seven_digits(q / 32768.0));
    if (lo + 1 < 22) expect[lo + 1].push_back(seven_digits((32768 - q) / 32768.0));
  }
  for (int m = 0; m < 22; ++m) {
    ASSERT_EQ(static_cast<int32_t>(expect[m].size()), mel_filter_len[m]) << m;
    for (int j = 0; j < mel_filter_len[m]; ++j)
      EXPECT_EQ(mel_filter[mel_filter_offset[m] + j], expect[m][j]) << "channel " << m << " weight " << j;
  }
}

TEST(MfccTables, DctLifterWindowAndFortyChannels) {
  for (int i = 1; i <= 12; ++i)
    for (int j = 0; j < 22; ++j)
      EXPECT_EQ(dct_table[(i - 1) * 22 + j],
                seven_digits(std::trunc(32768.0 * std::sqrt(2.0 / 22.0) * std::cos(M_PI * i * (j + 0.5) / 22.0)) /
                             32768.0))
          << i << "," << j;
  for (int i = 1; i <= 12; ++i)
    EXPECT_EQ(cepstrum_weights[i - 1], seven_digits(std::floor(2048.0 * (1.0 + 11.0 * std::sin(M_PI * i / 22.0))) / 2048.0));
  EXPECT_EQ(cepstrum_weights[0], 2.565430f);  // 5254 / 2048 with seven digits
  EXPECT_EQ(cepstrum_weights[10], 12.0f);
  // The window and the 40-channel bank are the mel front end's.
  EXPECT_EQ(memcmp(hamming_window, vok5_hamming_window, sizeof hamming_window), 0);
  EXPECT_EQ(memcmp(mel_filter_40, vok5_mel_filter_40, sizeof mel_filter_40), 0);
  EXPECT_EQ(memcmp(mel_filter_start_40, vok5_mel_filter_start_40, sizeof mel_filter_start_40), 0);
  EXPECT_EQ(memcmp(mel_filter_offset_40, vok5_mel_filter_offset_40, sizeof mel_filter_offset_40), 0);
  EXPECT_EQ(memcmp(mel_filter_len_40, vok5_mel_filter_len_40, sizeof mel_filter_len_40), 0);
  // Trained PCEN parameters: the ends of each list.
  EXPECT_EQ(table_pcen_alpha[0], 0.7182071f);
  EXPECT_EQ(table_pcen_delta[0], 0.99830943f);
  EXPECT_EQ(table_pcen_r[37], 1.0841373f);
  for (const float* t : {table_pcen_alpha, table_pcen_delta, table_pcen_r}) EXPECT_EQ(t[39], 1.0f);
}

TEST(MfccTables, EveryRevisionHasTheSameContents) {
  struct Copies {
    const char* name;
    const void* none;
    const void* v2p1;
    const void* v1;
    size_t bytes;
  };
#define COPIES(t) {#t, t, t##_v2p1, t##_v1, sizeof t}
  const Copies copies[] = {COPIES(hamming_window),      COPIES(mel_filter_40),    COPIES(mel_filter_start_40),
                           COPIES(mel_filter_offset_40), COPIES(mel_filter_len_40), COPIES(mel_filter),
                           COPIES(mel_filter_start),    COPIES(mel_filter_offset), COPIES(mel_filter_len),
                           COPIES(filter_bank_indices), COPIES(mel_weights),      COPIES(dct_table),
                           COPIES(cepstrum_weights),    COPIES(table_pcen_alpha), COPIES(table_pcen_delta),
                           COPIES(table_pcen_r)};
#undef COPIES
  for (const Copies& c : copies) {
    EXPECT_EQ(memcmp(c.none, c.v2p1, c.bytes), 0) << c.name;
    EXPECT_EQ(memcmp(c.none, c.v1, c.bytes), 0) << c.name;
  }
}

// ---- The three revisions behind one interface ----

struct Cur {
  static constexpr Rev kRev = Rev::kCurrent;
  using S = MfccState;
  static int32_t init(S* s) { return mfcc_init(s); }
  static int32_t process(S* s, const int16_t* x, float* out) { return mfcc_process(s, x, out); }
  static int32_t dim(const S* s) { return mfcc_get_feature_dim(s); }
};
struct V2 {
  static constexpr Rev kRev = Rev::kV2P1;
  using S = MfccState;
  static int32_t init(S* s) { return mfcc_init_v2p1(s); }
  static int32_t process(S* s, const int16_t* x, float* out) { return mfcc_process_v2p1(s, x, out); }
  static int32_t dim(const S* s) { return mfcc_get_feature_dim_v2p1(s); }
};
struct V1 {
  static constexpr Rev kRev = Rev::kV1;
  using S = MfccState_V1;
  static int32_t init(S* s) { return mfcc_init_v1(s); }
  static int32_t process(S* s, const int16_t* x, float* out) { return mfcc_process_v1(s, x, out); }
};

// A zeroed, initialised state of revision R in 8-byte aligned storage. Mode 2 of the current
// revisions gets the legacy models' parameters (delta^r computed here).
template <class R>
struct State {
  std::vector<uint64_t> storage = std::vector<uint64_t>(sizeof(typename R::S) / 8 + 1, 0);
  typename R::S* s = reinterpret_cast<typename R::S*>(storage.data());
  State(int32_t mode, int32_t threshold) {
    s->mode = mode;
    s->silence_threshold = threshold;
    if constexpr (R::kRev != Rev::kV1) {
      for (int c = 0; c < 40; ++c) {
        s->pcen_alpha[c] = table_pcen_alpha[c];
        s->pcen_delta[c] = table_pcen_delta[c];
        s->pcen_r[c] = table_pcen_r[c];
        s->pcen_delta_r[c] = std::pow(table_pcen_delta[c], table_pcen_r[c]);
      }
    }
    EXPECT_EQ(R::init(s), 0);
  }
  mfcc_ref::Pcen pcen() const {
    mfcc_ref::Pcen p;
    for (int c = 0; c < 40; ++c) {
      p.alpha.push_back(table_pcen_alpha[c]);
      p.delta.push_back(table_pcen_delta[c]);
      p.r.push_back(table_pcen_r[c]);
      p.delta_r.push_back(R::kRev == Rev::kV1 ? std::pow(double(table_pcen_delta[c]), double(table_pcen_r[c]))
                                              : double(std::pow(table_pcen_delta[c], table_pcen_r[c])));
    }
    return p;
  }
};

// Noise and a tone, loud enough for every gate.
std::vector<int16_t> test_signal(size_t n, uint32_t seed, int amplitude = 3000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(d(rng) + static_cast<int>(1000.0 * std::sin(0.07 * static_cast<double>(i))));
  return v;
}

int expected_dim(Rev rev, int mode) {
  const int dims[] = {38, 40, 40, 40, 514, 512};
  return dims[mode >= 1 && mode <= mfcc_ref::last_mode(rev) ? mode : 0];
}

template <class R>
class MfccRevisions : public testing::Test {};
using Revisions = testing::Types<Cur, V2, V1>;
TYPED_TEST_SUITE(MfccRevisions, Revisions);

// Returns per call: modes 1-5 give their first frame at the third call, mode 0 (and every mode
// the revision lacks) at the seventh, describing the samples of calls 1 to 3. Nothing is
// written past the mode's output length.
TYPED_TEST(MfccRevisions, CallPatternsOfEveryMode) {
  using R = TypeParam;
  const std::vector<int16_t> x = test_signal(160 * 12, 7);
  for (int mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    State<R> st(mode, 0);
    const int dim = expected_dim(R::kRev, mode);
    const int first = dim == 38 ? 6 : 2;  // zero-based call of the first output
    for (int call = 0; call < 12; ++call) {
      std::vector<float> out(600, std::numeric_limits<float>::quiet_NaN());
      const int32_t r = R::process(st.s, x.data() + 160 * call, out.data());
      EXPECT_EQ(r, call < first ? 2 : 0) << "call " << call + 1;
      for (int i = dim; i < 600; ++i) ASSERT_TRUE(std::isnan(out[i])) << "written past the output at " << i;
      if (r == 0) {
        for (int i = 0; i < dim; ++i) ASSERT_FALSE(std::isnan(out[i])) << i;
        if (dim == 514) {
          EXPECT_EQ(out[512], 0.0f);
          EXPECT_EQ(out[513], 0.0f);
        }
      } else {
        EXPECT_TRUE(std::isnan(out[0]));
      }
    }
  }
}

// The gate drops blocks whose truncated RMS does not exceed the threshold (10: digital
// silence, a constant 10) and closes for good at the first louder one (a constant 11), which
// is buffered; the third buffered block gives the first frame.
TYPED_TEST(MfccRevisions, LeadingSilenceGate) {
  using R = TypeParam;
  State<R> st(1, 10);
  const std::vector<int16_t> zeros(160, 0), ten(160, 10), eleven(160, 11);
  const std::vector<int16_t> loud = test_signal(160, 3);
  std::vector<float> out(600);
  const std::vector<const std::vector<int16_t>*> calls = {&zeros, &ten, &zeros, &eleven, &zeros, &loud, &zeros};
  const int32_t want[] = {2, 2, 2, 2, 2, 0, 0};
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(R::process(st.s, calls[i]->data(), out.data()), want[i]) << i;
  EXPECT_EQ(st.s->discarded_frames, 3);
  EXPECT_EQ(st.s->skip_silence, 0u);
  if constexpr (R::kRev == Rev::kV1) {
    EXPECT_EQ(mfcc_get_discarded_frames_v1(st.s), 3);
  } else {
    EXPECT_EQ(mfcc_get_discarded_frames(st.s), 3);
    EXPECT_EQ(mfcc_get_duration(st.s), (1 + 1 + 3 + 2) * 10);  // frame_index 1 after two frames
  }
}

// Every mode of every revision against the double-precision reference, over 20 calls.
TYPED_TEST(MfccRevisions, EveryModeMatchesTheDoubleReference) {
  using R = TypeParam;
  const std::vector<int16_t> x = test_signal(160 * 20, 11);
  for (int mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    State<R> st(mode, 5);
    mfcc_ref::Extractor ref(R::kRev, mode, 5, st.pcen());
    const int dim = expected_dim(R::kRev, mode);
    for (int call = 0; call < 20; ++call) {
      std::vector<float> out(600, 0.0f);
      std::vector<double> want;
      const int32_t r = R::process(st.s, x.data() + 160 * call, out.data());
      ASSERT_EQ(r, ref.process(x.data() + 160 * call, &want)) << "call " << call;
      if (r != 0) continue;
      ASSERT_EQ(static_cast<int>(want.size()), dim);
      double scale = 0.0;
      for (double v : want) scale = std::max(scale, std::abs(v));
      for (int i = 0; i < dim; ++i) {
        // Relative to the frame's largest value: the FFT's rounding is relative to the
        // spectrum as a whole, not to each bin.
        const double err = std::abs(out[i] - want[i]) / std::max(scale, 1.0);
        ASSERT_LE(err, 1e-5) << "call " << call << " value " << i << ": " << out[i] << " vs " << want[i];
      }
    }
  }
}

// Mode 1 on an all-zero window after the gate has closed: minus infinity in every channel (no
// floor); revision 1 floors its logarithms at 0.
TYPED_TEST(MfccRevisions, LogMelOfSilenceAfterTheGate) {
  using R = TypeParam;
  State<R> st(1, 0);
  const std::vector<int16_t> loud = test_signal(160, 5), zeros(160, 0);
  std::vector<float> out(40);
  EXPECT_EQ(R::process(st.s, loud.data(), out.data()), 2);
  for (int i = 0; i < 4; ++i) R::process(st.s, zeros.data(), out.data());
  for (float v : out) {
    if (R::kRev == Rev::kV1)
      EXPECT_EQ(v, 0.0f);
    else
      EXPECT_EQ(v, -std::numeric_limits<float>::infinity());
  }
}

// ---- Records and queries ----

TEST(MfccState, ConstructorLoaderAndInit) {
  uint32_t size = 0;
  EXPECT_EQ(mfcc_new(nullptr, &size, 1, 2), nullptr);
  EXPECT_EQ(size, 10720u);
  std::vector<uint64_t> mem(10720 / 8 + 4, ~0ull);
  size = 10719;
  EXPECT_EQ(mfcc_new(mem.data(), &size, 1, 2), nullptr);
  EXPECT_EQ(size, 10720u);
  size = 20000;
  MfccState* s = mfcc_new_v2p1(mem.data(), &size, 4, 9);
  ASSERT_EQ(s, reinterpret_cast<MfccState*>(mem.data()));
  EXPECT_EQ(size, 10720u);
  EXPECT_EQ(s->mode, 4);
  EXPECT_EQ(s->silence_threshold, 9);
  EXPECT_EQ(s->samples[479], 0.0f);
  EXPECT_EQ(mem[10720 / 8], ~0ull) << "nothing past the record";

  uint8_t* cursor = reinterpret_cast<uint8_t*>(mem.data());
  EXPECT_EQ(mfcc_load(&cursor), s);
  EXPECT_EQ(cursor, reinterpret_cast<uint8_t*>(mem.data()) + 10720);
  cursor = reinterpret_cast<uint8_t*>(mem.data());
  EXPECT_EQ(reinterpret_cast<uint8_t*>(mfcc_new_v1(&cursor)), reinterpret_cast<uint8_t*>(mem.data()));
  EXPECT_EQ(cursor, reinterpret_cast<uint8_t*>(mem.data()) + 8664);

  // Init: counters, and the FFT input on the work region's first 2048-byte boundary wherever
  // the record lies.
  std::vector<uint64_t> big(3 * 10720 / 8, 0);
  for (size_t shift : {0, 8, 1000, 2040, 2048}) {
    SCOPED_TRACE(shift);
    auto* t = reinterpret_cast<MfccState*>(reinterpret_cast<uint8_t*>(big.data()) + shift);
    t->ring_index = 5;
    t->frame_index = 7;
    t->discarded_frames = 3;
    EXPECT_EQ(mfcc_init(t), 0);
    EXPECT_EQ(t->skip_silence, 1u);
    EXPECT_EQ(t->ring_index, 0);
    EXPECT_EQ(t->frame_index, -3);
    EXPECT_EQ(t->discarded_frames, 0);
    const uintptr_t w = reinterpret_cast<uintptr_t>(t->work_frame);
    EXPECT_EQ(w % 2048, 0u);
    EXPECT_GE(w, reinterpret_cast<uintptr_t>(t->work));
    EXPECT_LE(w + 2048, reinterpret_cast<uintptr_t>(t->work) + sizeof t->work);
  }
}

TEST(MfccState, ChannelsDimensionsAndDelays) {
  struct Row {
    int32_t mode;
    int32_t channels_cur, channels_v2p1, channels_v1;
    int32_t dim_cur, dim_v2p1;
    int32_t delay;
  };
  const Row rows[] = {{0, 22, 22, 22, 38, 38, 6}, {1, 40, 40, 40, 40, 40, 2},    {2, 40, 40, 40, 40, 40, 2},
                      {3, 40, 40, 22, 40, 40, 2}, {4, 514, 514, 22, 514, 514, 2}, {5, 512, 22, 22, 512, 0, 2},
                      {6, 22, 22, 22, 0, 0, 2},   {-1, 22, 22, 22, 0, 0, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE("mode " + std::to_string(r.mode));
    MfccState s{};
    MfccState_V1 v1{};
    s.mode = v1.mode = r.mode;
    mfcc_init(&s);
    EXPECT_EQ(s.num_channels, r.channels_cur);
    mfcc_init_v2p1(&s);
    EXPECT_EQ(s.num_channels, r.channels_v2p1);
    mfcc_init_v1(&v1);
    EXPECT_EQ(v1.num_channels, r.channels_v1);
    LogCapture log;
    EXPECT_EQ(mfcc_get_feature_dim(&s), r.dim_cur);
    EXPECT_EQ(mfcc_get_feature_dim_v2p1(&s), r.dim_v2p1);
    const int failures = (r.dim_cur == 0) + (r.dim_v2p1 == 0);
    EXPECT_EQ(static_cast<int>(log.messages("Quill").size()), failures) << log.dump();
    if (failures > 0) {
      EXPECT_TRUE(log.has("Quill", "assert(0) FAILED\n")) << log.dump();
    }
    EXPECT_EQ(mfcc_get_initial_delay(&s), r.delay);
    EXPECT_EQ(mfcc_get_initial_delay_v2p1(&s), r.delay);
    EXPECT_EQ(mfcc_get_initial_delay_v1(&v1), r.delay);
    EXPECT_EQ(mfcc_get_duration(&s), (-3 + 1 + 0 + r.delay) * 10);
  }
}

// ---- Deltas ----

TEST(MfccDeltas, RegressionOverTheRing) {
  MfccState s{};
  auto value = [](int slot, int col) { return static_cast<float>(slot * slot * 3 + col * 0.5); };
  // The ring starts at pcen_delta and runs on past the PCEN fields.
  auto cell = [&](int slot, int col) -> float& {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(&s) + offsetof(MfccState, pcen_delta))[slot * 39 + col];
  };
  for (int t = 0; t < 9; ++t)
    for (int c = 0; c < 39; ++c) cell(t, c) = value(t, c);
  auto formula = [&](int a, int b, int c, int d, int col) {
    return (((-(value(a, col) + value(a, col)) - value(b, col)) + value(c, col)) + (value(d, col) + value(d, col))) * 0.1f;
  };
  struct Case {
    bool wrapped;
    int t;
    int a, b, c, d;  // slots t-2, t-1, t+1, t+2 as used
  };
  const Case cases[] = {{true, 0, 7, 8, 1, 2}, {true, 8, 6, 7, 0, 1}, {true, -2, 5, 6, 8, 0},
                        {false, 0, 0, 0, 1, 2}, {false, 1, 0, 0, 2, 3}, {false, 4, 2, 3, 5, 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.wrapped) + " t=" + std::to_string(k.t));
    for (int c = 0; c < 39; ++c) cell((k.t + 9) % 9, c) = value((k.t + 9) % 9, c);
    if (k.wrapped)
      compute_delta(&s, k.t, 0, 13);
    else
      compute_delta_without_wrap_v2p1(&s, k.t, 0, 13);
    for (int col = 0; col < 13; ++col) EXPECT_EQ(cell((k.t + 9) % 9, 13 + col), formula(k.a, k.b, k.c, k.d, col)) << col;
    for (int col = 26; col < 39; ++col) EXPECT_EQ(cell((k.t + 9) % 9, col), value((k.t + 9) % 9, col)) << col;
  }
  // A column range that would leave the slot is not written.
  const float before = cell(0, 38);
  compute_delta(&s, 0, 0, 30);
  EXPECT_EQ(cell(0, 38), before);
}

// ---- Float helpers ----

TEST(MfccSpectralHelpers, PreemphasisMagnitudeAndPower) {
  for (auto* pre : {preemphasis_f, preemphasis_f_v2p1, preemphasis_f_v1}) {
    float x[4] = {1.0f, 2.0f, 4.0f, -1.0f};
    pre(x, 4);
    EXPECT_EQ(x[0], 0.03f);
    EXPECT_EQ(x[1], 2.0f - 0.97f * 1.0f);
    EXPECT_EQ(x[2], 4.0f - 0.97f * 2.0f);
    EXPECT_EQ(x[3], -1.0f - 0.97f * 4.0f);
  }
  const float in[6] = {3.0f, 4.0f, -1.0f, 0.0f, 0.0f, -2.0f};
  for (auto* mag : {complex_vector_mag_f, complex_vector_mag_f_v2p1, complex_vector_mag_f_v1}) {
    float out[3];
    mag(out, in, 3);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 2.0f);
  }
  for (auto* pow2 : {complex_vector_power_f, complex_vector_power_f_v2p1, complex_vector_power_f_v1}) {
    float out[3];
    pow2(out, in, 3);
    EXPECT_EQ(out[0], 25.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 4.0f);
  }
}

// compute_feature_stft on its own: the current window's bins, and the two zeros when the
// state has 514 channels.
TEST(MfccStft, ComputeFeatureStftFollowsTheChannelCount) {
  const std::vector<int16_t> x = test_signal(480, 2);
  for (int mode : {4, 5}) {
    State<Cur> st(mode, 0);
    std::vector<float> a(600, 1.0f), b(600, 1.0f);
    for (int i = 0; i < 3; ++i) mfcc_process(st.s, x.data() + 160 * i, a.data());
    EXPECT_EQ(compute_feature_stft(st.s, b.data()), 0);
    EXPECT_EQ(memcmp(a.data(), b.data(), 512 * sizeof(float)), 0);
    EXPECT_EQ(b[512], mode == 4 ? 0.0f : 1.0f);
  }
}

}  // namespace
