// Buffer planning and initialisation: lifetime planner placement, reuse, merging, fusion
// chains, persistent tensors, bump mode, refusals, pending zero-fills, the builder's exact
// scratch size, the revision 2.1 planners, and a seeded sweep of random networks checked for
// in-bounds, non-overlapping live buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "model_builder.h"
#include "ref/net_test_util.h"
#include "platform/log.h"
#include "quill/core/network.h"
#include "support/log_capture.h"
#include "test_layer.h"

namespace {

using vokb::NetBuilder;
using vokb::Revision;

// Most tests here build a network, load it into a buffer of known size, call network_init and then
// compare the tensors' addresses, since the planner's choices show only there. kX is the input
// they share: a {1, 4} float tensor takes 16 bytes, which is why the expected offsets are
// multiples of 16. The passthrough layers copy it along, so a forward pass over a sound plan ends
// with the same 16 bytes in its output.
const float kX[4] = {1, 2, 3, 4};

// An empty script makes a layer that simply finishes on each call; flags go into the record, where
// LAYER_FLAG_IN_PLACE allows the output to share the input's buffer.
std::vector<uint8_t> pt(uint32_t flags = 0) {
  return vokb::make_record(vokb::passthrough_new, flags, std::vector<int32_t>{});
}

// The table set here must be the one Loaded passes to the load, or the records would not find
// their loader.
NetBuilder current() {
  NetBuilder nb(Revision::kCurrent);
  nb.set_loaders(vokb::test_loaders().data(), static_cast<int32_t>(vokb::test_loaders().size()));
  return nb;
}

// A loaded network with a canary-guarded scratch buffer of the builder's size (+ extra).
struct Loaded {
  AlignedBlob blob;
  Network* net = nullptr;
  CanaryScratch scratch;
  // Only loads the network and attaches the buffer. Each test calls network_init itself, so it can
  // change fields or count calls first. The tensors' data pointers lead into scratch after
  // planning, so they are valid only as long as this object lives.
  Loaded(const std::vector<uint8_t>& bytes, uint32_t scratch_bytes) : blob(bytes), scratch(scratch_bytes) {
    uint8_t* cursor = blob.data();
    net = network_load_by_loaders(&cursor, blob.size(), vokb::test_loaders().data(),
                                  static_cast<int32_t>(vokb::test_loaders().size()));
    if (net) {
      // Zero bytes means no buffer at all: the pointer is null rather than the address of an empty
      // area.
      net->scratch = scratch_bytes ? scratch.data() : nullptr;
      net->available_scratch_buffer_size = scratch_bytes;
    }
  }
  Tensor* t(int i) { return net->tensors->plist[i]; }
  // Meaningful only for a tensor that the planner placed in scratch; stored tensors have their
  // data elsewhere.
  ptrdiff_t off(int i) { return static_cast<uint8_t*>(t(i)->data) - scratch.data(); }
};

TEST(LifetimePlanner, FusionChainSharesTheFirstBuffer) {
  NetBuilder nb = current();
  const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
  const int a = nb.planned({1, 4}, DATATYPE_FLOAT32);
  const int b = nb.planned({1, 4}, DATATYPE_FLOAT32);
  const int c = nb.planned({1, 4}, DATATYPE_FLOAT32);
  const int d = nb.planned({1, 4}, DATATYPE_FLOAT32);
  // The first layer is not in place, so a gets a buffer of its own and x is not overwritten. Each
  // later layer is the sole reader of its input, which lets b, c and d all take over a's buffer.
  nb.layer(pt(), {x}, {a});
  nb.layer(pt(LAYER_FLAG_IN_PLACE), {a}, {b});
  nb.layer(pt(LAYER_FLAG_IN_PLACE), {b}, {c});
  nb.layer(pt(LAYER_FLAG_IN_PLACE), {c}, {d});
  nb.inputs({x});
  nb.outputs({d});
  std::vector<uint8_t> bytes = nb.finish();
  ASSERT_FALSE(bytes.empty()) << nb.error();
  Loaded l(bytes, nb.scratch_bytes());
  ASSERT_EQ(network_init(l.net), 0);
  ASSERT_NE(l.t(a)->data, nullptr);
  EXPECT_EQ(l.t(b)->data, l.t(a)->data);
  EXPECT_EQ(l.t(c)->data, l.t(a)->data);
  EXPECT_EQ(l.t(d)->data, l.t(a)->data);
  Tensor* out = network_forward(l.net);
  ASSERT_EQ(out, l.t(d));
  EXPECT_EQ(memcmp(out->data, kX, sizeof kX), 0);
  EXPECT_TRUE(l.scratch.intact());
}

// Layer 2 reads a after the in-place layer 1 has written b, so sharing the buffer would destroy a
// value still needed. The passthrough layer would write equal values anyway, so the addresses are
// compared and not the data.
TEST(LifetimePlanner, InputReadTwiceIsNotFused) {
  NetBuilder nb = current();
  const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
  const int a = nb.planned({1, 4}, DATATYPE_FLOAT32);
  const int b = nb.planned({1, 4}, DATATYPE_FLOAT32);
  const int c = nb.planned({1, 4}, DATATYPE_FLOAT32);
  nb.layer(pt(), {x}, {a});
  nb.layer(pt(LAYER_FLAG_IN_PLACE), {a}, {b});
  nb.layer(pt(), {a, b}, {c});
  const std::vector<uint8_t> bytes = nb.finish();
  Loaded l(bytes, nb.scratch_bytes());
  ASSERT_EQ(network_init(l.net), 0);
  EXPECT_NE(l.t(b)->data, l.t(a)->data);
}

// state has a single reader and that layer is in place, so without the persistent flag it would be
// a candidate for fusion. Its contents must outlive the pass, so y needs another buffer in both
// planning modes.
TEST(Planners, PersistentInputIsNeverOverwrittenInPlace) {
  for (uint32_t mode : {kPlanningBump, kPlanningLifetime}) {
    SCOPED_TRACE(mode);
    NetBuilder nb = current();
    nb.planning_mode(mode);
    const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
    const int state = nb.planned({1, 4}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
    const int y = nb.planned({1, 4}, DATATYPE_FLOAT32);
    nb.layer(pt(), {x}, {state});
    nb.layer(pt(LAYER_FLAG_IN_PLACE), {state}, {y});
    nb.inputs({x});
    nb.outputs({y});
    const std::vector<uint8_t> bytes = nb.finish();
    ASSERT_FALSE(bytes.empty()) << nb.error();
    Loaded l(bytes, nb.scratch_bytes());
    ASSERT_EQ(network_init(l.net), 0);
    ASSERT_NE(l.t(state)->data, nullptr);
    EXPECT_NE(l.t(y)->data, l.t(state)->data);
    EXPECT_TRUE(l.scratch.intact());
  }
}

TEST(LifetimePlanner, DisjointEqualSizesReuseTheOffset) {
  for (uint32_t flag : {0u, TENSOR_FLAG_LOW_END}) {
    SCOPED_TRACE(flag);
    NetBuilder nb = current();
    const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
    const int a = nb.planned({1, 4}, DATATYPE_FLOAT32, flag);
    // s1 and s2 carry their own data and take no scratch space. They end the lives of a (layers 0
    // to 1) and c (layers 2 to 3) without adding a planned tensor in between.
    const int s1 = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
    const int c = nb.planned({1, 4}, DATATYPE_FLOAT32, flag);
    const int s2 = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
    nb.layer(pt(), {x}, {a});
    nb.layer(pt(), {a}, {s1});
    nb.layer(pt(), {x}, {c});
    nb.layer(pt(), {c}, {s2});
    const std::vector<uint8_t> bytes = nb.finish();
  Loaded l(bytes, nb.scratch_bytes());
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(l.t(a)->data, l.t(c)->data);
  }
}

TEST(LifetimePlanner, LowAndHighEndPlacement) {
  struct Case {
    uint32_t flags;
    bool low;
  };
  const Case cases[] = {{0, false}, {TENSOR_FLAG_LOW_END, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    NetBuilder nb = current();
    const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
    const int a = nb.planned({1, 4}, DATATYPE_FLOAT32, k.flags);
    nb.layer(pt(), {x}, {a});
    std::vector<uint8_t> bytes = nb.finish();
    // The buffer is far larger than needed so that the two ends can be told apart: the 16-byte
    // tensor starts at 0 when placed low and at 1008 when placed high.
    Loaded l(bytes, 1024);
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(l.off(a), k.low ? 0 : 1024 - 16);
  }
}

TEST(LifetimePlanner, FreeingLeftRightMiddleLeavesOneChunk) {
  NetBuilder nb = current();
  const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
  const int z = nb.planned({1, 4}, DATATYPE_FLOAT32);   // top, lives to the end
  const int p = nb.planned({1, 4}, DATATYPE_FLOAT32);   // right
  const int q = nb.planned({1, 4}, DATATYPE_FLOAT32);   // middle
  const int r = nb.planned({1, 4}, DATATYPE_FLOAT32);   // left
  const int s = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
  const int w = nb.planned({3, 4}, DATATYPE_FLOAT32);   // 48 bytes, born after the frees
  // All four are born in one layer and stacked downwards from the top in output order: z at 2032,
  // p at 2016, q at 2000 and r at 1984. The next three layers then release r, p and q, so q's
  // release has a free neighbour on both sides to join.
  nb.layer(pt(), {x}, {z, p, q, r});
  nb.layer(pt(), {r}, {s});
  nb.layer(pt(), {p}, {s});
  nb.layer(pt(), {q}, {s});
  nb.layer(pt(), {x}, {s, w});  // output 1 keeps its own shape
  // Reading z here keeps it alive to the last layer, so its 16 bytes at the top never become free.
  nb.layer(pt(), {z, w}, {s});
  Loaded l(nb.finish(), 2048);
  ASSERT_EQ(network_init(l.net), 0);
  EXPECT_EQ(l.off(z), 2048 - 16);
  EXPECT_EQ(l.off(p), 2048 - 32);
  EXPECT_EQ(l.off(r), 2048 - 64);
  // One free chunk [0, z): w takes its top.
  EXPECT_EQ(l.off(w), 2048 - 16 - 48);
}

TEST(LifetimePlanner, PersistentTensorsKeepTheirBufferAcrossInits) {
  NetBuilder nb = current();
  const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
  const int state = nb.planned({1, 4}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  const int a = nb.planned({1, 4}, DATATYPE_FLOAT32);
  const int b = nb.planned({1, 4}, DATATYPE_FLOAT32);
  nb.layer(pt(), {x, state}, {a});
  nb.layer(pt(), {a}, {b});
  nb.layer(pt(), {b}, {state});
  std::vector<uint8_t> bytes = nb.finish();
  Loaded l(bytes, nb.scratch_bytes());
  ASSERT_EQ(network_init(l.net), 0);
  void* first = l.t(state)->data;
  ASSERT_NE(first, nullptr);
  // Marks the state so that a later init writing to it would show. No forward pass runs in this
  // test, because layer 2 writes state and would replace the pattern.
  memset(first, 0x5A, 16);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(l.t(state)->data, first);
  }
  for (int t : {a, b}) {
    uint8_t* d = static_cast<uint8_t*>(l.t(t)->data);
    // The two 16-byte ranges must not meet; one may start exactly where the other ends.
    EXPECT_TRUE(d + 16 <= first || d >= static_cast<uint8_t*>(first) + 16) << t;
  }
  EXPECT_EQ(static_cast<uint8_t*>(first)[15], 0x5A);  // planning never touches it
}

TEST(NetworkInit, RefusalsAndTheNoScratchCase) {
  NetBuilder nb = current();
  const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
  const int a = nb.planned({1, 4}, DATATYPE_FLOAT32);
  nb.layer(pt(), {x}, {a});
  std::vector<uint8_t> bytes = nb.finish();
  {  // mode 2
    std::vector<uint8_t> m = bytes;
    // Changes the low byte of the stored planning mode. The load accepts the value, so it is
    // network_init that has to refuse it.
    m[20] = 2;
    Loaded l(m, 1024);
    LogCapture log;
    EXPECT_EQ(network_init(l.net), 1);
    EXPECT_EQ(l.net->status, 1u);
    EXPECT_TRUE(log.has("Quill", "assert(0) FAILED\n"));
  }
  {  // no scratch buffer: success, no buffers, and no forward pass
    Loaded l(bytes, 0);
    EXPECT_EQ(network_init(l.net), 0);
    EXPECT_EQ(l.t(a)->data, nullptr);
    EXPECT_EQ(network_forward(l.net), nullptr);
  }
  {  // set_scratch_buffer needs flags bit 1, a buffer and the needed size
    Loaded l(bytes, 0);
    uint8_t buf[4096];
    // The limit is exact: one byte less than the stored need is refused and the need itself is
    // accepted. The getter must then report the size that was handed in.
    const uint32_t need = l.net->scratch_size_needed;
    EXPECT_EQ(network_set_scratch_buffer(l.net, nullptr, 4096), 1);
    EXPECT_EQ(network_set_scratch_buffer(l.net, buf, need - 1), 1);
    EXPECT_EQ(network_set_scratch_buffer(l.net, buf, need), 0);
    void* got = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(network_get_scratch_buffer(l.net, &got, &size), 0);
    EXPECT_EQ(got, buf);
    EXPECT_EQ(size, need);
    // With the flag cleared the setter refuses even a valid pointer, so the flag is a condition of
    // its own.
    l.net->flags &= ~NETWORK_FLAG_EXTERNAL_SCRATCH;
    EXPECT_EQ(network_set_scratch_buffer(l.net, buf, 4096), 1);
  }
}

// Mixes an aligned, a low-end, a persistent and an in-place output, so that padding and placement
// from both ends count towards the size. The builder's figure must be enough and one byte less
// must fail.
TEST(NetworkInit, BuilderScratchIsTheLeastThatPlans) {
  for (uint32_t mode : {kPlanningBump, kPlanningLifetime}) {
    SCOPED_TRACE(mode);
    NetBuilder nb = current();
    nb.planning_mode(mode);
    const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
    const int a = nb.planned({2, 4}, DATATYPE_FLOAT32);
    const int b = nb.planned({1, 4}, DATATYPE_FLOAT32, TENSOR_FLAG_ALIGN_128);
    const int c = nb.planned({3, 4}, DATATYPE_FLOAT32, TENSOR_FLAG_LOW_END);
    const int st = nb.planned({1, 2}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
    nb.layer(pt(), {x, st}, {a});
    nb.layer(pt(LAYER_FLAG_IN_PLACE), {a}, {b});
    nb.layer(pt(), {b}, {c, st});
    std::vector<uint8_t> bytes = nb.finish();
    ASSERT_FALSE(bytes.empty()) << nb.error();
    const uint32_t need = nb.scratch_bytes();
    EXPECT_GT(need, 0u);
    // The padding before a 128-aligned tensor depends on where the buffer starts, so the size is
    // tried at all 16 starts that are multiples of 8 within 128 bytes.
    for (uint32_t off = 0; off < 128; off += 8) {
      SCOPED_TRACE(off);
      EXPECT_TRUE(vokb::network_plans_with(bytes, Revision::kCurrent, need, off, vokb::test_loaders().data(),
                                           static_cast<int32_t>(vokb::test_loaders().size()), nullptr, 0));
    }
    EXPECT_FALSE(vokb::network_plans_with(bytes, Revision::kCurrent, need - 1, 0, vokb::test_loaders().data(),
                                          static_cast<int32_t>(vokb::test_loaders().size()), nullptr, 0));
    Loaded l(bytes, need - 1);
    platform_log_set_quiet(true);
    EXPECT_EQ(network_init(l.net), 1);
    platform_log_set_quiet(false);
    // A failed plan must also keep its writes inside the shorter buffer.
    EXPECT_TRUE(l.scratch.intact());
  }
}

// A layer whose init asks for its output to be zero-filled before any buffer exists.
int32_t zero_init(Layer* layer) {
  Tensor* out = layer_get_output(layer, 0);
  // The tensor has no data yet at this point, so the fill can only be noted now and carried out
  // once the planner has assigned a buffer.
  if (out) tensor_set_zero(out);
  return 0;
}
int32_t zero_forward(Layer*) { return 0; }
Layer* zero_load(uint8_t** c) { return layer_load_base(c, zero_init, zero_forward, nullptr); }

TEST(NetworkInit, PendingZeroFillRunsAfterPlanning) {
  const LayerEntry table[] = {{97, 0, zero_load}};
  for (uint32_t mode : {kPlanningBump, kPlanningLifetime}) {
    SCOPED_TRACE(mode);
    // The builder gets this test's own table, because type 97 is loaded by zero_load and the same
    // table has to serve the load below.
    NetBuilder nb(Revision::kCurrent);
    nb.set_loaders(table, 1);
    nb.planning_mode(mode);
    std::vector<uint8_t> rec(48, 0);
    // The record is a bare 48-byte header that starts with its type and its own size.
    const uint32_t words[2] = {97, 48};
    memcpy(rec.data(), words, 8);
    // An int16 tensor with zero point -3, large enough to cover the bookkeeping.
    std::vector<uint8_t> t(88, 0);
    const int32_t dims[2] = {4, 64};
    tensor_new(t.data(), 88, TENSOR_FLAG_NO_STORAGE | TENSOR_FLAG_LOW_END, 2, dims, nullptr, DATATYPE_INT16, nullptr);
    // For a quantised tensor "zero" is the zero point, so a correct fill writes -3 in each
    // element; plain zero bytes would fail the check below.
    reinterpret_cast<Tensor*>(t.data())->zero = -3;
    const int o = nb.raw_tensor(t);
    nb.layer(rec, {}, {o});
    std::vector<uint8_t> bytes = nb.finish();
    ASSERT_FALSE(bytes.empty()) << nb.error();
    AlignedBlob blob(bytes);
    uint8_t* cursor = blob.data();
    Network* net = network_load_by_loaders(&cursor, blob.size(), table, 1);
    ASSERT_NE(net, nullptr);
    CanaryScratch s(nb.scratch_bytes());
    net->scratch = s.data();
    net->available_scratch_buffer_size = s.size();
    ASSERT_EQ(network_init(net), 0);
    const int16_t* d = static_cast<const int16_t*>(net->tensors->plist[o]->data);
    ASSERT_NE(d, nullptr);
    // 4 x 64 gives 256 elements, or 512 bytes. Checking each one shows that no planner data was
    // left in the buffer and that the fill was not overwritten afterwards.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(d[i], -3) << i;
    EXPECT_TRUE(s.intact());
  }
}

TEST(BumpPlanner, SlicesInOrderAndFusesSingleUse) {
  NetBuilder nb = current();
  nb.planning_mode(kPlanningBump);
  const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX);
  const int a = nb.planned({1, 4}, DATATYPE_FLOAT32);
  const int b = nb.planned({1, 4}, DATATYPE_FLOAT32);
  const int c = nb.planned({1, 4}, DATATYPE_FLOAT32);
  nb.layer(pt(), {x}, {a});
  nb.layer(pt(LAYER_FLAG_IN_PLACE), {a}, {b});
  nb.layer(pt(), {b}, {c});
  std::vector<uint8_t> bytes = nb.finish();
  Loaded l(bytes, 1024);
  ASSERT_EQ(network_init(l.net), 0);
  EXPECT_EQ(l.off(a), 0);
  EXPECT_EQ(l.t(b)->data, l.t(a)->data);
  // b shares a's slice and takes none itself; with a slice of its own it would have pushed c to
  // 32.
  EXPECT_EQ(l.off(c), 16);
  ASSERT_NE(network_forward(l.net), nullptr);
  EXPECT_EQ(memcmp(l.t(c)->data, kX, sizeof kX), 0);
}

TEST(BumpPlanner, BookkeepingMustFitBothArrays) {
  NetBuilder nb = current();
  nb.planning_mode(kPlanningBump);
  std::vector<int> ts;
  for (int i = 0; i < 20; ++i) ts.push_back(nb.tensor({1, 1}, DATATYPE_FLOAT32, kX));
  nb.layer(pt(), ts, {});
  // For 20 tensors, 24 bytes cover one array of one-byte flags (20) but not two (40). The planner
  // has to notice before it writes, which the intact canaries confirm.
  Loaded l(nb.finish(), 24);  // at least one byte per tensor, but not two
  LogCapture log;
  EXPECT_EQ(network_init(l.net), 1);
  EXPECT_TRUE(log.has("Quill", "assert(net->available_scratch_buffer_size >= sizeof(bool) * net->tensors->count) FAILED\n"));
  EXPECT_TRUE(l.scratch.intact());
}

// ---- Revision 2.1 ----
TEST(PlannerV2P1, SequentialAndAlternating) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    NetBuilder nb(Revision::kV2P1);
    nb.set_loaders_v2p1(vokb::test_loaders_v2p1().data(), static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
    nb.planning_mode(mode);
    const int x = nb.tensor({1, 4}, DATATYPE_FLOAT32, kX, 0, "x");
    const int a = nb.planned({1, 4}, DATATYPE_FLOAT32, 0, "a");
    const int b = nb.planned({1, 4}, DATATYPE_FLOAT32, 0, "b");
    const int c = nb.planned({1, 4}, DATATYPE_FLOAT32, 0, "c");
    const int d = nb.tensor({1, 4}, DATATYPE_FLOAT32, std::vector<float>(4, 0.f), 0, "d");
    auto rec = [] { return vokb::make_record(vokb::passthrough_new_v2p1, 0u, std::vector<int32_t>{}, 0u); };
    nb.layer(rec(), {x}, {a}, "l0");
    nb.layer(rec(), {a}, {b}, "l1");
    nb.layer(rec(), {b}, {c}, "l2");
    nb.layer(rec(), {c}, {d}, "l3");
    std::vector<uint8_t> bytes = nb.finish();
    ASSERT_FALSE(bytes.empty()) << nb.error();
    // Mode 0 gives a, b and c a slice each, 3 x 16 = 48. Mode 1 switches between two slots, 2 x 16
    // = 32, and c can go back to a's slot because a was last read by l1, before l2 writes c.
    EXPECT_EQ(nb.scratch_bytes(), mode == 0 ? 48u : 32u);
    AlignedBlob blob(bytes);
    uint8_t* cursor = blob.data();
    Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, blob.size(), vokb::test_loaders_v2p1().data(),
                                                     static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
    ASSERT_NE(net, nullptr);
    CanaryScratch s(nb.scratch_bytes());
    ASSERT_EQ(network_set_scratch_buffer_v2p1(net, s.data(), s.size()), 0);
    EXPECT_EQ(network_init_v2p1(net), 0);
    EXPECT_EQ(net->tensor_infos->entries[a].tensor->data, nullptr);  // first init assigns nothing
    ASSERT_EQ(network_init_v2p1(net), 0);
    auto off = [&](int i) { return static_cast<uint8_t*>(net->tensor_infos->entries[i].tensor->data) - s.data(); };
    if (mode == 0) {
      EXPECT_EQ(off(a), 0);
      EXPECT_EQ(off(b), 16);
      EXPECT_EQ(off(c), 32);
    } else {
      EXPECT_EQ(off(a), 0);
      EXPECT_EQ(off(b), 16);
      EXPECT_EQ(off(c), 0);
    }
    ASSERT_NE(network_forward_v2p1(net), nullptr);
    EXPECT_EQ(memcmp(net->tensor_infos->entries[d].tensor->data, kX, sizeof kX), 0);
    EXPECT_TRUE(s.intact());
    // Too small a buffer: refused with the tensor's name, nothing written outside.
    CanaryScratch small(nb.scratch_bytes() - 8);
    // Assigning the fields directly goes round the setter, so the refusal below is init's own.
    net->scratch = small.data();
    net->scratch_size = small.size();
    LogCapture log;
    // One call is enough here, since this network has already been through its first init.
    EXPECT_EQ(network_init_v2p1(net), 1);
    if (mode == 0) {
      EXPECT_TRUE(log.has("Quill", "error tensor_set_buffer_v2p1, tensor:c\n"));
    }
    EXPECT_TRUE(small.intact());
    // After a failed init the network must not run.
    EXPECT_EQ(network_forward_v2p1(net), nullptr);
  }
}

// ---- Random networks ----
// Every planned tensor lies inside the scratch buffer, and two tensors whose lifetimes
// overlap never share bytes unless one was fused onto the other.
TEST(LifetimePlanner, RandomNetworksStayInBoundsWithoutLiveOverlap) {
  // The seed is fixed, so each run draws the same networks and the iteration number in the trace
  // is enough to find a failing one.
  const uint32_t seed = 20240613;
  std::mt19937 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  platform_log_set_quiet(true);
  for (int iter = 0; iter < 150; ++iter) {
    SCOPED_TRACE(iter);
    NetBuilder nb = current();
    nb.planning_mode(rng() % 4 == 0 ? kPlanningBump : kPlanningLifetime);
    // Tensor 0 is the stored input, which is why the checks on planned tensors start at index 1.
    std::vector<int> avail = {nb.tensor({1, 4}, DATATYPE_FLOAT32, kX)};
    const int layers = 1 + static_cast<int>(rng() % 8);
    std::vector<std::vector<int>> ins, outs;
    for (int l = 0; l < layers; ++l) {
      std::vector<int> in, out;
      const int nin = 1 + static_cast<int>(rng() % 3);
      // Inputs are drawn from all tensors made so far, before this layer's outputs are added, so
      // no layer reads its own output. A tensor may be drawn twice, or never be read at all.
      for (int k = 0; k < nin; ++k) in.push_back(avail[rng() % avail.size()]);
      const bool in_place = rng() % 3 == 0;
      const int nout = in_place ? 1 : 1 + static_cast<int>(rng() % 2);
      for (int k = 0; k < nout; ++k) {
        uint32_t f = 0;
        if (rng() % 4 == 0) f |= TENSOR_FLAG_LOW_END;
        if (rng() % 6 == 0) f |= TENSOR_FLAG_ALIGN_128;
        if (rng() % 8 == 0) f |= TENSOR_FLAG_PERSISTENT;
        const int rows = 1 + static_cast<int>(rng() % 5);
        out.push_back(nb.planned({rows, 4}, DATATYPE_FLOAT32, f));
        avail.push_back(out.back());
      }
      nb.layer(pt(in_place ? LAYER_FLAG_IN_PLACE : 0), in, out);
      ins.push_back(in);
      outs.push_back(out);
    }
    std::vector<uint8_t> bytes = nb.finish();
    ASSERT_FALSE(bytes.empty()) << nb.error();
    // The buffer is exactly the builder's size, so a plan that wastes space fails in init.
    Loaded l(bytes, nb.scratch_bytes());
    ASSERT_NE(l.net, nullptr);
    ASSERT_EQ(network_init(l.net), 0);
    const int nt = static_cast<int>(l.net->tensors->count);
    // Lifetimes are worked out from the layer lists and not taken from the planner. A tensor
    // written by layer 1 and read by layers 3 and 5 gets first 1 and last 5; the start values lie
    // outside the layer indices, so the first use replaces both.
    std::vector<int> first(nt, 1 << 20), last(nt, -1);
    for (int li = 0; li < layers; ++li)
      for (const std::vector<int>* g : {&ins[li], &outs[li]})
        for (int t : *g) {
          first[t] = std::min(first[t], li);
          last[t] = std::max(last[t], li);
        }
    for (int i = 1; i < nt; ++i) {
      Tensor* t = l.t(i);
      ASSERT_NE(t->data, nullptr) << i;
      const uint8_t* d = static_cast<const uint8_t*>(t->data);
      if (d == l.t(0)->data) {  // fused onto the stored input: inside its record
        // Such a tensor lives in the blob and not in scratch, so the limit is the input's size
        // instead of the buffer's bounds.
        ASSERT_LE(tensor_size(t), tensor_size(l.t(0)));
        continue;
      }
      ASSERT_GE(d, l.scratch.data());
      ASSERT_LE(d + tensor_size(t), l.scratch.data() + l.scratch.size());
      // A persistent tensor counts as live from the first layer to past the last one, so it may
      // share bytes with no other tensor, even one whose layers are far from its own.
      if (t->flags & TENSOR_FLAG_PERSISTENT) first[i] = 0, last[i] = layers;
    }
    if (l.net->planning_mode == kPlanningLifetime) {
      for (int i = 1; i < nt; ++i)
        for (int j = i + 1; j < nt; ++j) {
          Tensor* a = l.t(i);
          Tensor* b = l.t(j);
          // The ends are inclusive: a tensor last read by layer 2 and one first written by layer 2
          // overlap, because the layer reads one while it writes the other.
          if (a->data == b->data || last[i] < first[j] || last[j] < first[i]) continue;
          const uint8_t* da = static_cast<const uint8_t*>(a->data);
          const uint8_t* db = static_cast<const uint8_t*>(b->data);
          EXPECT_TRUE(da + tensor_size(a) <= db || db + tensor_size(b) <= da) << i << " and " << j;
        }
    }
    ASSERT_NE(network_forward(l.net), nullptr);
    EXPECT_TRUE(l.scratch.intact());
  }
  platform_log_set_quiet(false);
}

}  // namespace
