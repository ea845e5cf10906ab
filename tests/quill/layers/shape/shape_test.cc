// Shape layers: the shared core's shape rules, then Reshape, Squeeze, Unsqueeze, Transpose,
// Slice, Gather, Concat, Shape, ConstantFill, NoOp and Constant of both revisions in networks
// built by the model builder, against plain references computed here, and every refusal
// (init returns non-zero, or the network does not load). With VOK_WRITE_FUZZ_SEEDS naming a
// directory, the last test writes small networks of these types there as network_load seeds.
#include "quill/layers/shape/shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/shape/shape_core.h"
#include "ref/revision_net.h"

namespace {

using revnet::Current;
using revnet::V2P1;
using vokb::make_record;
using Ints = std::vector<int32_t>;

// ---- Helpers ----

// An Int32List the constructors copy from.
struct List {
  std::vector<uint32_t> words;
  const Int32List* get() const { return reinterpret_cast<const Int32List*>(words.data()); }
};
List list(const Ints& v) {
  List l;
  l.words = {static_cast<uint32_t>(v.size()), 0};
  for (int32_t x : v) l.words.push_back(static_cast<uint32_t>(x));
  return l;
}

std::vector<float> iota(size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

int count_of(const Ints& dims) {
  int n = 1;
  for (int32_t d : dims) n *= d;
  return n;
}

template <class T>
Ints dims_of(const T* t) {
  return Ints(t->dims, t->dims + t->ndim);
}
template <class T>
std::vector<float> floats_of(const T* t) {
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + t->num_elems);
}

// Row-major flat index of `idx` in `dims`.
int flat(const Ints& idx, const Ints& dims) {
  int f = 0;
  for (size_t k = 0; k < dims.size(); ++k) f = f * dims[k] + idx[k];
  return f;
}
// Calls fn(index) for every index of `dims`, innermost fastest.
template <class Fn>
void each_index(const Ints& dims, Fn fn) {
  Ints idx(dims.size(), 0);
  if (count_of(dims) == 0) return;
  for (;;) {
    fn(idx);
    int k = static_cast<int>(dims.size()) - 1;
    while (k >= 0 && ++idx[k] == dims[k]) idx[k--] = 0;
    if (k < 0) return;
  }
}

// The records of both revisions from the family's constructors (2.1: header word 0).
template <class R>
struct Rec;
template <>
struct Rec<Current> {
  static std::vector<uint8_t> reshape() { return make_record(reshape_new, 0u); }
  static std::vector<uint8_t> squeeze(uint32_t f) { return make_record(squeeze_new, 0u, f); }
  static std::vector<uint8_t> unsqueeze(uint32_t f) { return make_record(unsqueeze_new, 0u, f); }
  static std::vector<uint8_t> transpose(uint32_t flags, uint32_t frame, const List& p) {
    return make_record(transpose_new, flags, frame, p.get());
  }
  static std::vector<uint8_t> slice(const List& a, const List& s, const List& e) {
    return make_record(slice_new, 0u, a.get(), s.get(), e.get());
  }
  static std::vector<uint8_t> gather(int32_t axis) { return make_record(gather_new, 0u, axis); }
  static std::vector<uint8_t> concat(int32_t axis, int32_t n) { return make_record(concat_new, 0u, axis, n); }
  static std::vector<uint8_t> shape() { return make_record(shape_new, 0u); }
  static std::vector<uint8_t> fill(uint32_t as_shape, const List& s, float v) {
    return make_record(constantfill_new, 0u, DATATYPE_FLOAT32, as_shape, s.get(), v);
  }
  static std::vector<uint8_t> no_op() { return make_record(no_op_new, 0u); }
};
template <>
struct Rec<V2P1> {
  static std::vector<uint8_t> reshape() { return make_record(reshape_new_v2p1, 0u, 0u); }
  static std::vector<uint8_t> squeeze(uint32_t f) { return make_record(squeeze_new_v2p1, 0u, f, 0u); }
  static std::vector<uint8_t> unsqueeze(uint32_t f) { return make_record(unsqueeze_new_v2p1, 0u, f, 0u); }
  static std::vector<uint8_t> transpose(uint32_t flags, uint32_t frame, const List& p) {
    return make_record(transpose_new_v2p1, flags, frame, p.get(), 0u);
  }
  static std::vector<uint8_t> slice(const List& a, const List& s, const List& e) {
    return make_record(slice_new_v2p1, 0u, a.get(), s.get(), e.get(), 0u);
  }
  static std::vector<uint8_t> gather(int32_t axis) { return make_record(gather_new_v2p1, 0u, axis, 0u); }
  static std::vector<uint8_t> concat(int32_t axis, int32_t n) { return make_record(concat_new_v2p1, 0u, axis, n, 0u); }
  static std::vector<uint8_t> shape() { return make_record(shape_new_v2p1, 0u, 0u); }
  static std::vector<uint8_t> fill(uint32_t as_shape, const List& s, float v) {
    return make_record(constantfill_new_v2p1, 0u, DATATYPE_FLOAT32, as_shape, s.get(), v, 0u);
  }
  static std::vector<uint8_t> no_op() { return make_record(no_op_new_v2p1, 0u, 0u); }
};

// A Constant record: the NoOp record with type 119 (the two share a layout and a loader).
std::vector<uint8_t> as_constant(std::vector<uint8_t> rec) {
  const uint32_t type = kLayerTypeConstant;
  memcpy(rec.data(), &type, 4);
  return rec;
}

// A network under construction with named tensors and layers (2.1 needs the names).
template <class R>
struct Net {
  vokb::NetBuilder b{R::kRev};
  int names = 0;
  std::string name() {
    std::string s(1, 'n');
    s += std::to_string(names++);
    return s;
  }
  template <class V>
  int stored(const Ints& dims, int32_t type, const std::vector<V>& v) {
    return b.tensor(dims, type, v, 0, name());
  }
  int floats(const Ints& dims, float from = 1.0f) {
    return stored(dims, DATATYPE_FLOAT32, iota(static_cast<size_t>(count_of(dims)), from));
  }
  int planned(const Ints& dims, int32_t type = DATATYPE_FLOAT32) { return b.planned(dims, type, 0, name()); }
  void layer(std::vector<uint8_t> rec, const std::vector<int>& in, const std::vector<int>& out) {
    b.layer(std::move(rec), in, out, name());
  }
  void io(int in, int out) {
    b.inputs({in});
    b.outputs({out});
  }
};

// A network with a layer that refuses: loads it (-100 when loading already refuses), runs the
// network's init (which goes on past a refusing layer) and one forward pass, which must stay
// inside its buffers (the sanitizer build checks). Returns the refusing layer's own init result.
template <class R>
int32_t init_result(Net<R>& n, int layer = 0) {
  constexpr uint32_t kScratch = 1 << 16;
  std::vector<uint8_t> blob = n.b.assemble(kScratch);
  typename R::Net* net = R::load(blob);
  if (!net) return -100;
  std::vector<uint64_t> scratch(kScratch / 8 + 16, 0);
  uint8_t* base = reinterpret_cast<uint8_t*>(scratch.data());
  base += (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
  if (!R::set_scratch(net, base, kScratch)) return -101;
  R::init(net);
  typename R::L* l = R::layer(net, layer);
  const int32_t result = l->init(l);
  R::forward(net);
  return result;
}

// ---- Core: shape rules ----

struct ReshapeCase {
  Ints in;
  std::vector<int64_t> target;
  Ints want;
  shape_core::ReshapeResult result;
};

TEST(ShapeCore, ReshapeRules) {
  using RR = shape_core::ReshapeResult;
  const ReshapeCase cases[] = {
      {{24}, {2, -1, 3}, {2, 4, 3}, RR::kOk},
      {{4, 6}, {0, 6}, {4, 6}, RR::kOk},
      {{2, 3, 4}, {0, -1}, {2, 12}, RR::kOk},
      {{24}, {5, 5, -1}, {}, RR::kZeroInferred},  // 24 / -25 truncates to 0
      {{3, 4}, {0, 0, 0, -1}, {}, RR::kZeroInferred},  // position 2 has no input extent: product 0
      {{24}, {-1, -1}, {}, RR::kNegative},         // only the last negative is inferred
      // Found by the fuzzer: the product of the extents overflowed before it was compared.
      {{24}, {1 << 30, 1 << 30, 1 << 30, -1}, {}, RR::kNegative},
      {{24}, {}, {}, RR::kTooManyAxes},
  };
  for (const ReshapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "target of " << c.target.size() << " starting " << (c.target.empty() ? 0 : c.target[0]));
    shape_core::Dims in, out;
    in.n = static_cast<int32_t>(c.in.size());
    for (size_t i = 0; i < c.in.size(); ++i) in.d[i] = c.in[i];
    ASSERT_EQ(shape_core::reshape_dims(in, c.target.data(), static_cast<int32_t>(c.target.size()), &out), c.result);
    if (c.result == RR::kOk) {
      EXPECT_EQ(Ints(out.d, out.d + out.n), c.want);
    }
  }
}

shape_core::Dims dims(const Ints& v) {
  shape_core::Dims d;
  d.n = static_cast<int32_t>(v.size());
  for (size_t i = 0; i < v.size(); ++i) d.d[i] = v[i];
  return d;
}
Ints ints(const shape_core::Dims& d) { return Ints(d.d, d.d + d.n); }

struct FlagsCase {
  Ints in;
  uint32_t flags;
  Ints want;  // empty: refused
};

TEST(ShapeCore, SqueezeAndUnsqueezeRules) {
  const FlagsCase squeeze[] = {
      {{1, 3, 1}, 0, {3}}, {{1, 3, 1}, 0b001, {3, 1}}, {{1, 3, 1}, 0b100, {1, 3}},
      {{2, 3}, 0b010, {2, 3}},  // a flagged axis of extent 3 stays
      {{1, 1}, 0, {1}},         // no scalars: one axis remains
  };
  for (const FlagsCase& c : squeeze) {
    SCOPED_TRACE(c.flags);
    shape_core::Dims out;
    bool flagged_kept = false;
    shape_core::squeeze_dims(dims(c.in), c.flags, &out, &flagged_kept);
    EXPECT_EQ(ints(out), c.want);
    EXPECT_EQ(flagged_kept, (c.in == Ints{2, 3}));
  }
  const FlagsCase unsqueeze[] = {
      {{5}, 0b01, {1, 5}}, {{5}, 0b10, {5, 1}}, {{5}, 0b11, {1, 5}},  // one 1 per check
      {{2, 3}, 0b101, {1, 2, 1, 3}}, {{2, 3}, 0b1010, {2, 1, 3, 1}}, {{2, 3, 4, 5, 6}, 0b1, {}}, {{2, 3, 4, 5}, 0b10000, {2, 3, 4, 5, 1}},
  };
  for (const FlagsCase& c : unsqueeze) {
    SCOPED_TRACE(c.flags);
    shape_core::Dims out;
    const bool ok = shape_core::unsqueeze_dims(dims(c.in), c.flags, &out);
    EXPECT_EQ(ok, !c.want.empty());
    if (ok) {
      EXPECT_EQ(ints(out), c.want);
    }
  }
}

struct SliceCase {
  Ints in, axes, starts, ends;
  Ints want_start, want_end;  // empty: refused
};

TEST(ShapeCore, SliceBounds) {
  const SliceCase cases[] = {
      {{10}, {}, {-3}, {100}, {7}, {10}},
      {{3, 4}, {1}, {1}, {3}, {0, 1}, {3, 3}},
      {{3, 4}, {1, 1}, {0, 2}, {4, -1}, {0, 2}, {3, 3}},  // the last entry for an axis wins
      {{3, 4}, {}, {1}, {2}, {1, 0}, {2, 4}},            // lists shorter than the axes: defaults
      {{10}, {}, {-20}, {5}, {}, {}},                     // a start before the axis
      {{10}, {}, {5}, {3}, {}, {}},                       // an end before its start
      {{10}, {}, {0}, {-11}, {}, {}},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.starts[0] << " end " << c.ends[0]);
    int32_t s[5], e[5];
    shape_core::Dims out;
    const bool ok = shape_core::slice_bounds(
        dims(c.in), {c.axes.data(), static_cast<uint32_t>(c.axes.size())},
        {c.starts.data(), static_cast<uint32_t>(c.starts.size())}, {c.ends.data(), static_cast<uint32_t>(c.ends.size())},
        s, e, &out);
    ASSERT_EQ(ok, !c.want_start.empty());
    if (!ok) continue;
    EXPECT_EQ(Ints(s, s + c.in.size()), c.want_start);
    EXPECT_EQ(Ints(e, e + c.in.size()), c.want_end);
  }
}

