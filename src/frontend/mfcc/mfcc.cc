// The MFCC extractor's exported functions for the three runtime revisions: constructors and
// loaders of the state records, init, the queries, and mfcc_process over mfcc_core.h. Each
// revision's adapter only maps its record onto the core's field view.
//
// The FFT's input lies in the record (current and 2.1: on the work region's first 2048-byte
// boundary, which init also stores in `work_frame`; revision 1: `frame`), the spectrum in
// `spectrum`; the complex bins stay on the stack, so `bins` is not written.
#include "frontend/mfcc/mfcc.h"

#include <cmath>
#include <cstring>

#include "frontend/mfcc/mfcc_core.h"
#include "frontend/mfcc/mfcc_fields.h"
#include "quill/core/blob_reader.h"
#include "quill/core/quill_assert.h"

using mfcc_core::MfccFields;

namespace {

using mfcc_core::Revision;

// Turns a caller's buffer or a stored blob record into a running feature extractor and feeds it
// blocks of 160 samples. A record is obtained first, then init arms the silence gate and rewinds
// the counters, then each process call builds a field view and runs the shared core on it. The
// view mostly holds pointers, so the counters, sample history and ring that the core updates
// persist in the record between calls. The exported functions are thin wrappers that pick a
// revision and forward to the templates and helpers in the unnamed namespace.
constexpr uintptr_t kWorkAlign = 2048;

// The FFT input inside the work region: its first 2048-byte boundary (the region is 4096
// bytes, so 512 floats from there stay inside it wherever the record lies).
float* work_frame_of(MfccState* s) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(s->work);
  // The outer modulo keeps an already aligned region at offset 0 instead of 2048. With the record
  // itself on a 2048-byte boundary, `work` starts at 1968 and the offset is 80.
  return reinterpret_cast<float*>(s->work + ((kWorkAlign - a % kWorkAlign) % kWorkAlign));
}
// With 4-byte alignment the largest offset is 2044, so the 2048 bytes of input end at 4092 at the
// latest.
static_assert(sizeof(MfccState::work) >= kWorkAlign - 4 + 512 * sizeof(float), "the FFT input fits");

float* floats_at(void* record, size_t offset) {
  return reinterpret_cast<float*>(static_cast<uint8_t*>(record) + offset);
}

}  // namespace

MfccFields mfcc_fields_of(MfccState* s) {
  MfccFields f;
  f.mode = s->mode;
  f.silence_threshold = s->silence_threshold;
  f.skip_silence = &s->skip_silence;
  f.ring_index = &s->ring_index;
  f.frame_index = &s->frame_index;
  f.discarded_frames = &s->discarded_frames;
  f.samples = s->samples;
  // Computed from the record's present address on every call, not read from `work_frame`, so a
  // stored or moved record never supplies a stale pointer.
  f.frame = work_frame_of(s);
  f.spectrum = s->spectrum;
  // Shares storage with the PCEN exponents. This works because one mode is active per record: the
  // cepstral path uses it as `log_mel`, mode 2 as `pcen_alpha`.
  f.log_mel = s->pcen_alpha;
  // The ring takes 9 * 39 = 351 floats, far more than the 40 of `pcen_delta`, so the pointer is
  // formed from the record's base and an offset.
  f.ring = floats_at(s, offsetof(MfccState, pcen_delta));  // runs on past the PCEN fields
  f.pcen_alpha = s->pcen_alpha;
  f.pcen_delta = s->pcen_delta;
  f.pcen_r = s->pcen_r;
  f.pcen_delta_r = s->pcen_delta_r;
  f.pcen_smoother = s->pcen_smoother;
  return f;
}

MfccFields mfcc_fields_of(MfccState_V1* s) {
  MfccFields f;
  f.mode = s->mode;
  f.silence_threshold = s->silence_threshold;
  f.skip_silence = &s->skip_silence;
  f.ring_index = &s->ring_index;
  f.frame_index = &s->frame_index;
  f.discarded_frames = &s->discarded_frames;
  f.samples = s->samples;
  f.frame = s->frame;
  f.spectrum = s->spectrum;
  f.log_mel = s->mel;
  f.ring = floats_at(s, offsetof(MfccState_V1, tail));
  // These three are shared constant tables, reached through const pointers; only delta^r and the
  // smoother are per-record.
  f.pcen_alpha = table_pcen_alpha_v1;
  f.pcen_delta = table_pcen_delta_v1;
  f.pcen_r = table_pcen_r_v1;
  // The same bytes as `ring`. The core fills them at frame 0 in mode 2, while the cepstral path
  // uses them as ring slots.
  f.pcen_delta_r = floats_at(s, offsetof(MfccState_V1, tail));
  f.pcen_smoother = s->mel;
  return f;
}

