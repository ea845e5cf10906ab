// vokrun: runs a keyword model over an audio file the way a host audio framework does.
//
//   vokrun MODEL.bin AUDIO [--level N] [--buffer-ms N] [--log]
//
// The model is loaded into writable memory (the engines keep their state inside it) and
// handed to dorn_v2_init as property 0x10006. The audio is read with libsndfile, mixed down
// to mono and converted to 16 kHz with libsamplerate when needed, and then fed through the
// operation table in buffers of 10 ms. After every buffer the detection record is read with
// get_param 7; after a detection the detector is reset with set_param 5 so that later
// keywords are found as well. One line is printed per detection, then a summary.
#include <sndfile.h>
#include <samplerate.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "vok/dorn_v2.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSamplesPerMs = kRate / 1000;

struct Options {
  std::string model_path;
  std::string audio_path;
  int level = -1;  // -1: keep the module's default
  int buffer_ms = 10;
  bool log = false;
};

// Messages the module logged while its own log was silenced: kept so that a refused model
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
    std::fprintf(stderr, "vokrun: model %s is too large (%ld bytes; at most 4 GiB)\n",
                 path.c_str(), end);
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

// Reads any format libsndfile knows into 16 kHz mono 16-bit PCM.
bool load_audio(const std::string& path, std::vector<int16_t>* pcm) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "vokrun: cannot read %s as audio: %s\n", path.c_str(),
                 sf_strerror(nullptr));
    return false;
  }
  if (info.channels < 1 || info.samplerate < 1) {
    std::fprintf(stderr, "vokrun: cannot read %s as audio: %d channels at %d Hz\n",
                 path.c_str(), info.channels, info.samplerate);
    sf_close(file);
    return false;
  }
  const int channels = info.channels;
  // Read in blocks, mixing down as we go: the frame count in the header is not trusted.
  std::vector<float> mono;
  std::vector<float> block(static_cast<size_t>(4096) * channels);
  for (;;) {
    sf_count_t frames = sf_readf_float(file, block.data(), 4096);
    if (frames <= 0) break;
    for (sf_count_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += block[static_cast<size_t>(i) * channels + c];
      mono.push_back(sum / static_cast<float>(channels));
    }
  }
  int error = sf_error(file);
  std::string error_text = error != SF_ERR_NO_ERROR ? sf_strerror(file) : "";
  sf_close(file);
  if (error != SF_ERR_NO_ERROR) {
    std::fprintf(stderr, "vokrun: cannot read %s as audio: %s\n", path.c_str(), error_text.c_str());
    return false;
  }
  if (channels > 1) {
    std::fprintf(stderr, "vokrun: mixing %d channels down to mono\n", channels);
  }
  if (info.samplerate != kRate) {
    double ratio = static_cast<double>(kRate) / info.samplerate;
    if (!src_is_valid_ratio(ratio)) {
      std::fprintf(stderr, "vokrun: cannot convert %s from %d Hz to %d Hz\n", path.c_str(),
                   info.samplerate, kRate);
      return false;
    }
    std::fprintf(stderr, "vokrun: converting %d Hz to %d Hz\n", info.samplerate, kRate);
    std::vector<float> out(static_cast<size_t>(mono.size() * ratio) + 16);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(mono.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    if (!mono.empty()) {
      int rc = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
      if (rc != 0) {
        std::fprintf(stderr, "vokrun: cannot convert %s to %d Hz: %s\n", path.c_str(), kRate,
                     src_strerror(rc));
        return false;
      }
    }
    out.resize(static_cast<size_t>(data.output_frames_gen));
    mono.swap(out);
  }
  pcm->resize(mono.size());
  if (!mono.empty()) {
    src_float_to_short_array(mono.data(), pcm->data(), static_cast<int>(mono.size()));
  }
  return true;
}

