// The FST decoder's exported names (each under its plain and its _v2p1 name, over the one
// implementation of fst_core.h) and the FstOP layer of both revisions.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/decode/fst/fst_core.h"

// Exposes the search core under C-style names and as a layer whose input 1 is the decoder block.
// Calls that change a decoder open a Ctx on the raw block, work on the context's header and commit
// it, so between calls the state lives in the block's own bytes. The order is load, init, score
// rows, then text: rows go through decode_row or forward_once, and build_result_text spells the
// labels found. The pause globals are shared by all decoders of a revision, so each holds the
// value of the last frame decoded by any of them.
int32_t len_pause = 0;
// Kept apart from len_pause so that a decoder of one revision never overwrites the pause published
// by the other.
int32_t len_pause_v2p1 = 0;

namespace {

using fst_core::Ctx;

// The const is cast away because a Ctx is built from a mutable pointer. The entry points that take
// a const Fst keep their promise by never calling commit.
uint8_t* bytes(const Fst* fst) { return fst ? const_cast<uint8_t*>(fst->raw) : nullptr; }

// The exported loaders take no length: the caller vouches for the bytes the block's (or the
// table's) own counts describe. The layer loads through a reader over its tensor instead.
BlobReader vouched(uint8_t* p) {
  // The bytes between p and the top of the address space, so that p plus the reader's size cannot
  // wrap. With p 100 bytes below UINTPTR_MAX the reader gets 100 bytes. The cap at PTRDIFF_MAX
  // keeps differences between pointers into the range representable.
  const uintptr_t room = UINTPTR_MAX - reinterpret_cast<uintptr_t>(p);
  return BlobReader(p, static_cast<size_t>(std::min<uintptr_t>(room, PTRDIFF_MAX)));
}

// Reads one block at *cursor. The cursor moves only on success, to where the reader stopped, so
// after a null result the caller still holds the position of the refused block.
Fst* load(uint8_t** cursor) {
  if (!cursor || !*cursor) return nullptr;
  BlobReader r = vouched(*cursor);
  uint8_t* block = fst_core::load(r);
  // Leaving before the assignment below is what keeps *cursor unchanged on failure.
  if (!block) return nullptr;
  *cursor = r.here();
  return reinterpret_cast<Fst*>(block);
}

// Follows the same cursor contract as load: a null result leaves *cursor where it was. Any
// non-zero decode value counts as true.
SymbolTable* load_symbols(uint8_t** cursor, int32_t decode) {
  if (!cursor || !*cursor) return nullptr;
  BlobReader r = vouched(*cursor);
  uint8_t* table = fst_core::load_symbols(r, decode != 0);
  if (!table) return nullptr;
  *cursor = r.here();
  return reinterpret_cast<SymbolTable*>(table);
}

// Runs `f(ctx)` on the block and writes the header back.
template <class F>
auto with(Fst* fst, int32_t* pause, F f) {
  // One context serves the whole call. Whatever f changes in c.h reaches the block only through
  // commit, so code that edits the header outside this helper has to commit for itself.
  Ctx c(bytes(fst), pause);
  // A void result cannot be held in a variable while commit runs, hence the two branches. Both
  // follow the same order: check the context, run f, commit.
  if constexpr (std::is_void_v<decltype(f(c))>) {
    if (!c.ok()) return;
    f(c);
    c.commit();
  } else {
    using R = decltype(f(c));
    // A context that is not ok gives the empty value of the result type, 0 for an integer or null
    // for a pointer, and nothing is written to the block.
    if (!c.ok()) return R{};
    // A return inside f leaves only the lambda. The header is therefore committed even when f
    // reports 1, so f must not leave c.h half changed before it refuses.
    R r = f(c);
    c.commit();
    return r;
  }
}

// The read-only counterpart of with: the context is const, has no pause sink and is not committed.
// The fallback takes its type from f's own result, so both arms of the conditional agree.
template <class F>
auto reading(const Fst* fst, F f, decltype(f(std::declval<const Ctx&>())) fallback) {
  const Ctx c(bytes(fst), nullptr);
  return c.ok() ? f(c) : fallback;
}

// Decodes one frame from a bare row. It returns 1 when decoding has finished or the frame number
// is negative, and 0 otherwise. No length comes with the row, so it must hold at least num_priors
// floats and every column that an arc's input label refers to.
int32_t forward_score(Fst* fst, const float* row, int32_t* pause) {
  return with(fst, pause, [row](Ctx& c) {
    if (fst_core::finished(c) || c.h.frame < 0) return 1;  // a negative frame is refused
    // Has to come before forward_once, which publishes pause_frames through the sink. In the other
    // order the global would lag one frame behind.
    fst_core::check_pause(c, row, c.h.num_priors);
    c.row = row;
    c.row_len = fst_core::kUnboundedRow;
    fst_core::forward_once(c, true);
    return 0;
  });
}

// Subtracts each column's prior from the row in place. The row must hold as many floats as there
// are priors, and at least one, since column 0 is written even when there are none.
void normalize_by_priors(const Fst* fst, float* row) {
  if (!row) return;
  const Ctx c(bytes(fst), nullptr);
  if (!c.ok()) return;
  const fst_core::Region<float> priors = c.priors();
  // forward_an_arc adds the same prior back when it sums prior_score. A raw value of -2.0 with a
  // prior of -0.5 becomes -1.5 here, and the search later adds -1.5 + -0.5 = -2.0 to prior_score
  // while score gets -1.5.
  for (int32_t i = 0; i < priors.count(); ++i) row[i] -= priors.at(i, 0.0f);
  // Column 0 is the blank. It is set after the loop, so whatever the loop stored there is
  // discarded and a blank frame costs nothing in a normalised row.
  row[0] = 0.0f;
}

// Builds the text in the buffer the header points to and returns that same pointer. The caller
// gets no copy: the next build into this buffer overwrites the text. No pause sink is needed
// because no frame is decoded.
char* result_text(Fst* fst) {
  return with(fst, nullptr, [](Ctx& c) {
    fst_core::build_result_text(c, c.h.result_text, c.h.result_text_size);
    return reinterpret_cast<char*>(c.h.result_text);
  });
}

// Rows of a float score tensor (either revision): T rows of D floats, inside the tensor.
template <class T>
bool score_rows(const T* t, int64_t rows, int32_t* cols, const float** data) {
  const FloatBuf b = float_buf(t);
  if (!b.p || t->elem_size != 4 || t->data_type != DATATYPE_FLOAT32 || rows < 0) return false;
  // Must happen before the cast below, where a negative column count would turn into a huge
  // unsigned one. The caller's count is corrected too, because it goes on to use it as the row
  // stride.
  if (*cols < 0) *cols = 0;
  // The product is formed in 64 bits: 70000 rows of 70000 columns are 4.9 billion elements, which
  // 32 bits would wrap to a small number that could pass. For 100 rows of 80 columns the tensor
  // must hold at least 8000 floats.
  if (static_cast<uint64_t>(rows) * static_cast<uint64_t>(*cols) > b.n) return false;
  *data = b.p;
  return true;
}

// Decodes the rows that the tensor's run_counter announces. It returns 1 for a null tensor, a
// finished decoder or a tensor that score_rows refuses, and 0 once the rows have been passed on.
template <class T>
int32_t forward_tensor(Fst* fst, T* scores, int32_t* pause) {
  if (!scores) return 1;
  return with(fst, pause, [scores](Ctx& c) {
    if (fst_core::finished(c)) return 1;
    QUILL_ASSERT_TEXT(scores->ndim == 2, "input->ndim == 2");
    // A tensor of lower rank has no second dimension to read and counts as having zero columns.
    int32_t cols = scores->ndim >= 2 ? scores->dims[1] : 0;
    const int64_t rows = scores->run_counter;
    // Taking the rows clears the counter, so that a second call does not decode them again. This
    // precedes the shape check, so a refused tensor gives up its count as well, while a decoder
    // that had already finished leaves it untouched.
    scores->run_counter = 0;
    const float* data = nullptr;
    if (!score_rows(scores, rows, &cols, &data)) return 1;
    // Whether decoding has finished is tested once, ahead of the loop. Rows after the one that
    // finishes it can still advance the frame and the tokens, but compute_result then returns at
    // once and the decision stands.
    for (int64_t r = 0; r < rows; ++r) fst_core::decode_row(c, data + r * cols, cols);
    return 0;
  });
}

}  // namespace

