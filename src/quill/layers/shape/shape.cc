// Shape layers of both runtime revisions: constructors, loaders, inits and forwards of
// Reshape, Squeeze, Unsqueeze, Transpose, Slice, Gather, Concat, Shape, ConstantFill, NoOp
// and Constant. One template per type serves both record layouts (the adapters below, over
// layer_record::Current and ::V2P1); the shape rules and copies are shape_core.h.
//
// Init gives an output without storage its shape and then proves every size the forward
// will touch: an init that cannot (an index outside the input, an output too small for the
// copy, a negative slice, a zero inferred extent) logs why and returns 1, so forwards only
// check what changes at run time (data pointers, Gather's index values).
#include "quill/layers/shape/shape.h"

#include <cstdint>
#include <cstring>

#include "platform/log.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/shape/shape_core.h"

using shape_core::Dims;
using shape_core::View;

namespace {

// Everything that differs between the two record layouts reaches the shared templates through such
// a struct, as the record, tensor and two-input types and the accessors on them. RevV2P1 offers
// the same names, so a member that a template starts to use has to exist in both.
struct RevCurrent : layer_record::Current {
  using Bin = BinaryLayer;
  static constexpr uint64_t kMaxElems = 0xFFFFFF;  // the 24-bit num_elems field
  // The cast reads the counter as 0..65535, so a high count cannot turn up as a negative number
  // when transpose_forward derives its first row from it.
  static uint64_t count(const L* l) { return static_cast<uint16_t>(l->forward_count); }
  static uint64_t bytes(const T* t) { return tensor_size_u64(t); }
  static int32_t index(const L* l) { return l->index; }
};

// Counterpart of RevCurrent for the 2.1 records. Its counter needs no cast, and its element limit
// is the largest int32 value, 2147483647.
struct RevV2P1 : layer_record::V2P1 {
  using Bin = BinaryLayer_V2P1;
  static constexpr uint64_t kMaxElems = 0x7FFFFFFF;
  static uint64_t count(const L* l) { return l->forward_count; }
  static uint64_t bytes(const T* t) { return tensor_size_u64_v2p1(t); }
  // The cast gives refuse the signed value its %d format expects.
  static int32_t index(const L* l) { return static_cast<int32_t>(l->index); }
};

}  // namespace

// ==== Adapters shared by the revisions ====
namespace shape_adapter {

// Only logs. The caller still has to return 1 or false itself, and no record or tensor is changed
// here.
template <class Rev>
void refuse(const char* type, const typename Rev::L* l, const char* why) {
  vok_log(kLogError, kTagQuill, "%s[%d] refused: %s\n", type, Rev::index(l), why);
}

// Clamps the rank to 0..kMaxNdim, so every loop that runs to Dims::n stays inside the extent and
// stride arrays even when a tensor's ndim field is out of range.
template <class T>
Dims dims_of(const T* t) {
  Dims s;
  const int32_t n = static_cast<int32_t>(t->ndim);
  s.n = n < 0 ? 0 : (n > shape_core::kMaxNdim ? shape_core::kMaxNdim : n);
  for (int32_t i = 0; i < s.n; ++i) s.d[i] = t->dims[i];
  return s;
}

// The tensor as bytes (the buffer may still be null at init).
template <class Rev>
View view_of(const typename Rev::T* t) {
  View v;
  v.p = static_cast<uint8_t*>(t->data);
  v.dims = dims_of(t);
  // Filled only up to the clamped rank; code that reads a stride has to stay below dims.n.
  for (int32_t i = 0; i < v.dims.n; ++i) v.strides[i] = t->strides[i];
  v.elem = static_cast<uint32_t>(t->elem_size);
  // Widened before the multiplication, so a large element count times the element size cannot wrap
  // at 32 bits.
  const uint64_t dense = static_cast<uint64_t>(t->num_elems) * v.elem;
  const uint64_t held = Rev::bytes(t);
  // The smaller of what the elements need and what the buffer holds: 10 floats in a 64-byte buffer
  // give 40, and 20 floats in the same buffer give 64. Forwards that fill or copy up to
  // View::bytes therefore respect both limits. Checks of strided walks compare with Rev::bytes
  // instead, since a walk with padding between rows reaches beyond the dense size.
  v.bytes = dense < held ? dense : held;
  return v;
}

// The flag decides who chooses the output's shape. With it set, init derives the shape and writes
// it; without it the tensor keeps the shape it came with and init only checks that it fits.
template <class T>
bool no_storage(const T* t) {
  return (t->flags & TENSOR_FLAG_NO_STORAGE) != 0;
}

// Gives an output without storage the shape `s` (contiguous strides).
template <class Rev>
bool set_shape(const char* type, const typename Rev::L* l, typename Rev::T* out, const Dims& s) {
  // Tested before set_dims, so a refused shape leaves the output as it was. The refusal is logged
  // here, and callers just return 1.
  if (!shape_core::extents_fit(s, Rev::kMaxElems)) {
    refuse<Rev>(type, l, "the output shape has no room in a tensor");
    return false;
  }
  Rev::set_dims(out, s.n, s.d);
  return true;
}

// The last step of each successful init. Zeroing forward_count makes the next forward a first
// pass, which an incremental Transpose runs as a full copy before it goes on by frames.
template <class Rev>
int32_t finish_init(typename Rev::L* l, typename Rev::T* out) {
  out->run_counter = 0;
  l->forward_count = 0;
  return 0;
}

// Forwards come here after their work, so a pass that returned 1 is not counted. transpose_forward
// relies on that, because it derives its first row from the number of counted passes.
template <class Rev>
int32_t done(typename Rev::L* l) {
  layer_record::count_forward(l);
  return 0;
}

// Reshape, Squeeze and Unsqueeze copy the input's bytes: the output must hold them.
template <class Rev>
bool copy_fits(const char* type, const typename Rev::L* l, const typename Rev::T* in, const typename Rev::T* out) {
  // The need is the input's element count times its element size, tested against both buffers. Six
  // floats need 24 bytes, so an output of four floats, 16 bytes, is refused even when its
  // allocation is larger, because View::bytes is capped by the element count.
  const View i = view_of<Rev>(in), o = view_of<Rev>(out);
  if (static_cast<uint64_t>(in->num_elems) * i.elem <= o.bytes && static_cast<uint64_t>(in->num_elems) * i.elem <= i.bytes)
    return true;
  refuse<Rev>(type, l, "the output is smaller than the input");
  return false;
}

// The copy of the whole input; a forward after a refused init (the output cannot hold the
// input) copies nothing.
template <class Rev>
int32_t copy_forward(typename Rev::L* l) {
  // Serves Reshape, Squeeze and Unsqueeze in both revisions: they change only the shape, so the
  // bytes go over as one run and no strides are consulted.
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out) || !in->data || !out->data) return 1;
  const View i = view_of<Rev>(in), o = view_of<Rev>(out);
  const uint64_t n = static_cast<uint64_t>(in->num_elems) * i.elem;
  // i.bytes is never above n, so the first test is true exactly when the input's buffer is shorter
  // than its elements need.
  if (n > i.bytes || n > o.bytes) return 1;
  shape_core::copy_all(o.p, i.p, n);
  return done<Rev>(l);
}

// ---- Reshape ----