namespace {

MfccState* state_new(void* buffer, uint32_t* size_inout, int32_t mode, int32_t silence_threshold) {
  if (size_inout == nullptr) return nullptr;
  // Doubles as a size query: a null or short buffer gets the required byte count back and no
  // record.
  if (buffer == nullptr || *size_inout < sizeof(MfccState)) {
    *size_inout = sizeof(MfccState);
    return nullptr;
  }
  // Zeroing does not replace init: `frame_index` would start at 0 and the gate would be open, so
  // the first call would already yield a frame made mostly of zeros.
  memset(buffer, 0, sizeof(MfccState));
  MfccState* s = static_cast<MfccState*>(buffer);
  s->mode = mode;
  s->silence_threshold = silence_threshold;
  *size_inout = sizeof(MfccState);
  return s;
}

// The record at the cursor, whose own size is its bound (these exported forms take no length);
// the cursor moves past it.
template <class State>
State* state_at(uint8_t** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  BlobReader r(*cursor, sizeof(State));
  State* s = nullptr;
  // Both steps must succeed before the cursor is written, so a failure leaves the caller's
  // position unchanged.
  if (!r.view_at(0, &s) || !r.seek(sizeof(State))) return nullptr;
  *cursor = r.here();
  return s;
}

// Restarts the stream without clearing samples, ring or smoother: three accepted blocks replace
// all 480 samples, the smoother is reseeded at frame 0, and the early deltas read only slots
// already refilled.
template <Revision R, class State>
int32_t state_init(State* s) {
  if (s == nullptr) return 1;
  s->skip_silence = 1;
  s->num_channels = mfcc_core::num_channels<R>(s->mode);
  // Must be reset together with `frame_index`. The unwrapped deltas of the first frames rely on
  // slot number and frame number being equal.
  s->ring_index = 0;
  // The core increments before testing, so the first two accepted blocks give -2 and -1 and no
  // output; the third gives 0, with the window full.
  s->frame_index = -3;
  s->discarded_frames = 0;
  // Revision 1 records have no such field; `if constexpr` drops the statement for them so the
  // template still compiles.
  if constexpr (R != Revision::kV1) s->work_frame = work_frame_of(s);
  return 0;
}

template <Revision R>
int32_t feature_dim(const MfccState* s) {
  if (s == nullptr) return 0;
  const int32_t d = mfcc_core::feature_dim<R>(s->mode);
  // A mode the revision lacks has dimension 0 and fails this check, although process would run it
  // on the cepstral path.
  QUILL_ASSERT_TEXT(d != 0, "0");
  return d;
}

template <class State>
int32_t initial_delay(const State* s) {
  // Counts accepted calls without output. Mode 0 first produces at frame 4, the seventh call; the
  // 40-channel and spectrum modes produce at frame 0, the third.
  return s != nullptr && s->mode == kMfccModeCepstra ? 6 : 2;
}

template <class State>
int32_t discarded(const State* s) {
  return s != nullptr ? s->discarded_frames : 0;
}

int32_t duration_ms(const MfccState* s) {
  if (s == nullptr) return 0;
  // Summed in 64 bits because both counters can reach INT32_MAX. In mode 1, 5 dropped and 100
  // accepted blocks give 97 + 1 + 5 + 2 = 105, or 1050 ms; right after init the terms cancel to 0.
  const int64_t frames = static_cast<int64_t>(s->frame_index) + 1 + s->discarded_frames + initial_delay(s);
  return static_cast<int32_t>(frames * 10);
}

template <Revision R, class State>
int32_t process(State* s, const int16_t* samples, float* out) {
  // The 1 for a null argument is distinct from the core's 0 (output written) and 2 (no output).
  if (s == nullptr || samples == nullptr || out == nullptr) return 1;
  MfccFields f = mfcc_fields_of(s);
  return mfcc_core::process<R>(f, samples, out);
}

void delta(MfccState* s, int32_t t, int32_t src, int32_t dst, bool wrapped) {
  if (s == nullptr) return;
  MfccFields f = mfcc_fields_of(s);
  if (wrapped)
    mfcc_core::delta_wrapped(f.ring, t, src, dst);
  else
    mfcc_core::delta_unwrapped(f.ring, t, src, dst);
}

int32_t feature_stft(MfccState* s, float* out) {
  if (s == nullptr || out == nullptr) return 1;
  MfccFields f = mfcc_fields_of(s);
  // Depends on init having stored `num_channels`: 514 adds the two closing zeros, so `out` needs
  // 514 floats, otherwise 512. The sample history is only read, so the stream does not advance.
  mfcc_core::stft(f, s->num_channels == 514, out);
  return 0;
}

void preemphasis(float* x, int32_t n) {
  if (x == nullptr || n < 1) return;
  // Runs downwards so that x[i - 1] is still the original sample; ascending order would feed
  // filtered values back in. {100, 200} becomes {3, 103}.
  for (int32_t i = n - 1; i >= 1; --i) x[i] = x[i] - 0.97f * x[i - 1];
  // Comes last because x[1] needs the original x[0]. The factor is 1 - 0.97, as if the sample
  // before the first were equal to it.
  x[0] *= 0.03f;
}

void complex_mag(float* out, const float* in, int32_t n) {
  if (out == nullptr || in == nullptr) return;
  // Reads 2n floats and writes n; (3, 4) gives 5. With n below 1 nothing is written.
  for (int32_t k = 0; k < n; ++k) out[k] = std::sqrt(in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1]);
}

