// The dispatcher's engine table: one row per model generation with the operations through
// which the dispatcher initialises, feeds, configures, queries and ends that generation's
// engine. vok_stage2.cc makes every check that does not depend on the engine, looks the row
// up (by the container magic at init, by the kind recomputed from the blob on every later
// call) and calls through it. Supporting a new generation means adding one row.
#ifndef VOK_MODULE_ENGINE_TABLE_H
#define VOK_MODULE_ENGINE_TABLE_H

#include <cstdint>

#include "engines/container.h"
#include "vok/vok_stage2.h"

struct EngineOps {
  EngineKind kind;
  uint32_t magic;  // the container magic that selects this row at init

  // Starts the engine on a blob whose magic and size field the dispatcher has checked. May
  // allocate into the record; on failure the dispatcher releases the record.
  int32_t (*init)(vok_stage2_struct* s, void* blob, uint32_t len_bytes);
  // One buffer of 16-bit PCM; the engine's status is handed back unchanged.
  int32_t (*process)(vok_stage2_struct* s, void* reserved1, const int16_t* samples, void* reserved2,
                     uint32_t len_bytes);
  // Only the requests the dispatcher routes, with its size rules already applied: set 4
  // (8-byte payload, level at most 99), 5 (size 0) and 9 (8 bytes); 0x100 (as 4, any keyword) to VOK5 only.
  int32_t (*set)(vok_stage2_struct* s, uint32_t id, void* payload, uint32_t size);
  // Likewise get 4 (capacity 8, non-null reply), 7 (capacity left to the engine) and 10
  // (capacity 400); 0x100 (capacity 8) and 0x101 (non-null reply) to VOK5 only.
  int32_t (*get)(vok_stage2_struct* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len);
  // Releases the record and everything the dispatcher allocated for it; the blob stays the
  // host's.
  int32_t (*end)(vok_stage2_struct* s);
};

// The row of a generation; null for EngineKind::kNone.
const EngineOps* engine_ops_for_kind(EngineKind kind);
// The row a container magic selects at init; null for a magic no engine owns.
const EngineOps* engine_ops_for_magic(uint32_t magic);
// The row of the model the record holds now (kind recomputed from the blob); null when the
// record holds no model or the blob names no engine.
const EngineOps* engine_ops_of(const vok_stage2_struct* s);

#endif  // VOK_MODULE_ENGINE_TABLE_H
