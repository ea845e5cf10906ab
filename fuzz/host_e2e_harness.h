// The module driven end to end as a host drives it, for the host_e2e_fuzz target and for the
// replay test (tests/module/host_e2e_regressions_test.cc), which must run exactly this code.
//
// Input: a 32-byte control prefix, then the model blob (shorter inputs are zero-padded to the
// prefix and get an empty blob).
//   byte 0   flags: bit 0 the blob sits at an odd address; bit 1 host loop after every process
//            operation (get_param 7, and set_param 5 after a detection); bit 2 an empty blob
//            is passed as a null pointer
//   byte 1   seed of the audio generator
//   2..31    fifteen operations of two bytes (code, argument); code & 7 picks the operation:
//            0 process: 1 + ((code >> 3) & 3) buffers per stream; argument bits 0-3 pick the
//              first buffer's length from kBufferBytes (the others follow in steps of 5),
//              bits 4-5 the sound (silence, quiet noise, full-scale noise, loud square wave),
//              bits 6-7 the repeat count (1, 4, 16, 64)
//            1 get_param: id = argument & 15, max_len = kGetLengths[(argument >> 4) & 7],
//              argument bit 7 a null data pointer, code bit 3 a null payload descriptor;
//              id 15 stands for the per-keyword ids: 0x101 (every keyword's detection) when
//              code bit 4 is set, else 0x100 (one keyword's level, keyword (code >> 5) & 7)
//            2 set_param 4 with level = argument (0-255), max_len = kSetLengths[(code >> 3) & 3]
//            3 set_param 5 with the payload descriptor kind (code >> 3) & 3
//            4 set_param with id = argument, an 8-byte payload, max_len as for code 2;
//              argument 0xFF stands for id 0x100 (one keyword's level, keyword 0-7)
//            5 calls that are always refused (properties, static properties, process without
//              a stream or without buffers), chosen by argument % 5
//            6 the vokrun loop: 1 + argument buffers of kLoopSamples[(code >> 3) & 3] samples,
//              sound (code >> 5) & 3, get_param 7 after each, set_param 5 after a detection
//            7 end now (the remaining operations are not run)
//
// The blob and every buffer handed to the module is a fresh allocation of exactly its size, so
// that AddressSanitizer sees any access outside it; the module instance starts as 0xA5 bytes.
// Audio is limited to kMaxFrames frames per input. After end the dispatcher must have freed
// everything it allocated, a second end and a call after end must return 1, and the statuses
// must be the ones the host interface promises; a violation prints one line and traps.
#ifndef VOK_FUZZ_HOST_E2E_HARNESS_H
#define VOK_FUZZ_HOST_E2E_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engines/container.h"
#include "platform/alloc.h"
#include "vok/dorn_v2.h"
#include "vok/vok_stage2.h"

namespace host_e2e {

constexpr size_t kPrefixBytes = 32;
constexpr int kOps = 15;
constexpr uint32_t kMaxFrames = 300;
constexpr uint32_t kMaxSamples = kMaxFrames * 160;

// Byte lengths of process buffers: whole sample counts 0, 1, 159, 160, 161, 320, 480 and more,
// odd byte counts, and one entry (kNullBuffer) that passes a null pointer with length 0.
constexpr uint32_t kBufferBytes[16] = {0, 2, 318, 320, 322, 640, 960, 1, 3, 319, 321, 961, 200, 1600, 0, 1920};
constexpr int kNullBuffer = 14;
constexpr uint32_t kGetLengths[8] = {0, 4, 8, 27, 28, 292, 400, 16};
constexpr uint32_t kSetLengths[4] = {8, 8, 4, 16};
constexpr uint32_t kRepeats[4] = {1, 4, 16, 64};
constexpr uint32_t kLoopSamples[4] = {160, 160, 320, 80};

// Set by a fuzz run on a tree where the end-of-life defects are still open, so that every
// input does not stop at the same known crash: skips end after a failed init, the second end
// and the call after end. The replay test never clears it.
inline bool lifecycle_checks = true;

[[noreturn]] inline void fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "host_e2e: %s (%ld, %ld)\n", what, a, b);
  std::fflush(stderr);
  __builtin_trap();
}

