// Container headers for tests of the header checks themselves: a 16-byte header, the engine
// record's size word (and, for VOK5, its keyword count), zeros elsewhere. Blobs that hold a
// network come from the model builder instead.
#ifndef VOK_TESTS_SUPPORT_CONTAINER_BLOB_H
#define VOK_TESTS_SUPPORT_CONTAINER_BLOB_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "engines/container.h"

struct ContainerBlobSpec {
  uint32_t magic = kMagicVok5;
  uint16_t version = 0;
  size_t total_bytes = 16;
  uint32_t record_word = 0;      // stored at byte 16 when the blob reaches that far
  int32_t keyword_count = 1;     // VOK5 only, at byte 20
  bool size_field_matches = true;
};

inline std::vector<uint8_t> container_blob(const ContainerBlobSpec& c) {
  std::vector<uint8_t> b(c.total_bytes, 0);
  auto put = [&](size_t off, const void* v, size_t n) {
    if (off + n <= b.size()) memcpy(b.data() + off, v, n);
  };
  uint32_t size = static_cast<uint32_t>(c.total_bytes) + (c.size_field_matches ? 0 : 1);
  put(0, &c.magic, 4);
  put(4, &c.version, 2);
  put(8, &size, 4);
  put(16, &c.record_word, 4);
  if (c.magic == kMagicVok5) put(20, &c.keyword_count, 4);
  return b;
}

#endif  // VOK_TESTS_SUPPORT_CONTAINER_BLOB_H
