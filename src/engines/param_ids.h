// Parameter ids of the dispatcher's and the engines' set and get requests. The ids a host
// passes through set_param and get_param are the public DORN_V2_PARAM_* ones; the others are
// answered by the engines only, for the dispatcher and the tools.
#ifndef VOK_ENGINES_PARAM_IDS_H
#define VOK_ENGINES_PARAM_IDS_H

#include <cstdint>

#include "vok/dorn_v2.h"

enum ParamId : uint32_t {
  kParamVersion = DORN_V2_PARAM_VERSION,       // 1: version words
  kParamScratch = 3,                           // the network's scratch buffer
  kParamLevel = DORN_V2_PARAM_LEVEL,           // 4: threshold (sensitivity) level
  kParamReset = DORN_V2_PARAM_RESET,           // 5: back to the state after init
  kParamReinitNetwork = 6,                     // re-initialise the network only
  kParamDetection = DORN_V2_PARAM_DETECTION,   // 7: detection record
  kParamLegacy = DORN_V2_PARAM_LEGACY,         // 9: legacy engine's hold frames
  kParamLevelTable = DORN_V2_PARAM_LEVEL_TABLE,  // 10: 100-entry level table
  kParamModelInfo = 11,                        // copy of the model-information text
  kParamModelInfoValue = 12,                   // one value of the model-information JSON
  kParamKeywordCount = 13,                     // number of keywords of the model
  kParamDisableDetection = 14,                 // confidences only, no detection declared
  // Beside those: every keyword of a model with several.
  kParamKeywordLevel = DORN_V2_PARAM_KEYWORD_LEVEL,  // 0x100: one keyword's threshold level
  kParamDetections = DORN_V2_PARAM_DETECTIONS,       // 0x101: every keyword's detection
};

#endif  // VOK_ENGINES_PARAM_IDS_H
