// Double-precision reference of the segmental keyword decoders (HmmOP, SmmOP), written
// straight from the algorithm over the builder's readable description (builder/
// decoder_records.h): per frame the best keyword score and its start, and the decision state
// after it. Unbounded arrays, no rings: every path is kept for every frame.
#ifndef VOK_TESTS_REF_SEGMENT_REF_H
#define VOK_TESTS_REF_SEGMENT_REF_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder_records.h"

namespace segref {

// Marks a cell or frame without a path. The code below compares with it for exact equality, so an
// unreached cell must keep this very value and not be averaged into a score.
constexpr double kNone = -1e10;

// Carried over from frame to frame; decode appends a copy after each one, so only best and start
// describe that frame alone.
struct Frame {
  double best = kNone;
  int32_t start = -1;
  int32_t state = 0, detected = 0, keyword_start = 0, peak_frame = 0;
  double peak = kNone;
};

// Best path ending in a unit at a frame. score is a mean over segments, not frames; run_score is
// the mean of the last run, which a repeat needs to update score.
struct Cell {
  double score = kNone, run_score = kNone;
  int64_t run_count = 0, segments = 0, duration = 0;
};

// `hmm`: repeats merge into the last run (and decay with the model's flag); otherwise SMM.
// scores[t] holds J values per frame.
inline std::vector<Frame> decode(const vokb::DecoderModel& m, const std::vector<std::vector<float>>& scores, bool hmm) {
  const int M = static_cast<int>(m.units.size());
  const int T = static_cast<int>(scores.size());
  std::vector<std::vector<Cell>> F(T, std::vector<Cell>(M));
  std::vector<double> G(T);
  std::vector<Frame> out;
  Frame st;
  int32_t countdown = 0;
  for (int t = 0; t < T; ++t) {
    const std::vector<float>& x = scores[t];
    const int J = static_cast<int>(x.size());
    double f = kNone;
    for (int j = M; j < J; ++j) f = (j == M || x[j] > f) ? x[j] : f;
    // Running mean over frames 0 to t of the best value past the M units: 4 and then 2 gives (2 +
    // 4 * 1) / 2 = 3.
    G[t] = t == 0 ? f : (f + G[t - 1] * t) / (t + 1);
    for (int u = 0; u < M; ++u) {
      const vokb::DecoderUnit& un = m.units[u];
      Cell best;
      double b = kNone;
      for (int d = un.min_len; d <= un.max_len; ++d) {
        const int s = t - d + 1;
        if (s < 0) break;
        double sum = 0;
        for (int k = 0; k < d; ++k) sum += scores[s + k][u];
        const double dur = static_cast<size_t>(d - un.min_len) < un.dur_scores.size() ? un.dur_scores[d - un.min_len] : 0.0;
        const double seg = sum / d + dur;
        if (un.can_start) {
          // The frames before s count as one extra segment with mean G[s - 1], hence the half and
          // the segment count of 2.
          const double c = s > 0 ? (seg + G[s - 1]) * 0.5 : seg;
          if (c > b) b = c, best = {c, c, d, s > 0 ? 2 : 1, d};
        }
        if (s < 1) continue;
        for (int p : un.preds) {
          const Cell& prev = F[t - d][p];
          if (prev.score == kNone) continue;
          Cell next;
          double c;
          const double k = static_cast<double>(prev.segments);
          if (hmm && p == u) {
            const double n = static_cast<double>(prev.run_count), a = prev.run_score;
            const double merged = (seg + a * n) / (n + 1);
            // Swaps the last run's old mean for the merged one and keeps the segment count: k = 2,
            // score -3, a = -4, n = 1 and seg = -2 give merged = -3 and c = (-3 - 6 + 4) / 2 =
            // -2.5.
            c = (merged + prev.score * k - a) / k;
            if (m.self_loop_decay) c *= 0.99;
            next = {c, merged, prev.run_count + 1, prev.segments, prev.duration + d};
          } else {
            c = (seg + prev.score * k) / (k + 1);
            next = {c, seg, 1, prev.segments + 1, prev.duration + d};
          }
          if (c > b) b = c, best = next;
        }
      }
      F[t][u] = best;
    }
    Frame fr;
    for (int e : m.finals) {
      const Cell& c = F[t][e];
      if (c.score == kNone || c.duration < m.min_duration || c.duration >= m.max_duration) continue;
      const int64_t start = t - c.duration + 1;
      double score = c.score;
      // Takes the leading extra segment out again: seg -2 after G -6 was stored as -4 with 2
      // segments, and (-8 + 6) / 1 = -2.
      if (start != 0) score = (score * c.segments - G[start - 1]) / (c.segments - 1);
      if (score > fr.best) fr.best = score, fr.start = static_cast<int32_t>(start);
    }
    const double best = fr.best;
    switch (st.state) {
      case 0:
        if (best > m.threshold) countdown = m.hold_frames, st.keyword_start = fr.start, st.peak_frame = t, st.state = 1;
        if (best > st.peak) st.peak = best;
        break;
      case 1:
        if (best < st.peak) {
          --countdown;
          // With hold_frames 2 the second lower frame in a row decides, as a frame that is not
          // lower resets the countdown.
          if (countdown < 1 || best < m.threshold) st.detected = 1, st.state = 2;
        } else {
          st.peak = best, countdown = m.hold_frames, st.keyword_start = fr.start, st.peak_frame = t;
          if (m.hold_frames < 1 || best < m.threshold) st.detected = 1, st.state = 2;
        }
        break;
      default:
        if (best > st.peak) st.peak = best, countdown = m.hold_frames, st.keyword_start = fr.start, st.peak_frame = t;
    }
    st.best = fr.best;
    st.start = fr.start;
    out.push_back(st);
  }
  return out;
}

}  // namespace segref

#endif  // VOK_TESTS_REF_SEGMENT_REF_H
