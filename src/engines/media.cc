// Media requirement check shared by the dispatcher's and the engines' get_req functions.
#include "engines/media.h"

#include <cstring>

#include "engines/status.h"
#include "engines/vok5/vok5.h"
#include "engines/lyr3/lyr3.h"
#include "engines/vok4/vok4.h"

// Answers the format query for three engine entry points, which differ only in the record layout
// they pass on. The shared check tests the plain arguments first, then copies the format record
// out and compares rate and frame length. The answer is written only after everything has matched,
// so a refused query leaves the caller's buffer as it was.
int32_t media_request(MediaFormat layout, uint32_t request, void* answer, uint32_t bits_per_sample,
                      uint32_t reserved, const void* format, uint32_t format_size) {
  const uint32_t want_size = layout == MediaFormat::kVok5 ? 8 : 12;
  if (request != 2 || bits_per_sample != 16 || reserved != 0 || format_size != want_size ||
      format == nullptr || answer == nullptr)
    return kStatusBadArgument;
  uint32_t words[3] = {};
  memcpy(words, format, want_size);
  // The 12-byte layout has its rate in the second word: {x, 16000, 160} is read from index 1,
  // {16000, 160} from index 0.
  const uint32_t* rate_and_frame = layout == MediaFormat::kVok5 ? words : words + 1;
  if (rate_and_frame[0] != kSampleRateHz || rate_and_frame[1] != kFrameSamples) return kStatusBadArgument;
  uint8_t* a = static_cast<uint8_t*>(answer);
  // Writes reach byte 15; bytes 0 to 3 keep the caller's contents.
  memset(a + 4, 0, 4);
  memset(a + 8, 0, 8);
  return kStatusOk;
}

int32_t vok_v3_get_req(uint32_t request, void* answer, uint32_t bits, uint32_t reserved,
                       const void* format, uint32_t format_size) {
  return media_request(MediaFormat::kDispatcher, request, answer, bits, reserved, format, format_size);
}

int32_t vok_v4_get_req(uint32_t request, void* answer, uint32_t bits, uint32_t reserved,
                       const void* format, uint32_t format_size) {
  return media_request(MediaFormat::kDispatcher, request, answer, bits, reserved, format, format_size);
}

int32_t vok5_get_req(uint32_t request, void* answer, uint32_t bits, uint32_t reserved,
                     const void* format, uint32_t format_size) {
  return media_request(MediaFormat::kVok5, request, answer, bits, reserved, format, format_size);
}
