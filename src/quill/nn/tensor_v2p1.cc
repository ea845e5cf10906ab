// Tensor records of revision 2.1 (112-byte header): construction, loading in place, buffer
// attachment (zeroing always writes zero bytes), shape helpers and tensor-info lookups.
#include <cstring>

#include "quill/nn/quill_assert.h"
#include "quill/nn/tensor.h"
#include "quill/nn/tensor_core.h"

namespace {

// The distance to the next multiple of a, with the outer modulo turning a full step into 0: for a
// = 128, a remainder of 100 adds 28 and a remainder of 0 adds nothing.
uint8_t* align_ptr(uint8_t* p, uintptr_t a) {
  return p + (a - reinterpret_cast<uintptr_t>(p) % a) % a;
}

}  // namespace

// Call it with a null buffer to learn the size, then again with storage. The size is returned on
// success and on a short buffer alike, and 0xFFFFFFFF when no record can be planned, so success
// shows only by comparing against buffer_len.
uint32_t tensor_new_v2p1(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                         const int32_t* src_strides, int32_t data_type, const void* src) {
  const tensor_core::NewPlan p = tensor_core::plan_new<Tensor_V2P1>(flags, ndim, dims, data_type);
  if (!p.ok) return 0xFFFFFFFFu;
  const uint32_t total = static_cast<uint32_t>(p.total);
  if (!buffer) return total;
  // A record without storage whose buffer cannot hold even the header gets the size back without
  // tripping the assertion below.
  if ((flags & TENSOR_FLAG_NO_STORAGE) && buffer_len < kTensorHeaderBytesV2P1) return total;
  if (!QUILL_ASSERT_TEXT(buffer_len >= total, "buffer_len>=total")) return total;
  memset(buffer, 0, total);
  Tensor_V2P1* t = static_cast<Tensor_V2P1*>(buffer);
  t->size = total;
  t->flags = flags;
  t->elem_size = static_cast<int32_t>(p.elem);
  t->data_type = data_type;
  // Alignment padding is reserved only when the elements live inside the record; without storage,
  // the alignment is applied by tensor_attach_deferred_v2p1.
  t->padding_size = (flags & TENSOR_FLAG_ALIGN_128) && !(flags & TENSOR_FLAG_NO_STORAGE) ? kTensorAlignPadding : 0;
  t->step_size = 1;
  t->reserved1 = 1;
  tensor_core::set_dimension(t, ndim, dims, nullptr);
  if (ndim == 0) t->num_elems = 1;
  if (src && !(flags & TENSOR_FLAG_NO_STORAGE) && p.elem != 0) {
    uint8_t* at = static_cast<uint8_t*>(buffer) + kTensorHeaderBytesV2P1 + t->padding_size;
    bool same = true;
    // Any stride that differs from the record's own rules out the block copy; null src_strides
    // means identical layout.
    for (int32_t i = 0; src_strides && i < ndim; ++i) same = same && src_strides[i] == t->strides[i];
    if (same) {
      memcpy(at, src, p.num * p.elem);
    } else {
      t->data = at;
      tensor_copy_data_v2p1(t, src, src_strides);
      // The address was needed only during the copy; a finished record carries null data on either
      // path.
      t->data = nullptr;
    }
  }
  return total;
}

// The returned tensor is the buffer itself, not a copy, and the cursor advances by the record's
// stored size to reach whatever follows it.
Tensor_V2P1* tensor_load_v2p1(uint8_t** cursor) {
  QUILL_ASSERT_TEXT(IS_ALIGNED(*cursor, 8), "IS_ALIGNED(*buffer_double_ptr, 8)");
  Tensor_V2P1* tensor = reinterpret_cast<Tensor_V2P1*>(*cursor);
  QUILL_ASSERT(tensor->ndim > 0);
  QUILL_ASSERT((tensor->dims[0] > 0) || (tensor->num_elems == 0 && tensor->dims[0] == 0));
  tensor_core::fix_data(tensor);
  // The counter starts from zero on each load, whatever value was stored.
  tensor->run_counter = 0;
  *cursor += tensor->size;
  return tensor;
}

void tensor_init_v2p1(Tensor_V2P1* t) { t->run_counter = 0; }

uint64_t tensor_size_u64_v2p1(const Tensor_V2P1* t) { return tensor_core::size_u64(t); }

