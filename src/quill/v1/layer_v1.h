// Layers of the legacy runtime: the 56-byte header every record starts with, the push-style
// forward protocol, the registry of the sixteen types (from the QUILL_LAYER_V1 rows of the
// family tables) and the constructor helpers the family adapters share.
//
// Forward protocol: a layer's forward operation receives (layer, input tensor), computes its
// output tensor, adds one to its forward count and returns what the next layer's forward
// returns for (next, its output), or 0 when it is the last layer (layer_pass_on_v1).
#ifndef VOK_QUILL_V1_LAYER_V1_H
#define VOK_QUILL_V1_LAYER_V1_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/v1/tensor_v1.h"
#include "vok/export.h"

struct Layer_V1;
typedef int32_t (*LayerForward_V1)(Layer_V1* layer, Tensor_V1* input);
typedef int32_t (*LayerInit_V1)(Layer_V1* layer);

V1_RECORDS_BEGIN
struct Layer_V1 {
  uint32_t type;            // 100 to 115
  int32_t index;            // written at load
  uint32_t forward_count;   // +1 per forward call, cleared by init
  uint32_t reserved;
  Layer_V1* prev;           // written at load (null for the first)
  Layer_V1* next;           // written at load (null for the last)
  LayerForward_V1 forward;  // written at load
  LayerInit_V1 init;        // written at load
  Tensor_V1* output;        // written at load: the first tensor after the fixed part
};
V1_RECORDS_END
static_assert(sizeof(Layer_V1) == 56, "stored size");
static_assert(offsetof(Layer_V1, forward_count) == 8 && offsetof(Layer_V1, prev) == 16 &&
                  offsetof(Layer_V1, next) == 24 && offsetof(Layer_V1, forward) == 32 &&
                  offsetof(Layer_V1, init) == 40 && offsetof(Layer_V1, output) == 48,
              "offsets");

// A layer record built through a reader positioned at its first byte; the reader spans the
// rest of the network, and the builder advances it past the record's last tensor. Null (the
// reader wherever it stopped) for a record that does not fit.
typedef Layer_V1* (*LayerRead_V1)(BlobReader& r);

struct LayerEntry_V1 {
  uint32_t type;
  const char* name;
  LayerRead_V1 read;  // null for a type that cannot be loaded
};

extern "C" {
VOK_API const char* layer_name_v1(int32_t type);
// The generic record: header then its output tensor; init layer_init_v1, no forward.
VOK_API Layer_V1* layer_new_v1(uint8_t** cursor, uint32_t limit);
VOK_API int32_t layer_init_v1(Layer_V1* layer);
}

// The registry: the rows sorted by type, `*count` of them.
const LayerEntry_V1* layer_entries_v1(int32_t* count);
const LayerEntry_V1* layer_find_v1(uint32_t type);

// Counts the forward and passes the output on (step 2 and 3 of the protocol).
inline int32_t layer_pass_on_v1(Layer_V1* layer) {
  ++layer->forward_count;
  Layer_V1* next = layer->next;
  return next && next->forward ? next->forward(next, layer->output) : 0;
}

// The fixed part of record R (header first) at the reader's position, then its tensors in
// slot order (the output first, then the members named), each built with tensor_read_v1.
// Sets the operations.
template <class R, class... Slots>
R* layer_build_v1(BlobReader& r, LayerInit_V1 init, LayerForward_V1 forward, Slots R::*... slots) {
  R* rec = nullptr;
  if (!r.record(&rec)) return nullptr;
  Layer_V1* base = reinterpret_cast<Layer_V1*>(rec);
  base->init = nullptr;
  base->output = tensor_read_v1(r);
  if (!base->output) return nullptr;
  bool ok = true;
  ((ok = ok && (rec->*slots = tensor_read_v1(r)) != nullptr), ...);
  if (!ok) return nullptr;
  base->init = init;
  base->forward = forward;
  return rec;
}

// The exported constructor of a row, over its reader-based builder.
template <LayerRead_V1 Read>
Layer_V1* layer_new_bounded_v1(uint8_t** cursor, uint32_t limit) {
  if (!cursor || !*cursor) return nullptr;
  BlobReader r(*cursor, limit);
  Layer_V1* l = Read(r);
  if (l) *cursor = r.here();
  return l;
}

#endif  // VOK_QUILL_V1_LAYER_V1_H
