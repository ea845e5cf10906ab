// FeatureNorm layer of both runtime revisions: constructors, loaders, inits, forwards, the
// one-frame emission and `normalize`, one template each over the revision's record and its
// header and tensor access; the arithmetic is feature_norm_core.h.
//
// Loading refuses what the arrays or the emission cannot honour: a norm_type other than 0
// and 1, D or N below 1, M outside 1..N, a stored size that does not hold the arrays, and
// parameters whose backlog would need more stash frames than the record has (see
// feature_norm_core.h). The forward reads its input rows and never writes them.
#include "quill/layers/feature_norm/feature_norm.h"

#include <cstring>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace {

// Output i of either revision's header.
Tensor* layer_get_output_any(Layer* l, int32_t i) { return layer_get_output(l, i); }
Tensor_V2P1* layer_get_output_any(Layer_V2P1* l, int32_t i) { return layer_get_output_v2p1(l, i); }

}  // namespace

namespace normalizer_adapter {

using normalizer_core::Arrays;
using normalizer_core::Params;

// Bytes of a record with these parameters (the fixed part given), rounded up to 8; 0 when
// the sizes are negative or the total does not fit 32 bits.
inline uint64_t record_bytes(uint64_t fixed, uint32_t norm_type, int32_t dim, int32_t frames) {
  // Negative values must go before the casts below, which would turn them into huge unsigned ones.
  if (dim < 0 || frames < 0) return 0;
  const uint64_t floats = static_cast<uint64_t>(dim) *
                          (static_cast<uint64_t>(frames) + static_cast<uint64_t>(normalizer_core::vectors_of(norm_type)));
  // Adding 7 and dividing rounds up to a multiple of 8. With a fixed part of 100, dim 3, 4 frames
  // and 6 vectors there are 3 * (4 + 6) = 30 floats, so 220 bytes become 224.
  const uint64_t bytes = (fixed + 4 * floats + 7) / 8 * 8;
  // The limit is the largest multiple of 8 that 32 bits can hold, since the header and the
  // caller's size are both uint32_t. No valid record takes 0 bytes, which leaves 0 free to mean
  // refusal.
  return bytes > 0xFFFFFFF8u ? 0 : bytes;
}

template <class N>
Params params_of(const N* n) {
  // Gathers the settings of either record type into one struct, so the core needs no knowledge of
  // the revision. It is rebuilt on each call and holds no stream state.
  Params p;
  p.norm_type = n->norm_type;
  p.dim = n->dim;
  p.frames = n->init_frames;
  p.avg = n->moving_avg_size;
  p.burst = n->burst_frames;
  p.stride = n->output_stride;
  p.scale_floor = n->scale_floor;
  p.decay = n->decay;
  p.mean_alpha = n->mean_alpha;
  return p;
}

template <class N>
Arrays arrays_of(const N* n) {
  // Filled by position, so this order must follow the declaration order in Arrays; two swapped
  // float pointers would still compile. Vectors that the norm type does not use are null after
  // lay_out.
  return {n->history, n->sum,         n->mean,        n->scale,      n->sum_sq,  n->minimum,
          n->maximum, n->max_tracker, n->min_tracker, n->moving_sum, n->scratch};
}

template <class N, class L>
N* new_record(L make_header, void* buffer, uint32_t* size, uint32_t norm_type, int32_t dim, int32_t init_frames,
              int32_t moving_avg_size, int32_t burst_frames, int32_t output_stride, float scale_floor,
              float mean_alpha, float decay) {
  if (!QUILL_ASSERT(size)) return nullptr;
  const uint64_t required = record_bytes(sizeof(N), norm_type, dim, init_frames);
  if (!QUILL_ASSERT_TEXT(required != 0, "required <= UINT32_MAX")) return nullptr;
  QUILL_ASSERT_TEXT(required % 8 == 0, "IS_ALIGNED(required, 8)");
  // Size query: the caller learns the size needed, and neither the buffer nor the header is
  // touched.
  if (!buffer || *size < required) {
    *size = static_cast<uint32_t>(required);
    return nullptr;
  }
  // Clearing has to precede make_header, or it would wipe the header. It also leaves the array
  // pointers null: the addresses are set by lay_out at load, and until then forward returns 1
  // because history is null.
  memset(buffer, 0, static_cast<size_t>(required));
  make_header();
  N* n = static_cast<N*>(buffer);
  // Written after make_header so that the header keeps the full size, arrays included. The
  // caller's size is likewise updated only now, because make_header is given the same pointer and
  // should see the buffer's capacity.
  n->layer.size = static_cast<uint32_t>(required);
  *size = static_cast<uint32_t>(required);
  n->norm_type = norm_type;
  n->dim = dim;
  n->init_frames = init_frames;
  n->moving_avg_size = moving_avg_size;
  n->burst_frames = burst_frames;
  n->output_stride = output_stride;
  n->scale_floor = scale_floor;
  n->mean_alpha = mean_alpha;
  n->decay = decay;
  return n;
}

// The parameter and size checks of the loaders, then the array addresses through the reader.
// False (with a log line) when the record is refused.
template <class N>
bool lay_out(BlobReader& r, N* n) {
  // The stored addresses are whatever the blob holds until laid out here.
  n->history = n->sum = n->mean = n->scale = n->sum_sq = n->minimum = n->maximum = nullptr;
  // Vectors that the norm type lacks stay null, which init relies on when it picks the sums to
  // clear.
  n->max_tracker = n->min_tracker = n->moving_sum = n->scratch = nullptr;
  const Params p = params_of(n);
  QUILL_ASSERT_TEXT(p.avg > 0, "norm->moving_avg_size > 0");
  // Comes before the size and stash calculations, which work from these same parameters. The
  // assertion above only reports; this test refuses.
  if (!normalizer_core::params_ok(p)) {
    vok_log(kLogError, kTagQuill,
            "FeatureNorm[%d]: norm_type %u, dim %d, init_frames %d, moving_avg_size %d not supported\n",
            static_cast<int>(n->layer.index), p.norm_type, p.dim, p.frames, p.avg);
    return false;
  }
  const uint64_t need = record_bytes(sizeof(N), p.norm_type, p.dim, p.frames);
  // Compares the arrays' needs with the bytes the reader actually has, not with a size stored in
  // the record.
  if (need == 0 || need > r.size()) {
    vok_log(kLogError, kTagQuill, "FeatureNorm[%d]: record of %zu bytes, its arrays need %llu\n",
            static_cast<int>(n->layer.index), r.size(), static_cast<unsigned long long>(need));
    return false;
  }
  // The backlog can be judged at load because it depends only on parameters fixed in the record,
  // not on the input.
  const int64_t stash = normalizer_core::stash_needed(p);
  if (stash > normalizer_core::kStashFrames) {
    vok_log(kLogError, kTagQuill,
            "FeatureNorm[%d]: burst_frames %d, output_stride %d leave a backlog that a %d-frame average over %d "
            "frames of history cannot follow\n",
            static_cast<int>(n->layer.index), p.burst, p.stride, p.avg, p.frames);
    return false;
  }
  const size_t d = static_cast<size_t>(p.dim);
  // Each table gives the order in which the vectors are stored behind the history, so changing it
  // would assign existing records' data to the wrong vectors. The entries must also match
  // vectors_of for the type, which both the loop below and record_bytes use. sum_sq belongs to one
  // type only; minimum, maximum and the two trackers belong to the other.
  float** const std_dev[6] = {&n->sum, &n->mean, &n->scale, &n->sum_sq, &n->moving_sum, &n->scratch};
  float** const range[9] = {&n->sum,         &n->mean,        &n->scale,      &n->minimum, &n->maximum,
                            &n->max_tracker, &n->min_tracker, &n->moving_sum, &n->scratch};
  float** const* vectors = p.norm_type == normalizer_core::kRange ? range : std_dev;
  // The arrays start right behind the fixed part, history first. With dim 40 and 100 frames it
  // takes 4000 floats, and each vector after it 40.
  if (!r.seek(sizeof(N)) || !r.array(d * static_cast<size_t>(p.frames), &n->history)) return false;
  for (int32_t i = 0; i < normalizer_core::vectors_of(p.norm_type); ++i)
    if (!r.array(d, vectors[i])) return false;
  return true;
}

// init: every output's run counter, the stream state, the sums, then the same-type init.
template <class Rev, class N, class SameType>
int32_t init(typename Rev::L* layer, int32_t output_count, SameType same_type) {
  N* n = reinterpret_cast<N*>(layer);
  for (int32_t i = 0; i < output_count; ++i) {
    typename Rev::T* o = layer_get_output_any(layer, i);
    // A missing output ends init before the stream state is cleared.
    if (!o) return 1;
    o->run_counter = 0;
  }
  // Clears the stream position and, below, the running sums. The history, mean, scale, extremes
  // and trackers are not cleared here and keep their contents.
  memset(&n->state, 0, sizeof(n->state));
  // A negative dim would become an enormous size in the cast, so it counts as 0.
  const size_t bytes = static_cast<size_t>(n->dim > 0 ? n->dim : 0) * sizeof(float);
  if (n->sum) memset(n->sum, 0, bytes);
  if (n->moving_sum) memset(n->moving_sum, 0, bytes);
  if (n->sum_sq) memset(n->sum_sq, 0, bytes);
  // Passed in as a callable because each revision has its own function; its result becomes the
  // result of init.
  return same_type(layer);
}

// The output's D floats, or null.
template <class Rev, class N>
float* output_of(const N* n) {
  const typename Rev::T* out = Rev::out(&n->layer);
  // An output with more room than D is accepted.
  if (!Rev::usable(out) || float_capacity(out) < static_cast<uint64_t>(n->dim)) return nullptr;
  return float_data(out);
}

template <class Rev, class N>
int32_t output_a_frame(typename Rev::L* layer) {
  N* n = reinterpret_cast<N*>(layer);
  float* out = output_of<Rev>(n);
  // history stands for all the arrays here: lay_out sets it first, and it is null in a record that
  // was never laid out.
  if (!out || !n->history) return 1;
  return normalizer_core::output_a_frame(params_of(n), arrays_of(n), n->state, out);
}

template <class Rev, class N>
int32_t forward(typename Rev::L* layer) {
  N* n = reinterpret_cast<N*>(layer);
  // While a frame is pending, the call only emits: the input is not looked at, none of its rows
  // are consumed, and the forward count is left alone.
  if (n->state.pending) return output_a_frame<Rev, N>(layer);
  const typename Rev::T* in = Rev::in(layer);
  float* out = output_of<Rev>(n);
  if (!Rev::usable(in) || in->ndim < 1 || !out || !n->history) return 1;
  // A one-dimensional input is a single frame.
  const int32_t rows = in->ndim >= 2 ? DIM_H(in) : 1;
  // An empty input is not an error: it returns 2 and leaves the stream state as it was.
  if (rows < 1) return 2;
  const float* x = float_data(in);
  // Rows are taken to be D floats apart, whatever width the tensor states, so 4 rows at dim 40
  // need 160 floats. Without this test a narrower input would be read past its end.
  if (!x || float_capacity(in) < static_cast<uint64_t>(rows) * static_cast<uint64_t>(n->dim)) return 1;
  int32_t counted = 0;
  const int32_t r = normalizer_core::forward(params_of(n), arrays_of(n), n->state, x, rows, out, &counted);
  // The core decides how many forwards this call stands for, which may be none or several. They
  // are counted before the result is examined, so an error does not drop them.
  for (int32_t i = 0; i < counted; ++i) layer_record::count_forward(layer);
  if (r == normalizer_core::kError)
    vok_log(kLogError, kTagQuill, "FeatureNorm[%d]: backlog of %u frames outgrew the history\n",
            static_cast<int>(layer->index), normalizer_core::lag(n->state));
  return r;
}

template <class N>
void normalize(const N* n, float* out, const float* in) {
  // Nothing is written when a pointer is missing, and mean and scale are null until the record has
  // been laid out. Both in and out must hold dim floats.
  if (!n || !out || !in || !n->mean || !n->scale) return;
  normalizer_core::normalize_frame(arrays_of(n), n->dim, in, out);
}

}  // namespace normalizer_adapter

