// Heap access for the dispatcher, with the failure injection and live count used by tests.
#include "platform/alloc.h"

#include <cstdlib>

#ifndef __ANDROID__
namespace {
int g_fail_at = -1;
long g_live = 0;
}  // namespace

void platform_alloc_fail_at(int n) { g_fail_at = n; }
long platform_alloc_live() { return g_live; }
#endif

void* platform_alloc(size_t size_bytes) {
#ifndef __ANDROID__
  if (g_fail_at >= 0 && g_fail_at-- == 0) return nullptr;
#endif
  void* p = calloc(1, size_bytes == 0 ? 1 : size_bytes);
#ifndef __ANDROID__
  if (p != nullptr) ++g_live;
#endif
  return p;
}

void platform_free(void* p) {
#ifndef __ANDROID__
  if (p != nullptr) --g_live;
#endif
  free(p);
}
