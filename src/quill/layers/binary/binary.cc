// Binary layers of revision 2.1: BinaryQuantize and BinaryIp constructors, loaders, inits and
// forwards, and the exported packing and XNOR product functions. The arithmetic is
// binary_core.h; the adapters here check every run, row and plane against the tensors' own
// data bytes (init refuses what does not fit, the forwards check again before touching data).
#include "quill/layers/binary/binary.h"

#include <cstdint>
#include <cstring>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/binary/binary_core.h"

namespace {

using layer_record::new_record;

// Gives null both for a missing tensor and for one without the binary flag, so callers cover the
// two cases with one null test. The cast relies on the flag: a tensor that carries it must really
// be stored as a BinaryTensor_V2P1 record.
BinaryTensor_V2P1* as_binary(Tensor_V2P1* t) {
  return t && IS_BINARY_TENSOR(t) ? reinterpret_cast<BinaryTensor_V2P1*>(t) : nullptr;
}

// 0 stands for a missing tensor and for any data type other than the two packed ones, so a caller
// that compares the result with 1 or 2 refuses both cases without a separate null test.
int32_t bits_of(const BinaryTensor_V2P1* t) {
  if (!t) return 0;
  if (t->data_type == DATATYPE_1BIT) return 1;
  if (t->data_type == DATATYPE_2BIT) return 2;
  return 0;
}

uint64_t bytes_of(const BinaryTensor_V2P1* t) { return binarytensor_bytes_u64_v2p1(t); }

// A bit-packed tensor's plane size: dims[0] / 2 rows of strides[0] bits.
uint64_t plane_bytes(const BinaryTensor_V2P1* t) {
  // dims[0] counts the rows of both planes, hence the halving: dims[0] = 4 with strides[0] = 1024
  // bits gives 2 * 1024 / 8 = 256 bytes from the low plane to the high one. Negative values are
  // turned away before the unsigned casts would make them huge.
  if (t->dims[0] < 0 || t->strides[0] < 0) return 0;
  return static_cast<uint64_t>(t->dims[0] / 2) * static_cast<uint64_t>(t->strides[0]) / 8;
}

// ---- BinaryQuantize ----

struct QuantizePlan {
  binary_core::Runs runs;
  uint64_t plane = 0;  // bytes from the low plane to the high plane (2 bits)
};

// The runs of a quantize call and whether they fit: in float, out bit-packed with the
// matching shape, every run (and its high-plane twin) inside the output's data bytes. The
// checks the format names are logged with its own texts.
bool quantize_plan(const BinaryQuantize_V2P1* q, const Tensor_V2P1* in, const BinaryTensor_V2P1* out, bool log,
                   QuantizePlan* plan) {
  // With log set, a check goes through the assert macro and its text is reported; without it the
  // bare condition is returned. Init and forward can so share the same rules while the forward
  // stays quiet about them.
  const auto check = [log](bool ok, const char* text) { return log ? QUILL_ASSERT_TEXT(ok, text) : ok; };
  const uint32_t bits = q->bitsize;
  bool ok = check(out->elem_size == 1, "out->elem_size == 1");
  // The check stands left of `&& ok` so that it still runs, and logs, after an earlier one has
  // failed. The return that follows must come before the loops below, which index dims by
  // in->ndim.
  ok = check(in->ndim == out->ndim, "in->ndim == out->ndim") && ok;
  if (!ok || in->ndim < 1 || in->ndim > MAX_NDIM) return false;
  // The output's first extent holds the bit planes: an input of [3, 100] with bitsize 2 needs an
  // output whose dims[0] is 6. The product is formed in 64 bits so that a large extent cannot wrap
  // into a false match.
  ok = check(static_cast<int64_t>(in->dims[0]) * bits == out->dims[0], "in->dims[0] * binaryquantize->bitsize == out->dims[0]");
  ok = check(in->zero == 0, "in->zero == 0") && ok;
  for (int32_t d = 1; d < in->ndim; ++d) ok = check(in->dims[d] == out->dims[d], "in->dims[d] == out->dims[d]") && ok;
  if (!ok || in->data_type != DATATYPE_FLOAT32) return false;
  for (int32_t d = 0; d < in->ndim; ++d)
    if (out->strides[d] < 0 || out->alignments[d] < 1) return false;
  plan->runs = binary_core::runs_of(in->ndim, in->dims, out->alignments);
  // The forward reads its floats at r * inner for each run r, so the runs together must cover
  // exactly num_elems floats; otherwise the source pointer would leave the input or part of it
  // would be skipped.
  if (plan->runs.inner * plan->runs.outer != static_cast<uint64_t>(in->num_elems)) return false;
  // The input's dims[0] is already half of the output's when bitsize is 2, so no halving is needed
  // here: 3 rows of 128 bits put the high plane 48 bytes after the low one. One bit has a single
  // plane and offset 0.
  plan->plane = bits == 2 ? static_cast<uint64_t>(in->dims[0]) * static_cast<uint64_t>(out->strides[0]) / 8 : 0;
  // An empty tensor fits trivially, and it has to leave here because outer - 1 below would wrap
  // around for outer = 0.
  if (plan->runs.outer == 0 || plan->runs.inner == 0) return true;
  // Just the last run is tested, on behalf of all the runs before it; this leans on the strides
  // having been found non-negative above. Adding the plane offset tests the high-plane twin, which
  // lies further out than the low one.
  const uint64_t last = binary_core::run_byte(plan->runs.outer - 1, plan->runs.axis, in->dims, out->strides);
  return plan->plane + last + binary_core::packed_bytes(plan->runs.inner) <= bytes_of(out);
}

// Settles the output's shape first, then plans the runs against that shape, and stores the plan's
// axis and counts in the record. The forward does not read those three fields back; it makes its
// own plan from the tensors, so changing them has no effect on the packing here.
int32_t quantize_init_impl(Layer_V2P1* layer) {
  BinaryQuantize_V2P1* q = reinterpret_cast<BinaryQuantize_V2P1*>(layer);
  Tensor_V2P1* in = layer->input;
  BinaryTensor_V2P1* out = as_binary(layer->output);
  layer->forward_count = 0;
  // The three conditions are evaluated before the joint return, so one failing init can report
  // several problems at once. A null input or output fails without a text, since the `&&` stops
  // before the assert.
  const bool bits_ok = QUILL_ASSERT_TEXT(q->bitsize > 0 && q->bitsize <= kBinaryMaxBitsize,
                                         "binaryquantize->bitsize > 0 && binaryquantize->bitsize <= MAX_BITSIZE");
  const bool in_ok = in && QUILL_ASSERT_TEXT(!(in->flags & TENSOR_FLAG_BINARY_TENSOR), "!(in->flags & TENSOR_FLAG_BINARY_TENSOR)");
  const bool out_ok = layer->output && QUILL_ASSERT_TEXT(out != nullptr, "out->flags & TENSOR_FLAG_BINARY_TENSOR");
  if (!bits_ok || !in_ok || !out_ok) return 1;
  out->run_counter = 0;
  // An output without storage takes its shape from the input, [3, 100] becoming [6, 100] for
  // bitsize 2, with strides worked out from its own alignments. If the strides cannot be computed
  // the shape is left as it was, and quantize_plan below decides whether it fits.
  if ((out->flags & TENSOR_FLAG_NO_STORAGE) && in->ndim >= 1 && in->ndim <= MAX_NDIM) {
    int32_t dims[MAX_NDIM] = {0}, strides[MAX_NDIM] = {0};
    for (int32_t d = 0; d < in->ndim; ++d) dims[d] = in->dims[d];
    dims[0] = static_cast<int32_t>(static_cast<int64_t>(in->dims[0]) * q->bitsize);
    if (binarytensor_calculate_strides_v2p1(dims, out->alignments, in->ndim, strides) == 0)
      binarytensor_set_dimension_v2p1(out, in->ndim, dims, strides);
  }
  QuantizePlan plan;
  if (!quantize_plan(q, in, out, true, &plan)) {
    vok_log(kLogError, kTagQuill, "BinaryQuantize[%u]: input and output shapes do not fit\n", layer->index);
    return 1;
  }
  q->aligned_axis = static_cast<uint32_t>(plan.runs.axis);
  q->inner_count = static_cast<uint32_t>(plan.runs.inner);
  q->outer_count = static_cast<uint32_t>(plan.runs.outer);
  return 0;
}

// Plans again on each pass, because data pointers and shapes may differ from what init saw.
// Nothing is written until the plan has been accepted, so a refused call returns 1 with the output
// untouched.
int32_t quantize_forward_impl(Layer_V2P1* layer) {
  const BinaryQuantize_V2P1* q = reinterpret_cast<const BinaryQuantize_V2P1*>(layer);
  const Tensor_V2P1* in = layer->input;
  BinaryTensor_V2P1* out = as_binary(layer->output);
  if (!in || !out || IS_BINARY_TENSOR(in)) return 1;
  QUILL_ASSERT(!IS_INCREMENTAL(layer));
  QuantizePlan plan;
  const float* x = float_data(in);
  uint8_t* y = static_cast<uint8_t*>(out->data);
  if (q->bitsize < 1 || q->bitsize > kBinaryMaxBitsize || !x || !y || !quantize_plan(q, in, out, false, &plan))
    return 1;
  for (uint64_t r = 0; r < plan.runs.outer; ++r) {
    // The source advances densely by inner floats, while the destination offset comes from the
    // output's strides. Alignment padding between packed rows is therefore stepped over and not
    // filled with values from the next row.
    const uint64_t at = binary_core::run_byte(r, plan.runs.axis, in->dims, out->strides);
    const float* src = x + r * plan.runs.inner;
    if (q->bitsize == 1)
      binary_core::pack_1bit(src, plan.runs.inner, y + at, out->thresholds[0]);
    else
      binary_core::pack_2bit(src, plan.runs.inner, out->thresholds, y + at + plan.plane, y + at);
  }
  layer_record::count_forward(layer);
  return 0;
}

Layer_V2P1* binaryquantize_read(BlobReader& r, LayerDesc_V2P1* desc) {
  BinaryQuantize_V2P1* q = nullptr;
  // The view is taken for its refusal alone: q is not used afterwards, but a blob that cannot
  // supply the record ends the load before anything is attached.
  if (!r.view_at(0, &q)) return nullptr;
  return layer_attach_v2p1(r, desc, binaryquantize_init, binaryquantize_forward, nullptr);
}

// ---- BinaryIp ----

int32_t ip_init_impl(Layer_V2P1* layer) {
  const BinaryIp_V2P1* ip = reinterpret_cast<const BinaryIp_V2P1*>(layer);
  const BinaryTensor_V2P1* x = as_binary(layer->input);
  Tensor_V2P1* y = layer->output;
  if (!y || !float_view_plain(y)) return 1;
  y->run_counter = 0;
  layer->forward_count = 0;
  const int32_t bits = bits_of(x);
  const BinaryTensor_V2P1* w = ip->weight;
  // The rank must be at least 2 because the first and the last extent play different parts below:
  // dims[0] carries the bit planes and the last one is replaced by the number of weight rows.
  if (!x || bits == 0 || x->ndim < 2 || x->ndim > MAX_NDIM || !w || bits_of(w) != 1 || w->ndim != 2 ||
      y->data_type != DATATYPE_FLOAT32) {
    vok_log(kLogError, kTagQuill, "BinaryIp[%u]: needs a bit-packed input of 2 to 5 dimensions, "
            "1-bit [M, K] weights and a float output\n", layer->index);
    return 1;
  }
  // Shapes an output that has no storage yet: a 2-bit input of [4, 1024] with weights [10, 1024]
  // gives [2, 10]. Dividing by bits drops the planes, since each pair of them yields a single row
  // of floats. An output with storage keeps its own shape.
  if (y->flags & TENSOR_FLAG_NO_STORAGE) {
    int32_t dims[MAX_NDIM] = {0};
    for (int32_t d = 0; d < x->ndim; ++d) dims[d] = x->dims[d];
    dims[0] /= bits;
    dims[x->ndim - 1] = w->dims[0];
    tensor_set_dimension_v2p1(y, x->ndim, dims, nullptr);
  }
  return 0;
}

int32_t ip_forward_impl(Layer_V2P1* layer) {
  const BinaryIp_V2P1* ip = reinterpret_cast<const BinaryIp_V2P1*>(layer);
  const BinaryTensor_V2P1* x = as_binary(layer->input);
  Tensor_V2P1* y = layer->output;
  const BinaryTensor_V2P1* w = ip->weight;
  // The upper limit on the weight's K keeps the rounding below inside int32: 0x7FFFFFC0 + 63 is
  // exactly 0x7FFFFFFF, and one more would overflow.
  if (!x || !y || !w || !float_view_plain(y) || x->ndim < 2 || w->ndim != 2 || w->dims[1] < 0 ||
      w->dims[1] > 0x7FFFFFC0)
    return 1;
  const int32_t M = w->dims[0], N = x->dims[1], K_filled = w->dims[1];
  // Rows are compared in whole 64-bit words, so the row length is rounded up: 100 filled bits give
  // K = 128, and 128 stays 128. K_filled travels along so that the product knows how many bits
  // carry data.
  const int32_t K = (K_filled + 63) / 64 * 64;
  // The flags 1, 1 ask for an input stored one vector per row and for a transposed result: output
  // n holds its M values side by side. The bias loop below indexes c.p by n * m_count + m for that
  // reason, and the two must change together.
  do_gemm_xnor_and_popcount_v2p1((layer->flags & BINARY_FLAG_TRANS_A) != 0, 1, 1, M, N, K, K_filled, bits_of(x), w, x,
                                 y);
  const Tensor_V2P1* bias = ip->bias;
  // The bias holds one value per weight row and is added to each of the N outputs. It is left out
  // when absent, empty or not a plain float view, and also when either buffer is too short for the
  // loops. Negative extents count as 0 so that the unsigned casts stay small.
  if (bias && float_view_plain(bias) && bias->num_elems != 0) {
    const FloatBuf b = float_buf(bias), c = float_buf(y);
    const uint64_t m_count = static_cast<uint64_t>(M < 0 ? 0 : M), n_count = static_cast<uint64_t>(N < 0 ? 0 : N);
    if (b.p && c.p && b.n >= m_count && c.n >= m_count * n_count)
      for (uint64_t n = 0; n < n_count; ++n)
        for (uint64_t m = 0; m < m_count; ++m) c.p[n * m_count + m] += b.p[m];
  }
  layer_record::count_forward(layer);
  return 0;
}

Layer_V2P1* binaryip_read(BlobReader& r, LayerDesc_V2P1* desc) {
  BinaryIp_V2P1* ip = nullptr;
  if (!r.view_at(0, &ip)) return nullptr;
  // The attach comes before the inputs are looked up because they are fetched through the layer it
  // returns. A weight that is not bit-packed becomes null in as_binary, and ip_init_impl then
  // refuses the layer; a third input, if there is one, is the bias.
  Layer_V2P1* l = layer_attach_v2p1(r, desc, binaryip_init_v2p1, binaryip_forward_v2p1, nullptr);
  const uint32_t n = l->inputs ? l->inputs->count : 0;
  QUILL_ASSERT_TEXT(n == 2 || n == 3, "info->inputs->count == 2 || info->inputs->count == 3");
  ip->weight = as_binary(layer_get_input_v2p1(l, 1));
  ip->bias = n == 3 ? layer_get_input_v2p1(l, 2) : nullptr;
  return l;
}

// ---- BinaryConv2d ----

// What a patch walk needs, proved against the layer and the input by conv_geometry.
struct ConvGeom {
  // B is the raw first extent and so counts both planes of a 2-bit input: one image gives B = 2. C
  // is the channel count.
  uint64_t B = 0, C = 0;
  uint64_t batch_st = 0, chan_st = 0, row_st = 0;  // bits
  int32_t bits = 0;
  uint64_t x_bytes = 0;
};

// x as [B, C, H, W] (bit-packed, 4-D, 1 or 2 bits, channel and batch steps whole bytes) and a
// kernel whose patch rows fit the row buffer; the format's checks logged with its texts.
bool conv_geometry(const BinaryConv2d_V2P1* cv, const BinaryTensor_V2P1* x, bool log, ConvGeom* g) {
  const auto check = [log](bool ok, const char* text) { return log ? QUILL_ASSERT_TEXT(ok, text) : ok; };
  if (!x || x->ndim != 4 || !x->data) return false;
  g->bits = bits_of(x);
  if (!check(g->bits == 1 || g->bits == 2, "bitsize == 1 || bitsize == 2")) return false;
  if (!check(cv->dilation_h > 0 && cv->dilation_w > 0, "dilation_h > 0 && dilation_w > 0")) return false;
  // The unsigned kernel extents are bounded here, before they are multiplied. A negative value
  // passed to the constructor arrives as a very large one and is refused by the same test.
  if (cv->kernel_h < 1 || cv->kernel_w < 1 || cv->kernel_h > kBinaryMaxColBits || cv->kernel_w > kBinaryMaxKernelSpan)
    return false;
  for (int32_t d = 0; d < 4; ++d)
    if (x->dims[d] < 0 || x->strides[d] < 0) return false;
  g->B = static_cast<uint64_t>(x->dims[0]);
  g->C = static_cast<uint64_t>(x->dims[1]);
  // This product is the length of one patch in bits, which has to fit a plane row of the patch
  // buffer: 64 channels under a 3 x 3 kernel need 576 bits.
  if (!check(g->C * cv->kernel_h * cv->kernel_w <= kBinaryMaxColBits, "im_c * kernel_h * kernel_w <= MAX_COL_SIZE"))
    return false;
  // build_patch cuts each kernel row out of a single loaded 64-bit word, so the distance from the
  // first to the last tap is limited: a width of 3 with dilation 2 spans 4 bits.
  if (static_cast<uint64_t>(cv->kernel_w - 1) * cv->dilation_w >= kBinaryMaxKernelSpan) return false;
  g->batch_st = static_cast<uint64_t>(x->strides[0]);
  g->chan_st = static_cast<uint64_t>(x->strides[1]);
  g->row_st = static_cast<uint64_t>(x->strides[2]);
  // build_patch divides the batch and channel offset by 8 and would lose bits if these steps were
  // not whole bytes. The row step needs no such rule, since rows are addressed by bit within a
  // channel.
  if (g->batch_st % 8 != 0 || g->chan_st % 8 != 0) return false;
  g->x_bytes = bytes_of(x);
  return check(reinterpret_cast<uintptr_t>(x->data) % 8 == 0, "!((uint64_t)plane & 0x07)");
}

// Builds the plane rows of output position (oh, ow) into rows[0] (low) and rows[1] (high),
// each kBinaryColWords * 8 bytes, zeroed first; returns the filled bits. Every word read is
// checked against x's data bytes (a word past them reads as 0).
uint64_t build_patch(const BinaryConv2d_V2P1* cv, const BinaryTensor_V2P1* x, const ConvGeom& g, uint64_t oh,
                     uint64_t ow, uint8_t rows[2][kBinaryColWords * 8]) {
  memset(rows, 0, 2 * kBinaryColWords * 8);
  const uint64_t W = static_cast<uint64_t>(x->dims[3]);
  // The column start is brought back by one image width when it reaches W: with W = 32 and stride
  // 1, ow = 33 starts at column 1. The row start h0 is not changed by this.
  const uint64_t h0 = oh * cv->stride_h;
  uint64_t w0 = ow * cv->stride_w;
  if (W > 0 && w0 >= W) w0 -= W;
  const uint8_t* data = static_cast<const uint8_t*>(x->data);
  for (int32_t p = 0; p < g.bits; ++p) {
    // The planes lie one after the other along the first dimension: with B = 4 and 2 bits, plane 0
    // starts at batch 0 and plane 1 at batch 2.
    const uint64_t batch = static_cast<uint64_t>(p) * g.B / static_cast<uint64_t>(g.bits);
    for (uint64_t c = 0; c < g.C; ++c) {
      const uint64_t chan_byte = (batch * g.batch_st + c * g.chan_st) / 8;
      for (uint64_t r = 0; r < cv->kernel_h; ++r) {
        // b is a bit offset within the channel, split into a 64-bit word and a shift. For h0 = 1,
        // r = 0, a row step of 100 bits and w0 = 5, b is 105: the word starts at byte 8 and is
        // shifted right by 41.
        const uint64_t b = (h0 + r * cv->dilation_h) * g.row_st + w0;
        const uint64_t at = chan_byte + 8 * (b / 64);
        const uint64_t word = at + 8 <= g.x_bytes ? binary_core::load64(data + at) >> (b % 64) : 0;
        // The patch is laid out by channel, then kernel row, then kernel column. With a 3 x 3
        // kernel, channel 1 and row 2 start at bit (1 * 3 + 2) * 3 = 15. The weight rows must use
        // the same order, because the product compares them bit by bit.
        binary_core::put_bits(rows[p], (c * cv->kernel_h + r) * cv->kernel_w,
                              binary_core::taps_of(word, cv->kernel_w, cv->dilation_w), cv->kernel_w);
      }
    }
  }
  return g.C * cv->kernel_h * cv->kernel_w;
}

// The product's operands: M weight rows of K bits (K = K_filled rounded up to 64, at most the
// row buffer), all inside the weight's data.
struct ConvProduct {
  uint64_t M = 0, K = 0, K_filled = 0;
};
// Describes the weight matrix for both forwards. For 64 rows of 576 bits K stays 576, a row takes
// 72 bytes and the weight must own 4608. Testing that once here lets the direct forward index its
// rows without a check for each.
bool conv_product(const BinaryConv2d_V2P1* cv, bool log, ConvProduct* p) {
  const BinaryTensor_V2P1* w = cv->weight;
  if (!w || bits_of(w) != 1 || !w->data) return false;
  if (!(log ? QUILL_ASSERT_TEXT(w->ndim == 2, "conv->weight->ndim == 2") : w->ndim == 2)) return false;
  if (w->dims[0] < 0 || w->dims[1] < 0) return false;
  p->M = static_cast<uint64_t>(w->dims[0]);
  p->K_filled = static_cast<uint64_t>(w->dims[1]);
  p->K = (p->K_filled + 63) / 64 * 64;
  if (!(log ? QUILL_ASSERT_TEXT(p->K_filled <= kBinaryMaxColBits, "filled_bits <= MAX_COL_SIZE")
            : p->K_filled <= kBinaryMaxColBits))
    return false;
  return p->M * (p->K / 8) <= bytes_of(w);
}

int32_t conv_init_impl(Layer_V2P1* layer) {
  BinaryConv2d_V2P1* cv = reinterpret_cast<BinaryConv2d_V2P1*>(layer);
  const BinaryTensor_V2P1* x = as_binary(layer->input);
  Tensor_V2P1* y = layer->output;
  if (!y || !float_view_plain(y)) return 1;
  y->run_counter = 0;
  layer->forward_count = 0;
  // One mask bit per kernel column at its dilated offset: width 3 with dilation 2 sets bits 0, 2
  // and 4, which is 0x15. build_patch does not read the mask; it passes kernel_w and dilation_w to
  // taps_of.
  cv->tap_mask = 0;
  // At most 32 taps fit the mask; a dilation of 0 (refused below) must not make this loop run
  // over the whole stored kernel width.
  for (uint32_t j = 0; j < cv->kernel_w && j < 32 && j * static_cast<uint64_t>(cv->dilation_w) < 32; ++j)
    cv->tap_mask |= 1u << (j * cv->dilation_w);
  // The test for a zero width is needed because kernel_w - 1 is unsigned and would wrap. The
  // assert after it reports a wide span; the refusal itself comes from conv_geometry further down.
  const uint64_t span = cv->kernel_w > 0 ? static_cast<uint64_t>(cv->kernel_w - 1) * cv->dilation_w : 0;
  QUILL_ASSERT_TEXT(span < kBinaryMaxKernelSpan,
                    "(offset - conv->dilation_w) < BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION");
  ConvGeom g;
  ConvProduct p;
  if (cv->weight && cv->weight->ndim != 2) QUILL_ASSERT_TEXT(false, "w->ndim==2");
  if (!x || !conv_geometry(cv, x, true, &g) || !conv_product(cv, true, &p) || y->data_type != DATATYPE_FLOAT32) {
    vok_log(kLogError, kTagQuill, "BinaryConv2d[%u]: input, weights or kernel cannot be read\n", layer->index);
    return 1;
  }
  const int64_t oh = binary_core::conv_out_size(x->dims[2], cv->kernel_h, cv->stride_h,
                                                static_cast<int64_t>(cv->pad_top) + cv->pad_bottom, cv->dilation_h);
  const int64_t ow = binary_core::conv_out_size(x->dims[3], cv->kernel_w, cv->stride_w,
                                                static_cast<int64_t>(cv->pad_left) + cv->pad_right, cv->dilation_w);
  // Keeps B * oh * ow within int32, which the row count of the column matrix below is cast to.
  // Dividing by B + 1 avoids a division by zero for an empty batch and is slightly stricter than
  // needed: with B = 2 the limit is 715827882 positions.
  if (oh < 1 || ow < 1 || oh * ow > 0x7FFFFFFF / static_cast<int64_t>(g.B + 1)) {
    vok_log(kLogError, kTagQuill, "BinaryConv2d[%u]: output size %lld x %lld\n", layer->index,
            static_cast<long long>(oh), static_cast<long long>(ow));
    return 1;
  }
  if (y->flags & TENSOR_FLAG_NO_STORAGE) {
    // Two planes make one image, so the output has B / 2 of them, each with one channel per weight
    // row.
    const int32_t dims[4] = {static_cast<int32_t>(g.B / 2), static_cast<int32_t>(p.M), static_cast<int32_t>(oh),
                             static_cast<int32_t>(ow)};
    tensor_set_dimension_v2p1(y, 4, dims, nullptr);
  }
  // The column matrix gets one row per plane and output position: B = 2 with a 30 x 30 output and
  // 576-bit patches gives [1800, 576]. binary_im2col_v2p1 later halves the first extent to find
  // the high plane, here after 900 rows.
  if (cv->col && (cv->col->flags & TENSOR_FLAG_NO_STORAGE)) {
    const int32_t dims[2] = {static_cast<int32_t>(static_cast<int64_t>(g.B) * oh * ow),
                             static_cast<int32_t>(p.K_filled)};
    int32_t strides[2] = {0, 0};
    if (binarytensor_calculate_strides_v2p1(dims, cv->col->alignments, 2, strides) == 0)
      binarytensor_set_dimension_v2p1(cv->col, 2, dims, strides);
  }
  return 0;
}

// Output positions from the output's last two dimensions, bounded by its float capacity.
bool conv_output(const Tensor_V2P1* y, const ConvProduct& p, uint64_t* oh, uint64_t* ow) {
  // The forwards take the output size from y itself and do not derive it from the kernel again, so
  // its last two extents are checked here, before the casts, and then measured against the floats
  // y can hold.
  if (!float_view_plain(y) || y->ndim < 2 || y->dims[y->ndim - 1] < 0 || y->dims[y->ndim - 2] < 0) return false;
  *oh = static_cast<uint64_t>(y->dims[y->ndim - 2]);
  *ow = static_cast<uint64_t>(y->dims[y->ndim - 1]);
  const FloatBuf c = float_buf(y);
  return c.p && p.M * *oh * *ow <= c.n;
}

// Computes the convolution without a column matrix: the patch at each output position is built
// once in a local buffer and then compared with all M weight rows. The loader keeps this forward
// for layers with just an input and a weight, so it has no bias to add.
int32_t conv_direct_impl(Layer_V2P1* layer) {
  const BinaryConv2d_V2P1* cv = reinterpret_cast<const BinaryConv2d_V2P1*>(layer);
  const BinaryTensor_V2P1* x = as_binary(layer->input);
  Tensor_V2P1* y = layer->output;
  if (!x || !y) return 1;
  QUILL_ASSERT_TEXT(x->data_type == DATATYPE_2BIT, "B->data_type == DATATYPE_2BIT");
  QUILL_ASSERT(!IS_INCREMENTAL(layer));
  ConvGeom g;
  ConvProduct p;
  uint64_t oh = 0, ow = 0;
  if (!conv_product(cv, true, &p) || !conv_geometry(cv, x, false, &g) || !conv_output(y, p, &oh, &ow)) return 1;
  const uint64_t N = oh * ow;
  const float s = cv->weight->scale * x->scale * 0.125f;
  const uint8_t* w = static_cast<const uint8_t*>(cv->weight->data);
  float* out = static_cast<float*>(y->data);
  const bool trans_c = (layer->flags & BINARY_FLAG_TRANS_C) != 0;
  uint8_t rows[2][kBinaryColWords * 8];
  for (uint64_t i = 0; i < oh; ++i)
    for (uint64_t j = 0; j < ow; ++j) {
      build_patch(cv, x, g, i, j, rows);
      const uint64_t n = i * ow + j;
      for (uint64_t m = 0; m < p.M; ++m)
        out[trans_c ? n * p.M + m : m * N + n] =
            binary_core::xnor_value(w + m * (p.K / 8), rows[0], rows[1], p.K, p.K_filled, s);
    }
  layer_record::count_forward(layer);
  return 0;
}

// Works in two stages: binary_im2col_v2p1 writes the patch of each output position as a row of
// cv->col, then the shared product multiplies the weights by those rows. The bias comes last
// because the product has to be in y before it can be added to.
int32_t conv_im2col_impl(Layer_V2P1* layer) {
  const BinaryConv2d_V2P1* cv = reinterpret_cast<const BinaryConv2d_V2P1*>(layer);
  const BinaryTensor_V2P1* x = as_binary(layer->input);
  Tensor_V2P1* y = layer->output;
  if (!x || !y || !cv->col) return 1;
  QUILL_ASSERT_TEXT(x->data_type == DATATYPE_1BIT || x->data_type == DATATYPE_2BIT,
                    "input->data_type == DATATYPE_1BIT || input->data_type == DATATYPE_2BIT");
  QUILL_ASSERT_TEXT(cv->col->elem_size == 1, "conv->col->elem_size == 1");
  QUILL_ASSERT(!IS_INCREMENTAL(layer));
  ConvProduct p;
  uint64_t oh = 0, ow = 0;
  if (!conv_product(cv, true, &p) || !conv_output(y, p, &oh, &ow)) return 1;
  const uint64_t N = oh * ow;
  // The rounded K is passed as the row width, not K_filled. The product below steps through
  // cv->col by K / 8 bytes, so both calls must be given the same K or the rows would not line up.
  binary_im2col_v2p1(x, cv->col, layer, 1, static_cast<int32_t>(p.K), static_cast<int32_t>(oh), 0,
                     static_cast<int32_t>(ow));
  const bool trans_c = (layer->flags & BINARY_FLAG_TRANS_C) != 0;
  do_gemm_xnor_and_popcount_v2p1((layer->flags & BINARY_FLAG_TRANS_A) != 0, 1, trans_c, static_cast<int32_t>(p.M),
                                 static_cast<int32_t>(N), static_cast<int32_t>(p.K), static_cast<int32_t>(p.K_filled),
                                 bits_of(x), cv->weight, cv->col, y);
  const Tensor_V2P1* bias = cv->bias;
  if (bias && float_view_plain(bias)) {
    const FloatBuf b = float_buf(bias), c = float_buf(y);
    if (b.p && c.p && b.n >= p.M && c.n >= p.M * N)
      for (uint64_t m = 0; m < p.M; ++m)
        for (uint64_t n = 0; n < N; ++n) c.p[trans_c ? n * p.M + m : m * N + n] += b.p[m];
  }
  layer_record::count_forward(layer);
  return 0;
}

Layer_V2P1* binaryconv2d_read(BlobReader& r, LayerDesc_V2P1* desc) {
  BinaryConv2d_V2P1* cv = nullptr;
  if (!r.view_at(0, &cv)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, binaryconv2d_init_v2p1, binaryconv2d_forward_v2p1, nullptr);
  if (!l->outputs || l->outputs->count != 1) QUILL_ASSERT_TEXT(false, "0");
  const uint32_t n = l->inputs ? l->inputs->count : 0;
  cv->weight = as_binary(layer_get_input_v2p1(l, 1));
  // The input count decides the roles: 2 means input and weight, 3 adds the column matrix, and 4
  // puts the bias before the column matrix. Input 2 is thus the bias in one case and the column
  // matrix in the other.
  cv->bias = n == 4 ? layer_get_input_v2p1(l, 2) : nullptr;
  cv->col = n == 4 ? as_binary(layer_get_input_v2p1(l, 3)) : n == 3 ? as_binary(layer_get_input_v2p1(l, 2)) : nullptr;
  if (n == 3 || n == 4) {
    // The attach installed the direct forward; a layer that brings a column matrix is switched to
    // the two-stage one here. The pads are asserted to be zero for it, as build_patch starts its
    // patches from the strides alone.
    l->forward = binaryconv2d_with_im2col_forward_v2p1;
    QUILL_ASSERT_TEXT(!cv->pad_bottom && !cv->pad_left && !cv->pad_right && !cv->pad_top,
                      "!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top");
  } else if (n != 2) {
    QUILL_ASSERT_TEXT(false, "0");
  }
  return l;
}

// ---- BinaryConcat ----

// The shape rules of init: every input bit-packed, with input 0's rank, alignments and extents
// off the axis, the axis byte-aligned. Logs with the format's texts when `log`.
bool concat_inputs_agree(const Layer_V2P1* layer, uint32_t axis, bool log) {
  const uint32_t n = layer->inputs ? layer->inputs->count : 0;
  const BinaryTensor_V2P1* first = as_binary(layer_get_input_v2p1(layer, 0));
  // The axis is compared with the rank before it is used as an index below. The loop then starts
  // at input 0 again, so the first input's own strides and extents are checked as well.
  if (n == 0 || !first || first->ndim < 1 || first->ndim > MAX_NDIM || axis >= static_cast<uint32_t>(first->ndim))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    Tensor_V2P1* t = layer_get_input_v2p1(layer, static_cast<int32_t>(i));
    if (!t) return false;
    if (!(log ? QUILL_ASSERT_TEXT(IS_BINARY_TENSOR(t), "tensor->flags & TENSOR_FLAG_BINARY_TENSOR") : IS_BINARY_TENSOR(t)))
      return false;
    const BinaryTensor_V2P1* b = as_binary(t);
    if (b->ndim != first->ndim || b->data_type != first->data_type) return false;
    // The forward copies one axis position as strides[axis] / 8 whole bytes. A step of 12 bits
    // would be cut to one byte, and a step of 0 would copy nothing, so both are refused.
    if (b->strides[axis] % 8 != 0 || b->strides[axis] <= 0) {
      if (log) vok_log(kLogError, kTagQuill, "The axis to do concat should be byte-aligned!\n");
      return false;
    }
    for (int32_t d = 0; d < b->ndim; ++d) {
      if (d != static_cast<int32_t>(axis) && b->dims[d] != first->dims[d]) {
        if (log) vok_log(kLogError, kTagQuill, "Dim mismatch %d <=> %d\n", b->dims[d], first->dims[d]);
        return false;
      }
      if (b->alignments[d] != first->alignments[d]) {
        if (log) vok_log(kLogError, kTagQuill, "Align mismatch %d <=> %d\n", b->alignments[d], first->alignments[d]);
        return false;
      }
      if (b->dims[d] < 0 || b->strides[d] < 0) return false;
    }
  }
  return true;
}

