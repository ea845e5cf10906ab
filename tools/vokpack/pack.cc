// The model packer: reads the description, resolves tensors (stored from .npy files, inline
// values or zeros; planned otherwise), checks each layer's inputs, parameters and shapes in
// order, builds the records with the families' own constructors through the model builder
// (which also sizes the scratch buffer; the types without parameters come from the family
// tables, built by type id), wraps the network in a VOK5 container and asks the module
// whether it accepts the result.
#include "pack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "engines/vok5/vok5.h"
#include "decoder_records.h"
#include "model_builder.h"
#include "npy.h"
#include "platform/log.h"
#include "quill/core/tensor.h"
#include "quill/layers/families.h"
#include "vok/vok_stage2.h"

namespace vokpack {
namespace {

using json = nlohmann::ordered_json;
using Shape = std::vector<int32_t>;

constexpr int32_t kFeatureBands = 40;     // one mel vector per frame
constexpr size_t kMaxInfoBytes = 512;     // what the dispatcher lets a host read

// Throws instead of returning a status, so a failed check anywhere below leaves the whole pack at
// once. Being noreturn, it may also end a branch that would otherwise have to produce a value.
[[noreturn]] void fail(const std::string& msg) { throw PackError(msg); }

std::string shape_text(const Shape& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// The running product is 64-bit because checked extents can multiply past an int32_t: two extents
// of 2^20 already give 2^40. An empty shape counts as one element, the loop never touching n.
int64_t elements(const Shape& s) {
  int64_t n = 1;
  for (int32_t d : s) n *= d;
  return n;
}

// One row per element type a description may name. Tensors hold pointers into kTypes, so two
// tensors have the same type exactly when their pointers are equal; read_tensor and concat_layer
// compare them that way. A TypeInfo made anywhere else would break those comparisons.
struct TypeInfo {
  const char* name;
  int32_t code;
  uint32_t bytes;
};
constexpr TypeInfo kTypes[] = {{"float32", DATATYPE_FLOAT32, 4}, {"uint8", DATATYPE_UINT8, 1},
                               {"int8", DATATYPE_INT8, 1},       {"int16", DATATYPE_INT16, 2},
                               {"int32", DATATYPE_INT32, 4},     {"int64", DATATYPE_INT64, 8}};

// Returns null for an unknown name; the caller words the error, because it knows which field held
// the name.
const TypeInfo* type_by_name(const std::string& n) {
  for (const TypeInfo& t : kTypes)
    if (n == t.name) return &t;
  return nullptr;
}
// The match is on the runtime's type code and null means the code has no row. Callers that
// dereference the result directly pass codes that are in the table.
const TypeInfo* type_by_code(int32_t c) {
  for (const TypeInfo& t : kTypes)
    if (c == t.code) return &t;
  return nullptr;
}

// Where an error is: "tensor 'w1'", "layer 3 'fc1' (InnerProduct)", "the description".
struct Where {
  std::string what;
  [[noreturn]] void fail(const std::string& field, const std::string& msg) const {
    // The qualified name is needed: inside Where, a plain fail would find this two-argument
    // method. The text comes out as, for example, "layer 3 'fc1' (InnerProduct), field 'kernel':
    // missing".
    vokpack::fail(what + ", field '" + field + "': " + msg);
  }
};

// Field access with type checks and a list of the fields that were read, so that unknown
// (misspelt) fields are reported instead of silently ignored.
class Fields {
 public:
  // Keeps a reference to the JSON object and not a copy, so the object must outlive this reader.
  // The check in the body makes the later contains and items calls meaningful, since the other
  // methods assume an object.
  Fields(const json& obj, Where where) : obj_(obj), where_(std::move(where)) {
    if (!obj_.is_object()) vokpack::fail(where_.what + ": expected a JSON object");
  }
  // Asking about a field marks it as known even when it is absent. That does no harm, as finish
  // walks only the fields that are present, and it means an optional field counts as known once a
  // layer has looked for it.
  bool has(const std::string& k) {
    seen_.insert(k);
    return obj_.contains(k);
  }
  const json& raw(const std::string& k) {
    seen_.insert(k);
    // The test comes before the lookup because indexing a const JSON object with a key it lacks is
    // undefined in nlohmann::json; it does not insert or throw.
    if (!obj_.contains(k)) where_.fail(k, "missing");
    return obj_[k];
  }
  std::string str(const std::string& k) {
    const json& v = raw(k);
    if (!v.is_string()) where_.fail(k, "expected a string, found " + v.dump());
    return v.get<std::string>();
  }
  std::string str(const std::string& k, const std::string& dflt) { return has(k) ? str(k) : dflt; }
  int64_t integer(const std::string& k) {
    const json& v = raw(k);
    // Tests how the number was written and not just its value: 3 passes, while 3.0 is a
    // floating-point number to the JSON parser and is refused.
    if (!v.is_number_integer()) where_.fail(k, "expected an integer, found " + v.dump());
    return v.get<int64_t>();
  }
  int64_t integer(const std::string& k, int64_t dflt) { return has(k) ? integer(k) : dflt; }
  int32_t i32(const std::string& k, int64_t lo, int64_t hi) {
    const int64_t v = integer(k);
    // The range test runs on the 64-bit value, before the cast, so a number too large for int32_t
    // is reported and not wrapped. It relies on callers giving bounds that themselves fit int32_t.
    if (v < lo || v > hi) where_.fail(k, std::to_string(v) + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int32_t>(v);
  }
  // The default is returned as it is, without the range test, so a caller has to choose one that
  // its own limits would accept.
  int32_t i32(const std::string& k, int64_t lo, int64_t hi, int32_t dflt) { return has(k) ? i32(k, lo, hi) : dflt; }
  double number(const std::string& k) {
    const json& v = raw(k);
    if (!v.is_number()) where_.fail(k, "expected a number, found " + v.dump());
    return v.get<double>();
  }
  double number(const std::string& k, double dflt) { return has(k) ? number(k) : dflt; }
  bool boolean(const std::string& k, bool dflt) {
    if (!has(k)) return dflt;
    const json& v = obj_[k];
    if (!v.is_boolean()) where_.fail(k, "expected true or false, found " + v.dump());
    return v.get<bool>();
  }
  std::vector<std::string> names(const std::string& k) {
    const json& v = raw(k);
    // A bare string is shorthand for a list of one, so "outputs": "y" and "outputs": ["y"] read
    // the same.
    if (v.is_string()) return {v.get<std::string>()};
    if (!v.is_array()) where_.fail(k, "expected a list of tensor names");
    std::vector<std::string> out;
    for (const json& e : v) {
      if (!e.is_string()) where_.fail(k, "expected tensor names, found " + e.dump());
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  Shape shape(const std::string& k) {
    const json& v = raw(k);
    // An empty list is refused here, so a shape read from a description has at least one axis and
    // code may call back() on it.
    if (!v.is_array() || v.empty() || v.size() > static_cast<size_t>(MAX_NDIM))
      where_.fail(k, "expected a list of 1 to 5 dimensions, found " + v.dump());
    Shape s;
    for (const json& d : v) {
      if (!d.is_number_integer() || d.get<int64_t>() < 1 || d.get<int64_t>() > (1 << 24))
        where_.fail(k, "dimensions are integers from 1 to 16777216, found " + d.dump());
      s.push_back(static_cast<int32_t>(d.get<int64_t>()));
    }
    // A second limit, on the product. [4096, 4095] holds 16773120 elements and passes; [4096,
    // 4096] holds 16777216 and fails, although each extent alone is far below the limit of the
    // loop above.
    if (elements(s) >= (int64_t{1} << 24)) where_.fail(k, shape_text(s) + " has more than 16777215 elements");
    return s;
  }
  // A list of `lo_count` to `hi_count` integers from `lo` to `hi`.
  std::vector<int32_t> ints(const std::string& k, size_t lo_count, size_t hi_count, int64_t lo, int64_t hi) {
    // This overload and the next both take four numbers after the key, and the argument types
    // alone decide between them. That is why several callers spell out size_t{1} or int64_t{...}:
    // with plain ints the call could become ambiguous or pick the other meaning.
    const json& v = raw(k);
    if (!v.is_array() || v.size() < lo_count || v.size() > hi_count)
      where_.fail(k, "expected a list of " + std::to_string(lo_count) + (lo_count == hi_count ? "" : " to " + std::to_string(hi_count)) +
                         " integers, found " + v.dump());
    std::vector<int32_t> out;
    for (const json& e : v) {
      if (!e.is_number_integer() || e.get<int64_t>() < lo || e.get<int64_t>() > hi)
        where_.fail(k, "expected integers from " + std::to_string(lo) + " to " + std::to_string(hi) + ", found " + e.dump());
      out.push_back(static_cast<int32_t>(e.get<int64_t>()));
    }
    return out;
  }
  // The same list when given, else `count` copies of `dflt`.
  std::vector<int32_t> ints(const std::string& k, size_t count, int64_t lo, int64_t hi, int32_t dflt) {
    // A given list must have exactly count entries. The default fills the same length, so callers
    // can index the result by axis without asking which case applied.
    return has(k) ? ints(k, count, count, lo, hi) : std::vector<int32_t>(count, dflt);
  }
  // Reports fields the packer does not know.
  void finish() const {
    // Must come after the last read, because a field that nobody has asked for yet looks the same
    // as a misspelt one. For layers this means after the family function has run.
    for (const auto& [k, v] : obj_.items())
      if (!seen_.count(k)) where_.fail(k, "unknown field");
  }
  const Where& where() const { return where_; }

 private:
  const json& obj_;
  Where where_;
  std::set<std::string> seen_;
};

// A tensor from its entry in the description to its place in the network. It is either stored,
// with bytes or zeros in the model, or planned, with a buffer assigned by the builder and exactly
// one layer as its producer. An output that is not listed gets an entry when its layer is read,
// and a layer's helper buffers get theirs in read_layer.
struct TensorDef {
  std::string name;
  std::optional<Shape> shape;  // planned tensors may leave it to their producer
  const TypeInfo* type = nullptr;
  bool stored = false;
  std::vector<uint8_t> data;  // stored bytes (empty: zeros)
  uint32_t flags = 0;
  int producer = -1;          // layer writing it
  // Set once a layer names the tensor as input. It only feeds the warnings about unused tensors
  // and unread outputs, so helper tensors set it themselves to stay out of them.
  bool read = false;
  // Holds -1 until the build loop stores the builder's index here. The value -2 marks the network
  // input while the layers are being read, and the build loop overwrites it as well.
  int index = -1;             // in the built network
  Where where;
  // Quantisation parameters of an integer tensor (what Dequantize reads): value =
  // (code - zero) * step_size / 2^step_size_q.
  bool quantised = false;
  int32_t step_size = 1, step_size_q = 0, zero = 0;
};

// The state shared while one description is read: the tensor list, the name index over it and the
// warnings collected so far. Tensors are appended and not removed, so a position in by_name stays
// right for good.
struct Context {
  std::vector<TensorDef> tensors;
  std::map<std::string, size_t> by_name;
  std::string base_dir;
  std::vector<std::string> warnings;

  // The pointer leads into a vector that grows, so the next push_back to tensors may leave it
  // dangling. Code that adds a tensor has to look up again, or take the address of back(),
  // afterwards.
  TensorDef* find(const std::string& n) {
    auto it = by_name.find(n);
    return it == by_name.end() ? nullptr : &tensors[it->second];
  }
};

// Turns a JSON list into the raw little-endian elements of a tensor. The count has to match
// exactly: nothing is repeated or padded, so a shape of [2, 3] needs six values.
std::vector<uint8_t> values_bytes(const json& v, const TypeInfo& t, int64_t count, const Where& w) {
  if (!v.is_array()) w.fail("values", "expected a list of numbers");
  if (static_cast<int64_t>(v.size()) != count)
    w.fail("values", std::to_string(v.size()) + " values for a shape of " + std::to_string(count) + " elements");
  std::vector<uint8_t> out(static_cast<size_t>(count) * t.bytes);
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_number()) w.fail("values", "value " + std::to_string(i) + " is not a number: " + v[i].dump());
    const double d = v[i].get<double>();
    if (t.code == DATATYPE_FLOAT32) {
      const float f = static_cast<float>(d);
      memcpy(&out[i * 4], &f, 4);
    } else {
      // Integer types refuse a fraction and do not round it: 2.0 is accepted for int8, 2.5 is not.
      if (d != std::floor(d)) w.fail("values", "value " + std::to_string(i) + " is not an integer for " + t.name);
      const int64_t x = static_cast<int64_t>(d);
      // The limits follow the element type, and int64 shares the int32 limits through the last
      // branch, so an inline int64 value must also fit 32 bits.
      const int64_t lo = t.code == DATATYPE_UINT8 ? 0 : t.code == DATATYPE_INT8 ? -128 : t.code == DATATYPE_INT16 ? -32768 : INT32_MIN;
      const int64_t hi = t.code == DATATYPE_UINT8 ? 255 : t.code == DATATYPE_INT8 ? 127 : t.code == DATATYPE_INT16 ? 32767 : INT32_MAX;
      if (x < lo || x > hi) w.fail("values", "value " + std::to_string(i) + " does not fit " + t.name);
      // Copies the low bytes of the 64-bit value, which come first in memory on a little-endian
      // host. For int8, -1 is held as eight bytes of FF and the one byte copied is FF, the right
      // code; the range test above is what makes dropping the others lossless.
      memcpy(&out[i * t.bytes], &x, t.bytes);  // little-endian host
    }
  }
  return out;
}

// Reads one entry of the "tensors" list and appends it to the context. The steps depend on each
// other: the type is settled before inline values are converted, a .npy file may supply both type
// and shape, and the entry is registered only when all its fields have passed.
void read_tensor(Context& cx, const json& j, size_t position) {
  std::string label = "tensor " + std::to_string(position);
  // The name is looked at before the Fields checks so that even an error about this entry's own
  // structure can say which tensor it concerns.
  if (j.is_object() && j.contains("name") && j["name"].is_string()) label += " '" + j["name"].get<std::string>() + "'";
  Fields f(j, Where{label});
  TensorDef t;
  t.where = f.where();
  t.name = f.str("name");
  if (t.name.empty()) f.where().fail("name", "must not be empty");
  if (cx.by_name.count(t.name)) f.where().fail("name", "a tensor named '" + t.name + "' is already defined");
  if (f.has("shape")) t.shape = f.shape("shape");
  if (f.has("type")) {
    const std::string tn = f.str("type");
    t.type = type_by_name(tn);
    if (!t.type) f.where().fail("type", "unknown element type '" + tn + "' (float32, uint8, int8, int16, int32, int64)");
  }
  int sources = 0;
  if (f.has("data")) {
    ++sources;
    std::filesystem::path p = f.str("data");
    // Relative paths are taken from the directory of the description that pack_file passes in, not
    // from the working directory, so the result does not depend on where the tool is started.
    if (p.is_relative()) p = std::filesystem::path(cx.base_dir) / p;
    voknpy::Array a;
    try {
      a = voknpy::read_npy(p.string());
    } catch (const voknpy::NpyError& e) {
      f.where().fail("data", e.what());
    }
    const TypeInfo* nt = a.dtype == voknpy::Dtype::kFloat32 ? type_by_code(DATATYPE_FLOAT32)
                         : a.dtype == voknpy::Dtype::kInt16 ? type_by_code(DATATYPE_INT16)
                                                             : type_by_code(DATATYPE_INT32);
    // Declaring a type next to a file is a check and not a conversion: an int16 file with "type":
    // "float32" is refused. Without a declaration the file decides.
    if (t.type && t.type != nt)
      f.where().fail("data", p.string() + " holds " + voknpy::dtype_name(a.dtype) + " but the tensor is declared " +
                                 t.type->name);
    t.type = nt;
    Shape s;
    for (int64_t d : a.shape) {
      if (d < 1 || d > (1 << 24)) f.where().fail("data", p.string() + " has an empty or huge dimension");
      s.push_back(static_cast<int32_t>(d));
    }
    // The packer works with shapes of at least one axis, so a file with shape () becomes [1].
    if (s.empty()) s = {1};  // a scalar
    if (s.size() > static_cast<size_t>(MAX_NDIM)) f.where().fail("data", p.string() + " has more than 5 dimensions");
    // The order of the extents counts, not just the total: a file of [40, 128] does not satisfy a
    // declared [128, 40], though both hold 5120 elements.
    if (t.shape && *t.shape != s)
      f.where().fail("data", p.string() + " has shape " + shape_text(s) + " but the tensor is declared " +
                                 shape_text(*t.shape));
    t.shape = s;
    t.data = std::move(a.data);
    t.stored = true;
  }
  // The default has to wait until the file has been read. Set any earlier, it would count as a
  // declared type and an int16 file without a "type" field would be refused. Values and fills
  // below need the type, so it cannot come later either.
  if (!t.type) t.type = type_by_code(DATATYPE_FLOAT32);
  if (f.has("values")) {
    ++sources;
    if (!t.shape) f.where().fail("shape", "needed with inline values");
    t.data = values_bytes(f.raw("values"), *t.type, elements(*t.shape), f.where());
    t.stored = true;
  }
  if (f.has("fill")) {
    ++sources;
    // Inline values and fills carry no shape of their own, so the entry must give one; a .npy file
    // brings its own.
    if (!t.shape) f.where().fail("shape", "needed with a fill value");
    const double v = f.number("fill");
    // The fill is expanded to a full list and sent through values_bytes, so it gets the same
    // checks as inline values: filling an int8 tensor with 300 or 0.5 fails there. The label gains
    // "(fill)" because that function reports the field as 'values'.
    json arr = json::array();
    for (int64_t i = 0; i < elements(*t.shape); ++i) arr.push_back(v);
    t.data = values_bytes(arr, *t.type, elements(*t.shape), Where{f.where().what + " (fill)"});
    t.stored = true;
  }
  // Counting the sources shows a conflict that would otherwise go unnoticed, since each block
  // simply replaces the bytes of the one before.
  if (sources > 1) f.where().fail("data", "give only one of 'data', 'values' and 'fill'");
  // A NaN or infinite weight makes every score NaN: the model would load and never detect.
  if (t.stored && t.type->code == DATATYPE_FLOAT32) {
    const size_t n = t.data.size() / sizeof(float);
    for (size_t i = 0; i < n; ++i) {
      float v;
      // The elements lie in a byte vector, so they are copied out to a float instead of being read
      // through a cast pointer.
      memcpy(&v, &t.data[i * sizeof v], sizeof v);
      if (!std::isfinite(v)) {
        const char* field = f.has("data") ? "data" : f.has("values") ? "values" : "fill";
        f.where().fail(field, std::string("holds ") + (std::isnan(v) ? "NaN" : "an infinite value") +
                                  " at element " + std::to_string(i) + " of " + std::to_string(n) +
                                  "; a model with it would never detect anything");
      }
    }
  }
  // Any one of the three fields marks the tensor as quantised, and the other two then take the
  // defaults 1, 0 and 0. The mark sends the tensor through quantised_tensor when the network is
  // built, and makes pack_vok4 refuse it.
  if (f.has("step_size") || f.has("step_size_q") || f.has("zero")) {
    t.quantised = true;
    t.step_size = f.i32("step_size", INT32_MIN, INT32_MAX, 1);
    t.step_size_q = f.i32("step_size_q", 0, 126, 0);
    t.zero = f.i32("zero", -32768, 32767, 0);
  }
  if (f.boolean("persistent", false)) t.flags |= TENSOR_FLAG_PERSISTENT;
  if (f.boolean("align128", false)) t.flags |= TENSOR_FLAG_ALIGN_128 | TENSOR_FLAG_MOVABLE_DATA;
  f.finish();
  // The position is recorded before the push, because the move below empties t, including the name
  // used as the key.
  cx.by_name[t.name] = cx.tensors.size();
  cx.tensors.push_back(std::move(t));
}

// ---- Layers ----------------------------------------------------------------------------

struct LayerCtx {
  // What a family function gets to work with. It reads its fields through f, checks the tensors in
  // in, and returns a Built. It must not add tensors to cx, since that could move the ones that in
  // points to; extra buffers are asked for through Built::slots and created by read_layer
  // afterwards.
  Fields& f;
  Context& cx;
  std::vector<TensorDef*> in;
  std::vector<std::string> out_names;
  // Goes into the record's header. read_layer sets the incremental and in-place bits before the
  // family runs, and MatMul adds its own bit before making its record.
  uint32_t flags = 0;
  // The runtime revision of the records (2.1 for VOK4 models).
  vokb::Revision rev = vokb::Revision::kCurrent;
  bool v2p1() const { return rev == vokb::Revision::kV2P1; }
  const Where& where() const { return f.where(); }
  void need_inputs(size_t lo, size_t hi, const char* what) {
    if (in.size() < lo || in.size() > hi) where().fail("inputs", std::string("expects ") + what + ", found " + std::to_string(in.size()));
  }
  void need_float(size_t i, const char* role) {
    if (in[i]->type->code != DATATYPE_FLOAT32)
      where().fail("inputs", std::string(role) + " '" + in[i]->name + "' is " + in[i]->type->name + "; the layer computes in float32");
  }
  void need_stored(size_t i, const char* role) {
    if (!in[i]->stored) where().fail("inputs", std::string(role) + " '" + in[i]->name + "' must be a stored tensor (weights from 'data', 'values' or 'fill')");
  }
  // The shape can be dereferenced without a test because read_layer admits only inputs that have
  // one: stored tensors, the network input, and tensors whose producing layer has already filled
  // it in.
  const Shape& shape(size_t i) const { return *in[i]->shape; }
};

// One position of a layer's input group when the layer needs more than the tensors the
// description names (recurrent gate buffers, column matrices, absent optional tensors).
struct Slot {
  // kGiven refers to an input of the description, kAbsent leaves the position empty, kPlanned asks
  // for a float32 buffer, kZeros for a stored float32 tensor without bytes, which reads as zeros,
  // and kBytes for a stored uint8 tensor.
  enum Kind { kGiven, kAbsent, kPlanned, kZeros, kBytes } kind = kGiven;
  size_t given = 0;     // kGiven: position in the description's inputs
  std::string role;     // kPlanned, kZeros: names the helper tensor ("<layer>.<role>")
  Shape shape;          // kPlanned, kZeros
  uint32_t flags = 0;   // kPlanned: TENSOR_FLAG_PERSISTENT for state kept between frames
  std::vector<uint8_t> bytes;  // kBytes: a stored uint8 tensor of these bytes (a decoder record)
};

// The result of a family function: the finished record, and what the tensor it writes must look
// like. The caller compares the shape with a declared one, or gives it to the output when none was
// declared.
struct Built {
  // Declaring the other constructor removes the implicit default one, which LayerDef needs because
  // it is created before the family function fills it.
  Built() = default;
  Built(std::vector<uint8_t> r, Shape s, bool persistent = false)
      : record(std::move(r)), out_shape(std::move(s)), persistent_output(persistent) {}
  std::vector<uint8_t> record;
  Shape out_shape;
  // True when the layer keeps state in its output. The pack functions turn it into
  // TENSOR_FLAG_PERSISTENT on the output tensor, which read_layer then checks when a later layer
  // asks to work in place.
  bool persistent_output = false;
  int32_t out_type = DATATYPE_FLOAT32;
  std::vector<Slot> slots;  // empty: the described inputs, in order
};

Slot given(size_t i) { return Slot{Slot::kGiven, i, "", {}, 0, {}}; }
Slot absent() { return Slot{Slot::kAbsent, 0, "", {}, 0, {}}; }
Slot helper(const std::string& role, Shape s, uint32_t flags = 0) {
  return Slot{Slot::kPlanned, 0, role, std::move(s), flags, {}};
}
Slot zeros(const std::string& role, Shape s) { return Slot{Slot::kZeros, 0, role, std::move(s), 0, {}}; }
Slot bytes_slot(const std::string& role, std::vector<uint8_t> b) {
  // The size is taken into a named shape first, since the return statement moves b away.
  const Shape s{static_cast<int32_t>(b.size())};
  return Slot{Slot::kBytes, 0, role, s, 0, std::move(b)};
}

// Common ending for layers with one float32 input whose output has the same shape. The caller
// makes the record, so parameters are read before these input checks run.
Built elementwise(LayerCtx& l, std::vector<uint8_t> rec) {
  l.need_inputs(1, 1, "one input");
  l.need_float(0, "input");
  return {std::move(rec), l.shape(0)};
}

// Softmax and LogSoftmax take the same fields: the axis, and rows gathered into the output.
template <typename New, typename New2>
Built softmax_family(LayerCtx& l, New ctor, New2 ctor_v2p1) {
  l.need_inputs(1, 1, "one input");
  l.need_float(0, "input");
  // The upper bound is the number of axes and not the last axis, so for a [1, 12] input 0, 1 and 2
  // are accepted.
  const int32_t axis = l.f.i32("axis", 0, static_cast<int64_t>(l.shape(0).size()), 1);
  const int32_t rows = l.f.i32("out_rows", 1, 1 << 20, 1);
  Shape s = l.shape(0);
  // Only the first extent changes: with out_rows 50 a [1, 12] input gives a [50, 12] output. Rows
  // gathered over several frames have to survive between them, hence the persistent output when
  // rows is above 1. The revision 2.1 constructor takes one more argument, given as 0.
  if (rows != 1) s[0] = rows;
  return Built{l.v2p1() ? vokb::make_record(ctor_v2p1, l.flags, axis, rows, 0u) : vokb::make_record(ctor, l.flags, axis, rows),
               s, rows > 1};
}

// The types without parameters (the QUILL_PLAIN_LAYER rows of the family tables), by the
// name a description gives them. Their records are bare headers and their output takes the
// input's shape, so each packs as an element-wise layer.
struct PlainType {
  const char* name;
  uint32_t id;
};
// Each QUILL_PLAIN_LAYER row of the included list expands to one name and id pair. A type added
// there appears in this table, and through the loops in families and families_v2p1 in both
// revisions, without a change here.
constexpr PlainType kPlainTypes[] = {
#define QUILL_PLAIN_LAYER(id, Name, stem, check) {#Name, id},
#include "quill/layers/families.inc"
};

using Family = std::function<Built(LayerCtx&)>;

// The types with parameters, each with its own checks.
std::map<std::string, Family> families_with_parameters() {
  return {
      {"Clip",
       [](LayerCtx& l) {
         // A missing bound is infinite, so giving only "max": 6 clips from above alone. The
         // condition is written as a negated <= so that an unordered comparison would be refused
         // too.
         const double lo = l.f.number("min", -INFINITY), hi = l.f.number("max", INFINITY);
         if (!(lo <= hi)) l.where().fail("min", "min must not exceed max");
         const float a = static_cast<float>(lo), b = static_cast<float>(hi);
         return elementwise(l, l.v2p1() ? vokb::make_record(clip_new_v2p1, l.flags, a, b, 0u)
                                        : vokb::make_record(clip_new, l.flags, a, b));
       }},
      {"HardTanh",
       [](LayerCtx& l) {
         // Both bounds are required and are integers, unlike Clip's optional floating-point ones.
         const int32_t lo = l.f.i32("min", INT32_MIN, INT32_MAX), hi = l.f.i32("max", INT32_MIN, INT32_MAX);
         if (lo > hi) l.where().fail("min", "min must not exceed max");
         return elementwise(l, vokb::make_record(hardtanh_new, l.flags, lo, hi));
       }},
      {"Softmax", [](LayerCtx& l) { return softmax_family(l, softmax_new, softmax_new_v2p1); }},
      {"LogSoftmax", [](LayerCtx& l) { return softmax_family(l, logsoftmax_new, logsoftmax_new_v2p1); }},
      {"Framer",
       [](LayerCtx& l) {
         l.need_inputs(1, 1, "one input (one frame)");
         l.need_float(0, "input");
         const Shape& s = l.shape(0);
         // The second-to-last extent is tested only when there is one: [40] and [1, 40] both pass
         // as a single frame, [2, 40] does not.
         if (s.size() >= 2 && s[s.size() - 2] != 1)
           l.where().fail("inputs", "the input holds one frame: its second-to-last dimension must be 1, found " + shape_text(s));
         const int32_t len = l.f.i32("frame_len", 1, 1 << 16);
         // The shift runs up to the frame length already read, so len has to be read first. At
         // shift = len consecutive windows share no frame.
         const int32_t shift = l.f.i32("shift", 1, len, 1);
         const std::string layout = l.f.str("layout", "rows");
         if (layout != "rows" && layout != "columns") l.where().fail("layout", "'rows' or 'columns', found '" + layout + "'");
         const std::string fill = l.f.str("fill_mode", "when_full");
         uint32_t mode = 0;
         if (fill == "when_full") mode = kFramerFillWhenFull;
         else if (fill == "zero_history") mode = kFramerFillZeroHistory;
         else if (fill == "every_frame") mode = 1;
         else l.where().fail("fill_mode", "'when_full', 'zero_history' or 'every_frame', found '" + fill + "'");
         const int32_t feat = s.back();
         const uint32_t lay = layout == "rows" ? 0u : 1u;
         // For 98 frames of 40 features, 'rows' gives [1, 98, 40] and 'columns' gives [1, 40, 98].
         // A two-axis Conv after the second form finds time on its last axis, which its streaming
         // step requires.
         Shape out = lay == 0 ? Shape{1, len, feat} : Shape{1, feat, len};
         // Revision 2.1 Framers always report from the first full window.
         if (l.v2p1() && mode != kFramerFillWhenFull)
           l.where().fail("fill_mode", "a revision-2.1 Framer (VOK4 model) has only 'when_full'");
         // The window lives in the output between frames: it must keep its buffer.
         return Built{l.v2p1() ? vokb::make_record(framer_new_v2p1, l.flags, len, shift, lay)
                               : vokb::make_record(framer_new, l.flags, len, shift, lay, mode),
                      out, true};
       }},
      {"InnerProduct",
       [](LayerCtx& l) {
         l.need_inputs(3, 3, "three inputs: x, weight [M, K], bias [M]");
         for (size_t i = 0; i < 3; ++i) l.need_float(i, i == 0 ? "input" : i == 1 ? "weight" : "bias");
         l.need_stored(1, "weight");
         l.need_stored(2, "bias");
         const Shape& w = l.shape(1);
         if (w.size() != 2) l.where().fail("inputs", "weight '" + l.in[1]->name + "' must be 2-D [M, K], found " + shape_text(w));
         // The input is compared by element count, so its axes do not matter: a [1, 98, 40] window
         // feeds a weight with K = 3920 without a Reshape in between.
         if (elements(l.shape(0)) != w[1])
           l.where().fail("inputs", "input '" + l.in[0]->name + "' " + shape_text(l.shape(0)) + " has " +
                                        std::to_string(elements(l.shape(0))) + " elements, weight " + shape_text(w) +
                                        " needs K = " + std::to_string(w[1]));
         if (elements(l.shape(2)) != w[0])
           l.where().fail("inputs", "bias '" + l.in[2]->name + "' " + shape_text(l.shape(2)) + " must have M = " +
                                        std::to_string(w[0]) + " elements");
         // With a [128, 40] weight the output is [1, 128], whatever rank the input had.
         return Built{l.v2p1() ? vokb::make_record(ip_new_v2p1, l.flags, 0u) : vokb::make_record(ip_new, l.flags),
                      Shape{1, w[0]}};
       }},
      {"Gemm",
       [](LayerCtx& l) {
         l.need_inputs(3, 3, "three inputs: A, B, C");
         for (size_t i = 0; i < 3; ++i) l.need_float(i, i == 0 ? "A" : i == 1 ? "B" : "C");
         const bool ta = l.f.boolean("trans_a", false), tb = l.f.boolean("trans_b", false);
         // The two scale fields are accepted so that an exported description can keep them, but
         // only with the value 1. Any other value is refused here, because the layer would
         // otherwise give results that differ from the model's.
         if (l.f.number("alpha", 1.0) != 1.0) l.where().fail("alpha", "the runtime does not apply alpha: scale B instead");
         if (l.f.number("beta", 1.0) != 1.0) l.where().fail("beta", "the runtime adds C unscaled: scale C instead");
         const Shape &a = l.shape(0), &b = l.shape(1);
         if (a.size() != 2) l.where().fail("inputs", "A '" + l.in[0]->name + "' must be 2-D, found " + shape_text(a));
         if (b.size() != 2) l.where().fail("inputs", "B '" + l.in[1]->name + "' must be 2-D, found " + shape_text(b));
         // m, k, kb and n are the extents after the transposes. A [2, 3] and B [4, 3] with trans_b
         // give m = 2, k = kb = 3 and n = 4, so the output is [2, 4] and C must hold 8 elements.
         const int32_t m = ta ? a[1] : a[0], k = ta ? a[0] : a[1];
         const int32_t kb = tb ? b[1] : b[0], n = tb ? b[0] : b[1];
         if (k != kb) l.where().fail("inputs", "A " + shape_text(a) + " and B " + shape_text(b) + " disagree on K (" + std::to_string(k) + " and " + std::to_string(kb) + ")");
         if (elements(l.shape(2)) != static_cast<int64_t>(m) * n)
           l.where().fail("inputs", "C '" + l.in[2]->name + "' must have M x N = " + std::to_string(int64_t{m} * n) + " elements (no broadcasting)");
         return Built{vokb::make_record(gemm_new, l.flags, ta ? 1u : 0u, tb ? 1u : 0u, 1.0f, 1.0f), Shape{m, n}};
       }},
      {"MatMul",
       [](LayerCtx& l) {
         l.need_inputs(2, 3, "two or three inputs: A, B and an optional bias");
         for (size_t i = 0; i < l.in.size(); ++i) l.need_float(i, i == 0 ? "A" : i == 1 ? "B" : "bias");
         // The transpose of B travels in the layer flags and not as a constructor argument, so it
         // has to be set before make_record reads them.
         if (l.f.boolean("trans_b", false)) l.flags |= DENSE_FLAG_BIT2;
         const Shape &a = l.shape(0), &b = l.shape(1);
         if (a.size() < 2) l.where().fail("inputs", "A '" + l.in[0]->name + "' must have 2 to 5 dimensions, found " + shape_text(a));
         const bool tb = l.flags & DENSE_FLAG_BIT2;
         const int32_t k = a.back();
         // A 1-D B is treated as a single column: its length is K and the output's last extent
         // becomes 1. With two or more axes the last two are used, swapped under trans_b.
         const int32_t kb = b.size() >= 2 ? (tb ? b.back() : b[b.size() - 2]) : b[0];
         const int32_t n = b.size() >= 2 ? (tb ? b[b.size() - 2] : b.back()) : 1;
         if (k != kb) l.where().fail("inputs", "A " + shape_text(a) + " and B " + shape_text(b) + " disagree on K");
         // A B with more than two axes still passes when A has no batch to pair with it, meaning A
         // has two axes or its third-to-last extent is 1.
         if (b.size() > 2 && a.size() >= 3 && a[a.size() - 3] >= 2)
           l.where().fail("inputs", "batched B is not supported: B must be 2-D");
         // The output keeps A's leading axes and replaces only the last: A [1, 98, 40] with B [40,
         // 64] gives [1, 98, 64], and an optional bias then needs 6272 elements.
         Shape out = a;
         out.back() = n;
         if (l.in.size() == 3 && elements(l.shape(2)) != elements(out))
           l.where().fail("inputs", "bias '" + l.in[2]->name + "' must have " + std::to_string(elements(out)) + " elements (the output's)");
         return Built{vokb::make_record(matmul_new, l.flags), out};
       }},
      {"InputNorm",
       [](LayerCtx& l) {
         l.need_inputs(2, 2, "two inputs: x and the mean");
         l.need_float(0, "input");
         l.need_float(1, "mean");
         l.need_stored(1, "mean");
         const Shape& x = l.shape(0);
         if (x.size() < 2) l.where().fail("inputs", "input '" + l.in[0]->name + "' must be at least 2-D (rows are channels)");
         // The mean is indexed by row, so for an input of [1, 40, 98] it needs at least 40 values.
         // Longer means are accepted.
         if (l.shape(1).size() != 1 || l.shape(1)[0] < x[x.size() - 2])
           l.where().fail("inputs", "mean '" + l.in[1]->name + "' must be 1-D with at least " + std::to_string(x[x.size() - 2]) + " values");
         return Built{l.v2p1() ? vokb::make_record(inputnormalize_new_v2p1, l.flags)
                               : vokb::make_record(inputnormalize_new, l.flags),
                      x};
       }},
  };
}

// ---- Convolution, recurrent and pooling layers ------------------------------------------

// Output extent along one axis: (in + pads - dilation (kernel - 1) - 1) / stride + 1, or 0
// when the dilated kernel is longer than the padded input.
int64_t pooled(int64_t in, int64_t kernel, int64_t stride, int64_t pads, int64_t dilation) {
  // For in = 10, kernel = 3, stride = 2, pads = 2 and dilation = 1 the span is 10 + 2 - 2 - 1 = 9,
  // giving 9 / 2 + 1 = 5. For in = 4, kernel = 3, dilation = 2 and no pads it is -1. That needs
  // its own branch, as integer division rounds -1 / 2 to 0 and would report one position.
  const int64_t span = in + pads - dilation * (kernel - 1) - 1;
  return span < 0 ? 0 : span / stride + 1;
}

// Extent k counted from the innermost (1 where the tensor has fewer dimensions).
int32_t from_end(const Shape& s, size_t k) { return s.size() >= k ? s[s.size() - k] : 1; }

constexpr int64_t kMaxGeometry = 1 << 16;  // kernel extents, strides, dilations, pads
const char* const kAxisNames[3] = {"depth", "height", "width"};

// Checks a convolution of one to three axes and works out its output and its work buffers.
// Geometry is spread over three fixed axes, so one set of formulas serves each rank. As an
// example, x [1, 1, 40, 98] with kernel [3, 5] and M = 64 needs a weight of [64, 1, 3, 5] and
// gives [1, 64, 38, 94].
Built conv_layer(LayerCtx& l) {
  l.need_inputs(3, 3, "three inputs: x, weight [M, KD, KH, KW], bias [M]");
  for (size_t i = 0; i < 3; ++i) l.need_float(i, i == 0 ? "input" : i == 1 ? "weight" : "bias");
  l.need_stored(1, "weight");
  l.need_stored(2, "bias");
  const std::vector<int32_t> kernel = l.f.ints("kernel", 1, 3, 1, kMaxGeometry);
  // The length of "kernel" fixes the number of convolved axes, so it is read first, and each of
  // the other lists must have the same length.
  const size_t axes = kernel.size();
  const std::vector<int32_t> strides = l.f.ints("strides", axes, 1, kMaxGeometry, 1);
  const std::vector<int32_t> dilations = l.f.ints("dilations", axes, 1, kMaxGeometry, 1);
  const std::vector<int32_t> pb = l.f.ints("pads_begin", axes, 0, kMaxGeometry, 0);
  const std::vector<int32_t> pe = l.f.ints("pads_end", axes, 0, kMaxGeometry, 0);
  const int32_t groups = l.f.i32("groups", 1, 32767, 1);
  const bool relu = l.f.boolean("relu", false);
  const bool streaming = l.flags & LAYER_FLAG_INCREMENTAL;
  const Shape &x = l.shape(0), &w = l.shape(1);
  // Entries are depth, height, width; the convolved axes are the last `axes` of them.
  uint32_t k3[3] = {1, 1, 1}, s3[3] = {1, 1, 1}, d3[3] = {1, 1, 1}, b3[3] = {0, 0, 0}, e3[3] = {0, 0, 0};
  for (size_t j = 0; j < axes; ++j) {
    // Right-aligns the description's axes in the three-entry arrays. With two axes, entry 0 goes
    // to height and entry 1 to width, and depth keeps the neutral values set above.
    const size_t a = 3 - axes + j;
    k3[a] = kernel[j], s3[a] = strides[j], d3[a] = dilations[j], b3[a] = pb[j], e3[a] = pe[j];
  }
  const int32_t in3[3] = {from_end(x, 3), from_end(x, 2), from_end(x, 1)};
  int64_t batch = 1;
  // Written as i + 3 < size because size - 3 would wrap round for inputs with fewer than three
  // axes. Only five-axis and four-axis inputs have extents here to multiply.
  for (size_t i = 0; i + 3 < x.size(); ++i) batch *= x[i];
  if (batch != 1) l.where().fail("inputs", "input '" + l.in[0]->name + "' " + shape_text(x) + ": only one batch item is computed (the dimensions before the last three must be 1)");
  const int32_t depth = in3[0];
  // The channels are the third extent from the end, so a [40, 98] input has one channel and
  // accepts only groups = 1.
  if (depth % groups) l.where().fail("groups", std::to_string(groups) + " groups do not divide the " + std::to_string(depth) + " input channels");
  if (axes == 3 && groups != 1) l.where().fail("groups", "a three-axis convolution has no groups");
  if (w.size() != 4) l.where().fail("inputs", "weight '" + l.in[1]->name + "' must be 4-D [M, KD, KH, KW], found " + shape_text(w));
  const int32_t m = w[0];
  if (m % groups) l.where().fail("groups", std::to_string(groups) + " groups do not divide the " + std::to_string(m) + " output channels");
  // The weight's taps: one group's channels (and with one axis the whole height) by the kernel.
  const Shape want_w = axes == 1   ? Shape{m, depth / groups, in3[1], kernel[0]}
                       : axes == 2 ? Shape{m, depth / groups, kernel[0], kernel[1]}
                                   : Shape{m, kernel[0], kernel[1], kernel[2]};
  // The exact comparison settles both the channel count and the kernel. With 8 input channels, 2
  // groups and kernel [3, 3] the weight must be [M, 4, 3, 3].
  if (w != want_w) l.where().fail("inputs", "weight '" + l.in[1]->name + "' is " + shape_text(w) + "; input " + shape_text(x) + " and kernel " + shape_text(Shape(kernel.begin(), kernel.end())) + " need " + shape_text(want_w));
  if (elements(l.shape(2)) != m) l.where().fail("inputs", "bias '" + l.in[2]->name + "' " + shape_text(l.shape(2)) + " must have M = " + std::to_string(m) + " elements");
  int64_t out3[3];
  for (size_t a = 0; a < 3; ++a) {
    // The axes that are not convolved keep kernel, stride and dilation 1: their extent stays.
    out3[a] = pooled(in3[a], k3[a], s3[a], int64_t{b3[a]} + e3[a], d3[a]);
    // Only the convolved axes are tested. The others have kernel, stride and dilation 1 and no
    // pads, so pooled returns their extent unchanged.
    if (a >= 3 - axes && out3[a] < 1)
      l.where().fail("kernel", std::string("the dilated kernel is longer than the padded input along ") + kAxisNames[a] + " (" + std::to_string(in3[a]) + ")");
  }
  const bool one_by_one = std::all_of(k3, k3 + 3, [](uint32_t v) { return v == 1; }) &&
                          std::all_of(s3, s3 + 3, [](uint32_t v) { return v == 1; }) &&
                          std::all_of(d3, d3 + 3, [](uint32_t v) { return v == 1; }) &&
                          std::all_of(b3, b3 + 3, [](uint32_t v) { return v == 0; }) &&
                          std::all_of(e3, e3 + 3, [](uint32_t v) { return v == 0; });
  if (one_by_one && groups > 1) l.where().fail("groups", "a pointwise (1x1) convolution with groups is not computed");
  if (streaming) {
    // The streaming step computes the newest output column from the input's time ring (an
    // incremental Framer's window), one column per call, over the output rows.
    if (axes != 2) l.where().fail("incremental", "the streaming convolution has two axes: give kernel [KH, KW]");
    if (one_by_one) l.where().fail("incremental", "a 1x1 convolution has no streaming step");
    if (b3[2] || e3[2]) l.where().fail("pads_begin", "the streaming convolution reads its time ring without padding: the width pads must be 0");
  }
  Shape out = {1, m};
  // Only the convolved axes follow [1, M], so one axis gives a 3-D output, two give 4-D and three
  // give 5-D. With one axis the height is consumed by the weight and does not appear.
  for (size_t a = 3 - axes; a < 3; ++a) out.push_back(static_cast<int32_t>(out3[a]));
  // positions counts the places the kernel takes and rows leaves out the last axis. For a [38, 94]
  // output they are 3572 and 38; with one axis the second loop does not run and rows stays 1.
  int64_t positions = 1, rows = 1;
  for (size_t a = 3 - axes; a < 3; ++a) positions *= out3[a];
  for (size_t a = 3 - axes; a + 1 < 3; ++a) rows *= out3[a];
  const int64_t taps = int64_t{w[1]} * w[2] * w[3];
  // The helper "col" holds taps by positions, so its size grows with both. 15 taps at 3572
  // positions make 53580 elements. The product is tested in 64 bits before the extents are
  // narrowed for the slots.
  if (taps * positions >= (int64_t{1} << 24)) l.where().fail("kernel", "the column matrix would exceed 16777215 elements");
  Built b{vokb::make_record(conv_new, l.flags, groups, static_cast<int32_t>(axes), k3, s3, d3, b3, e3, relu ? CONV_OPTION_RELU : 0u), out,
          streaming};
  // The slot order is the layer's input order: the three described tensors, then the two work
  // buffers. A streaming convolution also marks its output persistent, as it adds one column per
  // call to those already there.
  b.slots = {given(0), given(1), given(2), helper("col", {static_cast<int32_t>(taps), static_cast<int32_t>(positions)}),
             helper("colbuf", {m, static_cast<int32_t>(rows), 1})};
  return b;
}

Built conv1d_layer(LayerCtx& l) {
  l.need_inputs(3, 3, "three inputs: x [1, C, W], weight [M, C, K], bias [M]");
  for (size_t i = 0; i < 3; ++i) l.need_float(i, i == 0 ? "input" : i == 1 ? "weight" : "bias");
  l.need_stored(1, "weight");
  l.need_stored(2, "bias");
  if (l.flags & LAYER_FLAG_INCREMENTAL) l.where().fail("incremental", "Conv1d has no streaming step (a streaming Conv has)");
  const Shape &x = l.shape(0), &w = l.shape(1);
  if (x.size() != 3 || x[0] != 1) l.where().fail("inputs", "input '" + l.in[0]->name + "' must be [1, C, W], found " + shape_text(x));
  if (w.size() != 3 || w[1] != x[1])
    l.where().fail("inputs", "weight '" + l.in[1]->name + "' must be [M, " + std::to_string(x[1]) + ", K], found " + shape_text(w));
  // The kernel length is already fixed by the weight's last extent. The field is optional, and a
  // given value only serves as a cross-check.
  const int32_t k = l.f.i32("kernel", 1, kMaxGeometry, w[2]);
  if (k != w[2]) l.where().fail("kernel", std::to_string(k) + " taps, but weight '" + l.in[1]->name + "' " + shape_text(w) + " has " + std::to_string(w[2]));
  const uint32_t stride = static_cast<uint32_t>(l.f.i32("stride", 1, kMaxGeometry, 1));
  const uint32_t dilation = static_cast<uint32_t>(l.f.i32("dilation", 1, kMaxGeometry, 1));
  const uint32_t pads[2] = {static_cast<uint32_t>(l.f.i32("pad_begin", 0, kMaxGeometry, 0)),
                            static_cast<uint32_t>(l.f.i32("pad_end", 0, kMaxGeometry, 0))};
  const bool relu = l.f.boolean("relu", false);
  const int32_t m = w[0];
  if (elements(l.shape(2)) != m) l.where().fail("inputs", "bias '" + l.in[2]->name + "' " + shape_text(l.shape(2)) + " must have M = " + std::to_string(m) + " elements");
  // For 100 columns, kernel 3 and dilation 2 this gives 96. With 40 channels the column matrix is
  // then 120 taps by 96 positions, or 11520 elements.
  const int64_t w_out = pooled(x[2], k, stride, int64_t{pads[0]} + pads[1], dilation);
  if (w_out < 1) l.where().fail("kernel", "the dilated kernel is longer than the padded input (" + std::to_string(x[2]) + " columns)");
  const int64_t taps = int64_t{x[1]} * k;
  if (taps * w_out >= (int64_t{1} << 24)) l.where().fail("kernel", "the column matrix would exceed 16777215 elements");
  Built b{vokb::make_record(conv1d_new, l.flags, static_cast<uint32_t>(k), stride, dilation, pads, relu ? CONV_OPTION_RELU : 0u),
          Shape{1, m, static_cast<int32_t>(w_out)}};
  b.slots = {given(0), given(1), given(2), helper("col", {static_cast<int32_t>(taps), static_cast<int32_t>(w_out)}),
             helper("colbuf", {m, static_cast<int32_t>(w_out), 1})};
  return b;
}

// The recurrent layers' described inputs: x, W [G*H, I], R [G*H, H], then optionally the
// biases Wb and Rb (G*H each) and the initial states (H each). Checks them and returns H.
int32_t recurrent_inputs(LayerCtx& l, int32_t gates, size_t states, const char* what) {
  l.need_inputs(3, 5 + states, what);
  if (l.in.size() == 4) l.where().fail("inputs", "give both biases (Wb and Rb) or neither");
  for (size_t i = 0; i < l.in.size(); ++i) {
    static const char* const roles[] = {"input", "W", "R", "Wb", "Rb", "initial h", "initial c"};
    // The role names line up with the input positions. The count check above keeps i within the
    // table: LSTM, with two states, reaches the last of the seven entries.
    l.need_float(i, roles[i]);
    if (i > 0) l.need_stored(i, roles[i]);
  }
  const Shape &wi = l.shape(1), &r = l.shape(2);
  if (wi.size() != 2 || wi[0] % gates)
    l.where().fail("inputs", "W '" + l.in[1]->name + "' must be 2-D [" + std::to_string(gates) + "H, I], found " + shape_text(wi));
  // The hidden size comes from W: a GRU weight of [192, 40] gives H = 192 / 3 = 64 and I = 40, and
  // R must then be exactly [192, 64].
  const int32_t h = wi[0] / gates, i_count = wi[1];
  if (elements(l.shape(0)) != i_count)
    l.where().fail("inputs", "input '" + l.in[0]->name + "' " + shape_text(l.shape(0)) + " has " + std::to_string(elements(l.shape(0))) + " elements, W " + shape_text(wi) + " needs I = " + std::to_string(i_count));
  if (r != Shape{gates * h, h}) l.where().fail("inputs", "R '" + l.in[2]->name + "' must be " + shape_text({gates * h, h}) + ", found " + shape_text(r));
  for (size_t i = 3; i < l.in.size(); ++i) {
    // Positions 3 and 4 are the biases with one value per gate and unit; later positions are
    // states with one value per unit. For the GRU example that is 192 and 64.
    const int64_t n = i < 5 ? int64_t{gates} * h : h;
    if (elements(l.shape(i)) != n) l.where().fail("inputs", "'" + l.in[i]->name + "' " + shape_text(l.shape(i)) + " must have " + std::to_string(n) + " elements");
  }
  const int32_t hidden = l.f.i32("hidden_size", 1, 1 << 16, h);
  // A description may state the hidden size, but only to confirm the value found from W.
  if (hidden != h) l.where().fail("hidden_size", std::to_string(hidden) + ", but W " + shape_text(wi) + " gives " + std::to_string(h));
  return h;
}

Built gru_layer(LayerCtx& l) {
  const int32_t h = recurrent_inputs(l, 3, 1, "x, W [3H, I], R [3H, H], optionally Wb and Rb [3H], then optionally the initial h [H]");
  const bool reset_after = l.f.boolean("reset_after", false);
  const int32_t i_count = l.shape(1)[1];
  const size_t n = l.in.size();
  // The hidden state stays in the output between frames.
  Built b{vokb::make_record(gru_new, l.flags, h, i_count, 0, reset_after ? 1 : 0), Shape{1, 1, h}, true};
  // The layer's order differs from the description's: each bias follows its own weight, so the
  // slots run x, W, Wb, R, Rb, initial h. Missing optional tensors keep their position as absent
  // ones, because the layer finds its inputs by position. The last three are work buffers.
  b.slots = {given(0), given(1), n > 3 ? given(3) : absent(), given(2), n > 4 ? given(4) : absent(), n > 5 ? given(5) : absent(),
             helper("gx", {3 * h}), helper("gh", {3 * h}), helper("shaped", {1})};
  return b;
}

Built lstm_layer(LayerCtx& l) {
  const int32_t h = recurrent_inputs(l, 4, 2, "x, W [4H, I], R [4H, H], optionally Wb and Rb [4H], then optionally the initial h and c [H]");
  // Six inputs would mean an initial h without an initial c. The shared check allows any count
  // from 5 to 7, so this case is refused here.
  if (l.in.size() == 6) l.where().fail("inputs", "give both initial states (h and c) or neither");
  const int32_t i_count = l.shape(1)[1];
  const size_t n = l.in.size();
  Built b{vokb::make_record(lstm_new, l.flags, h, i_count, RNN_LAYOUT_VANILLA), Shape{1, 1, h}, true};
  // The initial c, input 6, goes before the initial h, input 5, the reverse of the description.
  // Without biases Wb is left absent while Rb gets a stored tensor of zeros. The cell state c is a
  // persistent helper because, unlike the hidden state, it has no place in the output to survive
  // between frames.
  b.slots = {given(0), given(1), given(2), n > 3 ? given(3) : absent(), n > 4 ? given(4) : zeros("rb", {4 * h}),
             n > 6 ? given(6) : absent(), n > 5 ? given(5) : absent(), absent(),
             helper("c", {h}, TENSOR_FLAG_PERSISTENT), helper("gx", {4 * h}), helper("gh", {4 * h}), helper("vector", {h}), absent()};
  return b;
}

// MaxPool and AveragePool: the input has num_axes + 2 dimensions [N, C, ...pooled].
Built maxpool_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  l.need_float(0, "input");
  const std::vector<int32_t> kernel = l.f.ints("kernel", 1, 3, 1, kMaxGeometry);
  const size_t axes = kernel.size();
  const std::vector<int32_t> strides = l.f.ints("strides", axes, 1, kMaxGeometry, 1);
  const std::vector<int32_t> dilations = l.f.ints("dilations", axes, 1, kMaxGeometry, 1);
  const Shape& x = l.shape(0);
  if (x.size() != axes + 2)
    l.where().fail("inputs", "input '" + l.in[0]->name + "' " + shape_text(x) + " must have " + std::to_string(axes + 2) + " dimensions for " + std::to_string(axes) + " pooled axes");
  int32_t k3[3] = {1, 1, 1}, s3[3] = {1, 1, 1}, d3[3] = {1, 1, 1};
  // Same right alignment as in conv_layer: two pooled axes land in height and width, and depth
  // keeps 1.
  for (size_t j = 0; j < axes; ++j) k3[3 - axes + j] = kernel[j], s3[3 - axes + j] = strides[j], d3[3 - axes + j] = dilations[j];
  Shape out = {x[0], x[1]};
  for (size_t j = 0; j < axes; ++j) {
    // Pooling has no pads here. An input of [1, 64, 20, 10] with kernel and strides [2, 2] gives
    // [1, 64, 10, 5]. Strides default to 1 and not to the window size, so they must be given for
    // windows that do not overlap.
    const int64_t o = pooled(x[2 + j], kernel[j], strides[j], 0, dilations[j]);
    if (o < 1) l.where().fail("kernel", "the dilated window is longer than the input along axis " + std::to_string(2 + j) + " (" + std::to_string(x[2 + j]) + ")");
    out.push_back(static_cast<int32_t>(o));
  }
  // A streaming MaxPool keeps its output columns as a ring between frames.
  return Built{vokb::make_record(maxpool_new, l.flags, static_cast<int32_t>(axes), k3, s3, d3), out,
               (l.flags & LAYER_FLAG_INCREMENTAL) != 0};
}

Built averagepool_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  l.need_float(0, "input");
  if (l.flags & LAYER_FLAG_INCREMENTAL) l.where().fail("incremental", "AveragePool has no streaming step");
  const std::vector<int32_t> kernel = l.f.ints("kernel", 1, 3, 1, kMaxGeometry);
  const size_t axes = kernel.size();
  const std::vector<int32_t> strides = l.f.ints("strides", axes, 1, kMaxGeometry, 1);
  const std::vector<int32_t> pb = l.f.ints("pads_begin", axes, 0, kMaxGeometry, 0);
  const std::vector<int32_t> pe = l.f.ints("pads_end", axes, 0, kMaxGeometry, 0);
  const Shape& x = l.shape(0);
  if (x.size() != axes + 2)
    l.where().fail("inputs", "input '" + l.in[0]->name + "' " + shape_text(x) + " must have " + std::to_string(axes + 2) + " dimensions for " + std::to_string(axes) + " pooled axes");
  int32_t k3[3] = {1, 1, 1}, s3[3] = {1, 1, 1}, b3[3] = {0, 0, 0}, e3[3] = {0, 0, 0};
  Shape out = {x[0], x[1]};
  for (size_t j = 0; j < axes; ++j) {
    const size_t a = 3 - axes + j;
    k3[a] = kernel[j], s3[a] = strides[j], b3[a] = pb[j], e3[a] = pe[j];
    // Each side is tested on its own. With a window of 3, pads of 2 and 2 pass, because the
    // outermost window still covers one real element.
    if (pb[j] >= kernel[j] || pe[j] >= kernel[j])
      l.where().fail("pads_begin", "a pad must be smaller than the window (" + std::to_string(kernel[j]) + "), or windows would hold padding only");
    const int64_t o = pooled(x[2 + j], kernel[j], strides[j], int64_t{pb[j]} + pe[j], 1);
    if (o < 1) l.where().fail("kernel", "the window is longer than the padded input along axis " + std::to_string(2 + j));
    out.push_back(static_cast<int32_t>(o));
  }
  // Dilation is not a parameter of this layer, so the extents above are computed with 1.
  return Built{vokb::make_record(averagepool_new, l.flags, static_cast<int32_t>(axes), k3, s3, b3, e3, 0, 0), out};
}

Built globalavgpool_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  l.need_float(0, "input");
  Shape out = l.shape(0);
  if (out.size() < 2) l.where().fail("inputs", "input '" + l.in[0]->name + "' must have at least two dimensions (the averaged planes are the last two)");
  // The rank is kept: [1, 64, 10, 5] becomes [1, 64, 1, 1].
  out[out.size() - 1] = out[out.size() - 2] = 1;
  return Built{vokb::make_record(globalavgpool_new, l.flags), out};
}

template <typename New>
Built argminmax_layer(LayerCtx& l, New ctor) {
  l.need_inputs(1, 1, "one input");
  l.need_float(0, "input");
  const Shape& x = l.shape(0);
  if (x.size() < 2) l.where().fail("inputs", "input '" + l.in[0]->name + "' must have at least two dimensions");
  const int32_t axis = l.f.i32("axis", -static_cast<int64_t>(x.size()), static_cast<int64_t>(x.size()) - 1);
  // The record carries the axis counted from the front, whichever way it was written. For x [1,
  // 10], axis -1 becomes 1, and the output is [1, 1] with keepdims and [1] without.
  const int32_t a = axis < 0 ? axis + static_cast<int32_t>(x.size()) : axis;
  const bool keep = l.f.boolean("keepdims", true);
  Shape out;
  for (size_t i = 0; i < x.size(); ++i)
    if (static_cast<int32_t>(i) != a) out.push_back(x[i]);
    else if (keep) out.push_back(1);
  Built b{vokb::make_record(ctor, l.flags, a, keep ? 1 : 0), out};
  // The output holds positions and not values. If the output tensor is listed in a VOK5
  // description, its type has to be given as int64, because read_tensor would otherwise make it
  // float32 and the pack would be refused.
  b.out_type = DATATYPE_INT64;  // indices
  return b;
}

// ---- Arithmetic, shape, reduction and quantisation layers --------------------------------

// An int32 list as the shape constructors take it (count, padding, items).
struct IntList {
  std::vector<uint64_t> words;
  // The first word holds the count and four bytes of padding, and the items follow two to a word,
  // rounded up. Three items take 1 + 2 = 3 words, with the last four bytes left zero. Using 64-bit
  // words gives the storage the alignment that the cast in get needs.
  explicit IntList(const std::vector<int32_t>& v) : words(1 + (v.size() + 1) / 2, 0) {
    const uint32_t n = static_cast<uint32_t>(v.size());
    memcpy(words.data(), &n, 4);
    if (n) memcpy(reinterpret_cast<uint8_t*>(words.data()) + 8, v.data(), 4 * v.size());
  }
  // Points into words, so the IntList has to stay alive until make_record has returned. The
  // callers keep it in a named local for that reason.
  const Int32List* get() const { return reinterpret_cast<const Int32List*>(words.data()); }
};

// An axis list (negative entries count from the end of `rank` axes) as a set of axis bits.
uint32_t axis_bits(LayerCtx& l, const char* field, const std::vector<int32_t>& axes, int32_t rank) {
  // For rank 3 the axes [-1, 0] become 2 and 0 and the result is binary 101, or 5. Giving both -1
  // and 2 is caught as a duplicate, because the test comes after the conversion. Callers read 0 as
  // "no axes given", which a non-empty list cannot produce.
  uint32_t bits = 0;
  for (int32_t a : axes) {
    const int32_t k = a < 0 ? a + rank : a;
    if (k < 0 || k >= rank) l.where().fail(field, "axis " + std::to_string(a) + " is not an axis of a " + std::to_string(rank) + "-axis tensor");
    if (bits & (1u << k)) l.where().fail(field, "axis " + std::to_string(a) + " is given twice");
    bits |= 1u << k;
  }
  return bits;
}

// The stored integer values of a tensor (int32 or int64), for shapes and indices.
std::vector<int64_t> stored_ints(LayerCtx& l, size_t i, const char* role) {
  const TensorDef* t = l.in[i];
  if (t->type->code != DATATYPE_INT32 && t->type->code != DATATYPE_INT64)
    l.where().fail("inputs", std::string(role) + " '" + t->name + "' must hold int32 or int64 values, found " + t->type->name);
  // The values decide shapes at pack time, so a tensor that another layer computes cannot be used
  // here.
  l.need_stored(i, role);
  const int64_t n = elements(*t->shape);
  std::vector<int64_t> out(static_cast<size_t>(n), 0);
  // A stored tensor without bytes means zeros, and the loop below would index an empty vector.
  if (t->data.empty()) return out;  // zeros
  for (int64_t k = 0; k < n; ++k) {
    if (t->type->code == DATATYPE_INT32) {
      int32_t v;
      memcpy(&v, &t->data[static_cast<size_t>(k) * 4], 4);
      out[static_cast<size_t>(k)] = v;
    } else {
      memcpy(&out[static_cast<size_t>(k)], &t->data[static_cast<size_t>(k) * 8], 8);
    }
  }
  return out;
}

// Add, Sub, Mul, Div and Pow: c takes a's shape; b broadcasts to it (aligned from the last
// axis, each extent 1 or a's). Add and Div walk the leading axes (all but the last three) as
// one: b must then have all of a's leading extents or none.
template <typename New>
Built arithmetic_layer(LayerCtx& l, New ctor, bool rows) {
  // rows is true for the layers that treat the leading axes as one, Add and Div, and switches on
  // the two stricter checks.
  l.need_inputs(2, 2, "two inputs: a and b (b broadcasts to a's shape)");
  l.need_float(0, "a");
  l.need_float(1, "b");
  const Shape &a = l.shape(0), &b = l.shape(1);
  // Lines the axes up from the last one. For a [1, 8, 40, 10] and b [8, 1, 1], extra is -1, so b's
  // axis 0 meets a's axis 1, and 8 matches 8. When b has more axes than a, its surplus leading
  // extents are compared with 1.
  const int32_t extra = static_cast<int32_t>(b.size()) - static_cast<int32_t>(a.size());
  if (rows && extra > 0)
    l.where().fail("inputs", "b '" + l.in[1]->name + "' " + shape_text(b) + " has more axes than a '" + l.in[0]->name + "' " + shape_text(a) +
                                 " (drop b's leading extents of 1)");
  bool full = false, ones = false;
  for (int32_t i = 0; i < static_cast<int32_t>(b.size()); ++i) {
    const int32_t k = i - extra;  // a's axis
    const int32_t ea = k >= 0 ? a[k] : 1;
    if (b[i] != 1 && b[i] != ea)
      l.where().fail("inputs", "b '" + l.in[1]->name + "' " + shape_text(b) + " does not broadcast to a '" + l.in[0]->name + "' " +
                                   shape_text(a) + " (the output takes a's shape; each extent of b is 1 or a's)");
    // Looks only at axes before a's last three. full records that b varies along one of them, ones
    // that b repeats along another: a [2, 3, 4, 5, 6] with b [2, 1, 4, 5, 6] sets both and is
    // refused for Add and Div.
    if (k >= 0 && k < static_cast<int32_t>(a.size()) - 3) {
      if (b[i] != 1) full = true;
      if (b[i] == 1 && ea != 1) ones = true;
    }
  }
  if (rows && full && ones)
    l.where().fail("inputs", "b '" + l.in[1]->name + "' " + shape_text(b) + " broadcasts only some of a's leading dimensions " + shape_text(a) +
                                 " (all but the last three go as one)");
  return Built{vokb::make_record(ctor, l.flags), a};
}

Built reshape_layer(LayerCtx& l) {
  l.need_inputs(2, 2, "two inputs: x and the target shape (stored int32 or int64)");
  const Shape& x = l.shape(0);
  const std::vector<int64_t> t = stored_ints(l, 1, "target shape");
  if (t.empty() || t.size() > static_cast<size_t>(MAX_NDIM)) l.where().fail("inputs", "the target shape must have 1 to 5 entries");
  Shape out;
  int negative = -1;
  int64_t known = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    // A target of 0 copies the input's extent at the same position; past the input's last axis
    // there is nothing to copy and the 0 is refused below.
    int64_t v = t[i] == 0 ? (i < x.size() ? x[i] : 0) : t[i];
    if (v < 0) {
      if (negative >= 0) l.where().fail("inputs", "the target shape has more than one negative extent");
      negative = static_cast<int>(i);
      // The open extent counts as 1 while the known ones are multiplied, and is filled in
      // afterwards. For x [2, 3, 4] and target [0, -1], known is 2, and 24 / 2 gives [2, 12]. Any
      // negative value has this meaning, not only -1.
      v = 1;
    } else if (v == 0 || v > (1 << 24)) {
      l.where().fail("inputs", "target extent " + std::to_string(i) + " is " + std::to_string(v));
    }
    known *= v;
    out.push_back(static_cast<int32_t>(v));
  }
  if (negative >= 0) {
    if (elements(x) % known) l.where().fail("inputs", "input " + shape_text(x) + " cannot be reshaped with the other target extents (" + std::to_string(known) + ")");
    out[static_cast<size_t>(negative)] = static_cast<int32_t>(elements(x) / known);
  }
  // Still needed when no extent was left open, since the target's product has not been compared
  // with the input until here.
  if (elements(out) != elements(x))
    l.where().fail("inputs", "input '" + l.in[0]->name + "' " + shape_text(x) + " has " + std::to_string(elements(x)) + " elements, the target " +
                                 shape_text(out) + " " + std::to_string(elements(out)));
  return Built{vokb::make_record(reshape_new, l.flags), out};
}

