// Feature layer of both runtime revisions: constructors, loaders, init and forward, one
// template over the revision's header access (layer_record::Current, V2P1) and its MFCC
// functions. The extraction itself is the MFCC core (frontend/mfcc/mfcc_core.h).
//
// Init and forward share one check of the tensors against the extractor: a mode without a
// feature dimension, an input that is not int16 blocks of 160 samples, or an output with room
// for fewer rows than a pass can produce would make the forward read or write past a tensor,
// so init reports it (and returns 1) and every forward then refuses with 1.
#include "quill/layers/feature/feature.h"

#include <cstring>

#include "frontend/mfcc/mfcc_core.h"
#include "platform/log.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace {

using layer_record::Current;
using layer_record::V2P1;

// Left undefined for other arguments, so init, forward and refusal compile just for the two
// revisions specialised below, which supply the record type and the MFCC functions.
template <class Rev>
struct FeatureRev;

template <>
struct FeatureRev<Current> {
  using Record = Feature;
  // Passed to mfcc_core::feature_dim as a template argument, so refusal looks up the row width by
  // this revision's modes.
  static constexpr mfcc_core::Revision kMfcc = mfcc_core::Revision::kCurrent;
  static int32_t feature_dim(const MfccState* s) { return mfcc_get_feature_dim(s); }
  static int32_t init(MfccState* s) { return mfcc_init(s); }
  static int32_t process(MfccState* s, const int16_t* in, float* out) { return mfcc_process(s, in, out); }
  static uint64_t bytes(const Tensor* t) { return tensor_size_u64(t); }
  static int32_t index(const Layer* l) { return l->index; }
};

template <>
struct FeatureRev<V2P1> {
  using Record = Feature_V2P1;
  static constexpr mfcc_core::Revision kMfcc = mfcc_core::Revision::kV2P1;
  static int32_t feature_dim(const MfccState* s) { return mfcc_get_feature_dim_v2p1(s); }
  static int32_t init(MfccState* s) { return mfcc_init_v2p1(s); }
  static int32_t process(MfccState* s, const int16_t* in, float* out) { return mfcc_process_v2p1(s, in, out); }
  static uint64_t bytes(const Tensor_V2P1* t) { return tensor_size_u64_v2p1(t); }
  // The cast gives the log line in init one argument type for its %d in both revisions.
  static int32_t index(const Layer_V2P1* l) { return static_cast<int32_t>(l->index); }
};

// What one pass reads and writes.
struct Geometry {
  // Filled by refusal on the way through its checks, so the values are complete only when refusal
  // has returned null.
  int32_t blocks = 0;    // 160-sample blocks per pass
  int32_t in_step = 0;   // samples from one block to the next (DIM_W of the input)
  int32_t out_step = 0;  // floats from one row to the next (DIM_W of the output)
  int32_t out_rows = 0;  // DIM_H of the output (1 when it has one dimension)
  int32_t dim = 0;       // floats the extractor writes per row
};

template <class T>
int32_t rows_of(const T* t) {
  // A one-dimensional tensor such as [160] has no DIM_H and counts as one row. Callers test ndim
  // for at least 1 first.
  return t->ndim == 1 ? 1 : DIM_H(t);
}

// Null when a pass stays inside both tensors; otherwise why it would not.
template <class Rev>
const char* refusal(const typename FeatureRev<Rev>::Record* f, const typename Rev::T* in,
                    const typename Rev::T* out, Geometry* g) {
  using FR = FeatureRev<Rev>;
  // The order matters from here on: DIM_W and rows_of read the dims, so presence and ndim are
  // settled before either is used.
  if (!Rev::usable(in) || !Rev::usable(out)) return "an input or output is missing";
  if (in->ndim < 1 || out->ndim < 1) return "a tensor has no dimensions";
  g->dim = mfcc_core::feature_dim<FR::kMfcc>(f->mfcc.mode);
  if (g->dim == 0) return "the mode has no features";
  // Requiring a width of exactly 160 also makes in_step 160, so consecutive blocks lie next to
  // each other in the input.
  if (in->data_type != DATATYPE_INT16 || in->elem_size != 2 || DIM_W(in) != kFeatureFrameShift)
    return "the input is not int16 blocks of 160 samples";
  g->blocks = rows_of(in);
  if (g->blocks < 1) return "the input holds no block";
  g->in_step = DIM_W(in);
  // Widening blocks to 64 bits before multiplying keeps a large row count from overflowing int32.
  // Three blocks need 3 * 160 * 2 = 960 bytes.
  if (FR::bytes(in) < static_cast<uint64_t>(g->blocks) * kFeatureFrameShift * sizeof(int16_t))
    return "the input is smaller than its blocks";
  g->out_step = DIM_W(out);
  g->out_rows = rows_of(out);
  // Assumes that each block produces a row. Every row but the last takes a full step, and the last
  // only needs its dim floats: 3 blocks, a step of 48 and dim 40 give (2 * 48 + 40) * 4 = 544
  // bytes. A negative step counts as 0 here just to keep the conversion meaningful, and the next
  // line refuses it.
  const uint64_t need =
      (static_cast<uint64_t>(g->blocks - 1) * static_cast<uint64_t>(g->out_step < 0 ? 0 : g->out_step) +
       static_cast<uint64_t>(g->dim)) * sizeof(float);
  if (g->out_step < 0 || FR::bytes(out) < need) return "the output has room for fewer rows than the input has blocks";
  return nullptr;
}

