// Network blobs of the current revision (`Network`) and of revision 2.1 (`Network_V2P1`):
// their headers and lists, loading in place, buffer planning and initialisation, and the
// streaming forward pass. Engines call network_load_by_loaders(_v2p1), network_init(_v2p1)
// and network_forward_from(_v2p1); layer families reach tensors through layer.h.
//
// Safety: loading checks every count, size, offset and index of the blob against the
// network's declared size (itself at most the caller's limit) and refuses a blob where one
// falls outside: the result is then null and the cursor stays put. Planning writes only
// inside [scratch, scratch + available). A forward pass runs only after an initialisation
// that gave every tensor a layer touches its buffer.
#ifndef VOK_QUILL_CORE_NETWORK_H
#define VOK_QUILL_CORE_NETWORK_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t NETWORK_START_CODE = 0x6E657430;  // 'net0', file bytes "0ten"
constexpr uint32_t NETWORK_VERSION = 0;
constexpr int32_t NETWORK_LAYER_INDEX = -1;           // the network's own index group
constexpr uint32_t NETWORK_FLAG_PLANNED_V2P1 = 0x1;   // 2.1: set by the first init
constexpr uint32_t NETWORK_FLAG_EXTERNAL_SCRATCH = 0x2;
constexpr uint32_t kNetworkHeaderBytes = 112;
constexpr uint32_t kNetworkMaxTensors = 32767;        // indices are 16-bit
constexpr uint32_t kNetworkMaxLayers = 32767;
constexpr int32_t kForwardStackDepth = 10;
constexpr uint32_t kPlanningBump = 0;
constexpr uint32_t kPlanningLifetime = 1;

// Direction argument of the index-list accessors.
constexpr int32_t kIndexOutput = 0;
constexpr int32_t kIndexInput = 1;

// Pointer lists (u32 count, padding, count slots) and the tensor list of the current revision
// (the same, followed in the blob by the records).
struct TensorList {
  uint32_t count;
  uint32_t pad;
  Tensor* plist[];
};
struct LayerList {
  uint32_t count;
  uint32_t pad;
  Layer* plist[];
};

// Planning hook (both revisions): takes the network, returns a status.
typedef int32_t (*NetworkHook)(void* net);

struct Network {
  uint32_t startcode;                      // NETWORK_START_CODE
  int32_t size;                            // whole network blob
  uint32_t version;                        // NETWORK_VERSION
  uint32_t flags;                          // bit 1: caller may supply the scratch buffer
  uint32_t stored_scratch_size;            // scratch region at the blob's end (0: none)
  uint32_t planning_mode;                  // 0 bump, 1 lifetime
  uint32_t scratch_size_needed;            // written by the model's producer
  uint32_t available_scratch_buffer_size;  // set at load or by network_set_scratch_buffer
  uint32_t status;                         // last init or forward result
  uint32_t ready;                          // reserved in the blob; set by a complete init
  uint8_t reserved[8];
  TensorList* tensors;
  TensorList* inputs;
  TensorList* outputs;
  Int16List* input_idx;
  Int16List* output_idx;
  LayerList* layers;                       // null after a failed layer lookup
  uint8_t* scratch;
  NetworkHook hook;                        // reserved in the blob, cleared at load
};
static_assert(sizeof(Network) == kNetworkHeaderBytes, "stored size");
static_assert(offsetof(Network, stored_scratch_size) == 16 && offsetof(Network, planning_mode) == 20 &&
                  offsetof(Network, scratch_size_needed) == 24 &&
                  offsetof(Network, available_scratch_buffer_size) == 28 && offsetof(Network, status) == 32 &&
                  offsetof(Network, tensors) == 48 && offsetof(Network, inputs) == 56 &&
                  offsetof(Network, outputs) == 64 && offsetof(Network, input_idx) == 72 &&
                  offsetof(Network, output_idx) == 80 && offsetof(Network, layers) == 88 &&
                  offsetof(Network, scratch) == 96 && offsetof(Network, hook) == 104,
              "offsets");

// Revision 2.1 lists.
struct TensorInfoList_V2P1 {
  uint32_t count;
  uint32_t pad;
  TensorInfo_V2P1 entries[];
};
struct LayerDesc_V2P1 {
  const char* name;
  Int32List* input_idx;
  TensorInfoPList_V2P1* inputs;
  Int32List* output_idx;
  TensorInfoPList_V2P1* outputs;
  Layer_V2P1* layer;
};
static_assert(sizeof(LayerDesc_V2P1) == 48, "descriptor");
struct LayerDescList_V2P1 {
  uint32_t count;
  uint32_t pad;
  LayerDesc_V2P1 descs[];
};

struct Network_V2P1 {
  uint32_t startcode;
  int32_t size;
  uint32_t version;
  uint32_t flags;               // bit 0 set by the first init; bit 1 caller-supplied scratch
  int32_t work_region_size;     // trailing work region (0: none)
  uint32_t planning_mode;       // 0 sequential, 1 alternating ends
  uint32_t scratch_size;        // stored in the blob
  uint32_t scratch_bytes_used;  // written by sequential planning
  uint32_t status;
  uint32_t ready;               // reserved in the blob; set by a complete init
  TensorInfoList_V2P1* tensor_infos;
  Int32List* input_idx;
  TensorInfoPList_V2P1* inputs;
  Int32List* output_idx;
  TensorInfoPList_V2P1* outputs;
  LayerDescList_V2P1* layers;   // null after a failed layer lookup
  uint8_t* scratch;
  uint8_t* work;
  NetworkHook hook;             // cleared at load, set by network_set_scratch_buffer_init
};
static_assert(sizeof(Network_V2P1) == kNetworkHeaderBytes, "stored size");
static_assert(offsetof(Network_V2P1, work_region_size) == 16 && offsetof(Network_V2P1, scratch_size) == 24 &&
                  offsetof(Network_V2P1, scratch_bytes_used) == 28 && offsetof(Network_V2P1, status) == 32 &&
                  offsetof(Network_V2P1, tensor_infos) == 40 && offsetof(Network_V2P1, input_idx) == 48 &&
                  offsetof(Network_V2P1, inputs) == 56 && offsetof(Network_V2P1, output_idx) == 64 &&
                  offsetof(Network_V2P1, outputs) == 72 && offsetof(Network_V2P1, layers) == 80 &&
                  offsetof(Network_V2P1, scratch) == 88 && offsetof(Network_V2P1, work) == 96 &&
                  offsetof(Network_V2P1, hook) == 104,
              "offsets");

