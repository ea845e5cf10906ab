// Buffer planning and initialisation of current-revision networks (network_init). Every
// tensor without storage of its own gets a place in the one scratch buffer the caller (or
// the blob) supplies; the planner keeps its bookkeeping in the same buffer while it works.
//
// Mode 0, bump: a use-count and an assigned byte per tensor at the buffer's start; each
// layer's inputs, then its outputs, take the next slice from the low end; an in-place layer
// (flag 0x100) whose first input is read once shares that input's buffer.
// Mode 1, lifetime: per tensor the first and last layer touching it; per layer the tensors
// born and dying there; a chunk list over the arena [base, top of persistent tensors) with
// first-fit allocation by address (high part of a chunk unless the tensor asks for the low
// end), freeing with merging of free neighbours, and fusion chains for in-place layers.
// Bookkeeping, in order, 8-aligned parts: header (24), per-layer counters (2 signed bytes),
// born/dead table (16 per layer), lifetime records (12 per tensor), fused list, the born and
// dead lists (8 + 4 per entry each), the chunk table (12 per entry, up to the persistent
// tensors, which sit at the top).
//
// Nothing is written outside [scratch, scratch + available): each part is checked before it
// is written, placements are bounded by the arena, and zero-fills asked for before a buffer
// existed run only after planning, when the bookkeeping is no longer needed.
#include <cstring>

#include "quill/core/network.h"
#include "quill/core/network_core.h"
#include "quill/core/quill_assert.h"

