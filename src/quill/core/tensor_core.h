// Shape, copy, construction, loading and buffer code shared by the two tensor record layouts
// (tensor.cc, tensor_v2p1.cc hold the exported entry points). The records name their fields
// alike, so one template serves both; the traits give what differs (header size, which flags
// suppress storage, element limit, type fields, load checks, zero-point fill).
#ifndef VOK_QUILL_CORE_TENSOR_CORE_H
#define VOK_QUILL_CORE_TENSOR_CORE_H

#include <cstdint>
#include <cstring>

#include "quill/core/blob_reader.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor.h"

namespace tensor_core {

template <class T>
struct Traits;
template <>
struct Traits<Tensor> {
  static constexpr uint32_t kHeader = kTensorHeaderBytes;
  static constexpr uint32_t kNoDataFlags = TENSOR_FLAG_NO_STORAGE;
  static constexpr uint64_t kMaxElems = (1u << 24) - 1;  // 24-bit field
  static constexpr const char* kLoadAlignedText = "IS_ALIGNED(*buffer_double_ptr, 8u)";
  static constexpr bool kLoadRejectsBinary = true;  // bit-packed records exist only in 2.1
  static constexpr bool kZeroPointFill = true;      // zeroing writes the zero point
  // Type fields written by tensor_new (the record is cleared before).
  static void write_type(Tensor* t, uint32_t elem, int32_t data_type) {
    t->elem_size = elem;
    t->data_type = static_cast<uint32_t>(data_type) & 0xFF;
    t->conv_scale = 1;
  }
};
template <>
struct Traits<Tensor_V2P1> {
  static constexpr uint32_t kHeader = kTensorHeaderBytesV2P1;
  static constexpr uint32_t kNoDataFlags = TENSOR_FLAG_NO_STORAGE | TENSOR_FLAG_NO_DATA_V2P1;
  static constexpr uint64_t kMaxElems = 0x7FFFFFFF;
  static constexpr const char* kLoadAlignedText = "IS_ALIGNED(*buffer_double_ptr, 8)";
  static constexpr bool kLoadRejectsBinary = false;  // the loader routes bit-packed ones apart
  static constexpr bool kZeroPointFill = false;      // zeroing always writes zero bytes
  static void write_type(Tensor_V2P1* t, uint32_t elem, int32_t data_type) {
    t->elem_size = static_cast<int32_t>(elem);
    t->data_type = data_type;
    t->reserved1 = 1;
  }
};

inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

inline uint8_t* align_ptr(uint8_t* p, uintptr_t a) {
  return p + (a - reinterpret_cast<uintptr_t>(p) % a) % a;
}

template <class T>
uint64_t size_u64(const T* t) {
  if (t->ndim < 1 || t->dims[0] < 0 || t->strides[0] < 0) return 0;
  return static_cast<uint64_t>(t->dims[0]) * static_cast<uint64_t>(t->strides[0]);
}

// Sets ndim, dims, strides (given or contiguous) and num_elems. A shape whose element count or
// byte strides do not fit the record's fields becomes an empty one-dimensional shape, so that
// no later size computation wraps.
template <class T>
void set_dimension(T* t, int32_t ndim, const int32_t* dims, const int32_t* strides) {
  if (!QUILL_ASSERT(ndim <= MAX_NDIM) || ndim < 0) return;
  int32_t d[MAX_NDIM] = {0, 0, 0, 0, 0};
  int32_t s[MAX_NDIM] = {0, 0, 0, 0, 0};
  uint64_t n = 1;
  bool ok = true;
  for (int32_t i = 0; i < ndim; ++i) {
    d[i] = dims[i];
    if (d[i] < 0) ok = false;
    else n *= static_cast<uint64_t>(d[i]);
    if (n > Traits<T>::kMaxElems) ok = false;
  }
  if (ok) {
    if (strides) {
      for (int32_t i = 0; i < ndim; ++i) s[i] = strides[i];
    } else if (ndim > 0) {
      uint64_t st = static_cast<uint64_t>(t->elem_size);
      for (int32_t i = ndim - 1; i >= 0; --i) {
        if (st > 0x7FFFFFFF) ok = false;
        s[i] = static_cast<int32_t>(st);
        st *= static_cast<uint64_t>(d[i]);
      }
      if (st > 0x7FFFFFFF) ok = false;
    }
  }
  if (!ok) {
    QUILL_ASSERT_TEXT(false, "num_elems fits the record");
    t->ndim = 1;
    for (int32_t i = 0; i < MAX_NDIM; ++i) t->dims[i] = t->strides[i] = 0;
    t->strides[0] = t->elem_size;
    t->num_elems = 0;
    return;
  }
  t->ndim = ndim;
  for (int32_t i = 0; i < MAX_NDIM; ++i) {
    t->dims[i] = d[i];
    t->strides[i] = s[i];
  }
  t->num_elems = n;
}

// True when dims and strides describe a region whose every element lies inside tensor_size,
// and num_elems contiguous elements fit there too (layers use both views).
template <class T>
bool shape_valid(const T* t) {
  const int32_t nd = t->ndim;
  if (nd < 1 || nd > MAX_NDIM) return false;
  const uint64_t elem = static_cast<uint64_t>(t->elem_size);
  if (elem == 0 || elem > 8) return false;
  uint64_t n = 1, extent = elem;
  for (int32_t i = 0; i < nd; ++i) {
    if (t->dims[i] < 0 || t->strides[i] < 0) return false;
    n *= static_cast<uint64_t>(t->dims[i]);
    if (n > 0x7FFFFFFF) return false;
    if (t->dims[i] > 0) extent += static_cast<uint64_t>(t->dims[i] - 1) * static_cast<uint64_t>(t->strides[i]);
  }
  if (n != static_cast<uint64_t>(t->num_elems)) return false;
  const uint64_t ts = size_u64(t);
  if (ts > 0x7FFFFFFF) return false;
  if (n == 0) return true;
  return extent <= ts && n * elem <= ts;
}

// Record checks before loading: the caller has made sure `size` bytes are readable.
template <class T>
bool record_valid(const T* t) {
  const uint32_t h = Traits<T>::kHeader;
  if (t->size < h || t->size % 8 != 0) return false;
  if (IS_BINARY_TENSOR(t)) return false;
  if (tensor_type_size(static_cast<int32_t>(t->data_type)) != static_cast<uint32_t>(t->elem_size)) return false;
  if (!shape_valid(t)) return false;
  if (t->flags & Traits<T>::kNoDataFlags) return true;
  const int64_t pad = t->padding_size, shift = t->align_shift;
  if (pad < 0 || pad > static_cast<int64_t>(t->size - h)) return false;
  if (shift < 0 || shift > pad || shift > 127) return false;
  // The data must start on a multiple of its element size (the record itself is 8-aligned),
  // or every typed access to it would be misaligned.
  if ((static_cast<int64_t>(h) + pad - shift) % t->elem_size != 0) return false;
  return static_cast<uint64_t>(h) + static_cast<uint64_t>(pad) + size_u64(t) <= t->size;
}

// Data pointer at load: after the padding, less the stored shift; realigned to 128 where the
// record asks for it. The data always sits at round_down(natural, 128), whatever the previous
// load did, so a blob loaded again (at the same or another address) stays consistent.
// `rec` is a reader over exactly the record (its stored size).
template <class T>
void fix_data(T* t, const BlobReader& rec) {
  if (t->flags & Traits<T>::kNoDataFlags) {
    t->data = nullptr;
    return;
  }
  const int32_t pad = t->padding_size;
  int32_t shift = t->align_shift;
  if (shift < 0 || shift > pad || shift > 127) shift = 0;
  const size_t natural_at = Traits<T>::kHeader + static_cast<size_t>(pad);
  uint8_t* natural = rec.at(natural_at);
  uint8_t* data = rec.at(natural_at - static_cast<size_t>(shift));
  if ((t->flags & TENSOR_FLAG_ALIGN_128) && !IS_ALIGNED(data, 128)) {
    if (!QUILL_ASSERT_TEXT(pad >= 128, "tensor->padding_size >= 128")) {
      t->data = data;
      return;
    }
    const size_t down = reinterpret_cast<uintptr_t>(natural) % 128;  // <= 127 < pad: inside the padding
    uint8_t* target = rec.at(natural_at - down);
    if (t->flags & TENSOR_FLAG_MOVABLE_DATA) {
      const uint64_t bytes = static_cast<uint64_t>(t->elem_size) * static_cast<uint64_t>(t->num_elems);
      memmove(target, data, bytes);
    }
    t->align_shift = static_cast<int32_t>(down);
    data = target;
  }
  t->data = data;
}

template <class T>
void copy_data(T* t, const void* src, const int32_t* src_strides) {
  const int32_t nd = t->ndim;
  const int32_t es = t->elem_size;
  if (!t->data || !src || (es != 1 && es != 2 && es != 4 && es != 8) || nd < 0 || nd > MAX_NDIM) return;
  uint8_t* dst = static_cast<uint8_t*>(t->data);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (nd == 0) {
    memcpy(dst, s, es);
    return;
  }
  for (int32_t i = 0; i < nd; ++i)
    if (t->dims[i] <= 0) return;
  int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
  for (;;) {
    int64_t so = 0, d = 0;
    for (int32_t i = 0; i < nd; ++i) {
      so += static_cast<int64_t>(idx[i]) * src_strides[i];
      d += static_cast<int64_t>(idx[i]) * t->strides[i];
    }
    memcpy(dst + d, s + so, es);
    int32_t k = nd - 1;
    while (k >= 0 && ++idx[k] == t->dims[k]) idx[k--] = 0;
    if (k < 0) break;
  }
}

template <class T>
int32_t is_same(const T* a, const T* b) {
  if (!a || !b || a->ndim != b->ndim || a->num_elems != b->num_elems) return 0;
  for (int32_t i = 0; i < static_cast<int32_t>(a->ndim) && i < MAX_NDIM; ++i)
    if (a->dims[i] != b->dims[i]) return 0;
  return 1;
}

template <class T>
void expand_strides(const T* t, int32_t n, int32_t* out) {
  const int32_t nd = t->ndim;
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t d = nd - k;
    out[n - k] = (d >= 0 && d < MAX_NDIM && t->dims[d] != 1) ? t->strides[d] : 0;
  }
}

