// Convolution layers of both runtime revisions: Conv and Conv1d constructors, loaders, inits,
// forwards and the exported building blocks. One template per step (the adapters below) serves
// both record layouts through the revision's header access and the few rules the revisions
// differ in; the arithmetic is conv_core.h.
//
// Every forward rebuilds the geometry from its record and its tensors' shapes and checks each
// buffer it will touch (the network does not stop on a failed init), so a model can make a
// forward fail but never reach outside its tensors; init logs the first reason once.
//
// Revision 2.1 differs in this: two axes and no groups, no fused ReLU, an optional bias, no
// type checks, an im2col path that needs col and colbuf on every call and copies raw elements
// of any size, a direct path that takes its channel taps from the weight and computes nothing
// on streaming steps after the first, and a 32-bit forward count.
#include "quill/layers/conv/conv.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "platform/log.h"
#include "quill/core/float_view.h"
#include "quill/core/layer_record.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"
#include "quill/layers/conv/conv_core.h"
#include "quill/math/blas_cpu.h"

// ==== Adapters shared by the revisions ====
namespace conv_adapter {

using conv_core::Channels;
using conv_core::Fault;
using conv_core::Geometry;

// Computes float convolutions in three ways: directly tap by tap, as one matrix product for 1x1
// kernels, or by gathering patches into a column matrix and multiplying. A loader chooses by
// storing a forward function in the record, and init reads that pointer back to know which tensors
// to shape and check. A forward builds a Plan of geometry and tensor views, gives up on the first
// misfit, computes, adds the bias and advances the count that streaming steps depend on. Conv1d
// reuses this by treating channels as image rows. The exported blocks do the same work on caller
// tensors without touching the count.
template <class L>
bool flag(const L* l, uint32_t bit) {
  return (l->flags & bit) != 0;
}

template <class T>
bool shape_set_by_layer(const T* t) {
  // Tensors with storage keep the shape the model stored. The init code writes dimensions just
  // where this holds, and does so before it measures capacities.
  return (t->flags & TENSOR_FLAG_NO_STORAGE) != 0;
}

// Raw elements of a tensor (revision 2.1's column matrices of any element size).
struct RawBuf {
  uint8_t* p = nullptr;
  uint64_t bytes = 0;
  // Stays 0 for an empty view. Code that divides bytes by it substitutes 1 in that case, so an
  // empty view counts as 0 elements instead of dividing by zero.
  int32_t es = 0;
};
// The bytes of a tensor's elements by its shape; p is its buffer, null before planning.
template <class T>
RawBuf raw_buf(const T* t) {
  RawBuf b;
  // A tensor that is not plain or has no element size gives the empty view, whose 0 bytes fail a
  // check that needs at least one element.
  if (!float_view_plain(t) || t->elem_size <= 0) return b;
  b.p = static_cast<uint8_t*>(t->data);
  b.es = static_cast<int32_t>(t->elem_size);
  // Both factors are widened before the product: 2^30 elements of 8 bytes make 2^33 bytes, which
  // 32 bits cannot hold.
  b.bytes = static_cast<uint64_t>(t->num_elems) * static_cast<uint64_t>(b.es);
  return b;
}

// The floats a tensor's shape covers, and its buffer as floats (null before planning, without
// a buffer, or misaligned). Init checks the counts; a forward also needs the buffers.
template <class T>
FloatBuf shape_view(const T* t) {
  FloatBuf b;
  b.p = float_data(t);
  b.n = float_capacity(t);
  return b;
}

inline uint64_t bytes_of(const FloatBuf& b) { return b.n * 4; }

// The tensors of a Conv or Conv1d layer by position: col and colbuf are inputs 3 and 4 when
// the layer has one output, else outputs 1 and 2.
template <class Rev>
struct Tensors {
  // A null member means the tensor is missing or unusable for the float paths. The forwards test
  // the ones they need before they build a plan.
  typename Rev::T *x = nullptr, *w = nullptr, *b = nullptr, *y = nullptr, *col = nullptr, *colbuf = nullptr;
  explicit Tensors(const typename Rev::L* l)
      : x(Rev::input(l, 0)), w(Rev::input(l, 1)), b(Rev::input(l, 2)), y(Rev::output(l, 0)) {
    // Any output count other than 1, including 0, looks for col and colbuf among the outputs. The
    // loaders' choice of the im2col path follows the same rule, so the two must change together.
    if (Rev::output_count(l) == 1) {
      col = Rev::input(l, 3);
      colbuf = Rev::input(l, 4);
    } else {
      col = Rev::output(l, 1);
      colbuf = Rev::output(l, 2);
    }
    // Revision 2.1's bit-packed tensors have another record: the float paths take none.
    for (typename Rev::T** t : {&x, &w, &b, &y, &col, &colbuf})
      if (!Rev::usable(*t)) *t = nullptr;
  }
};

// What a computation will do, with every buffer it touches already checked.
struct Plan {
  Geometry g;
  // The views a path does not use stay empty. The overlap tests can then name col and colbuf on
  // every path, with a length of 0 where they play no part.
  FloatBuf x, w, y, col, colbuf;
  RawBuf x_raw, col_raw;  // the im2col views (x's own element size; col written in it)
  conv_core::Epilogue e;
  // Transposition of the product's operands: ta for the weight, tb for the column matrix, tc for
  // the output. The direct path ignores them.
  bool ta = false, tb = false, tc = false;
};

// The im2col views: revision 2.1 copies raw elements of x's size; the current revision copies
// floats (whatever the stored element sizes, which it only logs).
template <class Rev>
void im2col_views(const Tensors<Rev>& t, Plan* pl) {
  // The branch is chosen at compile time. In the raw case the element size comes from each tensor,
  // so x and col may disagree; check_buffers therefore divides both byte counts by the size of x,
  // the one the copy writes with.
  if constexpr (Rev::kRawElements) {
    pl->x_raw = raw_buf(t.x);
    pl->col_raw = raw_buf(t.col);
  } else {
    const FloatBuf x = shape_view(t.x), col = shape_view(t.col);
    // The size 4 is fixed here whatever the tensor stores, and the count is the float capacity, so
    // bytes / 4 gives back the number of floats.
    pl->x_raw = RawBuf{reinterpret_cast<uint8_t*>(x.p), x.n * 4, 4};
    pl->col_raw = RawBuf{reinterpret_cast<uint8_t*>(col.p), col.n * 4, 4};
  }
}

// kPointwise has no column matrix: a 1x1 kernel's patches are the image's own values, so the
// product reads x in place.
enum class Path { kDirect, kPointwise, kIm2col };

// The geometry of a Conv record over x and the weight.
template <class T>
Fault conv_geometry(const conv_core::Params& p, const T* x, const T* w, Channels ch, Geometry* g) {
  return conv_core::build(p, static_cast<int32_t>(x->ndim), x->dims, static_cast<int32_t>(w->ndim), w->dims, ch, g);
}

// Checks the tensors of `path` (for im2col, `step`: the streaming step's K x OH column matrix)
// and fills the views: their shapes must hold what the path reads and writes, and, unless
// `at_init` (before planning), their buffers must exist and the outputs lie apart from the
// inputs. False with the reason in *why.
template <class Rev>
bool check_buffers(const typename Rev::L* layer, const Tensors<Rev>& t, Path path, bool step, bool at_init, Plan* pl,
                   const char** why) {
  const Geometry& g = pl->g;
  pl->x = shape_view(t.x);
  pl->w = shape_view(t.w);
  pl->y = shape_view(t.y);
  pl->ta = flag(layer, CONV_FLAG_TRANS_A);
  pl->tb = flag(layer, CONV_FLAG_TRANS_B);
  pl->tc = flag(layer, CONV_FLAG_TRANS_C);
  // The shape tests come first because they apply at init too. Each failure sets *why and returns
  // false through the comma operator, so the message and the result stay on one line.
  if (pl->w.n < conv_core::weight_elems(g)) return *why = "weight holds too few values", false;
  if (pl->y.n < conv_core::output_elems(g)) return *why = "output holds too few values", false;
  // The direct path skips this test because it walks the tensors itself and does not hand the
  // transposition flags to a product.
  if (path != Path::kDirect && !conv_core::groups_fit_flags(g, pl->ta, pl->tc))
    return *why = "groups with a transposed weight or output", false;
  if (path == Path::kPointwise && !conv_core::is_pointwise(g)) return *why = "not a 1x1 convolution", false;
  uint64_t x_bytes = 0, col_bytes = 0, colbuf_bytes = 0;
  if (path == Path::kIm2col) {
    pl->col = shape_view(t.col);
    im2col_views<Rev>(t, pl);
    const uint64_t es = pl->x_raw.es > 0 ? static_cast<uint64_t>(pl->x_raw.es) : 1;
    // A streaming step gathers just the newest output column, OW - 1, for its OH rows; the whole
    // form gathers every position. With 9 taps and a 5 x 5 output that is 9 x 5 = 45 elements for
    // the step against 9 x 25 = 225 for the whole, so passing one check does not imply the other.
    const uint64_t col_n = step ? conv_core::col_elems(g, g.OW - 1, g.OW, g.OH, 0, pl->tb)
                                : conv_core::col_elems(g, 0, g.OW, g.N(), 0, pl->tb);
    if (pl->x_raw.bytes / es < conv_core::image_elems(g)) return *why = "input holds too few values", false;
    // The product reads col as floats; im2col writes it in x's element size.
    if (pl->col.n < col_n || pl->col_raw.bytes / es < col_n)
      return *why = "column matrix holds too few values", false;
    x_bytes = pl->x_raw.bytes;
    col_bytes = pl->col_raw.bytes;
    if (step) {
      pl->colbuf = shape_view(t.colbuf);
      // The step computes one output column into colbuf before it goes into y: one value per
      // channel and row. With M = 16 and OH = 5 that is 80 floats.
      if (pl->colbuf.n < static_cast<uint64_t>(g.M) * g.OH) return *why = "column buffer holds too few values", false;
      colbuf_bytes = bytes_of(pl->colbuf);
    }
  } else {
    if (pl->x.n < conv_core::image_elems(g)) return *why = "input holds too few values", false;
    x_bytes = bytes_of(pl->x);
  }
  // Init stops here: before planning the pointers may still be null, and addresses that do not
  // exist yet cannot be compared for overlap.
  if (at_init) return true;
  const bool have = pl->w.p && pl->y.p &&
                    (path == Path::kIm2col ? pl->x_raw.p && pl->col.p && pl->col_raw.p && (!step || pl->colbuf.p)
                                           : pl->x.p != nullptr);
  if (!have) return *why = "tensors without buffers", false;
  // The products write C apart from A and B; every output is apart from what it is made of.
  const void* xp = path == Path::kIm2col ? static_cast<const void*>(pl->x_raw.p) : pl->x.p;
  // What the computation reads. The column matrix is in this list because the product reads it,
  // although im2col wrote it earlier in the same call.
  const struct {
    const void* p;
    uint64_t n;
  } in[] = {{xp, x_bytes}, {pl->w.p, bytes_of(pl->w)}, {pl->col_raw.p, col_bytes}};
  // x and the weight may share memory, since both are just read; y and colbuf may not touch any
  // entry of the list.
  for (const auto& i : in) {
    if (!conv_core::disjoint(pl->y.p, bytes_of(pl->y), i.p, i.n) ||
        !conv_core::disjoint(pl->colbuf.p, colbuf_bytes, i.p, i.n))
      return *why = "output buffers overlap their inputs", false;
  }
  // In its other role, as the destination of im2col, col must also lie apart from x and the
  // weight, or gathering patches would change values still to be read. The last test keeps the
  // output apart from the column buffer it is filled from.
  if (!conv_core::disjoint(pl->col_raw.p, col_bytes, xp, x_bytes) ||
      !conv_core::disjoint(pl->col_raw.p, col_bytes, pl->w.p, bytes_of(pl->w)) ||
      !conv_core::disjoint(pl->y.p, bytes_of(pl->y), pl->colbuf.p, colbuf_bytes))
    return *why = "output buffers overlap their inputs", false;
  return true;
}

// The bias (null when absent or without a float buffer) and the fused ReLU.
template <class T>
conv_core::Epilogue epilogue(const T* bias, bool relu) {
  conv_core::Epilogue e;
  const FloatBuf b = shape_view(bias);
  e.bias = b.p;
  // The length goes along with the pointer so that a bias shorter than M leaves the remaining
  // channels unchanged instead of being read past its end.
  e.bias_n = static_cast<int64_t>(b.n);
  e.relu = relu;
  return e;
}

// The streaming step's count: folded below the header's limit by whole ring periods.
inline bool period_fits(const Geometry& g, int64_t limit) {
  // The ring position repeats after one period, so taking whole periods off the count keeps the
  // next step at the right column. That works just when a full period stays below the limit, which
  // is 32767 in the current revision.
  return conv_core::ring_period(g.W, g.sw, g.OW) < limit;
}

// Output extents over (depth, height, width) with the record's parameters (init's shapes).
inline void out3_of(const conv_core::Params& p, const int32_t in[3], int64_t out3[3]) {
  // The two pads are added in 64 bits because each may be close to 2^31. With an input of 10, a
  // kernel of 3, stride 2, pads 1 + 1 and dilation 1 the extent is (10 + 2 - 2 - 1) / 2 + 1 = 5.
  for (int i = 0; i < 3; ++i)
    out3[i] = conv_core::output_size(in[i], p.kernel[i], p.stride[i], int64_t{p.pad_begin[i]} + p.pad_end[i],
                                     p.dilation[i]);
}

// Extents and products are computed in 64 bits and return to a dimension here. A value above
// 2147483647 is stored as that maximum, so an oversized shape stays large instead of wrapping to a
// small or negative one.
inline int32_t clamp32(int64_t v) { return v > conv_core::kInt32Max ? static_cast<int32_t>(conv_core::kInt32Max) : static_cast<int32_t>(v); }

// The input's (depth, height, width), a missing dimension counting as 1, and its batch.
template <class T>
void image_dims(const T* x, int32_t in[3], int64_t* batch) {
  const int32_t nd = static_cast<int32_t>(x->ndim);
  // Read from the last dimension backwards: [2, 3, 8, 16] gives {3, 8, 16} and a batch of 2. For a
  // two-axis layer in[0] is thus the channel count, and the callers leave out[0] unused.
  in[0] = nd >= 3 ? x->dims[nd - 3] : 1;
  in[1] = nd >= 2 ? x->dims[nd - 2] : 1;
  in[2] = nd >= 1 ? x->dims[nd - 1] : 1;
  *batch = 1;
  for (int32_t i = 0; i + 3 < nd; ++i) *batch = conv_core::mul_cap(*batch, x->dims[i]);
}

// conv_init's shapes: y [B, M, the last num_axes output extents], col [taps, positions],
// colbuf [M, positions of one column, 1]; only for tensors without storage of their own.
template <class Rev>
void conv_set_shapes(const conv_core::Params& p, const Tensors<Rev>& t, int32_t y_ndim_fixed) {
  int32_t in[3];
  int64_t batch = 1, out3[3];
  image_dims(t.x, in, &batch);
  out3_of(p, in, out3);
  const int32_t na = p.num_axes;
  if (na < 1 || na > 3) return;  // refused at load
  // The weight's first dimension is the output channel count and the product of the others the
  // taps of one channel: [16, 3, 3, 3] gives M = 16 and 27 taps.
  const int32_t M = t.w->ndim >= 1 ? t.w->dims[0] : 0;
  int64_t taps = 1;
  for (int32_t i = 1; i < static_cast<int32_t>(t.w->ndim); ++i) taps = conv_core::mul_cap(taps, t.w->dims[i]);
  int64_t positions = 1, column = 1;
  // The convolved axes are the last na of the three. For two axes with output extents 8 and 16,
  // positions is 8 x 16 = 128, while column leaves out the width and is 8. For one axis the second
  // loop does not run and column stays 1.
  for (int32_t i = 3 - na; i < 3; ++i) positions = conv_core::mul_cap(positions, out3[i]);
  for (int32_t i = 3 - na; i < 2; ++i) column = conv_core::mul_cap(column, out3[i]);
  // Revision 2.1 asks for four dimensions; the current one passes 0 and gets two plus the number
  // of axes.
  const int32_t y_ndim = y_ndim_fixed > 0 ? y_ndim_fixed : na + 2;
  if (shape_set_by_layer(t.y)) {
    int32_t dims[MAX_NDIM] = {clamp32(batch), M, 0, 0, 0};
    // Copies the last y_ndim - 2 extents behind batch and channels: with four dimensions the index
    // starts at 1, so dims[2] is the output height and dims[3] the width.
    for (int32_t i = 0; i < y_ndim - 2; ++i) dims[2 + i] = clamp32(out3[3 - (y_ndim - 2) + i]);
    Rev::set_dims(t.y, y_ndim, dims);
  }
  // The direct and pointwise paths may lack col and colbuf, so a null is passed over here.
  // conv_init refuses it later where the im2col path needs the tensor.
  if (t.col && shape_set_by_layer(t.col)) {
    const int32_t dims[2] = {clamp32(taps), clamp32(positions)};
    Rev::set_dims(t.col, 2, dims);
  }
  if (t.colbuf && shape_set_by_layer(t.colbuf)) {
    const int32_t dims[3] = {M, clamp32(column), 1};
    Rev::set_dims(t.colbuf, 3, dims);
  }
}

// The check add_bias makes, for the paths that add their bias as it does (the counts only
// logged: the bias loops stop at the shorter of the two).
template <class T>
void check_bias_count(const T* y, const T* b) {
  if (b) QUILL_ASSERT_TEXT(y->ndim >= 2 && y->dims[1] == static_cast<int32_t>(b->num_elems), "y->dims[1] == b->num_elems");
}

template <class Rev>
void log_refusal(const char* type, const typename Rev::L* l, const char* why) {
  vok_log(kLogError, kTagQuill, "%s[%d]: %s\n", type, static_cast<int>(l->index), why);
}

// ---- Conv ----

// Which path a loaded Conv layer runs, from its forward.
template <class Rev>
Path conv_path(const typename Rev::L* l) {
  // The stored function pointer is the sole record of the loader's choice. A further forward needs
  // its own comparison here, otherwise init would check its tensors by the rules of the direct
  // path.
  if (l->forward == Rev::kForwardIm2col) return Path::kIm2col;
  if (l->forward == Rev::kForwardPointwise) return Path::kPointwise;
  return Path::kDirect;
}

// Geometry and buffers of a Conv forward (or, with `log`, of init); false when refused.
template <class Rev>
bool conv_plan(const typename Rev::L* layer, const Tensors<Rev>& t, Path path, bool step, bool log, Plan* pl) {
  const char* why = nullptr;
  const conv_core::Params p = Rev::params(layer);
  // The direct path of revision 2.1 takes its channel count from the weight; the other cases
  // derive it from the input and the group count.
  const Channels ch = path == Path::kDirect ? Rev::kDirectChannels : Channels::kGroup;
  const Fault f = conv_geometry(p, t.x, t.w, ch, &pl->g);
  bool ok = f == Fault::kNone;
  if (!ok) why = conv_core::fault_text(f);
  // The flag for logging also serves as at_init. Both hold for init alone: it runs before the
  // buffers exist and reports the reason once, while the forwards refuse silently on every later
  // call.
  if (ok) ok = check_buffers<Rev>(layer, t, path, step, log, pl, &why);
  // Checked at init and again in each streaming forward, because the count is folded after every
  // step and a period at or above the limit could not be taken off it.
  if (ok && path == Path::kIm2col && IS_INCREMENTAL(layer) && !period_fits(pl->g, Rev::kCountLimit)) {
    why = "ring period does not fit the forward count";
    ok = false;
  }
  if (!ok && log) log_refusal<Rev>("Conv", layer, why);
  // Filled last and just for an accepted plan, so a refused one carries no bias pointer.
  if (ok) pl->e = epilogue(t.b, Rev::relu(layer));
  return ok;
}

// Resets the counts, sets the shapes of planned tensors, then checks the layer as its forward
// will. The order matters: the checks measure capacities from the shapes written just before them.
// Returns 0 when the forward's needs are met and 1 otherwise.
template <class Rev>
int32_t conv_init(typename Rev::L* layer) {
  const Tensors<Rev> t(layer);
  // The counts are cleared ahead of the null tests, so even an init that fails puts a streaming
  // layer back at step 0, where the next forward computes the whole output.
  if (t.y) t.y->run_counter = 0;
  layer->forward_count = 0;
  if (!t.y || !t.x || !t.w) return 1;
  conv_set_shapes<Rev>(Rev::params(layer), t, Rev::kOutputNdim);
  const Path path = conv_path<Rev>(layer);
  Plan pl;
  if (path != Path::kIm2col) return conv_plan<Rev>(layer, t, path, false, true, &pl) ? 0 : 1;
  // The im2col path: the whole output (step 0 of a streaming layer), then the streaming step,
  // whose column buffer revision 2.1 needs on every call.
  const char* missing = !t.col ? "no column matrix"
                        : (!t.colbuf && (IS_INCREMENTAL(layer) || Rev::kIm2colNeedsColbuf)) ? "no column buffer"
                                                                                             : nullptr;
  if (missing) {
    log_refusal<Rev>("Conv", layer, missing);
    return 1;
  }
  // The whole output needs the larger column matrix, the streaming step also needs the column
  // buffer, so a streaming layer has to pass both checks. The second call overwrites pl, which
  // init uses for nothing else.
  if (!conv_plan<Rev>(layer, t, path, false, true, &pl)) return 1;
  if (IS_INCREMENTAL(layer) && !conv_plan<Rev>(layer, t, path, true, true, &pl)) return 1;
  return 0;
}

// Runs the im2col path in the element type E of x and col.
template <class Rev, class E>
void run_im2col(typename Rev::L* layer, const Plan& pl, bool step, int64_t t, const E& pad) {
  // With this option the column matrix already holds its values when the forward starts, so the
  // gathering is left out and the product runs on what is there.
  const bool fill = !(Rev::options(layer) & CONV_OPTION_COL_SUPPLIED);
  // E must have the size recorded in x_raw, because the pointer arithmetic below counts in
  // elements of E. The revision's own run_im2col picks it.
  const E* x = reinterpret_cast<const E*>(pl.x_raw.p);
  E* col = reinterpret_cast<E*>(pl.col_raw.p);
  // A step also receives the count, from which the ring position follows, and the column buffer.
  // The whole form needs neither.
  if (step)
    conv_core::stream_step(Rev::kernel, pl.ta, pl.tb, pl.tc, pl.g, x, pl.w.p, pad, fill, t, col, pl.colbuf.p, pl.y.p,
                           pl.e);
  else
    conv_core::im2col_whole(Rev::kernel, pl.ta, pl.tb, pl.tc, pl.g, x, pl.w.p, pad, fill, col, pl.y.p, pl.e);
}

// Runs the im2col path. A layer that does not stream computes its whole output on every call; a
// streaming one does so on call 0 and from then on just the newest column, with x and y treated as
// rings along the width. The count decides which, so it is advanced last.
template <class Rev>
int32_t conv_forward_im2col(typename Rev::L* layer) {
  const Tensors<Rev> t(layer);
  if (!t.x || !t.y || !t.w || !t.col || (Rev::kBiasRequired && !t.b)) return 1;
  if (Rev::kIm2colNeedsColbuf && !t.colbuf) return 1;
  Rev::check_im2col_types(t.x, t.col, t.y);
  const int64_t count = Rev::count(layer);
  const bool incremental = IS_INCREMENTAL(layer);
  // Call 0 fills all of y; the later steps replace one column of it and rely on the others still
  // being there.
  const bool step = incremental && count != 0;
  // The current revision accepts a layer without a column buffer until the first real step;
  // revision 2.1 has already returned above.
  if (step && !t.colbuf) return 1;
  if (incremental && count < 0) return 1;  // never left so by the fold below
  Plan pl;
  if (!conv_plan<Rev>(layer, t, Path::kIm2col, step, false, &pl)) return 1;
  // False means an element size without a copy type. The count then stays as it was, as after the
  // other refusals, so the same step can be tried again.
  if (!Rev::run_im2col(layer, t.x, pl, step, count)) return 1;
  // A streaming count is folded by whole ring periods to stay below the revision's limit, and so
  // says where the ring stands, not how many calls were made. Other layers have no ring position
  // to keep and use the plain counter.
  if (incremental) {
    Rev::set_count(layer, conv_core::next_count(count, conv_core::ring_period(pl.g.W, pl.g.sw, pl.g.OW),
                                                 Rev::kCountLimit));
  } else {
    layer_record::count_forward(layer);
  }
  return 0;
}

// Runs the tap-by-tap path, which needs no column tensors. The revision's prologue comes before
// the plan because it may end the call with success and without any output.
template <class Rev>
int32_t conv_forward_direct(typename Rev::L* layer) {
  const Tensors<Rev> t(layer);
  if (!t.x || !t.w || !t.y || (Rev::kBiasRequired && !t.b)) return 1;
  if (!Rev::direct_prologue(layer, t.x, t.w)) return 0;  // 2.1's streaming steps compute nothing
  Plan pl;
  if (!conv_plan<Rev>(layer, t, Path::kDirect, false, false, &pl)) return 1;
  // The last two arguments say what a tap outside the image adds: in the current revision the
  // weight times the input's zero point, in revision 2.1 nothing.
  conv_core::direct(pl.g, pl.x.p, pl.w.p, pl.y.p, Rev::pad_value(t.x), Rev::kDirectSkipsOutside);
  check_bias_count(t.y, t.b);
  // The direct loops write y as M rows of N values whatever the trans-C flag says, hence the
  // false. Passing the flag here would spread the bias over the wrong elements.
  conv_core::finish(pl.e, pl.y.p, pl.g.M, pl.g.N(), false);
  layer_record::count_forward(layer);
  return 0;
}

// ---- Conv1d ----
// A Conv1d over x [N, C, W] is, per batch item, a one-axis convolution of the image [1, C, W]
// whose kernel spans all C rows: the weight [M, C, K] is that kernel as [M, 1, C, K].

template <class Rev>
conv_core::Params conv1d_params(const typename Rev::R1* r) {
  // One axis uses the width slot, index 2, for all five values. Slots 0 and 1 keep the defaults of
  // Params.
  conv_core::Params p;
  p.num_axes = 1;
  p.group = 1;
  p.kernel[2] = r->kernel;
  p.stride[2] = r->stride;
  p.dilation[2] = r->dilation;
  p.pad_begin[2] = r->pad_begin;
  p.pad_end[2] = r->pad_end;
  return p;
}

struct Plan1d {
  Plan p;
  int64_t batch = 0;  // x.dims[0]
};

// x [N, C, W] and weight [M, C, K] read at dims 0..2 (the ndim messages are the forwards').
template <class Rev>
bool conv1d_plan(const typename Rev::L* layer, const Tensors<Rev>& t, bool im2col, bool log, Plan1d* out) {
  const typename Rev::R1* r = reinterpret_cast<const typename Rev::R1*>(layer);
  const char* why = nullptr;
  // The sizes become an image and a kernel of equal height. For x [4, 80, 100] and a weight [32,
  // 80, 3] the image is [1, 80, 100] and the weight [32, 1, 80, 3], so one patch has 80 x 3 = 240
  // taps, and without padding, at stride and dilation 1, there are 98 positions.
  const int32_t x3[3] = {1, t.x->dims[1], t.x->dims[2]};
  const int32_t w4[4] = {t.w->dims[0], 1, t.w->dims[1], t.w->dims[2]};
  Plan& pl = out->p;
  out->batch = t.x->dims[0];
  // A batch below 1 is refused before the geometry is built, and the capacity tests below depend
  // on it: they divide by the batch.
  Fault f = out->batch < 1 ? Fault::kInput : Fault::kNone;
  if (f == Fault::kNone) f = conv_core::build(conv1d_params<Rev>(r), 3, x3, 4, w4, Channels::kGroup, &pl.g);
  bool ok = f == Fault::kNone;
  if (!ok) why = conv_core::fault_text(f);
  if (ok) {
    const Geometry& g = pl.g;
    const uint64_t nb = static_cast<uint64_t>(out->batch);
    pl.x = shape_view(t.x);
    pl.w = shape_view(t.w);
    pl.y = shape_view(t.y);
    pl.ta = flag(layer, CONV_FLAG_TRANS_A);
    pl.tb = flag(layer, CONV_FLAG_TRANS_B);
    pl.tc = flag(layer, CONV_FLAG_TRANS_C);
    uint64_t x_bytes = 0, col_bytes = 0;
    const void* xp = nullptr;
    // The geometry describes a single batch item, so y and x are divided by the batch before they
    // are compared. Dividing the capacity cannot overflow, while multiplying the need could. The
    // weight is shared by the items and is compared whole.
    if (pl.w.n < conv_core::weight_elems(g)) {
      why = "weight holds too few values", ok = false;
    } else if (pl.y.n / nb < conv_core::output_elems(g)) {
      why = "output holds too few values", ok = false;
    } else if (im2col) {
      pl.col = shape_view(t.col);
      im2col_views<Rev>(t, &pl);
      const uint64_t es = pl.x_raw.es > 0 ? static_cast<uint64_t>(pl.x_raw.es) : 1;
      // The column matrix holds the positions of the whole batch: 240 taps x 98 positions x 4
      // items = 94080 elements. The products saturate, so an overflowing size ends as a huge need
      // that no tensor meets.
      const uint64_t col_n = conv_core::mul_sat(conv_core::mul_sat(conv_core::u(g.K()), conv_core::u(g.N())), nb);
      if (pl.x_raw.bytes / es / nb < conv_core::image_elems(g))
        why = "input holds too few values", ok = false;
      else if (pl.col.n < col_n || pl.col_raw.bytes / es < col_n)
        why = "column matrix holds too few values", ok = false;
      xp = pl.x_raw.p;
      x_bytes = pl.x_raw.bytes;
      col_bytes = pl.col_raw.bytes;
    } else if (pl.x.n / nb < conv_core::image_elems(g)) {
      why = "input holds too few values", ok = false;
    } else {
      xp = pl.x.p;
      x_bytes = bytes_of(pl.x);
    }
    // As for Conv, log marks the call from init, which comes before buffers are assigned. The
    // pointer and overlap tests are left to the forwards.
    if (ok && !log && (!pl.w.p || !pl.y.p || !xp || (im2col && (!pl.col.p || !pl.col_raw.p))))
      why = "tensors without buffers", ok = false;
    // Five pairs cover the path: y against what the product reads, and col, which is written
    // first, against what it is gathered from and multiplied with. On the direct path the col
    // length is 0. The column buffer is not tested because no Conv1d forward uses it.
    if (ok && !log && (!conv_core::disjoint(pl.y.p, bytes_of(pl.y), xp, x_bytes) ||
               !conv_core::disjoint(pl.y.p, bytes_of(pl.y), pl.w.p, bytes_of(pl.w)) ||
               !conv_core::disjoint(pl.y.p, bytes_of(pl.y), pl.col_raw.p, col_bytes) ||
               !conv_core::disjoint(pl.col_raw.p, col_bytes, xp, x_bytes) ||
               !conv_core::disjoint(pl.col_raw.p, col_bytes, pl.w.p, bytes_of(pl.w))))
      why = "output buffers overlap their inputs", ok = false;
  }
  if (!ok && log) log_refusal<Rev>("Conv1d", layer, why);
  if (ok) pl.e = epilogue(t.b, Rev::relu1d(r));
  return ok;
}

// Prepares a Conv1d in the same order as conv_init: counts, shapes, then the check. The shapes are
// set just when both col and colbuf are present, and the same condition is part of the result, so
// a direct layer without them gets 1 from here even though its own check passed.
template <class Rev>
int32_t conv1d_init(typename Rev::L* layer) {
  const typename Rev::R1* r = reinterpret_cast<const typename Rev::R1*>(layer);
  const Tensors<Rev> t(layer);
  if (t.y) t.y->run_counter = 0;
  layer->forward_count = 0;
  if (!t.x || !t.w || !t.y) return 1;
  const bool im2col = layer->forward == Rev::kForward1dIm2col;
  const bool all = t.col && t.colbuf;
  if (all) {
    const int32_t N = t.x->dims[0], W = t.x->dims[2], M = t.w->dims[0];
    // A negative width counts as 0 for the shape; the plan below judges the stored width itself.
    // The pads are added in 64 bits.
    const int64_t w_out = conv_core::output_size(W > 0 ? W : 0, r->kernel, r->stride,
                                                 int64_t{r->pad_begin} + r->pad_end, r->dilation);
    const int64_t taps = conv_core::mul_cap(t.w->dims[1], t.w->dims[2]);
    if (shape_set_by_layer(t.y)) {
      const int32_t dims[3] = {N, M, clamp32(w_out)};
      Rev::set_dims(t.y, 3, dims);
    }
    if (shape_set_by_layer(t.col)) {
      // One row per tap and one column per position of every batch item: taps 240 with 4 items of
      // 98 positions give [240, 392].
      const int32_t dims[2] = {clamp32(taps), clamp32(conv_core::mul_cap(N, w_out))};
      Rev::set_dims(t.col, 2, dims);
    }
    if (shape_set_by_layer(t.colbuf)) {
      const int32_t dims[3] = {M, clamp32(w_out), 1};
      Rev::set_dims(t.colbuf, 3, dims);
    }
  }
  // Without col and colbuf the shapes stay those the model stored; the misfit, if any, is
  // still reported here once.
  Plan1d pl;
  // An im2col layer without its column matrix is refused with its own message before the plan
  // takes a view of it.
  const bool ok = (im2col && !t.col) ? (log_refusal<Rev>("Conv1d", layer, "no column matrix"), false)
                                     : conv1d_plan<Rev>(layer, t, im2col, true, &pl);
  return ok && all ? 0 : 1;
}

// Runs the direct path once per batch item, with the same geometry and weight and with x and y
// moved on by one item. The plan has checked the full batch, so the loop needs no tests of its
// own.
template <class Rev>
int32_t conv1d_forward_direct(typename Rev::L* layer) {
  const Tensors<Rev> t(layer);
  Rev::direct1d_prologue(layer);
  if (!t.x || !t.w || !t.y || (Rev::kBiasRequired && !t.b)) return 1;
  Rev::direct1d_checks(t.x, t.w, t.y);
  Plan1d pl;
  if (!conv1d_plan<Rev>(layer, t, false, false, &pl)) return 1;
  const Geometry& g = pl.p.g;
  // Floats from one item to the next: a full [C, W] image in x and M rows of N positions in y.
  // With 32 channels and 98 positions the output step is 3136.
  const int64_t image = g.image(), out = static_cast<int64_t>(g.M) * g.N();
  check_bias_count(t.y, t.b);
  for (int64_t n = 0; n < pl.batch; ++n) {
    float* y = pl.p.y.p + n * out;
    // Both revisions pass 0 and skip positions outside the image, so padded taps add nothing here,
    // unlike in the current Conv. direct1d_checks logs a zero point that differs from 0.
    conv_core::direct(g, pl.p.x.p + n * image, pl.p.w.p, y, 0.0f, true);
    conv_core::finish(pl.p.e, y, g.M, g.N(), false);
  }
  layer_record::count_forward(layer);
  return 0;
}

// Fills col for every batch item (rows c*K + j, columns n*W_out + p; transposed the other way).
template <class E>
void conv1d_fill(const Plan1d& pl, const E& pad, bool transposed) {
  const Geometry& g = pl.p.g;
  const E* x = reinterpret_cast<const E*>(pl.p.x_raw.p);
  E* col = reinterpret_cast<E*>(pl.p.col_raw.p);
  // The items share one matrix of batch x OW columns, and item n starts at column n x OW: with two
  // items of 98 positions, item 1 fills columns 98 to 195 of 196. The transposed form uses the
  // same numbers for rows.
  for (int64_t n = 0; n < pl.batch; ++n)
    conv_core::im2col(g, x + n * g.image(), 0, 0, 0, g.OW, col, pl.batch * g.OW, n * g.OW, transposed, pad);
}

// Gathers the patches of the whole batch and multiplies once. Unlike the Conv forward it has no
// streaming step, so it counts calls plainly and leaves the column buffer alone.
template <class Rev>
int32_t conv1d_forward_im2col(typename Rev::L* layer) {
  const typename Rev::R1* r = reinterpret_cast<const typename Rev::R1*>(layer);
  QUILL_ASSERT_TEXT(Rev::input_count(layer) > 3 || Rev::output_count(layer) > 1,
                    "layer_get_input_count(layer) > 3 || layer_get_output_count(layer) > 1");
  const Tensors<Rev> t(layer);
  if (!t.x || !t.w || !t.y || !t.col || (Rev::kBiasRequired && !t.b)) return 1;
  // This assertion reports and goes on. The product places the items side by side as columns of
  // one matrix with M rows, which is the layout [N, M, W_out] when the batch is 1.
  QUILL_ASSERT_TEXT(t.x->dims[0] == 1, "x->dims[0] == 1");
  QUILL_ASSERT_TEXT(t.x->ndim == 3 && t.y->ndim == 3, "x->ndim == 3 && y->ndim == 3");
  Plan1d pl;
  if (!conv1d_plan<Rev>(layer, t, true, false, &pl)) return 1;
  // A supplied column matrix skips the gathering. Otherwise the fill uses the same transposition
  // flag as the product below, since both must agree on whether taps are rows or columns.
  if (!(r->options & CONV_OPTION_COL_SUPPLIED) && !Rev::fill1d(t.x, pl, pl.p.tb)) return 1;
  Rev::check_output(t.y);
  const Geometry& g = pl.p.g;
  // Columns of the single product, over all items. The bias step takes the same number, so it
  // covers what the product wrote.
  const int64_t n_cols = pl.batch * g.N();
  conv_core::gemm(Rev::kernel, pl.p.ta, pl.p.tb, pl.p.tc, g.M, n_cols, g.K(), pl.p.w.p, pl.p.col.p, pl.p.y.p);
  check_bias_count(t.y, t.b);
  // Here the product did the writing, so with trans-C the channels are columns and the flag goes
  // on to the bias step, in contrast to the direct forward.
  conv_core::finish(pl.p.e, pl.p.y.p, g.M, n_cols, pl.p.tc);
  layer_record::count_forward(layer);
  return 0;
}

// Runs revision 2.1's raw-element copies in the element type of x's size (1, 2, 4 or 8 bytes).
template <class F>
bool with_raw_elem(int32_t es, F f) {
  // f receives a zero element, and its type is what selects the copy; a generic lambda reads it
  // back with decltype. For another size f is not called and false is returned, so a caller that
  // takes its result from f has to start from a failing value.
  switch (es) {
    case 1: f(conv_core::RawElem<1>{}); return true;
    case 2: f(conv_core::RawElem<2>{}); return true;
    case 4: f(conv_core::RawElem<4>{}); return true;
    case 8: f(conv_core::RawElem<8>{}); return true;
    default: return false;
  }
}

}  // namespace conv_adapter

