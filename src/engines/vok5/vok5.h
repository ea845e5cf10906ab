// Newest engine ("VOK5"), network side: the engine record stored in the blob, the per-frame
// decision against per-keyword thresholds and the parameter interface. The front end is in
// vok5_feature.h; the dispatcher owns the per-keyword arrays and the scratch buffer.
#ifndef VOK_ENGINES_VOK5_H
#define VOK_ENGINES_VOK5_H

#include <cstddef>
#include <cstdint>

#include "engines/vok5/vok5_feature.h"
#include "vok/export.h"

struct Tensor;
struct Network;

constexpr uint32_t kVok5RecordBytes = 232;
constexpr int32_t kVok5MaxKeywords = 8;
constexpr uint32_t kVok5DetectionBytes = 292;
constexpr uint32_t kVok5Version = 0x05000500;

// Stored in the blob at byte 16 and used in place. Pointer slots are written at init: the
// six per-keyword arrays by the dispatcher, tensors and network by vok5_network_init.
struct Vok5_network {
  uint32_t record_size;         // 232
  int32_t keyword_count;        // 1..8, checked at init
  int32_t keyword_frames;       // starting frame = detected frame - this + 1
  uint32_t reserved0;
  uint32_t detection_disabled;  // set id 14
  uint8_t reserved1[20];
  uint64_t frame_count;         // 2 after init and reset, +1 before each network pass
  float score_anchors[kVok5MaxKeywords][3];  // scores at levels 24, 49 and 74
  int32_t* p_starting_frame;
  int32_t* p_detected_frame;    // -1: not detected
  int32_t* p_threshold_index;   // level 0..99
  float* p_threshold_score;
  float* p_best_confidence;
  float* p_curr_confidence;
  Tensor* info;                 // network input 1: the model-information text
  Tensor* input;                // network input 0: one feature vector
  Tensor* output;               // network output 0: two floats per keyword
  uint64_t reserved2;
  Network* network;
};
static_assert(sizeof(Vok5_network) == kVok5RecordBytes, "stored size");
static_assert(offsetof(Vok5_network, keyword_count) == 4 && offsetof(Vok5_network, keyword_frames) == 8 &&
                  offsetof(Vok5_network, detection_disabled) == 16 && offsetof(Vok5_network, frame_count) == 40 &&
                  offsetof(Vok5_network, score_anchors) == 48,
              "offsets");
static_assert(offsetof(Vok5_network, p_starting_frame) == 144 && offsetof(Vok5_network, p_detected_frame) == 152 &&
                  offsetof(Vok5_network, p_threshold_index) == 160 && offsetof(Vok5_network, p_threshold_score) == 168 &&
                  offsetof(Vok5_network, p_best_confidence) == 176 && offsetof(Vok5_network, p_curr_confidence) == 184,
              "per-keyword array offsets");
static_assert(offsetof(Vok5_network, info) == 192 && offsetof(Vok5_network, input) == 200 &&
                  offsetof(Vok5_network, output) == 208 && offsetof(Vok5_network, network) == 224,
              "tensor and network offsets");

// Payload of set/get id 3 and the dispatcher's scratch descriptor.
struct Vok5ScratchDesc {
  uint32_t reserved;
  uint32_t size_bytes;
  void* buffer;
};
static_assert(sizeof(Vok5ScratchDesc) == 16 && offsetof(Vok5ScratchDesc, buffer) == 8, "layout");

// Payload of get ids 11 and 12.
struct Vok5InfoRequest {
  const char* key;
  char* dest;
  int32_t capacity;
  int32_t pad;
};
static_assert(sizeof(Vok5InfoRequest) == 24, "layout");

VOK_API int32_t vok5_network_init(Vok5_network** state, void* reserved1, void* reserved2,
                                  void* reserved3, void* blob, uint32_t len_bytes);
VOK_API int32_t vok5_network_reinit(Vok5_network* s);
VOK_API int32_t vok5_process(Vok_feature* feature, Vok5_network* s, const void* reserved,
                             const int16_t* samples, uint32_t reserved_len, uint32_t len_bytes);
VOK_API int32_t vok5_network_process(Vok5_network* s, const void* reserved, const float* features,
                                     uint32_t reserved_len, uint32_t len_bytes);
VOK_API int32_t vok5_set(Vok5_network* s, uint32_t id, void* payload, uint32_t size);
VOK_API int32_t vok5_get(Vok5_network* s, uint32_t id, void* reply, uint32_t capacity,
                         uint32_t* reply_len);
VOK_API int32_t vok5_get_req(uint32_t request, void* answer, uint32_t bits_per_sample,
                             uint32_t reserved, const void* format, uint32_t format_size);

#endif  // VOK_ENGINES_VOK5_H
