// Layer-type registry of the current revision: constant {type key, loader} pairs in
// increasing id order, looked up by network_load (layer_find_loader in layer.cc).
//
// Adding a layer family: include its header below and add its line(s) in id order, e.g.
//   {120, no_op_load},
// When every family is in, the table has 57 entries (ids 100-160 without 147-149 and 155).
#include "quill/core/layer.h"

// Family headers go here, one per family, e.g. #include "quill/layers/noop/noop.h".
#include "quill/layers/activation/activation.h"
#include "quill/layers/dense/dense.h"
#include "quill/layers/framer/framer.h"
#include "quill/layers/input_norm/input_norm.h"
#include "quill/layers/softmax/softmax.h"

namespace {

constexpr LayerEntry kLayers[] = {
    // {100, conv_load},
    {101, 0, ip_load},
    {102, 0, relu_load},
    {103, 0, logsoftmax_load},
    {106, 0, inputnormalize_load},
    {113, 0, hardtanh_load},
    {117, 0, matmul_load},
    {123, 0, framer_load},
    {132, 0, softmax_load},
    {133, 0, tanh_load},
    {138, 0, clip_load},
    {139, 0, sigmoid_load},
    {142, 0, log_load},
    {143, 0, sqrt_load},
    {150, 0, exp_load},
    {153, 0, gemm_load},
    // ... new families add their entries here, in id order ...
    {0, 0, nullptr},  // end marker: not counted, never matched (no loader)
};
constexpr int32_t kLayerCount = static_cast<int32_t>(sizeof(kLayers) / sizeof(kLayers[0])) - 1;

}  // namespace

int32_t layer_get_all_loaders(const LayerEntry** out) {
  if (out) *out = kLayers;
  return kLayerCount;
}
