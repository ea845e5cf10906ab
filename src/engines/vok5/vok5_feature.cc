// Mel front end of the newest engine: record (re)initialisation, per-call processing, and the
// FFTs every spectral front end shares (`fft`, the general complex transform, and `realfft`,
// the 480-sample real transform). The engine's loop calls vok5_feature_process per buffer.
#include "engines/vok5/vok5_feature.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "engines/vok5/vok5_feature_core.h"
#include "frontend/fft_tables.h"
#include "platform/log.h"

namespace {

constexpr float kSampleScale = 3.0517578e-5f;  // 2^-15
constexpr int kHalf = kVok5FftSize / 2;         // 256: bins kept, and the inner complex FFT size

// ---------------------------------------------------------------------------------------------
// 512-point real transform of a zero-padded 480-sample frame, computed as a 256-point complex
// transform of z[t] = x[2t] + i x[2t+1] followed by the usual even/odd split. The complex part
// is a self-sorting (Stockham) radix-4 decimation-in-frequency transform on separate real and
// imaginary planes: stage with group length L reads groups of L values and writes the four
// quarter-length results of group g to blocks g, m+g, 2m+g and 3m+g (m = 256 / L groups), so
// the output arrives in natural order without a bit-reversal pass.
// ---------------------------------------------------------------------------------------------

using Planes = Vok5Planes;

template <int L>
inline void radix4_stage(const Planes& __restrict x, Planes& __restrict y, const float* __restrict wc,
                         const float* __restrict ws) {
  constexpr int m = kHalf / L;
  constexpr int q = L / 4;
  for (int g = 0; g < m; ++g) {
    const float* __restrict xr = x.re + g * L;
    const float* __restrict xi = x.im + g * L;
    float* __restrict y0r = y.re + g * q;
    float* __restrict y0i = y.im + g * q;
    float* __restrict y1r = y.re + (m + g) * q;
    float* __restrict y1i = y.im + (m + g) * q;
    float* __restrict y2r = y.re + (2 * m + g) * q;
    float* __restrict y2i = y.im + (2 * m + g) * q;
    float* __restrict y3r = y.re + (3 * m + g) * q;
    float* __restrict y3i = y.im + (3 * m + g) * q;
    for (int k = 0; k < q; ++k) {
      const float t0r = xr[k] + xr[k + 2 * q], t0i = xi[k] + xi[k + 2 * q];
      const float t1r = xr[k] - xr[k + 2 * q], t1i = xi[k] - xi[k + 2 * q];
      const float t2r = xr[k + q] + xr[k + 3 * q], t2i = xi[k + q] + xi[k + 3 * q];
      const float t3r = xr[k + q] - xr[k + 3 * q], t3i = xi[k + q] - xi[k + 3 * q];
      y0r[k] = t0r + t2r;
      y0i[k] = t0i + t2i;
      // (t0 - t2) W^2k, (t1 - i t3) W^k, (t1 + i t3) W^3k with W = cos - i sin.
      const float d2r = t0r - t2r, d2i = t0i - t2i;
      const float d1r = t1r + t3i, d1i = t1i - t3r;
      const float d3r = t1r - t3i, d3i = t1i + t3r;
      const float c1 = wc[k], s1 = ws[k], c2 = wc[q + k], s2 = ws[q + k];
      const float c3 = wc[2 * q + k], s3 = ws[2 * q + k];
      y1r[k] = d1r * c1 + d1i * s1;
      y1i[k] = d1i * c1 - d1r * s1;
      y2r[k] = d2r * c2 + d2i * s2;
      y2i[k] = d2i * c2 - d2r * s2;
      y3r[k] = d3r * c3 + d3i * s3;
      y3i[k] = d3i * c3 - d3r * s3;
    }
  }
}

// Last stage: groups of four, no twiddles.
inline void radix4_last(const Planes& __restrict x, Planes& __restrict y) {
  constexpr int m = kHalf / 4;
  for (int g = 0; g < m; ++g) {
    const float* xr = x.re + 4 * g;
    const float* xi = x.im + 4 * g;
    const float t0r = xr[0] + xr[2], t0i = xi[0] + xi[2];
    const float t1r = xr[0] - xr[2], t1i = xi[0] - xi[2];
    const float t2r = xr[1] + xr[3], t2i = xi[1] + xi[3];
    const float t3r = xr[1] - xr[3], t3i = xi[1] - xi[3];
    y.re[g] = t0r + t2r;
    y.im[g] = t0i + t2i;
    y.re[m + g] = t1r + t3i;
    y.im[m + g] = t1i - t3r;
    y.re[2 * m + g] = t0r - t2r;
    y.im[2 * m + g] = t0i - t2i;
    y.re[3 * m + g] = t1r - t3i;
    y.im[3 * m + g] = t1i + t3r;
  }
}

// First stage (L = 256), reading z[t] = frame[2t] + i frame[2t+1] straight from the frame:
// for k < 48 all four inputs are samples, above that the last quarter is padding (t >= 240).
template <bool kPadded>
inline void first_k(const float* __restrict frame, Planes& __restrict y, int k) {
  constexpr int q = kHalf / 4;
  const float* wc = kFftR4Cos256 + kFftR4Offset256;
  const float* ws = kFftR4Sin256 + kFftR4Offset256;
  const float x0r = frame[2 * k], x0i = frame[2 * k + 1];
  const float x1r = frame[2 * (k + q)], x1i = frame[2 * (k + q) + 1];
  const float x2r = frame[2 * (k + 2 * q)], x2i = frame[2 * (k + 2 * q) + 1];
  const float x3r = kPadded ? 0.0f : frame[2 * (k + 3 * q)], x3i = kPadded ? 0.0f : frame[2 * (k + 3 * q) + 1];
  const float t0r = x0r + x2r, t0i = x0i + x2i, t1r = x0r - x2r, t1i = x0i - x2i;
  const float t2r = x1r + x3r, t2i = x1i + x3i, t3r = x1r - x3r, t3i = x1i - x3i;
  const float d2r = t0r - t2r, d2i = t0i - t2i;
  const float d1r = t1r + t3i, d1i = t1i - t3r;
  const float d3r = t1r - t3i, d3i = t1i + t3r;
  const float c1 = wc[k], s1 = ws[k], c2 = wc[q + k], s2 = ws[q + k], c3 = wc[2 * q + k], s3 = ws[2 * q + k];
  y.re[k] = t0r + t2r;
  y.im[k] = t0i + t2i;
  y.re[q + k] = d1r * c1 + d1i * s1;
  y.im[q + k] = d1i * c1 - d1r * s1;
  y.re[2 * q + k] = d2r * c2 + d2i * s2;
  y.im[2 * q + k] = d2i * c2 - d2r * s2;
  y.re[3 * q + k] = d3r * c3 + d3i * s3;
  y.im[3 * q + k] = d3i * c3 - d3r * s3;
}

// E_k and W_512^k O_k of the real split (see real512), for 0 < k <= 128.
inline void split_terms(const Planes& a, int k, float* er, float* ei, float* wr, float* wi) {
  const int r = kHalf - k;
  const float ar = a.re[k], ai = a.im[k], br = a.re[r], bi = a.im[r];
  *er = 0.5f * (ar + br);
  *ei = 0.5f * (ai - bi);
  const float orr = 0.5f * (ai + bi), oi = -0.5f * (ar - br);
  const float c = kFftCos512[k], s = kFftSin512[k];
  *wr = orr * c + oi * s;
  *wi = oi * c - orr * s;
}

}  // namespace

