// copy_tensor (both revisions) and the two-input layer record's constructor and loader step.
#include "quill/core/tensor_copy.h"

#include <cstring>

#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace {

uint64_t size_u64(const Tensor* t) { return tensor_size_u64(t); }
uint64_t size_u64(const Tensor_V2P1* t) { return tensor_size_u64_v2p1(t); }

// Every 4-byte type other than FLOAT32 is read as a signed 32-bit integer, then converted to
// float.
float read_elem4(const void* data, int64_t i, int32_t data_type) {
  if (data_type == DATATYPE_FLOAT32) return static_cast<const float*>(data)[i];
  return static_cast<float>(static_cast<const int32_t*>(data)[i]);
}

// Copies what fits: a source longer than the room after `offset` is cut at dst's end. A
// destination with smaller elements than the source (no caller narrows) gets nothing.
template <class T>
void copy_core(T* dst, const T* src, int32_t offset) {
  if (!dst || !src || IS_BINARY_TENSOR(dst) || IS_BINARY_TENSOR(src)) return;  // bits, not elements
  int64_t n = src->num_elems;
  // Computed in 64 bits and signed: an offset past dst's end gives a negative room rather than a
  // huge count.
  const int64_t room = static_cast<int64_t>(dst->num_elems) - offset;
  // A failed check reports and the copy goes on shortened. With 10 elements in dst, offset 8 and 5
  // in src, room is 2 and so n becomes 2.
  if (!QUILL_ASSERT_TEXT(room >= n, "dst->num_elems >= dst_offset + src->num_elems")) n = room;
  if (!QUILL_ASSERT_TEXT(dst->elem_size <= src->elem_size, "dst->elem_size <= src->elem_size")) return;
  if (!QUILL_ASSERT_TEXT(dst->elem_size == src->elem_size, "dst->elem_size == src->elem_size")) return;
  const int32_t es = dst->elem_size;
  // A negative offset enlarges room and so passes the check above; it has to stop here, before it
  // reaches the pointer arithmetic. Requiring es > 0 also protects the divisions below.
  if (offset < 0 || n <= 0 || es <= 0 || !dst->data || !src->data) return;
  // The destination's element count is bounded by its buffer as well (a shape set after
  // planning may claim more elements than the planned bytes hold).
  const int64_t cap = static_cast<int64_t>(size_u64(dst) / static_cast<uint64_t>(es));
  if (offset >= cap) return;
  if (n > cap - offset) n = cap - offset;
  // The source count is bounded by its own dims[0] * strides[0] bytes too, so a num_elems larger
  // than that cannot cause a read past them.
  const int64_t src_cap = static_cast<int64_t>(size_u64(src) / static_cast<uint64_t>(es));
  if (n > src_cap) n = src_cap;
  uint8_t* d = static_cast<uint8_t*>(dst->data) + static_cast<int64_t>(offset) * es;
  // Only the source's step enters the result: an int32 element 6 with step_size 0.5 is stored as
  // the float 3.0. A difference in step_size_q alone also selects this path.
  if (es == 4 && (dst->step_size != src->step_size || dst->step_size_q != src->step_size_q)) {
    const float s = static_cast<float>(src->step_size);
    const int32_t type = static_cast<int32_t>(src->data_type);
    float* df = reinterpret_cast<float*>(d);
    for (int64_t i = 0; i < n; ++i) df[i] = read_elem4(src->data, i, type) * s;
  } else {
    // memmove, because the two tensors may share a buffer and overlap.
    memmove(d, src->data, static_cast<size_t>(n) * es);
  }
}

}  // namespace

void copy_tensor(Tensor* dst, const Tensor* src, int32_t offset) { copy_core(dst, src, offset); }
void copy_tensor_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src, int32_t offset) { copy_core(dst, src, offset); }

BinaryLayer* binary_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type) {
  if (!QUILL_ASSERT(size)) return nullptr;
  // Size query: a null or too small buffer gets the needed byte count in *size and a null result,
  // so the caller can allocate and call again.
  if (!buffer || *size < sizeof(BinaryLayer)) {
    *size = sizeof(BinaryLayer);
    return nullptr;
  }
  memset(buffer, 0, sizeof(BinaryLayer));
  layer_new(buffer, size, flags, type);  // logs a size that is not a multiple of 8
  *size = sizeof(BinaryLayer);
  // The stored size must cover `b` as well as the header: 48 + 8 = 56 bytes.
  static_cast<Layer*>(buffer)->size = sizeof(BinaryLayer);
  return static_cast<BinaryLayer*>(buffer);
}

BinaryLayer* binary_attach(BlobReader& record, LayerOp init, LayerOp forward) {
  Layer* layer = layer_attach(record, init, forward, nullptr);
  BinaryLayer* b = nullptr;
  if (!layer || !record.view_at(0, &b)) return nullptr;  // no room for the reference
  // Reports a missing second input without stopping the load.
  QUILL_ASSERT(layer_get_input_count(layer) >= 2);
  b->b = layer_get_input(layer, 1);
  return b;
}

BinaryLayer* binary_load(uint8_t** cursor, LayerOp init, LayerOp forward) {
  BlobReader r = layer_record_reader(*cursor);
  // The attach step takes the reader by reference and moves it, so the cursor can be updated only
  // afterwards. It is updated even when the result is null.
  BinaryLayer* b = binary_attach(r, init, forward);
  *cursor = r.here();
  return b;
}

BinaryLayer_V2P1* binary_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t word) {
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!buffer || *size < sizeof(BinaryLayer_V2P1)) {
    *size = sizeof(BinaryLayer_V2P1);
    return nullptr;
  }
  memset(buffer, 0, sizeof(BinaryLayer_V2P1));
  layer_new_v2p1(buffer, size, flags, type, word);
  *size = sizeof(BinaryLayer_V2P1);
  static_cast<Layer_V2P1*>(buffer)->size = sizeof(BinaryLayer_V2P1);
  return static_cast<BinaryLayer_V2P1*>(buffer);
}

BinaryLayer_V2P1* binary_attach_v2p1(BlobReader& record, LayerDesc_V2P1* desc, LayerOp_V2P1 init,
                                     LayerOp_V2P1 forward) {
  Layer_V2P1* layer = layer_attach_v2p1(record, desc, init, forward, nullptr);
  BinaryLayer_V2P1* b = nullptr;
  if (!layer || !record.view_at(0, &b)) return nullptr;
  // Without a descriptor the list is null; the lookup below then returns null, as it does for a
  // list with fewer than two entries, and `b` stays null.
  const TensorInfoPList_V2P1* info_inputs = desc ? desc->inputs : nullptr;
  QUILL_ASSERT_TEXT(info_inputs && info_inputs->count >= 2, "info->inputs->count >= 2");
  b->b = tensor_info_p_get_v2p1(info_inputs, 1);
  return b;
}

BinaryLayer_V2P1* binary_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc, LayerOp_V2P1 init, LayerOp_V2P1 forward) {
  BlobReader r = layer_record_reader(*cursor);
  BinaryLayer_V2P1* b = binary_attach_v2p1(r, desc, init, forward);
  *cursor = r.here();
  return b;
}
