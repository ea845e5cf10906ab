// The streaming forward pass of both revisions: layers run in list order; a layer that
// reports more pending output (3) is pushed on a 10-deep stack of positions and called again
// once the layers after it have run; 2 returns to the most recent pending layer. Engines call
// network_forward_from(_v2p1) once per input frame.
#include "quill/nn/network.h"
#include "quill/nn/quill_assert.h"

namespace {

// One pass over `count` layers; `call(i)` runs layer i. Returns the last result (0 or 2) in
// *status_out and true, or false on an error result (status left alone).
// A layer that keeps reporting more output would hold the caller's thread for ever; a pass
// ends as an error after this many layer calls per layer.
constexpr int64_t kMaxCallsPerLayer = 4096;

template <class Call>
bool run_pass(int32_t count, Call call, int32_t* status_out) {
  int32_t stack[kForwardStackDepth] = {0};
  int32_t depth = 0;
  int32_t pos = 0;
  int32_t r = 0;
  const int64_t max_calls = kMaxCallsPerLayer * count;
  for (int64_t calls = 0;; ++calls) {
    if (calls == max_calls) {
      vok_log(kLogError, kTagQuill, "Forward pass did not finish after %lld layer calls\n",
              static_cast<long long>(calls));
      return false;
    }
    r = call(pos);
    if (r == LAYER_RESULT_MORE) {
      if (depth + 1 >= kForwardStackDepth) {
        vok_log(kLogError, kTagQuill, "Too many pending layers: result 3 from layer[%d] at depth %d\n",
                static_cast<int>(pos), static_cast<int>(depth));
        return false;
      }
      ++depth;
      stack[depth] = stack[depth - 1] + 1;
    } else if (r == LAYER_RESULT_NOTHING) {
      --depth;
      if (depth < 0) {
        *status_out = LAYER_RESULT_NOTHING;
        return true;
      }
    } else if (r == LAYER_RESULT_DONE) {
      ++stack[depth];
    } else {
      vok_log(kLogError, kTagQuill, "Unexpected result:%d from layer[%d]", static_cast<int>(r), static_cast<int>(pos));
      return false;
    }
    if (stack[depth] >= count) --depth;
    if (depth < 0 || stack[0] >= count) break;
    pos = stack[depth];
  }
  *status_out = r;
  return true;
}

bool not_ready(uint32_t ready) {
  if (ready == kNetworkReady) return false;
  vok_log(kLogError, kTagQuill, "network not initialised: tensors without buffers\n");
  return true;
}

}  // namespace

Tensor* network_forward(Network* net) { return network_forward_from(net, 0); }

Tensor* network_forward_from(Network* net, int32_t from) {
  if (!net) return nullptr;
  if (!net->layers || net->layers->count == 0) {
    net->status = 1;
    return nullptr;
  }
  QUILL_ASSERT(from < static_cast<int32_t>(net->layers->count));
  if (not_ready(net->ready)) return nullptr;
  LayerList* layers = net->layers;
  int32_t status = 0;
  const bool ok = run_pass(static_cast<int32_t>(layers->count), [layers](int32_t i) {
    Layer* l = layers->plist[i];
    return l->forward ? l->forward(l) : 1;
  }, &status);
  if (!ok) return nullptr;
  net->status = static_cast<uint32_t>(status);
  if (status == LAYER_RESULT_NOTHING) return nullptr;
  return layer_get_output(layers->plist[layers->count - 1], 0);
}

Tensor_V2P1* network_forward_v2p1(Network_V2P1* net) { return network_forward_from_v2p1(net, 0); }

Tensor_V2P1* network_forward_from_v2p1(Network_V2P1* net, int32_t from) {
  if (!net) return nullptr;
  if (!net->layers || net->layers->count == 0) {
    net->status = 1;
    return nullptr;
  }
  QUILL_ASSERT(from < static_cast<int32_t>(net->layers->count));
  if (not_ready(net->ready)) return nullptr;
  LayerDescList_V2P1* descs = net->layers;
  int32_t status = 0;
  const bool ok = run_pass(static_cast<int32_t>(descs->count), [descs](int32_t i) {
    Layer_V2P1* l = descs->descs[i].layer;
    return l->forward ? l->forward(l) : 1;
  }, &status);
  if (!ok) return nullptr;
  net->status = static_cast<uint32_t>(status);
  if (status == LAYER_RESULT_NOTHING) return nullptr;
  const TensorInfoPList_V2P1* outs = descs->descs[descs->count - 1].outputs;
  return tensor_info_p_get_v2p1(outs, 0);
}