template <class Rev>
int32_t reshape_init(typename Rev::L* l) {
  // The target shape is the second input of a two-input record. Its values are read only for an
  // output without storage, and then they must already be present at init. An output with storage
  // skips straight to the size check.
  const typename Rev::T* in = Rev::in(l);
  const typename Rev::T* shape = reinterpret_cast<typename Rev::Bin*>(l)->b;
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(shape) || !Rev::usable(out)) return 1;
  if (no_storage(out)) {
    const uint64_t n = static_cast<uint64_t>(shape->num_elems);
    // Bounds the loop below, which writes target[0] to target[n - 1] in an array of MAX_NDIM
    // entries.
    if (!QUILL_ASSERT_TEXT(n <= MAX_NDIM, "shape->num_elems<=MAX_NDIM")) return 1;
    const View sv = view_of<Rev>(shape);
    // The assertion is evaluated only when the size is not 8, so 8-byte and 4-byte extents both
    // pass and any other size ends the init.
    if (sv.elem != 8 && !QUILL_ASSERT_TEXT(sv.elem == 4, "shape->elem_size==4")) return 1;
    if (!sv.p || n * sv.elem > sv.bytes) {
      refuse<Rev>("Reshape", l, "its target shape holds no values");
      return 1;
    }
    int64_t target[MAX_NDIM] = {0, 0, 0, 0, 0};
    for (uint64_t i = 0; i < n; ++i) {
      if (sv.elem == 8) {
        // The values are taken as densely packed, 8 or 4 bytes apart, whatever the tensor's
        // strides say. memcpy also spares the source from having to be aligned.
        memcpy(&target[i], sv.p + 8 * i, 8);
      } else {
        // Goes through an int32 so that the sign survives the widening: -1 must stay -1 in the
        // 64-bit target, whereas its four bytes in a zeroed 64-bit slot would read as 4294967295
        // on a little-endian machine.
        int32_t v = 0;
        memcpy(&v, sv.p + 4 * i, 4);
        target[i] = v;
      }
    }
    Dims s;
    // Every result but kOk leaves before set_shape, so a refused target never changes the output's
    // extents.
    switch (shape_core::reshape_dims(dims_of(in), target, static_cast<int32_t>(n), &s)) {
      case shape_core::ReshapeResult::kOk:
        break;
      case shape_core::ReshapeResult::kZeroInferred:
        refuse<Rev>("Reshape", l, "the inferred extent is 0");
        return 1;
      case shape_core::ReshapeResult::kTooManyAxes:
        refuse<Rev>("Reshape", l, "the target shape has no axes");
        return 1;
      case shape_core::ReshapeResult::kNegative:
        refuse<Rev>("Reshape", l, "a target extent stays negative");
        return 1;
    }
    if (!set_shape<Rev>("Reshape", l, out, s)) return 1;
  }
  // Runs for outputs with storage too, and it catches a target whose extents multiply to fewer
  // elements than the input has.
  if (!copy_fits<Rev>("Reshape", l, in, out)) return 1;
  return finish_init<Rev>(l, out);
}

// ---- Squeeze and Unsqueeze ----

template <class Rev, class R>
int32_t squeeze_init(typename Rev::L* l) {
  // R is needed only to find axes_flags, which sits behind headers of different types in the two
  // revisions; all other access goes through Rev.
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  if (no_storage(out)) {
    Dims s;
    bool flagged_kept = false;
    shape_core::squeeze_dims(dims_of(in), reinterpret_cast<const R*>(l)->axes_flags, &s, &flagged_kept);
    // The assertion's result is not used: when squeeze_dims reports a flagged axis that it kept,
    // init goes on with the shape it returned.
    QUILL_ASSERT_TEXT(!flagged_kept, "!(axes_flags & (1<<i))");
    if (!set_shape<Rev>("Squeeze", l, out, s)) return 1;
  }
  if (!copy_fits<Rev>("Squeeze", l, in, out)) return 1;
  return finish_init<Rev>(l, out);
}

// Works like squeeze_init, except that the added axes can exceed the limit: an input of 4 axes
// with 2 more would need 6, which unsqueeze_dims reports by returning false. The output is then
// left unchanged.
template <class Rev, class R>
int32_t unsqueeze_init(typename Rev::L* l) {
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  if (no_storage(out)) {
    Dims s;
    if (!shape_core::unsqueeze_dims(dims_of(in), reinterpret_cast<const R*>(l)->axes_flags, &s)) {
      refuse<Rev>("Unsqueeze", l, "the output would have more than 5 axes");
      return 1;
    }
    if (!set_shape<Rev>("Unsqueeze", l, out, s)) return 1;
  }
  if (!copy_fits<Rev>("Unsqueeze", l, in, out)) return 1;
  return finish_init<Rev>(l, out);
}

// Shared by both revisions. The Word pack is empty for the current record and carries the one
// extra header word for 2.1. A null record is handed back as it is, without the flags being
// written.
template <class R, class... Word>
R* flags_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t axes_flags, Word... word) {
  R* r = layer_record::new_record<R>(buffer, size, flags, type, word...);
  if (r) r->axes_flags = axes_flags;
  return r;
}

// ---- Records with in-record lists ----

inline uint64_t list_bytes(uint64_t count, uint64_t item) { return (8 + count * item + 7) / 8 * 8; }
// A null list counts as empty. It still takes its 8-byte head in the record, so sizes computed
// through this function match what put_list writes.
inline uint32_t count_of(const Int32List* l) { return l ? l->count : 0; }

// The constructor protocol for a record of `need` bytes: a size query, or the zeroed record
// with its header from `make_header` (the revision's layer_new) and its size set.
template <class R, class MakeHeader>
R* list_record(void* buffer, uint32_t* size, uint64_t need, MakeHeader make_header) {
  // `need` stays 64-bit until it has been tested, because a sum of list sizes could otherwise wrap
  // and pass as a small record. The limit is the largest multiple of 8 that a uint32_t holds.
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!QUILL_ASSERT_TEXT(need <= 0xFFFFFFF8u, "the lists fit a record")) return nullptr;
  // A null or too small buffer is answered with the needed size and a null result, and the buffer
  // is not touched. The caller can then allocate and call again.
  if (!buffer || *size < need) {
    *size = static_cast<uint32_t>(need);
    return nullptr;
  }
  // Must come before make_header, whose fields it would erase otherwise. It also leaves the list
  // padding and any items that are not filled later at 0.
  memset(buffer, 0, need);
  make_header();
  *size = static_cast<uint32_t>(need);
  R* r = static_cast<R*>(buffer);
  // Set after make_header, so the stored size covers the fixed part and the lists, whatever the
  // header step wrote there.
  r->base.size = *size;
  return r;
}

// Writes an int32 list (count, padding, items) at byte `at` of a record; returns the offset
// after it, rounded up to 8.
inline uint64_t put_list(void* record, uint64_t at, const Int32List* l) {
  // The caller must have sized the record with list_bytes for the same lists, since nothing is
  // bounds-checked here. Three items take 8 + 12 = 20 bytes, so the returned offset moves on by
  // 24. The four bytes between count and items are not written and keep the zero from list_record.
  uint8_t* p = static_cast<uint8_t*>(record) + at;
  const uint32_t n = count_of(l);
  memcpy(p, &n, 4);
  if (n) memcpy(p + 8, l->items, 4 * static_cast<size_t>(n));
  return at + list_bytes(n, 4);
}

// Reads an int32 list at byte `at` of the record through its reader and leaves the reader
// after it, 8-aligned. False when it does not fit the record.
inline bool read_list(BlobReader& r, size_t at, Int32List** out) {
  // The list is located first and then walked field by field, so that the reader checks the count
  // before the items and the items before the closing alignment. `out` is written only when all of
  // this succeeds.
  Int32List* l = nullptr;
  uint32_t count = 0;
  int32_t* items = nullptr;
  if (!r.view_at(at, &l) || !r.seek(at) || !r.u32(&count) || !r.skip(4) || !r.array(count, &items) || !r.align(8))
    return false;
  *out = l;
  return true;
}

// ---- Transpose ----

template <class Rev, class R>
bool transpose_list(BlobReader& r, R* t) {
  // Stores the permutation in the record for transpose_perm to read later. The rank test below
  // needs the header's tensor pointers; if either is null, the permutation is kept.
  Int32List* perm = nullptr;
  if (!read_list(r, sizeof(R), &perm)) return false;
  t->perm = perm;
  const typename Rev::T* in = Rev::in(&t->base);
  const typename Rev::T* out = Rev::out(&t->base);
  // With a null permutation, transpose_perm passes a null list of count 0 to the shape rules, so
  // the loaded entries have no further effect.
  if (in && out && in->ndim < out->ndim) t->perm = nullptr;
  return true;
}

// Fills `perm`, which must have room for MAX_NDIM entries, from the record's list or from none.
// The result is false when no permutation of the input's axes comes out of it, and `perm` must not
// be used then.
template <class Rev, class R>
bool transpose_perm(const R* t, const typename Rev::T* in, int32_t* perm) {
  const Int32List* p = t->perm;
  return shape_core::transpose_perm(dims_of(in).n, p ? p->items : nullptr, p ? p->count : 0, perm);
}

