// The HMM decoder's lattice cell and path extension over the shared segmental search
// (quill/decode/segment_core.h): a unit that follows itself merges its new segment into the
// path's last run of that unit instead of adding a segment, and such repeats may decay.
#ifndef VOK_QUILL_DECODE_HMM_HMM_CORE_H
#define VOK_QUILL_DECODE_HMM_HMM_CORE_H

#include <cstddef>
#include <cstdint>

#include "quill/decode/segment_core.h"

// Lattice cell (F), as stored: the best path whose last segment is unit u ending at frame t.
struct HmmCell {
  float score;        // mean over the path's segments
  float run_score;    // score of the last run of the unit (the mean of its sub-segments)
  int32_t run_count;  // sub-segments in that run
  int32_t segments;   // segments in the path
  int32_t duration;   // path duration, frames
};
static_assert(sizeof(HmmCell) == 20 && offsetof(HmmCell, run_score) == 4 && offsetof(HmmCell, run_count) == 8 &&
                  offsetof(HmmCell, segments) == 12 && offsetof(HmmCell, duration) == 16,
              "stored layout");

namespace hmm_core {

constexpr float kRepeatDecay = 0.99f;

struct Policy {
  using Cell = HmmCell;
  static Cell cleared() {
    return {segment_core::kNoScore, segment_core::kNoScore, 0, segment_core::kClearedSegments,
            segment_core::kClearedDuration};
  }
  // A keyword's first unit: one run of one sub-segment of d frames.
  static Cell start(float cand, int32_t segments, int32_t d) { return {cand, cand, d, segments, d}; }
  // prev (a path ending at unit p, kNoScore excluded) followed by a segment of score seg and
  // d frames of unit u. False when prev's counts cannot be averaged (never for a cell written
  // here: runs and paths have at least one member).
  static bool extend(const Cell& prev, bool repeat, float seg, int32_t d, bool decay, Cell* next, float* cand) {
    const int32_t k = prev.segments;
    if (k < 1) return false;
    if (repeat) {
      const int32_t n = prev.run_count;
      if (n < 1) return false;
      const float a = prev.run_score;
      const float merged = (seg + a * static_cast<float>(n)) / static_cast<float>(static_cast<int64_t>(n) + 1);
      float c = (merged + prev.score * static_cast<float>(k) - a) / static_cast<float>(k);
      if (decay) c *= kRepeatDecay;
      *cand = c;
      *next = {c, merged, segment_core::sat_add(n, 1), k, segment_core::sat_add(prev.duration, d)};
      return true;
    }
    const float c = (seg + prev.score * static_cast<float>(k)) / static_cast<float>(static_cast<int64_t>(k) + 1);
    *cand = c;
    *next = {c, seg, 1, segment_core::sat_add(k, 1), segment_core::sat_add(prev.duration, d)};
    return true;
  }
};

}  // namespace hmm_core

#endif  // VOK_QUILL_DECODE_HMM_HMM_CORE_H
