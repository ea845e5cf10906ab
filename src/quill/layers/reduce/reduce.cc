// Reductions of both runtime revisions: constructors, loaders, inits and forwards of
// ReduceMean and Reduce, and reduce_dimension. One init and one forward template serve both
// record layouts (the adapters below); the shape rule and the walk are reduce_core.h.
// Revision 2.1 differs only in its records and in refusing bit-packed tensors.
#include "quill/layers/reduce/reduce.h"

#include <cstdint>
#include <cstring>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/reduce/reduce_core.h"

namespace reduce_adapter {

// Works the shape out in a local array and writes it to the output only once out_shape has
// succeeded, so a null argument or a negative result leaves the output's dims as they were, and
// the caller is not told. For a 2x3x4 input with axes = 2 (bit 1), the output becomes 2x1x4 with
// keepdims and 2x4 without.
template <class Rev>
void set_reduced_shape(typename Rev::T* output, const typename Rev::T* input, uint32_t axes, uint32_t keepdims) {
  if (!output || !input) return;
  int32_t dims[reduce_core::kMaxDims] = {};
  const int32_t n = reduce_core::out_shape(static_cast<int32_t>(input->ndim), input->dims, axes, keepdims != 0, dims);
  if (n < 0) return;
  Rev::set_dims(output, n, dims);
}

// R: the revision's record (ReduceMean or Reduce and their 2.1 forms).
template <class Rev, class R>
int32_t init(typename Rev::L* layer) {
  // R must be the record the layer really is, because the fields sit at different offsets: axes is
  // at byte 52 in ReduceMean, where Reduce has its reserved word.
  const R* r = reinterpret_cast<const R*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  // An output that has storage keeps the dims it came with; forward then depends on plan_reduce to
  // check them against the buffer. A shape that cannot be derived does not fail init, which still
  // returns 0.
  if ((out->flags & TENSOR_FLAG_NO_STORAGE) != 0) set_reduced_shape<Rev>(out, in, r->axes, r->keepdims);
  out->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

// Every check comes before the first write, so a call that returns 1 leaves the output's data and
// the forward count unchanged. The type string is used only in the log message.
template <class Rev>
int32_t forward(typename Rev::L* layer, reduce_core::Kind kind, uint32_t axes, const char* type) {
  const typename Rev::T* a = Rev::in(layer);
  typename Rev::T* c = Rev::out(layer);
  if (!Rev::usable(a) || !Rev::usable(c)) return 1;
  // The stored rank is not bounded by loading: 0 to MAX_NDIM is what the shape arrays hold.
  auto rank_ok = [](const typename Rev::T* t) {
    // This has to pass before the contiguity checks index dims and strides by rank, and it makes
    // the later narrowing of ndim to int32_t lossless.
    return static_cast<int64_t>(t->ndim) >= 0 && static_cast<int64_t>(t->ndim) <= MAX_NDIM;
  };
  if (!rank_ok(a) || !rank_ok(c)) return 1;
  auto contiguous = [](const typename Rev::T* t) {
    // Ranks 0 and 1 have no strides[ndim - 2] to look at and pass. A 2x3x4 float tensor needs
    // strides[1] == 4 * 4 = 16, meaning rows without padding; strides further out are not compared
    // here.
    return t->ndim < 2 || static_cast<int64_t>(t->strides[t->ndim - 2]) ==
                              static_cast<int64_t>(t->dims[t->ndim - 1]) * static_cast<int64_t>(t->elem_size);
  };
  QUILL_ASSERT_TEXT(contiguous(a), "a->ndim==1 || STRIDE_H(a) == DIM_W(a)*a->elem_size");
  QUILL_ASSERT_TEXT(contiguous(c), "c->ndim==1 || STRIDE_H(c) == DIM_W(c)*c->elem_size");
  const FloatBuf ab = float_buf(a), cb = float_buf(c);
  if (!ab.p || !cb.p) return 1;
  reduce_core::Plan p;
  // The input limit is given in bytes (ab.n * 4) but the output limit in elements (cb.n); mixing
  // the two would make the bound wrong by a factor of four.
  if (!reduce_core::plan_reduce(static_cast<int32_t>(a->ndim), a->dims, a->strides, ab.n * 4,
                                static_cast<uint64_t>(a->num_elems), axes, cb.n, &p)) {
    vok_log(kLogError, kTagQuill, "%s[%d]: refused, the walk would leave its tensors\n", type,
            static_cast<int>(layer->index));
    return 1;
  }
  // Must stay after the plan is accepted, or a refused call would wipe the previous result. It is
  // also what leaves zeros behind for an unknown operation code.
  memset(cb.p, 0, cb.n * 4);  // the output's elements (float data: zero bytes)
  reduce_core::run_reduce(p, kind, ab.p, cb.p);
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace reduce_adapter

// ==== Current revision ====

namespace {

using layer_record::new_record;
using Cur = layer_record::Current;

// rec is never read here: the view is taken for its result, so that a blob that cannot supply a
// whole ReduceMean is turned away before the layer is attached.
Layer* reducemean_read(BlobReader& r) {
  ReduceMean* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  Layer* l = layer_attach(r, reducemean_init, reducemean_forward, nullptr);
  // The forward clears and recomputes the whole output on each call and has no path for a partial
  // update, hence the ban on incremental layers.
  QUILL_ASSERT_TEXT(!IS_INCREMENTAL(l), "!IS_INCREMENTAL(reducemean)");
  return l;
}

Layer* reduce_read(BlobReader& r) {
  Reduce* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  // Replaces whatever value was stored, so a loaded record has 0 here regardless of the blob.
  rec->reserved = 0;
  Layer* l = layer_attach(r, reduce_init, reduce_forward, nullptr);
  QUILL_ASSERT_TEXT(!IS_INCREMENTAL(l), "!IS_INCREMENTAL(reduce)");
  return l;
}

}  // namespace

// keepdims comes before axes, and both are uint32_t, so swapped arguments still compile. Passing
// 1, 4 keeps the reduced dimension and reduces axis 2.
ReduceMean* reducemean_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t keepdims, uint32_t axes) {
  ReduceMean* r = new_record<ReduceMean>(buffer, size, flags, kLayerTypeReduceMean);
  if (!r) return nullptr;
  r->keepdims = keepdims;
  r->axes = axes;
  return r;
}

Reduce* reduce_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t operation, uint32_t keepdims,
                   uint32_t axes) {
  Reduce* r = new_record<Reduce>(buffer, size, flags, kLayerTypeReduce);
  if (!r) return nullptr;
  // The code is stored unchecked; an unknown one shows up only in the forward's result, not as a
  // constructor failure.
  r->operation = operation;
  r->keepdims = keepdims;
  r->axes = axes;
  return r;
}

Layer* reducemean_load(uint8_t** cursor) { return layer_load_bounded<reducemean_read>(cursor); }
Layer* reduce_load(uint8_t** cursor) { return layer_load_bounded<reduce_read>(cursor); }

int32_t reducemean_init(Layer* layer) { return reduce_adapter::init<Cur, ReduceMean>(layer); }
int32_t reduce_init(Layer* layer) { return reduce_adapter::init<Cur, Reduce>(layer); }

int32_t reducemean_forward(Layer* layer) {
  // axes is read before the shared forward makes its checks, so layer must point to a real
  // ReduceMean record.
  const ReduceMean* r = reinterpret_cast<const ReduceMean*>(layer);
  return reduce_adapter::forward<Cur>(layer, reduce_core::Kind::kMean, r->axes, "ReduceMean");
}

int32_t reduce_forward(Layer* layer) {
  const Reduce* r = reinterpret_cast<const Reduce*>(layer);
  // The operation is translated on every call, so a change to the record takes effect at the next
  // forward.
  return reduce_adapter::forward<Cur>(layer, reduce_core::kind_of_operation(r->operation), r->axes, "Reduce");
}

// Takes axes before keepdims, the reverse of the constructors' order.
void reduce_dimension(Tensor* output, const Tensor* input, uint32_t axes, uint32_t keepdims) {
  reduce_adapter::set_reduced_shape<Cur>(output, input, axes, keepdims);
}

// ==== Revision 2.1 ====

namespace {

using V21 = layer_record::V2P1;

Layer_V2P1* reducemean_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  ReduceMean_V2P1* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, reducemean_init_v2p1, reducemean_forward_v2p1, nullptr);
  QUILL_ASSERT_TEXT(!IS_INCREMENTAL(l), "!IS_INCREMENTAL(reducemean)");
  return l;
}

