// The SMM decoder's lattice cell and path extension over the shared segmental search
// (quill/decode/segment_core.h): every segment, a unit following itself included, adds one
// segment to the path; there is no run merging and no repeat decay.
#ifndef VOK_QUILL_DECODE_SMM_SMM_CORE_H
#define VOK_QUILL_DECODE_SMM_SMM_CORE_H

#include <cstddef>
#include <cstdint>

#include "quill/decode/segment_core.h"

// Lattice cell (F), as stored.
struct SmmCell {
  float score;        // mean over the path's segments
  int32_t segments;   // segments in the path
  int32_t duration;   // path duration, frames
};
static_assert(sizeof(SmmCell) == 12 && offsetof(SmmCell, segments) == 4 && offsetof(SmmCell, duration) == 8,
              "stored layout");

namespace smm_core {

struct Policy {
  using Cell = SmmCell;
  static Cell cleared() { return {segment_core::kNoScore, segment_core::kClearedSegments, segment_core::kClearedDuration}; }
  static Cell start(float cand, int32_t segments, int32_t d) { return {cand, segments, d}; }
  // prev followed by one more segment (score seg, d frames). False for a path without
  // segments (never a cell written here).
  static bool extend(const Cell& prev, bool /*repeat*/, float seg, int32_t d, bool /*decay*/, Cell* next, float* cand) {
    const int32_t k = prev.segments;
    if (k < 1) return false;
    const float c = (seg + prev.score * static_cast<float>(k)) / static_cast<float>(static_cast<int64_t>(k) + 1);
    *cand = c;
    *next = {c, segment_core::sat_add(k, 1), segment_core::sat_add(prev.duration, d)};
    return true;
  }
};

}  // namespace smm_core

#endif  // VOK_QUILL_DECODE_SMM_SMM_CORE_H
