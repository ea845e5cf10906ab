// Legacy engine ("LYR3"): MFCC front end, a legacy-runtime network and the SMM scorer, all
// state inside the blob's Vok_V3 record.
#ifndef VOK_ENGINES_VOK_V3_H
#define VOK_ENGINES_VOK_V3_H

#include <cstdint>

#include "vok/export.h"

constexpr uint32_t kVokV3RecordBytes = 9432;

// Stored in the blob at byte 16. Only the size word is read until the legacy runtime lands.
struct Vok_V3 {
  uint32_t record_size;  // 9432
  uint8_t body[kVokV3RecordBytes - 4];
};
static_assert(sizeof(Vok_V3) == kVokV3RecordBytes, "stored size");

VOK_API int32_t vok_v3_init(Vok_V3** state, void* reserved1, void* reserved2, void* reserved3,
                            void* blob, uint32_t len_bytes);
VOK_API int32_t vok_v3_process(Vok_V3* s, void* reserved1, const int16_t* samples, void* reserved2,
                               uint32_t len_bytes);
VOK_API int32_t vok_v3_set(Vok_V3* s, uint32_t id, void* payload, uint32_t size);
VOK_API int32_t vok_v3_get(Vok_V3* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len);
VOK_API int32_t vok_v3_get_req(uint32_t request, void* answer, uint32_t bits_per_sample,
                               uint32_t reserved, const void* format, uint32_t format_size);

#endif  // VOK_ENGINES_VOK_V3_H
