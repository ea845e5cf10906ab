// The frame-synchronous search over the FST block: token passing with a hash per frame, a
// prefix tree of emitted output labels, an adaptive beam, blank self-loops, the detection
// state machine with its hold period, pause tracking with the input-character ring, and the
// recognition result and its text.
#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "quill/core/quill_assert.h"
#include "quill/decode/fst/fst_core.h"

namespace fst_core {

namespace {

// Advances a beam search one score row at a time. forward_once reads one token list and fills the
// other, the two swapping roles with the parity of the frame, and each surviving token passes
// through forward_a_state and forward_an_arc into add_to_tokens. compute_result then judges the
// tokens in final states, and the next threshold is set from the best new score. Emitted labels
// live in a tree rooted at path 0, which build_recognition_result walks back for
// build_result_text. State is kept in c.h, which the caller commits.
uint8_t* list_of(const FstHeader& h, int32_t t) { return t % 2 == 0 ? h.tokens_a : h.tokens_b; }

// Clears the hash heads and links every token of the list into its chain again.
void rebuild_hash(Ctx& c, Region<FstToken>& next, Region<int32_t>& hash) {
  // Needed after tokens have moved, because the heads and hash_next hold list positions. -1 marks
  // an empty chain.
  for (int32_t i = 0; i < hash.count(); ++i) hash.set(i, -1);
  for (int32_t k = 0; k < c.h.next_tokens; ++k) {
    FstToken t;
    if (!next.get(k, &t)) break;
    // States that agree in the masked bits share a chain: with a mask of 1023, states 5 and 1029
    // both go to slot 5.
    const int32_t hi = t.state & c.h.hash_mask;
    t.hash_next = hash.at(hi, -1);
    next.set(k, t);
    hash.set(hi, k);
  }
}

// Keeps, in order, the tokens for which keep(token) holds.
template <class Keep>
void keep_tokens(Ctx& c, Region<FstToken>& next, Keep keep) {
  // Working in place is possible because kept never passes k, so no token is overwritten before it
  // is read. The hash is stale afterwards until rebuild_hash runs.
  int32_t kept = 0;
  for (int32_t k = 0; k < c.h.next_tokens; ++k) {
    FstToken t;
    if (!next.get(k, &t)) break;
    if (keep(t, k)) next.set(kept++, t);
  }
  c.h.next_tokens = kept;
}

// A full next list: the beam narrows by a fifth per round and the tokens below the raised
// threshold go. Rounds that remove nothing are bounded; after them the lowest-scoring token
// (the last of equals) is discarded until the list has room again.
void compact(Ctx& c) {
  FstHeader& h = c.h;
  Region<FstToken> next = c.tokens(h.next_list);
  Region<int32_t> hash = c.hash(h.next_hash);
  for (int32_t round = 0; h.next_tokens >= h.max_tokens; ++round) {
    if (round == kMaxCompactionRounds) {
      // The second condition ends the loop on an empty list when max_tokens is 0 or less.
      while (h.next_tokens >= h.max_tokens && h.next_tokens > 0) {
        int32_t lowest = 0;
        float low = next.at(0, FstToken{}).score;
        for (int32_t k = 1; k < h.next_tokens; ++k) {
          const float s = next.at(k, FstToken{}).score;
          if (!(s > low)) lowest = k, low = s;
        }
        keep_tokens(c, next, [lowest](const FstToken&, int32_t k) { return k != lowest; });
      }
      break;
    }
    // Threshold and beam move by the same step, so their sum stays put: -20 and 10 become -18 and
    // 8, then -16.4 and 6.4.
    const float step = static_cast<float>(0.2 * h.beam);
    h.threshold += step;
    h.beam -= step;
    const float threshold = h.threshold;
    keep_tokens(c, next, [threshold](const FstToken& t, int32_t) { return t.score >= threshold; });
  }
  rebuild_hash(c, next, hash);
}

// The child of path p with output label `olabel`, created when absent. -1 when p is no path
// or no path record is left (the arc is then not taken).
int32_t child_path(Ctx& c, int32_t p, int32_t olabel) {
  FstHeader& h = c.h;
  Region<FstPath> paths = c.paths();
  FstPath parent;
  if (!paths.get(p, &parent)) return -1;
  int32_t ch = parent.first_child;
  // The step limit ends the walk even if the sibling links form a loop.
  for (int32_t steps = 0; ch >= 0 && steps < paths.count(); ++steps) {
    FstPath node;
    if (!paths.get(ch, &node)) break;
    // Tokens that emit the same label after the same prefix share one path index. compute_result
    // relies on this when it compares paths by number.
    if (node.olabel == olabel) return ch;
    ch = node.next_sibling;
  }
  const int32_t n = h.used_paths;
  // Record 0 is the root, so a new node never takes that index.
  if (n < 1 || n >= paths.count()) return -1;
  h.used_paths = n + 1;
  if (h.used_paths == h.max_paths) QUILL_ASSERT_TEXT(false, "0");
  paths.set(n, FstPath{p, olabel, parent.first_child, -1});
  paths.set_field(p, offsetof(FstPath, first_child), n);
  return n;
}

bool row_value(const Ctx& c, int32_t col, float* v) { return column(c, col, v); }

}  // namespace

bool finished(const Ctx& c) { return c.h.decoder_state == kFstFinished3 || c.h.decoder_state == kFstFinished; }

// Keeps at most one token per state in the next list. An existing token is replaced only by a
// better score per label frame, a new state is appended, and a list that becomes full is
// compacted.
void add_to_tokens(Ctx& c, int32_t state, int32_t label_frames, int32_t path, int32_t last_label, int32_t start_frame,
                   float score, float prior_score) {
  FstHeader& h = c.h;
  QUILL_ASSERT_TEXT(path >= 0, "path_index >= 0");
  Region<FstToken> next = c.tokens(h.next_list);
  Region<int32_t> hash = c.hash(h.next_hash);
  const int32_t hi = state & h.hash_mask;
  int32_t i = hash.at(hi, -1);
  for (int32_t steps = 0; i >= 0 && steps < next.count(); ++steps) {
    FstToken t;
    if (!next.get(i, &t)) break;
    // Cross-multiplying gives the per-frame order: -5 over 2 frames against a stored -6 over 3
    // compares -15 with -12, so the stored token stays. Equal rates keep it too.
    if (t.state == state) {
      // Scores per label frame, compared without dividing.
      if (score * static_cast<float>(t.label_frames) > t.score * static_cast<float>(label_frames)) {
        t.score = score, t.prior_score = prior_score, t.start_frame = start_frame;
        t.label_frames = label_frames, t.path_index = path, t.last_label = last_label;
        next.set(i, t);
        if (score * static_cast<float>(h.best_next_frames) > h.best_next * static_cast<float>(label_frames)) {
          h.best_next = score;
          h.best_next_frames = label_frames;
        }
      }
      return;
    }
    i = t.hash_next;
  }
  const int32_t k = h.next_tokens;
  if (k < 0 || k >= next.count()) return;
  next.set(k, FstToken{state, score, prior_score, start_frame, label_frames, path, hash.at(hi, -1), last_label});
  hash.set(hi, k);
  if (h.best_next < score) {
    h.best_next = score;
    h.best_next_frames = label_frames;
  }
  h.next_tokens = k + 1;
  if (h.next_tokens < h.max_tokens) {
    // Lets a beam narrowed by compact recover while there is room. With a nominal beam of 10, a
    // beam of 7 grows to 8.4 and then stops, being above 8.
    if (0.8 * h.nominal_beam > h.beam) h.beam = static_cast<float>(h.beam * 1.2);
    return;
  }
  compact(c);
}

void forward_an_arc(Ctx& c, int32_t ilabel, int32_t olabel, int32_t nextstate, const FstToken& token, float weight) {
  FstHeader& h = c.h;
  QUILL_ASSERT_TEXT(token.path_index >= 0, "token->path_index>=0");
  float S = token.score, P = token.prior_score;
  int32_t F = token.label_frames, p = token.path_index;
  // Label 0 reads no column, label 1 is the blank in column 0, and a label n of 2 or more reads
  // column n - 1 and adds a label frame.
  if (ilabel < 0) return;
  if (ilabel == 1) {
    float v;
    if (!row_value(c, 0, &v)) return;
    S += v;
  } else if (ilabel >= 2) {
    float v;
    if (!row_value(c, ilabel - 1, &v)) return;
    F += 1;
    S += v;
    // Only the first num_priors columns have a prior.
    float prior = 0.0f;
    c.priors().get(ilabel - 1, &prior);
    P += v + prior;
  }
  const float s = S + weight;
  // Tested before child_path so that pruned arcs use up no path records. The negated form also
  // rejects a NaN score.
  if (!(s > h.threshold)) return;
  if (olabel != 0) {
    p = child_path(c, p, olabel);
    if (p < 0) return;
  }
  if (ilabel == 0) {
    // A final state reached without input is stored so that compute_result sees it. Its last label
    // of 0 keeps it from looping on itself in the next frame.
    if (is_final(c, nextstate)) {
      add_to_tokens(c, nextstate, F, p, 0, token.start_frame, s, P);
    } else if (c.depth < kMaxEpsilonDepth && c.eps_budget > 0) {
      // Depth limits nesting and is given back afterwards, while the budget is spent until
      // forward_once renews it for the next token. Together they end cycles of label-0 arcs.
      --c.eps_budget;
      ++c.depth;
      forward_a_state(c, FstToken{nextstate, s, P, token.start_frame, F, p, -1, 0});
      --c.depth;
    }
    return;
  }
  add_to_tokens(c, nextstate, F, p, ilabel, token.start_frame, s, P);
}

void forward_a_state(Ctx& c, const FstToken& token) {
  const Region<FstArc> arcs = c.arcs();
  int32_t a = c.states().at(token.state, -1);
  for (int32_t steps = 0; a >= 0 && steps < arcs.count(); ++steps) {
    FstArc arc;
    if (!arcs.get(a, &arc)) break;
    forward_an_arc(c, arc.ilabel, arc.olabel, arc.nextstate, token, arc.weight);
    a = arc.next_arc;
  }
  // A last label of 0 means nothing was consumed in this state, so there is no label to repeat and
  // no blank to follow it.
  if (token.last_label == 0) return;
  // Staying in the state on the same label emits nothing and carries no arc weight.
  forward_an_arc(c, token.last_label, 0, token.state, token, 0.0f);
  if (token.last_label == 1) return;
  float blank;
  if (!row_value(c, 0, &blank)) return;
  // A blank after a label keeps the state but sets the last label to 1, and the number of label
  // frames does not grow.
  const float s = token.score + blank;
  if (s > c.h.threshold)
    add_to_tokens(c, token.state, token.label_frames, token.path_index, 1, token.start_frame, s, token.prior_score);
}

void forward_once(Ctx& c, bool allow_reentry) {
  FstHeader& h = c.h;
  const int32_t t = h.frame;
  Region<int32_t> counts = c.path_counts();
  if (t < 0 || t >= counts.count()) return;
  // Records the tree size before this frame adds to it, which is what find_frame_index later
  // searches.
  counts.set(t, h.used_paths);
  h.cur_list = list_of(h, t);
  h.next_list = list_of(h, t + 1);
  h.next_hash = t % 2 == 0 ? h.hash_b : h.hash_a;
  Region<int32_t> hash = c.hash(h.next_hash);
  for (int32_t i = 0; i < hash.count(); ++i) hash.set(i, -1);
  h.next_tokens = 0;
  h.best_next = kFstMinusInf;
  // Starts a fresh attempt at state 0 in each frame. It runs before the background update, so its
  // score comes from earlier frames only.
  if (allow_reentry && h.reentry != 0)
    add_to_tokens(c, 0, 0, 0, 1, t, h.background * static_cast<float>(h.reentry_factor), 0.0f);
  float x;
  if (row_value(c, 0, &x)) {
    float x1;
    if (h.mode == kFstModeTwoColumn && row_value(c, 1, &x1)) x = std::max(x, x1);
    // The first frame sets the background directly. Later ones blend: -1.0 followed by a frame
    // value of -2.0 gives -1.2.
    h.background = t == 0 ? x : static_cast<float>(0.19999999999999996 * x + 0.8 * static_cast<double>(h.background));
  }
  const Region<FstToken> cur = c.tokens(h.cur_list);
  for (int32_t i = 0; i < h.cur_tokens; ++i) {
    FstToken tok;
    if (!cur.get(i, &tok)) break;
    // The threshold can rise during this loop when compact runs, so later tokens may face a
    // stricter test than earlier ones.
    if (!(tok.score > h.threshold)) continue;
    c.eps_budget = epsilon_budget(h);
    forward_a_state(c, tok);
  }
  // Runs before the frame number and lists advance, since it reads h.frame and the list just
  // filled.
  compute_result(c);
  if (c.pause_sink) *c.pause_sink = h.pause_frames;
  h.threshold = h.best_next - h.beam;
  h.cur_tokens = h.next_tokens;
  h.frame = t + 1;
}

// Moves from listening to candidate to finished, using the best per-frame score among final
// states. Once finished, neither the state nor frame_score changes here.
void compute_result(Ctx& c) {
  FstHeader& h = c.h;
  if (h.done != 0 || finished(c)) return;
  const int32_t t = h.frame;
  float v = kFstMinusInf;
  int32_t b = -1, p = -1, d = -1;
  const Region<FstToken> next = c.tokens(h.next_list);
  for (int32_t k = 0; k < h.next_tokens; ++k) {
    FstToken tok;
    if (!next.get(k, &tok)) break;
    // A token that has consumed no label frame has no score per frame.
    if (tok.label_frames == 0 || !is_final(c, tok.state)) continue;
    const float per_frame = tok.score / static_cast<float>(tok.label_frames);
    if (per_frame > v) {
      v = per_frame;
      b = tok.start_frame;
      p = tok.path_index;
      d = t - b;
    }
  }
  h.frame_score = v;
  if (h.decoder_state == kFstListening) {
    if (v > h.detect_threshold) {
      h.decoder_state = kFstCandidate;
      h.held_score = h.cand_peak = v;
      h.cand_start = b;
      h.cand_frames = d;
      h.cand_frame = t;
      h.cand_path = p;
    }
  } else if (h.decoder_state == kFstCandidate && h.hold_frames < 1) {
    h.held_score = v;
    h.cand_peak = std::max(h.cand_peak, v);
    h.cand_frame = t;
    h.cand_frames = d;
    h.cand_start = b;
    // With wait_ms at 1000, frame 50 gives exactly 1000 and does not pass, so frame 51 is the
    // first that can finish.
    if (static_cast<int64_t>(t) * 20 > h.wait_ms && v > h.detect_threshold) {
      h.decoder_state = kFstFinished;
      h.done = 1;
    }
  } else if (h.decoder_state == kFstCandidate) {
    const int64_t g = static_cast<int64_t>(t) - h.cand_frame;
    if (p == h.cand_path) {
      if (g <= h.hold_frames) {
        h.held_score = v;
        h.cand_start = b;
        if (v > h.cand_peak) {
          h.cand_peak = v;
          h.cand_frames = t - b;
        }
      }
    } else if (v > h.detect_threshold && (g <= h.hold_frames || v > h.held_score)) {
      // Another path takes over within the hold period, or later if it beats the held score.
      // Moving cand_frame restarts the wait.
      h.cand_path = p;
      h.held_score = h.cand_peak = v;
      h.cand_start = b;
      h.cand_frame = t;
    }
    // A held score above -1.3 waits only for the hold period. With hold_frames at 10, the decision
    // falls 11 frames after cand_frame, as 220 is the first multiple of 20 above 200.
    const int64_t wait = h.held_score > -1.3f ? static_cast<int64_t>(h.hold_frames) * 20 : h.wait_ms;
    if ((static_cast<int64_t>(t) - h.cand_frame) * 20 > wait && h.held_score > h.detect_threshold) {
      h.decoder_state = kFstFinished;
      h.held_score = h.cand_peak;
      h.done = 1;
      build_recognition_result(c, h.cand_path);
    }
  }
}

// Finds the first frame whose recorded tree size exceeds the path, one after the frame that
// created it: with sizes 1, 1, 4, path 2 was made in frame 1 and yields 2. A path newer than all
// records yields the current frame plus one.
int32_t find_frame_index(const Ctx& c, int32_t path) {
  const Region<int32_t> counts = c.path_counts();
  const int32_t last = std::min(c.h.frame, counts.count() - 1);
  for (int32_t f = 0; f <= last; ++f)
    if (counts.at(f, -1) > path) return f;
  return c.h.frame < INT32_MAX ? c.h.frame + 1 : INT32_MAX;
}

void build_recognition_result(Ctx& c, int32_t path) {
  FstHeader& h = c.h;
  h.num_results = 0;
  Region<int32_t> labels = c.result_labels(), frames = c.result_frames();
  const Region<FstPath> paths = c.paths();
  int32_t cur = path;
  // Walks from the leaf towards the root, so when the label region is too small the last labels
  // are the ones kept.
  while (cur != 0 && h.num_results < labels.count()) {
    FstPath node;
    if (!paths.get(cur, &node)) break;
    labels.set(h.num_results, node.olabel);
    frames.set(h.num_results, find_frame_index(c, cur));
    ++h.num_results;
    cur = node.parent;
  }
  // The walk collected the labels last to first. Swapping labels and frames together keeps each
  // pair aligned.
  for (int32_t i = 0, j = h.num_results - 1; i < j; ++i, --j) {
    const int32_t li = labels.at(i, 0), fi = frames.at(i, 0);
    labels.set(i, labels.at(j, 0));
    frames.set(i, frames.at(j, 0));
    labels.set(j, li);
    frames.set(j, fi);
  }
}

void build_result_text(const Ctx& c, uint8_t* text, int32_t capacity) {
  if (!text || capacity < 1) return;
  const BlobReader out(text, static_cast<size_t>(capacity));
  *out.at(0) = 0;
  const FstHeader& h = c.h;
  if (h.cand_path < 0 || h.result_text_size < 1 || h.num_results < 1) return;
  const Symbols osyms(h.osyms);
  const Region<int32_t> labels = c.result_labels();
  const int32_t n = std::min(h.num_results, labels.count());
  size_t used = 0;
  for (int32_t i = 0; i < n; ++i) {
    const char* s = osyms.spell(labels.at(i, -1));
    if (!s) continue;
    const size_t len = strlen(s);
    const size_t remaining = static_cast<size_t>(capacity) - used;
    // With 3 bytes remaining, a text of length 2 fits whole, one of 3 is cut to 2 and ends the
    // result, and one of 4 is not begun.
    if (len > remaining) break;
    // As a copy bounded by the remaining space: a text exactly as long as the space loses its
    // last character to the terminator, and appending ends there.
    const size_t copied = std::min(len, remaining - 1);
    memcpy(out.at(used), s, copied);
    *out.at(used + copied) = 0;
    if (copied < len) break;
    used += copied;
  }
}

// Finds the best column, counts consecutive pause frames and appends the spelling of the best
// label to the ring.
void check_pause(Ctx& c, const float* row, int32_t columns) {
  FstHeader& h = c.h;
  float best = kFstMinusInf;
  int32_t bc = -1;
  for (int32_t i = 0; row && i < columns; ++i)
    if (row[i] > best) best = row[i], bc = i;
  h.best_column = bc;
  const int32_t label = bc + 1;
  const bool pause = h.mode == kFstModeTwoColumn ? (bc == 0 || bc == 1) : label == 1;
  if (pause) {
    if (h.pause_frames < INT32_MAX) ++h.pause_frames;
    // The first two pause frames still add their spelling; longer pauses add nothing more, so
    // silence does not push older characters out.
    if (h.pause_frames >= 3) return;
  } else {
    h.pause_frames = 0;
  }
  Region<uint8_t> ring = c.ring();
  const int32_t size = ring.count();
  if (size < 1) return;
  if (h.ring_start < 0 || h.ring_start >= size) h.ring_start = 0;
  if (h.ring_end < 0 || h.ring_end >= size) h.ring_end = 0;
  const char* text = Symbols(h.isyms).spell(label);
  for (const char* ch = text; ch && *ch; ++ch) {
    ring.set(h.ring_end, static_cast<uint8_t>(*ch));
    if (++h.ring_end == size) h.ring_end = 0;
    // When the end catches up with the start, the oldest character is dropped. Equal indices
    // therefore mean an empty ring, which holds at most size - 1 characters.
    if (h.ring_end == h.ring_start && ++h.ring_start == size) h.ring_start = 0;
  }
}

void get_in_chars(const Ctx& c, char* buffer, int32_t size) {
  if (!buffer || size < 1) return;
  const Region<uint8_t> ring = c.ring();
  const int32_t n = ring.count();
  const int32_t start = c.h.ring_start >= 0 && c.h.ring_start < n ? c.h.ring_start : 0;
  const int32_t end = c.h.ring_end >= 0 && c.h.ring_end < n ? c.h.ring_end : 0;
  const BlobReader out(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(size));
  int32_t k = 0;
  auto copy = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to && k < size - 1; ++i) *out.at(static_cast<size_t>(k++)) = ring.at(i, 0);
  };
  // A start after the end means the text wraps: in a ring of 8 with start 6 and end 2, slots 6, 7,
  // 0 and 1 are copied.
  if (start <= end) {
    copy(start, end);
  } else {
    copy(start, n);
    copy(0, end);
  }
  *out.at(static_cast<size_t>(k)) = 0;
}

// A negative frame number skips rows: from -3, three rows only count up to 0 and the fourth is
// decoded.
void decode_row(Ctx& c, const float* row, int32_t columns) {
  if (c.h.frame < 0) {
    ++c.h.frame;
    return;
  }
  // A full per-frame table ends decoding until the next init.
  if (c.h.frame >= c.path_counts().count()) return;
  // Precedes forward_once, which publishes the pause count updated here.
  check_pause(c, row, columns);
  c.row = row;
  c.row_len = columns;
  forward_once(c, true);
}

}  // namespace fst_core
