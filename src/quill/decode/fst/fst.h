// Finite-state-transducer decoder: a transducer with its run-time workspace in one block that
// the model carries (tokens, hashes, paths, results, text buffers; loading only assigns
// pointers), its symbol tables, words added at run time, the token-passing search with pause
// tracking and the recognition-result text, and the FstOP layer (type 146) of both revisions
// through which a network runs it. The search is fst_search.cc, the block fst_block.cc, the
// layer and the exported names fst_op.cc; the shared machinery is fst_core.h.
//
// The block is read and written only through bounded, alignment-free accessors (memcpy): it
// need not sit on any particular boundary, and its counts are checked once at load against
// the bytes the block really has. `Fst` and `SymbolTable` are therefore byte records of
// alignment 1; the layouts below (FstHeader and the region records) say what the bytes mean.
#ifndef VOK_QUILL_DECODE_FST_FST_H
#define VOK_QUILL_DECODE_FST_FST_H

#include <cstddef>
#include <cstdint>

#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeFstOP = 146;
constexpr uint32_t kFstHeaderBytes = 416;
constexpr uint32_t kSymbolTableHeaderBytes = 40;
constexpr uint32_t kFstCodedSymbols = 0xC001A5;    // symbol texts are coded
constexpr uint32_t kFstDecodedSymbols = 0xC00134;  // were coded, decoded by a load
constexpr int32_t kFstModeTwoColumn = 1033;        // two-column background and pause rule
constexpr float kFstMinusInf = -1e10f;

// Decoder states.
constexpr int32_t kFstListening = 1;
constexpr int32_t kFstCandidate = 2;
constexpr int32_t kFstFinished3 = 3;  // treated as finished; never set by the decoder
constexpr int32_t kFstFinished = 4;

// The block's header and a symbol table's header as opaque bytes (alignment 1).
struct Fst {
  uint8_t raw[kFstHeaderBytes];
};
struct SymbolTable {
  uint8_t raw[kSymbolTableHeaderBytes];
};
static_assert(sizeof(Fst) == 416 && alignof(Fst) == 1 && sizeof(SymbolTable) == 40, "byte records");

