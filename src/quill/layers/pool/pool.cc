// Pooling and selection layers of both runtime revisions: constructors, loaders, inits and
// forwards of MaxPool, MaxOut and Max (current revision and 2.1) and of AveragePool,
// GlobalAvgPool, ArgMax and ArgMin (current revision only). The inits and forwards shared by
// the revisions are one template each (the adapters below), over the revision's header
// access; the arithmetic and every bound is pool_core.h. Revision 2.1 differs in this: no
// data-type check in MaxPool's loader, MaxOut always sees the plain layout (its channels-last
// mark lives in an auxiliary record that loading leaves empty), and the assertion texts.
//
// Each init checks that the forward it installs fits its tensors and logs once when it does
// not; each forward checks again, from the real buffers, and fails quietly (result 1).
#include "quill/layers/pool/pool.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/pool/pool_core.h"

// ==== Adapters shared by the revisions ====
namespace {
namespace pool_adapter {

using pool_core::Axis;

// A tensor's buffer as bytes: its data and tensor_size, or nothing without data.
struct Bytes {
  // Null together with n == 0, so a tensor without data reaches the fit checks as an empty buffer
  // and not as a size that nothing backs.
  uint8_t* p = nullptr;
  uint64_t n = 0;
};

// Reads t without testing it: each caller has already turned away a missing tensor, through
// Rev::usable or a null test.
template <class Rev>
Bytes bytes_of(const typename Rev::T* t) {
  Bytes b;
  b.p = static_cast<uint8_t*>(t->data);
  b.n = b.p ? Rev::bytes(t) : 0;
  return b;
}

// The count as a signed number, so that callers can write ndim - 3 or i + 3 < ndim and compare it
// with an axis that may be negative, without unsigned wrap.
template <class T>
int32_t ndim_of(const T* t) {
  return static_cast<int32_t>(t->ndim);
}

// Axis k from the innermost (1: W, 2: H, 3: D or C); a missing axis has extent 1, step 0.
template <class T>
Axis axis(const T* t, int32_t k) {
  return pool_core::axis_from_end(ndim_of(t), t->dims, t->strides, k);
}

// Extent of axis i from the outermost; a missing axis counts 1.
template <class T>
int32_t dim_or_1(const T* t, int32_t i) {
  return i < ndim_of(t) ? t->dims[i] : 1;
}

// With the flag set, the init computes the output's shape; without it, the shape already in the
// tensor is kept and only checked for fit. Every init that derives dimensions here asks this
// first.
template <class T>
bool shape_set_by_layer(const T* t) {
  return (t->flags & TENSOR_FLAG_NO_STORAGE) != 0;
}

// A zero forward_count is what makes the next forward compute the whole tensor, since one_column
// asks for a count above 0. The inits call this before their fit check, so the counts are reset
// even when the init then fails.
template <class L, class T>
void clear_counts(L* layer, T* out) {
  out->run_counter = 0;
  layer->forward_count = 0;
}

// The incremental forwards compute one column from the second call after init on.
template <class Rev>
bool one_column(const typename Rev::L* l) {
  // The forwards ask this before count_forward runs, so the first call sees 0 and takes the whole
  // tensor, the second sees 1 and takes a column. In the current revision the count is read as 16
  // bits: when it comes round to 0, one call computes the whole tensor again.
  return IS_INCREMENTAL(l) && Rev::count(l) > 0;
}

// ---- MaxPool ----

// The constructor's fields; a null triple leaves its three fields zero.
template <class R>
void set_maxpool(R* mp, int32_t num_axes, const int32_t* kernel, const int32_t* strides, const int32_t* dilations) {
  mp->num_axes = num_axes;
  // Triples are in the order D, H, W whatever num_axes is. A layer of two pooled axes therefore
  // has its sizes in entries 1 and 2, and the two-dimensional forward does not look at entry 0.
  if (kernel) {
    mp->kernel_d = kernel[0];
    mp->kernel_h = kernel[1];
    mp->kernel_w = kernel[2];
  }
  if (strides) {
    mp->stride_d = strides[0];
    mp->stride_h = strides[1];
    mp->stride_w = strides[2];
  }
  if (dilations) {
    mp->dilation_d = dilations[0];
    mp->dilation_h = dilations[1];
    mp->dilation_w = dilations[2];
  }
}

// Window is filled by position: kernel, stride, dilation. All three are plain integers, so
// swapping two of them would still compile and silently pool the wrong elements.
template <class R>
pool_core::Window window_h(const R* mp) {
  return {mp->kernel_h, mp->stride_h, mp->dilation_h};
}
template <class R>
pool_core::Window window_w(const R* mp) {
  return {mp->kernel_w, mp->stride_w, mp->dilation_w};
}

// The two-dimensional forward: the input's C planes of H x W, the output's H' x W' per plane.
template <class R, class T>
pool_core::MaxPool2d maxpool2d_of(const R* mp, const T* in, const T* out) {
  // Only extents go into this geometry, no strides, so the two-dimensional walk has nothing to
  // tell it of gaps between rows or planes. The three-dimensional one below carries the tensors'
  // steps.
  pool_core::MaxPool2d g;
  g.planes = axis(in, 3).n;
  g.rows = axis(in, 2).n;
  g.cols = axis(in, 1).n;
  g.out_rows = axis(out, 2).n;
  g.out_cols = axis(out, 1).n;
  g.h = window_h(mp);
  g.w = window_w(mp);
  return g;
}

// The three-dimensional forward: blocks from the output's leading axes, stepped by the
// input's fourth axis from the end (axis 0 below four dimensions).
template <class R, class T>
pool_core::MaxPool3d maxpool3d_of(const R* mp, const T* in, const T* out) {
  pool_core::MaxPool3d g;
  const int32_t ond = ndim_of(out), ind = ndim_of(in);
  g.blocks = 1;
  // All output axes before the last three are folded into one count: an output of 1 x 8 x 4 x 16 x
  // 16 gives i = 0 and 1, so 8 blocks. A bare product of large dimensions could wrap to a small
  // number and slip through the fit check, hence sat_mul.
  for (int32_t i = 0; i + 3 < ond; ++i) g.blocks = pool_core::sat_mul(g.blocks, pool_core::non_negative(out->dims[i]));
  // The distance in bytes between two blocks of the input: for five dimensions that is strides[1],
  // for four strides[0]. cube_max multiplies it by the block number to find where a block starts.
  g.block_step = pool_core::non_negative(ind >= 4 ? in->strides[ind - 4] : in->strides[0]);
  // Index a runs D, H, W while axis counts from the innermost, so a = 0 asks for axis 3 and a = 2
  // for axis 1. The three windows set below must keep this same order.
  for (int32_t a = 0; a < 3; ++a) {
    g.in[a] = axis(in, 3 - a);
    g.out_n[a] = axis(out, 3 - a).n;
  }
  g.out_inner = axis(out, 1).step;
  g.out_row = axis(out, 2).step;
  g.win[0] = {mp->kernel_d, mp->stride_d, mp->dilation_d};
  g.win[1] = window_h(mp);
  g.win[2] = window_w(mp);
  return g;
}

// Must agree with the choice of forward in both MaxPool loaders. If they differed, the init would
// check the bounds of one forward while the other one runs. Zero and negative num_axes fall on the
// two-dimensional side in all three places.
template <class Rev>
bool maxpool_two_d(const typename Rev::MP* mp) {
  return mp->num_axes <= 2;  // 2.1 says "< 3": the same for integers
}

// Shapes only (the buffers come later): the forward the loader chose fits the tensors.
template <class Rev>
bool maxpool_fits_shapes(const typename Rev::MP* mp, const typename Rev::T* in, const typename Rev::T* out,
                         bool column) {
  // The two checks use different units: the two-dimensional one takes capacities in floats, the
  // three-dimensional one sizes in bytes. The column argument matters to the second only.
  if (maxpool_two_d<Rev>(mp))
    return pool_core::maxpool2d_fits(maxpool2d_of(mp, in, out), float_capacity(in), float_capacity(out));
  return pool_core::maxpool3d_fits(maxpool3d_of(mp, in, out), Rev::bytes(in), Rev::bytes(out), column);
}

template <class Rev>
int32_t maxpool_init(typename Rev::L* layer) {
  // The layer header opens the record, so the same address serves as the header and as the MaxPool
  // fields after it.
  const typename Rev::MP* mp = reinterpret_cast<const typename Rev::MP*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  // The results of these two assertions are not used: if the macro returns, the init carries on
  // and the fit check at the end gives the verdict. The assertion on the tensors does end the
  // init, because everything below reads them.
  QUILL_ASSERT_TEXT(mp->dilation_h > 0, "maxpool->dilation_h > 0");
  QUILL_ASSERT_TEXT(mp->dilation_w > 0, "maxpool->dilation_w > 0");
  if (!QUILL_ASSERT_TEXT(Rev::usable(in) && Rev::usable(out), "input && output")) return 1;
  if (shape_set_by_layer(out)) {
    // num_axes + 2 dimensions: the input's first two, then the pooled axes (any other
    // num_axes sets the first two only).
    const int64_t nd = static_cast<int64_t>(mp->num_axes) + 2;
    // Starts at zero so that entries no branch fills hold a defined value when the array is handed
    // to set_dims.
    int32_t dims[MAX_NDIM] = {0, 0, 0, 0, 0};
    dims[0] = dim_or_1(in, 0);
    dims[1] = dim_or_1(in, 1);
    // The pooled extents are counted from the innermost axis, unlike dims[0] and dims[1] above,
    // which are counted from the outermost. For 1 x 3 x 20 x 30 with num_axes 2 this gives W = 30,
    // H = 20, and an output of 1 x 3 x Ho x Wo.
    const int32_t W = static_cast<int32_t>(axis(in, 1).n), H = static_cast<int32_t>(axis(in, 2).n);
    const int32_t D = static_cast<int32_t>(axis(in, 3).n);
    // The fourth argument is the total padding, before and after together. It is 0 because MaxPool
    // has no padding fields; AveragePool passes a real sum there.
    const int32_t Wo = pool_core::pooling_size(W, mp->kernel_w, mp->stride_w, 0, mp->dilation_w);
    const int32_t Ho = pool_core::pooling_size(H, mp->kernel_h, mp->stride_h, 0, mp->dilation_h);
    if (mp->num_axes == 1) {
      dims[2] = Wo;
    } else if (mp->num_axes == 2) {
      dims[2] = Ho;
      dims[3] = Wo;
    } else if (mp->num_axes == 3) {
      dims[2] = pool_core::pooling_size(D, mp->kernel_d, mp->stride_d, 0, mp->dilation_d);
      dims[3] = Ho;
      dims[4] = Wo;
    }
    // Fewer than one dimension would leave a tensor without a shape; more than five is
    // refused (and logged) by the reshape itself.
    if (nd >= 1) Rev::set_dims(out, static_cast<int32_t>(nd > MAX_NDIM ? MAX_NDIM + 1 : nd), dims);
  }
  // Comes after the shape is set and before the fit check, so whatever the outcome, a later
  // forward starts from the whole tensor and not from a column of an earlier run.
  clear_counts(layer, out);
  // The first call computes the whole tensor; an incremental layer then one column per call.
  if (!maxpool_fits_shapes<Rev>(mp, in, out, false) ||
      (IS_INCREMENTAL(layer) && !maxpool_fits_shapes<Rev>(mp, in, out, true))) {
    Rev::log_misfit("MaxPool", layer);
    return 1;
  }
  return 0;
}

// The forward for up to two pooled axes. It rebuilds the geometry from the tensors on each call
// and checks it against the buffers present now, so nothing computed at init is relied on here.
template <class Rev>
int32_t maxpool2d_forward(typename Rev::L* layer) {
  const typename Rev::MP* mp = reinterpret_cast<const typename Rev::MP*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  const pool_core::MaxPool2d g = maxpool2d_of(mp, in, out);
  const FloatBuf ib = float_buf(in), ob = float_buf(out);
  if (!pool_core::maxpool2d_fits(g, ib.n, ob.n)) return 1;
  // The count selects the column to compute and must be the value from before this call is
  // counted.
  if (one_column<Rev>(layer)) pool_core::maxpool2d_column(g, Rev::count(layer), ib.p, ob.p);
  else pool_core::maxpool2d_whole(g, ib.p, ob.p);
  // Counted only after the work is done. The early returns above leave the count alone, so a
  // failed call does not shift the column that the next call computes.
  layer_record::count_forward(layer);
  return 0;
}

template <class Rev>
int32_t maxpool3d_forward(typename Rev::L* layer) {
  const typename Rev::MP* mp = reinterpret_cast<const typename Rev::MP*>(layer);
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  const pool_core::MaxPool3d g = maxpool3d_of(mp, in, out);
  const Bytes ib = bytes_of<Rev>(in), ob = bytes_of<Rev>(out);
  // Taken once and used for both the check and the walk: the bounds of a single column and of the
  // whole tensor are different questions, and the one asked must be the one that runs.
  const bool column = one_column<Rev>(layer);
  if (!pool_core::maxpool3d_fits(g, ib.n, ob.n, column)) return 1;
  if (column) pool_core::maxpool3d_column(g, Rev::count(layer), ib.p, ob.p);
  else pool_core::maxpool3d_whole(g, ib.p, ob.p);
  layer_record::count_forward(layer);
  return 0;
}

// The maximum of one window of the input, at block n and starting position (d0, h0, w0). Failure
// is reported as NaN, since any ordinary float could be a real maximum.
template <class Rev>
float cube_max(const typename Rev::T* input, int32_t n, int32_t d0, int32_t h0, int32_t w0,
               const typename Rev::MP* mp) {
  // The signs are tested while the values are still signed: the casts below would turn -1 into a
  // huge position.
  if (!Rev::usable(input) || !mp || n < 0 || d0 < 0 || h0 < 0 || w0 < 0) return NAN;
  // The window reads the input only, but the geometry wants an output as well, so the input is
  // passed twice. The block count then comes from the input's own leading axes.
  const pool_core::MaxPool3d g = maxpool3d_of(mp, input, input);
  const Bytes b = bytes_of<Rev>(input);
  if (!pool_core::cube_fits(g, static_cast<uint64_t>(n), static_cast<uint64_t>(d0), static_cast<uint64_t>(h0), b.n))
    return NAN;
  // Steps are in bytes, which is why the start of block n is found on the byte pointer.
  return pool_core::cube_max(g, b.p + static_cast<uint64_t>(n) * g.block_step, static_cast<uint64_t>(d0),
                             static_cast<uint64_t>(h0), static_cast<uint64_t>(w0));
}

// ---- MaxOut ----

template <class Rev>
pool_core::MaxOut maxout_of(const typename Rev::L* l, const typename Rev::T* in, const typename Rev::T* out) {
  // Takes the last three input axes as channels, rows and columns. An input of 1 x 64 x 1 x 50
  // gives 64 channels, 1 row and 50 columns, and its output should have 32 channels. With two
  // dimensions or fewer there is a single channel.
  pool_core::MaxOut g;
  const int32_t nd = ndim_of(in);
  g.channels = nd > 2 ? axis(in, 3).n : 1;
  g.rows = nd >= 2 ? axis(in, 2).n : 1;
  g.cols = axis(in, 1).n;
  g.out_channels = ndim_of(out) >= 3 ? axis(out, 3).n : 1;
  g.channels_last = Rev::maxout_channels_last(l);
  return g;
}

template <class Rev>
int32_t maxout_init(typename Rev::L* layer) {
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  if (shape_set_by_layer(out)) {
    // The channel axis the forward pairs is halved: dims[ndim - 3] from three dimensions on
    // (dims[1] of four, dims[0] of three), dims[0] below.
    const int32_t nd = ndim_of(in);
    int32_t dims[MAX_NDIM];
    // The array has no initializer, so this loop fills all its entries: the input's dimensions
    // first, then zeros.
    for (int32_t i = 0; i < MAX_NDIM; ++i) dims[i] = i < nd ? in->dims[i] : 0;
    const int32_t c = nd >= 3 ? nd - 3 : 0;
    // Integer division: 7 channels give 3. The assertion in the forward divides the same way, so a
    // shape set here always agrees with it.
    dims[c] /= 2;
    Rev::set_dims(out, nd, dims);
  }
  clear_counts(layer, out);
  if (!pool_core::maxout_fits(maxout_of<Rev>(layer, in, out), float_capacity(in), float_capacity(out))) {
    Rev::log_misfit("MaxOut", layer);
    return 1;
  }
  return 0;
}

// Reports a wrong element size or channel count through the assertions, but does not act on their
// results; maxout_fits, with the real buffer lengths, decides whether the walk runs.
template <class Rev>
int32_t maxout_forward(typename Rev::L* layer) {
  const typename Rev::T* in = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in) || !Rev::usable(out)) return 1;
  QUILL_ASSERT_TEXT(in->elem_size == 4, Rev::kMaxOutElemText);
  const pool_core::MaxOut g = maxout_of<Rev>(layer, in, out);
  QUILL_ASSERT_TEXT(g.out_channels == g.channels / 2, "num_output_channels == num_input_channels / 2");
  const FloatBuf ib = float_buf(in), ob = float_buf(out);
  if (!pool_core::maxout_fits(g, ib.n, ob.n)) return 1;
  if (one_column<Rev>(layer)) pool_core::maxout_column(g, Rev::count(layer), ib.p, ob.p);
  else pool_core::maxout_whole(g, ib.p, ob.p);
  layer_record::count_forward(layer);
  return 0;
}

