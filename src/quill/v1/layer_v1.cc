// Legacy layer header: names, the generic constructor and init, and the shared kernel
// wrappers of the legacy adapters.
#include "quill/v1/layer_v1.h"

#include <climits>

#include "quill/math/blas_cpu.h"
#include "quill/v1/records_v1.h"

const char* layer_name_v1(int32_t type) {
  // Rejected before the cast, which would turn a negative type into a large unsigned one.
  if (type < 0) return "Unknown";
  const LayerEntry_V1* e = layer_find_v1(static_cast<uint32_t>(type));
  return e ? e->name : "Unknown";
}

namespace {
// Having no forward operation, such a layer ends a push that reaches it: layer_pass_on_v1 returns
// 0 there.
Layer_V1* generic_read_v1(BlobReader& r) { return layer_build_v1<Layer_V1>(r, layer_init_v1, nullptr); }
}  // namespace

Layer_V1* layer_new_v1(uint8_t** cursor, uint32_t limit) {
  return layer_new_bounded_v1<generic_read_v1>(cursor, limit);
}

int32_t layer_init_v1(Layer_V1* layer) {
  if (!layer) return 1;
  tensor_init_v1(layer->output);
  layer->forward_count = 0;
  return 0;
}

// The transpose flags, alpha and beta are accepted for the signature and ignored.
void matrix_mult_neon_gemm_v1(int32_t, int32_t, int32_t, int32_t M, int32_t N, int32_t K, const float* A,
                              const float* B, float, float, float* C) {
  matrix_mult_neon(A, B, C, M, N, K);
}

void NeonProductV1::operator()(const float* a, const float* x, float* y, int32_t M, int32_t K) const {
  // N = 1 treats x as a single row of K values, giving M results.
  matrix_mult_neon(a, x, y, M, 1, K);
}

// Extents of 0 pass. On false, out may already hold the rank and some leading extents, so use it
// only after true.
bool dims32_v1(const Tensor_V1* t, Dims32V1* out) {
  if (!t || t->ndim < 0 || t->ndim > 5) return false;
  out->n = t->ndim;
  for (int32_t i = 0; i < t->ndim; ++i) {
    if (t->dims[i] < 0 || t->dims[i] > INT32_MAX) return false;
    out->d[i] = static_cast<int32_t>(t->dims[i]);
  }
  return true;
}
