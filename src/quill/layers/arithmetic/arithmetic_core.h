// Arithmetic of the broadcasting element-wise layers (Add, Sub, Mul, Div, Pow) shared by every
// runtime revision (arithmetic.cc; ready for a legacy adapter): it knows shapes, strides and
// buffers, never records. A walk is planned first (plan_walk), which proves that every read
// and write stays inside its buffer and that the work is bounded by c's real element count;
// run_walk then trusts the plan.
//
// Broadcasting: dimensions are aligned from the last one; along each dimension of c an
// operand either has c's extent (it is walked with its own stride) or extent 1 / no such
// dimension (stride 0). Any other extent is refused: walking it with c's extent would read
// past the operand. Operand values are read through a Reader, which applies the revision's
// step-size rule on the fly; the operand tensors are never written.
#ifndef VOK_QUILL_LAYERS_ARITHMETIC_ARITHMETIC_CORE_H
#define VOK_QUILL_LAYERS_ARITHMETIC_ARITHMETIC_CORE_H

#include <cmath>
#include <cstdint>

namespace arithmetic_core {

constexpr int32_t kMaxDims = 5;
constexpr float kDivByZero = 2147483648.0f;  // a / 0.0, whatever the sign of a

enum class Op { kAdd, kSub, kMul, kDiv, kPow };

template <Op O>
inline float apply(float a, float b) {
  if constexpr (O == Op::kAdd) return a + b;
  if constexpr (O == Op::kSub) return a - b;
  if constexpr (O == Op::kMul) return a * b;
  if constexpr (O == Op::kDiv) return b == 0.0f ? kDivByZero : a / b;
  if constexpr (O == Op::kPow) return powf(a, b);
}

// How an operand's stored 4-byte words become values.
struct Reader {
  enum Kind { kFloat, kScaled, kInt32Rescaled } kind = kFloat;
  float scale = 1.0f;  // kScaled: value = word * scale
  int64_t s = 1;       // kInt32Rescaled: step numerator
  int32_t k = 0;       //   and shift (operand's step_size_q minus c's)
};

inline int64_t sat32(int64_t x) { return x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : x; }

// sat32((v * s + 2^(k-1)) >> k) for k >= 1, sat32(v * s << -k) for k <= 0, in 64 bits.
inline int32_t rescale_int32(int32_t v, int64_t s, int32_t k) {
  int64_t x = static_cast<int64_t>(v) * s;  // |x| <= 2^62
  if (k >= 1) {
    const int32_t sh = k > 62 ? 62 : k;
    x = (x + (int64_t{1} << (sh - 1))) >> sh;
  } else if (k < 0) {
    const int32_t sh = -k;
    if (x != 0 && (sh >= 32 || x > (INT32_MAX >> sh) || x < (INT32_MIN >> sh)))
      x = x > 0 ? INT32_MAX : INT32_MIN;
    else
      x *= int64_t{1} << sh;
  }
  return static_cast<int32_t>(sat32(x));
}

// The step-size rule of Sub (both revisions) and Add (2.1): an operand whose step is not 1,
// or whose step exponent differs from c's, is read multiplied by its step.
inline Reader step_reader(int32_t step_size, int32_t step_size_q, int32_t c_step_size_q) {
  Reader r;
  if (step_size != 1 || step_size_q != c_step_size_q) {
    r.kind = Reader::kScaled;
    r.scale = static_cast<float>(step_size);
  }
  return r;
}

// The current revision's Add: only int32 operands are rescaled (to integers, then read as
// values); everything else is read as stored floats.
inline Reader int32_reader(bool is_int32, int32_t step_size, int32_t step_size_q, int32_t c_step_size_q) {
  Reader r;
  if (!is_int32) return r;
  r.kind = Reader::kInt32Rescaled;
  r.s = step_size;
  r.k = c_step_size_q == 0 ? 0 : step_size_q - c_step_size_q;
  if (step_size == 1 && step_size_q == c_step_size_q) r.s = 1, r.k = 0;
  return r;
}

inline float read(const Reader& r, const float* p) {
  switch (r.kind) {
    case Reader::kFloat: return *p;
    case Reader::kScaled: return *p * r.scale;
    case Reader::kInt32Rescaled: {
      int32_t v;
      __builtin_memcpy(&v, p, 4);
      return static_cast<float>(rescale_int32(v, r.s, r.k));
    }
  }
  return 0.0f;
}

// A tensor's shape as the walks see it: dims and byte strides, and its buffer's size.
struct Shape {
  int32_t ndim = 0;
  const int32_t* dims = nullptr;
  const int32_t* strides = nullptr;
  uint64_t bytes = 0;       // bytes of the buffer (num_elems * elem_size)
  uint64_t elems = 0;       // its num_elems: bounds the work
};

// A planned walk over c: `nd` dimensions of extents `ext`, element strides of a, b and c.
struct Walk {
  int32_t nd = 0;
  int64_t ext[kMaxDims] = {};
  int64_t sa[kMaxDims] = {}, sb[kMaxDims] = {}, sc[kMaxDims] = {};
  uint64_t count = 0;  // elements of c
};

// Why a walk was refused (for the adapters' logs and the tests).
enum class Refusal {
  kNone,
  kBadShape,        // a rank outside 0..5, a negative extent, or a stride not a multiple of 4
  kExtent,          // an operand extent that is neither 1 nor c's
  kPartialLeading,  // row scheme: leading dimensions that broadcast only in part
  kTooMuchWork,     // c's extents cover more elements than c holds
  kOutOfBounds,     // a read or write would leave its buffer
};

namespace detail {

// Element-offset span of a walk with strides st over ext; true when it lies in `bytes`.
inline bool span_fits(const Walk& w, const int64_t* st, uint64_t bytes) {
  if (w.count == 0) return true;
  int64_t lo = 0, hi = 0;
  for (int32_t k = 0; k < w.nd; ++k) {
    const int64_t d = st[k] * (w.ext[k] - 1);
    (d < 0 ? lo : hi) += d;
  }
  return lo >= 0 && static_cast<uint64_t>(hi + 1) * 4 <= bytes;
}

inline bool shape_sane(const Shape& s) {
  if (s.ndim < 0 || s.ndim > kMaxDims || !s.dims || !s.strides) return false;
  for (int32_t i = 0; i < s.ndim; ++i)
    if (s.dims[i] < 0 || s.strides[i] % 4 != 0) return false;
  return true;
}

// Strides of operand x along the nd dimensions of c (aligned from the last); refuses an
// extent that is neither 1 nor c's, and dimensions above c's rank that are not 1.
inline Refusal operand_strides(const Shape& x, const Walk& w, int64_t* st, bool* leading_partial) {
  const int32_t extra = x.ndim - w.nd;
  for (int32_t i = 0; i < extra; ++i)
    if (x.dims[i] != 1) return Refusal::kExtent;
  bool leading_ones = false, leading_full = false;
  for (int32_t k = 0; k < w.nd; ++k) {
    const int32_t i = k + extra;
    const int64_t e = i >= 0 ? x.dims[i] : 1;
    if (e == 1) {
      st[k] = 0;
    } else if (e == w.ext[k]) {
      st[k] = x.strides[i] / 4;
    } else {
      return Refusal::kExtent;
    }
    if (k < w.nd - 3) {  // the leading (N) dimensions of the row scheme
      if (e != 1) leading_full = true;
      if (e == 1 && w.ext[k] != 1) leading_ones = true;
    }
  }
  *leading_partial = leading_full && leading_ones;
  return Refusal::kNone;
}

}  // namespace detail

// Plans the walk of c = op(a, b). rows: the row scheme (Add and Div), where c is written
// densely whatever its strides and the leading dimensions (all but the last three) are
// walked as one N: an operand must then have all of them or none of c's extents.
inline Refusal plan_walk(const Shape& a, const Shape& b, const Shape& c, bool rows, Walk* w) {
  *w = Walk{};
  if (!detail::shape_sane(a) || !detail::shape_sane(b) || !detail::shape_sane(c)) return Refusal::kBadShape;
  w->nd = c.ndim == 0 ? 1 : c.ndim;  // no dimensions: one element
  w->count = 1;
  for (int32_t k = 0; k < w->nd; ++k) {
    w->ext[k] = c.ndim == 0 ? 1 : c.dims[k];
    if (w->ext[k] == 0) {  // an empty c: nothing to do
      w->count = 0;
      return Refusal::kNone;
    }
  }
  for (int32_t k = 0; k < w->nd; ++k) {
    w->count *= static_cast<uint64_t>(w->ext[k]);
    if (w->count > c.elems) {
      w->count = 0;
      return Refusal::kTooMuchWork;
    }
  }
  if (c.ndim == 0) {
    w->sc[0] = 0;
  } else if (rows) {
    int64_t s = 1;
    for (int32_t k = w->nd - 1; k >= 0; --k) w->sc[k] = s, s *= w->ext[k];
  } else {
    for (int32_t k = 0; k < w->nd; ++k) w->sc[k] = w->ext[k] == 1 ? 0 : c.strides[k] / 4;
  }
  bool partial_a = false, partial_b = false;
  Refusal r = detail::operand_strides(a, *w, w->sa, &partial_a);
  if (r == Refusal::kNone) r = detail::operand_strides(b, *w, w->sb, &partial_b);
  if (r == Refusal::kNone && rows && (partial_a || partial_b)) r = Refusal::kPartialLeading;
  if (r == Refusal::kNone && (!detail::span_fits(*w, w->sa, a.bytes) || !detail::span_fits(*w, w->sb, b.bytes) ||
                              !detail::span_fits(*w, w->sc, c.bytes)))
    r = Refusal::kOutOfBounds;
  if (r != Refusal::kNone) w->count = 0;
  return r;
}

// Runs a planned walk: an odometer over c's outer dimensions, the last one innermost.
template <Op O>
inline void run_walk(const Walk& w, const float* a, const Reader& ra, const float* b, const Reader& rb, float* c) {
  if (w.count == 0) return;
  const int32_t last = w.nd - 1;
  const int64_t n = w.ext[last], sa = w.sa[last], sb = w.sb[last], sc = w.sc[last];
  int64_t idx[kMaxDims] = {};
  int64_t oa = 0, ob = 0, oc = 0;
  for (;;) {
    const float* pa = a + oa;
    const float* pb = b + ob;
    float* pc = c + oc;
    for (int64_t i = 0; i < n; ++i) pc[i * sc] = apply<O>(read(ra, pa + i * sa), read(rb, pb + i * sb));
    int32_t k = last - 1;
    for (; k >= 0; --k) {
      if (++idx[k] < w.ext[k]) {
        oa += w.sa[k], ob += w.sb[k], oc += w.sc[k];
        break;
      }
      oa -= w.sa[k] * (w.ext[k] - 1), ob -= w.sb[k] * (w.ext[k] - 1), oc -= w.sc[k] * (w.ext[k] - 1);
      idx[k] = 0;
    }
    if (k < 0) return;
  }
}

// Add's two flat forms: c[i] = a[i] + b[i], and c[i] = a[i] + b[0], over n elements.
inline void add_flat(const float* a, const Reader& ra, const float* b, const Reader& rb, float* c, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) c[i] = read(ra, a + i) + read(rb, b + i);
}
inline void add_scalar(const float* a, const Reader& ra, float b0, float* c, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) c[i] = read(ra, a + i) + b0;
}

}  // namespace arithmetic_core

#endif  // VOK_QUILL_LAYERS_ARITHMETIC_ARITHMETIC_CORE_H
