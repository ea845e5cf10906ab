// Code shared by the two network revisions (network.cc, network_v2p1.cc, network_forward.cc):
// a per-revision view of the layer list, the forward-pass driver and the loader steps whose
// checks are the same for both blob layouts. Internal: nothing here is exported.
#ifndef VOK_QUILL_CORE_NETWORK_CORE_H
#define VOK_QUILL_CORE_NETWORK_CORE_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace network_core {

// What differs between the revisions' layer lists: how to count them, reach layer i, and
// find the tensor the last layer hands back. `layers` is non-null and non-empty where used.
template <class Net>
struct Revision;
template <>
struct Revision<Network> {
  using TensorT = Tensor;
  using LayerT = Layer;
  static uint32_t count(const LayerList* l) { return l->count; }
  static Layer* layer_at(const LayerList* l, int32_t i) { return l->plist[i]; }
  static Tensor* result(const LayerList* l) { return layer_get_output(l->plist[l->count - 1], 0); }
};
template <>
struct Revision<Network_V2P1> {
  using TensorT = Tensor_V2P1;
  using LayerT = Layer_V2P1;
  static uint32_t count(const LayerDescList_V2P1* l) { return l->count; }
  static Layer_V2P1* layer_at(const LayerDescList_V2P1* l, int32_t i) { return l->descs[i].layer; }
  static Tensor_V2P1* result(const LayerDescList_V2P1* l) {
    return tensor_info_p_get_v2p1(l->descs[l->count - 1].outputs, 0);
  }
};

// ---- Forward pass ----
// Layers run in list order; a layer that reports more pending output (3) is pushed on a
// 10-deep stack of positions and called again once the layers after it have run; 2 returns
// to the most recent pending layer.

// A layer that keeps reporting more output would hold the caller's thread for ever; a pass
// ends as an error after this many layer calls per layer.
constexpr int64_t kMaxCallsPerLayer = 4096;

// One pass over `count` layers; `call(i)` runs layer i. Returns the last result (0 or 2) in
// *status_out and true, or false on an error result (status left alone).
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

// network_forward_from(_v2p1): one pass, the network's status updated, the last layer's first
// output returned (null on error, on "nothing", or before a complete init).
template <class Net>
typename Revision<Net>::TensorT* forward_from(Net* net, int32_t from) {
  using R = Revision<Net>;
  if (!net) return nullptr;
  if (!net->layers || R::count(net->layers) == 0) {
    net->status = 1;
    return nullptr;
  }
  QUILL_ASSERT(from < static_cast<int32_t>(net->layers->count));
  if (net->ready != kNetworkReady) {
    vok_log(kLogError, kTagQuill, "network not initialised: tensors without buffers\n");
    return nullptr;
  }
  const auto* layers = net->layers;
  int32_t status = 0;
  const bool ok = run_pass(static_cast<int32_t>(R::count(layers)), [layers](int32_t i) {
    typename R::LayerT* l = R::layer_at(layers, i);
    return l->forward ? l->forward(l) : 1;
  }, &status);
  if (!ok) return nullptr;
  net->status = static_cast<uint32_t>(status);
  if (status == LAYER_RESULT_NOTHING) return nullptr;
  return R::result(layers);
}

// ---- Loading ----
// Steps of network_load_by_loaders(_v2p1) whose checks are the same for both layouts. A
// refusal logs one line naming the section and its offset; the caller passes the null up.

template <class T>
T* refuse(const char* what, size_t offset) {
  vok_log(kLogError, kTagQuill, "network refused: %s at offset %zu\n", what, offset);
  return nullptr;
}

inline size_t round8(size_t v) { return (v + 7) / 8 * 8; }