void vok5_real512(const float* __restrict frame, Vok5Planes* __restrict bins) {
  Planes& __restrict out = *bins;
  static_assert(kVok5FrameSamples / 2 > 3 * kHalf / 4 && kVok5FrameSamples / 2 <= kHalf, "padding in the last quarter");
  Planes a, b;
  for (int k = 0; k < kVok5FrameSamples / 2 - 3 * kHalf / 4; ++k) first_k<false>(frame, b, k);
  for (int k = kVok5FrameSamples / 2 - 3 * kHalf / 4; k < kHalf / 4; ++k) first_k<true>(frame, b, k);
  radix4_stage<64>(b, a, kFftR4Cos256 + kFftR4Offset64, kFftR4Sin256 + kFftR4Offset64);
  radix4_stage<16>(a, b, kFftR4Cos256 + kFftR4Offset16, kFftR4Sin256 + kFftR4Offset16);
  radix4_last(b, a);
  // Split: with Z the 256-point transform, X_k = E_k + W_512^k O_k where
  // E_k = (Z_k + conj Z_(256-k)) / 2 and O_k = -i (Z_k - conj Z_(256-k)) / 2, and the upper
  // bins follow from the same pair as X_(256-k) = conj(E_k - W_512^k O_k). Two loops, each
  // writing one run, with trip counts that are whole vectors so that both vectorise; bins 0
  // and 128 are set afterwards.
  for (int k = 1; k <= kHalf / 2; ++k) {
    float er, ei, wr, wi;
    split_terms(a, k, &er, &ei, &wr, &wi);
    out.re[k] = er + wr;
    out.im[k] = ei + wi;
  }
  for (int r = kHalf / 2; r < kHalf; ++r) {
    float er, ei, wr, wi;
    split_terms(a, kHalf - r, &er, &ei, &wr, &wi);
    out.re[r] = er - wr;
    out.im[r] = wi - ei;
  }
  out.re[0] = a.re[0] + a.im[0];
  out.im[0] = 0.0f;
  out.re[kHalf / 2] = a.re[kHalf / 2];
  out.im[kHalf / 2] = -a.im[kHalf / 2];
}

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