// What the forward needs of its tensors (init proves it, the forward asks again since a
// network runs its forwards whatever an init said): the permutation names every input axis,
// the output has the transposed shape, both walks stay inside their buffers. Null when so.
template <class Rev, class R>
const char* transpose_check(const R* t, const typename Rev::T* in, const typename Rev::T* out, int32_t* perm) {
  // The permutation is left in `perm` for the caller: transpose_forward copies with the one that
  // was checked here.
  if (!transpose_perm<Rev>(t, in, perm)) return "its permutation does not name every input axis";
  Dims s;
  shape_core::transpose_dims(dims_of(in), perm, &s);
  const View i = view_of<Rev>(in), o = view_of<Rev>(out);
  bool same = o.dims.n == s.n && o.elem == i.elem;
  for (int32_t k = 0; same && k < s.n; ++k) same = o.dims.d[k] == s.d[k];
  // Compared with the real buffer sizes, not View::bytes. Two rows of three floats with a row
  // stride of 16 reach byte 16 + 12 = 28, past the 24 dense bytes, and are still fine in a 32-byte
  // buffer.
  if (!same || shape_core::span_bytes(i.dims, i.strides, i.elem) > Rev::bytes(in) ||
      shape_core::span_bytes(o.dims, o.strides, o.elem) > Rev::bytes(out))
    return "the output does not have the transposed shape";
  return nullptr;
}

// Gives the output its shape where it has none, then runs the same check the forward uses, so init
// and forward accept the same shapes and buffers.
template <class Rev, class R>
int32_t transpose_init(typename Rev::L* l) {
  const R* t = reinterpret_cast<const R*>(l);
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  int32_t perm[MAX_NDIM];
  // A permutation that fails here only skips the shaping. transpose_check then fails on the same
  // permutation and supplies the reason that is logged.
  if (no_storage(out) && transpose_perm<Rev>(t, in, perm)) {
    Dims s;
    shape_core::transpose_dims(dims_of(in), perm, &s);
    if (!set_shape<Rev>("Transpose", l, out, s)) return 1;
  }
  if (const char* why = transpose_check<Rev>(t, in, out, perm)) {
    refuse<Rev>("Transpose", l, why);
    return 1;
  }
  return finish_init<Rev>(l, out);
}

// Copies everything on a plain pass, and on later incremental passes only the rows that belong to
// the pass. It takes 1 to 4 axes and elements of 1, 2, 4 or 8 bytes; with anything else it returns
// 1 and leaves the output untouched.
template <class Rev, class R>
int32_t transpose_forward(typename Rev::L* l) {
  const R* t = reinterpret_cast<const R*>(l);
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out) || !in->data || !out->data) return 1;
  const View i = view_of<Rev>(in), o = view_of<Rev>(out);
  if (i.dims.n < 1 || i.dims.n > 4 || o.dims.n < 1 || o.dims.n > 4) return 1;
  if (i.elem != 1 && i.elem != 2 && i.elem != 4 && i.elem != 8) return 1;
  int32_t perm[MAX_NDIM];
  if (transpose_check<Rev>(t, in, out, perm)) return 1;
  // The first pass after init has count 0 and takes the full copy in the else branch. The pass
  // that finds count n copies `frame` rows from row (n - 1) * frame on the input's second to last
  // axis: with frame 4 and count 3, it starts at row 8 and covers rows 8 to 11.
  if (IS_INCREMENTAL(l) && Rev::count(l) != 0) {
    const int64_t frame = static_cast<int32_t>(t->frame);
    // A frame of 0, or one with its top bit set, which reads as negative here, copies nothing. The
    // pass is still counted as done.
    if (frame > 0) {
      // A one-axis input is a single row.
      const int32_t row_axis = i.dims.n >= 2 ? i.dims.n - 2 : -1;
      // Widened before the multiplication, because count times frame can pass the int32 range on a
      // long run.
      const int64_t begin = static_cast<int64_t>(Rev::count(l) - 1) * frame;
      // Without a row axis the call names axis 0 and passes -1 as the length, the same length the
      // full copy below passes.
      shape_core::transpose_copy(i, o, perm, row_axis < 0 ? 0 : row_axis, begin, row_axis < 0 ? -1 : frame);
    }
  } else {
    shape_core::transpose_copy(i, o, perm, 0, 0, -1);
  }
  return done<Rev>(l);
}

// ---- Slice ----

template <class R>
uint64_t slice_size(const Int32List* axes, const Int32List* starts, const Int32List* ends) {
  // Has to add up the lists exactly as slice_fill writes them. With one entry each, every list
  // takes 8 + 4 = 12 bytes, rounded up to 16, so the record is sizeof(R) + 48 bytes.
  return sizeof(R) + list_bytes(count_of(axes), 4) + list_bytes(count_of(starts), 4) + list_bytes(count_of(ends), 4);
}

// Writes axes, starts and ends in that order, each from the offset the previous one returned.
// slice_lists reads them in the same order, so the two must change together.
template <class R>
void slice_fill(R* s, const Int32List* axes, const Int32List* starts, const Int32List* ends) {
  uint64_t at = put_list(s, sizeof(R), axes);
  at = put_list(s, at, starts);
  put_list(s, at, ends);
}

// Each list begins where the previous one left the reader, so the calls depend on left-to-right
// evaluation in the condition. The record's pointers are set only after all three lists fit and
// their counts agree.
template <class R>
bool slice_lists(BlobReader& r, R* s) {
  Int32List *axes = nullptr, *starts = nullptr, *ends = nullptr;
  if (!read_list(r, sizeof(R), &axes) || !read_list(r, r.offset(), &starts) || !read_list(r, r.offset(), &ends))
    return false;
  // Bytes left over after the third list are only reported; the assertion's result does not end
  // the load.
  QUILL_ASSERT_TEXT(r.offset() == r.size(), "p == ((int8_t*)layer) + layer->size");
  // With an axes list, its entry j pairs with entry j of the starts and ends lists.
  if (axes->count > 0 && (starts->count < axes->count || ends->count < axes->count)) return false;
  s->axes = axes;
  // These keep the bounds as loaded. The record's separate `starts` and `ends` arrays receive the
  // normalised bounds in slice_init.
  s->starts_list = starts;
  s->ends_list = ends;
  return true;
}

// The normalised bounds of every input axis and the checks of the copy (see transpose_check):
// null when the output has the slice's shape and both walks stay inside their buffers.
template <class Rev, class R>
const char* slice_check(const R* s, const typename Rev::T* in, const typename Rev::T* out, int32_t* b, int32_t* e,
                        Dims* ext) {
  // The three list pointers are used without a null test, which holds because slice_lists refuses
  // a record before it would leave one unset.
  const shape_core::Span axes{s->axes->items, s->axes->count};
  const shape_core::Span starts{s->starts_list->items, s->starts_list->count};
  const shape_core::Span ends{s->ends_list->items, s->ends_list->count};
  if (!shape_core::slice_bounds(dims_of(in), axes, starts, ends, b, e, ext))
    return "a start lies before the axis or after its end";
  // With a null output only the bounds and extents are worked out. slice_init uses this for its
  // first call, when the output may not have a shape yet.
  if (!out) return nullptr;
  const View i = view_of<Rev>(in), o = view_of<Rev>(out);
  bool same = o.dims.n == ext->n && o.elem == i.elem;
  for (int32_t k = 0; same && k < ext->n; ++k) same = o.dims.d[k] == ext->d[k];
  if (!same || shape_core::span_bytes(i.dims, i.strides, i.elem) > Rev::bytes(in) ||
      shape_core::span_bytes(o.dims, o.strides, o.elem) > Rev::bytes(out))
    return "the output does not have the slice's shape";
  return nullptr;
}

// Checks twice: first without the output, to learn the extents from which an output without
// storage is shaped, then with it, to prove the copy fits.
template <class Rev, class R>
int32_t slice_init(typename Rev::L* l) {
  R* s = reinterpret_cast<R*>(l);
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  Dims ext;
  int32_t b[MAX_NDIM] = {0, 0, 0, 0, 0}, e[MAX_NDIM] = {0, 0, 0, 0, 0};
  const char* why = slice_check<Rev>(s, in, nullptr, b, e, &ext);
  if (!why) {
    // Stores the whole arrays of MAX_NDIM entries. This happens once the bounds are valid but
    // before the output is checked, so they stay in the record even if the output is refused
    // afterwards.
    memcpy(s->starts, b, sizeof b);
    memcpy(s->ends, e, sizeof e);
    if (no_storage(out) && !set_shape<Rev>("Slice", l, out, ext)) return 1;
    why = slice_check<Rev>(s, in, out, b, e, &ext);
  }
  if (why) {
    refuse<Rev>("Slice", l, why);
    return 1;
  }
  return finish_init<Rev>(l, out);
}

