// FeatureNorm layer (type 109) of the current revision and of revision 2.1
// (feature_norm.cc): a streaming per-dimension normaliser of feature frames whose statistics
// come from the stream itself; the first emission releases the warm-up backlog one frame
// per pass through result 3. The arithmetic is feature_norm_core.h (which also says how a
// revision-1 adapter uses it).
//
// The record's fixed part is followed by its arrays: the history (N x D floats), then
// D-float vectors sum, mean, scale and, for norm_type 1, sum of squares, moving sum, scratch;
// for norm_type 0, minimum, maximum, maximum tracker, minimum tracker, moving sum, scratch.
// The loader points the address fields at them. Fields 84 to 108 (the stream state) are
// run-time state, zero in a freshly built record.
#ifndef VOK_QUILL_LAYERS_FEATURE_NORM_H
#define VOK_QUILL_LAYERS_FEATURE_NORM_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/layers/feature_norm/feature_norm_core.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeFeatureNorm = 109;

// The fields after the header, in the same order in both revisions; R is the header type.
#define VOK_NORMALIZER_FIELDS                                                                    \
  uint32_t norm_type;       /* 0 range, 1 mean and standard deviation */                          \
  int32_t dim;              /* D */                                                                \
  int32_t init_frames;      /* N: warm-up frames, history length */                                \
  int32_t moving_avg_size;  /* M: 1..N */                                                          \
  int32_t burst_frames;     /* backlog emitted without limit until this many frames are out */     \
  int32_t output_stride;    /* after that, frames emitted per network step */                      \
  float scale_floor;                                                                               \
  float decay;              /* norm_type 0: decay of the trackers */                              \
  float mean_alpha;         /* mean = alpha mean + (1 - alpha) x */                               \
  normalizer_core::StreamState state;                                                              \
  uint8_t reserved[16];                                                                            \
  float* history;                                                                                  \
  float* sum;                                                                                      \
  float* mean;                                                                                     \
  float* scale;                                                                                    \
  float* sum_sq;                                                                                   \
  float* minimum;                                                                                  \
  float* maximum;                                                                                  \
  float* max_tracker;                                                                              \
  float* min_tracker;                                                                              \
  float* moving_sum;                                                                               \
  float* scratch;

struct Normalizer {
  Layer layer;
  VOK_NORMALIZER_FIELDS
};
static_assert(sizeof(Normalizer) == 216, "fixed part");
static_assert(offsetof(Normalizer, norm_type) == 48 && offsetof(Normalizer, dim) == 52 &&
                  offsetof(Normalizer, init_frames) == 56 && offsetof(Normalizer, moving_avg_size) == 60 &&
                  offsetof(Normalizer, burst_frames) == 64 && offsetof(Normalizer, output_stride) == 68 &&
                  offsetof(Normalizer, scale_floor) == 72 && offsetof(Normalizer, decay) == 76 &&
                  offsetof(Normalizer, mean_alpha) == 80 && offsetof(Normalizer, state) == 84 &&
                  offsetof(Normalizer, reserved) == 112 && offsetof(Normalizer, history) == 128 &&
                  offsetof(Normalizer, scratch) == 208,
              "offsets");

struct Normalizer_V2P1 {
  Layer_V2P1 layer;
  VOK_NORMALIZER_FIELDS
};
static_assert(sizeof(Normalizer_V2P1) == 264, "fixed part");
static_assert(offsetof(Normalizer_V2P1, norm_type) == 96 && offsetof(Normalizer_V2P1, mean_alpha) == 128 &&
                  offsetof(Normalizer_V2P1, state) == 132 && offsetof(Normalizer_V2P1, reserved) == 160 &&
                  offsetof(Normalizer_V2P1, history) == 176 && offsetof(Normalizer_V2P1, scratch) == 256,
              "offsets");
static_assert(offsetof(normalizer_core::StreamState, frames_in) == 4 &&
                  offsetof(normalizer_core::StreamState, write_index) == 24,
              "state fields 88 and 108");

#undef VOK_NORMALIZER_FIELDS

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/feature_norm/feature_norm.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors: size query with a null buffer or a short *size; the size is 216 (2.1: 264)
// plus 4 D (N + 9) for norm_type 0 or 4 D (N + 6) otherwise, rounded up to 8.
VOK_API Normalizer* normalizer_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t norm_type, int32_t dim,
                                   int32_t init_frames, int32_t moving_avg_size, int32_t burst_frames,
                                   int32_t output_stride, float scale_floor, float mean_alpha, float decay);
VOK_API int32_t normalizer_init(Layer* layer);
VOK_API int32_t normalizer_forward(Layer* layer);
VOK_API int32_t normalizer_output_a_frame(Layer* layer);
VOK_API void normalize(Normalizer* norm, float* out, const float* in);

VOK_API Normalizer_V2P1* normalizer_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t norm_type,
                                             int32_t dim, int32_t init_frames, int32_t moving_avg_size,
                                             int32_t burst_frames, int32_t output_stride, float scale_floor,
                                             float mean_alpha, float decay, uint32_t word);
VOK_API int32_t normalizer_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t normalizer_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t normalizer_output_a_frame_v2p1(Layer_V2P1* layer);
VOK_API void normalize_v2p1(Normalizer_V2P1* norm, float* out, const float* in);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_FEATURE_NORM_H
