// The streaming forward pass: call orders driven by the layer result codes, statuses, the
// 10-deep stack limit, unexpected codes, and the same driver on revision 2.1.
#include <gtest/gtest.h>

#include <vector>

#include "model_builder.h"
#include "ref/net_test_util.h"
#include "quill/core/network.h"
#include "support/log_capture.h"
#include "test_layer.h"

namespace {

using vokb::NetBuilder;
using vokb::Revision;

// Layers in a chain replay scripted result codes, and the tests check which layers the pass calls,
// what it returns and which status it leaves. build() turns one script per layer into a network
// blob, and the layers record their calls through g_passthrough_trace, which is set before the
// pass. Code 0 lets the pass go on, 2 means the layer has nothing, and 3 means it has output now
// and is called again once the layers after it are through.
struct OrderCase {
  const char* what;
  std::vector<std::vector<int32_t>> scripts;  // per layer, cycled per call
  std::vector<int> calls;                     // expected call order
  bool output;                                // a tensor is returned
  uint32_t status;
};

// In "nested pending" layers 0 and 1 return 3 and layer 2 returns 0, so the pass resumes the
// latest pending layer first: 1 returns 2, then 0 returns 2, and nothing is left. A pass that ends
// on a 2 gives no tensor, while {3, 0} sends layer 0 round a second time and ends with an output.
const OrderCase kOrders[] = {
    {"all done", {{0}, {0}, {0}}, {0, 1, 2}, true, 0},
    {"first has nothing", {{2}, {0}, {0}}, {0}, false, 2},
    {"first pending twice", {{3, 3, 2}, {0}, {0}}, {0, 1, 2, 0, 1, 2, 0}, false, 2},
    {"second has nothing", {{0}, {2}, {0}}, {0, 1}, false, 2},
    {"middle pending once", {{0}, {3, 2}, {0}}, {0, 1, 2, 1}, false, 2},
    {"last pending once", {{0}, {0}, {3, 2}}, {0, 1, 2, 2}, false, 2},
    {"nested pending", {{3, 2}, {3, 2}, {0}}, {0, 1, 2, 1, 0}, false, 2},
    {"pending then done downstream stops", {{3, 0}, {0}, {0}}, {0, 1, 2, 0, 1, 2}, true, 0},
};


std::vector<uint8_t> build(Revision rev, const std::vector<std::vector<int32_t>>& scripts) {
  NetBuilder nb(rev);
  nb.set_loaders(vokb::test_loaders().data(), static_cast<int32_t>(vokb::test_loaders().size()));
  nb.set_loaders_v2p1(vokb::test_loaders_v2p1().data(), static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
  const float x[4] = {1, 2, 3, 4};
  // Layer i reads tensor i and writes tensor i + 1, so the last tensor in the list is the last
  // layer's output.
  int prev = nb.tensor({1, 4}, DATATYPE_FLOAT32, x, 0, "x");
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::string name = "t";  // appended rather than "t" + ...: gcc 12 warns (-Wrestrict) on that form
    name += std::to_string(i);
    const int out = nb.tensor({1, 4}, DATATYPE_FLOAT32, std::vector<float>(4, 0.f), 0, name);
    if (rev == Revision::kCurrent)
      nb.layer(vokb::make_record(vokb::passthrough_new, 0u, scripts[i]), {prev}, {out});
    else
      nb.layer(vokb::make_record(vokb::passthrough_new_v2p1, 0u, scripts[i], 0u), {prev}, {out}, "l");
    prev = out;
  }
  return nb.finish();
}

TEST(Forward, CallOrdersBothRevisions) {
  for (Revision rev : {Revision::kCurrent, Revision::kV2P1}) {
    for (const OrderCase& c : kOrders) {
      SCOPED_TRACE(testing::Message() << c.what << (rev == Revision::kCurrent ? " current" : " 2.1"));
      AlignedBlob blob(build(rev, c.scripts));
      std::vector<int> trace;
      vokb::g_passthrough_trace = &trace;
      uint8_t* cursor = blob.data();
      if (rev == Revision::kCurrent) {
        Network* net = network_load_by_loaders(&cursor, blob.size(), vokb::test_loaders().data(),
                                               static_cast<int32_t>(vokb::test_loaders().size()));
        ASSERT_NE(net, nullptr);
        ASSERT_EQ(network_init(net), 0);
        Tensor* out = network_forward_from(net, 0);
        EXPECT_EQ(out != nullptr, c.output);
        if (out) {
          EXPECT_EQ(out, net->tensors->plist[net->tensors->count - 1]);
        }
        EXPECT_EQ(net->status, c.status);
      } else {
        Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, blob.size(), vokb::test_loaders_v2p1().data(),
                                                         static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
        ASSERT_NE(net, nullptr);
        // Revision 2.1 is initialised twice: the first call assigns no buffers, so only the second
        // result is checked.
        network_init_v2p1(net);
        ASSERT_EQ(network_init_v2p1(net), 0);
        Tensor_V2P1* out = network_forward_from_v2p1(net, 0);
        EXPECT_EQ(out != nullptr, c.output);
        EXPECT_EQ(net->status, c.status);
      }
      // trace is local to this iteration, so the global pointer is cleared before the vector goes
      // out of scope.
      vokb::g_passthrough_trace = nullptr;
      EXPECT_EQ(trace, c.calls);
    }
  }
}

TEST(Forward, UnexpectedResultIsLoggedAndKeepsTheStatus) {
  AlignedBlob blob(build(Revision::kCurrent, {{0}, {7}, {0}}));
  uint8_t* cursor = blob.data();
  Network* net = network_load_by_loaders(&cursor, blob.size(), vokb::test_loaders().data(),
                                         static_cast<int32_t>(vokb::test_loaders().size()));
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(network_init(net), 0);
  // A marker value: finding it after the pass shows that the status was not written.
  net->status = 42;
  LogCapture log;
  EXPECT_EQ(network_forward(net), nullptr);
  EXPECT_EQ(net->status, 42u);
  EXPECT_TRUE(log.has("Quill", "Unexpected result:7 from layer[1]"));
}

TEST(Forward, PendingDeeperThanTheStackEndsThePass) {
  // Eleven layers that each report more output: the tenth push would need an eleventh entry.
  for (int n : {9, 10, 11}) {
    SCOPED_TRACE(n);
    // Each layer returns 3 on its first call and 2 on its second. Nine layers make nine pushes on
    // the way down and nine calls returning 2 on the way back, which ends with status 2. With ten
    // or eleven layers the tenth push ends the pass and the status stays as it was.
    std::vector<std::vector<int32_t>> scripts(n, {3, 2});
    AlignedBlob blob(build(Revision::kCurrent, scripts));
    uint8_t* cursor = blob.data();
    Network* net = network_load_by_loaders(&cursor, blob.size(), vokb::test_loaders().data(),
                                           static_cast<int32_t>(vokb::test_loaders().size()));
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(network_init(net), 0);
    net->status = 42;
    LogCapture log;
    EXPECT_EQ(network_forward(net), nullptr);
    if (n < 10) {
      EXPECT_EQ(net->status, 2u);  // nine pending levels fit
    } else {
      EXPECT_EQ(net->status, 42u);
      EXPECT_FALSE(log.lines().empty());
    }
  }
}

// There are no layer records to match, so the load needs no test loaders. Status 1 tells this case
// from status 2, where a layer ran but had nothing.
TEST(Forward, NoLayersGivesStatusOne) {
  NetBuilder nb(Revision::kV2P1);
  const float x[4] = {1, 2, 3, 4};
  nb.inputs({nb.tensor({1, 4}, DATATYPE_FLOAT32, x, 0, "x")});
  AlignedBlob blob(nb.finish());
  uint8_t* cursor = blob.data();
  Network_V2P1* net = network_load_v2p1(&cursor, blob.size());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(network_forward_v2p1(net), nullptr);
  EXPECT_EQ(net->status, 1u);
}

}  // namespace
