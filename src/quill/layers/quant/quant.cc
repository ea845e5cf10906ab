// Quantisation family of both runtime revisions: Quantize, Dequantize (current revision
// only), BatchNormalization and Accumulate constructors, loaders, inits and forwards. Each
// init and forward is one template over the revision's header and tensor access (quant_adapter
// below); the element rules are quant_core.h. The inits prove every shape a forward walks, so
// the forwards check only that the buffers exist.
#include "quill/layers/quant/quant.h"

#include <cstdint>
#include <initializer_list>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/quant/quant_core.h"

// ==== Adapters shared by the revisions ====
namespace quant_adapter {

// Lets the templates compare and log header fields as int32_t whatever type a revision declares
// for them. Counts are therefore compared as signed numbers.
template <class T>
int32_t i32(const T& v) {
  return static_cast<int32_t>(v);
}

// Log prefix "<Type>[<index>]" for refusals at init.
template <class L>
int32_t index_of(const L* l) {
  return static_cast<int32_t>(l->index);
}

// The forwards' test for a tensor they are about to walk: float_view_plain must accept it and it
// must have a buffer. The inits ask Rev::usable instead.
template <class T>
bool plain(const T* t) {
  return float_view_plain(t) && t->data != nullptr;
}

// Compares rank, element count and each dimension, but not strides. Two tensors that pass may
// still be laid out differently in memory, so callers keep using each tensor's own strides.
template <class T>
bool same_shape(const T* a, const T* b) {
  // The ranks must match before the loop, because a->ndim bounds the reads from both dims arrays.
  if (i32(a->ndim) != i32(b->ndim) || i32(a->num_elems) != i32(b->num_elems)) return false;
  for (int32_t d = 0; d < i32(a->ndim); ++d)
    if (a->dims[d] != b->dims[d]) return false;
  return true;
}

// Dimension d counted from the innermost (0 = last), 1 when the tensor has fewer.
template <class T>
int64_t inner_dim(const T* t, int32_t d) {
  // With dims {2, 3, 40}, d = 0 gives 40, d = 1 gives 3, d = 2 gives 2 and d = 3 gives 1. Missing
  // outer dimensions thus drop out of a product.
  return d < i32(t->ndim) ? t->dims[i32(t->ndim) - 1 - d] : 1;
}

// ---- Quantize ----

template <class Rev>
int32_t quantize_init(typename Rev::L* layer) {
  // Runs ahead of the checks, so they judge the output header as this call leaves it.
  if (Rev::init_same_output(layer) != 0) return 1;
  const typename Rev::T* in = Rev::in(layer);
  const typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  // A non-float input would be read as floats and written as 4-byte values into a 1- or
  // 2-byte output: refused here rather than producing garbage.
  if (i32(in->data_type) != DATATYPE_FLOAT32) {
    vok_log(kLogError, kTagQuill, "Quantize[%d]: input type %d is not float32\n", index_of(layer),
            i32(in->data_type));
    return 1;
  }
  // An output larger than the input is accepted. The forward takes its element count from the
  // input, so the output must hold at least that many.
  if (i32(out->num_elems) < i32(in->num_elems)) {
    vok_log(kLogError, kTagQuill, "Quantize[%d]: output holds %d elements, input %d\n", index_of(layer),
            i32(out->num_elems), i32(in->num_elems));
    return 1;
  }
  return 0;
}

// Chooses between two paths. An incremental layer that has already run refreshes only a window of
// columns in each row; otherwise the whole tensor is converted.
template <class Rev>
int32_t quantize_forward(typename Rev::L* layer) {
  // The cast holds only while the layer header sits at the very start of the revision's record, so
  // no field may be placed before it.
  const typename Rev::Q* q = reinterpret_cast<const typename Rev::Q*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!in || !out) return 1;
  const float* x = float_data(in);
  // quantize_init proved the types and counts; a layer whose init failed never runs, but a
  // forward called on its own still touches nothing it cannot prove.
  if (!x || !plain(out) || i32(in->data_type) != DATATYPE_FLOAT32 || i32(out->num_elems) < i32(in->num_elems))
    return 1;
  const uint64_t n = static_cast<uint64_t>(i32(in->num_elems));
  const int32_t es = i32(out->elem_size);
  // Zero means the layer has not run yet. Even an incremental layer then converts the whole
  // tensor, so the columns outside later windows already hold values.
  const int64_t count = static_cast<int64_t>(layer->forward_count);
  if (IS_INCREMENTAL(layer) && count != 0) {
    const uint64_t W = static_cast<uint64_t>(inner_dim(in, 0));
    // The two dimensions outside the columns are folded into one row count. For an input of {2, 3,
    // 40}, W is 40 and rows is 3 * 2 = 6, so rows * W is 240, which must not exceed n.
    const uint64_t rows = static_cast<uint64_t>(inner_dim(in, 1) * inner_dim(in, 2));
    // A negative frame_len must not reach the unsigned cast, where it would become a huge column
    // count. Zero or less gives an empty window.
    const uint64_t cols = q->frame_len > 0 ? static_cast<uint64_t>(q->frame_len) : 0;
    if (rows * W <= n)
      quant_core::quantize_columns(x, out->data, rows, W, quant_core::first_column(count, q->frame_len, W), cols,
                                   es == 2 ? 2 : 1, static_cast<float>(q->scale), q->zero, q->min, q->max);
  } else if (es == 1 || es == 2) {
    quant_core::quantize_all(x, out->data, n, es, quant_core::quantize_scale(q->scale, q->scale_exp), q->zero, q->min,
                             q->max);
  } else {
    vok_log(kLogError, kTagQuill, "unexpected elem size:%d\n", es);
  }
  // Counted last, because the count read above selects the path and the window's first column for
  // this call.
  layer_record::count_forward(layer);
  return 0;
}