Built squeeze_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  const Shape& x = l.shape(0);
  uint32_t bits = 0;
  if (l.f.has("axes")) bits = axis_bits(l, "axes", l.f.ints("axes", size_t{1}, size_t{MAX_NDIM}, int64_t{-MAX_NDIM}, int64_t{MAX_NDIM - 1}), static_cast<int32_t>(x.size()));
  Shape out;
  for (size_t i = 0; i < x.size(); ++i) {
    const bool flagged = bits & (1u << i);
    if (flagged && x[i] != 1) l.where().fail("axes", "axis " + std::to_string(i) + " of " + shape_text(x) + " is not of extent 1");
    // Without axes bits is 0 and each extent of 1 goes: [1, 40, 1] gives [40]. With axes [0] only
    // the flagged one goes, giving [40, 1].
    if (x[i] != 1 || (bits && !flagged)) out.push_back(x[i]);
  }
  if (out.empty()) out.push_back(1);  // the runtime has no scalars
  Built b{vokb::make_record(squeeze_new, l.flags, bits), out};
  // The layer moves elements without changing them, so the output takes the input's type in place
  // of the float32 default. The other layers that only rearrange or pick elements set it in the
  // same way.
  b.out_type = l.in[0]->type->code;
  return b;
}

Built unsqueeze_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  const Shape& x = l.shape(0);
  const int32_t rank = static_cast<int32_t>(x.size());
  const std::vector<int32_t> axes = l.f.ints("axes", size_t{1}, size_t{MAX_NDIM}, int64_t{-MAX_NDIM}, int64_t{MAX_NDIM - 1});
  const int32_t out_rank = rank + static_cast<int32_t>(axes.size());
  if (out_rank > MAX_NDIM) l.where().fail("axes", "the output would have more than 5 axes");
  // Axes are positions in the output, so negative ones count from the output's rank and not the
  // input's: for a 2-D input and one new axis, -1 means axis 2.
  const uint32_t bits = axis_bits(l, "axes", axes, out_rank);
  // The runtime inserts at most one axis before each input axis (and one after the last).
  Shape out;
  // p walks the output and i the input, which advances only where no new axis goes in. For x [40,
  // 10] and axes [0, 2] the result is [1, 40, 1, 10].
  for (int32_t p = 0, i = 0; p < out_rank; ++p) {
    const bool here = bits & (1u << p);
    if (here && p > 0 && (bits & (1u << (p - 1))))
      l.where().fail("axes", "two new axes side by side (" + std::to_string(p - 1) + " and " + std::to_string(p) +
                                 "): the runtime inserts one per position; use two Unsqueeze layers");
    out.push_back(here ? 1 : x[static_cast<size_t>(i++)]);
  }
  Built b{vokb::make_record(unsqueeze_new, l.flags, bits), out};
  b.out_type = l.in[0]->type->code;
  return b;
}

