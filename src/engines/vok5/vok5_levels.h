// The newest engine's threshold-level arithmetic: a level's score on the three lines through
// a keyword's anchors, and the level a confidence stands for. Used by vok5.cc for thresholds
// and the detection record, and by the model tools to show what a model's anchors mean.
// Internal (not exported): every function here is inline.
#ifndef VOK_ENGINES_VOK5_LEVELS_H
#define VOK_ENGINES_VOK5_LEVELS_H

#include <cmath>
#include <cstdint>
#include <limits>

// Float to i32 as the 64-bit ARM conversion does it on every platform: truncation towards
// zero, saturation at the i32 range, NaN to 0. A plain cast is undefined outside the range,
// and the reset confidence (-1e9, scaled by 2^20) is far outside it.
inline int32_t saturate_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Threshold score of a level, on the three lines through the anchors (24, a), (49, b),
// (74, c) and (100, 0).
inline float level_to_score(int64_t level, const float anchors[3]) {
  const double a = anchors[0], b = anchors[1], c = anchors[2];
  double score;
  if (level <= 49)
    score = b + static_cast<double>(49 - level) * (a - b) / 25.0;
  else if (level <= 74)
    score = b + static_cast<double>(level - 49) * (c - b) / 25.0;
  else
    score = c + static_cast<double>(level - 74) * (0.0 - c) / 26.0;
  return static_cast<float>(score);
}

// The level a confidence stands for (reporting only), truncated.
inline int32_t score_to_level(float confidence, const float anchors[3]) {
  const float a = anchors[0], b = anchors[1], c = anchors[2];
  const float cp = static_cast<float>(static_cast<double>(confidence) + 1e-8);
  float level;
  if (b > cp)
    level = 49.0f - 25.0f * (b - cp) / (b - a);
  else if (c > cp)
    level = 74.0f - 25.0f * (c - cp) / (c - b);
  else
    level = 74.0f + 26.0f * (cp - c) / (0.0f - c);
  return saturate_to_i32(level);
}

#endif  // VOK_ENGINES_VOK5_LEVELS_H