// ---- BatchNormalization ----

inline uint64_t size_of(const Tensor* t) { return tensor_size_u64(t); }
// The overload pair keeps blocks_fit a single template: the tensor type selects the size function
// of its own revision.
inline uint64_t size_of(const Tensor_V2P1* t) { return tensor_size_u64_v2p1(t); }

// Bytes the N x K blocks of S floats reach in a tensor with these strides.
template <class T>
bool blocks_fit(const T* t, int64_t N, int64_t K, int64_t S) {
  // An empty tensor reaches no bytes, so it fits. Returning here also keeps N - 1 and K - 1 below
  // from going to -1 and wrapping when cast to unsigned.
  if (N == 0 || K == 0 || S == 0) return true;
  // Offset of the last block plus its length. With N = 2, K = 3, S = 10 and strides of 120 and 40
  // bytes, this is 120 + 80 + 40 = 240, exactly the bytes of 60 packed floats. Padding between
  // blocks raises the figure; S itself is taken as contiguous.
  const uint64_t end = static_cast<uint64_t>(N - 1) * static_cast<uint64_t>(t->strides[0]) +
                       static_cast<uint64_t>(K - 1) * static_cast<uint64_t>(t->strides[1]) +
                       static_cast<uint64_t>(S) * 4;
  // Strides are in bytes, so both must be multiples of 4 for every block to start on a float
  // boundary relative to the buffer.
  return end <= size_of(t) && IS_ALIGNED(t->strides[0], 4) && IS_ALIGNED(t->strides[1], 4);
}

// Number of floats in one channel block: {2, 3, 4, 5} gives 4 * 5 = 20. A 2-D tensor skips the
// loop and gives 1, a single float per channel.
template <class T>
int64_t trailing_count(const T* t) {
  int64_t s = 1;
  for (int32_t d = 2; d < i32(t->ndim); ++d) s *= t->dims[d];
  return s;
}

// Accepts a layer only if input, output, scale and bias are all float32, input and output share a
// shape, and the strided blocks stay inside both buffers. Dimension 0 is N, dimension 1 is the
// channel count K, and the rest collapse into S.
template <class Rev>
int32_t batchnorm_init(typename Rev::L* layer) {
  const typename Rev::BN* bn = reinterpret_cast<const typename Rev::BN*>(layer);
  if (Rev::init_same_output(layer) != 0) return 1;
  const typename Rev::T* in = Rev::in(layer);
  const typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out) || !Rev::usable(bn->scale) || !Rev::usable(bn->bias)) return 1;
  const bool floats = i32(in->data_type) == DATATYPE_FLOAT32 && i32(out->data_type) == DATATYPE_FLOAT32 &&
                      i32(bn->scale->data_type) == DATATYPE_FLOAT32 && i32(bn->bias->data_type) == DATATYPE_FLOAT32;
  if (!floats || i32(in->ndim) < 2 || !same_shape(in, out)) {
    vok_log(kLogError, kTagQuill, "BatchNormalization[%d]: needs float tensors of the same shape, at least 2-D\n",
            index_of(layer));
    return 1;
  }
  const int64_t N = in->dims[0], K = in->dims[1], S = trailing_count(in);
  // Scale must have exactly one value per channel, while bias may have more. With K = 64, a scale
  // of 65 is refused but a bias of 128 passes.
  if (K != i32(bn->scale->num_elems) || K > i32(bn->bias->num_elems)) {
    vok_log(kLogError, kTagQuill, "BatchNormalization[%d]: %d channels, scale %d, bias %d\n", index_of(layer),
            static_cast<int32_t>(K), i32(bn->scale->num_elems), i32(bn->bias->num_elems));
    return 1;
  }
  // Both tensors need the test even though their shapes are equal, since same_shape says nothing
  // about strides or buffer size.
  if (!blocks_fit(in, N, K, S) || !blocks_fit(out, N, K, S)) {
    vok_log(kLogError, kTagQuill, "BatchNormalization[%d]: blocks are not contiguous floats\n", index_of(layer));
    return 1;
  }
  return 0;
}

