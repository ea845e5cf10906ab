// Loading of revision 2.1 network blobs in place (tensor-info list, network inputs and
// outputs, layer descriptors, scratch and work regions). Called by the VOK4 engine and the
// model builder. As in network.cc, every count, size, offset and index is checked against
// the network's declared size first and a blob that fails is refused (null, cursor unchanged).
#include <cstring>

#include "quill/core/binarytensor.h"
#include "quill/core/blob_reader.h"
#include "quill/core/network.h"
#include "quill/core/network_core.h"
#include "quill/core/quill_assert.h"

namespace {

using network_core::round8;

Network_V2P1* refuse(const char* what, size_t offset) { return network_core::refuse<Network_V2P1>(what, offset); }

// A zero-terminated name padded to 8.
bool read_name(BlobReader& r, const char** out) {
  const uint8_t* p = r.here();
  const void* z = memchr(p, 0, r.remaining());
  if (!z) return false;
  const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - p) + 1;
  if (!r.has(round8(n))) return false;
  *out = reinterpret_cast<const char*>(p);
  return r.skip(round8(n));
}

bool read_int32_list(BlobReader& r, Int32List** out) { return network_core::read_int_list<Int32List, int32_t>(r, out); }

// An index list followed by its pointer list; the pointers are filled with the tensor-info
// entries the indices name (null for a negative index).
bool read_indexed_list(BlobReader& r, TensorInfoList_V2P1* infos, Int32List** idx_out,
                       TensorInfoPList_V2P1** list_out) {
  Int32List* idx = nullptr;
  if (!read_int32_list(r, &idx)) return false;
  uint32_t count = 0;
  if (!r.peek_at(r.offset(), &count) || count > kNetworkMaxTensors) return false;
  const size_t bytes = 8 + 8 * static_cast<size_t>(count);
  if (!r.has(bytes)) return false;
  TensorInfoPList_V2P1* list = reinterpret_cast<TensorInfoPList_V2P1*>(r.here());
  for (uint32_t i = 0; i < idx->count; ++i)
    if (idx->items[i] >= 0 && static_cast<uint32_t>(idx->items[i]) >= infos->count) return false;
  QUILL_ASSERT(list->count == idx->count);
  for (uint32_t i = 0; i < list->count; ++i) {
    const int32_t k = i < idx->count ? idx->items[i] : -1;
    list->plist[i] = k >= 0 ? &infos->entries[k] : nullptr;
  }
  *idx_out = idx;
  *list_out = list;
  return r.skip(bytes);
}

}  // namespace

Network_V2P1* network_load_v2p1(uint8_t** cursor, uint32_t limit) {
  const LayerEntry_V2P1* loaders = nullptr;
  const int32_t n = layer_get_all_loaders_v2p1(&loaders);
  return network_load_by_loaders_v2p1(cursor, limit, loaders, n);
}