inline void expect(bool ok, const char* what, long a = 0, long b = 0) {
  if (!ok) fail(what, a, b);
}

// Deterministic sound: a xorshift generator and a square wave whose phase runs on across
// calls, so that long loops hear one continuous tone.
struct Sound {
  uint32_t state;
  uint32_t phase = 0;
  explicit Sound(uint8_t seed) : state(0x9E3779B9u ^ (static_cast<uint32_t>(seed) * 0x01000193u)) {}
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Fills n bytes: whole samples of the chosen kind, a trailing odd byte of noise.
  void fill(uint8_t* dst, uint32_t n, unsigned kind, uint8_t seed) {
    const int16_t amplitude[4] = {32767, 20000, 8000, 1000};
    const uint32_t half_period = 8 + seed % 120;
    for (uint32_t i = 0; i + 1 < n; i += 2) {
      int32_t v = 0;
      switch (kind & 3) {
        case 0: v = 0; break;
        case 1: v = static_cast<int32_t>(next() % 5) - 2; break;
        case 2: v = static_cast<int32_t>(next() & 0xFFFF) - 32768; break;
        default: {
          const int16_t a = amplitude[(seed >> 4) & 3];
          const bool high = (phase++ / half_period) & 1;
          v = high ? a : (seed & 1 ? -32768 : -a);
        }
      }
      const int16_t s = static_cast<int16_t>(v);
      std::memcpy(dst + i, &s, 2);
    }
    if (n & 1) dst[n - 1] = static_cast<uint8_t>(next());
  }
};

struct Bytes {
  std::unique_ptr<uint8_t[]> p;
  explicit Bytes(size_t n, uint8_t fill = 0xA5) : p(new uint8_t[n]) { std::memset(p.get(), fill, n); }
  uint8_t* get() const { return p.get(); }
};

inline uint32_t u32_at(const uint8_t* p, size_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}

class Run {
 public:
  // vok4: a VOK4 model, whose stored level is `level`.
  Run(const uint8_t* control, bool vok5, bool vok4 = false, uint32_t level = 75)
      : c_(control), vok5_(vok5), vok4_(vok4), sound_(control[1]), level_(vok4 ? level : 75) {}

  void operations(dorn_v2_module* m) {
    m_ = m;
    ops_ = m->vtbl;
    for (int i = 0; i < kOps; ++i) {
      const uint8_t code = c_[2 + 2 * i], arg = c_[3 + 2 * i];
      switch (code & 7) {
        case 0: process(code, arg); break;
        case 1: get(code, arg); break;
        case 2: set(4, arg, kSetLengths[(code >> 3) & 3]); break;
        case 3: reset(code >> 3); break;
        case 4: set(arg, static_cast<uint32_t>(sound_.next() & 0xFF), kSetLengths[(code >> 3) & 3]); break;
        case 5: refused(arg); break;
        case 6: loop(code, arg); break;
        default: return;
      }
    }
  }

 private:
  // One process call over `count` buffers of the given byte lengths.
  uint32_t process_once(const uint32_t* lengths, const bool* null_data, uint32_t count, unsigned kind) {
    std::unique_ptr<dorn_v2_buffer[]> buffers(new dorn_v2_buffer[count]);
    std::vector<std::unique_ptr<uint8_t[]>> data(count);
    for (uint32_t b = 0; b < count; ++b) {
      data[b].reset(null_data[b] ? nullptr : new uint8_t[lengths[b]]);
      if (data[b]) sound_.fill(data[b].get(), lengths[b], kind, c_[1]);
      buffers[b] = {data[b].get(), lengths[b], lengths[b]};
      samples_ += lengths[b] / 2;
    }
    dorn_v2_stream stream{};
    std::memset(stream.host, 0xA5, sizeof stream.host);
    stream.buffers = buffers.get();
    stream.num_buffers = count;
    dorn_v2_stream* input[1] = {&stream};
    const uint32_t st = ops_->process(m_, input, nullptr);
    expect(st == 0 || (!checked() && st == 1), "process status", st);
    if (c_[0] & 2) after_buffer();
    return st;
  }

