// Binary layers (revision 2.1): the packing rules and the XNOR product, then BinaryQuantize
// and BinaryIp in networks built by the model builder (bit-packed tensors from its
// binary_tensor()), against plain references computed here; refusals at init.
#include "quill/layers/binary/binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <random>
#include <vector>

#include "model_builder.h"
#include "ref/revision_net.h"
#include "support/log_capture.h"

namespace {

using revnet::V2P1;

// With VOK_WRITE_FUZZ_SEEDS naming a directory, the network as a network_load fuzz seed
// (first byte 1: revision 2.1).
void maybe_write_seed(vokb::NetBuilder& b, const char* name) {
  // Ordinary test runs leave the variable unset, so they return here and write no file.
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  if (!dir) return;
  const std::vector<uint8_t> blob = b.finish();
  ASSERT_FALSE(blob.empty()) << b.error();
  // The leading revision byte counts toward the size limit, hence the + 1; a network that outgrows
  // the limit fails the test before a file is opened.
  ASSERT_LT(blob.size() + 1, 8192u);
  std::ofstream f(std::string(dir) + "/" + name, std::ios::binary);
  f.put(1);
  f.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  ASSERT_TRUE(f.good());
}

TEST(BinaryCore, PackingFollowsThresholdsAndSignBits) {
  // The lowest bit of a byte holds the first value. At threshold 0 the sign bit decides, so 0.0f
  // packs as 1 and -0.0f as 0: ones land in bits 0, 2, 4, 6 and 7. The ninth value spills into bit
  // 0 of the second byte.
  const float v[] = {0.3f, -0.2f, 0.0f, -0.0f, 1, -1, 0, 0, 5};
  // Starting from 0xFF shows that packing also clears bits, including the seven unused ones of the
  // last byte.
  uint8_t out[2] = {0xFF, 0xFF};
  quantize_1bit(v, 9, out, 0.0f);
  EXPECT_EQ(out[0], 0b11010101);
  EXPECT_EQ(out[1], 0b00000001);
  // The codes are the number of thresholds reached: -0.6 gives 0, -0.3 gives 1, 0.2 gives 2 and
  // 0.7 gives 3. The low bits read 0, 1, 0, 1 and the high bits 0, 0, 1, 1 from bit 0 upward,
  // which are the two bytes expected below.
  const float w[] = {-0.6f, -0.3f, 0.2f, 0.7f};
  const float th[] = {-0.5f, 0.0f, 0.5f};
  uint8_t hi = 0xFF, lo = 0xFF;
  quantize_2bit(w, 0, 4, th, &hi, &lo);
  EXPECT_EQ(lo, 0b1010);
  EXPECT_EQ(hi, 0b1100);
  // Only 0.3 and 1 among the first eight values reach 0.25, so bits 0 and 4 are set; both zeros
  // that packed as 1 under threshold 0 now pack as 0.
  quantize_1bit(v, 9, out, 0.25f);  // a nonzero threshold compares
  EXPECT_EQ(out[0], 0b00010001);
}

TEST(BinaryCore, XnorOfAllOnesGives192TimesTheScale) {
  vokb::NetBuilder b(vokb::Revision::kV2P1);
  // Sixteen bytes are what the largest user needs: B has two planes of 64 bits, while A reads only
  // the first eight bytes.
  std::vector<uint8_t> ones(16, 0xFF);
  std::vector<uint8_t> a_rec(512), b_rec(512), c_rec(512);
  // The leading 2 of bd counts bit planes, not rows, so B is a single row of 64 two-bit codes.
  const int32_t ad[] = {1, 64}, bd[] = {2, 1, 64}, al2[] = {1, 64}, al3[] = {1, 64, 64};
  binarytensor_new_v2p1(a_rec.data(), 512, TENSOR_FLAG_BINARY_TENSOR, 2, ad, al2, DATATYPE_1BIT, ones.data());
  binarytensor_new_v2p1(b_rec.data(), 512, TENSOR_FLAG_BINARY_TENSOR, 3, bd, al3, DATATYPE_2BIT, ones.data());
  uint8_t* cur = a_rec.data();
  BinaryTensor_V2P1* A = binarytensor_load_v2p1(&cur);
  cur = b_rec.data();
  BinaryTensor_V2P1* B = binarytensor_load_v2p1(&cur);
  const int32_t cd[] = {1};
  tensor_new_v2p1(c_rec.data(), 512, 0, 1, cd, nullptr, DATATYPE_FLOAT32, nullptr);
  cur = c_rec.data();
  Tensor_V2P1* C = tensor_load_v2p1(&cur);
  do_gemm_xnor_and_popcount_v2p1(0, 1, 1, 1, 1, 64, 64, 2, A, B, C);
  // A set weight bit stands for +1 and code 3 for 2 * 3 - 3 = 3, so 64 positions sum to 192. The
  // bit scales of both tensors and the fixed factor 1/8 are applied on top.
  EXPECT_FLOAT_EQ(static_cast<float*>(C->data)[0], 192.0f * A->scale * B->scale * 0.125f);
  // Two rows asked of one-row tensors: nothing is computed.
  static_cast<float*>(C->data)[0] = -1.0f;
  do_gemm_xnor_and_popcount_v2p1(0, 1, 1, 2, 1, 64, 64, 2, A, B, C);
  EXPECT_EQ(static_cast<float*>(C->data)[0], -1.0f);
  // Only the count of activation bits changes from the first call, from 2 to 1. That count has no
  // product: the call logs the assertion and leaves the sentinel in place.
  LogCapture log;
  do_gemm_xnor_and_popcount_v2p1(0, 1, 1, 1, 1, 64, 64, 1, A, B, C);
  EXPECT_TRUE(log.has("Quill", "assert(0) FAILED\n"));
  EXPECT_EQ(static_cast<float*>(C->data)[0], -1.0f);
  // The last argument counts 64-bit words, not bytes: two words of equal bits give 128, covering
  // all 16 bytes of the buffer.
  EXPECT_EQ(xnor_and_popcount_v2p1(ones.data(), ones.data(), 2), 128);
}

// Reference packing of a 2-D float input into a bit-packed output of `bits` with rows
// `row_bytes` apart (the runs of an aligned output), the high plane `plane` bytes on.
std::vector<uint8_t> ref_pack(const std::vector<float>& x, int rows, int cols, int bits, int row_bytes, int plane) {
  // For 2 bits the size is two planes. For 1 bit the caller passes plane 0 and the size comes from
  // rows * row_bytes, so a nonzero plane would only lengthen the result.
  std::vector<uint8_t> out(static_cast<size_t>(plane * (bits == 2 ? 2 : 1) + (bits == 2 ? 0 : rows * row_bytes)), 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const float v = x[r * cols + c];
      // Rows start on their own byte boundary whatever their width: with row_bytes 8, row 1 column
      // 9 goes to byte 9, bit 1.
      const int byte = r * row_bytes + c / 8, bit = c % 8;
      if (bits == 1) {
        // The sign bit is tested rather than v >= 0, because -0.0f must pack as 0 here.
        if (!std::signbit(v)) out[byte] |= static_cast<uint8_t>(1 << bit);
      } else {
        // A value equal to a threshold belongs to the upper code. Unlike the 1-bit rule this one
        // compares, so -0.0f counts as >= 0 and gets code 2.
        const int code = v >= 0.5f ? 3 : v >= 0.0f ? 2 : v >= -0.5f ? 1 : 0;
        if (code & 1) out[byte] |= static_cast<uint8_t>(1 << bit);
        if (code & 2) out[plane + byte] |= static_cast<uint8_t>(1 << bit);
      }
    }
  return out;
}

TEST(BinaryLayer, BinaryQuantizePacksRowsAndPlanes) {
  constexpr int kRows = 2, kCols = 10;
  std::vector<float> x(kRows * kCols);
  // The seven repeating values run from -1.0 to 1.22 in steps of 0.37 and reach all four codes,
  // for example -1.0, -0.26, 0.11 and 0.85.
  for (int i = 0; i < kRows * kCols; ++i) x[i] = 0.37f * static_cast<float>(i % 7) - 1.0f + (i == 5 ? -0.0f : 0.0f);
  // Negative zero is where the two packings differ: bit 0 in the 1-bit output, code 2 in the 2-bit
  // one.
  x[3] = -0.0f;
  for (int bits : {1, 2}) {
    SCOPED_TRACE(bits);
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    const int in = b.tensor({kRows, kCols}, DATATYPE_FLOAT32, x);
    // Planes are stacked along axis 0, so 2 bits double the rows: rows 0 and 1 hold the low bits,
    // rows 2 and 3 the high bits. Aligning axis 1 to 64 bits makes a 10-bit row take 8 bytes.
    const int out = b.binary_tensor({kRows * bits, kCols}, {8, 64}, bits == 1 ? DATATYPE_1BIT : DATATYPE_2BIT, nullptr,
                                    TENSOR_FLAG_NO_STORAGE);
    b.layer(vokb::make_record(binaryquantize_new, 0u, static_cast<uint32_t>(bits)), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    revnet::RevNet<V2P1> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const BinaryTensor_V2P1* y = reinterpret_cast<const BinaryTensor_V2P1*>(net.tensor(out));
    const auto* q = reinterpret_cast<const BinaryQuantize_V2P1*>(net.layer(0));
    // The layer packs in runs along the aligned axis: one run of 10 values for each of the 2 input
    // rows, whatever the bit count.
    EXPECT_EQ(q->aligned_axis, 1u);
    EXPECT_EQ(q->inner_count, static_cast<uint32_t>(kCols));
    EXPECT_EQ(q->outer_count, static_cast<uint32_t>(kRows));
    const std::vector<uint8_t> want = ref_pack(x, kRows, kCols, bits, 8, bits == 2 ? kRows * 8 : 0);
    const uint8_t* p = static_cast<const uint8_t*>(y->data);
    for (size_t i = 0; i < want.size(); ++i) {
      // Ten columns reach two bytes of each 8-byte row. The six spare bits of the second byte are
      // still compared, so they must come out zero.
      if (i % 8 >= 2) continue;  // row padding bytes are not written
      EXPECT_EQ(p[i], want[i]) << "byte " << i;
    }
  }
}

TEST(BinaryLayer, BinaryQuantizeRefusals) {
  struct Case {
    const char* what;
    uint32_t bitsize;
    std::vector<int32_t> out_dims;
    bool binary_out;
    const char* log;
  };
  // Each case breaks one rule and keeps the others, so the logged assertion names the rule under
  // test. Bitsize 3, for example, gets 6 output rows = 2 * 3, which leaves the row check nothing
  // to object to.
  const Case cases[] = {
      {"bitsize 3", 3, {6, 4}, true, "assert(binaryquantize->bitsize > 0 && binaryquantize->bitsize <= MAX_BITSIZE) FAILED\n"},
      {"plain output", 1, {2, 4}, false, "assert(out->flags & TENSOR_FLAG_BINARY_TENSOR) FAILED\n"},
      {"dims[0]", 2, {2, 4}, true, "assert(in->dims[0] * binaryquantize->bitsize == out->dims[0]) FAILED\n"},
      {"dims[1]", 1, {2, 5}, true, "assert(in->dims[d] == out->dims[d]) FAILED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    const int in = b.tensor({2, 4}, DATATYPE_FLOAT32, std::vector<float>(8, 1.0f));
    const int out = c.binary_out ? b.binary_tensor(c.out_dims, {8, 64}, DATATYPE_1BIT, nullptr)
                                 : b.tensor(c.out_dims, DATATYPE_FLOAT32, std::vector<float>(8, 0.0f));
    b.layer(vokb::make_record(binaryquantize_new, 0u, c.bitsize), {in}, {out});
    b.inputs({in});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(1 << 14);
    Network_V2P1* net = V2P1::load(blob);
    ASSERT_NE(net, nullptr);
    // The buffer is declared as 2048 words of 64 bits, which is the 1 << 14 bytes passed to
    // set_scratch and also keeps it 8-byte aligned.
    std::vector<uint64_t> scratch(1 << 11);
    ASSERT_TRUE(V2P1::set_scratch(net, scratch.data(), 1 << 14));
    V2P1::init(net);
    Layer_V2P1* l = V2P1::layer(net, 0);
    // The network has already been initialized once; init is called again on the layer itself to
    // read its own return code. Forward must then fail too, so a refused layer cannot run on
    // settings it rejected.
    EXPECT_EQ(l->init(l), 1);
    EXPECT_TRUE(log.has("Quill", c.log)) << log.dump();
    EXPECT_EQ(l->forward(l), 1);
  }
}

// y = W x over K_filled = 100 positions (K = 128): W bits w ↦ ±1, x codes c ↦ (2c − 3), times
// the two scales / 8, plus the bias. The padding bits are chosen to add nothing (weights 0,
// both activation planes 1).
TEST(BinaryLayer, BinaryIpMatchesTheSignedDotProduct) {
  constexpr int M = 3, N = 2, Kf = 100, K = 128;
  std::mt19937 rng(7);
  std::vector<int> w(M * Kf), c(N * Kf);
  for (int& v : w) v = static_cast<int>(rng() & 1);
  for (int& v : c) v = static_cast<int>(rng() & 3);
  // One row takes K / 8 = 16 bytes including padding: 48 bytes for three weight rows, 64 for two
  // planes of two input rows.
  std::vector<uint8_t> wbits(M * K / 8, 0), xbits(2 * N * K / 8, 0);
  for (int m = 0; m < M; ++m)
    for (int k = 0; k < Kf; ++k)
      if (w[m * Kf + k]) wbits[m * K / 8 + k / 8] |= static_cast<uint8_t>(1 << (k % 8));
  for (int n = 0; n < N; ++n)
    for (int k = 0; k < K; ++k) {
      // Weight bits past position 99 stay 0, so code 3 there makes both planes differ from them. A
      // matching bit is what adds to the count, so the 28 padded positions add nothing and the
      // reference can sum over Kf alone.
      const int code = k < Kf ? c[n * Kf + k] : 3;
      const int at = n * K / 8 + k / 8;
      if (code & 1) xbits[at] |= static_cast<uint8_t>(1 << (k % 8));
      // The high plane begins after all rows of the low one, N * K / 8 = 32 bytes on, not after
      // each row.
      if (code & 2) xbits[N * K / 8 + at] |= static_cast<uint8_t>(1 << (k % 8));
    }
  const std::vector<float> bias = {0.5f, -1.0f, 2.0f};
  vokb::NetBuilder b(vokb::Revision::kV2P1);
  // The shape gives the 100 filled positions; the alignment of 64 on the last axis is what
  // stretches each row to the 128 bits laid out above.
  const int x = b.binary_tensor({2, N, Kf}, {1, 64, 64}, DATATYPE_2BIT, xbits.data());
  const int wt = b.binary_tensor({M, Kf}, {1, 64}, DATATYPE_1BIT, wbits.data());
  const int bt = b.tensor({M}, DATATYPE_FLOAT32, bias);
  const int y = b.planned({1, N, M}, DATATYPE_FLOAT32);
  b.layer(vokb::make_record(binaryip_new_v2p1, 0u), {x, wt, bt}, {y});
  b.inputs({x});
  b.outputs({y});
  revnet::RevNet<V2P1> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  const float* out = static_cast<const float*>(net.tensor(y)->data);
  // The factor 2.0 is the 1-bit scale and the square root, about 1.789, the 2-bit one; with the
  // division by 8 the product is about 0.447.
  const double s = 2.0 * std::sqrt(3.0 * (1.0 / 15.0 + 1.0)) / 8.0;  // scales of 1 and 2 bits
  for (int n = 0; n < N; ++n)
    for (int m = 0; m < M; ++m) {
      double dot = 0;
      // Codes 0 to 3 map to -3, -1, 1 and 3, so a zero weight bit against code 0 adds +3.
      for (int k = 0; k < Kf; ++k) dot += (w[m * Kf + k] ? 1 : -1) * (2 * c[n * Kf + k] - 3);
      EXPECT_NEAR(out[n * M + m], s * dot + bias[m], 1e-4) << n << "," << m;
    }
}

TEST(BinaryLayer, BinaryIpOfA1BitInputLeavesOnlyTheBias) {
  vokb::NetBuilder b(vokb::Revision::kV2P1);
  std::vector<uint8_t> bits(64, 0x5A);
  const int x = b.binary_tensor({1, 2, 64}, {1, 64, 64}, DATATYPE_1BIT, bits.data());
  const int wt = b.binary_tensor({2, 64}, {1, 64}, DATATYPE_1BIT, bits.data());
  const int bt = b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>{1.0f, 2.0f});
  // The output starts with known values because this test depends on what was there before: the
  // product step writes nothing, then the bias 1, 2 is added to each row in place, turning 10, 20,
  // 30, 40 into 11, 22, 31, 42.
  const int y = b.tensor({1, 2, 2}, DATATYPE_FLOAT32, std::vector<float>{10, 20, 30, 40});
  b.layer(vokb::make_record(binaryip_new_v2p1, 0u), {x, wt, bt}, {y});
  b.inputs({x});
  b.outputs({y});
  revnet::RevNet<V2P1> net(b);
  ASSERT_TRUE(net.ok());
  LogCapture log;
  // The pass still reports success: the unsupported bit count shows only in the log, not in the
  // return value.
  ASSERT_EQ(net.pass(), 0);
  EXPECT_TRUE(log.has("Quill", "assert(0) FAILED\n")) << log.dump();
  const float* out = static_cast<const float*>(net.tensor(y)->data);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{11, 22, 31, 42}));
}

