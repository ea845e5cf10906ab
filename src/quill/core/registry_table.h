// The registry tables of both revisions, generated from the layer-family tables
// (quill/layers/families.inc): one {type key, loader} entry per row, sorted by key at compile
// time, with the end marker after the last. Included by registry.cc and registry_v2p1.cc.
#ifndef VOK_QUILL_CORE_REGISTRY_TABLE_H
#define VOK_QUILL_CORE_REGISTRY_TABLE_H

#include <array>
#include <cstddef>

#include "quill/core/layer.h"

namespace registry_table {

// Insertion sort by key (the tables hold a few dozen rows).
template <class E, size_t N>
constexpr std::array<E, N + 1> sorted_with_end_marker(const E (&rows)[N]) {
  std::array<E, N + 1> out{};
  for (size_t i = 0; i < N; ++i) {
    size_t j = i;
    while (j > 0 && out[j - 1].type > rows[i].type) {
      out[j] = out[j - 1];
      --j;
    }
    out[j] = rows[i];
  }
  out[N] = E{0, 0, nullptr};  // end marker: not counted, never matched (no loader)
  return out;
}

// True when no key is listed twice (checked with static_assert by each registry).
template <class E, size_t M>
constexpr bool keys_unique(const std::array<E, M>& sorted) {
  for (size_t i = 1; i + 1 < M; ++i)
    if (sorted[i - 1].type == sorted[i].type) return false;
  return true;
}

}  // namespace registry_table

#endif  // VOK_QUILL_CORE_REGISTRY_TABLE_H
