// Framer: the framing core (sliding and ring windows, both layouts, stale slots with shift > 1,
// refusal of windows that would read or write outside their buffers), then the layer of both
// revisions in networks made by the model builder and run through the forward pass.
#include "quill/layers/framer/framer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model_builder.h"
#include "quill/layers/framer/framer_core.h"
#include "quill/core/network.h"
#include "support/log_capture.h"
#include "ref/revision_net.h"

namespace {

using framer_core::FramerWindow;

// Frames are named by labels 1, 2, ...; label 0 is a slot still holding zeros. Value of
// channel ch of frame `label`: distinct for every (label, ch).
float frame_value(int label, int ch) { return label == 0 ? 0.0f : static_cast<float>(label * 100 + ch); }

// A window buffer of R frames of F floats. `pad` floats of gap follow every element
// (column layout) or every row (row layout), to exercise strides wider than the data.
struct Window {
  int R, F;
  bool columns;
  int pad;
  std::vector<float> out;
  std::vector<float> in;
  FramerWindow w;

  Window(int r, int f, bool cols, int shift, int pad_floats = 0)
      : R(r), F(f), columns(cols), pad(pad_floats), in(f) {
    if (!columns) {
      const int row = F + pad;
      out.assign(static_cast<size_t>(R) * row, 0.0f);
      w.row_stride = row * 4;
      w.row_bytes = F * 4;
    } else {
      const int es = 1 + pad;
      out.assign(static_cast<size_t>(F) * R * es, 0.0f);
      w.rows = F;
      w.elem_stride = es * 4;
      w.row_stride = R * es * 4;
      w.elem_bytes = 4;
      w.column_values = F;
    }
    w.out = reinterpret_cast<uint8_t*>(out.data());
    w.out_bytes = out.size() * 4;
    w.in = reinterpret_cast<const uint8_t*>(in.data());
    w.in_bytes = in.size() * 4;
    w.window = R;
    w.shift = shift;
    w.columns = columns;
  }
  void set_frame(int label) {
    for (int ch = 0; ch < F; ++ch) in[ch] = frame_value(label, ch);
  }
  float at(int slot, int ch) const {
    if (!columns) return out[static_cast<size_t>(slot) * (F + pad) + ch];
    return out[(static_cast<size_t>(ch) * R + slot) * (1 + pad)];
  }
  // Labels of the frames in slots 0 .. R-1 (-1 where a slot holds no whole frame).
  std::vector<int> labels() const {
    std::vector<int> got;
    for (int s = 0; s < R; ++s) {
      int label = at(s, 0) == 0.0f ? 0 : static_cast<int>(at(s, 0)) / 100;
      for (int ch = 0; ch < F; ++ch)
        if (at(s, ch) != frame_value(label, ch)) label = -1;
      got.push_back(label);
    }
    return got;
  }
};

struct Step {
  int32_t result;
  std::vector<int> window;  // slot labels after the call
};

struct SlideCase {
  const char* name;
  int R, shift;
  bool every_frame;
  int start;  // initial position (R - 1 for a window that starts as if R - 1 zero frames came first)
  std::vector<Step> steps;  // step k feeds frame k + 1
};

const std::vector<SlideCase> kSlideCases = {
    {"full windows, shift 1", 3, 1, false, 0,
     {{2, {1, 0, 0}}, {2, {1, 2, 0}}, {0, {1, 2, 3}}, {0, {2, 3, 4}}, {0, {3, 4, 5}}}},
    {"full windows, shift 2", 3, 2, false, 0,
     {{2, {1, 0, 0}}, {2, {1, 2, 0}}, {0, {1, 2, 3}}, {2, {3, 4, 3}}, {0, {3, 4, 5}}, {2, {5, 6, 5}},
      {0, {5, 6, 7}}}},
    {"full windows, shift = R", 2, 2, false, 0,
     {{2, {1, 0}}, {0, {1, 2}}, {2, {3, 2}}, {0, {3, 4}}}},
    {"zero history, shift 1", 3, 1, true, 2, {{0, {0, 0, 1}}, {0, {0, 1, 2}}, {0, {1, 2, 3}}, {0, {2, 3, 4}}}},
    // With shift > 1 and a report after every frame, the slots freed by a move keep stale
    // frames until they are written again.
    {"zero history, shift 2, stale tail", 3, 2, true, 2,
     {{0, {0, 0, 1}}, {0, {1, 2, 1}}, {0, {1, 2, 3}}, {0, {3, 4, 3}}, {0, {3, 4, 5}}}},
    {"every frame, shift 2, stale tail", 3, 2, true, 0,
     {{0, {1, 0, 0}}, {0, {1, 2, 0}}, {0, {1, 2, 3}}, {0, {3, 4, 3}}, {0, {3, 4, 5}}, {0, {5, 6, 5}}}},
    {"every frame, shift 3 = R", 3, 3, true, 0,
     {{0, {1, 0, 0}}, {0, {1, 2, 0}}, {0, {1, 2, 3}}, {0, {4, 2, 3}}, {0, {4, 5, 3}}}},
    {"one-frame window", 1, 1, false, 0, {{0, {1}}, {0, {2}}, {0, {3}}}},
};

struct Layout {
  bool columns;
  int F, pad;
};
constexpr Layout kLayouts[] = {{false, 2, 0}, {true, 2, 0}, {false, 3, 1}, {true, 3, 1}, {true, 1, 0}};

std::string layout_name(const Layout& l) {
  return std::string(l.columns ? "columns" : "rows") + " F=" + std::to_string(l.F) +
         " pad=" + std::to_string(l.pad);
}

TEST(FramerCore, SlidingWindowSequences) {
  for (const auto& c : kSlideCases) {
    for (const auto& l : kLayouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout_name(l));
      Window win(c.R, l.F, l.columns, c.shift, l.pad);
      int32_t pos = c.start;
      for (size_t k = 0; k < c.steps.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        win.set_frame(static_cast<int>(k) + 1);
        EXPECT_EQ(framer_core::slide(win.w, &pos, c.every_frame), c.steps[k].result);
        EXPECT_EQ(win.labels(), c.steps[k].window);
      }
    }
  }
}