Built transpose_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  const Shape& x = l.shape(0);
  const int32_t n = static_cast<int32_t>(x.size());
  if (n > 4) l.where().fail("inputs", "input '" + l.in[0]->name + "' " + shape_text(x) + ": the runtime transposes 1 to 4 axes");
  std::vector<int32_t> perm(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) perm[static_cast<size_t>(i)] = n - 1 - i;  // default: reversed
  if (l.f.has("perm")) perm = l.f.ints("perm", static_cast<size_t>(n), static_cast<size_t>(n), int64_t{0}, int64_t{n} - 1);
  uint32_t seen = 0;
  for (int32_t p : perm) {
    // The range of each entry has been checked and there are exactly n of them, so finding no
    // duplicate is enough to prove a permutation.
    if (seen & (1u << p)) l.where().fail("perm", "axis " + std::to_string(p) + " appears twice; give a permutation of the " + std::to_string(n) + " axes");
    seen |= 1u << p;
  }
  const uint32_t frame = static_cast<uint32_t>(l.f.i32("frame", 0, 1 << 16, 0));
  Shape out;
  // Output axis i takes the extent of input axis perm[i]: [2, 3, 4] with perm [1, 0, 2] gives [3,
  // 2, 4].
  for (int32_t p : perm) out.push_back(x[static_cast<size_t>(p)]);
  const IntList list(perm);
  Built b{vokb::make_record(transpose_new, l.flags, frame, list.get()), out};
  b.out_type = l.in[0]->type->code;
  return b;
}

