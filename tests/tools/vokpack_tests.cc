// Tests of the model packer (tools/vokpack): a description that packs is accepted by the
// module and computes what its layers say; every kind of wrong description is refused with a
// message naming the layer or tensor and the field; the .npy reader refuses what it cannot
// read. Built and registered by tools/vokpack/CMakeLists.txt (it needs the packer library),
// hence not named *_test.cc.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

#include "engines/vok4/vok4.h"
#include "engines/vok5/vok5.h"
#include "quill/core/network.h"
#include "quill/core/tensor.h"
#include "quill/decode/hmm/hmm.h"
#include "npy.h"
#include "pack.h"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Each test runs on its own fixture object, so the directory and w.npy are made afresh before a
// test and removed after it. Files that one test writes are not there for the next.
class VokpackTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files. Tests within one process share the path, one after another.
    dir_ = fs::temp_directory_path() / ("vokpack_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Weights [2, 40]: row 0 sums the features, row 1 is feature 3 minus feature 0.
    std::vector<float> w(80, 0.0f);
    // The weights are row-major: w[0] to w[39] form row 0 and w[40] to w[79] row 1. That makes
    // w[40 + 3] row 1, column 3.
    for (int i = 0; i < 40; ++i) w[i] = 1.0f;
    w[40 + 3] = 1.0f, w[40 + 0] = -1.0f;
    write_f32("w.npy", {2, 40}, w);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Array holds raw bytes, so the floats are copied over at 4 bytes each. Nothing checks that the
  // shape multiplies out to v.size(); the caller must keep the two in step. The element type stays
  // at Array's default, which the dtype case relies on being reported as float32.
  void write_f32(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& v) {
    voknpy::Array a;
    a.shape = std::move(shape);
    a.data.resize(v.size() * 4);
    memcpy(a.data.data(), v.data(), a.data.size());
    voknpy::write_npy((dir_ / name).string(), a);
  }

  // The small valid description that the bad cases start from. They edit it by position, so the
  // order matters: tensors are 0 features, 1 w, 2 b, and layers are 0 relu, 1 fc, 2 clip.
  // Inserting or reordering entries here means renumbering both the edits and the expected
  // messages.
  static json base() {
    return json::parse(R"({
      "keyword_count": 1, "keyword_frames": 10, "anchors": [[-3.0, -2.0, -1.0]],
      "info": {"name": "unit"},
      "tensors": [
        {"name": "features", "shape": [1, 40]},
        {"name": "w", "data": "w.npy"},
        {"name": "b", "shape": [2], "values": [0.5, -0.25]}
      ],
      "input": "features", "output": "scores",
      "layers": [
        {"name": "relu", "type": "Relu", "inputs": ["features"], "outputs": ["r"]},
        {"name": "fc", "type": "InnerProduct", "inputs": ["r", "w", "b"], "outputs": ["y"]},
        {"name": "clip", "type": "Clip", "inputs": ["y"], "outputs": ["scores"], "min": -10, "max": 10}
      ]})");
  }

  // Turns the outcome into text: the message of a PackError, or an empty string when the
  // description packs. A bad case that unexpectedly packs therefore fails, as its message cannot
  // be found in an empty string. Exceptions of other types are not caught and fail the test by
  // themselves.
  std::string error_of(const json& d) {
    try {
      vokpack::pack(d, dir_.string());
    } catch (const vokpack::PackError& e) {
      return e.what();
    }
    return "";
  }

  // Also passed to pack() as the base directory, which is how "w.npy" in a description is found.
  fs::path dir_;
};

// Packs the base description, loads the result into the module and compares one frame of output
// with the same arithmetic done by hand.
TEST_F(VokpackTest, PackedModelComputesItsLayers) {
  const vokpack::Packed p = vokpack::pack(base(), dir_.string());
  ASSERT_FALSE(p.model.empty());
  // The streamed operand is evaluated only when the expectation fails, so warnings[0] is read only
  // when there is a warning to read.
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  // Run the network side directly on one feature vector.
  std::vector<uint64_t> blob(p.model.size() / 8 + 1);
  // Going through uint64_t storage gives the model bytes 8-byte alignment, which a byte vector
  // does not promise. Dividing by 8 and adding 1 leaves room for a size that is no multiple of 8;
  // the module is still told the exact byte count.
  memcpy(blob.data(), p.model.data(), p.model.size());
  Vok5_network* s = nullptr;
  ASSERT_EQ(vok5_network_init(&s, nullptr, nullptr, nullptr, blob.data(), static_cast<uint32_t>(p.model.size())), 0);
  // The network side is used without its surrounding engine, so the test supplies the per-keyword
  // result arrays itself. Each has one element because keyword_count is 1; a description with more
  // keywords would need longer arrays. They must stay alive for as long as s is used.
  int32_t i32[3][1] = {};
  float f32[3][1] = {};
  s->p_starting_frame = i32[0], s->p_detected_frame = i32[1], s->p_threshold_index = i32[2];
  s->p_threshold_score = f32[0], s->p_best_confidence = f32[1], s->p_curr_confidence = f32[2];
  f32[0][0] = 100.0f;  // never detects
  Vok5ScratchDesc sd{};
  // The order is fixed: ask for the scratch size, allocate, hand the buffer over with vok5_set,
  // then reinit, and only then process a frame.
  vok5_get(s, 3, &sd, sizeof sd, nullptr);
  // The 32 extra words are 256 bytes of slack, more than the 127 at most that the alignment below
  // can skip.
  std::vector<uint64_t> scratch(sd.size_bytes / 8 + 32);
  // Rounds the start up to a multiple of 128. An address with remainder 16 moves on by 112 bytes;
  // one already aligned gives 128 % 128 = 0 and stays put, which is what the outer modulo is for.
  sd.buffer = reinterpret_cast<uint8_t*>(scratch.data()) + (128 - reinterpret_cast<uintptr_t>(scratch.data()) % 128) % 128;
  ASSERT_EQ(vok5_set(s, 3, &sd, sizeof sd), 0);
  ASSERT_EQ(vok5_network_reinit(s), 0);
  float feat[40];
  // The features repeat -1.5, -0.5, 0.5, 1.5, 2.5 eight times, so the Relu has something to
  // remove.
  for (int i = 0; i < 40; ++i) feat[i] = static_cast<float>(i % 5) - 1.5f;  // some negative
  ASSERT_EQ(vok5_network_process(s, nullptr, feat, 0, sizeof feat), 0);
  // The positive values add up to 4.5 per group of five, 36 in total. With the bias that is 36.5,
  // so out[0] is 10 and shows that the Clip ran. out[1] is 1.5 - 0 - 0.25 = 1.25; without the
  // Relu, feature 0 would count as -1.5 and the result would be 2.75.
  double sum = 0;
  for (float v : feat) sum += v > 0 ? v : 0;
  const float* out = static_cast<const float*>(s->output->data);
  EXPECT_FLOAT_EQ(out[0], static_cast<float>(std::min(10.0, sum + 0.5)));
  EXPECT_FLOAT_EQ(out[1], std::max(feat[3], 0.0f) - std::max(feat[0], 0.0f) - 0.25f);
}

