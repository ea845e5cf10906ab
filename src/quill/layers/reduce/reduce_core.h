// Arithmetic of the reductions (ReduceMean, Reduce) shared by every runtime revision
// (reduce.cc; ready for a legacy adapter): the output-shape rule and the accumulating walk,
// on plain shapes and buffers. plan_reduce proves that the walk stays inside the input and
// the output and is bounded by the input's real element count; run_reduce trusts the plan.
//
// The walk visits every input index; the output is addressed as a dense array of the kept
// dimensions in input order (a reduced dimension moves the output position by 0).
#ifndef VOK_QUILL_LAYERS_REDUCE_REDUCE_CORE_H
#define VOK_QUILL_LAYERS_REDUCE_REDUCE_CORE_H

#include <cmath>
#include <cstdint>

namespace reduce_core {

constexpr int32_t kMaxDims = 5;

enum class Kind { kMean, kSum, kNorm, kSumSquares, kNone };

// Reduce's operation code as a kind (1 and 3 sum, 2 norm, 4 sum of squares).
inline Kind kind_of_operation(uint32_t op) {
  switch (op) {
    case 1: case 3: return Kind::kSum;
    case 2: return Kind::kNorm;
    case 4: return Kind::kSumSquares;
    default: return Kind::kNone;
  }
}

inline bool reduced(uint32_t axes, int32_t i) { return axes == 0 || ((axes >> i) & 1u) != 0; }

// Output shape: returns its rank (dims written to out_dims), or -1 for an input rank outside
// 0..5. Axes 0: one dimension of extent 1. A shape left without dimensions (every axis dropped,
// or an input without any) is given one dimension of extent 1 too: a tensor without
// dimensions has a buffer of 0 bytes (dims[0] * strides[0]), too small for its one element.
inline int32_t out_shape(int32_t ndim, const int32_t* dims, uint32_t axes, bool keepdims, int32_t* out_dims) {
  if (ndim < 0 || ndim > kMaxDims) return -1;
  int32_t n = 0;
  for (int32_t i = 0; axes != 0 && i < ndim; ++i) {
    if (!reduced(axes, i))
      out_dims[n++] = dims[i];
    else if (keepdims)
      out_dims[n++] = 1;
  }
  if (n == 0) out_dims[n++] = 1;
  return n;
}

struct Plan {
  int32_t nd = 0;
  int64_t ext[kMaxDims] = {};
  int64_t si[kMaxDims] = {}, so[kMaxDims] = {};  // element strides of input and output
  uint64_t count = 0;                            // input elements walked
  uint64_t out_elems = 0;                        // dense kept elements written
  float divisor = 1.0f;                          // product of the reduced extents
};

// in_bytes/in_elems: the input's buffer and num_elems; out_floats: floats the output holds.
inline bool plan_reduce(int32_t ndim, const int32_t* dims, const int32_t* strides, uint64_t in_bytes,
                        uint64_t in_elems, uint32_t axes, uint64_t out_floats, Plan* p) {
  *p = Plan{};
  if (ndim < 0 || ndim > kMaxDims) return false;
  p->nd = ndim;
  p->count = 1;
  p->out_elems = 1;
  int64_t lo = 0, hi = 0;
  bool empty = false;
  for (int32_t i = 0; i < ndim; ++i) {
    if (dims[i] < 0 || strides[i] % 4 != 0) return false;
    empty = empty || dims[i] == 0;
  }
  if (empty) {  // nothing to walk: the output stays zero
    p->count = 0;
    p->out_elems = 0;
    return true;
  }
  for (int32_t i = 0; i < ndim; ++i) {
    p->ext[i] = dims[i];
    p->si[i] = dims[i] == 1 ? 0 : strides[i] / 4;
    p->count *= static_cast<uint64_t>(dims[i]);
    if (p->count > in_elems) return false;  // more indices than elements: refused
  }
  // From here every product of extents is at most count, itself at most in_elems (< 2^31).
  int64_t s = 1;
  for (int32_t i = ndim - 1; i >= 0; --i) {
    if (reduced(axes, i)) {
      p->so[i] = 0;
      p->divisor *= static_cast<float>(dims[i]);
    } else {
      p->so[i] = s;
      s *= dims[i];
    }
    const int64_t d = p->si[i] * (dims[i] > 0 ? dims[i] - 1 : 0);
    (d < 0 ? lo : hi) += d;
  }
  p->out_elems = static_cast<uint64_t>(s);
  return lo >= 0 && static_cast<uint64_t>(hi + 1) * 4 <= in_bytes && p->out_elems <= out_floats;
}

// Accumulates into out (zeroed by the caller over out_elems), then finishes: the mean divides
// by the reduced extents' product (an empty reduction stays 0), the norm takes the root.
inline void run_reduce(const Plan& p, Kind kind, const float* in, float* out) {
  if (p.count == 0 || kind == Kind::kNone) return;
  const bool squares = kind == Kind::kNorm || kind == Kind::kSumSquares;
  int64_t idx[kMaxDims] = {};
  int64_t oi = 0, oo = 0;
  for (uint64_t n = 0; n < p.count; ++n) {
    const float v = in[oi];
    out[oo] += squares ? v * v : v;
    for (int32_t k = p.nd - 1; k >= 0; --k) {
      if (++idx[k] < p.ext[k]) {
        oi += p.si[k], oo += p.so[k];
        break;
      }
      oi -= p.si[k] * (p.ext[k] - 1), oo -= p.so[k] * (p.ext[k] - 1);
      idx[k] = 0;
    }
  }
  if (kind == Kind::kMean && p.divisor != 0.0f)
    for (uint64_t i = 0; i < p.out_elems; ++i) out[i] /= p.divisor;
  if (kind == Kind::kNorm)
    for (uint64_t i = 0; i < p.out_elems; ++i) out[i] = sqrtf(out[i]);
}

}  // namespace reduce_core

#endif  // VOK_QUILL_LAYERS_REDUCE_REDUCE_CORE_H
