// Tests of the model inspector (tools/vokinspect/inspect.h): golden text for one small model
// built with the model builder, field checks on the demo model and on a revision 2.1
// network, every parameter row of the family tables, and truncated and corrupted files,
// whose verdict must be the module's own.
// Built and registered by tools/vokinspect/CMakeLists.txt (it needs the inspection library,
// which exists only where the tools are built), hence not named *_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engines/vok5/vok5_levels.h"
#include "decoder_records.h"
#include "inspect.h"
#include "legacy_builder.h"
#include "model_builder.h"
#include "platform/log.h"
#include "quill/layers/families.h"
#include "quill/v1/records_v1.h"
#include "vok/vok_stage2.h"

namespace {

using json = nlohmann::ordered_json;
using namespace vokb;

const char kSmallInfo[] = R"({"name":"small","version":"2"})";

// Features -> Clip -> Framer(3) -> InnerProduct -> LogSoftmax, one keyword, with information.
std::vector<uint8_t> small_model() {
  // Tensors are numbered in the order of creation: input 0, clipped 1, window 2, weight 3, bias 4,
  // logits 5, scores 6, information 7. Tests below use these numbers directly, so a tensor
  // inserted earlier shifts what they check.
  NetBuilder b(Revision::kCurrent);
  const int in = b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 0.0f));
  const int clipped = b.planned({1, 40}, DATATYPE_FLOAT32);
  const int window = b.planned({1, 3, 40}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  std::vector<float> w(2 * 120);
  // Cycles through seven values from -0.25 to 0.5 in steps of 0.125, each exact in a float.
  // small_model_with repeats this formula to find the weights in the finished blob, so both must
  // change together.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 7) * 0.125f - 0.25f;
  const int weight = b.tensor({2, 120}, DATATYPE_FLOAT32, w);
  const int bias = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{0.5f, -0.5f});
  const int logits = b.planned({1, 2}, DATATYPE_FLOAT32);
  const int scores = b.planned({1, 2}, DATATYPE_FLOAT32);
  // The size leaves out the string's terminating zero, so the tensor holds just the JSON text.
  const int info = b.tensor({static_cast<int32_t>(sizeof kSmallInfo - 1)}, DATATYPE_UINT8, kSmallInfo);
  b.layer(make_record(clip_new, 0u, 0.0f, 8.0f), {in}, {clipped});
  b.layer(make_record(framer_new, 0u, 3, 1, 0u, kFramerFillWhenFull), {clipped}, {window});
  b.layer(make_record(ip_new, 0u), {window, weight, bias}, {logits});
  b.layer(make_record(logsoftmax_new, 0u, 1, 1), {logits}, {scores});
  b.inputs({in, info});
  b.outputs({scores});
  const std::vector<uint8_t> net = b.finish();
  // A non-fatal check, since gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_FALSE(net.empty()) << b.error();
  Vok5Params p;
  p.keyword_frames = 3;
  // JsonCarriesTheTextsFacts repeats these three anchors to compute the scores it expects, so a
  // change here must be made there too.
  p.anchors[0][0] = -4.0f, p.anchors[0][1] = -2.0f, p.anchors[0][2] = -1.0f;
  return vok5_container(net, p);
}

// The status the module itself gives these bytes.
int module_status(const std::vector<uint8_t>& bytes) {
  // The module gets its own 8-byte aligned copy, so whatever it does to the bytes leaves the
  // caller's model unchanged for the inspector. The extra word also keeps the pointer non-null
  // when the input is empty.
  std::vector<uint64_t> copy(bytes.size() / 8 + 1);
  if (!bytes.empty()) memcpy(copy.data(), bytes.data(), bytes.size());
  platform_log_set_quiet(true);
  vok_stage2_struct* s = nullptr;
  const int st = vok_stage2_init(&s, nullptr, nullptr, nullptr, copy.data(), static_cast<uint32_t>(bytes.size()));
  // Only a successful init leaves an engine to be ended; for the other results the status is all
  // that is needed.
  if (st == 0) vok_stage2_end(s);
  platform_log_set_quiet(false);
  return st;
}

// The file name is fixed because it is handed to the report, which is compared with golden text.
// Tests that do not look at the least scratch size pass false and skip that search.
json inspect(const std::vector<uint8_t>& bytes, bool search = true) {
  vokinspect::Options opt;
  opt.search_least_scratch = search;
  return vokinspect::inspect_model(bytes.data(), bytes.size(), "small.bin", opt);
}

// A file that cannot be opened gives an empty string, the same as an empty file; the callers take
// either as missing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With VOK_WRITE_FUZZ_SEEDS=DIR the tests write their models there (fuzz/corpus/vokinspect).
void maybe_write_seed(const char* name, const std::vector<uint8_t>& model) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // Without the variable nothing is written.
  if (const char* dir = getenv("VOK_WRITE_FUZZ_SEEDS"))
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
}

