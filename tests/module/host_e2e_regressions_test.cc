// Replays the host_e2e fuzz target's findings (fuzz/regressions/host_e2e/) and its seeds
// (fuzz/corpus/host_e2e/) through the fuzz target's own harness, one test per file, each in a
// child process so that a crash or a hang in one file is reported as that file's failure.
//
// The seeds are written by this test: VOK_WRITE_FUZZ_SEEDS=$PWD/fuzz/corpus/host_e2e
// build/tests/module_host_e2e_regressions_test --gtest_filter='HostE2eSeeds.*'
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../../fuzz/host_e2e_harness.h"
#include "engines/lyr3/lyr3.h"
#include "legacy_builder.h"
#include "model_builder.h"
#include "platform/log.h"
#include "quill/layers/activation/activation.h"
#include "quill/layers/dense/dense.h"
#include "quill/layers/framer/framer.h"
#include "quill/layers/softmax/softmax.h"
#include "sample_networks.h"
#include "support/container_blob.h"
#include "support/vok5_model.h"

namespace {

namespace fs = std::filesystem;
using namespace vokb;

// VOK_TEST_DATA_DIR is <root>/tests/data.
fs::path repo_root() { return fs::path(VOK_TEST_DATA_DIR).parent_path().parent_path(); }

// A file that cannot be opened gives an empty vector, not an error, so a caller that needs the
// bytes has to check the size itself.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---- Seeds ----

// Control prefixes, spelled with the operation codes of host_e2e_harness.h.
struct Op {
  // `code` holds the operation number in its low three bits and a small operand above them; `arg`
  // is the second byte of the operation.
  uint8_t code, arg;
};
// The fields are packed without masking, so a length past 15, or a sound or repeat past 3, would
// spill into its neighbour. The buffer count is stored less one: process(3, 6, kSquare, 2) gives
// code 2 << 3 = 16 and arg 6 | 48 | 128 = 0xB6.
Op process(int buffers, int length, int sound, int repeat) {
  return {static_cast<uint8_t>((buffers - 1) << 3), static_cast<uint8_t>(length | sound << 4 | repeat << 6)};
}
// `length` has bits 4 to 6 only, because bit 7 asks for null data: get(7, 4) packs to 0x47, while
// a length of 8 would set the null bit.
Op get(int id, int length, bool null_data = false) {
  return {1, static_cast<uint8_t>(id | length << 4 | (null_data ? 0x80 : 0))};
}
// The level fills the whole second byte, so values past the accepted range can be sent too; the
// length goes above the operation number, set_level(99, 3) giving code 2 | 24 = 26.
Op set_level(int level, int length = 0) { return {static_cast<uint8_t>(2 | length << 3), static_cast<uint8_t>(level)}; }
Op reset(int kind) { return {static_cast<uint8_t>(3 | kind << 3), 0}; }
Op set_id(int id, int length = 0) { return {static_cast<uint8_t>(4 | length << 3), static_cast<uint8_t>(id)}; }
Op refused(int which) { return {5, static_cast<uint8_t>(which)}; }
// `size` has two bits and `sound` starts at bit 5, so loop(40, 3, kNoise) gives code 6 | 24 | 64 =
// 94 and arg 39. Storing the count less one lets one byte cover 1 to 256 buffers.
Op loop(int buffers, int size, int sound) {
  return {static_cast<uint8_t>(6 | size << 3 | sound << 5), static_cast<uint8_t>(buffers - 1)};
}
// These go into the two-bit sound field of process(), so no value above 3 fits there.
constexpr int kSilence = 0, kQuiet = 1, kNoise = 2, kSquare = 3;

std::vector<uint8_t> input(uint8_t flags, uint8_t seed, std::vector<Op> ops, const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> in = {flags, seed};
  // The blob must start at a fixed offset, so the list is brought to exactly kOps entries: a short
  // one is padded with code 7, which none of the helpers above produce, and a long one loses its
  // tail.
  ops.resize(host_e2e::kOps, Op{7, 0});
  for (const Op& op : ops) in.insert(in.end(), {op.code, op.arg});
  in.insert(in.end(), blob.begin(), blob.end());
  return in;
}

// Features -> Clip -> Framer(4) -> InnerProduct -> LogSoftmax, one keyword, with information;
// optionally with the scratch region stored in the blob instead of allocated at init.
std::vector<uint8_t> framer_model(bool stored_scratch) {
  static const char kInfo[] = R"({"name":"seed","version":"1"})";
  NetBuilder b(Revision::kCurrent);
  if (stored_scratch) {
    b.flags(0);
    b.stored_scratch(true);
  }
  const int in = b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 0.0f));
  const int clipped = b.planned({1, 40}, DATATYPE_FLOAT32);
  // Each run supplies one row of 40 while the window holds four, so the other three must survive
  // from earlier runs; hence the persistent flag.
  const int window = b.planned({1, 4, 40}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  std::vector<float> w(2 * 160);
  // The weights cycle through -0.02 to 0.02 in steps of 0.01. As 160 is a multiple of 5, both
  // output rows get the same weights, so the logits differ by just the 0.5 bias, and the
  // log-softmax scores stay near -0.97 and -0.47 whatever the audio.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 5) * 0.01f - 0.02f;
  const int weight = b.tensor({2, 160}, DATATYPE_FLOAT32, w);
  const int bias = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{0.0f, 0.5f});
  const int logits = b.planned({1, 2}, DATATYPE_FLOAT32);
  const int scores = b.planned({1, 2}, DATATYPE_FLOAT32);
  // The length leaves out the string's terminating zero, so the tensor holds the JSON text alone.
  const int info = b.tensor({static_cast<int32_t>(sizeof kInfo - 1)}, DATATYPE_UINT8, kInfo);
  b.layer(make_record(clip_new, 0u, 1e-3f, 1e6f), {in}, {clipped});
  b.layer(make_record(framer_new, 0u, 4, 1, 0u, kFramerFillWhenFull), {clipped}, {window});
  b.layer(make_record(ip_new, 0u), {window, weight, bias}, {logits});
  b.layer(make_record(logsoftmax_new, 0u, 1, 1), {logits}, {scores});
  b.inputs({in, info});
  b.outputs({scores});
  const std::vector<uint8_t> net = b.finish();
  // ASSERT_* cannot be used in a function that returns a value, so a failed build is recorded here
  // and the empty net is returned below without being wrapped in a container.
  EXPECT_FALSE(net.empty()) << b.error();
  Vok5Params p;
  // Matches the framer's four rows.
  p.keyword_frames = 4;
  p.anchors[0][0] = -3.0f, p.anchors[0][1] = -1.5f, p.anchors[0][2] = -0.8f;
  return net.empty() ? net : vok5_container(net, p);
}