Layer_V2P1* reduce_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Reduce_V2P1* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  // As in the current revision, the stored value is discarded.
  rec->reserved = 0;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, reduce_init_v2p1, reduce_forward_v2p1, nullptr);
  QUILL_ASSERT_TEXT(!IS_INCREMENTAL(l), "!IS_INCREMENTAL(reduce)");
  return l;
}

}  // namespace

ReduceMean_V2P1* reducemean_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t keepdims,
                                     uint32_t axes) {
  ReduceMean_V2P1* r = new_record<ReduceMean_V2P1>(buffer, size, flags, kLayerTypeReduceMean, 0u);
  if (!r) return nullptr;
  r->keepdims = keepdims;
  r->axes = axes;
  return r;
}

Reduce_V2P1* reduce_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t operation, uint32_t keepdims,
                             uint32_t axes) {
  Reduce_V2P1* r = new_record<Reduce_V2P1>(buffer, size, flags, kLayerTypeReduce, 0u);
  if (!r) return nullptr;
  r->operation = operation;
  r->keepdims = keepdims;
  r->axes = axes;
  return r;
}

Layer_V2P1* reducemean_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<reducemean_read_v2p1>(cursor, desc);
}
Layer_V2P1* reduce_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<reduce_read_v2p1>(cursor, desc);
}

// The revision and the record type must be changed together: V21 selects the layer and tensor
// types, while the record fixes where axes is read, byte 100 here and 108 for Reduce_V2P1.
int32_t reducemean_init_v2p1(Layer_V2P1* layer) { return reduce_adapter::init<V21, ReduceMean_V2P1>(layer); }
int32_t reduce_init_v2p1(Layer_V2P1* layer) { return reduce_adapter::init<V21, Reduce_V2P1>(layer); }

int32_t reducemean_forward_v2p1(Layer_V2P1* layer) {
  const ReduceMean_V2P1* r = reinterpret_cast<const ReduceMean_V2P1*>(layer);
  return reduce_adapter::forward<V21>(layer, reduce_core::Kind::kMean, r->axes, "ReduceMean");
}

int32_t reduce_forward_v2p1(Layer_V2P1* layer) {
  const Reduce_V2P1* r = reinterpret_cast<const Reduce_V2P1*>(layer);
  return reduce_adapter::forward<V21>(layer, reduce_core::kind_of_operation(r->operation), r->axes, "Reduce");
}

void reduce_dimension_v2p1(Tensor_V2P1* output, const Tensor_V2P1* input, uint32_t axes, uint32_t keepdims) {
  reduce_adapter::set_reduced_shape<V21>(output, input, axes, keepdims);
}