// Takes the shape and strides afresh from the tensor headers and repeats the init's conditions on
// them before any element is touched, so a call that does not meet them returns 1 without writing
// or counting.
template <class Rev>
int32_t batchnorm_forward(typename Rev::L* layer) {
  const typename Rev::BN* bn = reinterpret_cast<const typename Rev::BN*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!in || !out) return 1;
  // Below rank 2 there is no channel dimension to read, so K becomes 0.
  const int64_t K = i32(in->ndim) >= 2 ? in->dims[1] : 0;
  QUILL_ASSERT_TEXT(i32(in->ndim) > 2 && bn->scale && K == i32(bn->scale->num_elems),
                    "input->ndim > 2 && c == batchnorm->scale->num_elems");
  const float* scale = float_data(bn->scale);
  const float* bias = float_data(bn->bias);
  if (!scale || !bias) return 1;
  const bool floats = i32(in->data_type) == DATATYPE_FLOAT32 && i32(out->data_type) == DATATYPE_FLOAT32 &&
                      i32(bn->scale->data_type) == DATATYPE_FLOAT32 && i32(bn->bias->data_type) == DATATYPE_FLOAT32;
  if (!floats || !plain(in) || !plain(out) || !scale || !bias || i32(in->ndim) < 2 || !same_shape(in, out) ||
      K != i32(bn->scale->num_elems) || K > i32(bn->bias->num_elems))
    return 1;
  const int64_t N = in->dims[0], S = trailing_count(in);
  if (!blocks_fit(in, N, K, S) || !blocks_fit(out, N, K, S)) return 1;
  // Input and output strides are passed separately, so a padded input can be written to a packed
  // output or the reverse.
  quant_core::batchnorm(static_cast<const uint8_t*>(in->data), static_cast<uint8_t*>(out->data), N, K, S,
                        in->strides[0], in->strides[1], out->strides[0], out->strides[1], scale, bias);
  layer_record::count_forward(layer);
  return 0;
}

// ---- Accumulate ----

template <class T>
bool elem_of(const T* t, quant_core::Elem* e) {
  // On an unlisted type, *e is left unset, so a caller must test the result before using it.
  switch (i32(t->data_type)) {
    case DATATYPE_FLOAT32: *e = quant_core::Elem::kF32; return true;
    case DATATYPE_INT8: *e = quant_core::Elem::kI8; return true;
    case DATATYPE_INT32: *e = quant_core::Elem::kI32; return true;
    default: return false;
  }
}

// The sum (and mean) are written over the input's shape with the input's element type: they
// must have both.
template <class T>
bool sum_fits(const T* in, const T* sum) {
  // A null tensor passes because the mean is optional. Element size is compared as well as type,
  // since the walk applies one element kind to all the buffers.
  return sum == nullptr || (same_shape(in, sum) && i32(in->data_type) == i32(sum->data_type) &&
                            i32(in->elem_size) == i32(sum->elem_size));
}

// Prepares an empty running sum, and an empty mean if there is one. Shapes are settled first, then
// contents and counters are cleared, and only then is the fit against the input judged.
template <class Rev>
int32_t accumulate_init(typename Rev::L* layer) {
  typename Rev::A* acc = reinterpret_cast<typename Rev::A*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!in || !out) return 1;
  if (!Rev::usable(in) || !Rev::usable(out) || (acc->mean && !Rev::usable(acc->mean))) return 1;
  for (typename Rev::T* t : {out, acc->mean}) {
    if (!t) continue;
    // A tensor flagged as having no storage takes the input's dimensions here, before it is zeroed
    // and before sum_fits compares shapes. A tensor without the flag keeps its own shape and is
    // refused if that differs.
    if (t->flags & TENSOR_FLAG_NO_STORAGE) Rev::copy_dims(t, in);
    Rev::set_zero(t);
  }
  out->run_counter = 0;
  // The forward derives its divisor from this count, so it must restart together with the zeroed
  // sum. Left at 3, the next run would divide a single input by 4.
  layer->forward_count = 0;
  if (!sum_fits(in, out) || !sum_fits(in, acc->mean)) {
    vok_log(kLogError, kTagQuill, "Accumulate[%d]: sum and mean need the input's shape and type\n", index_of(layer));
    return 1;
  }
  return 0;
}