// ==== Current revision ====

Normalizer* normalizer_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t norm_type, int32_t dim,
                           int32_t init_frames, int32_t moving_avg_size, int32_t burst_frames, int32_t output_stride,
                           float scale_floor, float mean_alpha, float decay) {
  // The header call is wrapped in a lambda because the revisions' functions take different
  // arguments. new_record runs it only once the buffer is known to be large enough.
  return normalizer_adapter::new_record<Normalizer>([&] { layer_new(buffer, size, flags, kLayerTypeFeatureNorm); },
                                                    buffer, size, norm_type, dim, init_frames, moving_avg_size,
                                                    burst_frames, output_stride, scale_floor, mean_alpha, decay);
}

namespace {

Layer* read(BlobReader& r) {
  Normalizer* n = nullptr;
  if (!r.view_at(0, &n)) return nullptr;
  // The arrays are laid out before attaching, so a refused record never becomes a layer. Init has
  // to follow both steps: it clears the sums through the new addresses and reaches the outputs
  // through the layer.
  if (!normalizer_adapter::lay_out(r, n)) return nullptr;
  Layer* l = layer_attach(r, normalizer_init, normalizer_forward, nullptr);
  if (l) normalizer_init(l);
  return l;
}

}  // namespace

Layer* normalizer_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }

