// HmmOP of both runtime revisions: the HMM record's binding and checks, its init and forward
// over the shared segmental search (segment_core.h with hmm_core.h's cell), and the layer
// adapters, side by side. The record is input 1's data: the layer loaders and every forward
// bind it through a reader over exactly that data, so a count or table index from the model
// never reaches outside it.
#include "quill/decode/hmm/hmm.h"

#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/decode/segment_core.h"
#include "quill/decode/segment_op.h"

namespace {

using segment_op::model_of;
using segment_op::run_of;

template <class T>
int32_t forward_rows(HmmRecord* h, T* scores) {
  if (!h) return LAYER_RESULT_NOTHING;
  return segment_op::forward_rows<hmm_core::Policy>(model_of(*h), run_of(*h), scores, h->self_loop_decay != 0);
}

}  // namespace

HmmRecord* hmm_bind(BlobReader& r) {
  HmmRecord* h = nullptr;
  if (!r.view_at(0, &h) || !r.seek(sizeof(HmmRecord))) return nullptr;
  float* aux = nullptr;
  if (h->num_aux < 0 || !r.array(static_cast<size_t>(h->num_aux), &aux) || !segment_op::bind_into(r, h)) return nullptr;
  int32_t* extra = nullptr;
  if (h->has_extra_table) {
    int32_t len = 0;
    // Its length counts its own first word.
    if (!r.peek_at(r.offset(), &len) || len < 4 || !r.has(static_cast<size_t>(len))) return nullptr;
    extra = reinterpret_cast<int32_t*>(r.here());
    r.skip(static_cast<size_t>(len));
  }
  h->aux = aux;
  h->extra = extra;
  return h;
}

HmmRecord* hmm_load(uint8_t** cursor) { return segment_op::load_unbounded(cursor, hmm_bind, hmm_init); }

void hmm_init(HmmRecord* h) {
  if (!h) return;
  segment_core::reset<hmm_core::Policy>(model_of(*h), run_of(*h));
}

int32_t hmm_forward(HmmRecord* h, Tensor* scores) { return forward_rows(h, scores); }
int32_t hmm_forward_v2p1(HmmRecord* h, Tensor_V2P1* scores) { return forward_rows(h, scores); }

// ==== Layer adapters of both revisions ====

namespace {

struct Hmm {
  using Record = HmmRecord;
  static constexpr const char* kName = "HmmOP";
  static Record* bind(BlobReader& r) { return hmm_bind(r); }
  static void init(Record* h) { hmm_init(h); }
  template <class T>
  static void forward(Record* h, T* scores) {
    forward_rows(h, scores);
  }
  static int32_t units(const Record& h) { return h.num_units; }
  static float peak(const Record& h) { return h.decision.peak; }
  static float current(const Record& h) { return h.current_score; }
};
using Cur = segment_op::Adapter<Hmm, layer_record::Current, HmmOp>;
using V21 = segment_op::Adapter<Hmm, layer_record::V2P1, HmmOp_V2P1>;

}  // namespace

// ---- Current revision ----

HmmOp* hmm_op_new(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<HmmOp>(buffer, size, flags, kLayerTypeHmmOp);
}

namespace {

Layer* read(BlobReader& r) {
  HmmOp* op = nullptr;
  if (!r.view_at(0, &op) || !Cur::attach_record(op, layer_get_input(&op->layer, 1))) return nullptr;
  return layer_attach(r, hmm_op_init, hmm_op_forward, nullptr);
}

}  // namespace

Layer* hmm_op_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }
int32_t hmm_op_init(Layer* layer) { return Cur::init(layer); }
int32_t hmm_op_forward(Layer* layer) { return Cur::forward(layer); }

// ---- Revision 2.1 ----

HmmOp_V2P1* hmm_op_new_v2p1(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<HmmOp_V2P1>(buffer, size, flags, kLayerTypeHmmOp, flags);
}

namespace {

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  HmmOp_V2P1* op = nullptr;
  if (!desc || !r.view_at(0, &op) || !V21::attach_record(op, tensor_info_p_get_v2p1(desc->inputs, 1))) return nullptr;
  return layer_attach_v2p1(r, desc, hmm_op_init_v2p1, hmm_op_forward_v2p1, nullptr);
}

}  // namespace

Layer_V2P1* hmm_op_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}
int32_t hmm_op_init_v2p1(Layer_V2P1* layer) { return V21::init(layer); }
int32_t hmm_op_forward_v2p1(Layer_V2P1* layer) { return V21::forward(layer); }
