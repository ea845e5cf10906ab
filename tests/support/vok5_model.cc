/*
 * Builds a one-layer network and wraps it in a VOK5 container. Tensors and the layer go into the
 * builder first, then the scratch options, and finish yields the bytes, which are patched
 * afterwards when a stored region and an overridden need must differ. An empty result from finish
 * is returned as it is, without a container.
 */
#include "support/vok5_model.h"

#include <cstddef>
#include <cstring>

#include "quill/layers/dense/dense.h"
#include "quill/core/network.h"

std::vector<uint8_t> vok5_test_model(const Vok5ModelOptions& opts) {
  using namespace vokb;
  const int m = 2 * opts.keywords;
  NetBuilder b(Revision::kCurrent);
  int in = b.tensor({1, 40}, DATATYPE_FLOAT32, std::vector<float>(40, 0.0f));
  std::vector<float> w(static_cast<size_t>(m) * 40, 0.0f);
  // Row 2k + 1 takes feature k with weight 1 and the even rows stay zero: for k = 1 the element
  // set is 3 * 40 + 1 = 121.
  for (int k = 0; k < opts.keywords; ++k) w[static_cast<size_t>(2 * k + 1) * 40 + k] = 1.0f;
  int weight = b.tensor({m, 40}, DATATYPE_FLOAT32, w);
  int bias = b.tensor({m}, DATATYPE_FLOAT32, std::vector<float>(m, 0.0f));
  int out = b.planned({1, m}, DATATYPE_FLOAT32);
  b.layer(make_record(ip_new, 0u), {in, weight, bias}, {out});
  std::vector<int> inputs = {in};
  if (!opts.info.empty())
    inputs.push_back(b.tensor({static_cast<int32_t>(opts.info.size())}, DATATYPE_UINT8, opts.info.data()));
  b.inputs(inputs);
  b.outputs({out});
  b.stored_scratch(opts.stored_scratch);
  if (opts.scratch_override >= 0 && !opts.stored_scratch)
    b.scratch_override(static_cast<uint32_t>(opts.scratch_override));
  std::vector<uint8_t> net = b.finish();
  // The builder keeps a stored region and the declared need equal; a model may not.
  if (opts.scratch_override >= 0 && opts.stored_scratch && net.size() >= kNetworkHeaderBytes) {
    const uint32_t need = static_cast<uint32_t>(opts.scratch_override);
    memcpy(net.data() + offsetof(Network, scratch_size_needed), &need, sizeof need);
  }
  Vok5Params p;
  p.keyword_count = opts.keywords;
  p.keyword_frames = opts.keyword_frames;
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 3; ++j) p.anchors[k][j] = opts.anchors[j];
  return net.empty() ? net : vok5_container(net, p);
}