// Adds the input to the sum kept in the output tensor, and refreshes the mean from that sum when
// the layer has one. The output buffer is state carried from call to call, so its contents must
// survive between runs.
template <class Rev>
int32_t accumulate_forward(typename Rev::L* layer) {
  const typename Rev::A* acc = reinterpret_cast<const typename Rev::A*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  typename Rev::T* mean = acc->mean;
  if (!in || !out) return 1;
  if (!plain(in) || !plain(out) || (mean && !plain(mean)) || !sum_fits(in, out) || !sum_fits(in, mean)) return 1;
  quant_core::Elem e;
  if (elem_of(in, &e)) {
    const uint8_t* x = static_cast<const uint8_t*>(in->data);
    uint8_t* s = static_cast<uint8_t*>(out->data);
    uint8_t* m = mean ? static_cast<uint8_t*>(mean->data) : nullptr;
    // Number of inputs in the sum once this one is added. Float inputs of 2, 4 and 9 on three runs
    // leave a sum of 15 with k = 3.
    const int64_t k = static_cast<int64_t>(layer->forward_count) + 1;
    // The walk supplies a separate byte offset for each tensor, as their strides may differ.
    // Without a mean, the output's strides fill the third slot so that no null tensor is read;
    // offset c then goes unused.
    quant_core::walk3(i32(in->ndim), in->dims, in->strides, out->strides, mean ? mean->strides : out->strides,
                      [&](int64_t a, int64_t b, int64_t c) {
                        quant_core::accumulate_elem(e, x + a, s + b);
                        // Must follow the accumulation, because the mean is taken from the sum
                        // that already includes this input.
                        if (m) quant_core::mean_elem(e, s + b, m + c, k);
                      });
  }
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace quant_adapter

namespace {

using layer_record::new_record;

// Binds the templates to the current revision. The base supplies the layer and tensor types and
// their accessors; this struct adds the record types and forwards to the revision's own functions.
struct RevCurrent : layer_record::Current {
  using Q = Quantize;
  using BN = BatchNormalization;
  using A = Accumulate;
  static int32_t init_same_output(Layer* l) { return layer_init_with_same_output_type(l); }
  static void copy_dims(Tensor* dst, const Tensor* src) { tensor_copy_dimension(dst, src); }
  static void set_zero(Tensor* t) { tensor_set_zero(t); }
};

// Must offer the same member names as RevCurrent, since the templates are instantiated with both.
// A helper that a shared template starts to use has to be added to each.
struct RevV2P1 : layer_record::V2P1 {
  using Q = Quantize_V2P1;
  using BN = BatchNormalization_V2P1;
  using A = Accumulate_V2P1;
  static int32_t init_same_output(Layer_V2P1* l) { return layer_init_with_same_output_type_v2p1(l); }
  static void copy_dims(Tensor_V2P1* dst, const Tensor_V2P1* src) { tensor_copy_dimension_v2p1(dst, src); }
  static void set_zero(Tensor_V2P1* t) { tensor_set_zero_v2p1(t); }
};

}  // namespace

// ==== Current revision ====

namespace {

// Refuses the blob when no Quantize can be viewed at its start. The pointer serves only that
// check; the parameters are read later through the layer pointer.
Layer* quantize_read(BlobReader& r) {
  Quantize* q = nullptr;
  if (!r.view_at(0, &q)) return nullptr;
  return layer_attach(r, quantize_init, quantize_forward, nullptr);
}

Layer* dequantize_read(BlobReader& r) {
  Dequantize* d = nullptr;
  if (!r.view_at(0, &d)) return nullptr;
  return layer_attach(r, dequantize_init, dequantize_forward, nullptr);
}

// Besides attaching the layer, caches inputs 1 and 2 as scale and bias in the record. The init and
// forward read them from there, so this must happen before either runs.
Layer* batchnormalize_read(BlobReader& r) {
  BatchNormalization* bn = nullptr;
  if (!r.view_at(0, &bn)) return nullptr;
  Layer* l = layer_attach(r, batchnormalize_init, batchnormalize_forward, nullptr);
  QUILL_ASSERT(layer_get_input_count(l) == 3);
  bn->scale = layer_get_input(l, 1);
  bn->bias = layer_get_input(l, 2);
  return l;
}

Layer* accumulate_read(BlobReader& r) {
  Accumulate* a = nullptr;
  if (!r.view_at(0, &a)) return nullptr;
  Layer* l = layer_attach(r, accumulate_init, accumulate_forward, nullptr);
  // The mean is the optional second output. A layer with one output stores null, which the init
  // and forward take as a request for the sum alone.
  a->mean = layer_get_output_count(l) >= 2 ? layer_get_output(l, 1) : nullptr;
  const Tensor* input = layer_get_input(l, 0);
  const Tensor* output = layer_get_output(l, 0);
  if (input && output) QUILL_ASSERT(input->num_elems == output->num_elems);
  return l;
}

}  // namespace

// Stores the parameters exactly as given, with no range check. If new_record yields nothing, null
// is returned before any field is written.
Quantize* quantize_new(void* buffer, uint32_t* size, uint32_t flags, int32_t zero, int32_t scale, uint32_t scale_exp,
                       int32_t frame_len, int32_t min, int32_t max) {
  Quantize* q = new_record<Quantize>(buffer, size, flags, kLayerTypeQuantize);
  if (!q) return nullptr;
  q->zero = zero, q->scale = scale, q->scale_exp = scale_exp;
  q->frame_len = frame_len, q->min = min, q->max = max;
  return q;
}
Layer* quantize_load(uint8_t** cursor) { return layer_load_bounded<quantize_read>(cursor); }
// Gives the template instance a plain function name, which quantize_read hands to layer_attach as
// the init callback.
int32_t quantize_init(Layer* layer) { return quant_adapter::quantize_init<RevCurrent>(layer); }
int32_t quantize_forward(Layer* layer) { return quant_adapter::quantize_forward<RevCurrent>(layer); }

Dequantize* dequantize_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Dequantize>(buffer, size, flags, kLayerTypeDequantize);
}
Layer* dequantize_load(uint8_t** cursor) { return layer_load_bounded<dequantize_read>(cursor); }