// The bounds are those init stored; they are worked out again here so that a forward after
// a refused init copies nothing.
template <class Rev, class R>
int32_t slice_forward(typename Rev::L* l) {
  const R* s = reinterpret_cast<const R*>(l);
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out) || !in->data || !out->data) return 1;
  Dims ext;
  int32_t b[MAX_NDIM] = {0, 0, 0, 0, 0}, e[MAX_NDIM] = {0, 0, 0, 0, 0};
  // Any reason text means refusal. It is not logged here; the pass just returns 1 and is not
  // counted.
  if (slice_check<Rev>(s, in, out, b, e, &ext)) return 1;
  shape_core::slice_copy(view_of<Rev>(in), view_of<Rev>(out), b, e);
  return done<Rev>(l);
}

// ---- Gather ----

// The indices as a flat int32 list read with the tensor's innermost stride: false when they
// do not fit its buffer that way.
template <class Rev>
bool gather_indices(const typename Rev::T* idx, int64_t* stride) {
  // An index tensor needs at least one axis, because the stride is taken from the last one.
  // Elements wider than 4 bytes pass as well, and the first 4 bytes of each are read.
  const View v = view_of<Rev>(idx);
  if (v.dims.n < 1 || v.elem < 4) return false;
  *stride = v.strides[v.dims.n - 1];
  // A negative stride would place later indices before the data pointer, and the unsigned size
  // test below could not express that.
  if (*stride < 0) return false;
  const uint64_t n = static_cast<uint64_t>(idx->num_elems);
  // The last index starts at (n - 1) * stride and takes 4 bytes: three indices with stride 8 need
  // 2 * 8 + 4 = 20. Testing for 0 first keeps n - 1 from wrapping.
  return n == 0 || (n - 1) * static_cast<uint64_t>(*stride) + 4 <= Rev::bytes(idx);
}

// Describes a gather as a run of blocks: `outer` blocks, each holding `extent` slices of
// `slice_bytes` bytes, from which the indices pick.
struct GatherPlan {
  uint64_t outer = 1, slice_bytes = 0;
  int64_t extent = 0;
};
// Works on dense extents alone and needs `a` to be a valid axis. For 2 x 3 x 4 floats gathered
// along axis 1 it gives outer 2, extent 3 and slice_bytes 4 * 4 = 16.
inline GatherPlan gather_plan(const View& in, int32_t a) {
  GatherPlan g;
  for (int32_t k = 0; k < a; ++k) g.outer *= static_cast<uint64_t>(in.dims.d[k]);
  g.extent = in.dims.d[a];
  // Starting from the element size makes a slice exactly one element when the gathered axis is the
  // last.
  g.slice_bytes = in.elem;
  for (int32_t k = a + 1; k < in.dims.n; ++k) g.slice_bytes *= static_cast<uint64_t>(in.dims.d[k]);
  return g;
}

template <class Rev, class R>
int32_t gather_init(typename Rev::L* l) {
  // Input 1 is fetched below, so the count has to be checked before that. The incremental
  // assertion after it has no such effect: its result is unused, and the forward gathers all
  // indices whatever the flag says.
  if (!QUILL_ASSERT_TEXT(Rev::input_count(l) >= 2, "layer_get_input_count(layer) >= 2")) return 1;
  QUILL_ASSERT_TEXT(!IS_INCREMENTAL(l), "!IS_INCREMENTAL(layer)");
  const typename Rev::T* in = Rev::in(l);
  const typename Rev::T* idx = Rev::input(l, 1);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(idx) || !Rev::usable(out)) return 1;
  const Dims d = dims_of(in);
  const int32_t a = shape_core::axis_of(reinterpret_cast<const R*>(l)->axis, d.n);
  if (a < 0) {
    refuse<Rev>("Gather", l, "its axis is not an axis of the input");
    return 1;
  }
  int64_t stride = 0;
  if (!gather_indices<Rev>(idx, &stride)) {
    refuse<Rev>("Gather", l, "its indices are not 32-bit integers inside their tensor");
    return 1;
  }
  if (no_storage(out)) {
    Dims s;
    // Only the number of indices enters the shape, not the index tensor's own axes: a 2 x 2 index
    // tensor counts as four indices.
    shape_core::gather_dims(d, a, static_cast<int32_t>(idx->num_elems), &s);
    if (!set_shape<Rev>("Gather", l, out, s)) return 1;
  }
  // gather_copy gets a single slice size for reading and writing, so both tensors must have
  // elements of the same size. The test follows the shaping and covers outputs with storage too.
  if (view_of<Rev>(out).elem != view_of<Rev>(in).elem) {
    refuse<Rev>("Gather", l, "input and output elements differ in size");
    return 1;
  }
  // Stored indices are known now: one out of range refuses the layer here already.
  if (idx->data) {
    // Reads the values with the stride that gather_indices has just proven to stay inside the
    // buffer. When the index tensor has no data yet, the loop is skipped and checking the values
    // is left to gather_copy at run time.
    const View iv = view_of<Rev>(idx);
    for (uint64_t i = 0; i < static_cast<uint64_t>(idx->num_elems); ++i) {
      int32_t k = 0;
      memcpy(&k, iv.p + static_cast<int64_t>(i) * stride, 4);
      if (k < 0 || k >= d.d[a]) {
        refuse<Rev>("Gather", l, "an index lies outside the gathered axis");
        return 1;
      }
    }
  }
  return finish_init<Rev>(l, out);
}

// Takes nothing from init: axis, stride and plan are worked out again from the tensors on each
// pass, so a refused init still meets these checks here.
template <class Rev, class R>
int32_t gather_forward(typename Rev::L* l) {
  const typename Rev::T* in = Rev::in(l);
  const typename Rev::T* idx = Rev::input(l, 1);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(idx) || !Rev::usable(out) || !in->data || !idx->data || !out->data) return 1;
  const View i = view_of<Rev>(in), o = view_of<Rev>(out);
  const int32_t a = shape_core::axis_of(reinterpret_cast<const R*>(l)->axis, i.dims.n);
  int64_t stride = 0;
  if (a < 0 || !gather_indices<Rev>(idx, &stride)) return 1;
  const GatherPlan g = gather_plan(i, a);
  // Index values come from the run (a producing layer may have written them): an index
  // outside the axis ends the pass with nothing written.
  if (!shape_core::gather_copy(i.p, i.bytes, g.outer, g.extent, g.slice_bytes, static_cast<const uint8_t*>(idx->data),
                               stride, static_cast<uint64_t>(idx->num_elems), o.p, o.bytes))
    return 1;
  return done<Rev>(l);
}

// ---- Concat ----

struct ConcatLayout {
  // `cursors_at` is the byte offset of the second list from the start of the record, `size` is the
  // whole record, and `entries` is the item count that both lists share.
  uint64_t cursors_at = 0, size = 0, entries = 0;
};
// The record is the fixed part, an int32 list and an int64 list, each with 5 entries per input.
// Two inputs give 10 entries: the first list takes 8 + 40 = 48 bytes, the second 8 + 80 = 88, so
// the record is fixed + 136 bytes. A negative input count is laid out as none.
inline ConcatLayout concat_layout(uint64_t fixed, int32_t input_count) {
  ConcatLayout c;
  c.entries = 5 * static_cast<uint64_t>(input_count < 0 ? 0 : input_count);
  c.cursors_at = fixed + list_bytes(c.entries, 4);
  // The second list needs no rounding, since 8 + 8 * entries is already a multiple of 8.
  c.size = c.cursors_at + 8 + 8 * c.entries;
  return c;
}

// Writes the axis and the two list counts; the items stay zero from list_record. concat_init fills
// the stride items later.
template <class R>
void concat_fill(R* c, const ConcatLayout& lay, int32_t axis) {
  c->axis = axis;
  const uint32_t n = static_cast<uint32_t>(lay.entries);
  memcpy(reinterpret_cast<uint8_t*>(c) + sizeof(R), &n, 4);
  memcpy(reinterpret_cast<uint8_t*>(c) + lay.cursors_at, &n, 4);
}

// Counterpart of concat_fill: the int32 list directly after the fixed part, then the int64 list.
// Both pointers are stored only when both lists fit the record.
template <class R>
bool concat_lists(BlobReader& r, R* c) {
  Int32List* strides = nullptr;
  if (!read_list(r, sizeof(R), &strides)) return false;
  Int64List* data = nullptr;
  uint32_t count = 0;
  int64_t* items = nullptr;
  const size_t at = r.offset();
  // No seek is needed, because read_list left the reader at `at`. The second list is the last one,
  // so nothing is aligned after it.
  if (!r.view_at(at, &data) || !r.u32(&count) || !r.skip(4) || !r.array(count, &items)) return false;
  c->strides = strides;
  c->data = data;
  QUILL_ASSERT_TEXT(r.offset() == r.size(), "p == ((int8_t*)layer) + layer->size");
  return true;
}

