// Newest engine, network side: container validation and network load at init, the per-frame
// decision (confidence per keyword against a threshold derived from its level), the silence
// gate and the engine's parameter set.
#include "engines/vok5/vok5.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engines/container.h"
#include "engines/param_ids.h"
#include "engines/status.h"
#include "engines/vok5/vok5_levels.h"
#include "platform/log.h"
#include "quill/core/blob_reader.h"
#include "quill/core/quill_assert.h"
#include "quill/core/network.h"
#include "quill/core/tensor.h"
#include "quill2/utils/readjson.h"

namespace {

// Spots keywords in 16-bit audio with a network stored in the model blob. Init works on the record
// inside the blob, loads the network behind it and leaves the per-keyword arrays null; until the
// dispatcher attaches them, frames, resets and detection queries are refused. Samples then pass
// through the front end into feature vectors, and each vector is one network run whose scores
// update the current and best confidence and the first detection of each keyword. The set function
// changes thresholds or clears that state, and the get function reports from it.
constexpr char kFooter[8] = {'V', 'O', 'K', '5', 'M', 'O', 'D', 'E'};
constexpr uint32_t kNetworkOffset = kContainerHeaderBytes + kVok5RecordBytes;  // 248
// Starting value for both confidences, low enough that the first real score replaces it as the
// best.
constexpr float kNoConfidence = -1e9f;
constexpr float kFixedScale = 1048576.0f;  // 2^20
constexpr uint32_t kLevelBytes = 8;         // id 4: {u32 keyword, u32 level}
constexpr uint32_t kVersionBytes = 8;       // id 1: {u32 0, u32 version}
constexpr uint32_t kKeywordCountBytes = 4;  // id 13

// Reply of id 0x101: the header and one entry per keyword.
uint32_t detections_bytes(int32_t keywords) {
  // Counted from the offset of the array, so a model with fewer keywords needs a shorter reply
  // than the whole struct.
  return static_cast<uint32_t>(offsetof(dorn_v2_detections, keywords) +
                               sizeof(dorn_v2_keyword_detection) * static_cast<uint32_t>(keywords));
}

// Fixed point with 20 fraction bits: 0.5 becomes 524288. The product is taken in double and
// saturated because the starting value of -1e9 scales to about -1e15, far outside 32 bits.
int32_t scaled(float v) { return saturate_to_i32(static_cast<double>(v) * kFixedScale); }

void put_i32(uint8_t* dst, size_t off, int32_t v) { memcpy(dst + off, &v, 4); }

// The cast to unsigned is sound because init accepts only counts from 1 to 8.
bool valid_keyword(const Vok5_network* s, uint32_t k) {
  return k < static_cast<uint32_t>(s->keyword_count);
}

// Returns each keyword to "nothing heard" but keeps its threshold level and score. It writes
// through the dispatcher's arrays without a test, so callers must first check p_best_confidence,
// which stands for the whole set. The counter restarts at 2 and is raised before use, so the first
// vector afterwards is frame 3. A detected frame of -1 is what lets the next detection be
// recorded.
void reset_decision(Vok5_network* s) {
  s->frame_count = 2;
  for (int32_t k = 0; k < s->keyword_count; ++k) {
    s->p_starting_frame[k] = -1;
    s->p_detected_frame[k] = -1;
    s->p_best_confidence[k] = kNoConfidence;
    s->p_curr_confidence[k] = kNoConfidence;
  }
}

}  // namespace

