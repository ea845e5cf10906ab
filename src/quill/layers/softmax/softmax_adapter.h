// Softmax and LogSoftmax adapters shared by both runtime revisions (softmax.cc,
// softmax_v2p1.cc): constructor, init and forward templated over the revision's record and
// header access (Rev is layer_record::Current or layer_record::V2P1). The loaders stay in
// the revision files, whose checks differ; the arithmetic is softmax_core.h.
#ifndef VOK_QUILL_NN_SOFTMAX_ADAPTER_H
#define VOK_QUILL_NN_SOFTMAX_ADAPTER_H

#include <cstdint>

#include "quill/core/layer_record.h"
#include "quill/layers/softmax/softmax.h"
#include "quill/layers/softmax/softmax_core.h"

namespace softmax_adapter {

// The assertion texts of the loaders differ in spacing between the two types.
struct Texts {
  const char* size;
  const char* axis;
};

// The record of either type, with its axis and row count; `word` is the 2.1 header word.
template <class S, class... Word>
S* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, int32_t axis, int32_t out_rows,
              Word... word) {
  S* s = layer_record::new_record<S>(buffer, size, flags, type, word...);
  if (!s) return nullptr;
  s->axis = axis;
  s->out_rows = out_rows;
  return s;
}

template <class Rev, class S>
int32_t init(typename Rev::L* layer) {
  const S* s = reinterpret_cast<const S*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    int32_t dims[MAX_NDIM];
    for (int32_t i = 0; i < MAX_NDIM; ++i) dims[i] = in->dims[i];
    // Only a row count above 1 resizes: 1 means the input's rows, and 0 or less would give
    // the output no rows at all.
    if (s->out_rows > 1 && in->ndim >= 1) dims[0] = s->out_rows;
    Rev::set_dims(out, static_cast<int32_t>(in->ndim), dims);
  }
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

#endif  // VOK_QUILL_NN_SOFTMAX_ADAPTER_H