// The joined shape of the inputs along the axis (input 0's number of axes), input by input
// so that no list of all inputs is kept; null when they line up.
template <class Rev>
const char* concat_shape(const typename Rev::L* l, int32_t n, int32_t a, Dims* s) {
  // The running shape starts as input 0's and takes input 0 in again at i = 0, so its extent along
  // the axis is not the result. That extent is added up separately in `sum`: inputs of 2 and 3
  // along the axis give 5. After a failure, `s` may hold a partly joined shape.
  const typename Rev::T* in0 = Rev::in(l);
  *s = dims_of(in0);
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const typename Rev::T* t = Rev::input(l, i);
    if (!Rev::usable(t)) return "an input is missing";
    const Dims pair[2] = {*s, dims_of(t)};
    Dims joined;
    const View v = view_of<Rev>(t);
    if (!shape_core::concat_dims(pair, 2, a, &joined) || v.elem != view_of<Rev>(in0).elem)
      return "an input's shape does not line up with the others";
    if (shape_core::span_bytes(v.dims, v.strides, v.elem) > Rev::bytes(t)) return "an input's strides leave its buffer";
    sum += pair[1].d[a];
    *s = joined;
  }
  // The sum is kept in 64 bits so that this test works; the extent it is then stored in is an
  // int32.
  if (sum > 0x7FFFFFFF) return "the joined axis is too long";
  s->d[a] = static_cast<int32_t>(sum);
  return nullptr;
}

// The output has the joined shape and its walk stays inside its buffer (see transpose_check).
template <class Rev>
const char* concat_check(const typename Rev::L* l, int32_t axis, const typename Rev::T* out, int32_t* a) {
  // On success leaves the resolved axis in `a`, which the callers use for the strides and the
  // copy. A null `out` stops after the inputs have been checked, as in slice_check.
  const int32_t n = Rev::input_count(l);
  const typename Rev::T* in0 = Rev::in(l);
  if (n < 1 || !Rev::usable(in0)) return "it has no input";
  *a = shape_core::axis_of(axis, dims_of(in0).n);
  if (*a < 0) return "its axis is not an axis of the input";
  Dims s;
  if (const char* why = concat_shape<Rev>(l, n, *a, &s)) return why;
  if (!out) return nullptr;
  const View o = view_of<Rev>(out);
  bool same = o.dims.n == s.n && o.elem == view_of<Rev>(in0).elem;
  for (int32_t k = 0; same && k < s.n; ++k) same = o.dims.d[k] == s.d[k];
  if (!same || shape_core::span_bytes(o.dims, o.strides, o.elem) > Rev::bytes(out))
    return "the output does not have the joined shape";
  return nullptr;
}

// The order matters: the inputs are proven first, then an output without storage is shaped from
// them, then inputs and output are checked together, and only then are the strides written into
// the record.
template <class Rev, class R>
int32_t concat_init(typename Rev::L* l) {
  R* c = reinterpret_cast<R*>(l);
  const int32_t n = Rev::input_count(l);
  typename Rev::T* out = Rev::out(l);
  if (n < 1 || !Rev::usable(Rev::in(l)) || !Rev::usable(out)) return 1;
  int32_t a = -1;
  const char* why = concat_check<Rev>(l, c->axis, nullptr, &a);
  if (!why && no_storage(out)) {
    Dims s;
    // The result can be ignored, because the concat_check just above ran the same call on the same
    // inputs without finding a fault.
    concat_shape<Rev>(l, n, a, &s);
    if (!set_shape<Rev>("Concat", l, out, s)) return 1;
  }
  if (!why) why = concat_check<Rev>(l, c->axis, out, &a);
  // The stride list holds 5 entries per input (the loader only logged a shortfall).
  if (!why && c->strides->count < 5 * static_cast<uint64_t>(n)) why = "its lists are shorter than its inputs need";
  if (why) {
    refuse<Rev>("Concat", l, why);
    return 1;
  }
  // Input i owns the five entries from items[5 * i], so input 2 has entries 10 to 14. The count
  // test above is what keeps these writes inside the list.
  for (int32_t i = 0; i < n; ++i) shape_core::concat_strides(view_of<Rev>(Rev::input(l, i)), a, c->strides->items + 5 * i);
  return finish_init<Rev>(l, out);
}

// The read strides are those init stored in the record's list; they are worked out again per
// input here so that a forward after a refused init copies nothing.
template <class Rev, class R>
int32_t concat_forward(typename Rev::L* l) {
  const R* c = reinterpret_cast<const R*>(l);
  typename Rev::T* out = Rev::out(l);
  const int32_t n = Rev::input_count(l);
  if (!Rev::usable(out) || !out->data || n < 1) return 1;
  int32_t a = -1;
  if (concat_check<Rev>(l, c->axis, out, &a)) return 1;
  // Init accepts inputs without a buffer, so the data pointers are tested on each pass.
  // concat_check has already proven that each input tensor is usable, which makes the dereference
  // valid.
  for (int32_t i = 0; i < n; ++i)
    if (!Rev::input(l, i)->data) return 1;
  // concat_copy asks for input i through this callback, so no array of all inputs has to be kept
  // here.
  shape_core::concat_copy(view_of<Rev>(out), a, n, [&](int32_t i) {
    const View v = view_of<Rev>(Rev::input(l, i));
    shape_core::ConcatInput ci;
    ci.p = v.p;
    shape_core::concat_strides(v, a, ci.step);
    ci.extent = v.dims.d[a];
    return ci;
  });
  return done<Rev>(l);
}

// ---- Shape ----

template <class Rev>
void shape_check(const typename Rev::L* l) {
  // A load-time comparison only: the assertion's result is unused and a missing tensor skips it.
  // The casts bring the two fields, whose types may differ, to one signed type.
  const typename Rev::T* in = Rev::in(l);
  const typename Rev::T* out = Rev::out(l);
  if (in && out)
    QUILL_ASSERT_TEXT(static_cast<int64_t>(in->ndim) == static_cast<int64_t>(out->num_elems),
                      "input->ndim == output->num_elems");
}

// The output has one axis whose extent is the input's rank, so an input of 2 x 3 x 4 gives an
// output of 3 values. The input's data is not needed, here or in the forward.
template <class Rev>
int32_t shape_init(typename Rev::L* l) {
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  if (no_storage(out)) {
    Dims s;
    s.n = 1;
    s.d[0] = dims_of(in).n;
    if (!set_shape<Rev>("Shape", l, out, s)) return 1;
  }
  const View o = view_of<Rev>(out);
  // Also covers outputs with storage. The forward writes each extent as an integer of this size.
  if (o.elem != 4 && o.elem != 8) {
    refuse<Rev>("Shape", l, "its output holds neither 32- nor 64-bit integers");
    return 1;
  }
  return finish_init<Rev>(l, out);
}

template <class Rev>
int32_t shape_forward(typename Rev::L* l) {
  const typename Rev::T* in = Rev::in(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(in) || !Rev::usable(out) || !out->data) return 1;
  const View o = view_of<Rev>(out);
  if (o.elem != 4 && o.elem != 8) return 1;
  // The third argument is how many integers the output can take, a limit that follows from
  // View::bytes and so from both the element count and the buffer.
  shape_core::write_extents(o.p, o.elem, o.bytes / o.elem, dims_of(in));
  return done<Rev>(l);
}

// ---- ConstantFill ----

