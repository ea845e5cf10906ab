// VOK4 models for the engine tests. The network is a "pcm" input and one decoder layer of type
// 151 whose state the test scripts: the stand-in below has the HmmOP layer's record layout (a
// pointer to the decoder record, the data of its second input) and, per pass, counts the
// frame and outputs the record's peak and current score, so a test sets every value the
// engine reports (a nonzero byte 84 makes its passes report nothing). Loaded through the product registry with the stand-in appended.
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

namespace vok4test {

constexpr uint32_t kRecordBytes = 176;   // decoder record: fields and table addresses
constexpr uint32_t kFrameIndexOffset = 72;
constexpr uint32_t kCurrentOffset = 76;
constexpr uint32_t kNothingOffset = 84;  // reserved byte: nonzero makes every pass report 2

struct StandInHmm_V2P1 {
  Layer_V2P1 base;
  uint8_t* record;  // data of input 1, set at load
};
static_assert(sizeof(StandInHmm_V2P1) == 104 && offsetof(StandInHmm_V2P1, record) == 96, "HmmOP layout");

inline Vok4HmmState* state_of(uint8_t* record) {
  return reinterpret_cast<Vok4HmmState*>(record + kVok4HmmStateOffset);
}

inline int32_t stand_in_init(Layer_V2P1* layer) {
  layer->forward_count = 0;
  uint8_t* rec = reinterpret_cast<StandInHmm_V2P1*>(layer)->record;
  Vok4HmmState* h = state_of(rec);
  h->peak = -1e10f;
  h->detected = h->keyword_start = h->peak_frame = h->decision_state = 0;
  const int32_t zero = 0;
  const float none = -1e10f;
  memcpy(rec + kFrameIndexOffset, &zero, 4);
  memcpy(rec + kCurrentOffset, &none, 4);
  return 0;
}

inline int32_t stand_in_forward(Layer_V2P1* layer) {
  uint8_t* rec = reinterpret_cast<StandInHmm_V2P1*>(layer)->record;
  Tensor_V2P1* out = layer->output;
  if (out == nullptr || out->data == nullptr) return 1;
  int32_t frames = 0;
  memcpy(&frames, rec + kFrameIndexOffset, 4);
  ++frames;
  memcpy(rec + kFrameIndexOffset, &frames, 4);
  if (rec[kNothingOffset] != 0) return 2;
  float* v = static_cast<float*>(out->data);
  v[0] = state_of(rec)->peak;
  memcpy(&v[1], rec + kCurrentOffset, 4);
  ++layer->forward_count;
  return 0;
}

inline Layer_V2P1* stand_in_read(BlobReader& r, LayerDesc_V2P1* desc) {
  StandInHmm_V2P1* l = nullptr;
  if (!r.view_at(0, &l) || l->base.size < sizeof(StandInHmm_V2P1)) return nullptr;
  Tensor_V2P1* rec = desc && desc->inputs && desc->inputs->count >= 2 && desc->inputs->plist[1]
                         ? desc->inputs->plist[1]->tensor
                         : nullptr;
  if (rec == nullptr || rec->data == nullptr || tensor_size_v2p1(rec) < kRecordBytes) return nullptr;
  l->record = static_cast<uint8_t*>(rec->data);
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
    t.push_back({static_cast<int32_t>(kVok4HmmOpType), 0, stand_in_load});  // the last match stands
    return t;
  }();
  return table;
}

inline std::vector<uint8_t> stand_in_record(uint32_t flags = 0) {
  std::vector<uint8_t> rec(sizeof(StandInHmm_V2P1), 0);
  uint32_t size = static_cast<uint32_t>(rec.size());
  layer_new_v2p1(rec.data(), &size, flags, kVok4HmmOpType, 0);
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
  std::vector<uint8_t> rec(kRecordBytes, 0);
  memcpy(rec.data() + kVok4HmmStateOffset + offsetof(Vok4HmmState, hold_frames), &o.hold_frames, 4);
  const int hmm = b.tensor({static_cast<int32_t>(kRecordBytes)}, DATATYPE_UINT8, rec, 0, "hmm");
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
