// Mel front end of the newest engine: record (re)initialisation and per-call processing.
#include "engines/vok5_feature.h"

#include <cstring>

#include "platform/log.h"

int32_t vok5_feature_init(Vok_feature** handle, void*, void*, void* memory, uint32_t size_bytes) {
  if (size_bytes != sizeof(Vok_feature)) {
    vok_log(kLogError, kTagQuill, "Static memory size(%d) is not matched to the size of Vok_feature(%lu)\n",
            static_cast<int>(size_bytes), static_cast<unsigned long>(sizeof(Vok_feature)));
    return 5;
  }
  if (memory == nullptr) return 1;
  auto* f = static_cast<Vok_feature*>(memory);
  if (handle) *handle = f;
  return vok5_feature_reinit(f);
}

int32_t vok5_feature_reinit(Vok_feature* f) {
  if (f == nullptr) return 1;
  memset(f, 0, sizeof *f);
  f->frame_count = 2;
  f->skip_silence = 1;
  return 0;
}

// TODO(front end): window, FFT and filterbank; until then samples are only buffered.
int32_t vok5_feature_process(Vok_feature* f, float*, const int16_t*, uint32_t, uint32_t) {
  if (f == nullptr) {
    vok_log(kLogError, kTagQuill, "Null vok5_feature pointer.\n");
    return 1;
  }
  f->num_consumed = 0;
  return 2;
}
