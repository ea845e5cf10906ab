// Model builder: blob assembly for both network revisions, the scratch-size search, the plain
// layers' records by type id and the VOK5/VOK4 containers. See model_builder.h.
#include "model_builder.h"

#include <cstring>

#include "engines/container.h"
#include "engines/vok5/vok5.h"
#include "engines/vok4/vok4.h"
#include "platform/log.h"
#include "quill/layers/families.h"

namespace vokb {

namespace {

// Collects tensor and layer records and turns them into one network blob, then optionally wraps
// that blob in a container. Records refer to tensors by index, in the order they were added.
// finish() checks those indices, loads and initialises trial blobs to find the least scratch size
// that plans, and assembles the final blob with it. Sections are appended to a growing byte
// buffer, and header fields are patched last because the total size is known only then. The first
// error is kept and makes finish() return an empty vector.
class Writer {
 public:
  size_t size() const { return b_.size(); }
  // Rounds the position up from the buffer's start, so 13 bytes become 16 and 16 stay 16.
  void pad8() { b_.resize((b_.size() + 7) / 8 * 8, 0); }
  void zeros(size_t n) { b_.resize(b_.size() + n, 0); }
  void bytes(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), q, q + n);
  }
  template <class T>
  void put(T v) {
    bytes(&v, sizeof v);
  }
  template <class T>
  void put_at(size_t off, T v) {
    // Overwrites bytes that must already be in the buffer; it never grows it.
    memcpy(b_.data() + off, &v, sizeof v);
  }
  void name(const std::string& s) {
    // The terminator is stored too: "pcm" takes 4 bytes, then padding to 8. An empty name still
    // occupies 8 bytes from an aligned position.
    bytes(s.c_str(), s.size() + 1);
    pad8();
  }
  std::vector<uint8_t>& data() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// Index list of the current revision: directory of L+1 group starts, then the groups
// (the network's first).
void write_index_list(Writer& w, const std::vector<int>& net_group, const std::vector<std::vector<int>>& groups) {
  // Starts count 16-bit entries from the directory's own beginning, and each group is its length
  // followed by its indices. With net_group {0,1} and groups {0,1} and {2}, the directory is 3, 6,
  // 9, followed by 2,0,1, 2,0,1 and 1,2: 11 entries, or 22 bytes padded to 24. Starts, lengths and
  // indices must all fit an int16.
  std::vector<int16_t> e(groups.size() + 1, 0);
  auto add = [&e](const std::vector<int>& g) {
    const int16_t start = static_cast<int16_t>(e.size());
    e.push_back(static_cast<int16_t>(g.size()));
    for (int i : g) e.push_back(static_cast<int16_t>(i));
    return start;
  };
  e[0] = add(net_group);
  for (size_t k = 0; k < groups.size(); ++k) e[k + 1] = add(groups[k]);
  w.put<uint32_t>(static_cast<uint32_t>(e.size()));
  w.put<uint32_t>(0);
  w.bytes(e.data(), e.size() * 2);
  w.pad8();
}

// Index list of revision 2.1, with 32-bit values and no directory. Three values take 8 + 12 = 20
// bytes, padded to 24.
void write_int32_list(Writer& w, const std::vector<int>& v) {
  w.put<uint32_t>(static_cast<uint32_t>(v.size()));
  w.put<uint32_t>(0);
  for (int x : v) w.put<int32_t>(x);
  w.pad8();
}

// Reserves one zeroed 8-byte slot per entry behind the count; an empty list still takes the 8-byte
// count pair.
void write_slots(Writer& w, size_t n) {
  w.put<uint32_t>(static_cast<uint32_t>(n));
  w.put<uint32_t>(0);
  w.zeros(8 * n);
}

// An 8-aligned copy of a blob for probing (vector data is only 16-aligned at best).
struct AlignedCopy {
  // 64-bit words give the storage its 8-byte alignment. A 20-byte blob gets 4 words, so zero bytes
  // follow the data. Do not copy this struct: `data` would still point into the source's words.
  std::vector<uint64_t> words;
  uint8_t* data;
  explicit AlignedCopy(const std::vector<uint8_t>& b) : words(b.size() / 8 + 2, 0) {
    data = reinterpret_cast<uint8_t*>(words.data());
    if (!b.empty()) memcpy(data, b.data(), b.size());
  }
};

}  // namespace