TEST(Vokinspect, SmallModelMatchesGoldenText) {
  maybe_write_seed("vok5_small.bin", small_model());
  const std::string text = vokinspect::render_text(inspect(small_model()));
  const std::string path = std::string(VOK_TOOLS_TEST_DATA_DIR) + "/vokinspect_small.txt";
  // A rewriting run ends as skipped, not passed, because nothing was compared. The next run
  // without the variable does the comparison.
  if (getenv("VOK_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text;
    GTEST_SKIP() << "golden file rewritten: " << path;
  }
  const std::string want = read_file(path);
  // Tells a missing file apart from a real difference, which would otherwise show up as the whole
  // text against nothing.
  ASSERT_FALSE(want.empty()) << "missing golden file " << path;
  EXPECT_EQ(text, want) << "regenerate with VOK_UPDATE_GOLDEN=1 after checking the difference";
}

TEST(Vokinspect, JsonCarriesTheTextsFacts) {
  const json doc = inspect(small_model());
  EXPECT_EQ(doc["verdict"]["status"], 0);
  EXPECT_EQ(doc["engine"]["keyword_count"], 1);
  const json& kw = doc["engine"]["keywords"][0];
  const float anchors[3] = {-4.0f, -2.0f, -1.0f};
  // The report keys its scores by the level written as a string. The expected values come from the
  // module's own level_to_score with the anchors of small_model, so the inspector is held to the
  // engine's mapping and not to copied numbers.
  for (int level : {24, 49, 74, 75})
    EXPECT_FLOAT_EQ(kw["level_scores"][std::to_string(level)].get<float>(), level_to_score(level, anchors)) << level;
  const json& net = doc["network"];
  // Fatal, because the lines below index the layers and must not run past the end of a shorter
  // list.
  ASSERT_EQ(net["layers"].size(), 4u);
  EXPECT_EQ(net["layers"][1]["type"], "Framer");
  EXPECT_EQ(net["layers"][1]["params"]["frame_len"], 3);
  EXPECT_EQ(net["layers"][2]["inputs"], json({2, 3, 4}));
  EXPECT_EQ(net["tensors"][2]["shape"], json({1, 3, 40}));
  EXPECT_EQ(net["tensors"][2]["storage"], "planned");
  EXPECT_EQ(net["plan"]["complete"], true);
  // The builder sizes scratch to the least that plans; the inspector finds the same.
  EXPECT_EQ(net["plan"]["least_scratch_bytes"], net["header"]["scratch_bytes_needed"]);
  EXPECT_EQ(doc["info"]["json"]["name"], "small");
  // Every planned tensor got a place inside the declared scratch.
  for (const json& t : net["tensors"])
    if (t["storage"] == "planned") {
      // A planned tensor without an offset has no place in scratch, and the bound below could not
      // be computed for it. With an offset, the tensor's last byte must lie within the declared
      // scratch size.
      ASSERT_TRUE(t.contains("offset")) << t.dump();
      EXPECT_LE(t["offset"].get<uint64_t>() + t["bytes"].get<uint64_t>(),
                net["header"]["scratch_bytes_needed"].get<uint64_t>());
    }
  // The JSON text is valid JSON and ASCII.
  const std::string js = vokinspect::render_json(doc);
  // With exceptions switched off, a parse error yields a discarded value, so bad output fails this
  // check instead of throwing out of the test.
  EXPECT_FALSE(json::parse(js, nullptr, false).is_discarded());
}

// The small model with some weights replaced (index into its [2, 120] weight tensor).
std::vector<uint8_t> small_model_with(std::initializer_list<std::pair<int, float>> changes) {
  // Changes the finished bytes and does not rebuild the network, so everything except the chosen
  // floats stays identical to small_model.
  std::vector<uint8_t> m = small_model();
  std::vector<float> w(2 * 120);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 7) * 0.125f - 0.25f;
  // Find the stored weights in the blob and overwrite the chosen elements there.
  auto at = std::search(m.begin(), m.end(), reinterpret_cast<const uint8_t*>(w.data()),
                        reinterpret_cast<const uint8_t*>(w.data() + w.size()));
  EXPECT_NE(at, m.end());
  // Each index counts floats, so element 7 starts 28 bytes into the weights. memcpy is used
  // because the weights' place in a byte vector need not be aligned for a float.
  for (const auto& [i, v] : changes) memcpy(&*at + 4 * i, &v, 4);
  return m;
}

TEST(Vokinspect, WeightsValuesAndMemory) {
  // The expected range covers finite values only. Overwriting elements 0, 1 and 2 leaves -0.25 as
  // the minimum because the pattern repeats every seven elements, and the 9 stored in element 3
  // becomes the maximum, though element 1 holds an infinity.
  const struct {
    const char* what;
    std::vector<uint8_t> model;
    float min, max;
    int nan, inf;
  } cases[] = {
      {"as built", small_model(), -0.25f, 0.5f, 0, 0},
      {"one NaN", small_model_with({{7, NAN}}), -0.25f, 0.5f, 1, 0},
      {"NaN and infinities", small_model_with({{0, NAN}, {1, INFINITY}, {2, -INFINITY}, {3, 9.0f}}), -0.25f, 9.0f, 1, 2},
  };
  for (const auto& c : cases) {
    const json doc = inspect(c.model, false);
    const json& net = doc["network"];
    // Tensor 3 is the InnerProduct's weight, the one that small_model_with changes.
    const json& v = net["tensors"][3]["values"];
    EXPECT_FLOAT_EQ(v["min"].get<float>(), c.min) << c.what;
    EXPECT_FLOAT_EQ(v["max"].get<float>(), c.max) << c.what;
    EXPECT_EQ(v["nan"], c.nan) << c.what;
    EXPECT_EQ(v["inf"], c.inf) << c.what;
    // The InnerProduct's [2, 120] weights and its bias; 240 multiply-adds per pass.
    EXPECT_EQ(net["weights"]["count"], 242) << c.what;
    EXPECT_EQ(net["weights"]["tensors"], 2) << c.what;
    EXPECT_EQ(net["weights"]["multiply_adds_per_pass"], 240) << c.what;
    const std::string text = vokinspect::render_text(doc);
    // The text must mention NaN exactly when some weight is one, so a clean model must not show
    // the word either.
    EXPECT_EQ(text.find(" NaN") != std::string::npos, c.nan > 0) << c.what;
  }
  const json doc = inspect(small_model(), false);
  const json& m = doc["memory"];
  // Taken from the report's header and not written as a number, so the sums below still hold if
  // the builder plans a different scratch size.
  const uint64_t scratch = doc["network"]["header"]["scratch_bytes_needed"].get<uint64_t>();
  EXPECT_EQ(m["blob_bytes"], small_model().size());
  EXPECT_EQ(m["scratch_bytes"], scratch);
  EXPECT_EQ(m["allocated_bytes"], 88 + 5248 + 6 * 4 + scratch);
}

