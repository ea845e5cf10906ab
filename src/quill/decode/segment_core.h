// The segmental keyword search shared by HmmOP (hmm/) and SmmOP (smm/): tables, their
// bounded binding and checks, and the per-frame lattice recursion. A keyword is a sequence of
// units; a unit occupies one segment of L to max frames, scored by the mean of its frame
// scores plus a duration score; a path is scored by the mean of its segment scores. The two
// decoders differ only in their lattice cell and in how a path is extended (the Policy of
// frame(): HMM merges a unit that repeats into its last run, SMM adds a segment). Nothing
// here knows the decoders' records; their adapters fill a SegmentModel from them.
//
// Ring layout, with t the frame index, W the score ring and K the keyword bound:
//   unit_scores  M x W floats, unit u's score of frame t at [u * W + t mod W]
//   filler       K + 1 floats, the running mean of the per-frame filler maximum at [t mod (K + 1)]
//   lattice      M x (W + 1) cells, the best path whose last segment is unit u ending at t at
//                [u * (W + 1) + t mod (W + 1)]
// Every read reaches at most W frames back in the unit-score ring and the lattice and at most
// max frames back in the filler ring, so the checks below (segment lengths at most W and at most
// K) keep every read on a value written since the last clear.
#ifndef VOK_QUILL_DECODE_SEGMENT_CORE_H
#define VOK_QUILL_DECODE_SEGMENT_CORE_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/decode/segment_decision.h"

// Unit table row (B), as stored.
struct SegmentUnit {
  int32_t num_preds;   // predecessors of the unit, in P from first_pred
  int32_t first_pred;
  int32_t min_len;     // L, or -L: minimum length L and the unit can start a keyword
  int32_t max_len;     // longest segment
  int32_t dur_offset;  // the unit's duration scores in D: D[dur_offset + d - L] for d frames
};
static_assert(sizeof(SegmentUnit) == 20, "stored size");

namespace segment_core {

using segment_decision::kNoScore;

// The values a cleared lattice cell holds (with kNoScore as its path score).
constexpr int32_t kClearedSegments = -2000;
constexpr int32_t kClearedDuration = -1000;

// One decoder's tables and sizes. Pointers are into the decoder's record; counts are checked
// by counts_valid and the table contents by tables_valid before any frame runs.
template <class Cell>
struct SegmentModel {
  int32_t ring_len = 0;      // W
  int32_t min_duration = 0;  // shortest keyword reported, frames
  int32_t max_duration = 0;  // K: keywords reported are shorter
  int32_t num_units = 0;     // M
  int32_t num_preds = 0;
  int32_t num_dur_scores = 0;
  int32_t num_finals = 0;
  const SegmentUnit* units = nullptr;
  const int32_t* preds = nullptr;
  const float* dur_scores = nullptr;
  const int32_t* finals = nullptr;
  Cell* lattice = nullptr;
  float* filler = nullptr;
  float* unit_scores = nullptr;
};

// The ring slot of frame (or any index) a: always inside [0, n) for n >= 1.
inline int64_t ring(int64_t a, int64_t n) {
  const int64_t r = a % n;
  return r < 0 ? r + n : r;
}

inline int32_t sat_add(int32_t a, int32_t b) {
  const int64_t s = static_cast<int64_t>(a) + b;
  return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s);
}

// The counts alone: W >= 1 and K >= 0 (the rings exist), no negative table length.
template <class Cell>
bool counts_valid(const SegmentModel<Cell>& m) {
  return m.ring_len >= 1 && m.max_duration >= 0 && m.max_duration < INT32_MAX && m.num_units >= 0 &&
         m.num_preds >= 0 && m.num_dur_scores >= 0 && m.num_finals >= 0;
}

