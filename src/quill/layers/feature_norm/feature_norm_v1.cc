// Legacy runtime FeatureNorm (109) over the normaliser core: 38-value frames, a 30-frame
// history, a five-frame output average, and a push-style emission: the layer calls the next
// one itself for each frame it emits into its output ring (none while it gathers its first N
// frames, a burst when the N-th arrives, one per frame after that) and returns its own result,
// 2 while gathering and 0 once ready, never that of the layers behind it.
#include "quill/layers/feature_norm/feature_norm.h"
#include "quill/layers/feature_norm/feature_norm_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

#include <cstring>

namespace {

using normalizer_core::Arrays;
using normalizer_core::Params;

// The cast needs the Layer_V1 header to be the first member of the record, because the loader
// hands out &n->layer and the other functions get back only that pointer.
Normalizer_V1* norm_of(Layer_V1* l) { return reinterpret_cast<Normalizer_V1*>(l); }

// The dimension and the averaging length are fixed in this revision; only N, the stride and the
// float settings come from the record. The core functions called below read neither burst nor
// stride, since the burst and the one-frame-per-row rhythm are written out in
// normalizer_forward_v1.
Params params_of(const Normalizer_V1* n) {
  Params p;
  p.norm_type = n->norm_type;
  p.dim = kNormDimV1;
  p.frames = n->init_frames;
  p.avg = kNormAverageV1;
  p.burst = n->init_frames;
  p.stride = n->output_stride;
  p.scale_floor = n->scale_floor;
  p.decay = n->decay;
  p.mean_alpha = n->mean_alpha;
  return p;
}

// The view only holds addresses inside the record, so whatever the core writes through it changes
// the record itself and survives to the next forward call.
Arrays arrays_of(Normalizer_V1* n) {
  Arrays a;
  a.history = n->history;
  a.sum = n->sum;
  a.mean = n->mean;
  a.scale = n->scale;
  a.sum_sq = n->sum_sq;
  a.minimum = n->minimum;
  a.maximum = n->maximum;
  a.max_tracker = n->max_tracker;
  a.min_tracker = n->min_tracker;
  a.moving_sum = n->moving_sum;
  a.scratch = n->scratch;
  return a;
}

// The sums must be zero because warm-up and moving average only add to them, and sum still holds
// the last warm-up total after a run. Mean, scale and trackers may keep old values: fix_statistics
// writes them before they are read, and minimum and maximum restart at slot 0.
void clear_state(Normalizer_V1* n) {
  n->output_row = 0;
  n->ready = 0;
  n->write_index = 0;
  memset(n->history, 0, sizeof n->history);
  memset(n->sum, 0, sizeof n->sum);
  memset(n->sum_sq, 0, sizeof n->sum_sq);
  memset(n->moving_sum, 0, sizeof n->moving_sum);
}

void clear_output_fill(Layer_V1* l) {
  if (l->output->ndim > 0) l->output->dims_filled[0] = 0;
}

// The output ring: R rows of L floats (R its second-to-last extent, L its last).
struct Ring {
  float* p = nullptr;
  int64_t rows = 0, width = 0;
};
Ring ring_of(const Tensor_V1* out) {
  Ring r;
  const FloatsV1 f = floats_v1(out);
  r.rows = dim_from_end_v1(out, 2);
  r.width = dim_from_end_v1(out, 1);
  // p is set only when all rows fit the tensor's storage, so callers test p alone. The sign checks
  // come first because a negative extent would turn huge in the unsigned product.
  if (f.p && r.rows > 0 && r.width > 0 && static_cast<uint64_t>(r.rows) * static_cast<uint64_t>(r.width) <= f.n)
    r.p = f.p;
  return r;
}

// The next emitted frame's row: count values written there, then the row index advanced.
float* next_row(Normalizer_V1* n, const Ring& r) {
  // Needs r.rows > 0 and a non-null r.p. The index wraps as soon as the last row is handed out:
  // with 4 rows, row 3 is returned and output_row is already 0.
  if (n->output_row < 0 || n->output_row >= r.rows) n->output_row = 0;
  float* row = r.p + n->output_row * r.width;
  if (++n->output_row >= r.rows) n->output_row = 0;
  return row;
}

// The next layer receives the whole output tensor, not just the newest row, and the callers here
// drop its result.
int32_t pass_down(Layer_V1* l) {
  Layer_V1* next = l->next;
  return next && next->forward ? next->forward(next, l->output) : 0;
}

}  // namespace

Layer_V1* normalizer_read_v1(BlobReader& r) {
  Normalizer_V1* n = layer_build_v1<Normalizer_V1>(r, normalizer_init_v1, normalizer_forward_v1);
  if (!n) return nullptr;
  // The history holds 30 frames; a type the forward does not know has no statistics.
  if (n->norm_type > 2 || (n->norm_type != 2 && (n->init_frames < 1 || n->init_frames > kNormHistoryV1)))
    return nullptr;
  clear_output_fill(&n->layer);
  if (n->norm_type != 2) clear_state(n);
  // The steady path emits exactly one frame per input row without reading output_stride, so 1 is
  // the only stride that describes it.
  V1_ASSERT_IN("normalizer_new_v1", kV1PathNormalizer, n->output_stride == 1, "normalizer->output_stride == 1");
  return &n->layer;
}
Layer_V1* normalizer_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<normalizer_read_v1>(cursor, limit);
}

