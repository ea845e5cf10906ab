// Tensor records of the current runtime revision (`Tensor`, 88-byte header) and of revision
// 2.1 (`Tensor_V2P1`, 112-byte header), the length-prefixed integer lists used inside network
// blobs, and the functions every loader, planner and layer uses on them. Records live in the
// model blob (or in a caller's buffer) and are fixed up in place; nothing here allocates.
//
// Quantisation: a stored integer q stands for step_size * (q - zero) / 2^step_size_q. Float
// tensors ignore the three fields. The bit-packed form of revision 2.1 is binarytensor.h.
#ifndef VOK_QUILL_CORE_TENSOR_H
#define VOK_QUILL_CORE_TENSOR_H

#include <cstddef>
#include <cstdint>

#include "quill/core/blob_reader.h"
#include "vok/export.h"

constexpr int32_t MAX_NDIM = 5;

// Element type codes (ONNX numbering), shared by both revisions.
constexpr int32_t DATATYPE_FLOAT32 = 1;
constexpr int32_t DATATYPE_ACCU_TYPE = 1;  // the accumulator type is float32
constexpr int32_t DATATYPE_UINT8 = 2;
constexpr int32_t DATATYPE_INT8 = 3;
constexpr int32_t DATATYPE_UINT16 = 4;
constexpr int32_t DATATYPE_INT16 = 5;
constexpr int32_t DATATYPE_INT32 = 6;
constexpr int32_t DATATYPE_INT64 = 7;
constexpr int32_t DATATYPE_FLOAT16 = 10;
constexpr int32_t DATATYPE_FLOAT64 = 11;
constexpr int32_t DATATYPE_UINT32 = 12;
constexpr int32_t DATATYPE_UINT64 = 13;
constexpr int32_t DATATYPE_1BIT = -1;  // revision 2.1 bit-packed
constexpr int32_t DATATYPE_2BIT = -2;

// Tensor flags (both revisions).
constexpr uint32_t TENSOR_FLAG_MOVABLE_DATA = 0x1;      // stored data moves when realigned
constexpr uint32_t TENSOR_FLAG_ALIGN_128 = 0x2;         // data 128-byte aligned (128 bytes padding)
constexpr uint32_t TENSOR_FLAG_NO_STORAGE = 0x4;        // buffer assigned at network init
constexpr uint32_t TENSOR_FLAG_BINARY_TENSOR = 0x60;    // bit-packed record (revision 2.1)
constexpr uint32_t TENSOR_FLAG_PERSISTENT = 0x80;       // keeps its buffer for the network's life
constexpr uint32_t TENSOR_FLAG_NO_DATA_V2P1 = 0x100;    // 2.1: no data pointer at load, not planned
constexpr uint32_t TENSOR_FLAG_ZERO_PENDING = 0x200000; // zero-fill asked before a buffer existed
constexpr uint32_t TENSOR_FLAG_LOW_END = 0x400000;      // planner: low end of a free chunk

constexpr uint32_t kTensorHeaderBytes = 88;
constexpr uint32_t kTensorHeaderBytesV2P1 = 112;
constexpr uint32_t kTensorAlignPadding = 128;

// Current revision, stored in the blob and used in place.
struct Tensor {
  uint32_t size;                 // whole record incl. padding and data, multiple of 8
  uint32_t flags;                // TENSOR_FLAG_*
  uint64_t ndim : 4;             // 1..MAX_NDIM
  uint64_t elem_size : 4;        // bytes per element
  uint64_t data_type : 8;        // DATATYPE_*
  uint64_t padding_size : 16;    // 0 or 128
  uint64_t step_size_q : 8;      // quantisation exponent
  uint64_t num_elems : 24;       // product of dims
  int32_t step_size;             // quantisation numerator (1 for plain fixed point)
  int32_t conv_scale;            // copy_tensor narrowing scale; written as 1
  int16_t zero;                  // zero point
  int16_t conv_min;              // copy_tensor narrowing clamp; written as 0
  int16_t conv_max;              // written as 0
  int16_t align_shift;           // bytes loading moved the data down; 0 as built
  uint32_t run_counter;          // cleared at load and by the producing layer's init
  uint32_t reserved;
  int32_t dims[MAX_NDIM];        // outermost first; 0 past ndim
  int32_t strides[MAX_NDIM];     // bytes
  void* data;                    // set at load or by the planner; stored as 0
};
static_assert(sizeof(Tensor) == 88, "stored size");
static_assert(offsetof(Tensor, step_size) == 16 && offsetof(Tensor, conv_scale) == 20 &&
                  offsetof(Tensor, zero) == 24 && offsetof(Tensor, conv_min) == 26 &&
                  offsetof(Tensor, conv_max) == 28 && offsetof(Tensor, align_shift) == 30 &&
                  offsetof(Tensor, run_counter) == 32 && offsetof(Tensor, dims) == 40 &&
                  offsetof(Tensor, strides) == 60 && offsetof(Tensor, data) == 80,
              "offsets");