Built slice_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  const Shape& x = l.shape(0);
  const int32_t n = static_cast<int32_t>(x.size());
  const std::vector<int32_t> starts = l.f.ints("starts", size_t{1}, size_t{MAX_NDIM}, int64_t{INT32_MIN}, int64_t{INT32_MAX});
  const std::vector<int32_t> ends = l.f.ints("ends", starts.size(), starts.size(), int64_t{INT32_MIN}, int64_t{INT32_MAX});
  std::vector<int32_t> axes;
  if (l.f.has("axes")) {
    axes = l.f.ints("axes", starts.size(), starts.size(), -int64_t{n}, int64_t{n} - 1);
    // Called only for its checks; the bit set is dropped. It has to see the axes as written, and
    // the next line then makes them count from the front.
    axis_bits(l, "axes", axes, n);
    for (int32_t& a : axes) a = a < 0 ? a + n : a;
  } else {
    for (int32_t i = 0; i < static_cast<int32_t>(starts.size()); ++i) axes.push_back(i);
    if (static_cast<int32_t>(starts.size()) > n) l.where().fail("starts", "more bounds than the input has axes");
  }
  Shape out = x;
  for (size_t j = 0; j < axes.size(); ++j) {
    const int64_t d = x[static_cast<size_t>(axes[j])];
    int64_t s = starts[j], e = ends[j];
    // Bounds above the extent are cut to it, and negative ones count from the end. For an extent
    // of 10, start -3 and end 2147483647 become 7 and 10, three elements. A start still negative
    // after the shift, such as -12, is refused and not cut to 0.
    s = s < 0 ? s + d : std::min(s, d);
    e = e < 0 ? e + d : std::min(e, d);
    if (s < 0 || e <= s)
      l.where().fail("starts", "axis " + std::to_string(axes[j]) + " (extent " + std::to_string(d) + "): [" + std::to_string(starts[j]) + ", " +
                                   std::to_string(ends[j]) + ") selects nothing");
    out[static_cast<size_t>(axes[j])] = static_cast<int32_t>(e - s);
  }
  // The axes go into the record already counted from the front, but the bounds go in as written,
  // before the clamping above.
  const IntList la(axes), ls(starts), le(ends);
  Built b{vokb::make_record(slice_new, l.flags, la.get(), ls.get(), le.get()), out};
  b.out_type = l.in[0]->type->code;
  return b;
}

