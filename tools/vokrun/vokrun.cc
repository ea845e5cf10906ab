// vokrun: runs a keyword model over audio the way a host audio framework does, as the audio
// arrives.
//
//   vokrun MODEL.bin AUDIO [--raw] [--level N | --level K=N ...] [--buffer-ms N] [--log] [--stats]
//
// The model is loaded into writable memory (the engines keep their state inside it) and
// handed to dorn_v2_init as property 0x10006. The audio (a file, or "-" for standard input)
// is read in blocks: with libsndfile, mixed down to mono and converted to 16 kHz with
// libsamplerate's streaming converter when needed, or with --raw as 16 kHz mono 16-bit
// little-endian PCM. Each 10 ms buffer goes through the operation table as soon as it is
// complete, so memory stays flat whatever the length and a live pipe
// (arecord -f S16_LE -r 16000 -c 1 | vokrun MODEL - --raw) is answered as it speaks. After
// every buffer every keyword's detection is read (get_param 0x101); after a detection the
// detector is reset (set_param 5) so that later keywords are found as well. One line is
// printed (and flushed) per detection, then a summary.
//
// Exit status: 0 done, 1 a failure to run (unreadable model or audio, refused model, a
// failing call), 2 bad usage.
#include <fcntl.h>
#include <sndfile.h>
#include <samplerate.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "vok/dorn_v2.h"
#include "vok/vok_log.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSamplesPerMs = kRate / 1000;
constexpr int kHopSamples = 160;        // one module frame
constexpr long kBlockFrames = 4096;     // input frames read at a time
constexpr double kProgressSeconds = 60.0;  // files at least this long get a progress bar

struct Options {
  std::string model_path;
  std::string audio_path;
  std::vector<std::string> levels;  // "N" (every keyword) or "K=N"
  int buffer_ms = 10;
  bool raw = false;
  bool log = false;
  bool stats = false;
};

// Peak resident memory of this program since it started (Linux: VmHWM), in KB; -1 unknown.
long peak_memory_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// Messages the module logged while its own log was captured: kept so that a refused model
// can be explained without --log.
struct LogMemory {
  int dispatcher_status = -1;  // from "dorn_v2_init: vok_stage2_init FAILED %d"
  std::string first_error;     // first error-level message below the entry points
};

void remember_log(void* ctx, int prio, const char* tag, const char* message) {
  auto* memory = static_cast<LogMemory*>(ctx);
  if (prio < kLogError || message == nullptr) return;
  int status = 0;
  if (std::sscanf(message, "dorn_v2_init: vok_stage2_init FAILED %d", &status) == 1) {
    memory->dispatcher_status = status;
    return;
  }
  if (memory->first_error.empty() && tag != nullptr && std::strcmp(tag, kTagEntry) != 0) {
    std::string text(message);
    // One line: the module's messages carry leading or trailing newlines of their own.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    memory->first_error = std::string(tag) + ": " + text;
  }
}

const char* dispatcher_status_text(int status) {
  switch (status) {
    case 1: return "failure";
    case 4: return "bad size or argument";
    case 5: return "size mismatch";
    case 6: return "unrecognised or malformed model";
    default: return "engine status";
  }
}

// The model blob: host memory, writable, aligned for the records stored in it.
struct Blob {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data;
  uint32_t size = 0;
};

bool load_model(const std::string& path, Blob* blob) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "vokrun: cannot open model %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long end = ok ? std::ftell(f) : -1;
  if (!ok || end < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fprintf(stderr, "vokrun: cannot read model %s: not a regular file\n", path.c_str());
    std::fclose(f);
    return false;
  }
  if (static_cast<unsigned long>(end) > UINT32_MAX) {
    std::fprintf(stderr, "vokrun: model %s is too large (%ld bytes; at most 4 GiB)\n", path.c_str(), end);
    std::fclose(f);
    return false;
  }
  size_t size = static_cast<size_t>(end);
  size_t rounded = (size + 63) / 64 * 64;
  blob->data.reset(static_cast<uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded)));
  if (!blob->data) {
    std::fprintf(stderr, "vokrun: out of memory for model %s (%zu bytes)\n", path.c_str(), size);
    std::fclose(f);
    return false;
  }
  std::memset(blob->data.get(), 0, rounded == 0 ? 64 : rounded);
  size_t got = size == 0 ? 0 : std::fread(blob->data.get(), 1, size, f);
  std::fclose(f);
  if (got != size) {
    std::fprintf(stderr, "vokrun: cannot read model %s: short read\n", path.c_str());
    return false;
  }
  blob->size = static_cast<uint32_t>(size);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Audio sources: 16 kHz mono 16-bit samples, a block at a time.