// Binds B, P, D, E, F, G, H, back to back from the reader's position (which moves past H).
// False, with the model's pointers unusable, when a table does not fit.
template <class Cell>
bool bind_tables(BlobReader& r, SegmentModel<Cell>& m) {
  if (!counts_valid(m)) return false;
  const uint64_t units = static_cast<uint64_t>(m.num_units);
  SegmentUnit* u = nullptr;
  int32_t* p = nullptr;
  float* d = nullptr;
  int32_t* e = nullptr;
  if (!r.array(units, &u) || !r.array(static_cast<size_t>(m.num_preds), &p) ||
      !r.array(static_cast<size_t>(m.num_dur_scores), &d) || !r.array(static_cast<size_t>(m.num_finals), &e) ||
      !r.array(units * (static_cast<uint64_t>(m.ring_len) + 1), &m.lattice) ||
      !r.array(static_cast<uint64_t>(m.max_duration) + 1, &m.filler) ||
      !r.array(units * static_cast<uint64_t>(m.ring_len), &m.unit_scores))
    return false;
  m.units = u, m.preds = p, m.dur_scores = d, m.finals = e;
  return true;
}

// The table contents the recursion indexes with: every unit that has segments (max >= L >= 1)
// keeps them within both rings (max <= W, max <= K) and its duration scores inside D, every
// predecessor list lies inside P and names units, every final unit exists.
template <class Cell>
bool tables_valid(const SegmentModel<Cell>& m) {
  for (int32_t i = 0; i < m.num_units; ++i) {
    const SegmentUnit& u = m.units[i];
    if (u.num_preds < 0) return false;
    if (u.num_preds > 0) {
      if (u.first_pred < 0 || static_cast<int64_t>(u.first_pred) + u.num_preds > m.num_preds) return false;
      for (int32_t k = 0; k < u.num_preds; ++k) {
        const int32_t p = m.preds[u.first_pred + k];
        if (p < 0 || p >= m.num_units) return false;
      }
    }
    if (u.min_len == 0 || u.min_len == INT32_MIN) return false;  // a segment has at least one frame
    const int32_t len = u.min_len < 0 ? -u.min_len : u.min_len;
    if (u.max_len < len) continue;  // no segment: the unit never holds a path
    if (u.max_len > m.ring_len || u.max_len > m.max_duration) return false;
    if (u.dur_offset < 0 || static_cast<int64_t>(u.dur_offset) + (u.max_len - len) >= m.num_dur_scores) return false;
  }
  for (int32_t i = 0; i < m.num_finals; ++i)
    if (m.finals[i] < 0 || m.finals[i] >= m.num_units) return false;
  return true;
}

// Every lattice cell becomes Policy::cleared().
template <class Policy>
void clear(const SegmentModel<typename Policy::Cell>& m) {
  const int64_t n = static_cast<int64_t>(m.num_units) * (m.ring_len + 1);
  for (int64_t i = 0; i < n; ++i) m.lattice[i] = Policy::cleared();
}

struct FrameResult {
  float best = kNoScore;  // the frame's keyword score
  int32_t start = -1;     // its first frame; -1 when there is none
};