Built gather_layer(LayerCtx& l) {
  l.need_inputs(2, 2, "two inputs: x and the indices (int32)");
  const Shape& x = l.shape(0);
  const int32_t n = static_cast<int32_t>(x.size());
  const int32_t axis = l.f.i32("axis", -n, n - 1, 0);
  const int32_t a = axis < 0 ? axis + n : axis;
  if (l.in[1]->type->code != DATATYPE_INT32)
    l.where().fail("inputs", "indices '" + l.in[1]->name + "' must be int32, found " + l.in[1]->type->name);
  // Stored indices can be checked now. Indices computed by an earlier layer are not known until
  // the network runs, so only their type is checked here.
  if (l.in[1]->stored)
    for (int64_t v : stored_ints(l, 1, "indices"))
      if (v < 0 || v >= x[static_cast<size_t>(a)])
        l.where().fail("inputs", "index " + std::to_string(v) + " lies outside axis " + std::to_string(a) + " (extent " + std::to_string(x[static_cast<size_t>(a)]) + ")");
  Shape out = x;
  // The indices count as a flat list whatever their shape: x [5, 40] with indices of shape [2, 3]
  // along axis 0 gives [6, 40].
  out[static_cast<size_t>(a)] = static_cast<int32_t>(elements(l.shape(1)));
  Built b{vokb::make_record(gather_new, l.flags, axis), out};
  b.out_type = l.in[0]->type->code;
  return b;
}

