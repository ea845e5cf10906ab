// The model packer behind vokpack: turns a readable description (JSON: tensors, layers in
// order with their parameters, weights from .npy files, keyword settings and the model
// information) into a VOK5 model with the model builder, after checking every layer's
// inputs, shapes and types. The format is documented in tools/vokpack/README.md.
#ifndef VOK_TOOLS_VOKPACK_PACK_H
#define VOK_TOOLS_VOKPACK_PACK_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vokpack {

// A description the packer cannot use. The message names the layer or tensor and the field.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Packed {
  std::vector<uint8_t> model;         // the VOK5 container
  uint32_t scratch_bytes = 0;         // what the network declares
  std::vector<std::string> warnings;  // things that pack but look wrong
};

// Packs a parsed description; relative .npy paths are taken from `base_dir`. Throws PackError.
// The result has been accepted by the module (vok_stage2_init on a copy).
Packed pack(const nlohmann::ordered_json& desc, const std::string& base_dir);
// An LYR3 model from a description whose "generation" is "LYR3" (pack() hands such a
// description on). Throws PackError.
Packed pack_lyr3(const nlohmann::ordered_json& desc, const std::string& base_dir);
// Reads and packs a description file. Throws PackError.
Packed pack_file(const std::string& path);

}  // namespace vokpack

#endif  // VOK_TOOLS_VOKPACK_PACK_H
