// Graph-model engine: container validation and the revision-2.1 network load at init, the
// level normalisation and framing of the incoming PCM, one network pass per frame, and the
// parameter set that reads the detection from the network's HmmOP decoder record.
#include "engines/vok4/vok4.h"

#include <cstring>

#include "engines/container.h"
#include "engines/param_ids.h"
#include "engines/status.h"
#include "engines/vok5/vok5_levels.h"
#include "platform/log.h"
#include "quill/core/blob_reader.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor.h"
#include "quill/decode/hmm/hmm.h"
#include "quill2/utils/readjson.h"

namespace {

constexpr char kFooter[8] = {'V', 'O', 'K', '_', 'M', 'O', 'D', 'E'};
constexpr uint32_t kNetworkOffset = kContainerHeaderBytes + kVokV4RecordBytes;  // 496
constexpr float kNoScore = -1e9f;
constexpr uint32_t kVersionWord = 0x01000101;
constexpr uint32_t kRawScores = 0x574152;  // "RAW"
constexpr double kRawScale = 65536.0;
constexpr uint32_t kMaxLevel = 99;
constexpr uint32_t kLevelBytes = 8;
constexpr uint32_t kVersionBytes = 8;
constexpr uint32_t kScratchBytes = 16;
constexpr uint32_t kDetectionBytes = 28;
constexpr uint32_t kHoldBytes = 8;
constexpr uint32_t kTableBytes = sizeof(float) * kVok4Levels;
constexpr uint32_t kInfoBytes = 24;

void put_u32(uint8_t* dst, size_t off, uint32_t v) { memcpy(dst + off, &v, 4); }
void put_i32(uint8_t* dst, size_t off, int32_t v) { memcpy(dst + off, &v, 4); }

// The decision fields of the decoder record: threshold, peak, detected, keyword start, peak
// frame, hold frames.
SegmentDecisionState* hmm_of(const Vok_V4* s) { return &s->hmm->decision; }

// A score's level: 0 below the first entry, 100 from the last one on, otherwise the number of
// entries not greater than it (binary search over the ascending table).
int32_t level_of(const Vok_V4* s, float score) {
  const float* t = s->level_table;
  if (score < t[0]) return 0;
  if (score >= t[kVok4Levels - 1]) return static_cast<int32_t>(kVok4Levels);
  uint32_t lo = 0, hi = kVok4Levels;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (t[mid] <= score) lo = mid + 1;
    else hi = mid;
  }
  return static_cast<int32_t>(lo);
}

// Raw scores are 16.16 fixed point; -1e9 and below saturate rather than overflow.
int32_t reported(const Vok_V4* s, float score, bool raw) {
  return raw ? saturate_to_i32(static_cast<double>(score) * kRawScale) : level_of(s, score);
}

// Bytes of the model-information text: its first dimension times its first stride, never
// more than the tensor holds.
uint32_t info_bytes(const Tensor_V2P1* t) {
  const uint64_t declared = static_cast<uint64_t>(t->dims[0] < 0 ? 0 : t->dims[0]) *
                            static_cast<uint64_t>(t->strides[0] < 0 ? 0 : t->strides[0]);
  const uint64_t held = tensor_size_u64_v2p1(t);
  return static_cast<uint32_t>(declared < held ? declared : held);
}

void reset_state(Vok_V4* s) {
  s->pending = 0;
  s->score_best = kNoScore;
  s->score_current = kNoScore;
  s->peak = 0;
}

// Samples one pcm frame holds, within both the element count and the tensor's bytes.
uint32_t frame_capacity(const Tensor_V2P1* pcm) {
  const uint64_t by_bytes = tensor_size_u64_v2p1(pcm) / sizeof(int16_t);
  const uint64_t elems = pcm->num_elems < 0 ? 0 : static_cast<uint64_t>(pcm->num_elems);
  return static_cast<uint32_t>(elems < by_bytes ? elems : by_bytes);
}

int16_t saturate_i16(int32_t v) {
  return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : (v < INT16_MIN ? INT16_MIN : v));
}

}  // namespace

HmmRecord* vok4_hmm_record_of(Layer_V2P1* layer) {
  if (layer == nullptr || (layer->type & 0xFFFFu) != kLayerTypeHmmOp || layer->size < sizeof(HmmOp_V2P1)) return nullptr;
  return reinterpret_cast<HmmOp_V2P1*>(layer)->record;
}

