// Legacy engine ("LYR3"): MFCC front end, a legacy-runtime network and the SMM scorer, all
// state inside the blob's Vok_V3 record. Per audio buffer it cuts the samples into 160-sample
// blocks, turns each into a feature row of the network's input tensor, runs the network when
// the tensor is full (or at the end of a buffer with rows gathered) and feeds the rows the
// network appended to its last output to the SMM decoder.
#ifndef VOK_ENGINES_VOK_V3_H
#define VOK_ENGINES_VOK_V3_H

#include <cstddef>
#include <cstdint>

#include "frontend/mfcc/mfcc.h"
#include "vok/export.h"

struct Tensor_V1;
struct Network_V1;
struct SmmRecord_V1;

constexpr uint32_t kVokV3RecordBytes = 9432;
constexpr int32_t kVokV3Levels = 100;
constexpr int32_t kVokV3BlockSamples = 160;
constexpr int32_t kVokV3RowFloats = 38;       // input tensor row: one feature frame
constexpr uint32_t kVokV3RawRequest = 0x574152;  // "RAW\0": get 7 reports raw scores

// Stored in the blob at byte 16 with its initial settings; the three addresses are set by init.
struct Vok_V3 {
  uint32_t record_size;  // 9432
  uint8_t reserved[8];
  uint32_t level;        // sensitivity level, 0 to 99
  float level_table[kVokV3Levels];  // detection threshold of each level, ascending
  MfccState_V1 mfcc;     // mode and silence threshold as stored in the model
  uint32_t block_fill;   // samples held in `block`
  int32_t frames_in_batch;  // feature rows written into the input since the last network run
  int16_t block[kVokV3BlockSamples];  // the partial block carried between calls
  Tensor_V1* input;      // the network's input tensor (R rows of 38 floats)
  Network_V1* network;
  SmmRecord_V1* smm;
};
static_assert(sizeof(Vok_V3) == kVokV3RecordBytes, "stored size");
static_assert(offsetof(Vok_V3, level) == 12 && offsetof(Vok_V3, level_table) == 16 && offsetof(Vok_V3, mfcc) == 416 &&
                  offsetof(Vok_V3, block_fill) == 9080 && offsetof(Vok_V3, frames_in_batch) == 9084 &&
                  offsetof(Vok_V3, block) == 9088 && offsetof(Vok_V3, input) == 9408 &&
                  offsetof(Vok_V3, network) == 9416 && offsetof(Vok_V3, smm) == 9424,
              "offsets");

extern "C" {
VOK_API int32_t vok_v3_init(Vok_V3** state, void* reserved1, void* reserved2, void* reserved3, void* blob,
                            uint32_t len_bytes);
VOK_API int32_t vok_v3_process(Vok_V3* s, void* reserved1, const int16_t* samples, void* reserved2,
                               uint32_t len_bytes);
VOK_API int32_t vok_v3_set(Vok_V3* s, uint32_t id, void* payload, uint32_t size);
VOK_API int32_t vok_v3_get(Vok_V3* s, uint32_t id, void* reply, uint32_t capacity, uint32_t* reply_len);
VOK_API int32_t vok_v3_get_req(uint32_t request, void* answer, uint32_t bits_per_sample, uint32_t reserved,
                               const void* format, uint32_t format_size);
}

// The confidence a score stands for: the number of table entries not above it (coarse to
// fine in steps of 50, 25, 12, 6, 3 and 1; for an ascending table, the count of entries <=
// score).
int32_t vok_v3_confidence(const float table[kVokV3Levels], float score);

#endif  // VOK_ENGINES_VOK_V3_H
