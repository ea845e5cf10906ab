// Per-channel energy normalisation shared by the PCEN layers of every revision (pcen.cc):
//   M   = E on the first call after init, else 0.975 M + 0.025 E
//   out = (E / (M + 1e-6)^alpha + delta)^r - delta^r
// over exactly 40 channels, in single precision, each step over all channels before the next
// (the order the tensors see when some of them share memory). Knows no records.
#ifndef VOK_QUILL_LAYERS_PCEN_PCEN_CORE_H
#define VOK_QUILL_LAYERS_PCEN_PCEN_CORE_H

#include <cmath>
#include <cstdint>

namespace pcen_core {

constexpr int32_t kChannels = 40;
constexpr float kSmooth = 0.025f;
constexpr float kKeep = 0.975f;
constexpr float kEps = 1e-6f;

// The layer's tensors as floats; each holds at least kChannels values.
struct PcenTensors {
  const float* energy = nullptr;   // input 0
  const float* alpha = nullptr;    // input 1
  const float* delta = nullptr;    // input 2
  const float* root = nullptr;     // input 3
  const float* delta_r = nullptr;  // input 4
  float* smoothed = nullptr;       // input 5, state
  float* scratch = nullptr;        // input 6
  float* out = nullptr;            // output 0
};

inline bool complete(const PcenTensors& t) {
  return t.energy && t.alpha && t.delta && t.root && t.delta_r && t.smoothed && t.scratch && t.out;
}

// One frame. `first`: the first call since init (or since the forward count wrapped), which
// seeds M with the frame's energies.
inline void forward(const PcenTensors& t, bool first) {
  constexpr int32_t n = kChannels;
  for (int32_t c = 0; c < n; ++c) t.out[c] = t.energy[c];
  if (first) {
    for (int32_t c = 0; c < n; ++c) t.smoothed[c] = t.energy[c];
  } else {
    for (int32_t c = 0; c < n; ++c) t.smoothed[c] = kKeep * t.smoothed[c];
    for (int32_t c = 0; c < n; ++c) t.scratch[c] = kSmooth * t.energy[c];
    for (int32_t c = 0; c < n; ++c) t.smoothed[c] = t.smoothed[c] + t.scratch[c];
  }
  for (int32_t c = 0; c < n; ++c) t.scratch[c] = t.smoothed[c] + kEps;
  for (int32_t c = 0; c < n; ++c) t.scratch[c] = logf(t.scratch[c]);
  for (int32_t c = 0; c < n; ++c) t.scratch[c] = t.alpha[c] * t.scratch[c];
  for (int32_t c = 0; c < n; ++c) t.scratch[c] = expf(t.scratch[c]);
  for (int32_t c = 0; c < n; ++c) t.out[c] = t.out[c] / t.scratch[c];
  for (int32_t c = 0; c < n; ++c) t.out[c] = t.out[c] + t.delta[c];
  for (int32_t c = 0; c < n; ++c) t.out[c] = logf(t.out[c]);
  for (int32_t c = 0; c < n; ++c) t.out[c] = t.root[c] * t.out[c];
  for (int32_t c = 0; c < n; ++c) t.out[c] = expf(t.out[c]);
  for (int32_t c = 0; c < n; ++c) t.out[c] = t.out[c] - t.delta_r[c];
}

}  // namespace pcen_core

#endif  // VOK_QUILL_LAYERS_PCEN_PCEN_CORE_H
