// Host entry points: the two exported functions and the six-entry operation table. Each
// operation checks pointers, unpacks the host's descriptors, calls the dispatcher and folds
// its status into the host's 0 (success), 1 (failure) or 4 (unsupported).
#include "vok/dorn_v2.h"

#include "engines/status.h"
#include "module/status.h"
#include "platform/log.h"
#include "vok/vok_stage2.h"

namespace {

uint32_t op_process(dorn_v2_module* self, dorn_v2_stream** input, dorn_v2_stream** output);
uint32_t op_end(dorn_v2_module* self);
uint32_t op_set_param(dorn_v2_module* self, uint32_t id, void* port_info, dorn_v2_buffer* payload);
uint32_t op_get_param(dorn_v2_module* self, uint32_t id, void* port_info, dorn_v2_buffer* payload);
uint32_t op_properties(dorn_v2_module*, dorn_v2_property_list*) { return host_code(HostStatus::kUnsupported); }

constexpr dorn_v2_vtbl kVtbl = {op_process, op_end, op_set_param, op_get_param, op_properties, op_properties};

template <class... A>
void log_error(const char* fmt, A... args) {
  vok_log(kLogError, kTagEntry, fmt, args...);
}
template <class... A>
void log_trace(const char* fmt, A... args) {
  vok_log(kLogDebug, kTagEntry, fmt, args...);
}

vok_stage2_struct* stage2_of(dorn_v2_module* self) { return static_cast<vok_stage2_struct*>(self->stage2); }

uint32_t op_process(dorn_v2_module* self, dorn_v2_stream** input, dorn_v2_stream**) {
  static const char kName[] = "dorn_v2_process";
  // A null stream, or buffers missing behind a non-zero count, is as bad as a null array.
  dorn_v2_stream* stream = input ? input[0] : nullptr;
  if (self == nullptr || stream == nullptr || (stream->num_buffers != 0 && stream->buffers == nullptr)) {
    log_error("%s: Received bad property pointer", kName);
    return host_code(HostStatus::kFailure);
  }
  if (self->stage2 == nullptr) {
    log_error("%s: vok_stage2_struct is NULL", kName);
    return host_code(HostStatus::kFailure);
  }
  for (uint32_t i = 0; i < stream->num_buffers; ++i) {
    const dorn_v2_buffer& b = stream->buffers[i];
    // The dispatcher re-reads the engine from the blob for every buffer.
    int32_t result = vok_stage2_process(stage2_of(self), b.data, static_cast<const int16_t*>(b.data), b.data,
                                        b.actual_len);
    // Nothing to report, no decision yet and a detection all go on to the next buffer.
    if (result != kStatusOk && result != kStatusNoDecision && result != kStatusDetected) {
      log_error("%s: vok_stage2_process failed, result = %d", kName, result);
      return host_code(HostStatus::kFailure);
    }
  }
  return host_code(HostStatus::kSuccess);
}

uint32_t op_end(dorn_v2_module* self) {
  static const char kName[] = "dorn_v2_end";
  log_trace("%s: Enter", kName);
  if (self == nullptr) {
    log_error("%s: Received bad property pointer", kName);
    return host_code(HostStatus::kFailure);
  }
  if (self->stage2 == nullptr) {
    log_error("%s: vok_stage2_struct is NULL", kName);
    return host_code(HostStatus::kFailure);
  }
  int32_t st = vok_stage2_end(stage2_of(self));
  // Once the record is released, every later call through the table finds no record and
  // fails instead of touching freed memory. A failed end freed nothing and keeps it.
  if (st == kStatusOk) self->stage2 = nullptr;
  if (st != kStatusOk) {
    log_error("%s: vok stage2 end status = %d", kName, static_cast<int>(kStatusFailure));
    log_trace("%s: Exit", kName);
    return host_code(HostStatus::kFailure);
  }
  log_trace("%s: Exit", kName);
  return host_code(HostStatus::kSuccess);
}

uint32_t op_set_param(dorn_v2_module* self, uint32_t id, void*, dorn_v2_buffer* payload) {
  static const char kName[] = "dorn_v2_set_param";
  log_trace("%s: Enter: [%d]", kName, static_cast<int>(id));
  if (self == nullptr || (payload == nullptr && id != DORN_V2_PARAM_RESET)) {
    log_error("%s: Received bad property pointer", kName);
    return host_code(HostStatus::kFailure);
  }
  // Reset takes no payload whatever the host passed; the others pass the maximum length.
  int32_t st = id == DORN_V2_PARAM_RESET
                   ? vok_stage2_set(stage2_of(self), DORN_V2_PARAM_RESET, nullptr, 0)
                   : vok_stage2_set(stage2_of(self), id, payload->data, payload->max_len);
  if (st != kStatusOk) {
    log_error("%s: vok set param failed status = %d and param_id = %d", kName, st, static_cast<int>(id));
    log_trace("%s: Exit", kName);
    return host_code(HostStatus::kFailure);
  }
  log_trace("%s: Exit", kName);
  return host_code(HostStatus::kSuccess);
}

uint32_t op_get_param(dorn_v2_module* self, uint32_t id, void*, dorn_v2_buffer* payload) {
  static const char kName[] = "dorn_v2_get_param";
  log_trace("%s: Enter: [%d]", kName, static_cast<int>(id));
  if (self == nullptr || payload == nullptr) {
    log_error("%s: Received bad property pointer for param_id property, 0x%d", kName, static_cast<int>(id));
    return host_code(HostStatus::kFailure);
  }
  // Only these ids reach the dispatcher (the four of every generation and the two per-keyword
  // ones); any other is refused here as a bad argument.
  int32_t st = kStatusBadArgument;
  if (id == DORN_V2_PARAM_VERSION || id == DORN_V2_PARAM_LEVEL || id == DORN_V2_PARAM_DETECTION ||
      id == DORN_V2_PARAM_LEVEL_TABLE || id == DORN_V2_PARAM_KEYWORD_LEVEL || id == DORN_V2_PARAM_DETECTIONS) {
    st = vok_stage2_get(stage2_of(self), id, payload->data, payload->max_len, &payload->actual_len);
  } else {
    log_error("%s: unexpected param_id = %d", kName, static_cast<int>(id));
  }
  if (st != kStatusOk) {
    log_error("%s: vok stage2 get param status = %d and param_id = %d", kName, st, static_cast<int>(id));
    log_trace("%s: Exit", kName);
    return host_code(HostStatus::kFailure);
  }
  log_trace("%s: Exit", kName);
  return host_code(HostStatus::kSuccess);
}

}  // namespace

