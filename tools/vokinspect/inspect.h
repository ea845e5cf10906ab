// Model inspection shared by the vokinspect tool, its tests and its fuzz target: reads a model
// file's bytes without trusting them, asks the module for its verdict (vok_stage2_init on a
// private copy, with the log captured) and describes the container, the engine record, the
// network (tensors, layers, planning) and the model information as one JSON document; the
// text form is rendered from that document, so both always say the same.
#ifndef VOK_TOOLS_VOKINSPECT_INSPECT_H
#define VOK_TOOLS_VOKINSPECT_INSPECT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vokinspect {

struct Options {
  // The module allocates the scratch bytes a VOK5 network declares. Above this many bytes
  // neither the verdict nor the planning probe is run (the report says so): a corrupted size
  // word must not make the tool allocate gigabytes.
  uint32_t max_scratch_bytes = 256u << 20;
  // Also search the least scratch size with which the network plans (a few loads of a copy).
  bool search_least_scratch = true;
};

// Describes `size` bytes of a model. Never throws for any input and reads nothing outside
// [data, data + size). `name` is only echoed in the report.
nlohmann::ordered_json inspect_model(const uint8_t* data, size_t size, const std::string& name,
                             const Options& opt = Options());

// The readable report of an inspect_model document.
std::string render_text(const nlohmann::ordered_json& doc);
// The JSON report as printed by --json (indented, ASCII only).
std::string render_json(const nlohmann::ordered_json& doc);

// The module's init status recorded in the document (0 accepted, 1, 4, 5 or 6 refused), or
// -1 when the verdict could not be asked for.
int verdict_status(const nlohmann::ordered_json& doc);

}  // namespace vokinspect

#endif  // VOK_TOOLS_VOKINSPECT_INSPECT_H
