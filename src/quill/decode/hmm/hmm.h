// HmmOP (layer type 151): the HMM keyword decoder of both runtime revisions (hmm.cc). Per
// frame it extends every path of units by one frame over the network's unit scores, takes the
// best complete keyword path and runs the peak-picking decision (segment_decision.h). The
// model and the decoder state live together in one record, the data of the layer's input 1,
// used in place; the VOK4 engine reads the decision fields from it.
//
// Tensors: input 0 the frame scores, frames x J (the first M columns unit scores, the rest
// filler scores); input 1 the HMM record; output 0 two floats, the peak and the latest score.
#ifndef VOK_QUILL_DECODE_HMM_HMM_H
#define VOK_QUILL_DECODE_HMM_HMM_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "quill/decode/hmm/hmm_core.h"
#include "quill/decode/segment_decision.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeHmmOp = 151;
constexpr uint32_t kHmmRecordHeaderBytes = 176;

// The HMM record (little-endian, in place). Counts are checked by hmm_bind; the table
// addresses are written by it; the state fields are cleared by hmm_init.
struct HmmRecord {
  int32_t reserved0;
  int32_t has_extra_table;  // nonzero: table I follows H
  int32_t self_loop_decay;  // nonzero: paths that repeat a unit are scaled by 0.99
  int32_t ring_len;         // W: frames of unit scores kept; the lattice keeps W + 1
  int32_t min_duration;     // shortest keyword reported, frames
  int32_t max_duration;     // K: keywords reported are shorter; the filler ring keeps K + 1
  int32_t num_units;        // M
  int32_t num_preds;        // length of P
  int32_t num_dur_scores;   // length of D
  int32_t num_finals;       // length of E
  SegmentDecisionState decision;  // threshold, peak, detected, keyword start, peak frame, state, hold, countdown
  int32_t frame_index;      // t: frames since init
  float current_score;      // the latest frame's keyword score
  int32_t num_aux;          // length of A
  uint8_t reserved1[20];
  // Table addresses, written at load (garbage in the blob). Tables follow at offset 176.
  float* aux;               // A: num_aux floats, not read by the decoder
  SegmentUnit* units;       // B: M rows
  int32_t* preds;           // P
  float* dur_scores;        // D
  int32_t* finals;          // E
  HmmCell* lattice;         // F: M x (W + 1)
  float* filler;            // G: K + 1
  float* unit_scores;       // H: M x W
  int32_t* extra;           // I, with has_extra_table: its first word is its length in bytes
};
static_assert(sizeof(HmmRecord) == kHmmRecordHeaderBytes, "stored size");
static_assert(offsetof(HmmRecord, has_extra_table) == 4 && offsetof(HmmRecord, self_loop_decay) == 8 &&
                  offsetof(HmmRecord, ring_len) == 12 && offsetof(HmmRecord, min_duration) == 16 &&
                  offsetof(HmmRecord, max_duration) == 20 && offsetof(HmmRecord, num_units) == 24 &&
                  offsetof(HmmRecord, num_preds) == 28 && offsetof(HmmRecord, num_dur_scores) == 32 &&
                  offsetof(HmmRecord, num_finals) == 36 && offsetof(HmmRecord, decision) == 40 &&
                  offsetof(HmmRecord, frame_index) == 72 && offsetof(HmmRecord, current_score) == 76 &&
                  offsetof(HmmRecord, num_aux) == 80 && offsetof(HmmRecord, aux) == 104 &&
                  offsetof(HmmRecord, units) == 112 && offsetof(HmmRecord, lattice) == 144 &&
                  offsetof(HmmRecord, unit_scores) == 160 && offsetof(HmmRecord, extra) == 168,
              "offsets");
// The decision fields the engines read, at their stored offsets.
static_assert(offsetof(HmmRecord, decision) + offsetof(SegmentDecisionState, threshold) == 40 &&
                  offsetof(HmmRecord, decision) + offsetof(SegmentDecisionState, peak) == 44 &&
                  offsetof(HmmRecord, decision) + offsetof(SegmentDecisionState, detected) == 48 &&
                  offsetof(HmmRecord, decision) + offsetof(SegmentDecisionState, keyword_start) == 52 &&
                  offsetof(HmmRecord, decision) + offsetof(SegmentDecisionState, peak_frame) == 56 &&
                  offsetof(HmmRecord, decision) + offsetof(SegmentDecisionState, state) == 60 &&
                  offsetof(HmmRecord, decision) + offsetof(SegmentDecisionState, hold_frames) == 64 &&
                  offsetof(HmmRecord, decision) + offsetof(SegmentDecisionState, countdown) == 68,
              "decision offsets");

// Layer records: the header and the address of the HMM record (set at load).
struct HmmOp {
  Layer layer;
  HmmRecord* record;
};
static_assert(sizeof(HmmOp) == 56 && offsetof(HmmOp, record) == 48, "stored layout");

struct HmmOp_V2P1 {
  Layer_V2P1 layer;
  HmmRecord* record;
};
static_assert(sizeof(HmmOp_V2P1) == 104 && offsetof(HmmOp_V2P1, record) == 96, "stored layout");

#define QUILL_FAMILY_TABLE "quill/decode/hmm/hmm.inc"
#include "quill/core/family_declare.h"

extern "C" {

// The record at *cursor: checks its counts (negative values, overflowing table sizes) and
// tables, writes the table addresses, clears lattice and state, and advances *cursor past
// the last table. Null, cursor unchanged, when refused. The caller vouches that the bytes the
// counts describe exist; the layer loaders use hmm_bind over the tensor's data instead.
VOK_API HmmRecord* hmm_load(uint8_t** cursor);
// Clears the lattice and the state (detected, keyword start, peak frame, decision state,
// frame index to 0; peak and current score to -1e10). Rings, hold_frames and countdown keep
// their contents.
VOK_API void hmm_init(HmmRecord* hmm);
// Processes the scores tensor's run-counter rows (J = its last dimension), clears the
// counter, returns 2. Rows past the tensor's buffer, or a J below M, are not processed.
VOK_API int32_t hmm_forward(HmmRecord* hmm, Tensor* scores);
VOK_API int32_t hmm_forward_v2p1(HmmRecord* hmm, Tensor_V2P1* scores);

VOK_API HmmOp* hmm_op_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t hmm_op_init(Layer* layer);
VOK_API int32_t hmm_op_forward(Layer* layer);
VOK_API HmmOp_V2P1* hmm_op_new_v2p1(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t hmm_op_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t hmm_op_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

// The bounded form: the record at the reader's start, every table inside the reader. Checks
// and binds as hmm_load does (without clearing) and leaves the reader past the last table.
HmmRecord* hmm_bind(BlobReader& r);

#endif  // VOK_QUILL_DECODE_HMM_HMM_H