// ==== Current revision ====

namespace {

using conv_adapter::Plan;
using conv_adapter::Plan1d;
using layer_record::new_record;

// The current revision's answers to what the shared templates ask: limits, required tensors,
// forward pointers and record access. A rule that differs between revisions belongs here and in
// RevV2P1, under the same name in both.
struct RevCurrent : layer_record::Current {
  using R1 = Conv1d;
  static constexpr conv_core::GemmKernel kernel = dw_sgemm;
  static constexpr int64_t kCountLimit = 32767;  // the header's count is a signed 16-bit field
  static constexpr bool kBiasRequired = true;
  // A colbuf is then asked for just by streaming layers, at init and from the second call on.
  static constexpr bool kIm2colNeedsColbuf = false;
  static constexpr int32_t kOutputNdim = 0;  // num_axes + 2
  static constexpr conv_core::Channels kDirectChannels = conv_core::Channels::kGroup;
  static constexpr bool kDirectSkipsOutside = false;  // padded taps add weight x zero point
  static constexpr bool kRawElements = false;  // x and col are floats
  // These three are compared with the pointer a loader stored, so they must name the very
  // functions the loaders attach.
  static constexpr LayerOp kForwardIm2col = conv_forward_with_im2col_f32_f32;
  static constexpr LayerOp kForwardPointwise = conv_forward_1x1_f32_f32;
  static constexpr LayerOp kForward1dIm2col = conv1d_forward_with_im2col_f32;
  static T* output(const L* l, int32_t i) { return layer_get_output(l, i); }
  static int32_t output_count(const L* l) { return layer_get_output_count(l); }
  static int64_t count(const L* l) { return l->forward_count; }
  // The narrowing loses nothing because the count has been folded below kCountLimit, the largest
  // signed 16-bit value.
  static void set_count(L* l, int64_t c) { l->forward_count = static_cast<int16_t>(c); }
  static conv_core::Params params(const L* l) {
    const ConvParam& q = reinterpret_cast<const Conv*>(l)->param;
    conv_core::Params p;
    p.num_axes = q.num_axes;
    p.group = q.group;
    for (int i = 0; i < 3; ++i) {
      p.kernel[i] = q.kernel_shape[i];
      p.stride[i] = q.strides[i];
      p.dilation[i] = q.dilations[i];
      p.pad_begin[i] = q.pads_begin[i];
      p.pad_end[i] = q.pads_end[i];
    }
    return p;
  }
  static uint32_t options(const L* l) { return reinterpret_cast<const Conv*>(l)->options; }
  static bool relu(const L* l) { return (options(l) & CONV_OPTION_RELU) != 0; }
  static bool relu1d(const Conv1d* r) { return (r->options & CONV_OPTION_RELU) != 0; }
  // A padded position stands for the real value zero, which is stored as the tensor's zero point.
  static float pad_value(const T* x) { return static_cast<float>(x->zero); }
  static void check_im2col_types(const T* x, const T* col, const T*) {
    // Reported and no more: im2col_views treats both tensors as floats whatever their stored
    // element sizes.
    QUILL_ASSERT_TEXT(x->elem_size == col->elem_size, "input->elem_size == col->elem_size");
  }
  static void check_output(const T*) {}
  static bool run_im2col(L* layer, const T* x, const Plan& pl, bool step, int64_t t) {
    conv_adapter::run_im2col<RevCurrent, float>(layer, pl, step, t, pad_value(x));
    return true;
  }
  // A streaming record on the direct path is reported, but true lets the forward go on and compute
  // the whole output.
  static bool direct_prologue(const L* layer, const T*, const T*) {
    QUILL_ASSERT_TEXT(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(layer)");
    return true;
  }
  static void direct1d_prologue(const L* layer) {
    QUILL_ASSERT_TEXT(layer_get_input_count(layer) >= 2, "layer_get_input_count(layer) >= 2");
  }
  static void direct1d_checks(const T* x, const T* w, const T* y) {
    QUILL_ASSERT_TEXT(x->ndim == 3 && w->ndim == 3 && y->ndim == 3, "x->ndim == 3 && w->ndim == 3 && y->ndim == 3");
    if (x->zero != 0)
      vok_log(kLogError, kTagQuill, "Unexpected zero:%d, input data type:%d !!!", static_cast<int>(x->zero),
              static_cast<int>(x->data_type));
  }
  static bool fill1d(const T* x, const Plan1d& pl, bool transposed) {
    conv_adapter::conv1d_fill<float>(pl, static_cast<float>(x->zero), transposed);
    return true;
  }
};

// Record values the geometry refuses whatever the tensors: refused at load.
bool conv_record_ok(const Conv* c) {
  if (!conv_core::params_ok(RevCurrent::params(&c->base))) {
    vok_log(kLogError, kTagQuill, "Conv[%d]: parameters out of range (num_axes %d, group %d)\n", c->base.index,
            c->param.num_axes, c->param.group);
    return false;
  }
  return true;
}

bool conv1d_record_ok(const Layer* l, uint32_t kernel, uint32_t stride, uint32_t dilation, uint32_t pb,
                      uint32_t pe) {
  // The record stores these unsigned while the geometry calculates with signed values. One above
  // 2147483647 could turn negative there, so it is refused at load. A kernel of 0 is refused too;
  // the other four may be 0.
  const uint32_t v[] = {kernel, stride, dilation, pb, pe};
  bool ok = kernel >= 1;
  for (uint32_t x : v) ok = ok && x <= conv_core::kInt32Max;
  if (!ok) vok_log(kLogError, kTagQuill, "Conv1d[%d]: parameters out of range (kernel %u)\n", l->index, kernel);
  return ok;
}

}  // namespace

// ---- Conv ----

Conv* conv_new(void* buffer, uint32_t* size, uint32_t flags, int32_t group, int32_t num_axes, const uint32_t* kernel,
               const uint32_t* strides, const uint32_t* dilations, const uint32_t* pads_begin,
               const uint32_t* pads_end, uint32_t options) {
  Conv* c = new_record<Conv>(buffer, size, flags, kLayerTypeConv);
  // Without a record there is nothing to fill in, and the null goes back to the caller.
  if (!c) return nullptr;
  c->options = options;
  c->param.num_axes = static_cast<int16_t>(num_axes);
  c->param.group = static_cast<int16_t>(group);
  for (int i = 0; i < 3; ++i) {
    // A null array stands for the neutral value: kernel, stride and dilation 1, pads 0. With all
    // five null the record satisfies is_1x1_conv, and conv_load gives it the pointwise path. An
    // array that is given is read for three axes whatever num_axes says.
    c->param.kernel_shape[i] = kernel ? kernel[i] : 1;
    c->param.strides[i] = strides ? strides[i] : 1;
    c->param.dilations[i] = dilations ? dilations[i] : 1;
    c->param.pads_begin[i] = pads_begin ? pads_begin[i] : 0;
    c->param.pads_end[i] = pads_end ? pads_end[i] : 0;
  }
  return c;
}

namespace {

// Attaches a fixed forward once the record's values have passed. The named loaders use it
// directly, without the type test and path choice of conv_read, so the record check has to be in
// here.
template <LayerOp Forward>
Layer* conv_read_path(BlobReader& r) {
  Conv* c = nullptr;
  if (!r.view_at(0, &c) || !conv_record_ok(c)) return nullptr;
  return layer_attach(r, conv_init, Forward, nullptr);
}

// The registry's loader: inputs 0 and 1 present and float, then the path.
Layer* conv_read(BlobReader& r) {
  Conv* c = nullptr;
  if (!r.view_at(0, &c)) return nullptr;
  const Layer* l = &c->base;
  const Tensor* x = layer_get_input(l, 0);
  const Tensor* w = layer_get_input(l, 1);
  if (!x || !w) return nullptr;
  const int32_t ins = layer_get_input_count(l), outs = layer_get_output_count(l);
  // Both tensors are tested, while the message shows the type of x, even when the weight is the
  // one that is not float.
  if (x->data_type != DATATYPE_FLOAT32 || w->data_type != DATATYPE_FLOAT32) {
    vok_log(kLogError, kTagQuill, "Unsupported data_type:%d, input:%d tensors, output:%d tensor\n",
            static_cast<int>(x->data_type), ins, outs);
    return nullptr;
  }
  // Tested ahead of the column tensors, so a 1x1 layer that has them still runs the product
  // straight on x.
  if (is_1x1_conv(&c->param)) return conv_read_path<conv_forward_1x1_f32_f32>(r);
  // Mirrors the Tensors constructor: with several outputs the column matrix is output 1, with one
  // output it is input 3, which takes at least four inputs. A fifth input, the column buffer, is
  // not required here.
  if (outs > 1 || (outs == 1 && ins >= 4)) return conv_read_path<conv_forward_with_im2col_f32_f32>(r);
  return conv_read_path<conv_forward_f32_f32>(r);
}

}  // namespace

Layer* conv_load(uint8_t** cursor) { return layer_load_bounded<conv_read>(cursor); }

Layer* conv_load_1x1_f32_f32(uint8_t** cursor) {
  return layer_load_bounded<conv_read_path<conv_forward_1x1_f32_f32>>(cursor);
}

Layer* conv_load_with_im2col_f32_f32(uint8_t** cursor) {
  return layer_load_bounded<conv_read_path<conv_forward_with_im2col_f32_f32>>(cursor);
}

Layer* conv_load_f32_f32(uint8_t** cursor) { return layer_load_bounded<conv_read_path<conv_forward_f32_f32>>(cursor); }

int32_t conv_init(Layer* layer) { return conv_adapter::conv_init<RevCurrent>(layer); }

int32_t conv_forward_f32_f32(Layer* layer) { return conv_adapter::conv_forward_direct<RevCurrent>(layer); }

// Runs the pointwise path: the image serves as the product's second operand, so no column matrix
// is filled. It has no streaming form and counts each successful call.
int32_t conv_forward_1x1_f32_f32(Layer* layer) {
  using conv_adapter::Tensors;
  const Tensors<RevCurrent> t(layer);
  if (!t.x || !t.w || !t.b || !t.y) return 1;
  const Conv* c = reinterpret_cast<const Conv*>(layer);
  // A record changed after loading would make the product read past the input: refused.
  if (!QUILL_ASSERT(is_1x1_conv(&c->param))) return 1;
  Plan pl;
  if (!conv_adapter::conv_plan<RevCurrent>(layer, t, conv_adapter::Path::kPointwise, false, false, &pl)) return 1;
  conv_core::pointwise(dw_sgemm, pl.ta, pl.tb, pl.tc, pl.g, pl.x.p, pl.w.p, pl.y.p);
  // The bias goes where the product wrote each channel: N x M with trans-C.
  conv_adapter::check_bias_count(t.y, t.b);
  conv_core::finish(pl.e, pl.y.p, pl.g.M, pl.g.N(), pl.tc);
  layer_record::count_forward(layer);
  return 0;
}

int32_t conv_forward_with_im2col_f32_f32(Layer* layer) { return conv_adapter::conv_forward_im2col<RevCurrent>(layer); }

// ---- Building blocks ----

namespace {

conv_core::Params params_of(const ConvParam* q) {
  // The parameters are wrapped in an otherwise zeroed record so that the blocks and the layers
  // share one reader. It looks at param alone, so the empty header does no harm.
  Conv c{};
  c.param = *q;
  return RevCurrent::params(&c.base);
}

// Geometry of `param` over x (and the weight when given) for the building blocks.
bool block_geometry(const ConvParam* param, const Tensor* x, const Tensor* w, conv_core::Geometry* g) {
  if (!param || !x) return false;
  const conv_core::Params p = params_of(param);
  // Without a weight the geometry rests on x and the parameters. The gathering blocks work that
  // way and do not ask for the weight's size afterwards.
  return conv_core::build(p, static_cast<int32_t>(x->ndim), x->dims, w ? static_cast<int32_t>(w->ndim) : 0,
                          w ? w->dims : nullptr, conv_core::Channels::kGroup, g) == conv_core::Fault::kNone;
}

// The common checks of the product blocks: x, weight and y hold what the geometry reads and
// writes, and y is apart from both.
bool block_operands(const conv_core::Geometry& g, const FloatBuf& x, const FloatBuf& w, const FloatBuf& y) {
  // The pointers are tested before the counts, and the counts before the overlap. x and the weight
  // may overlap each other, as neither is written.
  return x.p && w.p && y.p && x.n >= conv_core::image_elems(g) && w.n >= conv_core::weight_elems(g) &&
         y.n >= conv_core::output_elems(g) && conv_core::disjoint(y.p, y.n * 4, x.p, x.n * 4) &&
         conv_core::disjoint(y.p, y.n * 4, w.p, w.n * 4);
}

// The common body of the im2col blocks: gathers output columns first to end - 1 of one group,
// packed from the start of col. It returns 1 without writing anything when an argument is out of
// range.
int32_t im2col_block(const Tensor* x, Tensor* col, const ConvParam* param, int32_t group_index, int32_t ring_start,
                     int32_t first, int32_t end, int32_t transposed) {
  conv_core::Geometry g;
  if (!col || !block_geometry(param, x, nullptr, &g)) return 1;
  const FloatBuf xb = float_buf(x), cb = float_buf(col);
  // ring_start names a column of the image, so it must lie below W, and the column range must be
  // non-empty and end within OW. These limits keep the addresses that im2col derives from them
  // inside x.
  if (group_index < 0 || group_index >= g.G || ring_start < 0 || ring_start >= g.W || first < 0 || end > g.OW ||
      first >= end)
    return 1;
  // The matrix is as wide as the range asked for, not as the whole output: with OH = 8 and columns
  // 2 to 4 it has 8 x 3 = 24 positions, and 27 taps then need 648 floats.
  const uint64_t need = conv_core::col_elems(g, first, end, conv_core::u(g.OH) * (end - first), 0, transposed != 0);
  if (!xb.p || !cb.p || xb.n < conv_core::image_elems(g) || cb.n < need ||
      !conv_core::disjoint(cb.p, cb.n * 4, xb.p, xb.n * 4))
    return 1;
  conv_core::im2col(g, xb.p, group_index, ring_start, first, end, cb.p, static_cast<int64_t>(g.OH) * (end - first), 0,
                    transposed != 0, static_cast<float>(x->zero));
  return 0;
}

// Copies the patch of one output position, with its taps dst_step floats apart. A step equal to a
// matrix's row length thus writes one column of that matrix.
int32_t copy_kernel_block(const Tensor* x, float* dst, uint32_t dst_floats, uint32_t dst_step, const ConvParam* param,
                          int32_t group_index, int32_t oh, int32_t ow, int32_t ring_start) {
  conv_core::Geometry g;
  if (!dst || dst_step < 1 || !block_geometry(param, x, nullptr, &g)) return 1;
  const FloatBuf xb = float_buf(x);
  if (!xb.p || xb.n < conv_core::image_elems(g) || group_index < 0 || group_index >= g.G || oh < 0 || oh >= g.OH ||
      ow < 0 || ow >= g.OW || ring_start < 0 || ring_start >= g.W)
    return 1;
  // The last tap lands at (K - 1) x dst_step, so one more float than that is needed: 9 taps at a
  // step of 4 need 33 floats. The overlap test covers the full length the caller states.
  if (conv_core::u(g.K() - 1) * dst_step + 1 > dst_floats || !conv_core::disjoint(dst, dst_floats * 4ull, xb.p, xb.n * 4))
    return 1;
  conv_core::patch(g, xb.p, group_index, oh, ow, ring_start, dst, dst_step, static_cast<float>(x->zero));
  return 0;
}

}  // namespace

int32_t conv2d_f32_f32(const Tensor* x, Tensor* y, const Tensor* weight, const ConvParam* param) {
  conv_core::Geometry g;
  if (!weight || !y || !block_geometry(param, x, weight, &g)) return 1;
  const FloatBuf xb = float_buf(x), wb = float_buf(weight), yb = float_buf(y);
  if (!block_operands(g, xb, wb, yb)) return 1;
  // Same padding rule as the current layer's direct path: taps outside the image add the weight
  // times the zero point. No bias is added; add_bias does that as a separate call.
  conv_core::direct(g, xb.p, wb.p, yb.p, static_cast<float>(x->zero), false);
  return 0;
}

int32_t conv_1x1_f32_f32(const Tensor* x, Tensor* y, const Tensor* weight, const ConvParam* param, int32_t transA,
                         int32_t transB, int32_t transC) {
  conv_core::Geometry g;
  if (!weight || !y || !block_geometry(param, x, weight, &g)) return 1;
  const FloatBuf xb = float_buf(x), wb = float_buf(weight), yb = float_buf(y);
  // The pointwise test protects the product, which takes x as a ready column matrix and would
  // otherwise read it with the wrong layout.
  if (!block_operands(g, xb, wb, yb) || !conv_core::is_pointwise(g) ||
      !conv_core::groups_fit_flags(g, transA & 1, transC & 1))
    return 1;
  // Bit 0 of each flag counts, so 1 and 3 transpose while 2 does not. The test for groups above
  // reads the flags the same way.
  conv_core::pointwise(dw_sgemm, transA & 1, transB & 1, transC & 1, g, xb.p, wb.p, yb.p);
  return 0;
}

int32_t conv2d_with_im2col_f32_f32(const Tensor* x, Tensor* col, Tensor* y, const Tensor* weight,
                                   const ConvParam* param, int32_t transA, int32_t transB, int32_t transC,
                                   int32_t skip) {
  conv_core::Geometry g;
  if (!weight || !y || !col || !block_geometry(param, x, weight, &g)) return 1;
  const FloatBuf xb = float_buf(x), wb = float_buf(weight), yb = float_buf(y), cb = float_buf(col);
  // Room for every position at once, as this block has no streaming form.
  const uint64_t col_n = conv_core::mul_sat(conv_core::u(g.K()), conv_core::u(g.N()));
  if (!block_operands(g, xb, wb, yb) || !cb.p || cb.n < col_n || !conv_core::groups_fit_flags(g, transA & 1, transC & 1) ||
      !conv_core::disjoint(cb.p, cb.n * 4, xb.p, xb.n * 4) || !conv_core::disjoint(cb.p, cb.n * 4, yb.p, yb.n * 4) ||
      !conv_core::disjoint(cb.p, cb.n * 4, wb.p, wb.n * 4))
    return 1;
  // skip other than 0 takes col as already filled and goes straight to the product. The checks on
  // x apply in both cases.
  conv_core::im2col_whole(dw_sgemm, transA & 1, transB & 1, transC & 1, g, xb.p, wb.p, static_cast<float>(x->zero),
                          skip == 0, cb.p, yb.p, conv_core::Epilogue{});
  return 0;
}

int32_t im2col_f32(const Tensor* x, Tensor* col, const ConvParam* param, int32_t group_index, int32_t transposed) {
  conv_core::Geometry g;
  // Built here just to learn OW, the end of the full column range; im2col_block builds it again
  // for its own checks.
  if (!block_geometry(param, x, nullptr, &g)) return 1;
  return im2col_block(x, col, param, group_index, 0, 0, g.OW, transposed);
}

int32_t im2col_helper_f32(const Tensor* x, Tensor* col, const ConvParam* param, int32_t group_index, int32_t ring_start,
                          int32_t first_column, int32_t end_column, int32_t transposed) {
  return im2col_block(x, col, param, group_index, ring_start, first_column, end_column, transposed);
}

int32_t im2col_incremental_f32(const Tensor* x, Tensor* col, const ConvParam* param, int32_t transposed,
                               int32_t ring_start, int32_t group_index) {
  conv_core::Geometry g;
  if (!block_geometry(param, x, nullptr, &g)) return 1;
  // One streaming step gathers the last output column. ring_start says where the image's ring
  // begins, so the patch can wrap around the end of a row.
  return im2col_block(x, col, param, group_index, ring_start, g.OW - 1, g.OW, transposed);
}

int32_t copy_a_kernel_f32(const Tensor* x, float* dst, uint32_t dst_floats, uint32_t dst_step, const ConvParam* param,
                          int32_t group_index, int32_t oh, int32_t ow) {
  return copy_kernel_block(x, dst, dst_floats, dst_step, param, group_index, oh, ow, 0);
}

int32_t copy_a_kernel_with_mod_f32(const Tensor* x, float* dst, uint32_t dst_floats, uint32_t dst_step,
                                   const ConvParam* param, int32_t group_index, int32_t oh, int32_t ow,
                                   int32_t ring_start) {
  return copy_kernel_block(x, dst, dst_floats, dst_step, param, group_index, oh, ow, ring_start);
}

// Adds b[m] to every element of channel m, in place. Channels are located through the byte strides
// of y, so gaps between them are allowed, while the values inside one channel are taken as
// contiguous.
void add_bias(Tensor* y, const Tensor* b) {
  if (!y || !b || y->ndim < 2) return;
  QUILL_ASSERT(y->dims[1] == static_cast<int32_t>(b->num_elems));
  const FloatBuf yb = float_buf(y), bb = float_buf(b);
  if (!yb.p || !bb.p) return;
  // Values of one channel of one item: for y of [2, 16, 8, 16] this is 128. With two dimensions
  // the loop does not run and each channel is a single value.
  int64_t run = 1;
  for (int32_t i = 2; i < static_cast<int32_t>(y->ndim); ++i) run = conv_core::mul_cap(run, y->dims[i]);
  // A count that differs from the channels is reported by the assertion above and then cut to the
  // shorter of the two, so neither tensor is passed.
  const int64_t M = y->dims[1] < static_cast<int64_t>(bb.n) ? y->dims[1] : static_cast<int64_t>(bb.n);
  const uint64_t bytes = tensor_size_u64(y);
  uint8_t* base = static_cast<uint8_t*>(y->data);
  for (int64_t n = 0; n < y->dims[0]; ++n)
    for (int64_t m = 0; m < M; ++m) {
      // Byte offset of the channel. With strides of 8192 and 512 bytes, item 1 and channel 2 start
      // at 8192 + 1024 = 9216.
      const uint64_t at = static_cast<uint64_t>(n) * static_cast<uint64_t>(y->strides[0]) +
                          static_cast<uint64_t>(m) * static_cast<uint64_t>(y->strides[1]);
      // A channel that is not aligned for floats or would end past y is left out, while the
      // remaining ones still get their bias.
      if (at % 4 != 0 || at + static_cast<uint64_t>(run) * 4 > bytes) continue;
      float* r = reinterpret_cast<float*>(base + at);
      for (int64_t i = 0; i < run; ++i) r[i] += bb.p[m];
    }
}

int32_t is_1x1_conv(const ConvParam* p) {
  if (!p) return 0;
  // Looks at all three axes whatever num_axes is, so an unused axis must hold the neutral values
  // too. The group count is not part of the test; a grouped 1x1 layer qualifies.
  for (int i = 0; i < 3; ++i)
    if (p->kernel_shape[i] != 1 || p->strides[i] != 1 || p->dilations[i] != 1 || p->pads_begin[i] != 0 ||
        p->pads_end[i] != 0)
      return 0;
  return 1;
}

void get_pooling_shape(int32_t n, int32_t* out, const int32_t* in, const uint32_t* kernel, const uint32_t* stride,
                       const uint32_t* pad_begin, const uint32_t* pad_end, const uint32_t* dilation) {
  // A missing array leaves out unwritten, and the caller gets no sign of it.
  if (!out || !in || !kernel || !stride || !pad_begin || !pad_end || !dilation) return;
  // Axes are independent and computed by the convolution formula: an input of 7 with kernel 2,
  // stride 2, no pads and dilation 1 gives (7 - 1 - 1) / 2 + 1 = 3.
  for (int32_t i = 0; i < n; ++i)
    out[i] = conv_adapter::clamp32(conv_core::output_size(in[i], kernel[i], stride[i],
                                                          int64_t{pad_begin[i]} + pad_end[i], dilation[i]));
}

// ---- Conv1d ----

Conv1d* conv1d_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t kernel, uint32_t stride, uint32_t dilation,
                   const uint32_t* pads, uint32_t options) {
  Conv1d* c = new_record<Conv1d>(buffer, size, flags, kLayerTypeConv1d);
  if (!c) return nullptr;
  c->kernel = kernel;
  c->stride = stride;
  c->dilation = dilation;
  // pads holds two values, the left one first; null means no padding.
  c->pad_begin = pads ? pads[0] : 0;
  c->pad_end = pads ? pads[1] : 0;
  c->options = options;
  return c;
}