struct RingCase {
  const char* name;
  int R, shift;
  std::vector<int32_t> results;
  std::vector<int32_t> positions;  // write position of each call
};

const std::vector<RingCase> kRingCases = {
    {"shift 2", 3, 2, {2, 2, 0, 2, 0, 2, 0}, {0, 1, 2, 0, 1, 2, 0}},
    {"shift 1", 3, 1, {2, 2, 0, 0, 0, 0}, {0, 1, 2, 0, 1, 2}},
    {"shift 0: one window", 3, 0, {2, 2, 0, 2, 2, 2, 2}, {0, 1, 2, 0, 1, 2, 0}},
    {"shift 4 > R", 2, 4, {2, 0, 2, 2, 2, 0, 2}, {0, 1, 0, 1, 0, 1, 0}},
    {"one-frame ring", 1, 1, {0, 0, 0}, {0, 0, 0}},
};

TEST(FramerCore, RingSequences) {
  for (const auto& c : kRingCases) {
    for (const auto& l : kLayouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout_name(l));
      Window win(c.R, l.F, l.columns, c.shift, l.pad);
      int32_t pos = 0;
      int64_t count = 0;
      std::vector<int> ring(c.R, 0);
      for (size_t k = 0; k < c.results.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        EXPECT_EQ(pos, c.positions[k]);
        win.set_frame(static_cast<int>(k) + 1);
        EXPECT_EQ(framer_core::ring(win.w, &pos, &count, 32767), c.results[k]);
        ring[c.positions[k]] = static_cast<int>(k) + 1;
        EXPECT_EQ(win.labels(), ring);  // nothing but the written slot changes
        EXPECT_EQ(count, static_cast<int64_t>(k) + 1);
      }
    }
  }
}

// A bounded count (the current revision keeps it in 16 bits) folds without changing which
// frames report a window.
TEST(FramerCore, RingCountFoldKeepsTheEmissionPattern) {
  struct FoldCase {
    int R, shift;
    int64_t limit;
  };
  for (const FoldCase c : {FoldCase{3, 2, 5}, FoldCase{3, 0, 4}, FoldCase{4, 3, 8}, FoldCase{2, 1, 3}}) {
    SCOPED_TRACE("R=" + std::to_string(c.R) + " shift=" + std::to_string(c.shift));
    Window a(c.R, 2, false, c.shift), b(c.R, 2, false, c.shift);
    int32_t pa = 0, pb = 0;
    int64_t ca = 0, cb = 0;
    for (int k = 0; k < 40; ++k) {
      EXPECT_EQ(framer_core::ring(a.w, &pa, &ca, c.limit), framer_core::ring(b.w, &pb, &cb, INT32_MAX))
          << "frame " << k + 1;
      EXPECT_LE(ca, c.limit);
    }
  }
}

