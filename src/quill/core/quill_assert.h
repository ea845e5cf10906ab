// The runtime's logging check: reports a violated condition as "assert(<text>) FAILED\n"
// under the "Quill" tag and carries on. It is for the runtime's own invariants and for the
// checks its callers expect to see logged; blob data is validated by the loaders instead.
#ifndef VOK_QUILL_CORE_QUILL_ASSERT_H
#define VOK_QUILL_CORE_QUILL_ASSERT_H

#include "platform/log.h"

// Logs the assertion text; returns `ok` so that callers may still act on the outcome.
inline bool quill_check(bool ok, const char* text) {
  if (!ok) vok_log(kLogError, kTagQuill, "assert(%s) FAILED\n", text);
  return ok;
}

// QUILL_ASSERT(cond): the condition's own spelling is the logged text.
#define QUILL_ASSERT(cond) quill_check(static_cast<bool>(cond), #cond)
// QUILL_ASSERT_TEXT(cond, "text"): logs `text` where the spelling differs from the code.
#define QUILL_ASSERT_TEXT(cond, text) quill_check(static_cast<bool>(cond), text)

#endif  // VOK_QUILL_CORE_QUILL_ASSERT_H