int32_t concat_init_impl(Layer_V2P1* layer) {
  const BinaryConcat_V2P1* cc = reinterpret_cast<const BinaryConcat_V2P1*>(layer);
  BinaryTensor_V2P1* out = as_binary(layer->output);
  layer->forward_count = 0;
  if (!out) return 1;
  out->run_counter = 0;
  if (!concat_inputs_agree(layer, cc->axis, true)) return 1;
  const BinaryTensor_V2P1* first = as_binary(layer_get_input_v2p1(layer, 0));
  if (out->flags & TENSOR_FLAG_NO_STORAGE) {
    int32_t dims[MAX_NDIM] = {0}, strides[MAX_NDIM] = {0};
    for (int32_t d = 0; d < first->ndim; ++d) dims[d] = first->dims[d];
    // Adds up the extents along the axis in 64 bits and refuses a sum beyond int32: inputs of [2,
    // 64] and [4, 64] on axis 0 give [6, 64]. The inputs need no null test here because
    // concat_inputs_agree has already accepted them.
    int64_t sum = 0;
    for (uint32_t i = 0; i < layer->inputs->count; ++i)
      sum += as_binary(layer_get_input_v2p1(layer, static_cast<int32_t>(i)))->dims[cc->axis];
    if (sum > 0x7FFFFFFF) return 1;
    dims[cc->axis] = static_cast<int32_t>(sum);
    if (binarytensor_calculate_strides_v2p1(dims, out->alignments, first->ndim, strides) != 0) return 1;
    binarytensor_set_dimension_v2p1(out, first->ndim, dims, strides);
  }
  // Applies to an output that came with its own storage as well as to one just shaped. Its extents
  // are not compared with the inputs here; the forward finds out when it looks for the input
  // behind each position.
  if (out->ndim != first->ndim || out->strides[cc->axis] % 8 != 0 || out->strides[cc->axis] <= 0) {
    vok_log(kLogError, kTagQuill, "The axis to do concat should be byte-aligned!\n");
    return 1;
  }
  return 0;
}

