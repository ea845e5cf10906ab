// LSTM layer (type 108) of the current revision and of revision 2.1 (lstm.cc): one time
// step of a long short-term memory cell per forward call, in one of two weight layouts.
// The gate arithmetic is lstm_core.h (shared with the GRU family); lstm.cc holds the records'
// adapters. The registries (registry.cc, registry_v2p1.cc) list the loaders.
//
// Layouts (tensors by position in the layer's input group; output 0 is the hidden output h):
//  - concatenated (layout_type 0), 6 or 10 inputs: 0 x (I values), 1 W (4H rows of H + I,
//    applied to [h; x]), 2 bias (4H), 3 cell state c (H), 4 gate buffer (4H, or 12H for the
//    trace form), 5 concatenation buffer (H + I), 6 initial h, 7 initial c, 8 a vector of H
//    values (shaped, not read), 9 not read. Gate blocks g, i, o, f.
//  - vanilla (layout_type 1), 13 inputs: 0 x, 1 W (4H x I), 2 R (4H x H), 3 Wb (4H,
//    optional), 4 Rb (4H), 5 initial c, 6 initial h, 7 not read, 8 c, 9 gx (4H), 10 gh (4H),
//    11 a vector of H values (required, not read), 12 trace buffer (12H, optional). Gate
//    blocks i, o, f, g. The products go to dw_sgemm (dw_sgemm_v2p1) with layer flag bits 1,
//    2 and 3 as its transpose flags.
// The trace form keeps every intermediate at a fixed place of a 12H buffer (lstm_core.h).
//
// The hidden state lives in the output tensor and the cell state in c; both persist between
// calls. The first forward after init applies the initial states (revision 2.1's
// concatenated layout applies them at init). Records are stored in the network blob byte for
// byte as used here.
#ifndef VOK_QUILL_LAYERS_LSTM_H
#define VOK_QUILL_LAYERS_LSTM_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeLstm = 108;

// layout_type values of the LSTM and RNN records.
constexpr int32_t RNN_LAYOUT_CONCAT = 0;
constexpr int32_t RNN_LAYOUT_VANILLA = 1;

// Layer flag bits of the recurrent layers whose products go to the matrix kernel (LSTM
// vanilla layout, RNN, SVDRNN): the kernel's transpose-A, transpose-B and transpose-C.
constexpr uint32_t RNN_FLAG_TRANS_A = 0x2;
constexpr uint32_t RNN_FLAG_TRANS_B = 0x4;
constexpr uint32_t RNN_FLAG_TRANS_C = 0x8;

// ---- Current revision ----

struct Lstm {
  Layer base;
  int32_t num_nodes;     // H, cells (hidden size); > 0, checked by the init
  int32_t num_inputs;    // I, values of one input frame; >= 0
  int32_t layout_type;   // RNN_LAYOUT_CONCAT or RNN_LAYOUT_VANILLA; another value fails the load
  uint32_t reserved[9];  // zero
};
static_assert(sizeof(Lstm) == 96, "stored size");
static_assert(offsetof(Lstm, num_nodes) == 48 && offsetof(Lstm, num_inputs) == 52 &&
                  offsetof(Lstm, layout_type) == 56 && offsetof(Lstm, reserved) == 60,
              "offsets");

// ---- Revision 2.1 ----

struct Lstm_V2P1 {
  Layer_V2P1 base;
  int32_t num_nodes;
  int32_t num_inputs;
  int32_t layout_type;
  uint32_t reserved[9];
};
static_assert(sizeof(Lstm_V2P1) == 144, "stored size");
static_assert(offsetof(Lstm_V2P1, num_nodes) == 96 && offsetof(Lstm_V2P1, num_inputs) == 100 &&
                  offsetof(Lstm_V2P1, layout_type) == 104 && offsetof(Lstm_V2P1, reserved) == 108,
              "offsets");

// The loaders lstm_load and lstm_load_v2p1 (dispatching on layout_type) come from the table.
#define QUILL_FAMILY_TABLE "quill/layers/lstm/lstm.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors follow the size-query protocol of layer.h (96 bytes; 144 in 2.1, whose
// constructor takes the header word as its last argument).
VOK_API Lstm* lstm_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                       int32_t layout_type);
// One layout's loader each, whatever the record's layout_type says.
VOK_API Layer* lstm_load_vanilla(uint8_t** cursor);
VOK_API Layer* lstm_load_concat(uint8_t** cursor);
// Inits shape the tensors without storage of their own and clear the counters; 1 when a
// required tensor is missing or the tensors cannot hold the cell's values.
VOK_API int32_t lstm_init_concat(Layer* layer);
VOK_API int32_t lstm_init_vanilla(Layer* layer);
// One time step: 0, or 1 when a required tensor is missing or too small.
VOK_API int32_t lstm_forward_concat(Layer* layer);
VOK_API int32_t lstm_forward_vanilla(Layer* layer);

VOK_API Lstm_V2P1* lstm_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes,
                                 int32_t num_inputs, int32_t layout_type, uint32_t word);
VOK_API Layer_V2P1* lstm_load_vanilla_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc);
VOK_API Layer_V2P1* lstm_load_concat_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc);
VOK_API int32_t lstm_init_concat_v2p1(Layer_V2P1* layer);
VOK_API int32_t lstm_init_vanilla_v2p1(Layer_V2P1* layer);
VOK_API int32_t lstm_forward_concat_v2p1(Layer_V2P1* layer);
VOK_API int32_t lstm_forward_vanilla_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_LSTM_H