int32_t vok5_network_init(Vok5_network** state, void*, void*, void*, void* blob, uint32_t len_bytes) {
  // The container is checked before any field of the record is read.
  int32_t st = container_check({kMagicVok5, kVok5RecordBytes, "Vok5_network"}, blob, len_bytes);
  if (st != kStatusOk) return st;
  BlobReader r(static_cast<uint8_t*>(blob), len_bytes);
  Vok5_network* s = nullptr;
  r.seek(kContainerHeaderBytes);
  // The engine record is used in place: a blob the host placed at an address that does not
  // suit it cannot be loaded.
  if (!r.record(&s)) {
    vok_log(kLogError, kTagQuill, "model blob at %p is not 8-byte aligned\n", blob);
    return kStatusFailure;
  }
  // The anchor table, and the dispatcher's per-keyword arrays, hold at most 8 keywords.
  if (s->keyword_count < 1 || s->keyword_count > kVok5MaxKeywords) {
    vok_log(kLogError, kTagQuill, "keyword count %d is outside 1 to %d\n", s->keyword_count, kVok5MaxKeywords);
    return kStatusBadModel;
  }

  // The cursor starts right behind the record, at byte 248, and the loader gets its address. Where
  // the loader leaves it is taken below as the end of the network, which is where the footer check
  // starts from.
  uint8_t* cursor = r.here();
  Network* net = network_load(&cursor, len_bytes - kNetworkOffset);
  if (net == nullptr) {
    vok_log(kLogError, kTagQuill, "Error in network_load\n");
    return kStatusBadModel;
  }
  st = container_check_footer(blob, len_bytes, static_cast<uint64_t>(cursor - r.base()), kFooter);
  if (st != kStatusOk) return st;

  // The engine reads one feature vector in and two floats per keyword out: a network that
  // cannot hold them is refused rather than read or written past its tensors.
  TensorList* inputs = network_get_inputs(net);
  TensorList* outputs = network_get_outputs(net);
  // The first input takes the feature vector; a second one, if present, holds the
  // model-information text and is optional.
  Tensor* input = inputs && inputs->count >= 1 ? inputs->plist[0] : nullptr;
  Tensor* output = outputs && outputs->count >= 1 ? outputs->plist[0] : nullptr;
  if (input == nullptr || output == nullptr || IS_BINARY_TENSOR(output) ||
      output->data_type != DATATYPE_FLOAT32 ||
      tensor_size(output) < 2u * sizeof(float) * static_cast<uint32_t>(s->keyword_count)) {
    vok_log(kLogError, kTagQuill, "network has no input or no output of %d keyword scores\n", s->keyword_count);
    return kStatusBadModel;
  }
  // The record's fields are assigned only once all the checks above have passed.
  s->input = input;
  s->info = inputs->count >= 2 ? inputs->plist[1] : nullptr;
  s->output = output;
  s->network = net;
  // The per-keyword arrays are the dispatcher's; until it provides them there are none.
  s->p_starting_frame = s->p_detected_frame = s->p_threshold_index = nullptr;
  s->p_threshold_score = s->p_best_confidence = s->p_curr_confidence = nullptr;
  s->frame_count = 2;
  // The caller gets the record before the network is initialised, so the pointer is set even if
  // the returned status is an error.
  if (state) *state = s;
  return network_init(net);
}

// Does the work of set id 5: clears the decisions and the network's own state together, so old
// context cannot leak into new frames. Threshold levels survive.
int32_t vok5_network_reinit(Vok5_network* s) {
  if (s == nullptr || s->p_best_confidence == nullptr) return kStatusFailure;
  reset_decision(s);
  return network_init(s->network);
}

int32_t vok5_process(Vok_feature* f, Vok5_network* s, const void*, const int16_t* samples, uint32_t,
                     uint32_t len_bytes) {
  if (f == nullptr) return kStatusFailure;
  // An odd trailing byte is dropped.
  uint32_t n = len_bytes / 2;
  if (n != 0 && samples == nullptr) return kStatusBadArgument;
  // The gate holds back whole buffers until one reaches an RMS of 1, then clears its own flag, so
  // later quiet buffers pass. In 160 samples that are zero but for one, a 12 gives sqrt(144/160),
  // about 0.95, and stays shut; a 13 gives about 1.03 and opens it.
  if (f->skip_silence) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) sum += static_cast<float>(static_cast<int32_t>(samples[i]) * samples[i]);
    // An empty buffer divides 0 by 0: NaN, which is below 1 as far as the gate is concerned.
    const float rms = std::sqrt(sum / static_cast<float>(n));
    if (!(rms >= 1.0f)) return kStatusNoDecision;
    f->skip_silence = 0;
  }
  if (n == 0) return kStatusOk;
  int32_t st = kStatusOk;
  while (n > 0) {
    // The front end returns 0 with a new vector, 2 when it only buffered the samples.
    st = vok5_feature_process(f, f->mel, samples, sizeof f->mel, n * 2);
    if (st != kStatusOk && st != kStatusNoDecision) return st;
    // The front end decides how many samples it takes per round, so a buffer need not be a whole
    // number of frames.
    samples += f->num_consumed;
    n -= f->num_consumed;
    // Only a new vector goes to the network. Running it after a round that merely buffered samples
    // would score the old vector again and advance the frame counter twice.
    if (st == kStatusOk) st = vok5_network_process(s, nullptr, f->mel, 0, sizeof f->mel);
  }
  return st;
}

