// Layer headers of both runtime revisions (`Layer`, 48 bytes; `Layer_V2P1`, 96 bytes), the
// base operations every layer family shares, the layer-type name table and the two registry
// tables (registry.cc, registry_v2p1.cc). A layer family `foo` provides foo_new (size query
// protocol below), foo_load (fix up the stored record in place) and its init and forward.
//
// Constructor protocol of every <type>_new(buffer, size, ...): with a null buffer, or *size
// smaller than the record, store the needed record size into *size and return null;
// otherwise set *size to the record size, zero the record, fill header and fields, return it.
//
// Loader contract (the network loader guarantees the first two points before the call):
//  - the record's header lies inside the network and `size` (a multiple of 8, >= the header)
//    does too; `network` and `index` are already written (inputs/outputs can be looked up);
//  - the loader checks its own fixed fields against `size` (layer_record_fits) and every
//    in-record list against the record's end (layer_reader) and returns null when they do
//    not fit; it never reads outside [layer, layer + size);
//  - it stores init and forward, clears the reserved slot and advances the cursor by `size`.
#ifndef VOK_QUILL_CORE_LAYER_H
#define VOK_QUILL_CORE_LAYER_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

struct Network;
struct Network_V2P1;
struct Layer;
struct Layer_V2P1;
struct LayerDesc_V2P1;

// Layer flags.
constexpr uint32_t LAYER_FLAG_INCREMENTAL = 0x1;  // streaming: one new frame per call
constexpr uint32_t LAYER_FLAG_IN_PLACE = 0x100;   // first output may overwrite first input
#define IS_INCREMENTAL(layer) (((layer)->flags & LAYER_FLAG_INCREMENTAL) != 0)

// Layer result codes of a forward operation.
constexpr int32_t LAYER_RESULT_DONE = 0;
constexpr int32_t LAYER_RESULT_NOTHING = 2;   // nothing to give now
constexpr int32_t LAYER_RESULT_MORE = 3;      // output produced, more pending
constexpr int32_t QUILL_SUCCESS = 0;

constexpr uint32_t kLayerTypeFirst = 100;
constexpr uint32_t kLayerTypeLast = 160;

typedef int32_t (*LayerOp)(Layer* layer);
typedef int32_t (*LayerOp_V2P1)(Layer_V2P1* layer);
typedef Layer* (*LayerLoadFn)(uint8_t** cursor);
typedef Layer_V2P1* (*LayerLoadFn_V2P1)(uint8_t** cursor, LayerDesc_V2P1* desc);

// Current revision header. Pointer slots hold garbage in the blob; the loader writes them.
struct Layer {
  uint32_t type;           // id in the low 16 bits; the full word is the registry key
  uint32_t size;           // whole record, multiple of 8
  uint32_t flags;          // LAYER_FLAG_*, plus options of the type
  int16_t index;           // position in the network's layer list; written at load
  int16_t forward_count;   // +1 per successful forward; cleared by init
  Network* network;        // owning network; written at load
  LayerOp init;            // 0 success; written at load
  LayerOp forward;         // layer result code; written at load
  LayerOp reserved;        // unused third operation; null
};
static_assert(sizeof(Layer) == 48, "stored size");
static_assert(offsetof(Layer, flags) == 8 && offsetof(Layer, index) == 12 &&
                  offsetof(Layer, forward_count) == 14 && offsetof(Layer, network) == 16 &&
                  offsetof(Layer, init) == 24 && offsetof(Layer, forward) == 32 &&
                  offsetof(Layer, reserved) == 40,
              "offsets");

// Revision 2.1 header.
struct Layer_V2P1 {
  uint32_t type;                   // full word compared with the registry key
  uint32_t size;
  uint32_t word;                   // from the constructor's last argument
  uint32_t flags;                  // bit 0 IS_INCREMENTAL
  uint32_t index;                  // written at load
  uint32_t forward_count;          // cleared by init
  Layer_V2P1* prev;                // load order; written at load
  Layer_V2P1* next;
  Tensor_V2P1* input;              // first input tensor or null
  Tensor_V2P1* output;             // first output tensor or null
  LayerOp_V2P1 init;
  LayerOp_V2P1 forward;
  LayerOp_V2P1 reserved;
  TensorInfoPList_V2P1* inputs;
  TensorInfoPList_V2P1* outputs;
};
static_assert(sizeof(Layer_V2P1) == 96, "stored size");
static_assert(offsetof(Layer_V2P1, word) == 8 && offsetof(Layer_V2P1, flags) == 12 &&
                  offsetof(Layer_V2P1, index) == 16 && offsetof(Layer_V2P1, forward_count) == 20 &&
                  offsetof(Layer_V2P1, prev) == 24 && offsetof(Layer_V2P1, next) == 32 &&
                  offsetof(Layer_V2P1, input) == 40 && offsetof(Layer_V2P1, output) == 48 &&
                  offsetof(Layer_V2P1, init) == 56 && offsetof(Layer_V2P1, forward) == 64 &&
                  offsetof(Layer_V2P1, reserved) == 72 && offsetof(Layer_V2P1, inputs) == 80 &&
                  offsetof(Layer_V2P1, outputs) == 88,
              "offsets");