namespace {

template <LayerOp Forward>
Layer* conv1d_read_path(BlobReader& r) {
  Conv1d* c = nullptr;
  // The values are tested while the record is still a plain view, so a refused one has no
  // functions attached.
  if (!r.view_at(0, &c) || !conv1d_record_ok(&c->base, c->kernel, c->stride, c->dilation, c->pad_begin, c->pad_end))
    return nullptr;
  return layer_attach(r, conv1d_init, Forward, nullptr);
}

Layer* conv1d_read(BlobReader& r) {
  Conv1d* c = nullptr;
  if (!r.view_at(0, &c)) return nullptr;
  const Layer* l = &c->base;
  const Tensor* x = layer_get_input(l, 0);
  if (!x) return nullptr;
  const int32_t ins = layer_get_input_count(l), outs = layer_get_output_count(l);
  if (x->data_type != DATATYPE_FLOAT32) {
    vok_log(kLogError, kTagQuill, "Unsupported data_type:%d, input:%d tensors, output:%d tensor\n",
            static_cast<int>(x->data_type), ins, outs);
    return nullptr;
  }
  // Five inputs are x, weight, bias, col and colbuf; three outputs are y, col and colbuf. This
  // path is thus chosen just when both column tensors are there, where Conv settles for four
  // inputs.
  if (ins == 5 || outs == 3) return conv1d_read_path<conv1d_forward_with_im2col_f32>(r);
  return conv1d_read_path<conv1d_forward_f32>(r);
}

}  // namespace

