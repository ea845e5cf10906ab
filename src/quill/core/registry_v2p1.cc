// Layer-type registry of revision 2.1: constant {type key, loader} pairs in increasing id
// order, looked up by network_load_v2p1 (layer_find_loader_v2p1 in layer_v2p1.cc).
//
// Adding a layer family: include its header below and add its line(s) in id order, e.g.
//   {120, no_op_load_v2p1},
// When every family is in, the table has 56 entries (ids 100-155).
#include "quill/core/layer.h"

// Family headers go here, one per family, e.g. #include "quill/layers/noop/noop.h".
#include "quill/layers/activation/activation.h"
#include "quill/layers/dense/dense.h"
#include "quill/layers/framer/framer.h"
#include "quill/layers/input_norm/input_norm.h"
#include "quill/layers/softmax/softmax.h"

namespace {

constexpr LayerEntry_V2P1 kLayersV2P1[] = {
    // {100, conv_load_v2p1},
    {101, 0, ip_load_v2p1},
    {102, 0, relu_load_v2p1},
    {103, 0, logsoftmax_load_v2p1},
    {106, 0, inputnormalize_load_v2p1},
    {113, 0, hardtanh_load_v2p1},
    {117, 0, matmul_load_v2p1},
    {123, 0, framer_load_v2p1},
    {132, 0, softmax_load_v2p1},
    {133, 0, tanh_load_v2p1},
    {138, 0, clip_load_v2p1},
    {139, 0, sigmoid_load_v2p1},
    {142, 0, log_load_v2p1},
    {143, 0, sqrt_load_v2p1},
    {150, 0, exp_load_v2p1},
    {153, 0, gemm_load_v2p1},
    // ... new families add their entries here, in id order ...
    {0, 0, nullptr},  // end marker: not counted, never matched (no loader)
};
constexpr int32_t kLayerCountV2P1 =
    static_cast<int32_t>(sizeof(kLayersV2P1) / sizeof(kLayersV2P1[0])) - 1;

}  // namespace

int32_t layer_get_all_loaders_v2p1(const LayerEntry_V2P1** out) {
  if (out) *out = kLayersV2P1;
  return kLayerCountV2P1;
}
