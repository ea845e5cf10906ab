// Small VOK5 models for engine tests: the network is one InnerProduct that routes feature k
// to keyword k's confidence (output float 2k+1), so a test chooses every confidence by the
// feature vector it feeds. Optional model-information text as the network's second input.
#ifndef VOK_TESTS_SUPPORT_VOK5_MODEL_H
#define VOK_TESTS_SUPPORT_VOK5_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "model_builder.h"

struct Vok5ModelOptions {
  int32_t keywords = 1;
  int32_t keyword_frames = 20;
  float anchors[3] = {-30.0f, -20.0f, -10.0f};  // the same for every keyword
  std::string info;                              // empty: no model-information tensor
  bool stored_scratch = false;                   // scratch region stored in the blob
  int64_t scratch_override = -1;                 // >= 0: this "scratch bytes needed"
};

std::vector<uint8_t> vok5_test_model(const Vok5ModelOptions& opts);

#endif  // VOK_TESTS_SUPPORT_VOK5_MODEL_H