namespace {

constexpr uint32_t kNotPlanned = 0xFFFFFFFFu;
constexpr uint32_t kNoOwner = 0x7FFF;
constexpr int32_t kNoChunk = -1;
constexpr uint32_t kMaxChunks = 0x3FFF;  // the next index is 15-bit signed

uint64_t round8(uint64_t v) { return (v + 7) / 8 * 8; }

uint32_t layer_count(const Network* net) { return net->layers ? net->layers->count : 0; }
uint32_t tensor_count(const Network* net) { return net->tensors ? net->tensors->count : 0; }

// The scratch buffer seen by the planners: both ends moved inwards to multiples of 8, so that
// every chunk boundary is 8-aligned.
struct Arena {
  uint8_t* base;
  uint64_t size;
};
Arena arena_of(const Network* net) {
  const uintptr_t b = reinterpret_cast<uintptr_t>(net->scratch);
  const uintptr_t lo = (b + 7) / 8 * 8;
  const uintptr_t hi = (b + net->available_scratch_buffer_size) / 8 * 8;
  if (hi <= lo) return {reinterpret_cast<uint8_t*>(lo), 0};
  return {reinterpret_cast<uint8_t*>(lo), hi - lo};
}

bool needs_buffer(const Tensor* t) { return t && (t->flags & TENSOR_FLAG_NO_STORAGE); }

uint32_t reserve_size(const Tensor* t) {
  uint64_t s = round8(tensor_size_u64(t));
  if (t->flags & TENSOR_FLAG_ALIGN_128) s += 128;
  return s >= kNotPlanned ? kNotPlanned - 8 : static_cast<uint32_t>(s);
}

// ---- chunk list ----
struct Chunk {
  uint32_t word;   // bit 0 in use, bit 1 free, bits 2-16 owner, bits 17-31 next
  uint32_t begin;  // offsets from the arena base
  uint32_t end;
};
static_assert(sizeof(Chunk) == 12, "chunk entry");

bool in_use(const Chunk& c) { return c.word & 1; }
bool is_free(const Chunk& c) { return c.word & 2; }
uint32_t owner(const Chunk& c) { return (c.word >> 2) & 0x7FFF; }
int32_t next_of(const Chunk& c) {
  const uint32_t n = (c.word >> 17) & 0x7FFF;
  return n == 0x7FFF ? kNoChunk : static_cast<int32_t>(n);
}
void set_chunk(Chunk& c, bool free, uint32_t own, int32_t next) {
  c.word = 1u | (free ? 2u : 0u) | ((own & 0x7FFF) << 2) |
           ((static_cast<uint32_t>(next == kNoChunk ? 0x7FFF : next) & 0x7FFF) << 17);
}

struct Chunks {
  Chunk* table;
  uint32_t capacity;
  int32_t head;
};

int32_t spare_slot(const Chunks& cs) {
  for (uint32_t i = 0; i < cs.capacity; ++i)
    if (!in_use(cs.table[i])) return static_cast<int32_t>(i);
  return kNoChunk;
}

// First fit by address; returns the chunk now owned by tensor `idx`, or -1 (logged).
int32_t chunk_alloc(Chunks& cs, uint32_t idx, uint32_t size, bool low_end) {
  int32_t prev = kNoChunk;
  uint32_t steps = 0;
  for (int32_t c = cs.head; c != kNoChunk && steps <= cs.capacity; c = next_of(cs.table[c]), ++steps) {
    if (static_cast<uint32_t>(c) >= cs.capacity || !in_use(cs.table[c])) break;
    Chunk& ch = cs.table[c];
    const uint32_t len = ch.end - ch.begin;
    if (!is_free(ch) || len < size) {
      prev = c;
      continue;
    }
    if (len == size) {
      set_chunk(ch, false, idx, next_of(ch));
      return c;
    }
    const int32_t s = spare_slot(cs);
    if (s == kNoChunk) {
      vok_log(kLogError, kTagQuill, "failed to find available chunk\n");
      return kNoChunk;
    }
    Chunk& sp = cs.table[s];
    if (low_end) {
      sp.begin = ch.begin + size;
      sp.end = ch.end;
      set_chunk(sp, true, kNoOwner, next_of(ch));
      ch.end = ch.begin + size;
      set_chunk(ch, false, idx, s);
    } else {
      sp.begin = ch.begin;
      sp.end = ch.end - size;
      set_chunk(sp, true, kNoOwner, c);
      ch.begin = ch.end - size;
      set_chunk(ch, false, idx, next_of(ch));
      if (prev == kNoChunk) cs.head = s;
      else set_chunk(cs.table[prev], is_free(cs.table[prev]), owner(cs.table[prev]), s);
    }
    return c;
  }
  vok_log(kLogError, kTagQuill, "Failed to find free chunk ");
  return kNoChunk;
}

bool chunk_free(Chunks& cs, uint32_t idx) {
  int32_t prev = kNoChunk;
  uint32_t steps = 0;
  for (int32_t c = cs.head; c != kNoChunk && steps <= cs.capacity; c = next_of(cs.table[c]), ++steps) {
    if (static_cast<uint32_t>(c) >= cs.capacity || !in_use(cs.table[c])) {
      if (c == 0) vok_log(kLogError, kTagQuill, "failed to find a chunk with id:%d\n", static_cast<int>(idx));
      return false;
    }
    if (is_free(cs.table[c]) || owner(cs.table[c]) != idx) {
      prev = c;
      continue;
    }
    set_chunk(cs.table[c], true, kNoOwner, next_of(cs.table[c]));
    if (prev != kNoChunk && is_free(cs.table[prev])) {
      Chunk& p = cs.table[prev];
      p.end = cs.table[c].end;
      set_chunk(p, true, kNoOwner, next_of(cs.table[c]));
      cs.table[c].word = 0;
      c = prev;
    }
    const int32_t n = next_of(cs.table[c]);
    if (n != kNoChunk && static_cast<uint32_t>(n) < cs.capacity && in_use(cs.table[n]) && is_free(cs.table[n])) {
      cs.table[c].end = cs.table[n].end;
      set_chunk(cs.table[c], true, kNoOwner, next_of(cs.table[n]));
      cs.table[n].word = 0;
    }
    return true;
  }
  return false;
}

// Follows the links from `idx` to the tensor that owns the shared buffer.
int32_t link_root(const LifetimeRecord* records, uint32_t count, int32_t idx) {
  for (uint32_t steps = 0; steps < count && records[idx].link >= 0; ++steps) idx = records[idx].link;
  return idx;
}

// ---- mode 0 ----
int32_t plan_bump(Network* net) {
  const Arena a = arena_of(net);
  const uint32_t nt = tensor_count(net), nl = layer_count(net);
  if (!QUILL_ASSERT_TEXT(a.size >= 2ull * nt, "net->available_scratch_buffer_size >= sizeof(bool) * net->tensors->count"))
    return 1;
  uint8_t* use = a.base;
  uint8_t* assigned = a.base + nt;
  memset(a.base, 0, 2ull * nt);
  for (uint32_t l = 0; l < nl; ++l) {
    const int32_t n = network_get_tensor_count(net, static_cast<int32_t>(l), kIndexInput);
    for (int32_t j = 0; j < n; ++j) {
      const int32_t idx = network_get_tensor_index(net, static_cast<int32_t>(l), kIndexInput, j);
      if (idx >= 0 && use[idx] < 255) ++use[idx];
    }
  }
  uint8_t* low = a.base;
  uint8_t* high = a.base + a.size;
  for (uint32_t l = 0; l < nl; ++l) {
    Layer* layer = net->layers->plist[l];
    if (network_assign_tensors(net, static_cast<int32_t>(l), kIndexInput, &low, &high, assigned) < 0) return 1;
    const int32_t in = network_get_tensor_index(net, static_cast<int32_t>(l), kIndexInput, 0);
    if ((layer->flags & LAYER_FLAG_IN_PLACE) && in >= 0 && use[in] == 1)
      network_fuse_layer_output(net, layer, assigned, nullptr);
    if (network_assign_tensors(net, static_cast<int32_t>(l), kIndexOutput, &low, &high, assigned) < 0) return 1;
  }
  if (!QUILL_ASSERT_TEXT(low <= high, "buffer<=buffer_end")) return 1;
  return 0;
}

// ---- mode 1 ----
struct BornDead {
  Int16List* born;
  Int16List* dead;
};
static_assert(sizeof(BornDead) == 16, "two list pointers per layer");

int32_t plan_lifetime(Network* net) {
  const Arena a = arena_of(net);
  const uint32_t nt = tensor_count(net), nl = layer_count(net);
  Tensor** tensors = net->tensors->plist;
  uint32_t fusing = 0;
  for (uint32_t l = 0; l < nl; ++l)
    if (net->layers->plist[l]->flags & LAYER_FLAG_IN_PLACE) ++fusing;

  const uint64_t off_counters = 24;
  const uint64_t off_table = off_counters + round8(2ull * nl);
  const uint64_t off_records = off_table + 16ull * nl;
  const uint64_t off_fused = off_records + round8(12ull * nt);
  const uint64_t off_lists = off_fused + round8(8 + 2ull * fusing);
  if (!QUILL_ASSERT_TEXT(off_lists <= a.size, "buf <= buf_end")) return 1;
  void** header = reinterpret_cast<void**>(a.base);
  int8_t (*hits)[2] = reinterpret_cast<int8_t (*)[2]>(a.base + off_counters);
  BornDead* table = reinterpret_cast<BornDead*>(a.base + off_table);
  LifetimeRecord* records = reinterpret_cast<LifetimeRecord*>(a.base + off_records);
  header[0] = table;
  header[1] = records;
  uint8_t* cur = a.base + off_fused;
  Int16List* fused = int16_list_new(&cur);
  header[2] = fused;

  // 1-2. Counters, records, lifetimes.
  memset(hits, 0, 2ull * nl);
  memset(static_cast<void*>(table), 0xFF, 16ull * nl);
  for (uint32_t i = 0; i < nt; ++i) records[i] = LifetimeRecord{-1, -1, -1, 0, kNotPlanned};
  if (record_tensors(net, records, tensors, hits, NETWORK_LAYER_INDEX, kIndexInput) != 0 ||
      record_tensors(net, records, tensors, hits, NETWORK_LAYER_INDEX, kIndexOutput) != 0)
    return 1;
  for (uint32_t l = 0; l < nl; ++l)
    if (record_tensors(net, records, tensors, hits, static_cast<int32_t>(l), kIndexInput) != 0 ||
        record_tensors(net, records, tensors, hits, static_cast<int32_t>(l), kIndexOutput) != 0)
      return 1;

  // 3. Fusion chains.
  for (uint32_t l = 0; l < nl; ++l) {
    Layer* layer = net->layers->plist[l];
    if (!(layer->flags & LAYER_FLAG_IN_PLACE)) continue;
    const int32_t in = network_get_tensor_index(net, static_cast<int32_t>(l), kIndexInput, 0);
    if (in < 0 || (records[in].flags & kLifetimeUseMask) > 1) continue;
    if (network_fuse_layer_output(net, layer, nullptr, records) == 0 && fused->count < fusing)
      int16_list_append(fused, static_cast<int16_t>(network_get_tensor_index(net, static_cast<int32_t>(l), kIndexOutput, 0)));
  }

  // 4. Born and dead lists.
  cur = a.base + off_lists;
  for (uint32_t l = 0; l < nl; ++l) {
    const uint64_t need = round8(8 + 4ull * static_cast<uint8_t>(hits[l][0])) + round8(8 + 4ull * static_cast<uint8_t>(hits[l][1]));
    if (!QUILL_ASSERT_TEXT(static_cast<uint64_t>(cur - a.base) + need <= a.size, "buf <= buf_end")) return 1;
    table[l].born = int16_list_new(&cur);
    cur += 4 * hits[l][0];
    table[l].dead = int16_list_new(&cur);
    cur += 4 * hits[l][1];
  }
  for (uint32_t i = 0; i < nt; ++i) {
    const LifetimeRecord& record = records[i];
    if (record.begin >= 0) {
      if (!QUILL_ASSERT_TEXT(static_cast<int32_t>(table[record.begin].born->count) < hits[record.begin][0],
                             "hit_list[record->begin].born->count < hit_count[record->begin][0]"))
        return 1;
      int16_list_append(table[record.begin].born, static_cast<int16_t>(i));
    }
    if (record.end >= 0) {
      if (!QUILL_ASSERT_TEXT(static_cast<int32_t>(table[record.end].dead->count) < hits[record.end][1],
                             "hit_list[record->end].dead->count < hit_count[record->end][1]"))
        return 1;
      int16_list_append(table[record.end].dead, static_cast<int16_t>(i));
    }
  }
  uint8_t* const bk_end = a.base + round8(static_cast<uint64_t>(cur - a.base));
  if (!QUILL_ASSERT_TEXT(bk_end <= a.base + a.size, "buf <= buf_end")) return 1;

  // 5. Persistent tensors from the top down.
  uint8_t* top = a.base + a.size;
  for (uint32_t i = 0; i < nt; ++i) {
    Tensor* t = tensors[i];
    if (!(t->flags & TENSOR_FLAG_PERSISTENT) || !needs_buffer(t)) continue;
    const int32_t used = network_assign_tensor_buffer(t, bk_end, top, 0);
    if (!QUILL_ASSERT_TEXT(used >= 0, "buf_begin <= buf_end")) return 1;
    top -= used;
  }

  // 6. Chunk table between the bookkeeping and the persistent tensors.
  const uint64_t space = static_cast<uint64_t>(top - bk_end);
  Chunks cs{reinterpret_cast<Chunk*>(bk_end), 0, 0};
  if (space >= 8 + sizeof(Chunk)) cs.capacity = static_cast<uint32_t>((space - 8) / sizeof(Chunk));
  if (cs.capacity > kMaxChunks) cs.capacity = kMaxChunks;
  if (cs.capacity == 0) {
    vok_log(kLogError, kTagQuill, "failed to find available chunk\n");
    return 1;
  }
  memset(static_cast<void*>(cs.table), 0, cs.capacity * sizeof(Chunk));
  cs.table[0].begin = 0;
  cs.table[0].end = static_cast<uint32_t>(top - a.base);
  set_chunk(cs.table[0], true, kNoOwner, kNoChunk);

  // 7. Allocate what is born at each layer; free what dies there (except at the last).
  for (uint32_t l = 0; l < nl; ++l) {
    const Int16List* born = table[l].born;
    for (uint32_t k = 0; k < born->count; ++k) {
      const uint32_t idx = static_cast<uint16_t>(born->items[k]);
      const LifetimeRecord& record = records[idx];
      const int32_t c = chunk_alloc(cs, idx, record.size, record.flags & kLifetimeLowEnd);
      uint8_t* at = c == kNoChunk ? nullptr : a.base + cs.table[c].begin;
      if (c == kNoChunk || tensor_attach_deferred(tensors[idx], &at, record.size) != 0) {
        vok_log(kLogError, kTagQuill, "Failed to find available scratch buffer for tensor #%d\n", static_cast<int>(idx));
        return 1;
      }
    }
    if (l + 1 == nl) break;
    const Int16List* dead = table[l].dead;
    for (uint32_t k = 0; k < dead->count; ++k) {
      const uint32_t idx = static_cast<uint16_t>(dead->items[k]);
      if (!chunk_free(cs, idx)) {
        vok_log(kLogError, kTagQuill, "Failed to free scratch buffer for tensor #%d\n", static_cast<int>(idx));
        return 1;
      }
    }
  }

  // 8. Fused outputs share their root's buffer.
  for (uint32_t k = 0; k < fused->count; ++k) {
    const int32_t idx = fused->items[k];
    const int32_t root = records[idx].link;
    if (root >= 0) tensors[idx]->data = tensors[root]->data;
  }
  return 0;
}

// After planning: every tensor a layer touches has its buffer and a consistent shape.
bool all_buffers_present(const Network* net) {
  const uint32_t nl = layer_count(net);
  for (uint32_t l = 0; l < nl; ++l)
    for (int32_t dir = kIndexOutput; dir <= kIndexInput; ++dir) {
      const int32_t n = network_get_tensor_count(net, static_cast<int32_t>(l), dir);
      for (int32_t j = 0; j < n; ++j) {
        const Tensor* t = network_get_tensor(net, static_cast<int32_t>(l), dir, j);
        if (!t) continue;
        if (!tensor_shape_valid(t)) return false;
        if (!t->data && tensor_size_u64(t) != 0) return false;
      }
    }
  return true;
}

}  // namespace