  void process(uint8_t code, uint8_t arg) {
    const uint32_t count = 1 + ((code >> 3) & 3);
    uint32_t lengths[4];
    bool null_data[4];
    for (uint32_t b = 0; b < count; ++b) {
      const int idx = (arg + 5 * b) & 15;
      lengths[b] = kBufferBytes[idx];
      null_data[b] = idx == kNullBuffer;
    }
    for (uint32_t r = 0; r < kRepeats[arg >> 6] && samples_ < kMaxSamples; ++r)
      process_once(lengths, null_data, count, (arg >> 4) & 3);
  }

  void loop(uint8_t code, uint8_t arg) {
    const uint32_t len = 2 * kLoopSamples[(code >> 3) & 3];
    const bool null_data = false;
    for (uint32_t b = 0; b <= arg && samples_ < kMaxSamples; ++b) {
      if (process_once(&len, &null_data, 1, (code >> 5) & 3) != 0) return;
      if (!(c_[0] & 2)) after_buffer();
    }
  }

  // What vokrun does after each buffer: read the detection, reset after one.
  void after_buffer() {
    uint32_t record[7];
    std::memset(record, 0xA5, sizeof record);
    dorn_v2_buffer reply{record, 0, sizeof record};
    const uint32_t st = ops_->get_param(m_, DORN_V2_PARAM_DETECTION, nullptr, &reply);
    if (!checked()) return;
    expect(st == 0, "get_param 7 status", st);
    expect(reply.actual_len == (vok5_ ? 292u : 28u), "get_param 7 reply length", reply.actual_len);
    expect(record[2] <= 1, "detected flag", record[2]);
    if (record[2] != 0) {
      dorn_v2_buffer none{nullptr, 0, 0};
      expect(ops_->set_param(m_, DORN_V2_PARAM_RESET, nullptr, &none) == 0, "reset after a detection");
    }
  }

  void get(uint8_t code, uint8_t arg) {
    uint32_t id = arg & 15;
    const uint32_t max_len = kGetLengths[(arg >> 4) & 7];
    if (id == 15) id = (code & 0x10) ? DORN_V2_PARAM_DETECTIONS : DORN_V2_PARAM_KEYWORD_LEVEL;
    const uint32_t keyword = (code >> 5) & 7;
    const bool null_data = arg & 0x80, null_payload = code & 8;
    std::unique_ptr<uint8_t[]> data(null_data ? nullptr : new uint8_t[max_len]);
    if (data) std::memset(data.get(), 0xA5, max_len);
    if (data && id == DORN_V2_PARAM_KEYWORD_LEVEL && max_len >= 4) std::memcpy(data.get(), &keyword, 4);
    dorn_v2_buffer payload{data.get(), 0xA5A5A5A5u, max_len};
    const uint32_t st = ops_->get_param(m_, id, nullptr, null_payload ? nullptr : &payload);
    expect(st <= 1, "get_param status", id, st);
    const bool usable = !null_payload && !null_data;
    if (id == DORN_V2_PARAM_DETECTIONS) {
      if (!usable) expect(st == 1, "get_param 0x101 without a buffer", max_len, st);
      if (st == 0) {
        const uint32_t count = u32_at(data.get(), 0);
        expect(count >= 1 && count <= DORN_V2_MAX_KEYWORDS && payload.actual_len == 8 + 32 * count &&
                   payload.actual_len <= max_len,
               "detections reply", count, payload.actual_len);
      }
      return;
    }
    if (id == DORN_V2_PARAM_KEYWORD_LEVEL) {
      if (!usable || max_len != 8) expect(st == 1, "get_param 0x100 size", max_len, st);
      if (st == 0 && checked()) {
        const uint32_t level = u32_at(data.get(), 4);
        expect(level <= 99 && (keyword != 0 || level == level_), "keyword level read back", keyword, level);
      }
      return;
    }
    if (null_payload || (id != 1 && id != 4 && id != 7 && id != 10)) {
      expect(st == 1, "get_param refused id", id, st);
      return;
    }
    if (id == 1) {
      expect(st == (usable && max_len == 8 ? 0u : 1u), "get_param 1", max_len, st);
      if (st == 0)
        expect(u32_at(data.get(), 0) == 0 && u32_at(data.get(), 4) == 0x05010203 && payload.actual_len == 8,
               "version reply", u32_at(data.get(), 4), payload.actual_len);
      return;
    }
    if (!checked()) return;
    switch (id) {
      case 4:
        expect(st == (usable && max_len == 8 ? 0u : 1u), "get_param 4", max_len, st);
        if (st == 0) expect(u32_at(data.get(), 4) == level_, "level read back", u32_at(data.get(), 4), level_);
        break;
      case 7:
        // The graph-model engine takes exactly its 28-byte record.
        expect(st == (usable && (vok5_ ? max_len >= 28 : max_len == 28) ? 0u : 1u), "get_param 7", max_len, st);
        if (st == 0) expect(payload.actual_len == (vok5_ ? 292u : 28u) && u32_at(data.get(), 8) <= 1,
                            "detection reply", payload.actual_len, u32_at(data.get(), 8));
        break;
      default:
        if (vok5_) expect(st == 1, "get_param 10 on VOK5", max_len, st);
        else expect(st == (usable && max_len == 400 ? 0u : 1u), "get_param 10 on VOK4", max_len, st);
    }
  }

