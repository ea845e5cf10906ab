// FST decoder: small transducers replayed frame by frame through the FstOP layer of both
// revisions (decisions, their timing, pause counts, the input ring and the exact result
// text), then the block's own operations: loading (coded symbols, refusals, blocks at any
// address), symbol tables, words added at run time, the token list and its compaction, and
// the limits of the per-frame table and the path table.
#include "quill/decode/fst/fst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fst_block.h"
#include "model_builder.h"
#include "quill/decode/fst/fst_core.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using vokb::FstArcDesc;
using vokb::FstBlockDesc;

constexpr float kHi = -0.1f;  // the winning column of a frame
constexpr float kLo = -3.0f;

// Input symbols: 0 epsilon, 1 blank (column 0), then a, b, c (columns 1, 2, 3).
constexpr int32_t kA = 2, kB = 3, kC = 4;

// A frame in which `col` wins (0 blank).
std::vector<float> frame(int col, int D = 4) {
  std::vector<float> r(static_cast<size_t>(D), kLo);
  r[static_cast<size_t>(col)] = kHi;
  return r;
}
std::vector<std::vector<float>> frames(const std::string& cols) {
  std::vector<std::vector<float>> out;
  for (char c : cols) out.push_back(frame(c == '_' ? 0 : c - 'a' + 1));
  return out;
}

FstBlockDesc base_desc() {
  FstBlockDesc d;
  d.isyms = {"<eps>", "_", "a", "b", "c"};
  d.osyms = {"", "AB", "CB"};
  d.hold_frames = 2;
  return d;
}

// One word "ab" (output AB): 0 -a-> 1 -b-> 2 -eps:AB-> 3 (final).
FstBlockDesc one_word() {
  FstBlockDesc d = base_desc();
  d.states = 4;
  d.arcs = {{0, kA, 0, 0.0f, 1}, {1, kB, 0, 0.0f, 2}, {2, 0, 1, 0.0f, 3}};
  d.finals = {3};
  return d;
}

// "ab" (AB) and "cb" (CB) into one final state.
FstBlockDesc two_words() {
  FstBlockDesc d = base_desc();
  d.states = 6;
  d.arcs = {{0, kA, 0, 0.0f, 1}, {1, kB, 0, 0.0f, 2}, {2, 0, 1, 0.0f, 5},
            {0, kC, 0, 0.0f, 3}, {3, kB, 0, 0.0f, 4}, {4, 0, 2, 0.0f, 5}};
  d.finals = {5};
  return d;
}

// A slot (id 7) from state 0 to the final state 1 and room for words; nothing stored.
FstBlockDesc slot_only() {
  FstBlockDesc d = base_desc();
  d.osyms = {""};
  d.states = 2;
  d.finals = {1};
  d.slots = {{7, 0, 1}};
  d.free_states = 4, d.free_arcs = 6, d.osym_free_slots = 2, d.osym_free_text = 8;
  return d;
}

FstHeader header_of(const uint8_t* block) {
  FstHeader h;
  memcpy(&h, block, sizeof h);
  return h;
}

// ---- The layer, frame by frame, in networks of both revisions ----

using revnet::Current;
using revnet::V2P1;

template <class R>
std::vector<uint8_t> op_record() {
  if constexpr (R::kRev == vokb::Revision::kCurrent) return vokb::make_record(fst_op_new, 0u);
  else return vokb::make_record(fst_op_new_v2p1, 0u);
}

// Scores [1, D] (tensor 0, written per frame), the block (1), the frame score (2), the text (3).
template <class R>
void fst_network(vokb::NetBuilder& b, const std::vector<uint8_t>& block, int D, bool planned_text) {
  const int in = b.tensor({1, D}, DATATYPE_FLOAT32, std::vector<float>(static_cast<size_t>(D), 0.0f), 0, "scores");
  const int blk = b.tensor({static_cast<int32_t>(block.size())}, DATATYPE_UINT8, block.data(), 0, "fst");
  const int score = b.planned({1}, DATATYPE_FLOAT32, 0, "score");
  const int text = planned_text ? b.planned({64}, DATATYPE_UINT8, TENSOR_FLAG_PERSISTENT, "text")
                                : b.tensor({64}, DATATYPE_UINT8, std::vector<uint8_t>(64, 0), 0, "text");
  b.layer(op_record<R>(), {in, blk}, {score, text});
  b.inputs({in});
  b.outputs({score});
}

