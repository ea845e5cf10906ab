// vokfeed: runs a VOK5 model's network side on feature vectors instead of audio, the way the
// engine does after its front end: one 40-value vector per frame into vok5_network_process.
// Model makers use it to compare the module with their own evaluation of a model.
//
//   vokfeed MODEL.bin FEATURES.npy -o OUT.npy
//
// FEATURES is float32 [T, 40]. OUT is float32 [T, 1 + N]: per frame the engine's status
// (0 or 3: the network gave output, 2: no output this frame) and the N floats of the output
// tensor (NaN when there was no output).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engines/vok5/vok5.h"
#include "npy.h"
#include "quill/core/network.h"
#include "quill/core/tensor.h"

namespace {

const char kUsage[] =
    "usage: vokfeed MODEL.bin FEATURES.npy -o OUT.npy\n"
    "  runs a VOK5 model's network on each 40-value feature row of FEATURES.npy (float32 [T, 40])\n"
    "  and writes, per row, the engine's status and the network's outputs to OUT.npy\n"
    "  (float32 [T, 1 + N]; NaN outputs for a frame without output)\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

struct Aligned {
  explicit Aligned(size_t n) : p(static_cast<uint8_t*>(std::aligned_alloc(128, (n + 127) / 128 * 128 + 128))) {}
  ~Aligned() { std::free(p); }
  uint8_t* p;
};

}  // namespace

int main(int argc, char** argv) {
  std::string model_path, feat_path, out_path;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) out_path = argv[++i];
    else if (argv[i][0] == '-') return usage();
    else if (model_path.empty()) model_path = argv[i];
    else if (feat_path.empty()) feat_path = argv[i];
    else return usage();
  }
  if (model_path.empty() || feat_path.empty() || out_path.empty()) return usage();

  std::ifstream in(model_path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "vokfeed: cannot open %s\n", model_path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  voknpy::Array feats;
  try {
    feats = voknpy::read_npy(feat_path);
  } catch (const voknpy::NpyError& e) {
    fprintf(stderr, "vokfeed: %s\n", e.what());
    return 1;
  }
  if (feats.dtype != voknpy::Dtype::kFloat32 || feats.shape.size() != 2 || feats.shape[1] != kVok5MelBands) {
    fprintf(stderr, "vokfeed: %s must be float32 [T, %d]\n", feat_path.c_str(), kVok5MelBands);
    return 1;
  }

  Aligned blob(bytes.size());
  memcpy(blob.p, bytes.data(), bytes.size());
  Vok5_network* s = nullptr;
  int32_t st = vok5_network_init(&s, nullptr, nullptr, nullptr, blob.p, static_cast<uint32_t>(bytes.size()));
  if (st != 0 || s == nullptr) {
    fprintf(stderr, "vokfeed: the engine refused %s (status %d)\n", model_path.c_str(), st);
    return 1;
  }
  // The dispatcher's part: per-keyword arrays, thresholds and the scratch buffer.
  const size_t k = static_cast<size_t>(s->keyword_count);
  std::vector<int32_t> starting(k), detected(k), level(k);
  std::vector<float> score(k), best(k), curr(k);
  s->p_starting_frame = starting.data();
  s->p_detected_frame = detected.data();
  s->p_threshold_index = level.data();
  s->p_threshold_score = score.data();
  s->p_best_confidence = best.data();
  s->p_curr_confidence = curr.data();
  for (uint32_t kw = 0; kw < k; ++kw) {
    uint32_t rec[2] = {kw, 75};  // the dispatcher's default level
    vok5_set(s, 4, rec, sizeof rec);
  }
  Vok5ScratchDesc scratch{};
  vok5_get(s, 3, &scratch, sizeof scratch, nullptr);
  Aligned scratch_mem(scratch.size_bytes);
  if (scratch.size_bytes != 0) {
    scratch.buffer = scratch_mem.p;
    if (vok5_set(s, 3, &scratch, sizeof scratch) != 0) {
      fprintf(stderr, "vokfeed: the engine refused its scratch buffer\n");
      return 1;
    }
  }
  st = vok5_network_reinit(s);
  if (st != 0) {
    fprintf(stderr, "vokfeed: network initialisation failed (status %d)\n", st);
    return 1;
  }

  const int64_t frames = feats.shape[0];
  const size_t n_out = tensor_size(s->output) / sizeof(float);
  voknpy::Array out;
  out.dtype = voknpy::Dtype::kFloat32;
  out.shape = {frames, static_cast<int64_t>(1 + n_out)};
  std::vector<float> rows(static_cast<size_t>(frames) * (1 + n_out), NAN);
  const auto* f = reinterpret_cast<const float*>(feats.data.data());
  for (int64_t t = 0; t < frames; ++t) {
    float* row = &rows[static_cast<size_t>(t) * (1 + n_out)];
    st = vok5_network_process(s, nullptr, f + t * kVok5MelBands, 0, kVok5MelBands * sizeof(float));
    row[0] = static_cast<float>(st);
    if (st == 0 || st == 3) memcpy(row + 1, s->output->data, n_out * sizeof(float));
    else if (st != 2) {
      fprintf(stderr, "vokfeed: frame %lld: status %d\n", static_cast<long long>(t), st);
      return 1;
    }
  }
  out.data.resize(rows.size() * sizeof(float));
  memcpy(out.data.data(), rows.data(), out.data.size());
  try {
    voknpy::write_npy(out_path, out);
  } catch (const voknpy::NpyError& e) {
    fprintf(stderr, "vokfeed: %s\n", e.what());
    return 1;
  }
  return 0;
}