// ---------------------------------------------------------------------------------------------

class Source {
 public:
  virtual ~Source() = default;
  // Up to max samples into out: the count (0 at the end), or -1 after a read error.
  virtual long read(int16_t* out, long max) = 0;
  // Input seconds known in advance (0: unknown, e.g. a pipe) and read so far.
  virtual double total_seconds() const { return 0.0; }
  virtual double seconds_read() const = 0;
};

// Raw 16 kHz mono 16-bit little-endian PCM from a descriptor, taken as it arrives.
class RawSource : public Source {
 public:
  RawSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~RawSource() override {
    if (fd_ > STDIN_FILENO) close(fd_);
  }
  long read(int16_t* out, long max) override {
    auto* bytes = reinterpret_cast<uint8_t*>(out);
    size_t have = 0;
    if (pending_) {
      bytes[0] = pending_byte_;
      have = 1;
      pending_ = false;
    }
    const size_t want = static_cast<size_t>(max) * 2;
    // One read: whatever the pipe holds now, so a live stream is processed as it comes.
    while (have < 2) {
      ssize_t n = ::read(fd_, bytes + have, want - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::fprintf(stderr, "vokrun: cannot read %s: %s\n", name_.c_str(), std::strerror(errno));
        return -1;
      }
      if (n == 0) {
        if (have == 1) std::fprintf(stderr, "vokrun: warning: %s ends in the middle of a sample\n", name_.c_str());
        return 0;
      }
      have += static_cast<size_t>(n);
    }
    if (have % 2 != 0) {
      pending_ = true;
      pending_byte_ = bytes[have - 1];
      --have;
    }
    const long samples = static_cast<long>(have / 2);
    for (long i = 0; i < samples; ++i) out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    samples_ += samples;
    return samples;
  }
  double seconds_read() const override { return static_cast<double>(samples_) / kRate; }

 private:
  int fd_;
  std::string name_;
  bool pending_ = false;
  uint8_t pending_byte_ = 0;
  long long samples_ = 0;
};

// Any format libsndfile knows, mixed down and converted to 16 kHz a block at a time.
class SndSource : public Source {
 public:
  ~SndSource() override {
    if (converter_ != nullptr) src_delete(converter_);
    if (file_ != nullptr) sf_close(file_);
  }