// The planner's per-tensor lifetime record (12 bytes, inside the scratch buffer).
struct LifetimeRecord {
  int16_t begin;   // first layer touching the tensor; -1 none / not planned
  int16_t end;     // last layer touching it
  int16_t link;    // tensor whose buffer this one shares; -1 none
  uint16_t flags;  // bit 12 low end; bits 0-11 number of layer inputs reading it
  uint32_t size;   // bytes to reserve; 0xFFFFFFFF not planned
};
static_assert(sizeof(LifetimeRecord) == 12, "record");
constexpr uint16_t kLifetimeLowEnd = 0x1000;
constexpr uint16_t kLifetimeUseMask = 0x0FFF;

extern "C" {

// ---- Loading, current revision ----
VOK_API Network* network_load(uint8_t** cursor, uint32_t limit);
VOK_API Network* network_load_by_loaders(uint8_t** cursor, uint32_t limit, const LayerEntry* loaders,
                                         int32_t loader_count);
VOK_API int32_t network_get_tensor_index(const Network* net, int32_t layer, int32_t input, int32_t j);
VOK_API Tensor* network_get_tensor(const Network* net, int32_t layer, int32_t input, int32_t j);
VOK_API int32_t network_get_tensor_count(const Network* net, int32_t layer, int32_t input);
// Shared by both revisions: the input list sits at the same place in both headers.
VOK_API TensorList* network_get_inputs(const Network* net);
VOK_API TensorList* network_get_outputs(const Network* net);
VOK_API TensorList* network_load_tensor_list_by_indices(uint8_t** cursor, Network* net, int32_t input);
VOK_API TensorList* network_load_tensor_list_total(uint8_t** cursor);
VOK_API int32_t network_reformat_tensors(Network* net);

// ---- Planning and initialisation, current revision ----
VOK_API int32_t network_init(Network* net);
VOK_API int32_t network_get_scratch_buffer(const Network* net, void** buffer, uint32_t* size);
VOK_API int32_t network_set_scratch_buffer(Network* net, void* buffer, uint32_t size);
VOK_API int32_t network_set_scratch_buffer_init(void* net, NetworkHook hook);
// Places one tensor in [low, high): returns the bytes consumed from the low bound (from_low)
// or below the high bound, or -1 when it does not fit.
VOK_API int32_t network_assign_tensor_buffer(Tensor* t, uint8_t* low, uint8_t* high, int32_t from_low);
VOK_API int32_t network_assign_tensors(Network* net, int32_t layer, int32_t input, uint8_t** low,
                                       uint8_t** high, uint8_t* assigned);
// Records one index group (layer -1: the network's) into the lifetime records and the per-layer
// begin/end counters; 0, or 1 when a counter would overflow.
VOK_API int32_t record_tensors(Network* net, LifetimeRecord* records, Tensor** tensors,
                               int8_t (*hit_count)[2], int32_t layer, int32_t input);
VOK_API int32_t network_fuse_layer_output(Network* net, Layer* layer, uint8_t* assigned,
                                          LifetimeRecord* records);

// ---- Forward pass ----
VOK_API Tensor* network_forward(Network* net);
VOK_API Tensor* network_forward_from(Network* net, int32_t from);

// ---- Revision 2.1 ----
VOK_API Network_V2P1* network_load_v2p1(uint8_t** cursor, uint32_t limit);
VOK_API Network_V2P1* network_load_by_loaders_v2p1(uint8_t** cursor, uint32_t limit,
                                                   const LayerEntry_V2P1* loaders, int32_t loader_count);
VOK_API TensorInfoList_V2P1* network_load_tensor_info_list_v2p1(uint8_t** cursor);
VOK_API TensorInfoPList_V2P1* network_get_outputs_v2p1(const Network_V2P1* net);
VOK_API TensorInfo_V2P1* network_get_tensor_info_v2p1(const Network_V2P1* net, int32_t i);
VOK_API int32_t network_reformat_tensors_v2p1(Network_V2P1* net);
VOK_API int32_t network_init_v2p1(Network_V2P1* net);
VOK_API int32_t network_get_scratch_buffer_v2p1(const Network_V2P1* net, void** buffer, uint32_t* size);
VOK_API int32_t network_set_scratch_buffer_v2p1(Network_V2P1* net, void* buffer, uint32_t size);
VOK_API Tensor_V2P1* network_forward_v2p1(Network_V2P1* net);
VOK_API Tensor_V2P1* network_forward_from_v2p1(Network_V2P1* net, int32_t from);

}  // extern "C"

// The 2.1 input list (same header slot as the current revision's).
inline TensorInfoPList_V2P1* network_get_inputs_v2p1(const Network_V2P1* net) {
  return net ? net->inputs : nullptr;
}

// Marker stored in `ready` by an initialisation after which every tensor a layer reads or
// writes has its buffer; loading clears it and a new scratch buffer clears it.
constexpr uint32_t kNetworkReady = 0x52454459;  // "READ"

#endif  // VOK_QUILL_CORE_NETWORK_H
