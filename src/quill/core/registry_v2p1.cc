// Layer-type registry of revision 2.1: constant {type key, loader} pairs in increasing id
// order, one per row of the family tables (quill/layers/families.inc), looked up by
// network_load_v2p1 (layer_find_loader_v2p1 in layer_v2p1.cc).
#include "quill/core/layer.h"
#include "quill/core/registry_table.h"
#include "quill/layers/families.h"

namespace {

constexpr LayerEntry_V2P1 kRows[] = {
#define QUILL_LAYER_V2P1(id, Name, stem) {id, 0, stem##_load_v2p1},
#include "quill/layers/families.inc"
};
constexpr auto kLayersV2P1 = registry_table::sorted_with_end_marker(kRows);
static_assert(registry_table::keys_unique(kLayersV2P1), "a layer type id is listed twice");
constexpr int32_t kLayerCountV2P1 = static_cast<int32_t>(kLayersV2P1.size()) - 1;

}  // namespace

int32_t layer_get_all_loaders_v2p1(const LayerEntry_V2P1** out) {
  if (out) *out = kLayersV2P1.data();
  return kLayerCountV2P1;
}
