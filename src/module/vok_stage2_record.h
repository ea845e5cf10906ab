// The dispatcher's per-instance record (88 bytes). Allocated by vok_stage2_init, released by
// free_vok_stage2_mem; the model blob it points at belongs to the host.
#ifndef VOK_MODULE_VOK_STAGE2_RECORD_H
#define VOK_MODULE_VOK_STAGE2_RECORD_H

#include <cstddef>
#include <cstdint>

#include "engines/vok5/vok5.h"
#include "engines/vok5/vok5_feature.h"
#include "vok/vok_stage2.h"

struct vok_stage2_struct {
  void* model;                 // the host's blob, never freed here
  Vok_feature* feature;        // VOK5: front-end state, else null
  Vok5ScratchDesc scratch;     // VOK5: network scratch buffer (owned)
  void* buffer_feature;        // owning pointer of `feature`
  // VOK5 per-keyword arrays, one entry per keyword of the model (owned). The same pointers
  // are stored in the blob's Vok5_network record, where the engine uses them.
  int32_t* p_starting_frame;
  int32_t* p_detected_frame;
  int32_t* p_threshold_index;
  float* p_threshold_score;
  float* p_best_confidence;
  float* p_curr_confidence;
};
static_assert(sizeof(vok_stage2_struct) == 88, "88-byte record");
static_assert(offsetof(vok_stage2_struct, scratch) == 16 && offsetof(vok_stage2_struct, buffer_feature) == 32 &&
                  offsetof(vok_stage2_struct, p_starting_frame) == 40 &&
                  offsetof(vok_stage2_struct, p_curr_confidence) == 80,
              "field order");

constexpr int32_t kVok5DefaultLevel = 75;

// Largest scratch buffer a VOK5 model may ask for. Real models need a few kilobytes (the
// bundled keyword model 12 KiB); a declared size above this is refused at init rather than
// allocated.
constexpr uint32_t kVok5MaxScratchBytes = 4u << 20;

#endif  // VOK_MODULE_VOK_STAGE2_RECORD_H
