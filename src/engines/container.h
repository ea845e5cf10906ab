// Model container: the 16-byte header shared by the three generations and the checks every
// engine's init makes before it touches its network (header, magic, size, engine record).
#ifndef VOK_ENGINES_CONTAINER_H
#define VOK_ENGINES_CONTAINER_H

#include <cstdint>

constexpr uint32_t kMagicVok5 = 0x564F4B35;  // 'VOK5', file bytes "5KOV"
constexpr uint32_t kMagicVok4 = 0x564F4B34;  // 'VOK4', file bytes "4KOV"
constexpr uint32_t kMagicLyr3 = 0x3352594C;  // the text "LYR3"

constexpr uint32_t kContainerHeaderBytes = 16;
constexpr uint32_t kFooterBytes = 8;

struct ContainerHeader {
  uint32_t magic;
  uint16_t version;     // 4 for VOK4, 1 for LYR3, not examined for VOK5
  uint16_t reserved0;
  uint32_t model_size;  // total blob bytes, header and footer included
  uint32_t reserved1;
};
static_assert(sizeof(ContainerHeader) == 16, "container header");

enum class EngineKind { kNone, kLyr3, kVok4, kVok5 };

// The generation a blob of at least 16 bytes holds now: magic and, for the two older
// generations, the version they require. Recomputed on every call; nothing caches it.
EngineKind engine_kind_of(const void* blob);

struct ContainerSpec {
  uint32_t magic;
  uint32_t record_size;      // the engine record's stored size word
  const char* record_name;   // "Vok5_network", "Vok_V4", "Vok_V3"
};

// Steps 1 to 4 of every engine's init: length, magic, model size, engine record size (after
// making sure the blob holds the whole record). Logs under "Quill"; returns 0, 5 or 6.
int32_t container_check(const ContainerSpec& spec, const void* blob, uint32_t len_bytes);

// Steps 6 and 7 for the two newer generations: the network ended at `end_offset`, which must
// leave exactly the 8-byte footer, and the footer must read `footer`. Returns 0, 5 or 6.
int32_t container_check_footer(const void* blob, uint32_t len_bytes, uint64_t end_offset,
                               const char footer[8]);

#endif  // VOK_ENGINES_CONTAINER_H
