// The FST block: loading in place (regions, symbol tables, coded symbol texts), the run-time
// reset, start states, final states, and words added at run time (dynamic slots).
#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "quill/core/quill_assert.h"
#include "quill/decode/fst/fst_core.h"

namespace fst_core {

namespace {

// The one-byte key of coded symbol texts. It is a byte that never occurs in UTF-8 text, so
// that coding never turns a character into a terminator.
constexpr uint8_t kSymbolKey = 0xC1;

// Writes v at byte `off` of the bytes a reader covers.
template <class T>
bool poke(const BlobReader& r, size_t off, const T& v) {
  // The size test comes first so that the subtraction after it cannot wrap around for an offset
  // past the end.
  if (off > r.size() || sizeof(T) > r.size() - off) return false;
  memcpy(r.at(off), &v, sizeof(T));
  return true;
}

// Pads the position to the next multiple of 8 of the address (the block is laid out by
// address); at the very end of the bytes the padding may be missing.
void pad8(BlobReader& w) {
  // The outer remainder turns a pad of 8 into 0: an address ending in 5 gives 3, while one already
  // on a multiple of 8 gives 8 - 0 = 8 and then 0.
  const size_t pad = (8 - reinterpret_cast<uintptr_t>(w.here()) % 8) % 8;
  w.skip(std::min(pad, w.remaining()));
}

void check_aligned(const BlobReader& w) { QUILL_ASSERT_TEXT(IS_ALIGNED(w.here(), 8), "IS_ALIGNED(buffer, 8)"); }

// n records of `elem` bytes at the position.
bool take(BlobReader& w, int32_t n, size_t elem, uint8_t** out) {
  if (n < 0) return false;
  // The product is formed in 64 bits and compared with what is left before it is narrowed to
  // size_t, so a huge count is refused instead of wrapping to a small size. A count of 0 passes
  // and takes no bytes.
  const uint64_t bytes = static_cast<uint64_t>(n) * elem;
  if (bytes > w.remaining()) return false;
  return w.bytes(static_cast<size_t>(bytes), out);
}

// A symbol table at the position: checked, and with `apply` also given its slots and decoded.
uint8_t* symbols_walk(BlobReader& w, bool decode, bool apply) {
  SymbolTableHeader sh;
  if (!w.peek_at(w.offset(), &sh)) return nullptr;
  // What has been added since the initial state (initial free minus current free) may not exceed
  // what the table now holds. Symbols::reset_to_initial subtracts exactly these differences, so
  // without this test it could drive count or text_used below zero.
  if (sh.count < 0 || sh.text_used < 0 || sh.free_slots < 0 || sh.free_text < 0 ||
      sh.initial_free_slots < sh.free_slots || sh.initial_free_text < sh.free_text ||
      static_cast<int64_t>(sh.initial_free_slots) - sh.free_slots > sh.count ||
      static_cast<int64_t>(sh.initial_free_text) - sh.free_text > sh.text_used)
    return nullptr;
  const int64_t slots = static_cast<int64_t>(sh.count) + sh.free_slots;
  const int64_t text = static_cast<int64_t>(sh.text_used) + sh.free_text;
  // These limits make the narrowing casts to int32_t below lossless and keep the offset array, at
  // 4 bytes a slot, within INT32_MAX bytes.
  if (slots > INT32_MAX / 4 || text > INT32_MAX) return nullptr;
  // All reading goes through a copy of the reader, which is assigned back only at the end, so a
  // refused table leaves the caller's position where it was.
  BlobReader t = w;
  uint8_t* table = nullptr;
  uint8_t* offsets = nullptr;
  uint8_t* chars = nullptr;
  if (!t.bytes(kSymbolTableHeaderBytes, &table) || !take(t, static_cast<int32_t>(slots), 4, &offsets) ||
      !take(t, static_cast<int32_t>(text), 1, &chars))
    return nullptr;
  pad8(t);
  if (apply) {
    // The two pointer slots in the table's own header receive absolute addresses. They hold only
    // while the table stays at this place in memory.
    const BlobReader head(table, kSymbolTableHeaderBytes);
    poke(head, offsetof(SymbolTableHeader, offsets), offsets);
    poke(head, offsetof(SymbolTableHeader, text), chars);
    if (decode && sh.text_used >= 1) {
      const BlobReader area(chars, static_cast<size_t>(text));
      // Only the used text is decoded, not the free tail. Zero bytes are skipped because they end
      // the strings and were left as they are by the coding; XORing one would destroy a
      // terminator.
      for (int32_t i = 0; i < sh.text_used; ++i) {
        uint8_t* p = area.at(static_cast<size_t>(i));
        if (*p != 0) *p = static_cast<uint8_t>(*p ^ kSymbolKey);
      }
    }
  }
  w = t;
  return table;
}

// The regions after the header, in blob order. With `apply` the header copy gets the region
// addresses (the caller writes it back); without, only the layout is checked.
bool walk(BlobReader& w, FstHeader& h, bool apply) {
  uint8_t* p[13] = {};
  // The tables have one head per masked value, so a mask of 7 gives 8 heads. counts_ok has to run
  // first, since it rules out the mask for which this addition would overflow.
  const int32_t hash_heads = h.hash_mask + 1;
  if (!take(w, h.num_arcs, sizeof(FstArc), &p[0]) || !take(w, h.num_states, 4, &p[1]) ||
      !take(w, h.num_start_states, 4, &p[2]) || !take(w, h.max_finals, 4, &p[3]) ||
      !take(w, h.num_slots, sizeof(FstSlot), &p[4]) || !take(w, h.max_paths, sizeof(FstPath), &p[5]) ||
      !take(w, h.max_tokens, sizeof(FstToken), &p[6]) || !take(w, h.max_tokens, sizeof(FstToken), &p[7]) ||
      !take(w, hash_heads, 4, &p[8]) || !take(w, hash_heads, 4, &p[9]) || !take(w, h.max_results, 4, &p[10]) ||
      !take(w, h.max_results, 4, &p[11]) || !take(w, h.result_text_size, 1, &p[12]))
    return false;
  // The alignment checks run only in the applying pass, so the dry run refuses a bad layout
  // quietly without raising an assertion.
  if (apply) check_aligned(w);
  const bool decode = h.symbol_coding == kFstCodedSymbols;
  uint8_t* isyms = symbols_walk(w, decode, apply);
  if (!isyms) return false;
  uint8_t* osyms = symbols_walk(w, decode, apply);
  if (!osyms) return false;
  uint8_t *ring = nullptr, *priors = nullptr, *unread = nullptr, *counts = nullptr;
  if (!take(w, h.ring_size, 1, &ring)) return false;
  if (apply) check_aligned(w);
  if (!take(w, h.num_priors, 4, &priors)) return false;
  pad8(w);
  if (!take(w, h.unread_count, 4, &unread)) return false;
  pad8(w);
  if (!take(w, h.max_frames, 4, &counts)) return false;
  pad8(w);
  if (!apply) return true;
  // The addresses are entered into the header copy only once every region has been found to fit.
  // Like those in the symbol tables they are absolute, so a block that is moved must be loaded
  // again.
  h.arcs = p[0], h.states = p[1], h.start_states = p[2], h.finals = p[3], h.slots = p[4], h.paths = p[5];
  h.tokens_a = p[6], h.tokens_b = p[7], h.hash_a = p[8], h.hash_b = p[9];
  h.result_labels = p[10], h.result_frames = p[11], h.result_text = p[12];
  h.isyms = isyms, h.osyms = osyms, h.ring = ring, h.priors = priors, h.unread = unread, h.path_counts = counts;
  h.cur_list = h.tokens_a, h.next_list = h.tokens_b, h.next_hash = h.hash_b;
  // XOR applied twice would bring the coded text back. Recording the decoded state in the header
  // makes a second load of the same block skip the decoding.
  if (decode) h.symbol_coding = kFstDecodedSymbols;
  return true;
}

// Counts that size regions must not be negative; the decoder needs at least one token, the
// root path and one ring byte.
bool counts_ok(const FstHeader& h) {
  const int32_t sizes[] = {h.num_arcs,    h.num_states,       h.num_start_states, h.max_finals,
                           h.num_slots,   h.max_paths,        h.max_tokens,       h.max_results,
                           h.result_text_size, h.ring_size,   h.num_priors,       h.unread_count,
                           h.max_frames};
  for (int32_t v : sizes)
    if (v < 0) return false;
  // INT32_MAX is refused because the number of hash heads is the mask plus one, which would
  // overflow int32_t.
  if (h.hash_mask < 0 || h.hash_mask == INT32_MAX) return false;
  if (h.max_tokens < 1 || h.max_paths < 1) return false;
  if (h.ring_size < 1) {
    vok_log(kLogError, kTagQuill, "FST block refused: ring_size %d\n", static_cast<int>(h.ring_size));
    return false;
  }
  return true;
}

}  // namespace

// Loading takes two passes over the same bytes: a dry run that writes nothing, then the pass that
// stores addresses and decodes. A block that does not fit is therefore refused before any of its
// bytes have changed.
uint8_t* load(BlobReader& r) {
  FstHeader h;
  if (!r.peek_at(r.offset(), &h) || !counts_ok(h)) return nullptr;
  BlobReader dry = r;
  dry.skip(kFstHeaderBytes);
  // The dry run gets its own header copy, so h still holds the values read from the block when the
  // second pass starts.
  FstHeader probe = h;
  if (!walk(dry, probe, false)) return nullptr;
  // The layout fits: now fill the slots and decode, which changes the block.
  BlobReader w = r;
  uint8_t* block = nullptr;
  w.bytes(kFstHeaderBytes, &block);
  // The result needs no test: this pass starts at the same address with the same counts as the dry
  // run, and neither the decoding nor the pointer slots alter a count it reads.
  walk(w, h, true);
  memcpy(block, &h, sizeof h);
  r = w;
  return block;
}

// Checks first and applies second, as load does. Nothing in the table records that its text was
// decoded, so asking for decoding a second time would code the text again; the caller has to keep
// track of it.
uint8_t* load_symbols(BlobReader& r, bool decode) {
  BlobReader dry = r;
  if (!symbols_walk(dry, decode, false)) return nullptr;
  return symbols_walk(r, decode, true);
}

// Works from the counts instead of the header's result_text slot, so it gives the region inside
// the block whatever address that slot holds.
uint8_t* own_result_text(uint8_t* block) {
  if (!block) return nullptr;
  FstHeader h;
  memcpy(&h, block, sizeof h);
  // The factors are the record sizes in the order walk takes the regions, with the two token
  // lists, hash tables and result arrays each merged into one term. A change to a record or to the
  // order in walk has to be repeated here. With 10 arcs, 5 states, 1 start state, 2 finals, 1
  // slot, 8 paths, 4 tokens, mask 3 and 6 results the regions take 712 bytes, which puts the text
  // at 416 + 712 = 1128.
  const uint64_t off = kFstHeaderBytes + 20ull * h.num_arcs + 4ull * h.num_states + 4ull * h.num_start_states +
                       4ull * h.max_finals + 16ull * h.num_slots + 16ull * h.max_paths + 64ull * h.max_tokens +
                       8ull * (static_cast<uint64_t>(h.hash_mask) + 1) + 8ull * h.max_results;
  return BlobReader(block, static_cast<size_t>(off + static_cast<uint64_t>(h.result_text_size))).at(off);
}

// ---- Symbol tables ----

Symbols::Symbols(uint8_t* table) : table_(table) {
  if (!table_) return;
  memcpy(&h_, table_, sizeof h_);
  // Used plus free is the full capacity. An addition moves units from free to used, so the bounds
  // computed here stay right for the life of the object.
  const int64_t slots = static_cast<int64_t>(h_.count) + h_.free_slots;
  const int64_t text = static_cast<int64_t>(h_.text_used) + h_.free_text;
  offsets_ = Region<int32_t>(h_.offsets, slots > 0 && slots <= INT32_MAX ? static_cast<int32_t>(slots) : 0);
  text_ = BlobReader(h_.text, text > 0 && text <= INT32_MAX ? static_cast<size_t>(text) : 0);
}

void Symbols::commit() {
  // The copy stops before the pointer slots, so only the counters go back. Another Symbols object
  // on the same table keeps its older copy of them and must be built anew to see the change.
  if (table_) memcpy(table_, &h_, offsetof(SymbolTableHeader, offsets));
}

const char* Symbols::spell(int32_t i) const {
  if (i < 0 || i >= h_.count) return nullptr;
  int32_t off = 0;
  if (!offsets_.get(i, &off) || off < 0 || static_cast<size_t>(off) >= text_.size()) return nullptr;
  const uint8_t* p = text_.at(static_cast<size_t>(off));
  // A terminator must lie inside the text area; this is what allows callers to use strcmp and
  // strlen on the result.
  if (!memchr(p, 0, text_.size() - static_cast<size_t>(off))) return nullptr;
  return reinterpret_cast<const char*>(p);
}

int32_t Symbols::lookup(const char* text) const {
  if (!text) return -1;
  for (int32_t i = 0; i < h_.count; ++i) {
    const char* s = spell(i);
    if (s && strcmp(s, text) == 0) return i;
  }
  return -1;
}

// Compares only the first byte of each symbol and returns the lowest index that fits, so table
// order decides between several candidates. A lower-case letter also finds its capital: 'a' is 97
// and matches 'A', 65. The reverse does not hold, so 'A' never finds a symbol that starts with
// 'a'.
int32_t Symbols::lookup_single_char(char c) const {
  const uint8_t u = static_cast<uint8_t>(c);
  for (int32_t i = 0; i < h_.count; ++i) {
    const char* s = spell(i);
    if (!s) continue;
    const uint8_t first = static_cast<uint8_t>(s[0]);
    if (first == u || (u >= 97 && first == u - 32)) return i;
  }
  return -1;
}

// Appends without looking for an equal text; add_dynamic_slot calls lookup first to avoid
// duplicates. The new index is the old count.
int32_t Symbols::add(const char* text) {
  if (!table_ || !text) return -1;
  const size_t len = strlen(text);
  // The terminator needs room too: "cat" takes 4 bytes, so 3 free bytes are not enough.
  if (static_cast<uint64_t>(len) + 1 > static_cast<uint64_t>(std::max(h_.free_text, 0)) || h_.free_slots < 1) {
    vok_log(kLogError, kTagQuill, "ERROR: not enough space in symbol table for add_new_symbol\n");
    return -1;
  }
  const int32_t index = h_.count;
  const size_t at = static_cast<size_t>(h_.text_used);
  // The offset and the text land beyond the counted symbols, so they stay invisible until count is
  // raised below. A return at this point leaves the table's contents as they were.
  if (!offsets_.set(index, h_.text_used) || at + len + 1 > text_.size()) return -1;
  memcpy(text_.at(at), text, len + 1);
  h_.free_slots -= 1;
  h_.count += 1;
  h_.text_used += static_cast<int32_t>(len + 1);
  h_.free_text -= static_cast<int32_t>(len + 1);
  commit();
  return index;
}

void Symbols::remove_last(int32_t index) {
  const char* s = spell(index);
  if (!s || index != h_.count - 1) return;
  const int32_t len = static_cast<int32_t>(strlen(s)) + 1;
  int32_t off = 0;
  // The symbol's text must also be the last text in the area. With offset 20, "cat" ends at 24,
  // and unless text_used is 24 nothing is taken back.
  if (!offsets_.get(index, &off) || off + len != h_.text_used) return;
  h_.count -= 1;
  h_.free_slots += 1;
  h_.text_used -= len;
  h_.free_text += len;
  commit();
}

void Symbols::reset_to_initial() {
  if (!table_) return;
  // The difference is the number of symbols added since the initial state: with 10 slots free at
  // first, 7 free now and a count of 103, the count returns to 100. A second reset finds a
  // difference of 0 and changes nothing. The old texts remain in place, but no index reaches them.
  h_.count -= h_.initial_free_slots - h_.free_slots;
  h_.text_used -= h_.initial_free_text - h_.free_text;
  h_.free_slots = h_.initial_free_slots;
  h_.free_text = h_.initial_free_text;
  commit();
}

// ---- Run-time state ----

void init(Ctx& c) {
  FstHeader& h = c.h;
  // Path 0 is the root and is always in use, so the count starts at 1.
  h.used_paths = 1;
  Region<FstPath> paths = c.paths();
  FstPath root = paths.at(0, FstPath{});
  root.parent = -1, root.next_sibling = -1, root.first_child = -1;
  paths.set(0, root);
  h.cand_path = -1;
  h.frame = 0;
  h.beam = h.nominal_beam;
  // The best score starts at 0, so the threshold lies one beam below it: a nominal beam of 12
  // gives -12.
  h.threshold = -h.beam;
  h.best_next = 0.0f;
  h.cur_list = h.tokens_a, h.next_list = h.tokens_b, h.next_hash = h.hash_b;
  // Decoding starts from a single token in the start state, hanging on the root path. The state is
  // read here, so set_starting_state has to come before init to affect this token.
  const FstToken first{h.start_state, 0.0f, 0.0f, 0, 0, 0, -1, 1};
  c.tokens(h.tokens_a).set(0, first);
  h.cur_tokens = 1;
  Region<int32_t> hash = c.hash(h.hash_a);
  for (int32_t i = 0; i < hash.count(); ++i) hash.set(i, -1);
  h.ring_start = 0, h.ring_end = 0;
  h.decoder_state = kFstListening;
  h.frame_score = kFstMinusInf;
  h.done = 0;
  h.held_score = kFstMinusInf;
  h.pause_frames = 0;
  h.cand_start = -1;
  h.cand_peak = kFstMinusInf;
  h.cand_frames = -1;
  h.best_next_frames = -1;
  h.background = 0.0f;
  h.cand_frame = -1;
  h.unused184 = kFstMinusInf;
  Region<int32_t> counts = c.path_counts();
  const int32_t n = std::min(std::max(h.max_results, 0), counts.count());
  for (int32_t i = 0; i < n; ++i) counts.set(i, -1);
}

void reset_to_initial(Ctx& c) {
  FstHeader& h = c.h;
  // This acts on the table inside the block at once, whereas the used counts below change only the
  // header copy and reach the block with Ctx::commit.
  Symbols(h.osyms).reset_to_initial();
  h.used_states = h.initial_states;
  h.used_arcs = h.initial_arcs;
  Region<FstArc> arcs = c.arcs();
  Region<int32_t> states = c.states();
  const int32_t na = std::min(h.initial_arcs, arcs.count());
  // Added arcs are appended at the end of a state's list and numbered from initial_arcs upwards.
  // Cutting the first link that points into that range therefore leaves the state's initial arcs
  // intact, and the added ones become unreachable.
  for (int32_t a = 0; a < na; ++a) {
    int32_t next = -1;
    if (arcs.get_field(a, offsetof(FstArc, next_arc), &next) && next >= h.initial_arcs)
      arcs.set_field(a, offsetof(FstArc, next_arc), int32_t{-1});
  }
  const int32_t ns = std::min(h.initial_states, states.count());
  // A state that had no arc at first got an added arc as its list head, so the head needs the same
  // cut as the links.
  for (int32_t s = 0; s < ns; ++s)
    if (states.at(s, -1) >= h.initial_arcs) states.set(s, -1);
}

bool is_final(const Ctx& c, int32_t state) {
  const Region<int32_t> finals = c.finals();
  // num_finals is the number in use and max_finals the room for them; the smaller one bounds the
  // search.
  const int32_t n = std::min(c.h.num_finals, finals.count());
  for (int32_t i = 0; i < n; ++i)
    if (finals.at(i, -1) == state) return true;
  return false;
}

// Accepts only a state listed among the block's start states. Any other state returns 0 and leaves
// the current start state in force.
int32_t set_starting_state(Ctx& c, int32_t state) {
  const Region<int32_t> starts = c.start_states();
  for (int32_t i = 0; i < starts.count(); ++i) {
    int32_t s = 0;
    if (starts.get(i, &s) && s == state) {
      c.h.start_state = state;
      return 1;
    }
  }
  return 0;
}

// The result -1 can mean an unknown slot id or a slot whose stored state is itself -1.
int32_t dynamic_state(const Ctx& c, int32_t slot_id, bool end) {
  const Region<FstSlot> slots = c.slots();
  for (int32_t i = 0; i < slots.count(); ++i) {
    FstSlot s;
    if (slots.get(i, &s) && s.id == slot_id) return end ? s.end_state : s.start_state;
  }
  return -1;
}

void set_arc(Ctx& c, int32_t arc, int32_t ilabel, int32_t olabel, int32_t nextstate) {
  // The whole record is replaced, including the link, so the arc ends its list until something is
  // linked after it.
  c.arcs().set(arc, FstArc{ilabel, olabel, 0.0f, nextstate, -1});
}

// ---- Words added at run time ----

namespace {

// The first arc of `state` with input label `ilabel`, or -1. The walk is bounded by the arc
// table, so a cyclic list ends.
int32_t find_arc(const Ctx& c, const Region<FstArc>& arcs, int32_t state, int32_t ilabel) {
  int32_t a = c.states().at(state, -1);
  for (int32_t steps = 0; a >= 0 && steps < arcs.count(); ++steps) {
    FstArc arc;
    if (!arcs.get(a, &arc)) return -1;
    if (arc.ilabel == ilabel) return a;
    a = arc.next_arc;
  }
  return -1;
}

// The last arc of `state`'s list, or -1 when it has none.
int32_t last_arc(const Ctx& c, const Region<FstArc>& arcs, int32_t state) {
  int32_t a = c.states().at(state, -1);
  int32_t last = -1;
  for (int32_t steps = 0; a >= 0 && steps < arcs.count(); ++steps) {
    FstArc arc;
    if (!arcs.get(a, &arc)) break;
    last = a;
    a = arc.next_arc;
  }
  return last;
}

void no_symbol(const char* rest) { vok_log(kLogError, kTagQuill, "ERROR: Could not find matching symbol for %s", rest); }

}  // namespace

// Adds one spelling as a chain of arcs, sharing the longest prefix already present. Arc and state
// records are written straight into the block, but used_arcs and used_states change only in the
// header copy. Without a later Ctx::commit the next call would hand out the same records again.
int32_t add_dynamic_arc(Ctx& c, int32_t start_state, const char* spelling, int32_t olabel, int32_t end_state) {
  if (!spelling || olabel < 0) return 0;
  FstHeader& h = c.h;
  const Symbols in(h.isyms);
  Region<FstArc> arcs = c.arcs();
  Region<int32_t> states = c.states();
  const size_t n = strlen(spelling);
  int32_t s = start_state;
  size_t i = 0;
  // Follows existing arcs as long as they match. On leaving the loop, s is the state where the new
  // branch must start and i the first character without an arc. An empty spelling stays at
  // start_state and needs just the epsilon arc.
  for (; i < n; ++i) {
    const int32_t label = in.lookup_single_char(spelling[i]);
    if (label < 0) {
      no_symbol(spelling + i);
      return 0;
    }
    const int32_t a = find_arc(c, arcs, s, label);
    if (a < 0) break;
    s = arcs.at(a, FstArc{}).nextstate;
  }
  if (i == n) {
    // The spelling is present: its first epsilon arc carries the word. An epsilon arc without
    // an output label does not: the word's final arc is created beside it.
    const int32_t e = find_arc(c, arcs, s, 0);
    FstArc arc;
    if (e >= 0 && arcs.get(e, &arc) && arc.olabel != 0) {
      arcs.set_field(e, offsetof(FstArc, olabel), olabel);
      return 1;
    }
  }
  // Everything the new branch needs is checked before anything is linked: a word is added
  // whole or not at all.
  for (size_t j = i; j < n; ++j)
    if (in.lookup_single_char(spelling[j]) < 0) {
      no_symbol(spelling + j);
      return 0;
    }
  if (s < 0 || s >= states.count()) {
    vok_log(kLogError, kTagQuill, "ERROR: dynamic word at state %d outside the state table\n", static_cast<int>(s));
    return 0;
  }
  // A branch of k characters needs k + 1 arcs and k states. For 3 characters with 2 free arcs and
  // 1 free state, the arcs run out first (2 <= 1 + 1); with 3 free arcs it is the states that do.
  const int64_t chars = static_cast<int64_t>(n - i);
  const int64_t free_arcs = static_cast<int64_t>(arcs.count()) - h.used_arcs;
  const int64_t free_states = static_cast<int64_t>(states.count()) - h.used_states;
  const bool arcs_short = h.used_arcs < 0 || free_arcs < chars + 1;
  const bool states_short = h.used_states < 0 || free_states < chars;
  // The message of the first shortage the branch would meet: one arc, then per character an
  // arc and a state.
  if (arcs_short && (!states_short || free_arcs <= free_states + 1)) {
    vok_log(kLogError, kTagQuill, "ERROR: Not enough empty arcs");
    return 0;
  }
  if (states_short) {
    vok_log(kLogError, kTagQuill, "ERROR: Not enough empty states");
    return 0;
  }
  int32_t a = h.used_arcs++;
  // Appending at the end keeps the order of the arcs already there, which reset_to_initial depends
  // on to cut off just the added tail.
  const int32_t last = last_arc(c, arcs, s);
  if (last >= 0) {
    arcs.set_field(last, offsetof(FstArc, next_arc), a);
  } else {
    QUILL_ASSERT_TEXT(states.at(s, -1) == -1, "fst->states[start_state] == -1");
    states.set(s, a);
  }
  // Each round fills the arc reserved before it and reserves the next one as the sole arc of the
  // new state. Adding "ab" with used_arcs 10 and used_states 5 makes arc 10 ('a', to state 5), arc
  // 11 ('b', to state 6) and leaves arc 12 for the word.
  for (size_t j = i; j < n; ++j) {
    const int32_t label = in.lookup_single_char(spelling[j]);
    const int32_t next_arc = h.used_arcs++;
    const int32_t next_state = h.used_states++;
    arcs.set(a, FstArc{label, 0, 0.0f, next_state, -1});
    states.set(next_state, next_arc);
    a = next_arc;
  }
  // The last reserved arc consumes no input, emits the word and joins the branch to end_state.
  arcs.set(a, FstArc{0, olabel, 0.0f, end_state, -1});
  return 1;
}

int32_t add_dynamic_slot(Ctx& c, int32_t slot_id, const char* spelling, const char* word) {
  const Region<FstSlot> slots = c.slots();
  FstSlot slot{};
  bool found = false;
  // The loop stops at the first match, so slot then holds that record. After a failed search it
  // may hold some other slot's data, which is why found is tested before its fields.
  for (int32_t i = 0; i < slots.count() && !found; ++i) found = slots.get(i, &slot) && slot.id == slot_id;
  if (!found || slot.start_state == -1 || slot.end_state == -1) {
    vok_log(kLogError, kTagQuill, "ERROR: Could not identify dynamic slot id %d\n", static_cast<int>(slot_id));
    return 0;
  }
  if (!spelling || !word) return 0;
  // Each use builds a new Symbols object, which reads the counters the previous one committed to
  // the table.
  int32_t label = Symbols(c.h.osyms).lookup(word);
  bool added = false;
  if (label < 0) {
    // A full table refuses the word: -1 is no label.
    label = Symbols(c.h.osyms).add(word);
    if (label < 0) return 0;
    added = true;
  }
  const int32_t r = add_dynamic_arc(c, slot.start_state, spelling, label, slot.end_state);
  // Only a symbol added by this call is taken back, so a failed spelling uses up no room in the
  // table and a word that was there before stays.
  if (!r && added) Symbols(c.h.osyms).remove_last(label);
  return r;
}

}  // namespace fst_core
