// The legacy runtime core: tensor records, layer names, network building and the push chain.
#include "quill/v1/network_v1.h"

#include <gtest/gtest.h>

#include <cmath>

#include "legacy_builder.h"
#include "quill/v1/records_v1.h"
#include "quill/v1/v1_test_util.h"
#include "support/log_capture.h"

using namespace vokb;

namespace {

TEST(TensorV1, BuildsInPlaceAndAdvancesPastItsData) {
  Bytes b = tensor_v1({2, 3, 4}, std::vector<float>(24, 1.5f));
  BlobV1 blob(b);
  uint8_t* cur = blob.data();
  Tensor_V1* t = tensor_new_v1(&cur, blob.size);
  ASSERT_NE(t, nullptr);
  // A record is a 48-byte header, 16 bytes per dimension and then the data: 48 + 48 + 96 = 192
  // bytes here. The cursor must land exactly behind it, because the next record is read from
  // there.
  EXPECT_EQ(cur - blob.data(), static_cast<long>(48 + 16 * 3 + 24 * 4));
  EXPECT_EQ(tensor_size_v1(t), 96);
  // Multiplies the first n extents: 2 * 3 = 6. With n = 0 the empty product is 1, which is why a
  // tensor without dimensions still has one element.
  EXPECT_EQ(dims_size_v1(2, t->dims), 6);
  EXPECT_EQ(dims_size_v1(0, t->dims), 1);
  EXPECT_EQ(static_cast<float*>(t->data)[23], 1.5f);
  t->dims_filled[1] = 7;
  // Initialising clears the fill counters, while clearing the data is the separate call below.
  tensor_init_v1(t);
  EXPECT_EQ(int64_t{t->dims_filled[1]}, 0);
  tensor_set_zero_v1(t);
  EXPECT_EQ(static_cast<float*>(t->data)[23], 0.0f);
}

TEST(TensorV1, ZeroDimensionsAreLoggedAndStillLoaded) {
  LogCapture log;
  TensorBox box(tensor_v1_raw({}, 4));
  ASSERT_NE(box.t, nullptr);
  // One element of 4 bytes, from the empty product of extents.
  EXPECT_EQ(tensor_size_v1(box.t), 4);
  ASSERT_EQ(log.messages("Quill").size(), 1u);
  EXPECT_NE(log.messages("Quill")[0].find("tensor_new_v1 assert(tensor->ndim > 0) FAILED\n"), std::string::npos);
  // rfind with position 0 can match only at the start, so this checks the message's prefix.
  EXPECT_EQ(log.messages("Quill")[0].rfind("quill/nn/tensor:", 0), 0u);
}

// Records that cannot be laid out inside the limit are refused and leave the cursor alone.
TEST(TensorV1, RefusesRecordsOutsideTheLimit) {
  struct Case {
    const char* what;
    Bytes record;
    int32_t cut;  // bytes removed from the limit
  };
  Bytes negative = tensor_v1({2, 2});
  const int64_t minus = -2;
  // The extents follow the 48-byte header at 8 bytes each, so offset 48 is the first and offset
  // 56, used below, the second.
  memcpy(negative.data() + 48, &minus, 8);
  Bytes huge = tensor_v1({2, 2});
  // 2 * 2^40 floats need 2^43 bytes, more than a 32-bit size can hold, so the size check must not
  // be done in wrapped 32-bit arithmetic.
  const int64_t big = int64_t{1} << 40;
  memcpy(huge.data() + 56, &big, 8);
  Bytes neg_ndim = tensor_v1({2, 2});
  const int32_t m1 = -1;
  memcpy(neg_ndim.data(), &m1, 4);
  // The 2 x 2 record takes 48 + 32 + 16 = 96 bytes. Cutting 1 ends inside the data, cutting 24
  // leaves 72 and ends inside the dimensions, and cutting 49 leaves 47, one byte short of the
  // header.
  const Case cases[] = {
      {"data cut", tensor_v1({2, 2}), 1},   {"dims cut", tensor_v1({2, 2}), 16 + 8},
      {"header cut", tensor_v1({2, 2}), 16 + 32 + 1}, {"negative extent", negative, 0},
      {"extent past the blob", huge, 0},    {"negative ndim", neg_ndim, 0},
  };
  for (const Case& c : cases) {
    BlobV1 blob(c.record);
    uint8_t* cur = blob.data();
    EXPECT_EQ(tensor_new_v1(&cur, blob.size - c.cut), nullptr) << c.what;
    EXPECT_EQ(cur, blob.data()) << c.what;
  }
}

TEST(LayerV1, NamesByType) {
  // 99 and 116 lie just outside the range of known types. 107 has a name here although the network
  // loader refuses it.
  const std::pair<int32_t, const char*> cases[] = {
      {99, "Unknown"},         {100, "Convolution"}, {101, "InnerProduct"}, {102, "RELU"},
      {103, "SoftMax"},        {104, "MaxOut"},      {105, "MaxPool"},      {106, "InputNorm"},
      {107, "Reshape"},        {108, "LSTM"},        {110, "GRU"},          {111, "RNN"},
      {112, "Transpose"},      {113, "HardTanh"},    {114, "BatchNorm"},    {115, "Quantize"},
      {116, "Unknown"},        {-1, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(layer_name_v1(c.first), c.second) << c.first;
}

TEST(LayerV1, GenericConstructorBuildsTheOutputAndInit) {
  BlobV1 blob(layer_v1(102, {}, {tensor_v1({1, 2})}));
  uint8_t* cur = blob.data();
  Layer_V1* l = layer_new_v1(&cur, blob.size);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->init, layer_init_v1);
  // The generic constructor supplies init but no forward function, so a layer built this way alone
  // cannot be run.
  EXPECT_EQ(l->forward, nullptr);
  EXPECT_EQ(cur - blob.data(), static_cast<long>(blob.size));
}

TEST(NetworkV1, OneReluLayerReturnsItsOutputAndCountsCalls) {
  NetV1 n(network_v1({layer_v1(102, {}, {tensor_v1({1, 4})})}));
  ASSERT_NE(n.net, nullptr);
  EXPECT_EQ(n.end - n.blob.data(), static_cast<long>(n.blob.size));
  // -0.0 is included because the output for it must be positive zero.
  TensorBox in(tensor_v1({1, 4}, {-1.0f, 2.0f, -0.0f, 3.5f}));
  for (uint32_t call = 1; call <= 3; ++call) {
    Tensor_V1* out = network_forward_v1(n.net, in.t);
    ASSERT_EQ(out, n.layer(0)->output);
    EXPECT_EQ(n.layer(0)->forward_count, call);
  }
  const float* y = n.out(0);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], 2.0f);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is checked separately.
  EXPECT_FALSE(std::signbit(y[2]));
  EXPECT_EQ(y[3], 3.5f);
  network_init_v1(n.net);
  EXPECT_EQ(n.layer(0)->forward_count, 0u);
}