TEST(Vokinspect, DemoModel) {
  const std::string path = std::string(VOK_SOURCE_DIR) + "/data/demo/vok5_demo.bin";
  const std::string bytes = read_file(path);
  // This demo may be absent, and then the test is skipped; the VOK4 demo below is required and its
  // absence fails.
  if (bytes.empty()) GTEST_SKIP() << "no demo model at " << path;
  const std::vector<uint8_t> model(bytes.begin(), bytes.end());
  const json doc = vokinspect::inspect_model(model.data(), model.size(), path);
  EXPECT_EQ(doc["container"]["generation"], "VOK5");
  // Two separate demands: the inspector agrees with the module, and the model is accepted.
  // Agreement alone would also hold if both refused it.
  EXPECT_EQ(doc["verdict"]["status"], module_status(model));
  EXPECT_EQ(doc["verdict"]["status"], 0);
  EXPECT_EQ(doc["engine"]["keyword_count"], 1);
  EXPECT_EQ(doc["footer"]["found"], "VOK5MODE");
  // Exactly the length of the footer text, so nothing else follows the network.
  EXPECT_EQ(doc["footer"]["bytes_after_network"], 8);
  const json& net = doc["network"];
  EXPECT_EQ(net["revision"], "current");
  EXPECT_EQ(net["plan"]["complete"], true);
  std::vector<std::string> types;
  for (const json& l : net["layers"]) types.push_back(l["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"Clip", "Log", "Framer", "InnerProduct", "LogSoftmax"}));
  EXPECT_TRUE(doc["info"].contains("json")) << doc["info"].dump();
}

// The bundled VOK4 demo: accepted, and what the engine binds in it.
TEST(Vokinspect, Vok4DemoModel) {
  const std::string path = std::string(VOK_SOURCE_DIR) + "/data/demo/vok4_demo.bin";
  const std::string bytes = read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  const std::vector<uint8_t> model(bytes.begin(), bytes.end());
  const json doc = vokinspect::inspect_model(model.data(), model.size(), path);
  EXPECT_EQ(doc["container"]["generation"], "VOK4");
  EXPECT_EQ(doc["verdict"]["status"], 0);
  const json& bind = doc["engine"]["bindings"];
  EXPECT_EQ(bind["pcm"]["usable"], true);
  EXPECT_EQ(bind["pcm"]["samples_per_frame"], 160);
  EXPECT_EQ(bind["hmm_layer"], 4);
  // The threshold is looked up in the level table, and for this demo that is entry 50. Comparing
  // with the reported table keeps the check independent of the values in the demo file.
  EXPECT_EQ(bind["threshold"], doc["engine"]["level_table"][50]);
  const json& layers = doc["network"]["layers"];
  ASSERT_EQ(layers.size(), 5u);
  EXPECT_EQ(layers[0]["type"], "Feature");
  EXPECT_EQ(layers[4]["type"], "HmmOP");
  EXPECT_EQ(doc["info"]["json"]["name"], "vok4-demo");
}

TEST(Vokinspect, Revision2p1Network) {
  // Tensors are numbered in order of creation here too: pcm 0, information 1, clipped 2, window 3.
  // The framer's output is checked as 3 and the bound inputs as 0 and 1.
  NetBuilder b(Revision::kV2P1);
  const char info[] = R"({"name":"graph"})";
  const int pcm = b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 0.0f), 0, "pcm");
  const int inf = b.tensor({static_cast<int32_t>(sizeof info - 1)}, DATATYPE_UINT8, info, 0, "__info__");
  const int mid = b.planned({1, 40}, DATATYPE_FLOAT32, 0, "clipped");
  const int win = b.planned({1, 4, 40}, DATATYPE_FLOAT32, 0, "window");
  b.layer(make_record(clip_new_v2p1, 0u, -1.0f, 1.0f, 0u), {pcm}, {mid}, "clip");
  b.layer(make_record(framer_new_v2p1, 0u, 4, 2, 0u), {mid}, {win}, "framer");
  b.inputs({pcm, inf});
  b.outputs({win});
  const std::vector<uint8_t> net = b.finish();
  ASSERT_FALSE(net.empty()) << b.error();
  Vok4Params p;
  // Entry i holds i / 2, so the checks can tell which entry was read: level 60 gives the threshold
  // 30, and the last entry is 49.5. The values rise throughout, as the ascending check below
  // expects.
  for (int i = 0; i < 100; ++i) p.level_table[i] = static_cast<float>(i) * 0.5f;
  p.level = 60;
  const std::vector<uint8_t> model = vok4_container(net, p);
  maybe_write_seed("vok4_graph.bin", model);

  const json doc = vokinspect::inspect_model(model.data(), model.size(), "graph.bin");
  EXPECT_EQ(doc["container"]["generation"], "VOK4");
  // Compared with the module and not with a fixed number: the network loads, but its bindings are
  // not ones the engine accepts.
  EXPECT_EQ(doc["verdict"]["status"], module_status(model));
  EXPECT_EQ(doc["engine"]["level"], 60);
  ASSERT_EQ(doc["engine"]["level_table"].size(), 100u);
  EXPECT_EQ(doc["engine"]["level_table"][99], 49.5);
  const json& n = doc["network"];
  EXPECT_EQ(n["revision"], "2.1");
  EXPECT_EQ(n["load"]["ok"], true);
  EXPECT_EQ(n["tensors"][0]["name"], "pcm");
  EXPECT_EQ(n["tensors"][3]["name"], "window");
  EXPECT_EQ(n["tensors"][3]["storage"], "planned");
  ASSERT_EQ(n["layers"].size(), 2u);
  EXPECT_EQ(n["layers"][0]["name"], "clip");
  EXPECT_EQ(n["layers"][0]["type"], "Clip");
  EXPECT_EQ(n["layers"][0]["params"]["max"], 1.0);
  EXPECT_EQ(n["layers"][1]["params"]["shift"], 2);
  EXPECT_FALSE(n["layers"][1]["params"].contains("fill_mode"));  // no such field in 2.1
  EXPECT_EQ(n["layers"][1]["outputs"], json({3}));
  EXPECT_EQ(n["plan"]["complete"], true);
  EXPECT_EQ(doc["info"]["json"]["name"], "graph");
  EXPECT_EQ(doc["footer"]["found"], "VOK_MODE");
  // What the engine binds: a float pcm input and no decoder, both refused at init.
  const json& bind = doc["engine"]["bindings"];
  EXPECT_EQ(bind["threshold"], 30.0);
  EXPECT_EQ(bind["level_table_ascending"], true);
  EXPECT_EQ(bind["pcm"]["tensor"], 0);
  // The width of the [1, 40] input. It is reported even though the tensor's float type makes it
  // unusable as pcm.
  EXPECT_EQ(bind["pcm"]["samples_per_frame"], 40);
  EXPECT_EQ(bind["pcm"]["usable"], false);
  EXPECT_EQ(bind["info"]["tensor"], 1);
  EXPECT_EQ(bind["hmm_layer"], "none: refused at init");
  // The same bindings must appear in the text report, where the reason for the refusal is written
  // out next to the value.
  const std::string text = vokinspect::render_text(doc);
  EXPECT_NE(text.find("  threshold at the level: 30\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  pcm: tensor #0, 40 samples per frame, float32 (not 16-bit: refused at init)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  decoder: none: refused at init\n"), std::string::npos) << text;
}

