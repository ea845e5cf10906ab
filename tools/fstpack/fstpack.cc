// fstpack library: description -> vokb::FstBlockDesc, and the block description.
#include "fstpack.h"

#include <cstring>
#include <set>

#include "quill/decode/fst/fst_core.h"

namespace fstpack {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

struct Fail {
  std::string* error;
  bool operator()(const std::string& field, const std::string& why) const {
    *error = "field '" + field + "': " + why;
    return false;
  }
};

// A label by symbol text or by number.
bool label(const json& v, const std::vector<std::string>& syms, const std::string& field, int32_t* out,
           const Fail& fail) {
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0 || n >= static_cast<int64_t>(syms.size())) return fail(field, "label " + std::to_string(n) + " is no symbol");
    *out = static_cast<int32_t>(n);
    return true;
  }
  if (v.is_string()) {
    for (size_t i = 0; i < syms.size(); ++i)
      if (syms[i] == v.get<std::string>()) {
        *out = static_cast<int32_t>(i);
        return true;
      }
    return fail(field, "symbol \"" + v.get<std::string>() + "\" is not in the table");
  }
  return fail(field, "a label is a symbol text or a number");
}

bool int_field(const json& j, const char* name, int32_t lo, int32_t* out, const Fail& fail) {
  if (!j.contains(name)) return true;
  const json& v = j[name];
  if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > INT32_MAX)
    return fail(name, "an integer of at least " + std::to_string(lo));
  *out = static_cast<int32_t>(v.get<int64_t>());
  return true;
}

bool float_field(const json& j, const char* name, float* out, const Fail& fail) {
  if (!j.contains(name)) return true;
  if (!j[name].is_number()) return fail(name, "a number");
  *out = j[name].get<float>();
  return true;
}

bool strings(const json& j, const char* name, std::vector<std::string>* out, const Fail& fail) {
  if (!j.contains(name) || !j[name].is_array()) return fail(name, "an array of symbol texts");
  for (const json& s : j[name]) {
    if (!s.is_string()) return fail(name, "an array of symbol texts");
    out->push_back(s.get<std::string>());
  }
  return true;
}

bool ints(const json& j, const char* name, int32_t limit, std::vector<int32_t>* out, const Fail& fail) {
  if (!j.contains(name)) return true;
  if (!j[name].is_array()) return fail(name, "an array of states");
  for (const json& s : j[name]) {
    if (!s.is_number_integer() || s.get<int64_t>() < 0 || s.get<int64_t>() >= limit)
      return fail(name, "states are 0 to " + std::to_string(limit - 1));
    out->push_back(s.get<int32_t>());
  }
  return true;
}

}  // namespace

