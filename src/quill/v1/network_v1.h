// The legacy network: a header, a table of layer addresses and the layer records back to
// back in execution order, built in place by network_new_v1 and run by pushing one input
// tensor into the first layer (each layer then calls the next, Layer_V1).
#ifndef VOK_QUILL_V1_NETWORK_V1_H
#define VOK_QUILL_V1_NETWORK_V1_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/v1/layer_v1.h"
#include "vok/export.h"

typedef Layer_V1* LayerAddrA4_V1 __attribute__((aligned(4)));
V1_RECORDS_BEGIN
struct Network_V1 {
  int32_t num_layers;
  int32_t reserved;
  LayerAddrA4_V1* layers;  // address slot, set at load to the table that follows (offset 16)
};
V1_RECORDS_END
static_assert(sizeof(Network_V1) == 16 && offsetof(Network_V1, layers) == 8, "stored size");

extern "C" {
// Builds the network at *cursor within `limit` bytes (the rest of the model) and advances the
// cursor past its last layer; null after "Unknown layer ID=%d\n" for a type without a loader,
// or for a record that does not fit.
VOK_API Network_V1* network_new_v1(uint8_t** cursor, uint32_t limit);
VOK_API int32_t network_init_v1(Network_V1* net);
// Null when the push returned 2 (no output in this step), else the last layer's output.
VOK_API Tensor_V1* network_forward_v1(Network_V1* net, Tensor_V1* input);
VOK_API Tensor_V1* network_forward_from_v1(Network_V1* net, Tensor_V1* input, int32_t from);
}

Network_V1* network_read_v1(BlobReader& r);

// The result of the last push of network_forward_from_v1 (what the first layer returned).
int32_t network_push_v1(Network_V1* net, Tensor_V1* input, int32_t from);

#endif  // VOK_QUILL_V1_NETWORK_V1_H
