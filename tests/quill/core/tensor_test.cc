// Tensor records of both revisions, bit-packed tensors, integer lists and copy_tensor.
#include "quill/core/tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "quill/core/binarytensor.h"
#include "quill/core/tensor_copy.h"
#include "support/log_capture.h"

namespace {

// 128-aligned scratch memory for records.
struct Arena {
  std::vector<uint64_t> words = std::vector<uint64_t>(1024, 0);
  // Offsets count from the first 128-byte boundary in words; the outer modulo makes the step 0
  // when the vector already starts on one. Calls share one 8192-byte block and check no bounds, so
  // the tests must space their records by hand.
  uint8_t* at(size_t off) {
    uint8_t* p = reinterpret_cast<uint8_t*>(words.data());
    return p + (128 - reinterpret_cast<uintptr_t>(p) % 128) % 128 + off;
  }
};

TEST(Tensor, NewWritesTheStoredLayout) {
  uint64_t buf[16] = {};
  const int32_t dims[2] = {2, 3};
  const int16_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(tensor_new(buf, sizeof buf, 0x1, 2, dims, nullptr, DATATYPE_INT16, data), 104u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(buf);
  uint32_t w[2];
  memcpy(w, b, 8);
  EXPECT_EQ(w[0], 104u);
  EXPECT_EQ(w[1], 1u);
  uint64_t shape;
  memcpy(&shape, b + 8, 8);
  EXPECT_EQ(shape, 2u | (2u << 4) | (5u << 8) | (uint64_t{6} << 40));
  int32_t s[2];
  memcpy(s, b + 16, 8);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[1], 1);
  int32_t dd[5], st[5];
  memcpy(dd, b + 40, 20);
  memcpy(st, b + 60, 20);
  EXPECT_EQ(dd[0], 2);
  EXPECT_EQ(dd[1], 3);
  EXPECT_EQ(dd[2], 0);
  EXPECT_EQ(st[0], 6);
  EXPECT_EQ(st[1], 2);
  EXPECT_EQ(memcmp(b + 88, data, sizeof data), 0);
}

TEST(Tensor, NewSizes) {
  struct Case {
    uint32_t flags;
    int32_t ndim;
    int32_t dims[2];
    int32_t type;
    uint32_t want;
  };
  // Data is rounded up to 8 bytes, so 3 int8 values take 8. Alignment adds 128 bytes of padding to
  // 16 bytes of data, no storage leaves the bare 88 whatever the dims, and zero dimensions still
  // mean one element, 4 bytes rounded up to 8. Types 8 and 9 add no data bytes.
  const Case cases[] = {
      {TENSOR_FLAG_NO_STORAGE, 2, {1000, 1000}, DATATYPE_FLOAT32, 88},
      {0, 1, {3, 0}, DATATYPE_INT8, 88 + 8},
      {TENSOR_FLAG_ALIGN_128, 1, {4, 0}, DATATYPE_FLOAT32, 88 + 128 + 16},
      {0, 1, {4, 0}, 8, 88},
      {0, 1, {4, 0}, 9, 88},
      {0, 0, {0, 0}, DATATYPE_FLOAT32, 88 + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.type);
    EXPECT_EQ(tensor_new(nullptr, 0, c.flags, c.ndim, c.dims, nullptr, c.type, nullptr), c.want);
  }
  LogCapture log;
  uint64_t buf[32] = {};
  const int32_t d[1] = {4};
  EXPECT_EQ(tensor_new(buf, sizeof buf, 0, 1, d, nullptr, 9, nullptr), 88u);
  EXPECT_TRUE(log.has("Quill", "assert(0) FAILED\n"));
  // A stated length of 40 is logged as too short, yet the return value is still the size needed,
  // so it does not tell failure from success.
  EXPECT_EQ(tensor_new(buf, 40, 0, 1, d, nullptr, DATATYPE_FLOAT32, nullptr), 104u);
  EXPECT_TRUE(log.has("Quill", "assert(buffer_len>=total) FAILED\n"));
  log.clear();
  EXPECT_EQ(tensor_new(buf, 40, TENSOR_FLAG_NO_STORAGE, 1, d, nullptr, DATATYPE_FLOAT32, nullptr), 88u);
  EXPECT_TRUE(log.lines().empty());
  tensor_new(buf, sizeof buf, 0, 0, d, nullptr, DATATYPE_FLOAT32, nullptr);
  const Tensor* t0 = reinterpret_cast<const Tensor*>(static_cast<const void*>(buf));
  EXPECT_EQ(t0->num_elems, 1u);
}

TEST(Tensor, StridedSourceIsCopiedElementwise) {
  uint64_t buf[16] = {};
  const int32_t dims[2] = {2, 2};
  const int32_t src[4] = {1, 2, 3, 4};      // read transposed
  // Element (i, j) is read at byte 4i + 8j: (0, 1) is at byte 8, value 3, and (1, 0) at byte 4,
  // value 2. The record then stores them contiguously as 1, 3, 2, 4.
  const int32_t strides[2] = {4, 8};
  tensor_new(buf, sizeof buf, 0, 2, dims, strides, DATATYPE_INT32, src);
  const int32_t* d = reinterpret_cast<const int32_t*>(reinterpret_cast<uint8_t*>(buf) + 88);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[1], 3);
  EXPECT_EQ(d[2], 2);
  EXPECT_EQ(d[3], 4);
}