// ==== Exported names, plain and _v2p1 ====

#define VOK_FST_DEFINE(S, PAUSE)                                                                     \
  int32_t fst_struct_size##S(void) { return static_cast<int32_t>(kFstHeaderBytes); }                 \
  Fst* fst_load##S(uint8_t** cursor) { return load(cursor); }                                        \
  void fst_init##S(Fst* fst) { with(fst, &PAUSE, [](Ctx& c) { fst_core::init(c); }); }               \
  void fst_reset_to_initial##S(Fst* fst) { with(fst, &PAUSE, [](Ctx& c) { fst_core::reset_to_initial(c); }); } \
  int32_t fst_is_final_state##S(const Fst* fst, int32_t state) {                                     \
    return reading(fst, [state](const Ctx& c) { return fst_core::is_final(c, state) ? 1 : 0; }, 0); \
  }                                                                                                  \
  int32_t fst_set_starting_state##S(Fst* fst, int32_t state) {                                       \
    return with(fst, &PAUSE, [state](Ctx& c) { return fst_core::set_starting_state(c, state); });    \
  }                                                                                                  \
  int32_t fst_set_starting_state_to_root##S(Fst* fst) {                                              \
    return with(fst, &PAUSE, [](Ctx& c) {                                                            \
      c.h.start_state = c.h.root_state;                                                              \
      return 1;                                                                                      \
    });                                                                                              \
  }                                                                                                  \
  int32_t fst_get_dynamic_start_state##S(const Fst* fst, int32_t slot_id) {                          \
    return reading(fst, [slot_id](const Ctx& c) { return fst_core::dynamic_state(c, slot_id, false); }, -1); \
  }                                                                                                  \
  int32_t fst_get_dynamic_end_state##S(const Fst* fst, int32_t slot_id) {                            \
    return reading(fst, [slot_id](const Ctx& c) { return fst_core::dynamic_state(c, slot_id, true); }, -1); \
  }                                                                                                  \
  int32_t fst_add_dynamic_slot##S(Fst* fst, int32_t slot_id, const char* spelling, const char* word) { \
    return with(fst, &PAUSE,                                                                         \
                [=](Ctx& c) { return fst_core::add_dynamic_slot(c, slot_id, spelling, word); });     \
  }                                                                                                  \
  int32_t fst_add_dynamic_arc##S(Fst* fst, int32_t, int32_t start_state, int32_t end_state,          \
                                 const char* spelling, int32_t olabel) {                             \
    return with(fst, &PAUSE, [=](Ctx& c) {                                                           \
      return fst_core::add_dynamic_arc(c, start_state, spelling, olabel, end_state);                 \
    });                                                                                              \
  }                                                                                                  \
  void fst_set_arc##S(Fst* fst, int32_t arc, int32_t ilabel, int32_t olabel, int32_t nextstate) {    \
    with(fst, &PAUSE, [=](Ctx& c) { fst_core::set_arc(c, arc, ilabel, olabel, nextstate); });       \
  }                                                                                                  \
  SymbolTable* symboltable_new##S(uint8_t** cursor, int32_t decode) { return load_symbols(cursor, decode); } \
  int32_t symboltable_lookup##S(const SymbolTable* table, const char* text) {                        \
    return fst_core::Symbols(const_cast<uint8_t*>(table ? table->raw : nullptr)).lookup(text);      \
  }                                                                                                  \
  int32_t symboltable_lookup_single_char##S(const SymbolTable* table, char ch) {                     \
    return fst_core::Symbols(const_cast<uint8_t*>(table ? table->raw : nullptr)).lookup_single_char(ch); \
  }                                                                                                  \
  const char* symboltable_spell##S(const SymbolTable* table, int32_t index) {                        \
    return fst_core::Symbols(const_cast<uint8_t*>(table ? table->raw : nullptr)).spell(index);      \
  }                                                                                                  \
  int32_t symboltable_add_new_symbol##S(SymbolTable* table, const char* text) {                      \
    return fst_core::Symbols(table ? table->raw : nullptr).add(text);                                \
  }                                                                                                  \
  void symboltable_reset_to_initial##S(SymbolTable* table) {                                         \
    fst_core::Symbols(table ? table->raw : nullptr).reset_to_initial();                              \
  }                                                                                                  \
  void fst_forward_once##S(Fst* fst, const float* row, int32_t allow_reentry) {                      \
    with(fst, &PAUSE, [=](Ctx& c) {                                                                  \
      c.row = row;                                                                                   \
      c.row_len = row ? fst_core::kUnboundedRow : 0;                                                 \
      fst_core::forward_once(c, allow_reentry != 0);                                                 \
    });                                                                                              \
  }                                                                                                  \
  void forward_a_state##S(Fst* fst, const FstToken* token, const float* row) {                       \
    if (!token) return;                                                                              \
    const FstToken t = *token;                                                                       \
    with(fst, &PAUSE, [&](Ctx& c) {                                                                  \
      c.row = row;                                                                                   \
      c.row_len = row ? fst_core::kUnboundedRow : 0;                                                 \
      fst_core::forward_a_state(c, t);                                                               \
    });                                                                                              \
  }                                                                                                  \
  void forward_an_arc##S(Fst* fst, int32_t ilabel, int32_t olabel, int32_t nextstate, const FstToken* token, \
                         const float* row, float weight) {                                           \
    if (!token) return;                                                                              \
    const FstToken t = *token;                                                                       \
    with(fst, &PAUSE, [&](Ctx& c) {                                                                  \
      c.row = row;                                                                                   \
      c.row_len = row ? fst_core::kUnboundedRow : 0;                                                 \
      fst_core::forward_an_arc(c, ilabel, olabel, nextstate, t, weight);                             \
    });                                                                                              \
  }                                                                                                  \
  void add_to_tokens##S(Fst* fst, int32_t state, int32_t label_frames, int32_t path_index, int32_t last_label, \
                        int32_t start_frame, float score, float prior_score) {                       \
    with(fst, &PAUSE, [=](Ctx& c) {                                                                  \
      fst_core::add_to_tokens(c, state, label_frames, path_index, last_label, start_frame, score, prior_score); \
    });                                                                                              \
  }                                                                                                  \
  void compute_result##S(Fst* fst) { with(fst, &PAUSE, [](Ctx& c) { fst_core::compute_result(c); }); } \
  void build_recognition_result##S(Fst* fst, int32_t path_index) {                                   \
    with(fst, &PAUSE, [=](Ctx& c) { fst_core::build_recognition_result(c, path_index); });           \
  }                                                                                                  \
  int32_t find_frame_index##S(const Fst* fst, int32_t path_index) {                                  \
    return reading(fst, [=](const Ctx& c) { return fst_core::find_frame_index(c, path_index); }, -1); \
  }                                                                                                  \
  void token_copy##S(FstToken* dst, const FstToken* src) {                                           \
    if (dst && src) *dst = *src;                                                                     \
  }                                                                                                  \
  void fst_check_pause##S(Fst* fst, const float* row, int32_t columns) {                             \
    with(fst, &PAUSE, [=](Ctx& c) { fst_core::check_pause(c, row, columns); });                      \
  }                                                                                                  \
  char* fst_build_result_in_json##S(Fst* fst) { return result_text(fst); }                           \
  int32_t fst_forward_score##S(Fst* fst, const float* row) { return forward_score(fst, row, &PAUSE); } \
  void normilze_by_priors##S(const Fst* fst, float* row) { normalize_by_priors(fst, row); }          \
  int32_t fst_get_pause_duration##S(const Fst* fst) {                                                \
    return reading(fst, [](const Ctx& c) { return static_cast<int32_t>(std::min<int64_t>(            \
                                               static_cast<int64_t>(c.h.pause_frames) * 20, INT32_MAX)); }, 0); \
  }                                                                                                  \
  char* fst_get_in_chars##S(const Fst* fst, char* buffer, int32_t size) {                            \
    const Ctx c(bytes(fst), nullptr);                                                                \
    if (c.ok()) fst_core::get_in_chars(c, buffer, size);                                             \
    else if (buffer && size > 0) buffer[0] = 0;                                                      \
    return buffer;                                                                                   \
  }

