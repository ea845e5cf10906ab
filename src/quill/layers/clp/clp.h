// CLP layer (type 152) of the current revision and of revision 2.1 (clp.cc): power spectrum,
// a model-supplied filterbank matrix, a floor, the natural logarithm and a second matrix, on
// single-precision floats. The arithmetic is clp_core.h.
//
// Tensors: input 0 the spectrum (N values: N/2 real parts, then N/2 imaginary parts), 1 the
// filterbank W1 (R1 x C1), 2 the projection W2 (R2 x C2), 3 the floor (first value), 4 a
// scratch buffer of at least 1027 floats at fixed positions; output 0 the R2 features.
// Sizes that do not fit the buffer's positions or do not match the spectrum are refused.
#ifndef VOK_QUILL_LAYERS_CLP_H
#define VOK_QUILL_LAYERS_CLP_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeClp = 152;

// The records: the header and 16 zero bytes.
struct Clp {
  Layer layer;
  uint8_t reserved[16];
};
static_assert(sizeof(Clp) == 64 && offsetof(Clp, reserved) == 48, "stored layout");

struct Clp_V2P1 {
  Layer_V2P1 layer;
  uint8_t reserved[16];
};
static_assert(sizeof(Clp_V2P1) == 112 && offsetof(Clp_V2P1, reserved) == 96, "stored layout");

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/clp/clp.inc"
#include "quill/core/family_declare.h"

extern "C" {

VOK_API Clp* clp_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t clp_init(Layer* layer);
VOK_API int32_t clp_forward(Layer* layer);

VOK_API Clp_V2P1* clp_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word);
VOK_API int32_t clp_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t clp_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_CLP_H