Layer* conv1d_load(uint8_t** cursor) { return layer_load_bounded<conv1d_read>(cursor); }

Layer* conv1d_load_with_im2col_f32(uint8_t** cursor) {
  return layer_load_bounded<conv1d_read_path<conv1d_forward_with_im2col_f32>>(cursor);
}

Layer* conv1d_load_f32(uint8_t** cursor) { return layer_load_bounded<conv1d_read_path<conv1d_forward_f32>>(cursor); }

int32_t conv1d_init(Layer* layer) { return conv_adapter::conv1d_init<RevCurrent>(layer); }

int32_t conv1d_forward_f32(Layer* layer) { return conv_adapter::conv1d_forward_direct<RevCurrent>(layer); }

int32_t conv1d_forward_with_im2col_f32(Layer* layer) { return conv_adapter::conv1d_forward_im2col<RevCurrent>(layer); }

// Fills a caller's column matrix from a Conv1d layer's x, without the product and without counting
// a call.
int32_t conv1d_im2col_f32(Layer* layer, Tensor* col, int32_t transposed) {
  if (!layer || !col) return 1;
  conv_adapter::Tensors<RevCurrent> t(layer);
  if (!t.x || !t.w || !t.y) return 1;
  // The caller's matrix takes the place of the layer's own before the plan is made, so the size,
  // buffer and overlap checks apply to it. The plan still requires the layer's weight and output
  // to fit.
  t.col = col;
  Plan1d pl;
  if (!conv_adapter::conv1d_plan<RevCurrent>(layer, t, true, false, &pl)) return 1;
  conv_adapter::conv1d_fill<float>(pl, static_cast<float>(t.x->zero), transposed != 0);
  return 0;
}