// The block header as stored (copied in and out by the decoder; never addressed in place).
struct FstHeader {
  int32_t num_arcs;          // 0: capacity of the arc table
  int32_t num_states;        // 4
  int32_t num_finals;        // 8: final states in use
  int32_t max_finals;        // 12
  int32_t unused16;
  int32_t initial_states;    // 20: states as stored (dynamic ones follow)
  int32_t initial_arcs;      // 24
  int32_t used_states;       // 28
  int32_t used_arcs;         // 32
  int32_t start_state;       // 36
  int32_t root_state;        // 40
  int32_t num_start_states;  // 44
  int32_t max_paths;         // 48
  int32_t used_paths;        // 52
  int32_t max_tokens;        // 56: capacity of each token list
  int32_t cur_tokens;        // 60
  int32_t next_tokens;       // 64
  int32_t hash_mask;         // 68: hash = state & hash_mask, hash_mask + 1 heads
  float threshold;           // 72
  float best_next;           // 76
  float beam;                // 80
  float nominal_beam;        // 84
  int32_t unused88;
  int32_t frame;             // 92: frames since init; negative: frames the layer skips
  int32_t max_results;       // 96
  int32_t num_results;       // 100
  int32_t result_text_size;  // 104
  int32_t unused108;
  float frame_score;         // 112
  int32_t done;              // 116
  float held_score;          // 120
  int32_t pause_frames;      // 124
  int32_t ring_size;         // 128
  int32_t ring_start;        // 132
  int32_t ring_end;          // 136
  uint32_t symbol_coding;    // 140
  int32_t best_column;       // 144
  int32_t unused148;
  int32_t wait_ms;           // 152
  int32_t decoder_state;     // 156
  int32_t reentry;           // 160
  float background;          // 164
  int32_t cand_frame;        // 168
  int32_t cand_path;         // 172
  int32_t hold_frames;       // 176
  int32_t unused180;
  float unused184;           // 184: -1e10 at init, not read
  int32_t cand_start;        // 188
  float cand_peak;           // 192
  int32_t reentry_factor;    // 196
  int32_t mode;              // 200
  int32_t unused204;
  int32_t cand_frames;       // 208
  int32_t unused212;
  int32_t num_priors;        // 216
  int32_t num_slots;         // 220
  int32_t unread_count;      // 224: length of an array the decoder does not read
  int32_t best_next_frames;  // 228
  int32_t max_frames;        // 232
  float detect_threshold;    // 236
  // Pointer slots, filled by fst_load (and the list slots by fst_init).
  uint8_t* arcs;             // 240
  uint8_t* states;           // 248
  uint8_t* start_states;     // 256
  uint8_t* finals;           // 264
  uint8_t* slots;            // 272
  uint8_t* paths;            // 280
  uint8_t* tokens_a;         // 288
  uint8_t* tokens_b;         // 296
  uint8_t* cur_list;         // 304
  uint8_t* next_list;        // 312
  uint8_t* hash_a;           // 320
  uint8_t* hash_b;           // 328
  uint8_t* next_hash;        // 336
  uint8_t* result_labels;    // 344
  uint8_t* result_frames;    // 352
  uint8_t* result_text;      // 360
  uint8_t* isyms;            // 368
  uint8_t* osyms;            // 376
  uint8_t* ring;             // 384
  uint8_t* priors;           // 392
  uint8_t* unread;           // 400
  uint8_t* path_counts;      // 408
};
static_assert(sizeof(FstHeader) == kFstHeaderBytes, "stored size");
static_assert(offsetof(FstHeader, initial_states) == 20 && offsetof(FstHeader, start_state) == 36 &&
                  offsetof(FstHeader, max_paths) == 48 && offsetof(FstHeader, max_tokens) == 56 &&
                  offsetof(FstHeader, hash_mask) == 68 && offsetof(FstHeader, threshold) == 72 &&
                  offsetof(FstHeader, nominal_beam) == 84 && offsetof(FstHeader, frame) == 92 &&
                  offsetof(FstHeader, max_results) == 96 && offsetof(FstHeader, result_text_size) == 104 &&
                  offsetof(FstHeader, frame_score) == 112 && offsetof(FstHeader, done) == 116 &&
                  offsetof(FstHeader, held_score) == 120 && offsetof(FstHeader, pause_frames) == 124 &&
                  offsetof(FstHeader, ring_size) == 128 && offsetof(FstHeader, ring_end) == 136 &&
                  offsetof(FstHeader, symbol_coding) == 140 && offsetof(FstHeader, best_column) == 144 &&
                  offsetof(FstHeader, wait_ms) == 152 && offsetof(FstHeader, decoder_state) == 156 &&
                  offsetof(FstHeader, reentry) == 160 && offsetof(FstHeader, background) == 164 &&
                  offsetof(FstHeader, cand_frame) == 168 && offsetof(FstHeader, cand_path) == 172 &&
                  offsetof(FstHeader, hold_frames) == 176 && offsetof(FstHeader, unused184) == 184 &&
                  offsetof(FstHeader, cand_start) == 188 && offsetof(FstHeader, cand_peak) == 192 &&
                  offsetof(FstHeader, reentry_factor) == 196 && offsetof(FstHeader, mode) == 200 &&
                  offsetof(FstHeader, cand_frames) == 208 && offsetof(FstHeader, num_priors) == 216 &&
                  offsetof(FstHeader, num_slots) == 220 && offsetof(FstHeader, unread_count) == 224 &&
                  offsetof(FstHeader, best_next_frames) == 228 && offsetof(FstHeader, max_frames) == 232 &&
                  offsetof(FstHeader, detect_threshold) == 236 && offsetof(FstHeader, arcs) == 240 &&
                  offsetof(FstHeader, slots) == 272 && offsetof(FstHeader, tokens_a) == 288 &&
                  offsetof(FstHeader, cur_list) == 304 && offsetof(FstHeader, next_hash) == 336 &&
                  offsetof(FstHeader, result_text) == 360 && offsetof(FstHeader, isyms) == 368 &&
                  offsetof(FstHeader, ring) == 384 && offsetof(FstHeader, unread) == 400 &&
                  offsetof(FstHeader, path_counts) == 408,
              "offsets");

