// Framer layer (type 123) of the current revision and of revision 2.1
// (framer.cc): keeps the most recent frame_len input frames in its output tensor and
// reports the window every `shift` frames. The framing itself is framer_core.h.
//
// The records are stored in the network blob byte for byte as they are used; `position` is
// run-time state (set by init, advanced by every forward call).
#ifndef VOK_QUILL_LAYERS_FRAMER_H
#define VOK_QUILL_LAYERS_FRAMER_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeFramer = 123;

// fill_mode values (current revision).
constexpr uint32_t kFramerFillWhenFull = 0;    // report a window only when it is full
constexpr uint32_t kFramerFillZeroHistory = 2; // start as if frame_len - 1 zero frames were seen
// Any other fill_mode reports a window after every input frame.

struct Framer {
  Layer layer;
  int32_t frame_len;   // frames per window
  int32_t shift;       // frames between two reported windows
  uint32_t layout;     // 0: a frame is a row, output [1, frame_len, F]; else a column, [1, F, frame_len]
  uint32_t fill_mode;  // kFramerFill*, see above
  int32_t position;    // slot of the next frame; set by init
  uint32_t reserved;   // zero, never read
};
static_assert(sizeof(Framer) == 72, "stored size");
static_assert(offsetof(Framer, frame_len) == 48 && offsetof(Framer, shift) == 52 &&
                  offsetof(Framer, layout) == 56 && offsetof(Framer, fill_mode) == 60 &&
                  offsetof(Framer, position) == 64 && offsetof(Framer, reserved) == 68,
              "offsets");

struct Framer_V2P1 {
  Layer_V2P1 layer;
  int32_t frame_len;
  int32_t shift;
  uint32_t layout;
  int32_t position;    // set by init
  uint64_t reserved;   // zero, never read
};
static_assert(sizeof(Framer_V2P1) == 120, "stored size");
static_assert(offsetof(Framer_V2P1, frame_len) == 96 && offsetof(Framer_V2P1, shift) == 100 &&
                  offsetof(Framer_V2P1, layout) == 104 && offsetof(Framer_V2P1, position) == 108 &&
                  offsetof(Framer_V2P1, reserved) == 112,
              "offsets");

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/framer/framer.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors: size query with a null buffer or a short *size (the size pointer must not be
// null); otherwise the record is zeroed and filled, and its size is the offered *size.
VOK_API Framer* framer_new(void* buffer, uint32_t* size, uint32_t flags, int32_t frame_len, int32_t shift,
                           uint32_t layout, uint32_t fill_mode);
VOK_API Layer* framer_load_f32(uint8_t** cursor);
VOK_API int32_t framer_init(Layer* layer);
VOK_API int32_t framer_forward_f32(Layer* layer);
VOK_API int32_t framer_incremental_forward_f32(Layer* layer);

VOK_API Framer_V2P1* framer_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t frame_len,
                                     int32_t shift, uint32_t layout);
VOK_API int32_t framer_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t framer_forward_v2p1(Layer_V2P1* layer);
VOK_API int32_t framer_incremental_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_FRAMER_H
