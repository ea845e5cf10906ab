// Stage-2 dispatcher: recognises the model generation at init, allocates the newest engine's
// front-end state, per-keyword arrays and scratch buffer, and routes every later call to the
// engine the blob names. The kind is recomputed from the blob on every call.
#include <cstring>

#include "engines/container.h"
#include "engines/media.h"
#include "engines/vok5/vok5.h"
#include "engines/lyr3/lyr3.h"
#include "engines/vok4/vok4.h"
#include "module/vok_stage2_record.h"
#include "platform/alloc.h"
#include "platform/log.h"

namespace {

constexpr uint32_t kVersionReply = 0x05010203;
constexpr uint32_t kInfoCheckBytes = 512;
constexpr uint32_t kHostDetectionBytes = 28;

EngineKind kind_of(const vok_stage2_struct* s) {
  return s->model == nullptr ? EngineKind::kNone : engine_kind_of(s->model);
}

// Engine state address: the record right after the container header.
template <class T>
T* engine_state(const vok_stage2_struct* s) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(s->model) + kContainerHeaderBytes);
}

void put_u32(void* dst, size_t off, uint32_t v) { memcpy(static_cast<uint8_t*>(dst) + off, &v, 4); }

// The two older engines take set and get requests as the dispatcher checked them; a blob
// that names neither (nor the newest) fails with 1.
int32_t set_older(const vok_stage2_struct* s, EngineKind kind, uint32_t id, void* payload, uint32_t size) {
  if (kind == EngineKind::kLyr3) return vok_v3_set(engine_state<Vok_V3>(s), id, payload, size);
  if (kind == EngineKind::kVok4) return vok_v4_set(engine_state<Vok_V4>(s), id, payload, size);
  return 1;
}

int32_t get_older(const vok_stage2_struct* s, EngineKind kind, uint32_t id, void* reply, uint32_t capacity,
                  uint32_t* reply_len) {
  if (kind == EngineKind::kLyr3) return vok_v3_get(engine_state<Vok_V3>(s), id, reply, capacity, reply_len);
  if (kind == EngineKind::kVok4) return vok_v4_get(engine_state<Vok_V4>(s), id, reply, capacity, reply_len);
  return 1;
}

// Init of a VOK5 model: front-end state, engine, per-keyword arrays, model-information check,
// default level, scratch buffer, then a reset. The caller releases `s` on failure.
int32_t init_vok5(vok_stage2_struct* s, void* blob, uint32_t len_bytes) {
  void* feature = platform_alloc(sizeof(Vok_feature));
  if (feature == nullptr) {
    vok_log(kLogError, kTagDispatch, "\nvok_stage2_init: vok5 buffer_feature malloc failed");
    return 1;
  }
  s->buffer_feature = feature;
  s->feature = static_cast<Vok_feature*>(feature);
  vok5_feature_reinit(s->feature);

  Vok5_network* net = nullptr;
  int32_t st = vok5_network_init(&net, nullptr, nullptr, nullptr, blob, len_bytes);
  if (st != 0) {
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
      return 1;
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
  st = vok5_get(net, 11, &req, sizeof req, &info_len);
  if (st != 0) {
    vok_log(kLogError, kTagDispatch, "vok_stage2_init: failed in vok5_get_info");
    return st;
  }

  uint32_t level_payload[2] = {0, kVok5DefaultLevel};
  vok5_set(net, 4, level_payload, sizeof level_payload);

  // The reply names the network's current scratch region too, which may lie inside the blob:
  // only a buffer allocated here is kept in the record (and freed at end).
  st = vok5_get(net, 3, &s->scratch, sizeof s->scratch, nullptr);
  s->scratch.buffer = nullptr;
  if (st == 0 && s->scratch.size_bytes > kVok5MaxScratchBytes) {
    vok_log(kLogError, kTagDispatch, "\nvok_stage2_init: vok5 scratch size %u is above the limit of %u bytes",
            s->scratch.size_bytes, kVok5MaxScratchBytes);
    return 1;
  }
  if (st == 0 && s->scratch.size_bytes != 0) {
    s->scratch.buffer = platform_alloc(s->scratch.size_bytes);
    if (s->scratch.buffer == nullptr) {
      vok_log(kLogError, kTagDispatch, "\nvok_stage2_init: vok5 scratch malloc failed");
      return 1;
    }
    if (vok5_set(net, 3, &s->scratch, sizeof s->scratch) != 0) {
      vok_log(kLogError, kTagDispatch, "\nvok_stage2_init: failed in vok5_set_scratch_mem");
      return 1;
    }
  }
  // Start exactly as after a reset, now that the scratch buffer is in place.
  return vok_stage2_set(s, 5, nullptr, 0);
}

}  // namespace

