// The media requirement query every engine answers: 16-bit PCM, 16000 Hz, 160-sample frames.
#ifndef VOK_ENGINES_MEDIA_H
#define VOK_ENGINES_MEDIA_H

#include <cstdint>

constexpr uint32_t kSampleRateHz = 16000;
constexpr uint32_t kFrameSamples = 160;

// The format record's layout differs between the dispatcher (12 bytes: u32 ignored, rate,
// frame samples) and the newest engine (8 bytes: rate, frame samples).
enum class MediaFormat { kDispatcher, kVok5 };

// Returns 4 unless the request is 2, 16 bits per sample, reserved 0 and the format matches;
// on success zeroes the u32 at byte 4 and the 8 bytes at byte 8 of `answer` and returns 0.
int32_t media_request(MediaFormat layout, uint32_t request, void* answer, uint32_t bits_per_sample,
                      uint32_t reserved, const void* format, uint32_t format_size);

#endif  // VOK_ENGINES_MEDIA_H
