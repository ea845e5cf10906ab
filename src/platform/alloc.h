// Heap access for the dispatcher, the module's only allocator. Host builds let tests make a
// chosen allocation fail, so that every failure path can be exercised.
#ifndef VOK_PLATFORM_ALLOC_H
#define VOK_PLATFORM_ALLOC_H

#include <cstddef>

void* platform_alloc(size_t size_bytes);    // zero-filled; nullptr on failure
void platform_free(void* p);

#ifndef __ANDROID__
// Makes the n-th platform_alloc from now on (0 = the next one) return nullptr; -1 disarms.
void platform_alloc_fail_at(int n);
// Allocations made and not yet freed through this layer.
long platform_alloc_live();
#endif

#endif  // VOK_PLATFORM_ALLOC_H
