// The CLP computation shared by both revisions (clp.cc), on plain float arrays: squares of
// the spectrum, the power of each bin, a filterbank product, a floor, the logarithm and a
// projection, with every intermediate result at a fixed position of the scratch buffer.
// Knows no records.
#ifndef VOK_QUILL_LAYERS_CLP_CLP_CORE_H
#define VOK_QUILL_LAYERS_CLP_CLP_CORE_H

#include <cmath>
#include <cstdint>

namespace clp_core {

// Scratch positions (floats): squares, bin powers, filterbank energies, their logarithms.
constexpr int32_t kSquares = 0;
constexpr int32_t kPowers = 514;
constexpr int32_t kEnergies = 771;
constexpr int32_t kLogs = 899;
constexpr int32_t kScratchFloats = 1027;
constexpr int32_t kMaxSpectrum = kPowers - kSquares;  // N
constexpr int32_t kMaxBins = kEnergies - kPowers;     // C1
constexpr int32_t kMaxBands = kLogs - kEnergies;      // R1, C2
static_assert(kScratchFloats - kLogs == kMaxBands, "one logarithm per band");

struct ClpShape {
  int32_t n = 0;         // spectrum values
  int32_t rows1 = 0;     // W1: bands
  int32_t cols1 = 0;     // W1: bins per band row
  int32_t rows2 = 0;     // W2: features
  int32_t cols2 = 0;     // W2: bands per feature row
};

// Float counts of the tensors a shape is checked against.
struct ClpCapacity {
  uint64_t spectrum = 0, w1 = 0, w2 = 0, floor = 0, scratch = 0, out = 0;
};

enum class Misfit { kNone, kScratch, kSpectrum, kBins, kBands, kProjection, kTensor };

// Why a shape cannot run over tensors of these capacities (kNone when it can). The sizes
// must fit the scratch positions, the filterbank may not read bins past the spectrum's N/2,
// nor the projection bands past the filterbank's R1, and every matrix must hold its rows.
inline Misfit check(const ClpShape& s, const ClpCapacity& c) {
  if (c.scratch < static_cast<uint64_t>(kScratchFloats)) return Misfit::kScratch;
  if (s.n < 0 || s.n > kMaxSpectrum) return Misfit::kSpectrum;
  if (s.cols1 < 0 || s.cols1 > kMaxBins || s.cols1 > s.n / 2) return Misfit::kBins;
  if (s.rows1 < 0 || s.rows1 > kMaxBands) return Misfit::kBands;
  if (s.cols2 < 0 || s.cols2 > kMaxBands || s.cols2 > s.rows1 || s.rows2 < 0) return Misfit::kProjection;
  const uint64_t w1 = static_cast<uint64_t>(s.rows1) * static_cast<uint64_t>(s.cols1);
  const uint64_t w2 = static_cast<uint64_t>(s.rows2) * static_cast<uint64_t>(s.cols2);
  if (c.spectrum < static_cast<uint64_t>(s.n) || c.w1 < w1 || c.w2 < w2 || c.floor < 1 ||
      c.out < static_cast<uint64_t>(s.rows2))
    return Misfit::kTensor;
  return Misfit::kNone;
}

// One frame; the shape has passed check(). Sums start from 0 and run in ascending order.
inline void forward(const ClpShape& s, const float* x, const float* w1, const float* w2, float floor_value,
                    float* scratch, float* out) {
  float* sq = scratch + kSquares;
  float* pw = scratch + kPowers;
  float* en = scratch + kEnergies;
  float* lg = scratch + kLogs;
  for (int32_t i = 0; i < s.n; ++i) sq[i] = x[i] * x[i];
  const int32_t half = s.n / 2;
  for (int32_t k = 0; k < half; ++k) pw[k] = sq[k + half] + sq[k];
  for (int32_t j = 0; j < s.rows1; ++j) {
    const float* row = w1 + static_cast<int64_t>(j) * s.cols1;
    float acc = 0.0f;
    for (int32_t i = 0; i < s.cols1; ++i) acc += pw[i] * row[i];
    en[j] = acc;
  }
  for (int32_t j = 0; j < s.rows1; ++j) en[j] += floor_value;
  for (int32_t j = 0; j < s.rows1; ++j) lg[j] = logf(en[j]);
  for (int32_t k = 0; k < s.rows2; ++k) {
    const float* row = w2 + static_cast<int64_t>(k) * s.cols2;
    float acc = 0.0f;
    for (int32_t i = 0; i < s.cols2; ++i) acc += lg[i] * row[i];
    out[k] = acc;
  }
}

}  // namespace clp_core

#endif  // VOK_QUILL_LAYERS_CLP_CLP_CORE_H
