// Graph-model engine ("VOK4"): one revision-2.1 network holds framing, features, the neural
// layers and the HMM decoder; the engine normalises the input level and feeds frames.
#ifndef VOK_ENGINES_VOK_V4_H
#define VOK_ENGINES_VOK_V4_H

#include <cstddef>
#include <cstdint>

#include "vok/export.h"

struct Tensor_V2P1;
struct Network_V2P1;
struct Layer_V2P1;
struct LayerEntry_V2P1;
struct HmmRecord;

constexpr uint32_t kVokV4RecordBytes = 480;
constexpr uint32_t kVok4Levels = 100;

// Stored in the blob at byte 16 and used in place; pointer slots are set by vok_v4_init.
struct Vok_V4 {
  uint32_t record_size;   // 480
  uint32_t level;         // 0..99
  float level_table[100]; // threshold of each level, ascending
  int32_t pending;        // samples already in the current input frame
  float score_best;
  float score_current;
  int32_t peak;           // largest absolute sample seen, 0 while unknown
  int8_t end_extra;
  int8_t position_scale;
  int8_t start_offset;
  int8_t end_offset;
  uint8_t unused0[12];
  Tensor_V2P1* info;      // tensor named "__info__", or null
  Tensor_V2P1* pcm;       // tensor named "pcm"
  uint64_t unused1;
  Network_V2P1* network;
  HmmRecord* hmm;         // decoder record of the network's (last) HmmOP layer
};
static_assert(sizeof(Vok_V4) == kVokV4RecordBytes, "stored size");
static_assert(offsetof(Vok_V4, level_table) == 8 && offsetof(Vok_V4, pending) == 408 &&
                  offsetof(Vok_V4, score_best) == 412 && offsetof(Vok_V4, peak) == 420 &&
                  offsetof(Vok_V4, end_extra) == 424 && offsetof(Vok_V4, end_offset) == 427 &&
                  offsetof(Vok_V4, info) == 440 && offsetof(Vok_V4, pcm) == 448 &&
                  offsetof(Vok_V4, network) == 464 && offsetof(Vok_V4, hmm) == 472,
              "offsets");

// Payload of get ids 11 and 12.
struct Vok4InfoRequest {
  const char* key;   // id 12 only
  char* dest;
  int32_t capacity;  // bytes at dest
  int32_t pad;
};
static_assert(sizeof(Vok4InfoRequest) == 24 && offsetof(Vok4InfoRequest, capacity) == 16, "layout");

VOK_API int32_t vok_v4_init(Vok_V4** state, void* reserved1, void* reserved2, void* reserved3,
                            void* blob, uint32_t len_bytes);
VOK_API int32_t vok_v4_process(Vok_V4* s, void* reserved1, const int16_t* samples, void* reserved2,
                               uint32_t len_bytes);
VOK_API int32_t vok_v4_set(Vok_V4* s, uint32_t id, void* payload, uint32_t size);
VOK_API int32_t vok_v4_get(Vok_V4* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len);
VOK_API int32_t vok_v4_get_req(uint32_t request, void* answer, uint32_t bits_per_sample,
                               uint32_t reserved, const void* format, uint32_t format_size);

// ---- Internal (not exported) ----

// vok_v4_init with a given layer registry (the exported one uses the product's).
int32_t vok_v4_init_by_loaders(Vok_V4** state, void* blob, uint32_t len_bytes, const LayerEntry_V2P1* loaders,
                               int32_t loader_count);
// One sample of the level normalisation: sample * 32768 / (4 * peak) in 32-bit integers,
// truncated toward zero and saturated to 16 bits; unchanged while the peak is unknown (0).
int32_t vok4_normalise(int32_t sample, int32_t peak);
// The decoder record of an HmmOP layer (type 151), or null when it has none.
HmmRecord* vok4_hmm_record_of(Layer_V2P1* layer);

#endif  // VOK_ENGINES_VOK_V4_H
