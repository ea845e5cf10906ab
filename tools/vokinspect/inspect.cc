// Model inspection: the container header and engine record read from the file's bytes with
// bounds checks, the module's verdict from vok_stage2_init on a private copy, and the network
// described from a second copy loaded (and planned) by the runtime's own loader, which checks
// every count, size and index before anything here walks the loaded lists. Both network
// revisions share one description (describe<R>, over the small traits RevisionCurrent and
// RevisionV2P1); what it says about each layer type, its stored parameters and its flag bits,
// comes from the family tables (quill/layers/families.inc).
#include "inspect.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engines/container.h"
#include "engines/vok5/vok5.h"
#include "engines/vok5/vok5_levels.h"
#include "engines/lyr3/lyr3.h"
#include "engines/vok4/vok4.h"
#include "legacy_builder.h"
#include "fstpack.h"
#include "model_builder.h"
#include "platform/log.h"
#include "quill/core/binarytensor.h"
#include "quill/core/layer.h"
#include "quill/core/network.h"
#include "quill/core/tensor.h"
#include "quill/decode/smm/smm.h"
#include "quill/layers/families.h"
#include "quill/v1/network_v1.h"
#include "quill/v1/records_v1.h"
#include "vok/dorn_v2.h"
#include "vok/vok_stage2.h"

namespace vokinspect {
namespace {

using json = nlohmann::ordered_json;

constexpr uint32_t kVok5NetworkOffset = kContainerHeaderBytes + kVok5RecordBytes;  // 248
constexpr uint32_t kVok4NetworkOffset = kContainerHeaderBytes + kVokV4RecordBytes;  // 496
constexpr size_t kMaxInfoParseBytes = 64 * 1024;
constexpr uint64_t kDispatcherRecordBytes = 88;  // vok_stage2_struct
constexpr int kMaxInfoDepth = 64;

// ---- Raw bytes -------------------------------------------------------------------------

struct Bytes {
  const uint8_t* p;
  size_t n;
  template <class T>
  bool at(size_t off, T* out) const {
    if (off > n || sizeof(T) > n - off) return false;
    memcpy(out, p + off, sizeof(T));
    return true;
  }
};

// A private, 128-byte aligned, writable copy (zeros when `data` is null): loading works in
// place and may move data.
class AlignedCopy {
 public:
  AlignedCopy(const uint8_t* data, size_t size) : size_(size) {
    const size_t alloc = (size + 127) / 128 * 128 + 128;
    mem_ = static_cast<uint8_t*>(std::aligned_alloc(128, alloc));
    if (mem_) {
      memset(mem_, 0, alloc);
      if (size && data) memcpy(mem_, data, size);
    }
  }
  ~AlignedCopy() { std::free(mem_); }
  AlignedCopy(const AlignedCopy&) = delete;
  AlignedCopy& operator=(const AlignedCopy&) = delete;
  uint8_t* data() const { return mem_; }
  size_t size() const { return size_; }

