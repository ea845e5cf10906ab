// The engine table and each generation's row. The rows adapt the dispatcher's requests to the
// engine functions: the two older engines take them almost as they come, while the newest one
// needs the dispatcher's front-end state, per-keyword arrays and scratch buffer, allocated here
// at init.
#include "module/engine_table.h"

#include <cstring>

#include "engines/lyr3/lyr3.h"
#include "engines/param_ids.h"
#include "engines/status.h"
#include "engines/vok4/vok4.h"
#include "engines/vok5/vok5.h"
#include "module/vok_stage2_record.h"
#include "platform/alloc.h"
#include "platform/log.h"

namespace {

constexpr uint32_t kInfoCheckBytes = 512;
constexpr uint32_t kLevelReplyBytes = 8;
constexpr uint32_t kHostDetectionBytes = 28;

// Engine state address: the record right after the container header.
template <class T>
T* engine_state(const vok_stage2_struct* s) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(s->model) + kContainerHeaderBytes);
}

void put_u32(void* dst, size_t off, uint32_t v) { memcpy(static_cast<uint8_t*>(dst) + off, &v, 4); }

// Every generation ends the same way: the engine state lives in the blob, so releasing the
// dispatcher's own allocations is all there is to do.
int32_t end_release(vok_stage2_struct* s) {
  free_vok_stage2_mem(s);
  return kStatusOk;
}

// ---------------------------------------------------------------------------------------------
// LYR3: the legacy engine takes the requests as the dispatcher checked them.
// ---------------------------------------------------------------------------------------------

int32_t init_lyr3(vok_stage2_struct*, void* blob, uint32_t len_bytes) {
  // The engine reports where its state lies; the dispatcher keeps using blob + 16.
  Vok_V3* state = nullptr;
  return vok_v3_init(&state, nullptr, nullptr, nullptr, blob, len_bytes);
}

int32_t process_lyr3(vok_stage2_struct* s, void* reserved1, const int16_t* samples, void* reserved2,
                     uint32_t len_bytes) {
  return vok_v3_process(engine_state<Vok_V3>(s), reserved1, samples, reserved2, len_bytes);
}

int32_t set_lyr3(vok_stage2_struct* s, uint32_t id, void* payload, uint32_t size) {
  return vok_v3_set(engine_state<Vok_V3>(s), id, payload, size);
}

int32_t get_lyr3(vok_stage2_struct* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len) {
  return vok_v3_get(engine_state<Vok_V3>(s), id, reply, capacity, reply_len);
}

// ---------------------------------------------------------------------------------------------
// VOK4: the graph-model engine likewise, except that the legacy parameter is not its own.
// ---------------------------------------------------------------------------------------------

int32_t init_vok4(vok_stage2_struct*, void* blob, uint32_t len_bytes) {
  Vok_V4* state = nullptr;
  return vok_v4_init(&state, nullptr, nullptr, nullptr, blob, len_bytes);
}

int32_t process_vok4(vok_stage2_struct* s, void* reserved1, const int16_t* samples, void* reserved2,
                     uint32_t len_bytes) {
  return vok_v4_process(engine_state<Vok_V4>(s), reserved1, samples, reserved2, len_bytes);
}

int32_t set_vok4(vok_stage2_struct* s, uint32_t id, void* payload, uint32_t size) {
  if (id == kParamLegacy) return kStatusFailure;
  return vok_v4_set(engine_state<Vok_V4>(s), id, payload, size);
}

int32_t get_vok4(vok_stage2_struct* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len) {
  return vok_v4_get(engine_state<Vok_V4>(s), id, reply, capacity, reply_len);
}

// ---------------------------------------------------------------------------------------------
// VOK5: the newest engine, with its front end run by the dispatcher's feature state.
// ---------------------------------------------------------------------------------------------

// Back to the state right after init, keeping the threshold levels.
int32_t reset_vok5(vok_stage2_struct* s) {
  vok5_feature_reinit(s->feature);
  return vok5_network_reinit(engine_state<Vok5_network>(s));
}