// ==== Revision 2.1 ====

namespace {

// Revision 2.1's answers to the same questions as RevCurrent. Its records have separate height and
// width fields and no group, which params turns into the shared form.
struct RevV2P1 : layer_record::V2P1 {
  using R1 = Conv1d_V2P1;
  static constexpr conv_core::GemmKernel kernel = dw_sgemm_v2p1;
  static constexpr int64_t kCountLimit = 0x7FFFFFFF;
  static constexpr bool kBiasRequired = false;
  // Asked for on every im2col call, although the computation uses it in streaming steps alone.
  static constexpr bool kIm2colNeedsColbuf = true;
  static constexpr int32_t kOutputNdim = 4;  // always [B, M, out_h, out_w]
  static constexpr conv_core::Channels kDirectChannels = conv_core::Channels::kWeight;
  static constexpr bool kDirectSkipsOutside = true;  // positions outside the input are skipped
  static constexpr bool kRawElements = true;  // x and col in x's own element size
  static constexpr LayerOp_V2P1 kForwardIm2col = conv_with_im2col_forward_v2p1;
  static constexpr LayerOp_V2P1 kForwardPointwise = nullptr;  // revision 2.1 has no 1x1 path
  static constexpr LayerOp_V2P1 kForward1dIm2col = conv1d_with_im2col_forward_v2p1;
  static T* output(const L* l, int32_t i) { return layer_get_output_v2p1(l, i); }
  static int32_t output_count(const L* l) { return layer_get_output_count_v2p1(l); }
  static int64_t count(const L* l) { return l->forward_count; }
  static void set_count(L* l, int64_t c) { l->forward_count = static_cast<uint32_t>(c); }
  static conv_core::Params params(const L* l) {
    const Conv_V2P1* c = reinterpret_cast<const Conv_V2P1*>(l);
    conv_core::Params p;
    // Axis 0, the depth, is not set and keeps the defaults of Params; the height goes to slot 1
    // and the width to slot 2.
    p.num_axes = 2;
    p.group = 1;
    p.kernel[1] = c->kernel_h;
    p.kernel[2] = c->kernel_w;
    p.stride[1] = c->stride_h;
    p.stride[2] = c->stride_w;
    p.dilation[1] = c->dilation_h;
    p.dilation[2] = c->dilation_w;
    p.pad_begin[1] = c->pad_top;
    p.pad_begin[2] = c->pad_left;
    p.pad_end[1] = c->pad_bottom;
    p.pad_end[2] = c->pad_right;
    return p;
  }
  static uint32_t options(const L* l) { return reinterpret_cast<const Conv_V2P1*>(l)->options; }
  static bool relu(const L*) { return false; }
  static bool relu1d(const Conv1d_V2P1*) { return false; }
  static float pad_value(const T*) { return 0.0f; }
  // The product writes y as floats, so y must have 4-byte elements even where x and col have
  // another size.
  static void check_im2col_types(const T*, const T*, const T* y) { check_output(y); }
  static void check_output(const T* y) { QUILL_ASSERT_TEXT(y->elem_size == 4, "C->elem_size == 4"); }
  // Raw elements of x's size; padded taps are zero bytes.
  static bool run_im2col(L* layer, const T* x, const Plan& pl, bool step, int64_t t) {
    // The zero element has two uses: its type selects the copy and its value is the padding. The
    // result is false for a size other than 1, 2, 4 or 8, which makes the forward return 1.
    return conv_adapter::with_raw_elem(static_cast<int32_t>(x->elem_size), [&](auto zero) {
      conv_adapter::run_im2col<RevV2P1, decltype(zero)>(layer, pl, step, t, zero);
    });
  }
  static bool direct_prologue(L* layer, const T* x, const T* w) {
    // Step 0 computes the whole output; on a later step y keeps what it had. The count is raised
    // here because the forward returns before it reaches its own counting.
    if (IS_INCREMENTAL(layer) && layer->forward_count != 0) {
      QUILL_ASSERT_TEXT(false, "0 && \"Not implemented\"");
      ++layer->forward_count;
      return false;
    }
    // A tensor with fewer than three dimensions counts as one channel. A difference is reported
    // and the computation goes on with the weight's count, as kDirectChannels says.
    const int32_t xc = x->ndim >= 3 ? DIM_C(x) : 1, wc = w->ndim >= 3 ? DIM_C(w) : 1;
    QUILL_ASSERT_TEXT(xc == wc, "DIM_C(x) == DIM_C(w)");
    return true;
  }
  static void direct1d_prologue(const L*) {}
  static void direct1d_checks(const T*, const T*, const T*) {}
  // Raw elements of 1, 2 or 4 bytes, padded taps 0; any other size fills nothing.
  static bool fill1d(const T* x, const Plan1d& pl, bool transposed) {
    const int32_t es = static_cast<int32_t>(x->elem_size);
    if (es != 1 && es != 2 && es != 4) {
      QUILL_ASSERT_TEXT(false, "0");
      return true;
    }
    return conv_adapter::with_raw_elem(es, [&](auto zero) { conv_adapter::conv1d_fill(pl, zero, transposed); });
  }
};

bool conv_v2p1_record_ok(const Conv_V2P1* c) {
  const uint32_t v[] = {c->kernel_h, c->kernel_w, c->stride_h, c->stride_w, c->dilation_h,
                        c->dilation_w, c->pad_left, c->pad_top,  c->pad_right, c->pad_bottom};
  // Both kernel sides must be at least 1, while the other fields may be 0. The loop below keeps
  // all ten within the signed range the geometry calculates in.
  bool ok = c->kernel_h >= 1 && c->kernel_w >= 1;
  for (uint32_t x : v) ok = ok && x <= conv_core::kInt32Max;
  if (!ok)
    vok_log(kLogError, kTagQuill, "Conv[%u]: parameters out of range (kernel %ux%u)\n", c->base.index, c->kernel_h,
            c->kernel_w);
  return ok;
}

}  // namespace