// The inspector's parameter descriptions come from the family tables; each case builds a
// record with its family's constructors (distinct values, so that a row naming the wrong field
// shows a wrong value) and says what the report shows for it.
struct ParamCase {
  // Matches the id of a row in the family tables; together with a label in shown it decides
  // whether that row counts as covered.
  uint32_t type;
  std::vector<uint8_t> current, v2p1;
  // An ordered JSON object compares its members in sequence, so parameters reported in another
  // order fail as well as wrong values.
  json shown;                              // for the current record, in row order
  std::vector<std::string> current_only;   // labels the 2.1 record lacks
  int inputs = 3;                          // tensors the layer reads (all [1, 8] floats)
};

// Pooling windows over the innermost axis of a [1, 8] input.
constexpr int32_t kPoolKernel[3] = {1, 1, 2};
constexpr int32_t kPoolStrides[3] = {1, 1, 2};
constexpr int32_t kPoolDilations[3] = {1, 1, 1};
constexpr int32_t kPoolPads[3] = {0, 0, 0};

// Convolution geometry (records only: the inspector shows what is stored).
constexpr uint32_t kConvKernel[4] = {1, 1, 2, 0};
constexpr uint32_t kConvOnes[4] = {1, 1, 1, 1};
constexpr uint32_t kConvZeros[4] = {0, 0, 0, 0};
constexpr uint32_t kConvPadEnd[3] = {0, 0, 1};
// The two pads differ, so a report that swapped begin and end would show 2 and 1 and fail.
constexpr uint32_t kConv1dPads[2] = {1, 2};