// Each name becomes a file name in the corpus directory, and from there part of a replay test's
// name, so names must be unique; renaming a seed leaves its old file behind.
std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds() {
  const std::vector<uint8_t> demo = read_file(repo_root() / "data/demo/vok5_demo.bin");
  const std::vector<uint8_t> vok4_demo = read_file(repo_root() / "data/demo/vok4_demo.bin");
  Vok5ModelOptions two;
  two.keywords = 2;
  two.info = R"({"name":"two","keywords":2})";
  const std::vector<uint8_t> kw1 = vok5_test_model({}), kw2 = vok5_test_model(two);

  // The vokrun loop: a tone long enough for the demo model to fire, reset, and more sound.
  const std::vector<Op> host = {loop(120, 0, kSquare), get(7, 4), get(4, 2), set_level(40), loop(80, 0, kSquare),
                                loop(40, 3, kNoise), get(7, 5), get(1, 2)};
  // Every operation once, with sizes at and around the limits.
  const std::vector<Op> mixed = {process(1, 0, kSilence, 0), process(1, 14, kSquare, 0), process(3, 6, kSquare, 2),
                                 get(7, 3), get(7, 5), get(10, 6), set_level(100), set_level(99, 3), get(4, 2),
                                 set_id(9), set_id(77, 2), reset(2), refused(4), process(4, 8, kQuiet, 1), get(2, 2)};
  const std::vector<Op> short_loop = {loop(30, 1, kSquare), get(7, 4), reset(1), loop(20, 2, kNoise), get(4, 2)};

  // The same three operation lists are reused across the models, so that the engines meet the same
  // host calls and a failure in one can be compared with the others.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out = {
      {"demo_vokrun", input(0, 0x37, host, demo)},
      {"demo_mixed", input(2, 0x5C, mixed, demo)},
      {"demo_odd_address", input(1, 0x11, short_loop, demo)},
      {"kw1_vokrun", input(0, 0x20, host, kw1)},
      {"kw2_info_mixed", input(2, 0x41, mixed, kw2)},
      {"framer_vokrun", input(0, 0x63, short_loop, framer_model(false))},
      {"framer_stored_scratch", input(2, 0x63, short_loop, framer_model(true))},
      // The graph-model engine on its demo: a second and more of tone through the engine.
      {"vok4_demo_vokrun", input(0, 0x37, host, vok4_demo)},
      {"vok4_demo_mixed", input(2, 0x5C, mixed, vok4_demo)},
      {"vok4_demo_odd_address", input(1, 0x11, short_loop, vok4_demo)},
  };
  // The builder's sample networks (pass-through test layers, which the product refuses).
  for (const SampleNetwork& s : sample_networks()) {
    // Networks of the current revision get a VOK5 container. Of the older ones just
    // v2p1_sequential is used, in a VOK4 container; the rest are skipped.
    if (s.rev == Revision::kCurrent)
      out.push_back({"sample_" + s.name, input(0, 0, short_loop, vok5_container(s.bytes, Vok5Params{}))});
    else if (s.name == "v2p1_sequential")
      out.push_back({"vok4_" + s.name, input(0, 0, short_loop, vok4_container(s.bytes, Vok4Params{}))});
  }
  out.push_back({"lyr3_header", input(0, 0, short_loop,
                                      container_blob({kMagicLyr3, 1, 16 + kVokV3RecordBytes + 8, kVokV3RecordBytes}))});
  // LYR3 models from the legacy builder: the sample model, one with a FeatureNorm burst and a
  // ten-row input, one in MFCC mode 2.
  vokb::Lyr3SampleOptions burst;
  burst.feature_norm_frames = 6;
  burst.output_rows = 6;
  vokb::Lyr3SampleOptions rows;
  rows.rows = 10;
  vokb::Lyr3SampleOptions pcen;
  pcen.mfcc_mode = 2;
  out.push_back({"lyr3_sample_vokrun", input(0, 0x29, host, vokb::lyr3_sample_model())});
  out.push_back({"lyr3_featurenorm_mixed", input(2, 0x52, mixed, vokb::lyr3_sample_model(burst))});
  out.push_back({"lyr3_rows_odd_address", input(1, 0x17, short_loop, vokb::lyr3_sample_model(rows))});
  out.push_back({"lyr3_pcen_vokrun", input(0, 0x33, host, vokb::lyr3_sample_model(pcen))});
  return out;
}

