// CLP layer of both runtime revisions: constructors, loaders, init and forward, one template
// each over the revision's header and tensor access; the arithmetic is clp_core.h. Init gives
// a planned output its [1, 1, R] shape and refuses sizes the scratch positions or the
// tensors cannot hold; the forward checks the same before it writes anything.
#include "quill/layers/clp/clp.h"

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/clp/clp_core.h"

namespace clp_adapter {

// Runs the CLP layer for both record layouts through one init and one forward template, each
// taking a revision struct that supplies tensor access and the scratch assertion's text. Both
// collect the five inputs and the output into one array, read the shape and the float capacities
// from it, and have clp_core::check judge them before any arithmetic. Init first gives a planned
// output its shape, because the capacities depend on it; forward then passes raw pointers to
// clp_core::forward and counts the call. The loaders attach these two functions to the stored
// record.
constexpr int32_t kInputs = 5;

// Rows and columns of a matrix tensor: a one-dimensional tensor is one row.
template <class T>
int32_t rows_of(const T* t) {
  return t->ndim >= 2 ? DIM_H(t) : 1;
}
template <class T>
int32_t cols_of(const T* t) {
  // gather refuses ndim below 1 before it calls this, so the 0 is not reached from there.
  return t->ndim >= 1 ? DIM_W(t) : 0;
}

const char* misfit_text(clp_core::Misfit m) {
  // The default text belongs to kScratch, which check_logged reports through the assertion instead
  // of passing it here.
  switch (m) {
    case clp_core::Misfit::kSpectrum: return "more than 514 spectrum values";
    case clp_core::Misfit::kBins: return "filterbank columns beyond 257 or beyond half the spectrum";
    case clp_core::Misfit::kBands: return "more than 128 filterbank rows";
    case clp_core::Misfit::kProjection: return "projection columns beyond 128 or beyond the filterbank rows";
    case clp_core::Misfit::kTensor: return "a matrix, the floor or the output holds too few floats";
    default: return "scratch buffer below 1027 floats";
  }
}

// The shape and capacities of the layer's tensors; false when one is missing or unusable.
template <class Rev>
bool gather(typename Rev::L* layer, typename Rev::T* (&t)[kInputs + 1], clp_core::ClpShape* s,
            clp_core::ClpCapacity* c) {
  // Slots 0 to 4 take the inputs and slot 5 the output, the same numbering the capacity list below
  // relies on.
  for (int32_t i = 0; i <= kInputs; ++i) {
    t[i] = i < kInputs ? Rev::input(layer, i) : Rev::out(layer);
    if (!Rev::usable(t[i]) || t[i]->ndim < 1) return false;
  }
  // The spectrum is taken flat, whatever its dimensions: [1, 1, 512] gives n = 512 and so 256
  // bins.
  s->n = static_cast<int32_t>(t[0]->num_elems);
  s->rows1 = rows_of(t[1]);
  s->cols1 = cols_of(t[1]);
  s->rows2 = rows_of(t[2]);
  s->cols2 = cols_of(t[2]);
  *c = {float_capacity(t[0]), float_capacity(t[1]), float_capacity(t[2]),
        float_capacity(t[3]), float_capacity(t[4]), float_capacity(t[5])};
  return true;
}

// kNone, or the misfit logged: the buffer's own assertion text, or a line naming the sizes.
template <class Rev>
clp_core::Misfit check_logged(const typename Rev::L* layer, const clp_core::ClpShape& s,
                              const clp_core::ClpCapacity& c) {
  const clp_core::Misfit m = clp_core::check(s, c);
  // check tests the scratch buffer before the sizes, so a small buffer hides any other misfit
  // until it is corrected.
  if (m == clp_core::Misfit::kScratch) {
    QUILL_ASSERT_TEXT(false, Rev::kBufferText);
  } else if (m != clp_core::Misfit::kNone) {
    vok_log(kLogError, kTagQuill, "CLP[%d]: N=%d, W1 %dx%d, W2 %dx%d: %s\n", static_cast<int>(layer->index), s.n,
            s.rows1, s.cols1, s.rows2, s.cols2, misfit_text(m));
  }
  return m;
}

template <class Rev>
int32_t init(typename Rev::L* layer) {
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(out)) return 1;
  // Must come before gather, which measures the output by its shape. A W2 of [40, 128] gives [1,
  // 1, 40], room for its 40 features.
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    const typename Rev::T* w2 = Rev::input(layer, 2);
    if (!Rev::usable(w2) || w2->ndim < 1) return 1;
    const int32_t dims[3] = {1, 1, w2->dims[0]};
    Rev::set_dims(out, 3, dims);
  }
  typename Rev::T* t[kInputs + 1];
  clp_core::ClpShape s;
  clp_core::ClpCapacity c;
  // Tensors that cannot be gathered skip the check and leave init successful; forward gathers
  // again and returns 1 for them.
  if (gather<Rev>(layer, t, &s, &c) && check_logged<Rev>(layer, s, c) != clp_core::Misfit::kNone) return 1;
  out->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