// One frame of J scores x (the first M are unit scores, the rest filler scores) at frame
// index t (>= 0). `decay`: paths that repeat a unit are scaled by 0.99 (Policy permitting).
template <class Policy>
FrameResult frame(const SegmentModel<typename Policy::Cell>& m, const float* x, int32_t J, int64_t t, bool decay) {
  using Cell = typename Policy::Cell;
  const int64_t W = m.ring_len, W1 = W + 1, K1 = static_cast<int64_t>(m.max_duration) + 1;
  // 1. Unit scores into their ring.
  for (int32_t u = 0; u < m.num_units; ++u) m.unit_scores[u * W + ring(t, W)] = x[u];
  // 2. Running mean of the per-frame filler maximum since the clear.
  float f = kNoScore;
  for (int32_t j = m.num_units; j < J; ++j)
    if (j == m.num_units || x[j] > f) f = x[j];
  m.filler[ring(t, K1)] =
      t == 0 ? f : (f + m.filler[ring(t - 1, K1)] * static_cast<float>(t)) / static_cast<float>(t + 1);
  // 3. Extend every unit's paths by one segment ending at t. Candidates are tried shorter
  // segments first, the start case before the predecessors, predecessors in list order;
  // ties keep the earlier one.
  for (int32_t u = 0; u < m.num_units; ++u) {
    const SegmentUnit& unit = m.units[u];
    const bool can_start = unit.min_len < 0;
    const int32_t len = can_start ? -unit.min_len : unit.min_len;
    Cell best_cell = Policy::cleared();
    float best = kNoScore;
    const float* scores = m.unit_scores + static_cast<int64_t>(u) * W;
    for (int32_t d = len; d <= unit.max_len; ++d) {
      const int64_t s = t - d + 1;
      if (s < 0) break;
      float sum = 0.0f;
      for (int32_t k = 0; k < d; ++k) sum += scores[ring(s + k, W)];
      const float seg = sum / static_cast<float>(d) + m.dur_scores[unit.dur_offset + d - len];
      if (can_start) {
        const bool after_filler = s > 0;
        const float cand = after_filler ? (seg + m.filler[ring(s - 1, K1)]) * 0.5f : seg;
        if (cand > best) {
          best = cand;
          best_cell = Policy::start(cand, after_filler ? 2 : 1, d);
        }
      }
      if (s < 1) continue;
      const int64_t prev_slot = ring(t - d, W1);
      for (int32_t i = 0; i < unit.num_preds; ++i) {
        const int32_t p = m.preds[unit.first_pred + i];
        const Cell& prev = m.lattice[p * W1 + prev_slot];
        if (prev.score == kNoScore) continue;  // no path ends there
        Cell next;
        float cand = kNoScore;
        if (Policy::extend(prev, p == u, seg, d, decay, &next, &cand) && cand > best) {
          best = cand;
          best_cell = next;
        }
      }
    }
    m.lattice[u * W1 + ring(t, W1)] = best_cell;
  }
  // 4. The best complete keyword: a final unit's path of min_duration to K - 1 frames, its
  // leading filler segment removed again when it began after frame 0.
  FrameResult r;
  for (int32_t i = 0; i < m.num_finals; ++i) {
    const Cell& c = m.lattice[m.finals[i] * W1 + ring(t, W1)];
    if (c.score == kNoScore) continue;  // no path: its counts say nothing
    if (c.duration < m.min_duration || c.duration >= m.max_duration) continue;
    const int64_t start = t - c.duration + 1;
    float score = c.score;
    if (start != 0) {
      // A path that began after frame 0 began with a filler segment, so it has at least two.
      if (start < 0 || c.segments < 2) continue;
      score = (score * static_cast<float>(c.segments) - m.filler[ring(start - 1, K1)]) /
              static_cast<float>(c.segments - 1);
    }
    if (score > r.best) {
      r.best = score;
      r.start = static_cast<int32_t>(start);
    }
  }
  return r;
}

// The decoder state kept beside the model in each record.
struct SegmentRun {
  SegmentDecisionState* decision;
  int32_t* frame_index;  // t: frames since the clear
  float* current_score;  // the latest frame's keyword score
};

// `rows` frames of J scores each, `pitch` floats apart. The caller has checked J >= M and that
// the rows lie inside their buffer.
template <class Policy>
void run(const SegmentModel<typename Policy::Cell>& m, const SegmentRun& st, const float* data, int64_t rows,
         int64_t pitch, int32_t J, bool decay) {
  for (int64_t row = 0; row < rows; ++row) {
    // A frame index from outside the decoder (below 0) restarts the count.
    const int64_t t = *st.frame_index < 0 ? 0 : *st.frame_index;
    const FrameResult r = frame<Policy>(m, data + row * pitch, J, t, decay);
    *st.current_score = r.best;
    segment_decision::step(*st.decision, r.best, r.start, static_cast<int32_t>(t));
    // After 2^31 - 1 frames (about 248 days of audio) the count starts again from 0.
    *st.frame_index = t == INT32_MAX ? 0 : static_cast<int32_t>(t + 1);
  }
}

// Back to the state right after load: an empty lattice, no peak, frame 0.
template <class Policy>
void reset(const SegmentModel<typename Policy::Cell>& m, const SegmentRun& st) {
  clear<Policy>(m);
  segment_decision::reset(*st.decision);
  *st.frame_index = 0;
  *st.current_score = kNoScore;
}

}  // namespace segment_core

#endif  // VOK_QUILL_DECODE_SEGMENT_CORE_H