// Builds a record; shared by tensor_new and tensor_new_v2p1 up to the field writes.
struct NewPlan {
  bool ok;
  uint64_t num;
  uint32_t elem;
  uint64_t total;
};
template <class T>
NewPlan plan_new(uint32_t flags, int32_t ndim, const int32_t* dims, int32_t data_type) {
  NewPlan p{true, 1, tensor_type_size(data_type), 0};
  if (p.elem == 0) QUILL_ASSERT_TEXT(false, "0");
  if (ndim < 0 || ndim > MAX_NDIM) {
    QUILL_ASSERT(ndim <= MAX_NDIM);
    p.ok = false;
    return p;
  }
  for (int32_t i = 0; i < ndim; ++i) {
    if (!dims || dims[i] < 0) {
      p.ok = false;
      return p;
    }
    p.num *= static_cast<uint64_t>(dims[i]);
    if (p.num > Traits<T>::kMaxElems) {
      p.ok = false;
      return p;
    }
  }
  if (flags & TENSOR_FLAG_NO_STORAGE) {
    p.total = Traits<T>::kHeader;
  } else {
    p.total = Traits<T>::kHeader + ((flags & TENSOR_FLAG_ALIGN_128) ? kTensorAlignPadding : 0) + p.num * p.elem;
    p.total = round_up(p.total, 8);
    if (p.total > 0x7FFFFFF8u) p.ok = false;
  }
  return p;
}

