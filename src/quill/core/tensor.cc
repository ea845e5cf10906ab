// Tensor records of the current revision: construction, loading in place, buffer attachment,
// zeroing with the zero point, shape helpers; and the integer lists shared by both revisions.
#include "quill/core/tensor.h"


#include "quill/core/tensor_core.h"

namespace {

// Bytes per element, indexed by type code minus 1; 8 and 9 are listed as 1 but not accepted.
constexpr uint8_t kTypeBytes[13] = {4, 1, 1, 2, 2, 4, 8, 1, 1, 2, 8, 4, 8};

}  // namespace

uint32_t tensor_type_size(int32_t data_type) {
  // Rejected codes return before the table is touched, so the index stays within 0 to 12. The
  // negative bit-packed codes also give 0. Code 5 (int16) reads entry 4 and gives 2.
  if (data_type < 1 || data_type > 13 || data_type == 8 || data_type == 9) return 0;
  return kTypeBytes[data_type - 1];
}

uint32_t tensor_new(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                    const int32_t* src_strides, int32_t data_type, const void* src) {
  return tensor_core::new_record<Tensor>(buffer, buffer_len, flags, ndim, dims, src_strides, data_type, src);
}

Tensor* tensor_load(uint8_t** cursor) { return tensor_core::load<Tensor>(cursor); }

Tensor* tensor_load_record(BlobReader& record) { return tensor_core::load_record<Tensor>(record); }

// Only the counter is reset; shape, flags and data pointer stay as they are.
void tensor_init(Tensor* t) { t->run_counter = 0; }

uint64_t tensor_size_u64(const Tensor* t) { return tensor_core::size_u64(t); }

uint32_t tensor_size(const Tensor* tensor) { return tensor_core::size_u32(tensor); }

int32_t tensor_attach_deferred(Tensor* t, uint8_t** cursor, uint32_t available) {
  return tensor_core::attach_deferred(t, cursor, available);
}

void tensor_finish_zero_fill(Tensor* t) { tensor_core::finish_zero_fill(t); }

int32_t tensor_set_buffer(Tensor* t, uint8_t** cursor, uint32_t available) {
  return tensor_core::set_buffer(t, cursor, available);
}

void tensor_set_zero(Tensor* t) { tensor_core::set_zero(t); }

void tensor_copy_data(Tensor* t, const void* src, const int32_t* src_strides) {
  // With null strides the source is read as laid out like the tensor itself.
  tensor_core::copy_data(t, src, src_strides ? src_strides : t->strides);
}

void tensor_set_dimension(Tensor* t, int32_t ndim, const int32_t* dims, const int32_t* strides) {
  tensor_core::set_dimension(t, ndim, dims, strides);
}

void tensor_copy_dimension(Tensor* dst, const Tensor* src) { tensor_core::copy_dimension(dst, src); }

int32_t is_same_dimension(const Tensor* a, const Tensor* b) { return tensor_core::is_same(a, b); }

void expand_tensor_strides(const Tensor* t, int32_t n, int32_t* out) { tensor_core::expand_strides(t, n, out); }

int32_t dims_size(int32_t n, const int32_t* dims) {
  // An empty list (n of 0) gives 1, and a zero dimension gives 0. The product is formed in 64 bits
  // but narrowed on return, so it must fit in int32_t; {2, 3, 4} gives 24.
  int64_t p = 1;
  for (int32_t i = 0; i < n; ++i) p *= dims[i];
  return static_cast<int32_t>(p);
}

bool tensor_record_valid(const Tensor* t) { return tensor_core::record_valid(t); }

// ---- Integer lists ----

Int16List* int16_list_new(uint8_t** cursor) {
  // Both list types have the same 8-byte header and differ only in item width, so an empty list is
  // built the same way.
  return reinterpret_cast<Int16List*>(int32_list_new(cursor));
}

Int32List* int32_list_new(uint8_t** cursor) {
  // The header starts at the aligned address: a cursor at 13 puts it at 16 and moves on to 24, the
  // first item. Appending does not move the cursor, so the caller must step past the items.
  uint8_t* p = tensor_core::align_ptr(*cursor, 8);
  Int32List* l = reinterpret_cast<Int32List*>(p);
  l->count = 0;
  l->pad = 0;
  *cursor = p + 8;
  return l;
}

void int16_list_append(Int16List* list, int16_t v) { list->items[list->count++] = v; }
void int32_list_append(Int32List* list, int32_t v) { list->items[list->count++] = v; }

int32_t int32_list_remove(Int32List* list, int32_t v) {
  for (uint32_t i = 0; i < list->count; ++i) {
    if (list->items[i] != v) continue;
    // Closes the gap so that order is kept. Only the first match goes: removing 7 from {4, 7, 7,
    // 9} leaves {4, 7, 9}.
    for (uint32_t j = i + 1; j < list->count; ++j) list->items[j - 1] = list->items[j];
    --list->count;
    return v;
  }
  return -1;
}

// This size is not rounded: three items give 20, while loading the same list steps 24 bytes.
uint32_t int32_list_size(const Int32List* list) { return list ? 8 + 4 * list->count : 8; }

namespace {

// A stored list in place: its count sizes it (header and items, rounded to 8).
template <class List, class Item>
List* list_load(uint8_t** cursor) {
  uint32_t count = 0;
  BlobReader(*cursor, 4).peek_at(0, &count);
  // The limit comes from the list's own count, so the caller must know that many bytes are there.
  // Three int16 items take 8 + 6 = 14, rounded to 16. The 64-bit product keeps a large count from
  // wrapping.
  BlobReader r(*cursor, tensor_core::round_up(8 + sizeof(Item) * static_cast<uint64_t>(count), 8));
  List* l = nullptr;
  // On failure the cursor stays at the list.
  if (!r.view_at(0, &l)) return nullptr;
  r.seek(r.size());
  *cursor = r.here();
  return l;
}

}  // namespace

Int16List* int16_list_load(uint8_t** cursor) { return list_load<Int16List, int16_t>(cursor); }

Int32List* int32_list_load(uint8_t** cursor) { return list_load<Int32List, int32_t>(cursor); }

bool tensor_shape_valid(const Tensor* t) { return tensor_core::shape_valid(t); }
