// Small networks of both revisions that use every section of the blob layouts (stored and
// planned tensors, 128-byte alignment, persistent and low-end tensors, an in-place layer,
// bit-packed tensors, names, absent entries, work region). Built with the test-only
// pass-through layer; shared by the robustness tests and the fuzz seed corpus.
#ifndef VOK_BUILDER_SAMPLE_NETWORKS_H
#define VOK_BUILDER_SAMPLE_NETWORKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "model_builder.h"

namespace vokb {

struct SampleNetwork {
  std::string name;
  Revision rev;
  std::vector<uint8_t> bytes;
};

// Empty bytes mark a sample the builder could not make (a fault to report).
std::vector<SampleNetwork> sample_networks();

}  // namespace vokb

#endif  // VOK_BUILDER_SAMPLE_NETWORKS_H
