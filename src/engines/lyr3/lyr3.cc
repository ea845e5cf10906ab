// Legacy engine: container checks, loading of the input tensor, network and SMM record in
// place, the per-buffer loop and the parameters.
#include "engines/lyr3/lyr3.h"

#include <cstring>
#include <initializer_list>

#include "engines/container.h"
#include "engines/param_ids.h"
#include "engines/status.h"
#include "engines/vok5/vok5_levels.h"
#include "platform/log.h"
#include "quill/core/blob_reader.h"
#include "quill/decode/smm/smm.h"
#include "quill/v1/network_v1.h"
#include "quill/v1/records_v1.h"

namespace {

constexpr uint32_t kMfccFrameFloats = 38;      // mode 0
constexpr uint32_t kMfccMelFloats = 40;        // modes 1 and 2
constexpr int32_t kEndOffsetMode0 = 17;        // frames from the peak to the keyword's end
constexpr int32_t kEndOffsetOther = 13;
constexpr uint32_t kVersionWord = 0x01000101;  // get 1: bytes 01 01 00 01

bool mel_mode(int32_t mode) { return mode == kMfccModeLogMel || mode == kMfccModePcen; }

// Rows are spaced by kVokV3RowFloats, whatever number of floats the extractor writes into each.
// The row is not checked here: the caller keeps it below R, and input_fits has proved at init that
// the last row has room.
float* row_of(Vok_V3* s, int32_t row) {
  return static_cast<float*>(s->input->data) + static_cast<int64_t>(row) * kVokV3RowFloats;
}

// The decoder compares against its own copy of the threshold, so a new level counts only after
// this call. The level must already be known to lie in 0 to 99, as it indexes the table directly.
void set_threshold(Vok_V3* s) { s->smm->decision.threshold = s->level_table[s->level]; }

// Needs the network and smm pointers in place, which is why init calls it last. Clearing
// block_fill drops samples kept from an earlier buffer, so audio from before the reset cannot
// complete a block after it. The level and its table are left alone.
void reset(Vok_V3* s) {
  mfcc_init_v1(&s->mfcc);
  s->block_fill = 0;
  s->frames_in_batch = 0;
  network_init_v1(s->network);
  smm_init_v1(s->smm);
}

// Rows the network appends to its last output in one push must fit there. A FeatureNorm
// releases its whole warm-up in one push: N - R + 1 passes down the chain, each bringing the
// rows of the last layer's input.
bool bursts_fit(const Network_V1* net) {
  // Relies on at least one layer; vok_v3_init refuses an empty network before calling this.
  const Layer_V1* last = net->layers[net->num_layers - 1];
  if (last->type != 103 || !last->prev || last->output->ndim < 1) return true;
  const int64_t rows_per_pass = last->prev->output->ndim >= 1 ? last->prev->output->dims[0] : 1;
  for (int32_t i = 0; i < net->num_layers; ++i) {
    const Layer_V1* l = net->layers[i];
    if (l->type != 109) continue;
    const Normalizer_V1* n = reinterpret_cast<const Normalizer_V1*>(l);
    if (n->norm_type == 2) continue;
    const int64_t ring = dim_from_end_v1(l->output, 2);
    // With init_frames 100 and a ring of 11 rows there are 90 passes, so at one row per pass the
    // last output needs 90 rows. Zero or fewer passes means there is no burst to fit.
    const int64_t passes = n->init_frames - ring + 1;
    if (passes > 0 && passes * rows_per_pass > last->output->dims[0]) {
      vok_log(kLogError, kTagQuill, "FeatureNorm burst of %lld rows exceeds the output's %lld rows\n",
              static_cast<long long>(passes * rows_per_pass), static_cast<long long>(last->output->dims[0]));
      return false;
    }
  }
  return true;
}

// The input tensor: at least two dimensions, R >= 1 rows, room for the rows the extractor
// writes (38 floats, or 40 in modes 1 and 2, which only a single-row input can take).
bool input_fits(const Tensor_V1* in, int32_t mode) {
  if (in->ndim < 2 || in->dims[0] < 1 || in->elem_size != 4) {
    vok_log(kLogError, kTagQuill, "input tensor of %d dimensions, first %lld, is not usable\n", in->ndim,
            static_cast<long long>(in->ndim >= 1 ? in->dims[0] : 0));
    return false;
  }
  const int64_t R = in->dims[0];
  if (mel_mode(mode) && R > 1) {
    vok_log(kLogError, kTagQuill, "MFCC mode %d writes %u-float rows: a %lld-row input is not supported\n", mode,
            kMfccMelFloats, static_cast<long long>(R));
    return false;
  }
  const uint64_t row = mel_mode(mode) ? kMfccMelFloats : kMfccFrameFloats;
  // The last row needs only the floats written to it, not a whole row spacing. One row in mode 0
  // therefore needs 38 floats, and three rows need two spacings plus 38.
  const uint64_t need = static_cast<uint64_t>(R - 1) * kVokV3RowFloats + row;
  if (floats_v1(in).n < need) {
    vok_log(kLogError, kTagQuill, "input tensor holds %llu floats, %llu needed\n",
            static_cast<unsigned long long>(floats_v1(in).n), static_cast<unsigned long long>(need));
    return false;
  }
  return true;
}

// Step 3.3: the gathered rows through the network, the appended scores to the decoder.
int32_t run_network(Vok_V3* s, int32_t status) {
  Tensor_V1* in = s->input;
  const int32_t row_axis = in->ndim - 2;
  const int64_t kept = in->dims[row_axis];
  // The network must see only the rows gathered, so the row axis is narrowed for the push. With R
  // = 4 and one row waiting, a two-dimensional input goes in with dims[0] = 1 and gets its 4 back
  // afterwards; otherwise vok_v3_process would take 1 as the batch size from then on.
  in->dims[row_axis] = s->frames_in_batch;
  const int32_t r = network_push_v1(s->network, in, 0);
  // A two-dimensional input's row axis is its first: R for the calls to come.
  if (row_axis == 0) in->dims[0] = kept;
  Tensor_V1* out = s->network->layers[s->network->num_layers - 1]->output;
  // On a 2 from the push the decoder is not run and the caller gets "no decision". Otherwise the
  // status handed in passes through unchanged.
  if (r == 2 || !out) status = kStatusNoDecision;
  else smm_forward_v1(s->smm, out);
  s->frames_in_batch = 0;
  return status;
}

// A set decision flag overrides the status of the last step, even for a buffer too short to
// complete a block.
int32_t result_of(const Vok_V3* s, int32_t status) { return s->smm->decision.detected ? kStatusDetected : status; }

// Raw scores are fixed point with 16 fraction bits: 0.5 becomes 32768 and -1.0 becomes 0xFFFF0000.
// Otherwise the word is a level from 0 to 100.
uint32_t level_word(const Vok_V3* s, float score, bool raw) {
  if (raw) return static_cast<uint32_t>(saturate_to_i32(static_cast<double>(score) * 65536.0));
  return static_cast<uint32_t>(vok_v3_confidence(s->level_table, score));
}

}  // namespace