int32_t vok4_normalise(int32_t sample, int32_t peak) {
  if (peak < 1) return saturate_i16(sample);
  return saturate_i16(sample * 32768 / (4 * peak));
}

int32_t vok_v4_init_by_loaders(Vok_V4** state, void* blob, uint32_t len_bytes, const LayerEntry_V2P1* loaders,
                               int32_t loader_count) {
  int32_t st = container_check({kMagicVok4, kVokV4RecordBytes, "Vok_V4"}, blob, len_bytes);
  if (st != kStatusOk) return st;
  BlobReader r(static_cast<uint8_t*>(blob), len_bytes);
  Vok_V4* s = nullptr;
  r.seek(kContainerHeaderBytes);
  // The engine record is used in place: a blob at an address that does not suit it cannot be
  // loaded.
  if (!r.record(&s)) {
    vok_log(kLogError, kTagQuill, "model blob at %p is not 8-byte aligned\n", blob);
    return kStatusFailure;
  }

  uint8_t* cursor = r.here();
  Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, len_bytes - kNetworkOffset, loaders, loader_count);
  if (net == nullptr) {
    vok_log(kLogError, kTagQuill, "Error in network_load_v2p1\n");
    return kStatusBadModel;
  }

  // The audio input and the model information, by their tensor-info names (later ones win).
  Tensor_V2P1* pcm = nullptr;
  Tensor_V2P1* info = nullptr;
  const TensorInfoPList_V2P1* inputs = network_get_inputs_v2p1(net);
  for (uint32_t i = 0; inputs && i < inputs->count; ++i) {
    const TensorInfo_V2P1* e = inputs->plist[i];
    if (e == nullptr || e->name == nullptr || e->tensor == nullptr) continue;
    if (strcmp(e->name, "pcm") == 0) pcm = e->tensor;
    else if (strcmp(e->name, "__info__") == 0) info = e->tensor;
  }

  // The decoder record of the last HmmOP layer.
  if (net->layers == nullptr) {
    vok_log(kLogError, kTagQuill, "Error in network_load_v2p1\n");
    return kStatusBadModel;
  }
  HmmRecord* hmm = nullptr;
  for (uint32_t i = 0; i < net->layers->count; ++i)
    if (HmmRecord* h = vok4_hmm_record_of(net->layers->descs[i].layer)) hmm = h;

  // Every frame is written into "pcm" as 16-bit samples and the detection is read from the
  // decoder: a model without either cannot run.
  if (pcm == nullptr) {
    vok_log(kLogError, kTagQuill, "network has no input tensor named \"pcm\"\n");
    return kStatusBadModel;
  }
  if (IS_BINARY_TENSOR(pcm) || pcm->data_type != DATATYPE_INT16 || pcm->elem_size != 2) {
    vok_log(kLogError, kTagQuill, "input tensor \"pcm\" is not 16-bit PCM (type %d)\n",
            IS_BINARY_TENSOR(pcm) ? -1 : pcm->data_type);
    return kStatusBadModel;
  }
  if (hmm == nullptr) {
    vok_log(kLogError, kTagQuill, "network has no HmmOP layer\n");
    return kStatusBadModel;
  }
  if (s->level > kMaxLevel) {
    vok_log(kLogError, kTagQuill, "level %u is above %u\n", s->level, kMaxLevel);
    return kStatusBadArgument;
  }

  st = container_check_footer(blob, len_bytes, static_cast<uint64_t>(cursor - r.base()), kFooter);
  if (st != kStatusOk) return st;

  // The text of a bit-packed tensor is not plain bytes: such a model has no usable information.
  if (info != nullptr && !QUILL_ASSERT_TEXT(!IS_BINARY_TENSOR(info), "!IS_BINARY_TENSOR(tensor)")) info = nullptr;
  s->info = info;
  s->pcm = pcm;
  s->network = net;
  s->hmm = hmm;
  hmm->decision.threshold = s->level_table[s->level];
  if (state) *state = s;
  reset_state(s);
  return network_init_v2p1(net);
}

int32_t vok_v4_init(Vok_V4** state, void*, void*, void*, void* blob, uint32_t len_bytes) {
  const LayerEntry_V2P1* loaders = nullptr;
  const int32_t count = layer_get_all_loaders_v2p1(&loaders);
  return vok_v4_init_by_loaders(state, blob, len_bytes, loaders, count);
}

