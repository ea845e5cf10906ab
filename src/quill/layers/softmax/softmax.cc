// Softmax and LogSoftmax of both runtime revisions: constructors, loaders, inits and
// forwards, softmax_forward_base and the exported one-block functions. The steps are one
// template each (the adapters below); the arithmetic is softmax_core.h. Revision 2.1 uses the
// header's own input and output and refuses bit-packed tensors.
#include "quill/layers/softmax/softmax.h"

#include "platform/log.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/softmax/softmax_core.h"

#include <cstdint>
#include "quill/core/layer_record.h"

// ==== Adapters shared by the revisions ====
namespace softmax_adapter {

// The assertion texts of the loaders differ in spacing between the two types.
struct Texts {
  // Raised when the blob's byte count differs from the record's sizeof.
  const char* size;
  // Raised when the stored axis lies outside 0 to the input's number of axes, both ends included.
  const char* axis;
};

// The record of either type, with its axis and row count; `word` is the 2.1 header word.
template <class S, class... Word>
S* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, int32_t axis, int32_t out_rows,
              Word... word) {
  // The word pack is empty for the current revision and holds one header word for 2.1, so one
  // template serves both constructors. With no record there is nowhere to store the two fields,
  // and the null is passed on.
  S* s = layer_record::new_record<S>(buffer, size, flags, type, word...);
  if (!s) return nullptr;
  s->axis = axis;
  s->out_rows = out_rows;
  return s;
}

// Gives the output its shape and rewinds both counters. The cast to S works because the layer
// header is the record's first member, so both share one address. Returns 1, with nothing changed,
// when either tensor is unusable.
template <class Rev, class S>
int32_t init(typename Rev::L* layer) {
  const S* s = reinterpret_cast<const S*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  // Only an output carrying this flag is reshaped; any other keeps the extents it already has.
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    int32_t dims[MAX_NDIM];
    for (int32_t i = 0; i < MAX_NDIM; ++i) dims[i] = in->dims[i];
    // Only a row count above 1 resizes: 1 means the input's rows, and 0 or less would give
    // the output no rows at all.
    if (s->out_rows > 1 && in->ndim >= 1) dims[0] = s->out_rows;
    // For example, a 4x10 input with out_rows 16 gives a 16x10 output, which four forwards of 4
    // rows each fill; with out_rows 1 the output is 4x10.
    Rev::set_dims(out, static_cast<int32_t>(in->ndim), dims);
  }
  // The run counter is the row at which the next forward writes, so clearing it makes the first
  // forward after init start at row 0.
  out->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

// The forward on tensors; logs through Rev::log_misfit when the rows do not fit.
template <class Rev>
bool forward_tensors(typename Rev::T* out, typename Rev::T* in, int32_t axis, int32_t out_rows, bool log) {
  if (softmax_core::forward_tensors(out, in, axis, out_rows, log)) return true;
  Rev::log_misfit(in, out);
  return false;
}

// One step for both types, which differ here only in `log`. The tensors are checked before the
// arithmetic touches them, and the layer is counted last, so a call that returns 1 is not counted
// as a forward.
template <class Rev, class S>
int32_t forward(typename Rev::L* layer, bool log) {
  const S* s = reinterpret_cast<const S*>(layer);
  typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  if (!forward_tensors<Rev>(out, in, s->axis, s->out_rows, log)) return 1;
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace softmax_adapter

// ==== Current revision ====

namespace {

// The base supplies the types and tensor access that the adapter templates ask of Rev; only the
// message is added here, since the element counts are formatted differently in the two revisions.
struct RevCurrent : layer_record::Current {
  static void log_misfit(const Tensor* in, const Tensor* out) {
    vok_log(kLogError, kTagQuill, "softmax: %u elements at row %u do not fit the output of %u elements\n",
            static_cast<unsigned>(in->num_elems), out->run_counter, static_cast<unsigned>(out->num_elems));
  }
};

// These sit at namespace scope because `read` takes them as a reference template argument, which
// needs an object with static storage.
constexpr softmax_adapter::Texts kSoftmaxTexts = {"p == ((int8_t*)layer) + layer->size",
                                                  "softmax->axis>=0 && softmax->axis <= input->ndim"};
constexpr softmax_adapter::Texts kLogSoftmaxTexts = {"p == ((int8_t *) layer) + layer->size",
                                                     "logsoftmax->axis >= 0 && logsoftmax->axis <= input->ndim"};

// Binds the init, forward and assertion texts at compile time, so each type gets its own plain
// loader function to hand to layer_load_bounded.
template <LayerOp Init, LayerOp Forward, const softmax_adapter::Texts& texts>
Layer* read(BlobReader& r) {
  QUILL_ASSERT_TEXT(r.size() == sizeof(Softmax), texts.size);
  Softmax* s = nullptr;
  if (!r.view_at(0, &s)) return nullptr;  // no room for the fields
  Layer* l = reinterpret_cast<Layer*>(s);
  const Tensor* in = layer_get_input(l, 0);
  layer_attach(r, Init, Forward, nullptr);
  // Must come before the axis check, which reads the input's ndim.
  if (!in) return nullptr;
  // The upper bound is inclusive: for a 2-axis input, 0, 1 and 2 all pass.
  QUILL_ASSERT_TEXT(s->axis >= 0 && s->axis <= static_cast<int32_t>(in->ndim), texts.axis);
  return l;
}

}  // namespace

Softmax* softmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows) {
  return softmax_adapter::new_record<Softmax>(buffer, size, flags, kLayerTypeSoftmax, axis, out_rows);
}
LogSoftmax* logsoftmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows) {
  return softmax_adapter::new_record<LogSoftmax>(buffer, size, flags, kLayerTypeLogSoftmax, axis, out_rows);
}