// Counts the table entries that do not exceed the score, which is exact only if the table ascends.
// If the first 77 entries qualify, count goes 50, 75, 76, 77: steps 12, 6 and 3 each overshoot. A
// step may repeat, so 50 taken twice gives the maximum of 100.
int32_t vok_v3_confidence(const float table[kVokV3Levels], float score) {
  int32_t count = 0;
  for (int32_t step : {50, 25, 12, 6, 3, 1})
    while (count + step <= kVokV3Levels && table[count + step - 1] <= score) count += step;
  return count;
}

// The engine state is the record inside the blob, so nothing is copied out and the returned
// pointer lives only as long as the blob. The record's pointers and *state are written only after
// every check has passed.
int32_t vok_v3_init(Vok_V3** state, void*, void*, void*, void* blob, uint32_t len_bytes) {
  int32_t st = container_check({kMagicLyr3, kVokV3RecordBytes, "Vok_V3"}, blob, len_bytes);
  if (st != kStatusOk) return st;
  uint8_t* base = static_cast<uint8_t*>(blob);
  Vok_V3* s = reinterpret_cast<Vok_V3*>(base + kContainerHeaderBytes);
  // container_check has proved that header and record fit, so the subtraction below cannot wrap.
  const uint32_t body = kContainerHeaderBytes + kVokV3RecordBytes;
  BlobReader r(base + body, len_bytes - body);
  Tensor_V1* input = tensor_read_v1(r);
  if (!input) {
    vok_log(kLogError, kTagQuill, "Error in tensor_new_v1\n");
    return kStatusBadModel;
  }
  Network_V1* net = network_read_v1(r);
  if (!net || net->num_layers < 1) {
    vok_log(kLogError, kTagQuill, "Error in network_new_v1\n");
    return kStatusBadModel;
  }
  BlobReader rest;
  // The tensor and the network are read one after the other from the same reader, and the decoder
  // record is given everything that remains.
  SmmRecord_V1* smm = r.sub(r.remaining(), &rest) ? smm_bind_v1(rest) : nullptr;
  if (!smm) {
    vok_log(kLogError, kTagQuill, "Error in smm_new_v1\n");
    return kStatusBadModel;
  }
  // The level comes from the blob and must be checked before set_threshold uses it as an index.
  if (s->level >= static_cast<uint32_t>(kVokV3Levels)) {
    vok_log(kLogError, kTagQuill, "stored level %u is outside 0 to 99\n", s->level);
    return kStatusBadArgument;
  }
  if (!input_fits(input, s->mfcc.mode) || !bursts_fit(net)) return kStatusBadModel;
  s->input = input;
  s->network = net;
  s->smm = smm;
  set_threshold(s);
  if (state) *state = s;
  reset(s);
  return kStatusOk;
}

