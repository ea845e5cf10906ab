// Feature layer (type 122) of the current revision and of revision 2.1 (feature.cc): wraps
// one MFCC extractor (frontend/mfcc/mfcc.h) and turns an input of int16 sample blocks
// ([blocks, 160], or [160]) into rows of features, one row per frame the extractor produces.
//
// The records are stored in the network blob whole and used in place: the extractor's state,
// its mode and silence threshold and, in mode 2, its PCEN parameters live inside them.
#ifndef VOK_QUILL_LAYERS_FEATURE_H
#define VOK_QUILL_LAYERS_FEATURE_H

#include <cstddef>
#include <cstdint>

#include "frontend/mfcc/mfcc.h"
#include "quill/core/layer.h"
#include "vok/export.h"

constexpr uint32_t kLayerTypeFeature = 122;
constexpr int32_t kFeatureFrameShift = 160;  // samples per input block
constexpr int32_t kFeaturePcenChannels = 40;

struct Feature {
  Layer layer;
  MfccState mfcc;           // the extractor, used in place
  int32_t frames_per_call;  // rows init gives a planned output
  uint8_t reserved[12];     // zero
};
static_assert(sizeof(Feature) == 10784, "stored size");
static_assert(offsetof(Feature, mfcc) == 48 && offsetof(Feature, frames_per_call) == 10768 &&
                  offsetof(Feature, reserved) == 10772,
              "offsets");

struct Feature_V2P1 {
  Layer_V2P1 layer;
  MfccState mfcc;
  int32_t frames_per_call;
  uint8_t reserved[12];
};
static_assert(sizeof(Feature_V2P1) == 10832, "stored size");
static_assert(offsetof(Feature_V2P1, mfcc) == 96 && offsetof(Feature_V2P1, frames_per_call) == 10816 &&
                  offsetof(Feature_V2P1, reserved) == 10820,
              "offsets");

// The loaders of the family's types (<type>_load, <type>_load_v2p1) come from its table.
#define QUILL_FAMILY_TABLE "quill/layers/feature/feature.inc"
#include "quill/core/family_declare.h"

extern "C" {

// Constructors: size query with a null buffer or a short *size; otherwise the record is
// zeroed and filled. The PCEN forms take mode 2 and copy the 4 x 40 parameters (alpha, delta,
// r, delta^r) of `params` into the extractor. Revision 2.1's header word is the last argument.
VOK_API Feature* feature_new(void* buffer, uint32_t* size, uint32_t flags, int32_t mode, int32_t frames_per_call,
                             int32_t silence_threshold);
VOK_API Feature* feature_pcen_new(void* buffer, uint32_t* size, uint32_t flags, const Tensor* params,
                                  int32_t frames_per_call, int32_t silence_threshold);
// Shapes a planned output [frames_per_call, feature dimension], resets the extractor. Returns
// 1 (after logging why) for a layer whose forward would refuse to run: a mode without a
// feature dimension, an input that is not int16 blocks of 160 samples, or an output too small
// for the rows a pass can produce.
VOK_API int32_t feature_init(Layer* layer);
// 0 when the last block produced a row, 2 when it did not, 1 on a missing or unusable tensor.
VOK_API int32_t feature_forward(Layer* layer);

VOK_API Feature_V2P1* feature_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t mode,
                                       int32_t frames_per_call, int32_t silence_threshold);
VOK_API Feature_V2P1* feature_pcen_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, const Tensor_V2P1* params,
                                            int32_t frames_per_call, int32_t silence_threshold);
VOK_API int32_t feature_init_v2p1(Layer_V2P1* layer);
VOK_API int32_t feature_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

#endif  // VOK_QUILL_LAYERS_FEATURE_H