int32_t network_assign_tensor_buffer(Tensor* t, uint8_t* low, uint8_t* high, int32_t from_low) {
  const uintptr_t align = (t->flags & TENSOR_FLAG_ALIGN_128) ? 128 : 8;
  const uint64_t ts = tensor_size_u64(t);
  if (high < low || ts > static_cast<uint64_t>(high - low)) {
    QUILL_ASSERT_TEXT(false, "ret == QUILL_SUCCESS");
    return -1;
  }
  uint8_t* pos;
  if (from_low) {
    const uintptr_t p = (reinterpret_cast<uintptr_t>(low) + align - 1) / align * align;
    pos = reinterpret_cast<uint8_t*>(p);
    if (pos > high || ts > static_cast<uint64_t>(high - pos)) {
      QUILL_ASSERT_TEXT(false, "ret == QUILL_SUCCESS");
      return -1;
    }
  } else {
    const uintptr_t p = (reinterpret_cast<uintptr_t>(high) - ts) / align * align;
    pos = reinterpret_cast<uint8_t*>(p);
    if (!QUILL_ASSERT_TEXT(pos >= low, "buf >= buffer")) return -1;
  }
  uint8_t* c = pos;
  if (!QUILL_ASSERT_TEXT(tensor_attach_deferred(t, &c, static_cast<uint32_t>(high - pos)) == 0, "ret == QUILL_SUCCESS"))
    return -1;
  const uint64_t used = from_low ? static_cast<uint64_t>(c - low) : static_cast<uint64_t>(high - pos);
  return used > 0x7FFFFFFF ? -1 : static_cast<int32_t>(used);
}