int32_t vok_v4_process(Vok_V4* s, void*, const int16_t* samples, void*, uint32_t len_bytes) {
  if (s == nullptr || s->network == nullptr || s->pcm == nullptr || s->hmm == nullptr) return kStatusFailure;
  uint32_t n = len_bytes / 2;
  if (n != 0 && samples == nullptr) return kStatusBadArgument;

  // The factor comes from the first buffer that is not all zero and stays until a reset.
  if (s->peak == 0) {
    int32_t peak = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t a = samples[i] < 0 ? -static_cast<int32_t>(samples[i]) : samples[i];
      if (a > peak) peak = a;
    }
    s->peak = peak;
  }

  // The host's samples are read only: each one is normalised as it is copied into the frame.
  Tensor_V2P1* pcm = s->pcm;
  int16_t* frame = static_cast<int16_t*>(pcm->data);
  const uint32_t frame_len = pcm->num_elems < 0 ? 0 : static_cast<uint32_t>(pcm->num_elems);
  const uint32_t cap = frame ? frame_capacity(pcm) : 0;
  int32_t result = kStatusOk;
  while (n > 0 && frame_len > 0) {
    const uint32_t pending = static_cast<uint32_t>(s->pending) < frame_len ? static_cast<uint32_t>(s->pending) : 0;
    const uint32_t need = frame_len - pending;
    const uint32_t take = n < need ? n : need;
    for (uint32_t i = 0; i < take; ++i)
      if (pending + i < cap) frame[pending + i] = static_cast<int16_t>(vok4_normalise(samples[i], s->peak));
    samples += take;
    n -= take;
    if (take < need) {
      s->pending = static_cast<int32_t>(pending + take);
      break;
    }
    s->pending = 0;
    const Tensor_V2P1* out = network_forward_from_v2p1(s->network, 0);
    if (out == nullptr) {
      result = kStatusNoDecision;
      continue;
    }
    if (!IS_BINARY_TENSOR(out) && out->data_type == DATATYPE_FLOAT32 && out->data != nullptr &&
        tensor_size_u64_v2p1(out) >= 2 * sizeof(float)) {
      const float* v = static_cast<const float*>(out->data);
      s->score_best = v[0];
      s->score_current = v[1];
    }
  }
  if (hmm_of(s)->detected) return kStatusDetected;
  return result;
}

// Ids 3 to 10 without a case below, and every id outside them, return 1.
int32_t vok_v4_set(Vok_V4* s, uint32_t id, void* payload, uint32_t size) {
  if (s == nullptr) return kStatusFailure;
  auto* in = static_cast<const uint8_t*>(payload);
  switch (id) {
    case kParamScratch: {
      if (size != kScratchBytes || in == nullptr) return kStatusBadArgument;
      void* buffer = nullptr;
      memcpy(&buffer, in + 8, sizeof buffer);
      return network_set_scratch_buffer_v2p1(s->network, buffer, s->network->scratch_size) == 0 ? kStatusOk
                                                                                                : kStatusFailure;
    }
    case kParamLevel: {
      if (size != kLevelBytes || in == nullptr) return kStatusBadArgument;
      uint32_t level = 0;
      memcpy(&level, in + 4, 4);
      if (level > kMaxLevel) return kStatusBadArgument;
      s->level = level;
      hmm_of(s)->threshold = s->level_table[level];
      return kStatusOk;
    }
    case kParamReset:
      if (size != 0) return kStatusBadArgument;
      reset_state(s);
      return network_init_v2p1(s->network);
    case kParamLevelTable:
      if (size != kTableBytes || in == nullptr) return kStatusBadArgument;
      memcpy(s->level_table, in, kTableBytes);
      return kStatusOk;
    default:
      return kStatusFailure;
  }
}