// A current-only type leaves `v2p1` empty.
std::vector<ParamCase> param_cases() {
  // shown lists what the record stores, which need not equal the constructor's arguments: Max is
  // built with 2 and shows strides_count 10. The revisions' constructors also differ, as in Conv,
  // where the 2.1 one gets the kernel from its second element on.
  return {
      {kLayerTypeHardTanh, make_record(hardtanh_new, 0u, -3, 5), make_record(hardtanh_new_v2p1, 0u, -3, 5, 0u),
       {{"min", -3}, {"max", 5}}, {}},
      {kLayerTypeClip, make_record(clip_new, 0u, -1.5f, 2.25f), make_record(clip_new_v2p1, 0u, -1.5f, 2.25f, 0u),
       {{"min", -1.5}, {"max", 2.25}}, {}},
      {kLayerTypeFramer, make_record(framer_new, 0u, 3, 2, 1u, 4u), make_record(framer_new_v2p1, 0u, 3, 2, 1u),
       {{"frame_len", 3}, {"shift", 2}, {"layout", 1}, {"fill_mode", 4}}, {"fill_mode"}},
      {kLayerTypeSoftmax, make_record(softmax_new, 0u, 1, 4), make_record(softmax_new_v2p1, 0u, 1, 4, 0u),
       {{"axis", 1}, {"out_rows", 4}}, {}},
      {kLayerTypeLogSoftmax, make_record(logsoftmax_new, 0u, 2, 3), make_record(logsoftmax_new_v2p1, 0u, 2, 3, 0u),
       {{"axis", 2}, {"out_rows", 3}}, {}},
      {kLayerTypeGemm, make_record(gemm_new, 0u, 1u, 0u, 2.0f, 0.5f),
       make_record(gemm_new_v2p1, 0u, 1u, 0u, 2.0f, 0.5f, 0u),
       {{"alpha", 2.0}, {"beta", 0.5}, {"transa", 1}, {"transb", 0}}, {}},
      {kLayerTypeLstm, make_record(lstm_new, 0u, 2, 8, 1), make_record(lstm_new_v2p1, 0u, 2, 8, 1, 0u),
       {{"num_nodes", 2}, {"num_inputs", 8}, {"layout_type", 1}}, {}},
      {kLayerTypeGru, make_record(gru_new, 0u, 2, 8, 0, 1), make_record(gru_new_v2p1, 0u, 2, 8, 0u),
       {{"num_nodes", 2}, {"num_inputs", 8}, {"reset_after", 1}}, {"reset_after"}},
      {kLayerTypeRnn, make_record(rnn_new, 0u, 2, 8, 1, 1), make_record(rnn_new_v2p1, 0u, 2, 8, 1, 1, 0u),
       {{"num_nodes", 2}, {"num_inputs", 8}, {"activation", 1}, {"layout_type", 1}}, {}},
      {kLayerTypeSvdrnn, make_record(svdrnn_new, 0u, 2, 8, 1, 3), make_record(svdrnn_new_v2p1, 0u, 2, 8, 1, 3, 0u),
       {{"num_nodes", 2}, {"num_inputs", 8}, {"activation", 1}, {"svd_rank", 3}}, {}, 17},
      {kLayerTypeMaxPool, make_record(maxpool_new, 0u, 1, kPoolKernel, kPoolStrides, kPoolDilations),
       make_record(maxpool_new_v2p1, 0u, 1, kPoolKernel, kPoolStrides, kPoolDilations, 0u),
       {{"num_axes", 1}, {"kernel_d", 1}, {"kernel_h", 1}, {"kernel_w", 2}, {"stride_d", 1}, {"stride_h", 1},
        {"stride_w", 2}, {"dilation_d", 1}, {"dilation_h", 1}, {"dilation_w", 1}},
       {}},
      {kLayerTypeMax, make_record(max_new, 0u, 2), make_record(max_new_v2p1, 0u, 2, 0u), {{"strides_count", 10}}, {}, 2},
      {kLayerTypeAveragePool,
       make_record(averagepool_new, 0u, 1, kPoolKernel, kPoolStrides, kPoolPads, kPoolPads, 5, 6), {},
       {{"num_axes", 1}, {"word_a", 5}, {"word_b", 6}, {"kernel_d", 1}, {"kernel_h", 1}, {"kernel_w", 2},
        {"stride_d", 1}, {"stride_h", 1}, {"stride_w", 2}, {"pad_begin_d", 0}, {"pad_begin_h", 0},
        {"pad_begin_w", 0}, {"pad_end_d", 0}, {"pad_end_h", 0}, {"pad_end_w", 0}},
       {}, 1},
      {kLayerTypeArgMax, make_record(argmax_new, 0u, 1, 1), {}, {{"axis", 1}, {"keepdims", 1}}, {}, 1},
      {kLayerTypeArgMin, make_record(argmin_new, 0u, 1, 0), {}, {{"axis", 1}, {"keepdims", 0}}, {}, 1},
      {kLayerTypeQuantize, make_record(quantize_new, 0u, -3, 5, 2u, 4, -100, 120), make_record(quantize_new_v2p1, 0u, -3, 5, 2u, 4, -100, 120), {{"zero", -3}, {"scale", 5}, {"scale_exp", 2}, {"frame_len", 4}, {"min", -100}, {"max", 120}}, {}, 1},
      {kLayerTypeConv,
       make_record(conv_new, 0u, 1, 1, kConvKernel, kConvOnes, kConvOnes, kConvZeros, kConvPadEnd, 0u),
       make_record(conv_new_v2p1, 0u, kConvKernel + 1, kConvOnes, kConvOnes, kConvZeros, 0u, 0u),
       {{"options", 0}, {"kernel_d", 1}, {"kernel_h", 1}, {"kernel_w", 2}, {"stride_d", 1}, {"stride_h", 1},
        {"stride_w", 1}, {"dilation_d", 1}, {"dilation_h", 1}, {"dilation_w", 1}, {"pad_begin_d", 0},
        {"pad_begin_h", 0}, {"pad_begin_w", 0}, {"pad_end_d", 0}, {"pad_end_h", 0}, {"pad_end_w", 1}},
       {"kernel_d", "kernel_h", "kernel_w", "stride_d", "stride_h", "stride_w", "dilation_d", "dilation_h",
        "dilation_w", "pad_begin_d", "pad_begin_h", "pad_begin_w", "pad_end_d", "pad_end_h", "pad_end_w"}},
      {kLayerTypeConv1d, make_record(conv1d_new, 0u, 3u, 1u, 2u, kConv1dPads, 0u),
       make_record(conv1d_new_v2p1, 0u, 3u, 1u, 2u, kConv1dPads, 0u, 0u),
       {{"kernel", 3}, {"stride", 1}, {"dilation", 2}, {"pad_begin", 1}, {"pad_end", 2}, {"options", 0}}, {}},
      {kLayerTypeTranspose, make_record(transpose_new, 0u, 3u, static_cast<const Int32List*>(nullptr)), make_record(transpose_new_v2p1, 0u, 3u, static_cast<const Int32List*>(nullptr), 0u), {{"frame", 3}}, {}, 1},
      {kLayerTypeSqueeze, make_record(squeeze_new, 0u, 1u), make_record(squeeze_new_v2p1, 0u, 1u, 0u), {{"axes_flags", 1}}, {}, 1},
      {kLayerTypeUnsqueeze, make_record(unsqueeze_new, 0u, 2u), make_record(unsqueeze_new_v2p1, 0u, 2u, 0u), {{"axes_flags", 2}}, {}, 1},
      {kLayerTypeConcat, make_record(concat_new, 0u, 1, 2), make_record(concat_new_v2p1, 0u, 1, 2, 0u), {{"axis", 1}}, {}, 2},
      {kLayerTypeGather, make_record(gather_new, 0u, -1), make_record(gather_new_v2p1, 0u, -1, 0u), {{"axis", -1}}, {}, 2},
      {kLayerTypeConstantFill, make_record(constantfill_new, 0u, DATATYPE_FLOAT32, 0u, static_cast<const Int32List*>(nullptr), 0.5f), make_record(constantfill_new_v2p1, 0u, DATATYPE_FLOAT32, 0u, static_cast<const Int32List*>(nullptr), 0.5f, 0u), {{"dtype", 1}, {"value", 0.5}, {"input_as_shape", 0}}, {}, 1},
      {kLayerTypeReduceMean, make_record(reducemean_new, 0u, 1u, 2u), make_record(reducemean_new_v2p1, 0u, 1u, 2u),
       {{"keepdims", 1}, {"axes", 2}}, {}, 1},
      {kLayerTypeReduce, make_record(reduce_new, 0u, 4u, 1u, 2u), make_record(reduce_new_v2p1, 0u, 4u, 1u, 2u),
       {{"operation", 4}, {"keepdims", 1}, {"axes", 2}}, {}, 1},
      {kLayerTypeFeature, make_record(feature_new, 0u, 3, 2, 10), make_record(feature_new_v2p1, 0u, 3, 2, 10),
       {{"mode", 3}, {"silence_threshold", 10}, {"frames_per_call", 2}}, {}},
      {kLayerTypeFeatureNorm, make_record(normalizer_new, 0u, 0u, 8, 3, 2, 3, 1, 0.5f, 0.25f, 0.75f),
       make_record(normalizer_new_v2p1, 0u, 0u, 8, 3, 2, 3, 1, 0.5f, 0.25f, 0.75f, 0u),
       {{"norm_type", 0}, {"dim", 8}, {"init_frames", 3}, {"moving_avg_size", 2}, {"burst_frames", 3},
        {"output_stride", 1}, {"scale_floor", 0.5}, {"decay", 0.75}, {"mean_alpha", 0.25}}, {}, 1},
  };
}

