// Internal helpers shared by the layer-family adapters of both runtime revisions (dense,
// activation, softmax): the constructor protocol of a fixed-size record, the forward-count
// step, and the two revisions' header and tensor access (Current, V2P1) over which the
// family adapters are templated. Not exported; everything is inline in the including file.
#ifndef VOK_QUILL_CORE_LAYER_RECORD_H
#define VOK_QUILL_CORE_LAYER_RECORD_H

#include <cstdint>
#include <cstring>

#include "quill/core/float_view.h"
#include "quill/core/layer.h"
#include "quill/core/quill_assert.h"

namespace layer_record {

// The constructor protocol: with no buffer or a *size short of the record, a size query
// (*size becomes sizeof(R), null returned); otherwise the record is zeroed, given its header
// by `make_header` (the revision's layer_new) and sized sizeof(R), in the header H and in
// *size. R is a record whose header H comes first.
template <class R, class H, class MakeHeader>
R* new_record_with(void* buffer, uint32_t* size, MakeHeader make_header) {
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!buffer || *size < sizeof(R)) {
    *size = sizeof(R);
    return nullptr;
  }
  memset(buffer, 0, sizeof(R));
  make_header();
  *size = sizeof(R);
  static_cast<H*>(buffer)->size = sizeof(R);
  return static_cast<R*>(buffer);
}

// Current revision (layer_new logs an offered size that is not a multiple of 8).
template <class R>
R* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type) {
  return new_record_with<R, Layer>(buffer, size, [&] { layer_new(buffer, size, flags, type); });
}

// Revision 2.1, with the header word.
template <class R>
R* new_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t word) {
  return new_record_with<R, Layer_V2P1>(buffer, size, [&] { layer_new_v2p1(buffer, size, flags, type, word); });
}

// One more successful forward. The current header's count is a signed 16-bit field: it is
// stepped as unsigned so that it wraps rather than overflows.
inline void count_forward(Layer* layer) {
  layer->forward_count = static_cast<int16_t>(static_cast<uint16_t>(layer->forward_count) + 1);
}
inline void count_forward(Layer_V2P1* layer) { ++layer->forward_count; }

// ---- Header and tensor access per revision ----
// L and T are the revision's header and tensor records. in/out are the tensors the forwards
// read and write (current: input 0 and output 0 of the lists; 2.1: the header's own
// pointers); usable() is what the float layers accept (2.1 refuses bit-packed tensors).

struct Current {
  using L = Layer;
  using T = Tensor;
  static T* in(const L* l) { return layer_get_input(l, 0); }
  static T* out(const L* l) { return layer_get_output(l, 0); }
  static T* input(const L* l, int32_t i) { return layer_get_input(l, i); }
  static int32_t input_count(const L* l) { return layer_get_input_count(l); }
  static bool usable(const T* t) { return t != nullptr; }
  static void set_dims(T* t, int32_t ndim, const int32_t* dims) { tensor_set_dimension(t, ndim, dims, nullptr); }
};

struct V2P1 {
  using L = Layer_V2P1;
  using T = Tensor_V2P1;
  static T* in(const L* l) { return l->input; }
  static T* out(const L* l) { return l->output; }
  static T* input(const L* l, int32_t i) { return layer_get_input_v2p1(l, i); }
  static int32_t input_count(const L* l) { return layer_get_input_count_v2p1(l); }
  static bool usable(const T* t) { return float_view_plain(t); }
  static void set_dims(T* t, int32_t ndim, const int32_t* dims) {
    tensor_set_dimension_v2p1(t, ndim, dims, nullptr);
  }
};

}  // namespace layer_record

#endif  // VOK_QUILL_CORE_LAYER_RECORD_H