// Handles one feature vector as one frame: copies it in, runs the network and updates every
// keyword's decision. Returns 3 when at least one keyword is at or above its threshold in this
// frame.
int32_t vok5_network_process(Vok5_network* s, const void*, const float* features, uint32_t, uint32_t len_bytes) {
  if (s == nullptr || s->p_best_confidence == nullptr) return kStatusFailure;
  if (len_bytes / 4 != kVok5MelBands) {
    vok_log(kLogError, kTagQuill, "Input length(%d) is not matched to the feature dimension(%d)\n",
            static_cast<int>(len_bytes / 4), kVok5MelBands);
    return kStatusSizeMismatch;
  }
  Tensor* in = s->input;
  if (QUILL_ASSERT_TEXT(in != nullptr, "tensor") && QUILL_ASSERT(!IS_BINARY_TENSOR(in)) && in->data != nullptr) {
    uint32_t n = tensor_size(in);
    // The smaller of tensor and vector bounds the copy, so neither is overrun.
    memcpy(in->data, features, n < len_bytes ? n : len_bytes);
  }
  // Counted before the network runs, so frames that yield no output still count and positions keep
  // pace with the audio.
  s->frame_count += 1;
  if (network_forward_from(s->network, 0) == nullptr) return kStatusNoDecision;
  // Layer inits may reshape a planned output after the check at init: read the scores only
  // while the output still holds two floats per keyword.
  const Tensor* o = s->output;
  const float* out = static_cast<const float*>(o->data);
  if (out == nullptr || IS_BINARY_TENSOR(o) || o->data_type != DATATYPE_FLOAT32 ||
      tensor_size(o) < 2u * sizeof(float) * static_cast<uint32_t>(s->keyword_count))
    return kStatusNoDecision;

  int32_t result = kStatusOk;
  for (int32_t k = 0; k < s->keyword_count; ++k) {
    // Scores come in pairs and the second of each is the confidence: keyword 0 reads out[1],
    // keyword 1 reads out[3].
    const float conf = out[2 * k + 1];
    s->p_curr_confidence[k] = conf;
    if (conf > s->p_best_confidence[k]) s->p_best_confidence[k] = conf;
    // With detection disabled, the current and best confidences above are still updated; only the
    // status and the frame positions are held back.
    if (conf >= s->p_threshold_score[k] && s->detection_disabled == 0) {
      result = kStatusDetected;
      // Only the first detection since a reset sets the positions, though later frames over the
      // threshold still return 3.
      if (s->p_detected_frame[k] == -1) {
        const int32_t detected = static_cast<int32_t>(static_cast<uint32_t>(s->frame_count));
        s->p_detected_frame[k] = detected;
        // Both ends are inclusive: detection at frame 120 with 50 keyword frames starts at 71. At
        // frame 10 the result would be -39 and is clamped to 0. The 64-bit arithmetic keeps the
        // subtraction from overflowing.
        const int64_t start = static_cast<int64_t>(detected) - s->keyword_frames + 1;
        s->p_starting_frame[k] = static_cast<int32_t>(start < 0 ? 0 : (start > INT32_MAX ? INT32_MAX : start));
      }
    }
  }
  return result;
}