// ---- Conv ----

Conv_V2P1* conv_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, const uint32_t* kernel, const uint32_t* strides,
                         const uint32_t* dilations, const uint32_t* pads, uint32_t options, uint32_t word) {
  Conv_V2P1* c = new_record<Conv_V2P1>(buffer, size, flags, kLayerTypeConv, word);
  if (!c) return nullptr;
  c->kernel_h = kernel ? kernel[0] : 1;
  c->kernel_w = kernel ? kernel[1] : 1;
  c->stride_h = strides ? strides[0] : 1;
  c->stride_w = strides ? strides[1] : 1;
  c->dilation_h = dilations ? dilations[0] : 1;
  c->dilation_w = dilations ? dilations[1] : 1;
  // The order is top, left, bottom, right: {1, 2, 3, 4} pads the height by 1 + 3 and the width by
  // 2 + 4.
  c->pad_top = pads ? pads[0] : 0;
  c->pad_left = pads ? pads[1] : 0;
  c->pad_bottom = pads ? pads[2] : 0;
  c->pad_right = pads ? pads[3] : 0;
  c->options = options;
  return c;
}

namespace {

// No type check; im2col when the output count is not 1 or there are at least four inputs.
Layer_V2P1* conv_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Conv_V2P1* c = nullptr;
  if (!r.view_at(0, &c) || !conv_v2p1_record_ok(c)) return nullptr;
  // The direct forward is attached first and replaced below if needed, because the tensor counts
  // are read from the attached layer.
  Layer_V2P1* l = layer_attach_v2p1(r, desc, conv_init_v2p1, conv_forward_V2p1, nullptr);
  const int32_t outs = layer_get_output_count_v2p1(l), ins = layer_get_input_count_v2p1(l);
  // The same split as in the Tensors constructor: an output count other than 1, 0 included, means
  // that the column matrix is looked for among the outputs.
  if (outs != 1 || ins >= 4) {
    l->forward = conv_with_im2col_forward_v2p1;
    const Tensor_V2P1* col = outs == 1 ? layer_get_input_v2p1(l, 3) : layer_get_output_v2p1(l, 1);
    // The path pads as the direct one does (zero taps); the stored model says it expects none.
    if (col)
      QUILL_ASSERT_TEXT(!c->pad_bottom && !c->pad_left && !c->pad_right && !c->pad_top,
                        "!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top");
  }
  return l;
}

