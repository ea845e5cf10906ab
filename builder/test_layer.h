// A pass-through layer for tests and the fuzz target only (never in the product registry):
// it copies its first input into its first output (as many bytes as both hold) and returns a
// scripted result per call, cycling through up to seven codes. With it the loader, planner
// and forward pass can be exercised before real layer families exist.
#ifndef VOK_BUILDER_TEST_LAYER_H
#define VOK_BUILDER_TEST_LAYER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quill/core/layer.h"

namespace vokb {

constexpr uint32_t kPassthroughType = 99;  // outside the product ids 100..160
constexpr uint32_t kPassthroughMaxResults = 7;

struct Passthrough {
  Layer base;
  uint32_t result_count;                      // 0: always 0
  int32_t results[kPassthroughMaxResults];    // result of call k is results[k % count]
  uint32_t calls;                             // cleared by init
  uint32_t pad;
};
static_assert(sizeof(Passthrough) == 88, "record");

struct Passthrough_V2P1 {
  Layer_V2P1 base;
  uint32_t result_count;
  int32_t results[kPassthroughMaxResults];
  uint32_t calls;
  uint32_t pad;
};
static_assert(sizeof(Passthrough_V2P1) == 136, "record");

// Constructors following the size-query protocol.
Passthrough* passthrough_new(void* buffer, uint32_t* size, uint32_t flags, std::vector<int32_t> results);
Passthrough_V2P1* passthrough_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, std::vector<int32_t> results,
                                       uint32_t word);
Layer* passthrough_load(uint8_t** cursor);
Layer_V2P1* passthrough_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc);

// The product registry plus the pass-through entry, for NetBuilder::set_loaders and loading.
const std::vector<LayerEntry>& test_loaders();
const std::vector<LayerEntry_V2P1>& test_loaders_v2p1();

// Optional trace of forward calls (layer index per call), for call-order tests.
extern std::vector<int>* g_passthrough_trace;

}  // namespace vokb

#endif  // VOK_BUILDER_TEST_LAYER_H