TEST(Tensor, LoadRealignsAndReloadKeepsThePlace) {
  Arena a;
  // Data lands 40 bytes past a 128-byte boundary: record at 80 mod 128 (80 + 88 + 128 = 296).
  uint8_t* rec = a.at(128 + 80);
  const int32_t dims[1] = {8};
  float vals[8];
  for (int i = 0; i < 8; ++i) vals[i] = 0.5f * i;
  ASSERT_EQ(tensor_new(rec, 512, TENSOR_FLAG_ALIGN_128 | TENSOR_FLAG_MOVABLE_DATA, 1, dims, nullptr,
                       DATATYPE_FLOAT32, vals),
            88u + 128 + 32);
  // The second round loads a record whose data has already been moved; it must be found in place
  // and not shifted by 40 again. Since 296 mod 128 is 40, the data starts 88 + 128 - 40 = 176
  // bytes into the record.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    uint8_t* cursor = rec;
    Tensor* t = tensor_load(&cursor);
    EXPECT_EQ(cursor, rec + t->size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 128, 0u);
    EXPECT_EQ(t->align_shift, 40);
    EXPECT_EQ(static_cast<uint8_t*>(t->data), rec + 88 + 128 - 40);
    EXPECT_EQ(memcmp(t->data, vals, sizeof vals), 0);
  }
  // Moved to another address (as when the host copies the blob): the data follows.
  uint8_t* moved = a.at(1024 + 16);
  // The copy carries its data at offset 176 and an align_shift of 40. At 16 mod 128 the padded
  // start is 16 + 88 + 128 = 232, which is 104 past a boundary, so loading has to move the data to
  // offset 216 - 104 = 112. The shift stays below the 128 bytes of padding, so the data cannot
  // reach the header.
  memcpy(moved, rec, 88 + 128 + 32);
  uint8_t* cursor = moved;
  Tensor* t = tensor_load(&cursor);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 128, 0u);
  EXPECT_EQ(memcmp(t->data, vals, sizeof vals), 0);
  EXPECT_GE(static_cast<uint8_t*>(t->data), moved + 88);
}