template <class Rev>
int32_t init(typename Rev::L* layer) {
  using FR = FeatureRev<Rev>;
  // The cast relies on the layer header being the first member of the record.
  auto* f = reinterpret_cast<typename FR::Record*>(layer);
  typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  const bool have_out = QUILL_ASSERT_TEXT(Rev::usable(out), "output");
  if (have_out) {
    // A planned output gets its shape before refusal runs, because refusal reads DIM_W, DIM_H and
    // the byte size from it. An output with storage keeps the shape it has.
    if (out->flags & TENSOR_FLAG_NO_STORAGE) {
      const int32_t dims[2] = {f->frames_per_call, FR::feature_dim(&f->mfcc)};
      Rev::set_dims(out, 2, dims);
    }
    out->run_counter = 0;
  }
  layer->forward_count = 0;
  // Runs ahead of the tensor check, so the extractor is reset even when init goes on to return 1.
  FR::init(&f->mfcc);
  // A missing output has been reported by the assertion above and does not fail init; forward
  // tests for it again and returns 1.
  if (!have_out) return 0;
  Geometry g;
  if (const char* why = refusal<Rev>(f, in, out, &g)) {
    vok_log(kLogError, kTagQuill, "Feature[%d]: mode %d: %s\n", FR::index(layer), f->mfcc.mode, why);
    return 1;
  }
  return 0;
}

template <class Rev>
int32_t forward(typename Rev::L* layer) {
  using FR = FeatureRev<Rev>;
  auto* f = reinterpret_cast<typename FR::Record*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  const typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  if (in->ndim >= 1 && rows_of(in) < 1) return 1;
  Geometry g;
  // The verdict of init is not stored, so each pass repeats the check and fills the geometry from
  // the tensors as they are now. The data pointers are tested here because refusal looks at shapes
  // and sizes.
  if (refusal<Rev>(f, in, out, &g) != nullptr || in->data == nullptr || out->data == nullptr) return 1;
  const int16_t* samples = static_cast<const int16_t*>(in->data);
  float* rows = static_cast<float*>(out->data);
  // Both offsets count elements, not bytes. read moves on with each block but write only after a
  // produced row, so rows stay packed: if the first of three blocks yields nothing, the next two
  // fill rows 0 and 1.
  size_t read = 0, write = 0;
  int32_t outframe = 0;
  int32_t result = mfcc_core::kNothing;
  for (int32_t b = 0; b < g.blocks; ++b) {
    result = FR::process(&f->mfcc, samples + read, rows + write);
    // Any other result ends the pass at once and goes to the caller unchanged. Rows already
    // written stay in the output, and the forward is not counted.
    if (result != mfcc_core::kProduced && result != mfcc_core::kNothing) return result;
    read += static_cast<size_t>(g.in_step);
    if (result == mfcc_core::kProduced) {
      write += static_cast<size_t>(g.out_step);
      ++outframe;
      // Compares with the output's DIM_H after the row has been written. What bounds the writes is
      // the byte check in refusal, not this count.
      if (outframe > g.out_rows) QUILL_ASSERT_TEXT(false, "outframe <= DIM_H(output)");
    }
  }
  // Only the last block decides: a pass whose earlier blocks wrote rows still returns
  // LAYER_RESULT_NOTHING, uncounted, when its last block gave none.
  if (result == mfcc_core::kNothing) return LAYER_RESULT_NOTHING;
  layer_record::count_forward(layer);
  return LAYER_RESULT_DONE;
}

template <class Record, class Params>
void copy_pcen_params(Record* f, const Params* params) {
  // Reports a wrong shape; whether anything is copied depends on the test below, which looks at
  // presence and element size.
  QUILL_ASSERT_TEXT(params && params->ndim == 2 && params->dims[0] == 4 && params->dims[1] == kFeaturePcenChannels,
                    "pcen_params->ndim==2 && pcen_params->dims[0]==4 && pcen_params->dims[1]==N_CHANS_MEL");
  // Returning here leaves the parameters at the zeros the constructor wrote.
  if (!params || !params->data || params->elem_size != sizeof(float)) return;
  // As many of the 160 values as the tensor holds: a smaller tensor is not read past.
  const uint64_t n = static_cast<uint64_t>(params->num_elems) < 4u * kFeaturePcenChannels
                         ? static_cast<uint64_t>(params->num_elems)
                         : 4u * kFeaturePcenChannels;
  const float* p = static_cast<const float*>(params->data);
  float* rows[4] = {f->mfcc.pcen_alpha, f->mfcc.pcen_delta, f->mfcc.pcen_r, f->mfcc.pcen_delta_r};
  // The tensor is read as four consecutive runs of 40 values, in the order of the rows table.
  // Index 85 goes to row 2 (pcen_r), channel 5.
  for (uint64_t i = 0; i < n; ++i) rows[i / kFeaturePcenChannels][i % kFeaturePcenChannels] = p[i];
}