TEST(ShapeCore, TransposeAndConcatRules) {
  int32_t perm[5];
  EXPECT_TRUE(shape_core::transpose_perm(3, nullptr, 0, perm));
  EXPECT_EQ(Ints(perm, perm + 3), (Ints{2, 1, 0}));
  const int32_t bad[] = {0, 3, 1};
  EXPECT_FALSE(shape_core::transpose_perm(3, bad, 3, perm));
  const int32_t short_list[] = {1, 0};
  EXPECT_FALSE(shape_core::transpose_perm(3, short_list, 2, perm));

  shape_core::Dims out;
  const shape_core::Dims ok[] = {dims({2, 3}), dims({1, 2})};
  ASSERT_TRUE(shape_core::concat_dims(ok, 2, 1, &out));
  EXPECT_EQ(ints(out), (Ints{2, 5}));
  const shape_core::Dims mismatch[] = {dims({2, 3}), dims({3, 2})};
  EXPECT_FALSE(shape_core::concat_dims(mismatch, 2, 1, &out));
  const shape_core::Dims ranks[] = {dims({2, 3}), dims({2, 3, 1})};
  EXPECT_FALSE(shape_core::concat_dims(ranks, 2, 0, &out));
}

// ---- Layers of both revisions ----

template <class R>
class ShapeLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(ShapeLayer, Revisions);

