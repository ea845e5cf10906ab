// The 512-point transform every spectral front end shares. A front end hands it one frame of
// 480 real samples, zero-padded to 512, and gets bins 0..255: as separate real and imaginary
// planes (fft_real512, the per-frame path) or interleaved (realfft, exported). `fft` is the
// general in-place complex transform, also exported.
#ifndef VOK_FRONTEND_FFT_H
#define VOK_FRONTEND_FFT_H

#include <cstdint>

#include "vok/export.h"

constexpr int kFftSize = 512;           // points of the transform
constexpr int kFftBins = kFftSize / 2;  // bins 0..255 are kept
constexpr int kFftFrameSamples = 480;   // real samples of a frame; points 480..511 are zero

// Complex values as separate real and imaginary planes.
struct alignas(32) FftPlanes {
  float re[kFftBins];
  float im[kFftBins];
};

// Bins 0..255 of the 512-point DFT of frame[0..479] followed by 32 zeros. Internal.
void fft_real512(const float* frame, FftPlanes* bins);

// In-place forward complex FFT of n interleaved (re, im) values, n a power of two >= 2 (any
// other n leaves data untouched); scratch holds n complex values. Bins 0..n/2 are the DFT of
// any input; the upper half is the mirror of the lower, right for real input.
VOK_API void fft(float* data, int32_t n, float* scratch);
// 480 real samples (zero-padded to 512) to bins 0..255 as interleaved complex values.
VOK_API void realfft(const float* frame, float* bins);

#endif  // VOK_FRONTEND_FFT_H