// Writes the output front to back, one run per axis position, and looks up the input that holds
// each one. Bounds are tested run by run, so on a return of 1 the runs copied so far stay in the
// output.
int32_t concat_forward_impl(Layer_V2P1* layer) {
  const BinaryConcat_V2P1* cc = reinterpret_cast<const BinaryConcat_V2P1*>(layer);
  BinaryTensor_V2P1* out = as_binary(layer->output);
  if (!out || !out->data || !concat_inputs_agree(layer, cc->axis, false)) return 1;
  const uint32_t axis = cc->axis;
  if (out->ndim <= static_cast<int32_t>(axis) || out->strides[axis] % 8 != 0 || out->dims[axis] < 0) return 1;
  const uint32_t n_in = layer->inputs->count;
  // On axis 0 a 2-bit tensor's extent counts both planes, so positions are halved and each run is
  // copied once per plane. On another axis the planes are ordinary indices of dimension 0, and the
  // outer loop already visits them.
  const bool planes = axis == 0 && out->data_type == DATATYPE_2BIT;
  const uint64_t run = static_cast<uint64_t>(out->strides[axis]) / 8;
  const uint64_t out_bytes = bytes_of(out), out_plane = planes ? plane_bytes(out) : 0;
  const uint64_t positions = static_cast<uint64_t>(out->dims[axis]) / (planes ? 2 : 1);
  uint64_t outer = 1;
  for (uint32_t d = 0; d < axis; ++d) outer *= static_cast<uint64_t>(out->dims[d]);
  uint8_t* dst = static_cast<uint8_t*>(out->data);
  uint64_t o = 0;
  for (uint64_t k = 0; k < outer; ++k) {
    for (uint64_t i = 0; i < positions; ++i) {
      // The input holding position i, and i's place in it.
      uint64_t local = i;
      const BinaryTensor_V2P1* src = nullptr;
      // Walks the inputs, subtracting each extent until the position falls inside one. With
      // extents 2 and 4, position 3 becomes local 1 of the second input; a position beyond their
      // sum leaves src null and fails the pass.
      for (uint32_t j = 0; j < n_in && !src; ++j) {
        const BinaryTensor_V2P1* t = as_binary(layer_get_input_v2p1(layer, static_cast<int32_t>(j)));
        const uint64_t ext = static_cast<uint64_t>(t->dims[axis]) / (planes ? 2 : 1);
        if (local < ext) src = t;
        else local -= ext;
      }
      if (!src || !src->data) return 1;
      uint64_t bits = local * static_cast<uint64_t>(src->strides[axis]);
      // The last dimension before the axis varies fastest. With extents [2, 3] ahead of the axis,
      // k = 4 gives 4 % 3 = 1 and then 1 % 2 = 1, so the indices are (1, 1). An extent of 0 makes
      // outer 0, so no division by zero is reached.
      for (uint64_t d = axis, kk = k; d-- > 0;) {  // k as indices of the dimensions before the axis
        bits += (kk % static_cast<uint64_t>(out->dims[d])) * static_cast<uint64_t>(src->strides[d]);
        kk /= static_cast<uint64_t>(out->dims[d]);
      }
      const uint64_t at = bits / 8, src_bytes = bytes_of(src), src_plane = planes ? plane_bytes(src) : 0;
      if (at + run + src_plane > src_bytes || o + run + out_plane > out_bytes) return 1;
      const uint8_t* from = static_cast<const uint8_t*>(src->data);
      memmove(dst + o, from + at, run);
      if (planes) memmove(dst + out_plane + o, from + src_plane + at, run);
      o += run;
    }
  }
  layer_record::count_forward(layer);
  return 0;
}