uint32_t tensor_size_v2p1(const Tensor_V2P1* tensor) {
  if (!QUILL_ASSERT(tensor)) return 0;
  QUILL_ASSERT(!IS_BINARY_TENSOR(tensor));
  const uint64_t s = tensor_core::size_u64(tensor);
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// Aligns to 128 or 8 bytes, then claims the tensor's size from the cursor. Nothing is changed when
// it returns 1, and the fill is left to tensor_finish_zero_fill_v2p1.
int32_t tensor_attach_deferred_v2p1(Tensor_V2P1* t, uint8_t** cursor, uint32_t available) {
  uint8_t* pos = *cursor;
  uint8_t* p = align_ptr(pos, (t->flags & TENSOR_FLAG_ALIGN_128) ? 128 : 8);
  const uint64_t pad = static_cast<uint64_t>(p - pos);
  const uint64_t ts = tensor_core::size_u64(t);
  // Ordered so that available - pad is evaluated only when it cannot go below zero.
  if (pad > available || ts > available - pad) return 1;
  t->data = p;
  *cursor = p + ts;
  return 0;
}

void tensor_finish_zero_fill_v2p1(Tensor_V2P1* t) {
  if ((t->flags & TENSOR_FLAG_ZERO_PENDING) && t->data) tensor_set_zero_v2p1(t);
}

// Attaching must come first, because the pending fill writes through the data pointer it sets.
int32_t tensor_set_buffer_v2p1(Tensor_V2P1* t, uint8_t** cursor, uint32_t available) {
  if (tensor_attach_deferred_v2p1(t, cursor, available) != 0) return 1;
  tensor_finish_zero_fill_v2p1(t);
  return 0;
}

// Without data the request is remembered in the flags; with data the flag is dropped and the full
// storage size is cleared, independent of the element type.
void tensor_set_zero_v2p1(Tensor_V2P1* t) {
  if (!t->data) {
    t->flags |= TENSOR_FLAG_ZERO_PENDING;
    return;
  }
  t->flags &= ~TENSOR_FLAG_ZERO_PENDING;
  memset(t->data, 0, tensor_core::size_u64(t));
}

void tensor_copy_data_v2p1(Tensor_V2P1* t, const void* src, const int32_t* src_strides) {
  tensor_core::copy_data(t, src, src_strides ? src_strides : t->strides);
}

void tensor_set_dimension_v2p1(Tensor_V2P1* t, int32_t ndim, const int32_t* dims, const int32_t* strides) {
  tensor_core::set_dimension(t, ndim, dims, strides);
}

void tensor_copy_dimension_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src) {
  // Differing element sizes pass null in place of the source strides, so strides are never carried
  // over between them.
  tensor_core::set_dimension(dst, src->ndim, src->dims, dst->elem_size == src->elem_size ? src->strides : nullptr);
}

int32_t is_same_dimension_v2p1(const Tensor_V2P1* a, const Tensor_V2P1* b) { return tensor_core::is_same(a, b); }

void expand_tensor_strides_v2p1(const Tensor_V2P1* t, int32_t n, int32_t* out) {
  tensor_core::expand_strides(t, n, out);
}

bool tensor_record_valid_v2p1(const Tensor_V2P1* t) { return tensor_core::record_valid(t); }

// Returns null quietly for a null list, an index outside 0 to count - 1 or an empty slot, whereas
// the lookup by name asserts when it finds nothing.
Tensor_V2P1* tensor_info_p_get_v2p1(const TensorInfoPList_V2P1* list, int32_t i) {
  if (!list || i < 0 || static_cast<uint32_t>(i) >= list->count || !list->plist[i]) return nullptr;
  return list->plist[i]->tensor;
}

Tensor_V2P1* tensor_info_p_find_v2p1(const TensorInfoPList_V2P1* list, const char* name) {
  const size_t n = name ? strlen(name) : 0;
  for (uint32_t i = 0; list && name && i < list->count; ++i) {
    const TensorInfo_V2P1* e = list->plist[i];
    if (!e || !e->name) continue;
    const size_t m = strlen(e->name);
    // Matches the end of the entry's name and needs at least one character before it: "weight"
    // finds "fc/weight" by comparing from offset 3, but not an entry named exactly "weight". The
    // first match in list order wins, and an empty name matches the first entry with a non-empty
    // one.
    if (m > n && memcmp(e->name + (m - n), name, n) == 0) return e->tensor;
  }
  // Also reached with a null list or name, since the loop condition then fails at once.
  QUILL_ASSERT_TEXT(false, "0");
  return nullptr;
}

bool tensor_shape_valid_v2p1(const Tensor_V2P1* t) { return tensor_core::shape_valid(t); }
