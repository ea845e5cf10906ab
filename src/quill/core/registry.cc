// Layer-type registry of the current revision: constant {type key, loader} pairs in increasing
// id order, one per row of the family tables (quill/layers/families.inc), looked up by
// network_load (layer_find_loader in layer.cc). A family adds its types in its own .inc.
#include "quill/core/layer.h"
#include "quill/core/registry_table.h"
#include "quill/layers/families.h"

namespace {

constexpr LayerEntry kRows[] = {
#define QUILL_LAYER_CURRENT(id, Name, stem) {id, 0, stem##_load},
#include "quill/layers/families.inc"
};
constexpr auto kLayers = registry_table::sorted_with_end_marker(kRows);
static_assert(registry_table::keys_unique(kLayers), "a layer type id is listed twice");
constexpr int32_t kLayerCount = static_cast<int32_t>(kLayers.size()) - 1;

}  // namespace

int32_t layer_get_all_loaders(const LayerEntry** out) {
  if (out) *out = kLayers.data();
  return kLayerCount;
}