Layer_V2P1* binaryconcat_read(BlobReader& r, LayerDesc_V2P1* desc) {
  BinaryConcat_V2P1* cc = nullptr;
  if (!r.view_at(0, &cc)) return nullptr;
  return layer_attach_v2p1(r, desc, binaryconcat_init_v2p1, binaryconcat_forward_v2p1, nullptr);
}

}  // namespace

// ---- Exported ----

BinaryQuantize_V2P1* binaryquantize_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t bitsize) {
  BinaryQuantize_V2P1* q = new_record<BinaryQuantize_V2P1>(buffer, size, flags, kLayerTypeBinaryQuantize, 0u);
  if (q) q->bitsize = bitsize;
  return q;
}
Layer_V2P1* binaryquantize_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<binaryquantize_read>(cursor, desc);
}
int32_t binaryquantize_init(Layer_V2P1* layer) { return quantize_init_impl(layer); }
int32_t binaryquantize_forward(Layer_V2P1* layer) { return quantize_forward_impl(layer); }

// A count of zero or less is turned away before the cast, which would make a negative n enormous.
// The caller must supply a destination large enough for the packed bits, as its size is not
// passed.
void quantize_1bit(const float* src, int32_t n, uint8_t* dst, float threshold) {
  if (src && dst && n > 0) binary_core::pack_1bit(src, static_cast<uint64_t>(n), dst, threshold);
}
// The second argument has no name and is ignored; the count comes from n alone.
void quantize_2bit(const float* src, int32_t, int32_t n, const float* thresholds, uint8_t* high, uint8_t* low) {
  if (src && thresholds && high && low && n > 0)
    binary_core::pack_2bit(src, static_cast<uint64_t>(n), thresholds, high, low);
}