Network_V2P1* network_load_by_loaders_v2p1(uint8_t** cursor, uint32_t limit, const LayerEntry_V2P1* loaders,
                                           int32_t loader_count) {
  if (!cursor || !*cursor) return nullptr;
  uint8_t* start = *cursor;
  Network_V2P1* net = network_core::load_header<Network_V2P1>(start, limit);
  if (!net) return nullptr;
  BlobReader r(start, static_cast<uint32_t>(net->size));
  r.skip(kNetworkHeaderBytes);

  // 1. Tensor-info list: entries, then name and record per entry.
  uint32_t count = 0;
  if (!r.peek_at(r.offset(), &count) || count > kNetworkMaxTensors || !r.has(8 + 16 * static_cast<size_t>(count)))
    return refuse("tensor-info list", r.offset());
  TensorInfoList_V2P1* infos = reinterpret_cast<TensorInfoList_V2P1*>(r.here());
  r.skip(8 + 16 * static_cast<size_t>(count));
  net->tensor_infos = infos;
  for (uint32_t i = 0; i < infos->count; ++i) {
    const char* name = nullptr;
    if (!read_name(r, &name)) return refuse("tensor name", r.offset());
    infos->entries[i].name = name;
    uint32_t size = 0, flags = 0;
    if (!r.peek_at(r.offset(), &size) || !r.peek_at(r.offset() + 8, &flags) || size % 8 != 0 || !r.has(size))
      return refuse("tensor record size", r.offset());
    if (flags & TENSOR_FLAG_BINARY_TENSOR) {
      BinaryTensor_V2P1* b = nullptr;
      if (size < kBinaryTensorHeaderBytes || !r.view_at(r.offset(), &b) || !binarytensor_record_valid_v2p1(b))
        return refuse("bit-packed tensor record", r.offset());
      BlobReader record;
      r.sub(size, &record);
      infos->entries[i].tensor = reinterpret_cast<Tensor_V2P1*>(binarytensor_load_record_v2p1(record));
      b->data_bytes = static_cast<int32_t>(binarytensor_bytes_u64_v2p1(b));
    } else {
      Tensor_V2P1* t = nullptr;
      if (size < kTensorHeaderBytesV2P1 || !r.view_at(r.offset(), &t) || !tensor_record_valid_v2p1(t))
        return refuse("tensor record", r.offset());
      BlobReader record;
      r.sub(size, &record);
      infos->entries[i].tensor = tensor_load_record_v2p1(record);
    }
    QUILL_ASSERT_TEXT(IS_ALIGNED(r.here(), 8), "IS_ALIGNED(buffer, 8)");
  }

  // 2. Network inputs, then outputs.
  if (!read_indexed_list(r, infos, &net->input_idx, &net->inputs)) return refuse("network inputs", r.offset());
  if (!read_indexed_list(r, infos, &net->output_idx, &net->outputs)) return refuse("network outputs", r.offset());

  // 3. Layer descriptors, then per layer its name, lists and record.
  if (!r.peek_at(r.offset(), &count) || count > kNetworkMaxLayers || !r.has(8 + 48 * static_cast<size_t>(count)))
    return refuse("layer descriptor list", r.offset());
  LayerDescList_V2P1* descs = reinterpret_cast<LayerDescList_V2P1*>(r.here());
  r.skip(8 + 48 * static_cast<size_t>(count));
  for (uint32_t i = 0; i < descs->count; ++i) descs->descs[i] = LayerDesc_V2P1{};
  net->layers = descs;
  net->scratch = nullptr;
  net->work = nullptr;
  Layer_V2P1* prev = nullptr;
  for (uint32_t i = 0; i < descs->count; ++i) {
    LayerDesc_V2P1* d = &descs->descs[i];
    if (!read_name(r, &d->name)) return refuse("layer name", r.offset());
    if (!read_indexed_list(r, infos, &d->input_idx, &d->inputs)) return refuse("layer inputs", r.offset());
    if (!read_indexed_list(r, infos, &d->output_idx, &d->outputs)) return refuse("layer outputs", r.offset());
    const size_t at = r.offset();
    uint32_t size = 0;
    if (!network_core::layer_record_size<Layer_V2P1>(r, &size)) return refuse("layer record size", at);
    Layer_V2P1* rec = nullptr;
    r.view_at(r.offset(), &rec);  // inside the network and 8-aligned: checked just above
    const LayerLoadFn_V2P1 loader = layer_find_loader_v2p1(rec->type, loaders, loader_count);
    if (!loader) {
      vok_log(kLogError, kTagQuill, "Failed to load layer type:%d(%s)\n", static_cast<int>(rec->type),
              layer_name(static_cast<int32_t>(rec->type)));
      net->layers = nullptr;
      r.seek(at);
      *cursor = r.here();
      return net;
    }
    Layer_V2P1* layer = network_core::run_layer_loader<Layer_V2P1>(
        r, at, size, [loader, d](uint8_t** buffer) { return loader(buffer, d); });
    if (!layer) return nullptr;
    layer->index = i;
    layer->prev = prev;
    layer->next = nullptr;
    if (prev) prev->next = layer;
    prev = layer;
    d->layer = layer;
  }

  // 4. Scratch region (unless the caller supplies it) and trailing work region.
  if (!(net->flags & NETWORK_FLAG_EXTERNAL_SCRATCH)) {
    uint8_t* region = nullptr;
    if (!r.bytes(net->scratch_size, &region)) return refuse("scratch region", r.offset());
    net->scratch = region;
  }
  if (net->work_region_size > 0) {
    uint8_t* region = nullptr;
    if (!r.bytes(static_cast<size_t>(net->work_region_size), &region)) return refuse("work region", r.offset());
    net->work = region;
  }
  QUILL_ASSERT_TEXT(r.offset() == static_cast<size_t>(net->size), "buffer == buffer_end");
  *cursor = r.here();
  return net;
}

// The exported walker over a tensor-info list that the caller vouches for (the network loader
// reads the same layout through its bounded reader, read_name and the record checks above):
// the entries are sized by the list's count, each record by its own size word, and each
// name, which carries no length, by its terminator.
TensorInfoList_V2P1* network_load_tensor_info_list_v2p1(uint8_t** cursor) {
  uint32_t count = 0;
  BlobReader(*cursor, 4).peek_at(0, &count);
  BlobReader entries(*cursor, 8 + 16 * static_cast<size_t>(count));
  TensorInfoList_V2P1* l = nullptr;
  if (!entries.view_at(0, &l)) return nullptr;
  entries.seek(entries.size());
  uint8_t* p = entries.here();
  for (uint32_t i = 0; i < l->count; ++i) {
    const char* name = reinterpret_cast<const char*>(p);
    BlobReader name_slot(p, round8(strlen(name) + 1));
    l->entries[i].name = name;
    name_slot.seek(name_slot.size());
    p = name_slot.here();
    uint32_t flags = 0;
    BlobReader(p, 12).peek_at(8, &flags);
    if (flags & TENSOR_FLAG_BINARY_TENSOR)
      l->entries[i].tensor = reinterpret_cast<Tensor_V2P1*>(binarytensor_load_v2p1(&p));
    else
      l->entries[i].tensor = tensor_load_v2p1(&p);
    QUILL_ASSERT_TEXT(IS_ALIGNED(p, 8), "IS_ALIGNED(buffer, 8)");
  }
  *cursor = p;
  return l;
}

TensorInfoPList_V2P1* network_get_outputs_v2p1(const Network_V2P1* net) { return net ? net->outputs : nullptr; }

TensorInfo_V2P1* network_get_tensor_info_v2p1(const Network_V2P1* net, int32_t i) {
  if (!net || !net->tensor_infos || i < 0 || static_cast<uint32_t>(i) >= net->tensor_infos->count) return nullptr;
  return &net->tensor_infos->entries[i];
}

int32_t network_reformat_tensors_v2p1(Network_V2P1*) { return 0; }