int32_t network_assign_tensors(Network* net, int32_t layer, int32_t input, uint8_t** low, uint8_t** high,
                               uint8_t* assigned) {
  const int32_t n = network_get_tensor_count(net, layer, input);
  for (int32_t j = 0; j < n; ++j) {
    const int32_t idx = network_get_tensor_index(net, layer, input, j);
    if (idx < 0) continue;
    Tensor* t = net->tensors->plist[idx];
    if (!needs_buffer(t) || assigned[idx]) continue;
    const bool from_low = net->planning_mode != kPlanningLifetime || (t->flags & TENSOR_FLAG_LOW_END);
    const int32_t used = network_assign_tensor_buffer(t, *low, *high, from_low);
    if (used < 0) {
      vok_log(kLogError, kTagQuill, "%s", "error network_assign_tensor_buffer\n");
      return -1;
    }
    assigned[idx] = 1;
    if (from_low) *low += used;
    else *high -= used;
  }
  return 0;
}

int32_t record_tensors(Network* net, LifetimeRecord* records, Tensor** tensors, int8_t (*hit_count)[2],
                       int32_t layer, int32_t input) {
  const int32_t n = network_get_tensor_count(net, layer, input);
  for (int32_t j = 0; j < n; ++j) {
    const int32_t idx = network_get_tensor_index(net, layer, input, j);
    if (idx < 0) continue;
    LifetimeRecord& r = records[idx];
    const Tensor* t = tensors[idx];
    if (!needs_buffer(t) || (t->flags & TENSOR_FLAG_PERSISTENT)) {
      r.begin = r.end = -1;
      r.size = kNotPlanned;
      continue;
    }
    if (layer >= 0) {
      // The counters are signed bytes; a layer touching more tensors than they count is refused.
      if ((r.begin == -1 && hit_count[layer][0] == 127) || hit_count[layer][1] == 127) {
        vok_log(kLogError, kTagQuill, "too many tensors at layer %d\n", static_cast<int>(layer));
        return 1;
      }
      if (r.begin == -1) {
        r.begin = static_cast<int16_t>(layer);
        ++hit_count[layer][0];
      }
      r.end = static_cast<int16_t>(layer);
      ++hit_count[layer][1];
    }
    r.size = reserve_size(t);
    r.link = -1;
    uint16_t uses = r.flags & kLifetimeUseMask;
    if (input && uses < kLifetimeUseMask) ++uses;  // saturates instead of wrapping to 0
    r.flags = static_cast<uint16_t>(uses | ((t->flags & TENSOR_FLAG_LOW_END) ? kLifetimeLowEnd : 0));
  }
  return 0;
}