BinaryIp_V2P1* binaryip_new_v2p1(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<BinaryIp_V2P1>(buffer, size, flags, kLayerTypeBinaryIp, 0u);
}
Layer_V2P1* binaryip_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<binaryip_read>(cursor, desc);
}
int32_t binaryip_init_v2p1(Layer_V2P1* layer) { return ip_init_impl(layer); }
int32_t binaryip_forward_v2p1(Layer_V2P1* layer) { return ip_forward_impl(layer); }

BinaryConv2d_V2P1* binaryconv2d_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, const int32_t* kernel,
                                         const int32_t* strides, const int32_t* dilations, const int32_t* pads) {
  BinaryConv2d_V2P1* cv = new_record<BinaryConv2d_V2P1>(buffer, size, flags, kLayerTypeBinaryConv2d, 0u);
  // Returns early when there is no record to fill, and also when any of the four arrays is
  // missing; in that case none of the kernel fields are set from the arguments. The pads are
  // ordered top, left, bottom, right, so {1, 2, 3, 4} sets pad_bottom to 3.
  if (!cv || !kernel || !strides || !dilations || !pads) return cv;
  const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  cv->kernel_h = u(kernel[0]), cv->kernel_w = u(kernel[1]);
  cv->stride_h = u(strides[0]), cv->stride_w = u(strides[1]);
  cv->dilation_h = u(dilations[0]), cv->dilation_w = u(dilations[1]);
  cv->pad_top = u(pads[0]), cv->pad_left = u(pads[1]), cv->pad_bottom = u(pads[2]), cv->pad_right = u(pads[3]);
  return cv;
}
Layer_V2P1* binaryconv2d_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<binaryconv2d_read>(cursor, desc);
}
int32_t binaryconv2d_init_v2p1(Layer_V2P1* layer) { return conv_init_impl(layer); }
int32_t binaryconv2d_forward_v2p1(Layer_V2P1* layer) { return conv_direct_impl(layer); }
int32_t binaryconv2d_with_im2col_forward_v2p1(Layer_V2P1* layer) { return conv_im2col_impl(layer); }