  bool open(const std::string& path) {
    path_ = path;
    file_ = path == "-" ? sf_open_fd(STDIN_FILENO, SFM_READ, &info_, 0) : sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
      std::fprintf(stderr, "vokrun: cannot read %s as audio: %s\n", path.c_str(), sf_strerror(nullptr));
      return false;
    }
    if (info_.channels < 1 || info_.samplerate < 1) {
      std::fprintf(stderr, "vokrun: cannot read %s as audio: %d channels at %d Hz\n", path.c_str(),
                   info_.channels, info_.samplerate);
      return false;
    }
    if (info_.channels > 1) std::fprintf(stderr, "vokrun: mixing %d channels down to mono\n", info_.channels);
    if (info_.samplerate != kRate) {
      ratio_ = static_cast<double>(kRate) / info_.samplerate;
      int err = 0;
      if (!src_is_valid_ratio(ratio_) || (converter_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err)) == nullptr) {
        std::fprintf(stderr, "vokrun: cannot convert %s from %d Hz to %d Hz\n", path.c_str(), info_.samplerate, kRate);
        return false;
      }
      std::fprintf(stderr, "vokrun: converting %d Hz to %d Hz\n", info_.samplerate, kRate);
    }
    report_truncation();
    interleaved_.resize(static_cast<size_t>(kBlockFrames) * info_.channels);
    mono_.resize(static_cast<size_t>(kBlockFrames));
    converted_.resize(static_cast<size_t>(kBlockFrames * ratio_) + 64);
    return true;
  }

  long read(int16_t* out, long max) override {
    for (;;) {
      if (out_pos_ < out_len_) {
        const long n = std::min(max, out_len_ - out_pos_);
        src_float_to_short_array(converted_.data() + out_pos_, out, static_cast<int>(n));
        out_pos_ += n;
        return n;
      }
      if (finished_) return 0;
      if (!refill()) return -1;
    }
  }

  double total_seconds() const override {
    return info_.seekable && info_.frames > 0 ? static_cast<double>(info_.frames) / info_.samplerate : 0.0;
  }
  double seconds_read() const override { return static_cast<double>(frames_read_) / info_.samplerate; }

 private:
  // A WAV whose header promises more audio than the file holds: libsndfile notes it in its log
  // ("data : 64000 (should be 29956)") and reads what there is.
  void report_truncation() {
    char log[4096] = {};
    sf_command(file_, SFC_GET_LOG_INFO, log, sizeof log);
    const char* data = std::strstr(log, "\ndata : ");
    long long promised = 0, held = 0;
    if (data != nullptr && std::sscanf(data, "\ndata : %lld (should be %lld)", &promised, &held) == 2 &&
        held < promised) {
      std::fprintf(stderr,
                   "vokrun: warning: %s is truncated: its header promises %lld bytes of audio, the file holds %lld\n",
                   path_.c_str(), promised, held);
    }
  }

  // Reads one block, mixes it down and converts it: fills converted_[0, out_len_).
  bool refill() {
    out_pos_ = out_len_ = 0;
    const sf_count_t frames = input_done_ ? 0 : sf_readf_float(file_, interleaved_.data(), kBlockFrames);
    if (frames <= 0 && !input_done_) {
      input_done_ = true;
      if (sf_error(file_) != SF_ERR_NO_ERROR) {
        std::fprintf(stderr, "vokrun: cannot read %s as audio: %s\n", path_.c_str(), sf_strerror(file_));
        return false;
      }
    }
    frames_read_ += frames > 0 ? frames : 0;
    const int channels = info_.channels;
    for (sf_count_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += interleaved_[static_cast<size_t>(i) * channels + c];
      mono_[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
    }
    if (converter_ == nullptr) {
      std::copy(mono_.begin(), mono_.begin() + frames, converted_.begin());
      out_len_ = static_cast<long>(frames);
      if (input_done_) finished_ = true;
      return true;
    }
    SRC_DATA d{};
    d.data_in = mono_.data();
    d.input_frames = static_cast<long>(frames);
    d.data_out = converted_.data();
    d.output_frames = static_cast<long>(converted_.size());
    d.src_ratio = ratio_;
    d.end_of_input = input_done_ ? 1 : 0;
    int rc = src_process(converter_, &d);
    if (rc != 0) {
      std::fprintf(stderr, "vokrun: cannot convert %s to %d Hz: %s\n", path_.c_str(), kRate, src_strerror(rc));
      return false;
    }
    out_len_ = d.output_frames_gen;
    // At the end the converter is drained until it has nothing left.
    if (input_done_ && d.output_frames_gen == 0) finished_ = true;
    return true;
  }

  std::string path_;
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
  SRC_STATE* converter_ = nullptr;
  double ratio_ = 1.0;
  std::vector<float> interleaved_, mono_, converted_;
  long out_pos_ = 0, out_len_ = 0;
  long long frames_read_ = 0;
  bool input_done_ = false, finished_ = false;
};

// ---------------------------------------------------------------------------------------------
// Progress on a terminal's standard error, for long files.
// ---------------------------------------------------------------------------------------------

class Progress {
 public:
  explicit Progress(double total) : total_(total), on_(total >= kProgressSeconds && isatty(STDERR_FILENO)) {}
  ~Progress() { clear(); }
  void update(double seconds) {
    if (!on_) return;
    const int percent = static_cast<int>(100.0 * std::min(1.0, seconds / total_));
    if (percent == shown_) return;
    shown_ = percent;
    char bar[41];
    const int filled = percent * 40 / 100;
    for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
    bar[40] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%% %.0f of %.0f s", bar, percent, seconds, total_);
    std::fflush(stderr);
    drawn_ = true;
  }
  // Takes the bar off the line before something else is printed; update() draws it again.
  void clear() {
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
    shown_ = -1;
  }