int32_t dequantize_init(Layer* layer) {
  if (layer_init_with_same_output_type(layer) != 0) return 1;
  const Tensor* in = layer_get_input(layer, 0);
  const Tensor* out = layer_get_output(layer, 0);
  // As with Quantize, spare room in the output is allowed, and the forward converts only as many
  // elements as the input holds.
  if (out->num_elems < in->num_elems) {
    vok_log(kLogError, kTagQuill, "Dequantize[%d]: output holds %d elements, input %d\n", layer->index,
            static_cast<int32_t>(out->num_elems), static_cast<int32_t>(in->num_elems));
    return 1;
  }
  return 0;
}

// Converts int8 or int32 input to floats. Scale and zero point come from the input tensor's
// header, unlike Quantize, which keeps its parameters in the layer record.
int32_t dequantize_forward(Layer* layer) {
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  // Floats go only into a float output (another type would be overrun by 4-byte writes).
  const bool float_out = QUILL_ASSERT(out->data_type == DATATYPE_FLOAT32);
  float* y = float_data(out);
  if (!in->data || out->num_elems < in->num_elems) return 1;
  const uint64_t n = in->num_elems;
  // Worked out once per call, since one step size and one zero point apply to the whole tensor.
  const float f = quant_core::dequant_factor(in->step_size, static_cast<uint32_t>(in->step_size_q));
  const int32_t type = static_cast<int32_t>(in->data_type);
  if (type == DATATYPE_INT8) {
    if (float_out && y) quant_core::dequantize_i8(static_cast<const int8_t*>(in->data), y, n, f, in->zero);
  } else if (type == DATATYPE_INT32) {
    if (float_out && y) quant_core::dequantize_i32(static_cast<const int32_t*>(in->data), y, n, f, in->zero);
  } else {
    vok_log(kLogError, kTagQuill, "unexpected input data type:%d\n", type);
  }
  layer_record::count_forward(layer);
  return 0;
}

