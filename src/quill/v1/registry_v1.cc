// The legacy runtime's layer types, one entry per QUILL_LAYER_V1 row of the family tables
// (quill/layers/families.inc), sorted by id at compile time.
#include "quill/core/registry_table.h"
#include "quill/layers/families.h"
#include "quill/v1/layer_v1.h"

namespace {

constexpr LayerEntry_V1 kRows[] = {
#define QUILL_LAYER_V1(id, Name, stem) {id, #Name, stem##_read_v1},
#define QUILL_LAYER_V1_UNLOADABLE(id, Name) {id, #Name, nullptr},
#include "quill/layers/families.inc"
};
constexpr auto kTypes = registry_table::sorted_with_end_marker(kRows);
static_assert(registry_table::keys_unique(kTypes), "a legacy layer type id is listed twice");
constexpr int32_t kTypeCount = static_cast<int32_t>(kTypes.size()) - 1;

}  // namespace

const LayerEntry_V1* layer_entries_v1(int32_t* count) {
  if (count) *count = kTypeCount;
  return kTypes.data();
}

const LayerEntry_V1* layer_find_v1(uint32_t type) {
  for (int32_t i = 0; i < kTypeCount; ++i)
    if (kTypes[i].type == type) return &kTypes[i];
  return nullptr;
}