template <class Rev, class R>
int32_t constantfill_init(typename Rev::L* l) {
  // An output without storage gets its shape either from the values of the input tensor or from
  // the list in the record, as input_as_shape says. An output with storage needs neither, so the
  // input is not looked at.
  const R* c = reinterpret_cast<const R*>(l);
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(out)) return 1;
  if (no_storage(out)) {
    Dims s;
    if (c->input_as_shape) {
      const typename Rev::T* in = Rev::in(l);
      if (!Rev::usable(in)) return 1;
      const View v = view_of<Rev>(in);
      const int64_t n = static_cast<int64_t>(in->num_elems);
      // The upper bound protects s.d, which gets one extent per value. A shape input with no
      // values passes and leaves the rank at 0.
      if (!QUILL_ASSERT_TEXT(n <= MAX_NDIM && v.dims.n == 1, "ndim <= MAX_NDIM && input->ndim==1")) return 1;
      // The values must already be present at init. The last of n values ends at (n - 1) * stride
      // + 4, so four values with stride 4 need 16 bytes. The test n > 0 keeps n - 1 from going
      // negative before the cast to unsigned.
      if (!v.p || v.elem < 4 || v.strides[0] < 0 ||
          (n > 0 && static_cast<uint64_t>(n - 1) * static_cast<uint64_t>(v.strides[0]) + 4 > Rev::bytes(in))) {
        refuse<Rev>("ConstantFill", l, "its shape input holds no 32-bit values");
        return 1;
      }
      s.n = static_cast<int32_t>(n);
      // Copies the first 4 bytes of each element, whatever its full size, at the tensor's own
      // stride.
      for (int32_t i = 0; i < s.n; ++i) memcpy(&s.d[i], v.p + static_cast<int64_t>(i) * v.strides[0], 4);
    } else {
      const Int32List* list = c->shape;
      if (!QUILL_ASSERT_TEXT(list->count <= MAX_NDIM, "constantFill->shape->count <= MAX_NDIM")) return 1;
      s.n = static_cast<int32_t>(list->count);
      for (int32_t i = 0; i < s.n; ++i) s.d[i] = list->items[i];
    }
    // The extents' values are first tested here, by extents_fit inside set_shape, for both
    // sources.
    if (!set_shape<Rev>("ConstantFill", l, out, s)) return 1;
  }
  // The forward writes 4-byte floats, so this applies to outputs with and without storage.
  if (view_of<Rev>(out).elem != 4) {
    refuse<Rev>("ConstantFill", l, "its output does not hold 4-byte floats");
    return 1;
  }
  return finish_init<Rev>(l, out);
}

template <class Rev, class R>
int32_t constantfill_forward(typename Rev::L* l) {
  typename Rev::T* out = Rev::out(l);
  if (!Rev::usable(out) || !out->data) return 1;
  const View o = view_of<Rev>(out);
  if (o.elem != 4) return 1;
  // Fills o.bytes / 4 floats, the smaller of the element count and what the buffer has room for.
  shape_core::fill_f32(o.p, o.bytes / 4, reinterpret_cast<const R*>(l)->value);
  return done<Rev>(l);
}

}  // namespace shape_adapter

// ==== Current revision ====

namespace {

using Rc = RevCurrent;
using shape_adapter::concat_fill;
using shape_adapter::concat_layout;
using shape_adapter::concat_lists;
using shape_adapter::ConcatLayout;
using shape_adapter::copy_forward;
using shape_adapter::count_of;
using shape_adapter::done;
using shape_adapter::flags_new;
using shape_adapter::list_bytes;
using shape_adapter::list_record;
using shape_adapter::put_list;
using shape_adapter::read_list;
using shape_adapter::shape_check;
using shape_adapter::slice_fill;
using shape_adapter::slice_lists;
using shape_adapter::slice_size;
using shape_adapter::transpose_list;

// Binds list_record to the current header. The lambda runs only after the buffer has proven large
// enough and been zeroed, so layer_new is not reached by a size query.
template <class R>
R* make_current(void* buffer, uint32_t* size, uint64_t need, uint32_t flags, uint32_t type) {
  return list_record<R>(buffer, size, need, [&] { layer_new(buffer, size, flags, type); });
}

// The null test comes before the address of `base` is taken, so a failed attach is passed on as
// null.
Layer* reshape_read(BlobReader& r) {
  BinaryLayer* b = binary_attach(r, reshape_init, reshape_forward);
  return b ? &b->base : nullptr;
}

// Reader for records without lists. Viewing an R at offset 0 is the point, although the pointer
// goes unused: it proves that the record is long enough for the init and forward, which cast the
// layer to R and read its fields.
template <class R, LayerOp Init, LayerOp Forward>
Layer* fixed_read(BlobReader& r) {
  R* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  return layer_attach(r, Init, Forward, nullptr);
}

// Here the list and its rank test come before layer_attach. The 2.1 reader has to attach first,
// because that step sets its tensor pointers.
Layer* transpose_read(BlobReader& r) {
  Transpose* t = nullptr;
  if (!r.view_at(0, &t) || !transpose_list<Rc>(r, t)) return nullptr;
  return layer_attach(r, transpose_init, transpose_forward, nullptr);
}

// slice_lists has to succeed before the layer is handed out, since slice_check uses the three list
// pointers without testing them.
Layer* slice_read(BlobReader& r) {
  Slice* s = nullptr;
  if (!r.view_at(0, &s) || !slice_lists(r, s)) return nullptr;
  return layer_attach(r, slice_init, slice_forward, nullptr);
}

// Counts that differ from 5 per input are reported but do not stop the load. concat_init decides
// later: it refuses a stride list that is too short and accepts a longer one.
Layer* concat_read(BlobReader& r) {
  Concat* c = nullptr;
  if (!r.view_at(0, &c) || !concat_lists(r, c)) return nullptr;
  const int64_t want = static_cast<int64_t>(layer_get_input_count(&c->base)) * MAX_NDIM;
  QUILL_ASSERT_TEXT(want == c->data->count, "layer_get_input_count(layer) * MAX_NDIM == concat->data->count");
  QUILL_ASSERT_TEXT(want == c->strides->count, "layer_get_input_count(layer) * MAX_NDIM == concat->strides->count");
  return layer_attach(r, concat_init, concat_forward, nullptr);
}

// A Shape record has no fields beyond the header, so attaching is enough, and the rank comparison
// runs on the attached layer.
Layer* shape_read(BlobReader& r) {
  Layer* l = layer_attach(r, shape_init, shape_forward, nullptr);
  if (l) shape_check<Rc>(l);
  return l;
}

// The shape list is read even when the shape will come from the input tensor. constantfill_init
// uses c->shape without a null test, so a record whose list does not fit has to fail here.
Layer* constantfill_read(BlobReader& r) {
  ConstantFill* c = nullptr;
  Int32List* shape = nullptr;
  if (!r.view_at(0, &c) || !read_list(r, sizeof(ConstantFill), &shape)) return nullptr;
  c->shape = shape;
  return layer_attach(r, constantfill_init, constantfill_forward, nullptr);
}

}  // namespace

// ---- Reshape ----
BinaryLayer* reshape_new(void* buffer, uint32_t* size, uint32_t flags) {
  return binary_new(buffer, size, flags, kLayerTypeReshape);
}
Layer* reshape_load(uint8_t** cursor) { return layer_load_bounded<reshape_read>(cursor); }
// The namespace has to be spelled out: an unqualified reshape_init would name this function and
// not the template. The same holds for the other init and forward wrappers of that name.
int32_t reshape_init(Layer* layer) { return shape_adapter::reshape_init<Rc>(layer); }
int32_t reshape_forward(Layer* layer) { return copy_forward<Rc>(layer); }

// ---- Squeeze and Unsqueeze ----
Squeeze* squeeze_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags) {
  return flags_new<Squeeze>(buffer, size, flags, kLayerTypeSqueeze, axes_flags);
}
Layer* squeeze_load(uint8_t** cursor) {
  return layer_load_bounded<fixed_read<Squeeze, squeeze_init, squeeze_forward>>(cursor);
}
int32_t squeeze_init(Layer* layer) { return shape_adapter::squeeze_init<Rc, Squeeze>(layer); }
int32_t squeeze_forward(Layer* layer) { return copy_forward<Rc>(layer); }

Unsqueeze* unsqueeze_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags) {
  // The result is unused, so a record is built for zero flags as well.
  QUILL_ASSERT(axes_flags != 0);
  return flags_new<Unsqueeze>(buffer, size, flags, kLayerTypeUnsqueeze, axes_flags);
}
Layer* unsqueeze_load(uint8_t** cursor) {
  return layer_load_bounded<fixed_read<Unsqueeze, unsqueeze_init, unsqueeze_forward>>(cursor);
}
int32_t unsqueeze_init(Layer* layer) { return shape_adapter::unsqueeze_init<Rc, Unsqueeze>(layer); }
int32_t unsqueeze_forward(Layer* layer) { return copy_forward<Rc>(layer); }