TEST(NetworkV1, LinksTheChainInOrder) {
  NetV1 n(network_v1({layer_v1(102, {}, {tensor_v1({1, 2})}), layer_v1(102, {}, {tensor_v1({1, 2})}),
                      layer_v1(102, {}, {tensor_v1({1, 2})})}));
  ASSERT_NE(n.net, nullptr);
  ASSERT_EQ(n.net->num_layers, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(n.layer(i)->index, i);
    EXPECT_EQ(n.layer(i)->prev, i ? n.layer(i - 1) : nullptr);
    EXPECT_EQ(n.layer(i)->next, i < 2 ? n.layer(i + 1) : nullptr);
  }
  TensorBox in(tensor_v1({1, 2}, {-1.0f, 1.0f}));
  LogCapture log;
  // Starting at layer 1 feeds the input straight into it; layer 0 is not run and its count stays
  // 0.
  EXPECT_EQ(network_forward_from_v1(n.net, in.t, 1), n.layer(2)->output);
  EXPECT_EQ(n.layer(0)->forward_count, 0u);
  EXPECT_EQ(n.layer(1)->forward_count, 1u);
  // Valid start indices are 0 to 2. An index equal to num_layers is reported and gives null
  // without running a layer.
  EXPECT_EQ(network_forward_from_v1(n.net, in.t, 3), nullptr);
  ASSERT_EQ(log.messages("Quill").size(), 1u);
  EXPECT_NE(log.messages("Quill")[0].find("network_forward_from_v1 assert(from<net->num_layers) FAILED"),
            std::string::npos);
}

TEST(NetworkV1, RefusesTypesWithoutALoader) {
  for (uint32_t type : {107u, 99u, 116u, 109u + 100u}) {
    LogCapture log;
    // The first layer is valid, so loading fails at the second one, and the whole network is
    // refused instead of being returned with one layer.
    NetV1 n(network_v1({layer_v1(102, {}, {tensor_v1({1, 2})}), layer_v1(type, {}, {tensor_v1({1, 2})})}));
    EXPECT_EQ(n.net, nullptr) << type;
    EXPECT_TRUE(log.has("Quill", "Unknown layer ID=" + std::to_string(type) + "\n")) << log.dump();
  }
}

// A network cut anywhere is refused, never read past the limit.
TEST(NetworkV1, RefusesEveryTruncation) {
  const Bytes net = network_v1({layer_v1(101, {}, {tensor_v1({1, 2}), tensor_v1({2, 2}), tensor_v1({2})}),
                                layer_v1(103, {}, {tensor_v1({4, 2})})});
  for (size_t len = 0; len < net.size(); len += 4) {
    // The blob keeps all its bytes and only the limit shrinks. A loader that ignored the limit
    // would therefore find a valid network and return it, which makes the null check meaningful.
    BlobV1 blob(net);
    uint8_t* cur = blob.data();
    EXPECT_EQ(network_new_v1(&cur, static_cast<uint32_t>(len)), nullptr) << len;
  }
}

TEST(NetworkV1, RefusesAMisalignedRecord) {
  // A 1-byte tensor leaves the next record off the 4-byte grid that the records are used on.
  Bytes first = layer_v1(102, {}, {tensor_v1_raw({1, 1}, 1)});
  NetV1 n(network_v1({first, layer_v1(102, {}, {tensor_v1({1, 2})})}));
  EXPECT_EQ(n.net, nullptr);
}

}  // namespace
