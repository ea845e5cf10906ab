// Sample networks for the robustness tests and the fuzz seeds; see sample_networks.h.
#include "sample_networks.h"

#include "test_layer.h"

namespace vokb {

namespace {

// Assembles small networks whose layers only copy their first input to their first output, so
// loading and planning can be exercised without real computation. Each helper gives its NetBuilder
// the test registry, which finish() needs to load the pass-through records while probing, then
// adds tensors, layers and the network's ends. The planning mode is a parameter, so one topology
// serves two samples.
std::vector<uint8_t> current(uint32_t mode) {
  NetBuilder nb(Revision::kCurrent);
  nb.set_loaders(test_loaders().data(), static_cast<int32_t>(test_loaders().size()));
  nb.planning_mode(mode);
  const float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const int in = nb.tensor({2, 4}, DATATYPE_FLOAT32, x, TENSOR_FLAG_ALIGN_128 | TENSOR_FLAG_MOVABLE_DATA);
  const int w = nb.tensor({1, 4}, DATATYPE_INT16, std::vector<int16_t>{1, 2, 3, 4});
  const int a = nb.planned({2, 4}, DATATYPE_FLOAT32);
  const int b = nb.planned({2, 4}, DATATYPE_FLOAT32, TENSOR_FLAG_LOW_END);
  const int st = nb.planned({2, 4}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  const int c = nb.planned({2, 4}, DATATYPE_FLOAT32, TENSOR_FLAG_ALIGN_128);
  // The script makes successive forward calls return 3, 0, 3, 0 and so on.
  nb.layer(make_record(passthrough_new, 0u, std::vector<int32_t>{3, 0}), {in, w}, {a});
  nb.layer(make_record(passthrough_new, LAYER_FLAG_IN_PLACE, std::vector<int32_t>{}), {a}, {b});
  // `st` is both input and output, so the same tensor is seen on either side of the layer. The
  // copy itself goes from b to c and leaves `st` alone.
  nb.layer(make_record(passthrough_new, 0u, std::vector<int32_t>{}), {b, st}, {c, st});
  nb.inputs({in, w});
  nb.outputs({c});
  return nb.finish();
}

std::vector<uint8_t> v2p1(uint32_t mode) {
  NetBuilder nb(Revision::kV2P1);
  nb.set_loaders_v2p1(test_loaders_v2p1().data(), static_cast<int32_t>(test_loaders_v2p1().size()));
  nb.planning_mode(mode);
  const float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const int in = nb.tensor({2, 4}, DATATYPE_FLOAT32, x, TENSOR_FLAG_ALIGN_128 | TENSOR_FLAG_MOVABLE_DATA, "pcm");
  const int bits = nb.binary_tensor({2, 16}, {1, 64}, DATATYPE_1BIT, nullptr, TENSOR_FLAG_NO_STORAGE, "bits");
  const int a = nb.planned({2, 4}, DATATYPE_FLOAT32, 0, "a");
  const int b = nb.planned({2, 4}, DATATYPE_FLOAT32, 0, "b");
  const int c = nb.tensor({2, 4}, DATATYPE_FLOAT32, std::vector<float>(8, 0.f), 0, "c");
  // 7 is the header word passed on to the 2.1 constructor.
  auto rec = [](std::vector<int32_t> r) { return make_record(passthrough_new_v2p1, 0u, r, 7u); };
  nb.layer(rec({3, 0}), {in}, {a, bits}, "l0");
  // -1 leaves the second input absent, as it does in the network's input list below.
  nb.layer(rec({}), {a, -1}, {b}, "l1");
  nb.layer(rec({}), {b}, {c}, "l2");
  nb.inputs({in, -1});
  nb.outputs({c});
  nb.work_region(16);
  return nb.finish();
}

std::vector<uint8_t> current_stored_scratch() {
  NetBuilder nb(Revision::kCurrent);
  nb.set_loaders(test_loaders().data(), static_cast<int32_t>(test_loaders().size()));
  // Both settings are needed: flags(0) drops the external-scratch flag from the header, while
  // stored_scratch(true) appends the region to the blob.
  nb.flags(0);
  nb.stored_scratch(true);
  const float x[4] = {1, 2, 3, 4};
  const int in = nb.tensor({1, 4}, DATATYPE_FLOAT32, x);
  const int a = nb.planned({1, 4}, DATATYPE_FLOAT32);
  nb.layer(make_record(passthrough_new, 0u, std::vector<int32_t>{}), {in}, {a});
  nb.inputs({in});
  nb.outputs({a});
  return nb.finish();
}

}  // namespace

std::vector<SampleNetwork> sample_networks() {
  return {{"current_lifetime", Revision::kCurrent, current(kPlanningLifetime)},
          {"current_bump", Revision::kCurrent, current(kPlanningBump)},
          {"current_stored_scratch", Revision::kCurrent, current_stored_scratch()},
          {"v2p1_sequential", Revision::kV2P1, v2p1(0)},
          {"v2p1_alternating", Revision::kV2P1, v2p1(1)}};
}

}  // namespace vokb