// What a stored record may not carry: a pending zero-fill (runtime state, cleared at load)
// and data that does not start on a multiple of its element size (refused).
TEST(Tensor, LoadClearsRuntimeFlagsAndRefusesMisalignedData) {
  Arena a;
  const int32_t dims[1] = {4};
  uint8_t* rec = a.at(0);
  ASSERT_EQ(tensor_new(rec, 512, TENSOR_FLAG_ALIGN_128, 1, dims, nullptr, DATATYPE_FLOAT32, nullptr), 88u + 128 + 16);
  Tensor* t = reinterpret_cast<Tensor*>(rec);
  t->flags |= TENSOR_FLAG_ZERO_PENDING;
  ASSERT_TRUE(tensor_record_valid(t));
  uint8_t* cursor = rec;
  tensor_load(&cursor);
  EXPECT_EQ(t->flags & TENSOR_FLAG_ZERO_PENDING, 0u);

  struct Row {
    int32_t type, padding, shift;
    bool valid;
  };
  // The data starts at 88 + padding - shift from an aligned record, and that must be a multiple of
  // the element size. For floats 88 + 2 = 90 and 88 + 128 - 2 = 214 fail while 88 + 12 - 8 = 92
  // passes; for int16 90 passes and 215 fails.
  for (const Row r : {Row{DATATYPE_FLOAT32, 128, 0, true}, Row{DATATYPE_FLOAT32, 2, 0, false},
                      Row{DATATYPE_FLOAT32, 128, 2, false}, Row{DATATYPE_FLOAT32, 12, 8, true},
                      Row{DATATYPE_INT16, 2, 0, true}, Row{DATATYPE_INT16, 128, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " padding " << r.padding << " shift " << r.shift);
    uint8_t* p = a.at(1024);
    ASSERT_LE(tensor_new(p, 1024, TENSOR_FLAG_ALIGN_128, 1, dims, nullptr, r.type, nullptr), 1024u);
    Tensor* u = reinterpret_cast<Tensor*>(p);
    u->flags = 0;
    u->padding_size = r.padding;
    u->align_shift = static_cast<int16_t>(r.shift);
    EXPECT_EQ(tensor_record_valid(u), r.valid);
  }
}

TEST(Tensor, SetZeroFillsTheZeroPoint) {
  Arena a;
  const int32_t dims[1] = {6};
  Tensor* t = reinterpret_cast<Tensor*>(a.at(0));
  tensor_new(t, 256, TENSOR_FLAG_NO_STORAGE, 1, dims, nullptr, DATATYPE_INT16, nullptr);
  t->zero = -3;
  tensor_set_zero(t);  // no buffer yet: pending
  EXPECT_TRUE(t->flags & TENSOR_FLAG_ZERO_PENDING);
  uint8_t* pos = a.at(512 + 4);
  uint8_t* start = pos;
  // Setting a buffer carries out the pending fill, with the zero point -3 instead of zero bytes.
  // Offset 516 is rounded up to 520, and pos ends 6 * 2 = 12 bytes later, ready for the next
  // tensor.
  ASSERT_EQ(tensor_set_buffer(t, &pos, 64), 0);
  EXPECT_EQ(t->data, start + 4);  // rounded up to 8
  EXPECT_EQ(pos, start + 4 + 12);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<int16_t*>(t->data)[i], -3);
  // A float tensor with zero 0: zero bytes over tensor_size.
  Tensor* f = reinterpret_cast<Tensor*>(a.at(256));
  tensor_new(f, 256, TENSOR_FLAG_NO_STORAGE, 1, dims, nullptr, DATATYPE_FLOAT32, nullptr);
  std::vector<float> buf(6, 7.0f);
  f->data = buf.data();
  tensor_set_zero(f);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
  // No room: 1 and nothing changes.
  uint8_t* p2 = a.at(700);
  void* before = t->data;
  // Twelve bytes would hold the data, but offset 700 must first be rounded up to 704, so 16 are
  // needed.
  EXPECT_EQ(tensor_set_buffer(t, &p2, 12), 1);
  EXPECT_EQ(t->data, before);
  EXPECT_EQ(p2, a.at(700));
}