// One way to spoil a valid description. The same type serves the base, streaming and tensor-layer
// tables; each table's test decides which description the edit is applied to.
struct BadCase {
  const char* what;
  // Changes the description in place. It should break one thing and keep the rest consistent, or
  // another check may report first.
  std::function<void(json&)> edit;
  // Searched for as a substring, so it can leave out the start or the variable end of an error. It
  // must not be empty, since an empty string is found in any text.
  const char* message;  // a part of the error
};

// The edits index into base(). Layer numbers in the messages count positions after the edit, so a
// case that inserts a layer expects the shifted number.
const BadCase kBadCases[] = {
    {"unknown layer", [](json& d) { d["layers"][0]["type"] = "Gru"; },
     "layer 0 'relu' (Gru), field 'type': unknown layer type 'Gru'"},
    {"unknown field", [](json& d) { d["layers"][2]["mni"] = 1; }, "layer 2 'clip' (Clip), field 'mni': unknown field"},
    {"missing weight file", [](json& d) { d["tensors"][1]["data"] = "nope.npy"; },
     "tensor 1 'w', field 'data': "},
    {"declared dtype differs", [](json& d) { d["tensors"][1]["type"] = "int16"; },
     "holds float32 but the tensor is declared int16"},
    {"declared shape differs", [](json& d) { d["tensors"][1]["shape"] = {2, 41}; },
     "has shape [2, 40] but the tensor is declared [2, 41]"},
    {"bias size", [](json& d) { d["tensors"][2] = json::parse(R"({"name":"b","shape":[3],"fill":0})"); },
     "layer 1 'fc' (InnerProduct), field 'inputs': bias 'b' [3] must have M = 2 elements"},
    {"output shape", [](json& d) { d["tensors"].push_back(json::parse(R"({"name":"y","shape":[1,3]})")); },
     "layer 1 'fc' (InnerProduct), field 'outputs': 'y' is declared [1, 3] but the layer gives [1, 2]"},
    {"undefined input", [](json& d) { d["layers"][1]["inputs"][0] = "nothing"; },
     "layer 1 'fc' (InnerProduct), field 'inputs': no tensor named 'nothing'"},
    {"input not yet computed", [](json& d) {
       // Declaring y makes the name known, so this case gets past the "no tensor named" check.
       // What remains wrong is the order: y is written by layer 1, and layer 0 wants to read it.
       d["tensors"].push_back(json::parse(R"({"name":"y","shape":[1,2]})"));
       d["layers"][0]["inputs"][0] = "y";
     }, "layer 0 'relu' (Relu), field 'inputs': 'y' is neither stored, the network input, nor written by an earlier layer"},
    {"feature input size", [](json& d) { d["tensors"][0]["shape"] = {1, 39}; }, "field 'input': 'features' must be float32 with 40 elements"},
    {"too few outputs", [](json& d) { d["keyword_count"] = 2; d["anchors"].push_back({-3, -2, -1}); },
     "field 'output': 'scores' [1, 2] must hold two floats per keyword (4)"},
    {"anchors per keyword", [](json& d) { d["anchors"] = json::array(); }, "field 'anchors': expected one [a, b, c] triple per keyword"},
    {"values count", [](json& d) { d["tensors"][2]["values"] = {1}; }, "tensor 2 'b', field 'values': 1 values for a shape of 2 elements"},
    {"info too long", [](json& d) { d["info"] = {{"note", std::string(600, 'x')}}; }, "field 'info': "},
    {"gemm alpha", [](json& d) {
       // A zero c of the output's shape completes the Gemm inputs, and trans_b suits the [2, 40]
       // layout of w. That leaves alpha as the one thing to refuse.
       d["tensors"].push_back(json::parse(R"({"name":"c","shape":[1,2],"fill":0})"));
       d["layers"][1] = json::parse(R"({"name":"g","type":"Gemm","inputs":["r","w","c"],"outputs":["y"],"trans_b":true,"alpha":2})");
     }, "layer 1 'g' (Gemm), field 'alpha': the runtime does not apply alpha"},
    {"framer frame input", [](json& d) {
       // The Framer goes in at position 1 and pushes fc to position 2, so the next line edits
       // layers[2]. A window of 2 frames has 2 * 40 = 80 elements where the weight takes 40.
       d["layers"].insert(d["layers"].begin() + 1, json::parse(R"({"type":"Framer","inputs":["r"],"outputs":["win"],"frame_len":2})"));
       d["layers"][2]["inputs"][0] = "win";
     }, "layer 2 'fc' (InnerProduct), field 'inputs': input 'win' [1, 2, 40] has 80 elements, weight [2, 40] needs K = 40"},
    {"in place over a window", [](json& d) {
       // Even a one-frame window counts as persistent: it is state kept between frames, and an
       // in-place Tanh would overwrite it. The Tanh lands at position 2, right after the Framer
       // that writes its input.
       d["layers"].insert(d["layers"].begin() + 1, json::parse(R"({"type":"Framer","inputs":["r"],"outputs":["win"],"frame_len":1})"));
       d["layers"].insert(d["layers"].begin() + 2, json::parse(R"({"name":"t","type":"Tanh","inputs":["win"],"outputs":["tw"],"in_place":true})"));
     }, "layer 2 't' (Tanh), field 'in_place': the first input 'win' is persistent"},
    {"two writers", [](json& d) { d["layers"][2]["outputs"][0] = "y"; }, "field 'outputs': 'y' is already written by layer 1"},
};

// Checks that each edit yields an error containing its expected text, which pins down both the
// place named and the reason given.
TEST_F(VokpackTest, WrongDescriptionsNameTheLayerAndField) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.what);
    // A fresh description per case, so that edits do not pile up.
    json d = base();
    c.edit(d);
    const std::string err = error_of(d);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// A streaming network: a ring of 6 frames, a streaming Conv over its 40 rows by 3 frames,
