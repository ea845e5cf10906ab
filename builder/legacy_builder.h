// Legacy ("LYR3") model building: tensor and layer records of the legacy runtime, the legacy
// network, and the container with its Vok_V3 record, input tensor and SMM record. Host-only
// C++ (it allocates freely), used by tests, tools and the model packer.
//
// The legacy format has no padding between records and the runtime uses them in place on
// 4-byte boundaries, so tensor data must be a multiple of 4 bytes (any float tensor is); the
// builder reports a record that is not (legacy_builder_error()).
//
// Example: a two-layer network, InnerProduct then LogSoftmax, on 38-float frames.
//
//   using namespace vokb;
//   std::vector<uint8_t> net = network_v1({
//       layer_v1(101, {}, {tensor_v1({1, 4}), tensor_v1({4, 38}, weights), tensor_v1({4}, bias)}),
//       layer_v1(103, {}, {tensor_v1({10, 4})})});
#ifndef VOK_BUILDER_LEGACY_BUILDER_H
#define VOK_BUILDER_LEGACY_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace vokb {

using Bytes = std::vector<uint8_t>;

// A legacy tensor record: header (ndim, num_elems = product of dims, elem_size, Q,
// step_size), dims, cleared fill counters and the data (floats, or zeros when empty).
Bytes tensor_v1(const std::vector<int64_t>& dims, const std::vector<float>& values = {}, int32_t Q = 0,
                int32_t step_size = 1);
// The same with any element size and raw data bytes (zeros when empty).
Bytes tensor_v1_raw(const std::vector<int64_t>& dims, int32_t elem_size, const Bytes& data = {});

// Fixed-part size of a legacy layer type (0 for an id without a record).
uint32_t layer_fixed_bytes_v1(uint32_t type);

// A legacy layer record: the header with `type`, the i32 parameters from offset 56 (the rest
// of the fixed part zero), then the tensor records in slot order (the output first).
Bytes layer_v1(uint32_t type, const std::vector<int32_t>& params, const std::vector<Bytes>& tensors);
// The same with the fixed part's parameter bytes given whole (FeatureNorm's inline state).
Bytes layer_v1_bytes(uint32_t type, const Bytes& params, const std::vector<Bytes>& tensors);

// The network blob: header, layer table and the records in order.
Bytes network_v1(const std::vector<Bytes>& layers);

// Settings of the Vok_V3 record.
struct Lyr3Params {
  uint32_t level = 50;
  std::vector<float> level_table;  // 100 ascending thresholds (default: level / 100)
  int32_t mfcc_mode = 0;
  int32_t silence_threshold = 0;
};

// The LYR3 container: header, Vok_V3 record, then `input` (a tensor_v1 of R rows of 38
// floats), the network and the SMM record, back to back.
Bytes lyr3_container(const Bytes& input, const Bytes& network, const Bytes& smm, const Lyr3Params& p);

// A small working LYR3 model: an input of `rows` rows of 38 floats, an InnerProduct from the
// first row's features to four scores (keyword units a and b, then two filler columns) with
// constant biases, a LogSoftmax of one row, and an SMM keyword "a then b" (each unit 1 to 2
// frames). Any frame the extractor produces scores the keyword at about -1.1, so with the
// default table (level 50: threshold -3) every run of loud audio detects after a few frames;
// silence below `silence_threshold` never reaches the network.
struct Lyr3SampleOptions {
  int64_t rows = 1;            // R
  int32_t mfcc_mode = 0;
  int32_t silence_threshold = 100;
  uint32_t level = 50;
  std::vector<float> level_table;  // default: -8 + level / 10 (level 50: -3)
  int32_t hold_frames = 0;
  int32_t feature_norm_frames = 0;  // > 0: a FeatureNorm of N frames heads the network
  int64_t output_rows = 1;     // rows of the LogSoftmax output
};
Bytes lyr3_sample_model(const Lyr3SampleOptions& o = {});

// A model of realistic size for benchmarks and allocation checks: FeatureNorm (N = 20, one
// row ring), LSTM of 96 cells on the 38 features, InnerProduct to 8 scores (a keyword of six
// units and two filler columns), LogSoftmax of 20 rows, SMM (W = 30, K = 100); weights from a
// fixed pseudo-random sequence.
Bytes lyr3_representative_model();

// The last error of the functions above (empty when none).
const std::string& legacy_builder_error();
void legacy_builder_clear_error();

}  // namespace vokb

#endif  // VOK_BUILDER_LEGACY_BUILDER_H