Built concat_layer(LayerCtx& l) {
  l.need_inputs(1, 64, "one or more inputs");
  const Shape& x0 = l.shape(0);
  const int32_t n = static_cast<int32_t>(x0.size());
  const int32_t axis = l.f.i32("axis", -n, n - 1);
  const int32_t a = axis < 0 ? axis + n : axis;
  Shape out = x0;
  int64_t sum = 0;
  for (size_t i = 0; i < l.in.size(); ++i) {
    const Shape& s = l.shape(i);
    if (l.in[i]->type != l.in[0]->type) l.where().fail("inputs", "input '" + l.in[i]->name + "' is " + l.in[i]->type->name + ", the first " + l.in[0]->type->name);
    bool fits = s.size() == x0.size();
    // Every axis except the joined one must match the first input. The loop condition stops at the
    // first mismatch and also keeps it from indexing a shape of different rank.
    for (int32_t k = 0; fits && k < n; ++k) fits = k == a || s[static_cast<size_t>(k)] == x0[static_cast<size_t>(k)];
    if (!fits)
      l.where().fail("inputs", "input '" + l.in[i]->name + "' " + shape_text(s) + " does not line up with '" + l.in[0]->name + "' " + shape_text(x0) +
                                   " off axis " + std::to_string(a));
    // The first input is part of the loop, so the sum starts from 0: [1, 20] and [1, 12] joined
    // along the last axis give [1, 32].
    sum += s[static_cast<size_t>(a)];
  }
  if (sum >= (1 << 24)) l.where().fail("inputs", "the joined axis would exceed 16777215");
  out[static_cast<size_t>(a)] = static_cast<int32_t>(sum);
  Built b{vokb::make_record(concat_new, l.flags, axis, static_cast<int32_t>(l.in.size())), out};
  b.out_type = l.in[0]->type->code;
  return b;
}

Built shape_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  const std::string type = l.f.str("out_type", "int64");
  if (type != "int64" && type != "int32") l.where().fail("out_type", "'int64' or 'int32', found '" + type + "'");
  // The output is 1-D with one entry per input axis, so a [1, 40, 98] input gives [3]. The chosen
  // integer type is not in the record; it reaches the model only as the type of the output tensor.
  Built b{vokb::make_record(shape_new, l.flags), Shape{static_cast<int32_t>(l.shape(0).size())}};
  b.out_type = type == "int64" ? DATATYPE_INT64 : DATATYPE_INT32;
  return b;
}

Built constantfill_layer(LayerCtx& l) {
  // The description must still have an empty "inputs" list, since read_layer requires the field of
  // every layer.
  l.need_inputs(0, 0, "no inputs");
  const Shape s = l.f.shape("shape");
  const double v = l.f.number("value", 0.0);
  const IntList list(std::vector<int32_t>(s.begin(), s.end()));
  return Built{vokb::make_record(constantfill_new, l.flags, static_cast<int32_t>(DATATYPE_FLOAT32), 0u, list.get(), static_cast<float>(v)), s};
}

// ReduceMean and Reduce: the reduced axes (all when not given) become 1 or go (keepdims).
Shape reduced_shape(LayerCtx& l, uint32_t* bits, bool* keep) {
  l.need_inputs(1, 1, "one input");
  l.need_float(0, "input");
  const Shape& x = l.shape(0);
  *bits = l.f.has("axes") ? axis_bits(l, "axes", l.f.ints("axes", size_t{1}, size_t{MAX_NDIM}, int64_t{-MAX_NDIM}, int64_t{MAX_NDIM - 1}), static_cast<int32_t>(x.size())) : 0;
  *keep = l.f.boolean("keepdims", true);
  // Reducing over all axes gives [1] whatever keepdims says.
  if (*bits == 0) return Shape{1};
  // For x [1, 40, 10] and axes [2] the output is [1, 40, 1] with keepdims and [1, 40] without. If
  // every axis is listed and none kept, the empty result becomes [1].
  Shape out;
  for (size_t i = 0; i < x.size(); ++i)
    if (!(*bits & (1u << i))) out.push_back(x[i]);
    else if (*keep) out.push_back(1);
  if (out.empty()) out.push_back(1);
  return out;
}

Built reducemean_layer(LayerCtx& l) {
  uint32_t bits;
  bool keep;
  const Shape out = reduced_shape(l, &bits, &keep);
  return Built{vokb::make_record(reducemean_new, l.flags, keep ? 1u : 0u, bits), out};
}

Built reduce_layer(LayerCtx& l) {
  const std::string op = l.f.str("operation", "sum");
  // Zero serves as the mark for an unknown name, which works as long as no operation code is zero.
  const uint32_t code = op == "sum" ? REDUCE_OP_SUM : op == "sum_squares" ? REDUCE_OP_SUM_SQUARES : op == "norm" ? REDUCE_OP_NORM : 0;
  if (!code) l.where().fail("operation", "'sum', 'sum_squares' or 'norm', found '" + op + "'");
  uint32_t bits;
  bool keep;
  const Shape out = reduced_shape(l, &bits, &keep);
  return Built{vokb::make_record(reduce_new, l.flags, code, keep ? 1u : 0u, bits), out};
}

Built batchnorm_layer(LayerCtx& l) {
  l.need_inputs(3, 3, "three inputs: x [N, K, ...], scale [K], bias [K]");
  for (size_t i = 0; i < 3; ++i) l.need_float(i, i == 0 ? "input" : i == 1 ? "scale" : "bias");
  const Shape& x = l.shape(0);
  if (x.size() < 2) l.where().fail("inputs", "input '" + l.in[0]->name + "' must be at least 2-D (axis 1 holds the channels)");
  for (size_t i = 1; i < 3; ++i)
    if (elements(l.shape(i)) != x[1])
      l.where().fail("inputs", std::string(i == 1 ? "scale" : "bias") + " '" + l.in[i]->name + "' " + shape_text(l.shape(i)) + " must have one value per channel (" +
                                   std::to_string(x[1]) + ")");
  return Built{vokb::make_record(batchnormalize_new, l.flags), x};
}

Built quantize_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  l.need_float(0, "input");
  const std::string type = l.f.str("out_type", "int8");
  const TypeInfo* t = type_by_name(type);
  if (!t || (t->bytes != 1 && t->bytes != 2)) l.where().fail("out_type", "'int8', 'uint8' or 'int16', found '" + type + "'");
  // The chosen output type sets the limits for zero, min and max, and also the defaults of min and
  // max. For uint8 these are 0 and 255, so without further fields the layer clips to the full
  // range of the type.
  const int64_t tlo = t->code == DATATYPE_UINT8 ? 0 : t->bytes == 1 ? -128 : -32768;
  const int64_t thi = t->code == DATATYPE_UINT8 ? 255 : t->bytes == 1 ? 127 : 32767;
  const int32_t zero = l.f.i32("zero", tlo, thi, 0);
  // The only field here without a default: leaving it out is an error, where the others fall back
  // to a neutral or full-range value.
  const int32_t scale = l.f.i32("scale", INT32_MIN, INT32_MAX);
  const uint32_t scale_exp = static_cast<uint32_t>(l.f.i32("scale_exp", 0, 126, 0));
  const int32_t frame_len = l.f.i32("frame_len", 0, 1 << 16, 0);
  const int32_t lo = l.f.i32("min", tlo, thi, static_cast<int32_t>(tlo)), hi = l.f.i32("max", tlo, thi, static_cast<int32_t>(thi));
  if (lo > hi) l.where().fail("min", "min must not exceed max");
  Built b{vokb::make_record(quantize_new, l.flags, zero, scale, scale_exp, frame_len, lo, hi), l.shape(0)};
  b.out_type = t->code;
  return b;
}

Built dequantize_layer(LayerCtx& l) {
  l.need_inputs(1, 1, "one input");
  if (l.in[0]->type->code != DATATYPE_INT8 && l.in[0]->type->code != DATATYPE_INT32)
    l.where().fail("inputs", "input '" + l.in[0]->name + "' is " + l.in[0]->type->name + "; Dequantize reads int8 or int32 (its scale and zero are the tensor's own step_size, step_size_q, zero)");
  return Built{vokb::make_record(dequantize_new, l.flags), l.shape(0)};
}

void add_tensor_families(std::map<std::string, Family>& t) {
  // The last argument selects the stricter rule for leading axes. It describes what each runtime
  // layer can compute, so it must not be changed here alone.
  t["Add"] = [](LayerCtx& l) { return arithmetic_layer(l, add_new, true); };
  t["Sub"] = [](LayerCtx& l) { return arithmetic_layer(l, sub_new, false); };
  t["Mul"] = [](LayerCtx& l) { return arithmetic_layer(l, mul_new, false); };
  t["Div"] = [](LayerCtx& l) { return arithmetic_layer(l, div_new, true); };
  t["Pow"] = [](LayerCtx& l) { return arithmetic_layer(l, pow_new, false); };
  t["Reshape"] = reshape_layer;
  t["Squeeze"] = squeeze_layer;
  t["Unsqueeze"] = unsqueeze_layer;
  t["Transpose"] = transpose_layer;
  t["Slice"] = slice_layer;
  t["Gather"] = gather_layer;
  t["Concat"] = concat_layer;
  t["Shape"] = shape_layer;
  t["ConstantFill"] = constantfill_layer;
  t["ReduceMean"] = reducemean_layer;
  t["Reduce"] = reduce_layer;
  t["BatchNormalization"] = batchnorm_layer;
  t["Quantize"] = quantize_layer;
  t["Dequantize"] = dequantize_layer;
}

void add_streaming_families(std::map<std::string, Family>& t) {
  t["Conv"] = conv_layer;
  t["Conv1d"] = conv1d_layer;
  t["GRU"] = gru_layer;
  t["LSTM"] = lstm_layer;
  t["MaxPool"] = maxpool_layer;
  t["AveragePool"] = averagepool_layer;
  t["GlobalAvgPool"] = globalavgpool_layer;
  t["ArgMax"] = [](LayerCtx& l) { return argminmax_layer(l, argmax_new); };
  t["ArgMin"] = [](LayerCtx& l) { return argminmax_layer(l, argmin_new); };
}

const std::map<std::string, Family>& families() {
  // Built once, on first use, and shared by every later pack. The entries keep no state of their
  // own; all that varies comes in through LayerCtx.
  static const std::map<std::string, Family> table = [] {
    std::map<std::string, Family> t = families_with_parameters();
    add_streaming_families(t);
    add_tensor_families(t);
    // emplace leaves an existing entry alone, so a type with its own checks would win over a plain
    // row of the same name.
    for (const PlainType& p : kPlainTypes)
      t.emplace(p.name, [id = p.id](LayerCtx& l) {
        return elementwise(l, vokb::plain_record(vokb::Revision::kCurrent, id, l.flags));
      });
    return t;
  }();
  return table;
}

// The graph-model engine's own layer types (revision 2.1 only).
void add_graph_families(std::map<std::string, Family>& t) {
  // MFCC front end: blocks of 160 samples in, one row of the mode's features per frame out.
  t["Feature"] = [](LayerCtx& l) {
    l.need_inputs(1, 1, "one input: int16 blocks of 160 samples (the pcm input)");
    const Shape& s = l.shape(0);
    if (l.in[0]->type->code != DATATYPE_INT16 || s.back() != kFeatureFrameShift)
      l.where().fail("inputs", "input '" + l.in[0]->name + "' must be int16 with a last dimension of 160, found " +
                                   l.in[0]->type->name + " " + shape_text(s));
    // Indexed by mode to give the width of a feature row, so mode 1 with one frame per call gives
    // [1, 40]. The entry for mode 2 keeps the positions aligned, though that mode is refused
    // below.
    static const int32_t kDims[] = {38, 40, 40, 40, 514};  // modes 0 to 4
    const int32_t mode = l.f.i32("mode", 0, 4, 1);
    if (mode == 2) l.where().fail("mode", "mode 2 (PCEN) needs its parameters, which vokpack does not pack yet");
    const int32_t rows = l.f.i32("frames_per_call", 1, 1 << 16, 1);
    const int32_t threshold = l.f.i32("silence_threshold", 0, 32767, 0);
    return Built{vokb::make_record(feature_new_v2p1, l.flags, mode, rows, threshold), Shape{rows, kDims[mode]}};
  };
  // HMM keyword decoder: its model (units, predecessors, durations, finals) becomes the record
  // tensor "<layer>.hmm", input 1; the engine sets the threshold from the level table.
  t["HmmOP"] = [](LayerCtx& l) {
    l.need_inputs(1, 1, "one input: the frame scores [frames, J] (unit scores, then filler scores)");
    l.need_float(0, "scores");
    const Shape& x = l.shape(0);
    if (x.size() != 2) l.where().fail("inputs", "scores '" + l.in[0]->name + "' must be 2-D [frames, J], found " + shape_text(x));
    vokb::DecoderModel m;
    // The ring length comes before the units because it bounds their segment lengths, and
    // max_duration before min_duration because the minimum must stay below it.
    m.ring_len = l.f.i32("ring_len", 1, 1 << 12);
    m.max_duration = l.f.i32("max_duration", 1, 1 << 16);
    m.min_duration = l.f.i32("min_duration", 0, m.max_duration - 1, 0);
    m.hold_frames = l.f.i32("hold_frames", 0, 1 << 16, 0);
    m.self_loop_decay = l.f.boolean("self_loop_decay", false);
    const json& units = l.f.raw("units");
    if (!units.is_array() || units.empty()) l.where().fail("units", "expected a non-empty list of units");
    const int32_t count = static_cast<int32_t>(units.size());
    // Each unit has its own score column, in list order, so there cannot be more units than
    // columns. Columns beyond the units are allowed; they hold the filler scores.
    if (count > x[1]) l.where().fail("units", std::to_string(count) + " units but the scores have " + std::to_string(x[1]) + " columns");
    for (int32_t u = 0; u < count; ++u) {
      // Every unit gets its own reader, so a misspelt field is reported with the unit's number and
      // not as a fault of the layer.
      Fields uf(units[static_cast<size_t>(u)], Where{l.where().what + ", unit " + std::to_string(u)});
      vokb::DecoderUnit d;
      d.min_len = uf.i32("min_len", 1, m.ring_len);
      d.max_len = uf.i32("max_len", d.min_len, m.ring_len);
      d.can_start = uf.boolean("can_start", false);
      if (uf.has("preds")) {
        // Predecessors are unit indices, checked against the full count, so a unit may refer to
        // one later in the list or to itself.
        for (int64_t p : uf.ints("preds", size_t{0}, size_t{1} << 16, int64_t{0}, int64_t{count} - 1)) d.preds.push_back(static_cast<int32_t>(p));
      }
      // One duration score per allowed segment length, both ends included: min_len 3 and max_len 7
      // need 5 scores. Without the field each length scores 0, which favours none of them.
      const int64_t n = d.max_len - d.min_len + 1;
      if (uf.has("dur_scores")) {
        const json& v = uf.raw("dur_scores");
        if (!v.is_array() || static_cast<int64_t>(v.size()) != n || !std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_number(); }))
          uf.where().fail("dur_scores", "expected " + std::to_string(n) + " numbers, one per segment length");
        for (const json& e : v) d.dur_scores.push_back(e.get<float>());
      } else {
        d.dur_scores.assign(static_cast<size_t>(n), 0.0f);
      }
      uf.finish();
      m.units.push_back(std::move(d));
    }
    for (int64_t e : l.f.ints("finals", size_t{1}, size_t{1} << 16, int64_t{0}, int64_t{count} - 1)) m.finals.push_back(static_cast<int32_t>(e));
    // The output is two floats, which meets the minimum that pack_vok4 demands of the network's
    // last layer.
    Built b{vokb::make_record(hmm_op_new_v2p1, l.flags), Shape{2}};
    b.slots = {given(0), bytes_slot("hmm", vokb::hmm_record(m))};
    return b;
  };
}