template <class R>
struct FstNet {
  explicit FstNet(const std::vector<uint8_t>& block, int D = 4, bool planned_text = false) : D(D) {
    vokb::NetBuilder b(R::kRev);
    fst_network<R>(b, block, D, planned_text);
    net = std::make_unique<revnet::RevNet<R>>(b);
  }
  uint8_t* block() {
    auto* l = net->layer(0);
    if constexpr (R::kRev == vokb::Revision::kCurrent) return reinterpret_cast<FstOp*>(l)->fst->raw;
    else return reinterpret_cast<FstOp_V2P1*>(l)->fst->raw;
  }
  FstHeader h() { return header_of(block()); }
  int32_t feed(const std::vector<float>& row) {
    memcpy(net->tensor(0)->data, row.data(), row.size() * sizeof(float));
    return net->pass();
  }
  float score() { return *static_cast<float*>(net->tensor(2)->data); }
  std::string text() { return reinterpret_cast<const char*>(net->tensor(3)->data); }
  int32_t pause_published() { return R::kRev == vokb::Revision::kCurrent ? len_pause : len_pause_v2p1; }

  int D;
  std::unique_ptr<revnet::RevNet<R>> net;
};

template <class R>
class FstLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(FstLayer, Revisions);

struct Replay {
  const char* name;
  FstBlockDesc desc;
  std::string cols;               // winning column per frame: _ blank, a, b, c
  int32_t candidate_frame;        // frame of the first candidate (-1 none)
  int32_t detect_frame;           // frame after which the decoder has finished (-1 never)
  std::string text;               // result text after the last frame
  std::vector<int32_t> pauses;    // pause_frames after each frame
  std::string ring;               // input characters after the last frame
  int32_t result_frame;           // frame of the first result label (-1: no result)
};

std::vector<Replay> replays() {
  FstBlockDesc no_hold = one_word();
  no_hold.hold_frames = 0;
  FstBlockDesc never = one_word();
  never.detect_threshold = 1.0f;
  FstBlockDesc slot = slot_only();  // the test adds "ab" -> AB first
  return {
      // Candidate when the final token appears (frame 2); detection once the hold period of
      // two frames has passed since the last candidate update, with the emitted label's frame.
      {"one keyword", one_word(), "ab______", 2, 5, "AB", {0, 0, 1, 2, 3, 4, 4, 4}, "ab__", 3},
      // Both words end in the same final state; the better score per label frame wins.
      {"two competing words", two_words(), "cb______", 2, 5, "CB", {0, 0, 1, 2, 3, 4, 4, 4}, "cb__", 3},
      // Blanks between the letters: the blank self-loop carries the word; the pause counter
      // resets on the second letter. The label's path record is older than the winning
      // token: a weak "ab" through frame 1 emitted it in frame 2.
      {"blank-heavy path", one_word(), "a___b______", 5, 8, "AB", {0, 1, 2, 3, 0, 1, 2, 3, 4, 4, 4}, "a__b__", 3},
      // No hold period: the decision comes on the first frame after the candidate, and no
      // result is built (the text stays empty).
      {"no hold period", no_hold, "ab____", 2, 3, "", {0, 0, 1, 2, 2, 2}, "ab__", -1},
      // A pause between two words, never detected: the counter and the ring.
      {"pause between words", never, "ab____ab", -1, -1, "", {0, 0, 1, 2, 3, 4, 0, 0}, "ab__ab", -1},
      {"word added at run time", slot, "ab______", 2, 5, "AB", {0, 0, 1, 2, 3, 4, 4, 4}, "ab__", 3},
  };
}

TYPED_TEST(FstLayer, ReplaysDecideOnTimeWithTheExactResultText) {
  for (const Replay& c : replays()) {
    SCOPED_TRACE(c.name);
    FstNet<TypeParam> n(vokb::fst_block(c.desc));
    ASSERT_TRUE(n.net->ok());
    if (!c.desc.slots.empty()) {
      ASSERT_EQ(fst_add_dynamic_slot(reinterpret_cast<Fst*>(n.block()), 7, "ab", "AB"), 1);
    }
    const auto rows = frames(c.cols);
    int32_t candidate = -1, detected = -1;
    for (size_t t = 0; t < rows.size(); ++t) {
      SCOPED_TRACE("frame " + std::to_string(t));
      ASSERT_EQ(n.feed(rows[t]), 0);
      const FstHeader h = n.h();
      if (candidate < 0 && h.decoder_state == kFstCandidate) candidate = static_cast<int32_t>(t);
      if (detected < 0 && h.decoder_state == kFstFinished) detected = static_cast<int32_t>(t);
      EXPECT_EQ(h.pause_frames, c.pauses[t]);
      EXPECT_EQ(n.pause_published(), h.pause_frames);
      EXPECT_EQ(n.score(), h.frame_score);
    }
    EXPECT_EQ(candidate, c.candidate_frame);
    EXPECT_EQ(detected, c.detect_frame);
    EXPECT_EQ(n.text(), c.text);
    char ring[64];
    EXPECT_EQ(std::string(fst_get_in_chars(reinterpret_cast<Fst*>(n.block()), ring, sizeof ring)), c.ring);
    const FstHeader h = n.h();
    if (c.result_frame >= 0) {
      ASSERT_EQ(h.num_results, 1);
      int32_t frame0 = 0;
      memcpy(&frame0, h.result_frames, 4);
      EXPECT_EQ(frame0, c.result_frame);
    }
  }
}

