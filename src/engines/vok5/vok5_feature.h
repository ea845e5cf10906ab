// Mel front end of the newest engine: 16 kHz PCM in, 40 linear mel filterbank magnitudes
// out every 160 samples (480-sample Hamming window, 512-point FFT, magnitude, filterbank).
// The transform (frontend/fft.h) and the constant tables (frontend/tables.h) are shared with
// the other spectral front ends. The dispatcher allocates one Vok_feature per instance; the
// record owns no pointers.
#ifndef VOK_ENGINES_VOK5_FEATURE_H
#define VOK_ENGINES_VOK5_FEATURE_H

#include <cstddef>
#include <cstdint>

#include "frontend/fft.h"
#include "frontend/tables.h"
#include "vok/export.h"

// The frame length (kVok5FrameSamples), band count and filterbank size come with the tables.
constexpr int kVok5ShiftSamples = 160;
constexpr int kVok5FftSize = kFftSize;
static_assert(kVok5FrameSamples == kFftFrameSamples, "one window fills one transform frame");

struct Vok_feature {
  uint64_t frame_count;    // 2 after (re)init, +1 per frame produced
  uint32_t num_samples;    // samples held in `samples`, 0..480
  uint32_t num_consumed;   // input samples taken by the last process call
  int16_t samples[kVok5FrameSamples];  // sliding frame buffer, oldest first
  float frame[kVok5FftSize];           // windowed frame; 480..511 stay zero
  float spectrum[514];                 // FFT bins 0..255 (re, im), then 256 magnitudes
  float mel[kVok5MelBands];            // the engine's feature vector
  uint8_t skip_silence;                // 1 until the engine sees non-silent input
};
static_assert(sizeof(Vok_feature) == 5248, "the dispatcher allocates 5248 bytes");

VOK_API int32_t vok5_feature_init(Vok_feature** handle, void* reserved1, void* reserved2,
                                  void* memory, uint32_t size_bytes);
VOK_API int32_t vok5_feature_reinit(Vok_feature* f);
// Takes at most 160 samples from `in`; returns 0 when a vector was written to `out` (40
// floats), 2 when samples were only buffered, 1 for a null record, 5 for a wrong out length.
VOK_API int32_t vok5_feature_process(Vok_feature* f, float* out, const int16_t* in,
                                     uint32_t out_bytes, uint32_t in_bytes);

#endif  // VOK_ENGINES_VOK5_FEATURE_H
