// Malformed network blobs of both revisions: truncation at every byte, and every aligned
// 16- and 32-bit field set to boundary values. Each variant is refused or loads, initialises
// and runs within the blob and the scratch buffer (the blob lives in an allocation of its exact
// size and the scratch buffer carries canaries, so ASan and the canaries see any stray access).
// Rows found by the fuzz target are at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "model_builder.h"
#include "sample_networks.h"
#include "ref/net_test_util.h"
#include "platform/log.h"
#include "quill/core/network.h"
#include "test_layer.h"

namespace {

using vokb::Revision;

// Loads, initialises and runs a blob held in an allocation of exactly its size.
void exercise(const std::vector<uint8_t>& bytes, Revision rev) {
  const size_t n = bytes.size();
  // Exact-size byte allocation for the blob itself, 16-aligned by the allocator.
  std::unique_ptr<uint8_t[]> blob(new uint8_t[n ? n : 1]);
  if (n) memcpy(blob.get(), bytes.data(), n);
  uint8_t* cursor = blob.get();
  if (rev == Revision::kCurrent) {
    Network* net = network_load_by_loaders(&cursor, static_cast<uint32_t>(n), vokb::test_loaders().data(),
                                           static_cast<int32_t>(vokb::test_loaders().size()));
    if (!net) {
      ASSERT_EQ(cursor, blob.get());
      return;
    }
    ASSERT_GE(cursor, blob.get());
    ASSERT_LE(cursor, blob.get() + n);
    if (!net->layers) return;
    const uint32_t need = net->scratch_size_needed < (1u << 16) ? net->scratch_size_needed : (1u << 16);
    CanaryScratch scratch(need);
    if (!(net->scratch && net->stored_scratch_size)) {
      net->scratch = need ? scratch.data() : nullptr;
      net->available_scratch_buffer_size = need;
    }
    for (int round = 0; round < 2; ++round) {
      network_init(net);
      for (int k = 0; k < 3; ++k) network_forward(net);
    }
    EXPECT_TRUE(scratch.intact());
  } else {
    Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, static_cast<uint32_t>(n),
                                                     vokb::test_loaders_v2p1().data(),
                                                     static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
    if (!net) {
      ASSERT_EQ(cursor, blob.get());
      return;
    }
    ASSERT_LE(cursor, blob.get() + n);
    if (!net->layers) return;
    const uint32_t need = net->scratch_size < (1u << 16) ? net->scratch_size : (1u << 16);
    CanaryScratch scratch(need);
    if (!net->scratch) {
      net->scratch = need ? scratch.data() : nullptr;
      net->scratch_size = need;
    }
    for (int round = 0; round < 3; ++round) {
      network_init_v2p1(net);
      for (int k = 0; k < 3; ++k) network_forward_v2p1(net);
    }
    EXPECT_TRUE(scratch.intact());
  }
}

using Sample = vokb::SampleNetwork;
std::vector<Sample> samples() { return vokb::sample_networks(); }

class Quiet : public testing::Test {
 protected:
  void SetUp() override { platform_log_set_quiet(true); }
  void TearDown() override { platform_log_set_quiet(false); }
};

using Malformed = Quiet;

TEST_F(Malformed, ValidSamplesRun) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.bytes.empty());
    exercise(s.bytes, s.rev);
  }
}

TEST_F(Malformed, TruncationAtEveryByteIsRefused) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    for (size_t n = 0; n < s.bytes.size(); ++n) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> cut(s.bytes.begin(), s.bytes.begin() + static_cast<long>(n));
      std::unique_ptr<uint8_t[]> blob(new uint8_t[n ? n : 1]);
      if (n) memcpy(blob.get(), cut.data(), n);
      uint8_t* cursor = blob.get();
      // As stored (declared size over the limit), then with the size field claiming the cut.
      for (int patch = 0; patch < 2; ++patch) {
        if (patch && n >= 8) {
          const int32_t size = static_cast<int32_t>(n);
          memcpy(blob.get() + 4, &size, 4);
        }
        cursor = blob.get();
        if (s.rev == Revision::kCurrent)
          EXPECT_EQ(network_load_by_loaders(&cursor, static_cast<uint32_t>(n), vokb::test_loaders().data(),
                                            static_cast<int32_t>(vokb::test_loaders().size())),
                    nullptr);
        else
          EXPECT_EQ(network_load_by_loaders_v2p1(&cursor, static_cast<uint32_t>(n),
                                                 vokb::test_loaders_v2p1().data(),
                                                 static_cast<int32_t>(vokb::test_loaders_v2p1().size())),
                    nullptr);
        EXPECT_EQ(cursor, blob.get());
      }
    }
  }
}

