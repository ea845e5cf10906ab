// fstpack: a description becomes a block that decodes its word; wrong descriptions are refused
// with the field named; the block description shows regions, symbols and the words of a slot,
// stored and added at run time.
#include "fstpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inspect.h"
#include "model_builder.h"
#include "quill/decode/fst/fst.h"

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// States 0 to 3 form one chain: "a", then "b", then an <eps> arc that consumes no input and emits
// "AB". The room entries leave space for the word that a later test adds at run time, so shrinking
// them can break that test.
const char* kDesc = R"({
  "format": "fstpack-1",
  "isyms": ["<eps>", "_", "a", "b"],
  "osyms": ["", "AB"],
  "states": 4,
  "arcs": [{"from": 0, "to": 1, "in": "a"}, {"from": 1, "to": 2, "in": "b"},
           {"from": 2, "to": 3, "in": "<eps>", "out": "AB", "weight": 0.0}],
  "finals": [3],
  "slots": [{"id": 5, "start": 0, "end": 3}],
  "room": {"states": 4, "arcs": 6, "output_symbols": 2, "output_text": 8},
  "params": {"hold_frames": 2, "detect_threshold": -1.0, "hash_bits": 4, "max_frames": 64}
})";

// Returns an empty vector for a refused description and puts the reason in error if the caller
// gave one. Text that is not JSON does not get that far: json::parse throws.
std::vector<uint8_t> pack(const std::string& text, std::string* error = nullptr) {
  vokb::FstBlockDesc d;
  std::string e;
  if (!fstpack::parse_description(json::parse(text), &d, &e)) {
    if (error) *error = e;
    return {};
  }
  return vokb::fst_block(d);
}

TEST(Fstpack, DescriptionDecodesItsWord) {
  const std::vector<uint8_t> block = pack(kDesc);
  ASSERT_FALSE(block.empty());
  // Words of 64 bits give the block 8-byte alignment, which a byte vector does not promise;
  // loading works on this copy in place.
  std::vector<uint64_t> store(block.size() / 8 + 1);
  memcpy(store.data(), block.data(), block.size());
  uint8_t* c = reinterpret_cast<uint8_t*>(store.data());
  Fst* fst = fst_load(&c);
  ASSERT_NE(fst, nullptr);
  fst_init(fst);
  // The columns follow isyms without <eps>, so they stand for "_", "a" and "b". The highest values
  // pick "a", then "b", then "_" four times.
  const float rows[][3] = {{-3, -0.1f, -3}, {-3, -3, -0.1f}, {-0.1f, -3, -3}, {-0.1f, -3, -3},
                           {-0.1f, -3, -3}, {-0.1f, -3, -3}};
  for (const auto& r : rows) {
    fst_check_pause(fst, r, 3);
    fst_forward_once(fst, r, 1);
  }
  EXPECT_STREQ(fst_build_result_in_json(fst), "AB");
}

