// Serialises the decoder records of builder/decoder_records.h through the runtime's own record
// structs (quill/decode/hmm/hmm.h, quill/decode/smm/smm.h), so the offsets are never typed twice.
#include "decoder_records.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "quill/decode/hmm/hmm.h"
#include "quill/decode/smm/smm.h"

namespace vokb {

namespace {

// Turns a DecoderModel into the flat byte image of one of three decoder records. tables_of first
// flattens the per-unit lists into shared arrays, because the header needs their sizes. Each
// record function then fills a zeroed header struct, copies it to the front of the buffer and
// appends the tables in a fixed order, ending with padding. The three functions differ in the
// header type, the lattice cell and the optional tables, and share the rest through append_tables
// and decision_of.
constexpr float kNoScore = -1e10f;

// Overwrites bytes that must already exist in out. memcpy is used because the offset need not be
// aligned for V.
template <class V>
void put(std::vector<uint8_t>& out, size_t at, const V& v) {
  memcpy(out.data() + at, &v, sizeof v);
}
template <class V>
void append(std::vector<uint8_t>& out, const V& v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  put(out, at, v);
}

// The counts and tables every record shares, as stored.
struct Tables {
  std::vector<SegmentUnit> units;
  std::vector<int32_t> preds, finals;
  std::vector<float> dur;
};
// Each row stores where its slices of preds and dur begin, so the offsets are taken before the
// unit's own entries are added. For a = {1, 2, true, {}, {0, 0}} and b = {1, 2, false, {0}, {0,
// 0}}, b gets first_pred 0, num_preds 1 and dur_offset 2, and dur ends with 4 scores.
Tables tables_of(const DecoderModel& m) {
  Tables t;
  for (const DecoderUnit& u : m.units) {
    SegmentUnit row{};
    row.num_preds = static_cast<int32_t>(u.preds.size());
    row.first_pred = static_cast<int32_t>(t.preds.size());
    // The sign carries the start flag, so a unit that can start needs a min_len of at least 1:
    // zero has no negative form.
    row.min_len = u.can_start ? -u.min_len : u.min_len;
    row.max_len = u.max_len;
    row.dur_offset = static_cast<int32_t>(t.dur.size());
    t.preds.insert(t.preds.end(), u.preds.begin(), u.preds.end());
    // A unit's duration scores cover min_len to max_len; missing ones are 0.
    const size_t n = std::max<size_t>(u.dur_scores.size(), u.max_len >= u.min_len ? u.max_len - u.min_len + 1 : 0);
    std::vector<float> d = u.dur_scores;
    // n is never below the number of scores given, so this only adds zeros. Lengths 2 to 30 need
    // 29 scores.
    d.resize(n, 0.0f);
    t.dur.insert(t.dur.end(), d.begin(), d.end());
    t.units.push_back(row);
  }
  t.finals = m.finals;
  return t;
}

// Tables B, P, D, E, then the cleared lattice, the filler ring and the unit-score ring.
template <class Cell>
void append_tables(std::vector<uint8_t>& out, const DecoderModel& m, const Tables& t, const Cell& cleared) {
  for (const SegmentUnit& u : t.units) append(out, u);
  for (int32_t p : t.preds) append(out, p);
  for (float d : t.dur) append(out, d);
  for (int32_t e : t.finals) append(out, e);
  const size_t M = m.units.size();
  // One row of M cells for each of ring_len + 1 positions: 2 units and a ring_len of 2 give 6
  // cells.
  for (size_t i = 0; i < M * (static_cast<size_t>(m.ring_len) + 1); ++i) append(out, cleared);
  // Both rings hold 4-byte entries and start as zero bytes. With max_duration 10, 2 units and
  // ring_len 2 this adds 44 + 16 = 60 bytes.
  out.resize(out.size() + 4 * (static_cast<size_t>(m.max_duration) + 1) + 4 * M * static_cast<size_t>(m.ring_len), 0);
}

SegmentDecisionState decision_of(const DecoderModel& m) {
  SegmentDecisionState d{};
  d.threshold = m.threshold;
  d.peak = kNoScore;
  d.hold_frames = m.hold_frames;
  return d;
}

// Rounds the size up to a multiple of 8: 13 becomes 16, and 16 stays 16.
void pad8(std::vector<uint8_t>& out) { out.resize((out.size() + 7) / 8 * 8, 0); }

// The fields at offsets 0 to 28 of both SMM records.
template <class R>
void smm_counts(R& r, const DecoderModel& m, const Tables& t) {
  r.ring_len = m.ring_len;
  r.min_duration = m.min_duration;
  r.max_duration = m.max_duration;
  r.num_units = static_cast<int32_t>(t.units.size());
  r.num_preds = static_cast<int32_t>(t.preds.size());
  r.num_dur_scores = static_cast<int32_t>(t.dur.size());
  r.num_finals = static_cast<int32_t>(t.finals.size());
  r.decision = decision_of(m);
  r.current_score = kNoScore;
}

}  // namespace

std::vector<uint8_t> hmm_record(const DecoderModel& m) {
  const Tables t = tables_of(m);
  HmmRecord h{};
  h.has_extra_table = m.extra.empty() ? 0 : 1;
  h.self_loop_decay = m.self_loop_decay ? 1 : 0;
  h.ring_len = m.ring_len;
  h.min_duration = m.min_duration;
  h.max_duration = m.max_duration;
  h.num_units = static_cast<int32_t>(t.units.size());
  h.num_preds = static_cast<int32_t>(t.preds.size());
  h.num_dur_scores = static_cast<int32_t>(t.dur.size());
  h.num_finals = static_cast<int32_t>(t.finals.size());
  h.decision = decision_of(m);
  h.current_score = kNoScore;
  h.num_aux = static_cast<int32_t>(m.aux.size());
  std::vector<uint8_t> out(sizeof h);
  put(out, 0, h);
  for (float a : m.aux) append(out, a);
  append_tables(out, m, t, HmmCell{kNoScore, kNoScore, 0, -2000, -1000});
  if (!m.extra.empty()) {
    // The length word counts its own 4 bytes, so 10 bytes of extra are stored with the value 14.
    // This table can have any byte length, so it comes last, just before the padding.
    append(out, static_cast<int32_t>(4 + m.extra.size()));
    out.insert(out.end(), m.extra.begin(), m.extra.end());
  }
  pad8(out);
  return out;
}

std::vector<uint8_t> smm_record(const DecoderModel& m) {
  const Tables t = tables_of(m);
  SmmRecord s{};
  smm_counts(s, m, t);
  s.num_aux = static_cast<int32_t>(m.aux.size());
  std::vector<uint8_t> out(sizeof s);
  put(out, 0, s);
  for (float a : m.aux) append(out, a);
  append_tables(out, m, t, SmmCell{kNoScore, -2000, -1000});
  pad8(out);
  return out;
}

// This layout has no aux table or count, so m.aux is ignored, as are the HMM-only fields.
std::vector<uint8_t> smm_record_v1(const DecoderModel& m) {
  const Tables t = tables_of(m);
  SmmRecord_V1 s{};
  smm_counts(s, m, t);
  std::vector<uint8_t> out(sizeof s);
  put(out, 0, s);
  append_tables(out, m, t, SmmCell{kNoScore, -2000, -1000});
  pad8(out);
  return out;
}

}  // namespace vokb
