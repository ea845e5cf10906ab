// The model builder: assembles network blobs of the current runtime revision and of revision
// 2.1, and the VOK5 and VOK4 containers around them, from tensors and layer records. Used by
// tests, tools and the model packer; host-only C++ (it allocates freely).
//
// Tensors are built with the runtime's own tensor_new / tensor_new_v2p1 /
// binarytensor_new_v2p1; layer records come from the families' own <type>_new through the
// size-query protocol (make_record), those of the types without parameters also by type id
// (plain_record). finish() writes the index lists and pointer slots and computes "scratch
// bytes needed" as the least scratch size with which network_init succeeds for this network
// (loading a copy with the builder's registry and probing), so a built model never fails
// planning and never wastes scratch memory.
//
// Example (current revision, a two-layer chain of some element-wise family "relu"):
//
//   NetBuilder b(Revision::kCurrent);
//   int in  = b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 0.f));
//   int mid = b.planned({1, 40}, DATATYPE_FLOAT32);          // buffer from the planner
//   int out = b.planned({1, 40}, DATATYPE_FLOAT32);
//   b.layer(make_record(relu_new, 0u), {in}, {mid});
//   b.layer(make_record(relu_new, LAYER_FLAG_IN_PLACE), {mid}, {out});
//   b.inputs({in});
//   b.outputs({out});
//   std::vector<uint8_t> net = b.finish();                   // empty on error: b.error()
//   std::vector<uint8_t> model = vok5_container(net, Vok5Params{});
//
// Revision 2.1 is the same with Revision::kV2P1, records from <type>_new_v2p1 (whose last
// argument is the header word) and tensor names (b.tensor(..., "pcm")). Layers of types the
// product registry does not have yet are loaded through set_loaders().
#ifndef VOK_BUILDER_MODEL_BUILDER_H
#define VOK_BUILDER_MODEL_BUILDER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quill/core/binarytensor.h"
#include "quill/core/layer.h"
#include "quill/core/network.h"
#include "quill/core/tensor.h"

namespace vokb {

enum class Revision { kCurrent, kV2P1 };

// A layer record from a family constructor `fn(buffer, size, flags, args...)`: asks for the
// size with a null buffer, then builds the record into zeroed storage.
template <class Fn, class... Args>
std::vector<uint8_t> make_record(Fn fn, uint32_t flags, Args... args) {
  uint32_t size = 0;
  fn(nullptr, &size, flags, args...);
  std::vector<uint8_t> rec(size, 0);
  if (size == 0) return rec;
  fn(rec.data(), &size, flags, args...);
  rec.resize(size);
  return rec;
}

// The record of a layer type without parameters (a QUILL_PLAIN_LAYER row of the family
// tables) by its type id, from the family's own constructor (in revision 2.1 with header word
// 0); empty for an id that is no such row.
std::vector<uint8_t> plain_record(Revision rev, uint32_t type_id, uint32_t flags);

// Scratch-size search result of a built network.
struct ScratchPlan {
  bool ok = false;
  uint32_t bytes = 0;
};

class NetBuilder {
 public:
  explicit NetBuilder(Revision rev);

  Revision revision() const { return rev_; }

  // A tensor with stored data (`data` may be empty for a zero-filled one). Returns its index.
  // Extra flags: TENSOR_FLAG_ALIGN_128 | TENSOR_FLAG_MOVABLE_DATA, ...
  int tensor(const std::vector<int32_t>& dims, int32_t type, const void* data, uint32_t flags = 0,
             const std::string& name = "");
  template <class T>
  int tensor(const std::vector<int32_t>& dims, int32_t type, const std::vector<T>& values, uint32_t flags = 0,
             const std::string& name = "") {
    return tensor(dims, type, values.empty() ? nullptr : values.data(), flags, name);
  }
  // A tensor without storage; the planner gives it a buffer (TENSOR_FLAG_NO_STORAGE added).
  int planned(const std::vector<int32_t>& dims, int32_t type, uint32_t flags = 0, const std::string& name = "");
  // A pre-built tensor record (e.g. from binarytensor_new_v2p1, or a hand-modified one).
  int raw_tensor(std::vector<uint8_t> record, const std::string& name = "");
  // A bit-packed 2.1 tensor (TENSOR_FLAG_BINARY_TENSOR added).
  int binary_tensor(const std::vector<int32_t>& dims, const std::vector<int32_t>& alignments, int32_t type,
                    const void* data, uint32_t flags = 0, const std::string& name = "");