// Every id without a case below (7 to 13 are answered by get only) returns 1. Id 0x100 is
// id 4 under the name hosts use for one keyword's level.
int32_t vok5_set(Vok5_network* s, uint32_t id, void* payload, uint32_t size) {
  if (s == nullptr) return kStatusFailure;
  switch (id) {
    case kParamScratch: {
      if (size != sizeof(Vok5ScratchDesc) || payload == nullptr) return kStatusBadArgument;
      Vok5ScratchDesc d;
      memcpy(&d, payload, sizeof d);
      return network_set_scratch_buffer(s->network, d.buffer, d.size_bytes) == 0 ? kStatusOk : kStatusFailure;
    }
    case kParamLevel:
    case kParamKeywordLevel: {
      if (size != kLevelBytes || payload == nullptr) return kStatusBadArgument;
      uint32_t rec[2];
      memcpy(rec, payload, sizeof rec);
      if (rec[0] >= static_cast<uint32_t>(kVok5MaxKeywords) || !valid_keyword(s, rec[0]) ||
          s->p_threshold_index == nullptr)
        return kStatusBadArgument;
      // The level and the score derived from it must change together: frames are compared with the
      // score, while get reports the level. Anchors belong to one keyword, so the same level can
      // mean different scores for different keywords.
      s->p_threshold_index[rec[0]] = static_cast<int32_t>(rec[1]);
      s->p_threshold_score[rec[0]] = level_to_score(static_cast<int32_t>(rec[1]), s->score_anchors[rec[0]]);
      return kStatusOk;
    }
    case kParamReset:
      if (size != 0) return kStatusBadArgument;
      if (s->p_best_confidence == nullptr) return kStatusFailure;
      reset_decision(s);
      return network_init(s->network);
    // Unlike id 5, this leaves the confidences, recorded frames and frame counter alone, and so
    // does not need the dispatcher's arrays.
    case kParamReinitNetwork:
      if (size != 0) return kStatusBadArgument;
      return network_init(s->network);
    case kParamDisableDetection:
      if (size != 0) return kStatusBadArgument;
      // Stays set through ids 5 and 6, neither of which touches it.
      s->detection_disabled = 1;
      return kStatusOk;
    default:
      return kStatusFailure;
  }
}

