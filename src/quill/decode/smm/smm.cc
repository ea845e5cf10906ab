// SmmOP of both runtime revisions and the revision-1 decoder functions: binding and checks of
// both SMM records, init and forward over the shared segmental search (segment_core.h with
// smm_core.h's cell), and the layer adapters (segment_op.h), side by side.
#include "quill/decode/smm/smm.h"

#include "platform/log.h"
#include "quill/core/layer_record.h"
#include "quill/decode/segment_core.h"
#include "quill/decode/segment_op.h"
#include "quill/v1/tensor_v1.h"

namespace {

using segment_op::model_of;
using segment_op::run_of;

template <class R>
void init_record(R* s) {
  // model_of copies the table addresses out of the record, so the record must be bound before it
  // is cleared. run_of points into the record, so the decision state and frame index are reset in
  // place.
  if (s) segment_core::reset<smm_core::Policy>(model_of(*s), run_of(*s));
}

template <class T>
int32_t forward_rows(SmmRecord* s, T* scores) {
  // A null record returns before the scores are looked at, so their run counter keeps its value.
  if (!s) return LAYER_RESULT_NOTHING;
  return segment_op::forward_rows<smm_core::Policy>(model_of(*s), run_of(*s), scores, false);
}

// Floats the legacy tensor's buffer holds (the product of its extents), 0 for a tensor that
// is no float tensor.
int64_t floats_of(const Tensor_V1& t) {
  if (t.elem_size != 4 || t.ndim < 1 || !t.dims || !t.data) return 0;
  int64_t n = 1;
  for (int32_t i = 0; i < t.ndim; ++i) {
    if (t.dims[i] < 0) return 0;
    // Dividing first keeps the product within INT32_MAX: with n at 65536 and an extent of 32768
    // the limit is 65535, so the tensor counts as empty. A zero extent skips the division and
    // makes the product 0.
    if (t.dims[i] != 0 && n > INT32_MAX / t.dims[i]) return 0;  // no buffer is that large
    n *= t.dims[i];
  }
  return n;
}

}  // namespace

SmmRecord* smm_bind(BlobReader& r) {
  SmmRecord* s = nullptr;
  // The seek puts the reader just past the fixed fields, where table A begins; bind_into then
  // continues from the end of A.
  if (!r.view_at(0, &s) || !r.seek(sizeof(SmmRecord))) return nullptr;
  float* aux = nullptr;
  // The sign test must come before the cast, which would turn a negative count into a huge size.
  if (s->num_aux < 0 || !r.array(static_cast<size_t>(s->num_aux), &aux) || !segment_op::bind_into(r, s)) return nullptr;
  // Stored only once every table has passed, so a refusal leaves all table addresses in the record
  // as they were.
  s->aux = aux;
  return s;
}

SmmRecord_V1* smm_bind_v1(BlobReader& r) {
  SmmRecord_V1* s = nullptr;
  if (!r.view_at(0, &s) || !r.seek(sizeof(SmmRecord_V1)) || !segment_op::bind_into(r, s)) return nullptr;
  return s;
}

void smm_init(SmmRecord* s) { init_record(s); }
void smm_init_v1(SmmRecord_V1* s) { init_record(s); }
SmmRecord* smm_load(uint8_t** cursor) { return segment_op::load_unbounded(cursor, smm_bind, smm_init); }
SmmRecord_V1* smm_new_v1(uint8_t** cursor) { return segment_op::load_unbounded(cursor, smm_bind_v1, smm_init_v1); }

int32_t smm_forward(SmmRecord* s, Tensor* scores) { return forward_rows(s, scores); }
int32_t smm_forward_v2p1(SmmRecord* s, Tensor_V2P1* scores) { return forward_rows(s, scores); }

