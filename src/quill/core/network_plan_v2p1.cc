// Buffer planning and initialisation of revision 2.1 networks (network_init_v2p1). The first
// initialisation only runs the layer inits and marks the network (flags bit 0); later ones
// place the tensors without storage: mode 0 one after another from the scratch buffer's
// start, mode 1 alternating between the bottom and the top of the scratch buffer layer by
// layer, so that each layer's output never lands on the input it reads. All placements are
// bounded by [scratch, scratch + scratch_size).
#include <cstring>

#include "quill/core/binarytensor.h"
#include "quill/core/network.h"
#include "quill/core/network_core.h"
#include "quill/core/quill_assert.h"

namespace {

bool planned(const Tensor_V2P1* t) {
  return t && (t->flags & TENSOR_FLAG_NO_STORAGE) && !(t->flags & TENSOR_FLAG_NO_DATA_V2P1);
}

uint64_t bytes_of(const Tensor_V2P1* t) {
  if (IS_BINARY_TENSOR(t)) return binarytensor_bytes_u64_v2p1(reinterpret_cast<const BinaryTensor_V2P1*>(t));
  return tensor_size_u64_v2p1(t);
}

// The data pointer sits at different places in the two record layouts.
void* data_of(const Tensor_V2P1* t) {
  if (IS_BINARY_TENSOR(t)) return reinterpret_cast<const BinaryTensor_V2P1*>(t)->data;
  return t->data;
}
void clear_data(Tensor_V2P1* t) {
  if (IS_BINARY_TENSOR(t)) reinterpret_cast<BinaryTensor_V2P1*>(t)->data = nullptr;
  else t->data = nullptr;
}

uintptr_t align_of(const Tensor_V2P1* t) {
  return (!IS_BINARY_TENSOR(t) && (t->flags & TENSOR_FLAG_ALIGN_128)) ? 128 : 8;
}

// Places t at *cursor going up, within [.., end). 0 or 1.
int32_t place_up(Tensor_V2P1* t, uint8_t** cursor, uint8_t* end) {
  if (*cursor > end) return 1;
  const uint32_t room = static_cast<uint32_t>(end - *cursor);
  if (IS_BINARY_TENSOR(t)) return binarytensor_set_buffer_v2p1(reinterpret_cast<BinaryTensor_V2P1*>(t), cursor, room);
  return tensor_attach_deferred_v2p1(t, cursor, room);
}

// Places t so that it ends at or below *top, not below `floor`; *top moves down to it.
int32_t place_down(Tensor_V2P1* t, uint8_t** top, uint8_t* floor) {
  const uint64_t bytes = bytes_of(t);
  if (*top < floor || bytes > static_cast<uint64_t>(*top - floor)) return 1;
  const uintptr_t a = align_of(t);
  uint8_t* pos = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(*top) - bytes) / a * a);
  if (pos < floor) return 1;
  uint8_t* c = pos;
  if (place_up(t, &c, *top) != 0) return 1;
  *top = pos;
  return 0;
}

bool overlaps(const Tensor_V2P1* a, const Tensor_V2P1* b) {
  if (!a || !b || a == b || !data_of(a) || !data_of(b)) return false;
  // An output flagged 0x100 shares its input's buffer on purpose.
  if ((a->flags | b->flags) & TENSOR_FLAG_NO_DATA_V2P1) return false;
  const uint8_t* pa = static_cast<const uint8_t*>(data_of(a));
  const uint8_t* pb = static_cast<const uint8_t*>(data_of(b));
  return pa < pb + bytes_of(b) && pb < pa + bytes_of(a);
}

bool writes_over_input(const Layer_V2P1* layer) {
  const TensorInfoPList_V2P1* outs = layer->outputs;
  const TensorInfoPList_V2P1* ins = layer->inputs;
  for (uint32_t o = 0; outs && o < outs->count; ++o)
    for (uint32_t i = 0; ins && i < ins->count; ++i)
      if (overlaps(tensor_info_p_get_v2p1(outs, static_cast<int32_t>(o)),
                   tensor_info_p_get_v2p1(ins, static_cast<int32_t>(i))))
        return true;
  return false;
}

int32_t plan_sequential(Network_V2P1* net) {
  uint8_t* cursor = net->scratch;
  uint8_t* end = net->scratch + net->scratch_size;
  const TensorInfoList_V2P1* infos = net->tensor_infos;
  for (uint32_t i = 0; infos && i < infos->count; ++i) {
    Tensor_V2P1* t = infos->entries[i].tensor;
    if (!planned(t)) continue;
    if (place_up(t, &cursor, end) != 0) {
      vok_log(kLogError, kTagQuill, "error tensor_set_buffer_v2p1, tensor:%s\n", infos->entries[i].name);
      return 1;
    }
  }
  net->scratch_bytes_used = static_cast<uint32_t>(cursor - net->scratch);
  return 0;
}