void complex_power(float* out, const float* in, int32_t n) {
  if (out == nullptr || in == nullptr) return;
  for (int32_t k = 0; k < n; ++k) out[k] = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1];
}

}  // namespace

// ==== Current revision ====

MfccState* mfcc_new(void* buffer, uint32_t* size_inout, int32_t mode, int32_t silence_threshold) {
  return state_new(buffer, size_inout, mode, silence_threshold);
}
MfccState* mfcc_load(uint8_t** cursor) { return state_at<MfccState>(cursor); }
int32_t mfcc_init(MfccState* state) { return state_init<Revision::kCurrent>(state); }
int32_t mfcc_get_feature_dim(const MfccState* state) { return feature_dim<Revision::kCurrent>(state); }
int32_t mfcc_get_initial_delay(const MfccState* state) { return initial_delay(state); }
int32_t mfcc_get_discarded_frames(const MfccState* state) { return discarded(state); }
int32_t mfcc_get_duration(const MfccState* state) { return duration_ms(state); }
int32_t mfcc_process(MfccState* state, const int16_t* samples, float* out) {
  return process<Revision::kCurrent>(state, samples, out);
}
void compute_delta(MfccState* state, int32_t t, int32_t src_column, int32_t dst_column) {
  delta(state, t, src_column, dst_column, true);
}
void compute_delta_without_wrap(MfccState* state, int32_t t, int32_t src_column, int32_t dst_column) {
  delta(state, t, src_column, dst_column, false);
}
int32_t compute_feature_stft(MfccState* state, float* out) { return feature_stft(state, out); }

// ==== Revision 2.1 ====

MfccState* mfcc_new_v2p1(void* buffer, uint32_t* size_inout, int32_t mode, int32_t silence_threshold) {
  return state_new(buffer, size_inout, mode, silence_threshold);
}
MfccState* mfcc_load_v2p1(uint8_t** cursor) { return state_at<MfccState>(cursor); }
// Differs from the current revision only for mode 5, which gets 22 channels here instead of 512.
int32_t mfcc_init_v2p1(MfccState* state) { return state_init<Revision::kV2P1>(state); }
int32_t mfcc_get_feature_dim_v2p1(const MfccState* state) { return feature_dim<Revision::kV2P1>(state); }
int32_t mfcc_get_initial_delay_v2p1(const MfccState* state) { return initial_delay(state); }
int32_t mfcc_get_discarded_frames_v2p1(const MfccState* state) { return discarded(state); }
int32_t mfcc_get_duration_v2p1(const MfccState* state) { return duration_ms(state); }
int32_t mfcc_process_v2p1(MfccState* state, const int16_t* samples, float* out) {
  // Mode 5 falls to the cepstral path here; the arithmetic is otherwise that of the current
  // revision.
  return process<Revision::kV2P1>(state, samples, out);
}
void compute_delta_v2p1(MfccState* state, int32_t t, int32_t src_column, int32_t dst_column) {
  delta(state, t, src_column, dst_column, true);
}
void compute_delta_without_wrap_v2p1(MfccState* state, int32_t t, int32_t src_column, int32_t dst_column) {
  delta(state, t, src_column, dst_column, false);
}
int32_t compute_feature_stft_v2p1(MfccState* state, float* out) { return feature_stft(state, out); }

// ==== Revision 1 ====

MfccState_V1* mfcc_new_v1(uint8_t** cursor) { return state_at<MfccState_V1>(cursor); }
int32_t mfcc_init_v1(MfccState_V1* state) { return state_init<Revision::kV1>(state); }
int32_t mfcc_process_v1(MfccState_V1* state, const int16_t* samples, float* out) {
  // Modes above 2 take the cepstral path, and the legacy rules apply: division for the means,
  // logarithms floored at 0, and the powf-based PCEN.
  return process<Revision::kV1>(state, samples, out);
}
int32_t mfcc_get_discarded_frames_v1(const MfccState_V1* state) { return discarded(state); }
int32_t mfcc_get_initial_delay_v1(const MfccState_V1* state) { return initial_delay(state); }

// ==== Spectral helpers ====

void preemphasis_f(float* x, int32_t n) { preemphasis(x, n); }
void preemphasis_f_v2p1(float* x, int32_t n) { preemphasis(x, n); }
void preemphasis_f_v1(float* x, int32_t n) { preemphasis(x, n); }
void complex_vector_mag_f(float* out, const float* in, int32_t n) { complex_mag(out, in, n); }
void complex_vector_mag_f_v2p1(float* out, const float* in, int32_t n) { complex_mag(out, in, n); }
void complex_vector_mag_f_v1(float* out, const float* in, int32_t n) { complex_mag(out, in, n); }
void complex_vector_power_f(float* out, const float* in, int32_t n) { complex_power(out, in, n); }
void complex_vector_power_f_v2p1(float* out, const float* in, int32_t n) { complex_power(out, in, n); }
void complex_vector_power_f_v1(float* out, const float* in, int32_t n) { complex_power(out, in, n); }