// Reshape, Squeeze and Unsqueeze: a new shape over the same values.
struct RegroupCase {
  const char* what;
  int kind;  // 0 Reshape (int64 target), 1 Reshape (int32 target), 2 Squeeze, 3 Unsqueeze
  Ints in;
  std::vector<int64_t> arg;  // target, or {flags}
  Ints want;                 // empty: init refuses
};
const RegroupCase kRegroup[] = {
    {"reshape 24 to {2,-1,3}", 0, {24}, {2, -1, 3}, {2, 4, 3}},
    {"reshape 4x6 to {0,6}", 0, {4, 6}, {0, 6}, {4, 6}},
    {"reshape int32 target", 1, {2, 6}, {3, -1}, {3, 4}},
    {"reshape inferring 0", 0, {24}, {5, 5, -1}, {}},
    {"reshape past 5 axes", 0, {24}, {1, 1, 1, 1, 1, 24}, {}},
    {"reshape to fewer elements", 0, {24}, {2, 3}, {}},
    {"squeeze all", 2, {1, 3, 1}, {0}, {3}},
    {"squeeze axis 0", 2, {1, 3, 1}, {1}, {3, 1}},
    {"unsqueeze front", 3, {5}, {1}, {1, 5}},
    {"unsqueeze back", 3, {5}, {2}, {5, 1}},
    {"unsqueeze past 5 axes", 3, {1, 1, 1, 1, 5}, {1}, {}},
};

