// Building blocks of the mel front end around the shared 512-point real transform
// (fft_real512, frontend/fft.h): windowing, magnitudes and the filterbank.
// vok5_feature_process chains them; the front-end benchmark runs the same window, magnitude
// and filterbank code around other transforms. Internal, not exported.
#ifndef VOK_ENGINES_VOK5_FEATURE_CORE_H
#define VOK_ENGINES_VOK5_FEATURE_CORE_H

#include <cstdint>

#include "engines/vok5/vok5_feature.h"
#include "frontend/fft.h"

// Spectrum arrays handed to vok5_filterbank must be readable up to this many floats: the last
// filter's weights are zero-padded to whole vector chunks past bin 255.
constexpr int kVok5FilterbankReach = 272;

// frame[i] = samples[i] * 2^-15 * vok5_hamming_window[i] for i < 480, frame[480..511] = 0.
void vok5_window_frame(const int16_t* samples, float* frame);
// mag[k] = sqrt(re[k]^2 + im[k]^2), k < 256.
void vok5_magnitudes(const float* re, const float* im, float* mag);
// out[m] = sum over filter m's support of mag[start_m + j] * weight_m[j], 40 outputs; mag
// holds kVok5FilterbankReach finite floats (only bins 0..256 carry weight).
void vok5_filterbank(const float* mag, float* out);

#endif  // VOK_ENGINES_VOK5_FEATURE_CORE_H
