// Legacy runtime InnerProduct: y = W x + b through matrix_mult_neon, over the dense core.
#include "quill/layers/dense/dense.h"
#include "quill/layers/dense/dense_core.h"
#include "quill/v1/assert_v1.h"
#include "quill/v1/records_v1.h"

Layer_V1* ip_read_v1(BlobReader& r) {
  Ip_V1* rec = layer_build_v1<Ip_V1>(r, layer_init_v1, ip_forward_v1, &Ip_V1::weight, &Ip_V1::bias);
  return rec ? &rec->layer : nullptr;
}

Layer_V1* ip_new_v1(uint8_t** cursor, uint32_t limit) { return layer_new_bounded_v1<ip_read_v1>(cursor, limit); }

// The weight is [M, K]; x holds K floats, y M. A product that does not fit its buffers is
// refused (1) without writing.
int32_t ip_forward_v1(Layer_V1* layer, Tensor_V1* input) {
  Ip_V1* ip = reinterpret_cast<Ip_V1*>(layer);
  if (!layer || !input) return 1;
  Dims32V1 wd;
  if (!dims32_v1(ip->weight, &wd)) return 1;
  const dense_core::Mnk d = dense_core::ip_dims(wd.n, wd.d);
  const FloatsV1 w = floats_v1(ip->weight), x = floats_v1(input), y = floats_v1(layer->output),
                 b = floats_v1(ip->bias);
  V1_ASSERT(kV1PathLayer, layer->output->elem_size == 4, "C->elem_size == 4");
  if (!w.p || !x.p || !y.p || !dense_core::product_fits(d, w.n, x.n, y.n)) return 1;
  dense_core::product(matrix_mult_neon_gemm_v1, false, false, false, d, w.p, x.p, y.p);
  dense_core::add_bias(y.p, y.n, b.p, b.n, static_cast<uint64_t>(d.M));
  return layer_pass_on_v1(layer);
}