int32_t binaryconv_output_size_v2p1(int32_t in, int32_t kernel, int32_t stride, int32_t pads, int32_t dilation) {
  return static_cast<int32_t>(binary_core::conv_out_size(in, kernel, stride, pads, dilation));
}

// Returns the number of filled bits, or -1 when an argument or the geometry is refused. The
// caller's buffer must hold 2 * kBinaryColWords words: the low plane's row comes first and the
// high plane's after it, both at full length whatever the patch size.
int32_t binary_copy_a_patch_v2p1(const BinaryTensor_V2P1* x, const Layer_V2P1* layer, int32_t oh, int32_t ow,
                                 uint64_t* rows) {
  if (!x || !layer || !rows || oh < 0 || ow < 0) return -1;
  const BinaryConv2d_V2P1* cv = reinterpret_cast<const BinaryConv2d_V2P1*>(layer);
  ConvGeom g;
  if (!conv_geometry(cv, x, true, &g)) return -1;
  uint8_t bytes[2][kBinaryColWords * 8];
  const uint64_t filled = build_patch(cv, x, g, static_cast<uint64_t>(oh), static_cast<uint64_t>(ow), bytes);
  for (uint32_t p = 0; p < 2; ++p)
    for (uint32_t w = 0; w < kBinaryColWords; ++w) rows[p * kBinaryColWords + w] = binary_core::load64(bytes[p] + 8 * w);
  return static_cast<int32_t>(filled);
}

