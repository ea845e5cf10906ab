// Tensor records of revision 2.1 (112-byte header): construction, loading in place, buffer
// attachment (zeroing always writes zero bytes), shape helpers and tensor-info lookups.
#include <cstring>

#include "quill/core/quill_assert.h"
#include "quill/core/tensor.h"
#include "quill/core/tensor_core.h"

uint32_t tensor_new_v2p1(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                         const int32_t* src_strides, int32_t data_type, const void* src) {
  return tensor_core::new_record<Tensor_V2P1>(buffer, buffer_len, flags, ndim, dims, src_strides, data_type, src);
}

Tensor_V2P1* tensor_load_v2p1(uint8_t** cursor) { return tensor_core::load<Tensor_V2P1>(cursor); }

Tensor_V2P1* tensor_load_record_v2p1(BlobReader& record) { return tensor_core::load_record<Tensor_V2P1>(record); }

void tensor_init_v2p1(Tensor_V2P1* t) { t->run_counter = 0; }

uint64_t tensor_size_u64_v2p1(const Tensor_V2P1* t) { return tensor_core::size_u64(t); }

uint32_t tensor_size_v2p1(const Tensor_V2P1* tensor) { return tensor_core::size_u32(tensor); }

int32_t tensor_attach_deferred_v2p1(Tensor_V2P1* t, uint8_t** cursor, uint32_t available) {
  return tensor_core::attach_deferred(t, cursor, available);
}

void tensor_finish_zero_fill_v2p1(Tensor_V2P1* t) { tensor_core::finish_zero_fill(t); }

int32_t tensor_set_buffer_v2p1(Tensor_V2P1* t, uint8_t** cursor, uint32_t available) {
  return tensor_core::set_buffer(t, cursor, available);
}

void tensor_set_zero_v2p1(Tensor_V2P1* t) { tensor_core::set_zero(t); }

void tensor_copy_data_v2p1(Tensor_V2P1* t, const void* src, const int32_t* src_strides) {
  tensor_core::copy_data(t, src, src_strides ? src_strides : t->strides);
}

void tensor_set_dimension_v2p1(Tensor_V2P1* t, int32_t ndim, const int32_t* dims, const int32_t* strides) {
  tensor_core::set_dimension(t, ndim, dims, strides);
}

void tensor_copy_dimension_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src) { tensor_core::copy_dimension(dst, src); }

int32_t is_same_dimension_v2p1(const Tensor_V2P1* a, const Tensor_V2P1* b) { return tensor_core::is_same(a, b); }

void expand_tensor_strides_v2p1(const Tensor_V2P1* t, int32_t n, int32_t* out) {
  tensor_core::expand_strides(t, n, out);
}

bool tensor_record_valid_v2p1(const Tensor_V2P1* t) { return tensor_core::record_valid(t); }

Tensor_V2P1* tensor_info_p_get_v2p1(const TensorInfoPList_V2P1* list, int32_t i) {
  if (!list || i < 0 || static_cast<uint32_t>(i) >= list->count || !list->plist[i]) return nullptr;
  return list->plist[i]->tensor;
}

// The first entry whose name is strictly longer than `name` and ends with it; failing that, an
// entry whose name is exactly `name` (which the suffix rule alone would never find). The names
// were checked at load to end inside the network, so strlen stays there.
Tensor_V2P1* tensor_info_p_find_v2p1(const TensorInfoPList_V2P1* list, const char* name) {
  const size_t n = name ? strlen(name) : 0;
  Tensor_V2P1* exact = nullptr;
  bool have_exact = false;
  for (uint32_t i = 0; list && name && i < list->count; ++i) {
    const TensorInfo_V2P1* e = list->plist[i];
    if (!e || !e->name) continue;
    const size_t m = strlen(e->name);
    if (m > n && memcmp(e->name + (m - n), name, n) == 0) return e->tensor;
    if (m == n && !have_exact && memcmp(e->name, name, n) == 0) {
      exact = e->tensor;
      have_exact = true;
    }
  }
  if (have_exact) return exact;
  QUILL_ASSERT_TEXT(false, "0");
  return nullptr;
}

bool tensor_shape_valid_v2p1(const Tensor_V2P1* t) { return tensor_core::shape_valid(t); }
