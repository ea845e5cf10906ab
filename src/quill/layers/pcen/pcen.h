// PCEN layer (type 154) of the current revision and of revision 2.1 (pcen.cc): per-channel
// energy normalisation of a 40-channel energy vector, with its parameters and its smoothed
// energy kept in ordinary tensors of the network. The arithmetic is pcen_core.h.
//
// Tensors: inputs 0 energies E, 1 alpha, 2 delta, 3 r, 4 delta^r, 5 the smoothed energy M
// (state kept between calls), 6 scratch; output 0 the normalised values. The layer always
// processes exactly 40 channels; init refuses tensors that hold fewer than 40 floats.
#ifndef VOK_QUILL_LAYERS_PCEN_H
#define VOK_QUILL_LAYERS_PCEN_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypePcen = 154;

// The records: the header and 16 zero bytes.
struct Pcen {
  Layer layer;
  uint8_t reserved[16];
};
static_assert(sizeof(Pcen) == 64 && offsetof(Pcen, reserved) == 48, "stored layout");

struct Pcen_V2P1 {
  Layer_V2P1 layer;
  uint8_t reserved[16];
};
static_assert(sizeof(Pcen_V2P1) == 112 && offsetof(Pcen_V2P1, reserved) == 96, "stored layout");

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/pcen/pcen.inc"
#include "quill/core/family_declare.h"

extern "C" {

VOK_API Pcen* pcen_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t pcen_init(Layer* layer);
VOK_API int32_t pcen_forward(Layer* layer);

VOK_API Pcen_V2P1* pcen_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API int32_t pcen_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t pcen_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_PCEN_H