// The one-keyword replay in numbers: the final token's score per label frame, frame by frame.
TYPED_TEST(FstLayer, FrameScoreIsTheBestFinalScorePerLabelFrame) {
  FstNet<TypeParam> n(vokb::fst_block(one_word()));
  ASSERT_TRUE(n.net->ok());
  const float none = kFstMinusInf;
  const float want[] = {none, none, (kHi + kHi) / 2, (kHi + kHi + kHi) / 2, (kHi + kHi + kHi + kHi) / 2};
  const auto rows = frames("ab___");
  for (size_t t = 0; t < rows.size(); ++t) {
    ASSERT_EQ(n.feed(rows[t]), 0);
    EXPECT_FLOAT_EQ(n.score(), want[t]) << "frame " << t;
  }
}

// After a detection further steps change nothing; init (network reset) resumes decoding.
TYPED_TEST(FstLayer, FinishedDecoderKeepsItsResultUntilInit) {
  FstNet<TypeParam> n(vokb::fst_block(one_word()));
  ASSERT_TRUE(n.net->ok());
  for (const auto& r : frames("ab______")) n.feed(r);
  const FstHeader done = n.h();
  ASSERT_EQ(done.decoder_state, kFstFinished);
  for (const auto& r : frames("ab__")) ASSERT_EQ(n.feed(r), 0);
  EXPECT_EQ(n.h().frame, done.frame);
  EXPECT_EQ(n.text(), "AB");
  EXPECT_EQ(n.score(), done.frame_score);
  ASSERT_EQ(n.net->reinit(), 0);
  EXPECT_EQ(n.h().decoder_state, kFstListening);
  EXPECT_EQ(n.h().frame, 0);
  ASSERT_EQ(n.feed(frame(1)), 0);
  EXPECT_EQ(n.h().frame, 1);
}

// A negative frame makes the layer skip that many rows (counting up to 0).
TYPED_TEST(FstLayer, NegativeFrameSkipsRows) {
  FstNet<TypeParam> n(vokb::fst_block(one_word()));
  ASSERT_TRUE(n.net->ok());
  FstHeader h = n.h();
  h.frame = -2;
  memcpy(n.block(), &h, sizeof h);
  n.feed(frame(1));
  n.feed(frame(1));
  EXPECT_EQ(n.h().frame, 0);
  EXPECT_EQ(n.h().pause_frames, 0);
  n.feed(frame(0));
  EXPECT_EQ(n.h().frame, 1);
  EXPECT_EQ(n.h().pause_frames, 1);
}

// A planned text output has its buffer only after init: the text follows it there.
TYPED_TEST(FstLayer, PlannedTextOutputReceivesTheText) {
  FstNet<TypeParam> n(vokb::fst_block(one_word()), 4, true);
  ASSERT_TRUE(n.net->ok());
  for (const auto& r : frames("ab______")) n.feed(r);
  EXPECT_EQ(n.text(), "AB");
}

// Missing block or text tensor: the layer loader refuses and so does the network load.
TYPED_TEST(FstLayer, MissingBlockOrTextRefusesTheNetwork) {
  using R = TypeParam;
  const std::vector<uint8_t> block = vokb::fst_block(one_word());
  for (int missing : {1, 3}) {
    SCOPED_TRACE(missing);
    vokb::NetBuilder b(R::kRev);
    const int in = b.tensor({1, 4}, DATATYPE_FLOAT32, std::vector<float>(4, 0.0f), 0, "scores");
    const int blk = b.tensor({static_cast<int32_t>(block.size())}, DATATYPE_UINT8, block.data(), 0, "fst");
    const int score = b.planned({1}, DATATYPE_FLOAT32, 0, "score");
    const int text = b.tensor({64}, DATATYPE_UINT8, std::vector<uint8_t>(64, 0), 0, "text");
    b.layer(op_record<R>(), {in, missing == 1 ? -1 : blk}, {score, missing == 3 ? -1 : text});
    b.inputs({in});
    b.outputs({score});
    std::vector<uint8_t> blob = b.assemble(4096);
    LogCapture log;
    EXPECT_EQ(R::load(blob), nullptr);
  }
}

// ---- The block on its own ----