TEST(Tensor, ShapeHelpers) {
  Arena a;
  Tensor* t = reinterpret_cast<Tensor*>(a.at(0));
  const int32_t dims[3] = {3, 1, 4};
  tensor_new(t, 512, TENSOR_FLAG_NO_STORAGE, 3, dims, nullptr, DATATYPE_FLOAT32, nullptr);
  int32_t out[4];
  expand_tensor_strides(t, 4, out);
  // An added leading dimension and a dimension of length 1 both get stride 0, so stepping along
  // them reads the same element again.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], t->strides[0]);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], t->strides[2]);
  EXPECT_EQ(tensor_size(t), 48u);
  EXPECT_EQ(dims_size(3, dims), 12);
  EXPECT_EQ(dims_size(0, dims), 1);
  Tensor* u = reinterpret_cast<Tensor*>(a.at(128));
  tensor_new(u, 512, TENSOR_FLAG_NO_STORAGE, 1, dims, nullptr, DATATYPE_INT16, nullptr);
  tensor_copy_dimension(u, t);  // element sizes differ: contiguous strides
  EXPECT_TRUE(is_same_dimension(u, t));
  // The float strides 16, 16, 4 do not suit 2-byte elements, so they are rebuilt from the last
  // dimension: 2, then 4 * 2 = 8, then 1 * 8 = 8.
  EXPECT_EQ(u->strides[2], 2);
  EXPECT_EQ(u->strides[0], 8);
  LogCapture log;
  const int32_t six[6] = {1, 1, 1, 1, 1, 1};
  tensor_set_dimension(u, 6, six, nullptr);
  EXPECT_TRUE(log.has("Quill", "assert(ndim <= MAX_NDIM) FAILED\n"));
  EXPECT_EQ(u->ndim, 3u);
}

TEST(IntList, AppendRemoveSizeLoad) {
  uint64_t mem[8] = {};
  uint8_t* cursor = reinterpret_cast<uint8_t*>(mem) + 3;
  // The cursor at offset 3 is rounded up to 8 before the list is placed. Append is given no
  // capacity, so the caller has to leave room after the list.
  Int32List* l = int32_list_new(&cursor);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(l), reinterpret_cast<uint8_t*>(mem) + 8);
  for (int v : {5, 7, 5, 9}) int32_list_append(l, v);
  EXPECT_EQ(int32_list_size(l), 8u + 16);
  // Only the first 5 goes and the rest move down in order: 5, 7, 5, 9 becomes 7, 5, 9. A value
  // that is not in the list gives -1 and changes nothing.
  EXPECT_EQ(int32_list_remove(l, 5), 5);
  ASSERT_EQ(l->count, 3u);
  EXPECT_EQ(l->items[0], 7);
  EXPECT_EQ(l->items[1], 5);
  EXPECT_EQ(l->items[2], 9);
  EXPECT_EQ(int32_list_remove(l, 4), -1);
  EXPECT_EQ(l->count, 3u);
  EXPECT_EQ(int32_list_size(nullptr), 8u);
  uint8_t* c2 = reinterpret_cast<uint8_t*>(l);
  EXPECT_EQ(int32_list_load(&c2), l);
  EXPECT_EQ(c2, reinterpret_cast<uint8_t*>(l) + 24);  // 8 + 12 rounded up to 8
}

// A longer name ending with the key wins; an exact name is found when no longer one ends
// with it; anything else is logged and not found.
TEST(TensorV2P1, InfoFindPrefersALongerNameThenTheExactOne) {
  TensorInfo_V2P1 e[2] = {{"pcm", reinterpret_cast<Tensor_V2P1*>(0x10)},
                          {"input/pcm", reinterpret_cast<Tensor_V2P1*>(0x20)}};
  // Takes the place of the variable-length list: count, padding, then pointers. Its layout has to
  // match TensorInfoPList_V2P1 for the cast to work. The tensor addresses in e are made up and
  // only compared.
  struct {
    uint32_t count, pad;
    TensorInfo_V2P1* p[2];
  } list = {2, 0, {&e[0], &e[1]}};
  const TensorInfoPList_V2P1* l = reinterpret_cast<const TensorInfoPList_V2P1*>(&list);
  // e[0] matches exactly and comes first, but "input/pcm" also ends with the key and is longer.
  EXPECT_EQ(tensor_info_p_find_v2p1(l, "pcm"), e[1].tensor);
  EXPECT_EQ(tensor_info_p_find_v2p1(l, "input/pcm"), e[1].tensor);
  LogCapture log;
  EXPECT_EQ(tensor_info_p_find_v2p1(l, "output/pcm"), nullptr);
  EXPECT_TRUE(log.has("Quill", "assert(0) FAILED\n"));
  EXPECT_EQ(tensor_info_p_get_v2p1(l, 0), e[0].tensor);
  EXPECT_EQ(tensor_info_p_get_v2p1(l, 2), nullptr);
}

