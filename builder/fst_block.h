// FST blocks for the FstOP layer (quill/decode/fst/fst.h): the transducer, its symbol tables
// and zero-filled space for every run-time table, laid out as fst_load reads it from an
// 8-aligned address. Used by the tests, the fstpack tool and the fuzz seeds.
//
//   vokb::FstBlockDesc d;
//   d.isyms = {"<eps>", "_", "a", "b"};        // 0 epsilon, 1 blank, then score columns 1, 2
//   d.osyms = {"<none>", "ab"};
//   d.states = 3;
//   d.arcs = {{0, 3, 0, 0.0f, 1}, {1, 4, 0, 0.0f, 2}, {2, 0, 1, 0.0f, 0}};  // from, in, out, w, to
//   d.finals = {0};
//   std::vector<uint8_t> block = vokb::fst_block(d);
#ifndef VOK_BUILDER_FST_BLOCK_H
#define VOK_BUILDER_FST_BLOCK_H

#include <cstdint>
#include <string>
#include <vector>

namespace vokb {

struct FstArcDesc {
  int32_t from = 0;
  int32_t ilabel = 0;  // 0 epsilon, 1 blank, k >= 2 score column k - 1
  int32_t olabel = 0;  // 0 none
  float weight = 0.0f;
  int32_t to = 0;
};

struct FstSlotDesc {
  int32_t id = 0;
  int32_t start_state = -1;
  int32_t end_state = -1;
};

struct FstBlockDesc {
  int32_t states = 1;                 // states of the transducer as stored
  std::vector<FstArcDesc> arcs;       // each state's arcs are linked in this order
  std::vector<int32_t> finals;
  std::vector<int32_t> start_states;  // allowed start states
  std::vector<FstSlotDesc> slots;
  std::vector<std::string> isyms;     // symbol 0 epsilon, 1 blank
  std::vector<std::string> osyms;     // symbol 0: no output
  std::vector<float> priors;          // one per score column
  // Room for what is added at run time.
  int32_t free_states = 0, free_arcs = 0, free_finals = 0;  // one more final entry when that
                                                              // aligns the symbol tables
  int32_t osym_free_slots = 0, osym_free_text = 0, isym_free_slots = 0, isym_free_text = 0;
  // Parameters.
  int32_t start_state = 0, root_state = 0;
  int32_t max_paths = 64, max_tokens = 64, hash_mask = 63, max_results = 16, result_text_size = 64;
  int32_t ring_size = 32, max_frames = 512, unread_count = 0;
  float beam = 20.0f, detect_threshold = -1.0f;
  int32_t wait_ms = 0, hold_frames = 0, reentry = 0, reentry_factor = 1, mode = 0;
  bool coded = false;  // store the symbol texts coded (fst_load decodes them)
  // The block's address modulo 8 (fst_load pads to addresses): 0 for an 8-aligned block.
  uint32_t base_offset = 0;
};

// The block, or an empty vector for a description that cannot be laid out (a symbol text
// holding the coding key, for one).
std::vector<uint8_t> fst_block(const FstBlockDesc& d);

// The coding key of symbol texts (a byte no UTF-8 text contains).
constexpr uint8_t kFstSymbolKey = 0xC1;

}  // namespace vokb

#endif  // VOK_BUILDER_FST_BLOCK_H