// A MaxOut input of two dimensions or fewer has one channel, and the forward would read its
// pair partner past the input: such a layer is refused at load.
template <class Rev>
bool maxout_input_has_pairs(const typename Rev::L* l, const typename Rev::T* in) {
  // A missing or unusable input passes this test, which is about channel pairs only; maxout_init
  // returns 1 for such a layer.
  if (!Rev::usable(in) || ndim_of(in) > 2) return true;
  Rev::log_refused("MaxOut", l, "an input of two dimensions or fewer has no channel pairs");
  return false;
}

// ---- Max ----

// Reads the two in-record lists through the record's reader: the strides list at
// `strides_at`, the data list at the next multiple of 8 after its entries. False when either
// does not fit the record.
template <class M>
bool max_lists(BlobReader& r, M* m, size_t strides_at) {
  // Both lists have one form: a 32-bit count, 4 more bytes, then the entries, which are 4 bytes
  // wide for strides and pointers for data. With 2 inputs and 10 entries each, the strides list
  // takes 8 + 40 = 48 bytes and, with 8-byte pointers, the data list 8 + 80 = 88.
  uint32_t count = 0;
  // Like items below, this is there only so that the reader measures the entries against the
  // record; the layer keeps pointers to the lists themselves.
  int32_t* entries = nullptr;
  Int32List* strides = nullptr;
  if (!r.view_at(strides_at, &strides) || !r.seek(strides_at) || !r.u32(&count) || !r.skip(4) ||
      !r.array(count, &entries))
    return false;
  MaxDataList* data = nullptr;
  const uint8_t** items = nullptr;
  if (!r.align(8) || !r.view_at(r.offset(), &data) || !r.u32(&count) || !r.skip(4) || !r.array(count, &items))
    return false;
  // Stored only once both lists have been read in full, so the layer never points at a list that
  // failed.
  m->strides = strides;
  m->data = data;
  // Only reports when bytes are left over after the data list; the load goes on either way.
  QUILL_ASSERT_TEXT(r.offset() == r.size(), "p == ((int8_t*)layer) + layer->size");
  return true;
}

