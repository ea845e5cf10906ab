// InputNorm layer of both runtime revisions: constructor, loader (the two-input loader step
// with the mean as input 1) and forward over input_norm_core.h.
#include "quill/layers/input_norm/input_norm.h"

#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/input_norm/input_norm_core.h"
#include "platform/log.h"

namespace {

// Fewer means than the input has rows: refused when the shapes are final (at init, after the
// layers before it set theirs) with a log line; every forward then refuses too.
bool means_cover_rows(int32_t index, int32_t in_ndim, int32_t rows, uint64_t means) {
  // Connects the InputNorm records of two revisions to the shared mean removal core. Loading
  // attaches init and forward to the record, init prepares the output and refuses a mean with too
  // few values, and forward wraps the tensors' data in a block, checks its bounds again and lets
  // the core normalize it. The layer's forward_count is the state carried between calls: at zero
  // the whole block is processed, and later it picks the ring column in incremental mode.
  if (in_ndim < 2 || rows < 0 || static_cast<uint64_t>(rows) <= means) return true;
  vok_log(kLogError, kTagQuill, "InputNorm[%d]: refused, %llu means for %d rows\n", static_cast<int>(index),
          static_cast<unsigned long long>(means), static_cast<int>(rows));
  return false;
}

}  // namespace

// ==== Current revision ====

namespace {

// With W = 100, a count of 32767 processes column 32766 mod 100 = 66 and stores 67 + 1 = 68, so
// the next call takes column 67 without a jump.
constexpr uint32_t kCountLimit = 32767;  // the header's forward count is a signed 16-bit field

// Elements that are not four bytes wide count as no floats, which makes block_ok refuse any block
// that is not empty.
uint64_t floats_of(const Tensor* t) { return t->elem_size == 4 ? tensor_size_u64(t) / 4 : 0; }

}  // namespace

// The cast relies on InputNorm having the size and mean offset of BinaryLayer, which the header
// asserts.
InputNorm* inputnormalize_new(void* buffer, uint32_t* size, uint32_t flags) {
  return reinterpret_cast<InputNorm*>(binary_new(buffer, size, flags, kLayerTypeInputNorm));
}

namespace {

int32_t init(Layer* layer) {
  // The status is held back so that a short mean can still turn a successful init into a failure.
  const int32_t st = layer_init_with_same_output_type(layer);
  const Tensor* in = layer_get_input(layer, 0);
  const Tensor* mean = reinterpret_cast<InputNorm*>(layer)->mean;
  // A missing input or mean does not fail here; forward refuses it instead.
  if (in && mean && !means_cover_rows(layer->index, in->ndim, in->ndim >= 2 ? DIM_H(in) : 0, floats_of(mean)))
    return 1;
  return st;
}

Layer* read(BlobReader& r) {
  InputNorm* n = nullptr;
  if (!r.view_at(0, &n)) return nullptr;
  if (!binary_attach(r, init, inputnormalize_forward)) return nullptr;
  // A null mean can get this far, so it is tested before its dimensions are read.
  if (n->mean) QUILL_ASSERT_TEXT(n->mean->ndim == 1, "mean->ndim == 1");
  return &n->layer;
}

}  // namespace

Layer* inputnormalize_load(uint8_t** cursor) { return layer_load_bounded<read>(cursor); }

int32_t inputnormalize_forward(Layer* layer) {
  InputNorm* n = reinterpret_cast<InputNorm*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  const Tensor* out = layer_get_output(layer, 0);
  const Tensor* mean = n->mean;
  if (!in || !out || !mean || in->ndim < 2) return 1;
  // A mean of more dimensions is used as a flat array.
  const input_norm_core::InputNormBlock b{static_cast<const float*>(in->data), static_cast<float*>(out->data),
                                          static_cast<const float*>(mean->data), DIM_H(in), DIM_W(in)};
  // Checked before the step, so a refused call leaves both the output and forward_count as they
  // were.
  if (!input_norm_core::block_ok(b, floats_of(in), floats_of(out), floats_of(mean))) return 1;
  // Going through 16 unsigned bits keeps a negative stored count in range: -1 becomes 65535, which
  // is above the limit and is folded by the step.
  const uint32_t calls = static_cast<uint16_t>(layer->forward_count);
  layer->forward_count = static_cast<int16_t>(input_norm_core::step(b, calls, IS_INCREMENTAL(layer), kCountLimit));
  return 0;
}

// ==== Revision 2.1 ====

namespace {

// The same folding applies at this larger limit: with W = 100, a count of 2147483647 is stored
// back as 48.
constexpr uint32_t kCountLimitV2P1 = 0x7FFFFFFF;

// Binary tensors also count as no floats, so a binary mean or output is refused for any block with
// data.
uint64_t floats_of(const Tensor_V2P1* t) {
  return !IS_BINARY_TENSOR(t) && t->elem_size == 4 ? tensor_size_u64_v2p1(t) / 4 : 0;
}

}  // namespace

InputNorm_V2P1* inputnormalize_new_v2p1(void* buffer, uint32_t* size, uint32_t flags) {
  return reinterpret_cast<InputNorm_V2P1*>(binary_new_v2p1(buffer, size, flags, kLayerTypeInputNorm, flags));
}

namespace {

int32_t init_v2p1(Layer_V2P1* layer) {
  const int32_t st = layer_init_with_same_output_type_v2p1(layer);
  const Tensor_V2P1* in = layer->input;
  const Tensor_V2P1* mean = reinterpret_cast<InputNorm_V2P1*>(layer)->mean;
  // A binary input skips the row check because its forward returns 1 in any case.
  if (in && mean && !IS_BINARY_TENSOR(in) &&
      !means_cover_rows(static_cast<int32_t>(layer->index), in->ndim, in->ndim >= 2 ? DIM_H(in) : 0,
                        floats_of(mean)))
    return 1;
  return st;
}

Layer_V2P1* read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  InputNorm_V2P1* n = nullptr;
  if (!r.view_at(0, &n)) return nullptr;
  // The two-input step logs "info->inputs->count >= 2" for a layer without its mean.
  if (!binary_attach_v2p1(r, desc, init_v2p1, inputnormalize_forward_v2p1))
    return nullptr;
  // A binary mean is left out of the assertion and is stopped by its zero float count in forward.
  if (n->mean && !IS_BINARY_TENSOR(n->mean)) QUILL_ASSERT_TEXT(n->mean->ndim == 1, "mean->ndim == 1");
  return &n->layer;
}

}  // namespace

Layer_V2P1* inputnormalize_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<read_v2p1>(cursor, desc);
}

int32_t inputnormalize_forward_v2p1(Layer_V2P1* layer) {
  InputNorm_V2P1* n = reinterpret_cast<InputNorm_V2P1*>(layer);
  const Tensor_V2P1* in = layer->input;
  const Tensor_V2P1* out = layer->output;
  const Tensor_V2P1* mean = n->mean;
  // The binary test comes before ndim is read, so the dimension fields are used for ordinary
  // tensors only.
  if (!in || !out || !mean || IS_BINARY_TENSOR(in) || in->ndim < 2) return 1;
  const input_norm_core::InputNormBlock b{static_cast<const float*>(in->data), static_cast<float*>(out->data),
                                          static_cast<const float*>(mean->data), DIM_H(in), DIM_W(in)};
  if (!input_norm_core::block_ok(b, floats_of(in), floats_of(out), floats_of(mean))) return 1;
  const uint32_t calls = layer->forward_count;
  layer->forward_count = input_norm_core::step(b, calls, IS_INCREMENTAL(layer), kCountLimitV2P1);
  return 0;
}
