// Mel front end of the newest engine: record (re)initialisation, per-call processing, and its
// building blocks around the shared 512-point transform (frontend/fft.h): window, magnitudes
// and filterbank. The engine's loop calls vok5_feature_process per buffer.
#include "engines/vok5/vok5_feature.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "engines/status.h"
#include "engines/vok5/vok5_feature_core.h"
#include "frontend/fft.h"
#include "frontend/fft_tables.h"
#include "platform/log.h"

namespace {

constexpr float kSampleScale = 3.0517578e-5f;  // 2^-15
constexpr int kHalf = kFftBins;  // 256 bins kept

}  // namespace

// Vector dot products over the zero-padded weights: the padding weights are zero, so whatever
// finite values lie past a filter's support add nothing.
void vok5_filterbank(const float* __restrict mag, float* __restrict out) {
  const float* __restrict w = kMelPadded40;
  for (int m = 0; m < kVok5MelBands; ++m) {
    const float* __restrict s = mag + vok5_mel_filter_start_40[m];
    const int chunks = (vok5_mel_filter_len_40[m] + kMelChunk - 1) / kMelChunk;
    float acc[kMelChunk] = {};
    for (int c = 0; c < chunks; ++c, s += kMelChunk, w += kMelChunk)
      for (int l = 0; l < kMelChunk; ++l) acc[l] += s[l] * w[l];
    out[m] = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
  }
}

void vok5_magnitudes(const float* __restrict re, const float* __restrict im, float* __restrict mag) {
  int k = 0;
#if defined(__AVX__)
  for (; k + 8 <= kHalf; k += 8) {
    const __m256 r = _mm256_loadu_ps(re + k), i = _mm256_loadu_ps(im + k);
    _mm256_storeu_ps(mag + k, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(r, r), _mm256_mul_ps(i, i))));
  }
#elif defined(__SSE2__)
  for (; k + 4 <= kHalf; k += 4) {
    const __m128 r = _mm_loadu_ps(re + k), i = _mm_loadu_ps(im + k);
    _mm_storeu_ps(mag + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i))));
  }
#elif defined(__ARM_NEON) && defined(__aarch64__)
  for (; k + 4 <= kHalf; k += 4) {
    const float32x4_t r = vld1q_f32(re + k), i = vld1q_f32(im + k);
    vst1q_f32(mag + k, vsqrtq_f32(vaddq_f32(vmulq_f32(r, r), vmulq_f32(i, i))));
  }
#endif
  for (; k < kHalf; ++k) mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
}

void vok5_window_frame(const int16_t* __restrict samples, float* __restrict frame) {
  for (int i = 0; i < kVok5FrameSamples; ++i)
    frame[i] = (static_cast<float>(samples[i]) * kSampleScale) * vok5_hamming_window[i];
  for (int i = kVok5FrameSamples; i < kVok5FftSize; ++i) frame[i] = 0.0f;
}

int32_t vok5_feature_init(Vok_feature** handle, void*, void*, void* memory, uint32_t size_bytes) {
  if (size_bytes != sizeof(Vok_feature)) {
    vok_log(kLogError, kTagQuill, "Static memory size(%d) is not matched to the size of Vok_feature(%lu)\n",
            static_cast<int>(size_bytes), static_cast<unsigned long>(sizeof(Vok_feature)));
    return kStatusSizeMismatch;
  }
  if (memory == nullptr) return kStatusFailure;
  auto* f = static_cast<Vok_feature*>(memory);
  if (handle) *handle = f;
  return vok5_feature_reinit(f);
}

int32_t vok5_feature_reinit(Vok_feature* f) {
  if (f == nullptr) return kStatusFailure;
  memset(f, 0, sizeof *f);
  f->frame_count = 2;
  f->skip_silence = 1;
  return kStatusOk;
}

int32_t vok5_feature_process(Vok_feature* f, float* out, const int16_t* in, uint32_t out_bytes,
                             uint32_t in_bytes) {
  if (f == nullptr) {
    vok_log(kLogError, kTagQuill, "Null vok5_feature pointer.\n");
    return kStatusFailure;
  }
  const uint32_t n_in = in_bytes / 2;
  const uint32_t take = n_in < static_cast<uint32_t>(kVok5ShiftSamples) ? n_in : kVok5ShiftSamples;
  f->num_consumed = 0;
  if (out_bytes / 4 != static_cast<uint32_t>(kVok5MelBands)) {
    vok_log(kLogError, kTagQuill, "Output length(%d) is not matched to the feature dimension(%d)\n",
            static_cast<int>(out_bytes / 4), kVok5MelBands);
    return kStatusSizeMismatch;
  }
  // A null buffer behind a non-zero length is refused rather than read or written.
  if (out == nullptr || (in == nullptr && take > 0)) return kStatusFailure;
  // A stored count above the buffer (a damaged record) restarts the buffer instead of
  // indexing past it.
  if (f->num_samples > static_cast<uint32_t>(kVok5FrameSamples)) f->num_samples = 0;

  if (take >= 1 && f->num_samples == static_cast<uint32_t>(kVok5FrameSamples)) {
    memmove(f->samples, f->samples + kVok5ShiftSamples,
            (kVok5FrameSamples - kVok5ShiftSamples) * sizeof f->samples[0]);
    f->num_samples = kVok5FrameSamples - kVok5ShiftSamples;
  }
  const uint32_t need = kVok5FrameSamples - f->num_samples;
  if (take < need) {
    if (take > 0) memcpy(f->samples + f->num_samples, in, take * sizeof *in);
    f->num_samples += take;
    f->num_consumed = take;
    return kStatusNoDecision;  // samples buffered, no vector yet
  }
  if (need > 0) memcpy(f->samples + f->num_samples, in, need * sizeof *in);
  f->num_samples = kVok5FrameSamples;
  f->num_consumed = need;
  f->frame_count += 1;

  vok5_window_frame(f->samples, f->frame);
  FftPlanes bins;
  fft_real512(f->frame, &bins);
  // The work area ends as the in-place conversion leaves it: magnitudes in 0..255, the
  // complex values of bins 128..255 still in 256..511.
  for (int k = kHalf / 2; k < kHalf; ++k) {
    f->spectrum[2 * k] = bins.re[k];
    f->spectrum[2 * k + 1] = bins.im[k];
  }
  vok5_magnitudes(bins.re, bins.im, f->spectrum);

  // Bins 256..264 read by the last filter's padding hold finite bin values, weighted zero.
  static_assert(sizeof f->spectrum / sizeof f->spectrum[0] >= kVok5FilterbankReach, "filterbank reach");
  vok5_filterbank(f->spectrum, out);
  return kStatusOk;
}
