// Stage-2 dispatcher: recognises the model generation at init and routes every later call to
// the engine the blob names, through the engine table (engine_table.h). The checks made here
// do not depend on the engine and come first; the kind is recomputed from the blob on every
// call.
#include <cstddef>
#include <cstring>

#include "engines/container.h"
#include "engines/media.h"
#include "engines/param_ids.h"
#include "engines/status.h"
#include "module/engine_table.h"
#include "module/vok_stage2_record.h"
#include "platform/alloc.h"
#include "platform/log.h"

namespace {

constexpr uint32_t kVersionReply = 0x05010203;
constexpr uint32_t kVersionReplyBytes = 8;
constexpr uint32_t kLevelBytes = 8;  // {u32 keyword (ignored), u32 level}
constexpr uint32_t kMaxLevel = 99;
constexpr uint32_t kLegacyBytes = 8;
constexpr uint32_t kLevelTableBytes = 400;

void put_u32(void* dst, size_t off, uint32_t v) { memcpy(static_cast<uint8_t*>(dst) + off, &v, 4); }

uint32_t get_u32(const void* src, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t*>(src) + off, 4);
  return v;
}

// The per-keyword ids on a generation with one keyword: keyword 0 is ids 4 and 7.
int32_t set_single_keyword_level(vok_stage2_struct* s, const EngineOps* ops, void* payload) {
  if (get_u32(payload, 0) != 0) return kStatusBadArgument;
  return ops->set(s, kParamLevel, payload, kLevelBytes);
}

int32_t get_single_keyword_level(vok_stage2_struct* s, const EngineOps* ops, void* reply, uint32_t* reply_len) {
  if (get_u32(reply, 0) != 0) return kStatusBadArgument;
  return ops->get(s, kParamLevel, reply, kLevelBytes, reply_len);
}

int32_t get_single_keyword_detections(vok_stage2_struct* s, const EngineOps* ops, void* reply, uint32_t capacity,
                                      uint32_t* reply_len) {
  constexpr uint32_t kOne = offsetof(dorn_v2_detections, keywords) + sizeof(dorn_v2_keyword_detection);
  if (capacity < kOne) return kStatusBadArgument;
  uint32_t rec[7] = {};  // word 1 = 0: levels, not raw scores
  uint32_t len = 0;
  int32_t st = ops->get(s, kParamDetection, rec, sizeof rec, &len);
  if (st != kStatusOk) return st;
  uint32_t level[2] = {0, 0};
  ops->get(s, kParamLevel, level, sizeof level, &len);
  dorn_v2_detections d;
  memset(&d, 0, kOne);
  d.count = 1;
  dorn_v2_keyword_detection& e = d.keywords[0];
  e.detected = rec[2];
  e.best_level = static_cast<int32_t>(rec[3]);
  e.start_frame = static_cast<int32_t>(rec[4]);
  e.detected_frame = static_cast<int32_t>(rec[5]);
  e.current_level = static_cast<int32_t>(rec[6]);
  e.threshold_level = static_cast<int32_t>(level[1]);
  memcpy(reply, &d, kOne);
  if (reply_len) *reply_len = kOne;
  return kStatusOk;
}

}  // namespace

int32_t vok_stage2_init(vok_stage2_struct** out, void*, void*, void*, void* blob, uint32_t len_bytes) {
  auto* s = static_cast<vok_stage2_struct*>(platform_alloc(sizeof(vok_stage2_struct)));
  if (s == nullptr) return kStatusFailure;
  s->model = blob;

  int32_t st = kStatusOk;
  if (blob == nullptr || len_bytes < kContainerHeaderBytes) {
    st = kStatusSizeMismatch;
  } else {
    ContainerHeader h;
    memcpy(&h, blob, sizeof h);
    // The magic chooses the engine. Every later call also checks the version; a blob whose
    // version no engine runs is refused here, rather than initialised into an instance whose
    // every call (end too) would fail and whose records could never be freed.
    const EngineOps* ops = engine_ops_for_magic(h.magic);
    if (ops == nullptr) {
      st = kStatusBadModel;
    } else if (engine_kind_of(blob) == EngineKind::kNone) {
      vok_log(kLogError, kTagQuill, "vok_stage2_init: model version %u is not one this module runs\n",
              static_cast<unsigned>(h.version));
      st = kStatusBadModel;
    } else if (h.model_size != len_bytes) {
      st = kStatusSizeMismatch;
    } else {
      st = ops->init(s, blob, len_bytes);
    }
  }
  if (st != kStatusOk) {
    free_vok_stage2_mem(s);
    return st;
  }
  if (out != nullptr) *out = s;
  return kStatusOk;
}

