// Decoder records for the model builder: the HMM record (HmmOP's input 1), the SMM record
// (SmmOP's input 1) and the revision-1 SMM record of LYR3 models, serialised from one readable
// description. Host-only C++; used by tests, the VOK4 and LYR3 builders and the packer.
//
// Example: a keyword of units a then b, each 1 to 2 frames, zero duration scores.
//
//   vokb::DecoderModel m;
//   m.ring_len = 2;  m.max_duration = 10;  m.min_duration = 1;
//   m.units = {{1, 2, true, {}, {0, 0}}, {1, 2, false, {0}, {0, 0}}};
//   m.finals = {1};
//   m.threshold = 5.0f;  m.hold_frames = 2;
//   int rec = b.tensor({(int)bytes.size()}, DATATYPE_UINT8, vokb::hmm_record(m));   // or smm_record
#ifndef VOK_BUILDER_DECODER_RECORDS_H
#define VOK_BUILDER_DECODER_RECORDS_H

#include <cstdint>
#include <vector>

namespace vokb {

struct DecoderUnit {
  int32_t min_len = 1;             // shortest segment, frames
  int32_t max_len = 1;             // longest segment
  bool can_start = false;          // the unit can begin a keyword (stored as a negative minimum)
  std::vector<int32_t> preds;      // units that may precede it
  std::vector<float> dur_scores;   // score of a segment of min_len + i frames at [i]
};

struct DecoderModel {
  int32_t ring_len = 1;       // W: longest segment any unit may have
  int32_t min_duration = 0;   // shortest keyword reported
  int32_t max_duration = 1;   // K: keywords reported are shorter
  std::vector<DecoderUnit> units;
  std::vector<int32_t> finals;   // units that can end a keyword
  float threshold = 0.0f;
  int32_t hold_frames = 0;
  // HMM only.
  bool self_loop_decay = false;
  std::vector<uint8_t> extra;    // table I (its length word is added); empty: none
  // HMM and current SMM: table A (stored, not read by the decoders).
  std::vector<float> aux;
};

// The records, tables back to back after the header, state cleared as init leaves it and the
// pointer slots zero (the loaders write them). Sizes are multiples of 8.
std::vector<uint8_t> hmm_record(const DecoderModel& m);
std::vector<uint8_t> smm_record(const DecoderModel& m);
std::vector<uint8_t> smm_record_v1(const DecoderModel& m);

}  // namespace vokb

#endif  // VOK_BUILDER_DECODER_RECORDS_H
