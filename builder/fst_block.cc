// Lays out an FST block (builder/fst_block.h): header, then the regions in the order fst_load
// reads them, each symbol table and the last three arrays padded to 8.
#include "fst_block.h"

#include <cstring>

#include "quill/decode/fst/fst.h"

namespace vokb {

namespace {

// Serialises an FstBlockDesc into one contiguous block. fst_block adjusts a copy of the
// description for alignment, fills the header struct, then appends arcs, states, finals, slots,
// zeroed run-time space, the two symbol tables and the trailing arrays, and copies the header into
// the space reserved at the front. Since the position of each region follows from the sizes before
// it, the order of the appends and the counts in the header must change together. A description
// that is refused gives an empty vector, never a partial block.
void put(std::vector<uint8_t>& b, size_t at, const void* p, size_t n) { memcpy(b.data() + at, p, n); }

// Pads to a multiple of 8 of the address the bytes will have.
void pad8(std::vector<uint8_t>& b, uint32_t base) { b.resize((b.size() + base + 7) / 8 * 8 - base, 0); }

template <class T>
void append(std::vector<uint8_t>& b, const T& v) {
  const size_t at = b.size();
  b.resize(at + sizeof(T));
  put(b, at, &v, sizeof(T));
}

bool symbols(std::vector<uint8_t>& b, const std::vector<std::string>& names, int32_t free_slots, int32_t free_text,
             bool coded, uint32_t base) {
  SymbolTableHeader h{};
  std::string text;
  std::vector<int32_t> offsets;
  for (const std::string& n : names) {
    // A byte equal to the key would be coded to 0 and look like the end of the name, so such a
    // name is refused.
    if (coded && n.find(static_cast<char>(kFstSymbolKey)) != std::string::npos) return false;
    offsets.push_back(static_cast<int32_t>(text.size()));
    text += n;
    text += '\0';
  }
  h.count = static_cast<int32_t>(names.size());
  h.text_used = static_cast<int32_t>(text.size());
  h.initial_free_slots = h.free_slots = free_slots;
  h.initial_free_text = h.free_text = free_text;
  append(b, h);
  for (int32_t o : offsets) append(b, o);
  for (int32_t i = 0; i < free_slots; ++i) append(b, int32_t{0});
  for (char ch : text) {
    uint8_t u = static_cast<uint8_t>(ch);
    // Terminators stay 0, so the ends of names can be found in coded text too. An 'a' (0x61) is
    // stored as 0xA0.
    if (coded && u != 0) u ^= kFstSymbolKey;
    b.push_back(u);
  }
  b.resize(b.size() + static_cast<size_t>(free_text), 0);
  pad8(b, base);
  return true;
}

}  // namespace

std::vector<uint8_t> fst_block(const FstBlockDesc& given) {
  FstBlockDesc d = given;
  // The symbol tables follow the result text without padding and must start 8-aligned: a
  // spare final-state entry makes up four missing bytes.
  const uint64_t before_tables = d.base_offset % 8 + kFstHeaderBytes + 20ull * (d.arcs.size() + d.free_arcs) +
                                 4ull * (d.states + d.free_states) + 4ull * d.start_states.size() +
                                 4ull * (d.finals.size() + d.free_finals) + 16ull * d.slots.size() +
                                 16ull * d.max_paths + 64ull * d.max_tokens + 8ull * (d.hash_mask + 1ull) +
                                 8ull * d.max_results + static_cast<uint64_t>(d.result_text_size);
  // A 4-byte entry can only make up a remainder of 4, so result_text_size should be a multiple of
  // 4. This has to happen before max_finals is computed, and the sum above must match the bytes
  // appended below.
  if (before_tables % 8 == 4) d.free_finals += 1;
  FstHeader h{};
  const int32_t arcs = static_cast<int32_t>(d.arcs.size());
  h.num_arcs = arcs + d.free_arcs;
  h.num_states = d.states + d.free_states;
  h.num_finals = static_cast<int32_t>(d.finals.size());
  h.max_finals = h.num_finals + d.free_finals;
  // The used counts start equal to the stored ones, so the free states and arcs lie just past
  // them.
  h.initial_states = h.used_states = d.states;
  h.initial_arcs = h.used_arcs = arcs;
  h.start_state = d.start_state;
  h.root_state = d.root_state;
  h.num_start_states = static_cast<int32_t>(d.start_states.size());
  h.max_paths = d.max_paths;
  h.max_tokens = d.max_tokens;
  h.hash_mask = d.hash_mask;
  h.nominal_beam = h.beam = d.beam;
  h.max_results = d.max_results;
  h.result_text_size = d.result_text_size;
  h.ring_size = d.ring_size;
  h.symbol_coding = d.coded ? kFstCodedSymbols : 0;
  h.wait_ms = d.wait_ms;
  h.decoder_state = kFstListening;
  h.reentry = d.reentry;
  h.hold_frames = d.hold_frames;
  h.reentry_factor = d.reentry_factor;
  h.mode = d.mode;
  h.num_priors = static_cast<int32_t>(d.priors.size());
  h.num_slots = static_cast<int32_t>(d.slots.size());
  h.unread_count = d.unread_count;
  h.max_frames = d.max_frames;
  h.detect_threshold = d.detect_threshold;
  // Catches negative states or free_states before they are cast to size_t for the vector sizes
  // below.
  if (h.num_states < d.states || d.states < 0) return {};

  std::vector<uint8_t> b(kFstHeaderBytes, 0);
  // Arcs, linked per state in the order given; states point at their first arc.
  std::vector<FstArc> table(static_cast<size_t>(h.num_arcs), FstArc{0, 0, 0.0f, 0, -1});
  std::vector<int32_t> first(static_cast<size_t>(h.num_states), -1), last(static_cast<size_t>(h.num_states), -1);
  for (int32_t i = 0; i < arcs; ++i) {
    const FstArcDesc& a = d.arcs[static_cast<size_t>(i)];
    // from indexes first and last, so an arc leaving a state outside the stored ones, a free state
    // included, refuses the whole block.
    if (a.from < 0 || a.from >= d.states) return {};
    table[static_cast<size_t>(i)] = FstArc{a.ilabel, a.olabel, a.weight, a.to, -1};
    // Appends arc i to its state's list in constant time. Arcs leaving states 0, 0 and 1 give
    // first = {0, 2}; arc 0 links to arc 1, and arcs 1 and 2 keep -1 as the end. A state without
    // arcs keeps first = -1.
    if (last[static_cast<size_t>(a.from)] < 0) first[static_cast<size_t>(a.from)] = i;
    else table[static_cast<size_t>(last[static_cast<size_t>(a.from)])].next_arc = i;
    last[static_cast<size_t>(a.from)] = i;
  }
  for (const FstArc& a : table) append(b, a);
  for (int32_t s : first) append(b, s);
  for (int32_t s : d.start_states) append(b, s);
  for (int32_t f : d.finals) append(b, f);
  for (int32_t i = 0; i < d.free_finals; ++i) append(b, int32_t{-1});
  for (const FstSlotDesc& s : d.slots) append(b, FstSlot{s.id, s.start_state, s.end_state, 0});
  // The hash table has hash_mask + 1 entries. The default sizes give 1024 + 4096 + 512 + 128 + 64
  // = 5824 zero bytes.
  const size_t zeros = 16ull * d.max_paths + 64ull * d.max_tokens + 8ull * (static_cast<uint64_t>(d.hash_mask) + 1) +
                       8ull * d.max_results + static_cast<uint64_t>(d.result_text_size);
  b.resize(b.size() + zeros, 0);
  // Input symbols must go before output symbols. Only the base modulo 8 matters for padding: with
  // base 4, a size of 10 grows to 12, so the next address is a multiple of 8.
  if (!symbols(b, d.isyms, d.isym_free_slots, d.isym_free_text, d.coded, d.base_offset % 8) ||
      !symbols(b, d.osyms, d.osym_free_slots, d.osym_free_text, d.coded, d.base_offset % 8))
    return {};
  b.resize(b.size() + static_cast<size_t>(d.ring_size), 0);
  for (float p : d.priors) append(b, p);
  pad8(b, d.base_offset % 8);
  b.resize(b.size() + 4ull * d.unread_count, 0);
  pad8(b, d.base_offset % 8);
  b.resize(b.size() + 4ull * d.max_frames, 0);
  pad8(b, d.base_offset % 8);
  put(b, 0, &h, sizeof h);
  return b;
}

}  // namespace vokb
