// Layer base operations of the current revision: the constructor step shared by every
// <type>_new, the loader steps, the default inits, the input/output accessors over the
// network's index lists, the registry lookup and the layer-type name table.
#include <cstring>

#include "quill/core/layer.h"
#include "quill/core/network.h"
#include "quill/core/quill_assert.h"

namespace {

// Names of ids 100..155 (156-160 have none).
constexpr const char* kLayerNames[] = {
    "Conv",          "InnerProduct", "Relu",      "LogSoftmax", "MaxOut",       "MaxPool",
    "InputNorm",     "Reshape",      "LSTM",      "FeatureNorm", "GRU",         "RNN",
    "Transpose",     "HardTanh",     "BatchNormalization", "Quantize", "Add",   "MatMul",
    "Div",           "Constant",     "NoOp",      "ReduceMean", "Feature",      "Framer",
    "Slice",         "Shape",        "Squeeze",   "Unsqueeze",  "Mul",          "Max",
    "Concat",        "Accumulate",   "Softmax",   "Tanh",       "Reduce",       "Conv1d",
    "Sub",           "Pow",          "Clip",      "Sigmoid",    "SVDRNN",       "Gather",
    "Log",           "Sqrt",         "ConstantFill", "SmmOP",   "FstOP",        "BinaryQuantize",
    "BinaryConv2d",  "BinaryIp",     "Exp",       "HmmOP",      "CLP",          "Gemm",
    "PCEN",          "BinaryConcat",
};
// Names are looked up by id minus 100, so one added or dropped in the middle shifts each id after
// it. This catches a wrong count, not a wrong order.
static_assert(sizeof(kLayerNames) / sizeof(kLayerNames[0]) == 56, "ids 100..155");

}  // namespace

// Takes the plain id, not a full type word: 100 gives entry 0, Conv, and 155 gives entry 55,
// BinaryConcat, but 0x10064 gives Unknown.
const char* layer_name(int32_t type) {
  if (type < 100 || type > 155) return "Unknown";
  return kLayerNames[type - 100];
}

// Writes just four header fields, so the caller zeroes the buffer first, as new_record_with does.
// The size stored is the offered one, which new_record_with then replaces with the record's own.
Layer* layer_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type) {
  QUILL_ASSERT_TEXT(buffer && size && *size >= sizeof(Layer) && IS_ALIGNED(*size, 8u),
                    "buffer && *size >= sizeof(Layer) && IS_ALIGNED(*size, 8u)");
  if (!buffer || !size) return nullptr;
  Layer* l = static_cast<Layer*>(buffer);
  l->type = type;
  l->size = *size;
  l->flags = flags;
  return l;
}

// The length is unknown until the size word is read, hence the first 8-byte reader. A null record
// fails that read and yields an empty reader, which layer_attach refuses.
BlobReader layer_record_reader(uint8_t* record) {
  // Both revisions' headers keep the record size at byte 4.
  static_assert(offsetof(Layer, size) == 4 && offsetof(Layer_V2P1, size) == 4, "size word");
  uint32_t size = 0;
  if (!BlobReader(record, 8).peek_at(offsetof(Layer, size), &size)) size = 0;
  return BlobReader(record, size);
}

Layer* layer_attach(BlobReader& record, LayerOp init, LayerOp forward, LayerOp reserved) {
  Layer* l = nullptr;
  // Fails when the record is shorter than the 48-byte header or misaligned for it. The reader
  // stays put, so layer_load_base leaves its cursor unmoved.
  if (!record.view_at(0, &l)) return nullptr;
  l->init = init;
  l->forward = forward;
  l->reserved = reserved;
  // Jumps to the end however much the family has read, so a 64-byte record moves the cursor by 64.
  record.seek(record.size());
  return l;
}

Layer* layer_load_base(uint8_t** cursor, LayerOp init, LayerOp forward, LayerOp reserved) {
  BlobReader r = layer_record_reader(*cursor);
  Layer* l = layer_attach(r, init, forward, reserved);
  *cursor = r.here();
  return l;
}

Layer* layer_load_by_loader(uint8_t** cursor, LayerLoadFn loader) {
  uint8_t* start = *cursor;
  uint8_t* buffer = start;
  BlobReader record = layer_record_reader(start);
  // The expected end comes from the size word before the loader runs. A null loader, or a refusal
  // that leaves the cursor at the start, fails the comparison below for any nonempty record.
  record.seek(record.size());
  const uint8_t* buffer_end = record.here();
  Layer* l = loader ? loader(&buffer) : nullptr;
  QUILL_ASSERT(buffer == buffer_end);
  *cursor = buffer;
  return l;
}

// Returns 1 and leaves both counters alone when there is no output 0.
int32_t layer_init(Layer* layer) {
  Tensor* out = layer_get_output(layer, 0);
  if (!out) return 1;
  out->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

int32_t layer_init_with_same_output_type(Layer* layer) {
  Tensor* in = layer_get_input(layer, 0);
  Tensor* out = layer_get_output(layer, 0);
  if (!in || !out) return 1;
  // An output without this flag keeps its own shape.
  if (out->flags & TENSOR_FLAG_NO_STORAGE) tensor_copy_dimension(out, in);
  out->run_counter = 0;
  layer->forward_count = 0;
  return 0;
}

Tensor* layer_get_input(const Layer* layer, int32_t i) {
  if (!QUILL_ASSERT(layer)) return nullptr;
  return network_get_tensor(layer->network, layer->index, kIndexInput, i);
}

Tensor* layer_get_output(const Layer* layer, int32_t i) {
  if (!QUILL_ASSERT(layer)) return nullptr;
  return network_get_tensor(layer->network, layer->index, kIndexOutput, i);
}

int32_t layer_get_input_count(const Layer* layer) {
  if (!QUILL_ASSERT(layer)) return 0;
  return network_get_tensor_count(layer->network, layer->index, kIndexInput);
}

int32_t layer_get_output_count(const Layer* layer) {
  if (!QUILL_ASSERT(layer)) return 0;
  return network_get_tensor_count(layer->network, layer->index, kIndexOutput);
}

LayerLoadFn layer_find_loader(uint32_t type_word, const LayerEntry* loaders, int32_t count) {
  const int32_t t = static_cast<int32_t>(type_word & 0xFFFF);
  // -1 marks a plain word. For 0x20064, t is 100 and exact is 131172: an entry keyed 131172 wins
  // wherever it stands.
  const int32_t exact = type_word >= 0x10000 ? static_cast<int32_t>(type_word) : -1;
  LayerLoadFn remembered = nullptr;
  if (!loaders) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const LayerEntry& e = loaders[i];
    if (exact != -1 && e.type == exact && e.load) return e.load;
    if (e.type == t) {
      // Kept as the fallback for a full word, since its exact key may come later in the table.
      if (e.load) remembered = e.load;
      if (exact == -1 && e.load) return e.load;
    }
  }
  return remembered;
}
