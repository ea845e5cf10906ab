// The FST decoder's machinery, shared by every name it is exported under (fst_op.cc) and by
// the block code (fst_block.cc) and the search (fst_search.cc). It knows the block and its
// records only; layers and tensors stay in the adapters.
//
// Access: a call copies the block's 416-byte header into an aligned FstHeader (Ctx), works on
// the copy and writes it back (commit). The regions are reached through Region<T>, a bounded
// reader over the region's bytes with element reads and writes by memcpy: an index outside
// the region reads nothing and writes nothing, and no access depends on the block's alignment.
#ifndef VOK_QUILL_DECODE_FST_FST_CORE_H
#define VOK_QUILL_DECODE_FST_FST_CORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quill/core/blob_reader.h"
#include "quill/decode/fst/fst.h"

namespace fst_core {

// Row length meaning "the caller's row covers every column the transducer reads" (the
// exported frame functions that take no length).
constexpr int32_t kUnboundedRow = INT32_MAX;
// Nested epsilon expansions within one frame (an epsilon cycle would recurse for ever), and
// the epsilon expansions one token may cause (diamonds of epsilon arcs would multiply the
// paths at every level): a few per arc of the transducer.
constexpr int32_t kMaxEpsilonDepth = 64;
inline int64_t epsilon_budget(const FstHeader& h) { return 4 * static_cast<int64_t>(h.num_arcs > 0 ? h.num_arcs : 0) + 64; }
// Compaction rounds of a full token list before the lowest-scoring tokens are discarded.
constexpr int32_t kMaxCompactionRounds = 64;

// n records of T at p (n < 0 counts as 0).
template <class T>
class Region {
 public:
  Region() = default;
  Region(uint8_t* p, int32_t n) : n_(p && n > 0 ? n : 0), r_(p, static_cast<size_t>(n_) * sizeof(T)) {}
  int32_t count() const { return n_; }
  bool get(int32_t i, T* out) const {
    return i >= 0 && i < n_ && r_.peek_at(static_cast<size_t>(i) * sizeof(T), out);
  }
  // Element i, or `fallback` outside the region.
  T at(int32_t i, T fallback) const {
    T v;
    return get(i, &v) ? v : fallback;
  }
  bool set(int32_t i, const T& v) {
    if (i < 0 || i >= n_) return false;
    memcpy(r_.at(static_cast<size_t>(i) * sizeof(T)), &v, sizeof(T));
    return true;
  }
  // One field (at byte `off` of the record, of type F) of element i.
  template <class F>
  bool get_field(int32_t i, size_t off, F* out) const {
    return i >= 0 && i < n_ && r_.peek_at(static_cast<size_t>(i) * sizeof(T) + off, out);
  }
  template <class F>
  bool set_field(int32_t i, size_t off, F v) {
    if (i < 0 || i >= n_ || off + sizeof(F) > sizeof(T)) return false;
    memcpy(r_.at(static_cast<size_t>(i) * sizeof(T) + off), &v, sizeof(F));
    return true;
  }

 private:
  int32_t n_ = 0;
  BlobReader r_;
};

// A symbol table in place: its header copied in, the offset array and text area bounded by
// the capacities the header implies (count + free_slots offsets, text_used + free_text bytes;
// both stay the same through additions and resets).
class Symbols {
 public:
  explicit Symbols(uint8_t* table);
  bool ok() const { return table_ != nullptr; }
  const SymbolTableHeader& header() const { return h_; }
  // The text of symbol i, or null when i is no symbol or its text is not terminated inside
  // the text area.
  const char* spell(int32_t i) const;
  int32_t lookup(const char* text) const;
  int32_t lookup_single_char(char c) const;
  int32_t add(const char* text);
  // Takes back the last symbol added (after a word that could not be linked).
  void remove_last(int32_t index);
  void reset_to_initial();

 private:
  void commit();
  uint8_t* table_ = nullptr;
  SymbolTableHeader h_{};
  Region<int32_t> offsets_;
  BlobReader text_;
};

// The decoder's view of one block for the length of one call.
class Ctx {
 public:
  Ctx(uint8_t* block, int32_t* pause) : pause_sink(pause), block_(block) {
    if (block_) memcpy(&h, block_, sizeof h);
    eps_budget = epsilon_budget(h);
  }
  bool ok() const { return block_ != nullptr; }
  void commit() {
    if (block_) memcpy(block_, &h, sizeof h);
  }
  uint8_t* block() const { return block_; }