// The elementwise maximum over all inputs, with broadcasting. It works out a step per input and
// axis, checks each input against the output's shape, then makes a single walk. The steps and data
// pointers are written into lists inside the layer's own record, so one layer must not run twice
// at the same time.
template <class Rev>
int32_t max_forward(typename Rev::L* layer) {
  typename Rev::MX* m = reinterpret_cast<typename Rev::MX*>(layer);
  const typename Rev::T* in0 = Rev::in(layer);
  typename Rev::T* out = Rev::out(layer);
  if (!Rev::usable(in0) || !Rev::usable(out)) return 1;
  const int32_t n = Rev::input_count(layer);
  constexpr int32_t kAxes = pool_core::kMaxAxes;
  // The working lists hold MAX_NDIM entries per input (the load only logged a shortfall).
  if (n < 1 || !m->data || !m->strides) return 1;
  // Widened before multiplying, so that a large input count cannot overflow 32 bits and make the
  // required number of entries look small.
  const uint64_t entries = static_cast<uint64_t>(kAxes) * static_cast<uint64_t>(n);
  if (m->data->count < entries || m->strides->count < entries) return 1;
  pool_core::MaxOutput o;
  o.ndim = ndim_of(out);
  // Keeps the loops below within the five axes that the step lists are laid out for.
  if (o.ndim < 1 || o.ndim > kAxes) return 1;
  for (int32_t k = 0; k < o.ndim; ++k) {
    o.n[k] = pool_core::non_negative(out->dims[k]);
    // An axis of extent 1 gets step 0, as its position never moves and its stored stride is of no
    // interest.
    o.step[k] = out->dims[k] == 1 ? 0 : pool_core::non_negative(out->strides[k]);
  }
  if (out->dims[0] < 1) {  // an empty output is left untouched
    // An empty output is a successful call, so it is counted like any other.
    layer_record::count_forward(layer);
    return 0;
  }
  const Bytes ob = bytes_of<Rev>(out);
  if (!pool_core::max_output_fits(o, ob.n)) return 1;
  int32_t* steps = m->strides->items;
  for (int32_t i = 0; i < n; ++i) {
    const typename Rev::T* t = Rev::input(layer, i);
    if (!Rev::usable(t)) return 1;
    const int32_t tnd = ndim_of(t);
    // Each input owns kAxes consecutive slots: with five axes, the step of input 2 along axis 1 is
    // steps[11].
    int32_t* s = steps + kAxes * i;
    // All the slots are written, with 0 past the output's last axis, so that no step from an
    // earlier shape is left behind.
    for (int32_t k = 0; k < kAxes; ++k)
      s[k] = k < o.ndim ? pool_core::broadcast_step(o.ndim, k, tnd, t->dims, t->strides) : 0;
    const Bytes b = bytes_of<Rev>(t);
    // Needs the steps just written for this input, so it cannot move above the loop.
    if (!pool_core::max_input_fits(o, tnd, t->dims, s, b.n)) return 1;
    // Input i's start goes into the first of its slots. It is set again on every call, from the
    // buffer the tensor has now.
    m->data->items[kAxes * i] = b.p;
  }
  // Runs only after every input has passed its check, so a misfit in the last input cannot leave a
  // half-written output.
  pool_core::max_walk(static_cast<uint32_t>(n), o, steps, m->data->items, ob.p);
  layer_record::count_forward(layer);
  return 0;
}

}  // namespace pool_adapter
}  // namespace