TYPED_TEST(ShapeLayer, RegroupingKeepsTheValues) {
  using R = TypeParam;
  for (const RegroupCase& c : kRegroup) {
    SCOPED_TRACE(c.what);
    Net<R> n;
    const int in = n.floats(c.in);
    const int out = n.planned({1});
    if (c.kind <= 1) {
      int target;
      if (c.kind == 0) target = n.stored({static_cast<int32_t>(c.arg.size())}, DATATYPE_INT64, c.arg);
      else target = n.stored({static_cast<int32_t>(c.arg.size())}, DATATYPE_INT32, Ints(c.arg.begin(), c.arg.end()));
      n.layer(Rec<R>::reshape(), {in, target}, {out});
    } else if (c.kind == 2) {
      n.layer(Rec<R>::squeeze(static_cast<uint32_t>(c.arg[0])), {in}, {out});
    } else {
      n.layer(Rec<R>::unsqueeze(static_cast<uint32_t>(c.arg[0])), {in}, {out});
    }
    n.io(in, out);
    if (c.want.empty()) {
      EXPECT_NE(init_result(n), 0);
      continue;
    }
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(dims_of(net.tensor(out)), c.want);
    EXPECT_EQ(floats_of(net.tensor(out)), iota(static_cast<size_t>(count_of(c.in))));
    EXPECT_EQ(R::forward_count(net.layer(0)), 1);
  }
}

// A stored output keeps its shape; one too small for the input is refused.
TYPED_TEST(ShapeLayer, StoredOutputOfReshape) {
  using R = TypeParam;
  for (const int32_t elems : {12, 6}) {
    SCOPED_TRACE(elems);
    Net<R> n;
    const int in = n.floats({3, 4});
    const int target = n.stored({2}, DATATYPE_INT64, std::vector<int64_t>{4, 3});
    const int out = n.stored({elems}, DATATYPE_FLOAT32, std::vector<float>(static_cast<size_t>(elems), 0.0f));
    const int extents = n.planned({1}, DATATYPE_INT32);
    n.layer(Rec<R>::reshape(), {in, target}, {out});
    n.layer(Rec<R>::shape(), {out}, {extents});
    n.io(in, out);
    if (elems == 6) {
      EXPECT_NE(init_result(n), 0);
      continue;
    }
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(dims_of(net.tensor(out)), (Ints{12}));
    EXPECT_EQ(floats_of(net.tensor(out)), iota(12));
  }
}

// Transpose: output index k is input index perm[k].
std::vector<float> ref_transpose(const std::vector<float>& x, const Ints& in, const Ints& perm, Ints* out_dims) {
  Ints od(in.size());
  for (size_t k = 0; k < in.size(); ++k) od[k] = in[static_cast<size_t>(perm[k])];
  std::vector<float> y(x.size());
  each_index(in, [&](const Ints& i) {
    Ints o(in.size());
    for (size_t k = 0; k < in.size(); ++k) o[k] = i[static_cast<size_t>(perm[k])];
    y[static_cast<size_t>(flat(o, od))] = x[static_cast<size_t>(flat(i, in))];
  });
  *out_dims = od;
  return y;
}

