// Double-precision reference of the MFCC extractor: the same call pattern (leading-silence
// gate, 480-sample buffer, the ring of 9 cepstral frames with its deltas) and the same modes,
// with a direct DFT instead of the FFT and every step in double. It reads the library's
// constant tables (window, filterbanks, DCT, lifter), which the table tests check against
// their rules. Used by the extractor's tests and the Feature layer's.
#ifndef VOK_TESTS_REF_MFCC_REF_H
#define VOK_TESTS_REF_MFCC_REF_H

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "frontend/mfcc/mfcc_tables.h"

namespace mfcc_ref {

// Selects the behaviour to imitate: how many modes exist, whether small values are floored before
// the log, and how PCEN scales its input and starts its smoother.
enum class Rev { kCurrent, kV2P1, kV1 };

inline int last_mode(Rev r) { return r == Rev::kCurrent ? 5 : r == Rev::kV2P1 ? 4 : 2; }

// Per-channel PCEN parameters, needed only in mode 2, where indices 0 to 39 are read. delta_r is
// the offset subtracted at the end; it is taken as given, not derived from delta and r.
struct Pcen {
  std::vector<double> alpha, delta, r, delta_r;  // 40 each
};

class Extractor {
 public:
  // A mode outside 1 to last_mode(rev) becomes 0, the cepstral path; mode 5 under kV2P1 does so,
  // for example.
  Extractor(Rev rev, int mode, int silence_threshold, Pcen pcen = {})
      : rev_(rev), mode_(mode >= 1 && mode <= last_mode(rev) ? mode : 0), threshold_(silence_threshold),
        pcen_(std::move(pcen)), samples_(480, 0.0), ring_(9, std::vector<double>(39, 0.0)), m_(40, 0.0) {
    for (int j = 0; j < 512; ++j) {
      cos_[j] = std::cos(2.0 * M_PI * j / 512.0);
      sin_[j] = std::sin(2.0 * M_PI * j / 512.0);
    }
  }

  // 0 with *out set, or 2.
  int process(const int16_t* x, std::vector<double>* out) {
    // Until the first loud block, quiet ones are dropped whole: they enter neither the sample
    // buffer nor the frame count. The RMS is floored before comparing, so 5.9 with a threshold of
    // 5 is still dropped. Once open, the gate stays open.
    if (gate_) {
      double sum = 0.0;
      for (int i = 0; i < 160; ++i) sum += static_cast<double>(x[i]) * x[i];
      if (std::floor(std::sqrt(sum / 160.0)) <= threshold_) {
        ++discarded_;
        return 2;
      }
      gate_ = false;
    }
    // The window slides by 160 samples, so successive frames share 320.
    samples_.erase(samples_.begin(), samples_.begin() + 160);
    for (int i = 0; i < 160; ++i) samples_.push_back(x[i]);
    // The count starts at -3, so the first two accepted blocks return 2 and the third, frame 0, is
    // the first with all 480 samples filled from input.
    if (++frame_ < 0) return 2;
    switch (mode_) {
      case 1: {
        *out = mel40(power(windowed(1.0)));
        for (double& v : *out) v = log_of(v);
        return 0;
      }
      case 2:
        return pcen(out);
      case 3:
        *out = mel40(power(windowed(1.0 / 32768.0)));
        return 0;
      case 4:
      case 5: {
        const std::vector<double> b = dft(windowed(1.0 / 32768.0));
        *out = b;
        // Mode 4 appends one zero pair, giving 257 pairs or 514 values; mode 5 returns the 512
        // values as they are.
        if (mode_ == 4) out->insert(out->end(), {0.0, 0.0});
        return 0;
      }
      default:
        return cepstra(out);
    }
  }
  int discarded() const { return discarded_; }

 private:
  // kV1 gives 0 for anything below 1, so its logs are not negative. The other revisions take the
  // plain log, which is minus infinity for 0.
  double log_of(double v) const { return rev_ == Rev::kV1 && v < 1.0 ? 0.0 : std::log(v); }

  std::vector<double> windowed(double scale) const {
    std::vector<double> f(480);
    for (int i = 0; i < 480; ++i) f[i] = samples_[i] * scale * hamming_window[i];
    return f;
  }
  // Bins 0..255 of the 512-point DFT of f (zero-padded), interleaved.
  std::vector<double> dft(const std::vector<double>& f) const {
    std::vector<double> b(512);
    for (int k = 0; k < 256; ++k) {
      double re = 0.0, im = 0.0;
      for (int t = 0; t < 480; ++t) {
        // The twiddle factors repeat every 512 steps, so the product k * t can be reduced to an
        // index into the tables filled by the constructor. Its largest value, 255 * 479, fits an
        // int.
        const int j = (k * t) % 512;
        re += f[t] * cos_[j];
        im -= f[t] * sin_[j];
      }
      b[2 * k] = re;
      b[2 * k + 1] = im;
    }
    return b;
  }
  std::vector<double> power(const std::vector<double>& f) const {
    const std::vector<double> b = dft(f);
    // Bin 256 is not computed and stays 0, so a filter that reaches it gains nothing from it.
    std::vector<double> p(257, 0.0);
    for (int k = 0; k < 256; ++k) p[k] = b[2 * k] * b[2 * k] + b[2 * k + 1] * b[2 * k + 1];
    return p;
  }
  // Applies n filters stored sparsely: filter m covers len[m] bins from start[m], and its weights
  // begin at offset[m] in the shared array w.
  static std::vector<double> bank(const std::vector<double>& s, const uint32_t* start, const int32_t* offset,
                                  const int32_t* len, const float* w, int n) {
    std::vector<double> out(n, 0.0);
    for (int m = 0; m < n; ++m)
      for (int j = 0; j < len[m]; ++j) out[m] += s[start[m] + j] * w[offset[m] + j];
    return out;
  }
  static std::vector<double> mel40(const std::vector<double>& s) {
    return bank(s, mel_filter_start_40, mel_filter_offset_40, mel_filter_len_40, mel_filter_40, 40);
  }