template <class Rev>
int32_t forward(typename Rev::L* layer) {
  typename Rev::T* t[kInputs + 1];
  clp_core::ClpShape s;
  clp_core::ClpCapacity c;
  if (!gather<Rev>(layer, t, &s, &c)) return 1;
  if (check_logged<Rev>(layer, s, c) != clp_core::Misfit::kNone) return 1;
  const float* x = float_data(t[0]);
  const float* w1 = float_data(t[1]);
  const float* w2 = float_data(t[2]);
  const float* f = float_data(t[3]);
  float* scratch = float_data(t[4]);
  float* out = float_data(t[5]);
  // The capacities follow from shapes, so a tensor can pass the check and still have no buffer.
  // Testing all six pointers here keeps scratch and output untouched on failure.
  if (!x || !w1 || !w2 || !f || !scratch || !out) return 1;
  // Reading f[0] relies on the check that the floor tensor holds at least one float.
  clp_core::forward(s, x, w1, w2, f[0], scratch, out);
  layer_record::count_forward(layer);
  return 0;
}

struct RevCurrent : layer_record::Current {
  static constexpr const char* kBufferText =
      "buffer->elem_size*buffer->num_elems >= (sizeof(accu_type)*(log1+128-p))";
};
struct RevV2P1 : layer_record::V2P1 {
  static constexpr const char* kBufferText =
      "buffer->elem_size*buffer->num_elems >= (sizeof(accu_type_v2p1)*(log1+128-p))";
};

}  // namespace clp_adapter

// ==== Current revision ====

Clp* clp_new(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<Clp>(buffer, size, flags, kLayerTypeClp);
}

namespace {

Layer* read(BlobReader& r) {
  Clp* c = nullptr;
  // The view is taken for its result: the record has no parameters to read, but a blob without it
  // is refused before anything is attached.
  if (!r.view_at(0, &c)) return nullptr;
  return layer_attach(r, clp_init, clp_forward, nullptr);
}

}  // namespace

Layer* clp_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }
int32_t clp_init(Layer* layer) { return clp_adapter::init<clp_adapter::RevCurrent>(layer); }
int32_t clp_forward(Layer* layer) { return clp_adapter::forward<clp_adapter::RevCurrent>(layer); }

// ==== Revision 2.1 ====

Clp_V2P1* clp_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return layer_record::new_record<Clp_V2P1>(buffer, size, flags, kLayerTypeClp, word);
}

namespace {

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Clp_V2P1* c = nullptr;
  if (!r.view_at(0, &c)) return nullptr;
  return layer_attach_v2p1(r, desc, clp_init_v2p1, clp_forward_v2p1, nullptr);
}

}  // namespace

Layer_V2P1* clp_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}
int32_t clp_init_v2p1(Layer_V2P1* layer) { return clp_adapter::init<clp_adapter::RevV2P1>(layer); }
int32_t clp_forward_v2p1(Layer_V2P1* layer) { return clp_adapter::forward<clp_adapter::RevV2P1>(layer); }