// tensor_new and tensor_new_v2p1: size query (null buffer) or build in `buffer`.
template <class T>
uint32_t new_record(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                    const int32_t* src_strides, int32_t data_type, const void* src) {
  const NewPlan p = plan_new<T>(flags, ndim, dims, data_type);
  if (!p.ok) return 0xFFFFFFFFu;  // no record can hold it; larger than any buffer
  const uint32_t total = static_cast<uint32_t>(p.total);
  if (!buffer) return total;
  if ((flags & TENSOR_FLAG_NO_STORAGE) && buffer_len < Traits<T>::kHeader) return total;
  if (!QUILL_ASSERT_TEXT(buffer_len >= total, "buffer_len>=total")) return total;
  memset(buffer, 0, total);
  T* t = static_cast<T*>(buffer);
  t->size = total;
  t->flags = flags;
  Traits<T>::write_type(t, p.elem, data_type);
  t->padding_size = (flags & TENSOR_FLAG_ALIGN_128) && !(flags & TENSOR_FLAG_NO_STORAGE) ? kTensorAlignPadding : 0;
  t->step_size = 1;
  set_dimension(t, ndim, dims, nullptr);
  if (ndim == 0) t->num_elems = 1;
  if (src && !(flags & TENSOR_FLAG_NO_STORAGE) && p.elem != 0) {
    uint8_t* at = static_cast<uint8_t*>(buffer) + Traits<T>::kHeader + t->padding_size;
    bool same = true;
    for (int32_t i = 0; src_strides && i < ndim; ++i) same = same && src_strides[i] == t->strides[i];
    if (same) {
      memcpy(at, src, p.num * p.elem);
    } else {
      t->data = at;
      copy_data(t, src, src_strides);  // not null here: a null list counts as the same strides
      t->data = nullptr;
    }
  }
  return total;
}

// A reader over the tensor record at `p`, sized by the record's own size word (byte 0 in both
// revisions).
inline BlobReader record_reader(uint8_t* p) {
  uint32_t size = 0;
  if (!BlobReader(p, 4).peek_at(0, &size)) size = 0;
  return BlobReader(p, size);
}