// Geometry that would read or write outside the buffers is refused without touching them.
TEST(FramerCore, RefusesWindowsOutsideTheirBuffers) {
  struct BadCase {
    const char* name;
    bool columns, ring;
    int32_t pos;
    void (*spoil)(FramerWindow&);
  };
  const BadCase cases[] = {
      {"sliding shift 0", false, false, 3, [](FramerWindow& w) { w.shift = 0; }},
      {"sliding shift > R", false, false, 3, [](FramerWindow& w) { w.shift = 4; }},
      {"negative ring shift", true, true, 0, [](FramerWindow& w) { w.shift = -1; }},
      {"position past R", false, false, 4, [](FramerWindow&) {}},
      {"ring position R", false, true, 3, [](FramerWindow&) {}},
      {"negative position", true, false, -1, [](FramerWindow&) {}},
      {"output too small (rows)", false, false, 0, [](FramerWindow& w) { w.out_bytes -= 4; }},
      {"output too small (columns)", true, true, 0, [](FramerWindow& w) { w.out_bytes -= 4; }},
      {"frame longer than the input", false, false, 0, [](FramerWindow& w) { w.in_bytes -= 4; }},
      {"column longer than the input", true, false, 0, [](FramerWindow& w) { w.in_bytes -= 4; }},
      {"more values than rows", true, true, 0, [](FramerWindow& w) { ++w.column_values; }},
      {"frame wider than a row", false, true, 0, [](FramerWindow& w) { w.row_bytes += 4; }},
      {"overlapping rows", true, false, 0, [](FramerWindow& w) { w.row_stride -= 4; }},
      {"no window", false, true, 0, [](FramerWindow& w) { w.window = 0; }},
      {"no output", true, false, 0, [](FramerWindow& w) { w.out = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window win(3, 2, c.columns, 1);
    c.spoil(win.w);
    win.set_frame(1);
    int32_t pos = c.pos;
    int64_t count = 0;
    const int32_t r = c.ring ? framer_core::ring(win.w, &pos, &count, 32767) : framer_core::slide(win.w, &pos, true);
    EXPECT_EQ(r, framer_core::kBadWindow);
    EXPECT_EQ(pos, c.pos);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(win.labels(), std::vector<int>(3, 0));
  }
}

// ---- The layer, in networks built by the model builder ----

using revnet::Current;
using revnet::V2P1;

template <class R>
std::vector<uint8_t> framer_record(uint32_t flags, int32_t frame_len, int32_t shift, uint32_t layout,
                                   uint32_t fill_mode) {
  if constexpr (R::kRev == vokb::Revision::kCurrent)
    return vokb::make_record(framer_new, flags, frame_len, shift, layout, fill_mode);
  else
    return vokb::make_record(framer_new_v2p1, flags, frame_len, shift, layout);
}

// Input [1, F] (the network input, stored so the test writes each frame into it) and the
// window, planned and persistent: it carries frames from one pass to the next.
template <class R>
void add_framer(vokb::NetBuilder& b, int F, std::vector<uint8_t> record, const std::vector<int32_t>& out_dims,
                int in_rows = 1) {
  const int in = b.tensor({in_rows, F}, DATATYPE_FLOAT32, std::vector<float>(in_rows * F, 0.0f));
  const int out = b.planned(out_dims, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
  b.layer(std::move(record), {in}, {out});
  b.inputs({in});
  b.outputs({out});
}

struct LayerCase {
  const char* name;
  int R, shift;
  uint32_t layout, fill_mode;
  bool incremental;
  std::vector<int32_t> results;
  std::vector<std::vector<int>> windows;  // slot labels after each frame; -1: never written
};

// fill_mode other than 0 exists in the current revision only.
const std::vector<LayerCase> kLayerCases = {
    {"rows, full windows, shift 1", 3, 1, 0, 0, false, {2, 2, 0, 0},
     {{1, -1, -1}, {1, 2, -1}, {1, 2, 3}, {2, 3, 4}}},
    {"rows, full windows, shift 2", 3, 2, 0, 0, false, {2, 2, 0, 2, 0},
     {{1, -1, -1}, {1, 2, -1}, {1, 2, 3}, {3, 4, 3}, {3, 4, 5}}},
    {"columns, full windows, shift 1", 3, 1, 1, 0, false, {2, 2, 0, 0},
     {{1, -1, -1}, {1, 2, -1}, {1, 2, 3}, {2, 3, 4}}},
    {"rows, zero history", 3, 1, 0, 2, false, {0, 0, 0}, {{0, 0, 1}, {0, 1, 2}, {1, 2, 3}}},
    {"columns, zero history, shift 2, stale tail", 3, 2, 1, 2, false, {0, 0, 0, 0},
     {{0, 0, 1}, {1, 2, 1}, {1, 2, 3}, {3, 4, 3}}},
    {"columns, every frame, shift 2, stale tail", 3, 2, 1, 1, false, {0, 0, 0, 0, 0},
     {{1, -1, -1}, {1, 2, -1}, {1, 2, 3}, {3, 4, 3}, {3, 4, 5}}},
    {"rows, ring, shift 2", 3, 2, 0, 0, true, {2, 2, 0, 2, 0, 2, 0},
     {{1, -1, -1}, {1, 2, -1}, {1, 2, 3}, {4, 2, 3}, {4, 5, 3}, {4, 5, 6}, {7, 5, 6}}},
    {"columns, ring, shift 1", 3, 1, 1, 0, true, {2, 2, 0, 0, 0},
     {{1, -1, -1}, {1, 2, -1}, {1, 2, 3}, {4, 2, 3}, {4, 5, 3}}},
    {"rows, ring, shift 0: one window", 2, 0, 0, 0, true, {2, 0, 2, 2}, {{1, -1}, {1, 2}, {3, 2}, {3, 4}}},
    // A ring that starts as if R - 1 zero frames had been seen still reports after R frames.
    {"columns, ring, zero history", 3, 1, 1, 2, true, {2, 2, 0, 0},
     {{0, 0, 1}, {2, 0, 1}, {2, 3, 1}, {2, 3, 4}}},
};

template <class T>
std::vector<int> window_labels(T* out, int R, int F, bool columns) {
  std::vector<int> got;
  for (int s = 0; s < R; ++s) {
    auto v = [&](int ch) { return columns ? revnet::at3(out, 0, ch, s) : revnet::at3(out, 0, s, ch); };
    int label = v(0) == 0.0f ? 0 : static_cast<int>(v(0)) / 100;
    for (int ch = 0; ch < F; ++ch)
      if (v(ch) != frame_value(label, ch)) label = -1;
    got.push_back(label);
  }
  return got;
}

template <class R>
class FramerLayer : public testing::Test {};
using Revisions = testing::Types<Current, V2P1>;
TYPED_TEST_SUITE(FramerLayer, Revisions);

TYPED_TEST(FramerLayer, CallSequencesThroughTheForwardPass) {
  using R = TypeParam;
  constexpr int F = 2;
  for (const auto& c : kLayerCases) {
    if (R::kRev == vokb::Revision::kV2P1 && c.fill_mode != 0) continue;
    SCOPED_TRACE(c.name);
    vokb::NetBuilder b(R::kRev);
    // The planned output is declared 1 x 1 x 1: init gives it the window's shape.
    add_framer<R>(b, F, framer_record<R>(c.incremental ? LAYER_FLAG_INCREMENTAL : 0, c.R, c.shift, c.layout,
                                         c.fill_mode),
                  {1, 1, 1});
    revnet::RevNet<R> net(b);
    ASSERT_TRUE(net.ok());
    auto* in = net.tensor(0);
    auto* out = net.tensor(1);
    const bool columns = c.layout != 0;
    const std::vector<int32_t> want_dims = columns ? std::vector<int32_t>{1, F, c.R} : std::vector<int32_t>{1, c.R, F};
    EXPECT_EQ(std::vector<int32_t>(out->dims, out->dims + 3), want_dims);
    for (int round = 0; round < 2; ++round) {  // the second round follows a re-initialisation
      SCOPED_TRACE(round == 0 ? "first run" : "after re-init");
      if (round == 1) {
        ASSERT_EQ(net.reinit(), 0);
      }
      int64_t windows = 0;
      for (size_t k = 0; k < c.results.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        for (int ch = 0; ch < F; ++ch) static_cast<float*>(in->data)[ch] = frame_value(static_cast<int>(k) + 1, ch);
        EXPECT_EQ(net.pass(), c.results[k]);
        if (round == 0) {
          EXPECT_EQ(window_labels(out, c.R, F, columns), c.windows[k]);
        }
        windows += c.results[k] == 0;
      }
      // The forward count counts reported windows (sliding) or input frames (ring).
      EXPECT_EQ(R::forward_count(net.layer(0)), c.incremental ? static_cast<int64_t>(c.results.size()) : windows);
    }
  }
}

// A window that does not fit (shift 0 would write past the sliding buffer; a stored window
// shorter than frame_len with zero history) is reported at init, and every pass stops with
// an error before the layer writes anything.
TEST(FramerLayerCurrent, RefusesWindowsThatDoNotFit) {
  struct Bad {
    int frame_len, shift;
    uint32_t fill_mode;
    bool incremental;
  };
  for (const Bad c : {Bad{3, 0, 0, false}, Bad{3, 4, 0, false}, Bad{3, -1, 0, true}}) {
    SCOPED_TRACE("shift " + std::to_string(c.shift));
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    add_framer<Current>(b, 2,
                        framer_record<Current>(c.incremental ? LAYER_FLAG_INCREMENTAL : 0, c.frame_len, c.shift, 0,
                                               c.fill_mode),
                        {1, c.frame_len, 2});
    LogCapture log;
    revnet::RevNet<Current> net(b);
    ASSERT_TRUE(net.ok());
    EXPECT_FALSE(log.messages("Quill").empty()) << log.dump();  // init says why it refuses
    for (int k = 0; k < 4; ++k) EXPECT_EQ(net.pass(), -1);
    EXPECT_TRUE(log.has("Quill", "Unexpected result:1 from layer[0]"));
    EXPECT_EQ(window_labels(net.tensor(1), c.frame_len, 2, false), std::vector<int>(3, -1));
  }
}

// A stored window of near 2^31 empty rows with a shift as large: the ring's limit check must
// not overflow while it refuses the window.
TEST(FramerLayerCurrent, HugeRingWindowAndShiftAreRefused) {
  constexpr int32_t kHuge = 0x7FFFFFF0;
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int in = b.tensor({1, 2}, DATATYPE_FLOAT32, std::vector<float>(2, 0.0f));
  const int out = b.tensor({0, kHuge, 0}, DATATYPE_FLOAT32, std::vector<float>{});
  b.layer(framer_record<Current>(LAYER_FLAG_INCREMENTAL, kHuge, kHuge, 0, 0), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  std::vector<uint8_t> blob = b.finish();
  ASSERT_FALSE(blob.empty()) << b.error();
  Network* net = Current::load(blob);  // every tensor is stored: no scratch is needed
  ASSERT_NE(net, nullptr);
  LogCapture log;
  network_init(net);
  EXPECT_FALSE(log.messages("Quill").empty()) << log.dump();
  EXPECT_EQ(network_forward(net), nullptr);
}

TEST(FramerLayerCurrent, NonFloatInputFailsToLoad) {
  vokb::NetBuilder b(vokb::Revision::kCurrent);
  const int in = b.tensor({1, 4}, DATATYPE_INT16, std::vector<int16_t>(4, 0));
  const int out = b.planned({1, 3, 4}, DATATYPE_INT16, TENSOR_FLAG_PERSISTENT);
  b.layer(framer_record<Current>(0, 3, 1, 0, 0), {in}, {out});
  b.inputs({in});
  b.outputs({out});
  std::vector<uint8_t> blob = b.assemble(0);
  ASSERT_FALSE(blob.empty());
  LogCapture log;
  EXPECT_EQ(Current::load(blob), nullptr);
  EXPECT_TRUE(log.has("Quill", "Wrong data type")) << log.dump();
  EXPECT_TRUE(log.has("Quill", "assert(layer_load) FAILED\n")) << log.dump();
}

TYPED_TEST(FramerLayer, LoaderLogsAnInputOfSeveralRows) {
  using R = TypeParam;
  vokb::NetBuilder b(R::kRev);
  add_framer<R>(b, 2, framer_record<R>(0, 3, 1, 0, 0), {1, 3, 2}, /*in_rows=*/2);
  std::vector<uint8_t> blob = b.assemble(0);
  LogCapture log;
  EXPECT_NE(R::load(blob), nullptr);
  const char* text = R::kRev == vokb::Revision::kCurrent ? "assert(1 == DIM_H(input)) FAILED\n"
                                                          : "assert(1 == DIM_H(framer->layer.input)) FAILED\n";
  EXPECT_TRUE(log.has("Quill", text)) << log.dump();
}

// Behind a layer that emits several frames per pass (result 3 for each but the last), the
// Framer is called once per frame within one pass: it answers 2 while filling (the pass goes
// back to the pending layer) and 0 with a window (the layers behind it run first).
namespace burst {

// Test layer 120: emits `n` frames per pass, labels 1, 2, ... in turn.
struct Burst {
  Layer layer;
  int32_t n;
  int32_t next_label;
  int32_t in_burst;
  int32_t pad;
};
// Test layer 121: records the labels of the window it is handed, on every call.
std::vector<std::vector<int>> g_seen;

Burst* burst_new(void* buffer, uint32_t* size, uint32_t flags, int32_t n) {
  if (!buffer || *size < sizeof(Burst)) {
    *size = sizeof(Burst);
    return nullptr;
  }
  memset(buffer, 0, sizeof(Burst));
  *size = sizeof(Burst);
  layer_new(buffer, size, flags, 120);
  Burst* b = static_cast<Burst*>(buffer);
  b->n = n;
  return b;
}
int32_t burst_init(Layer* l) {
  reinterpret_cast<Burst*>(l)->next_label = 1;
  reinterpret_cast<Burst*>(l)->in_burst = 0;
  return 0;
}
int32_t burst_forward(Layer* l) {
  Burst* b = reinterpret_cast<Burst*>(l);
  Tensor* out = layer_get_output(l, 0);
  for (int ch = 0; ch < DIM_W(out); ++ch) static_cast<float*>(out->data)[ch] = frame_value(b->next_label, ch);
  ++b->next_label;
  if (++b->in_burst < b->n) return LAYER_RESULT_MORE;
  b->in_burst = 0;
  return LAYER_RESULT_DONE;
}
Layer* burst_load(uint8_t** cursor) { return layer_load_base(cursor, burst_init, burst_forward, nullptr); }

Layer* probe_new(void* buffer, uint32_t* size, uint32_t flags) {
  if (!buffer || *size < sizeof(Layer)) {
    *size = sizeof(Layer);
    return nullptr;
  }
  memset(buffer, 0, sizeof(Layer));
  return layer_new(buffer, size, flags, 121);
}
int32_t probe_forward(Layer* l) {
  g_seen.push_back(window_labels(layer_get_input(l, 0), 3, 2, false));
  return LAYER_RESULT_DONE;
}
Layer* probe_load(uint8_t** cursor) { return layer_load_base(cursor, layer_init, probe_forward, nullptr); }

constexpr LayerEntry kLoaders[] = {{120, 0, burst_load}, {121, 0, probe_load}, {123, 0, framer_load}};

}  // namespace burst

TEST(FramerLayerCurrent, SeveralFramesPerPass) {
  struct PassCase {
    int shift;
    bool incremental;
    std::vector<int32_t> status;               // per pass, 2 frames each
    std::vector<std::vector<int>> windows;     // every window the layer behind the Framer saw
  };
  const PassCase cases[] = {
      {1, false, {2, 0, 0}, {{1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}}},
      // The last frame of each pass fills the window only partly: the pass ends with 2 even
      // though a window was reported in it.
      {2, false, {2, 2, 2}, {{1, 2, 3}, {3, 4, 5}}},
      {2, true, {2, 2, 2}, {{1, 2, 3}, {4, 5, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("shift " + std::to_string(c.shift) + (c.incremental ? ", ring" : ", sliding"));
    vokb::NetBuilder b(vokb::Revision::kCurrent);
    b.set_loaders(burst::kLoaders, 3);
    const int frame = b.planned({1, 2}, DATATYPE_FLOAT32);
    const int window = b.planned({1, 3, 2}, DATATYPE_FLOAT32, TENSOR_FLAG_PERSISTENT);
    const int sink = b.planned({1}, DATATYPE_FLOAT32);
    b.layer(vokb::make_record(burst::burst_new, 0u, 2), {}, {frame});
    b.layer(framer_record<Current>(c.incremental ? LAYER_FLAG_INCREMENTAL : 0, 3, c.shift, 0, 0), {frame}, {window});
    b.layer(vokb::make_record(burst::probe_new, 0u), {window}, {sink});
    b.outputs({sink});
    std::vector<uint8_t> blob = b.finish();
    ASSERT_FALSE(blob.empty()) << b.error();
    uint8_t* cur = blob.data();
    Network* net = network_load_by_loaders(&cur, static_cast<uint32_t>(blob.size()), burst::kLoaders, 3);
    ASSERT_NE(net, nullptr);
    std::vector<uint64_t> scratch(b.scratch_bytes() / 8 + 1);
    ASSERT_EQ(network_set_scratch_buffer(net, scratch.data(), b.scratch_bytes()), 0);
    ASSERT_EQ(network_init(net), 0);
    burst::g_seen.clear();
    for (size_t p = 0; p < c.status.size(); ++p) {
      net->status = 0xDEAD;
      const Tensor* out = network_forward(net);
      EXPECT_EQ(net->status, static_cast<uint32_t>(c.status[p])) << "pass " << p;
      EXPECT_EQ(out != nullptr, c.status[p] == 0) << "pass " << p;
    }
    EXPECT_EQ(burst::g_seen, c.windows);
  }
}

TEST(FramerConstructor, SizeQueryAndFields) {
  uint32_t size = 0;
  EXPECT_EQ(framer_new(nullptr, &size, 0, 3, 1, 0, 0), nullptr);
  EXPECT_EQ(size, sizeof(Framer));
  size = 0;
  EXPECT_EQ(framer_new_v2p1(nullptr, &size, 0, 3, 1, 0), nullptr);
  EXPECT_EQ(size, sizeof(Framer_V2P1));

  alignas(8) uint8_t buf[128];
  memset(buf, 0xEE, sizeof(buf));
  size = 40;  // too small: a size query
  EXPECT_EQ(framer_new(buf, &size, 0, 3, 1, 0, 0), nullptr);
  EXPECT_EQ(size, 72u);
  Framer* f = framer_new(buf, &size, LAYER_FLAG_INCREMENTAL, 5, 2, 1, 2);
  ASSERT_EQ(static_cast<void*>(f), buf);
  EXPECT_EQ(f->layer.type, 123u);
  EXPECT_EQ(f->layer.size, 72u);
  EXPECT_EQ(f->layer.flags, LAYER_FLAG_INCREMENTAL);
  EXPECT_EQ(f->frame_len, 5);
  EXPECT_EQ(f->shift, 2);
  EXPECT_EQ(f->layout, 1u);
  EXPECT_EQ(f->fill_mode, 2u);
  EXPECT_EQ(f->position, 0);
  EXPECT_EQ(f->reserved, 0u);

  size = 120;
  Framer_V2P1* g = framer_new_v2p1(buf, &size, 0, 4, 1, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->layer.type, 123u);
  EXPECT_EQ(g->layer.size, 120u);
  EXPECT_EQ(g->frame_len, 4);
  EXPECT_EQ(g->reserved, 0u);
}

TEST(FramerConstructor, OfferedSizeNotAMultipleOf8IsLogged) {
  alignas(8) uint8_t buf[128] = {};
  LogCapture log;
  uint32_t size = 76;
  EXPECT_NE(framer_new(buf, &size, 0, 3, 1, 0, 0), nullptr);
  EXPECT_TRUE(log.has("Quill", "assert(buffer && *size >= sizeof(Layer) && IS_ALIGNED(*size, 8u)) FAILED\n"));
  size = 124;
  EXPECT_NE(framer_new_v2p1(buf, &size, 0, 3, 1, 0), nullptr);
  EXPECT_TRUE(log.has("Quill", "assert(buffer && *size>=sizeof(Layer_V2P1) && IS_ALIGNED(*size, 8)) FAILED\n"));
}

}  // namespace
