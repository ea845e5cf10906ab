// Declarations generated from one family's table: included by the family's header with
// QUILL_FAMILY_TABLE naming its .inc, it declares the loaders of every row (stem_load,
// stem_load_v2p1) and, for plain rows, the constructors and forwards as well. The family
// header declares by hand only what its rows do not imply (constructors with parameters,
// inits, forwards, exported helpers).
//
//   #define QUILL_FAMILY_TABLE "quill/layers/activation/activation.inc"
//   #include "quill/core/family_declare.h"
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/core/layer.h"
#include "quill/v1/layer_v1.h"
#include "vok/export.h"

#ifndef QUILL_FAMILY_TABLE
#error "QUILL_FAMILY_TABLE names the family table to declare"
#endif

#define QUILL_LAYER_CURRENT(id, Name, stem) VOK_API Layer* stem##_load(uint8_t** cursor);
#define QUILL_LAYER_V2P1(id, Name, stem) \
  VOK_API Layer_V2P1* stem##_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc);
#define QUILL_PLAIN_LAYER(id, Name, stem, check)                                                \
  QUILL_LAYER_CURRENT(id, Name, stem)                                                           \
  QUILL_LAYER_V2P1(id, Name, stem)                                                              \
  VOK_API Layer* stem##_new(void* buffer, uint32_t* size, uint32_t flags);                      \
  VOK_API int32_t stem##_forward(Layer* layer);                                                 \
  VOK_API Layer_V2P1* stem##_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word); \
  VOK_API int32_t stem##_forward_v2p1(Layer_V2P1* layer);
#define QUILL_LAYER_V1(id, Name, stem)                                   \
  VOK_API Layer_V1* stem##_new_v1(uint8_t** cursor, uint32_t limit); \
  VOK_API int32_t stem##_forward_v1(Layer_V1* layer, Tensor_V1* input);
extern "C" {
#include "quill/core/family_table.h"
#include QUILL_FAMILY_TABLE
#include "quill/core/family_table_end.h"
}
// The legacy builders take a reader, so they are declared outside the C block.
#define QUILL_LAYER_V1(id, Name, stem) Layer_V1* stem##_read_v1(BlobReader& r);
#include "quill/core/family_table.h"
#include QUILL_FAMILY_TABLE
#include "quill/core/family_table_end.h"
#undef QUILL_FAMILY_TABLE