int32_t binary_im2col_v2p1(const BinaryTensor_V2P1* x, BinaryTensor_V2P1* col, const Layer_V2P1* layer,
                           int32_t transposed, int32_t col_w, int32_t out_h, int32_t first_col, int32_t end_col) {
  // These two asserts report the problem; the refusal is made by the conditions below, which test
  // the same rules again together with the ranges.
  QUILL_ASSERT_TEXT(col_w % 64 == 0, "col_w % 64 == 0");
  QUILL_ASSERT_TEXT(transposed != 0, "transpose");
  if (!x || !col || !layer || bits_of(x) != 2 || !col->data) return 1;
  if (col_w % 64 != 0 || col_w < 0 || static_cast<uint32_t>(col_w) > kBinaryColWords * 64 || !transposed ||
      out_h < 0 || first_col < 0 || end_col < first_col || col->ndim < 2)
    return 1;
  const BinaryConv2d_V2P1* cv = reinterpret_cast<const BinaryConv2d_V2P1*>(layer);
  ConvGeom g;
  if (!conv_geometry(cv, x, true, &g)) return 1;
  const uint64_t row = static_cast<uint64_t>(col_w) / 8, cols = static_cast<uint64_t>(end_col - first_col);
  // The second-to-last dimension counts the column matrix's rows, both planes included. For [1800,
  // 576] with a 576-bit step the high plane starts at 900 * 576 / 8 = 64800 bytes, which is also
  // what plane_bytes gives the product for a matrix of rank 2.
  const int32_t rd = col->ndim - 2;
  if (col->dims[rd] < 0 || col->strides[rd] < 0) return 1;
  const uint64_t plane = static_cast<uint64_t>(col->dims[rd] / 2) * static_cast<uint64_t>(col->strides[rd]) / 8;
  const uint64_t bytes = bytes_of(col);
  uint8_t* dst = static_cast<uint8_t*>(col->data);
  uint8_t rows[2][kBinaryColWords * 8];
  for (uint64_t i = 0; i < static_cast<uint64_t>(out_h); ++i)
    for (uint64_t j = 0; j < cols; ++j) {
      const uint64_t n = i * cols + j;
      // The high-plane row ends further out than its low twin, so one test covers both copies.
      // When it no longer fits, the call ends with 0 and the remaining positions are not written.
      if (plane + (n + 1) * row > bytes) return 0;  // the column matrix ends here
      build_patch(cv, x, g, i, static_cast<uint64_t>(first_col) + j, rows);
      memcpy(dst + n * row, rows[0], row);
      memcpy(dst + plane + n * row, rows[1], row);
    }
  return 0;
}