// ==== Current revision ====

namespace {

using layer_record::count_forward;
using layer_record::new_record;
using pool_adapter::Bytes;
using pool_adapter::dim_or_1;
using pool_adapter::ndim_of;

// What the adapters need to know of this revision: its record types, how to read the count and
// sizes, the MaxOut layout mark and its log formats. The other members they use, such as in, out,
// usable, input_count and set_dims, come from the base.
struct RevCurrent : layer_record::Current {
  using MP = MaxPool;
  using MX = Max;
  // The 16-bit count wraps; read unsigned so that the ring column stays inside the tensor.
  static uint64_t count(const Layer* l) { return static_cast<uint16_t>(l->forward_count); }
  static uint64_t bytes(const Tensor* t) { return tensor_size_u64(t); }
  // Read from the header's flags each time the geometry is built, so init and forward see the same
  // layout as long as the flags are left alone.
  static bool maxout_channels_last(const Layer* l) { return (l->flags & MAXOUT_FLAG_CHANNELS_LAST) != 0; }
  static constexpr const char* kMaxOutElemText = "input->elem_size==sizeof(accu_type)";
  static void log_misfit(const char* type, const Layer* l) {
    vok_log(kLogError, kTagQuill, "%s[%d]: its shapes do not fit its tensors\n", type, l->index);
  }
  static void log_refused(const char* type, const Layer* l, const char* why) {
    vok_log(kLogError, kTagQuill, "%s[%d] refused: %s\n", type, l->index, why);
  }
};

}  // namespace

// ---- MaxPool ----

MaxPool* maxpool_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_axes, const int32_t* kernel,
                     const int32_t* strides, const int32_t* dilations) {
  MaxPool* mp = new_record<MaxPool>(buffer, size, flags, kLayerTypeMaxPool);
  // The fields are written only into a real record; a null from new_record is passed straight on
  // to the caller.
  if (mp) pool_adapter::set_maxpool(mp, num_axes, kernel, strides, dilations);
  return mp;
}

namespace {

// Loads without looking at the tensors' data type. It is used directly by maxpool_load_f32, and by
// maxpool_read after that has made its own checks.
Layer* maxpool_read_f32(BlobReader& r) {
  MaxPool* mp = nullptr;
  // Views the whole MaxPool and not just the header, because num_axes is read before the layer is
  // attached.
  if (!r.view_at(0, &mp)) return nullptr;
  return layer_attach(r, maxpool_init, mp->num_axes <= 2 ? maxpool2d_forward_f32 : maxpool_forward_f32, nullptr);
}

// The registry's loader: a float input (its absence fails without a message) and an output.
Layer* maxpool_read(BlobReader& r) {
  Layer* l = nullptr;
  if (!r.view_at(0, &l)) return nullptr;
  const Tensor* in = layer_get_input(l, 0);
  if (!in) return nullptr;
  if (in->data_type != DATATYPE_FLOAT32) {
    // The false condition makes the assertion serve as the message; the return after it is what
    // refuses the layer.
    QUILL_ASSERT_TEXT(false, "layer_load");
    return nullptr;
  }
  if (!layer_get_output(l, 0)) return nullptr;
  return maxpool_read_f32(r);
}

}  // namespace

Layer* maxpool_load(uint8_t** cursor) { return layer_load_bounded<maxpool_read>(cursor); }

// Leaves out the data type and tensor checks of maxpool_load, so the caller must know that the
// input holds floats.
Layer* maxpool_load_f32(uint8_t** cursor) { return layer_load_bounded<maxpool_read_f32>(cursor); }

int32_t maxpool_init(Layer* layer) { return pool_adapter::maxpool_init<RevCurrent>(layer); }

int32_t maxpool2d_forward_f32(Layer* layer) { return pool_adapter::maxpool2d_forward<RevCurrent>(layer); }

int32_t maxpool_forward_f32(Layer* layer) { return pool_adapter::maxpool3d_forward<RevCurrent>(layer); }

float get_max_from_cube_f32(const Tensor* input, int32_t n, int32_t d0, int32_t h0, int32_t w0,
                            const MaxPool* layer) {
  return pool_adapter::cube_max<RevCurrent>(input, n, d0, h0, w0, layer);
}