Layer* softmax_load(uint8_t** cursor) {
  return layer_load_bounded<read<softmax_init, softmax_forward, kSoftmaxTexts>>(cursor);
}
Layer* logsoftmax_load(uint8_t** cursor) {
  return layer_load_bounded<read<logsoftmax_init, logsoftmax_forward, kLogSoftmaxTexts>>(cursor);
}

// LogSoftmax is an alias of Softmax, so both inits run the same instantiation; the loaders still
// attach each type's own exported function.
int32_t softmax_init(Layer* layer) { return softmax_adapter::init<RevCurrent, Softmax>(layer); }
int32_t logsoftmax_init(Layer* layer) { return softmax_adapter::init<RevCurrent, LogSoftmax>(layer); }
int32_t softmax_forward(Layer* layer) { return softmax_adapter::forward<RevCurrent, Softmax>(layer, false); }
int32_t logsoftmax_forward(Layer* layer) { return softmax_adapter::forward<RevCurrent, LogSoftmax>(layer, true); }

// Works on bare tensors without a layer, so no forward is counted, and only null is checked here,
// not usability. The bool result is turned into the status code, 0 for success.
int32_t softmax_forward_base(Tensor* out, Tensor* in, int32_t axis, int32_t out_rows, int32_t log) {
  if (!out || !in) return 1;
  return softmax_adapter::forward_tensors<RevCurrent>(out, in, axis, out_rows, log != 0) ? 0 : 1;
}

float softmax(float* dst, const float* src, int32_t, int32_t, int32_t n) {
  // The test on n has to precede the cast below, where a negative length would become a huge
  // unsigned count.
  if (!dst || !src || n <= 0) return 0.0f;
  // The core takes the source first, the reverse of this function's order.
  return softmax_core::block(src, dst, static_cast<uint64_t>(n), false);
}

void logsoftmax(float* dst, const float* src, int32_t, int32_t, int32_t n) {
  if (!dst || !src || n <= 0) return;
  softmax_core::block(src, dst, static_cast<uint64_t>(n), true);
}

// ==== Revision 2.1 ====

namespace {

struct RevV2P1 : layer_record::V2P1 {
  static void log_misfit(const Tensor_V2P1* in, const Tensor_V2P1* out) {
    vok_log(kLogError, kTagQuill, "softmax: %d elements at row %u do not fit the output of %d elements\n",
            in->num_elems, out->run_counter, out->num_elems);
  }
};

constexpr softmax_adapter::Texts kSoftmaxTextsV2P1 = {"p == ((int8_t*)layer) + layer->size",
                                                  "softmax->axis >= 0 && softmax->axis <= layer->input->ndim"};
constexpr softmax_adapter::Texts kLogSoftmaxTextsV2P1 = {
    "p == ((int8_t *) layer) + layer->size", "logsoftmax->axis >= 0 && logsoftmax->axis <= layer->input->ndim"};

// Unlike the current loader, this one reads the input from the attached layer, and an unusable
// input does not stop the load: the axis check is skipped and the layer returned. Init and forward
// then return 1 for as long as that input stays unusable.
template <LayerOp_V2P1 Init, LayerOp_V2P1 Forward, const softmax_adapter::Texts& texts>
Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  QUILL_ASSERT_TEXT(r.size() == sizeof(Softmax_V2P1), texts.size);
  Softmax_V2P1* s = nullptr;
  if (!r.view_at(0, &s)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, Init, Forward, nullptr);
  if (RevV2P1::usable(l->input)) QUILL_ASSERT_TEXT(s->axis >= 0 && s->axis <= l->input->ndim, texts.axis);
  return l;
}

}  // namespace

Softmax_V2P1* softmax_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows,
                               uint32_t word) {
  // The trailing word fills the pack of new_record and so reaches the 2.1 record's header.
  return softmax_adapter::new_record<Softmax_V2P1>(buffer, size, flags, kLayerTypeSoftmax, axis, out_rows, word);
}
LogSoftmax_V2P1* logsoftmax_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows,
                                     uint32_t word) {
  return softmax_adapter::new_record<LogSoftmax_V2P1>(buffer, size, flags, kLayerTypeLogSoftmax, axis, out_rows,
                                                      word);
}

Layer_V2P1* softmax_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1<softmax_init_v2p1, softmax_forward_v2p1, kSoftmaxTextsV2P1>>(cursor,
                                                                                                      desc);
}
Layer_V2P1* logsoftmax_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1<logsoftmax_init_v2p1, logsoftmax_forward_v2p1, kLogSoftmaxTextsV2P1>>(
      cursor, desc);
}

// The same templates as the current revision; RevV2P1 and the record type select the 2.1 layouts.
int32_t softmax_init_v2p1(Layer_V2P1* layer) { return softmax_adapter::init<RevV2P1, Softmax_V2P1>(layer); }
int32_t logsoftmax_init_v2p1(Layer_V2P1* layer) { return softmax_adapter::init<RevV2P1, LogSoftmax_V2P1>(layer); }
int32_t softmax_forward_v2p1(Layer_V2P1* layer) { return softmax_adapter::forward<RevV2P1, Softmax_V2P1>(layer, false); }
int32_t logsoftmax_forward_v2p1(Layer_V2P1* layer) {
  return softmax_adapter::forward<RevV2P1, LogSoftmax_V2P1>(layer, true);
}