 private:
  double total_;
  bool on_;
  bool drawn_ = false;
  int shown_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The host loop.
// ---------------------------------------------------------------------------------------------

class Host {
 public:
  explicit Host(const Options& opt) : opt_(opt) {}

  bool start(Blob* blob) {
    dorn_v2_property model_property{};
    model_property.id = DORN_V2_PROPERTY_MODEL;
    model_property.payload.data = blob->data.get();
    model_property.payload.actual_len = blob->size;
    model_property.payload.max_len = blob->size;
    dorn_v2_property_list props{1, 0, &model_property};
    uint32_t status = dorn_v2_init(&module_, &props);
    if (status != 0) {
      refused(status);
      return false;
    }
    ops_ = module_.vtbl;
    started_ = true;
    // The newest generation counts frames from its silence gate; the others report positions
    // of their own, placed from the end of the buffer that brought the detection.
    vok5_ = blob->size >= 4 && std::memcmp(blob->data.get(), "5KOV", 4) == 0;
    dorn_v2_detections d;
    if (!read_detections(&d)) return false;
    keywords_ = d.count;
    return true;
  }

  ~Host() {
    if (started_) ops_->end(&module_);
  }

  uint32_t keywords() const { return keywords_; }

  bool set_level(int keyword, int level) {
    // Keyword 0 through the host's own id 4; the others through the per-keyword id.
    uint32_t payload[2] = {static_cast<uint32_t>(keyword), static_cast<uint32_t>(level)};
    dorn_v2_buffer buffer{payload, sizeof payload, sizeof payload};
    const uint32_t id = keyword == 0 ? DORN_V2_PARAM_LEVEL : DORN_V2_PARAM_KEYWORD_LEVEL;
    if (ops_->set_param(&module_, id, nullptr, &buffer) != 0) {
      std::fprintf(stderr, "vokrun: the module refused level %d for keyword %d\n", level, keyword);
      return false;
    }
    return true;
  }