// The parameters the report shows for a one-layer network around `record`.
json shown_params(Revision rev, const std::vector<uint8_t>& record, int inputs) {
  // The input tensors are all alike, [1, 8] and filled with ones, and just their number varies by
  // case: most cases use the default of 3, Svdrnn needs 17. Their contents do not matter to the
  // parameters shown.
  NetBuilder b(rev);
  std::vector<int> in;
  for (int i = 0; i < inputs; ++i) in.push_back(b.tensor({1, 8}, DATATYPE_FLOAT32, std::vector<float>(8, 1.0f)));
  const int out = b.planned({1, 8}, DATATYPE_FLOAT32);
  b.layer(record, in, {out});
  b.inputs({in[0]});
  b.outputs({out});
  b.scratch_override(4096);  // only the load matters here
  const std::vector<uint8_t> net = b.finish();
  // Each revision travels in its own container: the current one in VOK5, 2.1 in VOK4.
  const std::vector<uint8_t> model =
      rev == Revision::kCurrent ? vok5_container(net, Vok5Params{}) : vok4_container(net, Vok4Params{});
  const json doc = inspect(model, false);
  const json& n = doc["network"];
  // Returns a string in place of the parameters if the network did not load. It cannot equal the
  // expected object, so the caller's comparison fails and prints the load reason.
  if (!n.contains("layers") || n["layers"].size() != 1) return "not loaded: " + n["load"].dump();
  return n["layers"][0]["params"];
}

TEST(Vokinspect, ShowsEveryParameterRowOfTheFamilyTables) {
  struct Row {
    uint32_t type;
    const char* label;
  };
  // The macros turn each parameter row of the included table into an id and a label. The list thus
  // follows the tables by itself, and both kinds of row, shared and current-only, land in it.
  const std::vector<Row> rows = {
#define QUILL_PARAM(id, Record, RecordV2P1, field, label, kind) {id, label},
#define QUILL_PARAM_CURRENT(id, Record, field, label, kind) {id, label},
#include "quill/layers/families.inc"
  };
  const std::vector<ParamCase> cases = param_cases();
  for (const Row& r : rows) {
    // A row counts as covered when one case of its type shows its label. A parameter added to the
    // tables therefore fails here until param_cases() has a value for it, which the second loop
    // then compares.
    const bool covered = std::any_of(cases.begin(), cases.end(), [&](const ParamCase& c) {
      return c.type == r.type && c.shown.contains(r.label);
    });
    EXPECT_TRUE(covered) << "type " << r.type << ", parameter '" << r.label << "': no case of param_cases() shows it";
  }
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(layer_name(static_cast<int32_t>(c.type)));
    json v2p1 = c.shown;
    // The 2.1 expectation is the current one without the fields that its record lacks. For the
    // Framer this drops fill_mode and keeps frame_len, shift and layout.
    for (const std::string& label : c.current_only) v2p1.erase(label);
    EXPECT_EQ(shown_params(Revision::kCurrent, c.current, c.inputs), c.shown);
    // An empty 2.1 record marks a type of the current revision only, and there is nothing to
    // compare for it.
    if (!c.v2p1.empty()) {
      EXPECT_EQ(shown_params(Revision::kV2P1, c.v2p1, c.inputs), v2p1);
    }
  }
}

// Every prefix of a model: a report (no crash under the sanitizers) whose verdict is the
// module's, never "accepted".
TEST(Vokinspect, TruncatedFilesGetTheModulesVerdict) {
  const std::vector<uint8_t> model = small_model();
  // Steps by one byte below 300, which covers the container header, the engine record and the
  // start of the network header, then by 7 to keep the run short. It starts with the empty file,
  // and n stays below the full size, so the complete model, which would be accepted, is not among
  // the cuts.
  for (size_t n = 0; n < model.size(); n += (n < 300 ? 1 : 7)) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> cut(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
    // The size stored in the header is left as it was, so it no longer matches the shortened file.
    // The LYR3 truncation test below rewrites it.
    const json doc = inspect(cut, false);
    const int st = doc["verdict"]["status"].get<int>();
    EXPECT_EQ(st, module_status(cut));
    EXPECT_NE(st, 0);
    EXPECT_FALSE(vokinspect::render_text(doc).empty());
  }
}

// One overwritten 32-bit word and what must come of it. The status is compared with both the
// module's and the inspector's, except for -1, which is the inspector's alone.
struct Corruption {
  const char* what;
  size_t offset;
  uint32_t value;
  int status;            // the module's
  const char* reason;    // in the verdict's reason, or the report's text
};

// Offsets: container header 0-15, Vok5_network 16-247, network header from 248; the first
// tensor record starts at 248 + 112 + 8 + 8 * tensor count.
const Corruption kCorruptions[] = {
    {"magic", 0, 0x4E4F5045, 6, "not a model generation"},
    {"model size", 8, 12, 5, "file differs"},
    {"record size", 16, 233, 5, "Vok5_network structure size mismatch, sizeof(Vok5_network)=232, but 233 given"},
    {"keyword count", 20, 9, 6, "keyword count 9 is outside 1 to 8"},
    {"network size", 248 + 4, 0x7FFFFFF0, 6, "Error in network_load"},
    {"scratch need", 248 + 24, 0xFFFFFFF0u, -1, "scratch bytes, which the module would allocate"},
};

