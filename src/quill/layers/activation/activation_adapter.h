// Forward adapters of the pointwise activation layers shared by both runtime revisions
// (activation.cc, activation_v2p1.cc), templated over the revision's header access (Rev is
// layer_record::Current or layer_record::V2P1, extended by each file with the clamp's pass
// options). Each forward covers the elements that both its input and its output hold; the
// arithmetic is activation_core.h.
#ifndef VOK_QUILL_NN_ACTIVATION_ADAPTER_H
#define VOK_QUILL_NN_ACTIVATION_ADAPTER_H

#include <cstdint>

#include "quill/layers/activation/activation_core.h"
#include "quill/core/layer_record.h"
#include "quill/core/quill_assert.h"

namespace activation_adapter {

// HardTanh and Clip records (R) with their bounds (V: int32_t or float); `word` is the 2.1
// header word.
template <class R, class V, class... Word>
R* bounds_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, V min_value, V max_value, Word... word) {
  R* r = layer_record::new_record<R>(buffer, size, flags, type, word...);
  if (!r) return nullptr;
  r->min_value = min_value;
  r->max_value = max_value;
  return r;
}

// Elements of the pass: what both buffers hold (0 when either has no float buffer).
inline uint64_t common_count(const FloatBuf& in, const FloatBuf& out) { return in.n < out.n ? in.n : out.n; }

// Input and output as floats; false when either is missing (or, in 2.1, bit-packed).
template <class Rev>
bool operands(const typename Rev::L* l, FloatBuf* in, FloatBuf* out) {
  const typename Rev::T* i = Rev::in(l);
  const typename Rev::T* o = Rev::out(l);
  if (!Rev::usable(i) || !Rev::usable(o)) return false;
  *in = float_buf(i);
  *out = float_buf(o);
  return true;
}

// Tanh, Sigmoid, Log, Sqrt and Exp with the input's step size as prescale.
template <class Rev, activation_core::Fn F>
int32_t map_forward(typename Rev::L* layer) {
  FloatBuf ib, ob;
  if (!operands<Rev>(layer, &ib, &ob)) return 1;
  const typename Rev::T* in = Rev::in(layer);
  QUILL_ASSERT_TEXT(in->data_type == DATATYPE_ACCU_TYPE, "input->data_type==DATATYPE_ACCU_TYPE");
  activation_core::map_prescaled<F>(ib.p, ob.p, common_count(ib, ob), in->step_size);
  layer_record::count_forward(layer);
  return 0;
}

// HardTanh and Clip. Rev::clamp_count gives the forward count the pass is chosen by and
// Rev::channels_last whether the input is stored channels-last.
template <class Rev>
int32_t clamp_forward(typename Rev::L* layer, float lo, float hi) {
  FloatBuf ib, ob;
  if (!operands<Rev>(layer, &ib, &ob)) return 1;
  const typename Rev::T* in = Rev::in(layer);
  const activation_core::ChwView v = activation_core::chw_of(static_cast<int32_t>(in->ndim), in->dims);
  const activation_core::ClampPass p =
      activation_core::clamp_pass(IS_INCREMENTAL(layer), Rev::clamp_count(layer), Rev::channels_last(layer), v);
  if (!activation_core::clamp_run(ib.p, ob.p, common_count(ib, ob), v, p, lo, hi)) return 1;
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace activation_adapter

#endif  // VOK_QUILL_NN_ACTIVATION_ADAPTER_H
