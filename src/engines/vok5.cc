// Newest engine, network side. Init validates the container and the engine record; the
// network load, the per-frame decision and the parameter set follow with the runtime.
#include "engines/vok5.h"

#include "engines/container.h"
#include "platform/log.h"

int32_t vok5_network_init(Vok5_network** state, void*, void*, void*, void* blob, uint32_t len_bytes) {
  (void)state;
  int32_t st = container_check({kMagicVok5, kVok5RecordBytes, "Vok5_network"}, blob, len_bytes);
  if (st != 0) return st;
  // The record's per-keyword tables (anchors, and the dispatcher's arrays) hold 8 keywords.
  const auto* rec = reinterpret_cast<const Vok5_network*>(static_cast<const uint8_t*>(blob) + kContainerHeaderBytes);
  if (rec->keyword_count < 1 || rec->keyword_count > kVok5MaxKeywords) {
    vok_log(kLogError, kTagQuill, "keyword count %d is outside 1 to %d\n", rec->keyword_count, kVok5MaxKeywords);
    return 6;
  }
  // TODO(network loader): load the current-revision network here; refused until it exists.
  vok_log(kLogError, kTagQuill, "Error in network_load\n");
  return 6;
}

int32_t vok5_network_reinit(Vok5_network* s) { return s ? 0 : 1; }
int32_t vok5_process(Vok_feature* f, Vok5_network*, const void*, const int16_t*, uint32_t, uint32_t) {
  return f ? 2 : 1;
}
int32_t vok5_network_process(Vok5_network* s, const void*, const float*, uint32_t, uint32_t) {
  return s ? 2 : 1;
}
int32_t vok5_set(Vok5_network*, uint32_t, void*, uint32_t) { return 1; }
int32_t vok5_get(Vok5_network*, uint32_t, void*, uint32_t, uint32_t*) { return 1; }
