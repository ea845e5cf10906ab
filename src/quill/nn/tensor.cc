// Tensor records of the current revision: construction, loading in place, buffer attachment,
// zeroing with the zero point, shape helpers; and the integer lists shared by both revisions.
#include "quill/nn/tensor.h"

#include <cstring>

#include "quill/nn/quill_assert.h"
#include "quill/nn/tensor_core.h"

namespace {

// Bytes per element, indexed by type code minus 1; 8 and 9 are listed as 1 but not accepted.
constexpr uint8_t kTypeBytes[13] = {4, 1, 1, 2, 2, 4, 8, 1, 1, 2, 8, 4, 8};

// Rounds p up to a multiple of a. The outer modulo keeps an aligned pointer where it is: with a =
// 8, an address ending in 3 moves by 5, while a multiple of 8 gives (8 - 0) % 8 = 0.
uint8_t* align_ptr(uint8_t* p, uintptr_t a) {
  return p + (a - reinterpret_cast<uintptr_t>(p) % a) % a;
}

}  // namespace

// Returns 0 for a code that is not accepted, which includes 8 and 9 although the table has entries
// for them; code 12 reads index 11 and gives 4.
uint32_t tensor_type_size(int32_t data_type) {
  if (data_type < 1 || data_type > 13 || data_type == 8 || data_type == 9) return 0;
  return kTypeBytes[data_type - 1];
}

// Works in two passes: a null buffer yields the size needed, a second call writes the record. The
// same total also comes back when the buffer is too small and nothing was written, so the caller
// must compare the result with buffer_len.
uint32_t tensor_new(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                    const int32_t* src_strides, int32_t data_type, const void* src) {
  const tensor_core::NewPlan p = tensor_core::plan_new<Tensor>(flags, ndim, dims, data_type);
  if (!p.ok) return 0xFFFFFFFFu;  // no record can hold it; larger than any buffer
  const uint32_t total = static_cast<uint32_t>(p.total);
  if (!buffer) return total;
  if ((flags & TENSOR_FLAG_NO_STORAGE) && buffer_len < kTensorHeaderBytes) return total;
  if (!QUILL_ASSERT_TEXT(buffer_len >= total, "buffer_len>=total")) return total;
  // Clearing the whole record first gives every field not set below, the data pointer included, a
  // zero value.
  memset(buffer, 0, total);
  Tensor* t = static_cast<Tensor*>(buffer);
  t->size = total;
  t->flags = flags;
  t->elem_size = p.elem;
  t->data_type = static_cast<uint32_t>(data_type) & 0xFF;
  t->padding_size = (flags & TENSOR_FLAG_ALIGN_128) && !(flags & TENSOR_FLAG_NO_STORAGE) ? kTensorAlignPadding : 0;
  t->step_size = 1;
  t->conv_scale = 1;
  tensor_core::set_dimension(t, ndim, dims, nullptr);
  // A rank of zero describes a single value, so the count is set by hand after set_dimension.
  if (ndim == 0) t->num_elems = 1;
  if (src && !(flags & TENSOR_FLAG_NO_STORAGE) && p.elem != 0) {
    uint8_t* at = static_cast<uint8_t*>(buffer) + kTensorHeaderBytes + t->padding_size;
    bool same = true;
    // With null src_strides the loop never runs and the source counts as packed like the record,
    // which selects the plain memcpy.
    for (int32_t i = 0; src_strides && i < ndim; ++i) same = same && src_strides[i] == t->strides[i];
    if (same) {
      memcpy(at, src, p.num * p.elem);
    } else {
      // The data pointer is set only for the strided copy and cleared again, so both copy paths
      // leave a record with null data.
      t->data = at;
      tensor_copy_data(t, src, src_strides);
      t->data = nullptr;
    }
  }
  return total;
}

// Uses the record where it lies: the result points into the caller's buffer, which must outlive
// it. The cursor moves by the stored size, so that field has to span everything up to the next
// record.
Tensor* tensor_load(uint8_t** cursor) {
  QUILL_ASSERT_TEXT(IS_ALIGNED(*cursor, 8u), "IS_ALIGNED(*buffer_double_ptr, 8u)");
  Tensor* tensor = reinterpret_cast<Tensor*>(*cursor);
  QUILL_ASSERT(!IS_BINARY_TENSOR(tensor));
  QUILL_ASSERT(tensor->ndim > 0);
  // A leading extent of 0 is accepted only together with an element count of 0.
  QUILL_ASSERT((tensor->dims[0] > 0) || (tensor->num_elems == 0 && tensor->dims[0] == 0));
  tensor_core::fix_data(tensor);
  tensor->run_counter = 0;
  *cursor += tensor->size;
  return tensor;
}

void tensor_init(Tensor* t) { t->run_counter = 0; }

uint64_t tensor_size_u64(const Tensor* t) { return tensor_core::size_u64(t); }

