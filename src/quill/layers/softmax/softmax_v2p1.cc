// Softmax and LogSoftmax of revision 2.1: the current revision's steps (softmax_adapter.h) on
// Tensor_V2P1, with the header's own input and output. Bit-packed tensors are refused.
#include "platform/log.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/softmax/softmax.h"
#include "quill/layers/softmax/softmax_adapter.h"
#include "quill/layers/softmax/softmax_core.h"

namespace {

// Gives the shared adapter the 2.1 record access plus the report it calls when the core refuses a
// forward, which also happens when a tensor has no float buffer.
struct Rev : layer_record::V2P1 {
  static void log_misfit(const Tensor_V2P1* in, const Tensor_V2P1* out) {
    // The row is the raw run counter: with out_rows 4 and a counter of 4 the write position is
    // already back at the start, yet row 4 is printed.
    vok_log(kLogError, kTagQuill, "softmax: %d elements at row %u do not fit the output of %d elements\n",
            in->num_elems, out->run_counter, out->num_elems);
  }
};

constexpr softmax_adapter::Texts kSoftmaxTexts = {"p == ((int8_t*)layer) + layer->size",
                                                  "softmax->axis >= 0 && softmax->axis <= layer->input->ndim"};
constexpr softmax_adapter::Texts kLogSoftmaxTexts = {
    "p == ((int8_t *) layer) + layer->size", "logsoftmax->axis >= 0 && logsoftmax->axis <= layer->input->ndim"};

// Both types are measured and read as Softmax_V2P1, so the two records must keep the same size and
// the same place for axis.
Layer_V2P1* load(uint8_t** cursor, LayerDesc_V2P1* desc, LayerOp_V2P1 init, LayerOp_V2P1 forward,
                 const softmax_adapter::Texts& texts) {
  // Taken before the base load receives the cursor, which it can move.
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  QUILL_ASSERT_TEXT(l->size == sizeof(Softmax_V2P1), texts.size);
  if (!layer_record_fits_v2p1(l, sizeof(Softmax_V2P1))) return nullptr;
  layer_load_base_v2p1(cursor, desc, init, forward, nullptr);
  const Softmax_V2P1* s = reinterpret_cast<const Softmax_V2P1*>(l);
  // An axis equal to ndim passes: dims {2, 3} with axis 2 give six blocks of one element, so
  // Softmax yields 1 for finite input.
  if (Rev::usable(l->input)) QUILL_ASSERT_TEXT(s->axis >= 0 && s->axis <= l->input->ndim, texts.axis);
  return l;
}

}  // namespace

// Stores axis and out_rows unchecked; the axis range is tested at load.
Softmax_V2P1* softmax_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows,
                               uint32_t word) {
  return softmax_adapter::new_record<Softmax_V2P1>(buffer, size, flags, kLayerTypeSoftmax, axis, out_rows, word);
}
LogSoftmax_V2P1* logsoftmax_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows,
                                     uint32_t word) {
  return softmax_adapter::new_record<LogSoftmax_V2P1>(buffer, size, flags, kLayerTypeLogSoftmax, axis, out_rows,
                                                      word);
}

Layer_V2P1* softmax_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load(cursor, desc, softmax_init_v2p1, softmax_forward_v2p1, kSoftmaxTexts);
}
Layer_V2P1* logsoftmax_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load(cursor, desc, logsoftmax_init_v2p1, logsoftmax_forward_v2p1, kLogSoftmaxTexts);
}

// Zeroes the output's run counter, so appending restarts at row 0.
int32_t softmax_init_v2p1(Layer_V2P1* layer) { return softmax_adapter::init<Rev, Softmax_V2P1>(layer); }
int32_t logsoftmax_init_v2p1(Layer_V2P1* layer) { return softmax_adapter::init<Rev, LogSoftmax_V2P1>(layer); }
// With two-row inputs and out_rows 4, successive calls write at rows 0, 2, 0, 0, until init runs
// again.
int32_t softmax_forward_v2p1(Layer_V2P1* layer) { return softmax_adapter::forward<Rev, Softmax_V2P1>(layer, false); }
int32_t logsoftmax_forward_v2p1(Layer_V2P1* layer) {
  return softmax_adapter::forward<Rev, LogSoftmax_V2P1>(layer, true);
}
