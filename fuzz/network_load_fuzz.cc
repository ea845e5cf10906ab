// libFuzzer target: arbitrary bytes as a network blob of either revision (the first byte
// picks the revision), loaded with the product registry plus the test pass-through layer,
// initialised with a scratch buffer of the declared need and run for a few passes, twice.
// The blob and the scratch buffer live in allocations of their exact size so that ASan sees
// any access outside them. Seeds: fuzz/corpus/network_load (written by tests/builder).
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/log.h"
#include "quill/core/network.h"
#include "test_layer.h"

namespace {

constexpr uint32_t kMaxScratch = 1u << 20;

void run_current(uint8_t* blob, uint32_t n) {
  uint8_t* cursor = blob;
  Network* net = network_load_by_loaders(&cursor, n, vokb::test_loaders().data(),
                                         static_cast<int32_t>(vokb::test_loaders().size()));
  if (!net || !net->layers) return;
  const uint32_t need = net->scratch_size_needed;
  std::unique_ptr<uint8_t[]> scratch;
  if (!net->scratch && need > 0 && need <= kMaxScratch) {
    scratch.reset(new uint8_t[need]);
    net->flags |= NETWORK_FLAG_EXTERNAL_SCRATCH;
    network_set_scratch_buffer(net, scratch.get(), need);
  }
  for (int round = 0; round < 2; ++round) {
    network_init(net);
    for (int k = 0; k < 3; ++k) network_forward_from(net, 0);
  }
}

void run_v2p1(uint8_t* blob, uint32_t n) {
  uint8_t* cursor = blob;
  Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, n, vokb::test_loaders_v2p1().data(),
                                                   static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
  if (!net || !net->layers) return;
  const uint32_t need = net->scratch_size;
  std::unique_ptr<uint8_t[]> scratch;
  if (!net->scratch && need > 0 && need <= kMaxScratch) {
    scratch.reset(new uint8_t[need]);
    network_set_scratch_buffer_v2p1(net, scratch.get(), need);
  }
  for (int round = 0; round < 3; ++round) {
    network_init_v2p1(net);
    for (int k = 0; k < 3; ++k) network_forward_from_v2p1(net, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform_log_set_quiet(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 24)) return 0;
  const bool v2p1 = data[0] & 1;
  const uint32_t n = static_cast<uint32_t>(size - 1);
  std::unique_ptr<uint8_t[]> blob(new uint8_t[n ? n : 1]);
  if (n) memcpy(blob.get(), data + 1, n);
  if (v2p1) run_v2p1(blob.get(), n);
  else run_current(blob.get(), n);
  return 0;
}