int32_t vok_stage2_process(vok_stage2_struct* s, void* reserved1, const int16_t* samples, void* reserved2,
                           uint32_t len_bytes) {
  if (s == nullptr) return kStatusFailure;
  const EngineOps* ops = engine_ops_of(s);
  if (ops == nullptr) return kStatusFailure;
  return ops->process(s, reserved1, samples, reserved2, len_bytes);
}

// Size rules come before the kind. Ids not handled here succeed without effect on a model
// of a known kind.
int32_t vok_stage2_set(vok_stage2_struct* s, uint32_t id, void* payload, uint32_t size) {
  if (s == nullptr) return kStatusFailure;
  const EngineOps* ops = engine_ops_of(s);
  switch (id) {
    case kParamLevel: {
      if (size != kLevelBytes || payload == nullptr) return kStatusBadArgument;
      uint32_t level = 0;
      memcpy(&level, static_cast<uint8_t*>(payload) + 4, 4);
      if (level > kMaxLevel) return kStatusBadArgument;
      break;
    }
    case kParamReset:
      if (size != 0) return kStatusBadArgument;
      break;
    case kParamLegacy:
      if (size != kLegacyBytes) return kStatusBadArgument;
      break;
    case kParamKeywordLevel: {
      if (size != kLevelBytes || payload == nullptr) return kStatusBadArgument;
      if (get_u32(payload, 4) > kMaxLevel) return kStatusBadArgument;
      if (ops == nullptr) return kStatusFailure;
      if (ops->kind != EngineKind::kVok5) return set_single_keyword_level(s, ops, payload);
      break;
    }
    default:
      return ops == nullptr ? kStatusFailure : kStatusOk;
  }
  if (ops == nullptr) return kStatusFailure;
  return ops->set(s, id, payload, size);
}

// As for set: capacity rules first, the version for every kind (even none), other ids not
// handled here succeed without effect on a model of a known kind.
int32_t vok_stage2_get(vok_stage2_struct* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len) {
  if (s == nullptr) return kStatusFailure;
  const EngineOps* ops = engine_ops_of(s);
  switch (id) {
    case kParamVersion:
      if (capacity != kVersionReplyBytes || reply == nullptr) return kStatusBadArgument;
      put_u32(reply, 0, 0);
      put_u32(reply, 4, kVersionReply);
      if (reply_len) *reply_len = kVersionReplyBytes;
      return kStatusOk;
    case kParamLevel:
      if (capacity != kLevelBytes || reply == nullptr) return kStatusBadArgument;
      break;
    case kParamDetection:
      break;  // each engine checks the capacity its record needs
    case kParamLevelTable:
      if (capacity != kLevelTableBytes) return kStatusBadArgument;
      break;
    case kParamKeywordLevel:
      if (capacity != kLevelBytes || reply == nullptr) return kStatusBadArgument;
      if (ops == nullptr) return kStatusFailure;
      if (ops->kind != EngineKind::kVok5) return get_single_keyword_level(s, ops, reply, reply_len);
      break;
    case kParamDetections:
      if (reply == nullptr) return kStatusBadArgument;
      if (ops == nullptr) return kStatusFailure;
      if (ops->kind != EngineKind::kVok5) return get_single_keyword_detections(s, ops, reply, capacity, reply_len);
      break;
    default:
      return ops == nullptr ? kStatusFailure : kStatusOk;
  }
  if (ops == nullptr) return kStatusFailure;
  return ops->get(s, id, reply, capacity, reply_len);
}

int32_t vok_stage2_get_req(uint32_t request, void* answer, uint32_t bits_per_sample, uint32_t reserved,
                           const void* format, uint32_t format_size) {
  return media_request(MediaFormat::kDispatcher, request, answer, bits_per_sample, reserved, format, format_size);
}

int32_t vok_stage2_end(vok_stage2_struct* s) {
  if (s == nullptr) return kStatusFailure;
  const EngineOps* ops = engine_ops_of(s);
  // A blob that no longer names an engine frees nothing.
  if (ops == nullptr) return kStatusFailure;
  return ops->end(s);
}

void free_vok_stage2_mem(vok_stage2_struct* s) {
  if (s == nullptr) return;
  void** owned[] = {
      &s->scratch.buffer,
      &s->buffer_feature,
      reinterpret_cast<void**>(&s->p_starting_frame),
      reinterpret_cast<void**>(&s->p_detected_frame),
      reinterpret_cast<void**>(&s->p_threshold_index),
      reinterpret_cast<void**>(&s->p_threshold_score),
      reinterpret_cast<void**>(&s->p_best_confidence),
      reinterpret_cast<void**>(&s->p_curr_confidence),
  };
  for (void** field : owned) {
    if (*field != nullptr) {
      platform_free(*field);
      *field = nullptr;
    }
  }
  s->feature = nullptr;
  platform_free(s);
}