  // One buffer through the module; detections are printed. False when a call failed.
  bool feed(int16_t* samples, size_t n) {
    // Where the module's frame counting starts: its silence gate opens on the first buffer
    // whose root mean square reaches 1 after init or reset.
    if (!counting_) {
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) sum += static_cast<float>(static_cast<int32_t>(samples[i]) * samples[i]);
      if (n > 0 && std::sqrt(sum / static_cast<float>(n)) >= 1.0f) {
        counting_ = true;
        counting_from_ = samples_fed_;
      }
    }
    const uint32_t bytes = static_cast<uint32_t>(n * sizeof(int16_t));
    dorn_v2_buffer audio{samples, bytes, bytes};
    dorn_v2_stream stream{};
    stream.buffers = &audio;
    stream.num_buffers = 1;
    dorn_v2_stream* input[1] = {&stream};
    auto t0 = std::chrono::steady_clock::now();
    uint32_t status = ops_->process(&module_, input, nullptr);
    dorn_v2_detections d;
    bool read_ok = status == 0 && read_detections(&d);
    seconds_in_module_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    samples_fed_ += static_cast<long long>(n);
    if (status != 0) {
      std::fprintf(stderr, "vokrun: processing failed at %.3f s (status %u)%s\n", seconds(samples_fed_), status,
                   opt_.log ? "" : "; run with --log to see why");
      return false;
    }
    if (!read_ok) return false;
    bool any = false;
    for (uint32_t k = 0; k < d.count && k < DORN_V2_MAX_KEYWORDS; ++k) {
      if (d.keywords[k].detected == 0) continue;
      any = true;
      print_detection(d.keywords[k]);
    }
    if (!any) return true;
    dorn_v2_buffer none{nullptr, 0, 0};
    t0 = std::chrono::steady_clock::now();
    status = ops_->set_param(&module_, DORN_V2_PARAM_RESET, nullptr, &none);
    seconds_in_module_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 0) {
      std::fprintf(stderr, "vokrun: resetting the detector failed at %.3f s (status %u)\n", seconds(samples_fed_),
                   status);
      return false;
    }
    counting_ = false;
    return true;
  }

  void set_progress(Progress* p) { progress_ = p; }
  int detections() const { return detections_; }
  double seconds_in_module() const { return seconds_in_module_; }
  long long samples_fed() const { return samples_fed_; }

 private:
  static double seconds(long long samples) { return static_cast<double>(samples) / kRate; }

  bool read_detections(dorn_v2_detections* d) {
    std::memset(d, 0, sizeof *d);
    dorn_v2_buffer reply{d, 0, sizeof *d};
    uint32_t status = ops_->get_param(&module_, DORN_V2_PARAM_DETECTIONS, nullptr, &reply);
    if (status != 0 || d->count < 1 || d->count > DORN_V2_MAX_KEYWORDS) {
      std::fprintf(stderr, "vokrun: reading the detection failed at %.3f s (status %u)%s\n", seconds(samples_fed_),
                   status, opt_.log ? "" : "; run with --log to see why");
      return false;
    }
    return true;
  }

  // Module frame f (3 = the first after the gate opened) ends 160 f samples after the point
  // where counting started; its audio frame counts 10 ms frames from the start of the audio.
  void print_detection(const dorn_v2_keyword_detection& k) {
    ++detections_;
    long long origin_frames = counting_from_ / kHopSamples;
    long long end_sample = counting_from_ + static_cast<long long>(k.detected_frame) * kHopSamples;
    long long start_sample = counting_from_ + static_cast<long long>(std::max(k.start_frame - 3, 0)) * kHopSamples;
    if (!vok5_) {
      end_sample = samples_fed_;
      origin_frames = end_sample / kHopSamples - k.detected_frame;
      start_sample = std::max(0LL, end_sample - static_cast<long long>(k.detected_frame - k.start_frame) * kHopSamples);
    }
    if (progress_) progress_->clear();
    std::printf("%.3f s: keyword %u from %.3f s, audio frames %lld to %lld, module frames %d to %d, "
                "confidence level %d\n",
                seconds(end_sample), k.keyword, seconds(start_sample), origin_frames + k.start_frame,
                origin_frames + k.detected_frame, k.start_frame, k.detected_frame, k.best_level);
    std::fflush(stdout);
  }

  void refused(uint32_t status) {
    if (opt_.log) {
      std::fprintf(stderr, "vokrun: the module refused the model %s (init status %u); see its log above\n",
                   opt_.model_path.c_str(), status);
      return;
    }
    std::string detail;
    if (memory.dispatcher_status >= 0) {
      detail = ", dispatcher status " + std::to_string(memory.dispatcher_status) + ": " +
               dispatcher_status_text(memory.dispatcher_status);
    }
    std::fprintf(stderr, "vokrun: the module refused the model %s (init status %u%s); run with --log to see why\n",
                 opt_.model_path.c_str(), status, detail.c_str());
    if (!memory.first_error.empty()) std::fprintf(stderr, "vokrun: the module said: %s\n", memory.first_error.c_str());
  }

 public:
  LogMemory memory;

 private:
  const Options& opt_;
  dorn_v2_module module_{};
  const dorn_v2_vtbl* ops_ = nullptr;
  bool started_ = false;
  uint32_t keywords_ = 1;
  bool vok5_ = true;
  bool counting_ = false;
  long long counting_from_ = 0;
  long long samples_fed_ = 0;
  int detections_ = 0;
  double seconds_in_module_ = 0.0;
  Progress* progress_ = nullptr;
};

// "N" or "K=N"; keyword -1 for every keyword.
bool parse_level(const std::string& text, int* keyword, int* level) {
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d=%d%c", keyword, level, &tail) == 2) {
    return *keyword >= 0 && *keyword < DORN_V2_MAX_KEYWORDS && *level >= 0 && *level <= 99;
  }
  *keyword = -1;
  return std::sscanf(text.c_str(), "%d%c", level, &tail) == 1 && *level >= 0 && *level <= 99;
}