// ---- BinaryConv2d ----

// A 2-bit input [2, C, H, W] (plane 0 the low code bits, plane 1 the high ones) with rows of
// W bits and channels 64 bits apart, from codes[c][h][w].
struct ConvInput {
  int C, H, W;
  std::vector<int> codes;
  int code(int c, int h, int w) const { return codes[(c * H + h) * W + w]; }
  std::vector<uint8_t> bits() const {
    // Each channel gets one 64-bit word per plane, so H * W must not exceed 64; the 6 x 6 input
    // uses 36 bits.
    std::vector<uint8_t> out(2 * C * 8, 0);
    for (int c = 0; c < C; ++c)
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
          for (int p = 0; p < 2; ++p)
            if ((code(c, h, w) >> p) & 1) {
              // Rows follow each other without gaps inside a channel's word. With C = 4 and W = 6,
              // plane 1, channel 2, row 1, column 3 is bit 6 * 64 + 6 + 3 = 393, that is byte 49,
              // bit 1.
              const int bit = (p * C + c) * 64 + h * W + w;
              out[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
            }
    return out;
  }
};

struct ConvCase {
  const char* what;
  int kh, kw, sh, sw, dh, dw;
  bool im2col, bias, trans_c;
};

// out[m][oh][ow] = s * sum over (c, r, j) of w(m, (c kh + r) kw + j) * (2 code - 3), + bias[m].
TEST(BinaryLayer, BinaryConv2dMatchesAPlainConvolution) {
  // The kernels cover a patch that fills its 64-bit word exactly (4 * 4 * 4 = 64) and patches that
  // leave padding (16 and 24 bits), each with and without the im2col path's extra tensor across
  // the set.
  const ConvCase cases[] = {{"direct 4x4", 4, 4, 1, 1, 1, 1, false, false, false},
                            {"direct strided dilated", 2, 2, 2, 1, 2, 2, false, false, true},
                            {"im2col 4x4 with bias", 4, 4, 1, 1, 1, 1, true, true, false},
                            {"im2col 3x2 trans-c", 3, 2, 1, 2, 1, 1, true, false, true}};
  constexpr int C = 4, H = 6, W = 6, M = 3;
  std::mt19937 rng(11);
  ConvInput in{C, H, W, std::vector<int>(C * H * W)};
  for (int& v : in.codes) v = static_cast<int>(rng() & 3);
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int Kf = C * c.kh * c.kw, K = (Kf + 63) / 64 * 64;
    // No padding is applied, so a dilated kernel must fit inside the input. The second case gives
    // (6 - 2 - 1) / 2 + 1 = 2 rows and 3 / 1 + 1 = 4 columns.
    const int oh = (H - c.dh * (c.kh - 1) - 1) / c.sh + 1, ow = (W - c.dw * (c.kw - 1) - 1) / c.sw + 1;
    std::vector<int> w(M * Kf);
    for (int& v : w) v = static_cast<int>(rng() & 1);
    std::vector<uint8_t> wbits(M * K / 8, 0);
    for (int m = 0; m < M; ++m)
      for (int k = 0; k < Kf; ++k)
        if (w[m * Kf + k]) wbits[m * K / 8 + k / 8] |= static_cast<uint8_t>(1 << (k % 8));
    const std::vector<float> bias = {0.25f, -2.0f, 1.0f};
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    const std::vector<uint8_t> xbits = in.bits();
    // The 64-bit alignment sits on the H axis, so a whole H x W channel is padded as one run and
    // its rows stay packed W bits apart, as ConvInput::bits() lays them out.
    const int x = b.binary_tensor({2, C, H, W}, {1, 1, 64, 1}, DATATYPE_2BIT, xbits.data());
    const int wt = b.binary_tensor({M, Kf}, {1, 64}, DATATYPE_1BIT, wbits.data());
    const int bt = b.tensor({M}, DATATYPE_FLOAT32, bias);
    // Room for the unrolled patches: one row of Kf bits for each output position, in two planes.
    // It is built in every case but takes part only when listed as an input.
    const int col = b.binary_tensor({2 * oh * ow, Kf}, {1, 64}, DATATYPE_2BIT, nullptr, TENSOR_FLAG_NO_STORAGE);
    const int y = b.planned({1, M, oh, ow}, DATATYPE_FLOAT32);
    const int32_t kernel[] = {c.kh, c.kw}, strides[] = {c.sh, c.sw}, dil[] = {c.dh, c.dw}, pads[] = {0, 0, 0, 0};
    // Input order matters: the bias comes before the patch tensor, which is therefore fourth with
    // a bias and third without one.
    std::vector<int> ins = {x, wt};
    if (c.bias) ins.push_back(bt);
    if (c.im2col) ins.push_back(col);
    b.layer(vokb::make_record(binaryconv2d_new_v2p1, c.trans_c ? BINARY_FLAG_TRANS_C : 0u, kernel, strides, dil, pads),
            ins, {y});
    b.inputs({x});
    b.outputs({y});
    // The four cases map to four different names; a new case needs its own, or it would overwrite
    // an existing seed.
    if (c.im2col) maybe_write_seed(b, c.bias ? "binary_conv2d_im2col" : "binary_conv2d_im2col_trans_c");
    else maybe_write_seed(b, c.trans_c ? "binary_conv2d_direct_dilated" : "binary_conv2d_direct");
    revnet::RevNet<V2P1> net(b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const float* out = static_cast<const float*>(net.tensor(y)->data);
    const double s = 2.0 * std::sqrt(3.0 * (1.0 / 15.0 + 1.0)) / 8.0;
    const int N = oh * ow;
    for (int m = 0; m < M; ++m)
      for (int i = 0; i < oh; ++i)
        for (int j = 0; j < ow; ++j) {
          double dot = 0;
          for (int ch = 0; ch < C; ++ch)
            for (int r = 0; r < c.kh; ++r)
              for (int t = 0; t < c.kw; ++t)
                dot += (w[m * Kf + (ch * c.kh + r) * c.kw + t] ? 1 : -1) *
                       (2 * in.code(ch, i * c.sh + r * c.dh, j * c.sw + t * c.dw) - 3);
          // Positions past K_filled hold 0 weight bits against 0 patch bits: each adds 2 + 4.
          const double pad_bits = 6.0 * (K - Kf);
          // The padding term is part of the expected result, scaled like the rest: the 2 x 2
          // kernel has 64 - 16 = 48 spare positions and so adds 288 before scaling, the 4 x 4
          // kernel none.
          const double want = s * (dot + pad_bits) + (c.bias ? bias[m] : 0.0);
          const int n = i * ow + j;
          // The flag changes the order of the data but not the declared shape: with M = 3 and N =
          // 8, m = 1 and n = 5 is element 16 with channels last and 13 with channels first.
          EXPECT_NEAR(out[c.trans_c ? n * M + m : m * N + n], want, 1e-4) << m << " " << i << " " << j;
        }
  }
}

TEST(BinaryLayer, BinaryConv2dRefusesKernelsItsRowBufferCannotHold) {
  struct Case {
    const char* what;
    int C, kh, kw, dw, wcols;
    int32_t init;
    const char* log;
  };
  // The first two cases bracket the width limit: the last of 11 columns lies at offset 30 with
  // dilation 3, which is accepted, and at 40 with dilation 4, which is refused. With dilation 0
  // that offset stays 0 for any width, so dilation needs a check of its own, made before the
  // columns are walked.
  const Case cases[] = {
      {"width 11 dilation 3", 1, 1, 11, 3, 11, 0, nullptr},
      {"width 11 dilation 4", 1, 1, 11, 4, 11, 1,
       "assert((offset - conv->dilation_w) < BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION) FAILED\n"},
      {"31 channels of 4 x 4", 31, 4, 4, 1, 496, 1, "assert(im_c * kernel_h * kernel_w <= MAX_COL_SIZE) FAILED\n"},
      {"weights wider than the buffer", 1, 1, 2, 1, 600, 1, "assert(filled_bits <= MAX_COL_SIZE) FAILED\n"},
      // Found by the fuzzer: init looped over all 2^31 kernel columns before refusing.
      {"dilation 0 with a huge kernel width", 1, 1, 0x7FFFFFFF, 0, 11, 1, "assert(dilation_h > 0 && dilation_w > 0) FAILED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    // At 48 columns the input is wider than either dilated kernel (31 and 41), so the layer's own
    // buffer limit decides those cases, not the image size.
    const int H = 6, W = 48;
    std::vector<uint8_t> zeros(4096, 0);
    const int x = b.binary_tensor({2, c.C, H, W}, {1, 1, 64, 1}, DATATYPE_2BIT, zeros.data());
    const int wt = b.binary_tensor({2, c.wcols}, {1, 64}, DATATYPE_1BIT, zeros.data());
    const int y = b.tensor({1, 2, 4, 4}, DATATYPE_FLOAT32, std::vector<float>(32, 0.0f));
    const int32_t kernel[] = {c.kh, c.kw}, strides[] = {1, 1}, dil[] = {1, c.dw}, pads[] = {0, 0, 0, 0};
    b.layer(vokb::make_record(binaryconv2d_new_v2p1, 0u, kernel, strides, dil, pads), {x, wt}, {y});
    b.inputs({x});
    b.outputs({y});
    std::vector<uint8_t> blob = b.assemble(1 << 14);
    Network_V2P1* net = V2P1::load(blob);
    ASSERT_NE(net, nullptr);
    std::vector<uint64_t> scratch(1 << 11);
    ASSERT_TRUE(V2P1::set_scratch(net, scratch.data(), 1 << 14));
    V2P1::init(net);
    Layer_V2P1* l = V2P1::layer(net, 0);
    EXPECT_EQ(l->init(l), c.init);
    if (c.log) {
      EXPECT_TRUE(log.has("Quill", c.log)) << log.dump();
    }
    // Only refused layers are run. The accepted kernel would produce 6 x 18 positions here, while
    // y holds 4 x 4, so this setup is fit for testing init alone.
    if (c.init != 0) {
      EXPECT_EQ(l->forward(l), 1) << "a refused layer's forward fails";
    }
  }
}

// ---- BinaryConcat ----

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Steps of 37, taken modulo 256, do not repeat within 256 bytes, so a byte copied from the wrong
  // place shows up in the comparison.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 37 * i);
  return v;
}

// 1-bit [2, 1, 8] and [2, 2, 8] along axis 1 (one byte per step): output rows interleave
// A's one byte and B's two bytes per outer index.
TEST(BinaryLayer, BinaryConcatJoinsRunsAlongAByteAlignedAxis) {
  const std::vector<uint8_t> a = pattern(2, 1), bb = pattern(4, 100);
  vokb::NetBuilder b(vokb::Revision::kV2P1);
  const int ta = b.binary_tensor({2, 1, 8}, {1, 1, 8}, DATATYPE_1BIT, a.data());
  const int tb = b.binary_tensor({2, 2, 8}, {1, 1, 8}, DATATYPE_1BIT, bb.data());
  const int out = b.binary_tensor({2, 3, 8}, {1, 1, 8}, DATATYPE_1BIT, nullptr, TENSOR_FLAG_NO_STORAGE);
  // The last record argument is the join axis. Each step along axis 1 is 8 bits, so whole bytes
  // can be copied: one from A, then two from B, for each of the two outer indices.
  b.layer(vokb::make_record(binaryconcat_new_v2p1, 0u, 1u), {ta, tb}, {out});
  b.inputs({ta});
  b.outputs({out});
  maybe_write_seed(b, "binary_concat");
  revnet::RevNet<V2P1> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  const BinaryTensor_V2P1* y = reinterpret_cast<const BinaryTensor_V2P1*>(net.tensor(out));
  EXPECT_EQ(y->dims[1], 3);
  const uint8_t* p = static_cast<const uint8_t*>(y->data);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 6), (std::vector<uint8_t>{a[0], bb[0], bb[1], a[1], bb[2], bb[3]}));
}