namespace {

// One generic stage of the general transform: m groups of length len = 2h, the sums to block
// g and the twiddled differences to block m + g. Up to 512 points the twiddles come from the
// table (j = m k 512 / n < 256); above, theta = ((m * 2 pi) * k) / n in single precision and
// its cosine and sine in double.
template <bool kTable>
void fft_stage(float* __restrict data, const float* __restrict scratch, int32_t n, int32_t m) {
  const int32_t len = n / m, h = len / 2;
  const int32_t stride = kTable ? m * (kVok5FftSize / n) : 0;
  for (int32_t g = 0; g < m; ++g) {
    const float* __restrict a = scratch + 2 * g * len;
    const float* __restrict b = a + 2 * h;
    float* __restrict sum = data + 2 * g * h;
    float* __restrict diff = data + 2 * (m + g) * h;
    for (int32_t k = 0; k < h; ++k) {
      float c, sn;
      if (kTable) {
        c = kFftCos512[k * stride];
        sn = kFftSin512[k * stride];
      } else {
        const float theta = ((static_cast<float>(m) * 6.2831855f) * static_cast<float>(k)) / static_cast<float>(n);
        c = static_cast<float>(std::cos(static_cast<double>(theta)));
        sn = static_cast<float>(std::sin(static_cast<double>(theta)));
      }
      const float dre = a[2 * k] - b[2 * k], dim = a[2 * k + 1] - b[2 * k + 1];
      sum[2 * k] = a[2 * k] + b[2 * k];
      sum[2 * k + 1] = a[2 * k + 1] + b[2 * k + 1];
      diff[2 * k] = dre * c + dim * sn;
      diff[2 * k + 1] = dim * c - dre * sn;
    }
  }
}

}  // namespace

