// Framer layer of both runtime revisions: record constructor, loader, init and the two
// forwards (sliding window, ring) over framer_core.h. The current revision's loader accepts
// float input only; revision 2.1's makes no data-type check and its init only logs a window
// that does not fit.
#include "quill/layers/framer/framer.h"

#include <cstring>

#include "platform/log.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/framer/framer_core.h"

// ==== Current revision ====

namespace {

// The forward count is a signed 16-bit header field; the ring's frame count folds below it.
constexpr int64_t kCountLimit = 32767;

// Rebuilt from the tensors on each call, so init checks the same geometry that the forwards later
// use. Only ring mode passes the input width as the column size; the sliding mode passes -1
// instead.
framer_core::FramerWindow window(const Framer* f, const Tensor* in, const Tensor* out, bool ring) {
  const int64_t column_values = ring ? DIM_W(in) : -1;
  return framer_core::window_of(in, tensor_size_u64(in), out, tensor_size_u64(out), f->layout, f->shift,
                                column_values);
}

}  // namespace

Framer* framer_new(void* buffer, uint32_t* size, uint32_t flags, int32_t frame_len, int32_t shift,
                   uint32_t layout, uint32_t fill_mode) {
  if (!QUILL_ASSERT(size)) return nullptr;
  // A null buffer or a short size turns the call into a size query: the needed size is stored and
  // null returned, with the buffer untouched.
  if (!buffer || *size < sizeof(Framer)) {
    *size = sizeof(Framer);
    return nullptr;
  }
  // Clears *size bytes, not just the record, so *size must not exceed the real buffer.
  memset(buffer, 0, *size);
  layer_new(buffer, size, flags, kLayerTypeFramer);
  Framer* f = static_cast<Framer*>(buffer);
  f->frame_len = frame_len;
  f->shift = shift;
  f->layout = layout;
  f->fill_mode = fill_mode;
  // Only a neutral start; framer_init sets the position that fill_mode asks for.
  f->position = 0;
  return f;
}

namespace {

Layer* read_f32(BlobReader& r) {
  Framer* f = nullptr;
  // The record is viewed before it is attached because its incremental flag decides which forward
  // gets attached.
  if (!r.view_at(0, &f)) return nullptr;
  Layer* l = reinterpret_cast<Layer*>(f);
  const Tensor* in = layer_get_input(l, 0);
  if (in && in->ndim >= 2) QUILL_ASSERT_TEXT(1 == DIM_H(in), "1 == DIM_H(input)");
  return layer_attach(r, framer_init, IS_INCREMENTAL(l) ? framer_incremental_forward_f32 : framer_forward_f32,
                      nullptr);
}

// The registry's loader: float input only.
Layer* read(BlobReader& r) {
  Layer* l = nullptr;
  if (!r.view_at(0, &l)) return nullptr;
  const Tensor* in = layer_get_input(l, 0);
  // A layer without an input passes this check; framer_init is what refuses it, with result 1.
  if (in && in->data_type != DATATYPE_FLOAT32) {
    vok_log(kLogError, kTagQuill, "%s", "Wrong data type");
    QUILL_ASSERT_TEXT(false, "layer_load");
    return nullptr;
  }
  return read_f32(r);
}

}  // namespace

Layer* framer_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }

// Goes directly to read_f32, so the data-type check made by framer_load does not happen here.
Layer* framer_load_f32(uint8_t** cursor) { return layer_load_bounded<read_f32>(cursor); }