// ---- Transpose ----
Transpose* transpose_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t frame, const Int32List* perm) {
  // A permutation of 4 axes adds 8 + 16 = 24 bytes to the fixed part; a null one adds only the
  // 8-byte head of an empty list.
  const uint64_t need = sizeof(Transpose) + list_bytes(count_of(perm), 4);
  Transpose* t = make_current<Transpose>(buffer, size, need, flags, kLayerTypeTranspose);
  // Null covers both a size query, where *size now holds the need, and a failed assertion.
  if (!t) return nullptr;
  t->frame = frame;
  put_list(t, sizeof(Transpose), perm);
  return t;
}
Layer* transpose_load(uint8_t** cursor) { return layer_load_bounded<transpose_read>(cursor); }
int32_t transpose_init(Layer* layer) { return shape_adapter::transpose_init<Rc, Transpose>(layer); }
int32_t transpose_forward(Layer* layer) { return shape_adapter::transpose_forward<Rc, Transpose>(layer); }

// ---- Slice ----
Slice* slice_new(void* buffer, uint32_t* size, uint32_t flags, const Int32List* axes, const Int32List* starts,
                 const Int32List* ends) {
  // The size and the later fill must be computed from the same three lists, because put_list does
  // not check the record's end.
  Slice* s = make_current<Slice>(buffer, size, slice_size<Slice>(axes, starts, ends), flags, kLayerTypeSlice);
  if (s) slice_fill(s, axes, starts, ends);
  return s;
}
Layer* slice_load(uint8_t** cursor) { return layer_load_bounded<slice_read>(cursor); }
int32_t slice_init(Layer* layer) { return shape_adapter::slice_init<Rc, Slice>(layer); }
int32_t slice_forward(Layer* layer) { return shape_adapter::slice_forward<Rc, Slice>(layer); }

// ---- Gather ----
Gather* gather_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis) {
  Gather* g = layer_record::new_record<Gather>(buffer, size, flags, kLayerTypeGather);
  if (g) g->axis = axis;
  return g;
}
Layer* gather_load(uint8_t** cursor) {
  return layer_load_bounded<fixed_read<Gather, gather_init, gather_forward>>(cursor);
}
int32_t gather_init(Layer* layer) { return shape_adapter::gather_init<Rc, Gather>(layer); }
int32_t gather_forward(Layer* layer) { return shape_adapter::gather_forward<Rc, Gather>(layer); }

// ---- Concat ----
Concat* concat_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t input_count) {
  // Only reports a negative count; concat_layout then lays the record out as if there were no
  // inputs.
  QUILL_ASSERT(input_count >= 0);
  // The same layout supplies the record's size and the offset of the second list, so the two
  // cannot drift apart.
  const ConcatLayout lay = concat_layout(sizeof(Concat), input_count);
  Concat* c = make_current<Concat>(buffer, size, lay.size, flags, kLayerTypeConcat);
  if (c) concat_fill(c, lay, axis);
  return c;
}
Layer* concat_load(uint8_t** cursor) { return layer_load_bounded<concat_read>(cursor); }
int32_t concat_init(Layer* layer) { return shape_adapter::concat_init<Rc, Concat>(layer); }
int32_t concat_forward(Layer* layer) { return shape_adapter::concat_forward<Rc, Concat>(layer); }

// ---- Shape ----
Layer* shape_new(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<Layer>(buffer, size, flags, kLayerTypeShape);
}
Layer* shape_load(uint8_t** cursor) { return layer_load_bounded<shape_read>(cursor); }
int32_t shape_init(Layer* layer) { return shape_adapter::shape_init<Rc>(layer); }
int32_t shape_forward(Layer* layer) { return shape_adapter::shape_forward<Rc>(layer); }

// ---- ConstantFill ----
ConstantFill* constantfill_new(void* buffer, uint32_t* size, uint32_t flags, int32_t dtype, uint32_t input_as_shape,
                               const Int32List* shape, float value) {
  // The type is checked but stored as given. The forward does not look at it and writes 4-byte
  // floats.
  QUILL_ASSERT(dtype == DATATYPE_FLOAT32);
  const uint64_t need = sizeof(ConstantFill) + list_bytes(count_of(shape), 4);
  ConstantFill* c = make_current<ConstantFill>(buffer, size, need, flags, kLayerTypeConstantFill);
  if (!c) return nullptr;
  c->dtype = dtype;
  c->value = value;
  c->input_as_shape = input_as_shape;
  put_list(c, sizeof(ConstantFill), shape);
  return c;
}
Layer* constantfill_load(uint8_t** cursor) { return layer_load_bounded<constantfill_read>(cursor); }
int32_t constantfill_init(Layer* layer) { return shape_adapter::constantfill_init<Rc, ConstantFill>(layer); }
int32_t constantfill_forward(Layer* layer) { return shape_adapter::constantfill_forward<Rc, ConstantFill>(layer); }

// ---- NoOp and Constant ----
Layer* no_op_new(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<Layer>(buffer, size, flags, kLayerTypeNoOp);
}
Layer* no_op_load(uint8_t** cursor) {
  // Uses the plain Layer as its record type and the general layer_init, as there is nothing of its
  // own to read or prepare.
  return layer_load_bounded<fixed_read<Layer, layer_init, no_op_forward>>(cursor);
}
// Touches no tensor: the pass is counted and reported as successful.
int32_t no_op_forward(Layer* layer) { return done<Rc>(layer); }

// ==== Revision 2.1 ====

namespace {

using Rv = RevV2P1;

// As make_current, with the one extra word that the 2.1 header takes.
template <class R>
R* make_v2p1(void* buffer, uint32_t* size, uint64_t need, uint32_t flags, uint32_t type, uint32_t word) {
  return list_record<R>(buffer, size, need, [&] { layer_new_v2p1(buffer, size, flags, type, word); });
}

Layer_V2P1* reshape_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  BinaryLayer_V2P1* b = binary_attach_v2p1(r, desc, reshape_init_v2p1, reshape_forward_v2p1);
  return b ? &b->base : nullptr;
}

// As fixed_read, with the descriptor passed through to the attach step.
template <class R, LayerOp_V2P1 Init, LayerOp_V2P1 Forward>
Layer_V2P1* fixed_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  R* rec = nullptr;
  if (!r.view_at(0, &rec)) return nullptr;
  return layer_attach_v2p1(r, desc, Init, Forward, nullptr);
}

// The 2.1 header's tensor pointers are set by the attach step: list checks that look at the
// tensors run after it.
Layer_V2P1* transpose_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  // The list is checked before attaching, so a record that is too short is never attached. The
  // permutation is stored afterwards, with the same rank rule as transpose_list, because the input
  // and output pointers are not set until then.
  Transpose_V2P1* t = nullptr;
  Int32List* perm = nullptr;
  if (!r.view_at(0, &t) || !read_list(r, sizeof(Transpose_V2P1), &perm)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, transpose_init_v2p1, transpose_forward_v2p1, nullptr);
  if (!l) return nullptr;
  t->perm = perm;
  if (l->input && l->output && l->input->ndim < l->output->ndim) t->perm = nullptr;
  return l;
}

// The slice lists need no tensor, so they can be read and stored before the attach step.
Layer_V2P1* slice_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Slice_V2P1* s = nullptr;
  if (!r.view_at(0, &s) || !slice_lists(r, s)) return nullptr;
  return layer_attach_v2p1(r, desc, slice_init_v2p1, slice_forward_v2p1, nullptr);
}

// The lists are stored first, but the comparison with the input count waits until the layer is
// attached. As in concat_read, a mismatch is reported and the layer is still returned.
Layer_V2P1* concat_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Concat_V2P1* c = nullptr;
  if (!r.view_at(0, &c) || !concat_lists(r, c)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, concat_init_v2p1, concat_forward_v2p1, nullptr);
  if (!l) return nullptr;
  const int64_t want = static_cast<int64_t>(layer_get_input_count_v2p1(l)) * MAX_NDIM;
  QUILL_ASSERT_TEXT(want == c->data->count, "layer_get_input_count(layer) * MAX_NDIM == concat->data->count");
  QUILL_ASSERT_TEXT(want == c->strides->count, "layer_get_input_count(layer) * MAX_NDIM == concat->strides->count");
  return l;
}

Layer_V2P1* shape_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = layer_attach_v2p1(r, desc, shape_init_v2p1, shape_forward_v2p1, nullptr);
  if (l) shape_check<Rv>(l);
  return l;
}