// Region records.
struct FstArc {
  int32_t ilabel;     // 0 epsilon, 1 blank, k >= 2 reads score column k - 1
  int32_t olabel;     // 0 none
  float weight;
  int32_t nextstate;
  int32_t next_arc;   // next arc of the same state, -1 ends the list
};
static_assert(sizeof(FstArc) == 20 && offsetof(FstArc, weight) == 8 && offsetof(FstArc, next_arc) == 16, "arc");

struct FstSlot {
  int32_t id;
  int32_t start_state;
  int32_t end_state;
  int32_t unused;
};
static_assert(sizeof(FstSlot) == 16, "dynamic slot");

struct FstPath {
  int32_t parent;        // -1 for the root (path 0)
  int32_t olabel;
  int32_t next_sibling;  // -1 none
  int32_t first_child;   // -1 none
};
static_assert(sizeof(FstPath) == 16 && offsetof(FstPath, first_child) == 12, "path");

struct FstToken {
  int32_t state;
  float score;
  float prior_score;   // score including the label priors
  int32_t start_frame;
  int32_t label_frames;  // frames that consumed a non-blank label
  int32_t path_index;
  int32_t hash_next;
  int32_t last_label;  // input label of the arc that produced it
};
static_assert(sizeof(FstToken) == 32 && offsetof(FstToken, label_frames) == 16 &&
                  offsetof(FstToken, hash_next) == 24 && offsetof(FstToken, last_label) == 28,
              "token");

// Symbol-table header (the offset array and the text area follow it).
struct SymbolTableHeader {
  int32_t count;               // 0: symbols in use
  int32_t text_used;           // 4
  int32_t initial_free_slots;  // 8
  int32_t initial_free_text;   // 12
  int32_t free_slots;          // 16
  int32_t free_text;           // 20
  uint8_t* offsets;            // 24: set at load
  uint8_t* text;               // 32: set at load
};
static_assert(sizeof(SymbolTableHeader) == kSymbolTableHeaderBytes && offsetof(SymbolTableHeader, offsets) == 24 &&
                  offsetof(SymbolTableHeader, text) == 32,
              "symbol table header");

// FstOP layer records: the header and the block (input 1's data), set at load.
struct FstOp {
  Layer layer;
  Fst* fst;
};
static_assert(sizeof(FstOp) == 56 && offsetof(FstOp, fst) == 48, "stored layout");
struct FstOp_V2P1 {
  Layer_V2P1 layer;
  Fst* fst;
};
static_assert(sizeof(FstOp_V2P1) == 104 && offsetof(FstOp_V2P1, fst) == 96, "stored layout");

// The loaders (fst_op_load, fst_op_load_v2p1) come from the family's table.
#define QUILL_FAMILY_TABLE "quill/decode/fst/fst.inc"
#include "quill/core/family_declare.h"