// Loading in place through a reader over exactly the record, which the caller has validated
// (tensor_record_valid). Null when the reader cannot hold the header.
template <class T>
T* load_record(BlobReader& rec) {
  QUILL_ASSERT_TEXT(IS_ALIGNED(rec.base(), 8u), Traits<T>::kLoadAlignedText);
  T* tensor = nullptr;
  if (!rec.view_at(0, &tensor)) return nullptr;
  if constexpr (Traits<T>::kLoadRejectsBinary) QUILL_ASSERT(!IS_BINARY_TENSOR(tensor));
  QUILL_ASSERT(tensor->ndim > 0);
  QUILL_ASSERT((tensor->dims[0] > 0) || (tensor->num_elems == 0 && tensor->dims[0] == 0));
  // A pending zero-fill belongs to a running network, never to a stored record: one left in
  // the blob would make the planner zero a buffer the tensor does not own yet.
  tensor->flags &= ~TENSOR_FLAG_ZERO_PENDING;
  fix_data(tensor, rec);
  tensor->run_counter = 0;
  rec.seek(rec.size());
  return tensor;
}

// tensor_load(_v2p1): the record bounds itself by its size word; the cursor moves past it.
template <class T>
T* load(uint8_t** cursor) {
  BlobReader rec = record_reader(*cursor);
  T* tensor = load_record<T>(rec);
  *cursor = rec.here();
  return tensor;
}

// tensor_size(_v2p1): 32-bit size, saturated.
template <class T>
uint32_t size_u32(const T* tensor) {
  if (!QUILL_ASSERT(tensor)) return 0;
  QUILL_ASSERT(!IS_BINARY_TENSOR(tensor));
  const uint64_t s = size_u64(tensor);
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

template <class T>
int32_t attach_deferred(T* t, uint8_t** cursor, uint32_t available) {
  uint8_t* pos = *cursor;
  uint8_t* p = align_ptr(pos, (t->flags & TENSOR_FLAG_ALIGN_128) ? 128 : 8);
  const uint64_t pad = static_cast<uint64_t>(p - pos);
  const uint64_t ts = size_u64(t);
  if (pad > available || ts > available - pad) return 1;
  t->data = p;
  *cursor = p + ts;
  return 0;
}

// Writes z into the first n elements of type E (at most bytes / sizeof(E) of them).
template <class E>
void fill_elems(void* data, uint64_t n, uint64_t bytes, int16_t z) {
  if (n > bytes / sizeof(E)) n = bytes / sizeof(E);
  E* d = static_cast<E*>(data);
  for (uint64_t i = 0; i < n; ++i) d[i] = z;
}

// Current-revision zero fill with a nonzero zero point, element by element for the integer
// types; each fill stays inside the tensor's byte size.
template <class T>
void fill_zero_point(T* t, uint64_t ts) {
  const uint64_t n = t->num_elems;
  const int16_t z = t->zero;
  switch (t->data_type) {
    case 2:
    case 3:
      memset(t->data, static_cast<uint8_t>(z), n > ts ? ts : n);
      break;
    case 4:
    case 5:
      fill_elems<int16_t>(t->data, n, ts, z);
      break;
    case 6:
    case 12:
      fill_elems<int32_t>(t->data, n, ts, z);
      break;
    default:
      QUILL_ASSERT_TEXT(false, "0");
  }
}

// Without a buffer the fill is left pending (finish_zero_fill does it once there is one).
template <class T>
void set_zero(T* t) {
  if (!t->data) {
    t->flags |= TENSOR_FLAG_ZERO_PENDING;
    return;
  }
  t->flags &= ~TENSOR_FLAG_ZERO_PENDING;
  const uint64_t ts = size_u64(t);
  if constexpr (Traits<T>::kZeroPointFill) {
    if (t->zero != 0) {
      fill_zero_point(t, ts);
      return;
    }
  }
  memset(t->data, 0, ts);
}

template <class T>
void finish_zero_fill(T* t) {
  if ((t->flags & TENSOR_FLAG_ZERO_PENDING) && t->data) set_zero(t);
}

template <class T>
int32_t set_buffer(T* t, uint8_t** cursor, uint32_t available) {
  if (attach_deferred(t, cursor, available) != 0) return 1;
  finish_zero_fill(t);
  return 0;
}

template <class T>
void copy_dimension(T* dst, const T* src) {
  set_dimension(dst, src->ndim, src->dims, dst->elem_size == src->elem_size ? src->strides : nullptr);
}

}  // namespace tensor_core

#endif  // VOK_QUILL_CORE_TENSOR_CORE_H