// Follows constantfill_read; only the offset of the list, sizeof(ConstantFill_V2P1), and the
// attach call differ.
Layer_V2P1* constantfill_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  ConstantFill_V2P1* c = nullptr;
  Int32List* shape = nullptr;
  if (!r.view_at(0, &c) || !read_list(r, sizeof(ConstantFill_V2P1), &shape)) return nullptr;
  c->shape = shape;
  return layer_attach_v2p1(r, desc, constantfill_init_v2p1, constantfill_forward_v2p1, nullptr);
}

}  // namespace

// ---- Reshape ----
BinaryLayer_V2P1* reshape_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return binary_new_v2p1(buffer, size, flags, kLayerTypeReshape, word);
}
Layer_V2P1* reshape_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<reshape_read_v2p1>(cursor, desc);
}
int32_t reshape_init_v2p1(Layer_V2P1* layer) { return shape_adapter::reshape_init<Rv>(layer); }
int32_t reshape_forward_v2p1(Layer_V2P1* layer) { return copy_forward<Rv>(layer); }

// ---- Squeeze and Unsqueeze ----
Squeeze_V2P1* squeeze_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags, uint32_t word) {
  // The trailing word travels through the parameter pack of flags_new into the record header.
  return flags_new<Squeeze_V2P1>(buffer, size, flags, kLayerTypeSqueeze, axes_flags, word);
}
Layer_V2P1* squeeze_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<fixed_read_v2p1<Squeeze_V2P1, squeeze_init_v2p1, squeeze_forward_v2p1>>(cursor,
                                                                                                        desc);
}
int32_t squeeze_init_v2p1(Layer_V2P1* layer) { return shape_adapter::squeeze_init<Rv, Squeeze_V2P1>(layer); }
int32_t squeeze_forward_v2p1(Layer_V2P1* layer) { return copy_forward<Rv>(layer); }

Unsqueeze_V2P1* unsqueeze_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags,
                                   uint32_t word) {
  QUILL_ASSERT(axes_flags != 0);
  return flags_new<Unsqueeze_V2P1>(buffer, size, flags, kLayerTypeUnsqueeze, axes_flags, word);
}
Layer_V2P1* unsqueeze_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<fixed_read_v2p1<Unsqueeze_V2P1, unsqueeze_init_v2p1, unsqueeze_forward_v2p1>>(
      cursor, desc);
}
int32_t unsqueeze_init_v2p1(Layer_V2P1* layer) { return shape_adapter::unsqueeze_init<Rv, Unsqueeze_V2P1>(layer); }
int32_t unsqueeze_forward_v2p1(Layer_V2P1* layer) { return copy_forward<Rv>(layer); }

// ---- Transpose ----
Transpose_V2P1* transpose_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t frame,
                                   const Int32List* perm, uint32_t word) {
  // The list starts right after this revision's own fixed part. The size here, the offset given to
  // put_list below and the one in transpose_read_v2p1 all have to use the same type.
  const uint64_t need = sizeof(Transpose_V2P1) + list_bytes(count_of(perm), 4);
  Transpose_V2P1* t = make_v2p1<Transpose_V2P1>(buffer, size, need, flags, kLayerTypeTranspose, word);
  if (!t) return nullptr;
  t->frame = frame;
  put_list(t, sizeof(Transpose_V2P1), perm);
  return t;
}
Layer_V2P1* transpose_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<transpose_read_v2p1>(cursor, desc);
}
int32_t transpose_init_v2p1(Layer_V2P1* layer) { return shape_adapter::transpose_init<Rv, Transpose_V2P1>(layer); }
int32_t transpose_forward_v2p1(Layer_V2P1* layer) {
  return shape_adapter::transpose_forward<Rv, Transpose_V2P1>(layer);
}

// ---- Slice ----
Slice_V2P1* slice_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, const Int32List* axes,
                           const Int32List* starts, const Int32List* ends, uint32_t word) {
  // slice_size must be instantiated with the 2.1 record type, since slice_fill deduces that type
  // from `s` and starts the lists at its sizeof.
  Slice_V2P1* s = make_v2p1<Slice_V2P1>(buffer, size, slice_size<Slice_V2P1>(axes, starts, ends), flags,
                                        kLayerTypeSlice, word);
  if (s) slice_fill(s, axes, starts, ends);
  return s;
}
Layer_V2P1* slice_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<slice_read_v2p1>(cursor, desc);
}
int32_t slice_init_v2p1(Layer_V2P1* layer) { return shape_adapter::slice_init<Rv, Slice_V2P1>(layer); }
int32_t slice_forward_v2p1(Layer_V2P1* layer) { return shape_adapter::slice_forward<Rv, Slice_V2P1>(layer); }

// ---- Gather ----
Gather_V2P1* gather_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, uint32_t word) {
  Gather_V2P1* g = layer_record::new_record<Gather_V2P1>(buffer, size, flags, kLayerTypeGather, word);
  if (g) g->axis = axis;
  return g;
}
Layer_V2P1* gather_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<fixed_read_v2p1<Gather_V2P1, gather_init_v2p1, gather_forward_v2p1>>(cursor, desc);
}
int32_t gather_init_v2p1(Layer_V2P1* layer) { return shape_adapter::gather_init<Rv, Gather_V2P1>(layer); }
int32_t gather_forward_v2p1(Layer_V2P1* layer) { return shape_adapter::gather_forward<Rv, Gather_V2P1>(layer); }

// ---- Concat ----
Concat_V2P1* concat_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t input_count,
                             uint32_t word) {
  QUILL_ASSERT(input_count >= 0);
  // Computed from the 2.1 fixed part, which is where concat_fill and concat_lists then expect the
  // first list.
  const ConcatLayout lay = concat_layout(sizeof(Concat_V2P1), input_count);
  Concat_V2P1* c = make_v2p1<Concat_V2P1>(buffer, size, lay.size, flags, kLayerTypeConcat, word);
  if (c) concat_fill(c, lay, axis);
  return c;
}
Layer_V2P1* concat_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<concat_read_v2p1>(cursor, desc);
}
int32_t concat_init_v2p1(Layer_V2P1* layer) { return shape_adapter::concat_init<Rv, Concat_V2P1>(layer); }
int32_t concat_forward_v2p1(Layer_V2P1* layer) { return shape_adapter::concat_forward<Rv, Concat_V2P1>(layer); }

// ---- Shape ----
Layer_V2P1* shape_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return layer_record::new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeShape, word);
}
Layer_V2P1* shape_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<shape_read_v2p1>(cursor, desc);
}
int32_t shape_init_v2p1(Layer_V2P1* layer) { return shape_adapter::shape_init<Rv>(layer); }
int32_t shape_forward_v2p1(Layer_V2P1* layer) { return shape_adapter::shape_forward<Rv>(layer); }

// ---- ConstantFill ----
ConstantFill_V2P1* constantfill_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t dtype,
                                         uint32_t input_as_shape, const Int32List* shape, float value,
                                         uint32_t word) {
  QUILL_ASSERT(dtype == DATATYPE_FLOAT32);
  // Covers the shape list even when the input tensor supplies the shape, because the reader
  // expects a list in each record, if only an empty one.
  const uint64_t need = sizeof(ConstantFill_V2P1) + list_bytes(count_of(shape), 4);
  ConstantFill_V2P1* c = make_v2p1<ConstantFill_V2P1>(buffer, size, need, flags, kLayerTypeConstantFill, word);
  if (!c) return nullptr;
  c->dtype = dtype;
  c->value = value;
  c->input_as_shape = input_as_shape;
  put_list(c, sizeof(ConstantFill_V2P1), shape);
  return c;
}
Layer_V2P1* constantfill_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<constantfill_read_v2p1>(cursor, desc);
}
int32_t constantfill_init_v2p1(Layer_V2P1* layer) {
  return shape_adapter::constantfill_init<Rv, ConstantFill_V2P1>(layer);
}
int32_t constantfill_forward_v2p1(Layer_V2P1* layer) {
  return shape_adapter::constantfill_forward<Rv, ConstantFill_V2P1>(layer);
}

// ---- NoOp and Constant ----
Layer_V2P1* no_op_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return layer_record::new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeNoOp, word);
}
Layer_V2P1* no_op_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<fixed_read_v2p1<Layer_V2P1, layer_init_v2p1, no_op_forward_v2p1>>(cursor, desc);
}
// Counts the pass in the 2.1 record's own counter and does nothing else.
int32_t no_op_forward_v2p1(Layer_V2P1* layer) { return done<Rv>(layer); }