// A block at any address: `misalign` bytes past an 8-byte boundary.
struct Block {
  explicit Block(FstBlockDesc d, uint32_t misalign = 0) {
    d.base_offset = misalign;
    const std::vector<uint8_t> b = vokb::fst_block(d);
    store.assign(b.size() / 8 + 2, 0);
    p = reinterpret_cast<uint8_t*>(store.data()) + misalign;
    memcpy(p, b.data(), b.size());
    uint8_t* c = p;
    fst = fst_load(&c);
    end = c;
    size = b.size();
    if (fst) fst_init(fst);
  }
  FstHeader h() const { return header_of(p); }
  void set(const FstHeader& h) { memcpy(p, &h, sizeof h); }
  // One row as the layer decodes it.
  void feed(const std::vector<float>& row) {
    fst_check_pause(fst, row.data(), static_cast<int32_t>(row.size()));
    fst_forward_once(fst, row.data(), 1);
  }
  template <class T>
  T at(uint8_t* region, int i) const {
    T v;
    memcpy(&v, region + static_cast<size_t>(i) * sizeof(T), sizeof v);
    return v;
  }
  std::vector<uint64_t> store;
  uint8_t* p = nullptr;
  uint8_t* end = nullptr;
  size_t size = 0;
  Fst* fst = nullptr;
};

SymbolTable* osyms_of(const Block& b) { return reinterpret_cast<SymbolTable*>(b.h().osyms); }
SymbolTable* isyms_of(const Block& b) { return reinterpret_cast<SymbolTable*>(b.h().isyms); }

TEST(FstBlock, LoadFillsTheSlotsAndEndsAfterTheLastRegion) {
  Block b(one_word());
  ASSERT_NE(b.fst, nullptr);
  EXPECT_EQ(fst_struct_size(), 416);
  EXPECT_EQ(static_cast<size_t>(b.end - b.p), b.size);
  const FstHeader h = b.h();
  EXPECT_EQ(h.arcs, b.p + 416);
  EXPECT_EQ(h.states, h.arcs + 20 * 3);
  EXPECT_EQ(h.cur_list, h.tokens_a);
  EXPECT_STREQ(symboltable_spell(isyms_of(b), kB), "b");
  EXPECT_STREQ(symboltable_spell(osyms_of(b), 1), "AB");
  EXPECT_EQ(symboltable_spell(osyms_of(b), 3), nullptr);
  EXPECT_EQ(fst_is_final_state(b.fst, 3), 1);
  EXPECT_EQ(fst_is_final_state(b.fst, 2), 0);
}

TEST(FstBlock, CodedSymbolsAreDecodedOnce) {
  FstBlockDesc d = one_word();
  d.coded = true;
  Block b(d);
  ASSERT_NE(b.fst, nullptr);
  EXPECT_EQ(b.h().symbol_coding, kFstDecodedSymbols);
  EXPECT_STREQ(symboltable_spell(osyms_of(b), 1), "AB");
  uint8_t* c = b.p;
  ASSERT_EQ(fst_load(&c), b.fst);
  EXPECT_STREQ(symboltable_spell(osyms_of(b), 1), "AB");
  EXPECT_STREQ(symboltable_spell(isyms_of(b), kA), "a");
}

// Counts that no block can have, and a block cut short, are refused; the block is unchanged.
TEST(FstBlock, RefusesImpossibleCountsAndShortBlocks) {
  struct Case {
    const char* name;
    void (*edit)(FstHeader&);
  };
  const Case cases[] = {
      {"ring_size 0", [](FstHeader& h) { h.ring_size = 0; }},
      {"negative arcs", [](FstHeader& h) { h.num_arcs = -1; }},
      {"no token", [](FstHeader& h) { h.max_tokens = 0; }},
      {"no root path", [](FstHeader& h) { h.max_paths = 0; }},
      {"negative hash mask", [](FstHeader& h) { h.hash_mask = -1; }},
      {"arcs beyond the block", [](FstHeader& h) { h.num_arcs = 1 << 28; }},
  };
  const std::vector<uint8_t> good = vokb::fst_block(one_word());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blk = good;
    FstHeader h = header_of(blk.data());
    c.edit(h);
    memcpy(blk.data(), &h, sizeof h);
    const std::vector<uint8_t> before = blk;
    BlobReader r(blk.data(), blk.size());
    LogCapture log;
    EXPECT_EQ(fst_core::load(r), nullptr);
    EXPECT_EQ(blk, before);
  }
  for (size_t cut : {size_t{0}, size_t{415}, good.size() - 9}) {
    std::vector<uint8_t> blk(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    BlobReader r(blk.data(), blk.size());
    EXPECT_EQ(fst_core::load(r), nullptr) << cut;
  }
}