// Front-end state, engine, per-keyword arrays, model-information check, default level,
// scratch buffer, then a reset.
int32_t init_vok5(vok_stage2_struct* s, void* blob, uint32_t len_bytes) {
  void* feature = platform_alloc(sizeof(Vok_feature));
  if (feature == nullptr) {
    vok_log(kLogError, kTagDispatch, "\nvok_stage2_init: vok5 buffer_feature malloc failed");
    return kStatusFailure;
  }
  s->buffer_feature = feature;
  s->feature = static_cast<Vok_feature*>(feature);
  vok5_feature_reinit(s->feature);

  Vok5_network* net = nullptr;
  int32_t st = vok5_network_init(&net, nullptr, nullptr, nullptr, blob, len_bytes);
  if (st != kStatusOk) {
    vok_log(kLogError, kTagDispatch, "vok_stage2_init: failed in vok5_network_init");
    return st;
  }

  // One entry per keyword of the model (its count was checked to be 1..8 by the engine).
  const size_t n = static_cast<size_t>(net->keyword_count);
  struct Slot {
    void** field;
    size_t elem;
    const char* message;
  };
  const Slot slots[] = {
      {reinterpret_cast<void**>(&s->p_starting_frame), sizeof(int32_t),
       "\nvok_stage2_init: vok5 p_starting_frame malloc failed"},
      {reinterpret_cast<void**>(&s->p_detected_frame), sizeof(int32_t),
       "\nvok_stage2_init: vok5 p_detected_frame malloc failed"},
      {reinterpret_cast<void**>(&s->p_threshold_index), sizeof(int32_t),
       "\nvok_stage2_init: vok5 p_threshold_index malloc failed"},
      {reinterpret_cast<void**>(&s->p_threshold_score), sizeof(float),
       "\nvok_stage2_init: vok5 p_threshold_score malloc failed"},
      {reinterpret_cast<void**>(&s->p_best_confidence), sizeof(float),
       "\nvok_stage2_init: vok5 p_best_confidence malloc failed"},
      {reinterpret_cast<void**>(&s->p_curr_confidence), sizeof(float),
       "\nvok_stage2_init: vok5 p_curr_confidence malloc failed"},
  };
  for (const Slot& slot : slots) {
    *slot.field = platform_alloc(n * slot.elem);
    if (*slot.field == nullptr) {
      vok_log(kLogError, kTagDispatch, "%s", slot.message);
      return kStatusFailure;
    }
  }
  net->p_starting_frame = s->p_starting_frame;
  net->p_detected_frame = s->p_detected_frame;
  net->p_threshold_index = s->p_threshold_index;
  net->p_threshold_score = s->p_threshold_score;
  net->p_best_confidence = s->p_best_confidence;
  net->p_curr_confidence = s->p_curr_confidence;

  // The model information must fit the 512 bytes a host is promised; the copy is discarded.
  char info[kInfoCheckBytes];
  Vok5InfoRequest req = {nullptr, info, static_cast<int32_t>(sizeof info), 0};
  uint32_t info_len = 0;
  st = vok5_get(net, kParamModelInfo, &req, sizeof req, &info_len);
  if (st != kStatusOk) {
    vok_log(kLogError, kTagDispatch, "vok_stage2_init: failed in vok5_get_info");
    return st;
  }

  // Every keyword starts at the default level (keyword 0 is the one the host's id 4 sets).
  for (int32_t k = 0; k < net->keyword_count; ++k) {
    uint32_t level_payload[2] = {static_cast<uint32_t>(k), kVok5DefaultLevel};
    vok5_set(net, kParamLevel, level_payload, sizeof level_payload);
  }

  // The reply names the network's current scratch region too, which may lie inside the blob:
  // only a buffer allocated here is kept in the record (and freed at end).
  st = vok5_get(net, kParamScratch, &s->scratch, sizeof s->scratch, nullptr);
  s->scratch.buffer = nullptr;
  if (st == kStatusOk && s->scratch.size_bytes > kVok5MaxScratchBytes) {
    vok_log(kLogError, kTagDispatch, "\nvok_stage2_init: vok5 scratch size %u is above the limit of %u bytes",
            s->scratch.size_bytes, kVok5MaxScratchBytes);
    return kStatusFailure;
  }
  if (st == kStatusOk && s->scratch.size_bytes != 0) {
    s->scratch.buffer = platform_alloc(s->scratch.size_bytes);
    if (s->scratch.buffer == nullptr) {
      vok_log(kLogError, kTagDispatch, "\nvok_stage2_init: vok5 scratch malloc failed");
      return kStatusFailure;
    }
    if (vok5_set(net, kParamScratch, &s->scratch, sizeof s->scratch) != kStatusOk) {
      vok_log(kLogError, kTagDispatch, "\nvok_stage2_init: failed in vok5_set_scratch_mem");
      return kStatusFailure;
    }
  }
  // Start exactly as after a reset, now that the scratch buffer is in place.
  return reset_vok5(s);
}