// The maximum over a kernel_h x kernel_w window of rows stored one after another, width floats
// each. No buffer length is passed, so the caller must guarantee (kernel_h - 1) * dilation_h
// further rows after the first. With width 10, kernel_h 3 and dilation_h 2, the rows read start at
// floats 0, 20 and 40.
float get_max_from_a_square_f32(const float* row, int32_t width, int32_t w0, int32_t kernel_h, int32_t kernel_w,
                                int32_t dilation_h, int32_t dilation_w) {
  if (!row || width < 1 || w0 < 0 || kernel_h < 1 || kernel_w < 1 || dilation_h < 0 || dilation_w < 0) return NAN;
  const uint64_t cols = static_cast<uint64_t>(width);
  // A single window position has no stride; the 1 only fills the field, here and in the wrap
  // below.
  const pool_core::Window h{kernel_h, 1, dilation_h};
  const pool_core::Wrap wrap = pool_core::wrap_of({kernel_w, 1, dilation_w}, cols);
  return pool_core::square_max(row, wrap.at(static_cast<uint64_t>(w0)), pool_core::taps_along(h),
                               static_cast<uint64_t>(dilation_h) * cols, wrap);
}

// ---- AveragePool ----

AveragePool* averagepool_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_axes,
                             const int32_t* kernel_shape, const int32_t* strides, const int32_t* pads_begin,
                             const int32_t* pads_end, int32_t word_a, int32_t word_b) {
  AveragePool* a = new_record<AveragePool>(buffer, size, flags, kLayerTypeAveragePool);
  if (!a) return nullptr;
  a->num_axes = num_axes;
  a->word_a = word_a;
  a->word_b = word_b;
  // An array passed as null is skipped, and its entries stay as new_record left them. The entries
  // are in the order D, H, W, so a layer with fewer than three pooled axes keeps its values at the
  // end of each array.
  for (int i = 0; i < 3; ++i) {
    if (kernel_shape) a->kernel_shape[i] = kernel_shape[i];
    if (strides) a->strides[i] = strides[i];
    if (pads_begin) a->pads_begin[i] = pads_begin[i];
    if (pads_end) a->pads_end[i] = pads_end[i];
  }
  return a;
}

namespace {

Layer* averagepool_read_f32(BlobReader& r) {
  AveragePool* a = nullptr;
  if (!r.view_at(0, &a)) return nullptr;
  return layer_attach(r, averagepool_init, averagepool_forward_f32, nullptr);
}

// Unlike MaxPool's loader, this one lets a missing input through, since there is no type to check;
// averagepool_init then returns 1 for it. A present input of another type is logged and refused.
Layer* averagepool_read(BlobReader& r) {
  Layer* l = nullptr;
  if (!r.view_at(0, &l)) return nullptr;
  const Tensor* in = layer_get_input(l, 0);
  if (in && in->data_type != DATATYPE_FLOAT32) {
    vok_log(kLogError, kTagQuill, "Unsupported data_type:%d\n", static_cast<int>(in->data_type));
    QUILL_ASSERT_TEXT(false, "layer_load");
    return nullptr;
  }
  return averagepool_read_f32(r);
}

// The forward's walk: the input's and the output's last three axes, the record's entries
// 0, 1, 2 applied to D, H, W.
pool_core::AvgPool avgpool_of(const Tensor* in, const Tensor* out, const AveragePool* a) {
  // With k = 0, 1, 2 the axes asked for are 3, 2, 1 from the innermost, which lines tensor axes up
  // with the record's D, H, W entries.
  pool_core::AvgPool g;
  for (int32_t k = 0; k < 3; ++k) {
    g.in[k] = pool_adapter::axis(in, 3 - k);
    g.out[k] = pool_adapter::axis(out, 3 - k);
    g.kernel[k] = a->kernel_shape[k];
    g.stride[k] = a->strides[k];
    g.pad_begin[k] = a->pads_begin[k];
    g.pad_end[k] = a->pads_end[k];
  }
  return g;
}

}  // namespace

Layer* averagepool_load(uint8_t** cursor) { return layer_load_bounded<averagepool_read>(cursor); }

Layer* averagepool_load_f32(uint8_t** cursor) { return layer_load_bounded<averagepool_read_f32>(cursor); }

int32_t averagepool_init(Layer* layer) {
  const AveragePool* a = reinterpret_cast<const AveragePool*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  // Only 1 to 3 pooled axes name entries of the three-entry arrays.
  const bool axes_ok = a->num_axes >= 1 && a->num_axes <= 3;
  // An invalid num_axes skips the shape altogether: 4, for example, would make e below start at -1
  // and read in front of the arrays. The misfit is reported further down.
  if (axes_ok && pool_adapter::shape_set_by_layer(out)) {
    int32_t dims[MAX_NDIM] = {0, 0, 0, 0, 0};
    dims[0] = dim_or_1(in, 0);
    dims[1] = dim_or_1(in, 1);
    for (int32_t j = 0; j < a->num_axes; ++j) {
      // The entries used sit at the end of the arrays: with two pooled axes j = 0, 1 gives e = 1,
      // 2 (H and W), with one axis only e = 2.
      const int32_t e = 3 - a->num_axes + j;
      // Summed in 64 bits, as two large 32-bit paddings could overflow.
      const int64_t pad = static_cast<int64_t>(a->pads_begin[e]) + a->pads_end[e];
      // The pooled axes are the ones after the first two, counted from the outermost; an axis the
      // input lacks counts as 1. The last argument is the dilation, which AveragePool does not
      // have.
      dims[2 + j] = pool_core::pooling_size(dim_or_1(in, 2 + j), a->kernel_shape[e], a->strides[e], pad, 1);
    }
    tensor_set_dimension(out, a->num_axes + 2, dims, nullptr);
  }
  pool_adapter::clear_counts(layer, out);
  // axes_ok is tested first, so a bad num_axes fails without asking whether the walk fits.
  if (!axes_ok || !pool_core::avgpool_fits(avgpool_of(in, out, a), tensor_size_u64(in), tensor_size_u64(out))) {
    RevCurrent::log_misfit("AveragePool", layer);
    return 1;
  }
  return 0;
}

// The computation on bare tensors, without touching any count. It makes its own fit check, so it
// can be called outside a layer's forward.
int32_t averagepool2d_f32(const Tensor* input, Tensor* output, const AveragePool* layer) {
  if (!input || !output || !layer) return 1;
  const pool_core::AvgPool g = avgpool_of(input, output, layer);
  const Bytes ib = pool_adapter::bytes_of<RevCurrent>(input), ob = pool_adapter::bytes_of<RevCurrent>(output);
  if (!pool_core::avgpool_fits(g, ib.n, ob.n)) return 1;
  pool_core::avgpool(g, ib.p, ob.p);
  return 0;
}

// Adds the call count to averagepool2d_f32. There is no column mode here: each call computes the
// whole output, on an incremental layer too.
int32_t averagepool_forward_f32(Layer* layer) {
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  if (averagepool2d_f32(in, out, reinterpret_cast<const AveragePool*>(layer)) != 0) return 1;
  count_forward(layer);
  return 0;
}

// ---- GlobalAvgPool ----

Layer* globalavgpool_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeGlobalAvgPool);
}