BatchNormalization* batchnormalize_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<BatchNormalization>(buffer, size, flags, kLayerTypeBatchNormalization);
}
Layer* batchnormalize_load(uint8_t** cursor) { return layer_load_bounded<batchnormalize_read>(cursor); }
int32_t batchnormalize_init(Layer* layer) { return quant_adapter::batchnorm_init<RevCurrent>(layer); }
int32_t batchnormalize_forward(Layer* layer) { return quant_adapter::batchnorm_forward<RevCurrent>(layer); }

Accumulate* accumulate_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Accumulate>(buffer, size, flags, kLayerTypeAccumulate);
}
Layer* accumulate_load(uint8_t** cursor) { return layer_load_bounded<accumulate_read>(cursor); }
int32_t accumulate_init(Layer* layer) { return quant_adapter::accumulate_init<RevCurrent>(layer); }
int32_t accumulate_forward(Layer* layer) { return quant_adapter::accumulate_forward<RevCurrent>(layer); }

// ==== Revision 2.1 ====

namespace {

Layer_V2P1* quantize_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Quantize_V2P1* q = nullptr;
  if (!r.view_at(0, &q)) return nullptr;
  return layer_attach_v2p1(r, desc, quantize_init_v2p1, quantize_forward_v2p1, nullptr);
}

// Fills the scale and bias pointers as the current reader does, but through this revision's
// accessors; desc is passed on to the attach call.
Layer_V2P1* batchnormalize_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  BatchNormalization_V2P1* bn = nullptr;
  if (!r.view_at(0, &bn)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, batchnormalize_init_v2p1, batchnormalize_forward_v2p1, nullptr);
  // The input list may be absent in this revision, so its pointer is tested before its count.
  QUILL_ASSERT_TEXT(l->inputs && l->inputs->count == 3, "info->inputs->count == 3");
  bn->scale = layer_get_input_v2p1(l, 1);
  bn->bias = layer_get_input_v2p1(l, 2);
  return l;
}

Layer_V2P1* accumulate_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Accumulate_V2P1* a = nullptr;
  if (!r.view_at(0, &a)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, accumulate_init_v2p1, accumulate_forward_v2p1, nullptr);
  // Null here means no mean is kept, and the shared init and forward then skip it.
  a->mean = layer_get_output_v2p1(l, 1);
  if (l->input && l->output) QUILL_ASSERT_TEXT(l->input->num_elems == l->output->num_elems,
                                               "input->num_elems == output->num_elems");
  return l;
}

}  // namespace

// Same contract as quantize_new: null if no record could be made, otherwise the parameters stored
// unchanged.
Quantize_V2P1* quantize_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t zero, int32_t scale,
                                 uint32_t scale_exp, int32_t frame_len, int32_t min, int32_t max) {
  Quantize_V2P1* q = new_record<Quantize_V2P1>(buffer, size, flags, kLayerTypeQuantize, 0u);
  if (!q) return nullptr;
  q->zero = zero, q->scale = scale, q->scale_exp = scale_exp;
  q->frame_len = frame_len, q->min = min, q->max = max;
  return q;
}
Layer_V2P1* quantize_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<quantize_read_v2p1>(cursor, desc);
}
int32_t quantize_init_v2p1(Layer_V2P1* layer) { return quant_adapter::quantize_init<RevV2P1>(layer); }
int32_t quantize_forward_v2p1(Layer_V2P1* layer) { return quant_adapter::quantize_forward<RevV2P1>(layer); }

BatchNormalization_V2P1* batchnormalize_new_v2p1(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<BatchNormalization_V2P1>(buffer, size, flags, kLayerTypeBatchNormalization, 0u);
}
Layer_V2P1* batchnormalize_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<batchnormalize_read_v2p1>(cursor, desc);
}
int32_t batchnormalize_init_v2p1(Layer_V2P1* layer) { return quant_adapter::batchnorm_init<RevV2P1>(layer); }
int32_t batchnormalize_forward_v2p1(Layer_V2P1* layer) { return quant_adapter::batchnorm_forward<RevV2P1>(layer); }

Accumulate_V2P1* accumulate_new_v2p1(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Accumulate_V2P1>(buffer, size, flags, kLayerTypeAccumulate, 0u);
}
Layer_V2P1* accumulate_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<accumulate_read_v2p1>(cursor, desc);
}
// Runs the same template as the current revision, so a change to the accumulate rules reaches
// both.
int32_t accumulate_init_v2p1(Layer_V2P1* layer) { return quant_adapter::accumulate_init<RevV2P1>(layer); }
int32_t accumulate_forward_v2p1(Layer_V2P1* layer) { return quant_adapter::accumulate_forward<RevV2P1>(layer); }