// Revision 2.1: the same information in full-width fields.
struct Tensor_V2P1 {
  uint32_t size;
  uint32_t reserved0;
  uint32_t flags;                // as Tensor; bit 8 suppresses the data pointer like bit 2
  int32_t ndim;
  int32_t num_elems;
  int32_t elem_size;
  int32_t padding_size;
  int32_t step_size_q;           // written as 0
  int32_t step_size;             // written as 1
  int32_t data_type;             // signed: -1 and -2 are bit-packed
  int32_t zero;                  // written as 0
  int32_t reserved1;             // written as 1
  uint64_t reserved2;
  int32_t align_shift;
  uint32_t run_counter;
  int32_t dims[MAX_NDIM];
  int32_t strides[MAX_NDIM];
  void* data;
};
static_assert(sizeof(Tensor_V2P1) == 112, "stored size");
static_assert(offsetof(Tensor_V2P1, flags) == 8 && offsetof(Tensor_V2P1, ndim) == 12 &&
                  offsetof(Tensor_V2P1, num_elems) == 16 && offsetof(Tensor_V2P1, elem_size) == 20 &&
                  offsetof(Tensor_V2P1, padding_size) == 24 && offsetof(Tensor_V2P1, step_size_q) == 28 &&
                  offsetof(Tensor_V2P1, step_size) == 32 && offsetof(Tensor_V2P1, data_type) == 36 &&
                  offsetof(Tensor_V2P1, zero) == 40 && offsetof(Tensor_V2P1, reserved1) == 44 &&
                  offsetof(Tensor_V2P1, align_shift) == 56 && offsetof(Tensor_V2P1, run_counter) == 60 &&
                  offsetof(Tensor_V2P1, dims) == 64 && offsetof(Tensor_V2P1, strides) == 84 &&
                  offsetof(Tensor_V2P1, data) == 104,
              "offsets");

#define IS_BINARY_TENSOR(t) (((t)->flags & TENSOR_FLAG_BINARY_TENSOR) != 0)
// IS_ALIGNED works on addresses and on plain sizes.
template <class P>
inline bool quill_is_aligned(P* p, uintptr_t n) { return reinterpret_cast<uintptr_t>(p) % n == 0; }
template <class P>
inline bool quill_is_aligned(P v, uintptr_t n) { return static_cast<uintptr_t>(v) % n == 0; }
#define IS_ALIGNED(p, n) quill_is_aligned((p), static_cast<uintptr_t>(n))
#define DIM_W(t) ((t)->dims[(t)->ndim - 1])
#define DIM_H(t) ((t)->dims[(t)->ndim - 2])
#define DIM_C(t) ((t)->dims[(t)->ndim - 3])
#define STRIDE_H(t) ((t)->strides[(t)->ndim - 2])

// Integer lists: u32 count, 4 bytes padding, the items. The caller owns the space.
struct Int16List {
  uint32_t count;
  uint32_t pad;
  int16_t items[];
};
struct Int32List {
  uint32_t count;
  uint32_t pad;
  int32_t items[];
};
static_assert(sizeof(Int16List) == 8 && sizeof(Int32List) == 8, "list headers");

// Revision 2.1 tensor-info entries (Part of the network blob): a name and a tensor.
struct TensorInfo_V2P1 {
  const char* name;      // zero-terminated, inside the blob; set at load
  Tensor_V2P1* tensor;   // the record after the name (bit-packed when its flags say so)
};
static_assert(sizeof(TensorInfo_V2P1) == 16, "entry");
// A list of pointers to tensor-info entries (layer inputs/outputs, network inputs/outputs).
struct TensorInfoPList_V2P1 {
  uint32_t count;
  uint32_t pad;
  TensorInfo_V2P1* plist[];
};

