// Internal tables of the front end (generated into tables.cc, not exported): the FFTs'
// twiddle factors and the filterbank laid out for vector dot products.
// Signs: the forward transform multiplies by cos - i sin.
#ifndef VOK_FRONTEND_FFT_TABLES_H
#define VOK_FRONTEND_FFT_TABLES_H

// cos and sin of 2 pi j / 512, j = 0..511.
extern const float kFftCos512[512];
extern const float kFftSin512[512];

// Radix-4 stages of the 256-point transform, group lengths L = 256, 64, 16 in that order;
// each stage holds three runs of L/4 values (W_L^k, W_L^2k, W_L^3k).
constexpr int kFftR4Twiddles = 3 * (64 + 16 + 4);
constexpr int kFftR4Offset256 = 0;
constexpr int kFftR4Offset64 = 3 * 64;
constexpr int kFftR4Offset16 = 3 * (64 + 16);
extern const float kFftR4Cos256[kFftR4Twiddles];
extern const float kFftR4Sin256[kFftR4Twiddles];

// The mel filterbank's weights (vok5_mel_filter_40) with each filter zero-padded to a
// multiple of kMelChunk values, filters back to back: filter m takes ceil(len_m / 8) chunks.
constexpr int kMelChunk = 8;
constexpr int kMelPaddedWeights = 640;
extern const float kMelPadded40[kMelPaddedWeights];

#endif  // VOK_FRONTEND_FFT_TABLES_H
