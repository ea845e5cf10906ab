// VOK4 models for the engine tests. The network is a "pcm" input and one decoder layer of type
// 151 whose state the test scripts: the stand-in below has the HmmOP layer's record (the
// address of the decoder record, the data of its second input) and, per pass, counts the frame
// and outputs the record's peak and current score, so a test sets every value the engine
// reports. Loaded through the product registry with the stand-in in place of HmmOP.
#ifndef VOK_TESTS_ENGINES_VOK4_TEST_MODEL_H
#define VOK_TESTS_ENGINES_VOK4_TEST_MODEL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engines/vok4/vok4.h"
#include "model_builder.h"
#include "quill/core/layer.h"
#include "quill/core/network.h"
#include "quill/decode/hmm/hmm.h"

namespace vok4test {

// The stand-in's record is the HmmOP layer's, its decoder record a bare HmmRecord header (no
// tables); a nonzero reserved byte makes every pass report 2.
using StandInHmm_V2P1 = HmmOp_V2P1;

inline int32_t stand_in_init(Layer_V2P1* layer) {
  layer->forward_count = 0;
  HmmRecord* rec = reinterpret_cast<HmmOp_V2P1*>(layer)->record;
  SegmentDecisionState& h = rec->decision;
  h.peak = -1e10f;
  h.detected = h.keyword_start = h.peak_frame = h.state = 0;
  rec->frame_index = 0;
  rec->current_score = -1e10f;
  return 0;
}

inline int32_t stand_in_forward(Layer_V2P1* layer) {
  HmmRecord* rec = reinterpret_cast<HmmOp_V2P1*>(layer)->record;
  Tensor_V2P1* out = layer->output;
  if (out == nullptr || out->data == nullptr) return 1;
  ++rec->frame_index;
  if (rec->reserved1[0] != 0) return 2;
  float* v = static_cast<float*>(out->data);
  v[0] = rec->decision.peak;
  v[1] = rec->current_score;
  ++layer->forward_count;
  return 0;
}

inline Layer_V2P1* stand_in_read(BlobReader& r, LayerDesc_V2P1* desc) {
  StandInHmm_V2P1* l = nullptr;
  if (!r.view_at(0, &l) || l->layer.size < sizeof(StandInHmm_V2P1)) return nullptr;
  Tensor_V2P1* rec = desc && desc->inputs && desc->inputs->count >= 2 && desc->inputs->plist[1]
                         ? desc->inputs->plist[1]->tensor
                         : nullptr;
  if (rec == nullptr || rec->data == nullptr || tensor_size_v2p1(rec) < sizeof(HmmRecord)) return nullptr;
  l->record = static_cast<HmmRecord*>(rec->data);
  return layer_attach_v2p1(r, desc, stand_in_init, stand_in_forward, nullptr);
}

inline Layer_V2P1* stand_in_load(uint8_t** cursor, LayerDesc_V2P1* desc) {
  return layer_load_bounded_v2p1<stand_in_read>(cursor, desc);
}

inline const std::vector<LayerEntry_V2P1>& loaders() {
  static const std::vector<LayerEntry_V2P1> table = [] {
    const LayerEntry_V2P1* p = nullptr;
    const int32_t n = layer_get_all_loaders_v2p1(&p);
    std::vector<LayerEntry_V2P1> t(p, p + n);
    t.push_back({static_cast<int32_t>(kLayerTypeHmmOp), 0, stand_in_load});  // the last match stands
    return t;
  }();
  return table;
}

inline std::vector<uint8_t> stand_in_record(uint32_t flags = 0) {
  std::vector<uint8_t> rec(sizeof(StandInHmm_V2P1), 0);
  uint32_t size = static_cast<uint32_t>(rec.size());
  layer_new_v2p1(rec.data(), &size, flags, kLayerTypeHmmOp, 0);
  return rec;
}

struct ModelOptions {
  int32_t frame = 160;                  // pcm samples per frame
  int32_t pcm_type = DATATYPE_INT16;
  std::string pcm_name = "pcm";
  bool decoder = true;                  // false: the pcm tensor feeds nothing of type 151
  std::string info;                     // empty: no "__info__" input
  int32_t hold_frames = 0;
  vokb::Vok4Params params = [] {
    vokb::Vok4Params p;
    for (int i = 0; i < 100; ++i) p.level_table[i] = static_cast<float>(i);
    p.level = 50;
    return p;
  }();
};

inline std::vector<uint8_t> network(const ModelOptions& o) {
  using namespace vokb;
  NetBuilder b(Revision::kV2P1);
  b.set_loaders_v2p1(loaders().data(), static_cast<int32_t>(loaders().size()));
  b.flags(NETWORK_FLAG_PLANNED_V2P1);  // scratch stored in the blob, planned from the first init
  const int32_t elem = o.pcm_type == DATATYPE_INT16 ? 2 : 4;
  const int pcm = b.tensor({1, o.frame}, o.pcm_type, std::vector<uint8_t>(static_cast<size_t>(o.frame) * elem, 0),
                           0, o.pcm_name);
  std::vector<uint8_t> rec(sizeof(HmmRecord), 0);
  reinterpret_cast<HmmRecord*>(rec.data())->decision.hold_frames = o.hold_frames;
  const int hmm = b.tensor({static_cast<int32_t>(rec.size())}, DATATYPE_UINT8, rec, 0, "hmm");
  const int scores = b.planned({2}, DATATYPE_FLOAT32, 0, "scores");
  if (o.decoder) b.layer(stand_in_record(), {pcm, hmm}, {scores}, "decoder");
  else b.layer(plain_record(Revision::kV2P1, 133, 0), {b.tensor({2}, DATATYPE_FLOAT32, std::vector<float>(2, 0.0f))},
               {scores}, "tanh");  // a network of another type
  std::vector<int> inputs = {pcm};
  if (!o.info.empty())
    inputs.push_back(b.tensor({static_cast<int32_t>(o.info.size())}, DATATYPE_UINT8, o.info.data(), 0, "__info__"));
  b.inputs(inputs);
  b.outputs({scores});
  return b.finish();
}

inline std::vector<uint8_t> model(const ModelOptions& o = {}) {
  const std::vector<uint8_t> net = network(o);
  return net.empty() ? net : vokb::vok4_container(net, o.params);
}

}  // namespace vok4test

#endif  // VOK_TESTS_ENGINES_VOK4_TEST_MODEL_H
