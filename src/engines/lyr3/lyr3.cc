// Legacy engine. Until the legacy runtime is in, init validates the container and refuses at
// the network step; the other operations have no state to act on.
#include "engines/lyr3/lyr3.h"

#include "engines/container.h"
#include "engines/status.h"
#include "platform/log.h"

int32_t vok_v3_init(Vok_V3** state, void*, void*, void*, void* blob, uint32_t len_bytes) {
  (void)state;
  int32_t st = container_check({kMagicLyr3, kVokV3RecordBytes, "Vok_V3"}, blob, len_bytes);
  if (st != kStatusOk) return st;
  // TODO(legacy runtime): build the v1 records here; refused until they exist.
  vok_log(kLogError, kTagQuill, "Error in network_new_v1\n");
  return kStatusBadModel;
}

int32_t vok_v3_process(Vok_V3* s, void*, const int16_t*, void*, uint32_t) {
  return s ? kStatusNoDecision : kStatusFailure;
}
int32_t vok_v3_set(Vok_V3*, uint32_t, void*, uint32_t) { return kStatusFailure; }
int32_t vok_v3_get(Vok_V3*, uint32_t, void*, uint32_t, uint32_t*) { return kStatusFailure; }
