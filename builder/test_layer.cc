// The test-only pass-through layer; see test_layer.h.
#include "test_layer.h"

#include <cstring>

#include "quill/core/network.h"
#include "quill/core/tensor.h"

namespace vokb {

// Implements, for both revisions, a layer that copies its input and returns results from a script,
// so a test can steer a network run and watch it. The constructors store the script in the record,
// the loaders check the record and attach init and forward, init rewinds the script and each
// forward plays its next entry. While this pointer is set, every forward appends its layer's
// index, which shows the execution order. The vector belongs to whoever sets it and is shared by
// all networks.
std::vector<int>* g_passthrough_trace = nullptr;

namespace {

// Results beyond kPassthroughMaxResults are dropped.
template <class R>
void fill_results(R* r, const std::vector<int32_t>& results) {
  r->result_count = static_cast<uint32_t>(results.size() > kPassthroughMaxResults ? kPassthroughMaxResults
                                                                                  : results.size());
  for (uint32_t i = 0; i < r->result_count; ++i) r->results[i] = results[i];
}

// Cycles through the script: {3, 0} gives 3, 0, 3, 0. An empty script always gives 0, which also
// avoids a remainder by zero.
template <class R>
int32_t next_result(R* r) {
  const int32_t out = r->result_count ? r->results[r->calls % r->result_count] : 0;
  ++r->calls;
  return out;
}

int32_t pt_init(Layer* layer) {
  reinterpret_cast<Passthrough*>(layer)->calls = 0;
  // Without a first input there is no type to pass on to the output, so the plain init is used.
  if (layer_get_input_count(layer) > 0 && layer_get_input(layer, 0)) layer_init_with_same_output_type(layer);
  else layer_init(layer);
  return 0;
}

int32_t pt_forward(Layer* layer) {
  if (g_passthrough_trace) g_passthrough_trace->push_back(layer->index);
  Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  // Equal pointers mean the layer runs in place and the data is already there.
  if (in && out && in->data && out->data && in->data != out->data) {
    uint32_t n = tensor_size(in);
    // Copies the smaller of the two sizes: a 32-byte input into a 16-byte output moves 16 bytes.
    // memmove allows the buffers to overlap.
    if (tensor_size(out) < n) n = tensor_size(out);
    memmove(out->data, in->data, n);
  }
  const int32_t r = next_result(reinterpret_cast<Passthrough*>(layer));
  // Other results leave forward_count alone, so a script of {1, 0} counts every second call.
  if (r == 0 || r == 3) ++layer->forward_count;
  return r;
}

int32_t pt_init_v2p1(Layer_V2P1* layer) {
  reinterpret_cast<Passthrough_V2P1*>(layer)->calls = 0;
  return layer_init_with_same_output_type_v2p1(layer);
}

int32_t pt_forward_v2p1(Layer_V2P1* layer) {
  if (g_passthrough_trace) g_passthrough_trace->push_back(static_cast<int>(layer->index));
  Tensor_V2P1* in = layer->input;
  Tensor_V2P1* out = layer->output;
  // As in pt_forward, except that bit-packed tensors are left untouched.
  if (in && out && in->data && out->data && in->data != out->data && !IS_BINARY_TENSOR(in) && !IS_BINARY_TENSOR(out)) {
    uint32_t n = tensor_size_v2p1(in);
    if (tensor_size_v2p1(out) < n) n = tensor_size_v2p1(out);
    memmove(out->data, in->data, n);
  }
  const int32_t r = next_result(reinterpret_cast<Passthrough_V2P1*>(layer));
  if (r == 0 || r == 3) ++layer->forward_count;
  return r;
}

}  // namespace

Passthrough* passthrough_new(void* buffer, uint32_t* size, uint32_t flags, std::vector<int32_t> results) {
  // Size query: a null or too small buffer gets only the needed size back, which is the first call
  // make_record makes.
  if (!buffer || *size < sizeof(Passthrough)) {
    *size = sizeof(Passthrough);
    return nullptr;
  }
  *size = sizeof(Passthrough);
  // Clears the call counter and the unused result entries.
  memset(buffer, 0, sizeof(Passthrough));
  layer_new(buffer, size, flags, kPassthroughType);
  Passthrough* r = static_cast<Passthrough*>(buffer);
  fill_results(r, results);
  return r;
}

Passthrough_V2P1* passthrough_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, std::vector<int32_t> results,
                                       uint32_t word) {
  if (!buffer || *size < sizeof(Passthrough_V2P1)) {
    *size = sizeof(Passthrough_V2P1);
    return nullptr;
  }
  *size = sizeof(Passthrough_V2P1);
  memset(buffer, 0, sizeof(Passthrough_V2P1));
  layer_new_v2p1(buffer, size, flags, kPassthroughType, word);
  Passthrough_V2P1* r = static_cast<Passthrough_V2P1*>(buffer);
  fill_results(r, results);
  return r;
}

Layer* passthrough_load(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  // A record too short for the struct is stepped over by its own size, leaving the cursor behind
  // it, and null is returned.
  if (!layer_record_fits(l, sizeof(Passthrough))) {
    *cursor += l->size;
    return nullptr;
  }
  Passthrough* r = reinterpret_cast<Passthrough*>(l);
  // The count comes from the blob and bounds the index in next_result, so it is clamped to the
  // array's capacity.
  if (r->result_count > kPassthroughMaxResults) r->result_count = kPassthroughMaxResults;
  return layer_load_base(cursor, pt_init, pt_forward, nullptr);
}

Layer_V2P1* passthrough_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = reinterpret_cast<Layer_V2P1*>(*cursor);
  if (!layer_record_fits_v2p1(l, sizeof(Passthrough_V2P1))) {
    *cursor += l->size;
    return nullptr;
  }
  Passthrough_V2P1* r = reinterpret_cast<Passthrough_V2P1*>(l);
  if (r->result_count > kPassthroughMaxResults) r->result_count = kPassthroughMaxResults;
  return layer_load_base_v2p1(cursor, desc, pt_init_v2p1, pt_forward_v2p1, nullptr);
}

// Built once on first use and never changed, so the pointer handed to set_loaders() stays valid.
// The pass-through entry comes first, followed by a copy of the product's table.
const std::vector<LayerEntry>& test_loaders() {
  static const std::vector<LayerEntry> table = [] {
    const LayerEntry* p = nullptr;
    const int32_t n = layer_get_all_loaders(&p);
    std::vector<LayerEntry> t;
    t.push_back({static_cast<int32_t>(kPassthroughType), 0, passthrough_load});
    for (int32_t i = 0; i < n; ++i) t.push_back(p[i]);
    return t;
  }();
  return table;
}

const std::vector<LayerEntry_V2P1>& test_loaders_v2p1() {
  static const std::vector<LayerEntry_V2P1> table = [] {
    const LayerEntry_V2P1* p = nullptr;
    const int32_t n = layer_get_all_loaders_v2p1(&p);
    std::vector<LayerEntry_V2P1> t;
    t.push_back({static_cast<int32_t>(kPassthroughType), 0, passthrough_load_v2p1});
    for (int32_t i = 0; i < n; ++i) t.push_back(p[i]);
    return t;
  }();
  return table;
}

}  // namespace vokb
