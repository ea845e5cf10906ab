// Framer layer of the current revision: record constructor, loader (float input only), init
// and the two forwards over framer_core.h. The network loader finds framer_load through the
// registry (registry.cc).
#include "quill/layers/framer/framer.h"

#include <cstring>

#include "platform/log.h"
#include "quill/layers/framer/framer_core.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace {

// The forward count is a signed 16-bit header field; the ring's frame count folds below it.
constexpr int64_t kCountLimit = 32767;

framer_core::FramerWindow window(const Framer* f, const Tensor* in, const Tensor* out, bool ring) {
  const int64_t column_values = ring ? DIM_W(in) : -1;
  return framer_core::window_of(in, tensor_size_u64(in), out, tensor_size_u64(out), f->layout, f->shift,
                                column_values);
}

}  // namespace

Framer* framer_new(void* buffer, uint32_t* size, uint32_t flags, int32_t frame_len, int32_t shift,
                   uint32_t layout, uint32_t fill_mode) {
  if (!QUILL_ASSERT(size)) return nullptr;
  if (!buffer || *size < sizeof(Framer)) {
    *size = sizeof(Framer);
    return nullptr;
  }
  memset(buffer, 0, *size);
  layer_new(buffer, size, flags, kLayerTypeFramer);
  Framer* f = static_cast<Framer*>(buffer);
  f->frame_len = frame_len;
  f->shift = shift;
  f->layout = layout;
  f->fill_mode = fill_mode;
  f->position = 0;
  return f;
}

Layer* framer_load(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  const Tensor* in = layer_get_input(l, 0);
  if (in && in->data_type != DATATYPE_FLOAT32) {
    vok_log(kLogError, kTagQuill, "%s", "Wrong data type");
    QUILL_ASSERT_TEXT(false, "layer_load");
    return nullptr;
  }
  return framer_load_f32(cursor);
}

Layer* framer_load_f32(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  if (!layer_record_fits(l, sizeof(Framer))) return nullptr;
  const Tensor* in = layer_get_input(l, 0);
  if (in && in->ndim >= 2) QUILL_ASSERT_TEXT(1 == DIM_H(in), "1 == DIM_H(input)");
  return layer_load_base(cursor, framer_init,
                         IS_INCREMENTAL(l) ? framer_incremental_forward_f32 : framer_forward_f32, nullptr);
}

int32_t framer_init(Layer* layer) {
  Framer* f = reinterpret_cast<Framer*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  f->position = f->fill_mode == kFramerFillZeroHistory ? f->frame_len - 1 : 0;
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
  const int32_t r = framer_core::slide(window(f, in, out, false), &f->position,
                                       f->fill_mode != kFramerFillWhenFull);
  if (r == framer_core::kReady)
    layer->forward_count = static_cast<int16_t>(static_cast<uint16_t>(layer->forward_count) + 1);
  return r;
}

int32_t framer_incremental_forward_f32(Layer* layer) {
  Framer* f = reinterpret_cast<Framer*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  const Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  int64_t count = layer->forward_count;
  const int32_t r = framer_core::ring(window(f, in, out, true), &f->position, &count, kCountLimit);
  layer->forward_count = static_cast<int16_t>(count);
  return r;
}