struct TransposeCase {
  Ints in;
  Ints list;  // stored permutation (empty: reversed)
  Ints perm;  // the permutation it means; empty: refused
};
const TransposeCase kTranspose[] = {
    {{2, 3}, {}, {1, 0}},
    {{2, 3, 4}, {1, 2, 0}, {1, 2, 0}},
    {{2, 3, 4}, {}, {2, 1, 0}},
    {{2, 1, 3, 2}, {3, 0, 2, 1}, {3, 0, 2, 1}},
    {{5}, {}, {0}},
    {{2, 3, 4}, {0, 3, 1}, {}},  // an axis the input does not have
    {{2, 3, 4}, {1, 0}, {}},     // too short
};

TYPED_TEST(ShapeLayer, TransposePermutes) {
  using R = TypeParam;
  for (const TransposeCase& c : kTranspose) {
    SCOPED_TRACE(testing::Message() << c.in.size() << " axes, list of " << c.list.size());
    Net<R> n;
    const int in = n.floats(c.in);
    const int out = n.planned(c.in);
    n.layer(Rec<R>::transpose(0, 0, list(c.list)), {in}, {out});
    n.io(in, out);
    if (c.perm.empty()) {
      EXPECT_NE(init_result(n), 0);
      continue;
    }
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    Ints want_dims;
    const std::vector<float> want = ref_transpose(iota(static_cast<size_t>(count_of(c.in))), c.in, c.perm, &want_dims);
    EXPECT_EQ(dims_of(net.tensor(out)), want_dims);
    EXPECT_EQ(floats_of(net.tensor(out)), want);
  }
}

// Incremental Transpose: the first pass transposes everything, pass k then only rows
// ((k - 2) * frame .. + frame) of the input, wrapping, into the matching output columns.
TYPED_TEST(ShapeLayer, IncrementalTransposeMovesFrameRows) {
  using R = TypeParam;
  constexpr int kH = 4, kW = 3, kFrame = 3;
  Net<R> n;
  const int in = n.floats({kH, kW});
  const int out = n.planned({kH, kW});
  n.layer(Rec<R>::transpose(LAYER_FLAG_INCREMENTAL, kFrame, list({})), {in}, {out});
  n.io(in, out);
  revnet::RevNet<R> net(n.b);
  ASSERT_TRUE(net.ok());
  std::vector<float> x = iota(kH * kW);
  std::vector<float> want(kH * kW);
  auto transpose_rows = [&](int from, int rows) {
    for (int r = 0; r < rows; ++r) {
      const int h = (from + r) % kH;
      for (int w = 0; w < kW; ++w) want[static_cast<size_t>(w * kH + h)] = x[static_cast<size_t>(h * kW + w)];
    }
  };
  float* data = static_cast<float*>(net.tensor(in)->data);
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE(pass);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(100 * pass + static_cast<int>(i));
    std::copy(x.begin(), x.end(), data);
    ASSERT_EQ(net.pass(), 0);
    if (pass == 0) transpose_rows(0, kH);
    else transpose_rows((pass - 1) * kFrame, kFrame);
    EXPECT_EQ(floats_of(net.tensor(out)), want);
  }
  EXPECT_EQ(dims_of(net.tensor(out)), (Ints{kW, kH}));
}

// Slice: the block [start, end) of every axis.
struct SliceLayerCase {
  Ints in, axes, starts, ends;
  Ints start, end;  // normalised; empty: refused
};
const SliceLayerCase kSlice[] = {
    {{10}, {}, {-3}, {100}, {7}, {10}},
    {{3, 4}, {1}, {1}, {3}, {0, 1}, {3, 3}},
    {{3, 4}, {}, {1, -3}, {3, 4}, {1, 1}, {3, 4}},
    {{2, 3, 4}, {0, 2}, {1, -2}, {2, 4}, {1, 0, 2}, {2, 3, 4}},
    {{10}, {}, {-20}, {5}, {}, {}},
    {{10}, {}, {6}, {2}, {}, {}},
};

TYPED_TEST(ShapeLayer, SliceCopiesTheBlock) {
  using R = TypeParam;
  for (const SliceLayerCase& c : kSlice) {
    SCOPED_TRACE(testing::Message() << c.in.size() << " axes, start " << c.starts[0]);
    Net<R> n;
    const int in = n.floats(c.in);
    const int out = n.planned({1});
    n.layer(Rec<R>::slice(list(c.axes), list(c.starts), list(c.ends)), {in}, {out});
    n.io(in, out);
    if (c.start.empty()) {
      EXPECT_NE(init_result(n), 0);
      continue;
    }
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    Ints od(c.in.size());
    for (size_t k = 0; k < od.size(); ++k) od[k] = c.end[k] - c.start[k];
    std::vector<float> want;
    const std::vector<float> x = iota(static_cast<size_t>(count_of(c.in)));
    each_index(od, [&](const Ints& o) {
      Ints i(o.size());
      for (size_t k = 0; k < o.size(); ++k) i[k] = o[k] + c.start[k];
      want.push_back(x[static_cast<size_t>(flat(i, c.in))]);
    });
    EXPECT_EQ(dims_of(net.tensor(out)), od);
    EXPECT_EQ(floats_of(net.tensor(out)), want);
  }
}