// 2-bit along axis 0: plane 0 halves joined into the output's plane 0, plane 1 halves into
// its plane 1.
TEST(BinaryLayer, BinaryConcatOf2BitTensorsJoinsEachPlane) {
  // Copying the inputs whole, one after the other, would put A's high plane into the output's low
  // plane. Each output plane has 3 rows instead: two from A and one from B.
  const std::vector<uint8_t> a = pattern(4, 3), bb = pattern(2, 50);  // [4, 8]: 2 rows a plane; [2, 8]: 1
  vokb::NetBuilder b(vokb::Revision::kV2P1);
  const int ta = b.binary_tensor({4, 8}, {1, 8}, DATATYPE_2BIT, a.data());
  const int tb = b.binary_tensor({2, 8}, {1, 8}, DATATYPE_2BIT, bb.data());
  const int out = b.binary_tensor({6, 8}, {1, 8}, DATATYPE_2BIT, nullptr, TENSOR_FLAG_NO_STORAGE);
  b.layer(vokb::make_record(binaryconcat_new_v2p1, 0u, 0u), {ta, tb}, {out});
  b.inputs({ta});
  b.outputs({out});
  revnet::RevNet<V2P1> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  const uint8_t* p = static_cast<const uint8_t*>(reinterpret_cast<const BinaryTensor_V2P1*>(net.tensor(out))->data);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 6), (std::vector<uint8_t>{a[0], a[1], bb[0], a[2], a[3], bb[1]}));
}