namespace {

Layer* globalavgpool_read(BlobReader& r) {
  Layer* l = nullptr;
  if (!r.view_at(0, &l)) return nullptr;
  const Tensor* in = layer_get_input(l, 0);
  const Tensor* out = layer_get_output(l, 0);
  if (!in || !out) return nullptr;
  // The data types are only reported: the results of these two assertions are not used, whereas a
  // missing tensor above ends the load.
  QUILL_ASSERT_TEXT(in->data_type == DATATYPE_ACCU_TYPE, "input->data_type == DATATYPE_ACCU_TYPE");
  QUILL_ASSERT_TEXT(out->data_type == DATATYPE_ACCU_TYPE, "output->data_type == DATATYPE_ACCU_TYPE");
  return layer_attach(r, globalavgpool_init, globalavgpool_forward, nullptr);
}

// Blocks: the product of every axis but the last two; each plane is H x W.
uint64_t global_blocks(const Tensor* in) {
  // Starts at 1, so an input of exactly two dimensions is one block. For 1 x 32 x 7 x 7 there are
  // 32 blocks and the plane below holds 49 elements, one mean per block.
  uint64_t blocks = 1;
  for (int32_t i = 0; i + 2 < ndim_of(in); ++i) blocks = pool_core::sat_mul(blocks, pool_core::non_negative(in->dims[i]));
  return blocks;
}
uint64_t global_plane(const Tensor* in) {
  return pool_core::sat_mul(pool_adapter::axis(in, 2).n, pool_adapter::axis(in, 1).n);
}

}  // namespace

Layer* globalavgpool_load(uint8_t** cursor) { return layer_load_bounded<globalavgpool_read>(cursor); }

int32_t globalavgpool_init(Layer* layer) {
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  const int32_t nd = ndim_of(in);
  if (nd < 2) {  // the plane is the last two axes
    RevCurrent::log_misfit("GlobalAvgPool", layer);
    return 1;
  }
  if (pool_adapter::shape_set_by_layer(out)) {
    int32_t dims[MAX_NDIM];
    for (int32_t i = 0; i < MAX_NDIM; ++i) dims[i] = i < nd ? in->dims[i] : 0;
    // The test on nd above keeps nd - 2 from going negative. The number of dimensions is kept: 1 x
    // 32 x 7 x 7 becomes 1 x 32 x 1 x 1.
    dims[nd - 1] = dims[nd - 2] = 1;
    tensor_set_dimension(out, nd, dims, nullptr);
  }
  pool_adapter::clear_counts(layer, out);
  if (!pool_core::global_avg_fits(global_blocks(in), global_plane(in), float_capacity(in), float_capacity(out))) {
    RevCurrent::log_misfit("GlobalAvgPool", layer);
    return 1;
  }
  return 0;
}

int32_t globalavgpool_forward(Layer* layer) {
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  const uint64_t blocks = global_blocks(in), plane = global_plane(in);
  const FloatBuf ib = float_buf(in), ob = float_buf(out);
  if (!pool_core::global_avg_fits(blocks, plane, ib.n, ob.n)) return 1;
  // With no blocks there is nothing to average and the walk is skipped, yet the call still
  // succeeds and is counted.
  if (blocks != 0) pool_core::global_avg(ib.p, ob.p, blocks, plane);
  count_forward(layer);
  return 0;
}

// ---- Max ----

namespace {

// The record for n inputs: the fixed part (`fixed` bytes, the strides entries follow it), the
// data list at the next multiple of 8 after 5n entries, 40n bytes of positions.
struct MaxLayout {
  // data_at is the byte offset of the data list from the start of the record, size the length of
  // the whole record, and entries the number of entries in each of the two lists.
  uint64_t data_at = 0, size = 0, entries = 0;
};
// If the fixed part were 96 bytes, 3 inputs would give 15 entries, strides ending at 156, the data
// list at (156 + 7) / 8 * 8 = 160 and a size of 160 + 8 + 120 = 288. All sums are in 64 bits, so
// max_record can still see a size too large for the header's 32.
MaxLayout max_layout(uint64_t fixed, int32_t input_count) {
  MaxLayout m;
  // A negative count is sized as no inputs, as its cast to unsigned would ask for an enormous
  // record.
  const uint64_t n = input_count < 0 ? 0 : static_cast<uint64_t>(input_count);
  m.entries = 5 * n;
  m.data_at = (fixed + 4 * m.entries + 7) / 8 * 8;
  m.size = m.data_at + 8 + 8 * m.entries;
  return m;
}

// The constructor protocol for Max records of either revision: M is the record, `make_header`
// the revision's layer_new on the offered size.
template <class M, class MakeHeader>
M* max_record(void* buffer, uint32_t* size, const MaxLayout& lay, MakeHeader make_header) {
  if (!QUILL_ASSERT(size)) return nullptr;
  // The size is always a multiple of 8, and this limit is the largest such multiple that 32 bits
  // can hold, so the casts below lose nothing.
  if (!QUILL_ASSERT_TEXT(lay.size <= 0xFFFFFFF8u, "input_count fits a record")) return nullptr;
  // The size query: with no buffer, or one too small, the needed size is stored in *size and null
  // returned, so the caller can allocate and call again.
  if (!buffer || *size < lay.size) {
    *size = static_cast<uint32_t>(lay.size);
    return nullptr;
  }
  // Must come before the header is made, which it would otherwise erase. It also leaves all
  // strides and data positions zero; the forward fills them in.
  memset(buffer, 0, lay.size);
  // Sees the size the caller offered. The size pointer is handed on to it, so the record's real
  // size is stored in *size only afterwards.
  make_header();
  *size = static_cast<uint32_t>(lay.size);
  M* m = static_cast<M*>(buffer);
  // The header must give the length of the whole record, lists included, because the loader holds
  // both lists against it.
  m->base.size = *size;
  m->strides_count = static_cast<uint32_t>(lay.entries);
  const uint32_t count = static_cast<uint32_t>(lay.entries);
  // The count is the first word of the data list, at the offset where max_lists will look for it.
  // The record's pointers to the two lists are not set here; the loader does that, and max_forward
  // returns 1 while they are null.
  memcpy(static_cast<uint8_t*>(buffer) + lay.data_at, &count, sizeof count);
  return m;
}

Layer* max_read(BlobReader& r) {
  Max* m = nullptr;
  if (!r.view_at(0, &m) || !pool_adapter::max_lists(r, m, kMaxStridesListOffset)) return nullptr;
  Layer* l = &m->base;
  // Widened to 64 bits before multiplying, so that the comparisons with the list counts are exact.
  // A mismatch is only reported here; max_forward refuses to run when a list is too short, while a
  // longer one does no harm to it.
  const int64_t want = static_cast<int64_t>(layer_get_input_count(l)) * MAX_NDIM;
  QUILL_ASSERT_TEXT(want == m->data->count, "layer_get_input_count(layer) * MAX_NDIM == max->data->count");
  QUILL_ASSERT_TEXT(want == m->strides->count, "layer_get_input_count(layer) * MAX_NDIM == max->strides->count");
  return layer_attach(r, layer_init_with_same_output_type, max_forward, nullptr);
}

}  // namespace