// Registry entries: {type key, loader}. One constant table per revision.
struct LayerEntry {
  int32_t type;
  uint32_t pad;
  LayerLoadFn load;
};
struct LayerEntry_V2P1 {
  int32_t type;
  uint32_t pad;
  LayerLoadFn_V2P1 load;
};
static_assert(sizeof(LayerEntry) == 16 && sizeof(LayerEntry_V2P1) == 16, "16-byte entries");

extern "C" {

VOK_API Layer* layer_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type);
VOK_API Layer* layer_load_base(uint8_t** cursor, LayerOp init, LayerOp forward, LayerOp reserved);
VOK_API Layer* layer_load_by_loader(uint8_t** cursor, LayerLoadFn loader);
VOK_API int32_t layer_init(Layer* layer);
VOK_API int32_t layer_init_with_same_output_type(Layer* layer);
VOK_API Tensor* layer_get_input(const Layer* layer, int32_t i);
VOK_API Tensor* layer_get_output(const Layer* layer, int32_t i);
VOK_API int32_t layer_get_input_count(const Layer* layer);
VOK_API int32_t layer_get_output_count(const Layer* layer);
VOK_API int32_t layer_get_all_loaders(const LayerEntry** out);
VOK_API const char* layer_name(int32_t type);

VOK_API Layer_V2P1* layer_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t type,
                                   uint32_t word);
VOK_API Layer_V2P1* layer_load_base_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc, LayerOp_V2P1 init,
                                         LayerOp_V2P1 forward, LayerOp_V2P1 reserved);
VOK_API Layer_V2P1* layer_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc, LayerLoadFn_V2P1 loader);
VOK_API int32_t layer_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t layer_init_with_same_output_type_v2p1(Layer_V2P1* layer);
VOK_API Tensor_V2P1* layer_get_input_v2p1(const Layer_V2P1* layer, int32_t i);
VOK_API Tensor_V2P1* layer_get_output_v2p1(const Layer_V2P1* layer, int32_t i);
VOK_API int32_t layer_get_input_count_v2p1(const Layer_V2P1* layer);
VOK_API int32_t layer_get_output_count_v2p1(const Layer_V2P1* layer);
VOK_API int32_t layer_get_all_loaders_v2p1(const LayerEntry_V2P1** out);

}  // extern "C"

// ---- Helpers for layer families (not exported) ----

// Bounded loading. A family's loader sees its record only through a reader limited to the
// record's own bytes (its stored size word; the network loader has checked, before any loader
// runs, that the record lies inside the network). It views its typed record there
// (r.view_at(0, &rec)), reads any in-record list through the same reader, and attaches its
// operations with layer_attach, which marks the record consumed. The cursor form every
// registry lists (<type>_load) is layer_load_bounded<read>: the cursor moves by what the
// loader consumed, the whole record or (when it refused before attaching) nothing.
BlobReader layer_record_reader(uint8_t* record);
Layer* layer_attach(BlobReader& record, LayerOp init, LayerOp forward, LayerOp reserved);
Layer_V2P1* layer_attach_v2p1(BlobReader& record, LayerDesc_V2P1* desc, LayerOp_V2P1 init, LayerOp_V2P1 forward,
                              LayerOp_V2P1 reserved);
typedef Layer* (*LayerReadFn)(BlobReader& record);
typedef Layer_V2P1* (*LayerReadFn_V2P1)(BlobReader& record, LayerDesc_V2P1* desc);
template <LayerReadFn Read>
Layer* layer_load_bounded(uint8_t** cursor) {
  if (!cursor || !*cursor) return nullptr;
  BlobReader r = layer_record_reader(*cursor);
  Layer* l = Read(r);
  *cursor = r.here();
  return l;
}
template <LayerReadFn_V2P1 Read>
Layer_V2P1* layer_load_bounded_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  if (!cursor || !*cursor) return nullptr;
  BlobReader r = layer_record_reader(*cursor);
  Layer_V2P1* l = Read(r, desc);
  *cursor = r.here();
  return l;
}

// True when the record is at least `bytes` long (the family's fixed part).
inline bool layer_record_fits(const Layer* layer, size_t bytes) { return layer && layer->size >= bytes; }
inline bool layer_record_fits_v2p1(const Layer_V2P1* layer, size_t bytes) {
  return layer && layer->size >= bytes;
}
// A bounds-checked reader over the whole record (offsets from the record's start), for
// in-record lists: seek to the list, then r.u32(&count), r.array(count, &items) and so on.
inline BlobReader layer_reader(Layer* layer) {
  return BlobReader(reinterpret_cast<uint8_t*>(layer), layer ? layer->size : 0);
}
inline BlobReader layer_reader_v2p1(Layer_V2P1* layer) {
  return BlobReader(reinterpret_cast<uint8_t*>(layer), layer ? layer->size : 0);
}
// Looks up a loader the way network loading does (exact key for full type words, then the
// plain id); null when the type has none.
LayerLoadFn layer_find_loader(uint32_t type_word, const LayerEntry* loaders, int32_t count);
LayerLoadFn_V2P1 layer_find_loader_v2p1(uint32_t type_word, const LayerEntry_V2P1* loaders,
                                         int32_t count);

#endif  // VOK_QUILL_CORE_LAYER_H