// Every decoder function exists under two names with the same behaviour: the plain one and the
// revision 2.1 one (_v2p1). They differ only in the pause length they publish (len_pause or
// len_pause_v2p1) and, for fst_forward, in the tensor record.
#define VOK_FST_DECLARE(S)                                                                          \
  VOK_API int32_t fst_struct_size##S(void);                                                         \
  VOK_API Fst* fst_load##S(uint8_t** cursor);                                                       \
  VOK_API void fst_init##S(Fst* fst);                                                               \
  VOK_API void fst_reset_to_initial##S(Fst* fst);                                                   \
  VOK_API int32_t fst_is_final_state##S(const Fst* fst, int32_t state);                             \
  VOK_API int32_t fst_set_starting_state##S(Fst* fst, int32_t state);                               \
  VOK_API int32_t fst_set_starting_state_to_root##S(Fst* fst);                                      \
  VOK_API int32_t fst_get_dynamic_start_state##S(const Fst* fst, int32_t slot_id);                  \
  VOK_API int32_t fst_get_dynamic_end_state##S(const Fst* fst, int32_t slot_id);                    \
  VOK_API int32_t fst_add_dynamic_slot##S(Fst* fst, int32_t slot_id, const char* spelling, const char* word); \
  VOK_API int32_t fst_add_dynamic_arc##S(Fst* fst, int32_t slot_id, int32_t start_state, int32_t end_state, \
                                         const char* spelling, int32_t olabel);                     \
  VOK_API void fst_set_arc##S(Fst* fst, int32_t arc, int32_t ilabel, int32_t olabel, int32_t nextstate); \
  VOK_API SymbolTable* symboltable_new##S(uint8_t** cursor, int32_t decode);                        \
  VOK_API int32_t symboltable_lookup##S(const SymbolTable* table, const char* text);                \
  VOK_API int32_t symboltable_lookup_single_char##S(const SymbolTable* table, char c);              \
  VOK_API const char* symboltable_spell##S(const SymbolTable* table, int32_t index);                \
  VOK_API int32_t symboltable_add_new_symbol##S(SymbolTable* table, const char* text);              \
  VOK_API void symboltable_reset_to_initial##S(SymbolTable* table);                                 \
  VOK_API void fst_forward_once##S(Fst* fst, const float* row, int32_t allow_reentry);              \
  VOK_API void forward_a_state##S(Fst* fst, const FstToken* token, const float* row);               \
  VOK_API void forward_an_arc##S(Fst* fst, int32_t ilabel, int32_t olabel, int32_t nextstate,       \
                                 const FstToken* token, const float* row, float weight);            \
  VOK_API void add_to_tokens##S(Fst* fst, int32_t state, int32_t label_frames, int32_t path_index,  \
                                int32_t last_label, int32_t start_frame, float score, float prior_score); \
  VOK_API void compute_result##S(Fst* fst);                                                         \
  VOK_API void build_recognition_result##S(Fst* fst, int32_t path_index);                           \
  VOK_API int32_t find_frame_index##S(const Fst* fst, int32_t path_index);                          \
  VOK_API void token_copy##S(FstToken* dst, const FstToken* src);                                   \
  VOK_API void fst_check_pause##S(Fst* fst, const float* row, int32_t columns);                     \
  VOK_API char* fst_build_result_in_json##S(Fst* fst);                                              \
  VOK_API int32_t fst_forward_score##S(Fst* fst, const float* row);                                 \
  VOK_API void normilze_by_priors##S(const Fst* fst, float* row);                                   \
  VOK_API int32_t fst_get_pause_duration##S(const Fst* fst);                                        \
  VOK_API char* fst_get_in_chars##S(const Fst* fst, char* buffer, int32_t size);

extern "C" {

VOK_FST_DECLARE()
VOK_FST_DECLARE(_v2p1)

// Whole score tensors (T rows of D columns); the rows are decoded as the layer does.
VOK_API int32_t fst_forward(Fst* fst, Tensor* scores);
VOK_API int32_t fst_forward_v2p1(Fst* fst, Tensor_V2P1* scores);

// Pause frames after the last decoded frame.
VOK_DATA extern int32_t len_pause;
VOK_DATA extern int32_t len_pause_v2p1;

// The layer.
VOK_API FstOp* fst_op_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t fst_op_init(Layer* layer);
VOK_API int32_t fst_op_forward(Layer* layer);
VOK_API FstOp_V2P1* fst_op_new_v2p1(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t fst_op_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t fst_op_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_DECODE_FST_FST_H