// The types a VOK4 model (revision 2.1) may use: those of the table above that build both
// revisions' records, the plain types, and the graph-model front end and decoder.
const std::map<std::string, Family>& families_v2p1() {
  static const std::map<std::string, Family> table = [] {
    std::map<std::string, Family> t;
    const std::map<std::string, Family> all = families_with_parameters();
    // Each of these branches on v2p1() to pick its constructor. A family that always builds the
    // current record must not be added to this list before it does the same. at() throws if a name
    // is missing from the full table.
    for (const char* name : {"Clip", "Softmax", "LogSoftmax", "Framer", "InnerProduct", "InputNorm"})
      t.emplace(name, all.at(name));
    for (const PlainType& p : kPlainTypes)
      t.emplace(p.name, [id = p.id](LayerCtx& l) {
        return elementwise(l, vokb::plain_record(vokb::Revision::kV2P1, id, l.flags));
      });
    add_graph_families(t);
    return t;
  }();
  return table;
}

std::string family_list(const std::map<std::string, Family>& table = families()) {
  std::string s;
  for (const auto& [k, v] : table) s += (s.empty() ? "" : ", ") + k;
  return s;
}

// One layer, ready for the builder. After read_layer, inputs matches the record's positions: it
// has helper tensors by name and an empty string where an optional tensor is absent.
struct LayerDef {
  Built built;
  std::vector<std::string> inputs, outputs;
};

// Reads one layer, runs its family function and creates the buffers that function asked for.
// Layers must be read in execution order, because an input has to exist and be written by the time
// its reader is checked. The output is only named here; the caller checks it and gives it its
// shape.
LayerDef read_layer(Context& cx, const json& j, size_t position,
                    vokb::Revision rev = vokb::Revision::kCurrent) {
  std::string label = "layer " + std::to_string(position);
  if (j.is_object() && j.contains("name") && j["name"].is_string()) label += " '" + j["name"].get<std::string>() + "'";
  if (j.is_object() && j.contains("type") && j["type"].is_string()) label += " (" + j["type"].get<std::string>() + ")";
  Fields f(j, Where{label});
  const std::string type = f.str("type");
  // The value is dropped. The call checks that it is a string and marks the field as known to
  // finish.
  f.str("name", "");
  const std::map<std::string, Family>& table = rev == vokb::Revision::kV2P1 ? families_v2p1() : families();
  auto fam = table.find(type);
  if (fam == table.end())
    f.where().fail("type", "unknown layer type '" + type + "'; the packer knows " + family_list(table));
  LayerDef def;
  def.inputs = f.names("inputs");
  def.outputs = f.names("outputs");
  if (def.outputs.size() != 1) f.where().fail("outputs", "every layer here writes exactly one output");
  LayerCtx l{f, cx, {}, def.outputs, 0, rev};
  for (const std::string& n : def.inputs) {
    TensorDef* t = cx.find(n);
    if (!t) f.where().fail("inputs", "no tensor named '" + n + "'");
    if (!t->stored && t->producer < 0 && t->index != -2)
      f.where().fail("inputs", "'" + n + "' is neither stored, the network input, nor written by an earlier layer");
    // Marked before the layer has passed its checks, which does not matter because a failure ends
    // the whole pack.
    t->read = true;
    l.in.push_back(t);
  }
  // Both switches go into the flags before the family runs, because the family copies the flags
  // into its record and some, such as Conv, decide by them.
  if (f.boolean("incremental", false)) l.flags |= LAYER_FLAG_INCREMENTAL;
  if (f.boolean("in_place", false)) {
    // The planner would hand the output the input's buffer: a persistent input (a Framer's
    // window, kept between frames) would then be overwritten before the next frame.
    if (!l.in.empty() && (l.in[0]->flags & TENSOR_FLAG_PERSISTENT))
      f.where().fail("in_place", "the first input '" + l.in[0]->name +
                                     "' is persistent (state kept between frames); writing over it would corrupt it");
    l.flags |= LAYER_FLAG_IN_PLACE;
  }
  def.built = fam->second(l);
  // Has to follow the family function, which is what marks the layer's own fields as known.
  f.finish();
  // An empty list means that the described inputs already match the record. Otherwise the names
  // are rebuilt from the slots, in slot order.
  if (!def.built.slots.empty()) {
    // The layer's own buffers become tensors named after the layer: "<name>.<role>".
    const std::string stem = j.contains("name") && j["name"].is_string() && !j["name"].get<std::string>().empty()
                                 ? j["name"].get<std::string>()
                                 : "layer" + std::to_string(position);
    std::vector<std::string> names;
    for (const Slot& s : def.built.slots) {
      if (s.kind == Slot::kGiven) {
        names.push_back(def.inputs[s.given]);
        continue;
      }
      if (s.kind == Slot::kAbsent) {
        names.push_back("");
        continue;
      }
      TensorDef t;
      t.name = stem + "." + s.role;
      // Only helper tensors can clash here. Two layers with the same name and the same kind of
      // buffer would meet at this check too, so such layers need different names.
      if (cx.by_name.count(t.name)) f.where().fail("name", "the layer's buffer '" + t.name + "' clashes with a tensor of that name");
      t.shape = s.shape;
      t.type = type_by_code(s.kind == Slot::kBytes ? DATATYPE_UINT8 : DATATYPE_FLOAT32);
      t.stored = s.kind == Slot::kZeros || s.kind == Slot::kBytes;
      t.data = s.bytes;
      t.flags = s.flags;
      // Helpers count as read and have no producer, so the warnings about unused tensors pass over
      // them.
      t.read = true;
      t.where = Where{"tensor '" + t.name + "'"};
      cx.by_name[t.name] = cx.tensors.size();
      names.push_back(t.name);
      // May move the tensor list, which makes the pointers in l.in stale. Nothing below uses them
      // any more, and the pack functions look the output up only after this function has returned.
      cx.tensors.push_back(std::move(t));
    }
    def.inputs = std::move(names);
  }
  return def;
}

std::string read_info(Fields& top) {
  if (!top.has("info")) return "";
  const json& v = top.raw("info");
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
    // Parses without exceptions and only to test the text. A string is stored exactly as written,
    // spacing included, while an object is written out in compact form.
    if (json::parse(text, nullptr, false).is_discarded())
      top.where().fail("info", "the model information must be a JSON document (give an object, or a string holding one)");
  } else if (v.is_object()) {
    text = v.dump();
  } else {
    top.where().fail("info", "expected a JSON object (or a string holding one)");
  }
  // The limit applies to the bytes that will be stored, so the size of an object is that of its
  // compact form.
  if (text.size() > kMaxInfoBytes)
    top.where().fail("info", std::to_string(text.size()) + " bytes; a host can read at most 512");
  return text;
}

// The module's verdict on the packed bytes, with the reason when it refuses.
void check_with_module(const std::vector<uint8_t>& model) {
  // The size is rounded up to whole 64-bit words, so the copy starts at an 8-byte boundary, which
  // a byte vector does not promise. For 13 bytes that makes 2 words, and the true size is still
  // what gets passed on.
  std::vector<uint64_t> copy((model.size() + 7) / 8);
  memcpy(copy.data(), model.data(), model.size());
  std::string log;
  auto sink = [](void* ctx, int, const char* tag, const char* msg) {
    auto* s = static_cast<std::string*>(ctx);
    // The length is tested before adding, so the last message is kept whole and the log may run
    // somewhat past 4000 bytes. A line end is added only where the message lacks one.
    if (s->size() < 4000) *s += std::string("  ") + tag + ": " + msg + (msg[0] && msg[strlen(msg) - 1] == '\n' ? "" : "\n");
  };
  platform_log_set_sink(sink, &log);
  vok_stage2_struct* s = nullptr;
  const int32_t st = vok_stage2_init(&s, nullptr, nullptr, nullptr, copy.data(), static_cast<uint32_t>(model.size()));
  if (st == 0) vok_stage2_end(s);
  // The sink points at the local log, so it has to be taken out before this function returns or
  // throws. The status is therefore tested only after this line.
  platform_log_set_sink(nullptr, nullptr);
  if (st != 0) fail("the module refuses the packed model (status " + std::to_string(st) + "):\n" + log);
}

// A tensor record with its quantisation parameters set (the builder writes the plain ones).
int quantised_tensor(vokb::NetBuilder& b, const TensorDef& t) {
  const uint32_t flags = t.flags | (t.stored ? 0u : TENSOR_FLAG_NO_STORAGE);
  const int32_t nd = static_cast<int32_t>(t.shape->size());
  // tensor_new is called twice: without a buffer it returns the size needed, or 0xFFFFFFFF when it
  // refuses the arguments, and the second call writes into a buffer of that size. Both calls must
  // get the same flags, rank and shape, or the size would not fit.
  const uint32_t n = tensor_new(nullptr, 0, flags, nd, t.shape->data(), nullptr, t.type->code, nullptr);
  if (n == 0xFFFFFFFFu) t.where.fail("shape", "the tensor cannot be built");
  std::vector<uint8_t> rec(n, 0);
  tensor_new(rec.data(), n, flags, nd, t.shape->data(), nullptr, t.type->code, t.stored && !t.data.empty() ? t.data.data() : nullptr);
  Tensor* r = reinterpret_cast<Tensor*>(rec.data());
  r->step_size = t.step_size;
  r->step_size_q = static_cast<uint32_t>(t.step_size_q);
  // The narrowing loses nothing, since read_tensor limits zero to the range from -32768 to 32767.
  r->zero = static_cast<int16_t>(t.zero);
  return b.raw_tensor(std::move(rec));
}

// ---- VOK4: the graph model ---------------------------------------------------------------

// The 100 thresholds: a list, or {"first": a, "last": b} for evenly spaced ones.
void read_level_table(Fields& top, float table[100], std::vector<std::string>* warnings) {
  const json& v = top.raw("level_table");
  if (v.is_array()) {
    if (v.size() != 100) top.where().fail("level_table", "expected 100 thresholds, found " + std::to_string(v.size()));
    for (size_t i = 0; i < 100; ++i) {
      if (!v[i].is_number()) top.where().fail("level_table", "entry " + std::to_string(i) + " is not a number");
      table[i] = v[i].get<float>();
    }
  } else if (v.is_object() && v.size() == 2 && v.contains("first") && v.contains("last") && v["first"].is_number() &&
             v["last"].is_number()) {
    const double a = v["first"].get<double>(), b = v["last"].get<double>();
    // Dividing by 99 puts entry 0 on "first" and entry 99 on "last". With -2 and 1, entry 33 is -2
    // + 3 * 33 / 99 = -1.
    for (int i = 0; i < 100; ++i) table[i] = static_cast<float>(a + (b - a) * i / 99.0);
  } else {
    top.where().fail("level_table", "expected 100 numbers or {\"first\": a, \"last\": b}");
  }
  // Equal neighbours are accepted. A falling pair brings only a warning, and the search stops at
  // the first one so that a descending table does not give 98 more.
  for (int i = 1; i < 100; ++i)
    if (!(table[i - 1] <= table[i])) {
      warnings->push_back("level_table is not ascending (entry " + std::to_string(i) +
                          "): score levels are counted by binary search over it");
      break;
    }
}

int8_t read_position(Fields& f, const char* name) {
  // The range matches int8_t, so the cast keeps the value. The scale defaults to 1 and the offsets
  // to 0, the same scale that pack_vok4 sets when the whole "position" object is missing.
  return static_cast<int8_t>(f.i32(name, -128, 127, name == std::string("scale") ? 1 : 0));
}