uint32_t dorn_v2_get_static_properties(dorn_v2_property_list*, dorn_v2_property_list*) {
  return host_code(HostStatus::kUnsupported);
}

uint32_t dorn_v2_init(dorn_v2_module* self, dorn_v2_property_list* props) {
  static const char kName[] = "dorn_v2_init";
  log_trace("%s: Enter", kName);
  if (self == nullptr || props == nullptr) {
    log_error("%s: Received bad pointer", kName);
    return host_code(HostStatus::kFailure);
  }
  self->vtbl = &kVtbl;
  // The host need not have zeroed the instance: until init succeeds there is no record.
  self->stage2 = nullptr;
  // An empty list has no first property to read.
  if (props->count < 1 || props->props == nullptr) {
    log_error("%s: Received bad pointer", kName);
    return host_code(HostStatus::kFailure);
  }
  const dorn_v2_property& p = props->props[0];
  if (p.id != DORN_V2_PROPERTY_MODEL) {
    log_error("%s: Received bad property id", kName);
    return host_code(HostStatus::kFailure);
  }
  vok_stage2_struct* s = nullptr;
  int32_t st = vok_stage2_init(&s, nullptr, nullptr, nullptr, p.payload.data, p.payload.actual_len);
  if (st != kStatusOk) {
    log_error("%s: vok_stage2_init FAILED %d", kName, st);
    return host_code(HostStatus::kFailure);
  }
  self->stage2 = s;
  log_trace("%s: Exit", kName);
  return host_code(HostStatus::kSuccess);
}