// Samples are cut into blocks, each block gives at most one row, and up to R rows go through the
// network together. Only an incomplete block is carried to the next call; gathered rows never are.
// With R = 4, a buffer of two and a half blocks that yields two rows pushes both and keeps the
// half block.
int32_t vok_v3_process(Vok_V3* s, void*, const int16_t* samples, void*, uint32_t len_bytes) {
  if (!s) return kStatusFailure;
  if (len_bytes < 2 || !samples) return result_of(s, kStatusOk);
  // An odd last byte is dropped: 321 bytes count as 160 samples.
  const uint32_t n = len_bytes / 2;
  const int64_t R = s->input->dims[0];
  int32_t status = kStatusOk;
  uint32_t pos = 0;
  while (pos < n) {
    while (s->frames_in_batch < R) {
      const uint32_t need = kVokV3BlockSamples - s->block_fill;
      if (n - pos < need) {
        memcpy(s->block + s->block_fill, samples + pos, (n - pos) * sizeof(int16_t));
        s->block_fill += n - pos;
        pos = n;
        // The buffer is used up, but the rows already gathered are run now as a short batch. With
        // no row there is nothing to push and the call ends here.
        if (s->frames_in_batch >= 1) break;
        return result_of(s, status);
      }
      memcpy(s->block + s->block_fill, samples + pos, need * sizeof(int16_t));
      pos += need;
      s->block_fill = 0;
      status = mfcc_process_v1(&s->mfcc, s->block, row_of(s, s->frames_in_batch));
      // A block with a nonzero status does not count as a row, so the next block writes over the
      // same place.
      if (status == 0) ++s->frames_in_batch;
    }
    if (s->frames_in_batch >= 1) status = run_network(s, status);
  }
  return result_of(s, status);
}