// Packs a VOK4 description: parameters first, then tensors, layers and the output, and only then
// the builder. The steps follow those of pack, with revision 2.1 records, an audio input named
// "pcm" that the packer adds itself, and a different rule for the output.
Packed pack_vok4(const json& desc, const std::string& base_dir) {
  Context cx;
  cx.base_dir = base_dir;
  Fields top(desc, Where{"the description"});
  top.str("format", "vokpack-1");
  // pack has already used this field to get here. It is read again only so that finish knows it.
  top.str("generation");
  const int32_t frame = top.i32("frame_samples", 1, 1 << 16, 160);
  vokb::Vok4Params params;
  params.level = static_cast<uint32_t>(top.i32("level", 0, 99, 50));
  read_level_table(top, params.level_table, &cx.warnings);
  if (top.has("position")) {
    const json& pj = top.raw("position");
    Fields pf(pj, Where{"the description's position"});
    params.position_scale = read_position(pf, "scale");
    params.start_offset = read_position(pf, "start_offset");
    params.end_offset = read_position(pf, "end_offset");
    params.end_extra = read_position(pf, "end_extra");
    pf.finish();
  } else {
    params.position_scale = 1;
  }
  const std::string info = read_info(top);
  const std::string mode = top.str("planning_mode", "sequential");
  if (mode != "sequential" && mode != "alternating") top.where().fail("planning_mode", "'sequential' or 'alternating'");

  // The audio input: one frame of 16-bit samples, which the engine writes before each pass.
  {
    TensorDef pcm;
    pcm.name = "pcm";
    pcm.shape = Shape{1, frame};
    pcm.type = type_by_code(DATATYPE_INT16);
    pcm.stored = true;
    pcm.index = -2;
    pcm.where = Where{"tensor 'pcm'"};
    // The entry goes in before any described tensor, so its position is 0.
    cx.by_name[pcm.name] = 0;
    cx.tensors.push_back(std::move(pcm));
  }
  const json& tl = top.raw("tensors");
  if (!tl.is_array()) top.where().fail("tensors", "expected a list of tensors");
  for (size_t i = 0; i < tl.size(); ++i) {
    if (tl[i].is_object() && tl[i].contains("name") && (tl[i]["name"] == "pcm" || tl[i]["name"] == "__info__"))
      Where{"tensor " + std::to_string(i)}.fail("name", "'pcm' and '__info__' are the packer's own inputs");
    read_tensor(cx, tl[i], i);
    // read_tensor has just appended this entry, so back() is the tensor read in this turn.
    if (cx.tensors.back().quantised)
      cx.tensors.back().where.fail("step_size", "quantised tensors are not packed into VOK4 models");
  }

  const json& ll = top.raw("layers");
  if (!ll.is_array() || ll.empty()) top.where().fail("layers", "expected a non-empty list of layers");
  std::vector<LayerDef> layers;
  for (size_t i = 0; i < ll.size(); ++i) {
    LayerDef d = read_layer(cx, ll[i], i, vokb::Revision::kV2P1);
    const std::string& on = d.outputs[0];
    // Looked up only now, because read_layer may have added helper tensors and moved the list.
    TensorDef* out = cx.find(on);
    const Where where{"layer " + std::to_string(i) + " (" + ll[i]["type"].get<std::string>() + ")"};
    if (!out) {
      TensorDef t;
      t.name = on;
      t.type = type_by_code(d.built.out_type);
      t.where = Where{"tensor '" + on + "'"};
      cx.by_name[on] = cx.tensors.size();
      cx.tensors.push_back(std::move(t));
      out = &cx.tensors.back();
    }
    // This also stops a layer from writing over the audio input, which counts as stored.
    if (out->stored) where.fail("outputs", "'" + on + "' is stored (or the network input); layer outputs are planned");
    if (out->producer >= 0) where.fail("outputs", "'" + on + "' is already written by layer " + std::to_string(out->producer));
    if (out->shape && *out->shape != d.built.out_shape)
      where.fail("outputs", "'" + on + "' is declared " + shape_text(*out->shape) + " but the layer gives " +
                                shape_text(d.built.out_shape));
    // Filling in the shape and the producer here is what lets the next layers accept this tensor
    // as input and read its shape.
    out->shape = d.built.out_shape;
    out->type = type_by_code(d.built.out_type);
    out->producer = static_cast<int>(i);
    if (d.built.persistent_output) out->flags |= TENSOR_FLAG_PERSISTENT;
    layers.push_back(std::move(d));
  }
  // The engine keeps the first two floats of the last layer's output after each pass.
  const std::string out_name = top.str("output");
  TensorDef* out = cx.find(out_name);
  if (!out) top.where().fail("output", "no tensor named '" + out_name + "'");
  // Stricter than for VOK5, where any layer may write the output: here it has to be the producer
  // numbered layers.size() - 1.
  if (out->producer != static_cast<int>(layers.size()) - 1)
    top.where().fail("output", "'" + out_name + "' must be the last layer's output (the engine reads what the pass returns)");
  if (out->type->code != DATATYPE_FLOAT32 || elements(*out->shape) < 2)
    top.where().fail("output", "'" + out_name + "' must be float32 with at least two floats (the decoder's peak and current score)");
  top.finish();
  for (const TensorDef& t : cx.tensors) {
    // What is left without a shape at this point is a listed tensor with neither data nor a
    // producer, and the builder could not size it.
    if (!t.shape) t.where.fail("shape", "missing, and no layer writes the tensor");
    if (!t.read && t.producer < 0 && t.name != "pcm") cx.warnings.push_back("tensor '" + t.name + "' is not used by any layer");
    if (t.producer >= 0 && !t.read && t.name != out_name)
      cx.warnings.push_back("tensor '" + t.name + "' is written but never read");
  }

  vokb::NetBuilder b(vokb::Revision::kV2P1);
  // The scratch region is stored in the model and planned from the first initialisation: the
  // dispatcher gives a VOK4 engine no buffer of its own.
  b.flags(NETWORK_FLAG_PLANNED_V2P1);
  b.planning_mode(mode == "sequential" ? 0u : 1u);
  // From here on each tensor is known by the index the builder returns. All of them must be added
  // before the layers, which refer to them by index.
  for (TensorDef& t : cx.tensors) {
    if (t.stored)
      t.index = b.tensor(*t.shape, t.type->code, t.data.empty() ? nullptr : t.data.data(), t.flags, t.name);
    else
      t.index = b.planned(*t.shape, t.type->code, t.flags, t.name);
  }
  std::vector<int> net_inputs = {cx.find("pcm")->index};
  if (!info.empty())
    net_inputs.push_back(b.tensor({static_cast<int32_t>(info.size())}, DATATYPE_UINT8, info.data(), 0, "__info__"));
  for (size_t i = 0; i < layers.size(); ++i) {
    const LayerDef& d = layers[i];
    std::vector<int> ins, outs;
    // An empty name comes from an absent slot and becomes index -1, so the positions after it do
    // not shift.
    for (const std::string& n : d.inputs) ins.push_back(n.empty() ? -1 : cx.find(n)->index);
    for (const std::string& n : d.outputs) outs.push_back(cx.find(n)->index);
    const json& lj = ll[i];
    b.layer(d.built.record, ins, outs,
            lj.contains("name") && lj["name"].is_string() ? lj["name"].get<std::string>() : "layer" + std::to_string(i));
  }
  b.inputs(net_inputs);
  // The pointer found before the checks is still good, because no tensor has been added to the
  // context since, and the loop above has filled in its index.
  b.outputs({out->index});
  const std::vector<uint8_t> net = b.finish();
  // The builder reports failure by an empty result, with the reason in error().
  if (net.empty()) fail("the model builder refused the network: " + b.error());

  Packed p;
  p.model = vokb::vok4_container(net, params);
  p.scratch_bytes = b.scratch_bytes();
  p.warnings = cx.warnings;
  check_with_module(p.model);
  return p;
}

}  // namespace

Packed pack(const json& desc, const std::string& base_dir) {
  // Only these two values lead elsewhere. The rest of this function does not read a "generation"
  // field, so a description meant for it leaves the field out, or finish would report it as
  // unknown.
  if (desc.is_object() && desc.contains("generation") && desc["generation"] == "LYR3") return pack_lyr3(desc, base_dir);
  if (desc.is_object() && desc.contains("generation") && desc["generation"] == "VOK4") return pack_vok4(desc, base_dir);
  Context cx;
  cx.base_dir = base_dir;
  Fields top(desc, Where{"the description"});
  top.str("format", "vokpack-1");
  if (top.has("format") && desc["format"] != "vokpack-1") top.where().fail("format", "only 'vokpack-1' is known");
  // The upper bound protects the loop below, which writes one row of params.anchors per keyword.
  const int32_t keywords = top.i32("keyword_count", 1, kVok5MaxKeywords);
  const int32_t kw_frames = top.i32("keyword_frames", 1, 1 << 20);
  vokb::Vok5Params params;
  params.keyword_count = keywords;
  params.keyword_frames = kw_frames;
  const json& anchors = top.raw("anchors");
  if (!anchors.is_array() || static_cast<int32_t>(anchors.size()) != keywords)
    top.where().fail("anchors", "expected one [a, b, c] triple per keyword (" + std::to_string(keywords) + ")");
  for (int32_t k = 0; k < keywords; ++k) {
    const json& t = anchors[k];
    if (!t.is_array() || t.size() != 3 || !t[0].is_number() || !t[1].is_number() || !t[2].is_number())
      top.where().fail("anchors", "keyword " + std::to_string(k) + ": expected [score at level 24, 49, 74], found " + t.dump());
    for (int i = 0; i < 3; ++i) params.anchors[k][i] = t[i].get<float>();
    const float a = params.anchors[k][0], b = params.anchors[k][1], c = params.anchors[k][2];
    // Only a warning: such anchors can still be packed, and the message says what they do to the
    // levels. For example, -3, -2, -1 passes quietly, while -3, -2, 0 does not, since the last
    // must stay below 0.
    if (!(a < b && b < c && c < 0))
      cx.warnings.push_back("keyword " + std::to_string(k) + ": anchors " + t.dump() +
                            " do not rise towards 0 (a < b < c < 0): higher levels will not be stricter");
  }
  const std::string info = read_info(top);
  const std::string mode = top.str("planning_mode", "lifetime");
  if (mode != "lifetime" && mode != "bump") top.where().fail("planning_mode", "'lifetime' or 'bump'");

  const json& tl = top.raw("tensors");
  if (!tl.is_array()) top.where().fail("tensors", "expected a list of tensors");
  for (size_t i = 0; i < tl.size(); ++i) read_tensor(cx, tl[i], i);

  const std::string in_name = top.str("input");
  TensorDef* in = cx.find(in_name);
  if (!in) top.where().fail("input", "no tensor named '" + in_name + "'");
  // An optional shape is fine for a tensor that a layer writes, but no layer writes this one.
  if (!in->shape) in->where.fail("shape", "the network input needs a shape");
  if (in->type->code != DATATYPE_FLOAT32 || elements(*in->shape) != kFeatureBands)
    top.where().fail("input", "'" + in_name + "' must be float32 with 40 elements (one mel vector per frame), found " +
                                  in->type->name + " " + shape_text(*in->shape));
  // The engine copies each feature vector into it: it has its own storage, zeros at first.
  in->stored = true;
  in->index = -2;

  const json& ll = top.raw("layers");
  if (!ll.is_array() || ll.empty()) top.where().fail("layers", "expected a non-empty list of layers");
  std::vector<LayerDef> layers;
  for (size_t i = 0; i < ll.size(); ++i) {
    LayerDef d = read_layer(cx, ll[i], i);
    const std::string& on = d.outputs[0];
    // Found again after read_layer, which may have added tensors and so moved the list.
    TensorDef* out = cx.find(on);
    const std::string label = "layer " + std::to_string(i) + (ll[i].contains("name") ? " '" + ll[i]["name"].get<std::string>() + "'" : "") +
                              " (" + ll[i]["type"].get<std::string>() + ")";
    if (!out) {
      // Not listed: a planned float tensor of the shape the layer gives.
      TensorDef t;
      t.name = on;
      t.type = type_by_code(d.built.out_type);
      t.where = Where{"tensor '" + on + "'"};
      cx.by_name[on] = cx.tensors.size();
      cx.tensors.push_back(std::move(t));
      out = &cx.tensors.back();
    }
    if (out->stored) Where{label}.fail("outputs", "'" + on + "' is stored (or the network input); layer outputs are planned");
    if (out->producer >= 0) Where{label}.fail("outputs", "'" + on + "' is already written by layer " + std::to_string(out->producer));
    // Compared with the type the layer produces and not converted. An entry listed without a type
    // counts as float32, so an output of indices or quantised codes has to state its type.
    if (out->type->code != d.built.out_type)
      Where{label}.fail("outputs", "'" + on + "' must be " + type_by_code(d.built.out_type)->name);
    if (out->shape && *out->shape != d.built.out_shape)
      Where{label}.fail("outputs", "'" + on + "' is declared " + shape_text(*out->shape) + " but the layer gives " +
                                       shape_text(d.built.out_shape));
    // Later layers size themselves from this, and the in-place check in read_layer relies on the
    // persistent flag set just below.
    out->shape = d.built.out_shape;
    out->producer = static_cast<int>(i);
    if (d.built.persistent_output) out->flags |= TENSOR_FLAG_PERSISTENT;
    layers.push_back(std::move(d));
  }

  const std::string out_name = top.str("output");
  TensorDef* out = cx.find(out_name);
  if (!out) top.where().fail("output", "no tensor named '" + out_name + "'");
  if (out->producer < 0) top.where().fail("output", "'" + out_name + "' is not written by any layer");
  if (out->type->code != DATATYPE_FLOAT32) top.where().fail("output", "'" + out_name + "' must be float32 (the engine reads scores)");
  // With three keywords the output needs 6 floats, and the confidence of keyword 2 is float 5.
  // Larger outputs are accepted.
  if (elements(*out->shape) < 2 * keywords)
    top.where().fail("output", "'" + out_name + "' " + shape_text(*out->shape) + " must hold two floats per keyword (" +
                                   std::to_string(2 * keywords) + "); float 2k+1 is keyword k's confidence");
  // The last top-level field has been read by now, so whatever remains is unknown.
  top.finish();

  for (const TensorDef& t : cx.tensors) {
    if (!t.shape) t.where.fail("shape", "missing, and no layer writes the tensor");
    // The network input is left out because the engine writes it, and it would otherwise look like
    // a stored tensor that no layer uses.
    if (!t.read && t.producer < 0 && t.name != in_name)
      cx.warnings.push_back("tensor '" + t.name + "' is not used by any layer");
    if (t.producer >= 0 && !t.read && t.name != out_name)
      cx.warnings.push_back("tensor '" + t.name + "' is written but never read");
  }

  vokb::NetBuilder b(vokb::Revision::kCurrent);
  b.planning_mode(mode == "bump" ? kPlanningBump : kPlanningLifetime);
  for (TensorDef& t : cx.tensors) {
    // Quantised tensors take a separate way, stored or planned alike, because the calls below have
    // no argument for the step size and zero.
    if (t.quantised) {
      t.index = quantised_tensor(b, t);
      continue;
    }
    if (t.stored)
      t.index = b.tensor(*t.shape, t.type->code, t.data.empty() ? nullptr : t.data.data(), t.flags);
    else
      t.index = b.planned(*t.shape, t.type->code, t.flags);
  }
  // The information text is optional. When present it becomes a uint8 tensor and the second
  // network input, after the feature vector; without it the network has one input.
  int info_index = -1;
  if (!info.empty()) info_index = b.tensor({static_cast<int32_t>(info.size())}, DATATYPE_UINT8, info.data());
  for (const LayerDef& d : layers) {
    std::vector<int> ins, outs;
    // Absent optional inputs arrive as empty names and go to the builder as -1.
    for (const std::string& n : d.inputs) ins.push_back(n.empty() ? -1 : cx.find(n)->index);
    for (const std::string& n : d.outputs) outs.push_back(cx.find(n)->index);
    b.layer(d.built.record, ins, outs);
  }
  std::vector<int> net_inputs = {cx.find(in_name)->index};
  if (info_index >= 0) net_inputs.push_back(info_index);
  b.inputs(net_inputs);
  b.outputs({cx.find(out_name)->index});
  const std::vector<uint8_t> net = b.finish();
  if (net.empty()) fail("the model builder refused the network: " + b.error());

  Packed p;
  p.model = vokb::vok5_container(net, params);
  p.scratch_bytes = b.scratch_bytes();
  p.warnings = cx.warnings;
  // The last step, on the finished container, so a model that the module would not load is not
  // returned.
  check_with_module(p.model);
  return p;
}

Packed pack_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail(path + ": cannot open the description");
  // The first parse throws nothing and marks a faulty document as discarded. The stream is used up
  // by then, which is why the branch below opens the file a second time to get the message with
  // the position.
  json desc = json::parse(in, nullptr, false);
  if (desc.is_discarded()) {
    // Parse again with exceptions for the position of the fault.
    std::ifstream again(path);
    try {
      desc = json::parse(again);
    } catch (const json::parse_error& e) {
      fail(path + ": not valid JSON: " + e.what());
    }
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A path without a directory, such as "model.json", has an empty parent, and "." then stands for
  // the current directory. For "models/a.json" the base is "models".
  if (dir.empty()) dir = ".";
  try {
    return pack(desc, dir);
  } catch (const PackError& e) {
    // Messages from pack say which tensor or layer is at fault but not which file, so the path is
    // put in front here.
    throw PackError(path + ": " + e.what());
  }
}

}  // namespace vokpack
