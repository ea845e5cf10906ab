// PCEN layer of both runtime revisions: constructors, loaders, init and forward, one template
// each over the revision's header and tensor access; the arithmetic is pcen_core.h.
#include "quill/layers/pcen/pcen.h"

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/pcen/pcen_core.h"

namespace pcen_adapter {

// Adapts the layer records and tensors of both revisions to the 40-channel PCEN arithmetic.
// Loading attaches init and forward to the record; init shapes the output, checks capacities and
// resets the counters, and forward collects the tensor pointers and runs one frame. The smoothed
// energy in input 5 links one call to the next, and the forward count decides whether it is seeded
// or updated.
constexpr int32_t kInputs = 7;
constexpr const char* kRoles[kInputs] = {"energy", "alpha", "delta", "r", "delta^r", "smoothed energy", "scratch"};

template <class T>
bool holds_channels(const T* t) {
  return float_capacity(t) >= static_cast<uint64_t>(pcen_core::kChannels);
}

// Returns 1 on the first tensor it refuses, and clears the counters only once every check has
// passed.
template <class Rev>
int32_t init(typename Rev::L* layer) {
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!QUILL_ASSERT_TEXT(Rev::usable(in) && Rev::usable(out), "input && output")) return 1;
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    // The input's shape; strides and element count stay as loaded.
    out->ndim = in->ndim;
    // Copies all MAX_NDIM extents, so those past ndim match the input's as well.
    for (int32_t i = 0; i < MAX_NDIM; ++i) out->dims[i] = in->dims[i];
  }
  // The layer reads and writes 40 values of every tensor, whatever their shapes.
  const int32_t n = Rev::input_count(layer);
  // Bounded by both counts: a layer with nine inputs has only 0 to 6 checked, which also keeps i
  // inside kRoles.
  for (int32_t i = 0; i < kInputs && i < n; ++i) {
    const typename Rev::T* t = Rev::input(layer, i);
    // An absent input does not fail init; forward is where it leads to a return of 1.
    if (t && !holds_channels(t)) {
      vok_log(kLogError, kTagQuill, "PCEN[%d]: input %d (%s) holds %llu floats, %d needed\n",
              static_cast<int>(layer->index), static_cast<int>(i), kRoles[i],
              static_cast<unsigned long long>(float_capacity(t)), pcen_core::kChannels);
      return 1;
    }
  }
  if (!holds_channels(out)) {
    vok_log(kLogError, kTagQuill, "PCEN[%d]: the output holds %llu floats, %d needed\n",
            static_cast<int>(layer->index), static_cast<unsigned long long>(float_capacity(out)),
            pcen_core::kChannels);
    return 1;
  }
  out->run_counter = 0;
  // A zero count makes the next forward seed the smoothed energy, so calling init again restarts
  // the smoothing.
  layer->forward_count = 0;
  return 0;
}

// Checks all eight tensors before any arithmetic, so a call that returns 1 leaves the smoothed
// energy and the forward count as they were.
template <class Rev>
int32_t forward(typename Rev::L* layer) {
  QUILL_ASSERT_TEXT(Rev::input_count(layer) > 6, "layer_get_input_count(layer) > 6");
  float* p[kInputs + 1] = {};
  // The extra round, i = 7, takes the output, so p[0] to p[6] are the inputs and p[7] the output.
  for (int32_t i = 0; i <= kInputs; ++i) {
    const typename Rev::T* t = i < kInputs ? Rev::input(layer, i) : Rev::out(layer);
    if (!Rev::usable(t) || !holds_channels(t)) return 1;
    p[i] = float_data(t);
    if (!p[i]) return 1;
  }
  // Filled by position: the order of p must stay that of the PcenTensors fields.
  const pcen_core::PcenTensors t{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
  // With E = 2 and a stored M of 1, a first call sets M to 2, while a later one gives 0.975 + 0.05
  // = 1.025.
  pcen_core::forward(t, layer->forward_count == 0);
  // Counted after the arithmetic, since the line above must still see 0 on the first call.
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace pcen_adapter

// ==== Current revision ====

Pcen* pcen_new(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<Pcen>(buffer, size, flags, kLayerTypePcen);
}

namespace {

Layer* read(BlobReader& r) {
  Pcen* p = nullptr;
  // The pointer serves only this check, that a Pcen can be viewed at offset 0; layer_attach works
  // from the reader.
  if (!r.view_at(0, &p)) return nullptr;
  return layer_attach(r, pcen_init, pcen_forward, nullptr);
}

}  // namespace

Layer* pcen_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }

// The 16-bit count wraps after 65536 calls; that call re-seeds the smoothed energy.
int32_t pcen_init(Layer* layer) { return pcen_adapter::init<layer_record::Current>(layer); }
int32_t pcen_forward(Layer* layer) { return pcen_adapter::forward<layer_record::Current>(layer); }

// ==== Revision 2.1 ====

Pcen_V2P1* pcen_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return layer_record::new_record<Pcen_V2P1>(buffer, size, flags, kLayerTypePcen, word);
}

namespace {

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Pcen_V2P1* p = nullptr;
  // A record that cannot be viewed ends the load here, before desc is passed on.
  if (!r.view_at(0, &p)) return nullptr;
  return layer_attach_v2p1(r, desc, pcen_init_v2p1, pcen_forward_v2p1, nullptr);
}

}  // namespace

Layer_V2P1* pcen_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}

// Both revisions share one template body, so a change to it alters the current layer too.
int32_t pcen_init_v2p1(Layer_V2P1* layer) { return pcen_adapter::init<layer_record::V2P1>(layer); }
int32_t pcen_forward_v2p1(Layer_V2P1* layer) { return pcen_adapter::forward<layer_record::V2P1>(layer); }
