// Softmax and LogSoftmax of the current revision: constructors, loaders, inits and forwards,
// softmax_forward_base and the exported one-block functions. Thin adapters over
// softmax_core.h.
#include <cstring>

#include "platform/log.h"
#include "quill/nn/network.h"
#include "quill/nn/quill_assert.h"
#include "quill/nn/softmax.h"
#include "quill/nn/softmax_core.h"

namespace {

// Serves both layer types, which share one record layout. With a null buffer or too small a size
// it only reports the needed size in *size and returns null, so a caller can ask first and
// allocate after.
Softmax* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, int32_t axis, int32_t out_rows) {
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!buffer || *size < sizeof(Softmax)) {
    *size = sizeof(Softmax);
    return nullptr;
  }
  memset(buffer, 0, sizeof(Softmax));
  layer_new(buffer, size, flags, type);  // logs an offered size that is not a multiple of 8
  *size = sizeof(Softmax);
  Softmax* s = static_cast<Softmax*>(buffer);
  // The record states its exact size even if the buffer was larger; load compares this value with
  // sizeof(Softmax).
  s->base.size = sizeof(Softmax);
  s->axis = axis;
  s->out_rows = out_rows;
  return s;
}

// The messages differ in spacing between the two types; the checks are the same.
struct Texts {
  const char* size;
  const char* axis;
};
constexpr Texts kSoftmaxTexts = {"p == ((int8_t*)layer) + layer->size",
                                 "softmax->axis>=0 && softmax->axis <= input->ndim"};
constexpr Texts kLogSoftmaxTexts = {"p == ((int8_t *) layer) + layer->size",
                                    "logsoftmax->axis >= 0 && logsoftmax->axis <= input->ndim"};

// Uses the record in place at the cursor's address on entry, so that memory must outlive the
// layer. The caller's init and forward decide which of the two types it becomes.
Layer* load(uint8_t** cursor, LayerOp init, LayerOp forward, const Texts& texts) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  QUILL_ASSERT_TEXT(l->size == sizeof(Softmax), texts.size);
  if (!layer_record_fits(l, sizeof(Softmax))) return nullptr;  // no room for the fields
  const Tensor* in = layer_get_input(l, 0);
  layer_load_base(cursor, init, forward, nullptr);
  // Tested only after layer_load_base has run, so a null return here does not mean the cursor was
  // left untouched.
  if (!in) return nullptr;
  const Softmax* s = reinterpret_cast<const Softmax*>(l);
  // The upper bound is inclusive: a 2-dimensional input allows axis 0, 1 and 2.
  QUILL_ASSERT_TEXT(s->axis >= 0 && s->axis <= static_cast<int32_t>(in->ndim), texts.axis);
  return l;
}

// Shapes the output only if it is flagged as having no storage yet; otherwise its dimensions stay
// as they are.
int32_t init(Layer* layer) {
  const Softmax* s = reinterpret_cast<const Softmax*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    int32_t dims[MAX_NDIM];
    // Copies all MAX_NDIM entries, used or not, so that none of dims is left uninitialised.
    for (int32_t i = 0; i < MAX_NDIM; ++i) dims[i] = in->dims[i];
    // Only a row count above 1 resizes: 1 means the input's rows, and 0 or less would give
    // the output no rows at all.
    if (s->out_rows > 1 && in->ndim >= 1) dims[0] = s->out_rows;
    // For a 5 x 10 input, out_rows 3 gives a 3 x 10 output and out_rows 1 gives 5 x 10.
    tensor_set_dimension(out, static_cast<int32_t>(in->ndim), dims, nullptr);
  }
  // The row position starts again at 0; softmax_forward_base reports it as the row when a block
  // does not fit.
  out->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

// Both exported forwards end here and differ only in log. The count moves only after a successful
// run.
int32_t forward(Layer* layer, int32_t log) {
  const Softmax* s = reinterpret_cast<const Softmax*>(layer);
  Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  if (softmax_forward_base(out, in, s->axis, s->out_rows, log) != 0) return 1;
  // Going through uint16_t makes the count wrap at 16 bits: 32767 is followed by -32768, and -1 by
  // 0.
  layer->forward_count = static_cast<int16_t>(static_cast<uint16_t>(layer->forward_count) + 1);
  return 0;
}

}  // namespace

Softmax* softmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows) {
  return new_record(buffer, size, flags, kLayerTypeSoftmax, axis, out_rows);
}
// Can return new_record's Softmax pointer directly because both names stand for the same type;
// only the type code differs.
LogSoftmax* logsoftmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows) {
  return new_record(buffer, size, flags, kLayerTypeLogSoftmax, axis, out_rows);
}

Layer* softmax_load(uint8_t** cursor) { return load(cursor, softmax_init, softmax_forward, kSoftmaxTexts); }
Layer* logsoftmax_load(uint8_t** cursor) {
  return load(cursor, logsoftmax_init, logsoftmax_forward, kLogSoftmaxTexts);
}

int32_t softmax_init(Layer* layer) { return init(layer); }
int32_t logsoftmax_init(Layer* layer) { return init(layer); }
int32_t softmax_forward(Layer* layer) { return forward(layer, 0); }
int32_t logsoftmax_forward(Layer* layer) { return forward(layer, 1); }

// Takes axis and row count as arguments, so it needs no layer record. Null tensors return 1
// silently, while a block that does not fit is logged first.
int32_t softmax_forward_base(Tensor* out, Tensor* in, int32_t axis, int32_t out_rows, int32_t log) {
  if (!out || !in) return 1;
  if (!softmax_core::forward_tensors(out, in, axis, out_rows, log != 0)) {
    vok_log(kLogError, kTagQuill, "softmax: %u elements at row %u do not fit the output of %u elements\n",
            static_cast<unsigned>(in->num_elems), out->run_counter, static_cast<unsigned>(out->num_elems));
    return 1;
  }
  return 0;
}

// Only n sets the length; the two unnamed integers are ignored. An empty or null call returns 0
// and leaves dst alone.
float softmax(float* dst, const float* src, int32_t, int32_t, int32_t n) {
  if (!dst || !src || n <= 0) return 0.0f;
  return softmax_core::block(src, dst, static_cast<uint64_t>(n), false);
}

// Same block routine with the log switch on; its return value is dropped.
void logsoftmax(float* dst, const float* src, int32_t, int32_t, int32_t n) {
  if (!dst || !src || n <= 0) return;
  softmax_core::block(src, dst, static_cast<uint64_t>(n), true);
}
