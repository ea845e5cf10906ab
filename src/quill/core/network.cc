// Loading of current-revision network blobs in place, and the index-list accessors through
// which layers find their tensors. Called by the VOK5 engine (network_load_by_loaders) and
// by the model builder. Every count, size, offset and index is checked against the
// network's declared size before use; a blob that fails a check is refused (null result,
// cursor unchanged) with one log line naming the section.
#include <cstring>

#include "quill/core/blob_reader.h"
#include "quill/core/network.h"
#include "quill/core/network_core.h"
#include "quill/core/quill_assert.h"

namespace {

using network_core::round8;

Network* refuse(const char* what, size_t offset) { return network_core::refuse<Network>(what, offset); }

// Group k (-1: the network) of an index list: entry k+1 names the entry where the group
// starts, which holds n followed by n tensor indices (negative: absent).
bool group_valid(const Int16List* l, int32_t k, uint32_t tensor_count) {
  const uint32_t e = static_cast<uint32_t>(k + 1);
  if (e >= l->count) return false;
  const int32_t s = l->items[e];
  if (s < 0 || static_cast<uint32_t>(s) >= l->count) return false;
  const int32_t n = l->items[s];
  if (n < 0 || static_cast<uint64_t>(s) + 1 + static_cast<uint64_t>(n) > l->count) return false;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t idx = l->items[s + 1 + j];
    if (idx >= 0 && static_cast<uint32_t>(idx) >= tensor_count) return false;
  }
  return true;
}

bool read_int16_list(BlobReader& r, Int16List** out) { return network_core::read_int_list<Int16List, int16_t>(r, out); }

// A pointer list (count, padding, slots) in place.
template <class L>
bool read_ptr_list(BlobReader& r, uint32_t max_count, L** out) {
  uint32_t count = 0;
  if (!r.peek_at(r.offset(), &count) || count > max_count) return false;
  const size_t bytes = 8 + 8 * static_cast<size_t>(count);
  if (!r.has(bytes) || !IS_ALIGNED(r.here(), 8)) return false;
  *out = reinterpret_cast<L*>(r.here());
  return r.skip(bytes);
}

// The network's input (or output) list, validated by the caller: slot i gets the network's
// i-th input (output) tensor.
void fill_tensor_list(TensorList* p, const Network* net, int32_t input) {
  const int32_t n = network_get_tensor_count(net, NETWORK_LAYER_INDEX, input);
  QUILL_ASSERT_TEXT(p->count == static_cast<uint32_t>(n), "p->count == network_get_tensor_count(net, NETWORK_LAYER_INDEX, input)");
  for (uint32_t i = 0; i < p->count; ++i)
    p->plist[i] = static_cast<int32_t>(i) < n ? network_get_tensor(net, NETWORK_LAYER_INDEX, input, i) : nullptr;
}

}  // namespace

Network* network_load(uint8_t** cursor, uint32_t limit) {
  const LayerEntry* loaders = nullptr;
  const int32_t n = layer_get_all_loaders(&loaders);
  return network_load_by_loaders(cursor, limit, loaders, n);
}

Network* network_load_by_loaders(uint8_t** cursor, uint32_t limit, const LayerEntry* loaders, int32_t loader_count) {
  if (!cursor || !*cursor) return nullptr;
  uint8_t* start = *cursor;
  Network* net = network_core::load_header<Network>(start, limit);
  if (!net) return nullptr;
  BlobReader r(start, static_cast<uint32_t>(net->size));
  r.skip(kNetworkHeaderBytes);

  // 1. Tensor list and records.
  TensorList* tensors = nullptr;
  if (!read_ptr_list(r, kNetworkMaxTensors, &tensors)) return refuse("tensor list", r.offset());
  net->tensors = tensors;
  for (uint32_t i = 0; i < tensors->count; ++i) {
    uint32_t size = 0;
    if (!r.peek_at(r.offset(), &size) || size < kTensorHeaderBytes || size % 8 != 0 || !r.has(size))
      return refuse("tensor record size", r.offset());
    Tensor* t = nullptr;
    if (!r.view_at(r.offset(), &t) || !tensor_record_valid(t)) return refuse("tensor record", r.offset());
    BlobReader record;
    r.sub(size, &record);
    tensors->plist[i] = tensor_load_record(record);
    QUILL_ASSERT_TEXT(IS_ALIGNED(r.here(), 8u), "IS_ALIGNED(buffer, 8u)");
  }

  // 2. Index lists.
  if (!read_int16_list(r, &net->input_idx)) return refuse("input index list", r.offset());
  if (!read_int16_list(r, &net->output_idx)) return refuse("output index list", r.offset());
  if (!group_valid(net->input_idx, NETWORK_LAYER_INDEX, tensors->count) ||
      !group_valid(net->output_idx, NETWORK_LAYER_INDEX, tensors->count))
    return refuse("network index group", r.offset());

  // 3. Network inputs and outputs.
  for (int32_t dir = kIndexInput; dir >= kIndexOutput; --dir) {
    TensorList* list = nullptr;
    const size_t at = r.offset();
    if (!read_ptr_list(r, kNetworkMaxTensors, &list)) return refuse("network tensor list", at);
    fill_tensor_list(list, net, dir);
    if (dir == kIndexInput) net->inputs = list;
    else net->outputs = list;
  }

  // 4. Layers. Every group of both index lists is checked before any loader runs, since
  // loaders look their tensors up.
  LayerList* layers = nullptr;
  if (!read_ptr_list(r, kNetworkMaxLayers, &layers)) return refuse("layer list", r.offset());
  for (uint32_t k = 0; k < layers->count; ++k)
    if (!group_valid(net->input_idx, static_cast<int32_t>(k), tensors->count) ||
        !group_valid(net->output_idx, static_cast<int32_t>(k), tensors->count))
      return refuse("layer index group", r.offset());
  for (uint32_t k = 0; k < layers->count; ++k) layers->plist[k] = nullptr;
  net->layers = layers;
  net->scratch = nullptr;
  net->available_scratch_buffer_size = 0;
  for (uint32_t i = 0; i < layers->count; ++i) {
    const size_t at = r.offset();
    uint32_t size = 0;
    if (!network_core::layer_record_size<Layer>(r, &size)) return refuse("layer record size", at);
    Layer* rec = nullptr;
    r.view_at(r.offset(), &rec);  // inside the network and 8-aligned: checked just above
    const LayerLoadFn loader = layer_find_loader(rec->type, loaders, loader_count);
    if (!loader) {
      const uint32_t t = rec->type & 0xFFFF;
      const uint32_t exact = rec->type >= 0x10000 ? rec->type : 0xFFFFFFFFu;
      vok_log(kLogError, kTagQuill, "Failed to load layer type:%d(0x%08x)\n", static_cast<int>(t), exact);
      net->layers = nullptr;
      r.seek(at);
      *cursor = r.here();
      return net;
    }
    rec->network = net;
    rec->index = static_cast<int16_t>(i);
    Layer* layer = network_core::run_layer_loader<Layer>(r, at, size, loader);
    if (!layer) return nullptr;
    rec->index = static_cast<int16_t>(i);
    layers->plist[i] = layer;
  }

  // 5. Stored scratch region.
  if (net->stored_scratch_size != 0) {
    uint8_t* region = nullptr;
    if (!r.bytes(net->stored_scratch_size, &region)) return refuse("stored scratch region", r.offset());
    net->available_scratch_buffer_size = net->stored_scratch_size;
    net->scratch = region;
  }
  QUILL_ASSERT_TEXT(r.offset() == static_cast<size_t>(net->size), "buffer == buffer_end");
  *cursor = r.here();
  return net;
}