int32_t smm_forward_v1(SmmRecord_V1* s, Tensor_V1* scores) {
  if (!s || !scores) return LAYER_RESULT_NOTHING;
  const Tensor_V1& t = *scores;
  if (t.ndim != 2)
    vok_log(kLogError, kTagQuill, "%s:%d %s assert(batch_inputs->ndim == 2) FAILED\n", "quill/smm/smm", __LINE__,
            "smm_forward_v1");
  // The row width is the second fill counter, which a tensor of one dimension does not have.
  if (t.ndim < 2 || !t.dims_filled) return LAYER_RESULT_NOTHING;
  // Read before the counter is cleared below. The clearing precedes the range checks, so a refused
  // batch is consumed too and does not return with the next call.
  int64_t rows = t.dims_filled[0];
  const int64_t J = t.dims_filled[1];
  t.dims_filled[0] = 0;
  // The upper bound on J makes the narrowing to int32_t below lossless.
  if (rows <= 0 || J < s->num_units || J > INT32_MAX) return LAYER_RESULT_NOTHING;
  // A 100 x 40 buffer holds 4000 floats, so with J = 40 a count of 120 rows is cut to 100. The J >
  // 0 test avoids dividing by zero.
  const int64_t cap = J > 0 ? floats_of(t) / J : rows;
  if (rows > cap) rows = cap;
  // Rows are read J floats apart, so they are packed at the filled width, whatever the second
  // extent says.
  segment_core::run<smm_core::Policy>(model_of(*s), run_of(*s), static_cast<const float*>(t.data), rows, J,
                                      static_cast<int32_t>(J), false);
  return LAYER_RESULT_NOTHING;
}

// ==== Layer adapters of both revisions ====

namespace {

// The decoder description that segment_op::Adapter is built on; the templated forward lets one
// struct serve the tensors of both revisions.
struct Smm {
  using Record = SmmRecord;
  static constexpr const char* kName = "SmmOP";
  static Record* bind(BlobReader& r) { return smm_bind(r); }
  static void init(Record* s) { smm_init(s); }
  template <class T>
  static void forward(Record* s, T* scores) {
    // The result is dropped because the adapter reports success itself and fills the output from
    // peak() and current().
    forward_rows(s, scores);
  }
  static int32_t units(const Record& s) { return s.num_units; }
  static float peak(const Record& s) { return s.decision.peak; }
  static float current(const Record& s) { return s.current_score; }
};
using Cur = segment_op::Adapter<Smm, layer_record::Current, SmmOp>;
using V21 = segment_op::Adapter<Smm, layer_record::V2P1, SmmOp_V2P1>;

}  // namespace

// ---- Current revision ----

SmmOp* smm_op_new(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<SmmOp>(buffer, size, flags, kLayerTypeSmmOp);
}

namespace {

Layer* read(BlobReader& r) {
  SmmOp* op = nullptr;
  // Binding comes before attaching, so a layer whose input 1 holds no valid record is refused at
  // load.
  if (!r.view_at(0, &op) || !Cur::attach_record(op, layer_get_input(&op->layer, 1))) return nullptr;
  return layer_attach(r, smm_op_init, smm_op_forward, nullptr);
}

}  // namespace

Layer* smm_op_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }
int32_t smm_op_init(Layer* layer) { return Cur::init(layer); }
// Each forward binds the record again without clearing it, so the search carries on from one call
// to the next; only init starts it over.
int32_t smm_op_forward(Layer* layer) { return Cur::forward(layer); }

// ---- Revision 2.1 ----

SmmOp_V2P1* smm_op_new_v2p1(void* buffer, uint32_t* size, uint32_t flags) {
  // flags is passed a second time as the 2.1 header word.
  return layer_record::new_record<SmmOp_V2P1>(buffer, size, flags, kLayerTypeSmmOp, flags);
}

namespace {

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  SmmOp_V2P1* op = nullptr;
  // The inputs come from the descriptor here, so it is tested for null first.
  if (!desc || !r.view_at(0, &op) || !V21::attach_record(op, tensor_info_p_get_v2p1(desc->inputs, 1))) return nullptr;
  return layer_attach_v2p1(r, desc, smm_op_init_v2p1, smm_op_forward_v2p1, nullptr);
}

}  // namespace

Layer_V2P1* smm_op_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}
int32_t smm_op_init_v2p1(Layer_V2P1* layer) { return V21::init(layer); }
int32_t smm_op_forward_v2p1(Layer_V2P1* layer) { return V21::forward(layer); }