// Whole patch of (oh, ow) in element type E (RawElem of x's size), after the 2.1 checks.
template <class E>
int32_t copy_kernel_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step, const Conv_V2P1* conv,
                         int32_t oh, int32_t ow, int32_t ring_start) {
  conv_core::Geometry g;
  // x must have exactly the element size of E, since the byte, short and word entry points fix E
  // without looking at the tensor.
  if (!x || !dst || !conv || dst_step < 1 || !float_view_plain(x) || x->elem_size != static_cast<int32_t>(sizeof(E)) ||
      conv_core::build(RevV2P1::params(&conv->base), x->ndim, x->dims, 0, nullptr, conv_core::Channels::kGroup, &g) !=
          conv_core::Fault::kNone)
    return 1;
  const conv_adapter::RawBuf xb = conv_adapter::raw_buf(x);
  if (!xb.p || xb.bytes / sizeof(E) < conv_core::image_elems(g) || oh < 0 || oh >= g.OH || ow < 0 || ow >= g.OW ||
      ring_start < 0 || ring_start >= g.W)
    return 1;
  // The step counts elements and the limit bytes: 9 taps at a step of 4 with 2-byte elements need
  // (8 x 4 + 1) x 2 = 66 bytes.
  if ((conv_core::u(g.K() - 1) * dst_step + 1) * sizeof(E) > dst_bytes || !conv_core::disjoint(dst, dst_bytes, xb.p, xb.bytes))
    return 1;
  conv_core::patch(g, reinterpret_cast<const E*>(xb.p), 0, oh, ow, ring_start, static_cast<E*>(dst), dst_step, E{});
  return 0;
}