int32_t plan_alternating(Network_V2P1* net) {
  uint8_t* const bottom = net->scratch;
  uint8_t* const top_end = net->scratch + net->scratch_size;
  const LayerDescList_V2P1* descs = net->layers;
  const uint32_t n = descs ? descs->count : 0;
  uint32_t parity = 0;
  for (uint32_t l = 0; l + 1 < n; ++l) {
    Layer_V2P1* layer = descs->descs[l].layer;
    Tensor_V2P1* out = layer->output;
    if (out && (out->flags & TENSOR_FLAG_NO_DATA_V2P1)) {
      // The alias must not reach past the input's buffer.
      if (!IS_BINARY_TENSOR(out) && layer->input && bytes_of(out) <= bytes_of(layer->input))
        out->data = data_of(layer->input);
      continue;
    }
    uint8_t* up = bottom;
    uint8_t* down = top_end;
    auto place = [&](Tensor_V2P1* t) {
      if (!planned(t) || data_of(t)) return 0;
      return parity % 2 == 0 ? place_up(t, &up, top_end) : place_down(t, &down, bottom);
    };
    int32_t failed = place(out);
    const TensorInfoPList_V2P1* lists[2] = {layer->outputs, layer->inputs};
    for (int32_t k = 0; k < 2 && !failed; ++k)
      for (uint32_t j = 1; lists[k] && j < lists[k]->count && !failed; ++j)
        failed = place(tensor_info_p_get_v2p1(lists[k], static_cast<int32_t>(j)));
    if (failed) {
      vok_log(kLogError, kTagQuill, "error tensor_set_buffer_v2p1, layer:%s\n",
              descs->descs[l].name ? descs->descs[l].name : "");
      return 1;
    }
    // In a buffer too small for the two ends to stay apart, an output would land on an input
    // of the same layer; such a plan is refused.
    if (writes_over_input(layer)) {
      vok_log(kLogError, kTagQuill, "scratch buffer too small: layer %s writes over its input\n",
              descs->descs[l].name ? descs->descs[l].name : "");
      return 1;
    }
    ++parity;
  }
  return 0;
}

bool all_buffers_present(const Network_V2P1* net) {
  const LayerDescList_V2P1* descs = net->layers;
  for (uint32_t l = 0; descs && l < descs->count; ++l) {
    const TensorInfoPList_V2P1* lists[2] = {descs->descs[l].inputs, descs->descs[l].outputs};
    for (const TensorInfoPList_V2P1* list : lists)
      for (uint32_t j = 0; list && j < list->count; ++j) {
        const Tensor_V2P1* t = tensor_info_p_get_v2p1(list, static_cast<int32_t>(j));
        if (!t) continue;
        if (!IS_BINARY_TENSOR(t) && !tensor_shape_valid_v2p1(t)) return false;
        if (!data_of(t) && bytes_of(t) != 0) return false;
      }
  }
  return true;
}

// Revision 2.1's steps of network_core::init_sequence.
struct InitSteps {
  static void clear_planned(Network_V2P1* net) {
    const TensorInfoList_V2P1* infos = net->tensor_infos;
    for (uint32_t i = 0; infos && i < infos->count; ++i)
      if (infos->entries[i].tensor->flags & (TENSOR_FLAG_NO_STORAGE | TENSOR_FLAG_NO_DATA_V2P1))
        clear_data(infos->entries[i].tensor);
  }
  // The first initialisation only marks the network; an unknown mode is reported and the
  // zero-fills still run.
  static bool plan(Network_V2P1* net, int32_t* status) {
    if (!(net->flags & NETWORK_FLAG_PLANNED_V2P1)) {
      net->flags |= NETWORK_FLAG_PLANNED_V2P1;
    } else if (net->planning_mode != 0 && net->planning_mode != 1) {
      QUILL_ASSERT_TEXT(false, "0");
      *status = 1;
    } else if (net->scratch) {
      *status = net->planning_mode == 0 ? plan_sequential(net) : plan_alternating(net);
    }
    return true;
  }
  static void finish_zero_fills(Network_V2P1* net) {
    const TensorInfoList_V2P1* infos = net->tensor_infos;
    for (uint32_t i = 0; infos && i < infos->count; ++i) {
      Tensor_V2P1* t = infos->entries[i].tensor;
      if (t && !IS_BINARY_TENSOR(t)) tensor_finish_zero_fill_v2p1(t);
    }
  }
  static bool buffers_present(const Network_V2P1* net) { return all_buffers_present(net); }
};

}  // namespace

int32_t network_init_v2p1(Network_V2P1* net) { return network_core::init_sequence<InitSteps>(net); }

int32_t network_get_scratch_buffer_v2p1(const Network_V2P1* net, void** buffer, uint32_t* size) {
  if (!net) return 1;
  if (buffer) *buffer = net->scratch;
  if (size) *size = net->scratch_size;
  return 0;
}

int32_t network_set_scratch_buffer_v2p1(Network_V2P1* net, void* buffer, uint32_t size) {
  if (!net || !buffer || size < net->scratch_size) return 1;
  net->scratch = static_cast<uint8_t*>(buffer);
  net->scratch_size = size;
  net->ready = 0;
  return 0;
}