bool parse_description(const json& j, vokb::FstBlockDesc* out, std::string* error) {
  const Fail fail{error};
  if (!j.is_object()) return fail("", "the description is a JSON object");
  static const std::set<std::string> known = {"format", "isyms", "osyms", "states", "arcs", "finals", "start",
                                              "root", "start_states", "slots", "priors", "room", "params", "coded"};
  for (const auto& [k, v] : j.items())
    if (!known.count(k)) return fail(k, "unknown field");
  if (j.contains("format") && j["format"] != "fstpack-1") return fail("format", "\"fstpack-1\"");
  vokb::FstBlockDesc d;
  if (!strings(j, "isyms", &d.isyms, fail) || !strings(j, "osyms", &d.osyms, fail)) return false;
  if (d.isyms.size() < 2) return fail("isyms", "symbol 0 is epsilon and 1 blank: at least two symbols");
  if (d.osyms.empty()) return fail("osyms", "symbol 0 means no output: at least one symbol");
  if (!int_field(j, "states", 1, &d.states, fail)) return false;
  if (j.contains("arcs")) {
    if (!j["arcs"].is_array()) return fail("arcs", "an array of arcs");
    for (size_t i = 0; i < j["arcs"].size(); ++i) {
      const json& a = j["arcs"][i];
      const std::string f = "arcs[" + std::to_string(i) + "]";
      if (!a.is_object()) return fail(f, "{\"from\", \"to\", \"in\", \"out\", \"weight\"}");
      for (const auto& [k, v] : a.items())
        if (k != "from" && k != "to" && k != "in" && k != "out" && k != "weight") return fail(f + "." + k, "unknown field");
      vokb::FstArcDesc arc;
      if (!int_field(a, "from", 0, &arc.from, fail) || !int_field(a, "to", 0, &arc.to, fail)) return false;
      if (arc.from >= d.states || arc.to >= d.states) return fail(f, "states are 0 to " + std::to_string(d.states - 1));
      if (!a.contains("in") || !label(a["in"], d.isyms, f + ".in", &arc.ilabel, fail)) return a.contains("in") ? false : fail(f + ".in", "missing");
      if (a.contains("out") && !label(a["out"], d.osyms, f + ".out", &arc.olabel, fail)) return false;
      if (!float_field(a, "weight", &arc.weight, fail)) return false;
      d.arcs.push_back(arc);
    }
  }
  if (!ints(j, "finals", d.states, &d.finals, fail) || !ints(j, "start_states", d.states, &d.start_states, fail))
    return false;
  if (!int_field(j, "start", 0, &d.start_state, fail) || !int_field(j, "root", 0, &d.root_state, fail)) return false;
  if (j.contains("slots")) {
    if (!j["slots"].is_array()) return fail("slots", "an array of {\"id\", \"start\", \"end\"}");
    for (const json& s : j["slots"]) {
      vokb::FstSlotDesc slot;
      if (!s.is_object() || !s.contains("id") || !s["id"].is_number_integer()) return fail("slots", "each slot has an integer id");
      slot.id = s["id"].get<int32_t>();
      if (!int_field(s, "start", 0, &slot.start_state, fail) || !int_field(s, "end", 0, &slot.end_state, fail)) return false;
      d.slots.push_back(slot);
    }
  }
  if (j.contains("priors")) {
    if (!j["priors"].is_array()) return fail("priors", "an array of numbers, one per score column");
    for (const json& p : j["priors"]) {
      if (!p.is_number()) return fail("priors", "an array of numbers, one per score column");
      d.priors.push_back(p.get<float>());
    }
  }
  if (j.contains("room")) {
    const json& r = j["room"];
    if (!r.is_object()) return fail("room", "an object");
    for (const auto& [k, v] : r.items())
      if (k != "states" && k != "arcs" && k != "finals" && k != "output_symbols" && k != "output_text")
        return fail("room." + k, "unknown field");
    if (!int_field(r, "states", 0, &d.free_states, fail) || !int_field(r, "arcs", 0, &d.free_arcs, fail) ||
        !int_field(r, "finals", 0, &d.free_finals, fail) || !int_field(r, "output_symbols", 0, &d.osym_free_slots, fail) ||
        !int_field(r, "output_text", 0, &d.osym_free_text, fail))
      return false;
  }
  if (j.contains("params")) {
    const json& p = j["params"];
    if (!p.is_object()) return fail("params", "an object");
    static const std::set<std::string> params = {"max_paths", "max_tokens", "hash_bits", "max_results",
                                                 "result_text_size", "ring_size", "max_frames", "beam",
                                                 "detect_threshold", "wait_ms", "hold_frames", "reentry",
                                                 "reentry_factor", "mode"};
    for (const auto& [k, v] : p.items())
      if (!params.count(k)) return fail("params." + k, "unknown field");
    int32_t bits = 6;
    if (!int_field(p, "max_paths", 1, &d.max_paths, fail) || !int_field(p, "max_tokens", 1, &d.max_tokens, fail) ||
        !int_field(p, "hash_bits", 0, &bits, fail) || !int_field(p, "max_results", 0, &d.max_results, fail) ||
        !int_field(p, "result_text_size", 0, &d.result_text_size, fail) ||
        !int_field(p, "ring_size", 1, &d.ring_size, fail) || !int_field(p, "max_frames", 0, &d.max_frames, fail) ||
        !float_field(p, "beam", &d.beam, fail) || !float_field(p, "detect_threshold", &d.detect_threshold, fail) ||
        !int_field(p, "wait_ms", INT32_MIN, &d.wait_ms, fail) || !int_field(p, "hold_frames", INT32_MIN, &d.hold_frames, fail) ||
        !int_field(p, "reentry", 0, &d.reentry, fail) || !int_field(p, "reentry_factor", INT32_MIN, &d.reentry_factor, fail) ||
        !int_field(p, "mode", INT32_MIN, &d.mode, fail))
      return false;
    if (bits > 20) return fail("params.hash_bits", "at most 20");
    d.hash_mask = (1 << bits) - 1;
  }
  if (j.contains("coded")) {
    if (!j["coded"].is_boolean()) return fail("coded", "true or false");
    d.coded = j["coded"].get<bool>();
  }
  *out = d;
  return true;
}