extern "C" {

// Builds a record in `buffer` (null: size query). Returns the record size; a size above
// `buffer_len` means nothing was written ("buffer_len>=total").
VOK_API uint32_t tensor_new(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim,
                            const int32_t* dims, const int32_t* src_strides, int32_t data_type,
                            const void* src);
// Turns the record at *cursor into a live tensor and advances *cursor by its size (its own
// size word bounds every access). The caller validates the record first.
VOK_API Tensor* tensor_load(uint8_t** cursor);
VOK_API void tensor_init(Tensor* t);
VOK_API uint32_t tensor_size(const Tensor* t);
// Gives `t` its buffer at *cursor (rounded up to 8 or 128), within `available` bytes from
// *cursor. Returns 0 and advances, or 1 and changes nothing.
VOK_API int32_t tensor_set_buffer(Tensor* t, uint8_t** cursor, uint32_t available);
VOK_API void tensor_set_zero(Tensor* t);
VOK_API void tensor_copy_data(Tensor* t, const void* src, const int32_t* src_strides);
VOK_API void tensor_set_dimension(Tensor* t, int32_t ndim, const int32_t* dims, const int32_t* strides);
VOK_API void tensor_copy_dimension(Tensor* dst, const Tensor* src);
VOK_API int32_t is_same_dimension(const Tensor* a, const Tensor* b);
VOK_API void expand_tensor_strides(const Tensor* t, int32_t n, int32_t* out);
VOK_API int32_t dims_size(int32_t n, const int32_t* dims);

VOK_API uint32_t tensor_new_v2p1(void* buffer, uint32_t buffer_len, uint32_t flags, int32_t ndim,
                                 const int32_t* dims, const int32_t* src_strides, int32_t data_type,
                                 const void* src);
VOK_API Tensor_V2P1* tensor_load_v2p1(uint8_t** cursor);
VOK_API void tensor_init_v2p1(Tensor_V2P1* t);
VOK_API uint32_t tensor_size_v2p1(const Tensor_V2P1* t);
VOK_API int32_t tensor_set_buffer_v2p1(Tensor_V2P1* t, uint8_t** cursor, uint32_t available);
VOK_API void tensor_set_zero_v2p1(Tensor_V2P1* t);
VOK_API void tensor_copy_data_v2p1(Tensor_V2P1* t, const void* src, const int32_t* src_strides);
VOK_API void tensor_set_dimension_v2p1(Tensor_V2P1* t, int32_t ndim, const int32_t* dims,
                                       const int32_t* strides);
VOK_API void tensor_copy_dimension_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src);
VOK_API int32_t is_same_dimension_v2p1(const Tensor_V2P1* a, const Tensor_V2P1* b);
VOK_API void expand_tensor_strides_v2p1(const Tensor_V2P1* t, int32_t n, int32_t* out);

// Integer lists. _new rounds *cursor up to 8, writes an empty list and steps past its header;
// _append has no capacity check; _load returns the list and steps past it (rounded to 8).
VOK_API Int16List* int16_list_new(uint8_t** cursor);
VOK_API Int32List* int32_list_new(uint8_t** cursor);
VOK_API void int16_list_append(Int16List* list, int16_t v);
VOK_API void int32_list_append(Int32List* list, int32_t v);
VOK_API int32_t int32_list_remove(Int32List* list, int32_t v);  // v, or -1 when absent
VOK_API uint32_t int32_list_size(const Int32List* list);       // 8 + 4 * count (8 for null)
VOK_API Int16List* int16_list_load(uint8_t** cursor);
VOK_API Int32List* int32_list_load(uint8_t** cursor);

// Revision 2.1 tensor-info lists.
VOK_API Tensor_V2P1* tensor_info_p_get_v2p1(const TensorInfoPList_V2P1* list, int32_t i);
VOK_API Tensor_V2P1* tensor_info_p_find_v2p1(const TensorInfoPList_V2P1* list, const char* name);

}  // extern "C"

// ---- Internal helpers shared by the loaders, planners and tests (not exported) ----

// Bytes per element of a type code, 0 for codes that cannot be created (8, 9, unknown).
uint32_t tensor_type_size(int32_t data_type);

// Checks the shape fields of a record against its own size: ndim 1..5, dims and strides not
// negative, num_elems the product of dims, element size that of the type, every element
// inside tensor_size, and (unless the record has no storage) the data inside the record.
// `shift_ok` is false when the stored alignment shift would move data out of the padding.
bool tensor_record_valid(const Tensor* t);
bool tensor_record_valid_v2p1(const Tensor_V2P1* t);
// tensor_load(_v2p1) through a reader over exactly the record (the network loaders' form):
// the record is validated first (tensor_record_valid); null when the reader is too short.
Tensor* tensor_load_record(BlobReader& record);
Tensor_V2P1* tensor_load_record_v2p1(BlobReader& record);
// Attaches a buffer like tensor_set_buffer but leaves a pending zero-fill for later
// (tensor_finish_zero_fill), so that planning bookkeeping in the same memory survives.
int32_t tensor_attach_deferred(Tensor* t, uint8_t** cursor, uint32_t available);
int32_t tensor_attach_deferred_v2p1(Tensor_V2P1* t, uint8_t** cursor, uint32_t available);
// Performs and clears a pending zero-fill once the tensor has a buffer.
void tensor_finish_zero_fill(Tensor* t);
void tensor_finish_zero_fill_v2p1(Tensor_V2P1* t);
// Shape consistency alone (as at load): used again after the layer inits have set shapes.
bool tensor_shape_valid(const Tensor* t);
bool tensor_shape_valid_v2p1(const Tensor_V2P1* t);
// tensor_size in 64 bits, for checks that must not wrap.
uint64_t tensor_size_u64(const Tensor* t);
uint64_t tensor_size_u64_v2p1(const Tensor_V2P1* t);

#endif  // VOK_QUILL_CORE_TENSOR_H