Max* max_new(void* buffer, uint32_t* size, uint32_t flags, int32_t input_count) {
  // Only reports a negative count; max_layout then treats it as 0.
  QUILL_ASSERT(input_count >= 0);
  return max_record<Max>(buffer, size, max_layout(sizeof(Max), input_count),
                         [&] { layer_new(buffer, size, flags, kLayerTypeMax); });
}

Layer* max_load(uint8_t** cursor) { return layer_load_bounded<max_read>(cursor); }

int32_t max_forward(Layer* layer) { return pool_adapter::max_forward<RevCurrent>(layer); }

// ---- MaxOut ----

Layer* maxout_new(void* buffer, uint32_t* size, uint32_t flags) {
  return new_record<Layer>(buffer, size, flags, kLayerTypeMaxOut);
}

namespace {

// The pair test comes before the layer is attached, so a refused record never gets its init and
// forward.
Layer* maxout_read(BlobReader& r) {
  Layer* l = nullptr;
  if (!r.view_at(0, &l)) return nullptr;
  if (!pool_adapter::maxout_input_has_pairs<RevCurrent>(l, layer_get_input(l, 0))) return nullptr;
  return layer_attach(r, maxout_init, maxout_forward, nullptr);
}

}  // namespace

Layer* maxout_load(uint8_t** cursor) { return layer_load_bounded<maxout_read>(cursor); }

int32_t maxout_init(Layer* layer) { return pool_adapter::maxout_init<RevCurrent>(layer); }

int32_t maxout_forward(Layer* layer) { return pool_adapter::maxout_forward<RevCurrent>(layer); }

// ---- ArgMax and ArgMin ----

namespace {

// One constructor for both operations: their records differ only in the type number.
template <uint32_t kType>
ArgMinMax* arg_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t keepdims) {
  ArgMinMax* a = new_record<ArgMinMax>(buffer, size, flags, kType);
  if (!a) return nullptr;
  a->axis = axis;
  a->keepdims = keepdims;
  return a;
}

// Only the low 16 bits of the type are compared. Any type other than ArgMin is named ArgMax, so
// this is meant for these two layers only.
const char* arg_name(const Layer* l) { return (l->type & 0xFFFF) == kLayerTypeArgMin ? "ArgMin" : "ArgMax"; }

// An axis the input has, of an input of two dimensions or more (a one-dimensional input
// leaves no axis to walk, and the forward would write past an output of length 0).
bool arg_axis_ok(const Tensor* in, int32_t axis) { return ndim_of(in) >= 2 && axis >= 0 && axis < ndim_of(in); }

// The forward is a template argument, so both operations share this reader and the same init; the
// init tells them apart by the layer's type. A missing input is let through here, and
// argminmax_init returns 1 for it.
template <LayerOp Forward>
Layer* arg_read(BlobReader& r) {
  ArgMinMax* a = nullptr;
  if (!r.view_at(0, &a)) return nullptr;
  const Tensor* in = layer_get_input(&a->base, 0);
  if (in && !arg_axis_ok(in, a->axis)) {
    RevCurrent::log_refused(arg_name(&a->base), &a->base, "its axis is not one of an input of two dimensions or more");
    return nullptr;
  }
  return layer_attach(r, argminmax_init, Forward, nullptr);
}

// Serves init and forward alike. With buffers false it only compares the walk with the tensors'
// sizes, for the data may not be there yet; with buffers true it checks the real buffers and
// computes.
template <bool kMax>
int32_t arg_tensors(const Tensor* input, Tensor* output, int32_t axis, int32_t keepdims, bool buffers) {
  if (!input || !output) return 1;
  pool_core::ArgWalk w;
  // Works out the walk from both shapes, and its refusal covers what the direct entries argmax and
  // argmin do not test themselves.
  if (!pool_core::arg_walk_of(ndim_of(input), input->dims, input->strides, ndim_of(output), output->dims,
                              output->strides, axis, keepdims != 0, &w))
    return 1;
  if (!buffers) return pool_core::arg_fits(w, tensor_size_u64(input), tensor_size_u64(output)) ? 0 : 1;
  const Bytes ib = pool_adapter::bytes_of<RevCurrent>(input), ob = pool_adapter::bytes_of<RevCurrent>(output);
  if (!pool_core::arg_fits(w, ib.n, ob.n)) return 1;
  pool_core::arg_walk<kMax>(w, ib.p, ob.p);
  return 0;
}

template <bool kMax>
int32_t arg_forward(Layer* layer) {
  const ArgMinMax* a = reinterpret_cast<const ArgMinMax*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  if (arg_tensors<kMax>(in, out, a->axis, a->keepdims, true) != 0) return 1;
  count_forward(layer);
  return 0;
}

}  // namespace

ArgMinMax* argmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t keepdims) {
  return arg_new<kLayerTypeArgMax>(buffer, size, flags, axis, keepdims);
}

ArgMinMax* argmin_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t keepdims) {
  return arg_new<kLayerTypeArgMin>(buffer, size, flags, axis, keepdims);
}

Layer* argmax_load(uint8_t** cursor) { return layer_load_bounded<arg_read<argmax_forward>>(cursor); }

Layer* argmin_load(uint8_t** cursor) { return layer_load_bounded<arg_read<argmin_forward>>(cursor); }

int32_t argminmax_init(Layer* layer) {
  const ArgMinMax* a = reinterpret_cast<const ArgMinMax*>(layer);
  const Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  // Asked again although the loader did so already: a record can also come from argmax_new or
  // argmin_new, which store the axis unchecked.
  if (!arg_axis_ok(in, a->axis)) {
    RevCurrent::log_misfit(arg_name(layer), layer);
    return 1;
  }
  if (pool_adapter::shape_set_by_layer(out)) {
    // The input's axes in order: `axis` becomes 1 with keepdims and is left out without.
    const int32_t nd = ndim_of(in);
    int32_t dims[MAX_NDIM] = {0, 0, 0, 0, 0};
    int32_t k = 0;
    for (int32_t i = 0; i < nd; ++i) {
      // For 2 x 3 x 4 with axis 1, keepdims gives 2 x 1 x 4 and k = 3; without it the result is 2
      // x 4 and k = 2. The input has at least two dimensions here, so k never ends at 0.
      if (i != a->axis) dims[k++] = in->dims[i];
      else if (a->keepdims != 0) dims[k++] = 1;
    }
    tensor_set_dimension(out, k, dims, nullptr);
  }
  pool_adapter::clear_counts(layer, out);
  // Selects the instance for the layer's own operation. In this size-only mode the call returns
  // before the walk, so both instances give the same answer.
  const bool is_min = (layer->type & 0xFFFF) == kLayerTypeArgMin;
  const int32_t fits = is_min ? arg_tensors<false>(in, out, a->axis, a->keepdims, false)
                              : arg_tensors<true>(in, out, a->axis, a->keepdims, false);
  if (fits != 0) {
    RevCurrent::log_misfit(arg_name(layer), layer);
    return 1;
  }
  return 0;
}

