// Counts the heap calls a test program makes while `g_armed` is set, by interposing malloc,
// calloc, realloc and free over glibc's own. Include it in exactly one file of a test program
// (it defines those functions). Sanitizer builds bring their own allocator: there
// VOK_COUNT_ALLOCATIONS is 0 and nothing is interposed.
#ifndef VOK_TESTS_SUPPORT_HEAP_CALL_COUNTER_H
#define VOK_TESTS_SUPPORT_HEAP_CALL_COUNTER_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VOK_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef VOK_COUNT_ALLOCATIONS
#define VOK_COUNT_ALLOCATIONS 1
#endif

namespace {
bool g_armed = false;
long g_calls = 0;
}  // namespace

#if VOK_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  if (g_armed) ++g_calls;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  if (g_armed) ++g_calls;
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  if (g_armed) ++g_calls;
  return __libc_realloc(p, n);
}
void free(void* p) {
  if (g_armed && p) ++g_calls;
  __libc_free(p);
}
}
#endif

#endif  // VOK_TESTS_SUPPORT_HEAP_CALL_COUNTER_H