// Gather with stored indices: index position i of the flat list takes slice idx[i].
struct GatherCase {
  Ints in;
  int32_t axis;
  Ints idx_dims, idx;
  bool ok;
};
const GatherCase kGather[] = {
    {{4, 2}, 0, {2}, {3, 0}, true},
    {{2, 3}, -1, {3}, {2, 2, 0}, true},
    {{2, 3, 2}, 1, {2, 2}, {0, 2, 1, 1}, true},  // indices flattened
    {{4, 2}, 0, {2}, {4, 0}, false},             // past the axis
    {{4, 2}, 0, {1}, {-1}, false},
    {{4, 2}, 2, {1}, {0}, false},                // no such axis
};

TYPED_TEST(ShapeLayer, GatherSelectsSlices) {
  using R = TypeParam;
  for (const GatherCase& c : kGather) {
    SCOPED_TRACE(testing::Message() << "axis " << c.axis << ", first index " << c.idx[0]);
    Net<R> n;
    const int in = n.floats(c.in);
    const int idx = n.stored(c.idx_dims, DATATYPE_INT32, c.idx);
    const int out = n.planned({1});
    n.layer(Rec<R>::gather(c.axis), {in, idx}, {out});
    n.io(in, out);
    if (!c.ok) {
      EXPECT_NE(init_result(n), 0);
      continue;
    }
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const int a = c.axis < 0 ? c.axis + static_cast<int>(c.in.size()) : c.axis;
    Ints od = c.in;
    od[static_cast<size_t>(a)] = static_cast<int32_t>(c.idx.size());
    const std::vector<float> x = iota(static_cast<size_t>(count_of(c.in)));
    std::vector<float> want;
    each_index(od, [&](const Ints& o) {
      Ints i = o;
      i[static_cast<size_t>(a)] = c.idx[static_cast<size_t>(o[static_cast<size_t>(a)])];
      want.push_back(x[static_cast<size_t>(flat(i, c.in))]);
    });
    EXPECT_EQ(dims_of(net.tensor(out)), od);
    EXPECT_EQ(floats_of(net.tensor(out)), want);
  }
}

// Indices computed by the network (Shape's output): in range they gather; out of range the
// pass stops with the output untouched.
TYPED_TEST(ShapeLayer, GatherChecksIndicesMadeAtRunTime) {
  using R = TypeParam;
  for (const bool in_range : {true, false}) {
    SCOPED_TRACE(in_range);
    Net<R> n;
    const int probe = n.floats(in_range ? Ints{1, 2} : Ints{2, 3});  // its extents are the indices
    const int data = n.floats({3, 2}, 10.0f);
    const int idx = n.planned({2}, DATATYPE_INT32);
    const int out = n.planned({1});
    n.layer(Rec<R>::shape(), {probe}, {idx});
    n.layer(Rec<R>::gather(0), {data, idx}, {out});
    n.io(probe, out);
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    if (!in_range) {
      EXPECT_NE(net.pass(), 0);
      continue;
    }
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(dims_of(net.tensor(out)), (Ints{2, 2}));
    EXPECT_EQ(floats_of(net.tensor(out)), (std::vector<float>{12, 13, 14, 15}));
  }
}

// Concat along an axis; inputs of extent 1 off the axis repeat.
struct ConcatCase {
  std::vector<Ints> in;
  int32_t axis;
  Ints want;  // empty: refused
};
const ConcatCase kConcat[] = {
    {{{2, 3}, {2, 2}}, 1, {2, 5}},
    {{{1, 3}, {2, 3}}, 0, {3, 3}},           // an input of axis extent 1 is copied too
    {{{1, 4}, {1, 4}, {1, 4}}, 0, {3, 4}},
    {{{2, 3}, {1, 2}}, -1, {2, 5}},          // the second input repeats along axis 0
    {{{2, 1, 3}, {2, 1, 1}}, 1, {2, 2, 3}},  // ... and along the innermost axis
    {{{2, 3}, {3, 2}}, 1, {}},
    {{{2, 3}, {2, 3}}, 2, {}},
};