template <class Record>
void fill(Record* f, int32_t mode, int32_t frames_per_call, int32_t silence_threshold) {
  // Sets configuration only; the extractor's running state is set up later by init.
  f->mfcc.mode = mode;
  f->mfcc.silence_threshold = silence_threshold;
  f->frames_per_call = frames_per_call;
}

}  // namespace

// ==== Current revision ====

Feature* feature_new(void* buffer, uint32_t* size, uint32_t flags, int32_t mode, int32_t frames_per_call,
                     int32_t silence_threshold) {
  Feature* f = layer_record::new_record<Feature>(buffer, size, flags, kLayerTypeFeature);
  // f is null for a size query as well as for a failure, and there is then no record to fill.
  if (f) fill(f, mode, frames_per_call, silence_threshold);
  return f;
}

Feature* feature_pcen_new(void* buffer, uint32_t* size, uint32_t flags, const Tensor* params, int32_t frames_per_call,
                          int32_t silence_threshold) {
  Feature* f = feature_new(buffer, size, flags, kMfccModePcen, frames_per_call, silence_threshold);
  if (f) copy_pcen_params(f, params);
  return f;
}

namespace {

Layer* read(BlobReader& r) {
  Feature* f = nullptr;
  if (!r.view_at(0, &f)) return nullptr;
  // A missing tensor fails the load before anything is attached, whereas the assertions below do
  // not choose the return value. The input conditions are tested again by refusal in init and
  // forward.
  const Tensor* in = layer_get_input(&f->layer, 0);
  const Tensor* out = layer_get_output(&f->layer, 0);
  if (!in || !out) return nullptr;
  QUILL_ASSERT_TEXT(in->data_type == DATATYPE_INT16 && DIM_W(in) == kFeatureFrameShift,
                    "input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT");
  QUILL_ASSERT_TEXT(out->elem_size == sizeof(float), "output->elem_size == sizeof(feat_type)");
  return layer_attach(r, feature_init, feature_forward, nullptr);
}

}  // namespace

Layer* feature_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }
// The null test belongs here because the template dereferences the layer straight away.
int32_t feature_init(Layer* layer) { return layer ? init<Current>(layer) : 1; }
int32_t feature_forward(Layer* layer) { return layer ? forward<Current>(layer) : 1; }

// ==== Revision 2.1 ====

Feature_V2P1* feature_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t mode, int32_t frames_per_call,
                               int32_t silence_threshold) {
  // The threshold is stored twice: as the header word here, and in the extractor by fill.
  Feature_V2P1* f = layer_record::new_record<Feature_V2P1>(buffer, size, flags, kLayerTypeFeature,
                                                           static_cast<uint32_t>(silence_threshold));
  if (f) fill(f, mode, frames_per_call, silence_threshold);
  return f;
}

Feature_V2P1* feature_pcen_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, const Tensor_V2P1* params,
                                    int32_t frames_per_call, int32_t silence_threshold) {
  Feature_V2P1* f = feature_new_v2p1(buffer, size, flags, kMfccModePcen, frames_per_call, silence_threshold);
  if (f) copy_pcen_params(f, params);
  return f;
}

namespace {

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Feature_V2P1* f = nullptr;
  if (!r.view_at(0, &f)) return nullptr;
  // Attaching comes first in this revision, since the tensors are then read through the layer's
  // input and output pointers.
  Layer_V2P1* l = layer_attach_v2p1(r, desc, feature_init_v2p1, feature_forward_v2p1, nullptr);
  if (!l) return nullptr;
  const Tensor_V2P1* in = l->input;
  const Tensor_V2P1* out = l->output;
  // A missing tensor skips its assertion and does not fail the load, unlike in the current
  // revision; forward returns 1 for it.
  if (V2P1::usable(in))
    QUILL_ASSERT_TEXT(in->data_type == DATATYPE_INT16 && DIM_W(in) == kFeatureFrameShift,
                      "input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT");
  if (V2P1::usable(out)) QUILL_ASSERT_TEXT(out->elem_size == sizeof(float), "output->elem_size == sizeof(feat_type_v2p1)");
  return l;
}

}  // namespace

Layer_V2P1* feature_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}
int32_t feature_init_v2p1(Layer_V2P1* layer) { return layer ? init<V2P1>(layer) : 1; }
int32_t feature_forward_v2p1(Layer_V2P1* layer) { return layer ? forward<V2P1>(layer) : 1; }