int32_t process_vok5(vok_stage2_struct* s, void*, const int16_t* samples, void*, uint32_t len_bytes) {
  return vok5_process(s->feature, engine_state<Vok5_network>(s), samples, samples, len_bytes, len_bytes);
}

int32_t set_vok5(vok_stage2_struct* s, uint32_t id, void* payload, uint32_t) {
  switch (id) {
    case kParamLevel: {
      // The host's first word is ignored: the dispatcher always sets keyword 0.
      uint32_t level = 0;
      memcpy(&level, static_cast<uint8_t*>(payload) + 4, 4);
      uint32_t rec[2] = {0, level};
      return vok5_set(engine_state<Vok5_network>(s), kParamLevel, rec, sizeof rec);
    }
    case kParamReset:
      return reset_vok5(s);
    case kParamLegacy:
      return kStatusBadArgument;  // the legacy engine's parameter has no meaning here
    case kParamKeywordLevel:
      return vok5_set(engine_state<Vok5_network>(s), kParamKeywordLevel, payload, kLevelReplyBytes);
    default:
      return kStatusFailure;      // not routed here
  }
}

int32_t get_vok5(vok_stage2_struct* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len) {
  switch (id) {
    case kParamLevel:
      put_u32(reply, 4, static_cast<uint32_t>(s->p_threshold_index[0]));
      if (reply_len) *reply_len = kLevelReplyBytes;
      return kStatusOk;
    case kParamDetection: {
      // The host's buffer receives words at bytes 8 to 27: refuse a smaller one.
      if (reply == nullptr || capacity < kHostDetectionBytes) return kStatusBadArgument;
      uint8_t rec[kVok5DetectionBytes] = {};
      int32_t st = vok5_get(engine_state<Vok5_network>(s), kParamDetection, rec, sizeof rec, reply_len);
      auto* host = static_cast<uint8_t*>(reply);
      memcpy(host + 8, rec + 4, 4);     // detected flag
      memcpy(host + 12, rec + 228, 4);  // level of the best confidence
      memcpy(host + 16, rec + 36, 4);   // starting frame
      memcpy(host + 20, rec + 68, 4);   // detected frame
      memcpy(host + 24, rec + 164, 4);  // level of the current confidence
      return st;
    }
    case kParamLevelTable:
      return kStatusBadArgument;  // thresholds come from per-keyword anchors, not a table
    case kParamKeywordLevel:
    case kParamDetections:
      return vok5_get(engine_state<Vok5_network>(s), id, reply, capacity, reply_len);
    default:
      return kStatusFailure;      // not routed here
  }
}

// ---------------------------------------------------------------------------------------------

constexpr EngineOps kEngineTable[] = {
    {EngineKind::kLyr3, kMagicLyr3, init_lyr3, process_lyr3, set_lyr3, get_lyr3, end_release},
    {EngineKind::kVok4, kMagicVok4, init_vok4, process_vok4, set_vok4, get_vok4, end_release},
    {EngineKind::kVok5, kMagicVok5, init_vok5, process_vok5, set_vok5, get_vok5, end_release},
};

}  // namespace

const EngineOps* engine_ops_for_kind(EngineKind kind) {
  for (const EngineOps& row : kEngineTable)
    if (row.kind == kind) return &row;
  return nullptr;
}

const EngineOps* engine_ops_for_magic(uint32_t magic) {
  for (const EngineOps& row : kEngineTable)
    if (row.magic == magic) return &row;
  return nullptr;
}

const EngineOps* engine_ops_of(const vok_stage2_struct* s) {
  return s->model == nullptr ? nullptr : engine_ops_for_kind(engine_kind_of(s->model));
}