int32_t normalizer_init(Layer* layer) {
  if (!layer) return 1;
  // The null test above cannot move into the template, because the output count is read from the
  // layer while the arguments are evaluated.
  return normalizer_adapter::init<layer_record::Current, Normalizer>(layer, layer_get_output_count(layer),
                                                                     layer_init_with_same_output_type);
}
// The layer must not be null: the template reads the record's state at once.
int32_t normalizer_forward(Layer* layer) {
  return normalizer_adapter::forward<layer_record::Current, Normalizer>(layer);
}
// Emits directly, without the test of state.pending that forward makes first.
int32_t normalizer_output_a_frame(Layer* layer) {
  return normalizer_adapter::output_a_frame<layer_record::Current, Normalizer>(layer);
}
void normalize(Normalizer* norm, float* out, const float* in) { normalizer_adapter::normalize(norm, out, in); }

// ==== Revision 2.1 ====

Normalizer_V2P1* normalizer_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t norm_type, int32_t dim,
                                     int32_t init_frames, int32_t moving_avg_size, int32_t burst_frames,
                                     int32_t output_stride, float scale_floor, float mean_alpha, float decay,
                                     uint32_t word) {
  return normalizer_adapter::new_record<Normalizer_V2P1>(
      [&] { layer_new_v2p1(buffer, size, flags, kLayerTypeFeatureNorm, word); }, buffer, size, norm_type, dim,
      init_frames, moving_avg_size, burst_frames, output_stride, scale_floor, mean_alpha, decay);
}

