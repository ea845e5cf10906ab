// The streaming feature normaliser shared by the FeatureNorm layers of every revision
// (feature_norm.cc), on plain arrays: it gathers N frames of D features, fixes a mean and a
// scale from them (range or standard deviation), normalises that backlog, and afterwards
// updates the statistics frame by frame (exponential smoothing of the mean, a smoothed mean
// square or decaying range trackers) and normalises each new frame into a history ring of N
// frames. Emission hands the ring's frames out one at a time, smoothed by a moving average
// over the last M emitted frames, in bursts that the forward pass drives with result 3.
//
// Nothing here knows a layer record. The statistics steps (warmup_add, fix_statistics,
// steady_update, normalize_frame, moving_average) take a Params and an Arrays view; the
// emission state machine (output_a_frame, forward) also a StreamState, the run-time fields
// of the current and 2.1 records. A revision-1 (legacy) adapter plugs in by filling a Params
// with its fixed sizes (D = 38, M = 5, N from its record) and an Arrays with the addresses of
// its record's fixed arrays (history at offset 80 with room for 30 frames, sum at 4640, ...),
// then calling warmup_add / fix_statistics / steady_update per row and moving_average per
// emitted frame; its push-style burst (all N frames in one call) needs no StreamState.
//
// The moving sum needs, at each emitted frame k >= M, the frame k - M that leaves the window.
// The history ring holds the last N stored frames, so when the backlog of frames not yet
// emitted is longer than N - M, frame k - M has already been overwritten by a newer frame. The
// steady state therefore copies a stored frame into a small stash just before overwriting
// it, whenever its subtraction is still to come, and emission takes the leaving frame from the
// stash in that case. The stash is two D-float vectors that nothing else uses after the
// statistics are fixed: the scratch vector and the warm-up sum. stash_needed() tells, from the
// parameters alone, how many stash frames a stream can need (the backlog only depends on N,
// M, burst_frames and output_stride); loaders refuse parameters that need more than two.
#ifndef VOK_QUILL_LAYERS_FEATURE_NORM_FEATURE_NORM_CORE_H
#define VOK_QUILL_LAYERS_FEATURE_NORM_FEATURE_NORM_CORE_H

#include <cmath>
#include <cstdint>

