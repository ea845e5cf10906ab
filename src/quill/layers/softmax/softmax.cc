// Softmax and LogSoftmax of the current revision: constructors, loaders, inits and forwards,
// softmax_forward_base and the exported one-block functions. The bodies are
// softmax_adapter.h, shared with revision 2.1; the arithmetic is softmax_core.h.
#include "platform/log.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/softmax/softmax.h"
#include "quill/layers/softmax/softmax_adapter.h"
#include "quill/layers/softmax/softmax_core.h"

namespace {

struct Rev : layer_record::Current {
  static void log_misfit(const Tensor* in, const Tensor* out) {
    vok_log(kLogError, kTagQuill, "softmax: %u elements at row %u do not fit the output of %u elements\n",
            static_cast<unsigned>(in->num_elems), out->run_counter, static_cast<unsigned>(out->num_elems));
  }
};

constexpr softmax_adapter::Texts kSoftmaxTexts = {"p == ((int8_t*)layer) + layer->size",
                                                  "softmax->axis>=0 && softmax->axis <= input->ndim"};
constexpr softmax_adapter::Texts kLogSoftmaxTexts = {"p == ((int8_t *) layer) + layer->size",
                                                     "logsoftmax->axis >= 0 && logsoftmax->axis <= input->ndim"};

Layer* load(uint8_t** cursor, LayerOp init, LayerOp forward, const softmax_adapter::Texts& texts) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  QUILL_ASSERT_TEXT(l->size == sizeof(Softmax), texts.size);
  if (!layer_record_fits(l, sizeof(Softmax))) return nullptr;  // no room for the fields
  const Tensor* in = layer_get_input(l, 0);
  layer_load_base(cursor, init, forward, nullptr);
  if (!in) return nullptr;
  const Softmax* s = reinterpret_cast<const Softmax*>(l);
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

Layer* softmax_load(uint8_t** cursor) { return load(cursor, softmax_init, softmax_forward, kSoftmaxTexts); }
Layer* logsoftmax_load(uint8_t** cursor) {
  return load(cursor, logsoftmax_init, logsoftmax_forward, kLogSoftmaxTexts);
}

int32_t softmax_init(Layer* layer) { return softmax_adapter::init<Rev, Softmax>(layer); }
int32_t logsoftmax_init(Layer* layer) { return softmax_adapter::init<Rev, LogSoftmax>(layer); }
int32_t softmax_forward(Layer* layer) { return softmax_adapter::forward<Rev, Softmax>(layer, false); }
int32_t logsoftmax_forward(Layer* layer) { return softmax_adapter::forward<Rev, LogSoftmax>(layer, true); }

int32_t softmax_forward_base(Tensor* out, Tensor* in, int32_t axis, int32_t out_rows, int32_t log) {
  if (!out || !in) return 1;
  return softmax_adapter::forward_tensors<Rev>(out, in, axis, out_rows, log != 0) ? 0 : 1;
}

float softmax(float* dst, const float* src, int32_t, int32_t, int32_t n) {
  if (!dst || !src || n <= 0) return 0.0f;
  return softmax_core::block(src, dst, static_cast<uint64_t>(n), false);
}

void logsoftmax(float* dst, const float* src, int32_t, int32_t, int32_t n) {
  if (!dst || !src || n <= 0) return;
  softmax_core::block(src, dst, static_cast<uint64_t>(n), true);
}