namespace {

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Normalizer_V2P1* n = nullptr;
  if (!r.view_at(0, &n)) return nullptr;
  if (!normalizer_adapter::lay_out(r, n)) return nullptr;
  // The descriptor is used only at this step, after the record's own parameters and arrays have
  // been accepted.
  Layer_V2P1* l = layer_attach_v2p1(r, desc, normalizer_init_v2p1, normalizer_forward_v2p1, nullptr);
  if (l) normalizer_init_v2p1(l);
  return l;
}

}  // namespace

Layer_V2P1* normalizer_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}

int32_t normalizer_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  return normalizer_adapter::init<layer_record::V2P1, Normalizer_V2P1>(layer, layer_get_output_count_v2p1(layer),
                                                                       layer_init_with_same_output_type_v2p1);
}
int32_t normalizer_forward_v2p1(Layer_V2P1* layer) {
  return normalizer_adapter::forward<layer_record::V2P1, Normalizer_V2P1>(layer);
}
int32_t normalizer_output_a_frame_v2p1(Layer_V2P1* layer) {
  return normalizer_adapter::output_a_frame<layer_record::V2P1, Normalizer_V2P1>(layer);
}
// Uses only the stored mean and scale, with no layer tensors or stream state passed on, so it can
// be called between forwards.
void normalize_v2p1(Normalizer_V2P1* norm, float* out, const float* in) {
  normalizer_adapter::normalize(norm, out, in);
}