uint32_t tensor_size(const Tensor* tensor) {
  if (!QUILL_ASSERT(tensor)) return 0;
  QUILL_ASSERT(!IS_BINARY_TENSOR(tensor));
  const uint64_t s = tensor_core::size_u64(tensor);
  // Saturates instead of truncating: 0x100000010 bytes would otherwise be reported as 16.
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// Only places the data; a pending zero fill stays pending until tensor_finish_zero_fill runs. On
// failure it returns 1 with the tensor and the cursor unchanged.
int32_t tensor_attach_deferred(Tensor* t, uint8_t** cursor, uint32_t available) {
  uint8_t* pos = *cursor;
  uint8_t* p = align_ptr(pos, (t->flags & TENSOR_FLAG_ALIGN_128) ? 128 : 8);
  const uint64_t pad = static_cast<uint64_t>(p - pos);
  const uint64_t ts = tensor_core::size_u64(t);
  // Testing the padding first keeps the subtraction from wrapping. With pad 5 and available 100, a
  // tensor of 95 bytes fits and one of 96 does not.
  if (pad > available || ts > available - pad) return 1;
  t->data = p;
  *cursor = p + ts;
  return 0;
}

void tensor_finish_zero_fill(Tensor* t) {
  if ((t->flags & TENSOR_FLAG_ZERO_PENDING) && t->data) tensor_set_zero(t);
}

int32_t tensor_set_buffer(Tensor* t, uint8_t** cursor, uint32_t available) {
  if (tensor_attach_deferred(t, cursor, available) != 0) return 1;
  tensor_finish_zero_fill(t);
  return 0;
}

// A call before storage is attached only records the request in the flag, and
// tensor_finish_zero_fill carries it out later.
void tensor_set_zero(Tensor* t) {
  if (!t->data) {
    t->flags |= TENSOR_FLAG_ZERO_PENDING;
    return;
  }
  t->flags &= ~TENSOR_FLAG_ZERO_PENDING;
  const uint64_t ts = tensor_core::size_u64(t);
  if (t->zero == 0) {
    memset(t->data, 0, ts);
    return;
  }
  uint64_t n = t->num_elems;
  const int16_t z = t->zero;
  switch (t->data_type) {
    case 2:
    case 3: {
      // The count is capped by the storage size here and in the wider cases below, so the fill
      // stays inside the buffer; it runs over consecutive elements and ignores strides.
      if (n > ts) n = ts;
      memset(t->data, static_cast<uint8_t>(z), n);
      break;
    }
    case 4:
    case 5: {
      if (n > ts / 2) n = ts / 2;
      int16_t* d = static_cast<int16_t*>(t->data);
      for (uint64_t i = 0; i < n; ++i) d[i] = z;
      break;
    }
    case 6:
    case 12: {
      if (n > ts / 4) n = ts / 4;
      int32_t* d = static_cast<int32_t*>(t->data);
      // The 16-bit zero point is sign-extended, so -3 is stored as a 32-bit -3.
      for (uint64_t i = 0; i < n; ++i) d[i] = z;
      break;
    }
    default:
      QUILL_ASSERT_TEXT(false, "0");
  }
}

void tensor_copy_data(Tensor* t, const void* src, const int32_t* src_strides) {
  tensor_core::copy_data(t, src, src_strides ? src_strides : t->strides);
}

void tensor_set_dimension(Tensor* t, int32_t ndim, const int32_t* dims, const int32_t* strides) {
  tensor_core::set_dimension(t, ndim, dims, strides);
}

void tensor_copy_dimension(Tensor* dst, const Tensor* src) {
  // Source strides are reused only when both element sizes agree; otherwise null is passed, as
  // tensor_new does.
  tensor_core::set_dimension(dst, src->ndim, src->dims, dst->elem_size == src->elem_size ? src->strides : nullptr);
}

int32_t is_same_dimension(const Tensor* a, const Tensor* b) { return tensor_core::is_same(a, b); }

void expand_tensor_strides(const Tensor* t, int32_t n, int32_t* out) { tensor_core::expand_strides(t, n, out); }

// An empty list gives 1. The product is formed in 64 bits, but only its low 32 bits are returned.
int32_t dims_size(int32_t n, const int32_t* dims) {
  int64_t p = 1;
  for (int32_t i = 0; i < n; ++i) p *= dims[i];
  return static_cast<int32_t>(p);
}

bool tensor_record_valid(const Tensor* t) { return tensor_core::record_valid(t); }

// ---- Integer lists ----

Int16List* int16_list_new(uint8_t** cursor) {
  // Both list kinds start with the same 8-byte header, so one constructor serves both.
  return reinterpret_cast<Int16List*>(int32_list_new(cursor));
}

// The cursor ends just past the header, so no room is set aside for items; the caller has to
// reserve it before appending.
Int32List* int32_list_new(uint8_t** cursor) {
  uint8_t* p = align_ptr(*cursor, 8);
  Int32List* l = reinterpret_cast<Int32List*>(p);
  l->count = 0;
  l->pad = 0;
  *cursor = p + 8;
  return l;
}

void int16_list_append(Int16List* list, int16_t v) { list->items[list->count++] = v; }
void int32_list_append(Int32List* list, int32_t v) { list->items[list->count++] = v; }

// Removes the first match only and keeps the order of the rest: taking 7 from 5, 7, 9 leaves 5, 9.
// A result of -1 means not found, but is also what removing a stored -1 returns.
int32_t int32_list_remove(Int32List* list, int32_t v) {
  for (uint32_t i = 0; i < list->count; ++i) {
    if (list->items[i] != v) continue;
    for (uint32_t j = i + 1; j < list->count; ++j) list->items[j - 1] = list->items[j];
    --list->count;
    return v;
  }
  return -1;
}

// Not rounded, unlike the step int32_list_load takes: three items give 20 here and 24 there. A
// null list counts as an empty one.
uint32_t int32_list_size(const Int32List* list) { return list ? 8 + 4 * list->count : 8; }

// Steps over the header and items rounded up to 8 bytes, so what follows stays aligned: three
// items take 14 bytes and the cursor moves 16.
Int16List* int16_list_load(uint8_t** cursor) {
  Int16List* l = reinterpret_cast<Int16List*>(*cursor);
  *cursor += tensor_core::round_up(8 + 2ull * l->count, 8);
  return l;
}

Int32List* int32_list_load(uint8_t** cursor) {
  Int32List* l = reinterpret_cast<Int32List*>(*cursor);
  *cursor += tensor_core::round_up(8 + 4ull * l->count, 8);
  return l;
}

bool tensor_shape_valid(const Tensor* t) { return tensor_core::shape_valid(t); }