 private:
  uint8_t* mem_ = nullptr;
  size_t size_ = 0;
};

// Collects every line the module logs while alive (and keeps it off standard error).
class LogCollector {
 public:
  LogCollector() { platform_log_set_sink(&LogCollector::sink, this); }
  ~LogCollector() { platform_log_set_sink(nullptr, nullptr); }
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  static void sink(void* ctx, int, const char* tag, const char* message) {
    auto* self = static_cast<LogCollector*>(ctx);
    if (self->lines_.size() >= 200) return;  // a hostile model can make the log long
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    while (!m.empty() && m.front() == '\n') m.erase(m.begin());
    self->lines_.push_back(std::string(tag ? tag : "?") + ": " + m);
  }
  std::vector<std::string> lines_;
};

// Bytes from the model as ASCII text: printable characters, newline and tab kept, anything
// else as \xNN, so that reports stay valid UTF-8 and terminals stay sane.
std::string printable(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
      s.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s;
}
std::string printable(const std::string& s) {
  return printable(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string hex32(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// The shortest decimal that reads back as the same float, as a JSON number (NaN and the
// infinities, which JSON lacks, as strings).
json float_json(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  for (int prec = 6; prec <= 9; ++prec) {
    snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(v));
    if (strtof(buf, nullptr) == v) break;
  }
  return strtod(buf, nullptr);
}

const char* type_name(int32_t code) {
  switch (code) {
    case DATATYPE_FLOAT32: return "float32";
    case DATATYPE_UINT8: return "uint8";
    case DATATYPE_INT8: return "int8";
    case DATATYPE_UINT16: return "uint16";
    case DATATYPE_INT16: return "int16";
    case DATATYPE_INT32: return "int32";
    case DATATYPE_INT64: return "int64";
    case DATATYPE_FLOAT16: return "float16";
    case DATATYPE_FLOAT64: return "float64";
    case DATATYPE_UINT32: return "uint32";
    case DATATYPE_UINT64: return "uint64";
    case DATATYPE_1BIT: return "1bit";
    case DATATYPE_2BIT: return "2bit";
    default: return "unknown";
  }
}

using FlagNames = std::vector<std::pair<uint32_t, const char*>>;

json flag_words(uint32_t flags, const FlagNames& names) {
  json words = json::array();
  uint32_t rest = flags;
  for (const auto& [bit, name] : names) {
    if ((flags & bit) == bit) {
      words.push_back(name);
      rest &= ~bit;
    }
  }
  if (rest) words.push_back(hex32(rest));
  return words;
}

const FlagNames kTensorFlags = {
    {TENSOR_FLAG_MOVABLE_DATA, "movable"},     {TENSOR_FLAG_ALIGN_128, "align-128"},
    {TENSOR_FLAG_NO_STORAGE, "no-storage"},    {TENSOR_FLAG_BINARY_TENSOR, "bit-packed"},
    {TENSOR_FLAG_PERSISTENT, "persistent"},    {TENSOR_FLAG_ZERO_PENDING, "zero-pending"},
    {TENSOR_FLAG_LOW_END, "low-end"}};

// ---- What the family tables say about layers ------------------------------------------------

// A stored parameter of a layer type (a QUILL_PARAM or QUILL_PARAM_CURRENT row): where it
// sits in one revision's record, its label and how its word reads.
enum class ParamKind { f32, i32, u32 };
struct ParamRow {
  uint32_t type;
  const char* label;
  ParamKind kind;
  uint32_t offset;  // from the start of the record, header included
};

// Every shown parameter is one 32-bit word, a float exactly where the row says f32.
template <class Field>
constexpr bool param_fits(ParamKind kind) {
  return sizeof(Field) == 4 && std::is_floating_point_v<Field> == (kind == ParamKind::f32);
}
#define QUILL_PARAM(id, Record, RecordV2P1, field, label, kind)                                         \
  static_assert(param_fits<decltype(Record::field)>(ParamKind::kind), #Record "::" #field " is no " #kind); \
  static_assert(param_fits<decltype(RecordV2P1::field)>(ParamKind::kind), #RecordV2P1 "::" #field " is no " #kind);
#define QUILL_PARAM_CURRENT(id, Record, field, label, kind) \
  static_assert(param_fits<decltype(Record::field)>(ParamKind::kind), #Record "::" #field " is no " #kind);
#include "quill/layers/families.inc"

const std::vector<ParamRow> kParamsCurrent = {
#define QUILL_PARAM(id, Record, RecordV2P1, field, label, kind) {id, label, ParamKind::kind, offsetof(Record, field)},
#define QUILL_PARAM_CURRENT(id, Record, field, label, kind) {id, label, ParamKind::kind, offsetof(Record, field)},
#include "quill/layers/families.inc"
};
const std::vector<ParamRow> kParamsV2P1 = {
#define QUILL_PARAM(id, Record, RecordV2P1, field, label, kind) {id, label, ParamKind::kind, offsetof(RecordV2P1, field)},
#include "quill/layers/families.inc"
};

#define QUILL_PARAM_V1(id, Record, field, label, kind) \
  static_assert(param_fits<decltype(Record::field)>(ParamKind::kind), #Record "::" #field " is no " #kind);
#include "quill/layers/families.inc"
const std::vector<ParamRow> kParamsV1 = {
#define QUILL_PARAM_V1(id, Record, field, label, kind) {id, label, ParamKind::kind, offsetof(Record, field)},
#include "quill/layers/families.inc"
};

// The layer flag bits a type gives a meaning (QUILL_LAYER_FLAG rows), the same in both revisions.
struct LayerFlagRow {
  uint32_t type;
  uint32_t bit;
  const char* word;
};
const std::vector<LayerFlagRow> kLayerFlags = {
#define QUILL_LAYER_FLAG(id, bit, word) {id, bit, word},
#include "quill/layers/families.inc"
};

json layer_flag_words(uint32_t type, uint32_t f) {
  FlagNames names = {{LAYER_FLAG_INCREMENTAL, "incremental"}, {LAYER_FLAG_IN_PLACE, "in-place"}};
  for (const LayerFlagRow& r : kLayerFlags)
    if (r.type == type) names.push_back({r.bit, r.word});
  return flag_words(f, names);
}

// The parameters of a record of `size` bytes, never read past its end.
json layer_params(const std::vector<ParamRow>& rows, uint32_t type, const uint8_t* rec, uint32_t size) {
  const Bytes b{rec, size};
  json p = json::object();
  for (const ParamRow& r : rows) {
    uint32_t word;
    if (r.type != type || !b.at(r.offset, &word)) continue;
    if (r.kind == ParamKind::f32) {
      float v;
      memcpy(&v, &word, sizeof v);
      p[r.label] = float_json(v);
    } else if (r.kind == ParamKind::i32) {
      p[r.label] = static_cast<int32_t>(word);
    } else {
      p[r.label] = word;
    }
  }
  return p;
}

// ---- Records ----------------------------------------------------------------------------

json shape_of(int32_t ndim, const int32_t* dims) {
  json s = json::array();
  for (int32_t i = 0; i < ndim && i < MAX_NDIM; ++i) s.push_back(dims[i]);
  return s;
}

bool contiguous(int32_t ndim, const int32_t* dims, const int32_t* strides, int32_t elem) {
  int64_t want = elem;
  for (int32_t i = ndim - 1; i >= 0; --i) {
    if (strides[i] != want) return false;
    want *= dims[i];
  }
  return true;
}

// Names stored in a 2.1 blob, bounded and printable.
std::string name_text(const char* name) {
  return printable(reinterpret_cast<const uint8_t*>(name), strnlen(name, 256));
}

// What a tensor record says, whichever revision wrote it.
struct TensorFacts {
  json shape;
  int32_t type = 0;
  uint64_t bytes = 0;
  const char* storage = "stored";
  bool in_scratch = false;  // the planner gives it a place in the scratch buffer
  json strides;             // null when the layout is contiguous
  json quantisation;        // null for plain values
  const void* data = nullptr;  // stored values (non-binary tensors)
};

// A stored float32 tensor's range and its NaN and infinite values.
json value_stats(const float* v, uint64_t n) {
  float lo = INFINITY, hi = -INFINITY;
  uint64_t nan = 0, inf = 0;
  for (uint64_t i = 0; i < n; ++i) {
    float x;
    memcpy(&x, v + i, sizeof x);
    if (std::isnan(x)) ++nan;
    else if (std::isinf(x)) ++inf;
    else lo = std::min(lo, x), hi = std::max(hi, x);
  }
  json j;
  j["min"] = lo <= hi ? json(lo) : json(nullptr);
  j["max"] = lo <= hi ? json(hi) : json(nullptr);
  j["nan"] = nan;
  j["inf"] = inf;
  return j;
}

uint64_t elements_of(const json& shape) {
  uint64_t n = 1;
  for (const json& d : shape) n *= static_cast<uint64_t>(std::max<int64_t>(d.get<int64_t>(), 0));
  return n;
}

// Weights (stored tensors a layer reads that are not network inputs) and an estimate of the
// multiply-adds of one network pass: per layer, each stored weight input of two or more
// dimensions times the output positions it is applied at (the output's elements over the
// weight's output dimension). Dense, convolutional and recurrent layers come out exact.
json weights_summary(const json& tensors, const json& layers, const json& net_inputs) {
  std::vector<bool> is_input(tensors.size(), false), read(tensors.size(), false);
  for (const json& i : net_inputs)
    if (i.get<int64_t>() >= 0 && static_cast<size_t>(i.get<int64_t>()) < tensors.size()) is_input[i.get<size_t>()] = true;
  auto shape = [&](size_t t) -> const json& {
    return tensors[t].contains("shape_after_init") ? tensors[t]["shape_after_init"] : tensors[t]["shape"];
  };
  uint64_t macs = 0;
  for (const json& l : layers) {
    uint64_t out = 0;
    if (!l["outputs"].empty()) {
      const int64_t o = l["outputs"][0].get<int64_t>();
      if (o >= 0 && static_cast<size_t>(o) < tensors.size()) out = elements_of(shape(static_cast<size_t>(o)));
    }
    for (const json& i : l["inputs"]) {
      const int64_t t = i.get<int64_t>();
      if (t < 0 || static_cast<size_t>(t) >= tensors.size() || is_input[t] || tensors[t]["storage"] != "stored") continue;
      read[t] = true;
      const json& sh = tensors[t]["shape"];
      if (sh.size() < 2) continue;
      const uint64_t w = elements_of(sh);
      const uint64_t rows = static_cast<uint64_t>(std::max<int64_t>(sh[0].get<int64_t>(), 1));
      const uint64_t last = static_cast<uint64_t>(std::max<int64_t>(sh[sh.size() - 1].get<int64_t>(), 1));
      uint64_t positions = 1;
      if (out >= rows && out % rows == 0) positions = out / rows;
      else if (out >= last && out % last == 0) positions = out / last;
      macs += w * positions;
    }
  }
  uint64_t count = 0, n_tensors = 0;
  for (size_t t = 0; t < tensors.size(); ++t)
    if (read[t]) count += elements_of(tensors[t]["shape"]), ++n_tensors;
  return {{"count", count}, {"tensors", n_tensors}, {"multiply_adds_per_pass", macs}};
}

// `j` with the keys of `order` first, in that order, then any others as they were.
template <size_t N>
json in_order(json j, const char* const (&order)[N]) {
  json out = json::object();
  for (const char* k : order)
    if (j.contains(k)) out[k] = std::move(j[k]);
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = std::move(it.value());
  return out;
}

// ---- The two network revisions ------------------------------------------------------------
// Everything a network description does differently for the current revision (VOK5) and for
// revision 2.1 (VOK4); describe() below is one template over these.

struct RevisionCurrent {
  using Net = Network;
  static constexpr vokb::Revision kRevision = vokb::Revision::kCurrent;
  static constexpr const char* kName = "current";
  // Its reports also give the least scratch size that plans and the shapes init gives
  // planned tensors.
  static constexpr bool kSearchesLeastScratch = true, kShowsInitShapes = true;
  // The order in which its reports list a tensor's facts (2.1 puts the size before the flags).
  static constexpr const char* kTensorKeys[] = {
      "index", "shape", "type", "type_code", "flags", "flag_words", "bytes", "storage", "record_bytes", "strides",
      "quantisation"};
  static const std::vector<ParamRow>& params() { return kParamsCurrent; }
  static const FlagNames& tensor_flags() { return kTensorFlags; }

  static FlagNames network_flags() { return {{NETWORK_FLAG_EXTERNAL_SCRATCH, "external-scratch"}}; }
  static const char* planning_mode_name(uint32_t m) {
    return m == kPlanningBump ? "bump" : m == kPlanningLifetime ? "lifetime" : "unknown";
  }
  static void region_word(json& h, uint32_t w) { h["stored_scratch_bytes"] = w; }

  static Net* load(uint8_t** cursor, uint32_t limit) { return network_load(cursor, limit); }
  static uint32_t tensor_count(const Net* n) { return n->tensors->count; }
  static const Tensor* tensor(const Net* n, uint32_t i) { return n->tensors->plist[i]; }
  static const char* tensor_name(const Net*, uint32_t) { return nullptr; }
  static TensorFacts facts(const Tensor* t) {
    TensorFacts f;
    const auto nd = static_cast<int32_t>(t->ndim);
    f.shape = shape_of(nd, t->dims);
    f.type = static_cast<int32_t>(t->data_type);
    f.bytes = tensor_size_u64(t);
    f.in_scratch = (t->flags & TENSOR_FLAG_NO_STORAGE) != 0;
    f.storage = f.in_scratch ? "planned" : "stored";
    if (!contiguous(nd, t->dims, t->strides, static_cast<int32_t>(t->elem_size))) f.strides = shape_of(nd, t->strides);
    if (t->data_type != DATATYPE_FLOAT32 && (t->step_size != 1 || t->zero != 0 || t->step_size_q != 0))
      f.quantisation = {{"step_size", t->step_size}, {"step_size_q", static_cast<int>(t->step_size_q)}, {"zero", t->zero}};
    if (!f.in_scratch) f.data = t->data;
    return f;
  }
  // The tensor indices a layer (or, for NETWORK_LAYER_INDEX, the network) reads or writes.
  static json indices(const Net* n, int32_t layer, int32_t dir) {
    json g = json::array();
    const int32_t c = network_get_tensor_count(n, layer, dir);
    for (int32_t j = 0; j < c; ++j) g.push_back(network_get_tensor_index(n, layer, dir, j));
    return g;
  }
  // The model information of a VOK5 model: the data of the network's second input.
  static bool info(const Net* n, std::string* text) {
    if (!n->layers || network_get_tensor_count(n, NETWORK_LAYER_INDEX, kIndexInput) < 2) return false;
    const int32_t idx = network_get_tensor_index(n, NETWORK_LAYER_INDEX, kIndexInput, 1);
    if (idx < 0 || static_cast<uint32_t>(idx) >= n->tensors->count) return false;
    const Tensor* t = n->tensors->plist[idx];
    if (!t->data || (t->flags & TENSOR_FLAG_NO_STORAGE)) return false;
    text->assign(static_cast<const char*>(t->data), tensor_size_u64(t));
    return true;
  }
  static uint32_t layer_count(const Net* n) { return n->layers->count; }
  static const Layer* layer(const Net* n, uint32_t i) { return n->layers->plist[i]; }
  static const char* layer_name_of(const Net*, uint32_t) { return nullptr; }

  static uint32_t scratch_need(const Net* n) { return n->scratch_size_needed; }
  static uint32_t scratch_size(const Net* n) { return n->available_scratch_buffer_size; }
  static void set_scratch(Net* n, uint8_t* buffer, uint32_t size) { network_set_scratch_buffer(n, buffer, size); }
  static const char* own_scratch(const Net* n) { return n->scratch ? "stored in the model" : "none"; }
  static int32_t init(Net* n) { return network_init(n); }
};

struct RevisionV2P1 {
  using Net = Network_V2P1;
  static constexpr vokb::Revision kRevision = vokb::Revision::kV2P1;
  static constexpr const char* kName = "2.1";
  static constexpr bool kSearchesLeastScratch = false, kShowsInitShapes = false;
  static constexpr const char* kTensorKeys[] = {
      "index", "name", "shape", "type", "type_code", "bytes", "strides", "flags", "flag_words", "storage",
      "record_bytes"};
  static const std::vector<ParamRow>& params() { return kParamsV2P1; }
  static const FlagNames& tensor_flags() {
    static const FlagNames names = [] {
      FlagNames n = kTensorFlags;
      n.push_back({TENSOR_FLAG_NO_DATA_V2P1, "no-data"});
      return n;
    }();
    return names;
  }

  static FlagNames network_flags() {
    return {{NETWORK_FLAG_PLANNED_V2P1, "planned"}, {NETWORK_FLAG_EXTERNAL_SCRATCH, "external-scratch"}};
  }
  static const char* planning_mode_name(uint32_t m) {
    return m == 0 ? "sequential" : m == 1 ? "alternating ends" : "unknown";
  }
  static void region_word(json& h, uint32_t w) { h["work_region_bytes"] = static_cast<int32_t>(w); }

  static Net* load(uint8_t** cursor, uint32_t limit) { return network_load_v2p1(cursor, limit); }
  static uint32_t tensor_count(const Net* n) { return n->tensor_infos->count; }
  static const Tensor_V2P1* tensor(const Net* n, uint32_t i) { return n->tensor_infos->entries[i].tensor; }
  static const char* tensor_name(const Net* n, uint32_t i) { return n->tensor_infos->entries[i].name; }
  static TensorFacts facts(const Tensor_V2P1* t) {
    TensorFacts f;
    if (IS_BINARY_TENSOR(t)) {
      const auto* b = reinterpret_cast<const BinaryTensor_V2P1*>(t);
      f.shape = shape_of(b->ndim, b->dims);
      f.type = b->data_type;
      f.bytes = binarytensor_bytes_u64_v2p1(b);
    } else {
      f.shape = shape_of(t->ndim, t->dims);
      f.type = t->data_type;
      f.bytes = tensor_size_u64_v2p1(t);
      f.in_scratch = (t->flags & TENSOR_FLAG_NO_STORAGE) != 0;
      if (!contiguous(t->ndim, t->dims, t->strides, t->elem_size)) f.strides = shape_of(t->ndim, t->strides);
    }
    f.storage = (t->flags & TENSOR_FLAG_NO_DATA_V2P1) ? "none" : (t->flags & TENSOR_FLAG_NO_STORAGE) ? "planned" : "stored";
    if (!IS_BINARY_TENSOR(t) && strcmp(f.storage, "stored") == 0) f.data = t->data;
    return f;
  }
  static json indices(const Net* n, int32_t layer, int32_t dir) {
    const LayerDesc_V2P1* d = layer == NETWORK_LAYER_INDEX ? nullptr : &n->layers->descs[layer];
    const Int32List* l = dir == kIndexInput ? (d ? d->input_idx : n->input_idx) : (d ? d->output_idx : n->output_idx);
    json g = json::array();
    if (l)
      for (uint32_t j = 0; j < l->count; ++j) g.push_back(l->items[j]);
    return g;
  }
  // The model information of a VOK4 model: the data of the input named "__info__".
  static bool info(const Net* n, std::string* text) {
    bool found = false;
    if (n->inputs)
      for (uint32_t j = 0; j < n->inputs->count; ++j) {
        const TensorInfo_V2P1* e = n->inputs->plist[j];
        if (e && e->name && strcmp(e->name, "__info__") == 0 && e->tensor && !IS_BINARY_TENSOR(e->tensor) &&
            e->tensor->data) {
          found = true;
          text->assign(static_cast<const char*>(e->tensor->data), tensor_size_u64_v2p1(e->tensor));
        }
      }
    return found;
  }
  static uint32_t layer_count(const Net* n) { return n->layers->count; }
  static const Layer_V2P1* layer(const Net* n, uint32_t i) { return n->layers->descs[i].layer; }
  static const char* layer_name_of(const Net* n, uint32_t i) { return n->layers->descs[i].name; }

  static uint32_t scratch_need(const Net* n) { return n->scratch_size; }
  static uint32_t scratch_size(const Net* n) { return n->scratch_size; }
  static void set_scratch(Net* n, uint8_t* buffer, uint32_t size) { network_set_scratch_buffer_v2p1(n, buffer, size); }
  static const char* own_scratch(const Net*) { return "stored in the model"; }
  // The first initialisation only marks the network.
  static int32_t init(Net* n) {
    network_init_v2p1(n);
    return network_init_v2p1(n);
  }
};

template <class R, class T>
json tensor_json(const T* t, uint32_t index, const char* name) {
  const TensorFacts f = R::facts(t);
  json j;
  j["index"] = index;
  if (name) j["name"] = name_text(name);
  j["shape"] = f.shape;
  j["type"] = type_name(f.type);
  j["type_code"] = f.type;
  j["flags"] = t->flags;
  j["flag_words"] = flag_words(t->flags, R::tensor_flags());
  j["bytes"] = f.bytes;
  j["storage"] = f.storage;
  j["record_bytes"] = t->size;
  if (!f.strides.is_null()) j["strides"] = f.strides;
  if (!f.quantisation.is_null()) j["quantisation"] = f.quantisation;
  if (f.data != nullptr && f.type == DATATYPE_FLOAT32 && strcmp(f.storage, "stored") == 0)
    j["values"] = value_stats(static_cast<const float*>(f.data), f.bytes / sizeof(float));
  return in_order(std::move(j), R::kTensorKeys);
}

template <class R>
json layer_json(const typename R::Net* net, uint32_t i) {
  const auto* l = R::layer(net, i);
  const uint32_t type = l->type & 0xFFFF;
  json lj;
  lj["index"] = i;
  if (const char* name = R::layer_name_of(net, i)) lj["name"] = name_text(name);
  lj["type_id"] = type;
  if (l->type >= 0x10000) lj["type_word"] = hex32(l->type);
  lj["type"] = layer_name(static_cast<int32_t>(type));
  lj["record_bytes"] = l->size;
  lj["flags"] = l->flags;
  lj["flag_words"] = layer_flag_words(type, l->flags);
  lj["inputs"] = R::indices(net, static_cast<int32_t>(i), kIndexInput);
  lj["outputs"] = R::indices(net, static_cast<int32_t>(i), kIndexOutput);
  lj["params"] = layer_params(R::params(), type, reinterpret_cast<const uint8_t*>(l), l->size);
  // An FstOP layer's block is its input 1 (described from a private copy).
  if (type == kLayerTypeFstOP && lj["inputs"].size() > 1 && lj["inputs"][1].get<int32_t>() >= 0 &&
      static_cast<uint32_t>(lj["inputs"][1].get<int32_t>()) < R::tensor_count(net)) {
    const auto* t = R::tensor(net, lj["inputs"][1].get<uint32_t>());
    if (t->data && t->num_elems > 0 && t->elem_size > 0)
      lj["fst"] = fstpack::describe_block(static_cast<const uint8_t*>(t->data),
                                          static_cast<size_t>(t->num_elems) * static_cast<size_t>(t->elem_size));
  }
  return lj;
}

const char* status_meaning(int st) {
  switch (st) {
    case 0: return "accepted";
    case 1: return "refused: failure";
    case 4: return "refused: bad size or argument";
    case 5: return "refused: size mismatch";
    case 6: return "refused: unrecognised or malformed model";
    default: return "refused";
  }
}

// The first line that explains a refusal: the engine's or runtime's own message rather than
// the dispatcher's summary.
std::string reason_of(const std::vector<std::string>& log) {
  for (const std::string& l : log)
    if (l.rfind("Quill: ", 0) == 0 && l.find("assert(") == std::string::npos) return l.substr(7);
  for (const std::string& l : log)
    if (l.rfind("Quill: ", 0) == 0) return l.substr(7);
  return log.empty() ? "" : log.back();
}

json log_json(const std::vector<std::string>& lines) {
  json a = json::array();
  for (const std::string& l : lines) a.push_back(printable(l));
  return a;
}

// ---- The module's verdict ---------------------------------------------------------------

json verdict(const Bytes& file, const Options& opt) {
  json v;
  if (file.n > 0xFFFFFFFFu) {
    v["status"] = -1;
    v["meaning"] = "not asked: the module takes 32-bit lengths";
    return v;
  }
  uint32_t magic = 0, need = 0;
  if (file.at(0, &magic) && magic == kMagicVok5 && file.at(kVok5NetworkOffset + 24, &need) &&
      need > opt.max_scratch_bytes) {
    v["status"] = -1;
    v["meaning"] = "not asked: the network declares " + std::to_string(need) +
                   " scratch bytes, which the module would allocate (inspection limit " +
                   std::to_string(opt.max_scratch_bytes) + ")";
    return v;
  }
  AlignedCopy copy(file.p, file.n);
  if (!copy.data()) {
    v["status"] = -1;
    v["meaning"] = "not asked: out of memory";
    return v;
  }
  std::vector<std::string> lines;
  int32_t st;
  {
    LogCollector log;
    vok_stage2_struct* s = nullptr;
    st = vok_stage2_init(&s, nullptr, nullptr, nullptr, copy.data(), static_cast<uint32_t>(file.n));
    if (st == 0) vok_stage2_end(s);
    lines = log.take();
  }
  v["status"] = st;
  v["meaning"] = status_meaning(st);
  if (st != 0) {
    std::string reason = reason_of(lines);
    // The dispatcher's own header checks refuse without a log line: say which one failed.
    ContainerHeader h{};
    if (file.n < sizeof h) {
      reason = "the file is shorter than the 16-byte container header";
    } else {
      memcpy(&h, file.p, sizeof h);
      if (h.magic != kMagicVok5 && h.magic != kMagicVok4 && h.magic != kMagicLyr3)
        reason = "the magic " + hex32(h.magic) + " is none of VOK5, VOK4 and LYR3";
      else if (h.model_size != file.n)
        reason = "the header's model size " + std::to_string(h.model_size) + " differs from the file's length " +
                 std::to_string(file.n);
    }
    if (reason.empty()) reason = "(the module logged no reason)";
    v["reason"] = printable(reason);
  }
  v["log"] = log_json(lines);
  return v;
}

// ---- Networks ---------------------------------------------------------------------------

template <class R>
json header_json(const Bytes& net) {
  json h;
  uint32_t startcode = 0, version = 0, flags = 0, w16 = 0, mode = 0, w24 = 0;
  int32_t size = 0;
  net.at(0, &startcode), net.at(4, &size), net.at(8, &version), net.at(12, &flags);
  net.at(16, &w16), net.at(20, &mode), net.at(24, &w24);
  h["start_code"] = hex32(startcode);
  h["start_code_ok"] = startcode == NETWORK_START_CODE;
  h["size"] = size;
  h["version"] = version;
  h["flags"] = flags;
  h["flag_words"] = flag_words(flags, R::network_flags());
  h["planning_mode"] = mode;
  h["planning_mode_name"] = R::planning_mode_name(mode);
  R::region_word(h, w16);
  h["scratch_bytes_needed"] = w24;
  return h;
}

// Where every planned tensor landed, and how far the buffers reach.
template <class T>
void note_placement(json& tj, const T* t, uint64_t bytes, const uint8_t* scratch, uint64_t avail, uint64_t* end) {
  if (!scratch || !t->data) return;
  const auto* d = static_cast<const uint8_t*>(t->data);
  if (d < scratch || d >= scratch + avail) return;
  const uint64_t off = static_cast<uint64_t>(d - scratch);
  tj["offset"] = off;
  *end = std::max(*end, off + bytes);
}

// Loads the network of `raw` from its aligned copy and records the outcome, with the log it
// produced, in n["load"]; null when nothing was loaded.
template <class R>
typename R::Net* load_copy(AlignedCopy& copy, const Bytes& raw, uint32_t net_offset, json& n, uint64_t* end_offset) {
  if (!copy.data()) return nullptr;
  std::vector<std::string> lines;
  typename R::Net* net;
  uint8_t* cursor = copy.data();
  {
    LogCollector log;
    net = R::load(&cursor, static_cast<uint32_t>(std::min<size_t>(raw.n, 0xFFFFFFFFu)));
    lines = log.take();
  }
  json load;
  load["ok"] = net != nullptr && net->layers != nullptr;
  load["log"] = log_json(lines);
  if (!net) {
    load["reason"] = lines.empty() ? "the declared size exceeds the bytes that follow" : printable(reason_of(lines));
    n["load"] = load;
    return nullptr;
  }
  *end_offset = net_offset + static_cast<uint64_t>(cursor - copy.data());
  if (!net->layers) load["reason"] = printable(reason_of(lines));
  n["load"] = load;
  return net;
}

// The least scratch size with which the network of `blob` plans, at most `need` (which does).
template <class R>
uint32_t least_scratch(const std::vector<uint8_t>& blob, uint32_t need) {
  const LayerEntry* loaders = nullptr;
  const LayerEntry_V2P1* loaders_v2p1 = nullptr;
  const int32_t count = layer_get_all_loaders(&loaders);
  const int32_t count_v2p1 = layer_get_all_loaders_v2p1(&loaders_v2p1);
  LogCollector quiet;
  auto ok = [&](uint32_t bytes) {
    return vokb::network_plans_with(blob, R::kRevision, bytes, 0, loaders, count, loaders_v2p1, count_v2p1);
  };
  uint32_t lo = 0, hi = need;  // ok(hi) holds; find the least
  if (ok(0)) hi = 0;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (ok(mid)) hi = mid;
    else lo = mid;
  }
  return hi;
}

// Plans the loaded copy the way the dispatcher would, with a buffer of exactly the declared
// need, and notes where the planned tensors landed.
template <class R>
json plan_json(typename R::Net* net, const Bytes& raw, const Options& opt, json& tensors) {
  json plan;
  const uint32_t need = R::scratch_need(net);
  std::unique_ptr<AlignedCopy> scratch;
  bool can_plan = true;
  if (net->flags & NETWORK_FLAG_EXTERNAL_SCRATCH) {
    plan["source"] = "caller";
    if (need > opt.max_scratch_bytes) {
      can_plan = false;
      plan["note"] = "not tried: more than the inspection limit of " + std::to_string(opt.max_scratch_bytes) + " bytes";
    } else if (need > 0) {
      scratch = std::make_unique<AlignedCopy>(nullptr, need);
      if (!scratch->data()) can_plan = false;
      else R::set_scratch(net, scratch->data(), need);
    }
  } else {
    plan["source"] = R::own_scratch(net);
  }
  plan["scratch_bytes"] = R::scratch_size(net);
  if (!can_plan) return plan;
  std::vector<std::string> lines;
  int32_t st;
  {
    LogCollector log;
    st = R::init(net);
    lines = log.take();
  }
  plan["status"] = st;
  plan["complete"] = net->ready == kNetworkReady;
  if (!lines.empty()) plan["log"] = log_json(lines);
  uint64_t end = 0;
  for (uint32_t i = 0; i < R::tensor_count(net); ++i) {
    const auto* t = R::tensor(net, i);
    const TensorFacts f = R::facts(t);
    json& tj = tensors[i];
    if (f.in_scratch) note_placement(tj, t, f.bytes, net->scratch, R::scratch_size(net), &end);
    if (R::kShowsInitShapes && f.shape != tj["shape"]) tj["shape_after_init"] = f.shape;
  }
  plan["tensor_bytes_end"] = end;
  if (R::kSearchesLeastScratch && opt.search_least_scratch && (net->flags & NETWORK_FLAG_EXTERNAL_SCRATCH) &&
      plan["complete"] == true && static_cast<uint32_t>(net->size) <= raw.n)
    plan["least_scratch_bytes"] = least_scratch<R>(std::vector<uint8_t>(raw.p, raw.p + net->size), need);
  return plan;
}

// The network at `net_offset` of the file, loaded and planned on copies; the model information
// it carries goes to `info_text` (with `has_info` set).
template <class R>
json describe(const Bytes& file, uint32_t net_offset, const Options& opt, uint64_t* end_offset,
              std::string* info_text, bool* has_info) {
  json n;
  n["revision"] = R::kName;
  n["offset"] = net_offset;
  const Bytes raw{file.p + net_offset, file.n - net_offset};
  n["header"] = header_json<R>(raw);
  if (raw.n < kNetworkHeaderBytes) {
    n["load"] = {{"ok", false}, {"reason", "truncated: the network header needs 112 bytes"}};
    return n;
  }
  AlignedCopy copy(raw.p, raw.n);
  typename R::Net* net = load_copy<R>(copy, raw, net_offset, n, end_offset);
  if (!net) return n;

  json tensors = json::array();
  for (uint32_t i = 0; i < R::tensor_count(net); ++i)
    tensors.push_back(tensor_json<R>(R::tensor(net, i), i, R::tensor_name(net, i)));
  n["inputs"] = R::indices(net, NETWORK_LAYER_INDEX, kIndexInput);
  n["outputs"] = R::indices(net, NETWORK_LAYER_INDEX, kIndexOutput);
  *has_info = R::info(net, info_text);  // read before planning, which may write buffers
  if (!net->layers) {
    n["tensors"] = tensors;
    return n;
  }
  json layers = json::array();
  for (uint32_t i = 0; i < R::layer_count(net); ++i) layers.push_back(layer_json<R>(net, i));
  n["layers"] = layers;
  n["plan"] = plan_json<R>(net, raw, opt, tensors);
  n["weights"] = weights_summary(tensors, layers, n["inputs"]);
  n["tensors"] = tensors;
  return n;
}

// The model-information text, and the JSON it holds when it is well-formed and small.
void add_info(json& doc, const std::string& text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == '\0') --n;
  const std::string t = text.substr(0, n);
  json info;
  info["bytes"] = text.size();
  info["text"] = printable(t);
  if (t.size() <= kMaxInfoParseBytes) {
    // Nesting is bounded before parsing: the document is walked recursively later.
    int depth = 0, worst = 0;
    bool in_string = false, escaped = false;
    for (char c : t) {
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        worst = std::max(worst, ++depth);
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    if (worst <= kMaxInfoDepth) {
      json parsed = json::parse(t, nullptr, false);
      if (!parsed.is_discarded()) info["json"] = parsed;
    }
  }
  if (!info.contains("json")) info["valid_json"] = false;
  doc["info"] = info;
}

// The engine record after the container header: its name and size word, and the record
// itself in `r` when the file holds all of it (the network starts at `net_offset`); false,
// with the description marked truncated, when it does not.
template <class Record>
bool engine_record(const Bytes& file, const char* name, uint32_t net_offset, json& e, Record* r) {
  e["record"] = name;
  uint32_t rs = 0;
  if (!file.at(kContainerHeaderBytes, &rs)) {
    e["truncated"] = true;
    return false;
  }
  e["record_size"] = rs;
  if (file.n < net_offset) {
    e["truncated"] = true;
    return false;
  }
  memcpy(r, file.p + kContainerHeaderBytes, sizeof *r);
  return true;
}

json vok5_engine(const Bytes& file) {
  json e;
  Vok5_network r;
  if (!engine_record(file, "Vok5_network", kVok5NetworkOffset, e, &r)) return e;
  e["keyword_count"] = r.keyword_count;
  e["keyword_frames"] = r.keyword_frames;
  e["detection_disabled"] = r.detection_disabled;
  json kws = json::array();
  const int32_t n = std::clamp(r.keyword_count, 0, kVok5MaxKeywords);
  for (int32_t k = 0; k < n; ++k) {
    json kw;
    kw["keyword"] = k;
    kw["anchors"] = {float_json(r.score_anchors[k][0]), float_json(r.score_anchors[k][1]),
                     float_json(r.score_anchors[k][2])};
    json levels = json::object();
    for (int level : {24, 49, 74, 75}) levels[std::to_string(level)] = float_json(level_to_score(level, r.score_anchors[k]));
    kw["level_scores"] = levels;
    kws.push_back(kw);
  }
  e["keywords"] = kws;
  return e;
}

json vok4_engine(const Bytes& file) {
  json e;
  Vok_V4 r;
  if (!engine_record(file, "Vok_V4", kVok4NetworkOffset, e, &r)) return e;
  e["level"] = r.level;
  json table = json::array();
  for (float v : r.level_table) table.push_back(float_json(v));
  e["level_table"] = table;
  e["end_extra"] = r.end_extra;
  e["position_scale"] = r.position_scale;
  e["start_offset"] = r.start_offset;
  e["end_offset"] = r.end_offset;
  return e;
}

// ---- LYR3: the Vok_V3 record, and the input tensor, legacy network and SMM record after it ----

constexpr uint32_t kLyr3BodyOffset = kContainerHeaderBytes + kVokV3RecordBytes;  // 9448

json lyr3_engine(const Bytes& file) {
  json e;
  Vok_V3 r;
  if (!engine_record(file, "Vok_V3", kLyr3BodyOffset, e, &r)) return e;
  e["level"] = r.level;
  json table = json::array();
  for (float v : r.level_table) table.push_back(float_json(v));
  e["level_table"] = table;
  json m;
  m["mode"] = r.mfcc.mode;
  m["silence_threshold"] = r.mfcc.silence_threshold;
  e["mfcc"] = m;
  e["block_fill"] = r.block_fill;
  e["frames_in_batch"] = r.frames_in_batch;
  return e;
}

json tensor_v1_json(const Tensor_V1* t, const uint8_t* base) {
  json j;
  j["offset"] = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(t) - base);
  json shape = json::array();
  for (int32_t i = 0; i < t->ndim; ++i) shape.push_back(static_cast<int64_t>(t->dims[i]));
  j["shape"] = shape;
  j["elem_size"] = t->elem_size;
  j["num_elems"] = t->num_elems;
  if (t->Q) j["Q"] = t->Q;
  if (t->step_size != 1) j["step_size"] = t->step_size;
  j["bytes"] = tensor_size_v1(t);
  return j;
}

// Builds the three parts in a private copy, as the engine would, and describes each; the
// first part that does not load ends the description with the reason.
json lyr3_legacy(const Bytes& file) {
  json n;
  n["offset"] = kLyr3BodyOffset;
  if (file.n < kLyr3BodyOffset) {
    n["load"] = {{"ok", false}, {"reason", "the file ends before the input tensor"}};
    return n;
  }
  AlignedCopy copy(file.p, file.n);
  if (!copy.data()) return n;
  LogCollector log;
  BlobReader r(copy.data() + kLyr3BodyOffset, file.n - kLyr3BodyOffset);
  Tensor_V1* in = tensor_read_v1(r);
  if (!in) {
    n["load"] = {{"ok", false}, {"reason", "the input tensor does not fit"}};
    return n;
  }
  n["input"] = tensor_v1_json(in, copy.data());
  const size_t net_at = kLyr3BodyOffset + r.offset();
  Network_V1* net = network_read_v1(r);
  if (!net) {
    const std::vector<std::string> lines = log.take();
    n["load"] = {{"ok", false}, {"reason", lines.empty() ? "the network does not fit" : lines.back()}};
    return n;
  }
  n["network_offset"] = net_at;
  json layers = json::array();
  for (int32_t i = 0; i < net->num_layers; ++i) {
    const Layer_V1* l = net->layers[i];
    json lj;
    lj["index"] = i;
    lj["type_id"] = l->type;
    lj["type"] = layer_name_v1(static_cast<int32_t>(l->type));
    lj["offset"] = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(l) - copy.data());
    const uint32_t fixed = vokb::layer_fixed_bytes_v1(l->type);
    lj["params"] = layer_params(kParamsV1, l->type, reinterpret_cast<const uint8_t*>(l), fixed);
    json ts = json::array();
    // The tensors lie back to back from the output on; the next record (or the SMM) ends them.
    const uint8_t* end = i + 1 < net->num_layers ? reinterpret_cast<const uint8_t*>(net->layers[i + 1])
                                                 : copy.data() + kLyr3BodyOffset + r.offset();
    const uint8_t* at = reinterpret_cast<const uint8_t*>(l->output);
    while (at < end) {
      const Tensor_V1* t = reinterpret_cast<const Tensor_V1*>(at);
      ts.push_back(tensor_v1_json(t, copy.data()));
      at = static_cast<const uint8_t*>(t->data) + tensor_size_v1(t);
    }
    lj["tensors"] = ts;
    layers.push_back(lj);
  }
  n["layers"] = layers;
  const size_t smm_at = kLyr3BodyOffset + r.offset();
  BlobReader rest;
  SmmRecord_V1* smm = r.sub(r.remaining(), &rest) ? smm_bind_v1(rest) : nullptr;
  if (!smm) {
    n["load"] = {{"ok", false}, {"reason", "the SMM record does not fit or is malformed"}};
    return n;
  }
  json sj;
  sj["offset"] = smm_at;
  sj["bytes"] = rest.offset();
  sj["ring_len"] = smm->ring_len;
  sj["min_duration"] = smm->min_duration;
  sj["max_duration"] = smm->max_duration;
  sj["units"] = smm->num_units;
  sj["preds"] = smm->num_preds;
  sj["dur_scores"] = smm->num_dur_scores;
  sj["finals"] = smm->num_finals;
  sj["threshold"] = float_json(smm->decision.threshold);
  sj["hold_frames"] = smm->decision.hold_frames;
  n["smm"] = sj;
  n["bytes_after_smm"] = static_cast<int64_t>(file.n) - static_cast<int64_t>(smm_at + rest.offset());
  n["load"] = {{"ok", true}};
  return n;
}

// What the graph-model engine binds in a VOK4 network: the input named "pcm" (one frame of
// 16-bit samples), the input named "__info__", and the last HmmOP layer (later ones win, as at
// init), with the threshold the stored level selects.
void add_vok4_bindings(json& doc) {
  json& e = doc["engine"];
  if (!e.contains("level_table")) return;
  const json& t = e["level_table"];
  const uint32_t level = e["level"].get<uint32_t>();
  json b;
  if (level < t.size()) b["threshold"] = t[level];
  else b["threshold"] = "none: the level is above 99";
  bool ascending = true;
  for (size_t i = 1; i < t.size(); ++i)
    if (!(t[i - 1].is_number() && t[i].is_number() && t[i - 1].get<double>() <= t[i].get<double>())) ascending = false;
  b["level_table_ascending"] = ascending;
  if (doc.contains("network") && doc["network"].contains("tensors")) {
    const json& n = doc["network"];
    for (const json& idx : n["inputs"]) {
      if (!idx.is_number_integer() || idx.get<int64_t>() < 0 ||
          static_cast<size_t>(idx.get<int64_t>()) >= n["tensors"].size())
        continue;
      const json& tj = n["tensors"][idx.get<size_t>()];
      const std::string name = tj.value("name", std::string());
      if (name == "pcm") {
        int64_t samples = 1;
        for (const json& d : tj["shape"]) samples *= d.get<int64_t>();
        b["pcm"] = {{"tensor", idx}, {"samples_per_frame", samples}, {"type", tj["type"]},
                    {"usable", tj["type_code"] == DATATYPE_INT16}};
      } else if (name == "__info__") {
        b["info"] = {{"tensor", idx}};
      }
    }
    if (n.contains("layers"))
      for (const json& l : n["layers"])
        if (l["type_id"] == kLayerTypeHmmOp) b["hmm_layer"] = l["index"];
  }
  if (!b.contains("pcm")) b["pcm"] = "none: refused at init";
  if (!b.contains("hmm_layer") && doc.contains("network") && doc["network"].contains("layers"))
    b["hmm_layer"] = "none: refused at init";
  e["bindings"] = b;
}

void add_footer(json& doc, const Bytes& file, uint64_t net_end, const char* expected) {
  json f;
  f["expected"] = expected;
  if (file.n >= kFooterBytes) f["found"] = printable(file.p + file.n - kFooterBytes, kFooterBytes);
  if (net_end) {
    f["network_end"] = net_end;
    f["bytes_after_network"] = static_cast<int64_t>(file.n) - static_cast<int64_t>(net_end);
  }
  doc["footer"] = f;
}

// The network of a VOK5 or VOK4 model, the model information it carries, and the footer.
template <class R>
void add_network(json& doc, const Bytes& file, uint32_t offset, const Options& opt, const char* footer) {
  uint64_t end = 0;
  std::string info;
  bool has_info = false;
  if (file.n >= offset) doc["network"] = describe<R>(file, offset, opt, &end, &info, &has_info);
  if (has_info) add_info(doc, info);
  add_footer(doc, file, end, footer);
}

// What a host provides and what the module allocates for one instance of a VOK5 model: the
// blob (host memory, writable for the instance's life), the module instance, and the
// dispatcher's record, front-end state, per-keyword arrays and scratch buffer.
void add_memory(json& doc, const Bytes& file) {
  if (!doc.contains("network") || !doc["network"].contains("header")) return;
  const uint64_t scratch = doc["network"]["header"]["scratch_bytes_needed"].get<uint64_t>();
  const int64_t kw = doc["engine"].value("keyword_count", 1);
  const uint64_t keywords = static_cast<uint64_t>(std::clamp<int64_t>(kw, 1, kVok5MaxKeywords));
  json m;
  m["blob_bytes"] = file.n;
  m["instance_bytes"] = sizeof(dorn_v2_module);
  m["scratch_bytes"] = scratch;
  m["dispatcher_record_bytes"] = kDispatcherRecordBytes;
  m["feature_state_bytes"] = sizeof(Vok_feature);
  m["keyword_arrays_bytes"] = 6 * 4 * keywords;
  m["allocated_bytes"] = kDispatcherRecordBytes + sizeof(Vok_feature) + 6 * 4 * keywords + scratch;
  doc["memory"] = m;
}

}  // namespace

json inspect_model(const uint8_t* data, size_t size, const std::string& name, const Options& opt) {
  json doc;
  const Bytes file{data, data ? size : 0};
  doc["file"] = {{"name", printable(name)}, {"bytes", file.n}};
  json c;
  ContainerHeader h{};
  if (file.n < sizeof h) {
    c["truncated"] = true;
    doc["container"] = c;
    doc["verdict"] = verdict(file, opt);
    return doc;
  }
  memcpy(&h, file.p, sizeof h);
  c["magic"] = printable(file.p, 4);
  c["magic_value"] = hex32(h.magic);
  const char* gen = h.magic == kMagicVok5 ? "VOK5" : h.magic == kMagicVok4 ? "VOK4" : h.magic == kMagicLyr3 ? "LYR3" : "unknown";
  c["generation"] = gen;
  c["version"] = h.version;
  c["model_size"] = h.model_size;
  c["size_matches"] = h.model_size == file.n;
  doc["container"] = c;
  doc["verdict"] = verdict(file, opt);

  if (h.magic == kMagicVok5) {
    doc["engine"] = vok5_engine(file);
    add_network<RevisionCurrent>(doc, file, kVok5NetworkOffset, opt, "VOK5MODE");
    add_memory(doc, file);
  } else if (h.magic == kMagicVok4) {
    doc["engine"] = vok4_engine(file);
    add_network<RevisionV2P1>(doc, file, kVok4NetworkOffset, opt, "VOK_MODE");
    add_vok4_bindings(doc);
  } else if (h.magic == kMagicLyr3) {
    doc["engine"] = lyr3_engine(file);
    doc["legacy"] = lyr3_legacy(file);
  }
  return doc;
}

int verdict_status(const json& doc) {
  if (!doc.contains("verdict")) return -1;
  return doc["verdict"].value("status", -1);
}

std::string render_json(const json& doc) {
  return doc.dump(2, ' ', true, json::error_handler_t::replace) + "\n";
}

// ---- Text -------------------------------------------------------------------------------

namespace {

std::string num(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", v.get<double>());
    return buf;
  }
  return v.dump();
}

std::string list(const json& a, const char* sep = ", ") {
  std::string s;
  for (size_t i = 0; i < a.size(); ++i) s += (i ? sep : "") + num(a[i]);
  return s;
}

std::string words(const json& a) { return a.empty() ? "-" : list(a, " "); }

void line(std::string& out, const std::string& s) { out += s + "\n"; }

}  // namespace

std::string render_text(const json& doc) {
  std::string o;
  const json& f = doc["file"];
  line(o, "file: " + f["name"].get<std::string>() + " (" + num(f["bytes"]) + " bytes)");
  const json& c = doc["container"];
  if (c.value("truncated", false)) {
    line(o, "container: truncated (a model starts with a 16-byte header)");
  } else {
    std::string gen = c["generation"].get<std::string>();
    std::string what = gen == "VOK5"   ? "newest engine"
                       : gen == "VOK4" ? "graph-model engine"
                       : gen == "LYR3" ? "legacy engine"
                                       : "not a model generation";
    line(o, "container: " + gen + " (" + what + "), magic \"" + c["magic"].get<std::string>() + "\" " +
                c["magic_value"].get<std::string>() + ", version " + num(c["version"]) + ", model size " +
                num(c["model_size"]) + (c["size_matches"].get<bool>() ? " (matches the file)" : " (file differs)"));
  }
  const json& v = doc["verdict"];
  std::string vs = "verdict: " + v["meaning"].get<std::string>();
  if (v["status"].get<int>() >= 0) vs += " (status " + num(v["status"]) + ")";
  line(o, vs);
  if (v.contains("reason")) line(o, "  reason: " + v["reason"].get<std::string>());

  if (doc.contains("engine")) {
    const json& e = doc["engine"];
    std::string head = "engine record: " + e["record"].get<std::string>();
    if (e.contains("record_size")) head += ", size word " + num(e["record_size"]);
    if (e.value("truncated", false)) head += " (truncated)";
    line(o, head);
    if (e.contains("keyword_count")) {
      line(o, "  keyword count: " + num(e["keyword_count"]));
      line(o, "  keyword frames: " + num(e["keyword_frames"]));
      line(o, "  detection disabled: " + num(e["detection_disabled"]));
      for (const json& k : e["keywords"]) {
        const json& ls = k["level_scores"];
        line(o, "  keyword " + num(k["keyword"]) + ": anchors " + list(k["anchors"]) +
                    " (levels 24, 49, 74); level 24 -> " + num(ls["24"]) + ", 49 -> " + num(ls["49"]) +
                    ", 74 -> " + num(ls["74"]) + ", 75 -> " + num(ls["75"]));
      }
    }
    if (e.contains("level_table")) {
      line(o, "  level: " + num(e["level"]));
      if (e.contains("position_scale"))
        line(o, "  position: scale " + num(e["position_scale"]) + ", start offset " + num(e["start_offset"]) +
                    ", end offset " + num(e["end_offset"]) + ", end extra " + num(e["end_extra"]));
      if (e.contains("mfcc"))
        line(o, "  mfcc: mode " + num(e["mfcc"]["mode"]) + ", silence threshold " +
                    num(e["mfcc"]["silence_threshold"]) + "; block fill " + num(e["block_fill"]) +
                    ", frames in batch " + num(e["frames_in_batch"]));
      const json& t = e["level_table"];
      for (size_t i = 0; i < t.size(); i += 10) {
        char buf[48];
        snprintf(buf, sizeof buf, "%2zu-%2zu", i, std::min(i + 9, t.size() - 1));
        json row = json::array();
        for (size_t j = i; j < i + 10 && j < t.size(); ++j) row.push_back(t[j]);
        line(o, std::string("  level table ") + buf + ": " + list(row, " "));
      }
    }
    if (e.contains("bindings")) {
      const json& b = e["bindings"];
      line(o, "  threshold at the level: " + num(b["threshold"]) +
                  (b["level_table_ascending"].get<bool>() ? "" : " (level table not ascending)"));
      const json& p = b["pcm"];
      if (p.is_object())
        line(o, "  pcm: tensor #" + num(p["tensor"]) + ", " + num(p["samples_per_frame"]) + " samples per frame, " +
                    p["type"].get<std::string>() + (p["usable"].get<bool>() ? "" : " (not 16-bit: refused at init)"));
      else
        line(o, "  pcm: " + num(p));
      if (b.contains("info")) line(o, "  model information: tensor #" + num(b["info"]["tensor"]));
      if (b.contains("hmm_layer"))
        line(o, "  decoder: " + (b["hmm_layer"].is_number() ? "HmmOP layer #" + num(b["hmm_layer"]) : num(b["hmm_layer"])));
    }
    if (e.contains("note")) line(o, "  " + e["note"].get<std::string>());
  }

  if (doc.contains("network")) {
    const json& n = doc["network"];
    const json& h = n["header"];
    line(o, "network: revision " + n["revision"].get<std::string>() + ", at offset " + num(n["offset"]) + ", " +
                num(h["size"]) + " bytes");
    line(o, "  start code " + h["start_code"].get<std::string>() + (h["start_code_ok"].get<bool>() ? " ('net0')" : " (not 'net0')") +
                ", version " + num(h["version"]));
    line(o, "  flags " + num(h["flags"]) + " (" + words(h["flag_words"]) + ")");
    line(o, "  planning mode " + num(h["planning_mode"]) + " (" + h["planning_mode_name"].get<std::string>() + ")");
    if (h.contains("stored_scratch_bytes")) line(o, "  stored scratch bytes " + num(h["stored_scratch_bytes"]));
    if (h.contains("work_region_bytes")) line(o, "  work region bytes " + num(h["work_region_bytes"]));
    line(o, "  scratch bytes needed " + num(h["scratch_bytes_needed"]));
    const json& load = n["load"];
    if (load.is_object()) {
      if (!load["ok"].get<bool>())
        line(o, "  load: refused: " + load.value("reason", std::string("unknown")));
    }
    if (n.contains("plan")) {
      const json& p = n["plan"];
      if (p.contains("status")) {
        std::string s = "  planner: ";
        s += p["complete"].get<bool>() ? "plans with " + num(p["scratch_bytes"]) + " bytes"
                                       : "does not plan with " + num(p["scratch_bytes"]) + " bytes (status " +
                                             num(p["status"]) + ")";
        s += "; tensor buffers end at byte " + num(p["tensor_bytes_end"]);
        if (p.contains("least_scratch_bytes")) s += "; least that plans " + num(p["least_scratch_bytes"]);
        line(o, s);
      } else if (p.contains("note")) {
        line(o, "  planner: " + p["note"].get<std::string>());
      }
    }
    if (n.contains("weights")) {
      const json& w = n["weights"];
      line(o, "  weights: " + num(w["count"]) + " in " + num(w["tensors"]) + " tensors; multiply-adds per pass " +
                  num(w["multiply_adds_per_pass"]) + " (estimate)");
    }
    if (n.contains("inputs"))
      line(o, "  inputs: " + (n["inputs"].empty() ? std::string("-") : list(n["inputs"], " ")) +
                  "; outputs: " + (n["outputs"].empty() ? std::string("-") : list(n["outputs"], " ")));
    if (n.contains("tensors")) {
      line(o, "  tensors (" + std::to_string(n["tensors"].size()) + "):");
      for (const json& t : n["tensors"]) {
        std::string s = "    #" + num(t["index"]);
        if (t.contains("name")) s += " \"" + t["name"].get<std::string>() + "\"";
        s += " [" + list(t["shape"]) + "] " + t["type"].get<std::string>() + ", " + num(t["bytes"]) + " bytes, " +
             t["storage"].get<std::string>();
        if (t.contains("offset")) s += " at " + num(t["offset"]);
        s += ", flags " + words(t["flag_words"]);
        if (t.contains("strides")) s += ", strides [" + list(t["strides"]) + "]";
        if (t.contains("shape_after_init")) s += ", init sets [" + list(t["shape_after_init"]) + "]";
        if (t.contains("values")) {
          const json& v = t["values"];
          s += v["min"].is_null() ? ", no finite values" : ", values " + num(v["min"]) + " to " + num(v["max"]);
          if (v["nan"].get<uint64_t>() > 0) s += ", " + num(v["nan"]) + " NaN";
          if (v["inf"].get<uint64_t>() > 0) s += ", " + num(v["inf"]) + " infinite";
        }
        line(o, s);
      }
    }
    if (n.contains("layers")) {
      line(o, "  layers (" + std::to_string(n["layers"].size()) + "):");
      for (const json& l : n["layers"]) {
        std::string s = "    #" + num(l["index"]) + " " + l["type"].get<std::string>() + " (" + num(l["type_id"]);
        if (l.contains("type_word")) s += ", word " + l["type_word"].get<std::string>();
        s += ")";
        if (l.contains("name")) s += " \"" + l["name"].get<std::string>() + "\"";
        s += ", " + num(l["record_bytes"]) + " bytes, flags " + words(l["flag_words"]) + ", in [" +
             list(l["inputs"]) + "] out [" + list(l["outputs"]) + "]";
        for (const auto& [k, val] : l["params"].items()) s += ", " + k + " " + num(val);
        line(o, s);
        if (l.contains("fst")) o += fstpack::render_block(l["fst"], "      ");
      }
    }
  }
  if (doc.contains("legacy")) {
    const json& n = doc["legacy"];
    auto shape = [&](const json& t) {
      return "[" + list(t["shape"]) + "] x" + num(t["elem_size"]) + " at " + num(t["offset"]);
    };
    if (n.contains("input")) line(o, "input tensor: " + shape(n["input"]));
    if (n.contains("layers")) {
      line(o, "legacy network: at offset " + num(n["network_offset"]) + ", " +
                  std::to_string(n["layers"].size()) + " layers:");
      for (const json& l : n["layers"]) {
        std::string s = "    #" + num(l["index"]) + " " + l["type"].get<std::string>() + " (" + num(l["type_id"]) +
                        ") at " + num(l["offset"]);
        for (const auto& [k, val] : l["params"].items()) s += ", " + k + " " + num(val);
        std::string t;
        for (const json& x : l["tensors"]) t += (t.empty() ? "" : ", ") + shape(x);
        line(o, s + "; tensors " + t);
      }
    }
    if (n.contains("smm")) {
      const json& m = n["smm"];
      line(o, "smm: at offset " + num(m["offset"]) + ", " + num(m["bytes"]) + " bytes, W " + num(m["ring_len"]) +
                  ", K " + num(m["max_duration"]) + ", min duration " + num(m["min_duration"]) + ", units " +
                  num(m["units"]) + ", finals " + num(m["finals"]) + ", threshold " + num(m["threshold"]) +
                  ", hold frames " + num(m["hold_frames"]));
    }
    if (!n["load"].value("ok", false)) line(o, "  load: refused: " + n["load"].value("reason", std::string("unknown")));
  }
  if (doc.contains("footer")) {
    const json& f2 = doc["footer"];
    std::string s = "footer: ";
    s += f2.contains("found") ? "\"" + f2["found"].get<std::string>() + "\"" : std::string("none");
    s += " (expected \"" + f2["expected"].get<std::string>() + "\")";
    if (f2.contains("bytes_after_network")) s += ", " + num(f2["bytes_after_network"]) + " bytes after the network";
    line(o, s);
  }
  if (doc.contains("memory")) {
    const json& m = doc["memory"];
    line(o, "memory: blob " + num(m["blob_bytes"]) + " bytes (host, writable), instance " + num(m["instance_bytes"]) +
                " bytes (host); the module allocates " + num(m["allocated_bytes"]) + " bytes: scratch " +
                num(m["scratch_bytes"]) + ", dispatcher record " + num(m["dispatcher_record_bytes"]) +
                ", feature state " + num(m["feature_state_bytes"]) + ", keyword arrays " +
                num(m["keyword_arrays_bytes"]));
  }
  if (doc.contains("info")) {
    const json& i = doc["info"];
    line(o, "model information (" + num(i["bytes"]) + " bytes" + (i.contains("json") ? "" : ", not valid JSON") +
                "): " + i["text"].get<std::string>());
  }
  return o;
}

}  // namespace vokinspect