  void set(uint32_t id, uint32_t level, uint32_t max_len) {
    Bytes data(max_len);
    uint32_t words[2] = {sound_.next(), level};
    if (id == 0xFF) {
      id = DORN_V2_PARAM_KEYWORD_LEVEL;
      words[0] &= 7;  // the keyword
    }
    std::memcpy(data.get(), words, max_len < 8 ? max_len : 8);
    dorn_v2_buffer payload{data.get(), 8, max_len};
    const uint32_t st = ops_->set_param(m_, id, nullptr, &payload);
    expect(st <= 1, "set_param status", id, st);
    if (!checked()) return;
    uint32_t want = 0;
    if (id == 4) want = max_len == 8 && level <= 99 ? 0 : 1;
    if (id == DORN_V2_PARAM_KEYWORD_LEVEL) {
      // Keyword 0 is id 4; another keyword exists only in some models.
      if (words[0] == 0) want = max_len == 8 && level <= 99 ? 0 : 1;
      else if (max_len != 8 || level > 99) want = 1;
      else {
        expect(st <= 1, "set_param 0x100", words[0], st);
        return;
      }
      expect(st == want, "set_param 0x100", words[0], st);
      if (st == 0 && words[0] == 0) level_ = level;
      return;
    }
    if (id == 5) want = 0;  // the payload is ignored
    if (id == 9) want = 1;
    expect(st == want, vok5_ ? "set_param on VOK5" : "set_param on VOK4", id, st);
    if (id == 4 && st == 0) level_ = level;
  }

  void reset(unsigned kind) {
    uint8_t eight[8];
    std::memset(eight, 0xA5, sizeof eight);
    dorn_v2_buffer empty{nullptr, 0, 0}, full{eight, 8, 8}, odd{eight, 0, 8};
    dorn_v2_buffer* payload[4] = {nullptr, &empty, &full, &odd};
    const uint32_t st = ops_->set_param(m_, DORN_V2_PARAM_RESET, nullptr, payload[kind & 3]);
    expect(st == 0 || (!checked() && st == 1), "set_param 5", kind & 3, st);
  }

  void refused(uint8_t arg) {
    dorn_v2_property_list list{0, 0, nullptr};
    dorn_v2_stream stream{};
    dorn_v2_stream* input[1] = {&stream};
    uint32_t st = 0, want = 1;
    switch (arg % 5) {
      case 0: st = ops_->set_properties(m_, &list), want = 4; break;
      case 1: st = ops_->get_properties(m_, &list), want = 4; break;
      case 2: st = dorn_v2_get_static_properties(&list, &list), want = 4; break;
      case 3: st = ops_->process(m_, nullptr, nullptr); break;
      default:
        stream.num_buffers = 1 + arg % 7;  // buffers behind a count, but no array
        st = ops_->process(m_, input, nullptr);
    }
    expect(st == want, "refused call", arg % 5, st);
  }

