// Test helper for layer families: one interface over the two runtime revisions, so a case
// table runs through both (typed tests). A RevNet loads a blob made by the model builder,
// gives it a scratch buffer (filled with a garbage pattern first, so that a layer relying on
// zeroed memory is caught), initialises it and runs forward passes.
#ifndef VOK_TESTS_QUILL_NN_REVISION_NET_H
#define VOK_TESTS_QUILL_NN_REVISION_NET_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "model_builder.h"
#include "quill/core/layer.h"
#include "quill/core/network.h"
#include "quill/core/tensor.h"

namespace revnet {

constexpr uint8_t kScratchGarbage = 0x7B;  // floats of about 1.3e36: no plausible value

struct Current {
  static constexpr vokb::Revision kRev = vokb::Revision::kCurrent;
  static constexpr const char* kName = "current";
  using Net = Network;
  using T = Tensor;
  using L = Layer;
  static Net* load(std::vector<uint8_t>& blob) {
    uint8_t* c = blob.data();
    return network_load(&c, static_cast<uint32_t>(blob.size()));
  }
  static bool set_scratch(Net* n, void* p, uint32_t size) { return network_set_scratch_buffer(n, p, size) == 0; }
  static int32_t init(Net* n) { return network_init(n); }
  static T* forward(Net* n) { return network_forward(n); }
  static uint32_t status(const Net* n) { return n->status; }
  static L* layer(Net* n, int i) { return n->layers->plist[i]; }
  static T* tensor(Net* n, int i) { return n->tensors->plist[i]; }
  static int64_t forward_count(const L* l) { return l->forward_count; }
};

struct V2P1 {
  static constexpr vokb::Revision kRev = vokb::Revision::kV2P1;
  static constexpr const char* kName = "v2p1";
  using Net = Network_V2P1;
  using T = Tensor_V2P1;
  using L = Layer_V2P1;
  static Net* load(std::vector<uint8_t>& blob) {
    uint8_t* c = blob.data();
    return network_load_v2p1(&c, static_cast<uint32_t>(blob.size()));
  }
  static bool set_scratch(Net* n, void* p, uint32_t size) {
    return network_set_scratch_buffer_v2p1(n, p, size) == 0;
  }
  // The first initialisation of a 2.1 network only marks it; the second plans.
  static int32_t init(Net* n) {
    const int32_t r = network_init_v2p1(n);
    return r != 0 ? r : network_init_v2p1(n);
  }
  static T* forward(Net* n) { return network_forward_v2p1(n); }
  static uint32_t status(const Net* n) { return n->status; }
  static L* layer(Net* n, int i) { return n->layers->descs[i].layer; }
  static T* tensor(Net* n, int i) { return n->tensor_infos->entries[i].tensor; }
  static int64_t forward_count(const L* l) { return l->forward_count; }
};

// A loaded, initialised network of revision R. Check ok() (a failed step records a test
// failure with the builder's or loader's reason).
template <class R>
class RevNet {
 public:
  explicit RevNet(vokb::NetBuilder& b) {
    blob_ = b.finish();
    if (blob_.empty()) {
      ADD_FAILURE() << "builder: " << b.error();
      return;
    }
    net_ = R::load(blob_);
    if (!net_) {
      ADD_FAILURE() << "network did not load";
      return;
    }
    scratch_.assign(b.scratch_bytes() / 8 + 17, 0);
    uint8_t* base = reinterpret_cast<uint8_t*>(scratch_.data());
    base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
    memset(base, kScratchGarbage, b.scratch_bytes());
    if (!R::set_scratch(net_, base, b.scratch_bytes()) || R::init(net_) != 0) {
      ADD_FAILURE() << "network did not initialise";
      net_ = nullptr;
    }
  }
  bool ok() const { return net_ != nullptr; }
  typename R::Net* net() { return net_; }
  typename R::T* tensor(int i) { return R::tensor(net_, i); }
  typename R::L* layer(int i) { return R::layer(net_, i); }
  // One pass; returns the pass's result code (the network status, or -1 on an error).
  int32_t pass() {
    const uint32_t before = 0xDEAD;
    net_->status = before;
    typename R::T* out = R::forward(net_);
    const uint32_t st = R::status(net_);
    if (st == before) return -1;
    EXPECT_EQ(out != nullptr, st == 0) << "a pass returns the output exactly when it ends with 0";
    return static_cast<int32_t>(st);
  }
  int32_t reinit() { return R::init(net_); }

 private:
  std::vector<uint8_t> blob_;
  std::vector<uint64_t> scratch_;
  typename R::Net* net_ = nullptr;
};

// Float element (i0, i1, i2) of a tensor of either revision, through its strides.
template <class T>
float& at3(T* t, int i0, int i1, int i2) {
  uint8_t* p = static_cast<uint8_t*>(t->data) + static_cast<int64_t>(i0) * t->strides[0] +
               static_cast<int64_t>(i1) * t->strides[1] + static_cast<int64_t>(i2) * t->strides[2];
  return *reinterpret_cast<float*>(p);
}

// A record cut to its header (size field patched) leaves no room for the family's fields:
// loading refuses the network instead of reading past the record.
template <class R>
bool loads_with_record_cut_to_header(std::vector<uint8_t> rec, const std::vector<int>& in_dims_count) {
  constexpr uint32_t header = R::kRev == vokb::Revision::kCurrent ? 48u : 96u;
  rec.resize(header);
  memcpy(rec.data() + 4, &header, 4);
  vokb::NetBuilder b(R::kRev);
  std::vector<int> ins;
  for (int n : in_dims_count) ins.push_back(b.tensor({n}, DATATYPE_FLOAT32, std::vector<float>(n, 1.0f)));
  const int out = b.planned({4}, DATATYPE_FLOAT32);
  b.layer(rec, ins, {out});
  b.inputs({ins[0]});
  b.outputs({out});
  std::vector<uint8_t> blob = b.assemble(4096);
  uint8_t* cursor = blob.data();
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return network_load(&cursor, static_cast<uint32_t>(blob.size())) != nullptr;
  else
    return network_load_v2p1(&cursor, static_cast<uint32_t>(blob.size())) != nullptr;
}

}  // namespace revnet

#endif  // VOK_TESTS_QUILL_NN_REVISION_NET_H