int run(const Options& opt) {
  std::unique_ptr<Source> source;
  if (opt.raw) {
    int fd = STDIN_FILENO;
    if (opt.audio_path != "-" && (fd = ::open(opt.audio_path.c_str(), O_RDONLY)) < 0) {
      std::fprintf(stderr, "vokrun: cannot open %s: %s\n", opt.audio_path.c_str(), std::strerror(errno));
      return 1;
    }
    source = std::make_unique<RawSource>(fd, opt.audio_path == "-" ? "standard input" : opt.audio_path);
  } else {
    auto snd = std::make_unique<SndSource>();
    if (!snd->open(opt.audio_path)) return 1;
    source = std::move(snd);
  }
  Blob blob;
  if (!load_model(opt.model_path, &blob)) return 1;

  Host host(opt);
  if (opt.log) {
    vok_log_set_level(VOK_LOG_DEBUG);
  } else {
    platform_log_set_sink(remember_log, &host.memory);
  }
  if (!host.start(&blob)) return 1;
  for (const std::string& text : opt.levels) {
    int keyword = -1, level = 0;
    parse_level(text, &keyword, &level);
    if (keyword >= static_cast<int>(host.keywords())) {
      std::fprintf(stderr, "vokrun: --level %s: the model has %u keyword%s\n", text.c_str(), host.keywords(),
                   host.keywords() == 1 ? "" : "s");
      return 2;
    }
    for (int k = 0; k < static_cast<int>(host.keywords()); ++k) {
      if ((keyword < 0 || keyword == k) && !host.set_level(k, level)) return 1;
    }
  }

  Progress progress(source->total_seconds());
  host.set_progress(&progress);
  // The engines may rewrite the samples they are given, so each buffer is the loop's own.
  const size_t buffer_samples = static_cast<size_t>(opt.buffer_ms) * kSamplesPerMs;
  std::vector<int16_t> buffer(buffer_samples);
  std::vector<int16_t> block(static_cast<size_t>(kBlockFrames));
  size_t filled = 0;
  int exit_code = 0;
  for (;;) {
    const long got = source->read(block.data(), static_cast<long>(block.size()));
    if (got < 0) {
      exit_code = 1;
      break;
    }
    bool ok = true;
    for (long i = 0; i < got && ok;) {
      const size_t n = std::min(buffer_samples - filled, static_cast<size_t>(got - i));
      std::copy(block.begin() + i, block.begin() + i + static_cast<long>(n), buffer.begin() + static_cast<long>(filled));
      filled += n;
      i += static_cast<long>(n);
      if (filled == buffer_samples) {
        ok = host.feed(buffer.data(), filled);
        filled = 0;
      }
    }
    if (!ok) {
      exit_code = 1;
      break;
    }
    progress.update(source->seconds_read());
    if (got == 0) {
      if (filled > 0 && !host.feed(buffer.data(), filled)) exit_code = 1;
      break;
    }
  }
  progress.clear();

  const double audio_seconds = static_cast<double>(host.samples_fed()) / kRate;
  const int detections = host.detections();
  std::printf("%.2f s of audio, %d detection%s, real-time factor %.3g (%.3f s processing)\n", audio_seconds,
              detections, detections == 1 ? "" : "s",
              audio_seconds > 0 ? host.seconds_in_module() / audio_seconds : 0.0, host.seconds_in_module());
  std::fflush(stdout);
  if (opt.stats) std::fprintf(stderr, "vokrun: peak memory %ld KB\n", peak_memory_kb());
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{
      "vokrun: runs a keyword model over audio through the module's host interface, as the audio arrives.\n"
      "Live microphone: arecord -f S16_LE -r 16000 -c 1 | vokrun MODEL - --raw"};
  app.add_option("model", opt.model_path, "model blob (.bin)")->required();
  app.add_option("audio", opt.audio_path,
                 "audio file (WAV, FLAC, ...; any rate, any channels), or - for standard input")
      ->required();
  app.add_flag("--raw", opt.raw, "the audio is raw 16 kHz mono 16-bit little-endian PCM");
  app.add_option("--level", opt.levels,
                 "sensitivity level 0-99 of every keyword (N) or of keyword K (K=N); module default 75")
      ->check([](const std::string& text) {
        int keyword = 0, level = 0;
        return parse_level(text, &keyword, &level) ? std::string()
                                                   : std::string("expected N or K=N, N 0-99, K 0-7: ") + text;
      });
  app.add_option("--buffer-ms", opt.buffer_ms, "buffer length in milliseconds (default 10)")
      ->check(CLI::Range(1, 60000));
  app.add_flag("--stats", opt.stats, "print the peak resident memory on standard error at the end");
  app.add_flag("--log", opt.log, "show the module's whole log (debug level) on standard error");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return run(opt);
}