std::vector<uint8_t> plain_record(Revision rev, uint32_t type_id, uint32_t flags) {
  switch (type_id) {
// Each row of the included table expands to one case that calls the family's constructor, its name
// pasted together from `stem`. The `check` column is ignored here.
#define QUILL_PLAIN_LAYER(id, Name, stem, check)                                                 \
  case id:                                                                                       \
    return rev == Revision::kCurrent ? make_record(stem##_new, flags) : make_record(stem##_new_v2p1, flags, 0u);
#include "quill/layers/families.inc"
    default:
      return {};
  }
}

NetBuilder::NetBuilder(Revision rev) : rev_(rev), mode_(rev == Revision::kCurrent ? kPlanningLifetime : kPlanningBump) {}

// Keeps only the first message, since later errors are often consequences of it. Callers may carry
// on; finish() refuses to build once a message is set.
bool NetBuilder::fail(const std::string& what) {
  if (error_.empty()) error_ = what;
  return false;
}

// The first call, with a null buffer, only asks for the record size; the second builds into zeroed
// storage. A shape that is refused yields -1, which layer() would take for an absent tensor, but
// the recorded error still stops finish().
int NetBuilder::tensor(const std::vector<int32_t>& dims, int32_t type, const void* data, uint32_t flags,
                       const std::string& name) {
  const int32_t nd = static_cast<int32_t>(dims.size());
  const uint32_t n = rev_ == Revision::kCurrent
                         ? tensor_new(nullptr, 0, flags, nd, dims.data(), nullptr, type, nullptr)
                         : tensor_new_v2p1(nullptr, 0, flags, nd, dims.data(), nullptr, type, nullptr);
  if (n == 0xFFFFFFFFu) {
    fail("tensor shape cannot be built");
    return -1;
  }
  std::vector<uint8_t> rec(n, 0);
  if (rev_ == Revision::kCurrent)
    tensor_new(rec.data(), n, flags, nd, dims.data(), nullptr, type, data);
  else
    tensor_new_v2p1(rec.data(), n, flags, nd, dims.data(), nullptr, type, data);
  return raw_tensor(std::move(rec), name);
}

int NetBuilder::planned(const std::vector<int32_t>& dims, int32_t type, uint32_t flags, const std::string& name) {
  return tensor(dims, type, nullptr, flags | TENSOR_FLAG_NO_STORAGE, name);
}

// Uses the 2.1 constructor whatever the builder's revision, so call it only on a 2.1 builder.
int NetBuilder::binary_tensor(const std::vector<int32_t>& dims, const std::vector<int32_t>& alignments, int32_t type,
                              const void* data, uint32_t flags, const std::string& name) {
  flags |= TENSOR_FLAG_BINARY_TENSOR;
  const int32_t nd = static_cast<int32_t>(dims.size());
  const uint32_t n = binarytensor_new_v2p1(nullptr, 0, flags, nd, dims.data(), alignments.data(), type, nullptr);
  if (n == 0xFFFFFFFFu) {
    fail("bit-packed tensor cannot be built");
    return -1;
  }
  std::vector<uint8_t> rec(n, 0);
  binarytensor_new_v2p1(rec.data(), n, flags, nd, dims.data(), alignments.data(), type, data);
  return raw_tensor(std::move(rec), name);
}

int NetBuilder::raw_tensor(std::vector<uint8_t> record, const std::string& name) {
  // Records are stored back to back, so each must fill whole 8-byte units to keep the next one
  // aligned: 20 bytes grow to 24.
  if (record.size() % 8 != 0) record.resize((record.size() + 7) / 8 * 8, 0);
  tensors_.push_back({std::move(record), name});
  return static_cast<int>(tensors_.size() - 1);
}

void NetBuilder::layer(std::vector<uint8_t> record, const std::vector<int>& inputs, const std::vector<int>& outputs,
                       const std::string& name) {
  const size_t header = rev_ == Revision::kCurrent ? sizeof(Layer) : sizeof(Layer_V2P1);
  // Also catches the empty record that make_record returns when a constructor reports size 0.
  // Unlike tensor records, a layer record is not padded here; an odd size is an error.
  if (record.size() < header || record.size() % 8 != 0) fail("layer record smaller than its header");
  layers_.push_back({std::move(record), inputs, outputs, name});
}

std::vector<uint8_t> NetBuilder::assemble(uint32_t scratch_bytes) const {
  return rev_ == Revision::kCurrent ? assemble_current(scratch_bytes) : assemble_v2p1(scratch_bytes);
}

std::vector<uint8_t> NetBuilder::assemble_current(uint32_t scratch_bytes) const {
  Writer w;
  // Placeholder for the header, patched at the end by the put_at calls.
  w.zeros(kNetworkHeaderBytes);
  // Tensor list: count, slots, records.
  write_slots(w, tensors_.size());
  for (const TensorEntry& t : tensors_) w.bytes(t.record.data(), t.record.size());
  std::vector<std::vector<int>> in_groups, out_groups;
  for (const LayerEntryB& l : layers_) {
    in_groups.push_back(l.inputs);
    out_groups.push_back(l.outputs);
  }
  write_index_list(w, net_inputs_, in_groups);
  write_index_list(w, net_outputs_, out_groups);
  write_slots(w, net_inputs_.size());
  write_slots(w, net_outputs_.size());
  write_slots(w, layers_.size());
  for (const LayerEntryB& l : layers_) w.bytes(l.record.data(), l.record.size());
  // A stored region is rounded up to 8 bytes, so 100 becomes 104, and that value goes to offsets
  // 16 and 24. Without one, offset 16 is 0 and offset 24 holds the exact requested size.
  const uint32_t stored = stored_scratch_ ? (scratch_bytes + 7) / 8 * 8 : 0;
  w.zeros(stored);
  w.put_at<uint32_t>(0, NETWORK_START_CODE);
  w.put_at<int32_t>(4, static_cast<int32_t>(w.size()));
  w.put_at<uint32_t>(8, version_);
  w.put_at<uint32_t>(12, flags_);
  w.put_at<uint32_t>(16, stored);
  w.put_at<uint32_t>(20, mode_);
  w.put_at<uint32_t>(24, stored_scratch_ ? stored : scratch_bytes);
  return std::move(w.data());
}

// Differs from the current layout in that every record is preceded by its padded name, the tables
// have wider entries, and each layer carries its own index lists and slots just before its record.
std::vector<uint8_t> NetBuilder::assemble_v2p1(uint32_t scratch_bytes) const {
  Writer w;
  w.zeros(kNetworkHeaderBytes);
  w.put<uint32_t>(static_cast<uint32_t>(tensors_.size()));
  w.put<uint32_t>(0);
  w.zeros(16 * tensors_.size());
  for (const TensorEntry& t : tensors_) {
    w.name(t.name);
    w.bytes(t.record.data(), t.record.size());
  }
  write_int32_list(w, net_inputs_);
  write_slots(w, net_inputs_.size());
  write_int32_list(w, net_outputs_);
  write_slots(w, net_outputs_.size());
  w.put<uint32_t>(static_cast<uint32_t>(layers_.size()));
  w.put<uint32_t>(0);
  w.zeros(48 * layers_.size());
  for (const LayerEntryB& l : layers_) {
    w.name(l.name);
    write_int32_list(w, l.inputs);
    write_slots(w, l.inputs.size());
    write_int32_list(w, l.outputs);
    write_slots(w, l.outputs.size());
    w.bytes(l.record.data(), l.record.size());
  }
  const uint32_t scratch = (scratch_bytes + 7) / 8 * 8;
  // Here the header flag alone decides whether scratch is stored in the blob; stored_scratch_
  // plays no part. The work region follows it, with its size at offset 16.
  if (!(flags_ & NETWORK_FLAG_EXTERNAL_SCRATCH)) w.zeros(scratch);
  if (work_region_ > 0) w.zeros(static_cast<size_t>(work_region_));
  w.put_at<uint32_t>(0, NETWORK_START_CODE);
  w.put_at<int32_t>(4, static_cast<int32_t>(w.size()));
  w.put_at<uint32_t>(8, version_);
  w.put_at<uint32_t>(12, flags_);
  w.put_at<int32_t>(16, work_region_);
  w.put_at<uint32_t>(20, mode_);
  w.put_at<uint32_t>(24, (flags_ & NETWORK_FLAG_EXTERNAL_SCRATCH) ? scratch_bytes : scratch);
  return std::move(w.data());
}

bool network_plans_with(const std::vector<uint8_t>& blob, Revision rev, uint32_t scratch_bytes, uint32_t base_offset,
                        const LayerEntry* loaders, int32_t loader_count, const LayerEntry_V2P1* loaders_v2p1,
                        int32_t loader_count_v2p1) {
  // Every probe needs a fresh copy, because loading and initialising work in place on the blob.
  AlignedCopy copy(blob);
  // The 256 spare bytes cover up to 127 for reaching a 128-byte boundary plus base_offset, which
  // finish() keeps at 120 or less.
  std::vector<uint8_t> scratch(scratch_bytes + 256, 0);
  uint8_t* base = scratch.data();
  // An address 48 past a boundary moves forward 80. The outer remainder turns 128 into 0 when the
  // address is already aligned.
  base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128 + base_offset;
  uint8_t* cursor = copy.data;
  if (rev == Revision::kCurrent) {
    Network* net = network_load_by_loaders(&cursor, static_cast<uint32_t>(blob.size()), loaders, loader_count);
    if (!net || !net->layers) return false;
    net->scratch = scratch_bytes ? base : nullptr;
    net->available_scratch_buffer_size = scratch_bytes;
    return network_init(net) == 0 && net->ready == kNetworkReady;
  }
  Network_V2P1* net =
      network_load_by_loaders_v2p1(&cursor, static_cast<uint32_t>(blob.size()), loaders_v2p1, loader_count_v2p1);
  if (!net || !net->layers) return false;
  net->scratch = scratch_bytes ? base : nullptr;
  net->scratch_size = scratch_bytes;
  // The first result is dropped and the second decides, so the network must also initialise from
  // the state the first pass left behind.
  network_init_v2p1(net);
  return network_init_v2p1(net) == 0 && net->ready == kNetworkReady;
}

std::vector<uint8_t> NetBuilder::finish() {
  if (!error_.empty()) return {};
  // Only the upper bound is checked, so -1 passes as an absent tensor.
  for (const LayerEntryB& l : layers_)
    for (const std::vector<int>* g : {&l.inputs, &l.outputs})
      for (int i : *g)
        if (i >= static_cast<int>(tensors_.size())) {
          fail("layer refers to a tensor that does not exist");
          return {};
        }
  // No probing happens on this path, so the caller vouches for the size.
  if (have_override_) {
    scratch_bytes_ = scratch_override_;
    return assemble(scratch_bytes_);
  }
  const LayerEntry* loaders = loaders_;
  int32_t count = loader_count_;
  // A negative count means no registry was set, so the product's table is used. A table set with
  // count 0 is kept as it is.
  if (count < 0) count = layer_get_all_loaders(&loaders);
  const LayerEntry_V2P1* loaders2 = loaders_v2p1_;
  int32_t count2 = loader_count_v2p1_;
  if (count2 < 0) count2 = layer_get_all_loaders_v2p1(&loaders2);

  // Placements of 128-aligned tensors depend on the buffer's address: take the worst case
  // over the 8-aligned positions within a 128-byte line.
  bool any128 = false;
  for (const TensorEntry& t : tensors_) {
    uint32_t f = 0;
    // The flags word sits at offset 4 of a current record and at offset 8 of a 2.1 record.
    memcpy(&f, t.record.data() + (rev_ == Revision::kCurrent ? 4 : 8), 4);
    any128 = any128 || (f & TENSOR_FLAG_ALIGN_128);
  }
  // The search runs on a blob with an external scratch buffer; the stored regions (if asked
  // for) are added afterwards and do not change the plan.
  NetBuilder probe = *this;
  // With no stored scratch, probe.assemble(n) changes only the size field at offset 24; the blob
  // keeps its length however large n gets.
  probe.flags_ |= NETWORK_FLAG_EXTERNAL_SCRATCH;
  probe.stored_scratch_ = false;
  // Failing probes are a normal part of the search, so their log output is muted. The previous
  // setting must be restored on both ways out of the loop.
  const bool was_quiet = platform_log_quiet();
  platform_log_set_quiet(true);
  uint32_t need = 0;
  // Tries 16 positions, 0 to 120, when a 128-aligned tensor exists, otherwise only 0. `need`
  // carries over and can only grow, so the result is the largest need among them.
  for (uint32_t off = 0; off < (any128 ? 128u : 8u); off += 8) {
    auto ok = [&](uint32_t n) {
      return network_plans_with(probe.assemble(n), rev_, n, off, loaders, count, loaders2, count2);
    };
    if (ok(need)) continue;
    // `need` has just failed, so it is a valid lower bound. If 5000 bytes are required, 0 and 4096
    // fail, 8192 fits, and the halving below narrows 4096..8192 to 5000.
    uint32_t lo = need, hi = need < 4096 ? 4096 : need * 2;
    while (!ok(hi)) {
      lo = hi;
      // Gives up once a size of 1 GiB or more has failed, which also keeps the doubling within 32
      // bits.
      if (hi >= 0x40000000u) {
        platform_log_set_quiet(was_quiet);
        fail("network does not plan with any scratch size");
        return {};
      }
      hi *= 2;
    }
    // Relies on a network that plans with some size also planning with any larger one.
    while (hi - lo > 1) {  // ok(hi), !ok(lo)
      const uint32_t mid = lo + (hi - lo) / 2;
      if (ok(mid)) hi = mid;
      else lo = mid;
    }
    need = hi;
  }
  platform_log_set_quiet(was_quiet);
  scratch_bytes_ = need;
  return assemble(need);
}

// The 16-byte header is followed by the record, the network and an 8-character tag without
// terminator, with no padding between them. An empty network is not rejected here, so check
// finish() first.
std::vector<uint8_t> vok5_container(const std::vector<uint8_t>& network, const Vok5Params& p) {
  Writer w;
  w.put<uint32_t>(kMagicVok5);
  w.put<uint16_t>(0);
  w.put<uint16_t>(0);
  w.put<uint32_t>(0);  // model size, below
  w.put<uint32_t>(0);
  Vok5_network rec;
  // Clears the fields not set below, so equal parameters give equal bytes.
  memset(&rec, 0, sizeof rec);
  rec.record_size = kVok5RecordBytes;
  rec.keyword_count = p.keyword_count;
  rec.keyword_frames = p.keyword_frames;
  memcpy(rec.score_anchors, p.anchors, sizeof rec.score_anchors);
  w.bytes(&rec, sizeof rec);
  w.bytes(network.data(), network.size());
  w.bytes("VOK5MODE", 8);
  // The size counts the whole container, header and closing tag included.
  w.put_at<uint32_t>(8, static_cast<uint32_t>(w.size()));
  return std::move(w.data());
}

// Built like vok5_container, but the 16-bit field after the magic is 4, and the record and closing
// tag differ.
std::vector<uint8_t> vok4_container(const std::vector<uint8_t>& network, const Vok4Params& p) {
  Writer w;
  w.put<uint32_t>(kMagicVok4);
  w.put<uint16_t>(4);
  w.put<uint16_t>(0);
  w.put<uint32_t>(0);
  w.put<uint32_t>(0);
  Vok_V4 rec;
  memset(&rec, 0, sizeof rec);
  rec.record_size = kVokV4RecordBytes;
  rec.level = p.level;
  memcpy(rec.level_table, p.level_table, sizeof rec.level_table);
  rec.end_extra = p.end_extra;
  rec.position_scale = p.position_scale;
  rec.start_offset = p.start_offset;
  rec.end_offset = p.end_offset;
  w.bytes(&rec, sizeof rec);
  w.bytes(network.data(), network.size());
  w.bytes("VOK_MODE", 8);
  w.put_at<uint32_t>(8, static_cast<uint32_t>(w.size()));
  return std::move(w.data());
}

}  // namespace vokb
