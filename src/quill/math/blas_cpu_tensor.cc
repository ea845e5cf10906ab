// Tensor-level wrappers of dw_sgemm / dw_sgemm_v2p1 (do_gemm and its variants). No layer of
// the runtime calls them; they are part of the exported interface for hosts and tools.
#include <cstddef>

#include "platform/log.h"
#include "quill/math/blas_cpu.h"
#include "quill/math/blas_cpu_core.h"
#include "quill/core/quill_assert.h"
#include "quill/core/tensor.h"

namespace {

// Bytes of a tensor's buffer (dims[0] * strides[0]), 0 when there is none.
template <class T>
int64_t buffer_bytes(const T* t) {
  // These tests let the callers pass a null or empty tensor on without checking it first. It
  // counts as zero bytes, and ndim is tested before dims[0] and strides[0] are read.
  if (t == nullptr || t->data == nullptr || t->ndim < 1) return 0;
  const int64_t bytes = static_cast<int64_t>(t->dims[0]) * t->strides[0];
  return bytes > 0 ? bytes : 0;
}

// True when `floats` floats starting `offset` bytes into the tensor's data lie in its buffer.
template <class T>
bool covers(const T* t, int64_t offset, int64_t floats) {
  // The offset is in bytes and the length in floats, hence the factor 4: an offset of 16 with 6
  // floats needs a buffer of at least 40 bytes. A null tensor covers no positive length.
  return offset >= 0 && offset + floats * 4 <= buffer_bytes(t);
}

// Does no bounds check of its own, so the matching covers() test has to pass first.
float* at(void* data, int32_t offset) { return reinterpret_cast<float*>(static_cast<uint8_t*>(data) + offset); }

// Checks the operands and runs the product; refuses anything that would leave a buffer.
template <class T>
void gemm_tensors(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                  int32_t K, const T* A, const T* B, T* C, int32_t off_a, int32_t off_b,
                  int32_t off_c) {
  // This return comes ahead of the operand checks, so an empty result is accepted even with null
  // tensors.
  if (M <= 0 || N <= 0) return;  // nothing is read or written
  // With K <= 0 both counts are 0. A and B are then neither checked nor dereferenced and reach the
  // kernel as null, while C must still hold M*N floats.
  const int64_t mk = K > 0 ? static_cast<int64_t>(M) * K : 0;
  const int64_t kn = K > 0 ? static_cast<int64_t>(K) * N : 0;
  // Transposing a matrix does not change its element count, so the checks can ignore the trans
  // flags.
  if (!QUILL_ASSERT_TEXT(covers(C, off_c, static_cast<int64_t>(M) * N), "C holds M*N floats") ||
      (mk > 0 && !QUILL_ASSERT_TEXT(covers(A, off_a, mk), "A holds M*K floats")) ||
      (kn > 0 && !QUILL_ASSERT_TEXT(covers(B, off_b, kn), "B holds K*N floats")))
    return;
  const float* a = mk > 0 ? at(A->data, off_a) : nullptr;
  const float* b = kn > 0 ? at(B->data, off_b) : nullptr;
  // Only the lowest bit of each flag counts: 2 acts as 0 and 3 as 1.
  blas_kernels_active()->sgemm(transA & 1, transB & 1, transC & 1, M, N, K, a, b,
                               at(C->data, off_c));
}

bool float_inputs(const Tensor* A, const Tensor* B) {
  if (A != nullptr && A->data_type == DATATYPE_FLOAT32) return true;
  // A null tensor has no type to read and is logged as -1.
  vok_log(kLogError, kTagQuill, "Not supported GEMM inputs A:%d, B:%d!!!",
          A ? static_cast<int>(A->data_type) : -1, B ? static_cast<int>(B->data_type) : -1);
  return false;
}

}  // namespace

void do_gemm(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N, int32_t K,
             const Tensor* A, const Tensor* B, Tensor* C) {
  if (float_inputs(A, B)) gemm_tensors(transA, transB, transC, M, N, K, A, B, C, 0, 0, 0);
}

void do_gemm_with_offset(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                         int32_t K, const Tensor* A, const Tensor* B, Tensor* C,
                         int32_t offset_a, int32_t offset_b, int32_t offset_c) {
  if (float_inputs(A, B))
    gemm_tensors(transA, transB, transC, M, N, K, A, B, C, offset_a, offset_b, offset_c);
}

// Skips the float_inputs() test, so the caller answers for the data being float32. The buffer
// sizes are still checked in gemm_tensors().
void do_gemm_f32_f32_f32(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                         int32_t K, const Tensor* A, const Tensor* B, Tensor* C) {
  gemm_tensors(transA, transB, transC, M, N, K, A, B, C, 0, 0, 0);
}

void do_gemm_with_offset_f32_f32_f32(int32_t transA, int32_t transB, int32_t transC, int32_t M,
                                     int32_t N, int32_t K, const Tensor* A, const Tensor* B,
                                     Tensor* C, int32_t offset_a, int32_t offset_b,
                                     int32_t offset_c) {
  gemm_tensors(transA, transB, transC, M, N, K, A, B, C, offset_a, offset_b, offset_c);
}

void do_gemm_v2p1(int32_t transA, int32_t transB, int32_t transC, int32_t M, int32_t N,
                  int32_t K, const Tensor_V2P1* A, const Tensor_V2P1* B, Tensor_V2P1* C) {
  do_gemm_with_offset_v2p1(transA, transB, transC, M, N, K, A, B, C, 0, 0, 0);
}

void do_gemm_with_offset_v2p1(int32_t transA, int32_t transB, int32_t transC, int32_t M,
                              int32_t N, int32_t K, const Tensor_V2P1* A, const Tensor_V2P1* B,
                              Tensor_V2P1* C, int32_t offset_a, int32_t offset_b,
                              int32_t offset_c) {
  // The null test only protects the read of elem_size. A null C goes on to gemm_tensors(), where a
  // non-empty product is refused because the buffer counts as zero bytes.
  if (C != nullptr) QUILL_ASSERT_TEXT(C->elem_size == 4, "C->elem_size == 4");
  gemm_tensors(transA, transB, transC, M, N, K, A, B, C, offset_a, offset_b, offset_c);
}
