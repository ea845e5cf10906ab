// Mean removal shared by the InputNorm layers of every runtime revision (input_norm.cc
// and the legacy runtime's): each of the H rows (channels) of an H x W
// float block loses that row's mean. Streaming use processes only the newest column of a
// ring of W frames, the column that the incremental Framer has just written.
#ifndef VOK_QUILL_LAYERS_INPUT_NORM_INPUT_NORM_CORE_H
#define VOK_QUILL_LAYERS_INPUT_NORM_INPUT_NORM_CORE_H

#include <cstdint>

namespace input_norm_core {

// A dense H x W block (rows W floats apart) and its H means. `in` and `out` may be the same
// buffer (the layer may work in place).
struct InputNormBlock {
  const float* in = nullptr;
  float* out = nullptr;
  const float* mean = nullptr;
  int32_t rows = 0;  // H
  int32_t cols = 0;  // W
};

// True when the block lies inside buffers of the given float counts and has means for every
// row. The adapters check this on every call: the shapes come from the model.
inline bool block_ok(const InputNormBlock& b, uint64_t in_floats, uint64_t out_floats,
                     uint64_t mean_floats) {
  if (!b.in || !b.out || !b.mean || b.rows < 0 || b.cols < 0) return false;
  const uint64_t n = static_cast<uint64_t>(b.rows) * static_cast<uint64_t>(b.cols);
  return n <= in_floats && n <= out_floats && static_cast<uint64_t>(b.rows) <= mean_floats;
}

// The column that call number `calls_before` (0 for the first) processes in column mode:
// (calls_before - 1) mod W, the newest column of the ring. -1 for the first call, which
// processes the whole block.
inline int32_t newest_column(uint32_t calls_before, int32_t cols) {
  if (calls_before == 0 || cols <= 0) return -1;
  return static_cast<int32_t>((calls_before - 1) % static_cast<uint32_t>(cols));
}

// One forward step. `column_mode`: after the first call only the newest column is processed.
inline void normalize(const InputNormBlock& b, uint32_t calls_before, bool column_mode) {
  const int32_t k = column_mode ? newest_column(calls_before, b.cols) : -1;
  if (k >= 0) {
    for (int32_t r = 0; r < b.rows; ++r) {
      const int64_t at = static_cast<int64_t>(r) * b.cols + k;
      b.out[at] = b.in[at] - b.mean[r];
    }
    return;
  }
  for (int32_t r = 0; r < b.rows; ++r) {
    const float m = b.mean[r];
    const float* src = b.in + static_cast<int64_t>(r) * b.cols;
    float* dst = b.out + static_cast<int64_t>(r) * b.cols;
    for (int32_t c = 0; c < b.cols; ++c) dst[c] = src[c] - m;
  }
}

// One forward step of a layer whose call counter is bounded by `limit` (16 bits in the
// current revision's header): normalizes and returns the count to store. A wrapping counter
// would pick the wrong column whenever W does not divide its range, so from `limit` on the
// count folds to the smallest value >= 1 with the same column, ((calls_before) mod W) + 1.
// When W itself exceeds the limit no such value exists; the count then stays at the limit
// and every call processes the whole block, which covers the newest column too.
inline uint32_t step(const InputNormBlock& b, uint32_t calls_before, bool column_mode, uint32_t limit) {
  if (calls_before < limit) {
    normalize(b, calls_before, column_mode);
    return calls_before + 1;
  }
  if (b.cols <= 0 || static_cast<uint32_t>(b.cols) > limit) {
    normalize(b, 0, column_mode);
    return limit;
  }
  normalize(b, calls_before, column_mode);
  return calls_before % static_cast<uint32_t>(b.cols) + 1;
}

}  // namespace input_norm_core

#endif  // VOK_QUILL_LAYERS_INPUT_NORM_INPUT_NORM_CORE_H