TEST(BinaryLayer, BinaryConcatRefusals) {
  struct Case {
    const char* what;
    std::vector<int32_t> b_dims, b_align;
    bool b_plain;
    const char* log;
  };
  // The join is along axis 0, so row counts may differ but the other dimension and the alignments
  // must agree. In the mismatch messages the offending input's value comes first and the first
  // input's second.
  const Case cases[] = {
      {"plain input", {2, 8}, {1, 8}, true, "assert(tensor->flags & TENSOR_FLAG_BINARY_TENSOR) FAILED\n"},
      {"dims", {3, 16}, {1, 8}, false, "Dim mismatch 16 <=> 8\n"},
      {"alignments", {3, 8}, {1, 16}, false, "Align mismatch 16 <=> 8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    std::vector<uint8_t> zeros(64, 0);
    const int ta = b.binary_tensor({2, 8}, {1, 8}, DATATYPE_1BIT, zeros.data());
    const int tb = c.b_plain ? b.tensor(c.b_dims, DATATYPE_FLOAT32, std::vector<float>(16, 0.0f))
                             : b.binary_tensor(c.b_dims, c.b_align, DATATYPE_1BIT, zeros.data());
    const int out = b.binary_tensor({5, 8}, {1, 8}, DATATYPE_1BIT, zeros.data());
    b.layer(vokb::make_record(binaryconcat_new_v2p1, 0u, 0u), {ta, tb}, {out});
    b.inputs({ta});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(1 << 14);
    Network_V2P1* net = V2P1::load(blob);
    ASSERT_NE(net, nullptr);
    std::vector<uint64_t> scratch(1 << 11);
    ASSERT_TRUE(V2P1::set_scratch(net, scratch.data(), 1 << 14));
    V2P1::init(net);
    Layer_V2P1* l = V2P1::layer(net, 0);
    EXPECT_EQ(l->init(l), 1);
    EXPECT_TRUE(log.has("Quill", c.log)) << log.dump();
    EXPECT_EQ(l->forward(l), 1);
  }
  {  // 1-bit along axis 1 of [2, 8]: a stride of one bit
    // The refusal depends on the step along the axis, not on the lengths: both inputs are a full
    // byte wide, yet one step of axis 1 is a single bit. Only the message is checked here.
    LogCapture log;
    vokb::NetBuilder b(vokb::Revision::kV2P1);
    std::vector<uint8_t> zeros(64, 0);
    const int ta = b.binary_tensor({2, 8}, {1, 8}, DATATYPE_1BIT, zeros.data());
    const int out = b.binary_tensor({2, 16}, {1, 8}, DATATYPE_1BIT, nullptr, TENSOR_FLAG_NO_STORAGE);
    b.layer(vokb::make_record(binaryconcat_new_v2p1, 0u, 1u), {ta, ta}, {out});
    b.inputs({ta});
    b.outputs({out});
    std::vector<uint8_t> blob = b.assemble(1 << 14);
    Network_V2P1* net = V2P1::load(blob);
    ASSERT_NE(net, nullptr);
    std::vector<uint64_t> scratch(1 << 11);
    ASSERT_TRUE(V2P1::set_scratch(net, scratch.data(), 1 << 14));
    V2P1::init(net);
    EXPECT_TRUE(log.has("Quill", "The axis to do concat should be byte-aligned!\n")) << log.dump();
  }
}

TEST(BinaryLayer, CurrentRevisionHasNoBinaryTypes) {
  const LayerEntry* cur = nullptr;
  const LayerEntry_V2P1* v21 = nullptr;
  // Each table has its own length, so a lookup must pair a table with the count returned for it.
  const int32_t nc = layer_get_all_loaders(&cur), nv = layer_get_all_loaders_v2p1(&v21);
  for (uint32_t t : {kLayerTypeBinaryQuantize, kLayerTypeBinaryConv2d, kLayerTypeBinaryIp, kLayerTypeBinaryConcat}) {
    // Both directions matter: the current table must not know these types, and the 2.1 table must
    // still find them, or networks of that revision could not load their binary layers.
    EXPECT_EQ(layer_find_loader(t, cur, nc), nullptr) << t;
    EXPECT_NE(layer_find_loader_v2p1(t, v21, nv), nullptr) << t;
  }
}

// Quantize then multiply: float [1, 2, 70] → 2-bit [2, 2, 70] → BinaryIp with 1-bit [3, 70]
// weights (rows aligned to 64 bits, so each packed row is one run).
TEST(BinaryLayer, QuantizeThenIpRunsAsAChain) {
  vokb::NetBuilder b(vokb::Revision::kV2P1);
  std::vector<float> xf(140);
  for (int i = 0; i < 140; ++i) xf[i] = std::sin(0.3 * i);
  // Rows of 70 bits are padded to 128, hence 16 bytes each. The pattern fills the padding bits
  // too, which would shift the products, but this test checks only that the chain runs and not the
  // numbers.
  std::vector<uint8_t> wbits(3 * 16, 0xA5);
  const int x = b.tensor({1, 2, 70}, DATATYPE_FLOAT32, xf);
  const int q = b.binary_tensor({2, 2, 70}, {8, 64, 64}, DATATYPE_2BIT, nullptr, TENSOR_FLAG_NO_STORAGE);
  const int w = b.binary_tensor({3, 70}, {1, 64}, DATATYPE_1BIT, wbits.data());
  const int y = b.planned({1, 2, 3}, DATATYPE_FLOAT32);
  // The quantizer is added first because its output q is the input of the product layer and must
  // be filled before that one runs.
  b.layer(vokb::make_record(binaryquantize_new, 0u, 2u), {x}, {q});
  b.layer(vokb::make_record(binaryip_new_v2p1, 0u), {q, w}, {y});
  b.inputs({x});
  b.outputs({y});
  std::vector<uint8_t> blob = b.finish();
  ASSERT_FALSE(blob.empty()) << b.error();
  revnet::RevNet<V2P1> net(b);
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.pass(), 0);
  // The layout matches the seeds of maybe_write_seed: one revision byte, then the network, under
  // the same size limit.
  if (const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS")) {  // a seed of the network_load target
    ASSERT_LT(blob.size() + 1, 8192u);
    std::ofstream f(std::string(dir) + "/binary_quantize_ip", std::ios::binary);
    f.put(1);  // revision 2.1
    f.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    ASSERT_TRUE(f.good());
  }
}

}  // namespace