namespace {

ojson symbols_json(uint8_t* table) {
  const fst_core::Symbols s(table);
  ojson a = ojson::array();
  for (int32_t i = 0; i < s.header().count; ++i) {
    const char* t = s.spell(i);
    a.push_back(t ? ojson(std::string(t)) : ojson(nullptr));
  }
  return a;
}

// The words of a slot: every path of non-epsilon arcs from its start state that ends in an
// epsilon arc with an output label (bounded by the arc table).
void words_from(const fst_core::Ctx& c, int32_t state, std::string& spelling, bool added, int depth, int64_t* budget,
                ojson& out) {
  const fst_core::Region<FstArc> arcs = c.arcs();
  const fst_core::Symbols in(c.h.isyms), osyms(c.h.osyms);
  int32_t a = c.states().at(state, -1);
  for (int32_t steps = 0; a >= 0 && steps < arcs.count() && (*budget)-- > 0; ++steps) {
    FstArc arc;
    if (!arcs.get(a, &arc)) return;
    const bool dyn = added || a >= c.h.initial_arcs;
    if (arc.ilabel == 0 && arc.olabel != 0) {
      const char* w = osyms.spell(arc.olabel);
      out.push_back({{"spelling", spelling}, {"word", w ? w : ""}, {"added", dyn}});
    } else if (arc.ilabel != 0 && depth < 64) {
      const char* ch = in.spell(arc.ilabel);
      const size_t keep = spelling.size();
      spelling += ch ? ch : "?";
      words_from(c, arc.nextstate, spelling, dyn, depth + 1, budget, out);
      spelling.resize(keep);
    }
    a = arc.next_arc;
  }
}

}  // namespace

ojson describe_block(const uint8_t* data, size_t size) {
  ojson doc;
  doc["bytes"] = size;
  std::vector<uint64_t> store(size / 8 + 1, 0);
  uint8_t* copy = reinterpret_cast<uint8_t*>(store.data());
  if (size) memcpy(copy, data, size);
  BlobReader r(copy, size);
  uint8_t* block = fst_core::load(r);
  if (!block) {
    doc["ok"] = false;
    doc["reason"] = size < kFstHeaderBytes ? "shorter than the 416-byte header" : "counts do not fit the bytes";
    return doc;
  }
  doc["ok"] = true;
  fst_core::Ctx c(block, nullptr);
  const FstHeader& h = c.h;
  auto off = [block](const uint8_t* p) { return static_cast<int64_t>(p - block); };
  ojson regions = ojson::array();
  auto region = [&](const char* name, const uint8_t* p, int64_t count, int64_t elem) {
    regions.push_back({{"name", name}, {"offset", off(p)}, {"count", count}, {"bytes", count * elem}});
  };
  region("arcs", h.arcs, h.num_arcs, 20);
  region("states", h.states, h.num_states, 4);
  region("start states", h.start_states, h.num_start_states, 4);
  region("final states", h.finals, h.max_finals, 4);
  region("dynamic slots", h.slots, h.num_slots, 16);
  region("paths", h.paths, h.max_paths, 16);
  region("tokens A", h.tokens_a, h.max_tokens, 32);
  region("tokens B", h.tokens_b, h.max_tokens, 32);
  region("hash A", h.hash_a, static_cast<int64_t>(h.hash_mask) + 1, 4);
  region("hash B", h.hash_b, static_cast<int64_t>(h.hash_mask) + 1, 4);
  region("result labels", h.result_labels, h.max_results, 4);
  region("result frames", h.result_frames, h.max_results, 4);
  region("result text", h.result_text, h.result_text_size, 1);
  regions.push_back({{"name", "input symbols"}, {"offset", off(h.isyms)}});
  regions.push_back({{"name", "output symbols"}, {"offset", off(h.osyms)}});
  region("input ring", h.ring, h.ring_size, 1);
  region("priors", h.priors, h.num_priors, 4);
  region("unread", h.unread, h.unread_count, 4);
  region("path counts", h.path_counts, h.max_frames, 4);
  doc["end"] = static_cast<int64_t>(r.offset());
  doc["regions"] = regions;
  doc["states"] = {{"stored", h.initial_states}, {"used", h.used_states}, {"capacity", h.num_states}};
  doc["arcs"] = {{"stored", h.initial_arcs}, {"used", h.used_arcs}, {"capacity", h.num_arcs}};
  doc["params"] = {{"start_state", h.start_state}, {"root_state", h.root_state}, {"beam", h.nominal_beam},
                   {"detect_threshold", h.detect_threshold}, {"wait_ms", h.wait_ms}, {"hold_frames", h.hold_frames},
                   {"reentry", h.reentry}, {"reentry_factor", h.reentry_factor}, {"mode", h.mode},
                   {"max_tokens", h.max_tokens}, {"hash_heads", static_cast<int64_t>(h.hash_mask) + 1},
                   {"max_paths", h.max_paths}, {"max_frames", h.max_frames}, {"symbol_coding", h.symbol_coding}};
  ojson finals = ojson::array(), starts = ojson::array();
  for (int32_t i = 0; i < std::min(h.num_finals, h.max_finals); ++i) finals.push_back(c.finals().at(i, -1));
  for (int32_t i = 0; i < h.num_start_states; ++i) starts.push_back(c.start_states().at(i, -1));
  doc["finals"] = finals;
  doc["start_states"] = starts;
  doc["input_symbols"] = symbols_json(h.isyms);
  doc["output_symbols"] = symbols_json(h.osyms);
  const fst_core::Symbols osyms(h.osyms);
  const SymbolTableHeader& os = osyms.header();
  doc["output_symbols_added"] = os.initial_free_slots - os.free_slots;
  ojson slots = ojson::array();
  int64_t budget = 1 << 16;
  for (int32_t i = 0; i < h.num_slots; ++i) {
    FstSlot s;
    if (!c.slots().get(i, &s)) break;
    ojson words = ojson::array();
    std::string spelling;
    words_from(c, s.start_state, spelling, false, 0, &budget, words);
    slots.push_back({{"id", s.id}, {"start", s.start_state}, {"end", s.end_state}, {"words", words}});
  }
  doc["slots"] = slots;
  return doc;
}

