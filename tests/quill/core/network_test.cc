// Network loading of both revisions: blobs written byte by byte from the record tables load,
// plan and run, and the model builder produces the same bytes; loader edge cases; registry
// lookup with full type words.
#include "quill/core/network.h"

#include <gtest/gtest.h>

#include <cstring>

#include "model_builder.h"
#include "quill/core/layer.h"
#include "quill/core/tensor_copy.h"
#include "support/log_capture.h"
#include "test_layer.h"
#include "ref/net_test_util.h"

namespace {

using vokb::NetBuilder;
using vokb::Revision;

const float kIn[4] = {1.5f, -2.0f, 3.25f, 0.0f};

// Packs the 8 bytes that follow a tensor's size and flags. Arguments are not masked, so one that
// is too wide would spill into its neighbour. pad, q and num are widened first because shifting a
// 32-bit value by 32 or more is undefined. For (2, 4, 1, 0, 0, 4) the low half is 2 + 0x40 + 0x100
// = 0x142, and the last 4 starts at bit 40.
uint64_t tensor_shape_word(uint32_t ndim, uint32_t elem, uint32_t type, uint32_t pad, uint32_t q, uint32_t num) {
  return ndim | (elem << 4) | (type << 8) | (uint64_t{pad} << 16) | (uint64_t{q} << 32) | (uint64_t{num} << 40);
}

// Current revision: stored input [1,4] float, planned output [1,4], one pass-through layer.
std::vector<uint8_t> hand_current() {
  // Offsets the tests rely on: header up to 112, tensor list to 136, tensor 0 to 240, tensor 1 to
  // 328, the two index lists to 376, three pointer lists to 424, then the 88-byte layer record up
  // to 512. Changing the length of one part moves the later ones and makes the total in the second
  // header word wrong.
  Bytes b;
  b.u32(0x6E657430).u32(512).u32(0).u32(2).u32(0).u32(1).u32(144).u32(0).u32(0).zeros(12).zeros(64);
  b.u32(2).u32(0).zeros(16);  // tensor list, two slots
  // Tensor 0: 88 + 16 bytes, stored data.
  b.u32(104).u32(0).u64(tensor_shape_word(2, 4, 1, 0, 0, 4)).i32(1).i32(1).i16(0).i16(0).i16(0).i16(0).u32(0).u32(0);
  // Dims and strides have five slots each, the unused ones zero. Strides are in bytes: 4 for the
  // inner dimension of floats and 4 * 4 = 16 for the outer one.
  b.i32(1).i32(4).zeros(12).i32(16).i32(4).zeros(12).u64(0);
  for (float f : kIn) b.f32(f);
  // Tensor 1: no storage.
  b.u32(88).u32(4).u64(tensor_shape_word(2, 4, 1, 0, 0, 4)).i32(1).i32(1).i16(0).i16(0).i16(0).i16(0).u32(0).u32(0);
  b.i32(1).i32(4).zeros(12).i32(16).i32(4).zeros(12).u64(0);
  // Input index list: directory {2, 4}; network group {1: 0}; layer 0 {1: 0}.
  b.u32(6).u32(0).i16(2).i16(4).i16(1).i16(0).i16(1).i16(0).pad8();
  // Output index list: network group {1: 1}; layer 0 {1: 1}.
  b.u32(6).u32(0).i16(2).i16(4).i16(1).i16(1).i16(1).i16(1).pad8();
  b.u32(1).u32(0).u64(0);  // network inputs
  b.u32(1).u32(0).u64(0);  // network outputs
  b.u32(1).u32(0).u64(0);  // layer list
  // Pass-through record: header then result count, seven results, calls, pad.
  b.u32(vokb::kPassthroughType).u32(88).u32(0).i16(0).i16(0).zeros(32).u32(0).zeros(28).u32(0).u32(0);
  EXPECT_EQ(b.size(), 512u);
  return b.get();
}

// The order of calls shapes the result: tensor() and planned() hand out the list positions used by
// layer(), inputs() and outputs(), so the stored tensor is created first to land in slot 0.
std::vector<uint8_t> built_current() {
  NetBuilder nb(Revision::kCurrent);
  nb.set_loaders(vokb::test_loaders().data(), static_cast<int32_t>(vokb::test_loaders().size()));
  const int in = nb.tensor({1, 4}, DATATYPE_FLOAT32, kIn);
  const int out = nb.planned({1, 4}, DATATYPE_FLOAT32);
  nb.layer(vokb::make_record(vokb::passthrough_new, 0u, std::vector<int32_t>{}), {in}, {out});
  nb.inputs({in});
  nb.outputs({out});
  return nb.finish();
}

// Revision 2.1: tensors "in" (stored) and "out" (planned), one layer "copy", mode 0.
std::vector<uint8_t> hand_v2p1() {
  // Names sit between the records, padded to 8 bytes: header up to 112, tensor-info list to 152,
  // "in" and its tensor to 288, "out" and its tensor to 408, network inputs and outputs to 472,
  // layer list to 528, "copy" and its index lists to 600, then the 136-byte layer record to 736.
  Bytes b;
  b.u32(0x6E657430).u32(736).u32(0).u32(2).i32(0).u32(0).u32(16).u32(0).u32(0).u32(0).zeros(72);
  b.u32(2).u32(0).zeros(32);  // tensor-info list
  auto tensor = [&b](uint32_t size, uint32_t flags) {
    b.u32(size).u32(0).u32(flags).i32(2).i32(4).i32(4).i32(0).i32(0).i32(1).i32(1).i32(0).i32(1).u64(0);
    b.i32(0).u32(0).i32(1).i32(4).zeros(12).i32(16).i32(4).zeros(12).u64(0);
  };
  b.str("in").pad8();
  tensor(128, 0);
  for (float f : kIn) b.f32(f);
  b.str("out").pad8();
  tensor(112, 4);
  b.u32(1).u32(0).i32(0).pad8().u32(1).u32(0).u64(0);  // network inputs: {0}, one slot
  b.u32(1).u32(0).i32(1).pad8().u32(1).u32(0).u64(0);  // network outputs: {1}
  b.u32(1).u32(0).zeros(48);                           // one layer descriptor
  b.str("copy").pad8();
  b.u32(1).u32(0).i32(0).pad8().u32(1).u32(0).u64(0);  // layer inputs
  b.u32(1).u32(0).i32(1).pad8().u32(1).u32(0).u64(0);  // layer outputs
  b.u32(vokb::kPassthroughType).u32(136).u32(0).u32(0).u32(0).u32(0).zeros(72).u32(0).zeros(28).u32(0).u32(0);
  EXPECT_EQ(b.size(), 736u);
  return b.get();
}

std::vector<uint8_t> built_v2p1() {
  NetBuilder nb(Revision::kV2P1);
  nb.set_loaders_v2p1(vokb::test_loaders_v2p1().data(), static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
  const int in = nb.tensor({1, 4}, DATATYPE_FLOAT32, kIn, 0, "in");
  const int out = nb.planned({1, 4}, DATATYPE_FLOAT32, 0, "out");
  nb.layer(vokb::make_record(vokb::passthrough_new_v2p1, 0u, std::vector<int32_t>{}, 0u), {in}, {out}, "copy");
  nb.inputs({in});
  nb.outputs({out});
  return nb.finish();
}

// The loaded network keeps pointers into the blob, so the blob must outlive the returned pointer.
// The cursor starts at the blob's first byte and is moved by the loader, which lets callers check
// how much was consumed.
Network* load_current(AlignedBlob& blob, uint8_t** cursor) {
  *cursor = blob.data();
  return network_load_by_loaders(cursor, blob.size(), vokb::test_loaders().data(),
                                 static_cast<int32_t>(vokb::test_loaders().size()));
}

Network_V2P1* load_v2p1(AlignedBlob& blob, uint8_t** cursor) {
  *cursor = blob.data();
  return network_load_by_loaders_v2p1(cursor, blob.size(), vokb::test_loaders_v2p1().data(),
                                      static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
}

TEST(NetworkLayout, CurrentHandWrittenBlobLoadsPlansAndRuns) {
  AlignedBlob blob(hand_current());
  uint8_t* cursor = nullptr;
  Network* net = load_current(blob, &cursor);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(cursor, blob.data() + 512);
  ASSERT_NE(net->layers, nullptr);
  EXPECT_EQ(net->layers->count, 1u);
  EXPECT_EQ(net->tensors->count, 2u);
  EXPECT_EQ(network_get_inputs(net)->plist[0], net->tensors->plist[0]);
  EXPECT_EQ(network_get_outputs(net)->plist[0], net->tensors->plist[1]);
  EXPECT_EQ(net->tensors->plist[0]->data, blob.data() + 136 + 88);
  // The order of the next calls matters: scratch memory is handed over first, then init prepares
  // the network, then a pass may run. 144 is also the figure carried in the hand-written header.
  CanaryScratch scratch(144);
  ASSERT_EQ(network_set_scratch_buffer(net, scratch.data(), scratch.size()), 0);
  ASSERT_EQ(network_init(net), 0);
  Tensor* out = network_forward_from(net, 0);
  ASSERT_EQ(out, net->tensors->plist[1]);
  EXPECT_EQ(net->status, 0u);
  EXPECT_EQ(memcmp(out->data, kIn, sizeof kIn), 0);
  EXPECT_TRUE(scratch.intact());
}

// Compares whole vectors, so a changed pad byte, default or order in the builder fails here even
// if the blob would still load. A deliberate layout change has to be made in both functions.
TEST(NetworkLayout, BuilderWritesTheCurrentBytes) { EXPECT_EQ(built_current(), hand_current()); }

TEST(NetworkLayout, V2P1HandWrittenBlobLoadsPlansAndRuns) {
  AlignedBlob blob(hand_v2p1());
  uint8_t* cursor = nullptr;
  Network_V2P1* net = load_v2p1(blob, &cursor);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(cursor, blob.data() + 736);
  ASSERT_NE(net->layers, nullptr);
  EXPECT_STREQ(net->tensor_infos->entries[0].name, "in");
  EXPECT_STREQ(net->layers->descs[0].name, "copy");
  // The lookup matches the end of a name, so "n" is enough to find "in".
  EXPECT_EQ(tensor_info_p_find_v2p1(net->inputs, "n"), net->tensor_infos->entries[0].tensor);
  CanaryScratch scratch(16);
  ASSERT_EQ(network_set_scratch_buffer_v2p1(net, scratch.data(), scratch.size()), 0);
  EXPECT_EQ(network_init_v2p1(net), 0);  // first init marks the network only
  // After the first init a pass gives no output. The second init makes the network ready to run,
  // and then 4 floats * 4 bytes = 16 bytes of scratch are in use.
  EXPECT_EQ(network_forward_v2p1(net), nullptr);
  ASSERT_EQ(network_init_v2p1(net), 0);
  EXPECT_EQ(net->scratch_bytes_used, 16u);
  Tensor_V2P1* out = network_forward_from_v2p1(net, 0);
  ASSERT_EQ(out, net->tensor_infos->entries[1].tensor);
  EXPECT_EQ(memcmp(out->data, kIn, sizeof kIn), 0);
  EXPECT_TRUE(scratch.intact());
}

TEST(NetworkLayout, BuilderWritesTheV2P1Bytes) { EXPECT_EQ(built_v2p1(), hand_v2p1()); }

TEST(NetworkLoad, SizeOverLimitIsRefusedSilentlyWithoutMovingTheCursor) {
  AlignedBlob blob(hand_current());
  uint8_t* cursor = blob.data();
  LogCapture log;
  // The header states 512 bytes, so a limit of 511 is one too few. Because the cursor stays put,
  // the caller still holds the start of the blob after the refusal.
  EXPECT_EQ(network_load_by_loaders(&cursor, 511, vokb::test_loaders().data(),
                                    static_cast<int32_t>(vokb::test_loaders().size())),
            nullptr);
  EXPECT_EQ(cursor, blob.data());
  EXPECT_TRUE(log.lines().empty());
}

TEST(NetworkLoad, VersionOneLoadsWithTheAssertionLogged) {
  std::vector<uint8_t> bytes = hand_current();
  // Byte 8 is the low byte of the third header word, the version. A mismatch is only logged: the
  // load carries on and still returns a network, so a null result is not the sign of a different
  // version.
  bytes[8] = 1;
  AlignedBlob blob(bytes);
  LogCapture log;
  uint8_t* cursor = nullptr;
  EXPECT_NE(load_current(blob, &cursor), nullptr);
  EXPECT_TRUE(log.has("Quill", "assert(net->version == NETWORK_VERSION) FAILED\n"));
}

TEST(NetworkLoad, ZeroLayersAndStoredScratch) {
  NetBuilder nb(Revision::kCurrent);
  const int in = nb.tensor({1, 4}, DATATYPE_FLOAT32, kIn);
  nb.inputs({in});
  nb.stored_scratch(true);
  nb.scratch_override(4096);
  AlignedBlob blob(nb.finish());
  uint8_t* cursor = nullptr;
  Network* net = load_current(blob, &cursor);
  ASSERT_NE(net, nullptr);
  ASSERT_NE(net->layers, nullptr);
  // An empty layer list is a real list with count 0, unlike the null list left when a layer fails
  // to load. A pass over it has no output to return, so it gives null and sets status to 1.
  EXPECT_EQ(net->layers->count, 0u);
  EXPECT_EQ(net->available_scratch_buffer_size, 4096u);
  EXPECT_GE(net->scratch, blob.data());
  EXPECT_LE(net->scratch + 4096, blob.data() + blob.size());
  EXPECT_EQ(network_forward(net), nullptr);
  EXPECT_EQ(net->status, 1u);
}

TEST(NetworkLoad, V2P1NegativeIndexGivesANullEntry) {
  NetBuilder nb(Revision::kV2P1);
  const int in = nb.tensor({1, 4}, DATATYPE_FLOAT32, kIn, 0, "pcm");
  nb.inputs({in, -1});
  AlignedBlob blob(nb.finish());
  uint8_t* cursor = nullptr;
  Network_V2P1* net = load_v2p1(blob, &cursor);
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(net->inputs->count, 2u);
  EXPECT_NE(net->inputs->plist[0], nullptr);
  // A negative index keeps its position as a null entry instead of being dropped, so count stays 2
  // and later positions do not shift. Readers of plist must expect null.
  EXPECT_EQ(net->inputs->plist[1], nullptr);
  EXPECT_EQ(tensor_info_p_get_v2p1(net->inputs, 1), nullptr);
  EXPECT_EQ(network_get_tensor_info_v2p1(net, 0), &net->tensor_infos->entries[0]);
  EXPECT_EQ(network_get_tensor_info_v2p1(net, 1), nullptr);
}

// A loader that stops 8 bytes short of its record.
Layer* short_load(uint8_t** cursor) {
  Layer* l = reinterpret_cast<Layer*>(*cursor);
  l->init = nullptr;
  l->forward = nullptr;
  *cursor += l->size - 8;
  return l;
}

TEST(NetworkLoad, ShortLoaderIsLoggedAndTheNextLayerIsReadFromWhereItStopped) {
  // Layer 0 is a 56-byte record of type 98 whose loader consumes 48; its last 8 bytes are
  // placed so that the next record (a pass-through) starts there.
  std::vector<uint8_t> first(56, 0);
  const uint32_t first_words[2] = {98, 56};
  memcpy(first.data(), first_words, 8);
  std::vector<uint8_t> second = vokb::make_record(vokb::passthrough_new, 0u, std::vector<int32_t>{});
  LayerEntry table[2] = {{98, 0, short_load}, {static_cast<int32_t>(vokb::kPassthroughType), 0, vokb::passthrough_load}};
  NetBuilder nb2(Revision::kCurrent);
  const int in2 = nb2.tensor({1, 4}, DATATYPE_FLOAT32, kIn);
  nb2.layer(first, {in2}, {});
  nb2.layer(second, {in2}, {});
  nb2.inputs({in2});
  nb2.scratch_override(0);
  std::vector<uint8_t> two = nb2.finish();
  // Drop the last 8 bytes of layer 0's record so that layer 1 follows the loader's stop.
  const size_t layer0 = two.size() - second.size() - first.size();
  // The layer records close the blob, so the start of layer 0 is found by counting back from the
  // end. Removing its bytes 48 to 55 puts layer 1 exactly where the short loader stops, and taking
  // out 8 bytes keeps what follows aligned.
  two.erase(two.begin() + static_cast<long>(layer0 + 48), two.begin() + static_cast<long>(layer0 + 56));
  const int32_t size = static_cast<int32_t>(two.size());
  // The stored total must shrink as well: the old value would be 8 more than blob.size(), and a
  // total above the limit is refused.
  memcpy(two.data() + 4, &size, 4);
  AlignedBlob blob(two);
  LogCapture log;
  uint8_t* cursor = blob.data();
  Network* net = network_load_by_loaders(&cursor, blob.size(), table, 2);
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(log.has("Quill", "assert(buffer == buffer_end) FAILED\n"));
  ASSERT_NE(net->layers, nullptr);
  EXPECT_EQ(net->layers->plist[1]->type, vokb::kPassthroughType);
  EXPECT_EQ(cursor, blob.data() + blob.size());
}

// ---- Registry lookup ----
Layer* fake_a(uint8_t** c) { return reinterpret_cast<Layer*>(*c); }
Layer* fake_b(uint8_t** c) { return reinterpret_cast<Layer*>(*c); }
Layer* fake_c(uint8_t** c) { return reinterpret_cast<Layer*>(*c); }

TEST(Registry, LookupByFullTypeWord) {
  const LayerEntry table[] = {{119, 0, fake_a}, {120, 0, fake_a}, {122, 0, fake_b}, {0x2007A, 0, fake_c},
                              {130, 0, nullptr}};
  struct Case {
    uint32_t word;
    LayerLoadFn want;
  };
  // The full word is tried first, then its low 16 bits. 0x2007A has a row of its own and gives
  // fake_c; 0x3007A has none, and its low half 0x7A = 122 gives fake_b. 0x10093 falls back to 147,
  // which is not in the table, so the result is null.
  const Case cases[] = {
      {122, fake_b},      {0x2007A, fake_c}, {0x3007A, fake_b},  // unknown upper half: plain id
      {119, fake_a},      {120, fake_a},     {130, nullptr},      // null loader never used
      {147, nullptr},     {0x10093, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    EXPECT_EQ(layer_find_loader(c.word, table, 5), c.want);
  }
}

TEST(Registry, TablesAreSortedUniqueAndNamed) {
  const LayerEntry* cur = nullptr;
  const int32_t n = layer_get_all_loaders(&cur);
  // Strictly less checks sorting and uniqueness at once.
  for (int32_t i = 1; i < n; ++i) EXPECT_LT(cur[i - 1].type, cur[i].type);
  for (int32_t i = 0; i < n; ++i) EXPECT_NE(cur[i].load, nullptr);
  const LayerEntry_V2P1* v2 = nullptr;
  const int32_t n2 = layer_get_all_loaders_v2p1(&v2);
  for (int32_t i = 1; i < n2; ++i) EXPECT_LT(v2[i - 1].type, v2[i].type);
  EXPECT_LE(n, 57);
  EXPECT_LE(n2, 56);
  EXPECT_STREQ(layer_name(100), "Conv");
  EXPECT_STREQ(layer_name(120), "NoOp");
  EXPECT_STREQ(layer_name(155), "BinaryConcat");
  EXPECT_STREQ(layer_name(156), "Unknown");
  EXPECT_STREQ(layer_name(160), "Unknown");
  EXPECT_STREQ(layer_name(99), "Unknown");
}

TEST(Registry, UnknownTypesAreReportedWithTheRevisionsMessage) {
  {
    NetBuilder nb(Revision::kCurrent);
    std::vector<uint8_t> rec(48, 0);
    const uint32_t words[2] = {147, 48};
    memcpy(rec.data(), words, 8);
    nb.layer(rec, {}, {});
    nb.scratch_override(0);
    AlignedBlob blob(nb.finish());
    LogCapture log;
    uint8_t* cursor = blob.data();
    Network* net = network_load(&cursor, blob.size());
    ASSERT_NE(net, nullptr);
    // An unknown type does not make the whole load fail: the network comes back with a null layer
    // list, and the cursor stops before the end of the blob. Callers have to check layers as well
    // as the network pointer.
    EXPECT_EQ(net->layers, nullptr);
    EXPECT_LT(cursor, blob.data() + blob.size());
    EXPECT_TRUE(log.has("Quill", "Failed to load layer type:147(0xffffffff)\n"));
  }
  {
    NetBuilder nb(Revision::kV2P1);
    std::vector<uint8_t> rec(96, 0);
    const uint32_t words[2] = {156, 96};
    memcpy(rec.data(), words, 8);
    nb.layer(rec, {}, {}, "x");
    nb.scratch_override(0);
    AlignedBlob blob(nb.finish());
    LogCapture log;
    uint8_t* cursor = blob.data();
    Network_V2P1* net = network_load_v2p1(&cursor, blob.size());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->layers, nullptr);
    EXPECT_TRUE(log.has("Quill", "Failed to load layer type:156(Unknown)\n"));
  }
}

// ---- Layer base and two-input record ----
TEST(LayerBase, ConstructorSizeQueries) {
  uint32_t size = 0;
  EXPECT_EQ(binary_new(nullptr, &size, 0, 116), nullptr);
  EXPECT_EQ(size, 56u);
  // A size of 8 is too small: the constructor returns null and overwrites size with the 56 bytes
  // needed, just as for a null buffer. With 64 the record is built and size drops to 56, the part
  // in use.
  size = 8;
  uint64_t buf[16] = {};
  EXPECT_EQ(binary_new(buf, &size, 0, 116), nullptr);
  EXPECT_EQ(size, 56u);
  size = 64;
  ASSERT_NE(binary_new(buf, &size, 0x100, 116), nullptr);
  EXPECT_EQ(size, 56u);
  const Layer* l = reinterpret_cast<const Layer*>(buf);
  EXPECT_EQ(l->type, 116u);
  EXPECT_EQ(l->size, 56u);
  EXPECT_EQ(l->flags, 0x100u);
  size = 0;
  EXPECT_EQ(binary_new_v2p1(nullptr, &size, 0, 116, 0), nullptr);
  EXPECT_EQ(size, 104u);
  LogCapture log;
  // 40 is a multiple of 8 and buf is not null, so the part of the check that fails is the minimum
  // size.
  size = 40;
  layer_new(buf, &size, 0, 100);
  EXPECT_TRUE(log.has("Quill", "assert(buffer && *size >= sizeof(Layer) && IS_ALIGNED(*size, 8u)) FAILED\n"));
}

int32_t op_ok(Layer*) { return 0; }
Layer* two_input_load(uint8_t** c) { return &binary_load(c, op_ok, op_ok)->base; }

TEST(LayerBase, TwoInputLoaderFindsInputOneOrLogs) {
  const LayerEntry table[] = {{116, 0, two_input_load}};
  for (int inputs : {1, 2}) {
    SCOPED_TRACE(inputs);
    NetBuilder nb(Revision::kCurrent);
    const int a = nb.tensor({1, 4}, DATATYPE_FLOAT32, kIn);
    const int b = nb.tensor({1, 4}, DATATYPE_FLOAT32, kIn);
    const int o = nb.planned({1, 4}, DATATYPE_FLOAT32);
    std::vector<int> in = {a};
    if (inputs == 2) in.push_back(b);
    nb.layer(vokb::make_record(binary_new, 0u, 116u), in, {o});
    nb.set_loaders(table, 1);
    AlignedBlob blob(nb.finish());
    LogCapture log;
    uint8_t* cursor = blob.data();
    Network* net = network_load_by_loaders(&cursor, blob.size(), table, 1);
    ASSERT_NE(net, nullptr);
    const BinaryLayer* l = reinterpret_cast<const BinaryLayer*>(net->layers->plist[0]);
    if (inputs == 2) {
      EXPECT_EQ(l->b, net->tensors->plist[b]);
      EXPECT_EQ(layer_get_input_count(&l->base), 2);
    } else {
      // Tensor b is still in the blob, but the layer does not list it. The missing second input is
      // logged and leaves l->b null while the load itself succeeds, so code that uses the layer
      // cannot assume it is set.
      EXPECT_EQ(l->b, nullptr);
      EXPECT_TRUE(log.has("Quill", "assert(layer_get_input_count(layer) >= 2) FAILED\n"));
    }
    EXPECT_EQ(layer_get_input(&l->base, 5), nullptr);
    EXPECT_EQ(layer_get_output(&l->base, 0), net->tensors->plist[o]);
  }
}

}  // namespace
