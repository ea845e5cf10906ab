// Entry points of the streaming forward pass of both revisions; the driver itself is
// network_core::forward_from. Engines call network_forward_from(_v2p1) once per input frame.
#include "quill/core/network.h"
#include "quill/core/network_core.h"

Tensor* network_forward(Network* net) { return network_forward_from(net, 0); }

Tensor* network_forward_from(Network* net, int32_t from) { return network_core::forward_from(net, from); }

Tensor_V2P1* network_forward_v2p1(Network_V2P1* net) { return network_forward_from_v2p1(net, 0); }

Tensor_V2P1* network_forward_from_v2p1(Network_V2P1* net, int32_t from) {
  return network_core::forward_from(net, from);
}