std::string render_block(const ojson& doc, const std::string& indent) {
  std::string o;
  auto line = [&](const std::string& s) { o += indent + s + "\n"; };
  if (!doc.value("ok", false)) {
    line("FST block of " + doc["bytes"].dump() + " bytes: refused (" + doc.value("reason", std::string("?")) + ")");
    return o;
  }
  const ojson& st = doc["states"];
  const ojson& ar = doc["arcs"];
  line("FST block of " + doc["bytes"].dump() + " bytes (regions end at " + doc["end"].dump() + "): states " +
       st["used"].dump() + " of " + st["capacity"].dump() + " (" + st["stored"].dump() + " stored), arcs " +
       ar["used"].dump() + " of " + ar["capacity"].dump() + " (" + ar["stored"].dump() + " stored)");
  std::string p;
  for (const auto& [k, v] : doc["params"].items()) p += (p.empty() ? "" : ", ") + k + " " + v.dump();
  line("params: " + p);
  std::string r;
  for (const ojson& g : doc["regions"]) {
    r += (r.empty() ? "" : ", ") + g["name"].get<std::string>() + " @" + g["offset"].dump();
    if (g.contains("bytes")) r += " (" + g["bytes"].dump() + ")";
  }
  line("regions: " + r);
  line("final states " + doc["finals"].dump() + ", start states " + doc["start_states"].dump());
  line("input symbols " + doc["input_symbols"].dump());
  line("output symbols " + doc["output_symbols"].dump() + " (" + doc["output_symbols_added"].dump() + " added)");
  for (const ojson& s : doc["slots"]) {
    std::string w;
    for (const ojson& x : s["words"])
      w += (w.empty() ? "" : ", ") + x["spelling"].get<std::string>() + " -> " + x["word"].get<std::string>() +
           (x["added"].get<bool>() ? " (added)" : "");
    line("slot " + s["id"].dump() + " (" + s["start"].dump() + " -> " + s["end"].dump() + "): " + (w.empty() ? "-" : w));
  }
  return o;
}

}  // namespace fstpack