  int pcen(std::vector<double>* out) {
    const bool legacy = rev_ == Rev::kV1;
    const std::vector<double> e = mel40(power(windowed(legacy ? 65536.0 : 1.0 / 32768.0)));
    out->assign(40, 0.0);
    for (int c = 0; c < 40; ++c) {
      if (!legacy) {
        // The first full frame seeds the smoother with its own energy; later frames move it by 2.5
        // percent.
        m_[c] = frame_ == 0 ? e[c] : 0.975 * m_[c] + 0.025 * e[c];
      } else {
        // kV1 seeds with only 0.3 of the energy and adapts faster up to frame 4. A constant energy
        // of 1 gives 0.3, then 0.51.
        m_[c] = frame_ == 0 ? 0.3 * e[c] : frame_ <= 4 ? 0.7 * m_[c] + 0.3 * e[c] : 0.975 * m_[c] + 0.025 * e[c];
      }
      const double s = std::pow(m_[c] + 1e-6, pcen_.alpha[c]);
      (*out)[c] = std::pow(e[c] / s + pcen_.delta[c], pcen_.r[c]) - pcen_.delta_r[c];
    }
    return 0;
  }

  // Writes the slope of 13 columns over frames t-2 to t+2 into slot t; 0.1 is 1 / (2 * (1 + 4)).
  // With wrap false, earlier frames below index 0 are replaced by slot 0, since no history exists
  // yet.
  void delta(int t, int src, int dst, bool wrap) {
    auto at = [&](int i, bool clamp_low) {
      if (clamp_low && !wrap && i < 0) return 0;
      return ((i % 9) + 9) % 9;
    };
    const int a = at(t - 2, true), b = at(t - 1, true), c = at(t + 1, false), e = at(t + 2, false);
    const int tt = at(t, false);
    for (int i = 0; i < 13; ++i)
      ring_[tt][dst + i] = (-2.0 * ring_[a][src + i] - ring_[b][src + i] + ring_[c][src + i] +
                            2.0 * ring_[e][src + i]) * 0.1;
  }

  int cepstra(std::vector<double>* out) {
    std::vector<double> x(samples_);
    double sum = 0.0;
    for (double v : x) sum += v;
    for (double& v : x) v -= sum / 480.0;
    // Runs from the end down so that x[i - 1] is still the unfiltered sample. The first sample has
    // no predecessor and is treated as its own, hence 1 - 0.97 = 0.03.
    for (int i = 479; i >= 1; --i) x[i] -= 0.97 * x[i - 1];
    x[0] *= 0.03;
    for (int i = 0; i < 480; ++i) x[i] *= hamming_window[i];
    const std::vector<double> b = dft(x);
    std::vector<double> mag(256);
    for (int k = 0; k < 256; ++k) mag[k] = std::hypot(b[2 * k], b[2 * k + 1]);
    std::vector<double> lm = bank(mag, mel_filter_start, mel_filter_offset, mel_filter_len, mel_filter, 22);
    for (double& v : lm) v = log_of(v);
    std::vector<double>& slot = ring_[ring_index_];
    double energy = 0.0;
    for (int i = 0; i < 12; ++i) {
      double acc = 0.0;
      for (int j = 0; j < 22; ++j) acc += lm[j] * dct_table[i * 22 + j];
      slot[i] = acc * cepstrum_weights[i];
    }
    for (double v : lm) energy += v;
    slot[12] = energy * std::sqrt(2.0 / 22.0);
    int result = 2;
    // At frame 2 the delta of frame 0 becomes computable, with slot 0 standing in for frames -2
    // and -1.
    if (frame_ >= 2 && frame_ < 4) {
      delta(ring_index_ - 2, 0, 13, false);
    } else if (frame_ >= 4) {
      delta(ring_index_ - 2, 0, 13, true);
      // Second-order deltas read the first-order ones up to slot ring_index_ - 2, which the line
      // above has just written, so the order matters. Until frame 6 the earlier neighbours may
      // fall before frame 0 and are clamped.
      delta(ring_index_ - 4, 13, 26, frame_ >= 6);
      const std::vector<double>& o = ring_[((ring_index_ - 4) % 9 + 9) % 9];
      // The result describes the frame four steps back: 12 cepstra, then 13 deltas and 13
      // second-order deltas, 38 values. Column 12, the static energy, is left out.
      out->assign(o.begin(), o.begin() + 12);
      out->insert(out->end(), o.begin() + 13, o.end());
      result = 0;
    }
    ring_index_ = (ring_index_ + 1) % 9;
    return result;
  }

  Rev rev_;
  int mode_;
  int threshold_;
  Pcen pcen_;
  bool gate_ = true;
  int frame_ = -3;
  int discarded_ = 0;
  int ring_index_ = 0;
  std::vector<double> samples_;
  // Each slot holds 13 static values, their deltas at 13 and the second-order deltas at 26. The
  // calculation reaches back six slots, within the nine kept.
  std::vector<std::vector<double>> ring_;
  std::vector<double> m_;
  double cos_[512], sin_[512];
};

}  // namespace mfcc_ref

#endif  // VOK_TESTS_REF_MFCC_REF_H