int32_t framer_init(Layer* layer) {
  Framer* f = reinterpret_cast<Framer*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  // For a frame_len of 25 the zero-history start is 24, the highest position the check below
  // accepts for a 25-frame window; the other modes start at 0.
  f->position = f->fill_mode == kFramerFillZeroHistory ? f->frame_len - 1 : 0;
  // An output without storage takes its shape from the record, and this must precede window(),
  // which reads that shape. With frame_len 25 and 40 features, layout 0 gives 1 x 25 x 40 and
  // other layouts give 1 x 40 x 25.
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    const int32_t F = DIM_W(in);
    const int32_t rows[3] = {1, f->frame_len, F}, cols[3] = {1, F, f->frame_len};
    tensor_set_dimension(out, 3, f->layout == 0 ? rows : cols, nullptr);
  }
  // Also before the planner has given the output its buffer: the zero-fill then waits for it,
  // so that the first windows hold zeros rather than whatever the scratch buffer held.
  if (f->fill_mode == kFramerFillZeroHistory) tensor_set_zero(out);
  out->run_counter = 0;
  layer->forward_count = 0;
  const bool ring = IS_INCREMENTAL(layer);
  const framer_core::FramerWindow w = window(f, in, out, ring);
  // In ring mode the window plus one shift must stay within the 16-bit count, with a shift of 0 or
  // less counted as 1. A window of 32760 passes with shift 7 (32767) and is refused with shift 10
  // (32770). The sum is taken in 64 bits so that it cannot overflow.
  if (!framer_core::geometry_ok(w, ring) || f->position < 0 || f->position >= w.window ||
      (ring && static_cast<int64_t>(w.window) + (f->shift > 0 ? f->shift : 1) > kCountLimit)) {
    vok_log(kLogError, kTagQuill, "Framer[%d]: window of %d frames, shift %d, does not fit its tensors\n",
            layer->index, w.window, f->shift);
    return 1;
  }
  return 0;
}

int32_t framer_forward_f32(Layer* layer) {
  Framer* f = reinterpret_cast<Framer*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  const Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  // The last argument is true for every fill mode except kFramerFillWhenFull.
  const int32_t r = framer_core::slide(window(f, in, out, false), &f->position,
                                       f->fill_mode != kFramerFillWhenFull);
  // Only a completed window is counted. Going through uint16_t lets the count wrap from 32767 to
  // -32768 instead of stopping.
  if (r == framer_core::kReady)
    layer->forward_count = static_cast<int16_t>(static_cast<uint16_t>(layer->forward_count) + 1);
  return r;
}

int32_t framer_incremental_forward_f32(Layer* layer) {
  Framer* f = reinterpret_cast<Framer*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  const Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  // The count is widened for the core, which updates it in place, and is stored back whatever the
  // result. Because kCountLimit is the largest int16_t, a count kept within it survives the
  // narrowing. fill_mode is not passed on: in ring mode it acts only through what framer_init
  // prepared.
  int64_t count = layer->forward_count;
  const int32_t r = framer_core::ring(window(f, in, out, true), &f->position, &count, kCountLimit);
  layer->forward_count = static_cast<int16_t>(count);
  return r;
}

// ==== Revision 2.1 ====

namespace {

constexpr int64_t kCountLimitV2P1 = 0x7FFFFFFF;  // the header's forward count is 32-bit

// Bit-packed tensors have another record; the Framer moves whole elements only.
bool plain(const Tensor_V2P1* t) { return t && !IS_BINARY_TENSOR(t); }

// Both tensors must have passed plain() first, because the width and size are read here as those
// of a whole-element tensor.
framer_core::FramerWindow window(const Framer_V2P1* f, const Tensor_V2P1* in, const Tensor_V2P1* out,
                                 bool ring) {
  const int64_t column_values = ring ? DIM_W(in) : -1;
  return framer_core::window_of(in, tensor_size_u64_v2p1(in), out, tensor_size_u64_v2p1(out), f->layout,
                                f->shift, column_values);
}

}  // namespace