// a MaxPool over time, a GRU, the scores.
json streaming() {
  // Shapes along the chain: the window is [1, 40, 6]; a 3-frame kernel gives 6 - 3 + 1 = 4 steps
  // for 4 filters, [1, 4, 1, 4]; pooling by 2 with step 1 leaves 3, [1, 4, 1, 3]. Those 12 values
  // are the 12 columns of gw. The GRU has 5 hidden values and three blocks of weights, hence 15
  // rows. Changing the window or a kernel means resizing gw too.
  json d = json::parse(R"({
    "keyword_count": 1, "keyword_frames": 10, "anchors": [[-3.0, -2.0, -1.0]],
    "tensors": [
      {"name": "features", "shape": [1, 40]},
      {"name": "cw", "shape": [4, 1, 40, 3], "fill": 0.01},
      {"name": "cb", "shape": [4], "fill": 0.1},
      {"name": "gw", "shape": [15, 12], "fill": 0.2},
      {"name": "gr", "shape": [15, 5], "fill": -0.1},
      {"name": "gwb", "shape": [15], "fill": 0.0},
      {"name": "grb", "shape": [15], "fill": 0.05},
      {"name": "ow", "shape": [2, 5], "fill": 0.3},
      {"name": "ob", "shape": [2], "values": [0.0, 1.0]}
    ],
    "input": "features", "output": "scores",
    "layers": [
      {"name": "win", "type": "Framer", "inputs": ["features"], "outputs": ["w"], "frame_len": 6, "layout": "columns", "incremental": true},
      {"name": "conv", "type": "Conv", "inputs": ["w", "cw", "cb"], "outputs": ["c"], "kernel": [40, 3], "relu": true, "incremental": true},
      {"name": "pool", "type": "MaxPool", "inputs": ["c"], "outputs": ["p"], "kernel": [1, 2], "incremental": true},
      {"name": "gru", "type": "GRU", "inputs": ["p", "gw", "gr", "gwb", "grb"], "outputs": ["h"], "reset_after": true},
      {"name": "fc", "type": "InnerProduct", "inputs": ["h", "ow", "ob"], "outputs": ["y"]},
      {"type": "LogSoftmax", "inputs": ["y"], "outputs": ["scores"]}
    ]})");
  return d;
}

// The layer outputs get the shapes the layers compute and the streaming state stays put; the
// module accepts the result (its values are compared end to end by tests/tools/onnx2vok_test.py).
TEST_F(VokpackTest, NonFiniteWeightsAreRefusedNamingTheTensor) {
  // Finite everywhere except at the one element set below, so the position in the message, 7 of
  // 80, can be foretold.
  std::vector<float> w(80, 0.5f);
  w[7] = NAN;
  write_f32("nan.npy", {2, 40}, w);
  // Overwrites the NaN, so that inf.npy holds an infinity as its only bad value.
  w[7] = -INFINITY;
  write_f32("inf.npy", {2, 40}, w);
  // Covers weights from files and values written in the description. 1e39 is finite as a double in
  // the JSON but exceeds the largest float32, about 3.4e38, so it turns infinite when narrowed.
  const struct {
    const char* what;
    std::function<void(json&)> edit;
    const char* message;
  } cases[] = {
      {"NaN in a .npy", [](json& d) { d["tensors"][1]["data"] = "nan.npy"; },
       "tensor 1 'w', field 'data': holds NaN at element 7 of 80"},
      {"infinity in a .npy", [](json& d) { d["tensors"][1]["data"] = "inf.npy"; },
       "tensor 1 'w', field 'data': holds an infinite value at element 7 of 80"},
      {"inline value beyond float32", [](json& d) { d["tensors"][2]["values"] = {0.5, 1e39}; },
       "tensor 2 'b', field 'values': holds an infinite value at element 1 of 2"},
  };
  for (const auto& c : cases) {
    json d = base();
    c.edit(d);
    // The second error_of call packs again just to print the message, and runs only on failure.
    EXPECT_NE(error_of(d).find(c.message), std::string::npos) << c.what << ": " << error_of(d);
  }
}

// Packs the description twice: once leaving the intermediate shapes to the packer, once declaring
// them so that the packer has to agree.
TEST_F(VokpackTest, StreamingLayersPack) {
  const vokpack::Packed p = vokpack::pack(streaming(), dir_.string());
  EXPECT_FALSE(p.model.empty());
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  // Starts from a new description. Declaring c, p and h is optional, but a declared shape is
  // compared with what the layer gives, so an empty error here confirms the computed shapes.
  json d = streaming();
  // Declared outputs must be what the layers give: [1, M, out_h, out_w], pooled, [1, 1, H].
  d["tensors"].push_back(json::parse(R"({"name": "c", "shape": [1, 4, 1, 4]})"));
  d["tensors"].push_back(json::parse(R"({"name": "p", "shape": [1, 4, 1, 3]})"));
  d["tensors"].push_back(json::parse(R"({"name": "h", "shape": [1, 1, 5]})"));
  EXPECT_EQ(error_of(d), "");
}

