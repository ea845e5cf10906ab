// Heap access for the dispatcher, with the failure injection and live count used by tests.
#include "platform/alloc.h"

#include <atomic>
#include <cstdlib>

#ifndef __ANDROID__
namespace {
// Instances may live in several threads at once: both counters are atomic.
std::atomic<int> g_fail_at{-1};
std::atomic<long> g_live{0};

// True when this allocation is the one chosen to fail (the countdown reaches 0).
bool injected_failure() {
  int n = g_fail_at.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (g_fail_at.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 0;
  }
  return false;
}
}  // namespace

void platform_alloc_fail_at(int n) { g_fail_at.store(n, std::memory_order_relaxed); }
long platform_alloc_live() { return g_live.load(std::memory_order_relaxed); }
#endif

void* platform_alloc(size_t size_bytes) {
#ifndef __ANDROID__
  if (injected_failure()) return nullptr;
#endif
  void* p = calloc(1, size_bytes == 0 ? 1 : size_bytes);
#ifndef __ANDROID__
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
#endif
  return p;
}

void platform_free(void* p) {
#ifndef __ANDROID__
  if (p != nullptr) g_live.fetch_sub(1, std::memory_order_relaxed);
#endif
  free(p);
}
