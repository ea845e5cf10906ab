// LYR3 models from a description (the "generation": "LYR3" form of tools/vokpack/README.md):
// the Vok_V3 settings, the legacy network as a chain of layers whose shapes follow from the
// 38-value feature rows, and the SMM keyword model, built with the legacy builder and checked
// by the module.
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "decoder_records.h"
#include "legacy_builder.h"
#include "npy.h"
#include "pack.h"
#include "platform/log.h"
#include "vok/vok_stage2.h"

namespace vokpack {

namespace {

using json = nlohmann::ordered_json;

// Marked noreturn so callers can end a function or a catch block with it and need no return value
// after it; it must go on throwing on every path.
[[noreturn]] void fail_at(const std::string& where, const std::string& field, const std::string& why) {
  throw PackError(where + ", field '" + field + "': " + why);
}

// The fields of one object: each read once; what is left over is an unknown field.
class Obj {
 public:
  // Keeps a reference to the JSON, not a copy, so the parsed description has to outlive the Obj.
  // The object check comes first because the readers below look keys up by name.
  Obj(const json& j, std::string where) : j_(j), where_(std::move(where)) {
    if (!j.is_object()) throw PackError(where_ + ": expected an object");
  }
  const std::string& where() const { return where_; }
  // Doesn't mark the key as seen. A caller that finds an optional key must still read it through
  // raw() or a typed reader, or done() reports it as unknown.
  bool has(const char* k) const { return j_.contains(k); }
  const json& raw(const char* k) {
    seen_.insert(k);
    if (!j_.contains(k)) fail_at(where_, k, "missing");
    return j_[k];
  }
  // The default is returned without a range check, so callers may pass one outside lo to hi when
  // the field is required: "ring_len" passes 0 with a minimum of 1, and a missing key throws
  // before that 0 is used.
  int32_t i32(const char* k, int64_t lo, int64_t hi, int64_t dflt, bool required = false) {
    seen_.insert(k);
    if (!j_.contains(k)) {
      if (required) fail_at(where_, k, "missing");
      return static_cast<int32_t>(dflt);
    }
    if (!j_[k].is_number_integer()) fail_at(where_, k, "expected an integer");
    // Read as 64 bits so that 3000000000 is refused by the range test instead of turning negative
    // in the narrowing cast.
    const int64_t v = j_[k].get<int64_t>();
    if (v < lo || v > hi) fail_at(where_, k, std::to_string(v) + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int32_t>(v);
  }
  float f32(const char* k, float dflt) {
    seen_.insert(k);
    if (!j_.contains(k)) return dflt;
    if (!j_[k].is_number()) fail_at(where_, k, "expected a number");
    return j_[k].get<float>();
  }
  std::string str(const char* k) {
    seen_.insert(k);
    if (!j_.contains(k) || !j_[k].is_string()) fail_at(where_, k, "expected a string");
    return j_[k].get<std::string>();
  }
  // Call this only after all reads, since it compares the object's keys with those seen so far.
  // This is how a misspelt optional field is caught instead of silently taking its default.
  void done() const {
    for (auto it = j_.begin(); it != j_.end(); ++it)
      if (!seen_.count(it.key())) fail_at(where_, it.key(), "unknown field");
  }

 private:
  const json& j_;
  std::string where_;
  std::set<std::string> seen_;
};

// Float data of `n` values from {"values": [...]}, {"fill": v} or {"data": "file.npy"}.
std::vector<float> floats(const json& src, size_t n, const std::string& where, const std::string& field,
                          const std::string& base_dir) {
  // A single number is repeated for the whole tensor, whatever its shape.
  if (src.is_number()) return std::vector<float>(n, src.get<float>());
  if (src.is_array()) {
    if (src.size() != n) fail_at(where, field, std::to_string(src.size()) + " values given, " + std::to_string(n) + " needed");
    std::vector<float> v;
    for (const json& x : src) {
      if (!x.is_number()) fail_at(where, field, "expected numbers");
      v.push_back(x.get<float>());
    }
    return v;
  }
  if (src.is_string()) {
    // An absolute file name replaces base_dir, which is how std::filesystem joins paths.
    const std::filesystem::path p = std::filesystem::path(base_dir) / src.get<std::string>();
    voknpy::Array a;
    try {
      a = voknpy::read_npy(p.string());
    } catch (const voknpy::NpyError& e) {
      fail_at(where, field, e.what());
    }
    // The bytes are copied as they are below, so another element type has to be refused here
    // rather than converted.
    if (a.dtype != voknpy::Dtype::kFloat32) fail_at(where, field, "the file holds " + std::string(voknpy::dtype_name(a.dtype)) + ", float32 needed");
    // Only the element count is compared, not the shape: for a 64 x 38 weight, a flat file of 2432
    // values is accepted too.
    if (static_cast<size_t>(a.elements()) != n)
      fail_at(where, field, "the file holds " + std::to_string(a.elements()) + " values, " + std::to_string(n) + " needed");
    std::vector<float> v(n);
    memcpy(v.data(), a.data.data(), n * sizeof(float));
    return v;
  }
  fail_at(where, field, "expected a number (every value), a list of values or an .npy file name");
}

// One layer of the chain; `width` is the row width it receives and leaves for the next.
vokb::Bytes layer_of(const json& j, size_t index, int64_t* width, const std::string& base_dir,
                     bool* feature_norm_first, int32_t* burst_frames) {
  Obj o(j, "layer " + std::to_string(index));
  const std::string type = o.str("type");
  const std::string where = o.where() + " (" + type + ")";
  // A copy of the incoming width. The branches that change *width still size their tensors from w.
  const int64_t w = *width;
  vokb::Bytes rec;
  auto out = [&](int64_t rows, int64_t cols) { return vokb::tensor_v1({rows, cols}); };
  if (type == "FeatureNorm") {
    if (w != 38) fail_at(where, "type", "FeatureNorm takes the 38-value rows, here " + std::to_string(w));
    const int32_t norm_type = o.i32("norm_type", 0, 2, 1);
    const int32_t frames = o.i32("init_frames", 1, 30, 20);
    const int32_t rows = o.i32("rows", 1, 30, 1);
    const float floor = o.f32("scale_floor", 0.01f), alpha = o.f32("mean_alpha", 0.99f), decay = o.f32("decay", 0.99f);
    // The offsets below are written as a position minus 56, so p starts at position 56: the floor
    // written at 76 lands at p[20]. Bytes not set here stay zero.
    vokb::Bytes p(6176 - 56, 0);
    const int32_t head[] = {norm_type, frames, 1};
    memcpy(p.data(), head, sizeof head);
    memcpy(p.data() + 76 - 56, &floor, 4);
    memcpy(p.data() + 4792 - 56, &alpha, 4);
    memcpy(p.data() + 5256 - 56, &decay, 4);
    rec = vokb::layer_v1_bytes(109, p, {out(rows, 38)});
    if (index == 0) *feature_norm_first = true;
    if (norm_type != 2 && frames - rows + 1 > *burst_frames) *burst_frames = frames - rows + 1;
  } else if (type == "InputNorm") {
    rec = vokb::layer_v1(106, {}, {out(1, w), vokb::tensor_v1({w}, floats(o.raw("mean"), w, where, "mean", base_dir))});
  } else if (type == "InnerProduct") {
    // M is an int32_t but w is 64 bits, so M * w is computed in 64 bits; 65536 outputs on a width
    // of 65536 would overflow 32 bits. With w = 38 and M = 64 the weight needs 2432 values and the
    // bias 64.
    const int32_t M = o.i32("outputs", 1, 1 << 16, 0, true);
    rec = vokb::layer_v1(101, {}, {out(1, M), vokb::tensor_v1({M, w}, floats(o.raw("weight"), M * w, where, "weight", base_dir)),
                                   vokb::tensor_v1({M}, floats(o.raw("bias"), M, where, "bias", base_dir))});
    *width = M;
  } else if (type == "RELU") {
    rec = vokb::layer_v1(102, {}, {out(1, w)});
  } else if (type == "HardTanh") {
    rec = vokb::layer_v1(113, {o.i32("min", INT32_MIN, INT32_MAX, -1), o.i32("max", INT32_MIN, INT32_MAX, 1)}, {out(1, w)});
  } else if (type == "BatchNorm") {
    rec = vokb::layer_v1(114, {}, {out(1, w), vokb::tensor_v1({w}, floats(o.raw("scale"), w, where, "scale", base_dir)),
                                   vokb::tensor_v1({w}, floats(o.raw("shift"), w, where, "shift", base_dir))});
  } else if (type == "LSTM" || type == "GRU" || type == "RNN") {
    const int32_t H = o.i32("H", 1, 4096, 0, true);
    // Each weight row covers the H state values and the w inputs together. With H = 64 and w = 38,
    // K is 102, so an LSTM weight is 256 x 102, or 26112 values, with 256 biases.
    const int64_t K = H + w;
    auto t = [&](const char* f, int64_t rows, int64_t cols) {
      return vokb::tensor_v1({rows, cols}, floats(o.raw(f), rows * cols, where, f, base_dir));
    };
    auto v = [&](const char* f, int64_t n) { return vokb::tensor_v1({n}, floats(o.raw(f), n, where, f, base_dir)); };
    // Tensors given without floats carry a shape only. The RNN's third parameter is the inverse of
    // "relu": 1 in the description is stored as 0, and the default 0 as 1.
    if (type == "LSTM")
      rec = vokb::layer_v1(108, {H, static_cast<int32_t>(w)},
                           {out(1, H), t("weight", 4 * H, K), v("bias", 4 * H), vokb::tensor_v1({H}),
                            vokb::tensor_v1({4 * H}), vokb::tensor_v1({K})});
    else if (type == "GRU")
      rec = vokb::layer_v1(110, {H, static_cast<int32_t>(w)},
                           {out(1, H), t("gate_weight", 2 * H, K), v("gate_bias", 2 * H), t("weight", H, K), v("bias", H),
                            vokb::tensor_v1({H}), vokb::tensor_v1({2 * H}), vokb::tensor_v1({K})});
    else
      rec = vokb::layer_v1(111, {H, static_cast<int32_t>(w), o.i32("relu", 0, 1, 0) ? 0 : 1, 0},
                           {out(1, H), t("weight", H, K), v("bias", H), vokb::tensor_v1({K})});
    *width = H;
  } else if (type == "SoftMax") {
    // "rows" sets only the first dimension of the output; the width passed on stays w.
    rec = vokb::layer_v1(103, {}, {out(o.i32("rows", 1, 1 << 16, 1), w)});
  } else {
    fail_at(where, "type", "not a legacy layer vokpack writes (FeatureNorm, InputNorm, InnerProduct, RELU, HardTanh, "
                           "BatchNorm, LSTM, GRU, RNN, SoftMax)");
  }
  // Runs after the branch for the type has read its fields, so a field that belongs to another
  // layer type is refused, such as "bias" on a RELU.
  o.done();
  // The builder records errors in shared state instead of throwing. Testing it after each layer
  // lets the message name the layer at fault.
  if (!vokb::legacy_builder_error().empty()) fail_at(where, "type", vokb::legacy_builder_error());
  return rec;
}

vokb::DecoderModel smm_of(const json& j) {
  Obj o(j, "smm");
  vokb::DecoderModel m;
  m.ring_len = o.i32("ring_len", 1, 1 << 12, 0, true);
  m.min_duration = o.i32("min_duration", 0, 1 << 16, 0);
  m.max_duration = o.i32("max_duration", 1, 1 << 16, 0, true);
  m.hold_frames = o.i32("hold_frames", 0, 1 << 16, 0);
  const json& units = o.raw("units");
  if (!units.is_array() || units.empty()) fail_at("smm", "units", "expected a list of units");
  for (size_t i = 0; i < units.size(); ++i) {
    Obj u(units[i], "smm unit " + std::to_string(i));
    vokb::DecoderUnit d;
    d.min_len = u.i32("min_len", 1, 1 << 12, 1);
    // min_len is both the lower bound and the default, so the range can't be empty: with min_len
    // 3, an absent max_len becomes 3 and a max_len of 2 is refused.
    d.max_len = u.i32("max_len", d.min_len, 1 << 12, d.min_len);
    d.can_start = u.has("can_start") && u.raw("can_start").get<bool>();
    if (u.has("preds"))
      for (const json& p : u.raw("preds")) d.preds.push_back(p.get<int32_t>());
    // Without scores, each allowed length gets 0: lengths 3 to 5 give three zeros.
    if (u.has("dur_scores"))
      for (const json& s : u.raw("dur_scores")) d.dur_scores.push_back(s.get<float>());
    else
      d.dur_scores.assign(static_cast<size_t>(d.max_len - d.min_len + 1), 0.0f);
    u.done();
    m.units.push_back(d);
  }
  for (const json& f : o.raw("finals")) m.finals.push_back(f.get<int32_t>());
  o.done();
  return m;
}

}  // namespace

Packed pack_lyr3(const json& desc, const std::string& base_dir) {
  // Drops any error left by an earlier pack, which would otherwise be blamed on the first layer
  // here.
  vokb::legacy_builder_clear_error();
  Obj top(desc, "the description");
  // The value is not used, but the read marks the field as seen; without it top.done() would
  // reject "generation".
  top.str("generation");
  vokb::Lyr3Params p;
  p.level = static_cast<uint32_t>(top.i32("level", 0, 99, 50));
  const json& table = top.raw("level_table");
  p.level_table = floats(table, 100, "the description", "level_table", base_dir);
  // Equal neighbours pass, so a table given as one number is accepted; 5 followed by 4 is not.
  for (int i = 1; i < 100; ++i)
    if (p.level_table[i] < p.level_table[i - 1])
      fail_at("the description", "level_table", "must be ascending (entry " + std::to_string(i) + ")");
  {
    Obj m(top.raw("mfcc"), "mfcc");
    p.mfcc_mode = m.i32("mode", 0, 2, 0);
    p.silence_threshold = m.i32("silence_threshold", 0, 32767, 0);
    m.done();
  }
  const int32_t rows = top.i32("input_rows", 1, 1 << 12, 1);
  if ((p.mfcc_mode == 1 || p.mfcc_mode == 2) && rows != 1)
    fail_at("the description", "input_rows", "MFCC modes 1 and 2 write 40-value rows: one row only");
  // With modes 1 and 2 the chain starts at 40, so a FeatureNorm as the first layer is refused
  // there.
  const int64_t in_width = p.mfcc_mode == 0 ? 38 : 40;
  const json& layers = top.raw("layers");
  if (!layers.is_array() || layers.empty()) fail_at("the description", "layers", "expected a list of layers");
  std::vector<vokb::Bytes> recs;
  int64_t width = in_width;
  bool fn_first = false;
  int32_t burst = 1;
  // Must run in order, because each call reads the width the previous one left: 38 through an
  // InnerProduct of 64 outputs and a GRU with H = 32 reaches the next layer as 32.
  for (size_t i = 0; i < layers.size(); ++i) recs.push_back(layer_of(layers[i], i, &width, base_dir, &fn_first, &burst));
  // value() throws on anything but an object; layer_of has already checked that by now.
  if (layers.back().value("type", "") != "SoftMax")
    fail_at("layer " + std::to_string(layers.size() - 1), "type", "the last layer must be SoftMax (its rows feed the SMM)");
  const vokb::DecoderModel smm = smm_of(top.raw("smm"));
  // width now holds the last layer's score count. Fewer units than scores are allowed: with 10
  // scores, 8 units pass and 11 don't.
  if (static_cast<int64_t>(smm.units.size()) > width)
    fail_at("smm", "units", std::to_string(smm.units.size()) + " units, but the network gives " + std::to_string(width) + " scores");
  top.done();
  Packed out;
  out.model = vokb::lyr3_container(vokb::tensor_v1({rows, in_width}), vokb::network_v1(recs), vokb::smm_record_v1(smm), p);
  if (!vokb::legacy_builder_error().empty()) throw PackError("the description: " + vokb::legacy_builder_error());
  // The module's verdict.
  std::vector<uint64_t> copy((out.model.size() + 7) / 8);
  // The uint64_t buffer gives the module 8-byte aligned memory, its size rounded up (13 bytes take
  // 2 words), and keeps out.model untouched by the init.
  memcpy(copy.data(), out.model.data(), out.model.size());
  std::string log;
  // Captures nothing so that it converts to a plain function pointer; the string arrives through
  // ctx. The size is tested before appending, so the last message may run past 4000.
  auto sink = [](void* ctx, int, const char* tag, const char* msg) {
    auto* s = static_cast<std::string*>(ctx);
    if (s->size() < 4000) *s += std::string("  ") + tag + ": " + msg;
  };
  platform_log_set_sink(sink, &log);
  vok_stage2_struct* s = nullptr;
  const int32_t st = vok_stage2_init(&s, nullptr, nullptr, nullptr, copy.data(), static_cast<uint32_t>(out.model.size()));
  if (st == 0) vok_stage2_end(s);
  // The sink points at the local log, so it has to be removed before the throw or the return ends
  // that string's life.
  platform_log_set_sink(nullptr, nullptr);
  if (st != 0) throw PackError("the module refuses the packed model (status " + std::to_string(st) + "):\n" + log);
  return out;
}

}  // namespace vokpack