// The header at `start` (8-aligned, inside `limit`, declared size between the header and
// `limit`), with the fields loading resets cleared. Null when refused.
template <class Net>
Net* load_header(uint8_t* start, uint32_t limit) {
  if (limit < kNetworkHeaderBytes) return refuse<Net>("header truncated", 0);
  if (!IS_ALIGNED(start, 8)) return refuse<Net>("network not 8-byte aligned", 0);
  Net* net = reinterpret_cast<Net*>(start);
  QUILL_ASSERT(net->startcode == NETWORK_START_CODE);
  QUILL_ASSERT(net->version == NETWORK_VERSION);
  if (net->size < 0 || static_cast<uint32_t>(net->size) > limit) return nullptr;
  if (static_cast<uint32_t>(net->size) < kNetworkHeaderBytes) return refuse<Net>("size below header", 4);
  net->hook = nullptr;
  net->ready = 0;
  return net;
}

// An integer list (Int16List, Int32List) in place: header and items inside the reader,
// stepped over rounded to 8.
template <class List, class Item>
bool read_int_list(BlobReader& r, List** out) {
  uint32_t count = 0;
  if (!r.peek_at(r.offset(), &count)) return false;
  const size_t bytes = round8(8 + sizeof(Item) * static_cast<size_t>(count));
  if (!r.has(bytes) || !IS_ALIGNED(r.here(), 8)) return false;
  *out = reinterpret_cast<List*>(r.here());
  return r.skip(bytes);
}

// The layer record at the reader's position: 8-aligned, with a stored size (at +4) of at
// least the common header L, a multiple of 8, inside the blob.
template <class L>
bool layer_record_size(const BlobReader& r, uint32_t* size) {
  const size_t at = r.offset();
  return IS_ALIGNED(r.here(), 8) && r.has(sizeof(L)) && r.peek_at(at + 4, size) && *size >= sizeof(L) &&
         *size % 8 == 0 && r.has(*size);
}

// Runs `load(&buffer)` on the `size`-byte layer record at the reader's position (offset
// `at`), checks where the loader left its cursor and moves the reader there. Returns the
// layer, or null (refused).
// The product's loaders read their record through a reader over exactly its bytes and move
// the cursor by its size (layer.h, bounded loading); a caller's own registry may hold loaders
// that do not, so the cursor they leave is checked against the network before the reader
// follows it.
template <class L, class Load>
L* run_layer_loader(BlobReader& r, size_t at, uint32_t size, Load load) {
  BlobReader ahead = r;
  ahead.skip(size);
  const uint8_t* const buffer_end = ahead.here();
  uint8_t* buffer = r.here();
  L* layer = load(&buffer);
  QUILL_ASSERT(buffer == buffer_end);
  if (!QUILL_ASSERT(layer)) return refuse<L>("layer record", at);
  if (buffer < r.here() || static_cast<size_t>(buffer - r.base()) > r.size() || !IS_ALIGNED(buffer, 8))
    return refuse<L>("layer loader position", at);
  r.seek(static_cast<size_t>(buffer - r.base()));
  return layer;
}

// ---- Initialisation ----
// network_init(_v2p1): clear the buffers an earlier plan gave (they may point into a scratch
// buffer that has been replaced), run every layer's init, then the planning hook if one is
// set or else the revision's own planner, perform the zero-fills asked for before a buffer
// existed, and mark the network ready when every tensor a layer touches has its buffer.
// Steps supplies, per revision: clear_planned(net); plan(net, &status), false to stop at
// once with that status (no zero-fills); finish_zero_fills(net); buffers_present(net).
template <class Steps, class Net>
int32_t init_sequence(Net* net) {
  using R = Revision<Net>;
  if (!net) return 1;
  net->ready = 0;
  Steps::clear_planned(net);
  for (uint32_t l = 0; net->layers && l < R::count(net->layers); ++l) {
    typename R::LayerT* layer = R::layer_at(net->layers, static_cast<int32_t>(l));
    if (layer && layer->init) layer->init(layer);
  }
  int32_t status = 0;
  if (net->hook) {
    status = net->hook(net);
  } else if (!Steps::plan(net, &status)) {
    net->status = static_cast<uint32_t>(status);
    return status;
  }
  Steps::finish_zero_fills(net);
  if (status == 0 && Steps::buffers_present(net)) net->ready = kNetworkReady;
  net->status = static_cast<uint32_t>(status);
  return status;
}

}  // namespace network_core

#endif  // VOK_QUILL_CORE_NETWORK_CORE_H
