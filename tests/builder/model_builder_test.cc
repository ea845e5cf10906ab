// The model builder: constructor protocol helper, refusals, containers around both network
// revisions, and the fuzz seed corpus (the sample networks, which must load and run).
#include "model_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engines/container.h"
#include "sample_networks.h"
#include "test_layer.h"

namespace {

using vokb::NetBuilder;
using vokb::Revision;

TEST(ModelBuilder, MakeRecordUsesTheSizeQuery) {
  std::vector<uint8_t> rec = vokb::make_record(vokb::passthrough_new, LAYER_FLAG_IN_PLACE, std::vector<int32_t>{3, 2});
  ASSERT_EQ(rec.size(), sizeof(vokb::Passthrough));
  const vokb::Passthrough* p = reinterpret_cast<const vokb::Passthrough*>(rec.data());
  EXPECT_EQ(p->base.type, vokb::kPassthroughType);
  EXPECT_EQ(p->base.size, sizeof(vokb::Passthrough));
  EXPECT_EQ(p->base.flags, LAYER_FLAG_IN_PLACE);
  EXPECT_EQ(p->result_count, 2u);
}

TEST(ModelBuilder, RefusesMissingTensorsAndShortRecords) {
  {
    NetBuilder nb(Revision::kCurrent);
    nb.layer(vokb::make_record(vokb::passthrough_new, 0u, std::vector<int32_t>{}), {3}, {});
    EXPECT_TRUE(nb.finish().empty());
    EXPECT_FALSE(nb.error().empty());
  }
  {
    NetBuilder nb(Revision::kV2P1);
    nb.layer(std::vector<uint8_t>(48, 0), {}, {});  // a current-revision header is too short
    EXPECT_TRUE(nb.finish().empty());
  }
}

TEST(ModelBuilder, ContainersWrapTheNetwork) {
  const std::vector<uint8_t> net(200, 0xAB);
  vokb::Vok5Params p5;
  p5.keyword_count = 2;
  const std::vector<uint8_t> m5 = vokb::vok5_container(net, p5);
  ASSERT_EQ(m5.size(), 16u + 232 + 200 + 8);
  uint32_t w[3];
  memcpy(w, m5.data(), 12);
  EXPECT_EQ(w[0], kMagicVok5);
  EXPECT_EQ(w[2], m5.size());
  memcpy(w, m5.data() + 16, 8);
  EXPECT_EQ(w[0], 232u);
  EXPECT_EQ(w[1], 2u);
  EXPECT_EQ(m5[248], 0xAB);
  EXPECT_EQ(memcmp(m5.data() + m5.size() - 8, "VOK5MODE", 8), 0);
  const std::vector<uint8_t> m4 = vokb::vok4_container(net, vokb::Vok4Params{});
  ASSERT_EQ(m4.size(), 16u + 480 + 200 + 8);
  memcpy(w, m4.data(), 12);
  EXPECT_EQ(w[0], kMagicVok4);
  uint16_t version;
  memcpy(&version, m4.data() + 4, 2);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(m4[496], 0xAB);
  EXPECT_EQ(memcmp(m4.data() + m4.size() - 8, "VOK_MODE", 8), 0);
}

// The seed corpus of fuzz/network_load_fuzz: one file per sample, the first byte choosing
// the revision. Set VOK_WRITE_FUZZ_SEEDS to a directory to (re)write them.
TEST(ModelBuilder, FuzzSeedsAreTheSampleNetworks) {
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (const vokb::SampleNetwork& s : vokb::sample_networks()) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.bytes.empty());
    if (dir) {
      std::ofstream f(std::string(dir) + "/" + s.name, std::ios::binary);
      const char rev = s.rev == Revision::kCurrent ? 0 : 1;
      f.write(&rev, 1);
      f.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
      ASSERT_TRUE(f.good());
    }
  }
}

}  // namespace