  Region<FstArc> arcs() const { return {h.arcs, h.num_arcs}; }
  Region<int32_t> states() const { return {h.states, h.num_states}; }
  Region<int32_t> start_states() const { return {h.start_states, h.num_start_states}; }
  Region<int32_t> finals() const { return {h.finals, h.max_finals}; }
  Region<FstSlot> slots() const { return {h.slots, h.num_slots}; }
  Region<FstPath> paths() const { return {h.paths, h.max_paths}; }
  Region<FstToken> tokens(uint8_t* list) const { return {list, h.max_tokens}; }
  Region<int32_t> hash(uint8_t* table) const {
    return {table, h.hash_mask >= 0 && h.hash_mask < INT32_MAX ? h.hash_mask + 1 : 0};
  }
  Region<int32_t> result_labels() const { return {h.result_labels, h.max_results}; }
  Region<int32_t> result_frames() const { return {h.result_frames, h.max_results}; }
  Region<float> priors() const { return {h.priors, h.num_priors}; }
  Region<int32_t> path_counts() const { return {h.path_counts, h.max_frames}; }
  Region<uint8_t> ring() const { return {h.ring, h.ring_size}; }

  FstHeader h{};
  int32_t* pause_sink;

  // The score row of the frame being decoded and its length (set by the frame step).
  const float* row = nullptr;
  int32_t row_len = 0;
  int32_t depth = 0;
  int64_t eps_budget = 0;

 private:
  uint8_t* block_;
};

// Column c of the row, or false when the row does not have it.
inline bool column(const Ctx& c, int32_t col, float* out) {
  if (!c.row || col < 0 || col >= c.row_len) return false;
  *out = c.row[col];
  return true;
}

// ---- Block (fst_block.cc) ----
// Parses the block at the reader's position in place: validates every count against the
// reader, fills the pointer slots, decodes coded symbol texts. Returns the block and leaves
// the reader after its last region, or null (reader unmoved) when the block is refused.
uint8_t* load(BlobReader& r);
// The block's own result-text region (region 13), recomputed from its counts.
uint8_t* own_result_text(uint8_t* block);
// The symbol table at the reader's position (decoded when `decode`), or null.
uint8_t* load_symbols(BlobReader& r, bool decode);
void init(Ctx& c);
void reset_to_initial(Ctx& c);
bool is_final(const Ctx& c, int32_t state);
int32_t set_starting_state(Ctx& c, int32_t state);
int32_t dynamic_state(const Ctx& c, int32_t slot_id, bool end);
int32_t add_dynamic_slot(Ctx& c, int32_t slot_id, const char* spelling, const char* word);
int32_t add_dynamic_arc(Ctx& c, int32_t start_state, const char* spelling, int32_t olabel, int32_t end_state);
void set_arc(Ctx& c, int32_t arc, int32_t ilabel, int32_t olabel, int32_t nextstate);

// ---- Search (fst_search.cc) ----
// One frame. Refused (nothing changes) for a negative frame or once the per-frame table is full.
void forward_once(Ctx& c, bool allow_reentry);
void forward_a_state(Ctx& c, const FstToken& token);
void forward_an_arc(Ctx& c, int32_t ilabel, int32_t olabel, int32_t nextstate, const FstToken& token, float weight);
void add_to_tokens(Ctx& c, int32_t state, int32_t label_frames, int32_t path, int32_t last_label, int32_t start_frame,
                   float score, float prior_score);
void compute_result(Ctx& c);
void build_recognition_result(Ctx& c, int32_t path);
int32_t find_frame_index(const Ctx& c, int32_t path);
void check_pause(Ctx& c, const float* row, int32_t columns);
// Writes the result text into `text` (capacity bytes; nothing when capacity < 1).
void build_result_text(const Ctx& c, uint8_t* text, int32_t capacity);
void get_in_chars(const Ctx& c, char* buffer, int32_t size);
// One row as the layer decodes it: skipped frames counted, else pause check and frame step.
void decode_row(Ctx& c, const float* row, int32_t columns);
bool finished(const Ctx& c);

}  // namespace fst_core

#endif  // VOK_QUILL_DECODE_FST_FST_CORE_H
