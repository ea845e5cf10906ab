// Record- and layer-side pieces shared by the segmental decoders (HmmOP, SmmOP and the
// revision-1 SMM functions): the search's view of a decoder record and its table binding, the
// bounded view of the record in input 1's data, the check that no layer of the network writes
// that tensor, the rows of the scores tensor, the two output floats and the layer operations.
// Templated over the records (HmmRecord, SmmRecord, SmmRecord_V1, which share their field
// names) and the tensor records (Tensor, Tensor_V2P1); internal to hmm.cc and smm.cc.
#ifndef VOK_QUILL_DECODE_SEGMENT_OP_H
#define VOK_QUILL_DECODE_SEGMENT_OP_H

#include <cstdint>
#include <type_traits>

#include "quill/core/blob_reader.h"
#include "quill/core/layer.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor.h"
#include "quill/decode/segment_core.h"

namespace segment_op {

// ---- Decoder records ----

template <class R>
using CellOf = std::remove_pointer_t<decltype(R::lattice)>;

// The search's view of a record's counts and tables.
template <class R>
segment_core::SegmentModel<CellOf<R>> model_of(const R& r) {
  segment_core::SegmentModel<CellOf<R>> m;
  m.ring_len = r.ring_len;
  m.min_duration = r.min_duration;
  m.max_duration = r.max_duration;
  m.num_units = r.num_units;
  m.num_preds = r.num_preds;
  m.num_dur_scores = r.num_dur_scores;
  m.num_finals = r.num_finals;
  m.units = r.units;
  m.preds = r.preds;
  m.dur_scores = r.dur_scores;
  m.finals = r.finals;
  m.lattice = r.lattice;
  m.filler = r.filler;
  m.unit_scores = r.unit_scores;
  return m;
}

template <class R>
segment_core::SegmentRun run_of(R& r) {
  return {&r.decision, &r.frame_index, &r.current_score};
}

// Binds tables B to H from the reader's position (checked) and writes their addresses into
// the record. False when refused.
template <class R>
bool bind_into(BlobReader& r, R* rec) {
  auto m = model_of(*rec);
  if (!segment_core::bind_tables(r, m) || !segment_core::tables_valid(m)) return false;
  rec->units = const_cast<SegmentUnit*>(m.units);
  rec->preds = const_cast<int32_t*>(m.preds);
  rec->dur_scores = const_cast<float*>(m.dur_scores);
  rec->finals = const_cast<int32_t*>(m.finals);
  rec->lattice = m.lattice;
  rec->filler = m.filler;
  rec->unit_scores = m.unit_scores;
  return true;
}

// The exported loaders' form over a bare cursor: the caller vouches for the bytes the counts
// describe, up to this many.
constexpr size_t kUnboundedRecordBytes = 0x7FFFFFFF;
template <class R>
R* load_unbounded(uint8_t** cursor, R* (*bind)(BlobReader&), void (*init)(R*)) {
  if (!cursor || !*cursor) return nullptr;
  BlobReader r(*cursor, kUnboundedRecordBytes);
  R* rec = bind(r);
  if (!rec) return nullptr;
  init(rec);
  *cursor = r.here();
  return rec;
}

// ---- Layer side ----

inline uint64_t bytes_of(const Tensor* t) { return tensor_size_u64(t); }
inline uint64_t bytes_of(const Tensor_V2P1* t) { return IS_BINARY_TENSOR(t) ? 0 : tensor_size_u64_v2p1(t); }

// A reader over the decoder record: the stored data of input 1 (empty when it has none).
template <class T>
BlobReader record_reader(T* t) {
  if (!t || !t->data) return BlobReader();
  const uint64_t n = bytes_of(t);
  return BlobReader(static_cast<uint8_t*>(t->data), n > 0x7FFFFFFF ? 0 : static_cast<size_t>(n));
}

// True when `t` is no output of any layer of the network: a layer writing the decoder record
// would change counts and tables behind the checks made at load.
inline bool written_by_no_layer(const Layer* layer, const Tensor* t) {
  const Network* net = layer->network;
  if (!net || !net->layers) return true;
  for (uint32_t i = 0; i < net->layers->count; ++i) {
    const int32_t n = network_get_tensor_count(net, static_cast<int32_t>(i), kIndexOutput);
    for (int32_t j = 0; j < n; ++j)
      if (network_get_tensor(net, static_cast<int32_t>(i), kIndexOutput, j) == t) return false;
  }
  return true;
}
inline bool written_by_no_layer(const Layer_V2P1* layer, const Tensor_V2P1* t) {
  const Layer_V2P1* first = layer;
  // Load order links every layer; the walk is bounded by the network's layer limit.
  for (uint32_t i = 0; i < kNetworkMaxLayers && first->prev; ++i) first = first->prev;
  uint32_t steps = 0;
  for (const Layer_V2P1* l = first; l && steps <= kNetworkMaxLayers; l = l->next, ++steps) {
    const TensorInfoPList_V2P1* outs = l->outputs;
    for (uint32_t j = 0; outs && j < outs->count; ++j)
      if (tensor_info_p_get_v2p1(outs, static_cast<int32_t>(j)) == t) return false;
  }
  return true;
}

// The rows a forward call processes: `rows` frames of J floats, `J` floats apart.
struct Rows {
  const float* data = nullptr;
  int64_t rows = 0;
  int32_t J = 0;
};

// The scores tensor's pending rows (its run counter), J its last dimension, cut to what its
// buffer holds. False for a tensor the decoder cannot read: no float data, or J below M.
template <class T>
bool rows_of(const T* s, int32_t num_units, Rows* out) {
  *out = Rows();
  if (!s || !s->data || s->elem_size != 4 || s->data_type != DATATYPE_FLOAT32 || s->ndim < 1 ||
      s->ndim > MAX_NDIM)
    return false;
  const int32_t J = DIM_W(s);
  if (J < num_units || J < 0) return false;
  int64_t rows = s->run_counter;
  if (J > 0) {
    const int64_t cap = static_cast<int64_t>(bytes_of(s) / 4 / static_cast<uint64_t>(J));
    if (rows > cap) rows = cap;
  }
  *out = {static_cast<const float*>(s->data), rows, J};
  return true;
}

// Input 0 can feed a decoder of M units (checked at init, before any frame).
template <class T>
bool scores_fit(const T* s, int32_t num_units) {
  return s && s->elem_size == 4 && s->data_type == DATATYPE_FLOAT32 && s->ndim >= 1 && s->ndim <= MAX_NDIM &&
         DIM_W(s) >= num_units;
}

// Output 0 holds the two floats.
template <class T>
bool output_fits(const T* o) {
  return o && o->elem_size == 4 && o->data_type == DATATYPE_FLOAT32 && bytes_of(o) >= 8;
}

template <class T>
void write_output(T* o, float peak, float current) {
  float* p = static_cast<float*>(o->data);
  p[0] = peak;
  p[1] = current;
}

// A decoder forward over a scores tensor of either revision: its run-counter rows (cut to its
// buffer; none when J < M) run through the search, then the counter is cleared. Returns 2.
template <class Policy, class T>
int32_t forward_rows(const segment_core::SegmentModel<typename Policy::Cell>& m, const segment_core::SegmentRun& st,
                     T* scores, bool decay) {
  if (!scores) return LAYER_RESULT_NOTHING;
  QUILL_ASSERT_TEXT(scores->ndim == 2, "batch_inputs->ndim == 2");
  Rows rows;
  if (rows_of(scores, m.num_units, &rows)) segment_core::run<Policy>(m, st, rows.data, rows.rows, rows.J, rows.J, decay);
  scores->run_counter = 0;
  return LAYER_RESULT_NOTHING;
}

// The layer operations of a decoder D over revision Rev (layer_record::Current, V2P1) and its
// layer record Op (the header, then the decoder record's address). D gives:
//   Record; kName; Record* bind(BlobReader&) (checks and binds, no clearing);
//   void init(Record*); forward(Record*, T* scores); int32_t units(const Record&);
//   float peak(const Record&), current(const Record&).
template <class D, class Rev, class Op>
struct Adapter {
  using L = typename Rev::L;
  using T = typename Rev::T;
  using Record = typename D::Record;

