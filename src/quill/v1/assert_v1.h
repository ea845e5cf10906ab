// The legacy runtime's logging check: a violated condition is logged as
// "<path>:<line> <function> assert(<text>) FAILED\n" under the "Quill" tag, and the caller
// carries on (or refuses, where going on would leave the model's buffers).
#ifndef VOK_QUILL_V1_ASSERT_V1_H
#define VOK_QUILL_V1_ASSERT_V1_H

#include "platform/log.h"

inline bool v1_check(bool ok, const char* path, int line, const char* func, const char* text) {
  if (!ok) vok_log(kLogError, kTagQuill, "%s:%d %s assert(%s) FAILED\n", path, line, func, text);
  return ok;
}

// Source paths the messages name.
constexpr const char* kV1PathTensor = "quill/nn/tensor";
constexpr const char* kV1PathLayer = "quill/nn/layer";
constexpr const char* kV1PathNetwork = "quill/nn/network";
constexpr const char* kV1PathNormalizer = "quill/nn/normalizer";

// V1_ASSERT(path, cond, "text"): logs `text` when cond fails; evaluates to cond.
#define V1_ASSERT(path, cond, text) v1_check(static_cast<bool>(cond), path, __LINE__, __func__, text)
// The same naming the exported function a helper works for.
#define V1_ASSERT_IN(func, path, cond, text) v1_check(static_cast<bool>(cond), path, __LINE__, func, text)

#endif  // VOK_QUILL_V1_ASSERT_V1_H