template <class E>
int32_t im2col_block_v2p1(const Tensor_V2P1* x, Tensor_V2P1* col, const Conv_V2P1* conv, int32_t ring_start,
                          int32_t first, int32_t end, int32_t transposed) {
  conv_core::Geometry g;
  if (conv_core::build(RevV2P1::params(&conv->base), x->ndim, x->dims, 0, nullptr, conv_core::Channels::kGroup, &g) !=
      conv_core::Fault::kNone)
    return 1;
  // The sentinel is resolved here because OW is known just after the geometry is built.
  // im2col_helper_v2p1 refuses a negative end, so it reaches this line from im2col_v2p1 alone.
  if (end < 0) end = g.OW;  // the whole matrix
  const conv_adapter::RawBuf xb = conv_adapter::raw_buf(x), cb = conv_adapter::raw_buf(col);
  if (ring_start < 0 || ring_start >= g.W || first < 0 || end > g.OW || first >= end) return 1;
  const int64_t ld = static_cast<int64_t>(g.OH) * (end - first);
  // Both buffers are measured in elements of E, the size of x, whatever element size col itself
  // states.
  if (!xb.p || !cb.p || xb.bytes / sizeof(E) < conv_core::image_elems(g) ||
      cb.bytes / sizeof(E) < conv_core::col_elems(g, first, end, ld, 0, transposed != 0) ||
      !conv_core::disjoint(cb.p, cb.bytes, xb.p, xb.bytes))
    return 1;
  conv_core::im2col(g, reinterpret_cast<const E*>(xb.p), 0, ring_start, first, end, reinterpret_cast<E*>(cb.p), ld, 0,
                    transposed != 0, E{});
  return 0;
}

int32_t im2col_any_v2p1(const Tensor_V2P1* x, Tensor_V2P1* col, const Conv_V2P1* conv, int32_t ring_start,
                        int32_t first, int32_t end, int32_t transposed) {
  // The null tests belong here: the element size of x is read next, and the block below uses all
  // three pointers without testing them.
  if (!x || !col || !conv || !float_view_plain(x) || !float_view_plain(col)) return 1;
  // Starts as failure and is overwritten by the block's own result once a copy type has been
  // found.
  int32_t r = 1;
  if (!conv_adapter::with_raw_elem(x->elem_size, [&](auto zero) {
        r = im2col_block_v2p1<decltype(zero)>(x, col, conv, ring_start, first, end, transposed);
      }))
    return 1;
  return r;
}

}  // namespace

Layer_V2P1* conv_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<conv_read_v2p1>(cursor, desc);
}

int32_t conv_init_v2p1(Layer_V2P1* layer) { return conv_adapter::conv_init<RevV2P1>(layer); }

int32_t conv_forward_V2p1(Layer_V2P1* layer) { return conv_adapter::conv_forward_direct<RevV2P1>(layer); }

int32_t conv_with_im2col_forward_v2p1(Layer_V2P1* layer) { return conv_adapter::conv_forward_im2col<RevV2P1>(layer); }

int32_t im2col_v2p1(const Tensor_V2P1* x, Tensor_V2P1* col, const Conv_V2P1* conv, int32_t transposed) {
  return im2col_any_v2p1(x, col, conv, 0, 0, -1, transposed);
}

int32_t im2col_helper_v2p1(const Tensor_V2P1* x, Tensor_V2P1* col, const Conv_V2P1* conv, int32_t ring_start,
                           int32_t first_column, int32_t end_column, int32_t transposed) {
  if (end_column < 0) return 1;
  return im2col_any_v2p1(x, col, conv, ring_start, first_column, end_column, transposed);
}

int32_t copy_a_kernel_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step,
                           const Conv_V2P1* conv, int32_t oh, int32_t ow, int32_t ring_start) {
  // Tested ahead of copy_kernel_v2p1, which has the same test, because the element size is read
  // first to choose the copy.
  if (!x) return 1;
  int32_t r = 1;
  conv_adapter::with_raw_elem(x->elem_size, [&](auto zero) {
    r = copy_kernel_v2p1<decltype(zero)>(x, dst, dst_bytes, dst_step, conv, oh, ow, ring_start);
  });
  return r;
}

// This and the next two entry points fix the element size at 1, 2 and 4 bytes; a tensor of another
// size is refused instead of being read in the wrong units.
int32_t copy_a_kernel_byte_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step,
                                const Conv_V2P1* conv, int32_t oh, int32_t ow, int32_t ring_start) {
  return copy_kernel_v2p1<conv_core::RawElem<1>>(x, dst, dst_bytes, dst_step, conv, oh, ow, ring_start);
}

int32_t copy_a_kernel_short_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step,
                                 const Conv_V2P1* conv, int32_t oh, int32_t ow, int32_t ring_start) {
  return copy_kernel_v2p1<conv_core::RawElem<2>>(x, dst, dst_bytes, dst_step, conv, oh, ow, ring_start);
}

int32_t copy_a_kernel_word_v2p1(const Tensor_V2P1* x, void* dst, uint32_t dst_bytes, uint32_t dst_step,
                                const Conv_V2P1* conv, int32_t oh, int32_t ow, int32_t ring_start) {
  return copy_kernel_v2p1<conv_core::RawElem<4>>(x, dst, dst_bytes, dst_step, conv, oh, ow, ring_start);
}

int32_t conv_output_size_v2p1(int32_t in, int32_t kernel, int32_t stride, int32_t pads, int32_t dilation) {
  // pads is the sum of both sides: an input of 32 with kernel 5, stride 2, pads 4 and dilation 1
  // gives (32 + 4 - 4 - 1) / 2 + 1 = 16.
  return conv_adapter::clamp32(conv_core::output_size(in, kernel, stride, pads, dilation));
}

// ---- Conv1d ----

Conv1d_V2P1* conv1d_new_v2p1(void* buffer, uint32_t* size, uint32_t flags, uint32_t kernel, uint32_t stride,
                             uint32_t dilation, const uint32_t* pads, uint32_t options, uint32_t word) {
  Conv1d_V2P1* c = new_record<Conv1d_V2P1>(buffer, size, flags, kLayerTypeConv1d, word);
  if (!c) return nullptr;
  c->kernel = kernel;
  c->stride = stride;
  c->dilation = dilation;
  c->pad_begin = pads ? pads[0] : 0;
  c->pad_end = pads ? pads[1] : 0;
  c->options = options;
  return c;
}

namespace {

Layer_V2P1* conv1d_read_v2p1(BlobReader& r, LayerDesc_V2P1* desc) {
  Conv1d_V2P1* c = nullptr;
  if (!r.view_at(0, &c)) return nullptr;
  // The limits of the current revision's Conv1d, tested before the attach so that a refused record
  // gets no functions.
  if (c->kernel < 1 || c->kernel > conv_core::kInt32Max || c->stride > conv_core::kInt32Max ||
      c->dilation > conv_core::kInt32Max || c->pad_begin > conv_core::kInt32Max || c->pad_end > conv_core::kInt32Max) {
    vok_log(kLogError, kTagQuill, "Conv1d[%u]: parameters out of range (kernel %u)\n", c->base.index, c->kernel);
    return nullptr;
  }
  Layer_V2P1* l = layer_attach_v2p1(r, desc, conv1d_init_v2p1, conv1d_forward_v2p1, nullptr);
  // Needs both column tensors, as in the current revision: five inputs or three outputs. Other
  // counts keep the direct forward attached above.
  if (layer_get_input_count_v2p1(l) == 5 || layer_get_output_count_v2p1(l) == 3)
    l->forward = conv1d_with_im2col_forward_v2p1;
  return l;
}

}  // namespace

Layer_V2P1* conv1d_load_v2p1(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<conv1d_read_v2p1>(cursor, desc);
}

int32_t conv1d_init_v2p1(Layer_V2P1* layer) { return conv_adapter::conv1d_init<RevV2P1>(layer); }

int32_t conv1d_forward_v2p1(Layer_V2P1* layer) { return conv_adapter::conv1d_forward_direct<RevV2P1>(layer); }

int32_t conv1d_with_im2col_forward_v2p1(Layer_V2P1* layer) {
  return conv_adapter::conv1d_forward_im2col<RevV2P1>(layer);
}