// The empty first argument yields the plain names. The wrappers that take an FstToken copy it
// first, because the caller's pointer may lead into a list that the call rewrites. A null row is
// given length 0. Pause durations are frames times 20, formed in 64 bits and capped at INT32_MAX,
// so 3 frames give 60. fst_build_result_in_json returns the joined label spellings as plain text.
VOK_FST_DEFINE(, len_pause)
VOK_FST_DEFINE(_v2p1, len_pause_v2p1)

int32_t fst_forward(Fst* fst, Tensor* scores) { return forward_tensor(fst, scores, &len_pause); }
// Differs from fst_forward only in the tensor type and in the global that receives the pause
// length.
int32_t fst_forward_v2p1(Fst* fst, Tensor_V2P1* scores) { return forward_tensor(fst, scores, &len_pause_v2p1); }

// ==== The FstOP layer ====

namespace {

// Per revision: the tensors of the layer and the pause length it publishes.
struct CurrentOp {
  using L = Layer;
  using T = Tensor;
  using Rec = FstOp;
  static T* input(const L* l, int32_t i) { return layer_get_input(l, i); }
  static T* output(const L* l, int32_t i) { return layer_get_output(l, i); }
  // The address becomes the context's pause_sink, through which forward_once stores pause_frames
  // after each frame.
  static int32_t* pause() { return &len_pause; }
};
// Offers the same member names as CurrentOp with the other revision's types, so the templates
// below are written once. Anything added to one struct for their use is needed in the other as
// well.
struct V2P1Op {
  using L = Layer_V2P1;
  using T = Tensor_V2P1;
  using Rec = FstOp_V2P1;
  static T* input(const L* l, int32_t i) { return layer_get_input_v2p1(l, i); }
  static T* output(const L* l, int32_t i) { return layer_get_output_v2p1(l, i); }
  static int32_t* pause() { return &len_pause_v2p1; }
};

// Bytes of a tensor's elements (0 for none or a bit-packed record).
template <class T>
uint64_t data_bytes(const T* t) {
  // Negative counts and sizes are refused before the casts below, which would otherwise turn them
  // into enormous byte counts and let a reader run far beyond the tensor.
  if (!float_view_plain(t) || !t->data || t->elem_size <= 0 || t->num_elems < 0) return 0;
  return static_cast<uint64_t>(t->num_elems) * static_cast<uint64_t>(t->elem_size);
}

// The result text goes into output 1 when it has a buffer of result_text_size bytes (a planned
// output has one only after init), else into the block's own text region.
template <class R>
void bind_text(const typename R::L* l, Ctx& c) {
  const typename R::T* out = R::output(l, 1);
  // A negative size counts as 0 here instead of becoming a huge unsigned need.
  const uint64_t need = static_cast<uint64_t>(std::max(c.h.result_text_size, 0));
  // With a result_text_size of 256, an output of 256 bytes or more receives the text, and one of
  // 255 sends it to the block's region. Only the context's header changes, so the caller must
  // commit for later calls to see the choice.
  c.h.result_text = out && out->data && data_bytes(out) >= need ? static_cast<uint8_t*>(out->data)
                                                                  : fst_core::own_result_text(c.block());
}

// Valid only for layers of this operator, since the cast relies on the layer being the first part
// of its record. Both op_init and op_forward refuse a null block.
template <class R>
Fst* block_of(const typename R::L* l) {
  return reinterpret_cast<const typename R::Rec*>(l)->fst;
}

// The block is input 1's data, parsed in place through a reader over exactly its bytes.
template <class R>
bool attach_block(typename R::L* l) {
  // Loads the block, stores it in the layer's record and brings it to its initial state. The
  // decoder keeps its running state in input 1's memory, so that memory must be writable, must
  // outlive the layer's use of it, and cannot serve two layers that decode independently.
  typename R::T* in = R::input(l, 1);
  typename R::T* text = R::output(l, 1);
  // Output 1 has to exist, but its data may still be null, in which case bind_text falls back to
  // the block's own region.
  if (!in || !text || !in->data || IS_BINARY_TENSOR(in)) return false;
  BlobReader r(static_cast<uint8_t*>(in->data), static_cast<size_t>(data_bytes(in)));
  uint8_t* block = fst_core::load(r);
  if (!block) return false;
  reinterpret_cast<typename R::Rec*>(l)->fst = reinterpret_cast<Fst*>(block);
  Ctx c(block, R::pause());
  // Sets a pointer in the context's header only. The commit after init stores it together with the
  // initial search state.
  bind_text<R>(l, c);
  fst_core::init(c);
  c.commit();
  return true;
}

// Restarts the layer for new input. The counters are cleared even when there is no block, in which
// case it returns 1. The result text is not bound here, as op_forward does that itself.
template <class R>
int32_t op_init(typename R::L* l) {
  if (typename R::T* out = R::output(l, 0)) out->run_counter = 0;
  l->forward_count = 0;
  Fst* fst = block_of<R>(l);
  if (!fst) return 1;
  with(fst, R::pause(), [](Ctx& c) { fst_core::init(c); });
  return 0;
}

// Decodes input 0, then writes the text and puts the score in element 0 of output 0. Once decoding
// has finished the rows are ignored, but text and score are still written, so further calls keep
// delivering the same decision.
template <class R>
int32_t op_forward(typename R::L* l) {
  typename R::T* in = R::input(l, 0);
  typename R::T* out = R::output(l, 0);
  Fst* fst = block_of<R>(l);
  if (!in || !out || !fst) return 1;
  // Checked ahead of the search, so that a call with nowhere to put its score does not advance the
  // decoder.
  const FloatBuf result = float_buf(out);
  if (!result.p || result.n < 1) return 1;
  // The number of rows comes from the first dimension here, unlike forward_tensor, which takes it
  // from run_counter.
  const int32_t rows_stored = in->ndim >= 1 ? in->dims[0] : 0;
  // This value survives only when decoding has already finished. A call that decodes sets the
  // counter to 0 a few lines below, marking the rows as consumed.
  in->run_counter = static_cast<uint32_t>(std::max(rows_stored, 0));
  // Held directly and not through with, so that the early return for an unusable input leaves
  // without a commit and the block's header stays as it was.
  Ctx c(reinterpret_cast<uint8_t*>(fst), R::pause());
  if (!fst_core::finished(c)) {
    QUILL_ASSERT_TEXT(in->ndim == 2, "input->ndim == 2");
    in->run_counter = 0;
    // T rows of D columns; an input of other rank is read as T rows of what follows.
    const int64_t rows = std::max(rows_stored, 0);
    // Dividing all elements by the rows folds further dimensions into the columns: 8000 elements
    // in 100 rows give 80 columns. The test for rows > 0 also prevents a division by zero, and
    // with no rows the loop does not run.
    int32_t cols = rows > 0 && in->num_elems >= 0 ? static_cast<int32_t>(in->num_elems / rows) : 0;
    const float* data = nullptr;
    if (!score_rows(in, rows, &cols, &data)) return 1;
    for (int64_t r = 0; r < rows; ++r) fst_core::decode_row(c, data + r * cols, cols);
  }
  // Repeated at each forward because output 1 may have gained its buffer since the block was
  // attached. It must precede build_result_text, which is handed the pointer chosen here.
  bind_text<R>(l, c);
  fst_core::build_result_text(c, c.h.result_text, c.h.result_text_size);
  // The best score per label frame among final states, as compute_result last set it, or
  // kFstMinusInf when no final state was reached in that frame.
  result.p[0] = c.h.frame_score;
  // Stores the search state and the text pointer together. Without it the next call would start
  // again from the old frame.
  c.commit();
  layer_record::count_forward(l);
  return 0;
}

// Attaches the block before the layer, so a record whose block cannot be loaded is refused without
// reaching layer_attach.
Layer* read(BlobReader& r) {
  FstOp* op = nullptr;
  if (!r.view_at(0, &op)) return nullptr;
  Layer* l = &op->layer;
  // Index 1 is used on both sides: input 1 holds the block and output 1 takes the text.
  QUILL_ASSERT_TEXT(layer_get_input_count(l) > 1 && layer_get_output_count(l) > 1,
                    "layer_get_input_count(layer) > 1 && layer_get_output_count(layer) > 1");
  if (!attach_block<CurrentOp>(l)) return nullptr;
  return layer_attach(r, fst_op_init, fst_op_forward, nullptr);
}

// Here the layer is attached first. Its pointer comes from layer_attach_v2p1 and must be tested
// before attach_block looks up tensors through it.
Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  FstOp_V2P1* op = nullptr;
  if (!r.view_at(0, &op)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, fst_op_init_v2p1, fst_op_forward_v2p1, nullptr);
  if (!l || !attach_block<V2P1Op>(l)) return nullptr;
  return l;
}

}  // namespace

FstOp* fst_op_new(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<FstOp>(buffer, size, flags, kLayerTypeFstOP);
}
Layer* fst_op_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }
// The null test belongs here because op_init writes to the layer before it looks for the block. A
// missing layer reports 1, just as a missing block does.
int32_t fst_op_init(Layer* layer) { return layer ? op_init<CurrentOp>(layer) : 1; }
int32_t fst_op_forward(Layer* layer) { return layer ? op_forward<CurrentOp>(layer) : 1; }

FstOp_V2P1* fst_op_new_v2p1(void* buffer, uint32_t* size, uint32_t flags) {
  return layer_record::new_record<FstOp_V2P1>(buffer, size, flags, kLayerTypeFstOP, flags);
}
Layer_V2P1* fst_op_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}
int32_t fst_op_init_v2p1(Layer_V2P1* layer) { return layer ? op_init<V2P1Op>(layer) : 1; }
int32_t fst_op_forward_v2p1(Layer_V2P1* layer) { return layer ? op_forward<V2P1Op>(layer) : 1; }
