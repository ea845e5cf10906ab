// Container header recognition and the validation steps shared by the engines' init.
#include "engines/container.h"

#include <cstring>

#include "engines/status.h"
#include "platform/log.h"
#include "quill/core/blob_reader.h"

// Sixteen bytes are read with no length to check them against, so the caller must know that the
// blob holds them. Copying the header out lets the blob have any alignment.
EngineKind engine_kind_of(const void* blob) {
  if (blob == nullptr) return EngineKind::kNone;
  ContainerHeader h;
  memcpy(&h, blob, sizeof h);
  switch (h.magic) {
    case kMagicVok5:
      return EngineKind::kVok5;
    case kMagicVok4:
      return h.version == 4 ? EngineKind::kVok4 : EngineKind::kNone;
    case kMagicLyr3:
      return h.version == 1 ? EngineKind::kLyr3 : EngineKind::kNone;
    default:
      return EngineKind::kNone;
  }
}

// The order of the tests decides the status. A blob of another generation gets 6 even if its size
// is wrong too, and the record's own size word comes last because it lies behind the header.
int32_t container_check(const ContainerSpec& spec, const void* blob, uint32_t len_bytes) {
  if (blob == nullptr || len_bytes < kContainerHeaderBytes) {
    vok_log(kLogError, kTagQuill, "buffer size(%d) is too small\n", static_cast<int>(len_bytes));
    return kStatusSizeMismatch;
  }
  BlobReader r(static_cast<uint8_t*>(const_cast<void*>(blob)), len_bytes);
  ContainerHeader h;
  r.value(&h);
  if (h.magic != spec.magic) {
    vok_log(kLogError, kTagQuill, "mismatched start code 0x%x, but 0x%x expected\n", h.magic, spec.magic);
    return kStatusBadModel;
  }
  // Equality is required, so a blob with extra bytes at its end is refused just like a truncated
  // one.
  if (h.model_size != len_bytes) {
    vok_log(kLogError, kTagQuill, "buffer size(%d) is mismatched to model size(%d)\n",
            static_cast<int>(len_bytes), static_cast<int>(h.model_size));
    return kStatusSizeMismatch;
  }
  // The record's size word is read only once the blob is known to hold the whole record.
  if (!r.has(spec.record_size)) {
    vok_log(kLogError, kTagQuill, "buffer size(%d) is too small for %s(%d)\n",
            static_cast<int>(len_bytes), spec.record_name, static_cast<int>(spec.record_size));
    return kStatusSizeMismatch;
  }
  uint32_t stored = 0;
  r.u32(&stored);
  if (stored != spec.record_size) {
    vok_log(kLogError, kTagQuill, "%s structure size mismatch, sizeof(%s)=%d, but %d given\n",
            spec.record_name, spec.record_name, static_cast<int>(spec.record_size),
            static_cast<int>(stored));
    return kStatusSizeMismatch;
  }
  return kStatusOk;
}

// Expects a non-null blob that has passed container_check, because neither the pointer nor the
// header is looked at again.
int32_t container_check_footer(const void* blob, uint32_t len_bytes, uint64_t end_offset,
                               const char footer[8]) {
  // Only an exact fit passes: with len_bytes 100, end_offset 92 leaves 8 bytes, while 91 leaves 9
  // and is refused. Passing also guarantees that the eight bytes compared below lie inside the
  // blob.
  if (end_offset > len_bytes || len_bytes - end_offset != kFooterBytes) {
    vok_log(kLogError, kTagQuill, "Unexpected footer size in model file\n");
    return kStatusSizeMismatch;
  }
  const char* found = static_cast<const char*>(blob) + end_offset;
  if (memcmp(found, footer, kFooterBytes) != 0) {
    // The stored bytes carry no terminator: print exactly those eight.
    vok_log(kLogError, kTagQuill, "Unexpected footer %.8s, '%.8s' expected\n", found, footer);
    return kStatusBadModel;
  }
  return kStatusOk;
}