// Every id without a case below (2, 5, 6, 8 to 10, and above 13) returns 1. Beside them,
// 0x100 is id 4 and 0x101 gives every keyword's detection (dorn_v2_detections).
int32_t vok5_get(Vok5_network* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len) {
  if (s == nullptr) return kStatusFailure;
  auto* out = static_cast<uint8_t*>(reply);
  switch (id) {
    case kParamVersion:
      if (capacity != kVersionBytes || out == nullptr) return kStatusBadArgument;
      put_i32(out, 0, 0);
      put_i32(out, 4, static_cast<int32_t>(kVok5Version));
      if (reply_len) *reply_len = kVersionBytes;
      return kStatusOk;
    case kParamScratch: {
      if (capacity != sizeof(Vok5ScratchDesc) || out == nullptr) return kStatusBadArgument;
      void* buffer = nullptr;
      uint32_t need = 0;
      network_get_scratch_buffer(s->network, &buffer, &need);
      memcpy(out + 4, &need, 4);
      memcpy(out + 8, &buffer, sizeof buffer);
      return kStatusOk;
    }
    case kParamLevel:
    case kParamKeywordLevel: {
      if (capacity != kLevelBytes || out == nullptr) return kStatusBadArgument;
      // The reply buffer is also the request: the caller puts the keyword in the first four bytes,
      // and the level is written behind it.
      uint32_t k;
      memcpy(&k, out, 4);
      if (k >= static_cast<uint32_t>(kVok5MaxKeywords) || !valid_keyword(s, k) || s->p_threshold_index == nullptr)
        return kStatusBadArgument;
      put_i32(out, 4, s->p_threshold_index[k]);
      if (reply_len) *reply_len = kLevelBytes;
      return kStatusOk;
    }
    case kParamDetection: {
      if (capacity != kVok5DetectionBytes) return kStatusBadArgument;
      if (reply_len) *reply_len = kVok5DetectionBytes;
      if (out == nullptr || s->p_best_confidence == nullptr) return kStatusBadArgument;
      // The record is nine columns of eight 32-bit slots, starting at byte 4: column c of keyword
      // k lies at 4 + 32c + 4k, so the best confidence of keyword 2 is at 268. Slots beyond the
      // model's keyword count are not written.
      for (int32_t k = 0; k < s->keyword_count; ++k) {
        const float* anchors = s->score_anchors[k];
        const float best = s->p_best_confidence[k], curr = s->p_curr_confidence[k];
        const int32_t level = s->p_threshold_index[k];
        // Judged from the best confidence, so the flag stays up after the score falls, until a
        // reset. It uses the present threshold, so changing the level can flip it, and it ignores
        // the disable flag.
        put_i32(out, 4 + 4 * k, best >= s->p_threshold_score[k] ? 1 : 0);
        put_i32(out, 36 + 4 * k, s->p_starting_frame[k]);
        put_i32(out, 68 + 4 * k, s->p_detected_frame[k]);
        put_i32(out, 100 + 4 * k, level);
        put_i32(out, 132 + 4 * k, scaled(level_to_score(level, anchors)));
        put_i32(out, 164 + 4 * k, score_to_level(curr, anchors));
        put_i32(out, 196 + 4 * k, scaled(curr));
        put_i32(out, 228 + 4 * k, score_to_level(best, anchors));
        put_i32(out, 260 + 4 * k, scaled(best));
      }
      return kStatusOk;
    }
    case kParamModelInfo:
    case kParamModelInfoValue: {
      if (capacity != sizeof(Vok5InfoRequest) || out == nullptr) return kStatusBadArgument;
      Vok5InfoRequest req;
      // The request is read from the reply buffer; the text itself goes to the address it names.
      memcpy(&req, out, sizeof req);
      if (req.dest == nullptr || (id == kParamModelInfoValue && req.key == nullptr)) return kStatusBadArgument;
      Tensor* info = s->info;
      if (info != nullptr) QUILL_ASSERT_TEXT(!IS_BINARY_TENSOR(info), "!IS_BINARY_TENSOR(tensor)");
      const bool has_text = info != nullptr && info->data != nullptr;
      const uint32_t text_bytes = has_text ? tensor_size(info) : 0;
      if (id == kParamModelInfo) {
        if (!has_text) {
          if (reply_len) *reply_len = 0;
          return kStatusOk;
        }
        // Text that does not fit is refused rather than cut. Comparing in 64 bits also refuses a
        // negative capacity.
        if (static_cast<int64_t>(text_bytes) > req.capacity) return kStatusSizeMismatch;
        memcpy(req.dest, info->data, text_bytes);
        if (reply_len) *reply_len = sizeof(Vok5InfoRequest);
        return kStatusOk;
      }
      // A missing text is an error here, whereas id 11 reports it as success with length 0.
      if (!has_text) return kStatusFailure;
      const int32_t n = read_json_string(static_cast<const char*>(info->data), static_cast<int32_t>(text_bytes),
                                         req.key, req.dest, req.capacity);
      return n < 0 ? kStatusFailure : kStatusOk;
    }
    case kParamDetections: {
      // Every keyword's detection, from the same words as id 7's record.
      const uint32_t need = detections_bytes(s->keyword_count);
      if (out == nullptr || capacity < need || s->p_best_confidence == nullptr) return kStatusBadArgument;
      uint8_t rec[kVok5DetectionBytes] = {};
      // Going through id 7 keeps the two replies in agreement. The status needs no test, since the
      // size, buffer and arrays it depends on are already known to be good.
      vok5_get(s, kParamDetection, rec, sizeof rec, nullptr);
      dorn_v2_detections d;
      memset(&d, 0, sizeof d);
      d.count = static_cast<uint32_t>(s->keyword_count);
      for (int32_t k = 0; k < s->keyword_count; ++k) {
        dorn_v2_keyword_detection& e = d.keywords[k];
        int32_t w[9];
        // Turns the columns into one entry per keyword: for keyword 1, word 7 is read from 4 + 224
        // + 4 = 232, its best level. Words 4 and 6, the scaled threshold and current confidence,
        // have no place in the entry.
        for (int i = 0; i < 9; ++i) memcpy(&w[i], rec + 4 + 32 * i + 4 * k, 4);
        e.keyword = static_cast<uint32_t>(k);
        e.detected = static_cast<uint32_t>(w[0]);
        e.start_frame = w[1];
        e.detected_frame = w[2];
        e.threshold_level = w[3];
        e.current_level = w[5];
        e.best_level = w[7];
        e.best_confidence_q20 = w[8];
      }
      // Copies only the header and the entries in use, so a larger buffer is accepted and its tail
      // is left untouched.
      memcpy(out, &d, need);
      if (reply_len) *reply_len = need;
      return kStatusOk;
    }
    case kParamKeywordCount:
      if (capacity != kKeywordCountBytes || out == nullptr) return kStatusBadArgument;
      put_i32(out, 0, s->keyword_count);
      if (reply_len) *reply_len = kKeywordCountBytes;
      return kStatusOk;
    default:
      return kStatusFailure;
  }
}