TEST(TensorV2P1, NewAndLoad) {
  Arena a;
  const int32_t dims[2] = {2, 2};
  const float v[4] = {1, 2, 3, 4};
  uint8_t* rec = a.at(0);
  ASSERT_EQ(tensor_new_v2p1(rec, 512, 0, 2, dims, nullptr, DATATYPE_FLOAT32, v), 112u + 16);
  Tensor_V2P1* t = reinterpret_cast<Tensor_V2P1*>(rec);
  EXPECT_EQ(t->step_size, 1);
  EXPECT_EQ(t->reserved1, 1);
  uint8_t* cursor = rec;
  EXPECT_EQ(tensor_load_v2p1(&cursor), t);
  EXPECT_EQ(t->data, rec + 112);
  // With this flag the pointer is null after loading, although the 16 data bytes are still in the
  // record.
  t->flags |= TENSOR_FLAG_NO_DATA_V2P1;
  cursor = rec;
  tensor_load_v2p1(&cursor);
  EXPECT_EQ(t->data, nullptr);
}

TEST(BinaryTensor, StridesAndBytes) {
  struct Case {
    std::vector<int32_t> dims, align, strides;
    uint32_t bytes;
  };
  // The inner stride is 1, and each outer stride is rounded up to an alignment in bits: 10 becomes
  // 64, and 3 * 64 = 192 bits are 24 bytes. In the last row 5 becomes 64, 3 * 64 = 192 is already
  // a multiple of 8, and 2 * 192 = 384 bits are 48 bytes.
  const Case cases[] = {
      {{3, 10}, {1, 64}, {64, 1}, 24},
      {{10}, {1}, {1}, 10},
      {{2, 3, 5}, {1, 8, 64}, {192, 64, 1}, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const int32_t nd = static_cast<int32_t>(c.dims.size());
    int32_t s[5] = {};
    EXPECT_EQ(binarytensor_calculate_strides_v2p1(c.dims.data(), c.align.data(), nd, s), 0);
    for (int32_t i = 0; i < nd; ++i) EXPECT_EQ(s[i], c.strides[i]) << i;
    std::vector<uint64_t> buf(64, 0);
    ASSERT_EQ(binarytensor_new_v2p1(buf.data(), 512, TENSOR_FLAG_BINARY_TENSOR, nd, c.dims.data(), c.align.data(),
                                    DATATYPE_1BIT, nullptr),
              (176 + c.bytes + 7) / 8 * 8);
    EXPECT_EQ(binarytensor_size_v2p1(reinterpret_cast<BinaryTensor_V2P1*>(buf.data())), c.bytes);
  }
  int32_t s[2] = {-7, -7};
  const int32_t dims[2] = {2, 2}, bad[2] = {1, 0};
  // A zero alignment is refused with 1, and the -7 marker shows that the first stride was not
  // written.
  EXPECT_EQ(binarytensor_calculate_strides_v2p1(dims, bad, 2, s), 1);
  EXPECT_EQ(s[0], -7);
}

TEST(BinaryTensor, LevelsScaleBufferAndLoad) {
  std::vector<uint64_t> buf(64, 0);
  const int32_t dims[2] = {4, 16}, align[2] = {1, 64};
  binarytensor_new_v2p1(buf.data(), 512, TENSOR_FLAG_BINARY_TENSOR | TENSOR_FLAG_NO_STORAGE, 2, dims, align,
                        DATATYPE_2BIT, nullptr);
  BinaryTensor_V2P1* t = reinterpret_cast<BinaryTensor_V2P1*>(buf.data());
  EXPECT_EQ(t->size, 176u);
  EXPECT_FLOAT_EQ(t->levels[0], -0.75f);
  EXPECT_FLOAT_EQ(t->levels[3], 0.75f);
  EXPECT_FLOAT_EQ(t->thresholds[0], -0.5f);
  EXPECT_NEAR(t->scale, 1.7888544f, 1e-6);
  uint8_t* cursor = reinterpret_cast<uint8_t*>(buf.data());
  EXPECT_EQ(binarytensor_load_v2p1(&cursor), t);
  EXPECT_EQ(t->data, nullptr);
  uint64_t room[8];
  uint8_t* pos = reinterpret_cast<uint8_t*>(room);
  t->data_bytes = 0;
  // 31 is one byte short of the 32 needed. The call fails and sets no data pointer but still
  // writes data_bytes, which was cleared above to show it. pos has not moved, so the retry with 32
  // places the data at the start of room.
  EXPECT_EQ(binarytensor_set_buffer_v2p1(t, &pos, 31), 1);
  EXPECT_EQ(t->data, nullptr);
  EXPECT_EQ(t->data_bytes, 32);
  EXPECT_EQ(binarytensor_set_buffer_v2p1(t, &pos, 32), 0);
  EXPECT_EQ(t->data, room);
  std::vector<uint64_t> one(64, 0);
  binarytensor_new_v2p1(one.data(), 512, TENSOR_FLAG_BINARY_TENSOR, 2, dims, align, DATATYPE_1BIT, nullptr);
  EXPECT_FLOAT_EQ(reinterpret_cast<BinaryTensor_V2P1*>(one.data())->scale, 2.0f);
  LogCapture log;
  binarytensor_new_v2p1(one.data(), 512, 0, 2, dims, align, DATATYPE_1BIT, nullptr);
  EXPECT_TRUE(log.has("Quill", "assert(flags & TENSOR_FLAG_BINARY_TENSOR) FAILED\n"));
}

TEST(CopyTensor, ScalingSizesAndBounds) {
  Arena a;
  const int32_t d4[1] = {4}, d2[1] = {2};
  const float src_v[4] = {1, -2, 3, 0.5f};
  Tensor* src = reinterpret_cast<Tensor*>(a.at(0));
  Tensor* dst = reinterpret_cast<Tensor*>(a.at(256));
  Tensor* big = reinterpret_cast<Tensor*>(a.at(512));
  Tensor* small = reinterpret_cast<Tensor*>(a.at(768));
  tensor_new(src, 256, 0, 1, d4, nullptr, DATATYPE_FLOAT32, src_v);
  tensor_new(dst, 256, 0, 1, d4, nullptr, DATATYPE_FLOAT32, nullptr);
  tensor_new(big, 256, 0, 1, d4, nullptr, DATATYPE_INT64, nullptr);
  tensor_new(small, 256, 0, 1, d2, nullptr, DATATYPE_FLOAT32, nullptr);
  // Loading sets the data pointers that copy_tensor and the checks below use.
  for (Tensor* t : {src, dst, big, small}) {
    uint8_t* c = reinterpret_cast<uint8_t*>(t);
    tensor_load(&c);
  }
  struct Case {
    int32_t src_step;
    float scale;
  };
  for (const Case& c : {Case{1, 1.0f}, Case{2, 2.0f}}) {
    // Values are scaled by the source step size over the destination's, which is 1 here: a step of
    // 2 turns -2 into -4.
    src->step_size = c.src_step;
    copy_tensor(dst, src, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<float*>(dst->data)[i], src_v[i] * c.scale);
  }
  src->step_size = 1;
  LogCapture log;
  memset(big->data, 0x11, 32);
  copy_tensor(big, src, 0);
  EXPECT_TRUE(log.has("Quill", "assert(dst->elem_size <= src->elem_size) FAILED\n"));
  EXPECT_EQ(static_cast<uint8_t*>(big->data)[0], 0x11);
  // Too long for the destination: cut at its end (the canary after it survives).
  float* after = static_cast<float*>(small->data) + 2;
  *after = 99.0f;
  // Offset 1 plus 4 source elements needs 5 places and small has 2, so only the first source value
  // fits, at index 1.
  copy_tensor(small, src, 1);
  EXPECT_TRUE(log.has("Quill", "assert(dst->num_elems >= dst_offset + src->num_elems) FAILED\n"));
  EXPECT_EQ(static_cast<float*>(small->data)[1], 1.0f);
  EXPECT_EQ(*after, 99.0f);
}

}  // namespace