TYPED_TEST(ShapeLayer, ConcatJoinsInputs) {
  using R = TypeParam;
  for (const ConcatCase& c : kConcat) {
    SCOPED_TRACE(testing::Message() << c.in.size() << " inputs, axis " << c.axis);
    Net<R> n;
    std::vector<int> ins;
    for (size_t i = 0; i < c.in.size(); ++i) ins.push_back(n.floats(c.in[i], 100.0f * static_cast<float>(i + 1)));
    const int out = n.planned({1});
    n.layer(Rec<R>::concat(c.axis, static_cast<int32_t>(c.in.size())), ins, {out});
    n.io(ins[0], out);
    if (c.want.empty()) {
      EXPECT_NE(init_result(n), 0);
      continue;
    }
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const size_t a = static_cast<size_t>(c.axis < 0 ? c.axis + static_cast<int>(c.want.size()) : c.axis);
    std::vector<float> want;
    each_index(c.want, [&](const Ints& o) {
      int at = o[a];
      size_t i = 0;
      while (at >= c.in[i][a]) at -= c.in[i++][a];
      Ints idx = o;
      idx[a] = at;
      for (size_t k = 0; k < idx.size(); ++k)
        if (k != a && c.in[i][k] == 1) idx[k] = 0;
      want.push_back(100.0f * static_cast<float>(i + 1) + static_cast<float>(flat(idx, c.in[i])));
    });
    EXPECT_EQ(dims_of(net.tensor(out)), c.want);
    EXPECT_EQ(floats_of(net.tensor(out)), want);
  }
}

// Shape writes the extents as int64 or int32; other element sizes are refused.
TYPED_TEST(ShapeLayer, ShapeWritesTheExtents) {
  using R = TypeParam;
  for (const int32_t type : {DATATYPE_INT64, DATATYPE_INT32, DATATYPE_INT16}) {
    SCOPED_TRACE(type);
    Net<R> n;
    const int in = n.floats({2, 3, 4});
    const int out = n.planned({1}, type);
    n.layer(Rec<R>::shape(), {in}, {out});
    n.io(in, out);
    if (type == DATATYPE_INT16) {
      EXPECT_NE(init_result(n), 0);
      continue;
    }
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    const auto* t = net.tensor(out);
    EXPECT_EQ(dims_of(t), (Ints{3}));
    std::vector<int64_t> got;
    for (int i = 0; i < 3; ++i) {
      if (type == DATATYPE_INT64) got.push_back(static_cast<const int64_t*>(t->data)[i]);
      else got.push_back(static_cast<const int32_t*>(t->data)[i]);
    }
    EXPECT_EQ(got, (std::vector<int64_t>{2, 3, 4}));
  }
}

// ConstantFill from its shape list or from input 0's values.
struct FillCase {
  bool as_shape;
  Ints shape;  // the list, or input 0's values
  Ints input_dims;
  bool ok;
};
const FillCase kFill[] = {
    {false, {2, 2}, {1}, true},
    {true, {2, 3}, {2}, true},
    {false, {1, 1, 1, 1, 1, 2}, {1}, false},  // more than 5 axes
    {true, {2, 3}, {1, 2}, false},            // a shape input must be one-dimensional
    {false, {2, -1}, {1}, false},
};

TYPED_TEST(ShapeLayer, ConstantFillFillsTheShape) {
  using R = TypeParam;
  for (const FillCase& c : kFill) {
    SCOPED_TRACE(testing::Message() << c.as_shape << " " << c.shape.size());
    Net<R> n;
    const int in = n.stored(c.input_dims, DATATYPE_INT32, c.as_shape ? c.shape : Ints(static_cast<size_t>(count_of(c.input_dims)), 0));
    const int out = n.planned({1});
    n.layer(Rec<R>::fill(c.as_shape ? 1u : 0u, list(c.as_shape ? Ints{} : c.shape), 0.5f), {in}, {out});
    n.io(in, out);
    if (!c.ok) {
      EXPECT_NE(init_result(n), 0);
      continue;
    }
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(net.pass(), 0);
    EXPECT_EQ(dims_of(net.tensor(out)), c.shape);
    EXPECT_EQ(floats_of(net.tensor(out)), std::vector<float>(static_cast<size_t>(count_of(c.shape)), 0.5f));
  }
}

// NoOp and Constant count their passes and leave the data alone.
TYPED_TEST(ShapeLayer, NoOpAndConstantOnlyCount) {
  using R = TypeParam;
  for (const bool constant : {false, true}) {
    SCOPED_TRACE(constant);
    Net<R> n;
    const int in = n.floats({3});
    const int out = n.floats({4}, 7.0f);
    const int extents = n.planned({1}, DATATYPE_INT32);  // something for the planner to place
    n.layer(constant ? as_constant(Rec<R>::no_op()) : Rec<R>::no_op(), {in}, {out});
    n.layer(Rec<R>::shape(), {out}, {extents});
    n.io(in, out);
    revnet::RevNet<R> net(n.b);
    ASSERT_TRUE(net.ok());
    for (int pass = 1; pass <= 2; ++pass) {
      ASSERT_EQ(net.pass(), 0);
      EXPECT_EQ(R::forward_count(net.layer(0)), pass);
    }
    EXPECT_EQ(floats_of(net.tensor(out)), iota(4, 7.0f));
  }
}

