// Legacy network: building the layer chain in place and the push-style forward pass.
#include "quill/v1/network_v1.h"

#include "platform/log.h"
#include "quill/v1/assert_v1.h"

// Builds the network inside the reader's bytes, overwriting the stored address slots. A null
// return can leave earlier layers already linked, so the bytes should not be used as a network
// then.
Network_V1* network_read_v1(BlobReader& r) {
  Network_V1* net = nullptr;
  LayerAddrA4_V1* table = nullptr;
  if (!r.record(&net) || net->num_layers < 0) return nullptr;
  uint8_t* table_at = nullptr;
  const size_t n = static_cast<size_t>(net->num_layers);
  // Dividing the remaining size avoids overflow in n * 8; a negative count was already refused
  // before the cast.
  if (n > r.remaining() / 8 || !r.bytes(n * 8, &table_at)) return nullptr;
  table = reinterpret_cast<LayerAddrA4_V1*>(table_at);
  net->layers = table;
  Layer_V1* prev = nullptr;
  for (int32_t i = 0; i < net->num_layers; ++i) {
    uint32_t type = 0;
    // The type is only peeked at, because the layer's builder must start at the record's first
    // byte.
    if (!r.peek_at(r.offset(), &type)) return nullptr;
    const LayerEntry_V1* e = layer_find_v1(type);
    if (!e || !e->read) {
      vok_log(kLogError, kTagQuill, "Unknown layer ID=%d\n", static_cast<int32_t>(type));
      return nullptr;
    }
    Layer_V1* l = e->read(r);
    if (!l) {
      vok_log(kLogError, kTagQuill, "layer %d (%s) does not fit the network\n", i, e->name);
      return nullptr;
    }
    l->index = i;
    l->prev = prev;
    // Null until the following iteration links its layer here, so the last layer keeps null and
    // ends the forward chain.
    l->next = nullptr;
    if (prev) prev->next = l;
    table[i] = l;
    prev = l;
  }
  return net;
}

Network_V1* network_new_v1(uint8_t** cursor, uint32_t limit) {
  if (!cursor || !*cursor) return nullptr;
  BlobReader r(*cursor, limit);
  Network_V1* net = network_read_v1(r);
  // The cursor moves only on success.
  if (net) *cursor = r.here();
  return net;
}

int32_t network_init_v1(Network_V1* net) {
  if (!net) return 1;
  for (int32_t i = 0; i < net->num_layers; ++i) {
    Layer_V1* l = net->layers[i];
    // Layers without an init are skipped, and the results of the others are not examined.
    if (l->init) l->init(l);
  }
  return 0;
}

int32_t network_push_v1(Network_V1* net, Tensor_V1* input, int32_t from) {
  if (!net) return 1;
  // A start past the end is logged; a negative one passes the check and is refused silently.
  if (!V1_ASSERT_IN("network_forward_from_v1", kV1PathNetwork, from < net->num_layers, "from<net->num_layers") || from < 0) return 1;
  Layer_V1* l = net->layers[from];
  return l->forward ? l->forward(l, input) : 1;
}

Tensor_V1* network_forward_from_v1(Network_V1* net, Tensor_V1* input, int32_t from) {
  if (!net) return nullptr;
  const int32_t r = network_push_v1(net, input, from);
  // Only 2 suppresses the output; other push results still return the last layer's tensor.
  // Repeating the range test also covers an empty network, where num_layers - 1 would index -1.
  if (r == 2 || from < 0 || from >= net->num_layers) return nullptr;
  return net->layers[net->num_layers - 1]->output;
}

Tensor_V1* network_forward_v1(Network_V1* net, Tensor_V1* input) { return network_forward_from_v1(net, input, 0); }