int run(const Options& opt) {
  std::vector<int16_t> pcm;
  if (!load_audio(opt.audio_path, &pcm)) return 1;
  Blob blob;
  if (!load_model(opt.model_path, &blob)) return 1;

  LogMemory memory;
  if (!opt.log) platform_log_set_sink(remember_log, &memory);

  dorn_v2_module module{};
  dorn_v2_property model_property{};
  model_property.id = DORN_V2_PROPERTY_MODEL;
  model_property.payload.data = blob.data.get();
  model_property.payload.actual_len = blob.size;
  model_property.payload.max_len = blob.size;
  dorn_v2_property_list props{1, 0, &model_property};
  uint32_t status = dorn_v2_init(&module, &props);
  if (status != 0) {
    std::string detail;
    if (memory.dispatcher_status >= 0) {
      detail = ", dispatcher status " + std::to_string(memory.dispatcher_status) + ": " +
               dispatcher_status_text(memory.dispatcher_status);
    }
    if (opt.log) {
      std::fprintf(stderr, "vokrun: the module refused the model %s (init status %u); see its log above\n",
                   opt.model_path.c_str(), status);
    } else {
      std::fprintf(stderr,
                   "vokrun: the module refused the model %s (init status %u%s); run with --log to see why\n",
                   opt.model_path.c_str(), status, detail.c_str());
      if (!memory.first_error.empty()) {
        std::fprintf(stderr, "vokrun: the module said: %s\n", memory.first_error.c_str());
      }
    }
    return 1;
  }
  const dorn_v2_vtbl* ops = module.vtbl;
  int exit_code = 0;

  if (opt.level >= 0) {
    uint32_t level_payload[2] = {0, static_cast<uint32_t>(opt.level)};
    dorn_v2_buffer payload{level_payload, sizeof level_payload, sizeof level_payload};
    if (ops->set_param(&module, DORN_V2_PARAM_LEVEL, nullptr, &payload) != 0) {
      std::fprintf(stderr, "vokrun: the module refused level %d\n", opt.level);
      ops->end(&module);
      return 1;
    }
  }

  // The engines may rewrite the samples they are given, so each buffer is a copy.
  const size_t buffer_samples = static_cast<size_t>(opt.buffer_ms) * kSamplesPerMs;
  std::vector<int16_t> buffer(buffer_samples);
  int detections = 0;
  double seconds_in_module = 0.0;
  for (size_t pos = 0; pos < pcm.size(); pos += buffer_samples) {
    size_t n = std::min(buffer_samples, pcm.size() - pos);
    std::copy(pcm.begin() + static_cast<std::ptrdiff_t>(pos),
              pcm.begin() + static_cast<std::ptrdiff_t>(pos + n), buffer.begin());
    const uint32_t bytes = static_cast<uint32_t>(n * sizeof(int16_t));
    dorn_v2_buffer audio{buffer.data(), bytes, bytes};
    dorn_v2_stream stream{};
    stream.buffers = &audio;
    stream.num_buffers = 1;
    dorn_v2_stream* input[1] = {&stream};
    // Detection record: word 1 asks for levels (0), words 2-6 are the module's answer.
    uint32_t record[7] = {};
    dorn_v2_buffer reply{record, sizeof record, sizeof record};

    auto t0 = std::chrono::steady_clock::now();
    uint32_t process_status = ops->process(&module, input, nullptr);
    uint32_t get_status = process_status == 0 ? ops->get_param(&module, DORN_V2_PARAM_DETECTION,
                                                                nullptr, &reply)
                                              : 0;
    seconds_in_module += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const double at = static_cast<double>(pos + n) / kRate;
    if (process_status != 0) {
      std::fprintf(stderr, "vokrun: processing failed at %.3f s (status %u)%s\n", at,
                   process_status, opt.log ? "" : "; run with --log to see why");
      exit_code = 1;
      break;
    }
    if (get_status != 0) {
      std::fprintf(stderr, "vokrun: reading the detection failed at %.3f s (status %u)%s\n", at,
                   get_status, opt.log ? "" : "; run with --log to see why");
      exit_code = 1;
      break;
    }
    if (record[2] != 0) {
      ++detections;
      std::printf("%.3f s: keyword from frame %d to frame %d, confidence level %u\n", at,
                  static_cast<int32_t>(record[4]), static_cast<int32_t>(record[5]), record[3]);
      std::fflush(stdout);
      t0 = std::chrono::steady_clock::now();
      dorn_v2_buffer none{nullptr, 0, 0};
      uint32_t reset_status = ops->set_param(&module, DORN_V2_PARAM_RESET, nullptr, &none);
      seconds_in_module +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (reset_status != 0) {
        std::fprintf(stderr, "vokrun: resetting the detector failed at %.3f s (status %u)\n", at,
                     reset_status);
        exit_code = 1;
        break;
      }
    }
  }
  ops->end(&module);

  const double audio_seconds = static_cast<double>(pcm.size()) / kRate;
  std::printf("%.2f s of audio, %d detection%s, real-time factor %.3g (%.3f s processing)\n",
              audio_seconds, detections, detections == 1 ? "" : "s",
              audio_seconds > 0 ? seconds_in_module / audio_seconds : 0.0, seconds_in_module);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"vokrun: runs a keyword model over an audio file through the module's host interface"};
  app.add_option("model", opt.model_path, "model blob (.bin)")->required();
  app.add_option("audio", opt.audio_path, "audio file (WAV, FLAC, ...; any rate, any channels)")
      ->required();
  app.add_option("--level", opt.level, "sensitivity level 0-99 (module default: 75)")
      ->check(CLI::Range(0, 99));
  app.add_option("--buffer-ms", opt.buffer_ms, "buffer length in milliseconds (default 10)")
      ->check(CLI::Range(1, 60000));
  app.add_flag("--log", opt.log, "show the module's log on standard error");
  CLI11_PARSE(app, argc, argv);
  return run(opt);
}