// Positions refer to streaming(): tensors are 0 features, 1 cw, 2 cb, 3 gw, 4 gr, 5 gwb, 6 grb, 7
// ow, 8 ob, and layers run from 0 win to 5, the LogSoftmax. The case with a kernel of 7 resizes cw
// as well, so that the kernel's length against the 6-frame window is at fault and not the weight
// shape.
const BadCase kStreamingBadCases[] = {
    {"conv weight", [](json& d) { d["tensors"][1]["shape"] = {4, 1, 40, 2}; },
     "layer 1 'conv' (Conv), field 'inputs': weight 'cw' is [4, 1, 40, 2]; input [1, 40, 6] and kernel [40, 3] need [4, 1, 40, 3]"},
    {"conv kernel too long", [](json& d) { d["layers"][1]["kernel"] = {40, 7}; d["tensors"][1]["shape"] = {4, 1, 40, 7}; },
     "layer 1 'conv' (Conv), field 'kernel': the dilated kernel is longer than the padded input along width (6)"},
    {"conv groups", [](json& d) { d["layers"][1]["groups"] = 3; }, "field 'groups': 3 groups do not divide the 1 input channels"},
    {"streaming time pads", [](json& d) { d["layers"][1]["pads_begin"] = {0, 1}; },
     "layer 1 'conv' (Conv), field 'pads_begin': the streaming convolution reads its time ring without padding"},
    {"conv stride list", [](json& d) { d["layers"][1]["strides"] = {1}; }, "field 'strides': expected a list of 2 integers"},
    {"conv1d streaming", [](json& d) {
       // Replaces the whole layer but keeps the output name c, so the pool after it still has a
       // writer for its input.
       d["layers"][1] = json::parse(R"({"name":"c1","type":"Conv1d","inputs":["w","cw","cb"],"outputs":["c"],"incremental":true})");
     }, "layer 1 'c1' (Conv1d), field 'incremental': Conv1d has no streaming step"},
    {"pool rank", [](json& d) { d["layers"][2]["kernel"] = {2}; },
     "layer 2 'pool' (MaxPool), field 'inputs': input 'c' [1, 4, 1, 4] must have 3 dimensions for 1 pooled axes"},
    {"gru input size", [](json& d) { d["tensors"][3]["shape"] = {15, 11}; },
     "layer 3 'gru' (GRU), field 'inputs': input 'p' [1, 4, 1, 3] has 12 elements, W [15, 11] needs I = 11"},
    {"gru recurrent shape", [](json& d) { d["tensors"][4]["shape"] = {15, 4}; },
     "field 'inputs': R 'gr' must be [15, 5], found [15, 4]"},
    {"gru one bias", [](json& d) { d["layers"][3]["inputs"] = {"p", "gw", "gr", "gwb"}; },
     "layer 3 'gru' (GRU), field 'inputs': give both biases (Wb and Rb) or neither"},
    {"argmax scores", [](json& d) {
       // ArgMax yields indices rather than float scores, so the graph is well connected and fails
       // on the type of its output.
       d["layers"][5] = json::parse(R"({"type":"ArgMax","inputs":["y"],"outputs":["scores"],"axis":1})");
     }, "field 'output': 'scores' must be float32"},
    {"in place over a state", [](json& d) {
       // Placed right after the GRU, once h has been written. The GRU carries h over to the next
       // frame, so a Tanh working in place would corrupt the recurrence.
       d["layers"].insert(d["layers"].begin() + 4, json::parse(R"({"name":"t","type":"Tanh","inputs":["h"],"outputs":["th"],"in_place":true})"));
     }, "layer 4 't' (Tanh), field 'in_place': the first input 'h' is persistent"},
};

