// The peak-picking decision shared by the segmental keyword decoders (HmmOP, hmm/; SmmOP,
// smm/): each frame's best keyword score goes through a three-state machine that raises a
// detected flag `hold_frames` frames after the last peak above the threshold, or as soon as
// the score falls back below the threshold. The state is a plain 32-byte block that both
// decoders' records embed at the same relative layout; nothing here knows those records.
#ifndef VOK_QUILL_DECODE_SEGMENT_DECISION_H
#define VOK_QUILL_DECODE_SEGMENT_DECISION_H

#include <cstddef>
#include <cstdint>

namespace segment_decision {

// Log-domain minus infinity of the decoders.
constexpr float kNoScore = -1e10f;

// Decision states.
constexpr int32_t kSearching = 0;
constexpr int32_t kTriggered = 1;
constexpr int32_t kDetected = 2;

}  // namespace segment_decision

// The decision block as stored in the decoder records (little-endian, used in place).
struct SegmentDecisionState {
  float threshold;        // detection threshold; from the model, set by the engine
  float peak;             // highest keyword score seen since init
  int32_t detected;       // 1 once a keyword has been detected; only init clears it
  int32_t keyword_start;  // start frame of the keyword at the peak
  int32_t peak_frame;     // frame index of the peak
  int32_t state;          // kSearching, kTriggered, kDetected
  int32_t hold_frames;    // frames the score may stay below its peak before firing
  int32_t countdown;      // frames left before firing (state kTriggered)
};
static_assert(sizeof(SegmentDecisionState) == 32, "stored size");
static_assert(offsetof(SegmentDecisionState, peak) == 4 && offsetof(SegmentDecisionState, detected) == 8 &&
                  offsetof(SegmentDecisionState, keyword_start) == 12 &&
                  offsetof(SegmentDecisionState, peak_frame) == 16 && offsetof(SegmentDecisionState, state) == 20 &&
                  offsetof(SegmentDecisionState, hold_frames) == 24 && offsetof(SegmentDecisionState, countdown) == 28,
              "offsets");

namespace segment_decision {

// Back to searching with no peak. threshold, hold_frames and countdown keep their values.
inline void reset(SegmentDecisionState& s) {
  s.peak = kNoScore;
  s.detected = 0;
  s.keyword_start = 0;
  s.peak_frame = 0;
  s.state = kSearching;
}

// One frame: `best` is the frame's keyword score (kNoScore when none), `start` its keyword's
// first frame, `t` the frame index.
inline void step(SegmentDecisionState& s, float best, int32_t start, int32_t t) {
  auto take_peak = [&] {
    s.peak = best;
    s.countdown = s.hold_frames;
    s.keyword_start = start;
    s.peak_frame = t;
  };
  switch (s.state) {
    case kSearching:
      if (best > s.threshold) {
        s.countdown = s.hold_frames;
        s.keyword_start = start;
        s.peak_frame = t;
        s.state = kTriggered;
      }
      if (best > s.peak) s.peak = best;
      break;
    case kTriggered:
      if (best < s.peak) {
        // A hold of INT32_MIN would step below the range: the count only needs to stay < 1.
        if (s.countdown > INT32_MIN) --s.countdown;
        if (s.countdown < 1 || best < s.threshold) {
          s.detected = 1;
          s.state = kDetected;
        }
      } else {
        take_peak();
        if (s.hold_frames < 1 || best < s.threshold) {
          s.detected = 1;
          s.state = kDetected;
        }
      }
      break;
    case kDetected:
      if (best > s.peak) take_peak();
      break;
    default:  // a state word from outside: nothing to do until init
      break;
  }
}

}  // namespace segment_decision

#endif  // VOK_QUILL_DECODE_SEGMENT_DECISION_H