int32_t network_fuse_layer_output(Network* net, Layer* layer, uint8_t* assigned, LifetimeRecord* records) {
  QUILL_ASSERT(layer_get_output_count(layer) == 1);
  const int32_t in = network_get_tensor_index(net, layer->index, kIndexInput, 0);
  const int32_t out = network_get_tensor_index(net, layer->index, kIndexOutput, 0);
  if (in < 0 || out < 0 || in == out) return 1;
  Tensor* ti = net->tensors->plist[in];
  Tensor* to = net->tensors->plist[out];
  // Only a planned output can share: one with stored data or persistent state keeps its own.
  // Nor may a layer write over persistent state it reads (a framer's window must survive to
  // the next pass).
  if (!needs_buffer(to) || (to->flags & TENSOR_FLAG_PERSISTENT) || (ti->flags & TENSOR_FLAG_PERSISTENT)) return 1;
  const uint64_t out_size = tensor_size_u64(to);
  if (assigned) {
    if (!ti->data || out_size > tensor_size_u64(ti)) return 1;
    to->data = ti->data;
    assigned[out] = 1;
    return 0;
  }
  if (!records) return 1;
  const uint32_t nt = tensor_count(net);
  const int32_t root = link_root(records, nt, in);
  if (root == out) return 1;
  LifetimeRecord& r = records[root];
  LifetimeRecord& o = records[out];
  if (r.size != kNotPlanned) {
    // The root's chunk must hold the largest tensor that shares it.
    if (o.end > r.end) r.end = o.end;
    uint64_t need = round8(out_size) + ((net->tensors->plist[root]->flags & TENSOR_FLAG_ALIGN_128) ? 128 : 0);
    if (need > r.size) r.size = need >= kNotPlanned ? kNotPlanned - 8 : static_cast<uint32_t>(need);
  } else if (out_size > tensor_size_u64(net->tensors->plist[root])) {
    return 1;
  }
  o.link = static_cast<int16_t>(root);
  o.begin = o.end = -1;
  to->data = ti->data;
  return 0;
}

