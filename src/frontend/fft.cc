// The 512-point transform of the spectral front ends: the real transform of a zero-padded
// 480-sample frame (fft_real512, and realfft with interleaved output) and the general complex
// transform `fft`. Twiddle factors come from the generated tables in tables.cc.
#include "frontend/fft.h"

#include <cmath>
#include <cstring>

#include "frontend/fft_tables.h"

namespace {

constexpr int kHalf = kFftBins;  // 256: bins kept, and the inner complex FFT size

// ---------------------------------------------------------------------------------------------
// 512-point real transform of a zero-padded 480-sample frame, computed as a 256-point complex
// transform of z[t] = x[2t] + i x[2t+1] followed by the usual even/odd split. The complex part
// is a self-sorting (Stockham) radix-4 decimation-in-frequency transform on separate real and
// imaginary planes: stage with group length L reads groups of L values and writes the four
// quarter-length results of group g to blocks g, m+g, 2m+g and 3m+g (m = 256 / L groups), so
// the output arrives in natural order without a bit-reversal pass.
// ---------------------------------------------------------------------------------------------

using Planes = FftPlanes;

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

// E_k and W_512^k O_k of the real split (see fft_real512), for 0 < k <= 128.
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

void fft_real512(const float* __restrict frame, FftPlanes* __restrict bins) {
  Planes& __restrict out = *bins;
  static_assert(kFftFrameSamples / 2 > 3 * kHalf / 4 && kFftFrameSamples / 2 <= kHalf,
                "padding in the last quarter");
  Planes a, b;
  for (int k = 0; k < kFftFrameSamples / 2 - 3 * kHalf / 4; ++k) first_k<false>(frame, b, k);
  for (int k = kFftFrameSamples / 2 - 3 * kHalf / 4; k < kHalf / 4; ++k) first_k<true>(frame, b, k);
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

// ---------------------------------------------------------------------------------------------
// General in-place complex transform of n points: radix-2 decimation in frequency in Stockham
// order, a last radix-2 pass, then the upper half written as the mirror of the lower half
// (bins 0..n/2 are right for any input, the upper half only for real input).
// ---------------------------------------------------------------------------------------------

namespace {

// One generic stage of the general transform: m groups of length len = 2h, the sums to block
// g and the twiddled differences to block m + g. Up to 512 points the twiddles come from the
// table (j = m k 512 / n < 256); above, theta = ((m * 2 pi) * k) / n in single precision and
// its cosine and sine in double.
template <bool kTable>
void fft_stage(float* __restrict data, const float* __restrict scratch, int32_t n, int32_t m) {
  const int32_t len = n / m, h = len / 2;
  const int32_t stride = kTable ? m * (kFftSize / n) : 0;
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

void realfft(const float* frame, float* bins) {
  if (frame == nullptr || bins == nullptr) return;
  Planes p;
  fft_real512(frame, &p);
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
    if (n <= kFftSize)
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