TEST(Vokinspect, CorruptedFields) {
  for (const Corruption& c : kCorruptions) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> model = small_model();
    // Four bytes are replaced in one go, so each offset must be the start of a 32-bit field. The
    // record size case, for instance, stores 233 where 232 belongs.
    memcpy(&model[c.offset], &c.value, 4);
    const json doc = inspect(model, false);
    // A negative status means that the inspector gave its verdict without the module's. The module
    // is not run for it, since it would try to allocate the nearly 4 GiB that the scratch case
    // asks for.
    if (c.status >= 0) {
      EXPECT_EQ(module_status(model), c.status);
    }
    EXPECT_EQ(doc["verdict"]["status"], c.status);
    const std::string text = vokinspect::render_text(doc);
    // Looked for in the whole text and not just in the verdict, because some reasons are printed
    // elsewhere in the report.
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

TEST(Vokinspect, UnknownLayerTypeAndFooter) {
  std::vector<uint8_t> model = small_model();
  // The footer: the module names the bytes it found.
  memcpy(&model[model.size() - 8], "VOK4MODE", 8);
  json doc = inspect(model, false);
  EXPECT_EQ(doc["verdict"]["status"], 6);
  EXPECT_NE(doc["verdict"]["reason"].get<std::string>().find("Unexpected footer VOK4MODE, 'VOK5MODE' expected"),
            std::string::npos)
      << doc["verdict"].dump();

  // A layer type the registry lacks: the first layer record follows the index and tensor lists.
  model = small_model();
  // Report of the undamaged model, kept for its tensor count: the tensors must still be listed in
  // full when a layer fails to load.
  const json good = inspect(model, false);
  const std::string marker = "\x8a\x00\x00\x00\x38\x00\x00\x00";  // Clip (138), 56 bytes
  const std::string bytes(model.begin(), model.end());
  const size_t at = bytes.find(marker, 248);
  ASSERT_NE(at, std::string::npos);
  model[at] = 147;  // BinaryQuantize: revision 2.1 only
  doc = inspect(model, false);
  // The load stops at that record, short of the footer: a size failure for the container.
  EXPECT_EQ(doc["verdict"]["status"], module_status(model));
  EXPECT_EQ(doc["verdict"]["status"], 5);
  EXPECT_EQ(doc["network"]["load"]["ok"], false);
  EXPECT_NE(doc["network"]["load"]["reason"].get<std::string>().find("Failed to load layer type:147(0xffffffff)"),
            std::string::npos)
      << doc["network"]["load"].dump();
  EXPECT_EQ(doc["network"]["tensors"].size(), good["network"]["tensors"].size());  // still described
  // No layer list at all, instead of one that ends at the failing record.
  EXPECT_FALSE(doc["network"].contains("layers"));
}

// Random byte flips in the network: always a report, with the module's verdict.
TEST(Vokinspect, RandomCorruptionsNeverCrash) {
  const std::vector<uint8_t> model = small_model();
  // A fixed seed makes the 300 rounds the same in every run, so a failing round number is enough
  // to reproduce its bytes.
  uint32_t seed = 12345;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> m = model;
    for (int k = 0; k < 3; ++k) {
      // The multiplication wraps modulo 2^32, which is well defined for unsigned values. From
      // 12345 the first step gives 87628868.
      seed = seed * 1664525u + 1013904223u;
      // Flips one bit at or after byte 248, leaving the container header and the engine record
      // intact so that the network is reached. The position comes from the bits above the lowest
      // eight and the bit number from the lowest three: 87628868 % 8 = 4 flips bit 4.
      m[248 + (seed >> 8) % (m.size() - 248)] ^= static_cast<uint8_t>(1u << (seed % 8));
    }
    const json doc = inspect(m, false);
    const int st = doc["verdict"]["status"].get<int>();
    // A negative verdict is the inspector's own, and the module is not asked to confirm it. The
    // report must still be rendered.
    if (st >= 0) {
      EXPECT_EQ(st, module_status(m)) << "round " << round;
    }
    EXPECT_FALSE(vokinspect::render_json(doc).empty());
  }
}