namespace {

// The current revision's steps of network_core::init_sequence.
struct InitSteps {
  static void clear_planned(Network* net) {
    const uint32_t nt = tensor_count(net);
    for (uint32_t i = 0; i < nt; ++i)
      if (needs_buffer(net->tensors->plist[i])) net->tensors->plist[i]->data = nullptr;
  }
  static bool plan(Network* net, int32_t* status) {
    if (net->planning_mode != kPlanningBump && net->planning_mode != kPlanningLifetime) {
      QUILL_ASSERT_TEXT(false, "0");
      *status = 1;
      return false;
    }
    if (net->scratch) *status = net->planning_mode == kPlanningBump ? plan_bump(net) : plan_lifetime(net);
    return true;
  }
  static void finish_zero_fills(Network* net) {
    const uint32_t nt = tensor_count(net);
    for (uint32_t i = 0; i < nt; ++i) tensor_finish_zero_fill(net->tensors->plist[i]);
  }
  static bool buffers_present(const Network* net) { return all_buffers_present(net); }
};

}  // namespace

int32_t network_init(Network* net) { return network_core::init_sequence<InitSteps>(net); }

int32_t network_get_scratch_buffer(const Network* net, void** buffer, uint32_t* size) {
  if (!net) return 1;
  if (buffer) *buffer = net->scratch;
  if (size) *size = net->scratch_size_needed;
  return 0;
}

int32_t network_set_scratch_buffer(Network* net, void* buffer, uint32_t size) {
  if (!net || !(net->flags & NETWORK_FLAG_EXTERNAL_SCRATCH) || !buffer || size < net->scratch_size_needed) return 1;
  net->scratch = static_cast<uint8_t*>(buffer);
  net->available_scratch_buffer_size = size;
  net->ready = 0;  // tensors still point into the previous buffer until the next init
  return 0;
}

int32_t network_set_scratch_buffer_init(void* net, NetworkHook hook) {
  if (!net) return 1;
  static_cast<Network*>(net)->hook = hook;
  return 0;
}