  // The loader step: binds the record in input 1's data and clears it. False when refused.
  static bool attach_record(Op* op, T* rec) {
    BlobReader data = record_reader(rec);
    Record* r = D::bind(data);
    if (!r) {
      vok_log(kLogError, kTagQuill, "%s: input 1 holds no valid decoder record\n", D::kName);
      return false;
    }
    D::init(r);
    op->record = r;
    return true;
  }

  // The record bound again over input 1's data: the checks made at load hold for whatever it
  // holds now. Null (logged) when they fail.
  static Record* bound(L* layer) {
    BlobReader data = record_reader(Rev::input(layer, 1));
    Record* r = D::bind(data);
    if (!r) vok_log(kLogError, kTagQuill, "%s layer %d: decoder record refused\n", D::kName, static_cast<int>(layer->index));
    return r;
  }

  // The network ignores init results, so a refusal also clears the layer's record address:
  // every forward then fails (1) until an init accepts the layer again.
  static int32_t init(L* layer) {
    if (!layer) return 1;
    Op* op = reinterpret_cast<Op*>(layer);
    op->record = nullptr;
    T* out = Rev::out(layer);
    if (out) out->run_counter = 0;
    layer->forward_count = 0;
    T* rec = Rev::input(layer, 1);
    if (!rec || !written_by_no_layer(layer, rec)) {
      vok_log(kLogError, kTagQuill, "%s layer %d: the decoder record is missing or written by a layer\n", D::kName,
              static_cast<int>(layer->index));
      return 1;
    }
    Record* r = bound(layer);
    if (!r) return 1;
    const T* scores = Rev::in(layer);
    if (scores && !scores_fit(scores, D::units(*r))) {
      vok_log(kLogError, kTagQuill, "%s layer %d: scores have fewer than %d float columns\n", D::kName,
              static_cast<int>(layer->index), static_cast<int>(D::units(*r)));
      return 1;
    }
    if (out && !output_fits(out)) {
      vok_log(kLogError, kTagQuill, "%s layer %d: output holds fewer than two floats\n", D::kName,
              static_cast<int>(layer->index));
      return 1;
    }
    D::init(r);
    op->record = r;
    return 0;
  }

  static int32_t forward(L* layer) {
    if (!layer || !reinterpret_cast<const Op*>(layer)->record) return 1;  // refused by init
    T* scores = Rev::in(layer);
    T* out = Rev::out(layer);
    if (!scores || !out || !out->data || !output_fits(out)) return 1;
    Record* r = bound(layer);
    if (!r || !scores_fit(scores, D::units(*r))) return 1;
    scores->run_counter = static_cast<uint32_t>(scores->dims[0] < 0 ? 0 : scores->dims[0]);
    D::forward(r, scores);
    write_output(out, D::peak(*r), D::current(*r));
    layer_record::count_forward(layer);
    return 0;
  }
};

}  // namespace segment_op

#endif  // VOK_QUILL_DECODE_SEGMENT_OP_H