  // A layer record (from make_record) reading `inputs` and writing `outputs` (tensor indices;
  // -1 stands for an absent tensor).
  void layer(std::vector<uint8_t> record, const std::vector<int>& inputs, const std::vector<int>& outputs,
             const std::string& name = "");

  void inputs(const std::vector<int>& idx) { net_inputs_ = idx; }
  void outputs(const std::vector<int>& idx) { net_outputs_ = idx; }

  // Header options. Defaults: flags = NETWORK_FLAG_EXTERNAL_SCRATCH, lifetime planning (mode
  // 1) for the current revision and sequential (mode 0) for 2.1, no stored regions.
  void flags(uint32_t f) { flags_ = f; }
  void planning_mode(uint32_t m) { mode_ = m; }
  void version(uint32_t v) { version_ = v; }
  // Current revision: store the scratch region at the blob's end (offset 16 = its size).
  void stored_scratch(bool on) { stored_scratch_ = on; }
  // Revision 2.1: trailing work region of this many bytes.
  void work_region(int32_t bytes) { work_region_ = bytes; }
  // Writes this value as the scratch size instead of computing it.
  void scratch_override(uint32_t bytes) { scratch_override_ = bytes, have_override_ = true; }

  // The registry used to load a copy while computing the scratch size (default: product).
  void set_loaders(const LayerEntry* loaders, int32_t count) { loaders_ = loaders, loader_count_ = count; }
  void set_loaders_v2p1(const LayerEntry_V2P1* loaders, int32_t count) {
    loaders_v2p1_ = loaders, loader_count_v2p1_ = count;
  }

  // The network blob; empty on error (see error()).
  std::vector<uint8_t> finish();
  // The blob with the given scratch size written, without searching.
  std::vector<uint8_t> assemble(uint32_t scratch_bytes) const;
  const std::string& error() const { return error_; }
  // The scratch size finish() computed.
  uint32_t scratch_bytes() const { return scratch_bytes_; }

 private:
  struct TensorEntry {
    std::vector<uint8_t> record;
    std::string name;
  };
  struct LayerEntryB {
    std::vector<uint8_t> record;
    std::vector<int> inputs, outputs;
    std::string name;
  };
  std::vector<uint8_t> assemble_current(uint32_t scratch_bytes) const;
  std::vector<uint8_t> assemble_v2p1(uint32_t scratch_bytes) const;
  bool fail(const std::string& what);

  Revision rev_;
  std::vector<TensorEntry> tensors_;
  std::vector<LayerEntryB> layers_;
  std::vector<int> net_inputs_, net_outputs_;
  uint32_t flags_ = NETWORK_FLAG_EXTERNAL_SCRATCH;
  uint32_t mode_;
  uint32_t version_ = NETWORK_VERSION;
  bool stored_scratch_ = false;
  int32_t work_region_ = 0;
  uint32_t scratch_override_ = 0;
  bool have_override_ = false;
  const LayerEntry* loaders_ = nullptr;
  int32_t loader_count_ = -1;
  const LayerEntry_V2P1* loaders_v2p1_ = nullptr;
  int32_t loader_count_v2p1_ = -1;
  uint32_t scratch_bytes_ = 0;
  std::string error_;
};

// Probes whether a built network loads and initialises with `scratch_bytes` of scratch at
// `base_offset` bytes past a 128-byte boundary (both revisions; 2.1 initialises twice).
bool network_plans_with(const std::vector<uint8_t>& blob, Revision rev, uint32_t scratch_bytes,
                        uint32_t base_offset, const LayerEntry* loaders, int32_t loader_count,
                        const LayerEntry_V2P1* loaders_v2p1, int32_t loader_count_v2p1);

// ---- Containers ----
struct Vok5Params {
  int32_t keyword_count = 1;
  int32_t keyword_frames = 50;
  float anchors[8][3] = {};  // scores at levels 24, 49, 74 per keyword
};
std::vector<uint8_t> vok5_container(const std::vector<uint8_t>& network, const Vok5Params& p);

struct Vok4Params {
  uint32_t level = 50;
  float level_table[100] = {};
  int8_t end_extra = 0, position_scale = 0, start_offset = 0, end_offset = 0;
};
std::vector<uint8_t> vok4_container(const std::vector<uint8_t>& network, const Vok4Params& p);

}  // namespace vokb

#endif  // VOK_BUILDER_MODEL_BUILDER_H