TEST_F(Malformed, BoundaryValuesInEveryFieldStayInBounds) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    const uint32_t size = static_cast<uint32_t>(s.bytes.size());
    const uint32_t v32[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, size, size + 1, 8, 128};
    const int16_t v16[] = {0, 1, -1, 0x7FFF, -0x8000, 6, 7};
    for (size_t off = 0; off + 4 <= size; off += 4) {
      for (uint32_t v : v32) {
        SCOPED_TRACE(testing::Message() << "u32 at " << off << " = " << v);
        std::vector<uint8_t> m = s.bytes;
        memcpy(m.data() + off, &v, 4);
        exercise(m, s.rev);
        if (HasFatalFailure()) return;
      }
    }
    for (size_t off = 0; off + 2 <= size; off += 2) {
      for (int16_t v : v16) {
        SCOPED_TRACE(testing::Message() << "i16 at " << off << " = " << v);
        std::vector<uint8_t> m = s.bytes;
        memcpy(m.data() + off, &v, 2);
        exercise(m, s.rev);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Rows found by fuzz/network_load_fuzz, rebuilt with the builder.
std::vector<uint8_t> alias_larger_than_input() {
  // 2.1 alternating planner: an output flagged 0x100 (alias of its input) with a zero-fill
  // pending, whose float elements make it twice as large as its int16 input once the layer's
  // init has given it the input's shape: the alias would reach past the input's record.
  vokb::NetBuilder nb(Revision::kV2P1);
  nb.set_loaders_v2p1(vokb::test_loaders_v2p1().data(), static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
  nb.planning_mode(1);
  const int16_t x[4] = {1, 2, 3, 4};
  const int in = nb.tensor({1, 4}, DATATYPE_INT16, x, 0, "x");
  const int y = nb.planned({1, 4}, DATATYPE_FLOAT32, TENSOR_FLAG_NO_DATA_V2P1 | TENSOR_FLAG_ZERO_PENDING, "y");
  const int z = nb.tensor({4, 4}, DATATYPE_FLOAT32, std::vector<float>(16, 0.f), 0, "z");
  auto rec = [] { return vokb::make_record(vokb::passthrough_new_v2p1, 0u, std::vector<int32_t>{}, 0u); };
  nb.layer(rec(), {in}, {y}, "l0");
  nb.layer(rec(), {y}, {z}, "l1");
  nb.layer(rec(), {z}, {z}, "l2");
  nb.scratch_override(64);
  return nb.finish();
}

TEST_F(Malformed, FuzzFindings) {
  struct Row {
    const char* what;
    Revision rev;
    std::vector<uint8_t> (*make)();
  };
  const Row rows[] = {
      {"2.1 alias larger than its input", Revision::kV2P1, alias_larger_than_input},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<uint8_t> bytes = r.make();
    ASSERT_FALSE(bytes.empty());
    exercise(bytes, r.rev);
  }
}

TEST_F(Malformed, AliasLargerThanItsInputGetsNoBuffer) {
  AlignedBlob blob(alias_larger_than_input());
  uint8_t* cursor = blob.data();
  Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, blob.size(), vokb::test_loaders_v2p1().data(),
                                                   static_cast<int32_t>(vokb::test_loaders_v2p1().size()));
  ASSERT_NE(net, nullptr);
  CanaryScratch scratch(64);
  ASSERT_EQ(network_set_scratch_buffer_v2p1(net, scratch.data(), 64), 0);
  network_init_v2p1(net);
  network_init_v2p1(net);
  EXPECT_EQ(net->tensor_infos->entries[1].tensor->data, nullptr);  // "y" is not aliased onto "x"
  EXPECT_EQ(network_forward_v2p1(net), nullptr);                   // and the network does not run
  EXPECT_TRUE(scratch.intact());
}

}  // namespace