// Follows the same size-query protocol as framer_new, but takes no fill mode: this revision's
// record starts at position 0 and framer_init_v2p1 keeps it there.
Framer_V2P1* framer_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t frame_len, int32_t shift,
                             uint32_t layout) {
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!buffer || *size < sizeof(Framer_V2P1)) {
    *size = sizeof(Framer_V2P1);
    return nullptr;
  }
  memset(buffer, 0, *size);
  // The layout goes to the header constructor and is also stored in the record below; window()
  // reads the record's copy.
  layer_new_v2p1(buffer, size, flags, kLayerTypeFramer, layout);
  Framer_V2P1* f = static_cast<Framer_V2P1*>(buffer);
  f->frame_len = frame_len;
  f->shift = shift;
  f->layout = layout;
  f->position = 0;
  return f;
}

namespace {

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Framer_V2P1* f = nullptr;
  if (!r.view_at(0, &f)) return nullptr;
  // Read before attaching, since the flag selects the forward. The input, in contrast, is looked
  // at only through the attached layer.
  const bool incremental = IS_INCREMENTAL(reinterpret_cast<Layer_V2P1*>(f));
  Layer_V2P1* l = layer_attach_v2p1(r, desc, framer_init_v2p1,
                                    incremental ? framer_incremental_forward_v2p1 : framer_forward_v2p1, nullptr);
  if (plain(l->input) && l->input->ndim >= 2)
    QUILL_ASSERT_TEXT(1 == DIM_H(l->input), "1 == DIM_H(framer->layer.input)");
  return l;
}

}  // namespace

Layer_V2P1* framer_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}

int32_t framer_init_v2p1(Layer_V2P1* layer) {
  Framer_V2P1* f = reinterpret_cast<Framer_V2P1*>(layer);
  Tensor_V2P1* in = layer->input;
  Tensor_V2P1* out = layer->output;
  f->position = 0;
  layer->forward_count = 0;
  // Missing or bit-packed tensors end the init early but still with 0, after position and count
  // have been reset. Both forwards repeat the test and return 1 for such tensors.
  if (!plain(in) || !plain(out)) return 0;
  // The shape has to be set before window() below reads it; the dimension order follows the layout
  // as in framer_init.
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    const int32_t F = DIM_W(in);
    const int32_t rows[3] = {1, f->frame_len, F}, cols[3] = {1, F, f->frame_len};
    tensor_set_dimension_v2p1(out, 3, f->layout == 0 ? rows : cols, nullptr);
  }
  out->run_counter = 0;
  const bool ring = IS_INCREMENTAL(layer);
  const framer_core::FramerWindow w = window(f, in, out, ring);
  // Unlike framer_init, a misfit does not change the result, so a caller cannot learn of it from
  // the return value.
  if (!framer_core::geometry_ok(w, ring)) {
    vok_log(kLogError, kTagQuill, "Framer[%u]: window of %d frames, shift %d, does not fit its tensors\n",
            layer->index, w.window, f->shift);
  }
  return 0;
}

int32_t framer_forward_v2p1(Layer_V2P1* layer) {
  Framer_V2P1* f = reinterpret_cast<Framer_V2P1*>(layer);
  if (!plain(layer->input) || !plain(layer->output)) return 1;
  // The constant false is the value the current revision passes for kFramerFillWhenFull, so this
  // revision has that one behaviour.
  const int32_t r = framer_core::slide(window(f, layer->input, layer->output, false), &f->position, false);
  if (r == framer_core::kReady) ++layer->forward_count;
  return r;
}

int32_t framer_incremental_forward_v2p1(Layer_V2P1* layer) {
  Framer_V2P1* f = reinterpret_cast<Framer_V2P1*>(layer);
  if (!plain(layer->input) || !plain(layer->output)) return 1;
  // The 64-bit copy lets the core compare against a limit of 0x7FFFFFFF; a count within that limit
  // fits the unsigned 32-bit field it returns to.
  int64_t count = layer->forward_count;
  const int32_t r = framer_core::ring(window(f, layer->input, layer->output, true), &f->position, &count,
                                      kCountLimitV2P1);
  layer->forward_count = static_cast<uint32_t>(count);
  return r;
}