// LYR3 models: the engine record with its level table and MFCC settings, the input tensor,
// every legacy layer with its parameters and tensors, and the SMM record.
TEST(Vokinspect, Lyr3ModelShownWhole) {
  const std::vector<uint8_t> model = vokb::lyr3_representative_model();
  const json doc = inspect(model, false);
  EXPECT_EQ(doc["verdict"]["status"], 0);
  EXPECT_EQ(doc["engine"]["record_size"], 9432);
  EXPECT_EQ(doc["engine"]["level_table"].size(), 100u);
  EXPECT_EQ(doc["engine"]["mfcc"]["silence_threshold"], 20);
  const json& n = doc["legacy"];
  EXPECT_EQ(n["input"]["shape"], json::parse("[1, 38]"));
  // The layers are indexed up to 3 below, so a shorter list has to end the test here.
  ASSERT_EQ(n["layers"].size(), 4u);
  EXPECT_EQ(n["layers"][0]["type"], "FeatureNorm");
  EXPECT_EQ(n["layers"][0]["params"]["init_frames"], 20);
  EXPECT_EQ(n["layers"][1]["type"], "LSTM");
  EXPECT_EQ(n["layers"][1]["params"]["H"], 96);
  EXPECT_EQ(n["layers"][1]["tensors"].size(), 6u);
  EXPECT_EQ(n["layers"][3]["tensors"][0]["shape"], json::parse("[20, 8]"));
  EXPECT_EQ(n["smm"]["units"], 6);
  EXPECT_LT(n["bytes_after_smm"].get<int64_t>(), 8);  // the record builder pads to 8 bytes
  const std::string text = vokinspect::render_text(doc);
  // Samples of each part of the text report: the network, a layer heading with its type number, a
  // parameter, the SMM record and the MFCC settings.
  for (const char* want : {"legacy network: at offset", "#1 LSTM (108)", "H 96", "smm: at offset", "mfcc: mode 0"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(Vokinspect, Lyr3TruncationsGetTheModulesVerdict) {
  const std::vector<uint8_t> model = vokb::lyr3_sample_model();
  // The first cuts are shorter than an engine record of 9432 bytes, the size the test above
  // expects; the later ones go on through the rest of the model in steps of 13.
  for (size_t n = 9400; n < model.size(); n += 13) {
    std::vector<uint8_t> cut(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
    const uint32_t size = static_cast<uint32_t>(n);
    // Writes the shortened length into the header's size field, so that a cut is not refused
    // merely because the two disagree and the checks behind that one are reached.
    memcpy(cut.data() + 8, &size, 4);
    const json doc = inspect(cut, false);
    EXPECT_EQ(doc["verdict"]["status"].get<int>(), module_status(cut)) << n;
    EXPECT_NE(doc["verdict"]["status"], 0) << n;
    EXPECT_FALSE(vokinspect::render_text(doc).empty());
  }
}

// Every QUILL_PARAM_V1 row of the family tables is shown for a legacy layer of its type, with
// the value stored at its offset: one network holds a layer of each such type, its i32 words
// numbered from 1000 by offset and its floats 0.5 past that.
TEST(Vokinspect, ShowsEveryLegacyParameterRow) {
  struct Row {
    uint32_t type;
    const char* label;
    size_t offset;
    bool is_float;
  };
  // Each row also records where its field lies in the legacy record and whether its kind, turned
  // into a string by the macro, is f32. The offset drives both the value stored and the place it
  // is stored at.
  const std::vector<Row> rows = {
#define QUILL_PARAM_V1(id, Record, field, label, kind) {id, label, offsetof(Record, field), std::string(#kind) == "f32"},
#include "quill/layers/families.inc"
  };
  ASSERT_FALSE(rows.empty());
  // Each type once, in the order of its first row. The layers are built in this order, so a type's
  // index here is also its layer's index in the report.
  std::vector<uint32_t> types;
  for (const Row& r : rows)
    if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
  // FeatureNorm's loader checks its counts: those rows get values it takes.
  auto value_of = [](const Row& r) -> int32_t {
    // Row 109 is the FeatureNorm type. Its integer fields get 1, except init_frames with 7; its
    // floats follow the general rule, so a float at offset 60 would be stored as 1060.5.
    if (r.type == 109 && !r.is_float) return r.offset == offsetof(Normalizer_V1, init_frames) ? 7 : 1;
    return static_cast<int32_t>(1000 + r.offset);
  };
  std::vector<vokb::Bytes> layers;
  for (uint32_t type : types) {
    // params begins 56 bytes into the record, which is why 56 is subtracted from each offset
    // below: a field at offset 60 goes to params[4].
    vokb::Bytes params(vokb::layer_fixed_bytes_v1(type) - 56, 0);
    for (const Row& r : rows) {
      if (r.type != type) continue;
      if (r.is_float) {
        const float f = static_cast<float>(value_of(r)) + 0.5f;
        memcpy(params.data() + r.offset - 56, &f, 4);
      } else {
        const int32_t v = value_of(r);
        memcpy(params.data() + r.offset - 56, &v, 4);
      }
    }
    // The output and one small tensor per address word after the parameters (the inspector
    // only walks them); FeatureNorm keeps everything inline.
    size_t param_bytes = 0;
    // End of the last parameter, counted from byte 56, with 4 bytes per row. It is then rounded up
    // to a multiple of 8, where the address words start.
    for (const Row& r : rows)
      if (r.type == type) param_bytes = std::max(param_bytes, r.offset + 4 - 56);
    param_bytes = (param_bytes + 7) / 8 * 8;
    // What remains of the fixed part is one tensor per 8 bytes, plus the output. If the last row
    // is at offset 64, the parameters end at 12, rounded to 16; a fixed part of 96 bytes leaves
    // 24, so 3 + 1 = 4 tensors.
    const size_t slots = type == 109 ? 1 : (vokb::layer_fixed_bytes_v1(type) - 56 - param_bytes) / 8 + 1;
    const std::vector<vokb::Bytes> tensors(slots, vokb::tensor_v1({1, 38}));
    layers.push_back(vokb::layer_v1_bytes(type, params, tensors));
  }
  const std::vector<uint8_t> model = vokb::lyr3_container(vokb::tensor_v1({1, 38}), vokb::network_v1(layers),
                                                          vokb::smm_record_v1(vokb::DecoderModel{}), vokb::Lyr3Params{});
  const json doc = inspect(model, false);
  const json& shown = doc["legacy"]["layers"];
  // One reported layer per type is what makes the lookup by index below valid. The dump shows
  // where the report stopped if some were lost.
  ASSERT_EQ(shown.size(), types.size()) << doc["legacy"].dump();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " " + r.label);
    const size_t at = static_cast<size_t>(std::find(types.begin(), types.end(), r.type) - types.begin());
    const json& p = shown[at]["params"];
    // Checked before the value is read, as a const JSON object must not be indexed with a key it
    // lacks.
    ASSERT_TRUE(p.contains(r.label)) << p.dump();
    if (r.is_float) {
      EXPECT_FLOAT_EQ(p[r.label].get<float>(), static_cast<float>(value_of(r)) + 0.5f);
    } else {
      // An exact comparison: outside FeatureNorm the expected number contains the field's offset,
      // so a wrong value shows directly which field was read instead.
      EXPECT_EQ(p[r.label].get<int64_t>(), value_of(r));
    }
  }
}

}  // namespace
