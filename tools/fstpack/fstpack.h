// FST blocks for the FstOP layer from a readable JSON description, and the description of a
// block (regions, parameters, symbols, final and start states, slots and the words in them,
// stored or added at run time). Shared by the fstpack tool, the model inspector and the tests.
#ifndef VOK_TOOLS_FSTPACK_FSTPACK_H
#define VOK_TOOLS_FSTPACK_FSTPACK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fst_block.h"

namespace fstpack {

// The description of a block (README.md gives the fields). Returns false with a message that
// names the field when the description is wrong.
bool parse_description(const nlohmann::json& j, vokb::FstBlockDesc* out, std::string* error);

// Describes `size` bytes as an FST block (on a private copy; the bytes are not changed).
// Never throws; a block the decoder refuses is reported with {"ok": false, "reason": ...}.
nlohmann::ordered_json describe_block(const uint8_t* data, size_t size);

// The readable form of describe_block's document, one line per fact, each prefixed by `indent`.
std::string render_block(const nlohmann::ordered_json& doc, const std::string& indent);

}  // namespace fstpack

#endif  // VOK_TOOLS_FSTPACK_FSTPACK_H
