// Legacy model building (see legacy_builder.h).
#include "legacy_builder.h"

#include "decoder_records.h"

#include <cstring>

#include "engines/container.h"
#include "engines/lyr3/lyr3.h"
#include "quill/v1/network_v1.h"
#include "quill/v1/records_v1.h"

namespace vokb {

namespace {

// Builds legacy models from the inside out as byte vectors: tensors are appended to layers, layers
// to a network, and the input tensor, network and SMM record to a container. Fields are written at
// fixed offsets into zeroed buffers, so whatever is not set stays zero. Alignment problems do not
// stop a build: they leave a message in this shared string while the bytes are still returned, so
// a caller clears it first and reads it afterwards. Two functions at the end assemble complete
// models from these parts.
std::string g_error;

// The type of v decides how many bytes are written, which is why constants are passed as
// int32_t{1} or uint16_t{1}. The buffer must already reach at + sizeof v.
template <class T>
void put(Bytes& b, size_t at, T v) {
  memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
void append(Bytes& b, T v) {
  const size_t at = b.size();
  b.resize(at + sizeof v);
  put(b, at, v);
}

// Only records the message; a later failure replaces an earlier one.
void check_aligned(const Bytes& record, const char* what) {
  if (record.size() % 4 != 0) g_error = std::string(what) + " record size is not a multiple of 4";
}

}  // namespace

const std::string& legacy_builder_error() { return g_error; }
void legacy_builder_clear_error() { g_error.clear(); }

// Lays out the header, the dims as int64, one zeroed int64 per dim, then the data. Dims {4, 38}
// with 4-byte elements give a count of 152, 32 bytes of dims and zeros, and 608 bytes of data.
// Empty dims count as one element.
Bytes tensor_v1_raw(const std::vector<int64_t>& dims, int32_t elem_size, const Bytes& data) {
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  Bytes b(sizeof(Tensor_V1), 0);
  put(b, 0, static_cast<int32_t>(dims.size()));
  put(b, 4, static_cast<int32_t>(n));
  put(b, 8, elem_size);
  put(b, 20, int32_t{1});
  for (int64_t d : dims) append(b, d);
  for (size_t i = 0; i < dims.size(); ++i) append(b, int64_t{0});
  const size_t at = b.size();
  // Negative counts or element sizes become 0 here, since casting them to size_t would ask for a
  // huge buffer.
  const size_t bytes = static_cast<size_t>(n < 0 ? 0 : n) * static_cast<size_t>(elem_size < 0 ? 0 : elem_size);
  b.resize(at + bytes, 0);
  // Short data leaves the remaining elements zero and long data is cut, so the size depends on
  // dims alone. Tensors built without values are therefore all zeros.
  if (!data.empty()) memcpy(b.data() + at, data.data(), data.size() < bytes ? data.size() : bytes);
  check_aligned(b, "tensor");
  return b;
}

Bytes tensor_v1(const std::vector<int64_t>& dims, const std::vector<float>& values, int32_t Q, int32_t step_size) {
  Bytes data(values.size() * sizeof(float));
  if (!values.empty()) memcpy(data.data(), values.data(), data.size());
  Bytes b = tensor_v1_raw(dims, 4, data);
  // The raw builder has left 0 at offset 12 and 1 at offset 20; both are replaced here.
  put(b, 12, Q);
  put(b, 20, step_size);
  return b;
}

// Returns the size of the record before its tensors, or 0 for an id not listed, such as 107.
uint32_t layer_fixed_bytes_v1(uint32_t type) {
  switch (type) {
    case 100: return sizeof(Conv_V1);
    case 101: return sizeof(Ip_V1);
    case 102: case 103: case 104: case 112: return sizeof(Layer_V1);
    case 105: return sizeof(MaxPool_V1);
    case 106: return sizeof(InputNorm_V1);
    case 108: return sizeof(Lstm_V1);
    case 109: return 6176;
    case 110: return sizeof(Gru_V1);
    case 111: return sizeof(Rnn_V1);
    case 113: return sizeof(HardTanh_V1);
    case 114: return sizeof(BatchNorm_V1);
    case 115: return sizeof(Quantize_V1);
    default: return 0;
  }
}

// params fill the record from just after the Layer_V1 header. Extra bytes are dropped so they
// cannot run into the tensors, and missing ones stay zero. A type whose record is the bare header
// keeps no params. Tensors follow in the order given.
Bytes layer_v1_bytes(uint32_t type, const Bytes& params, const std::vector<Bytes>& tensors) {
  uint32_t fixed = layer_fixed_bytes_v1(type);
  if (fixed == 0) fixed = sizeof(Layer_V1);  // unknown ids: the bare header (tests of refusal)
  Bytes b(fixed, 0);
  put(b, 0, type);
  if (!params.empty())
    memcpy(b.data() + sizeof(Layer_V1), params.data(),
           params.size() < fixed - sizeof(Layer_V1) ? params.size() : fixed - sizeof(Layer_V1));
  for (const Bytes& t : tensors) b.insert(b.end(), t.begin(), t.end());
  return b;
}

Bytes layer_v1(uint32_t type, const std::vector<int32_t>& params, const std::vector<Bytes>& tensors) {
  Bytes p(params.size() * sizeof(int32_t));
  if (!params.empty()) memcpy(p.data(), params.data(), p.size());
  return layer_v1_bytes(type, p, tensors);
}

// A zeroed 8-byte slot per layer sits between the header and the first layer.
Bytes network_v1(const std::vector<Bytes>& layers) {
  Bytes b(sizeof(Network_V1) + 8 * layers.size(), 0);
  put(b, 0, static_cast<int32_t>(layers.size()));
  put(b, 8, uint64_t{16});
  for (const Bytes& l : layers) b.insert(b.end(), l.begin(), l.end());
  return b;
}

Bytes lyr3_container(const Bytes& input, const Bytes& network, const Bytes& smm, const Lyr3Params& p) {
  Bytes b(kContainerHeaderBytes + kVokV3RecordBytes, 0);
  put(b, 0, kMagicLyr3);
  put(b, 4, uint16_t{1});
  const size_t rec = kContainerHeaderBytes;
  put(b, rec, kVokV3RecordBytes);
  put(b, rec + 12, p.level);
  for (int i = 0; i < 100; ++i) {
    // Entries the caller left out get i / 100, so entry 50 becomes 0.5; entries past the first 100
    // are ignored. The last one ends at 16 + 400 = 416, where mfcc_mode begins.
    const float v = i < static_cast<int>(p.level_table.size()) ? p.level_table[i] : static_cast<float>(i) / 100.0f;
    put(b, rec + 16 + 4 * i, v);
  }
  put(b, rec + 416, p.mfcc_mode);
  put(b, rec + 420, p.silence_threshold);
  b.insert(b.end(), input.begin(), input.end());
  b.insert(b.end(), network.begin(), network.end());
  // Checked before the SMM bytes are added, because the current size is the offset at which they
  // will start.
  if (b.size() % 4 != 0) g_error = "the SMM record does not start on a 4-byte boundary";
  b.insert(b.end(), smm.begin(), smm.end());
  // The total size is known only once all parts are in, so it is written last.
  put(b, 8, static_cast<uint32_t>(b.size()));
  return b;
}

Bytes lyr3_sample_model(const Lyr3SampleOptions& o) {
  const int32_t J = 4;  // units a and b, two filler columns (and 8-byte records throughout)
  std::vector<Bytes> layers;
  if (o.feature_norm_frames > 0) {
    Bytes params(6176 - sizeof(Layer_V1), 0);
    const int32_t v[] = {1, o.feature_norm_frames, 1};  // norm_type 1, N, output_stride
    memcpy(params.data(), v, sizeof v);
    const float floor = 0.01f, alpha = 0.95f;
    // params begins after the layer header, so 56 is taken off offsets that count from the start
    // of the record: floor lands at byte 20, clear of the 12 bytes of integers copied above.
    memcpy(params.data() + 76 - 56, &floor, 4);
    memcpy(params.data() + 4792 - 56, &alpha, 4);
    layers.push_back(layer_v1_bytes(109, params, {tensor_v1({1, 38})}));
  }
  layers.push_back(layer_v1(101, {}, {tensor_v1({1, J}), tensor_v1({J, 38}), tensor_v1({J}, {1.0f, 1.0f, 0.5f, 0.5f})}));
  layers.push_back(layer_v1(103, {}, {tensor_v1({o.output_rows, J})}));
  DecoderModel m;
  m.ring_len = 2;
  m.max_duration = 10;
  m.min_duration = 1;
  // Unit a starts the keyword and b, which must follow a, ends it. Each lasts 1 to 2 frames, so a
  // keyword spans 2 to 4 frames, inside the limits of 1 and 10.
  m.units = {{1, 2, true, {}, {0, 0}}, {1, 2, false, {0}, {0, 0}}};
  m.finals = {1};
  m.hold_frames = o.hold_frames;
  Lyr3Params p;
  p.level = o.level;
  p.mfcc_mode = o.mfcc_mode;
  p.silence_threshold = o.silence_threshold;
  p.level_table = o.level_table;
  // The default table runs from -8.0 to 1.9 in steps of 0.1. A table given only in part is not
  // completed here but in lyr3_container, with i / 100.
  if (p.level_table.empty())
    for (int i = 0; i < 100; ++i) p.level_table.push_back(-8.0f + static_cast<float>(i) / 10.0f);
  // Modes 1 and 2 write 40 values per row, which a single-row input takes.
  const int64_t width = (o.mfcc_mode == 1 || o.mfcc_mode == 2) && o.rows == 1 ? 40 : 38;
  return lyr3_container(tensor_v1({o.rows, width}), network_v1(layers), smm_record_v1(m), p);
}

Bytes lyr3_representative_model() {
  const int32_t H = 96, I = 38, J = 8, units = 6;
  uint32_t seed = 2026;
  // Gives repeatable values from -scale / 2 up to scale / 2; the 24 bits kept from the seed fit a
  // float exactly. All calls share the seed, so adding or reordering one changes every later
  // weight. Inside a braced list the calls run left to right, which keeps the tensors below
  // repeatable.
  auto values = [&](size_t n, float scale) {
    std::vector<float> v(n);
    for (float& x : v) {
      seed = seed * 1664525u + 1013904223u;
      x = scale * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return v;
  };
  Bytes norm(6176 - sizeof(Layer_V1), 0);
  const int32_t v[] = {1, 20, 1};
  memcpy(norm.data(), v, sizeof v);
  const float floor = 0.01f, alpha = 0.99f;
  memcpy(norm.data() + 76 - 56, &floor, 4);
  memcpy(norm.data() + 4792 - 56, &alpha, 4);
  std::vector<Bytes> layers;
  layers.push_back(layer_v1_bytes(109, norm, {tensor_v1({1, I})}));
  layers.push_back(layer_v1(108, {H, I},
                            {tensor_v1({1, H}), tensor_v1({4 * H, H + I}, values(4 * H * (H + I), 0.3f)),
                             tensor_v1({4 * H}, values(4 * H, 0.2f)), tensor_v1({H}), tensor_v1({4 * H}),
                             tensor_v1({H + I})}));
  layers.push_back(layer_v1(101, {}, {tensor_v1({1, J}), tensor_v1({J, H}, values(J * H, 1.0f)),
                                      tensor_v1({J}, values(J, 0.5f))}));
  layers.push_back(layer_v1(103, {}, {tensor_v1({20, J})}));
  DecoderModel m;
  m.ring_len = 30;
  m.max_duration = 100;
  m.min_duration = 10;
  // The units form a chain: only unit 0 can start, each later one follows the one before, and the
  // last is the only final. Six segments of 2 to 30 frames take 12 to 180 frames, so max_duration,
  // not the segment lengths, sets the upper limit. Lengths 2 to 30 need the 29 duration scores.
  for (int u = 0; u < units; ++u) {
    DecoderUnit d;
    d.min_len = 2;
    d.max_len = 30;
    d.can_start = u == 0;
    if (u > 0) d.preds = {u - 1};
    d.dur_scores = values(29, 0.1f);
    m.units.push_back(d);
  }
  m.finals = {units - 1};
  m.hold_frames = 5;
  Lyr3Params p;
  p.silence_threshold = 20;
  for (int i = 0; i < 100; ++i) p.level_table.push_back(-6.0f + static_cast<float>(i) * 0.05f);
  return lyr3_container(tensor_v1({1, 38}), network_v1(layers), smm_record_v1(m), p);
}

}  // namespace vokb