int32_t vok_v3_set(Vok_V3* s, uint32_t id, void* payload, uint32_t size) {
  if (!s) return kStatusFailure;
  const uint8_t* p = static_cast<const uint8_t*>(payload);
  uint32_t word = 0;
  switch (id) {
    case kParamLevel:
      if (size != 8 || !p) return kStatusBadArgument;
      memcpy(&word, p + 4, 4);
      // Tested before the store, so a refused level leaves the old one in force.
      if (word >= static_cast<uint32_t>(kVokV3Levels)) return kStatusBadArgument;
      s->level = word;
      set_threshold(s);
      return kStatusOk;
    case kParamReset:
      reset(s);
      return kStatusOk;
    case kParamLegacy:
      if (size != 8 || !p) return kStatusBadArgument;
      memcpy(&word, p + 4, 4);
      s->smm->decision.hold_frames = static_cast<int32_t>(word);
      return kStatusOk;
    case kParamLevelTable:
      if (size != sizeof s->level_table || !p) return kStatusBadArgument;
      memcpy(s->level_table, p, sizeof s->level_table);
      return kStatusOk;
    default:
      return kStatusFailure;
  }
}

int32_t vok_v3_get(Vok_V3* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len) {
  if (!s) return kStatusFailure;
  uint8_t* p = static_cast<uint8_t*>(reply);
  // The reply may have any alignment because words are copied in. Each case must check the
  // capacity before using this.
  auto put = [&](uint32_t at, uint32_t v) { memcpy(p + at, &v, 4); };
  switch (id) {
    case kParamVersion:
      if (capacity != 8 || !p) return kStatusBadArgument;
      put(0, 0);
      put(4, kVersionWord);
      return kStatusOk;
    case kParamLevel:
    case kParamLegacy:
      if (capacity != 8 || !p) return kStatusBadArgument;
      put(4, id == kParamLevel ? s->level : static_cast<uint32_t>(s->smm->decision.hold_frames));
      if (reply_len) *reply_len = 8;
      return kStatusOk;
    case kParamLevelTable:
      if (capacity != sizeof s->level_table || !p) return kStatusBadArgument;
      memcpy(p, s->level_table, sizeof s->level_table);
      if (reply_len) *reply_len = sizeof s->level_table;
      return kStatusOk;
    case kParamDetection: {
      if (reply_len) *reply_len = 28;
      if (!p || capacity < 28) return kStatusBadArgument;
      const SegmentDecisionState& d = s->smm->decision;
      uint32_t request = 0;
      // The reply buffer also carries the request: its second word is read here and never
      // overwritten.
      memcpy(&request, p + 4, 4);
      const bool raw = request == kVokV3RawRequest;
      // Without the decision flag, a peak strictly above the threshold still reports 1, so this
      // word can be 1 while vok_v3_process does not return "detected".
      put(8, d.detected ? static_cast<uint32_t>(d.detected) : (d.peak > d.threshold ? 1u : 0u));
      put(12, level_word(s, d.peak, raw));
      // Without a peak frame, bytes 16 to 23 keep whatever the caller had put there.
      if (d.peak_frame >= 1) {
        // Revision 1 treats every mode other than 1 and 2 as mode 0. Sums wrap as u32 words.
        const int64_t end = mel_mode(s->mfcc.mode) ? kEndOffsetOther : kEndOffsetMode0;
        const int64_t discarded = s->mfcc.discarded_frames;
        put(16, static_cast<uint32_t>(static_cast<int64_t>(d.keyword_start) + discarded));
        // For peak_frame 100 and 3 discarded frames the end is 120 in mode 0 and 116 in modes 1
        // and 2.
        put(20, static_cast<uint32_t>(static_cast<int64_t>(d.peak_frame) + end + discarded));
      }
      put(24, level_word(s, s->smm->current_score, raw));
      return kStatusOk;
    }
    default:
      return kStatusFailure;
  }
}
