// Host entry points: the two exported functions and the six-entry operation table. Each
// operation checks pointers, unpacks the host's descriptors, calls the dispatcher and folds
// its status into the host's 0 (success), 1 (failure) or 4 (unsupported).
#include "vok/dorn_v2.h"

#include "platform/log.h"
#include "vok/vok_stage2.h"

namespace {

uint32_t op_process(dorn_v2_module* self, dorn_v2_stream** input, dorn_v2_stream** output);
uint32_t op_end(dorn_v2_module* self);
uint32_t op_set_param(dorn_v2_module* self, uint32_t id, void* port_info, dorn_v2_buffer* payload);
uint32_t op_get_param(dorn_v2_module* self, uint32_t id, void* port_info, dorn_v2_buffer* payload);
uint32_t op_properties(dorn_v2_module*, dorn_v2_property_list*) { return 4; }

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
    return 1;
  }
  if (self->stage2 == nullptr) {
    log_error("%s: vok_stage2_struct is NULL", kName);
    return 1;
  }
  for (uint32_t i = 0; i < stream->num_buffers; ++i) {
    const dorn_v2_buffer& b = stream->buffers[i];
    // The dispatcher re-reads the engine from the blob for every buffer.
    int32_t result = vok_stage2_process(stage2_of(self), b.data, static_cast<const int16_t*>(b.data), b.data,
                                        b.actual_len);
    if (result != 0 && result != 2 && result != 3) {
      log_error("%s: vok_stage2_process failed, result = %d", kName, result);
      return 1;
    }
  }
  return 0;
}

uint32_t op_end(dorn_v2_module* self) {
  static const char kName[] = "dorn_v2_end";
  log_trace("%s: Enter", kName);
  if (self == nullptr) {
    log_error("%s: Received bad property pointer", kName);
    return 1;
  }
  if (self->stage2 == nullptr) {
    log_error("%s: vok_stage2_struct is NULL", kName);
    return 1;
  }
  int32_t st = vok_stage2_end(stage2_of(self));
  // Once the record is released, every later call through the table finds no record and
  // fails instead of touching freed memory. A failed end freed nothing and keeps it.
  if (st == 0) self->stage2 = nullptr;
  if (st != 0) {
    log_error("%s: vok stage2 end status = %d", kName, 1);
    log_trace("%s: Exit", kName);
    return 1;
  }
  log_trace("%s: Exit", kName);
  return 0;
}

uint32_t op_set_param(dorn_v2_module* self, uint32_t id, void*, dorn_v2_buffer* payload) {
  static const char kName[] = "dorn_v2_set_param";
  log_trace("%s: Enter: [%d]", kName, static_cast<int>(id));
  if (self == nullptr || (payload == nullptr && id != 5)) {
    log_error("%s: Received bad property pointer", kName);
    return 1;
  }
  // Reset takes no payload whatever the host passed; the others pass the maximum length.
  int32_t st = id == 5 ? vok_stage2_set(stage2_of(self), 5, nullptr, 0)
                       : vok_stage2_set(stage2_of(self), id, payload->data, payload->max_len);
  if (st != 0) {
    log_error("%s: vok set param failed status = %d and param_id = %d", kName, st, static_cast<int>(id));
    log_trace("%s: Exit", kName);
    return 1;
  }
  log_trace("%s: Exit", kName);
  return 0;
}

uint32_t op_get_param(dorn_v2_module* self, uint32_t id, void*, dorn_v2_buffer* payload) {
  static const char kName[] = "dorn_v2_get_param";
  log_trace("%s: Enter: [%d]", kName, static_cast<int>(id));
  if (self == nullptr || payload == nullptr) {
    log_error("%s: Received bad property pointer for param_id property, 0x%d", kName, static_cast<int>(id));
    return 1;
  }
  int32_t st = 4;
  if (id == 1 || id == 4 || id == 7 || id == 10) {
    st = vok_stage2_get(stage2_of(self), id, payload->data, payload->max_len, &payload->actual_len);
  } else {
    log_error("%s: unexpected param_id = %d", kName, static_cast<int>(id));
  }
  if (st != 0) {
    log_error("%s: vok stage2 get param status = %d and param_id = %d", kName, st, static_cast<int>(id));
    log_trace("%s: Exit", kName);
    return 1;
  }
  log_trace("%s: Exit", kName);
  return 0;
}

}  // namespace

uint32_t dorn_v2_get_static_properties(dorn_v2_property_list*, dorn_v2_property_list*) { return 4; }

uint32_t dorn_v2_init(dorn_v2_module* self, dorn_v2_property_list* props) {
  static const char kName[] = "dorn_v2_init";
  log_trace("%s: Enter", kName);
  if (self == nullptr || props == nullptr) {
    log_error("%s: Received bad pointer", kName);
    return 1;
  }
  self->vtbl = &kVtbl;
  // The host need not have zeroed the instance: until init succeeds there is no record.
  self->stage2 = nullptr;
  // An empty list has no first property to read.
  if (props->count < 1 || props->props == nullptr) {
    log_error("%s: Received bad pointer", kName);
    return 1;
  }
  const dorn_v2_property& p = props->props[0];
  if (p.id != DORN_V2_PROPERTY_MODEL) {
    log_error("%s: Received bad property id", kName);
    return 1;
  }
  vok_stage2_struct* s = nullptr;
  int32_t st = vok_stage2_init(&s, nullptr, nullptr, nullptr, p.payload.data, p.payload.actual_len);
  if (st != 0) {
    log_error("%s: vok_stage2_init FAILED %d", kName, st);
    return 1;
  }
  self->stage2 = s;
  log_trace("%s: Exit", kName);
  return 0;
}