TEST(HostE2eSeeds, AreBuiltFromTheBundledAndBuilderModels) {
  // Without the variable the test only builds and checks the seeds. With it, the directory must
  // already exist, since opening a file does not create one.
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (const auto& [name, bytes] : seeds()) {
    SCOPED_TRACE(name);
    // Requires model bytes after the control prefix.
    ASSERT_GT(bytes.size(), host_e2e::kPrefixBytes);
    if (dir) {
      std::ofstream f(fs::path(dir) / name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(f.good());
    }
  }
}

// ---- Replay ----

struct Input {
  std::string name;
  fs::path path;
};

// Called while gtest registers its tests, before any of them runs, so seeds written by
// HostE2eSeeds are replayed from the next run on. A missing directory is skipped and contributes
// no tests.
std::vector<Input> inputs() {
  std::vector<Input> out;
  for (const auto& [dir, prefix] : {std::pair{"fuzz/regressions/host_e2e", "regression_"},
                                    std::pair{"fuzz/corpus/host_e2e", "corpus_"}}) {
    const fs::path d = repo_root() / dir;
    if (!fs::is_directory(d)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(d))
      if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration has no defined order; sorting keeps the test order the same from run to
    // run.
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      // Gtest accepts only letters, digits and underscores here, so "crash-1f" becomes
      // "regression_crash_1f". Names that differ just in punctuation would collide, and gtest
      // rejects duplicates. The prefix keeps a file present in both directories apart.
      std::string name = prefix + p.filename().string();
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      out.push_back({name, p});
    }
  }
  return out;
}

// Gtest finds this by argument-dependent lookup, so it must stay in the namespace of Input;
// without it a failure message would show the struct's raw bytes.
void PrintTo(const Input& i, std::ostream* os) { *os << i.path.filename().string(); }

class HostE2eReplay : public testing::TestWithParam<Input> {};

TEST_P(HostE2eReplay, RunsCleanly) {
  const std::vector<uint8_t> bytes = read_file(GetParam().path);
  // The child exits with 0 only if the harness returns. A crash ends it by signal, and so does the
  // alarm, as SIGALRM's default action kills the process; neither matches ExitedWithCode(0). Alarm
  // and log setting stay in the child and do not touch later tests.
  EXPECT_EXIT(
      {
        platform_log_set_quiet(true);
        alarm(120);  // a finding that hangs fails instead of stalling the suite
        host_e2e_run(bytes.data(), bytes.size());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "")
      << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Files, HostE2eReplay, testing::ValuesIn(inputs()),
                         [](const testing::TestParamInfo<Input>& i) { return i.param.name; });
// With no files in either directory the parameter list is empty, which gtest would otherwise
// report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostE2eReplay);

}  // namespace