int32_t vok_stage2_init(vok_stage2_struct** out, void*, void*, void*, void* blob, uint32_t len_bytes) {
  auto* s = static_cast<vok_stage2_struct*>(platform_alloc(sizeof(vok_stage2_struct)));
  if (s == nullptr) return 1;
  s->model = blob;

  int32_t st = 0;
  if (blob == nullptr || len_bytes < kContainerHeaderBytes) {
    st = 5;
  } else {
    ContainerHeader h;
    memcpy(&h, blob, sizeof h);
    if (h.magic != kMagicVok4 && h.magic != kMagicVok5 && h.magic != kMagicLyr3) {
      st = 6;
    } else if (h.model_size != len_bytes) {
      st = 5;
    } else if (h.magic == kMagicLyr3) {
      Vok_V3* state = nullptr;
      st = vok_v3_init(&state, nullptr, nullptr, nullptr, blob, len_bytes);
    } else if (h.magic == kMagicVok4) {
      Vok_V4* state = nullptr;
      st = vok_v4_init(&state, nullptr, nullptr, nullptr, blob, len_bytes);
    } else {
      st = init_vok5(s, blob, len_bytes);
    }
  }
  if (st != 0) {
    free_vok_stage2_mem(s);
    return st;
  }
  if (out != nullptr) *out = s;
  return 0;
}

int32_t vok_stage2_process(vok_stage2_struct* s, void* reserved1, const int16_t* samples, void* reserved2,
                           uint32_t len_bytes) {
  if (s == nullptr) return 1;
  switch (kind_of(s)) {
    case EngineKind::kLyr3:
      return vok_v3_process(engine_state<Vok_V3>(s), reserved1, samples, reserved2, len_bytes);
    case EngineKind::kVok4:
      return vok_v4_process(engine_state<Vok_V4>(s), reserved1, samples, reserved2, len_bytes);
    case EngineKind::kVok5:
      return vok5_process(s->feature, engine_state<Vok5_network>(s), samples, samples, len_bytes, len_bytes);
    case EngineKind::kNone:
      break;
  }
  return 1;
}

int32_t vok_stage2_set(vok_stage2_struct* s, uint32_t id, void* payload, uint32_t size) {
  if (s == nullptr) return 1;
  const EngineKind kind = kind_of(s);
  switch (id) {
    case 4: {
      if (size != 8 || payload == nullptr) return 4;
      uint32_t level = 0;
      memcpy(&level, static_cast<uint8_t*>(payload) + 4, 4);
      if (level > 99) return 4;
      if (kind == EngineKind::kVok5) {
        // The host's first word is ignored: the dispatcher always sets keyword 0.
        uint32_t rec[2] = {0, level};
        return vok5_set(engine_state<Vok5_network>(s), 4, rec, sizeof rec);
      }
      return set_older(s, kind, 4, payload, 8);
    }
    case 5:
      if (size != 0) return 4;
      if (kind == EngineKind::kVok5) {
        vok5_feature_reinit(s->feature);
        return vok5_network_reinit(engine_state<Vok5_network>(s));
      }
      return set_older(s, kind, 5, payload, 0);
    case 9:
      if (size != 8) return 4;
      if (kind == EngineKind::kVok5) return 4;
      return kind == EngineKind::kLyr3 ? set_older(s, kind, 9, payload, 8) : 1;
    default:
      return kind == EngineKind::kNone ? 1 : 0;
  }
}

int32_t vok_stage2_get(vok_stage2_struct* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len) {
  if (s == nullptr) return 1;
  const EngineKind kind = kind_of(s);
  switch (id) {
    case 1:
      if (capacity != 8 || reply == nullptr) return 4;
      put_u32(reply, 0, 0);
      put_u32(reply, 4, kVersionReply);
      if (reply_len) *reply_len = 8;
      return 0;
    case 4:
      if (capacity != 8 || reply == nullptr) return 4;
      if (kind == EngineKind::kVok5) {
        put_u32(reply, 4, static_cast<uint32_t>(s->p_threshold_index[0]));
        if (reply_len) *reply_len = 8;
        return 0;
      }
      return get_older(s, kind, 4, reply, 8, reply_len);
    case 7:
      if (kind == EngineKind::kVok5) {
        // The host's buffer receives words at bytes 8 to 27: refuse a smaller one.
        if (reply == nullptr || capacity < kHostDetectionBytes) return 4;
        uint8_t rec[kVok5DetectionBytes] = {};
        int32_t st = vok5_get(engine_state<Vok5_network>(s), 7, rec, sizeof rec, reply_len);
        auto* host = static_cast<uint8_t*>(reply);
        memcpy(host + 8, rec + 4, 4);     // detected flag
        memcpy(host + 12, rec + 228, 4);  // level of the best confidence
        memcpy(host + 16, rec + 36, 4);   // starting frame
        memcpy(host + 20, rec + 68, 4);   // detected frame
        memcpy(host + 24, rec + 164, 4);  // level of the current confidence
        return st;
      }
      return get_older(s, kind, 7, reply, capacity, reply_len);
    case 10:
      if (capacity != 400) return 4;
      if (kind == EngineKind::kVok5) return 4;
      return get_older(s, kind, 10, reply, 400, reply_len);
    default:
      return kind == EngineKind::kNone ? 1 : 0;
  }
}

int32_t vok_stage2_get_req(uint32_t request, void* answer, uint32_t bits_per_sample, uint32_t reserved,
                           const void* format, uint32_t format_size) {
  return media_request(MediaFormat::kDispatcher, request, answer, bits_per_sample, reserved, format, format_size);
}

int32_t vok_stage2_end(vok_stage2_struct* s) {
  if (s == nullptr || kind_of(s) == EngineKind::kNone) return 1;
  free_vok_stage2_mem(s);
  return 0;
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
