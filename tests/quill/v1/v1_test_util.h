// Test helpers for the legacy runtime: a built blob copied into 8-byte aligned storage and
// loaded in place.
#ifndef VOK_TESTS_QUILL_V1_V1_TEST_UTIL_H
#define VOK_TESTS_QUILL_V1_V1_TEST_UTIL_H

#include <cstring>
#include <vector>

#include "legacy_builder.h"
#include "quill/v1/network_v1.h"

struct BlobV1 {
  std::vector<uint64_t> mem;
  uint32_t size = 0;
  explicit BlobV1(const vokb::Bytes& b) : mem((b.size() + 7) / 8 + 1, 0), size(static_cast<uint32_t>(b.size())) {
    memcpy(mem.data(), b.data(), b.size());
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(mem.data()); }
};

// A loaded network and its blob.
struct NetV1 {
  BlobV1 blob;
  Network_V1* net = nullptr;
  uint8_t* end = nullptr;
  explicit NetV1(const vokb::Bytes& b) : blob(b) {
    uint8_t* cur = blob.data();
    net = network_new_v1(&cur, blob.size);
    end = cur;
    if (net) network_init_v1(net);
  }
  Layer_V1* layer(int i) const { return net->layers[i]; }
  float* out(int i) const { return static_cast<float*>(layer(i)->output->data); }
};

// A stand-alone tensor (the network's input) in aligned storage.
struct TensorBox {
  BlobV1 blob;
  Tensor_V1* t = nullptr;
  explicit TensorBox(const vokb::Bytes& b) : blob(b) {
    uint8_t* cur = blob.data();
    t = tensor_new_v1(&cur, blob.size);
  }
  float* data() const { return static_cast<float*>(t->data); }
};

#endif  // VOK_TESTS_QUILL_V1_V1_TEST_UTIL_H