namespace normalizer_core {

constexpr uint32_t kRange = 0;    // norm_type 0: decaying minimum and maximum
constexpr uint32_t kStdDev = 1;   // norm_type 1: mean and standard deviation
constexpr int32_t kStashFrames = 2;

constexpr int32_t kDone = 0;
constexpr int32_t kError = 1;
constexpr int32_t kNothing = 2;
constexpr int32_t kMore = 3;

struct Params {
  uint32_t norm_type = kStdDev;
  int32_t dim = 0;          // D
  int32_t frames = 0;       // N: warm-up frames and history length
  int32_t avg = 1;          // M: moving-average length, 1..N
  int32_t burst = 0;        // burst_frames
  int32_t stride = 1;       // output_stride
  float scale_floor = 0.0f;
  float decay = 0.0f;
  float mean_alpha = 0.0f;
};

// D-float vectors (history: N x D). Type 1 has no minimum, maximum or trackers (null); type 0
// has no sum of squares.
struct Arrays {
  float* history = nullptr;
  float* sum = nullptr;
  float* mean = nullptr;
  float* scale = nullptr;
  float* sum_sq = nullptr;
  float* minimum = nullptr;
  float* maximum = nullptr;
  float* max_tracker = nullptr;
  float* min_tracker = nullptr;
  float* moving_sum = nullptr;
  float* scratch = nullptr;
};

// The run-time fields, in their stored order.
struct StreamState {
  uint32_t ready;
  int32_t frames_in;
  int32_t frames_out;
  int32_t read_index;   // history slot of the next frame to emit
  uint32_t pending;     // 1 while a backlog is being emitted
  int32_t emitted;      // frames emitted in this network step
  int32_t write_index;  // history slot of the next frame to store
};
static_assert(sizeof(StreamState) == 28, "stored fields 84 to 108");

inline bool params_ok(const Params& p) {
  return (p.norm_type == kRange || p.norm_type == kStdDev) && p.dim >= 1 && p.frames >= 1 && p.avg >= 1 &&
         p.avg <= p.frames;
}

// D-float vectors behind the history, by type: sum, mean, scale, then 3 or 7 more.
inline int32_t vectors_of(uint32_t norm_type) { return norm_type == kRange ? 9 : 6; }

inline float* frame(const Params& p, const Arrays& a, int32_t slot) {
  return a.history + static_cast<int64_t>(slot) * p.dim;
}
// The stash vector of a frame number (two in use at most, so consecutive numbers suffice).
inline float* stash(const Arrays& a, uint32_t frame_number) { return (frame_number & 1u) ? a.sum : a.scratch; }

// The scale floor; a NaN scale (a negative variance from rounding) becomes the floor too.
inline float floored(float s, float floor_value) { return s > floor_value ? s : floor_value; }

// ---- Statistics ----

// Warm-up: stores raw frame x in history slot `slot` and accumulates its statistics.
inline void warmup_add(const Params& p, const Arrays& a, const float* x, int32_t slot) {
  float* h = frame(p, a, slot);
  for (int32_t d = 0; d < p.dim; ++d) {
    h[d] = x[d];
    a.sum[d] += x[d];
  }
  if (p.norm_type == kRange) {
    for (int32_t d = 0; d < p.dim; ++d) {
      if (slot == 0) {
        a.minimum[d] = a.maximum[d] = x[d];
      } else {
        a.minimum[d] = x[d] < a.minimum[d] ? x[d] : a.minimum[d];
        a.maximum[d] = x[d] > a.maximum[d] ? x[d] : a.maximum[d];
      }
    }
  } else {
    for (int32_t d = 0; d < p.dim; ++d) a.sum_sq[d] += x[d] * x[d];
  }
}

inline void normalize_frame(const Arrays& a, int32_t dim, const float* in, float* out) {
  for (int32_t d = 0; d < dim; ++d) out[d] = (in[d] - a.mean[d]) / a.scale[d];
}

// After N warm-up frames: mean and scale from them, then the N stored frames normalised.
inline void fix_statistics(const Params& p, const Arrays& a) {
  const float n = static_cast<float>(p.frames);
  for (int32_t d = 0; d < p.dim; ++d) a.mean[d] = a.sum[d] / n;
  if (p.norm_type == kRange) {
    for (int32_t d = 0; d < p.dim; ++d) {
      a.min_tracker[d] = a.minimum[d];
      a.max_tracker[d] = a.maximum[d];
      a.scale[d] = a.maximum[d] - a.minimum[d];
    }
  } else {
    for (int32_t d = 0; d < p.dim; ++d) {
      a.sum_sq[d] = a.sum_sq[d] / n;  // the mean square from here on
      a.scale[d] = sqrtf(a.sum_sq[d] - a.mean[d] * a.mean[d]);
    }
  }
  for (int32_t d = 0; d < p.dim; ++d) a.scale[d] = floored(a.scale[d], p.scale_floor);
  for (int32_t k = 0; k < p.frames; ++k) {
    float* h = frame(p, a, k);
    normalize_frame(a, p.dim, h, h);
  }
}

// Steady state: the statistics follow frame x, which is normalised into dst.
inline void steady_update(const Params& p, const Arrays& a, const float* x, float* dst) {
  const float keep = p.mean_alpha, take = 1.0f - p.mean_alpha;
  for (int32_t d = 0; d < p.dim; ++d) a.mean[d] = keep * a.mean[d] + take * x[d];
  if (p.norm_type == kRange) {
    for (int32_t d = 0; d < p.dim; ++d) {
      if (x[d] < a.min_tracker[d]) a.min_tracker[d] = a.minimum[d] = x[d];
      else a.min_tracker[d] = p.decay * a.min_tracker[d];
      if (x[d] > a.max_tracker[d]) a.max_tracker[d] = a.maximum[d] = x[d];
      else a.max_tracker[d] = p.decay * a.max_tracker[d];
      a.scale[d] = floored(a.maximum[d] - a.minimum[d], p.scale_floor);
    }
  } else {
    for (int32_t d = 0; d < p.dim; ++d) {
      a.sum_sq[d] = keep * a.sum_sq[d] + take * (x[d] * x[d]);
      a.scale[d] = floored(sqrtf(a.sum_sq[d] - a.mean[d] * a.mean[d]), p.scale_floor);
    }
  }
  normalize_frame(a, p.dim, x, dst);
}

// One emitted frame of the moving average: `entering` joins the sum, `leaving` (null while
// fewer than `avg` frames have been emitted) leaves it. The output is the frame itself while
// `emitted_before` < avg - 1, the window's mean after.
inline void moving_average(const Arrays& a, int32_t dim, int32_t avg, uint32_t emitted_before, const float* entering,
                           const float* leaving, float* out) {
  for (int32_t d = 0; d < dim; ++d) a.moving_sum[d] += entering[d];
  if (leaving)
    for (int32_t d = 0; d < dim; ++d) a.moving_sum[d] -= leaving[d];
  if (emitted_before + 1 < static_cast<uint32_t>(avg)) {
    for (int32_t d = 0; d < dim; ++d) out[d] = entering[d];
  } else {
    const float m = static_cast<float>(avg);
    for (int32_t d = 0; d < dim; ++d) out[d] = a.moving_sum[d] / m;
  }
}

// ---- Emission (current revision and 2.1) ----

inline uint32_t lag(const StreamState& s) {
  return static_cast<uint32_t>(s.frames_in) - static_cast<uint32_t>(s.frames_out);
}

// Emits the frame at the read index into out (D floats). 0 when this step's emission is
// over, 3 when more frames are to follow before new input.
inline int32_t output_a_frame(const Params& p, const Arrays& a, StreamState& s, float* out) {
  const uint32_t out_count = static_cast<uint32_t>(s.frames_out);
  const float* entering = frame(p, a, s.read_index);
  const float* leaving = nullptr;
  if (out_count >= static_cast<uint32_t>(p.avg)) {
    // Frame out_count - M: still in the ring unless the backlog outgrew N - M.
    if (lag(s) > static_cast<uint32_t>(p.frames - p.avg)) {
      leaving = stash(a, out_count - static_cast<uint32_t>(p.avg));
    } else {
      int32_t slot = s.read_index - p.avg;
      if (slot < 0) slot += p.frames;
      leaving = frame(p, a, slot);
    }
  }
  moving_average(a, p.dim, p.avg, out_count, entering, leaving, out);
  s.emitted = static_cast<int32_t>(static_cast<uint32_t>(s.emitted) + 1);
  s.frames_out = static_cast<int32_t>(out_count + 1);
  s.read_index = s.read_index + 1 >= p.frames ? 0 : s.read_index + 1;
  if (s.frames_out == s.frames_in || s.frames_out == p.burst || (s.frames_out > p.burst && s.emitted == p.stride)) {
    s.pending = 0;
    s.emitted = 0;
    return kDone;
  }
  s.pending = 1;
  return kMore;
}

// Stores steady-state frame x in the write slot, first moving the frame it overwrites to the
// stash when that frame's subtraction from the moving sum is still to come. False when the
// ring cannot keep what emission needs (parameters that passed stash_needed() never do this).
inline bool steady_store(const Params& p, const Arrays& a, const StreamState& s, const float* x) {
  const uint32_t behind = lag(s);  // frames stored and not emitted, x included
  if (behind > static_cast<uint32_t>(p.frames)) return false;
  const int64_t waiting = static_cast<int64_t>(behind) + p.avg - p.frames;  // stash frames in use after this
  if (waiting > kStashFrames) return false;
  float* slot = frame(p, a, s.write_index);
  if (waiting > 0) {
    float* keep = stash(a, static_cast<uint32_t>(s.frames_in) - 1u - static_cast<uint32_t>(p.frames));
    for (int32_t d = 0; d < p.dim; ++d) keep[d] = slot[d];
  }
  steady_update(p, a, x, slot);
  return true;
}

// One network step over `rows` input rows (D floats apart). Returns 0, 2 or 3 (1 when the
// ring cannot keep what emission needs); *counted gets the rows that produced output.
inline int32_t forward(const Params& p, const Arrays& a, StreamState& s, const float* in, int32_t rows, float* out,
                       int32_t* counted) {
  *counted = 0;
  if (s.pending) return output_a_frame(p, a, s, out);
  int32_t r = kNothing;
  for (int32_t row = 0; row < rows; ++row) {
    const float* x = in + static_cast<int64_t>(row) * p.dim;
    s.frames_in = static_cast<int32_t>(static_cast<uint32_t>(s.frames_in) + 1);
    if (!s.ready) {
      warmup_add(p, a, x, s.write_index);
      s.write_index += 1;
      if (s.write_index < p.frames) continue;
      fix_statistics(p, a);
      s.ready = 1;
    } else {
      if (!steady_store(p, a, s, x)) return kError;
      s.write_index += 1;
    }
    r = output_a_frame(p, a, s, out);
    if (s.write_index >= p.frames) s.write_index = 0;
    *counted += 1;
    if (r == kMore) return kMore;
  }
  return r;
}

// The most stash frames a stream with these parameters needs. The backlog is longest right
// after the warm-up's own emission: every later step stores one frame and emits at least one
// (several rows in one input behave like one row per step), so the first stored frame sees
// the most frames waiting. That emission depends on N, burst_frames and output_stride only.
inline int64_t stash_needed(const Params& p) {
  const int64_t n = p.frames;
  int64_t out = 0, emitted = 0;
  for (;;) {  // output_a_frame's stop rule over the N warm-up frames
    ++emitted;
    ++out;
    if (out == n || out == p.burst || (out > p.burst && emitted == p.stride)) break;
  }
  return (n - out) + 1 + p.avg - n;
}

}  // namespace normalizer_core

#endif  // VOK_QUILL_LAYERS_FEATURE_NORM_FEATURE_NORM_CORE_H
