// Layer base operations of revision 2.1: constructor step, loader steps (which take the
// layer's inputs and outputs from its descriptor), default inits, accessors over the
// header's lists and the registry lookup.
#include "quill/core/layer.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace {

// Also null when the first entry exists but holds no tensor, so the header's input and output can
// be null even with a nonempty list.
Tensor_V2P1* first_tensor(const TensorInfoPList_V2P1* list) {
  if (!list || list->count == 0 || !list->plist[0]) return nullptr;
  return list->plist[0]->tensor;
}

}  // namespace

// The link, list and operation fields are not written here, so the record must be zeroed
// beforehand.
Layer_V2P1* layer_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t word) {
  QUILL_ASSERT_TEXT(buffer && size && *size >= sizeof(Layer_V2P1) && IS_ALIGNED(*size, 8),
                    "buffer && *size>=sizeof(Layer_V2P1) && IS_ALIGNED(*size, 8)");
  if (!buffer || !size) return nullptr;
  Layer_V2P1* l = static_cast<Layer_V2P1*>(buffer);
  l->type = type;
  l->size = *size;
  l->word = word;
  l->flags = flags;
  return l;
}

Layer_V2P1* layer_attach_v2p1(BlobReader& record, LayerDesc_V2P1* desc, LayerOp_V2P1 init, LayerOp_V2P1 forward,
                              LayerOp_V2P1 reserved) {
  Layer_V2P1* l = nullptr;
  // Nothing is written when the record is under 96 bytes or misaligned, and the reader stays put.
  if (!record.view_at(0, &l)) return nullptr;
  l->prev = nullptr;
  l->next = nullptr;
  // The lists are set before input and output, which are derived from them. Without a descriptor
  // all four end up null and the counts read 0.
  l->inputs = desc ? desc->inputs : nullptr;
  l->outputs = desc ? desc->outputs : nullptr;
  l->input = first_tensor(l->inputs);
  l->output = first_tensor(l->outputs);
  l->init = init;
  l->forward = forward;
  l->reserved = reserved;
  record.seek(record.size());
  return l;
}

Layer_V2P1* layer_load_base_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc, LayerOp_V2P1 init,
                                 LayerOp_V2P1 forward, LayerOp_V2P1 reserved) {
  BlobReader r = layer_record_reader(*cursor);
  Layer_V2P1* l = layer_attach_v2p1(r, desc, init, forward, reserved);
  *cursor = r.here();
  return l;
}

Layer_V2P1* layer_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc, LayerLoadFn_V2P1 loader) {
  uint8_t* buffer = *cursor;
  BlobReader record = layer_record_reader(buffer);
  record.seek(record.size());
  const uint8_t* buffer_end = record.here();
  Layer_V2P1* l = loader ? loader(&buffer, desc) : nullptr;
  // Compares where the loader stopped with the end given by the size word. A refusal that leaves
  // the cursor at the start of a nonempty record fails this too.
  QUILL_ASSERT(buffer == buffer_end);
  *cursor = buffer;
  return l;
}

// A layer without an output still succeeds here, whereas layer_init returns 1.
int32_t layer_init_v2p1(Layer_V2P1* layer) {
  if (layer->output) layer->output->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

int32_t layer_init_with_same_output_type_v2p1(Layer_V2P1* layer) {
  Tensor_V2P1* in = layer->input;
  Tensor_V2P1* out = layer->output;
  // Bit-packed tensors have another record, so the copy is skipped if either side is one. The
  // output then keeps its shape and the call still returns 0.
  if (in && out && (out->flags & TENSOR_FLAG_NO_STORAGE) && !IS_BINARY_TENSOR(out) && !IS_BINARY_TENSOR(in))
    tensor_copy_dimension_v2p1(out, in);
  if (out) out->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

// Valid i runs from 0 to count - 1; a null list entry gives null just as an index out of range
// does.
Tensor_V2P1* layer_get_input_v2p1(const Layer_V2P1* layer, int32_t i) {
  if (!QUILL_ASSERT(layer) || !layer->inputs || i < 0 || static_cast<uint32_t>(i) >= layer->inputs->count)
    return nullptr;
  TensorInfo_V2P1* e = layer->inputs->plist[i];
  return e ? e->tensor : nullptr;
}

Tensor_V2P1* layer_get_output_v2p1(const Layer_V2P1* layer, int32_t i) {
  if (!QUILL_ASSERT(layer) || !layer->outputs || i < 0 || static_cast<uint32_t>(i) >= layer->outputs->count)
    return nullptr;
  TensorInfo_V2P1* e = layer->outputs->plist[i];
  return e ? e->tensor : nullptr;
}

// Null list entries are counted too, so a caller looping up to this must still check each tensor.
int32_t layer_get_input_count_v2p1(const Layer_V2P1* layer) {
  if (!QUILL_ASSERT(layer) || !layer->inputs) return 0;
  return static_cast<int32_t>(layer->inputs->count);
}

int32_t layer_get_output_count_v2p1(const Layer_V2P1* layer) {
  if (!QUILL_ASSERT(layer) || !layer->outputs) return 0;
  return static_cast<int32_t>(layer->outputs->count);
}

// Unlike layer_find_loader, this has no fallback to the low 16 bits: 0x20064 does not match a key
// of 100.
LayerLoadFn_V2P1 layer_find_loader_v2p1(uint32_t type_word, const LayerEntry_V2P1* loaders, int32_t count) {
  // Every entry with the full word as its key matches; the tables hold each key once, and the
  // last match stands.
  LayerLoadFn_V2P1 found = nullptr;
  if (!loaders) return nullptr;
  for (int32_t i = 0; i < count; ++i)
    if (static_cast<uint32_t>(loaders[i].type) == type_word && loaders[i].load) found = loaders[i].load;
  return found;
}
