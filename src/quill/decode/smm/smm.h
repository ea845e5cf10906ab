// SmmOP (layer type 145): the segment-model keyword decoder of both runtime revisions, and the
// revision-1 decoder functions the LYR3 engine calls without a layer (smm.cc). The same search
// and decision as HmmOP (segment_core.h, segment_decision.h) with a plainer path extension
// (smm_core.h). The record holds model and state, used in place: the data of input 1 in graph
// models, a block of the model in LYR3 models.
//
// Tensors: input 0 the frame scores, frames x J (the first M columns unit scores, the rest
// filler scores); input 1 the SMM record; output 0 two floats, the peak and the latest score.
#ifndef VOK_QUILL_DECODE_SMM_SMM_H
#define VOK_QUILL_DECODE_SMM_SMM_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "quill/core/layer.h"
#include "quill/core/tensor.h"
#include "quill/decode/segment_decision.h"
#include "quill/decode/smm/smm_core.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeSmmOp = 145;

// The SMM record (current revision and 2.1). Counts checked by smm_bind; table addresses
// written by it; state cleared by smm_init. Tables follow at offset 136.
struct SmmRecord {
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
  float* aux;               // A: not read by the decoder
  SegmentUnit* units;       // B: M rows
  int32_t* preds;           // P
  float* dur_scores;        // D
  int32_t* finals;          // E
  SmmCell* lattice;         // F: M x (W + 1)
  float* filler;            // G: K + 1
  float* unit_scores;       // H: M x W
};
static_assert(sizeof(SmmRecord) == 136, "stored size");
static_assert(offsetof(SmmRecord, min_duration) == 4 && offsetof(SmmRecord, max_duration) == 8 &&
                  offsetof(SmmRecord, num_units) == 12 && offsetof(SmmRecord, num_preds) == 16 &&
                  offsetof(SmmRecord, num_dur_scores) == 20 && offsetof(SmmRecord, num_finals) == 24 &&
                  offsetof(SmmRecord, decision) == 28 && offsetof(SmmRecord, frame_index) == 60 &&
                  offsetof(SmmRecord, current_score) == 64 && offsetof(SmmRecord, num_aux) == 68 &&
                  offsetof(SmmRecord, aux) == 72 && offsetof(SmmRecord, units) == 80 &&
                  offsetof(SmmRecord, lattice) == 112 && offsetof(SmmRecord, unit_scores) == 128,
              "offsets");

// The revision-1 record of LYR3 models: the same fields to offset 60, no table A, tables from 128.
// The legacy model stores its records back to back on 4-byte boundaries (after the legacy
// network, whose tensors may end on any of them), so this record's addresses are 4-aligned.
#pragma pack(push, 4)
struct SmmRecord_V1 {
  int32_t ring_len;
  int32_t min_duration;
  int32_t max_duration;
  int32_t num_units;
  int32_t num_preds;
  int32_t num_dur_scores;
  int32_t num_finals;
  SegmentDecisionState decision;
  int32_t reserved;
  int32_t frame_index;
  float current_score;
  SegmentUnit* units;
  int32_t* preds;
  float* dur_scores;
  int32_t* finals;
  SmmCell* lattice;
  float* filler;
  float* unit_scores;
};
#pragma pack(pop)
static_assert(sizeof(SmmRecord_V1) == 128 && alignof(SmmRecord_V1) == 4, "stored size");
static_assert(offsetof(SmmRecord_V1, decision) == 28 && offsetof(SmmRecord_V1, reserved) == 60 &&
                  offsetof(SmmRecord_V1, frame_index) == 64 && offsetof(SmmRecord_V1, current_score) == 68 &&
                  offsetof(SmmRecord_V1, units) == 72 && offsetof(SmmRecord_V1, unit_scores) == 120,
              "offsets");
// The decision fields the engines read, at their stored offsets (both records).
static_assert(offsetof(SmmRecord, decision) + offsetof(SegmentDecisionState, threshold) == 28 &&
                  offsetof(SmmRecord, decision) + offsetof(SegmentDecisionState, peak) == 32 &&
                  offsetof(SmmRecord, decision) + offsetof(SegmentDecisionState, detected) == 36 &&
                  offsetof(SmmRecord, decision) + offsetof(SegmentDecisionState, hold_frames) == 52 &&
                  offsetof(SmmRecord, decision) + offsetof(SegmentDecisionState, countdown) == 56,
              "decision offsets");

// Layer records: the header and the address of the SMM record (set at load).
struct SmmOp {
  Layer layer;
  SmmRecord* record;
};
static_assert(sizeof(SmmOp) == 56 && offsetof(SmmOp, record) == 48, "stored layout");

struct SmmOp_V2P1 {
  Layer_V2P1 layer;
  SmmRecord* record;
};
static_assert(sizeof(SmmOp_V2P1) == 104 && offsetof(SmmOp_V2P1, record) == 96, "stored layout");

// The legacy runtime's tensor record (quill/v1/tensor_v1.h).
struct Tensor_V1;

#define QUILL_FAMILY_TABLE "quill/decode/smm/smm.inc"
#include "quill/core/family_declare.h"

extern "C" {

// The record at *cursor: checks counts and tables, writes the table addresses, clears lattice
// and state, advances *cursor past table H. Null, cursor unchanged, when refused. The caller
// vouches that the bytes the counts describe exist; the layer loaders and the LYR3 engine
// bind through a reader over the bytes they own (smm_bind, smm_bind_v1).
VOK_API SmmRecord* smm_load(uint8_t** cursor);
VOK_API SmmRecord_V1* smm_new_v1(uint8_t** cursor);
// Lattice cleared; detected, keyword start, peak frame, decision state and frame index 0;
// peak and current score -1e10. Rings, hold_frames and countdown keep their contents.
VOK_API void smm_init(SmmRecord* smm);
VOK_API void smm_init_v1(SmmRecord_V1* smm);
// The scores tensor's run-counter rows (J = its last dimension), then the counter cleared;
// returns 2. Rows past the buffer, or a J below M, are not processed.
VOK_API int32_t smm_forward(SmmRecord* smm, Tensor* scores);
VOK_API int32_t smm_forward_v2p1(SmmRecord* smm, Tensor_V2P1* scores);
// Legacy: dims_filled[0] rows of dims_filled[1] scores; dims_filled[0] is cleared first.
VOK_API int32_t smm_forward_v1(SmmRecord_V1* smm, Tensor_V1* scores);

VOK_API SmmOp* smm_op_new(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t smm_op_init(Layer* layer);
VOK_API int32_t smm_op_forward(Layer* layer);
VOK_API SmmOp_V2P1* smm_op_new_v2p1(void* buffer, uint32_t* size, uint32_t flags);
VOK_API int32_t smm_op_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t smm_op_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

// The bounded forms: the record at the reader's start, every table inside the reader; checks
// and binds (no clearing) and leaves the reader past table H. Null when refused.
SmmRecord* smm_bind(BlobReader& r);
SmmRecord_V1* smm_bind_v1(BlobReader& r);

#endif  // VOK_QUILL_DECODE_SMM_SMM_H