// Ids 1 to 12 without a case below (2, 5, 6, 8), and every id outside them, return 1.
int32_t vok_v4_get(Vok_V4* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len) {
  if (s == nullptr) return kStatusFailure;
  auto* out = static_cast<uint8_t*>(reply);
  switch (id) {
    case kParamVersion:
      if (capacity != kVersionBytes || out == nullptr) return kStatusBadArgument;
      put_u32(out, 0, 0);
      put_u32(out, 4, kVersionWord);
      if (reply_len) *reply_len = kVersionBytes;
      return kStatusOk;
    case kParamScratch: {
      if (capacity != kScratchBytes || out == nullptr) return kStatusBadArgument;
      const Network_V2P1* net = s->network;
      if (!(net->flags & NETWORK_FLAG_EXTERNAL_SCRATCH) && net->scratch == nullptr) return kStatusFailure;
      void* buffer = nullptr;
      uint32_t need = 0;
      network_get_scratch_buffer_v2p1(net, &buffer, &need);
      put_u32(out, 0, need);
      memcpy(out + 8, &buffer, sizeof buffer);
      return kStatusOk;
    }
    case kParamLevel:
      if (capacity != kLevelBytes || out == nullptr) return kStatusBadArgument;
      put_u32(out, 4, s->level);
      if (reply_len) *reply_len = kLevelBytes;
      return kStatusOk;
    case kParamDetection: {
      if (capacity != kDetectionBytes) return kStatusBadArgument;
      if (reply_len) *reply_len = kDetectionBytes;
      if (out == nullptr) return kStatusBadArgument;
      const SegmentDecisionState* h = hmm_of(s);
      uint32_t format = 0;
      memcpy(&format, out + 4, 4);
      const bool raw = format == kRawScores;
      put_i32(out, 8, h->detected ? h->detected : (h->peak > h->threshold ? 1 : 0));
      put_i32(out, 12, reported(s, s->score_best, raw));
      int32_t start = 0, end = 0;
      if (h->peak_frame >= 1) {
        // Positions wrap in 32 bits like the frame counts they come from.
        const uint32_t scale = static_cast<uint32_t>(static_cast<int32_t>(s->position_scale));
        start = static_cast<int32_t>(scale * static_cast<uint32_t>(h->keyword_start) +
                                     static_cast<uint32_t>(static_cast<int32_t>(s->start_offset)));
        end = static_cast<int32_t>(scale * static_cast<uint32_t>(h->peak_frame) +
                                   static_cast<uint32_t>(static_cast<int32_t>(s->end_offset)) +
                                   static_cast<uint32_t>(static_cast<int32_t>(s->end_extra)));
      }
      put_i32(out, 16, start);
      put_i32(out, 20, end);
      put_i32(out, 24, reported(s, s->score_current, raw));
      return kStatusOk;
    }
    case kParamLegacy:
      if (capacity != kHoldBytes || out == nullptr) return kStatusBadArgument;
      put_i32(out, 4, hmm_of(s)->hold_frames);
      if (reply_len) *reply_len = kHoldBytes;
      return kStatusOk;
    case kParamLevelTable:
      if (capacity != kTableBytes || out == nullptr) return kStatusBadArgument;
      memcpy(out, s->level_table, kTableBytes);
      if (reply_len) *reply_len = kTableBytes;
      return kStatusOk;
    case kParamModelInfo: {
      if (capacity != kInfoBytes || out == nullptr) return kStatusBadArgument;
      Vok4InfoRequest req;
      memcpy(&req, out, sizeof req);
      if (req.dest == nullptr) return kStatusBadArgument;
      const Tensor_V2P1* info = s->info;
      if (info == nullptr || info->data == nullptr) {
        if (reply_len) *reply_len = 0;
        return kStatusOk;
      }
      const uint32_t n = info_bytes(info);
      if (static_cast<int64_t>(req.capacity) < static_cast<int64_t>(n)) return kStatusSizeMismatch;
      memcpy(req.dest, info->data, n);
      if (reply_len) *reply_len = kInfoBytes;
      return kStatusOk;
    }
    case kParamModelInfoValue: {
      if (capacity != kInfoBytes || out == nullptr) return kStatusBadArgument;
      Vok4InfoRequest req;
      memcpy(&req, out, sizeof req);
      if (req.key == nullptr || req.dest == nullptr) return kStatusBadArgument;
      const Tensor_V2P1* info = s->info;
      if (info == nullptr || info->data == nullptr) return kStatusFailure;
      const int32_t n = read_json_string(static_cast<const char*>(info->data), static_cast<int32_t>(info_bytes(info)),
                                         req.key, req.dest, req.capacity);
      return n < 0 ? kStatusFailure : kStatusOk;
    }
    default:
      return kStatusFailure;
  }
}