// A block at an address that is not 8-aligned loads (the alignment is logged) and decodes
// exactly as an aligned one, with every slot and field accessed without misalignment.
TEST(FstBlock, BlockAtAnyAddressDecodesTheSame) {
  std::vector<FstHeader> results;
  for (uint32_t misalign : {0u, 1u, 4u}) {
    SCOPED_TRACE(misalign);
    FstBlockDesc d = one_word();
    d.result_text_size = 61;  // leaves the symbol tables off an 8-byte boundary
    LogCapture log;
    Block b(d, misalign);
    ASSERT_NE(b.fst, nullptr);
    EXPECT_TRUE(log.has("Quill", "assert(IS_ALIGNED(buffer, 8)) FAILED\n"));
    for (const auto& r : frames("ab______")) b.feed(r);
    EXPECT_STREQ(fst_build_result_in_json(b.fst), "AB");
    results.push_back(b.h());
  }
  for (const FstHeader& h : results) {
    EXPECT_EQ(h.decoder_state, kFstFinished);
    EXPECT_EQ(h.frame, results[0].frame);
    EXPECT_EQ(h.frame_score, results[0].frame_score);
    EXPECT_EQ(h.used_paths, results[0].used_paths);
  }
}

TEST(SymbolTable, LookupsAdditionsAndReset) {
  FstBlockDesc d = one_word();
  d.isyms = {"<eps>", "_", "A", "b"};
  d.osym_free_slots = 1, d.osym_free_text = 4;
  Block b(d);
  SymbolTable* in = isyms_of(b);
  SymbolTable* out = osyms_of(b);
  EXPECT_EQ(symboltable_lookup_single_char(in, 'a'), 2);  // lowercase matches uppercase
  EXPECT_EQ(symboltable_lookup_single_char(in, 'B'), -1);  // not the other way round
  EXPECT_EQ(symboltable_lookup(out, "CB"), 2);
  EXPECT_EQ(symboltable_lookup(out, "C"), -1);
  {
    LogCapture log;
    EXPECT_EQ(symboltable_add_new_symbol(out, "WXYZ"), -1);  // 5 bytes, 4 free
    EXPECT_TRUE(log.has("Quill", "ERROR: not enough space in symbol table for add_new_symbol\n"));
  }
  EXPECT_EQ(symboltable_add_new_symbol(out, "XYZ"), 3);
  EXPECT_STREQ(symboltable_spell(out, 3), "XYZ");
  {
    LogCapture log;
    EXPECT_EQ(symboltable_add_new_symbol(out, "Q"), -1);  // no slot left
  }
  symboltable_reset_to_initial(out);
  EXPECT_EQ(symboltable_lookup(out, "XYZ"), -1);
  EXPECT_EQ(symboltable_add_new_symbol(out, "XYZ"), 3);
}