int32_t argmax_forward(Layer* layer) { return arg_forward<true>(layer); }

int32_t argmin_forward(Layer* layer) { return arg_forward<false>(layer); }

// Works on bare tensors, without a layer: no count is touched, and the result is 1 when the shapes
// or buffers do not fit.
int32_t argmax(const Tensor* input, Tensor* output, int32_t axis, int32_t keepdims) {
  return arg_tensors<true>(input, output, axis, keepdims, true);
}

int32_t argmin(const Tensor* input, Tensor* output, int32_t axis, int32_t keepdims) {
  return arg_tensors<false>(input, output, axis, keepdims, true);
}

// ==== Revision 2.1 ====

namespace {

// The counterpart of RevCurrent: the adapters use the same member names on both, so a member added
// for one must be added to the other, here or in its base.
struct RevV2P1 : layer_record::V2P1 {
  using MP = MaxPool_V2P1;
  using MX = Max_V2P1;
  // Taken as the header stores it, without the narrowing to 16 bits that the current revision
  // applies.
  static uint64_t count(const Layer_V2P1* l) { return l->forward_count; }
  static uint64_t bytes(const Tensor_V2P1* t) { return tensor_size_u64_v2p1(t); }
  static bool maxout_channels_last(const Layer_V2P1*) { return false; }  // see the file comment
  static constexpr const char* kMaxOutElemText = "input->elem_size==sizeof(accu_type_v2p1)";
  static void log_misfit(const char* type, const Layer_V2P1* l) {
    vok_log(kLogError, kTagQuill, "%s[%u]: its shapes do not fit its tensors\n", type, l->index);
  }
  static void log_refused(const char* type, const Layer_V2P1* l, const char* why) {
    vok_log(kLogError, kTagQuill, "%s[%u] refused: %s\n", type, l->index, why);
  }
};

}  // namespace

// ---- MaxPool ----

MaxPool_V2P1* maxpool_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t num_axes, const int32_t* kernel,
                               const int32_t* strides, const int32_t* dilations, uint32_t word) {
  MaxPool_V2P1* mp = new_record<MaxPool_V2P1>(buffer, size, flags, kLayerTypeMaxPool, word);
  if (mp) pool_adapter::set_maxpool(mp, num_axes, kernel, strides, dilations);
  return mp;
}

namespace {

// Chooses the forward by the same rule as maxpool_two_d, which the init uses for its check; the
// two must change together.
Layer_V2P1* maxpool_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  MaxPool_V2P1* mp = nullptr;
  if (!r.view_at(0, &mp)) return nullptr;
  return layer_attach_v2p1(r, desc, maxpool_init_v2p1,
                           mp->num_axes < 3 ? maxpool_2d_forward_v2p1 : maxpool_forward_v2p1, nullptr);
}

}  // namespace

Layer_V2P1* maxpool_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<maxpool_read_v2p1>(cursor, desc);
}

int32_t maxpool_init_v2p1(Layer_V2P1* layer) { return pool_adapter::maxpool_init<RevV2P1>(layer); }

int32_t maxpool_2d_forward_v2p1(Layer_V2P1* layer) { return pool_adapter::maxpool2d_forward<RevV2P1>(layer); }

int32_t maxpool_forward_v2p1(Layer_V2P1* layer) { return pool_adapter::maxpool3d_forward<RevV2P1>(layer); }

float get_max_from_cube(const Tensor_V2P1* input, int32_t n, int32_t d0, int32_t h0, int32_t w0,
                        const MaxPool_V2P1* layer) {
  return pool_adapter::cube_max<RevV2P1>(input, n, d0, h0, w0, layer);
}

// ---- Max ----

namespace {

Layer_V2P1* max_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Max_V2P1* m = nullptr;
  // Finds the lists before attaching, so a record whose lists do not fit is refused without having
  // been given a forward.
  if (!r.view_at(0, &m) || !pool_adapter::max_lists(r, m, kMaxStridesListOffsetV2P1)) return nullptr;
  Layer_V2P1* l = layer_attach_v2p1(r, desc, layer_init_with_same_output_type_v2p1, max_forward_v2p1, nullptr);
  if (!l) return nullptr;
  // Here the counts are compared after attaching, on the layer that the attach returned, whereas
  // the current revision compares them first. A mismatch is again only reported.
  const int64_t want = static_cast<int64_t>(layer_get_input_count_v2p1(l)) * MAX_NDIM;
  QUILL_ASSERT_TEXT(want == m->data->count, "layer->inputs->count * MAX_NDIM == max->data->count");
  QUILL_ASSERT_TEXT(want == m->strides->count, "layer->inputs->count * MAX_NDIM == max->strides->count");
  return l;
}

}  // namespace

Max_V2P1* max_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, int32_t input_count, uint32_t word) {
  QUILL_ASSERT(input_count >= 0);
  const MaxLayout lay = max_layout(sizeof(Max_V2P1), input_count);
  // Holds by construction: max_layout rounds data_at to a multiple of 8 and adds only multiples of
  // 8 to it.
  QUILL_ASSERT_TEXT(lay.size % 8 == 0, "IS_ALIGNED(required, 8)");
  // The lambda is called inside max_record, once the buffer is known to be large enough and has
  // been cleared, so it must not be run earlier.
  return max_record<Max_V2P1>(buffer, size, lay,
                              [&] { layer_new_v2p1(buffer, size, flags, kLayerTypeMax, word); });
}

Layer_V2P1* max_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<max_read_v2p1>(cursor, desc);
}

int32_t max_forward_v2p1(Layer_V2P1* layer) { return pool_adapter::max_forward<RevV2P1>(layer); }

// ---- MaxOut ----

Layer_V2P1* maxout_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t word) {
  return new_record<Layer_V2P1>(buffer, size, flags, kLayerTypeMaxOut, word);
}

namespace {

Layer_V2P1* maxout_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Layer_V2P1* l = layer_attach_v2p1(r, desc, maxout_init_v2p1, maxout_forward_v2p1, nullptr);
  // In this revision the test reads the header's input field and follows the attach. A refused
  // layer has therefore been attached already, and the null result is what tells the caller not to
  // use it.
  if (!l || !pool_adapter::maxout_input_has_pairs<RevV2P1>(l, l->input)) return nullptr;
  return l;
}

}  // namespace

Layer_V2P1* maxout_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<maxout_read_v2p1>(cursor, desc);
}

int32_t maxout_init_v2p1(Layer_V2P1* layer) { return pool_adapter::maxout_init<RevV2P1>(layer); }

int32_t maxout_forward_v2p1(Layer_V2P1* layer) { return pool_adapter::maxout_forward<RevV2P1>(layer); }