int32_t network_get_tensor_index(const Network* net, int32_t layer, int32_t input, int32_t j) {
  if (!net || layer < -1) return -1;
  const Int16List* l = input ? net->input_idx : net->output_idx;
  if (!l) return -1;
  const uint32_t e = static_cast<uint32_t>(layer + 1);
  if (!QUILL_ASSERT_TEXT(e < l->count, "offset < idx_list->count")) return -1;
  const int32_t s = l->items[e];
  if (!QUILL_ASSERT_TEXT(s >= 0 && static_cast<uint32_t>(s) < l->count, "offset < idx_list->count")) return -1;
  const int32_t n = l->items[s];
  if (j < 0 || j >= n) return -1;
  const uint32_t off = static_cast<uint32_t>(s) + 1 + static_cast<uint32_t>(j);
  if (!QUILL_ASSERT_TEXT(off < l->count, "offset < idx_list->count")) return -1;
  const int32_t idx = l->items[off];
  if (idx < 0) return -1;
  if (!QUILL_ASSERT_TEXT(net->tensors && static_cast<uint32_t>(idx) < net->tensors->count,
                         "idx < net->tensors->count"))
    return -1;
  return idx;
}

Tensor* network_get_tensor(const Network* net, int32_t layer, int32_t input, int32_t j) {
  const int32_t idx = network_get_tensor_index(net, layer, input, j);
  return idx < 0 ? nullptr : net->tensors->plist[idx];
}

int32_t network_get_tensor_count(const Network* net, int32_t layer, int32_t input) {
  if (!net || layer < -1) return 0;
  const Int16List* l = input ? net->input_idx : net->output_idx;
  if (!l) return 0;
  const uint32_t e = static_cast<uint32_t>(layer + 1);
  if (!QUILL_ASSERT_TEXT(e < l->count, "offset < idx_list->count")) return 0;
  const int32_t s = l->items[e];
  if (!QUILL_ASSERT_TEXT(s >= 0 && static_cast<uint32_t>(s) < l->count, "offset < idx_list->count")) return 0;
  const int32_t n = l->items[s];
  if (n < 0 || static_cast<uint64_t>(s) + 1 + static_cast<uint64_t>(n) > l->count) return 0;
  return n;
}

TensorList* network_get_inputs(const Network* net) { return net ? net->inputs : nullptr; }
TensorList* network_get_outputs(const Network* net) { return net ? net->outputs : nullptr; }

namespace {

// The pointer list at *cursor, sized by its own count (the exported walkers below; the network
// loader reads its lists through its bounded reader instead).
BlobReader ptr_list_reader(uint8_t* p) {
  uint32_t count = 0;
  BlobReader(p, 4).peek_at(0, &count);
  return BlobReader(p, 8 + 8 * static_cast<size_t>(count));
}

}  // namespace

TensorList* network_load_tensor_list_by_indices(uint8_t** cursor, Network* net, int32_t input) {
  BlobReader r = ptr_list_reader(*cursor);
  TensorList* p = nullptr;
  if (!r.view_at(0, &p)) return nullptr;
  fill_tensor_list(p, net, input);
  r.seek(round8(r.size()));  // the slots are 8 bytes each: already a multiple of 8
  *cursor = r.here();
  return p;
}

TensorList* network_load_tensor_list_total(uint8_t** cursor) {
  BlobReader r = ptr_list_reader(*cursor);
  TensorList* p = nullptr;
  if (!r.view_at(0, &p)) return nullptr;
  r.seek(r.size());
  uint8_t* q = r.here();
  for (uint32_t i = 0; i < p->count; ++i) p->plist[i] = tensor_load(&q);
  *cursor = q;
  return p;
}

int32_t network_reformat_tensors(Network*) { return 0; }
