// Every loader of both registries, given a record it may refuse (the bare header) and one
// input and one output tensor: when the loader returns null the network load fails, and when
// it returns a layer that layer is what the network lists. Nothing is written through a null
// layer (the sanitizer builds run this too).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model_builder.h"
#include "quill/core/layer.h"
#include "quill/core/network.h"
#include "support/log_capture.h"

namespace {

LayerLoadFn g_loader = nullptr;
LayerLoadFn_V2P1 g_loader_v2p1 = nullptr;
bool g_called = false;
void* g_result = nullptr;

Layer* spy(uint8_t** cursor) {
  Layer* l = g_loader(cursor);
  g_called = true;
  g_result = l;
  return l;
}
Layer_V2P1* spy_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = g_loader_v2p1(cursor, desc);
  g_called = true;
  g_result = l;
  return l;
}

std::vector<uint8_t> bare_network(vokb::Revision rev, uint32_t type) {
  const uint32_t header = rev == vokb::Revision::kCurrent ? 48 : 96;
  std::vector<uint8_t> rec(header, 0);
  memcpy(rec.data(), &type, 4);
  memcpy(rec.data() + 4, &header, 4);
  vokb::NetBuilder b(rev);
  const int in = b.tensor({1, 4}, DATATYPE_FLOAT32, std::vector<float>(4, 1.0f), 0, "in");
  const int out = b.planned({1, 4}, DATATYPE_FLOAT32, 0, "out");
  b.layer(rec, {in}, {out});
  b.inputs({in});
  b.outputs({out});
  return b.assemble(4096);
}

TEST(NetworkLoaderNull, EveryLoaderOfBothRegistries) {
  LogCapture log;
  const LayerEntry* cur = nullptr;
  const int32_t n = layer_get_all_loaders(&cur);
  for (int32_t i = 0; i < n; ++i) {
    SCOPED_TRACE("current type " + std::to_string(cur[i].type));
    std::vector<uint8_t> blob = bare_network(vokb::Revision::kCurrent, static_cast<uint32_t>(cur[i].type));
    g_loader = cur[i].load, g_called = false, g_result = nullptr;
    const LayerEntry reg[] = {{cur[i].type, 0, spy}};
    uint8_t* c = blob.data();
    Network* net = network_load_by_loaders(&c, static_cast<uint32_t>(blob.size()), reg, 1);
    ASSERT_TRUE(g_called);
    if (!g_result) {
      EXPECT_EQ(net, nullptr);
    } else {
      ASSERT_NE(net, nullptr);
      ASSERT_NE(net->layers, nullptr);
      EXPECT_EQ(net->layers->plist[0], g_result);
    }
  }
  const LayerEntry_V2P1* v2 = nullptr;
  const int32_t m = layer_get_all_loaders_v2p1(&v2);
  for (int32_t i = 0; i < m; ++i) {
    SCOPED_TRACE("v2p1 type " + std::to_string(v2[i].type));
    std::vector<uint8_t> blob = bare_network(vokb::Revision::kV2P1, static_cast<uint32_t>(v2[i].type));
    g_loader_v2p1 = v2[i].load, g_called = false, g_result = nullptr;
    const LayerEntry_V2P1 reg[] = {{v2[i].type, 0, spy_v2p1}};
    uint8_t* c = blob.data();
    Network_V2P1* net = network_load_by_loaders_v2p1(&c, static_cast<uint32_t>(blob.size()), reg, 1);
    ASSERT_TRUE(g_called);
    if (!g_result) {
      EXPECT_EQ(net, nullptr);
    } else {
      ASSERT_NE(net, nullptr);
      ASSERT_NE(net->layers, nullptr);
      EXPECT_EQ(net->layers->descs[0].layer, g_result);
    }
  }
}

}  // namespace
