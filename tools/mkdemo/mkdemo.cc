// Writes the bundled demo model (data/demo/vok5_demo.bin): a hand-weighted VOK5 network that
// fires on sustained voiced sound. It shows the whole path from audio to detection working;
// it knows no keyword. Layers: Clip -> Log over the 40 mel magnitudes, a Framer of the last
// 40 frames, one InnerProduct that averages the speech bands' log energy over the window
// against a fixed floor, and LogSoftmax over {other, keyword}.
//
//   mkdemo OUT.bin
#include <cstdio>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/activation/activation.h"
#include "quill/layers/dense/dense.h"
#include "quill/layers/framer/framer.h"
#include "quill/layers/softmax/softmax.h"

namespace {

constexpr int kBands = 40;
constexpr int kWindow = 40;           // frames averaged: 0.4 s
constexpr int kFirstBand = 4;         // about 200 Hz
constexpr int kLastBand = 29;         // about 3.5 kHz
constexpr float kLogFloor = -1.0f;    // mean log magnitude where both classes are equally likely
constexpr float kSlope = 4.0f;        // sharpness of the decision

const char kInfo[] = R"js({"name":"vok5-demo","keyword":"voiced sound","version":"1",)js"
                     R"js("note":"hand-weighted demo: fires on sustained voiced sound"})js";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: mkdemo OUT.bin\n");
    return 2;
  }
  using namespace vokb;
  NetBuilder b(Revision::kCurrent);
  const int in = b.tensor({1, kBands}, DATATYPE_FLOAT32, std::vector<float>(kBands, 0.0f));
  const int clipped = b.planned({1, kBands}, DATATYPE_FLOAT32);
  const int logs = b.planned({1, kBands}, DATATYPE_FLOAT32);
  const int window = b.planned({1, kWindow, kBands}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);

  // Row 0 (other) is the floor, row 1 (keyword) the mean log energy of the speech bands.
  std::vector<float> w(2 * kWindow * kBands, 0.0f);
  const float each = kSlope / static_cast<float>(kWindow * (kLastBand - kFirstBand + 1));
  for (int f = 0; f < kWindow; ++f)
    for (int m = kFirstBand; m <= kLastBand; ++m) w[kWindow * kBands + f * kBands + m] = each;
  const int weight = b.tensor({2, kWindow * kBands}, DATATYPE_FLOAT32, w);
  const int bias = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{0.0f, -kSlope * kLogFloor});
  const int logits = b.planned({1, 2}, DATATYPE_FLOAT32);
  const int scores = b.planned({1, 2}, DATATYPE_FLOAT32);
  const int info = b.tensor({static_cast<int32_t>(sizeof kInfo - 1)}, DATATYPE_UINT8, kInfo);

  b.layer(make_record(clip_new, 0u, 1e-4f, 1e6f), {in}, {clipped});
  b.layer(make_record(log_new, LAYER_FLAG_IN_PLACE), {clipped}, {logs});
  b.layer(make_record(framer_new, 0u, kWindow, 1, 0u, kFramerFillWhenFull), {logs}, {window});
  b.layer(make_record(ip_new, 0u), {window, weight, bias}, {logits});
  b.layer(make_record(logsoftmax_new, 0u, 1, 1), {logits}, {scores});
  b.inputs({in, info});
  b.outputs({scores});
  std::vector<uint8_t> net = b.finish();
  if (net.empty()) {
    fprintf(stderr, "mkdemo: %s\n", b.error().c_str());
    return 1;
  }
  Vok5Params p;
  p.keyword_count = 1;
  p.keyword_frames = kWindow;
  // log p(keyword) at levels 24, 49 and 74: p = 0.05, 0.3 and 0.6.
  p.anchors[0][0] = -3.0f;
  p.anchors[0][1] = -1.2f;
  p.anchors[0][2] = -0.51f;
  std::vector<uint8_t> model = vok5_container(net, p);
  FILE* f = fopen(argv[1], "wb");
  if (f == nullptr || fwrite(model.data(), 1, model.size(), f) != model.size() || fclose(f) != 0) {
    fprintf(stderr, "mkdemo: cannot write %s\n", argv[1]);
    return 1;
  }
  printf("mkdemo: wrote %s (%zu bytes, scratch %u bytes)\n", argv[1], model.size(), b.scratch_bytes());
  return 0;
}