// Records whose lists or fields do not fit their stored size never load.
TYPED_TEST(ShapeLayer, RecordsCutToTheHeaderDoNotLoad) {
  using R = TypeParam;
  const std::vector<std::vector<uint8_t>> recs = {
      Rec<R>::squeeze(1), Rec<R>::transpose(0, 0, list({1, 0})), Rec<R>::slice(list({}), list({0}), list({1})),
      Rec<R>::gather(0),  Rec<R>::concat(0, 2),                  Rec<R>::fill(0, list({2}), 1.0f),
      Rec<R>::reshape(),
  };
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(revnet::loads_with_record_cut_to_header<R>(recs[i], {4, 2}));
  }
}

// A Slice record whose axes list is longer than its starts list does not load.
TYPED_TEST(ShapeLayer, SliceListsMustPair) {
  using R = TypeParam;
  Net<R> n;
  const int in = n.floats({3, 4});
  const int out = n.planned({1});
  n.layer(Rec<R>::slice(list({0, 1}), list({0}), list({1, 2})), {in}, {out});
  n.io(in, out);
  std::vector<uint8_t> blob = n.b.assemble(1 << 16);
  EXPECT_EQ(R::load(blob), nullptr);
}

// ---- Fuzz seeds ----

// Small networks of this family in the network_load fuzz target's format (first byte 0: the
// current revision, 1: revision 2.1, then the network blob), written as shape_<name>.
struct Seed {
  std::string name;
  vokb::Revision rev;
  std::vector<uint8_t> net;
};

template <class R>
std::vector<uint8_t> seed_regroup() {
  Net<R> n;
  const int in = n.floats({2, 3, 4});
  const int target = n.stored({2}, DATATYPE_INT64, std::vector<int64_t>{0, -1});
  const int r = n.planned({1}), u = n.planned({1}), s = n.planned({1}), t = n.planned({1}), sl = n.planned({1});
  n.layer(Rec<R>::reshape(), {in, target}, {r});
  n.layer(Rec<R>::unsqueeze(1), {r}, {u});
  n.layer(Rec<R>::squeeze(0), {u}, {s});
  n.layer(Rec<R>::transpose(0, 0, list({1, 0})), {s}, {t});
  n.layer(Rec<R>::slice(list({1}), list({-2}), list({100})), {t}, {sl});
  n.io(in, sl);
  return n.b.finish();
}

template <class R>
std::vector<uint8_t> seed_select() {
  Net<R> n;
  const int in = n.floats({3, 2});
  const int other = n.floats({1, 2}, 50.0f);
  const int probe = n.floats({1, 2});
  const int idx = n.planned({2}, DATATYPE_INT32);
  const int g = n.planned({1}), c = n.planned({1}), f = n.planned({1}), no = n.planned({1});
  n.layer(Rec<R>::shape(), {probe}, {idx});
  n.layer(Rec<R>::gather(0), {in, idx}, {g});
  n.layer(Rec<R>::concat(0, 2), {g, other}, {c});
  n.layer(Rec<R>::fill(0, list({2, 2}), 0.5f), {c}, {f});
  n.layer(Rec<R>::no_op(), {f}, {no});
  n.io(in, c);
  return n.b.finish();
}

TEST(ShapeFuzzSeeds, SmallNetworksOfTheFamily) {
  std::vector<Seed> seeds = {
      {"current_regroup", vokb::Revision::kCurrent, seed_regroup<Current>()},
      {"current_select", vokb::Revision::kCurrent, seed_select<Current>()},
      {"v2p1_regroup", vokb::Revision::kV2P1, seed_regroup<V2P1>()},
      {"v2p1_select", vokb::Revision::kV2P1, seed_select<V2P1>()},
  };
  const char* dir = std::getenv("VOK_WRITE_FUZZ_SEEDS");
  for (Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.net.empty());
    EXPECT_LT(s.net.size() + 1, 8192u);
    if (dir) {
      std::ofstream f(std::string(dir) + "/shape_" + s.name, std::ios::binary);
      const char rev = s.rev == vokb::Revision::kCurrent ? 0 : 1;
      f.write(&rev, 1);
      f.write(reinterpret_cast<const char*>(s.net.data()), static_cast<std::streamsize>(s.net.size()));
      ASSERT_TRUE(f.good());
    }
  }
}

}  // namespace
