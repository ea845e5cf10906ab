// Graph-model engine. Until the revision-2.1 network loader is in, init validates the
// container and refuses at the network step; the other operations have no state to act on.
#include "engines/vok4/vok4.h"

#include "engines/container.h"
#include "engines/status.h"
#include "platform/log.h"

int32_t vok_v4_init(Vok_V4** state, void*, void*, void*, void* blob, uint32_t len_bytes) {
  (void)state;
  int32_t st = container_check({kMagicVok4, kVokV4RecordBytes, "Vok_V4"}, blob, len_bytes);
  if (st != kStatusOk) return st;
  // TODO(network loader): load the revision-2.1 network here; refused until it exists.
  vok_log(kLogError, kTagQuill, "Error in network_load_v2p1\n");
  return kStatusBadModel;
}

int32_t vok_v4_process(Vok_V4* s, void*, const int16_t*, void*, uint32_t) {
  return s ? kStatusNoDecision : kStatusFailure;
}
int32_t vok_v4_set(Vok_V4*, uint32_t, void*, uint32_t) { return kStatusFailure; }
int32_t vok_v4_get(Vok_V4*, uint32_t, void*, uint32_t, uint32_t*) { return kStatusFailure; }
