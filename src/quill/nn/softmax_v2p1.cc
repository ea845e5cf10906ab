// Softmax and LogSoftmax of revision 2.1 over softmax_core.h: the current revision's steps on
// Tensor_V2P1, with the header's own input and output. Bit-packed tensors are refused.
#include <cstring>

#include "platform/log.h"
#include "quill/nn/float_view.h"
#include "quill/nn/network.h"
#include "quill/nn/quill_assert.h"
#include "quill/nn/softmax.h"
#include "quill/nn/softmax_core.h"

namespace {

// A call with a null buffer or too small a size only writes the needed size to *size and returns
// null. Both layer types share this record and differ in the type code; word is handed on to the
// base constructor.
Softmax_V2P1* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, int32_t axis, int32_t out_rows,
                         uint32_t word) {
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!buffer || *size < sizeof(Softmax_V2P1)) {
    *size = sizeof(Softmax_V2P1);
    return nullptr;
  }
  // Clears only the record's own bytes; anything beyond them in a larger buffer is left as it was.
  memset(buffer, 0, sizeof(Softmax_V2P1));
  layer_new_v2p1(buffer, size, flags, type, word);
  *size = sizeof(Softmax_V2P1);
  Softmax_V2P1* s = static_cast<Softmax_V2P1*>(buffer);
  s->base.size = sizeof(Softmax_V2P1);
  s->axis = axis;
  s->out_rows = out_rows;
  return s;
}

struct Texts {
  // Text logged when the record's size is not exactly that of Softmax_V2P1.
  const char* size;
  // Text for the axis check, worded for this revision's layer->input.
  const char* axis;
};
constexpr Texts kSoftmaxTexts = {"p == ((int8_t*)layer) + layer->size",
                                 "softmax->axis >= 0 && softmax->axis <= layer->input->ndim"};
constexpr Texts kLogSoftmaxTexts = {"p == ((int8_t *) layer) + layer->size",
                                    "logsoftmax->axis >= 0 && logsoftmax->axis <= layer->input->ndim"};

bool plain(const Tensor_V2P1* t) { return float_view_plain(t); }

// The record stays where the cursor pointed on entry, and that address is returned. It is saved
// first because layer_load_base_v2p1 receives the cursor itself.
Layer_V2P1* load(uint8_t** cursor, LayerDesc_V2P1* desc, LayerOp_V2P1 init, LayerOp_V2P1 forward, const Texts& texts) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  QUILL_ASSERT_TEXT(l->size == sizeof(Softmax_V2P1), texts.size);
  if (!layer_record_fits_v2p1(l, sizeof(Softmax_V2P1))) return nullptr;
  layer_load_base_v2p1(cursor, desc, init, forward, nullptr);
  const Softmax_V2P1* s = reinterpret_cast<const Softmax_V2P1*>(l);
  // A bit-packed input skips the axis check but does not fail the load; init and forward are what
  // refuse it. The axis may equal ndim, so 3 passes for a 3-dimensional input.
  if (plain(l->input)) QUILL_ASSERT_TEXT(s->axis >= 0 && s->axis <= l->input->ndim, texts.axis);
  return l;
}

// Returns 1 for a missing or bit-packed tensor before anything is changed. Otherwise it shapes a
// storage-less output and resets both counters.
int32_t init(Layer_V2P1* layer) {
  const Softmax_V2P1* s = reinterpret_cast<const Softmax_V2P1*>(layer);
  const Tensor_V2P1* in = layer->input;
  Tensor_V2P1* out = layer->output;
  if (!in || !out || !plain(in) || !plain(out)) return 1;
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    int32_t dims[MAX_NDIM];
    // Every entry is copied, including those past ndim, so dims holds no uninitialised values.
    for (int32_t i = 0; i < MAX_NDIM; ++i) dims[i] = in->dims[i];
    if (s->out_rows > 1 && in->ndim >= 1) dims[0] = s->out_rows;  // as the current revision
    // The number of dimensions is always the input's; only the first size can differ. A 4 x 6
    // input with out_rows 2 gives 2 x 6.
    tensor_set_dimension_v2p1(out, in->ndim, dims, nullptr);
  }
  out->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

// Shared by both exported forwards, with log choosing the variant. It repeats init's tensor checks
// because it can be called on its own.
int32_t forward(Layer_V2P1* layer, bool log) {
  const Softmax_V2P1* s = reinterpret_cast<const Softmax_V2P1*>(layer);
  Tensor_V2P1* in = layer->input;
  Tensor_V2P1* out = layer->output;
  if (!in || !out || !plain(in) || !plain(out)) return 1;
  // False means the block does not fit the output. The layer then returns 1, which ends the
  // network's pass, and forward_count stays as it was.
  if (!softmax_core::forward_tensors(out, in, s->axis, s->out_rows, log)) {
    vok_log(kLogError, kTagQuill, "softmax: %d elements at row %u do not fit the output of %d elements\n",
            in->num_elems, out->run_counter, out->num_elems);
    return 1;
  }
  ++layer->forward_count;
  return 0;
}

}  // namespace

Softmax_V2P1* softmax_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows,
                               uint32_t word) {
  return new_record(buffer, size, flags, kLayerTypeSoftmax, axis, out_rows, word);
}
// Same record as softmax_new_v2p1; the type code is the only difference at this stage.
LogSoftmax_V2P1* logsoftmax_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows,
                                     uint32_t word) {
  return new_record(buffer, size, flags, kLayerTypeLogSoftmax, axis, out_rows, word);
}

// Passes the exported init and forward, so the layer can be run later through its function
// pointers without knowing its type.
Layer_V2P1* softmax_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load(cursor, desc, softmax_init_v2p1, softmax_forward_v2p1, kSoftmaxTexts);
}
Layer_V2P1* logsoftmax_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return load(cursor, desc, logsoftmax_init_v2p1, logsoftmax_forward_v2p1, kLogSoftmaxTexts);
}

// Both inits are the same because the output's shape does not depend on whether logarithms are
// taken.
int32_t softmax_init_v2p1(Layer_V2P1* layer) { return init(layer); }
int32_t logsoftmax_init_v2p1(Layer_V2P1* layer) { return init(layer); }
int32_t softmax_forward_v2p1(Layer_V2P1* layer) { return forward(layer, false); }
int32_t logsoftmax_forward_v2p1(Layer_V2P1* layer) { return forward(layer, true); }
