// Arithmetic of the MFCC extractor, shared by the three runtime revisions. It knows no records:
// an adapter (mfcc.cc) hands it the state's fields as a MfccFields view, and the revision's
// rules (which modes exist, how the gate and the mean divide, the log floor and the PCEN
// variant) come in as the template argument.
//
// One call: the leading-silence gate, the 480-sample buffer, then by mode the cepstral path
// (mean removal, pre-emphasis, window, magnitude, 22 channels, log, DCT and lifter, the ring
// of 9 frames with deltas and delta-deltas) or a 40-channel path (log mel, PCEN, mel) or the
// spectrum. All arithmetic is single precision in the order the comments give; the FFT is the
// front ends' shared 512-point transform (frontend/fft.h).
#ifndef VOK_FRONTEND_MFCC_MFCC_CORE_H
#define VOK_FRONTEND_MFCC_MFCC_CORE_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frontend/fft.h"
#include "frontend/mfcc/mfcc.h"
#include "frontend/mfcc/mfcc_tables.h"
#include "frontend/tables.h"

namespace mfcc_core {

enum class Revision { kCurrent, kV2P1, kV1 };

template <Revision R>
struct Rules {
  // Modes 1..kLastMode exist; every other value takes the cepstral path.
  static constexpr int32_t kLastMode = R == Revision::kCurrent ? 5 : R == Revision::kV2P1 ? 4 : 2;
  // Revision 1 divides where the others multiply by the reciprocal, floors its logarithms at
  // 0 below 1, and has its own PCEN (constant parameters, a faster start, powf).
  static constexpr bool kLegacy = R == Revision::kV1;
};

template <Revision R>
constexpr int32_t path_of(int32_t mode) {
  return mode >= 1 && mode <= Rules<R>::kLastMode ? mode : kMfccModeCepstra;
}

// Output floats of a mode: 38, 40, 40, 40, 514, 512; 0 for a mode the revision lacks.
template <Revision R>
constexpr int32_t feature_dim(int32_t mode) {
  constexpr int32_t dims[] = {kMfccCepstralDim, 40, 40, 40, 514, 512};
  return mode >= 0 && mode <= Rules<R>::kLastMode ? dims[mode] : 0;
}

// Channels that init stores: 40 for the mel modes, 514 / 512 for the spectra, else 22.
template <Revision R>
constexpr int32_t num_channels(int32_t mode) {
  constexpr int32_t channels[] = {22, 40, 40, 40, 514, 512};
  return channels[path_of<R>(mode)];
}

// The state as the core sees it.
struct MfccFields {
  int32_t mode;
  int32_t silence_threshold;
  uint32_t* skip_silence;
  int32_t* ring_index;
  int32_t* frame_index;
  int32_t* discarded_frames;
  float* samples;         // 480
  float* frame;           // 512: the FFT input
  float* spectrum;        // 256
  float* log_mel;         // 22 (mode 0)
  float* ring;            // 9 x 39 (mode 0)
  const float* pcen_alpha;  // 40 each (mode 2)
  const float* pcen_delta;
  const float* pcen_r;
  float* pcen_delta_r;    // read (current, 2.1) or computed at the first frame (revision 1)
  float* pcen_smoother;
};

constexpr int32_t kProduced = 0;  // out was written
constexpr int32_t kNothing = 2;   // no output from this call
constexpr float kSampleScale = 3.0517578e-5f;  // 2^-15
constexpr float kLegacyPcenScale = 65536.0f;

// ---- Building blocks ----

// Sum of squares as 32-bit integers, accumulated in float; the RMS truncated to an integer
// must exceed the threshold.
template <Revision R>
inline bool gate_opens(const int16_t* x, int32_t threshold) {
  float sum = 0.0f;
  for (int i = 0; i < kMfccShiftSamples; ++i) {
    const int32_t v = x[i];
    sum += static_cast<float>(v * v);
  }
  const float mean_square = Rules<R>::kLegacy ? sum / 160.0f : sum * 0.00625f;
  const int32_t rms = static_cast<int32_t>(std::sqrt(mean_square));
  return static_cast<float>(rms) > static_cast<float>(threshold);
}

// frame[i] = (samples[i] * scale) * window[i], frame[480..511] = 0.
inline void window_frame(const float* __restrict samples, float scale, float* __restrict frame) {
  for (int i = 0; i < kMfccWindowSamples; ++i) frame[i] = (samples[i] * scale) * vok5_hamming_window[i];
  for (int i = kMfccWindowSamples; i < kFftSize; ++i) frame[i] = 0.0f;
}

inline void power(const FftPlanes& b, float* __restrict out) {
  for (int k = 0; k < kFftBins; ++k) out[k] = b.re[k] * b.re[k] + b.im[k] * b.im[k];
}

inline void magnitude(const FftPlanes& b, float* __restrict out) {
  for (int k = 0; k < kFftBins; ++k) out[k] = std::sqrt(b.re[k] * b.re[k] + b.im[k] * b.im[k]);
}

// out[m] = sum over j < len[m] of spectrum[start[m] + j] * w[offset[m] + j], ascending j, from 0;
// a filter with len < 1 gives 0. Bins past 255 are not computed: the one weight there (the
// 40-channel bank's last, at bin 256) is zero, so the sum stops at bin 255.
inline void filterbank(const float* __restrict spectrum, const uint32_t* start, const int32_t* offset,
                       const int32_t* len, const float* __restrict w, int channels, float* __restrict out) {
  for (int m = 0; m < channels; ++m) {
    const int32_t s = static_cast<int32_t>(start[m]);
    const int32_t n = len[m] < kFftBins - s ? len[m] : kFftBins - s;
    float acc = 0.0f;
    for (int32_t j = 0; j < n; ++j) acc += spectrum[s + j] * w[offset[m] + j];
    out[m] = acc;
  }
}

inline void filterbank40(const float* spectrum, float* out) {
  filterbank(spectrum, vok5_mel_filter_start_40, vok5_mel_filter_offset_40, vok5_mel_filter_len_40, vok5_mel_filter_40,
             40, out);
}

template <Revision R>
inline float log_energy(float x) {
  if (Rules<R>::kLegacy && x < 1.0f) return 0.0f;
  return std::log(x);
}

// The transform of every mode: bins 0..255 of the zero-padded 480-sample frame. The
// benchmark runs the same arithmetic around another transform through this parameter.
struct SharedFft {
  void operator()(const float* frame, FftPlanes* bins) const { fft_real512(frame, bins); }
};

// 40 mel energies of the current window: power spectrum of (samples * scale), windowed.
template <class Fft>
inline void mel_energies(MfccFields& f, float scale, float* out, const Fft& fft) {
  window_frame(f.samples, scale, f.frame);
  FftPlanes b;
  fft(f.frame, &b);
  power(b, f.spectrum);
  filterbank40(f.spectrum, out);
}

// ---- Deltas over the ring ----

inline int32_t slot_of(int32_t i) {
  const int32_t r = i % kMfccRingSlots;
  return r < 0 ? r + kMfccRingSlots : r;
}

// d = (-2 x[t-2] - x[t-1] + x[t+1] + 2 x[t+2]) * 0.1, left to right, the doubled terms as x + x.
inline void delta_of(float* ring, int32_t t, int32_t tm2, int32_t tm1, int32_t tp1, int32_t tp2, int32_t src,
                     int32_t dst) {
  // Columns outside a slot are refused rather than written past it.
  if (src < 0 || dst < 0 || src > kMfccSlotFloats - 13 || dst > kMfccSlotFloats - 13) return;
  const float* a = ring + tm2 * kMfccSlotFloats + src;
  const float* b = ring + tm1 * kMfccSlotFloats + src;
  const float* c = ring + tp1 * kMfccSlotFloats + src;
  const float* e = ring + tp2 * kMfccSlotFloats + src;
  float* d = ring + t * kMfccSlotFloats + dst;
  for (int i = 0; i < 13; ++i) d[i] = (((-(a[i] + a[i]) - b[i]) + c[i]) + (e[i] + e[i])) * 0.1f;
}

// All four neighbours modulo 9.
inline void delta_wrapped(float* ring, int32_t t, int32_t src, int32_t dst) {
  delta_of(ring, slot_of(t), slot_of(t - 2), slot_of(t - 1), slot_of(t + 1), slot_of(t + 2), src, dst);
}

// Frames before the stream start are the first frame: t-2 and t-1 below 0 become 0. (In the
// calls the extractor makes every index is then inside the ring; others are taken modulo 9.)
inline void delta_unwrapped(float* ring, int32_t t, int32_t src, int32_t dst) {
  const int32_t tm2 = t - 2 < 0 ? 0 : slot_of(t - 2);
  const int32_t tm1 = t - 1 < 0 ? 0 : slot_of(t - 1);
  delta_of(ring, slot_of(t), tm2, tm1, slot_of(t + 1), slot_of(t + 2), src, dst);
}

// ---- The modes ----

// Modes 4 and 5: the 256 complex bins, interleaved; mode 4 appends bin 256 as two zeros.
template <class Fft = SharedFft>
inline void stft(MfccFields& f, bool with_nyquist, float* out, const Fft& fft = Fft()) {
  window_frame(f.samples, kSampleScale, f.frame);
  FftPlanes b;
  fft(f.frame, &b);
  for (int k = 0; k < kFftBins; ++k) {
    out[2 * k] = b.re[k];
    out[2 * k + 1] = b.im[k];
  }
  if (with_nyquist) out[512] = out[513] = 0.0f;
}

template <Revision R, class Fft>
inline void pcen(MfccFields& f, float* out, const Fft& fft) {
  float e[40];
  constexpr int kC = 40;
  if constexpr (!Rules<R>::kLegacy) {
    mel_energies(f, kSampleScale, e, fft);
    float* m = f.pcen_smoother;
    if (*f.frame_index == 0) {
      for (int c = 0; c < kC; ++c) m[c] = e[c];
    } else {
      for (int c = 0; c < kC; ++c) m[c] = 0.975f * m[c] + 0.025f * e[c];
    }
    for (int c = 0; c < kC; ++c) {
      const float s = std::exp(f.pcen_alpha[c] * std::log(m[c] + 1e-6f));
      const float v = e[c] / s + f.pcen_delta[c];
      out[c] = std::exp(f.pcen_r[c] * std::log(v)) - f.pcen_delta_r[c];
    }
  } else {
    mel_energies(f, kLegacyPcenScale, e, fft);
    float* m = f.pcen_smoother;
    const int32_t t = *f.frame_index;
    if (t == 0) {
      for (int c = 0; c < kC; ++c) f.pcen_delta_r[c] = std::pow(f.pcen_delta[c], f.pcen_r[c]);
      for (int c = 0; c < kC; ++c) m[c] = 0.3f * e[c];
    } else if (t <= 4) {
      for (int c = 0; c < kC; ++c) m[c] = 0.7f * m[c] + 0.3f * e[c];
    } else {
      for (int c = 0; c < kC; ++c) m[c] = 0.975f * m[c] + 0.025f * e[c];
    }
    for (int c = 0; c < kC; ++c) {
      const float s = std::pow(m[c] + 1e-6f, f.pcen_alpha[c]);
      out[c] = std::pow(f.pcen_delta[c] + e[c] / s, f.pcen_r[c]) - f.pcen_delta_r[c];
    }
  }
}

// Mode 0: 12 liftered cepstra and c0 of the current window into ring slot ring_index, then
// the deltas; a result once the ring holds enough frames (the frame four calls back).
template <Revision R, class Fft>
inline int32_t cepstra(MfccFields& f, float* out, const Fft& fft) {
  // A ring index outside the ring (a record not set up by init) restarts at slot 0.
  if (*f.ring_index < 0 || *f.ring_index >= kMfccRingSlots) *f.ring_index = 0;
  float* x = f.frame;
  // The samples are integers whose sum stays below 2^24: any order of addition is exact.
  float sum = 0.0f;
  for (int i = 0; i < kMfccWindowSamples; ++i) sum += f.samples[i];
  const float mean = Rules<R>::kLegacy ? sum / 480.0f : sum * 0.0020833334f;
  for (int i = 0; i < kMfccWindowSamples; ++i) x[i] = f.samples[i] - mean;
  // Pre-emphasis from the end, each step reading the neighbour before it is updated.
  for (int i = kMfccWindowSamples - 1; i >= 1; --i) x[i] = x[i] - 0.97f * x[i - 1];
  x[0] = 0.03f * x[0];
  for (int i = 0; i < kMfccWindowSamples; ++i) x[i] *= vok5_hamming_window[i];
  for (int i = kMfccWindowSamples; i < kFftSize; ++i) x[i] = 0.0f;
  FftPlanes b;
  fft(x, &b);
  magnitude(b, f.spectrum);

  float* lm = f.log_mel;
  filterbank(f.spectrum, mel_filter_start, mel_filter_offset, mel_filter_len, mel_filter, kMfccMelChannels22, lm);
  for (int j = 0; j < kMfccMelChannels22; ++j) lm[j] = log_energy<R>(lm[j]);

  const int32_t ri = *f.ring_index;
  float* slot = f.ring + ri * kMfccSlotFloats;
  for (int i = 0; i < kMfccCepstra; ++i) {
    float acc = 0.0f;
    const float* row = dct_table + i * kMfccMelChannels22;
    for (int j = 0; j < kMfccMelChannels22; ++j) acc += lm[j] * row[j];
    slot[i] = acc * cepstrum_weights[i];
  }
  float energy = 0.0f;
  for (int j = 0; j < kMfccMelChannels22; ++j) energy += lm[j];
  slot[12] = static_cast<float>(static_cast<double>(energy) * 0.30151134457776363);

  const int32_t t = *f.frame_index;
  int32_t result = kNothing;
  if (t >= 2 && t < 4) {
    delta_unwrapped(f.ring, ri - 2, 0, 13);
  } else if (t >= 4) {
    delta_wrapped(f.ring, ri - 2, 0, 13);
    if (t < 6)
      delta_unwrapped(f.ring, ri - 4, 13, 26);
    else
      delta_wrapped(f.ring, ri - 4, 13, 26);
    const float* o = f.ring + slot_of(ri - 4) * kMfccSlotFloats;
    for (int i = 0; i < 12; ++i) out[i] = o[i];
    for (int i = 0; i < 26; ++i) out[12 + i] = o[13 + i];
    result = kProduced;
  }
  *f.ring_index = slot_of(ri + 1);
  return result;
}

// One call with 160 new samples.
template <Revision R, class Fft = SharedFft>
inline int32_t process(MfccFields& f, const int16_t* in, float* out, const Fft& fft = Fft()) {
  if (*f.skip_silence != 0) {
    if (!gate_opens<R>(in, f.silence_threshold)) {
      if (*f.discarded_frames < INT32_MAX) *f.discarded_frames += 1;
      return kNothing;
    }
    *f.skip_silence = 0;
  }
  constexpr int kKeep = kMfccWindowSamples - kMfccShiftSamples;
  memmove(f.samples, f.samples + kMfccShiftSamples, kKeep * sizeof(float));
  for (int i = 0; i < kMfccShiftSamples; ++i) f.samples[kKeep + i] = static_cast<float>(in[i]);
  if (*f.frame_index < INT32_MAX) *f.frame_index += 1;  // stays put after 2^31 frames (248 days)
  if (*f.frame_index < 0) return kNothing;

  switch (path_of<R>(f.mode)) {
    case kMfccModeLogMel:
      mel_energies(f, 1.0f, out, fft);
      for (int m = 0; m < 40; ++m) out[m] = log_energy<R>(out[m]);
      return kProduced;
    case kMfccModePcen:
      pcen<R>(f, out, fft);
      return kProduced;
    case kMfccModeMel:
      mel_energies(f, kSampleScale, out, fft);
      return kProduced;
    case kMfccModeStft514:
    case kMfccModeStft512:
      stft(f, path_of<R>(f.mode) == kMfccModeStft514, out, fft);
      return kProduced;
    default:
      return cepstra<R>(f, out, fft);
  }
}

}  // namespace mfcc_core

#endif  // VOK_FRONTEND_MFCC_MFCC_CORE_H