int32_t normalizer_init_v1(Layer_V1* layer) {
  if (!layer) return 1;
  Normalizer_V1* n = norm_of(layer);
  clear_output_fill(layer);
  if (n->norm_type != 2) clear_state(n);
  return 0;
}

// Applies the present mean and scale to one frame without updating any statistics. Each value
// depends only on its own index, so in and out may be the same array.
void normalize_v1(Layer_V1* layer, const float* in, float* out) {
  if (!layer || !in || !out) return;
  Normalizer_V1* n = norm_of(layer);
  normalizer_core::normalize_frame(arrays_of(n), kNormDimV1, in, out);
}

void normalizer_output_v1(Layer_V1* layer, const float* values, int32_t count) {
  if (!layer || !values) return;
  Normalizer_V1* n = norm_of(layer);
  const Ring r = ring_of(layer->output);
  if (!r.p || count < 0) return;
  // The row index advances even for count 0. A row wider than count keeps its older tail: 38
  // values in a 40-wide row leave the last two as they were, while surplus values are cut.
  float* row = next_row(n, r);
  memcpy(row, values, static_cast<size_t>(count < r.width ? count : r.width) * sizeof(float));
}

void normalizer_output_moving_sum_v1(Layer_V1* layer) {
  if (!layer) return;
  Normalizer_V1* n = norm_of(layer);
  float v[kNormDimV1];
  // Divides by the full window length whatever number of frames the sum holds, and leaves the sum
  // unchanged.
  for (int32_t d = 0; d < kNormDimV1; ++d) v[d] = n->moving_sum[d] / static_cast<float>(kNormAverageV1);
  normalizer_output_v1(layer, v, kNormDimV1);
}

int32_t normalizer_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  if (!layer || !input) return 1;
  Normalizer_V1* n = norm_of(layer);
  Tensor_V1* out = layer->output;
  const Ring ring = ring_of(out);
  const FloatsV1 x = floats_v1(input);
  const int64_t rows = dim_from_end_v1(input, 2);
  if (!ring.p || !x.p || rows < 0) return 1;
  if (n->norm_type == 2) {
    const int64_t L = ring.width;
    // Here the input is read as rows of the output's width, so the bound uses L rather than the
    // fixed frame size.
    if (static_cast<uint64_t>(rows) * static_cast<uint64_t>(L) > x.n) return 1;
    for (int64_t r = 0; r < rows; ++r) {
      if (n->output_row == 0) pass_down(layer);
      normalizer_output_v1(layer, x.p + r * L, static_cast<int32_t>(L));
      if (out->ndim > 0 && out->dims_filled[0] == out->dims[0]) pass_down(layer);
    }
    return 0;
  }
  V1_ASSERT(kV1PathNormalizer, dim_from_end_v1(input, 1) == ring.width,
            "inputs->dims[inputs->ndim-1] == norm->layer.output->dims[norm->layer.output->ndim-1]");
  // moving_average writes kNormDimV1 floats straight into the ring row without the clipping of
  // normalizer_output_v1, so a narrower ring would be overrun.
  if (ring.width < kNormDimV1 || static_cast<uint64_t>(rows) * kNormDimV1 > x.n) return 1;
  const Params p = params_of(n);
  const Arrays a = arrays_of(n);
  const int32_t N = n->init_frames;
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = x.p + r * kNormDimV1;
    if (!n->ready) {
      if (n->write_index < 0 || n->write_index >= N) n->write_index = 0;
      normalizer_core::warmup_add(p, a, row, n->write_index);
      if (++n->write_index < N) continue;
      normalizer_core::fix_statistics(p, a);
      n->ready = 1;
      // Warm-up filled slots 0 to N - 1 in order, so slot k is frame k and nothing has been
      // overwritten yet. Frames 0 to 3 go out unaveraged, k = 4 gives the first mean, and at k = 7
      // frame 2 leaves, which makes the mean of frames 3 to 7.
      for (int32_t k = 0; k < N; ++k) {
        const float* leaving = k >= kNormAverageV1 ? normalizer_core::frame(p, a, k - kNormAverageV1) : nullptr;
        normalizer_core::moving_average(a, kNormDimV1, kNormAverageV1, static_cast<uint32_t>(k),
                                        normalizer_core::frame(p, a, k), leaving, next_row(n, ring));
        // The next layer runs only once this burst has written a full ring's worth of rows: with N
        // = 10 and 3 rows it runs for k = 2 to 9, eight times.
        if (k >= ring.rows - 1) pass_down(layer);
      }
      continue;
    }
    // After the burst write_index equals N, and this test is what takes it back to slot 0.
    if (n->write_index < 0 || n->write_index >= N) n->write_index = 0;
    const int32_t w = n->write_index;
    float* slot = normalizer_core::frame(p, a, w);
    normalizer_core::steady_update(p, a, row, slot);
    n->write_index = w + 1 >= N ? 0 : w + 1;
    // Adding N before the second remainder keeps the slot non-negative: with N = 30 and w = 2, -3
    // becomes 27, the frame stored five earlier.
    const int32_t back = ((w - kNormAverageV1) % N + N) % N;
    // The constant passed as the emitted count selects the windowed mean, so the record needs no
    // counter of emitted frames.
    normalizer_core::moving_average(a, kNormDimV1, kNormAverageV1, kNormAverageV1, slot,
                                    normalizer_core::frame(p, a, back), next_row(n, ring));
    pass_down(layer);
  }
  // A call in which the N-th frame arrives already returns 0, since ready is set before this
  // point.
  return n->ready ? 0 : 2;
}