// Same procedure as for the base description, applied to the streaming one.
TEST_F(VokpackTest, WrongStreamingLayersNameTheLayerAndField) {
  for (const BadCase& c : kStreamingBadCases) {
    SCOPED_TRACE(c.what);
    json d = streaming();
    c.edit(d);
    const std::string err = error_of(d);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// The tensor layers on one frame: [1, 40] -> Reshape [1, 4, 10] -> Transpose [1, 10, 4] ->
// BatchNormalization over the 10 channels -> Mul by a row [4] -> Sub 0.25 -> Div by 2 ->
// Pow 2 -> ReduceMean over the last axis [1, 10] -> Slice 2..8 [1, 6] -> Unsqueeze,
// Squeeze -> Gather [5, 0] [1, 2], Quantize / Dequantize of that, Reduce (sum) of the slice;
// Concat of the three [1, 5].
json tensor_layers() {
  // The -1 in shape3 is worked out from the element count: 40 / (1 * 4) = 10. codes is declared
  // without data because the quant layer fills it; the declaration gives it the int8 type and a
  // zero of 3 that matches the layer. The dequant layer has no scale or zero fields of its own.
  // The bad cases index these lists, and the test below repeats the constants, so change them
  // together.
  json d = json::parse(R"({
    "keyword_count": 1, "keyword_frames": 10, "anchors": [[-3.0, -2.0, -1.0]],
    "tensors": [
      {"name": "features", "shape": [1, 40]},
      {"name": "shape3", "type": "int64", "shape": [3], "values": [1, 4, -1]},
      {"name": "scale", "shape": [10], "values": [0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4]},
      {"name": "bias", "shape": [10], "values": [0.0, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09]},
      {"name": "row", "shape": [4], "values": [1.0, -1.0, 2.0, 0.5]},
      {"name": "quarter", "shape": [1], "values": [0.25]},
      {"name": "two", "shape": [1], "values": [2.0]},
      {"name": "pick", "type": "int32", "shape": [2], "values": [5, 0]},
      {"name": "codes", "type": "int8", "shape": [1, 2], "step_size": 1, "step_size_q": 4, "zero": 3}
    ],
    "input": "features", "output": "scores",
    "layers": [
      {"name": "reshape", "type": "Reshape", "inputs": ["features", "shape3"], "outputs": ["x3"]},
      {"name": "transpose", "type": "Transpose", "inputs": ["x3"], "outputs": ["t"], "perm": [0, 2, 1]},
      {"name": "bn", "type": "BatchNormalization", "inputs": ["t", "scale", "bias"], "outputs": ["n"]},
      {"name": "mul", "type": "Mul", "inputs": ["n", "row"], "outputs": ["m"]},
      {"name": "sub", "type": "Sub", "inputs": ["m", "quarter"], "outputs": ["s"]},
      {"name": "div", "type": "Div", "inputs": ["s", "two"], "outputs": ["dv"]},
      {"name": "pow", "type": "Pow", "inputs": ["dv", "two"], "outputs": ["p"]},
      {"name": "mean", "type": "ReduceMean", "inputs": ["p"], "outputs": ["r"], "axes": [-1], "keepdims": false},
      {"name": "slice", "type": "Slice", "inputs": ["r"], "outputs": ["sl"], "starts": [2], "ends": [8], "axes": [1]},
      {"name": "unsq", "type": "Unsqueeze", "inputs": ["sl"], "outputs": ["u"], "axes": [0]},
      {"name": "sq", "type": "Squeeze", "inputs": ["u"], "outputs": ["sq"], "axes": [0]},
      {"name": "gather", "type": "Gather", "inputs": ["sq", "pick"], "outputs": ["g"], "axis": 1},
      {"name": "quant", "type": "Quantize", "inputs": ["g"], "outputs": ["codes"], "scale": 16, "zero": 3},
      {"name": "dequant", "type": "Dequantize", "inputs": ["codes"], "outputs": ["dq"]},
      {"name": "sum", "type": "Reduce", "inputs": ["sq"], "outputs": ["total"], "axes": [1], "operation": "sum"},
      {"name": "cat", "type": "Concat", "inputs": ["g", "dq", "total"], "outputs": ["scores"], "axis": 1}
    ]})");
  return d;
}

// Runs the network side of a packed model on one feature vector; the output tensor's floats.
std::vector<float> run_one_frame(const vokpack::Packed& p, const float* feat, size_t n_out) {
  // Needs a model with one keyword and 40 input features, and an output of at least n_out floats.
  // A failed init, scratch setup, reinit or process call returns an empty vector, so callers must
  // check the size before indexing.
  std::vector<uint64_t> blob(p.model.size() / 8 + 1);
  memcpy(blob.data(), p.model.data(), p.model.size());
  Vok5_network* s = nullptr;
  if (vok5_network_init(&s, nullptr, nullptr, nullptr, blob.data(), static_cast<uint32_t>(p.model.size())) != 0) return {};
  int32_t i32[3][1] = {};
  float f32[3][1] = {};
  s->p_starting_frame = i32[0], s->p_detected_frame = i32[1], s->p_threshold_index = i32[2];
  s->p_threshold_score = f32[0], s->p_best_confidence = f32[1], s->p_curr_confidence = f32[2];
  f32[0][0] = 100.0f;  // never detects
  Vok5ScratchDesc sd{};
  vok5_get(s, 3, &sd, sizeof sd, nullptr);
  std::vector<uint64_t> scratch(sd.size_bytes / 8 + 32);
  sd.buffer = reinterpret_cast<uint8_t*>(scratch.data()) + (128 - reinterpret_cast<uintptr_t>(scratch.data()) % 128) % 128;
  // The short-circuit keeps reinit from running when the scratch buffer was refused.
  if (vok5_set(s, 3, &sd, sizeof sd) != 0 || vok5_network_reinit(s) != 0) return {};
  // Passes the module a writable copy, so the caller's const features stay untouched.
  std::vector<float> in(feat, feat + 40);
  if (vok5_network_process(s, nullptr, in.data(), 0, 40 * sizeof(float)) != 0) return {};
  const float* out = static_cast<const float*>(s->output->data);
  // The floats are copied out because the model and scratch buffers are local and are freed on
  // return.
  return std::vector<float>(out, out + n_out);
}

// Runs the whole chain on one frame and checks the five concatenated outputs against an
// independent calculation in double precision.
TEST_F(VokpackTest, TensorLayersPackAndCompute) {
  json d = tensor_layers();
  // Declared outputs must be what the layers give.
  for (const char* t : {R"({"name": "t", "shape": [1, 10, 4]})", R"({"name": "r", "shape": [1, 10]})",
                        R"({"name": "u", "shape": [1, 1, 6]})", R"({"name": "g", "shape": [1, 2]})",
                        R"({"name": "total", "shape": [1, 1]})", R"({"name": "scores", "shape": [1, 5]})"})
    d["tensors"].push_back(json::parse(t));
  const vokpack::Packed p = vokpack::pack(d, dir_.string());
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  float feat[40];
  // A sine gives values of both signs up to 1.5 in size with no short repeat, so a wrong transpose
  // or index should show in the result.
  for (int i = 0; i < 40; ++i) feat[i] = std::sin(0.7 * i) * 1.5f;
  const std::vector<float> out = run_one_frame(p, feat, 5);
  // Stops here if the run failed and returned nothing, before the elements are read.
  ASSERT_EQ(out.size(), 5u);
  // The same numbers as the scale and row tensors in the description, repeated by hand.
  const double scale[10] = {0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4}, row[4] = {1.0, -1.0, 2.0, 0.5};
  double r[10];
  // j runs over the 10 channels and k over the 4 values of each channel, which is the layout after
  // the Transpose.
  for (int j = 0; j < 10; ++j) {
    r[j] = 0;
    for (int k = 0; k < 4; ++k) {
      // Before the Transpose the features are 4 rows of 10, so channel j, value k sits at k * 10 +
      // j. For j = 7 and k = 2 that is feat[27], scaled by 1.2, plus 0.07, times 2.0, minus 0.25,
      // halved.
      const double v = ((feat[k * 10 + j] * scale[j] + 0.01 * j) * row[k] - 0.25) / 2.0;
      // v * v is the Pow, and dividing by 4 turns the sum over k into the ReduceMean.
      r[j] += v * v / 4.0;
    }
  }
  // The Slice starts at 2, so Gather index 5 is r[2 + 5] = r[7] and index 0 is r[2].
  EXPECT_NEAR(out[0], r[7], 1e-5);
  EXPECT_NEAR(out[1], r[2], 1e-5);
  // Codes round(16 v) + 3, read back as (code - 3) / 16.
  EXPECT_FLOAT_EQ(out[2], std::round(16.0 * out[0]) / 16.0);
  // Computed from the module's own out[1] and not from r[2]. A difference within the 1e-5
  // tolerance could otherwise round to the neighbouring code and miss by 1/16.
  EXPECT_FLOAT_EQ(out[3], std::round(16.0 * out[1]) / 16.0);
  // The Reduce sums the six values the Slice kept, r[2] to r[7].
  EXPECT_NEAR(out[4], r[2] + r[3] + r[4] + r[5] + r[6] + r[7], 1e-5);
}

// Positions refer to tensor_layers(). Axes are checked twice: 5 is outside the range accepted for
// any tensor, while -4 is within it but does not exist on the 3-axis input. Gather index 6 is the
// first one past the 6 sliced values. Concat along axis 0 fails because total has 1 column and g
// has 2.
const BadCase kTensorBadCases[] = {
    {"broadcast", [](json& d) { d["tensors"][4] = json::parse(R"({"name":"row","shape":[3],"fill":1})"); },
     "layer 3 'mul' (Mul), field 'inputs': b 'row' [3] does not broadcast to a 'n' [1, 10, 4]"},
    {"reshape count", [](json& d) { d["tensors"][1]["values"] = {1, 4, 11}; },
     "layer 0 'reshape' (Reshape), field 'inputs': input 'features' [1, 40] has 40 elements, the target [1, 4, 11] 44"},
    {"reshape target type", [](json& d) { d["tensors"][1] = json::parse(R"({"name":"shape3","shape":[3],"values":[1,4,10]})"); },
     "target shape 'shape3' must hold int32 or int64 values, found float32"},
    {"perm", [](json& d) { d["layers"][1]["perm"] = {0, 1, 1}; }, "layer 1 'transpose' (Transpose), field 'perm': axis 1 appears twice"},
    {"batchnorm channels", [](json& d) { d["tensors"][2] = json::parse(R"({"name":"scale","shape":[9],"fill":1})"); },
     "layer 2 'bn' (BatchNormalization), field 'inputs': scale 'scale' [9] must have one value per channel (10)"},
    {"reduce axis", [](json& d) { d["layers"][7]["axes"] = {5}; }, "layer 7 'mean' (ReduceMean), field 'axes': expected integers from -5 to 4"},
    {"reduce axis of the input", [](json& d) { d["layers"][7]["axes"] = {-4}; },
     "layer 7 'mean' (ReduceMean), field 'axes': axis -4 is not an axis of a 3-axis tensor"},
    {"slice empty", [](json& d) { d["layers"][8]["starts"] = {8}; d["layers"][8]["ends"] = {2}; },
     "layer 8 'slice' (Slice), field 'starts': axis 1 (extent 10): [8, 2) selects nothing"},
    {"unsqueeze side by side", [](json& d) { d["layers"][9]["axes"] = {0, 1}; },
     "layer 9 'unsq' (Unsqueeze), field 'axes': two new axes side by side (0 and 1)"},
    {"squeeze extent", [](json& d) { d["layers"][10]["axes"] = {2}; },
     "layer 10 'sq' (Squeeze), field 'axes': axis 2 of [1, 1, 6] is not of extent 1"},
    {"gather index", [](json& d) { d["tensors"][7]["values"] = {6, 0}; },
     "layer 11 'gather' (Gather), field 'inputs': index 6 lies outside axis 1 (extent 6)"},
    {"quantize zero", [](json& d) { d["layers"][12]["zero"] = 200; }, "layer 12 'quant' (Quantize), field 'zero': 200 is outside -128 to 127"},
    {"quantized output type", [](json& d) { d["tensors"][8]["type"] = "int16"; },
     "layer 12 'quant' (Quantize), field 'outputs': 'codes' must be int8"},
    {"dequantize a float", [](json& d) { d["layers"][13]["inputs"] = {"g"}; },
     "layer 13 'dequant' (Dequantize), field 'inputs': input 'g' is float32; Dequantize reads int8 or int32"},
    {"reduce operation", [](json& d) { d["layers"][14]["operation"] = "max"; },
     "layer 14 'sum' (Reduce), field 'operation': 'sum', 'sum_squares' or 'norm', found 'max'"},
    {"concat shapes", [](json& d) { d["layers"][15]["axis"] = 0; },
     "layer 15 'cat' (Concat), field 'inputs': input 'total' [1, 1] does not line up with 'g' [1, 2] off axis 0"},
};

// Each case must name the layer by position, name and type, or at least the reason, as far as its
// message spells them out.
TEST_F(VokpackTest, WrongTensorLayersNameTheLayerAndField) {
  for (const BadCase& c : kTensorBadCases) {
    SCOPED_TRACE(c.what);
    json d = tensor_layers();
    c.edit(d);
    const std::string err = error_of(d);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// Feeds hand-built file images to the parser, then makes one round trip through the writer and a
// real file.
TEST_F(VokpackTest, NpyReaderRefusesWhatItCannotRead) {
  // Builds a .npy image in memory: magic, version, header length, header, then data_bytes zero
  // bytes. The data size is given separately from the shape so that a case can make them disagree.
  auto npy = [](const std::string& header_dict, size_t data_bytes, int version = 1) {
    std::string h = header_dict;
    while ((10 + h.size() + 1) % 64) h += ' ';
    // The newline is the + 1 in the padding loop. A 60-character dictionary gets 57 spaces, and 10
    // + 117 + 1 = 128 is a multiple of 64.
    h += '\n';
    std::vector<uint8_t> b = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(version), 0};
    if (version == 1) {
      // Version 1 stores the header length in two bytes, low byte first, so a length of 118 is
      // written as 118, 0.
      b.push_back(static_cast<uint8_t>(h.size())), b.push_back(static_cast<uint8_t>(h.size() >> 8));
    } else {
      // Version 2 stores the length in four bytes, again low byte first.
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(h.size() >> (8 * i)));
    }
    b.insert(b.end(), h.begin(), h.end());
    b.resize(b.size() + data_bytes, 0);
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;  // empty: reads
  };
  // In the cases that read, the data size fits the shape: 2 * 3 floats are 24 bytes, 5 int16
  // values are 10, and the empty shape () is a single value of 4 bytes. The 20-byte case falls
  // short of 24. The last case has 11 bytes, more than the 10 of a version 1 preamble, so its
  // wrong magic is what is reported.
  const Case cases[] = {
      {npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", 24), ""},
      {npy("{'descr': '<i2', 'fortran_order': False, 'shape': (5,), }", 10, 2), ""},
      {npy("{'descr': '<i4', 'fortran_order': False, 'shape': (), }", 4), ""},
      {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", 16), "element type '<f8' is not supported"},
      {npy("{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }", 8), "element type '>f4' is not supported"},
      {npy("{'descr': '|u1', 'fortran_order': False, 'shape': (2,), }", 2), "element type '|u1' is not supported"},
      {npy("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2), }", 16), "Fortran order"},
      {npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", 20), "holds 20 data bytes"},
      {npy("{'descr': '<f4', 'fortran_order': False}", 4), "no 'shape' entry"},
      {{'n', 'o', 'p', 'e', 0, 0, 0, 0, 0, 0, 0}, "not a .npy file"},
  };
  for (const Case& c : cases) {
    std::string err;
    try {
      voknpy::parse_npy(c.bytes, "t.npy");
    } catch (const voknpy::NpyError& e) {
      err = e.what();
    }
    // The empty message needs its own branch: find("") succeeds on any text, so a refused file
    // would otherwise pass as read.
    if (*c.message == '\0') EXPECT_EQ(err, "");
    else EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // What write_npy writes, parse_npy reads back.
  write_f32("rt.npy", {3}, {1.0f, -2.0f, 0.5f});
  const voknpy::Array a = voknpy::read_npy((dir_ / "rt.npy").string());
  EXPECT_EQ(a.shape, (std::vector<int64_t>{3}));
  float v[3];
  // The array holds bytes; 12 of them are the three floats.
  memcpy(v, a.data.data(), 12);
  EXPECT_EQ(v[1], -2.0f);
}

// LYR3 descriptions: the bundled demo description packs to the bundled demo model byte for
// byte, and wrong descriptions name the layer and field.
TEST_F(VokpackTest, Lyr3DemoPacksToTheBundledModel) {
  // The source directory comes in as a macro from the build, so the test finds the bundled files
  // whatever directory it is run from.
  const std::string src = VOK_SOURCE_DIR;
  const vokpack::Packed p = vokpack::pack_file(src + "/data/demo/lyr3_demo.json");
  std::ifstream in(src + "/data/demo/lyr3_demo.bin", std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration. A file that cannot be opened reads as empty and then fails the comparison.
  const std::vector<uint8_t> bundled((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(p.model, bundled);
}

TEST_F(VokpackTest, WrongLyr3DescriptionsNameTheLayerAndField) {
  // The valid description all the cases below start from: one InnerProduct with 4 outputs, a
  // SoftMax, and two units where the second follows the first and is final.
  const json good = json::parse(R"({
    "generation": "LYR3", "level": 50, "level_table": 0.0, "mfcc": {"mode": 0, "silence_threshold": 10},
    "layers": [{"type": "InnerProduct", "outputs": 4, "weight": 0.0, "bias": [0, 0, 0, 0]},
               {"type": "SoftMax"}],
    "smm": {"ring_len": 2, "max_duration": 10, "units": [{"min_len": 1, "max_len": 2, "can_start": true},
                                                         {"min_len": 1, "max_len": 2, "preds": [0]}],
            "finals": [1]}})");
  // Confirms that the starting point is accepted, so an error in a case below comes from its edit.
  EXPECT_EQ(error_of(good), "");
  // Three scores leave the SMM record on a 4-byte boundary, which the module takes.
  json three = good;
  three["layers"][0]["outputs"] = 3;
  // The bias needs one value per output, so it shrinks together with outputs.
  three["layers"][0]["bias"] = json::array({0, 0, 0});
  EXPECT_EQ(error_of(three), "");
  // Written for the weight case: 16 values, where a layer with 4 outputs needs 152, or 38 per
  // output.
  write_f32("w16.npy", {16}, std::vector<float>(16, 0.0f));
  struct Case {
    std::function<void(json&)> edit;
    const char* message;
  };
  // Most cases are refused by the packer with a layer or field name. The last one, a predecessor 5
  // among two units, gets through packing and is refused by the module, so it reports a module
  // status and no field.
  const Case cases[] = {
      {[](json& d) { d["levle"] = 3; }, "the description, field 'levle': unknown field"},
      {[](json& d) { d["level"] = 100; }, "field 'level': 100 is outside 0 to 99"},
      {[](json& d) { d["level_table"] = json::array({1, 2}); }, "field 'level_table': 2 values given, 100 needed"},
      {[](json& d) { d["layers"][0]["bias"] = json::array({0, 0}); }, "layer 0 (InnerProduct), field 'bias': 2 values given, 4 needed"},
      {[](json& d) { d["layers"][0]["weight"] = "w16.npy"; }, "layer 0 (InnerProduct), field 'weight': the file holds 16 values, 152 needed"},
      {[](json& d) { d["layers"][1]["type"] = "Reshape"; }, "layer 1 (Reshape), field 'type': not a legacy layer vokpack writes"},
      {[](json& d) { d["layers"].erase(1); }, "layer 0, field 'type': the last layer must be SoftMax"},
      {[](json& d) { d["mfcc"]["mode"] = 1; d["input_rows"] = 2; }, "field 'input_rows': MFCC modes 1 and 2 write 40-value rows"},
      {[](json& d) { d["smm"]["units"][1]["preds"] = json::array({5}); }, "the module refuses the packed model (status 6)"},
  };
  for (const Case& c : cases) {
    json d = good;
    c.edit(d);
    const std::string e = error_of(d);
    EXPECT_NE(e.find(c.message), std::string::npos) << c.message << "\n got: " << e;
  }
}

}  // namespace

// ---- VOK4 ----

json vok4_base() {
  // A valid VOK4 description apart from having no decoder layer. It is enough for checks made on
  // the description itself, and vok4_graph() reuses its header fields.
  return json::parse(R"({
    "generation": "VOK4", "frame_samples": 160, "level": 40,
    "level_table": {"first": -5.0, "last": 4.9},
    "position": {"scale": 2, "start_offset": -1, "end_offset": 3, "end_extra": 1},
    "info": {"name": "graph"},
    "tensors": [{"name": "x", "shape": [1, 4], "values": [1, -2, 3, -4]}],
    "layers": [
      {"name": "relu", "type": "Relu", "inputs": ["x"], "outputs": ["r"]},
      {"name": "clip", "type": "Clip", "inputs": ["r"], "outputs": ["scores"], "min": 0, "max": 2}
    ],
    "output": "scores"})");
}

// What a VOK4 description is checked for before the module sees it (a graph without a decoder
// is then refused by the module itself).
TEST_F(VokpackTest, Vok4DescriptionsAreChecked) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    const char* message;
  };
  // The first case edits nothing: its error comes from the module, which shows that the unedited
  // description passes the packer's own checks. The other cases each break one field. The table
  // needs 100 thresholds because levels run from 0 to 99.
  const Case cases[] = {
      {"no decoder", [](json&) {}, "network has no HmmOP layer"},
      {"level 100", [](json& d) { d["level"] = 100; }, "level"},
      {"99 thresholds", [](json& d) { d["level_table"] = json::array(); for (int i = 0; i < 99; ++i) d["level_table"].push_back(i); },
       "expected 100 thresholds, found 99"},
      {"table of another form", [](json& d) { d["level_table"] = {{"first", 1}}; }, "level_table"},
      {"pcm listed", [](json& d) { d["tensors"].push_back({{"name", "pcm"}, {"shape", {1, 160}}}); },
       "'pcm' and '__info__' are the packer's own inputs"},
      {"position out of range", [](json& d) { d["position"]["scale"] = 200; }, "scale"},
      {"unknown position field", [](json& d) { d["position"]["shift"] = 1; }, "shift"},
      {"output not the last layer's", [](json& d) { d["output"] = "r"; }, "must be the last layer's output"},
      {"a current-revision-only type", [](json& d) { d["layers"][0]["type"] = "GRU"; }, "unknown layer type 'GRU'"},
      {"planning mode", [](json& d) { d["planning_mode"] = "lifetime"; }, "'sequential' or 'alternating'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json d = vok4_base();
    c.edit(d);
    const std::string err = error_of(d);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// A graph with a decoder: the description's HMM becomes the decoder record, the model runs,
// and the engine binds what the packer wrote.
json vok4_graph() {
  // Keeps level, table and position settings and replaces tensors and layers. Both rows of w
  // average the 40 features (0.025 = 1/40), so the two logits differ only by the bias of 10. After
  // LogSoftmax the units score close to -10 and -0.00005 whatever the input is.
  json d = vok4_base();
  d["tensors"] = json::parse(R"([
    {"name": "w", "shape": [2, 40], "fill": 0.025},
    {"name": "b", "shape": [2], "values": [-10.0, 0.0]}])");
  // Five dur_scores are needed, one for each segment length from min_len 4 to max_len 8. max_len
  // may not exceed ring_len, also 8. The single unit is both start and final, and uses one of the
  // two score columns.
  d["layers"] = json::parse(R"([
    {"name": "mfcc", "type": "Feature", "inputs": ["pcm"], "outputs": ["logmel"], "mode": 1},
    {"type": "Clip", "inputs": ["logmel"], "outputs": ["floored"], "min": 0, "max": 60},
    {"name": "fc", "type": "InnerProduct", "inputs": ["floored", "w", "b"], "outputs": ["logits"]},
    {"type": "LogSoftmax", "inputs": ["logits"], "outputs": ["units"]},
    {"name": "kw", "type": "HmmOP", "inputs": ["units"], "outputs": ["scores"], "ring_len": 8, "min_duration": 4,
     "max_duration": 9, "hold_frames": 3,
     "units": [{"min_len": 4, "max_len": 8, "can_start": true, "dur_scores": [0, 0, 0, -0.1, -0.2]}], "finals": [0]}
  ])");
  return d;
}

// Checks first that the loaded engine holds the values from the description, then that audio gets
// through to the decoder.
TEST_F(VokpackTest, Vok4GraphPacksAndRuns) {
  const vokpack::Packed p = vokpack::pack(vok4_graph(), dir_.string());
  // p is const, so the model is copied to give the engine a writable buffer that lives as long as
  // the test.
  std::vector<uint8_t> blob = p.model;
  Vok_V4* s = nullptr;
  ASSERT_EQ(vok_v4_init(&s, nullptr, nullptr, nullptr, blob.data(), static_cast<uint32_t>(blob.size())), 0);
  EXPECT_EQ(s->level, 40u);
  EXPECT_FLOAT_EQ(s->level_table[0], -5.0f);
  // The description gives just the first and last threshold; finding the last at index 99 shows
  // that the packer filled a table of 100.
  EXPECT_FLOAT_EQ(s->level_table[99], 4.9f);
  EXPECT_EQ(s->position_scale, 2);
  EXPECT_EQ(s->start_offset, -1);
  EXPECT_EQ(s->end_offset, 3);
  EXPECT_EQ(s->end_extra, 1);
  ASSERT_NE(s->hmm, nullptr);
  EXPECT_EQ(s->hmm->ring_len, 8);
  EXPECT_EQ(s->hmm->max_duration, 9);
  EXPECT_EQ(s->hmm->num_units, 1);
  EXPECT_EQ(s->hmm->decision.hold_frames, 3);
  // The decoder's threshold is the table entry chosen by level, here 40.
  EXPECT_FLOAT_EQ(s->hmm->decision.threshold, s->level_table[40]);
  EXPECT_EQ(s->pcm->num_elems, 160);
  ASSERT_NE(s->info, nullptr);
  // A loud tone runs through every layer: the decoder sees frames and scores them.
  std::vector<int16_t> tone(160 * 30);
  // 30 frames of 160 samples. The amplitude of 9000 stays well inside int16.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(9000 * std::sin(0.2 * i));
  // The last argument counts bytes: 4800 samples are 9600 bytes. Status 1 is the only one that
  // fails here.
  EXPECT_NE(vok_v4_process(s, nullptr, tone.data(), nullptr, static_cast<uint32_t>(2 * tone.size())), 1);
  // A lower bound, so the test does not depend on exactly how many of the 30 frames reach the
  // decoder.
  EXPECT_GT(s->hmm->frame_index, 20);
  // With unit scores near -10 per frame, a path over 30 frames stays far above -1e9, so this tells
  // a scored path from a hugely negative placeholder.
  EXPECT_GT(s->score_current, -1e9f);
}

TEST_F(VokpackTest, Vok4DecoderDescriptionsAreChecked) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    const char* message;
  };
  // The explicit json& return type matters: without it the lambda would return a copy and the
  // edits would be lost. The decoder is layer 4 of vok4_graph(). The cases capture kw by
  // reference, so it must be declared before them and outlive them.
  auto kw = [](json& d) -> json& { return d["layers"][4]; };
  // The limits come from vok4_graph(): 2 score columns, so 3 units are too many; a ring of 8, so
  // max_len 9 is too long; one unit, so index 0 is the only valid final or predecessor.
  const Case cases[] = {
      {"no units", [&](json& d) { kw(d)["units"] = json::array(); }, "expected a non-empty list of units"},
      {"more units than columns",
       [&](json& d) { kw(d)["units"].push_back(kw(d)["units"][0]), kw(d)["units"].push_back(kw(d)["units"][0]); },
       "3 units but the scores have 2 columns"},
      {"segment longer than the ring", [&](json& d) { kw(d)["units"][0]["max_len"] = 9; }, "max_len"},
      {"final outside the units", [&](json& d) { kw(d)["finals"] = {1}; }, "finals"},
      {"predecessor outside the units", [&](json& d) { kw(d)["units"][0]["preds"] = {2}; }, "preds"},
      {"duration scores of another length", [&](json& d) { kw(d)["units"][0]["dur_scores"] = {0, 0}; },
       "expected 5 numbers, one per segment length"},
      {"unknown unit field", [&](json& d) { kw(d)["units"][0]["start"] = true; }, "start"},
      {"Feature on float input", [&](json& d) { d["layers"][0]["inputs"] = {"w"}; }, "must be int16 with a last dimension of 160"},
      {"Feature mode 5", [&](json& d) { d["layers"][0]["mode"] = 5; }, "mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json d = vok4_graph();
    c.edit(d);
    const std::string err = error_of(d);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// The bundled demo is exactly what its description packs to.
TEST(Vokpack, BundledVok4DemoIsItsDescription) {
  // A plain TEST, as it reads the source tree and needs no temporary directory.
  const std::string dir = std::string(VOK_SOURCE_DIR) + "/data/demo/";
  const vokpack::Packed p = vokpack::pack_file(dir + "vok4_demo.json");
  std::ifstream f(dir + "vok4_demo.bin", std::ios::binary);
  const std::vector<uint8_t> bundled((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The comparison is byte for byte, so a packer change that alters its output also needs the
  // bundled model rebuilt with the command in the message.
  EXPECT_EQ(p.model, bundled) << "rebuild it: vokpack data/demo/vok4_demo.json -o data/demo/vok4_demo.bin";
}