BinaryConcat_V2P1* binaryconcat_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t axis) {
  BinaryConcat_V2P1* cc = new_record<BinaryConcat_V2P1>(buffer, size, flags, kLayerTypeBinaryConcat, 0u);
  if (cc) cc->axis = axis;
  return cc;
}
Layer_V2P1* binaryconcat_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<binaryconcat_read>(cursor, desc);
}
int32_t binaryconcat_init_v2p1(Layer_V2P1* layer) { return concat_init_impl(layer); }
int32_t binaryconcat_forward_v2p1(Layer_V2P1* layer) { return concat_forward_impl(layer); }

int32_t xnor_and_popcount_v2p1(const uint8_t* a, const uint8_t* b, int32_t words) {
  if (!a || !b || words <= 0) return 0;
  return static_cast<int32_t>(binary_core::equal_bits(a, b, static_cast<uint64_t>(words)));
}

// Checks the operands, describes them in a binary_core::Xnor and hands over to xnor_product. There
// is no result code: when a check fails, C keeps its earlier contents and the caller is not told.
void do_gemm_xnor_and_popcount_v2p1(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
                                    int32_t K_filled, int32_t b_bits, const BinaryTensor_V2P1* A,
                                    const BinaryTensor_V2P1* B, Tensor_V2P1* C) {
  if (!A || !B || !C) return;
  QUILL_ASSERT_TEXT(K_filled <= K, "K_bit_filled <= K");
  const bool a_ok = QUILL_ASSERT(A->elem_size == 1);
  const bool b_ok = QUILL_ASSERT(B->elem_size == 1);
  const bool k_ok = QUILL_ASSERT_TEXT((K % 64) == 0, "(K % 64) == 0");
  if (b_bits != 2) {
    QUILL_ASSERT_TEXT(false, "0");
    return;
  }
  if (transA) QUILL_ASSERT_TEXT(false, "0");
  if (!transB) QUILL_ASSERT_TEXT(false, "0");
  // Partial words or foreign element sizes would read past the rows: nothing is computed.
  if (!a_ok || !b_ok || !k_ok || M < 0 || N < 0 || K < 0 || K_filled < 0) return;
  if (!float_view_plain(C) || C->data_type != DATATYPE_FLOAT32) return;
  binary_core::Xnor p;
  p.M = static_cast<uint64_t>(M), p.N = static_cast<uint64_t>(N), p.K = static_cast<uint64_t>(K);
  p.K_filled = static_cast<uint64_t>(K_filled);
  const uint64_t row = p.K / 8;
  // An orientation that is asserted against above gets a step of 0, so the bounds test below
  // counts a single row for that operand.
  p.a_step = transA ? 0 : row;
  p.b_step = transB ? row : 0;
  p.plane = plane_bytes(B);
  p.s = A->scale * B->scale * 0.125f;
  p.trans_c = transC != 0;
  // Has to come before the bounds test, where M - 1 and N - 1 would wrap around for an empty
  // product.
  if (p.M == 0 || p.N == 0) return;
  const FloatBuf c = float_buf(C);
  // Tests where the last row ends and not M * row, which stays right for a step of 0: 64 rows of
  // 72 bytes end at 63 * 72 + 72 = 4608. For B the plane offset is added, since its high plane
  // reaches furthest.
  const bool fits = A->data && B->data && c.p && (p.M - 1) * p.a_step + row <= bytes_of(A) &&
                    p.plane + (p.N - 1) * p.b_step + row <= bytes_of(B) && p.M * p.N <= c.n;
  if (!fits) return;
  binary_core::xnor_product(p, static_cast<const uint8_t*>(A->data), static_cast<const uint8_t*>(B->data), c.p);
}