  // The models whose statuses the host interface pins down.
  bool checked() const { return vok5_ || vok4_; }

  const uint8_t* c_;
  bool vok5_;
  bool vok4_;
  Sound sound_;
  dorn_v2_module* m_ = nullptr;
  const dorn_v2_vtbl* ops_ = nullptr;
  uint32_t samples_ = 0;
  uint32_t level_ = 75;
};

}  // namespace host_e2e

inline int host_e2e_run(const uint8_t* data, size_t size) {
  using namespace host_e2e;
  uint8_t control[kPrefixBytes] = {};
  std::memcpy(control, data, size < kPrefixBytes ? size : kPrefixBytes);
  const size_t n = size > kPrefixBytes ? size - kPrefixBytes : 0;
  if (n > UINT32_MAX) return 0;

  // The blob: exactly n bytes, at an odd address when asked (the allocation then starts one
  // byte earlier, so that its end is still the blob's end).
  const bool odd = control[0] & 1;
  Bytes storage(n + (odd ? 1 : 0), 0);
  uint8_t* blob = storage.get() + (odd ? 1 : 0);
  if (n) std::memcpy(blob, data + kPrefixBytes, n);
  if (n == 0 && (control[0] & 4)) blob = nullptr;
  const bool vok5 = n >= 4 && u32_at(blob, 0) == kMagicVok5;
  // A VOK4 blob of another version is refused at init.
  const bool vok4 = n >= 24 && u32_at(blob, 0) == kMagicVok4 && (u32_at(blob, 4) & 0xFFFF) == 4;
  const uint32_t stored_level = vok4 ? u32_at(blob, 20) : 0;  // the engine record's level

  // A host that does not clear its instance: the module must not rely on its contents.
  Bytes instance(sizeof(dorn_v2_module));
  auto* m = reinterpret_cast<dorn_v2_module*>(instance.get());
  std::unique_ptr<dorn_v2_property[]> props(new dorn_v2_property[1]);
  props[0] = {DORN_V2_PROPERTY_MODEL, 0, {blob, static_cast<uint32_t>(n), static_cast<uint32_t>(n)}};
  dorn_v2_property_list list{1, 0, props.get()};

  expect(dorn_v2_get_static_properties(&list, nullptr) == 4, "static properties");
  const long live = platform_alloc_live();
  const uint32_t init = dorn_v2_init(m, &list);
  expect(init <= 1, "init status", init);
  if (init != 0) {
    expect(platform_alloc_live() == live, "failed init leaked", platform_alloc_live() - live);
    if (lifecycle_checks) expect(m->vtbl->end(m) == 1, "end after a failed init");
    return 0;
  }

  Run run(control, vok5, vok4, stored_level);
  run.operations(m);
  const dorn_v2_vtbl* ops = m->vtbl;
  const uint32_t end = ops->end(m);
  expect(end == 0, "end status", end);
  expect(platform_alloc_live() == live, "end left allocations", platform_alloc_live() - live);
  if (lifecycle_checks) {
    expect(ops->end(m) == 1, "second end");
    dorn_v2_buffer none{nullptr, 0, 0};
    expect(ops->set_param(m, DORN_V2_PARAM_RESET, nullptr, &none) == 1, "set_param after end");
    uint32_t version[2];
    dorn_v2_buffer reply{version, 0, sizeof version};
    expect(ops->get_param(m, DORN_V2_PARAM_VERSION, nullptr, &reply) == 1, "get_param after end");
    int16_t pcm[160] = {};
    dorn_v2_buffer audio{pcm, sizeof pcm, sizeof pcm};
    dorn_v2_stream stream{};
    stream.buffers = &audio;
    stream.num_buffers = 1;
    dorn_v2_stream* input[1] = {&stream};
    expect(ops->process(m, input, nullptr) == 1, "process after end");
  }
  return 0;
}

#endif  // VOK_FUZZ_HOST_E2E_HARNESS_H