TEST(Fstpack, WrongDescriptionsNameTheField) {
  struct Case {
    const char* edit;  // JSON merged over the description
    const char* field;
  };
  const Case cases[] = {
      {R"({"colour": 1})", "field 'colour'"},
      {R"({"arcs": [{"from": 0, "to": 9, "in": "a"}]})", "field 'arcs[0]'"},
      {R"({"arcs": [{"from": 0, "to": 1, "in": "z"}]})", "field 'arcs[0].in'"},
      {R"({"arcs": [{"from": 0, "to": 1}]})", "field 'arcs[0].in'"},
      {R"({"finals": [4]})", "field 'finals'"},
      {R"({"isyms": ["<eps>"]})", "field 'isyms'"},
      {R"({"params": {"ring_size": 0}})", "field 'ring_size'"},
      {R"({"params": {"beems": 3}})", "field 'params.beems'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    json j = json::parse(kDesc);
    // A merge patch merges objects but replaces arrays whole. An "arcs" edit therefore leaves a
    // single arc, reported as arcs[0], while a "params" edit keeps the other parameters and adds
    // or changes one.
    j.merge_patch(json::parse(c.edit));
    std::string error;
    EXPECT_TRUE(pack(j.dump(), &error).empty());
    EXPECT_NE(error.find(c.field), std::string::npos) << error;
  }
}

TEST(Fstpack, DescribesRegionsSymbolsAndSlotWords) {
  std::vector<uint8_t> block = pack(kDesc);
  std::vector<uint64_t> store(block.size() / 8 + 1);
  memcpy(store.data(), block.data(), block.size());
  uint8_t* c = reinterpret_cast<uint8_t*>(store.data());
  Fst* fst = fst_load(&c);
  ASSERT_NE(fst, nullptr);
  // Adds a second word to the slot inside the loaded block, so the description below must be taken
  // from store and not from block, which still holds only "AB".
  ASSERT_EQ(fst_add_dynamic_slot(fst, 5, "ba", "BA"), 1);
  const auto doc = fstpack::describe_block(reinterpret_cast<uint8_t*>(store.data()), block.size());
  ASSERT_TRUE(doc["ok"].get<bool>());
  EXPECT_EQ(doc["end"], block.size());
  EXPECT_EQ(doc["regions"][0]["name"], "arcs");
  EXPECT_EQ(doc["regions"][0]["offset"], 416);
  EXPECT_EQ(doc["arcs"]["stored"], 3);
  // The three arcs of the description plus three that the added word brought.
  EXPECT_EQ(doc["arcs"]["used"], 6);
  EXPECT_EQ(doc["output_symbols"], (ojson{"", "AB", "BA"}));
  EXPECT_EQ(doc["output_symbols_added"], 1);
  EXPECT_EQ(doc["slots"][0]["words"], (ojson{{{"spelling", "ab"}, {"word", "AB"}, {"added", false}},
                                             {{"spelling", "ba"}, {"word", "BA"}, {"added", true}}}));
  EXPECT_NE(fstpack::render_block(doc, "").find("slot 5 (0 -> 3): ab -> AB, ba -> BA (added)"), std::string::npos)
      << fstpack::render_block(doc, "");
  // The first 100 bytes end well before the arcs region at offset 416, so the description must be
  // refused and not read on.
  const auto refused = fstpack::describe_block(block.data(), 100);
  EXPECT_FALSE(refused["ok"].get<bool>());
}

}  // namespace

namespace {

// The model inspector shows the block of an FstOP layer.
TEST(Fstpack, InspectorShowsTheBlockOfAnFstOpLayer) {
  // One packed block serves both revisions; only the layer record and the container around the
  // network differ.
  const std::vector<uint8_t> block = pack(kDesc);
  for (vokb::Revision rev : {vokb::Revision::kCurrent, vokb::Revision::kV2P1}) {
    vokb::NetBuilder b(rev);
    const int in = b.tensor({1, 3}, DATATYPE_FLOAT32, std::vector<float>(3, 0.0f), 0, "scores");
    const int blk = b.tensor({static_cast<int32_t>(block.size())}, DATATYPE_UINT8, block.data(), 0, "fst");
    const int score = b.planned({1, 2}, DATATYPE_FLOAT32, 0, "score");
    const int text = b.tensor({64}, DATATYPE_UINT8, std::vector<uint8_t>(64, 0), 0, "text");
    b.layer(rev == vokb::Revision::kCurrent ? vokb::make_record(fst_op_new, 0u) : vokb::make_record(fst_op_new_v2p1, 0u),
            {in, blk}, {score, text});
    b.inputs({in});
    b.outputs({score});
    const std::vector<uint8_t> net = b.finish();
    ASSERT_FALSE(net.empty()) << b.error();
    const std::vector<uint8_t> model = rev == vokb::Revision::kCurrent ? vokb::vok5_container(net, vokb::Vok5Params{})
                                                                        : vokb::vok4_container(net, vokb::Vok4Params{});
    const auto doc = vokinspect::inspect_model(model.data(), model.size(), "fst.bin");
    // Stops the test here if no layers were reported, because indexing a const JSON object with an
    // absent key is not allowed.
    ASSERT_TRUE(doc["network"].contains("layers")) << doc.dump();
    const auto& fst = doc["network"]["layers"][0]["fst"];
    EXPECT_TRUE(fst["ok"].get<bool>());
    EXPECT_EQ(fst["slots"][0]["words"][0]["word"], "AB");
    EXPECT_NE(vokinspect::render_text(doc).find("FST block of " + std::to_string(block.size()) + " bytes"),
              std::string::npos);
  }
}

}  // namespace
