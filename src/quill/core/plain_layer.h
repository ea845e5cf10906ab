// Layer types without parameters (the family tables' QUILL_PLAIN_LAYER rows): their records
// are the bare headers, so constructor and loader are the same for every such type up to its
// id, its forward and one load-time check. A family defines its plain types with
// QUILL_DEFINE_PLAIN_LAYERS after its forwards are declared; it writes only the forwards.
#ifndef VOK_QUILL_CORE_PLAIN_LAYER_H
#define VOK_QUILL_CORE_PLAIN_LAYER_H

#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/layer_record.h"
#include "quill/core/quill_assert.h"

// The check a plain type's loader makes on its input and output (logged, not refused).
enum PlainCheck { kPlainCheckNone, kPlainCheckSameDimension, kPlainCheckAccuType };

namespace plain_layer {

inline void check(PlainCheck c, const Tensor* in, const Tensor* out) {
  if (c == kPlainCheckSameDimension)
    QUILL_ASSERT_TEXT(is_same_dimension(in, out), "is_same_dimension(input, output)");
  else if (c == kPlainCheckAccuType)
    QUILL_ASSERT_TEXT(in->data_type == DATATYPE_ACCU_TYPE, "input->data_type == DATATYPE_ACCU_TYPE");
}
inline void check(PlainCheck c, const Tensor_V2P1* in, const Tensor_V2P1* out) {
  if (c == kPlainCheckSameDimension)
    QUILL_ASSERT_TEXT(is_same_dimension_v2p1(in, out), "is_same_dimension_v2p1(layer->input, layer->output)");
  else if (c == kPlainCheckAccuType)
    QUILL_ASSERT_TEXT(in->data_type == DATATYPE_ACCU_TYPE, "input->data_type == DATATYPE_ACCU_TYPE");
}

// Current revision: the output takes the input's shape at init; a missing input or output
// refuses the layer (after its record was consumed).
template <LayerOp Forward, PlainCheck C>
Layer* read(BlobReader& r) {
  Layer* l = nullptr;
  if (!r.view_at(0, &l)) return nullptr;
  const Tensor* in = layer_get_input(l, 0);
  const Tensor* out = layer_get_output(l, 0);
  layer_attach(r, layer_init_with_same_output_type, Forward, nullptr);
  if (!in || !out) return nullptr;
  check(C, in, out);
  return l;
}

// Revision 2.1: the check runs when both tensors are plain float views.
template <LayerOp_V2P1 Forward, PlainCheck C>
Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = layer_attach_v2p1(r, desc, layer_init_with_same_output_type_v2p1, Forward, nullptr);
  if (!l) return nullptr;
  if (float_view_plain(l->input) && float_view_plain(l->output)) check(C, l->input, l->output);
  return l;
}

}  // namespace plain_layer

// Defines stem_new, stem_load, stem_new_v2p1 and stem_load_v2p1 of a plain row over the
// family's stem_forward and stem_forward_v2p1. A family expands its table with
//   #define QUILL_PLAIN_LAYER(id, Name, stem, check) QUILL_PLAIN_LAYER_DEFINITIONS(id, Name, stem, check)
//   #include "quill/core/family_table.h"
//   #include "quill/layers/<family>/<family>.inc"
//   #include "quill/core/family_table_end.h"
#define QUILL_PLAIN_LAYER_DEFINITIONS(id, Name, stem, chk)                                                  \
  Layer* stem##_new(void* buffer, uint32_t* size, uint32_t flags) {                                         \
    return layer_record::new_record<Layer>(buffer, size, flags, id);                                        \
  }                                                                                                         \
  Layer* stem##_load(uint8_t** cursor) {                                                                    \
    return layer_load_bounded<plain_layer::read<stem##_forward, chk>>(cursor);                              \
  }                                                                                                         \
  Layer_V2P1* stem##_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {                \
    return layer_record::new_record<Layer_V2P1>(buffer, size, flags, id, word);                             \
  }                                                                                                         \
  Layer_V2P1* stem##_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {                                    \
    return layer_load_bounded_v2p1<plain_layer::read_v2p1<stem##_forward_v2p1, chk>>(cursor, desc);         \
  }

#endif  // VOK_QUILL_CORE_PLAIN_LAYER_H