int32_t vok5_feature_init(Vok_feature** handle, void*, void*, void* memory, uint32_t size_bytes) {
  if (size_bytes != sizeof(Vok_feature)) {
    vok_log(kLogError, kTagQuill, "Static memory size(%d) is not matched to the size of Vok_feature(%lu)\n",
            static_cast<int>(size_bytes), static_cast<unsigned long>(sizeof(Vok_feature)));
    return 5;
  }
  if (memory == nullptr) return 1;
  auto* f = static_cast<Vok_feature*>(memory);
  if (handle) *handle = f;
  return vok5_feature_reinit(f);
}

int32_t vok5_feature_reinit(Vok_feature* f) {
  if (f == nullptr) return 1;
  memset(f, 0, sizeof *f);
  f->frame_count = 2;
  f->skip_silence = 1;
  return 0;
}

int32_t vok5_feature_process(Vok_feature* f, float* out, const int16_t* in, uint32_t out_bytes,
                             uint32_t in_bytes) {
  if (f == nullptr) {
    vok_log(kLogError, kTagQuill, "Null vok5_feature pointer.\n");
    return 1;
  }
  const uint32_t n_in = in_bytes / 2;
  const uint32_t take = n_in < static_cast<uint32_t>(kVok5ShiftSamples) ? n_in : kVok5ShiftSamples;
  f->num_consumed = 0;
  if (out_bytes / 4 != static_cast<uint32_t>(kVok5MelBands)) {
    vok_log(kLogError, kTagQuill, "Output length(%d) is not matched to the feature dimension(%d)\n",
            static_cast<int>(out_bytes / 4), kVok5MelBands);
    return 5;
  }
  // A null buffer behind a non-zero length is refused rather than read or written.
  if (out == nullptr || (in == nullptr && take > 0)) return 1;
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
    return 2;
  }
  if (need > 0) memcpy(f->samples + f->num_samples, in, need * sizeof *in);
  f->num_samples = kVok5FrameSamples;
  f->num_consumed = need;
  f->frame_count += 1;

  vok5_window_frame(f->samples, f->frame);
  Planes bins;
  vok5_real512(f->frame, &bins);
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
  return 0;
}

void realfft(const float* frame, float* bins) {
  if (frame == nullptr || bins == nullptr) return;
  Planes p;
  vok5_real512(frame, &p);
  for (int k = 0; k < kHalf; ++k) {
    bins[2 * k] = p.re[k];
    bins[2 * k + 1] = p.im[k];
  }
}

void fft(float* data, int32_t n, float* scratch) {
  // n must be a power of two, at least 2; anything else is left untouched.
  if (data == nullptr || scratch == nullptr || n < 2 || (n & (n - 1)) != 0) return;
  int32_t stages = 0;
  while ((1 << stages) < n) ++stages;
  for (int32_t s = 1; s < stages; ++s) {
    memcpy(scratch, data, static_cast<size_t>(n) * 2 * sizeof(float));
    if (n <= kVok5FftSize)
      fft_stage<true>(data, scratch, n, 1 << (s - 1));
    else
      fft_stage<false>(data, scratch, n, 1 << (s - 1));
  }
  const int32_t half = n / 2;
  for (int32_t i = 0; i < half; ++i) {
    scratch[2 * i] = data[4 * i];
    scratch[2 * i + 1] = data[4 * i + 1];
    scratch[2 * (half + i)] = data[4 * i + 2];
    scratch[2 * (half + i) + 1] = data[4 * i + 3];
  }
  for (int32_t i = 0; i < half; ++i) {
    const float* a = scratch + 2 * i;
    const float* b = scratch + 2 * (half + i);
    data[2 * i] = a[0] + b[0];
    data[2 * i + 1] = a[1] + b[1];
    data[2 * (half + i)] = a[0] - b[0];
    data[2 * (half + i) + 1] = a[1] - b[1];
  }
  if (n >= 4) {
    for (int32_t j = 1; j < half; ++j) {
      data[2 * (n - j)] = data[2 * j];
      data[2 * (n - j) + 1] = -data[2 * j + 1];
    }
  }
}