TEST(FstDynamic, WordsAreAddedWholeOrNotAtAll) {
  struct Case {
    const char* name;
    int32_t free_arcs, free_states, osym_free_slots;
    const char* spelling;
    int32_t slot;
    int32_t result;
    const char* message;  // "" none
  };
  const Case cases[] = {
      {"fits", 3, 2, 1, "ab", 7, 1, ""},
      {"arc table full", 2, 2, 1, "ab", 7, 0, "ERROR: Not enough empty arcs"},
      {"state table full", 3, 1, 1, "ab", 7, 0, "ERROR: Not enough empty states"},
      {"output symbols full", 3, 2, 0, "ab", 7, 0, "ERROR: not enough space in symbol table for add_new_symbol\n"},
      {"unknown character", 3, 2, 1, "ax", 7, 0, "ERROR: Could not find matching symbol for x"},
      {"unknown slot", 3, 2, 1, "ab", 8, 0, "ERROR: Could not identify dynamic slot id 8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FstBlockDesc d = slot_only();
    d.free_arcs = c.free_arcs, d.free_states = c.free_states, d.osym_free_slots = c.osym_free_slots;
    Block b(d);
    const FstHeader before = b.h();
    LogCapture log;
    EXPECT_EQ(fst_add_dynamic_slot(b.fst, c.slot, c.spelling, "AB"), c.result);
    const FstHeader h = b.h();
    if (c.result) {
      EXPECT_EQ(h.used_arcs, 3);
      EXPECT_EQ(h.used_states, 4);
      EXPECT_EQ(symboltable_lookup(osyms_of(b), "AB"), 1);
    } else {
      EXPECT_TRUE(log.has("Quill", c.message)) << log.dump();
      EXPECT_EQ(h.used_arcs, before.used_arcs);
      EXPECT_EQ(h.used_states, before.used_states);
      EXPECT_EQ(b.at<int32_t>(h.states, 0), -1);  // nothing linked to the slot's start
      EXPECT_EQ(symboltable_lookup(osyms_of(b), "AB"), -1);
    }
  }
}

TEST(FstDynamic, SameSpellingTwiceKeepsOnePathWithTheSecondWord) {
  FstBlockDesc d = slot_only();
  d.osym_free_slots = 2;
  Block b(d);
  ASSERT_EQ(fst_add_dynamic_slot(b.fst, 7, "ab", "AB"), 1);
  ASSERT_EQ(fst_add_dynamic_slot(b.fst, 7, "ab", "CD"), 1);
  const FstHeader h = b.h();
  EXPECT_EQ(h.used_arcs, 3);
  const FstArc last = b.at<FstArc>(h.arcs, 2);
  EXPECT_EQ(last.ilabel, 0);
  EXPECT_EQ(last.olabel, symboltable_lookup(osyms_of(b), "CD"));
  EXPECT_EQ(last.nextstate, 1);
  EXPECT_EQ(fst_get_dynamic_start_state(b.fst, 7), 0);
  EXPECT_EQ(fst_get_dynamic_end_state(b.fst, 7), 1);
  EXPECT_EQ(fst_get_dynamic_end_state(b.fst, 9), -1);
  fst_reset_to_initial(b.fst);
  const FstHeader r = b.h();
  EXPECT_EQ(r.used_arcs, 0);
  EXPECT_EQ(r.used_states, 2);
  EXPECT_EQ(b.at<int32_t>(r.states, 0), -1);
  EXPECT_EQ(symboltable_lookup(osyms_of(b), "AB"), -1);
  EXPECT_EQ(fst_add_dynamic_slot(b.fst, 7, "ba", "BA"), 1);
}

TEST(FstBlock, StartStates) {
  FstBlockDesc d = one_word();
  d.start_states = {0, 2};
  d.root_state = 0;
  Block b(d);
  EXPECT_EQ(fst_set_starting_state(b.fst, 1), 0);
  EXPECT_EQ(b.h().start_state, 0);
  EXPECT_EQ(fst_set_starting_state(b.fst, 2), 1);
  EXPECT_EQ(b.h().start_state, 2);
  fst_init(b.fst);
  EXPECT_EQ(b.at<FstToken>(b.h().tokens_a, 0).state, 2);
  EXPECT_EQ(fst_set_starting_state_to_root(b.fst), 1);
  EXPECT_EQ(b.h().start_state, 0);
}

// Two tokens reaching one state: the higher score per label frame survives.
TEST(FstTokens, SameStateKeepsTheBetterScorePerLabelFrame) {
  struct Case {
    float s1;
    int32_t f1;
    float s2;
    int32_t f2;
    float kept;
  };
  const Case cases[] = {
      {-2.0f, 2, -1.5f, 1, -2.0f},  // -1.0 per frame beats -1.5 although its raw score is lower
      {-1.5f, 1, -2.0f, 2, -2.0f},
      {-1.0f, 1, -1.0f, 1, -1.0f},
      {-3.0f, 0, -1.0f, 0, -3.0f},  // no label frames: the first stays
  };
  for (const Case& c : cases) {
    Block b(one_word());
    add_to_tokens(b.fst, 1, c.f1, 0, 2, 0, c.s1, 0.0f);
    add_to_tokens(b.fst, 1, c.f2, 0, 2, 0, c.s2, 0.0f);
    const FstHeader h = b.h();
    ASSERT_EQ(h.next_tokens, 1);
    EXPECT_EQ(b.at<FstToken>(h.next_list, 0).score, c.kept);
  }
}

// A full list raises the threshold by a fifth of the beam per round, keeping (in order) the
// tokens at or above it; tokens that no round removes are still bounded.
TEST(FstTokens, FullListCompacts) {
  FstBlockDesc d = one_word();
  d.max_tokens = 4, d.beam = 10.0f, d.hash_mask = 3;
  {
    Block b(d);
    FstHeader h = b.h();
    h.threshold = -10.0f;
    b.set(h);
    const float scores[] = {-1.0f, -9.0f, -2.0f, -8.5f};
    for (int i = 0; i < 4; ++i) add_to_tokens(b.fst, 10 + i, 1, 0, 2, 0, scores[i], 0.0f);
    h = b.h();
    EXPECT_FLOAT_EQ(h.threshold, -8.0f);
    EXPECT_FLOAT_EQ(h.beam, 8.0f);
    ASSERT_EQ(h.next_tokens, 2);
    EXPECT_EQ(b.at<FstToken>(h.next_list, 0).state, 10);
    EXPECT_EQ(b.at<FstToken>(h.next_list, 1).state, 12);
    add_to_tokens(b.fst, 12, 1, 0, 2, 0, -0.5f, 0.0f);  // found through the rebuilt hash
    EXPECT_EQ(b.h().next_tokens, 2);
  }
  {
    Block b(d);
    for (int i = 0; i < 4; ++i) add_to_tokens(b.fst, 10 + i, 1, 0, 2, 0, 5.0f, 0.0f);
    EXPECT_LT(b.h().next_tokens, 4);
  }
}

// Result labels A, B, C in time order give ABC, cut as a bounded copy cuts it.
TEST(FstResult, TextIsTheOutputSymbolsUpToTheBufferSize) {
  struct Case {
    int32_t size;
    const char* text;
  };
  const Case cases[] = {{8, "ABC"}, {4, "ABC"}, {3, "AB"}, {2, "A"}, {1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FstBlockDesc d = base_desc();
    d.osyms = {"", "A", "B", "C"};
    d.states = 4;
    d.arcs = {{0, kA, 1, 0.0f, 1}, {1, kB, 2, 0.0f, 2}, {2, kC, 3, 0.0f, 3}};
    d.finals = {3};
    d.result_text_size = c.size;
    LogCapture log;  // small text sizes leave the symbol tables unaligned (logged)
    Block b(d);
    for (const auto& r : frames("abc_____")) b.feed(r);
    const FstHeader h = b.h();
    ASSERT_EQ(h.decoder_state, kFstFinished);
    ASSERT_EQ(h.num_results, 3);
    EXPECT_EQ(b.at<int32_t>(h.result_labels, 0), 1);
    EXPECT_EQ(b.at<int32_t>(h.result_frames, 0), 1);  // emitted in frame 0
    EXPECT_EQ(b.at<int32_t>(h.result_frames, 2), 3);
    EXPECT_STREQ(fst_build_result_in_json(b.fst), c.text);
  }
}

// Limits of the model's tables: decoding stops cleanly at max_frames; without path records
// output arcs are not taken; priors only for the first num_priors columns; a final token
// without label frames has no score; a negative frame is refused by the score function.
TEST(FstLimits, TablesEndDecodingCleanly) {
  {
    FstBlockDesc d = one_word();
    d.max_frames = 3;
    Block b(d);
    for (const auto& r : frames("ab______")) b.feed(r);
    EXPECT_EQ(b.h().frame, 3);
  }
  {
    FstBlockDesc d = one_word();
    d.max_paths = 1;
    Block b(d);
    for (const auto& r : frames("ab______")) b.feed(r);
    EXPECT_EQ(b.h().used_paths, 1);
    EXPECT_EQ(b.h().decoder_state, kFstListening);
  }
  {
    FstBlockDesc d = one_word();
    d.max_paths = 2;
    Block b(d);
    LogCapture log;
    for (const auto& r : frames("ab__")) b.feed(r);
    EXPECT_TRUE(log.has("Quill", "assert(0) FAILED\n"));
    EXPECT_EQ(b.h().used_paths, 2);
  }
  {
    FstBlockDesc d = one_word();
    d.priors = {0.5f, 0.25f};  // columns 0 and 1 only
    Block b(d);
    const FstToken t{1, 0.0f, 0.0f, 0, 0, 0, -1, 2};
    const std::vector<float> row = {-1.0f, -2.0f, -3.0f, -4.0f};
    forward_an_arc(b.fst, kA, 0, 5, &t, row.data(), 0.0f);  // column 1, prior 0.25
    forward_an_arc(b.fst, kB, 0, 6, &t, row.data(), 0.0f);  // column 2, no prior
    const FstHeader h = b.h();
    ASSERT_EQ(h.next_tokens, 2);
    EXPECT_FLOAT_EQ(b.at<FstToken>(h.next_list, 0).prior_score, -2.0f + 0.25f);
    EXPECT_FLOAT_EQ(b.at<FstToken>(h.next_list, 1).prior_score, -3.0f);
  }
  {
    FstBlockDesc d = one_word();
    d.finals = {0, 3};  // the start state is final: its tokens have no label frames
    d.detect_threshold = -1e9f;
    Block b(d);
    b.feed(frame(0));
    EXPECT_EQ(b.h().frame_score, kFstMinusInf);
    EXPECT_EQ(b.h().decoder_state, kFstListening);
  }
  {
    Block b(one_word());
    FstHeader h = b.h();
    h.frame = -1;
    b.set(h);
    const std::vector<float> row = frame(0);
    EXPECT_EQ(fst_forward_score(b.fst, row.data()), 1);
    EXPECT_EQ(b.h().frame, -1);
  }
}

// Epsilon arcs are followed within the frame, but an epsilon cycle, or a chain of epsilon
// diamonds (2^40 paths), ends within a bounded number of expansions (a fuzz finding).
TEST(FstLimits, EpsilonCyclesAndDiamondsEndWithinTheFrame) {
  FstBlockDesc cycle = one_word();
  cycle.arcs.push_back({1, 0, 0, 0.0f, 1});
  FstBlockDesc diamonds = one_word();
  diamonds.states = 44;
  for (int s = 4; s < 43; ++s) {
    diamonds.arcs.push_back({s, 0, 0, 0.0f, s + 1});
    diamonds.arcs.push_back({s, 0, 0, -0.5f, s + 1});
  }
  diamonds.arcs.push_back({1, 0, 0, 0.0f, 4});
  for (const FstBlockDesc& d : {cycle, diamonds}) {
    Block b(d);
    for (const auto& r : frames("ab______")) b.feed(r);
    EXPECT_EQ(b.h().decoder_state, kFstFinished);
    EXPECT_STREQ(fst_build_result_in_json(b.fst), "AB");
  }
}

// Pause rule and background of the two modes.
TEST(FstPause, ModesCountTheirPauseColumns) {
  struct Case {
    int32_t mode;
    std::string cols;
    std::vector<int32_t> pauses;
  };
  const Case cases[] = {
      {0, "_a__b", {1, 0, 1, 2, 0}},
      {kFstModeTwoColumn, "_a__b", {1, 2, 3, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FstBlockDesc d = one_word();
    d.mode = c.mode;
    Block b(d);
    const auto rows = frames(c.cols);
    double background = 0.0;
    for (size_t t = 0; t < rows.size(); ++t) {
      b.feed(rows[t]);
      EXPECT_EQ(b.h().pause_frames, c.pauses[t]) << t;
      EXPECT_EQ(fst_get_pause_duration(b.fst), c.pauses[t] * 20);
      const double x = c.mode == kFstModeTwoColumn ? std::max(rows[t][0], rows[t][1]) : rows[t][0];
      background = t == 0 ? x : static_cast<float>(0.19999999999999996 * x + 0.8 * background);
      EXPECT_EQ(b.h().background, static_cast<float>(background)) << t;
    }
  }
}

// ---- Fuzz seeds ----

// Seeds of the network-load target (FstOP networks of both revisions), written when
// VOK_WRITE_FUZZ_SEEDS names its corpus directory, and beside it (../fst) those of the FST
// fuzz target: flags, columns, block length, block, scores (fuzz/README.md).
TEST(FstFuzzSeeds, WrittenWhenAsked) {
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  FstBlockDesc coded = two_words();
  coded.coded = true;
  FstBlockDesc two_column = one_word();
  two_column.mode = kFstModeTwoColumn;
  two_column.reentry = 1;
  FstBlockDesc slot = slot_only();
  slot.slots[0].id = 0;
  FstBlockDesc small = one_word();
  small.max_tokens = 2, small.hash_mask = 1, small.max_paths = 2, small.max_frames = 6;
  struct Seed {
    const char* name;
    FstBlockDesc desc;
    uint8_t flags;
  };
  const Seed seeds[] = {{"one_word", one_word(), 0}, {"two_words_coded", coded, 16}, {"two_column", two_column, 0},
                        {"slot", slot, 8 | 16},      {"small_tables", small, 0},    {"misaligned", one_word(), 5}};
  std::string scores;
  for (const auto& r : frames("ab___cb___a_b___")) {
    for (float v : r) scores += static_cast<char>(static_cast<uint8_t>(v * 16 + 128));
  }
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    FstBlockDesc d = s.desc;
    d.base_offset = s.flags & 7;
    d.max_frames = std::min(d.max_frames, 32), d.max_tokens = std::min(d.max_tokens, 16);
    d.hash_mask = std::min(d.hash_mask, 15), d.max_paths = std::min(d.max_paths, 16);
    const std::vector<uint8_t> block = vokb::fst_block(d);
    ASSERT_FALSE(block.empty());
    ASSERT_LT(block.size(), 65536u);
    if (!dir) continue;
    std::ofstream f(std::string(dir) + "/../fst/" + s.name, std::ios::binary);
    const char head[4] = {static_cast<char>(s.flags), 3, static_cast<char>(block.size() & 0xFF),
                          static_cast<char>(block.size() >> 8)};
    f.write(head, 4);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    f.write(scores.data(), static_cast<std::streamsize>(scores.size()));
    ASSERT_TRUE(f.good());
  }
  for (vokb::Revision rev : {vokb::Revision::kCurrent, vokb::Revision::kV2P1}) {
    vokb::NetBuilder b(rev);
    FstBlockDesc d = one_word();
    d.max_frames = 64, d.max_tokens = 16, d.hash_mask = 15, d.max_paths = 16;
    if (rev == vokb::Revision::kCurrent) fst_network<Current>(b, vokb::fst_block(d), 4, false);
    else fst_network<V2P1>(b, vokb::fst_block(d), 4, true);
    const std::vector<uint8_t> net = b.finish();
    ASSERT_FALSE(net.empty()) << b.error();
    EXPECT_LT(net.size() + 1, 8192u);
    if (!dir) continue;
    std::ofstream f(std::string(dir) + "/fst_" + (rev == vokb::Revision::kCurrent ? "current" : "v2p1"),
                    std::ios::binary);
    const char r = rev == vokb::Revision::kCurrent ? 0 : 1;
    f.write(&r, 1);
    f.write(reinterpret_cast<const char*>(net.data()), static_cast<std::streamsize>(net.size()));
    ASSERT_TRUE(f.good());
  }
}

}  // namespace
